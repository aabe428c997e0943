// Internals of the garbage collector shared with the rest of qox64 and with the tests: the messages
// that client threads send, the lock-free queue that carries them to the collector thread, and the
// collector itself.
#ifndef QOX64_GC_INTERNAL_H
#define QOX64_GC_INTERNAL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include "base.h"
#include "exceptions.h"
#include "exceptions_internal.h"
#include "gc.h"
#include "gc_pools.h"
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

// Which of the four registrations a queued record holds, so that the consumer calls the final class
// directly (no virtual call per message) and knows which table lines to ask for ahead of it. kOther:
// any other message, executed through IMessage.
enum class MessageKind : std::uint8_t { kOther, kRegisterAddr, kRegisterSptr, kUpdateReference, kUnregisterSptr };

// The lines a message will read, asked for in two stages a few messages ahead, so that the misses of a
// large heap overlap instead of following one another: first the smart pointer's slot and the bucket
// of the block index where its new target is, then (once that bucket has arrived) the target's record.
// Collector thread only; they change nothing.
class RegisterAddrMsg final : public IMessage {
public:
    static constexpr MessageKind kKind = MessageKind::kRegisterAddr;
    RegisterAddrMsg(std::uintptr_t address, std::uintptr_t size, FreeCallback freeCallback) noexcept
        : m_address(address), m_size(size), m_freeCallback(freeCallback) {}
    void Execute(MemoryTables& tables) override { tables.AddBlock(m_address, m_size, m_freeCallback); }
    void PrefetchFirst(const MemoryTables& tables) const noexcept { tables.PrefetchBlockBucket(m_address); }
    void PrefetchSecond(const MemoryTables&) const noexcept {}

private:
    std::uintptr_t m_address;
    std::uintptr_t m_size;
    FreeCallback m_freeCallback;
};

class RegisterSptrMsg final : public IMessage {
public:
    static constexpr MessageKind kKind = MessageKind::kRegisterSptr;
    RegisterSptrMsg(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) noexcept
        : m_sptrAddress(sptrAddress), m_pointedAddress(pointedAddress) {}
    void Execute(MemoryTables& tables) override { tables.AddSptr(m_sptrAddress, m_pointedAddress); }
    void PrefetchFirst(const MemoryTables& tables) const noexcept {
        tables.PrefetchSptr(m_sptrAddress);
        tables.PrefetchBlockBucket(m_pointedAddress);
    }
    void PrefetchSecond(const MemoryTables& tables) const noexcept { tables.PrefetchBlockRecord(m_pointedAddress); }

private:
    std::uintptr_t m_sptrAddress;
    std::uintptr_t m_pointedAddress;
};

class UpdateReferenceMsg final : public IMessage {
public:
    static constexpr MessageKind kKind = MessageKind::kUpdateReference;
    UpdateReferenceMsg(std::uintptr_t sptrAddress, std::uintptr_t newPointedAddress) noexcept
        : m_sptrAddress(sptrAddress), m_newPointedAddress(newPointedAddress) {}
    void Execute(MemoryTables& tables) override { tables.UpdateSptr(m_sptrAddress, m_newPointedAddress); }
    void PrefetchFirst(const MemoryTables& tables) const noexcept {
        tables.PrefetchSptr(m_sptrAddress);
        tables.PrefetchBlockBucket(m_newPointedAddress);
    }
    void PrefetchSecond(const MemoryTables& tables) const noexcept { tables.PrefetchBlockRecord(m_newPointedAddress); }

private:
    std::uintptr_t m_sptrAddress;
    std::uintptr_t m_newPointedAddress;
};

class UnregisterSptrMsg final : public IMessage {
public:
    static constexpr MessageKind kKind = MessageKind::kUnregisterSptr;
    explicit UnregisterSptrMsg(std::uintptr_t sptrAddress) noexcept : m_sptrAddress(sptrAddress) {}
    void Execute(MemoryTables& tables) override { tables.RemoveSptr(m_sptrAddress); }
    void PrefetchFirst(const MemoryTables& tables) const noexcept { tables.PrefetchSptr(m_sptrAddress); }
    void PrefetchSecond(const MemoryTables&) const noexcept {}

private:
    std::uintptr_t m_sptrAddress;
};

class MessagesQueue;

