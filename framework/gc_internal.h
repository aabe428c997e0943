// Internals of the garbage collector shared with the rest of qox64 and with the tests: the messages
// that client threads send, the per-thread logs that carry them to the collector thread, and the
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

class MessagesQueue;
class MemoryTables;

// What one record of a log asks of the tables. The arguments: a, b and c of LogRecord.
enum class MessageKind : std::uintptr_t {
    kNone,
    kRegisterAddr,      // block start, size, free callback
    kRegisterSptr,      // smart pointer, target
    kUpdateReference,   // smart pointer, old target, new target
    kUnregisterSptr,    // smart pointer, old target
    kMoveSptr,          // from, to, target
    kUpdateLatest,      // smart pointer, new target (the interface's form, without the old target)
    kUnregisterLatest,  // smart pointer (likewise)
    kLostReference,     // target: what a registration and its removal folded into (see gc_queue.cpp)
};

// One message: four words, written by its thread with plain stores and published by its log's count.
struct LogRecord {
    MessageKind kind;
    std::uintptr_t a;
    std::uintptr_t b;
    std::uintptr_t c;
};

// Applies one record to the tables. Collector thread only; may throw what the tables throw.
void ApplyRecord(const LogRecord& record, MemoryTables& tables);

// One thread's messages to one collector: a chain of chunks that the thread appends to with plain
// stores and a release store of its count, and that the collector reads up to a cut (see
// MessagesQueue) and hands back chunk by chunk. No other thread ever writes to a log, so a send takes
// no read-modify-write and no line another thread writes, except once per chunk (kRecordsPerChunk
// messages).
class ThreadLog {
public:
    static constexpr std::size_t kChunkBytes = 8192;
    struct Chunk;
    static constexpr std::size_t kRecordsPerChunk = (kChunkBytes - 64) / sizeof(LogRecord);
    struct Chunk {
        // Set by the producer before it publishes the chunk's first record; read by the collector
        // once it has read the records before it.
        std::atomic<Chunk*> next{nullptr};
        alignas(64) LogRecord records[kRecordsPerChunk];
    };

    ThreadLog(MessagesQueue& queue, std::uint32_t source, std::uintptr_t stackLow, std::uintptr_t stackHigh);
    ThreadLog(const ThreadLog&) = delete;
    ThreadLog& operator=(const ThreadLog&) = delete;
    ~ThreadLog();

    // Appends one message. The owner thread only. std::bad_alloc when a new chunk cannot be had
    // (nothing is appended then).
    void Append(MessageKind kind, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
        if (m_cursor == m_limit) [[unlikely]] {
            NextChunk();
        }
        // 1. Busy before the epoch is read: a collector that has moved the epoch on and then sees
        //    the flag clear knows that this thread's next message reads the new epoch (see
        //    MessagesQueue and ThreadLog::CutEnd).
        const std::uint64_t epoch = MarkBusyAndReadEpoch();
        if (epoch != m_epochSeen) [[unlikely]] {
            NoteEpoch(epoch);
        }
        // 2. The record, then the count that publishes it (release).
        *m_cursor++ = LogRecord{kind, a, b, c};
        m_published.store(++m_written, std::memory_order_release);
        // 3. Release: a collector that sees the flag clear sees the record.
        m_busy.store(0, std::memory_order_release);
    }

    // Collector side.
    // The end of this log's part of the cut for `epoch`, once the owner is not in the middle of a
    // message that read an older epoch. Spins (yielding) only through such a message.
    std::uint64_t CutEnd(std::uint64_t epoch) const noexcept;
    // Applies every record from the last cut's end up to `end`, giving chunks back as they are read.
    // Returns the number applied. Exceptions from the tables are passed to `failed` (and the record
    // counts as applied).
    template <class Failed>
    std::uint64_t ApplyUpTo(std::uint64_t end, MemoryTables& tables, Failed&& failed);
    std::uint64_t GetConsumed() const noexcept { return m_consumed; }
    std::uint64_t GetPublished() const noexcept { return m_published.load(std::memory_order_acquire); }
    std::uint32_t GetSource() const noexcept { return m_source; }
    // Made on a collector thread: the log its free callbacks send to.
    bool IsCollectorLog() const noexcept { return m_collectorLog; }
    std::uintptr_t GetStackLow() const noexcept { return m_stackLow; }
    std::uintptr_t GetStackHigh() const noexcept { return m_stackHigh; }
    // Set once the owner thread has ended: nothing more is appended.
    void Retire() noexcept { m_retired.store(true, std::memory_order_release); }
    bool IsRetired() const noexcept { return m_retired.load(std::memory_order_acquire); }
    // Frees the chunks handed back and not taken yet. Any thread.
    void ReleaseSpares() noexcept;
    // Also those the owner has taken and not used yet. The owner thread, or once it has ended.
    void ReleaseOwnSpares() noexcept;

