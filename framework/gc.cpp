#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "gc_internal.h"
#include "rtman_internal.h"
#include "thread_state.h"

namespace gc {

namespace {

constexpr const char* kSourceFile = "gc.cpp";

// Hands an exception made on this thread to the runtime manager, which keeps it pending for the thread
// (or, on a thread it does not know, logs and releases it). Never throws: a failing error log must not
// turn a recorded error into an escaping one.
void RecordOnThisThread(exceptions::IException* exception) noexcept {
    if (exception == nullptr) {
        return;
    }
    if (rtman::RuntimeManager* manager = rtman::RuntimeManager::GetExistingInstance()) {
        try {
            manager->RecordException(exception);
            return;
        } catch (...) {
            // RecordException keeps the exception pending even when the log fails.
            return;
        }
    }
    exception->Release();
}

// Makes a FatalError and records it on this thread; the details, when `cause` is given, are its system
// error. Never throws: without memory for the exception nothing is recorded.
void RecordNewFatalError(const char* what, const char* location, std::uint32_t line,
                         const std::system_error* cause) noexcept {
    exceptions::IException* failure = nullptr;
    try {
        const std::string details = cause != nullptr ? exceptions::GetSystemErrorDetails(*cause) : std::string();
        failure = exceptions::CreateException(exceptions::FatalError, what, location, kSourceFile, line,
                                              cause != nullptr ? details.c_str() : nullptr, nullptr);
    } catch (...) {
    }
    RecordOnThisThread(failure);
}

// Writes an exception to the error log of the collector thread's runtime manager. Never throws.
void LogOnThisThread(exceptions::IException* exception) noexcept {
    if (rtman::RuntimeManager* manager = rtman::RuntimeManager::GetExistingInstance()) {
        try {
            manager->LogException(exception);
        } catch (...) {
        }
    }
}

// The exception that the collector keeps for an exception caught on its thread. Must be called
// inside a catch block. Framework exceptions are taken as they are (the raise helper has logged them
// already); anything else becomes a new one, which is logged here. Null only when even that
// exception cannot be made.
exceptions::IException* TakeCaughtException(const char* location, std::uint32_t line) noexcept {
    try {
        try {
            throw;
        } catch (exceptions::IException* caught) {
            return caught;
        } catch (const std::exception& caught) {
            exceptions::IException* made = exceptions::CreateException(exceptions::Error, caught.what(), location,
                                                                        kSourceFile, line, nullptr, nullptr);
            LogOnThisThread(made);
            return made;
        } catch (...) {
            exceptions::IException* made =
                exceptions::CreateException(exceptions::Error, "An unexpected exception has been caught.", location,
                                            kSourceFile, line, nullptr, nullptr);
            LogOnThisThread(made);
            return made;
        }
    } catch (...) {
        return nullptr;
    }
}

// The configured sleep between two passes, narrowed to what the event accepts.
std::uint32_t GetSleepTimeout() {
    const std::int64_t configured = frwman::Configurations::GetInstance().gc.gcSleepTimeoutMilisecs;
    if (configured <= 0) {
        return 0;
    }
    if (configured > std::numeric_limits<std::uint32_t>::max()) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(configured);
}

}  // namespace

// ---- SlotCache

// Every cache ever made, and those whose thread has ended, ready for the next thread. The mutex is
// taken only when a thread gets its cache and when it ends.
struct SlotCacheRegistry {
    std::mutex mutex;
    std::vector<SlotCache*> all;
    std::vector<SlotCache*> idle;

