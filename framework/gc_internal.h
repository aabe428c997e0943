// Internals of the garbage collector shared with the rest of qox64 and with the tests: the messages
// that client threads send, the lock-free queue that carries them to the collector thread, and the
// collector itself.
#ifndef QOX64_GC_INTERNAL_H
#define QOX64_GC_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include "base.h"
#include "exceptions.h"
#include "gc.h"
#include "gc_tables.h"
#include "utils.h"

namespace gc {

// A change to the managed memory, applied by the collector thread. Messages hold only their arguments.
class IMessage {
public:
    virtual ~IMessage() = default;
    // Applies the message to the collector's tables. Collector thread only. May run free callbacks,
    // and so may throw whatever they throw.
    virtual void Execute(MemoryTables& tables) = 0;
};

class RegisterAddrMsg final : public IMessage {
public:
    RegisterAddrMsg(std::uintptr_t address, std::uintptr_t size, FreeCallback freeCallback) noexcept
        : m_address(address), m_size(size), m_freeCallback(freeCallback) {}
    void Execute(MemoryTables& tables) override { tables.AddBlock(m_address, m_size, m_freeCallback); }

private:
    std::uintptr_t m_address;
    std::uintptr_t m_size;
    FreeCallback m_freeCallback;
};

class RegisterSptrMsg final : public IMessage {
public:
    RegisterSptrMsg(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) noexcept
        : m_sptrAddress(sptrAddress), m_pointedAddress(pointedAddress) {}
    void Execute(MemoryTables& tables) override { tables.AddSptr(m_sptrAddress, m_pointedAddress); }

private:
    std::uintptr_t m_sptrAddress;
    std::uintptr_t m_pointedAddress;
};

class UpdateReferenceMsg final : public IMessage {
public:
    UpdateReferenceMsg(std::uintptr_t sptrAddress, std::uintptr_t newPointedAddress) noexcept
        : m_sptrAddress(sptrAddress), m_newPointedAddress(newPointedAddress) {}
    void Execute(MemoryTables& tables) override { tables.UpdateSptr(m_sptrAddress, m_newPointedAddress); }

private:
    std::uintptr_t m_sptrAddress;
    std::uintptr_t m_newPointedAddress;
};

class UnregisterSptrMsg final : public IMessage {
public:
    explicit UnregisterSptrMsg(std::uintptr_t sptrAddress) noexcept : m_sptrAddress(sptrAddress) {}
    void Execute(MemoryTables& tables) override { tables.RemoveSptr(m_sptrAddress); }

private:
    std::uintptr_t m_sptrAddress;
};

// Where the queue records of a producer thread come from. A push takes a record (a node with its message)
// from the calling thread's own cache, without any atomic operation while the cache has some; the
// consumer gives executed records back to the thread that made them, a batch at a time, so that memory
// is neither freed on a foreign thread nor taken from the general heap at every push. A cache lives
// as long as the process: when its thread ends it is kept for the next thread, because records of
// the ended thread may still be on their way back to it.
class SlotCache {
public:
    // Bytes of one record: a queue node and, behind it, the largest message.
    static constexpr std::size_t kSlotBytes = 64;

    // A record for the calling thread (std::bad_alloc when the heap has none either).
    static void* Take(SlotCache*& owner);
    // Returns a record that Take handed to the calling thread and that was not used.
    static void GiveBack(SlotCache* owner, void* slot) noexcept;
    // Caches whose thread has ended, waiting for the next thread (for tests).
    static std::size_t CountIdleCaches();

    // Consumer side: collects records to give back to their caches in batches. One per consumer;
    // Flush hands everything collected back (the destructor does too).
    class Returns {
    public:
        Returns() noexcept = default;
        Returns(const Returns&) = delete;
        Returns& operator=(const Returns&) = delete;
        ~Returns() { Flush(); }
        void Add(SlotCache* owner, void* slot) noexcept;
        void Flush() noexcept;

    private:
        struct Batch {
            SlotCache* owner = nullptr;
            void* head = nullptr;
            void* tail = nullptr;
            std::size_t count = 0;
        };
        static constexpr std::size_t kBatches = 8;
        static constexpr std::size_t kBatchSize = 64;
        void Give(Batch& batch) noexcept;
        Batch m_batches[kBatches];
    };

