// The first generation's collector: its creation and last release (the singleton and its work
// thread), the per-thread message lists and the shared list the work thread applies, the master
// table of blocks and smart pointers with the reachability test, and the exported allocation helper,
// free callback and WaitUntilApplied.
#include "garbage_collection.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "dll_management_internal.h"
#include "exceptions_internal.h"
#include "garbage_collection_internal.h"
#include "runtime_management_internal.h"
#include "threads_internal.h"

namespace garbage_collection {
namespace {

constexpr const wchar_t kFile[] = L"garbage_collection.cpp";
constexpr const wchar_t kAllocSignature[] =
    L"void *__cdecl garbage_collection::AllocMemoryAndRegisterWithGC(unsigned __int64,unsigned __int64,void (__cdecl "
    L"*)(unsigned __int64))";
constexpr const wchar_t kCreateSignature[] =
    L"class garbage_collection::IGarbageCollector *__cdecl "
    L"garbage_collection::Internal::CreateGarbageCollectorInstance(void)";
constexpr const wchar_t kWaitSignature[] = L"void __cdecl garbage_collection::WaitUntilApplied(void)";
constexpr const wchar_t kPerformSignature[] =
    L"void __cdecl garbage_collection::Internal::MessageStore::PerformProcessing(class "
    L"garbage_collection::Internal::MasterTable &)";

// The calling thread's own message list and the store it belongs to (null until the thread's AddRef).
// On the work thread the list is the shared one, so that free callbacks append to it directly.
thread_local Internal::MessageStore* tlsWorkStore = nullptr;
// On a collector's work thread, that collector: its free callbacks reach it even while a last release
// drains it (the process's pointer is cleared by then, and a new start may have made another one).
thread_local GarbageCollector* tlsOwnCollector = nullptr;

// The process's collector. Creation, the counting of a new user and the last release take the lock;
// the public lookup's first test of the pointer does not. Acquire/release pair the publication of a
// fully built collector with its readers. g_workThreadId lets the collector's own work thread obtain
// the collector while a last release, holding the lock, waits for that thread to end.
std::atomic<GarbageCollector*> g_instance{nullptr};
std::atomic<std::uint32_t> g_workThreadId{0};
std::mutex g_creationLock;

}  // namespace

GarbageCollector* CreateLocked() {
    if (GarbageCollector* existing = g_instance.load(std::memory_order_acquire)) {
        return existing;
    }
    // An error nobody has taken would make the work thread's creation fail; testing it first means
    // that no thread is created for a collector that is given up.
    if (runtime_management::ErrorKeeper().Get() != nullptr) {
        return nullptr;
    }
    auto owned = std::make_unique<GarbageCollector>(
        static_cast<std::uint64_t>(Internal::memBlockObjPoolInitSize.load(std::memory_order_relaxed)),
        Internal::memBlockObjPoolIncreasingFactor.load(std::memory_order_relaxed));
    threads::IWorkThread* workThread =
        threads::CreateWorkThreadInstance(&InvokeGarbageCollection, owned.get(), threads::THREAD_PRIORITY_NORMAL);
    if (workThread == nullptr) {
        return nullptr;
    }
    GarbageCollector* collector = owned.release();
    collector->workThread = workThread;
    collector->m_workThreadId = workThread->GetThreadID();
    g_workThreadId.store(collector->m_workThreadId, std::memory_order_release);
    g_instance.store(collector, std::memory_order_release);
    const auto giveUp = [&] {
        g_instance.store(nullptr, std::memory_order_release);
        g_workThreadId.store(0, std::memory_order_release);
        static_cast<threads::WorkThread*>(workThread)->Abandon();
        delete collector;
    };
    bool startFailed = true;
    try {
        startFailed = workThread->Start();
    } catch (...) {
        giveUp();
        throw;
    }
    if (startFailed) {
        giveUp();
        return nullptr;
    }
    if (!collector->WaitUntilCollecting()) {
        // The thread ended before its procedure (no memory for its registration or its first traced
        // call): the start fails with why, instead of a collector that never frees anything.
        exceptions::IException* cause = static_cast<threads::WorkThread*>(workThread)->TakeException();
        g_instance.store(nullptr, std::memory_order_release);
        g_workThreadId.store(0, std::memory_order_release);
        delete collector;
        runtime_management::ErrorKeeper keeper;
        try {
            keeper.Record(exceptions::CreateException(
                L"Runtime error: the garbage collector's work thread has ended before collecting.", true,
                kCreateSignature, kFile, __LINE__, L"", nullptr));
        } catch (...) {
        }
        try {
            keeper.Record(cause);
        } catch (...) {
            cause->Destroy();
        }
        return nullptr;
    }
    return collector;
}

namespace Internal {

std::atomic<std::int64_t> memBlockObjPoolInitSize{0};
std::atomic<float> memBlockObjPoolIncreasingFactor{0.0f};

void Initialize(const dll_management::XmlConfigLoader& loader) {
    const dll_management::Internal::ConstantsReader reader(
        loader, L"garbage_collection",
        L"void __cdecl garbage_collection::Internal::Initialize(const class dll_management::XmlConfigLoader &)", kFile,
        __LINE__);
    std::int64_t initialSize = 0;
    reader.Read(L"MEMBLOCK_OBJPOOL_INIT_SIZE", initialSize);
    memBlockObjPoolInitSize.store(initialSize, std::memory_order_relaxed);
    double factor = 0;
    reader.Read(L"MEMBLOCK_OBJPOOL_INCREASING_FACTOR", factor);
    memBlockObjPoolIncreasingFactor.store(static_cast<float>(factor), std::memory_order_relaxed);
}

IGarbageCollector* CreateGarbageCollectorInstance() {
    std::lock_guard<std::mutex> guard(g_creationLock);
    return CreateLocked();
}

IGarbageCollector* AcquireGarbageCollector(std::uint32_t threadId) {
    if (tlsOwnCollector != nullptr) {
        return tlsOwnCollector;
    }
    if (threadId != 0 && threadId == g_workThreadId.load(std::memory_order_acquire)) {
        return g_instance.load(std::memory_order_acquire);
    }
    std::lock_guard<std::mutex> guard(g_creationLock);
    GarbageCollector* collector = CreateLocked();
    if (collector != nullptr) {
        try {
            collector->AddRef(threadId);
        } catch (...) {
            // A collector nobody uses would stay for the rest of the process with its thread.
            collector->DestroyIfUnused();
            throw;
        }
    }
    return collector;
}

IGarbageCollector* GetExistingInstance() {
    std::lock_guard<std::mutex> guard(g_creationLock);
    return g_instance.load(std::memory_order_acquire);
}

// ---- message lists

MessageList::~MessageList() {
    while (IMessage* message = PopFront()) {
        delete message;
    }
}

void MessageList::Append(IMessage* message) noexcept {
    message->next = nullptr;
    if (m_tail == nullptr) {
        m_head = message;
    } else {
        m_tail->next = message;
    }
    m_tail = message;
}

void MessageList::TakeAll(MessageList& other) noexcept {
    if (other.m_head == nullptr) {
        return;
    }
    if (m_tail == nullptr) {
        m_head = other.m_head;
    } else {
        m_tail->next = other.m_head;
    }
    m_tail = other.m_tail;
    other.m_head = other.m_tail = nullptr;
}

IMessage* MessageList::PopFront() noexcept {
    IMessage* message = m_head;
    if (message != nullptr) {
        m_head = message->next;
        if (m_head == nullptr) {
            m_tail = nullptr;
        }
        message->next = nullptr;
    }
    return message;
}

std::size_t MessageList::GetCount() const noexcept {
    std::size_t count = 0;
    for (const IMessage* message = m_head; message != nullptr; message = message->next) {
        ++count;
    }
    return count;
}

// ---- message store

MessageStore::MessageStore() : sharedMessages(new MessageList()) {}

MessageStore::~MessageStore() { delete sharedMessages; }

void MessageStore::Push(IMessage* message) {
    // Straight into the shared list, in the order the pushes happen: a thread that hands a block or a
    // smart-pointer object to another one (under whatever synchronisation) made its messages visible
    // before the other thread's, so the collector applies them first. The lock is held for the append
    // only; the work thread never holds it while messages execute.
    {
        std::lock_guard<std::mutex> guard(criticalSection);
        sharedMessages->Append(message);
        if (tlsWorkStore == this) {
            ++m_selfAppended;
            return;  // the work thread is awake: it is running this message's sender
        }
    }
    wakeUp.notify_one();
}

void MessageStore::WaitUntilApplied() {
    if (tlsWorkStore == this) {
        return;  // the work thread: what it sends is applied in the run it is in
    }
    auto state = std::make_shared<FenceMsg::State>();
    {
        std::lock_guard<std::mutex> guard(criticalSection);
        sharedMessages->Append(new FenceMsg(*this, state, m_selfAppended));
    }
    wakeUp.notify_one();
    std::unique_lock<std::mutex> guard(state->lock);
    state->passed.wait(guard, [&] { return state->isPassed; });
}

void MessageStore::PassFence(FenceMsg& fence) {
    // Messages that free callbacks sent after the fence was placed lie behind it: the fence follows
    // them, until a pass of the list finds none. If the new fence cannot be made, the waiter goes now.
    {
        std::lock_guard<std::mutex> guard(criticalSection);
        if (fence.GetSeen() != m_selfAppended) {
            try {
                sharedMessages->Append(new FenceMsg(*this, fence.GetState(), m_selfAppended));
                fence.Disown();
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    fence.Pass();
}

void FenceMsg::Pass() noexcept {
    // The destructor calls it too: a moved fence's old message has no state any more.
    if (m_state == nullptr) {
        return;
    }
    const std::shared_ptr<State> state = std::move(m_state);
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->isPassed = true;
    }
    state->passed.notify_all();
}

void MessageStore::RequestStop() {
    {
        std::lock_guard<std::mutex> guard(criticalSection);
        stopRequested = true;
    }
    wakeUp.notify_one();
}

std::size_t MessageStore::GetSharedCount() {
    std::lock_guard<std::mutex> guard(criticalSection);
    return sharedMessages->GetCount();
}

void MessageStore::PerformProcessing(MasterTable& table) {
    // 1. Messages pushed on this thread (by free callbacks) are counted for the fences.
    tlsWorkStore = this;
    MessageList batch;
    for (;;) {
        // 2. Sleep until there is work or a stop; a stop requested before the first sleep counts too.
        //    Take everything sent so far, and leave the lock before executing it.
        {
            std::unique_lock<std::mutex> guard(criticalSection);
            wakeUp.wait(guard, [&] { return !sharedMessages->IsEmpty() || stopRequested; });
            // 3. A stop with nothing left ends the loop.
            if (sharedMessages->IsEmpty()) {
                break;
            }
            batch.TakeAll(*sharedMessages);
        }
        // 4. Execute the batch in order; what the executions send comes in the next one.
        while (IMessage* message = batch.PopFront()) {
            try {
                message->Execute(table);
            } catch (...) {
                // The error stays with this thread (and so with its work thread object), and the loop
                // goes on.
                try {
                    std::rethrow_exception(std::current_exception());
                } catch (exceptions::IException* raised) {
                    runtime_management::ErrorKeeper().Record(raised);
                } catch (const std::exception& standard) {
                    try {
                        const std::wstring what = dll_management::Internal::WidenUtf8(standard.what());
                        runtime_management::ErrorKeeper().Record(exceptions::CreateException(
                            what.c_str(), true, kPerformSignature, kFile, __LINE__, L"", nullptr));
                    } catch (...) {
                    }
                } catch (...) {
                    try {
                        runtime_management::ErrorKeeper().Record(
                            exceptions::CreateException(L"Runtime error: an unexpected exception has been caught.",
                                                        true, kPerformSignature, kFile, __LINE__, L"", nullptr));
                    } catch (...) {
                    }
                }
            }
            delete message;
        }
    }
    tlsWorkStore = nullptr;
}

// ---- master table

MasterTable::MasterTable(std::uint64_t poolInitialSize, float poolIncreasingFactor)
    : pool(poolInitialSize, poolIncreasingFactor) {}

MemBlock* MasterTable::FindContainer(std::uint64_t sptr) const {
    auto above = blocks.upper_bound(sptr);
    if (above == blocks.begin()) {
        return nullptr;
    }
    --above;
    MemBlock* block = above->second;
    return sptr - block->address < block->size ? block : nullptr;
}

void MasterTable::RegisterAddr(std::uint64_t address, std::uint64_t size, FreeCallback freeCallback) {
    if (blocks.find(address) != blocks.end()) {
        return;  // the first record stays
    }
    MemBlock* block = pool.AcquireObject();
    block->address = address;
    block->size = size;
    block->freeCallback = freeCallback;
    try {
        blocks.emplace(address, block);
    } catch (...) {
        pool.ReleaseObject(block);
        throw;
    }
}

void MasterTable::RegisterSptr(std::uint64_t sptr, std::uint64_t pointed) {
    auto found = sptrs.find(sptr);
    if (found != sptrs.end()) {
        // Registered again without its unregistration: counting it twice would keep its target alive
        // forever, so it is treated as an assignment.
        UpdateReference(sptr, pointed);
        return;
    }
    MemBlock* container = FindContainer(sptr);
    found = sptrs.emplace(sptr, SptrProperties{0, container, nullptr}).first;
    if (container != nullptr) {
        ++container->entryRefs;
    }
    AddReference(sptr, found->second, pointed);
}

void MasterTable::UpdateReference(std::uint64_t sptr, std::uint64_t pointed) {
    const auto found = sptrs.find(sptr);
    if (found == sptrs.end()) {
        return;
    }
    SptrProperties& properties = found->second;
    if (properties.pointedAddress == pointed && (properties.target == nullptr || !properties.target->freed)) {
        return;
    }
    // The new reference is recorded before the old target is tested: when the new target refers back
    // to the old one (p = p->next around a cycle), the old one is reachable through it.
    MemBlock* oldTarget = DetachReference(sptr, properties);
    AddReference(sptr, properties, pointed);
    FreeIfUnreachable(oldTarget);
}

void MasterTable::UnregisterSptr(std::uint64_t sptr) {
    const auto found = sptrs.find(sptr);
    if (found == sptrs.end()) {
        return;
    }
    // The entry goes before its target is tested, so that a throwing free callback cannot leave it
    // behind.
    SptrProperties properties = found->second;
    sptrs.erase(found);
    MemBlock* target = DetachReference(sptr, properties);
    if (properties.containerBlock != nullptr) {
        DropEntryRef(*properties.containerBlock);
    }
    FreeIfUnreachable(target);
}

void MasterTable::AddReference(std::uint64_t sptr, SptrProperties& properties, std::uint64_t pointed) {
    properties.pointedAddress = 0;
    properties.target = nullptr;
    if (pointed == 0) {
        return;
    }
    const auto target = blocks.find(pointed);
    if (target == blocks.end()) {
        return;  // not a managed block: no reference is recorded
    }
    MemBlock* block = target->second;
    if (properties.containerBlock != nullptr) {
        block->references.AddToLayer(properties.containerBlock->references);
        CountLiveOut(*properties.containerBlock, +1);
    } else {
        block->references.AddToLayer(sptr);
    }
    properties.pointedAddress = pointed;
    properties.target = block;
    ++block->entryRefs;
}

MemBlock* MasterTable::DetachReference(std::uint64_t sptr, SptrProperties& properties) {
    MemBlock* block = properties.target;
    if (block == nullptr) {
        properties.pointedAddress = 0;
        return nullptr;
    }
    // A block freed since is not referred to any more (its references went with it), and a later block
    // at its address never was: a late removal neither takes a reference from it nor tests it.
    if (block->freed) {
        properties.pointedAddress = 0;
        properties.target = nullptr;
        DropEntryRef(*block);
        return nullptr;
    }
    if (properties.containerBlock != nullptr) {
        block->references.RemoveFromLayer(properties.containerBlock->references);
        CountLiveOut(*properties.containerBlock, -1);
    } else {
        block->references.RemoveFromLayer(sptr);
    }
    properties.pointedAddress = 0;
    properties.target = nullptr;
    --block->entryRefs;
    return block;
}

void MasterTable::CountLiveOut(MemBlock& container, int change) noexcept {
    container.liveOut += static_cast<std::uint32_t>(change);
    if (container.freed) {
        container.references.SetHeld(container.liveOut != 0);
    }
}

void MasterTable::DropEntryRef(MemBlock& record) noexcept {
    if (--record.entryRefs == 0 && record.freed) {
        ReturnRecord(record);
    }
}

void MasterTable::ReturnRecord(MemBlock& record) noexcept {
    try {
        pool.ReleaseObject(&record);
    } catch (const std::bad_alloc&) {
        // The record stays unused in its region until the pool ends.
    }
}

void MasterTable::FreeIfUnreachable(MemBlock* block) {
    if (block == nullptr || block->references.HasElementInReach()) {
        return;
    }
    // Unreachable: the record leaves the tables before the callback runs, so that a callback that
    // throws leaves them consistent. Messages the callback sends are applied after this one.
    const std::uint64_t address = block->address;
    const FreeCallback callback = block->freeCallback;
    blocks.erase(address);
    // Edges into the freed block keep nothing alive any more; the edges out of it are held until the
    // removals of its smart pointers arrive.
    block->references.ForEachCore([&](const ctl::MultiLayerCtnr<std::uint64_t>& core) {
        CountLiveOut(static_cast<const BlockReferences&>(core).GetOwner(), -1);
    });
    block->references.ClearLayers();
    block->freed = true;
    block->references.SetHeld(block->liveOut != 0);
    if (block->entryRefs == 0) {
        ReturnRecord(*block);
    }
    if (callback != nullptr) {
        callback(address);
    }
}

}  // namespace Internal

// ---- the collector

IGarbageCollector::IGarbageCollector() = default;
IGarbageCollector::IGarbageCollector(const IGarbageCollector&) = default;
IGarbageCollector& IGarbageCollector::operator=(const IGarbageCollector&) = default;

GarbageCollector::GarbageCollector(std::uint64_t poolInitialSize, float poolIncreasingFactor)
    : table(poolInitialSize, poolIncreasingFactor) {}

GarbageCollector::~GarbageCollector() {
    if (workThread != nullptr) {
        workThread->Destroy();
    }
}

void GarbageCollector::AddRef(std::uint32_t threadId) {
    if (threadId == m_workThreadId) {
        return;
    }
    userCount.fetch_add(1, std::memory_order_relaxed);
}

void GarbageCollector::Release(std::uint32_t threadId) {
    if (threadId == m_workThreadId) {
        return;
    }
    // 1. The count changes under the creation lock, so that no thread obtains the collector once its
    //    last user has left and two last releases cannot both miss the count of 1.
    {
        std::lock_guard<std::mutex> guard(g_creationLock);
        std::int32_t expected = 1;
        if (!userCount.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
            userCount.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        // 2. Retired: a later start makes a new collector.
        if (g_instance.load(std::memory_order_relaxed) == this) {
            g_instance.store(nullptr, std::memory_order_release);
            g_workThreadId.store(0, std::memory_order_release);
        }
    }
    // 3. Drained and destroyed without the lock: the drain runs client destructors, which may wait for
    //    a thread that is starting the framework (and so waits for the lock).
    Shutdown();
    delete this;
}

bool GarbageCollector::DestroyIfUnused() {
    if (userCount.load(std::memory_order_acquire) != 0) {
        return false;
    }
    Shutdown();
    g_instance.store(nullptr, std::memory_order_release);
    g_workThreadId.store(0, std::memory_order_release);
    delete this;
    return true;
}

void GarbageCollector::Shutdown() {
    // The work thread applies every message, then ends; what went wrong on it is written to the error
    // log (when configured) and shown, since nobody else will see it.
    store.RequestStop();
    if (workThread == nullptr) {
        return;
    }
    workThread->WaitTermination();
    if (exceptions::IException* error = workThread->GetException()) {
        if (runtime_management::IsThreadRegistered()) {
            runtime_management::GetRuntimeManagerInstance()->RecordErrorInLog(error);
        }
        error->Show();
    }
    workThread->Destroy();
    workThread = nullptr;
}

void GarbageCollector::Push(Internal::IMessage* message) { store.Push(message); }

void GarbageCollector::UpdateReference(std::uint64_t sptrAddress, std::uint64_t newPointedAddress) {
    Push(new Internal::UpdateReferenceMsg(sptrAddress, newPointedAddress));
}

void GarbageCollector::RegisterAddress(std::uint64_t blockAddress, std::uint64_t blockSize, FreeCallback freeCallback) {
    Push(new Internal::RegisterAddrMsg(blockAddress, blockSize, freeCallback));
}

void GarbageCollector::RegisterSptr(std::uint64_t sptrAddress, std::uint64_t pointedAddress) {
    Push(new Internal::RegisterSptrMsg(sptrAddress, pointedAddress));
}

void GarbageCollector::UnregisterSptr(std::uint64_t sptrAddress) { Push(new Internal::UnregisterSptrMsg(sptrAddress)); }

bool GarbageCollector::WaitUntilCollecting() {
    std::unique_lock<std::mutex> guard(m_startLock);
    while (!m_startChanged.wait_for(guard, std::chrono::milliseconds(1), [&] { return m_collecting; })) {
        if (workThread->GetState() != threads::ThreadState::Running) {
            return m_collecting;
        }
    }
    return true;
}

void InvokeGarbageCollection(void* collector) {
    auto* self = static_cast<GarbageCollector*>(collector);
    {
        std::lock_guard<std::mutex> guard(self->m_startLock);
        self->m_collecting = true;
    }
    self->m_startChanged.notify_all();
    tlsOwnCollector = self;
    self->store.PerformProcessing(self->table);
    tlsOwnCollector = nullptr;
}

IGarbageCollector* GetGarbageCollectorInstance() {
    if (tlsOwnCollector != nullptr) {
        return tlsOwnCollector;
    }
    if (GarbageCollector* instance = g_instance.load(std::memory_order_acquire)) {
        return instance;
    }
    return Internal::CreateGarbageCollectorInstance();
}

void* AllocMemoryAndRegisterWithGC(std::uint64_t size, std::uint64_t sptrAddress, FreeCallback freeCallback) {
    const runtime_management::TracedCall trace(kAllocSignature);
    // No allocator serves more than PTRDIFF_MAX bytes; asking it would only fail later, or abort a
    // checking allocator.
    void* block = size <= static_cast<std::uint64_t>(PTRDIFF_MAX)
                      ? std::malloc(size != 0 ? static_cast<std::size_t>(size) : 1)
                      : nullptr;
    if (block == nullptr) {
        exceptions::RaiseException(L"Runtime error: failed to allocate memory.", true, kAllocSignature, kFile, __LINE__,
                                   L"", nullptr);
    }
    // Both messages exist before either is sent, so that a failed allocation registers nothing.
    auto address = reinterpret_cast<std::uintptr_t>(block);
    Internal::IMessage* registration = nullptr;
    Internal::IMessage* update = nullptr;
    try {
        registration = new Internal::RegisterAddrMsg(address, size, freeCallback);
        update = new Internal::UpdateReferenceMsg(sptrAddress, address);
    } catch (...) {
        delete registration;
        std::free(block);
        throw;
    }
    IGarbageCollector* collector = GetGarbageCollectorInstance();
    if (collector == nullptr) {
        delete registration;
        delete update;
        std::free(block);
        exceptions::RaiseException(L"Runtime error: failed to allocate memory.", true, kAllocSignature, kFile, __LINE__,
                                   L"", nullptr);
    }
    auto* own = static_cast<GarbageCollector*>(collector);
    own->Push(registration);
    own->Push(update);
    return block;
}

void WaitUntilApplied() {
    const runtime_management::TracedCall trace(kWaitSignature);
    if (tlsOwnCollector != nullptr) {
        return;
    }
    if (GarbageCollector* collector = g_instance.load(std::memory_order_acquire)) {
        collector->WaitUntilApplied();
    }
}

void FreeMemAddrViaInterface(std::uint64_t address) {
    void* block = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
    static_cast<IManagedObject*>(block)->DestroyInPlace();
    std::free(block);
}

}  // namespace garbage_collection