    // Whether the kernel's barrier serves the cuts; decided when the library is loaded.
    static const bool s_kernelBarrier;

private:
    void NextChunk();
    [[gnu::noinline]] void NoteEpoch(std::uint64_t epoch) noexcept;
    // With the kernel's process-wide barrier, plain stores and a compiler fence; without it, the
    // flag and the epoch form the two sides of a sequentially consistent store-load pair with the
    // collector's (gc_queue.cpp).
    std::uint64_t MarkBusyAndReadEpoch() noexcept {
        if (s_kernelBarrier) [[likely]] {
            m_busy.store(1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            return m_epoch->load(std::memory_order_relaxed);
        }
        m_busy.store(1, std::memory_order_seq_cst);
        return m_epoch->load(std::memory_order_seq_cst);
    }

    void GiveBackChunk(Chunk* chunk) noexcept;

    static constexpr std::size_t kLineGroup = 128;

    // Owner side: written at every message.
    alignas(kLineGroup) LogRecord* m_cursor = nullptr;
    LogRecord* m_limit = nullptr;
    Chunk* m_writeChunk = nullptr;
    std::uint64_t m_written = 0;
    std::uint64_t m_epochSeen = 0;
    std::atomic<std::uint64_t> m_published{0};
    std::atomic<std::uint32_t> m_busy{0};
    // The first epoch the owner saw after the previous one, and how many records it had written
    // before its first record of that epoch.
    std::atomic<std::uint64_t> m_boundaryEpoch{0};
    std::atomic<std::uint64_t> m_boundaryCount{0};
    // Chunks taken back from m_spares and not used yet.
    Chunk* m_ownSpares = nullptr;
    // Read-only after construction.
    MessagesQueue* m_queue;
    const std::atomic<std::uint64_t>* m_epoch;
    std::uint32_t m_source;
    bool m_collectorLog;
    std::uintptr_t m_stackLow;
    std::uintptr_t m_stackHigh;

    // Collector side.
    alignas(kLineGroup) Chunk* m_readChunk = nullptr;
    std::size_t m_readIndex = 0;
    std::uint64_t m_consumed = 0;
    // Chunks read, handed back to the owner: pushed by the collector (compare-exchange), taken all at
    // once by the owner (exchange), so none is popped singly and there is no ABA.
    std::atomic<Chunk*> m_spares{nullptr};
    std::atomic<bool> m_retired{false};
};

// Forgets the calling thread's cached log for sends (the log is retired: the thread is ending).
void ForgetThreadSendTarget() noexcept;

// True on a collector thread. The collector thread counts as started (frwman::StartUsingQOX and
// StopUsingQOX do nothing there), and it never waits for its own backlog.
bool IsCollectorThread() noexcept;

// The exception that the collector keeps for an exception caught on its thread. Call only inside a
// catch block. Framework exceptions are taken as they are (the raise helper has logged them already);
// anything else becomes a new one (priority Error, at the given site), which is logged. Null only
// when even that exception cannot be made. Never throws.
exceptions::IException* TakeCaughtException(const exceptions::SourceSite& site) noexcept;

// What the collector gives back once it has gone idle after a burst: the tables' spare capacity, the
// chunks handed back to the threads' logs, and the heap's free pages (which the burst's frees
// left behind). The processing loop calls it at each pass that finds nothing to apply; it acts once
// per idle spell, after kQuietMilliseconds without a message and at least kMinMessages messages since
// it last acted, so that a client sending a trickle never pays for it. Collector thread only.
class IdleGiveBack {
public:
    static constexpr std::int64_t kQuietMilliseconds = 100;
    static constexpr std::uint64_t kMinMessages = 1 << 16;
    // `executed`: the messages the loop has applied so far.
    void AfterEmptyPass(MemoryTables& tables, MessagesQueue& queue, std::uint64_t executed) noexcept;

private:
    std::uint64_t m_executedAtLastPass = 0;
    std::uint64_t m_executedAtGiveBack = 0;
    std::int64_t m_quietSinceMilliseconds = 0;
};

// The messages of every client thread to one collector, and the loop that applies them.
//
// Each thread appends to a log of its own (ThreadLog); the collector applies them a cut at a time.
// Logs carry no order among themselves, so the collector makes one that is enough: an epoch that only
// it moves on. Every message is appended under the epoch its thread read just before (a thread reads
// the epoch after it has marked itself busy), so a message that happened before another one (the same
// thread earlier, or another thread before a hand-over that the second saw) was appended under the
// same epoch or an earlier one. To cut, the collector moves the epoch on, makes every thread's view
// of its busy flag and of the epoch agree (a process-wide memory barrier), waits for each thread
// that is busy to finish its message, and takes of every log the messages appended under the old
// epochs. That set holds, with each message, every message that happened before it: applied
// together (in any order, as the tables allow), they describe a state the program has been in.
//
// Frees wait for the end of a cut. Why that is enough, for the cases that matter:
//  - A block found unreferenced at the end of a cut has no reference in the state the cut
//    describes, and a reference can only be made from another one, so it has none afterwards either.
//    A copy made just before the last reference went is in the cut with it, as it happened first.
//  - A hand-over in a destructor: the collector's own thread has a log like any other; what a
//    destructor sends is applied in the next cut, so the blocks that only the freed one referred to
//    go one cut later (the collector cuts again at once while it frees).
//  - A thread that ends: its log is retired, applied to its end in later cuts and then freed.
//  - A thread that blocks (on a lock, in a system call, or preempted) holds nothing up unless it is
//    in the middle of a message, which takes a few instructions: a cut then waits for it to be
//    scheduled again. A blocked thread's messages up to the cut are published already.
// What arrives in a different order than it happened is put right by the tables (gc_tables.h).
class MessagesQueue {
public:
    // The backlog bound: messages that all threads together may have sent and the collector not yet
    // applied before sends slow down, whatever the number of threads.
    static constexpr std::uint64_t kDefaultBacklogBound = std::uint64_t{1} << 16;
    // Longest that one send waits for the backlog to shrink, in all.
    static constexpr std::uint32_t kMaxBacklogWaitMicroseconds = 2000;
    // A waiting sender gives up once the collector has sat this long in one free callback without
    // applying anything: a callback (client code) may be waiting for a lock that the sender holds.
    static constexpr std::uint32_t kNoProgressMicroseconds = 200;
    // A cut that applied fewer messages than this and freed nothing lets the collector sleep:
    // cutting again at once would only cost the barrier for a trickle.
    static constexpr std::uint64_t kBusyCut = 1024;