// What a thread waiting in WaitUntilCollected shares with the markers that travel the queue for it:
// owned by both sides, freed by the last one to let go (the waiter may time out first).
class CollectWaiter {
public:
    // Ends the wait with its outcome (true: everything dropped before it has been freed). Only the
    // first call counts. Any thread.
    void Finish(bool collected) noexcept;
    // Waits for Finish until the deadline, waking the consumer of `queue` meanwhile (a wake-up lost
    // to a sleep that was just beginning costs one step, not a whole sleep). Caller's thread.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, MessagesQueue& queue);
    // Takes one of the two references away; the last one frees the waiter.
    void Unref() noexcept {
        // acq_rel: the last side sees every write of the other before it frees.
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

private:
    std::atomic<int> m_refs{2};
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_finished = false;
    bool m_collected = false;
};

// Travels the queue for a CollectWaiter. Every message queued before the first marker has been applied
// when it runs, so every block unreachable when the wait began has lost its last reference by then;
// what such a block referred to is freed by the removals its free callback queues, behind the marker.
// So the marker queues a successor behind them and the wait ends at the first marker before which no
// block at all was freed since its predecessor ran: no free callback queued anything it has not
// overtaken. One marker per level of a dropped tree; frees that other threads cause meanwhile can
// only make it take more rounds.
class CollectMarkMsg final : public IMessage {
public:
    // The first marker's free count: it has no predecessor.
    static constexpr std::uint64_t kFirst = ~std::uint64_t{0};
    // Takes over one reference of `waiter`. `freedBefore` is the tables' free count when the
    // predecessor ran, or kFirst.
    CollectMarkMsg(CollectWaiter* waiter, MessagesQueue* queue, std::uint64_t freedBefore) noexcept
        : m_waiter(waiter), m_queue(queue), m_freedBefore(freedBefore) {}
    CollectMarkMsg(const CollectMarkMsg&) = delete;
    CollectMarkMsg& operator=(const CollectMarkMsg&) = delete;
    // A marker destroyed unexecuted (the collector stopped) ends the wait as a failure.
    ~CollectMarkMsg() override {
        if (m_waiter != nullptr) {
            m_waiter->Finish(false);
            m_waiter->Unref();
        }
    }
    void Execute(MemoryTables& tables) override;

private:
    CollectWaiter* m_waiter;
    MessagesQueue* m_queue;
    std::uint64_t m_freedBefore;
};

// True on a collector thread. The collector thread counts as started (frwman::StartUsingQOX and
// StopUsingQOX do nothing there), and it never waits for its own backlog.
bool IsCollectorThread() noexcept;

// The exception that the collector keeps for an exception caught on its thread. Call only inside a
// catch block. Framework exceptions are taken as they are (the raise helper has logged them already);
// anything else becomes a new one (priority Error, at the given site), which is logged. Null only
// when even that exception cannot be made. Never throws.
exceptions::IException* TakeCaughtException(const exceptions::SourceSite& site) noexcept;

// What the collector gives back once it has gone idle after a burst: the tables' spare capacity, the
// queue records waiting in the threads' caches, and the heap's free pages (which the burst's frees
// left behind). The processing loop calls it at each pass that finds nothing to apply; it acts once
// per idle spell, after kQuietMilliseconds without a message and at least kMinMessages messages since
// it last acted, so that a client sending a trickle never pays for it. Collector thread only.
class IdleGiveBack {
public:
    static constexpr std::int64_t kQuietMilliseconds = 100;
    static constexpr std::uint64_t kMinMessages = 1 << 16;
    // `executed`: the messages the loop has applied so far.
    void AfterEmptyPass(MemoryTables& tables, std::uint64_t executed) noexcept;

private:
    std::uint64_t m_executedAtLastPass = 0;
    std::uint64_t m_executedAtGiveBack = 0;
    std::int64_t m_quietSinceMilliseconds = 0;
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
    // The backlog bound: messages that all producers together may have queued and not yet seen
    // executed before pushes slow down (4 MiB of records), whatever the number of threads. A client that the collector
    // keeps pace with reaches it only while the collector sleeps, and then only wakes it early. Kept small enough that
    // the records in flight stay in the shared cache: a larger backlog makes every record a miss on
    // both sides and slows the collector down.
    static constexpr std::uint64_t kDefaultBacklogBound = std::uint64_t{1} << 16;
    // Longest that one push waits for the backlog to shrink, in all.
    static constexpr std::uint32_t kMaxBacklogWaitMicroseconds = 2000;
    // A waiting producer gives up once the consumer has sat this long in one free callback without
    // executing anything: throttling only helps while the consumer makes progress, and a callback
    // (client code) may be waiting for a lock that the producer holds. The tables' own work, however
    // long (an index rebuilt at a million blocks), always moves on, so it is waited for.
    static constexpr std::uint32_t kNoProgressMicroseconds = 200;