    SlotCache() noexcept = default;
    SlotCache(const SlotCache&) = delete;
    SlotCache& operator=(const SlotCache&) = delete;

private:
    struct FreeSlot {
        FreeSlot* next;
    };
    // Largest number of records kept for one thread (4096 records, 256 KiB); the rest go back to the heap.
    static constexpr std::size_t kMaxKept = 4096;

    static SlotCache* ForThisThread() noexcept;
    void TrimLocal() noexcept;

    friend class Returns;
    friend struct SlotCacheRegistry;
    friend struct SlotCacheRetirement;

    // Owner thread only.
    FreeSlot* m_local = nullptr;
    std::size_t m_localCount = 0;
    // Batches given back by consumers (push with compare-exchange, release); the owner takes the
    // whole stack with one exchange (acquire), so no record is ever popped singly and there is no ABA.
    std::atomic<FreeSlot*> m_returned{nullptr};
    // About how many records m_returned holds (updated after each batch; a heuristic for trimming).
    std::atomic<std::size_t> m_returnedCount{0};
};

// Multi-producer, single-consumer queue of messages. Producers (any thread, the collector thread
// included while it executes messages) append with one atomic exchange on head and never block or
// wait for the consumer. The collector thread alone consumes, in the order of the exchanges, which is
// the causal order: a message pushed after another one became visible to the pushing thread is
// executed after it. That total order is what lets a destruction on one thread never overtake a
// causally earlier construction on another, so there is one head for all producers, never one
// sub-queue per producer.
class MessagesQueue {
public:
    // Constructs the event (which may raise) and the stub node that tail starts on.
    MessagesQueue();
    MessagesQueue(const MessagesQueue&) = delete;
    MessagesQueue& operator=(const MessagesQueue&) = delete;
    // Frees every node still linked and every message that was never executed (pushed after the
    // processing loop returned, or queued for a loop that never ran). Call only after the consumer has
    // ended and no producer can push any more.
    ~MessagesQueue();

    // Appends a message made with new; the queue owns it from now on. Any thread; lock-free; allocates
    // one node. On std::bad_alloc the message is deleted and nothing is queued.
    void Push(IMessage* message);

    // Builds a message of type M in the same record as its node and appends it: one exchange and one
    // store; the record comes from the calling thread's cache, else from the heap (one allocation).
    // Any thread; lock-free (a thread's first push takes a process-wide mutex once to get its cache).
    // On std::bad_alloc nothing is queued.
    template <class M, class... Args>
    void Emplace(Args&&... args);

    // The consumer loop (collector thread only, once): executes every linked message in order, runs
    // the tables' housekeeping and sleeps gcSleepTimeoutMilisecs whenever it finds the queue empty,
    // and returns once the stop has been requested and the queue has been found empty again.
    // An exception leaving an execution or the housekeeping does not end the loop: the first one is
    // kept (TakeFirstFailure), the later ones are written to the error log and released.
    void PerformProcessing(MemoryTables& tables);

    // Asks the consumer to drain the queue and return. Any thread; wakes a sleeping consumer.
    void RequestStop() { event.Signal(); }

    // The first exception caught during PerformProcessing, now owned by the caller, or null. Call after
    // the consumer has ended.
    exceptions::IException* TakeFirstFailure() noexcept { return std::exchange(m_firstFailure, nullptr); }

