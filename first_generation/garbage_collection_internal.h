// Inside the first generation's collector: its settings, messages, tables and service. Not installed.
#ifndef QOX_X64_DBG_GARBAGE_COLLECTION_INTERNAL_H_
#define QOX_X64_DBG_GARBAGE_COLLECTION_INTERNAL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "CTL/multilayerctnr.h"
#include "garbage_collection.h"
#include "threads.h"

namespace dll_management {
class XmlConfigLoader;
}

namespace garbage_collection {

class GarbageCollector;

// Creates the collector unless it exists; the caller holds the creation lock.
GarbageCollector* CreateLocked();

namespace Internal {

// The module's settings, from garbage_collection/constants; read when a collector is created.
extern std::atomic<std::int64_t> memBlockObjPoolInitSize;
extern std::atomic<float> memBlockObjPoolIncreasingFactor;

// Reads MEMBLOCK_OBJPOOL_INIT_SIZE and MEMBLOCK_OBJPOOL_INCREASING_FACTOR. Raises the configuration
// errors of the loader's browse protocol. Called on the initialising thread.
void Initialize(const dll_management::XmlConfigLoader& loader);

// Creates the collector under the creation lock unless it exists. Null, with an error recorded for
// the calling thread, when its work thread cannot be created and started, or when the calling thread
// already holds a recorded error (nothing is created then).
IGarbageCollector* CreateGarbageCollectorInstance();

// For StartUsingQOX: obtains the collector (creating it) and counts the calling thread as a user, in
// one step under the creation lock, so that it never obtains a collector that a last Release is
// destroying. The collector's own work thread obtains it without the lock (and is not counted).
// Null as CreateGarbageCollectorInstance. Allocation failures propagate.
IGarbageCollector* AcquireGarbageCollector(std::uint32_t threadId);

// For tests: the collector that exists now, or null. Takes the creation lock.
IGarbageCollector* GetExistingInstance();

class MemBlock;

// A block's references, knowing their block: a core met in another block's references leads back to
// the block it belongs to.
class BlockReferences final : public ctl::MultiLayerCtnr<std::uint64_t> {
public:
    explicit BlockReferences(MemBlock& block) noexcept : m_owner(&block) {}
    MemBlock& GetOwner() const noexcept { return *m_owner; }

private:
    MemBlock* m_owner;
};

class MemBlock final : public ctl::IPoolableObject {
public:
    MemBlock() noexcept : references(*this) {}

    void ResetForReuse() override {
        address = 0;
        size = 0;
        freeCallback = nullptr;
        references.ClearLayers();
        freed = false;
        entryRefs = 0;
        liveOut = 0;
    }

    std::uint64_t address = 0;
    std::uint64_t size = 0;
    FreeCallback freeCallback = nullptr;
    // Elements: the root smart pointers pointing at the block. Cores: the containers of the blocks
    // holding smart pointers that point at it.
    BlockReferences references;
    // A freed record leaves the block table at once but stays out of the pool while a smart pointer
    // names it (as the block it lies in, or as the block its reference is recorded in), so that such
    // a name never reaches a later block that reuses the record or the address.
    bool freed = false;
    std::uint32_t entryRefs = 0;
    // References recorded from smart pointers lying in this block to blocks not freed. Once the block
    // is freed they are the edges through which its destructor may still hand a target on (copy a
    // member into a root): until their removals arrive, the freed block's references are held, so
    // that what it refers to stays reachable.
    std::uint32_t liveOut = 0;
};

// The collector's bookkeeping; touched only by its work thread.
class MasterTable {
public:
    struct SptrProperties {
        std::uint64_t pointedAddress = 0;    // 0: points at no managed block
        MemBlock* containerBlock = nullptr;  // null: a root
        MemBlock* target = nullptr;          // the block the reference is recorded in, or null
    };

    MasterTable(std::uint64_t poolInitialSize, float poolIncreasingFactor);
    MasterTable(const MasterTable&) = delete;
    MasterTable& operator=(const MasterTable&) = delete;

    void RegisterAddr(std::uint64_t address, std::uint64_t size, FreeCallback freeCallback);
    void RegisterSptr(std::uint64_t sptr, std::uint64_t pointed);
    void UpdateReference(std::uint64_t sptr, std::uint64_t pointed);
    void UnregisterSptr(std::uint64_t sptr);