    static SlotCacheRegistry& Get() {
        // Never destroyed: records may come back to a cache during static destruction.
        static SlotCacheRegistry* registry = new SlotCacheRegistry;
        return *registry;
    }
};

// Gives the thread's cache back to the registry when the thread ends. Its own records are freed; the
// records still on their way back will find the cache there.
struct SlotCacheRetirement {
    ~SlotCacheRetirement();
};

namespace {

// The calling thread's cache, null until its first push and after the thread began to end.
thread_local constinit SlotCache* tlsSlotCache QOX_TLS_MODEL = nullptr;
thread_local constinit bool tlsSlotCacheRetired QOX_TLS_MODEL = false;
thread_local SlotCacheRetirement tlsSlotCacheRetirement;

}  // namespace

SlotCache* SlotCache::ForThisThread() noexcept {
    if (tlsSlotCache != nullptr || tlsSlotCacheRetired) {
        return tlsSlotCache;
    }
    SlotCache* cache = nullptr;
    try {
        SlotCacheRegistry& registry = SlotCacheRegistry::Get();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (!registry.idle.empty()) {
            cache = registry.idle.back();
            registry.idle.pop_back();
        } else {
            registry.all.reserve(registry.all.size() + 1);
            registry.idle.reserve(registry.all.size() + 1);  // retiring never needs to allocate
            cache = new SlotCache;
            registry.all.push_back(cache);
        }
    } catch (...) {
        return nullptr;  // no cache: this thread's records come from the heap and go back to it
    }
    (void)&tlsSlotCacheRetirement;  // registers the retirement for this thread
    tlsSlotCache = cache;
    return cache;
}

SlotCacheRetirement::~SlotCacheRetirement() {
    SlotCache* cache = tlsSlotCache;
    tlsSlotCacheRetired = true;
    tlsSlotCache = nullptr;
    if (cache == nullptr) {
        return;
    }
    // The thread's own records go back to the heap; the next thread starts from what consumers give
    // back.
    while (SlotCache::FreeSlot* slot = cache->m_local) {
        cache->m_local = slot->next;
        ::operator delete(slot);
    }
    cache->m_localCount = 0;
    SlotCacheRegistry& registry = SlotCacheRegistry::Get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.idle.push_back(cache);
}

std::size_t SlotCache::CountIdleCaches() {
    SlotCacheRegistry& registry = SlotCacheRegistry::Get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.idle.size();
}

void* SlotCache::Take(SlotCache*& owner) {
    SlotCache* cache = ForThisThread();
    owner = cache;
    if (cache == nullptr) {
        return ::operator new(kSlotBytes);
    }
    if (cache->m_local == nullptr && cache->m_returned.load(std::memory_order_relaxed) != nullptr) {
        // Acquire pairs with the consumers' release: the records' last use happened before.
        cache->m_local = cache->m_returned.exchange(nullptr, std::memory_order_acquire);
        cache->m_localCount = cache->m_returnedCount.exchange(0, std::memory_order_relaxed);
        if (cache->m_localCount > kMaxKept) {
            cache->TrimLocal();
        }
    }
    if (FreeSlot* slot = cache->m_local) {
        cache->m_local = slot->next;
        if (cache->m_localCount > 0) {
            --cache->m_localCount;
        }
        return slot;
    }
    return ::operator new(kSlotBytes);
}

void SlotCache::GiveBack(SlotCache* owner, void* slot) noexcept {
    if (owner == nullptr) {
        ::operator delete(slot);
        return;
    }
    auto* freeSlot = static_cast<FreeSlot*>(slot);
    freeSlot->next = owner->m_local;
    owner->m_local = freeSlot;
    ++owner->m_localCount;
}

void SlotCache::TrimLocal() noexcept {
    while (m_localCount > kMaxKept / 2 && m_local != nullptr) {
        FreeSlot* slot = m_local;
        m_local = slot->next;
        --m_localCount;
        ::operator delete(slot);
    }
}

void SlotCache::Returns::Add(SlotCache* owner, void* slot) noexcept {
    Batch* batch = nullptr;
    for (Batch& candidate : m_batches) {
        if (candidate.owner == owner) {
            batch = &candidate;
            break;
        }
        if (candidate.owner == nullptr && batch == nullptr) {
            batch = &candidate;
        }
    }
    if (batch == nullptr) {
        // Every batch belongs to another thread: give the fullest back to make room.
        batch = &m_batches[0];
        for (Batch& candidate : m_batches) {
            if (candidate.count > batch->count) {
                batch = &candidate;
            }
        }
        Give(*batch);
    }
    auto* freeSlot = static_cast<FreeSlot*>(slot);
    freeSlot->next = static_cast<FreeSlot*>(batch->head);
    if (batch->head == nullptr) {
        batch->tail = freeSlot;
    }
    batch->head = freeSlot;
    batch->owner = owner;
    if (++batch->count >= kBatchSize) {
        Give(*batch);
    }
}

void SlotCache::Returns::Flush() noexcept {
    for (Batch& batch : m_batches) {
        if (batch.owner != nullptr) {
            Give(batch);
        }
    }
}

void SlotCache::Returns::Give(Batch& batch) noexcept {
    SlotCache* owner = batch.owner;
    auto* head = static_cast<FreeSlot*>(batch.head);
    auto* tail = static_cast<FreeSlot*>(batch.tail);
    // A thread that has not pushed for a while (after a burst, or because it ended) keeps no more than
    // kMaxKept records waiting for it; the rest go back to the heap here. The count is approximate.
    if (owner->m_returnedCount.load(std::memory_order_relaxed) >= kMaxKept) {
        while (head != nullptr) {
            FreeSlot* next = head->next;
            ::operator delete(head);
            head = next;
        }
        batch = Batch{};
        return;
    }
    FreeSlot* top = owner->m_returned.load(std::memory_order_relaxed);
    do {
        tail->next = top;
        // Release: the owner's acquire exchange sees the records' last use and the links.
    } while (!owner->m_returned.compare_exchange_weak(top, head, std::memory_order_release,
                                                      std::memory_order_relaxed));
    owner->m_returnedCount.fetch_add(batch.count, std::memory_order_relaxed);
    batch = Batch{};
}

// ---- MessagesQueue

MessagesQueue::MessagesQueue() {
    QOX_TRACE_CALL(kSourceFile, "gc::MessagesQueue::MessagesQueue");
    Node* stub = ::new (::operator new(sizeof(Node))) Node;
    tail = stub;
    // release: a producer that takes the stub from head sees it constructed.
    head.store(stub, std::memory_order_release);
}

MessagesQueue::~MessagesQueue() {
    // The consumer has ended (joined) and no producer is left, so plain traversal is safe; whatever was
    // never executed is dropped without being applied.
    Node* node = tail;
    while (node != nullptr) {
        Node* next = node->next.load(std::memory_order_acquire);
        DestroyMessage(node);
        DestroyNode(node);
        node = next;
    }
    if (m_firstFailure != nullptr) {
        m_firstFailure->Release();
    }
}

void MessagesQueue::Push(IMessage* message) {
    void* raw = nullptr;
    try {
        raw = ::operator new(sizeof(Node));
    } catch (...) {
        delete message;
        throw;
    }
    Node* node = ::new (raw) Node;
    // Relaxed: the node is not yet shared; Link publishes it.
    node->message.store(message, std::memory_order_relaxed);
    Link(node);
}

void MessagesQueue::Link(Node* node) noexcept {
    // 1. The exchange orders all producers: its position in head's modification order is the message's
    //    place in the queue (seq_cst, as every producer and the consumer's view of it agree on it; it
    //    also acquires the predecessor's construction before we write into it).
    Node* predecessor = head.exchange(node, std::memory_order_seq_cst);
    // 2. Until this store the consumer sees the queue ending at the predecessor. Release publishes the
    //    node and its message to the consumer's acquire load of next.
    predecessor->next.store(node, std::memory_order_release);
}

void MessagesQueue::DestroyMessage(Node* node) noexcept {
    IMessage* message = node->message.load(std::memory_order_relaxed);
    if (message == nullptr) {
        return;
    }
    node->message.store(nullptr, std::memory_order_relaxed);
    if (node->embedded) {
        message->~IMessage();
    } else {
        delete message;
    }
}

void MessagesQueue::DestroyNode(Node* node) noexcept {
    SlotCache* owner = node->owner;
    node->~Node();
    if (owner != nullptr) {
        m_returns.Add(owner, node);
    } else {
        ::operator delete(node);
    }
}

void MessagesQueue::KeepFailure(exceptions::IException* failure) noexcept {
    if (failure == nullptr) {
        return;
    }
    if (m_firstFailure == nullptr) {
        m_firstFailure = failure;
    } else {
        failure->Release();  // already in the error log; the first one is what the last Release shows
    }
}

void MessagesQueue::PerformProcessing(MemoryTables& tables) {
    QOX_TRACE_CALL(kSourceFile, "gc::MessagesQueue::PerformProcessing");
    bool stop = false;
    std::size_t burst = 0;
    for (;;) {
        // 1. Execute the current node's message, once. Relaxed: after publication only this thread
        //    touches a node's message field.
        Node* node = tail;
        if (IMessage* message = node->message.load(std::memory_order_relaxed)) {
            try {
                message->Execute(tables);
            } catch (...) {
                // An execution that throws (a free callback, memory in the tables) must not end the
                // collector thread: later blocks would never be freed. The tables are consistent after
                // a throwing message, so processing goes on.
                KeepFailure(TakeCaughtException("gc::MessagesQueue::PerformProcessing", __LINE__));
            }
            DestroyMessage(node);
            // The backlog figure: how many messages were applied back to back. Relaxed: a statistic,
            // written by this thread only.
            if (++burst > m_largestBurst.load(std::memory_order_relaxed)) {
                m_largestBurst.store(burst, std::memory_order_relaxed);
            }
        }
        // 2. Move to the next linked node; a consumed node is never revisited. Acquire pairs with the
        //    producer's release store in Link.
        if (Node* next = node->next.load(std::memory_order_acquire)) {
            tail = next;
            DestroyNode(node);
            continue;
        }
        // 3. The queue is empty. Records executed so far go back to their threads now rather than
        //    wait through the sleep.
        burst = 0;
        m_returns.Flush();
        if (stop) {
            break;
        }
        // 4. Housekeeping, then sleep; the stop request ends the sleep early. New messages never wake
        //    the thread: producers signal nothing.
        std::uint32_t timeout = 0;
        try {
            tables.Shrink();
            timeout = GetSleepTimeout();
        } catch (...) {
            KeepFailure(TakeCaughtException("gc::MessagesQueue::PerformProcessing", __LINE__));
        }
        stop = event.WaitFor(timeout);
    }
    // 5. The node tail stops on stays until the destructor, so that a late producer's store into it
    //    never lands in freed memory.
}

// ---- GarbageCollector

std::atomic<GarbageCollector*> GarbageCollector::s_instance{nullptr};
std::mutex GarbageCollector::s_creationMutex;

IGarbageCollector::IGarbageCollector() noexcept = default;
IGarbageCollector::IGarbageCollector(const IGarbageCollector&) noexcept = default;
IGarbageCollector& IGarbageCollector::operator=(const IGarbageCollector&) noexcept = default;
IGarbageCollector::~IGarbageCollector() = default;

IGarbageCollector* GetGCInstance() {
    if (GarbageCollector* collector = GarbageCollector::GetExistingInstance()) {
        return collector;
    }
    return GarbageCollector::CreateGarbageCollectorInstance();
}

IGarbageCollector* GarbageCollector::CreateGarbageCollectorInstance() {
    std::lock_guard<std::mutex> lock(s_creationMutex);
    return CreateLocked();
}

GarbageCollector* GarbageCollector::AcquireInstanceForUser() {
    std::lock_guard<std::mutex> lock(s_creationMutex);
    GarbageCollector* collector = CreateLocked();
    // Under the creation mutex: the last Release decrements under it too and destroys the collector
    // before unlocking, so this count either keeps the collector alive or lands on a fresh one.
    collector->userCount.fetch_add(1, std::memory_order_acq_rel);
    return collector;
}

GarbageCollector* GarbageCollector::CreateLocked() {
    GarbageCollector* collector = s_instance.load(std::memory_order_relaxed);
    if (collector == nullptr) {
        QOX_TRACE_CALL(kSourceFile, "gc::GarbageCollector::CreateGarbageCollectorInstance");
        collector = new (std::nothrow) GarbageCollector();
        if (collector == nullptr) {
            exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                       "gc::GarbageCollector::CreateGarbageCollectorInstance", kSourceFile, __LINE__,
                                       nullptr);
        }
        // release: a thread that sees the pointer sees the constructed collector.
        s_instance.store(collector, std::memory_order_release);
    }
    return collector;
}