    // The largest number of messages executed back to back without finding the queue empty: how far
    // the consumer fell behind its producers. Any thread (a statistic, read without ordering).
    std::size_t GetLargestBurst() const noexcept { return m_largestBurst.load(std::memory_order_relaxed); }

private:
    struct Node {
        // Written once by the producer that linked the following node (release), read by the consumer
        // (acquire): the pair publishes the following node and its message.
        std::atomic<Node*> next{nullptr};
        // Set before the node is published, cleared by the consumer once executed. Only the consumer
        // touches it after publication.
        std::atomic<IMessage*> message{nullptr};
        // The cache whose record this node is; null for a record from the heap.
        SlotCache* owner = nullptr;
        // The message was built in this node's record (Emplace) rather than with new (Push).
        bool embedded = false;
    };
    // Where an embedded message starts within its node's allocation.
    static constexpr std::size_t kEmbeddedOffset =
        (sizeof(Node) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

    void Link(Node* node) noexcept;
    static void DestroyMessage(Node* node) noexcept;
    void DestroyNode(Node* node) noexcept;
    void KeepFailure(exceptions::IException* failure) noexcept;

    // The most recently pushed node; every producer exchanges it.
    std::atomic<Node*> head{nullptr};
    // The consumer's current node; collector thread only (and the destructor).
    Node* tail = nullptr;
    // Wakes the sleeping consumer early; once signalled, asks it to finish.
    utils::ThreadSync::Event event;

    exceptions::IException* m_firstFailure = nullptr;
    std::atomic<std::size_t> m_largestBurst{0};
    // Executed records on their way back to their threads; consumer only (and the destructor).
    SlotCache::Returns m_returns;
};

template <class M, class... Args>
void MessagesQueue::Emplace(Args&&... args) {
    static_assert(std::is_base_of_v<IMessage, M> && alignof(M) <= alignof(std::max_align_t));
    static_assert(kEmbeddedOffset + sizeof(M) <= SlotCache::kSlotBytes, "a message outgrows its record");
    SlotCache* owner = nullptr;
    void* raw = SlotCache::Take(owner);
    IMessage* message = nullptr;
    try {
        message = ::new (static_cast<char*>(raw) + kEmbeddedOffset) M(std::forward<Args>(args)...);
    } catch (...) {
        SlotCache::GiveBack(owner, raw);
        throw;
    }
    Node* node = ::new (raw) Node;
    node->owner = owner;
    node->embedded = true;
    // Relaxed: the node is not yet shared; Link's exchange and release store publish it.
    node->message.store(message, std::memory_order_relaxed);
    Link(node);
}

// The collector service: a process-wide singleton with a thread of its own that applies the queued
// messages to the tables and frees unreachable blocks through their free callbacks.
class GarbageCollector final : public IGarbageCollector, public base::NotCopiable {
public:
    // Creates the singleton under the creation mutex unless it exists. Out of memory for the object
    // raises "Memory allocation failed." (FatalError); other construction failures propagate.
    static IGarbageCollector* CreateGarbageCollectorInstance();

    // What frwman::StartUsingQOX uses instead of GetGCInstance()->AddRef(): gets (creating it when
    // needed) and counts a user under the creation mutex, which the last Release holds for the whole
    // shutdown, so that a start never reaches a collector that is being destroyed.
    static GarbageCollector* AcquireInstanceForUser();

    // The singleton if it exists, else null; never creates. Lock-free.
    static GarbageCollector* GetExistingInstance() noexcept { return s_instance.load(std::memory_order_acquire); }

    void AddRef() override;
    void Release() override;
    void UpdateReference(std::uintptr_t sptrAddress, std::uintptr_t newPointedAddress) override;
    void RegisterAddress(std::uintptr_t blockAddress, std::uintptr_t blockSize, FreeCallback freeCallback) override;
    void RegisterSptr(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) override;
    void UnregisterSptr(std::uintptr_t sptrAddress) override;

    std::int32_t GetUserCount() const noexcept { return userCount.load(std::memory_order_acquire); }
    bool HasCollectorThread() const noexcept { return collectorThread.joinable(); }
    // The largest burst of messages the collector thread has applied between two sleeps.
    std::size_t GetLargestBacklog() const noexcept { return queue.GetLargestBurst(); }

private:
    GarbageCollector();
    ~GarbageCollector();

    static GarbageCollector* CreateLocked();
    void GCThreadProc() noexcept;
    bool JoinCollectorThread() noexcept;

    std::thread collectorThread;
    exceptions::IException* pendingException = nullptr;
    MessagesQueue queue;
    MemoryTables tables;
    std::atomic<std::int32_t> userCount{0};

    static std::atomic<GarbageCollector*> s_instance;
    static std::mutex s_creationMutex;
};

}  // namespace gc

#endif  // QOX64_GC_INTERNAL_H