    std::size_t GetBlockCount() const noexcept { return blocks.size(); }
    std::size_t GetSptrCount() const noexcept { return sptrs.size(); }

private:
    MemBlock* FindContainer(std::uint64_t sptr) const;
    void AddReference(std::uint64_t sptr, SptrProperties& properties, std::uint64_t pointed);
    // Takes the recorded reference away and returns the block it was recorded in, when that block is
    // still managed (the caller then tests it), or null.
    MemBlock* DetachReference(std::uint64_t sptr, SptrProperties& properties);
    void FreeIfUnreachable(MemBlock* block);
    void CountLiveOut(MemBlock& container, int change) noexcept;
    void DropEntryRef(MemBlock& record) noexcept;
    void ReturnRecord(MemBlock& record) noexcept;

    ctl::ObjectPool<MemBlock> pool;
    std::map<std::uint64_t, MemBlock*> blocks;
    std::map<std::uint64_t, SptrProperties> sptrs;
};

class IMessage {
public:
    virtual ~IMessage() = default;
    virtual void Execute(MasterTable& table) = 0;

    // The list link: messages are moved between lists by relinking, and appending never allocates.
    IMessage* next = nullptr;
};

class RegisterAddrMsg final : public IMessage {
public:
    RegisterAddrMsg(std::uint64_t address, std::uint64_t size, FreeCallback callback)
        : m_address(address), m_size(size), m_callback(callback) {}
    void Execute(MasterTable& table) override { table.RegisterAddr(m_address, m_size, m_callback); }

private:
    std::uint64_t m_address;
    std::uint64_t m_size;
    FreeCallback m_callback;
};

class RegisterSptrMsg final : public IMessage {
public:
    RegisterSptrMsg(std::uint64_t sptr, std::uint64_t pointed) : m_sptr(sptr), m_pointed(pointed) {}
    void Execute(MasterTable& table) override { table.RegisterSptr(m_sptr, m_pointed); }

private:
    std::uint64_t m_sptr;
    std::uint64_t m_pointed;
};

class UpdateReferenceMsg final : public IMessage {
public:
    UpdateReferenceMsg(std::uint64_t sptr, std::uint64_t pointed) : m_sptr(sptr), m_pointed(pointed) {}
    void Execute(MasterTable& table) override { table.UpdateReference(m_sptr, m_pointed); }

private:
    std::uint64_t m_sptr;
    std::uint64_t m_pointed;
};

class UnregisterSptrMsg final : public IMessage {
public:
    explicit UnregisterSptrMsg(std::uint64_t sptr) : m_sptr(sptr) {}
    void Execute(MasterTable& table) override { table.UnregisterSptr(m_sptr); }

private:
    std::uint64_t m_sptr;
};

// A list of messages in push order, linked through the messages themselves.
class MessageList {
public:
    MessageList() = default;
    MessageList(const MessageList&) = delete;
    MessageList& operator=(const MessageList&) = delete;
    // Deletes the messages still in the list.
    ~MessageList();

    bool IsEmpty() const noexcept { return m_head == nullptr; }
    void Append(IMessage* message) noexcept;
    // Moves every message of other to the end of this list, keeping their order.
    void TakeAll(MessageList& other) noexcept;
    IMessage* PopFront() noexcept;
    std::size_t GetCount() const noexcept;

private:
    IMessage* m_head = nullptr;
    IMessage* m_tail = nullptr;
};

// The shared list and its critical section. Every thread appends its messages to the shared list at
// once, under the lock, so that the collector applies them in the order the threads made them visible
// to each other (a thread's messages kept back in a list of its own would be applied after those of a
// thread it handed a block or a smart-pointer object to, which frees the block under that thread's
// pointer). The work thread takes the whole list under the lock and executes it without the lock, so
// a push never waits for a burst.
class MessageStore {
public:
    MessageStore();
    MessageStore(const MessageStore&) = delete;
    MessageStore& operator=(const MessageStore&) = delete;
    ~MessageStore();

    // Appends to the shared list and wakes the work thread. Takes the lock for the append only.
    void Push(IMessage* message);
    // Places a fence behind the calling thread's messages and waits until the work thread has
    // applied everything up to it, and the messages that the free callbacks sent meanwhile. Returns
    // at once on the work thread.
    void WaitUntilApplied();
    // The work thread meets a fence: passes it, or moves it behind what its own free callbacks sent
    // since it was placed.
    void PassFence(class FenceMsg& fence);
    // Asks the work thread to apply every message and end; wakes it.
    void RequestStop();
    // The work thread's loop: sleeps while there is nothing to do, executes every message sent, and
    // ends once a stop is requested and nothing is left. A message whose execution raises is
    // recorded as the work thread's error and the loop goes on.
    void PerformProcessing(MasterTable& table);