    // Constructs the event (which may raise) and the stub node that tail starts on.
    explicit MessagesQueue(std::uint64_t backlogBound = kDefaultBacklogBound);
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
    // Ends the consumer's current sleep early (a wake-up that comes just before a sleep begins is
    // lost). Any thread; takes the event's mutex briefly.
    void Wake() noexcept {
        try {
            event.Wake();
        } catch (...) {
        }
    }
    // Asks the consumer to return after the message it is executing, leaving the rest unexecuted (the
    // end of the process). Any thread.
    void RequestAbandon() {
        m_abandon.store(true, std::memory_order_relaxed);
        event.Signal();
    }

    // The largest backlog of the process a producer saw when it checked (at most every
    // SlotCache::kCheckInterval pushes), and how many times a producer waited for it to shrink.
    // Statistics.
    std::uint64_t GetLargestCheckedBacklog() const noexcept { return m_largestChecked.load(std::memory_order_relaxed); }
    std::uint64_t GetBacklogWaits() const noexcept { return m_backlogWaits.load(std::memory_order_relaxed); }

    // The first exception caught during PerformProcessing, now owned by the caller, or null. Call after
    // the consumer has ended.
    exceptions::IException* TakeFirstFailure() noexcept { return std::exchange(m_firstFailure, nullptr); }

    // The largest number of messages executed back to back without finding the queue empty: how far
    // the consumer fell behind its producers. Any thread (a statistic, read without ordering).
    std::size_t GetLargestBurst() const noexcept { return m_largestBurst.load(std::memory_order_relaxed); }
    // Messages executed so far. Any thread (a statistic, read without ordering).
    std::uint64_t GetExecutedCount() const noexcept { return m_executed.load(std::memory_order_relaxed); }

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
        // Set before publication; read only by the consumer.
        MessageKind kind = MessageKind::kOther;
    };
    // Where an embedded message starts within its node's allocation.
    static constexpr std::size_t kEmbeddedOffset =
        (sizeof(Node) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

    void Link(Node* node) noexcept;
    void CheckBacklog() noexcept;
    static void DestroyMessage(Node* node) noexcept;
    void DestroyNode(Node* node) noexcept;
    void KeepFailure(exceptions::IException* failure) noexcept;

    // Producers write head at every push and the consumer its own fields at every message: each side
    // on lines of its own, so that neither side's writes take the other's line away. Two lines per
    // group, as some cores fetch lines in adjacent pairs.
    static constexpr std::size_t kLineGroup = 128;

    // The backlog of the whole process: the pushes counted at the checks less the messages executed,
    // 0 when the estimate runs below (pushes between two checks are not counted yet).
    std::uint64_t Backlog(std::uint64_t checkedPushes) const noexcept {
        const std::uint64_t executed = m_executed.load(std::memory_order_relaxed);
        return checkedPushes > executed ? checkedPushes - executed : 0;
    }

    // Producer side. The most recently pushed node; every producer exchanges it.
    alignas(kLineGroup) std::atomic<Node*> head{nullptr};
    // Read by producers at each backlog check; written only at construction.
    std::uint64_t m_backlogBound;
    // Records pushed from cached records, counted kCheckInterval at a time at each thread's check:
    // one read-modify-write per kCheckInterval pushes gives one bound for the whole process, so the
    // lag does not grow with the number of threads. Relaxed: a heuristic.
    std::atomic<std::uint64_t> m_checkedPushes{0};
    // The executed count at which a waiting producer last saw the consumer make no progress inside a
    // free callback (perhaps blocked on a lock that producer holds): while it stays there nobody
    // waits any more. Relaxed: a heuristic.
    // The consumer's tables while PerformProcessing runs, to ask whether it is in a free callback.
    std::atomic<const MemoryTables*> m_consumerTables{nullptr};
    std::atomic<std::uint64_t> m_stalledAt{~std::uint64_t{0}};
    std::atomic<std::uint64_t> m_largestChecked{0};
    std::atomic<std::uint64_t> m_backlogWaits{0};

    // Consumer side. The consumer's current node; collector thread only (and the destructor).
    alignas(kLineGroup) Node* tail = nullptr;
    std::atomic<std::size_t> m_largestBurst{0};
    std::atomic<std::uint64_t> m_executed{0};
    std::atomic<bool> m_abandon{false};
    exceptions::IException* m_firstFailure = nullptr;
    // Executed records on their way back to their threads; consumer only (and the destructor).
    SlotCache::Returns m_returns;
    // Consumer only.
    IdleGiveBack m_idleGiveBack;

    // Wakes the sleeping consumer early; once signalled, asks it to finish. Touched only to sleep, to
    // wake and to stop.
    alignas(kLineGroup) utils::ThreadSync::Event event;
};

inline void MessagesQueue::Link(Node* node) noexcept {
    // 1. The exchange orders all producers: its position in head's modification order is the message's
    //    place in the queue (seq_cst, as every producer and the consumer's view of it agree on it; it
    //    also acquires the predecessor's construction before we write into it).
    Node* predecessor = head.exchange(node, std::memory_order_seq_cst);
    // 2. Until this store the consumer sees the queue ending at the predecessor. Release publishes the
    //    node and its message to the consumer's acquire load of next.
    predecessor->next.store(node, std::memory_order_release);
}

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
    if constexpr (requires { M::kKind; }) {
        node->kind = M::kKind;
    }
    // Relaxed: the node is not yet shared; Link's exchange and release store publish it.
    node->message.store(message, std::memory_order_relaxed);
    Link(node);
    if (owner != nullptr && SlotCache::IsCheckDue(owner)) {
        CheckBacklog();
    }
}