GarbageCollector::GarbageCollector() : tables(frwman::Configurations::GetInstance()) {
    QOX_TRACE_CALL(kSourceFile, "gc::GarbageCollector::GarbageCollector");
    try {
        collectorThread = std::thread([this] { GCThreadProc(); });
    } catch (const std::system_error& error) {
        // The collector still accepts registrations; without a thread they are never applied.
        RecordNewFatalError("Fail on GC thread creation.", "gc::GarbageCollector::GarbageCollector", __LINE__, &error);
    }
}

GarbageCollector::~GarbageCollector() {
    QOX_TRACE_CALL(kSourceFile, "gc::GarbageCollector::~GarbageCollector");
    if (pendingException != nullptr) {
        pendingException->Release();
    }
    // Members go in reverse order: tables (managed blocks still registered are forgotten, no callback
    // runs), queue, thread object.
}

void GarbageCollector::GCThreadProc() noexcept {
    // 1. Register with the runtime manager, so that framework code run from free callbacks can trace
    //    and record errors.
    exceptions::IException* failure = nullptr;
    rtman::IRuntimeManager* manager = nullptr;
    try {
        manager = rtman::GetRuntimeManagerInstance();
        manager->RegisterThread();
        frwman::tlsRuntimeManagerRegistered = true;
    } catch (...) {
        manager = nullptr;
        failure = TakeCaughtException("gc::GarbageCollector::GCThreadProc", __LINE__);
    }

    // 2. Apply messages until the stop has been requested and the queue drained.
    try {
        QOX_TRACE_CALL(kSourceFile, "gc::GarbageCollector::GCThreadProc");
        queue.PerformProcessing(tables);
    } catch (...) {
        exceptions::IException* caught = TakeCaughtException("gc::GarbageCollector::GCThreadProc", __LINE__);
        if (failure == nullptr) {
            failure = caught;
        } else if (caught != nullptr) {
            caught->Release();
        }
    }

    // 3. Keep the first error of this thread for the last Release to show: a failure that could not be
    //    caught any later, else the first exception thrown out of an execution, else the oldest
    //    exception recorded on this thread (in practice by free callbacks).
    exceptions::IException* thrown = queue.TakeFirstFailure();
    exceptions::IException* recorded = manager != nullptr ? manager->TakePendingException() : nullptr;
    for (exceptions::IException* candidate : {failure, thrown, recorded}) {
        if (candidate == nullptr) {
            continue;
        }
        if (pendingException == nullptr) {
            pendingException = candidate;
        } else {
            candidate->Release();
        }
    }

    // 4. Unregister. The pending exception has been taken out above, so unregistering discards
    //    nothing, and the runtime manager can go away with its last client thread.
    if (manager != nullptr) {
        frwman::tlsRuntimeManagerRegistered = false;
        try {
            manager->UnregisterThread();
        } catch (...) {
        }
    }
}