    // Every message sent and not yet taken by the work thread.
    std::size_t GetSharedCount();

private:
    bool stopRequested = false;
    std::mutex criticalSection;
    std::condition_variable wakeUp;
    MessageList* sharedMessages;
    // Messages the work thread appended itself (sent by free callbacks); changed and read under the
    // critical section.
    std::uint64_t m_selfAppended = 0;
};

// A waiter's mark in the shared list (WaitUntilApplied). The waiter's state is shared, so that the
// fence can be moved (a new message) or deleted with a list without leaving the waiter behind.
class FenceMsg final : public IMessage {
public:
    struct State {
        std::mutex lock;
        std::condition_variable passed;
        bool isPassed = false;
    };

    FenceMsg(MessageStore& store, std::shared_ptr<State> state, std::uint64_t seen) noexcept
        : m_store(store), m_state(std::move(state)), m_seen(seen) {}
    // A fence deleted without being passed (its list destroyed) lets its waiter go.
    ~FenceMsg() override { Pass(); }
    void Execute(MasterTable&) override { m_store.PassFence(*this); }

    void Pass() noexcept;
    void Disown() noexcept { m_state.reset(); }
    std::uint64_t GetSeen() const noexcept { return m_seen; }
    const std::shared_ptr<State>& GetState() const noexcept { return m_state; }

private:
    MessageStore& m_store;
    std::shared_ptr<State> m_state;
    std::uint64_t m_seen;
};

}  // namespace Internal

class GarbageCollector final : public IGarbageCollector {
public:
    GarbageCollector(std::uint64_t poolInitialSize, float poolIncreasingFactor);
    GarbageCollector(const GarbageCollector&) = delete;
    GarbageCollector& operator=(const GarbageCollector&) = delete;
    ~GarbageCollector();

    void AddRef(std::uint32_t threadId) override;
    void Release(std::uint32_t threadId) override;
    void UpdateReference(std::uint64_t sptrAddress, std::uint64_t newPointedAddress) override;
    void RegisterAddress(std::uint64_t blockAddress, std::uint64_t blockSize, FreeCallback freeCallback) override;
    void RegisterSptr(std::uint64_t sptrAddress, std::uint64_t pointedAddress) override;
    void UnregisterSptr(std::uint64_t sptrAddress) override;

    threads::IWorkThread* GetWorkThread() const noexcept { return workThread; }
    std::uint32_t GetWorkThreadId() const noexcept { return m_workThreadId; }
    std::int32_t GetUserCount() const noexcept { return userCount.load(std::memory_order_relaxed); }

    // With the creation lock held: shuts the collector down and destroys it when it has no user (its
    // first user's AddRef failed). Returns whether it did.
    bool DestroyIfUnused();

    // Sends a message built by the caller (ownership passes; never allocates).
    void Push(Internal::IMessage* message);
    // WaitUntilApplied for the calling thread's messages to this collector.
    void WaitUntilApplied() { store.WaitUntilApplied(); }

    friend void InvokeGarbageCollection(void* collector);
    friend GarbageCollector* CreateLocked();

private:
    void Shutdown();
    // After the work thread's start: waits until it runs its procedure (true) or has ended without
    // it (false: its framework start failed, so no message would ever be applied).
    bool WaitUntilCollecting();

    threads::IWorkThread* workThread = nullptr;
    Internal::MessageStore store;
    Internal::MasterTable table;
    std::atomic<std::int32_t> userCount{0};
    std::uint32_t m_workThreadId = 0;
    std::mutex m_startLock;
    std::condition_variable m_startChanged;
    bool m_collecting = false;
};

// The work thread's procedure: the message store's loop over the collector's tables.
void InvokeGarbageCollection(void* collector);

}  // namespace garbage_collection

template <>
struct ctl::Internal::TypeText<garbage_collection::Internal::MemBlock> {
    static std::wstring Get() { return L"class garbage_collection::Internal::MemBlock"; }
};

#endif  // QOX_X64_DBG_GARBAGE_COLLECTION_INTERNAL_H_