// The collector service: a process-wide singleton with a thread of its own that applies the queued
// messages to the tables and frees unreachable blocks through their free callbacks.
class GarbageCollector final : public IGarbageCollector, public base::NotCopiable {
public:
    // Creates the singleton under the creation mutex unless it exists. Out of memory for the object
    // raises "Memory allocation failed." (FatalError); other construction failures propagate.
    static IGarbageCollector* CreateGarbageCollectorInstance();

    // What frwman::StartUsingQOX uses instead of GetGCInstance()->AddRef(): gets (creating it when
    // needed) and counts a user under the creation mutex, under which the last Release decrements and
    // unpublishes its collector, so that a start never reaches a collector that is shutting down: it
    // makes a fresh one instead, without waiting for the old one's drain.
    static GarbageCollector* AcquireInstanceForUser();

    // The published singleton if there is one, else null; never creates. A collector that is shutting
    // down is no longer published. Lock-free.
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
    const MessagesQueue& GetQueue() const noexcept { return queue; }
    // gc::WaitUntilCollected once its callers are sorted out: not on the collector thread, and only
    // while the caller keeps the collector alive. False on timeout or when memory runs out.
    bool WaitUntilCollected(std::chrono::steady_clock::time_point deadline) noexcept;

    // The end of the process: every collector not yet destroyed (the published one and those still
    // draining for their last Release) stops after the message it is executing, leaving what is
    // queued unapplied, and this waits until their threads have ended, so that no free callback runs
    // while statics are destroyed. Collectors made afterwards apply nothing, and none is destroyed
    // any more (late pushes still land in a queue). Runs first in exit on the main thread, else as
    // an atexit handler; any thread, repeatable.
    static void StopAllAtExit() noexcept;

private:
    GarbageCollector();
    ~GarbageCollector();

    static GarbageCollector* CreateLocked();
    void UnlinkLocked() noexcept;
    void GCThreadProc() noexcept;
    bool JoinCollectorThread() noexcept;

    std::thread collectorThread;
    exceptions::IException* pendingException = nullptr;
    MessagesQueue queue;
    MemoryTables tables;
    std::atomic<std::int32_t> userCount{0};
    // Signalled when the collector thread has ended (at once when it could not be started).
    utils::ThreadSync::Event m_threadEnded;
    // The next in the list of collectors not yet destroyed; under the creation mutex.
    GarbageCollector* m_nextLive = nullptr;

    static std::atomic<GarbageCollector*> s_instance;
    static std::mutex s_creationMutex;
    // Under the creation mutex: every collector not yet destroyed, the published one and those
    // draining for their last Release; and whether the exit has begun.
    static GarbageCollector* s_live;
    static bool s_exitBegun;
};

}  // namespace gc

#endif  // QOX64_GC_INTERNAL_H