bool GarbageCollector::JoinCollectorThread() noexcept {
    if (!collectorThread.joinable()) {
        return true;
    }
    try {
        collectorThread.join();
        return true;
    } catch (const std::system_error&) {
        // In practice a Release on the collector thread itself. The thread keeps running on queue and
        // tables, so they must not be destroyed under it.
        collectorThread.detach();
        RecordNewFatalError("The wait for the GC thread termination has failed.",
                            "gc::GarbageCollector::~GarbageCollector", __LINE__, nullptr);
        return false;
    }
}

void GarbageCollector::AddRef() {
    userCount.fetch_add(1, std::memory_order_acq_rel);
}

void GarbageCollector::Release() {
    exceptions::IException* toShow = nullptr;
    {
        // 1. The creation mutex is held from the decrement to the end of the destruction, so that no
        //    start can get hold of a collector that is shutting down (AcquireInstanceForUser).
        std::lock_guard<std::mutex> lock(s_creationMutex);
        if (userCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        // 2. Ask the thread to drain the queue (free callbacks run now) and end.
        queue.RequestStop();
        // 3. Wait for it, then take the error to show: it is shown after unlocking, as a dialog must not
        //    hold up every other start.
        const bool joined = JoinCollectorThread();
        if (joined) {
            toShow = std::exchange(pendingException, nullptr);
        }
        // 4. Forget the collector and destroy it, unless its thread could not be joined: that thread
        //    still runs on queue and tables, so they are left to it.
        s_instance.store(nullptr, std::memory_order_release);
        if (joined) {
            delete this;
        }
    }
    if (toShow != nullptr) {
        try {
            toShow->Show();
        } catch (...) {
        }
        toShow->Release();
    }
}

void GarbageCollector::UpdateReference(std::uintptr_t sptrAddress, std::uintptr_t newPointedAddress) {
    queue.Emplace<UpdateReferenceMsg>(sptrAddress, newPointedAddress);
}

void GarbageCollector::RegisterAddress(std::uintptr_t blockAddress, std::uintptr_t blockSize,
                                       FreeCallback freeCallback) {
    queue.Emplace<RegisterAddrMsg>(blockAddress, blockSize, freeCallback);
}

void GarbageCollector::RegisterSptr(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) {
    queue.Emplace<RegisterSptrMsg>(sptrAddress, pointedAddress);
}

void GarbageCollector::UnregisterSptr(std::uintptr_t sptrAddress) {
    queue.Emplace<UnregisterSptrMsg>(sptrAddress);
}

}  // namespace gc