    explicit MessagesQueue(std::uint64_t backlogBound = kDefaultBacklogBound);
    MessagesQueue(const MessagesQueue&) = delete;
    MessagesQueue& operator=(const MessagesQueue&) = delete;
    // Frees every log and what was never applied. Call only after the consumer has ended and no
    // producer sends any more.
    ~MessagesQueue();

    // Appends a message to the calling thread's log for this queue (made at its first message; a
    // process-wide mutex is taken then). Any thread. std::bad_alloc when memory runs out.
    void Send(MessageKind kind, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c);
    // The calling thread's log for this queue, made when it has none.
    ThreadLog& LogOfThisThread();

    // The consumer loop (collector thread only, once): cuts and applies, frees what the cuts leave
    // unreachable, runs the housekeeping and sleeps gcSleepTimeoutMilisecs whenever a cut found
    // little to do, and returns once the stop has been requested and a cut found nothing at all.
    // An exception leaving an application or a free callback does not end the loop: the first one
    // is kept (TakeFirstFailure), the later ones are written to the error log and released.
    void PerformProcessing(MemoryTables& tables);

    // Asks the consumer to drain the logs and return. Any thread; wakes a sleeping consumer.
    void RequestStop() { event.Signal(); }
    // Ends the consumer's current sleep early. Any thread.
    void Wake() noexcept {
        try {
            event.Wake();
        } catch (...) {
        }
    }
    // Asks the consumer to return after the cut it is applying, leaving the rest unapplied (the end
    // of the process). Any thread.
    void RequestAbandon() {
        m_abandon.store(true, std::memory_order_relaxed);
        event.Signal();
    }
    // Waits until every block that was unreachable when the call began has been freed: until a cut
    // taken after the call has freed nothing. False at the deadline. Not on the consumer's thread.
    bool WaitUntilQuiet(std::chrono::steady_clock::time_point deadline);

    // A chunk more was published by some thread: the process's backlog is checked, and the sender
    // slowed down while it is beyond the bound. Owner thread of a log; never on the consumer.
    void NoteChunkPublished() noexcept;
    // A chunk more in the collector's own log: counted, never waited for. Consumer only.
    void NoteOwnChunkPublished() noexcept { m_chunksPublished.fetch_add(1, std::memory_order_relaxed); }
    // A chunk was read. Consumer only.
    void NoteChunkConsumed() noexcept {
        m_chunksConsumed.store(m_chunksConsumed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    const std::atomic<std::uint64_t>& GetEpoch() const noexcept { return m_epoch; }
    std::uint64_t GetId() const noexcept { return m_id; }

    // Statistics.
    std::uint64_t GetLargestCheckedBacklog() const noexcept { return m_largestChecked.load(std::memory_order_relaxed); }
    std::uint64_t GetBacklogWaits() const noexcept { return m_backlogWaits.load(std::memory_order_relaxed); }
    exceptions::IException* TakeFirstFailure() noexcept { return std::exchange(m_firstFailure, nullptr); }
    // The largest number of messages one cut applied.
    std::size_t GetLargestBurst() const noexcept { return m_largestBurst.load(std::memory_order_relaxed); }
    std::uint64_t GetExecutedCount() const noexcept { return m_executed.load(std::memory_order_relaxed); }
    std::uint64_t GetCutCount() const noexcept { return m_cutsStarted.load(std::memory_order_relaxed); }
    std::size_t GetLogCount() const noexcept;
    // Gives back the spare chunks of every log (idle give-back), and on the consumer's thread also
    // those its own log holds (the levels of a large dropped structure went through it). Any thread.
    void ReleaseSpares() noexcept;

private:
    struct CutOutcome {
        std::uint64_t applied;
        std::uint64_t freed;
    };
    CutOutcome Cut(MemoryTables& tables);
    std::uint64_t ExtendCut(MemoryTables& tables);
    // Applies one log up to `end` (its thread as the tables' source); returns how many records.
    std::uint64_t ApplyLog(ThreadLog& log, std::uint64_t end, MemoryTables& tables);
    void RefreshLogs();
    void FreeRetiredLogs() noexcept;
    void KeepFailure(exceptions::IException* failure) noexcept;
    void FinishCut(MemoryTables& tables);

    static constexpr std::size_t kLineGroup = 128;

    // Read by every sender at every message; written by the consumer once per cut.
    alignas(kLineGroup) std::atomic<std::uint64_t> m_epoch{1};
    std::uint64_t m_id;
    std::uint64_t m_backlogBound;

    // Senders, once per chunk.
    alignas(kLineGroup) std::atomic<std::uint64_t> m_chunksPublished{0};
    std::atomic<std::uint64_t> m_stalledAt{~std::uint64_t{0}};
    std::atomic<std::uint64_t> m_largestChecked{0};
    std::atomic<std::uint64_t> m_backlogWaits{0};
    std::atomic<const MemoryTables*> m_consumerTables{nullptr};

    // Consumer side.
    alignas(kLineGroup) std::atomic<std::uint64_t> m_chunksConsumed{0};
    std::atomic<std::uint64_t> m_executed{0};
    std::atomic<std::size_t> m_largestBurst{0};
    std::atomic<bool> m_abandon{false};
    exceptions::IException* m_firstFailure = nullptr;
    IdleGiveBack m_idleGiveBack;
    // The logs as the consumer last copied them, with their ends for the cut being applied.
    std::vector<ThreadLog*> m_cutLogs;
    std::vector<std::uint64_t> m_cutEnds;
    std::uint64_t m_logsVersionSeen = ~std::uint64_t{0};

    // Cuts and the waits for them.
    std::atomic<std::uint64_t> m_cutsStarted{0};
    std::atomic<std::uint64_t> m_lastQuietCut{0};
    std::atomic<std::uint32_t> m_quietWaiters{0};
    std::mutex m_quietMutex;
    std::condition_variable m_quietCondition;

    // Under the process-wide logs mutex (gc_queue.cpp): every log of this queue, the sources in use.
    std::vector<ThreadLog*> m_logs;
    std::uint64_t m_logsVersion = 0;
    // The same, for the consumer to read without the mutex.
    std::atomic<std::uint64_t> m_logsVersionNow{0};
    std::uint64_t m_sourcesInUse = 0;

    friend class ThreadLog;

    alignas(kLineGroup) utils::ThreadSync::Event event;
};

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
    MessagesQueue& GetQueue() noexcept { return queue; }
    // Inspection, for tests and diagnostics: read only while the collector is idle.
    const MemoryTables& GetTables() const noexcept { return tables; }
    // Moves on whenever the published collector changes: a thread's cached log for sends is good only
    // while this has not moved since it was cached.
    static std::atomic<std::uint64_t> s_generation;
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
