#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <thread>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "gc_internal.h"
#include "rtman_internal.h"

namespace gc {

namespace {

constexpr char kSourceFile[] = "gc.cpp";
using Site = exceptions::SiteIn<kSourceFile>;

// Writes an exception to the error log of the collector thread's runtime manager. Never throws.
void LogOnThisThread(exceptions::IException* exception) noexcept {
    if (rtman::RuntimeManager* manager = rtman::RuntimeManager::GetExistingInstance()) {
        try {
            manager->LogException(exception);
        } catch (...) {
        }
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

// The process-wide barrier of a cut. With the kernel's expedited membarrier every thread of the
// process passes a full memory barrier before it returns, so a sender's busy flag and its read of the
// epoch need no fence of their own. Where the kernel refuses it (old kernels, seccomp filters), each
// sender fences instead; a thread sanitizer does not see the kernel's barrier, so it gets the fences.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedThreads = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSanitizedThreads = true;
#else
constexpr bool kSanitizedThreads = false;
#endif
#else
constexpr bool kSanitizedThreads = false;
#endif

bool RegisterForBarrier() noexcept {
    if (kSanitizedThreads) {
        return false;
    }
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// The thread whose PerformProcessing runs, per queue (by id): the log it makes is the collector's own.
thread_local constinit std::uint64_t tlsConsumerOf QOX_TLS_MODEL = 0;

}  // namespace

// Decided when the library is loaded, before any thread can send: senders read it at every message.
const bool ThreadLog::s_kernelBarrier = RegisterForBarrier();

namespace {

// Without the kernel's barrier the collector's seq_cst store of the epoch and its seq_cst loads of
// the busy flags pair with the senders' (ThreadLog::MarkBusyAndReadEpoch).
void ProcessWideBarrier() noexcept {
    if (ThreadLog::s_kernelBarrier) {
        // Registered when the library was loaded: the command cannot fail after that.
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    }
}

// Every live queue and the logs of each, under one mutex: taken when a thread makes its first log
// for a queue, when a thread ends, when a queue is made or destroyed, and by the consumer once per
// cut when the logs changed.
std::mutex g_logsMutex;
std::vector<MessagesQueue*> g_liveQueues;
std::uint64_t g_nextQueueId = 1;

// The calling thread's log and the queue it belongs to (by id: a queue made later at the same
// address is another queue).
struct LogOfThread {
    std::uint64_t queueId = 0;
    ThreadLog* log = nullptr;
};
thread_local constinit LogOfThread tlsLog QOX_TLS_MODEL;

// Retires the thread's log when the thread ends, after its C++ thread-local destructors (which may
// still send, and make a new log: the key is set again and this runs again).
pthread_key_t g_retireKey;
void RetireThreadLog(void*) noexcept;
const bool g_retireKeyMade = pthread_key_create(&g_retireKey, &RetireThreadLog) == 0;

void RetireThreadLog(void*) noexcept {
    std::lock_guard<std::mutex> lock(g_logsMutex);
    const LogOfThread owned = std::exchange(tlsLog, LogOfThread{});
    ForgetThreadSendTarget();
    if (owned.log == nullptr) {
        return;
    }
    // Only a log of a queue that still exists is touched: a destroyed queue freed its logs.
    const bool alive = std::any_of(g_liveQueues.begin(), g_liveQueues.end(),
                                   [&owned](const MessagesQueue* queue) { return queue->GetId() == owned.queueId; });
    if (alive) {
        owned.log->ReleaseOwnSpares();
        owned.log->Retire();
    }
}

// The bounds of the calling thread's stack, or an empty range when they cannot be had.
std::pair<std::uintptr_t, std::uintptr_t> StackOfThisThread() noexcept {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return {0, 0};
    }
    void* low = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
    pthread_attr_destroy(&attributes);
    if (!known) {
        return {0, 0};
    }
    const auto start = reinterpret_cast<std::uintptr_t>(low);
    return {start, start + size};
}

}  // namespace

// The exception that the collector keeps for an exception caught on its thread. Must be called
// inside a catch block. Framework exceptions are taken as they are (the raise helper has logged them
// already); anything else becomes a new one, which is logged here. Null only when even that
// exception cannot be made.
exceptions::IException* TakeCaughtException(const exceptions::SourceSite& site) noexcept {
    try {
        try {
            throw;
        } catch (exceptions::IException* caught) {
            return caught;
        } catch (const std::exception& caught) {
            exceptions::IException* made = exceptions::CreateException(exceptions::Error, caught.what(), site.location,
                                                                       site.file, site.line, nullptr, nullptr);
            LogOnThisThread(made);
            return made;
        } catch (...) {
            exceptions::IException* made =
                exceptions::CreateException(exceptions::Error, "An unexpected exception has been caught.",
                                            site.location, site.file, site.line, nullptr, nullptr);
            LogOnThisThread(made);
            return made;
        }
    } catch (...) {
        return nullptr;
    }
}

void ApplyRecord(const LogRecord& record, MemoryTables& tables) {
    switch (record.kind) {
        case MessageKind::kRegisterAddr:
            tables.AddBlock(record.a, record.b, reinterpret_cast<FreeCallback>(record.c));
            return;
        case MessageKind::kRegisterSptr:
            tables.AddSptr(record.a, record.b);
            return;
        case MessageKind::kUpdateReference:
            tables.UpdateSptr(record.a, record.b, record.c);
            return;
        case MessageKind::kUnregisterSptr:
            tables.RemoveSptr(record.a, record.b);
            return;
        case MessageKind::kMoveSptr:
            tables.MoveSptr(record.a, record.b, record.c);
            return;
        case MessageKind::kUpdateLatest:
            tables.UpdateSptr(record.a, record.b);
            return;
        case MessageKind::kUnregisterLatest:
            tables.RemoveSptr(record.a);
            return;
        case MessageKind::kLostReference:
            tables.NoteLostReference(record.a);
            return;
        case MessageKind::kNone:
            return;
    }
}

namespace {

// The lines a record will read, asked for ahead of it: the smart pointer's home slot and the index
// bucket of its target first, then (once that bucket has arrived) the target's record.
void PrefetchFirst(const LogRecord& record, const MemoryTables& tables) noexcept {
    switch (record.kind) {
        case MessageKind::kRegisterAddr:
            tables.PrefetchBlockBucket(record.a);
            return;
        case MessageKind::kRegisterSptr:
            tables.PrefetchSptr(record.a);
            tables.PrefetchBlockBucket(record.b);
            return;
        case MessageKind::kUpdateReference:
            tables.PrefetchSptr(record.a);
            tables.PrefetchBlockBucket(record.c);
            return;
        case MessageKind::kUnregisterSptr:
            tables.PrefetchSptr(record.a);
            return;
        case MessageKind::kMoveSptr:
            tables.PrefetchSptr(record.a);
            tables.PrefetchSptr(record.b);
            tables.PrefetchBlockBucket(record.c);
            return;
        default:
            return;
    }
}

void PrefetchSecond(const LogRecord& record, const MemoryTables& tables) noexcept {
    switch (record.kind) {
        case MessageKind::kRegisterSptr:
            tables.PrefetchBlockRecord(record.b);
            return;
        case MessageKind::kUpdateReference:
            tables.PrefetchBlockRecord(record.c);
            tables.PrefetchReferredRecord(record.a);
            return;
        case MessageKind::kMoveSptr:
            tables.PrefetchBlockRecord(record.c);
            return;
        case MessageKind::kUnregisterSptr:
            tables.PrefetchReferredRecord(record.a);
            return;
        default:
            return;
    }
}

}  // namespace

namespace {

void FreeChunks(ThreadLog::Chunk* chunk) noexcept {
    while (chunk != nullptr) {
        ThreadLog::Chunk* next = chunk->next.load(std::memory_order_relaxed);
        delete chunk;
        chunk = next;
    }
}

// Whether a record reads or changes the entry of the smart pointer at `address`.
bool Mentions(const LogRecord& record, std::uintptr_t address) noexcept {
    switch (record.kind) {
        case MessageKind::kRegisterSptr:
        case MessageKind::kUpdateReference:
        case MessageKind::kUnregisterSptr:
        case MessageKind::kUpdateLatest:
        case MessageKind::kUnregisterLatest:
            return record.a == address;
        case MessageKind::kMoveSptr:
            return record.a == address || record.b == address;
        case MessageKind::kRegisterAddr:
            // A block made around the address would decide its container differently later on.
            return address - record.a < record.b;
        case MessageKind::kNone:
        case MessageKind::kLostReference:
            return false;
    }
    return true;
}

// Within one log's part of a cut only the net effect of its messages counts (nothing is decided
// before the end of the cut), so a smart pointer's short life folds into fewer messages before it
// touches the tables: a temporary registered and gone again (a copy taken and dropped), a
// registration moved on (the pointer MakeManaged returns, moved into its place), a move whose
// target is then dropped. `records[0]` registers or moves a target to `address`; the first later
// record (at most kFoldWindow on, in this chunk) that mentions the address decides, and nothing is
// folded when that record does anything else with it.
constexpr std::size_t kFoldWindow = 16;

void FoldShortLife(LogRecord* records, std::size_t available) noexcept {
    LogRecord& first = records[0];
    const bool moved = first.kind == MessageKind::kMoveSptr;
    const std::uintptr_t address = moved ? first.b : first.a;
    const std::uintptr_t target = moved ? first.c : first.b;
    const std::size_t last = std::min(available, kFoldWindow + 1);
    for (std::size_t n = 1; n < last; ++n) {
        LogRecord& later = records[n];
        // A move's source goes at the later record's place instead: nothing in between may read it.
        if (moved && Mentions(later, first.a)) {
            return;
        }
        if (!Mentions(later, address)) {
            continue;
        }
        if (later.kind == MessageKind::kUnregisterSptr && later.b == target) {
            // Gone again: a move leaves the source's removal, a registration only that its target
            // lost a reference (a block whose every reference folded away must still be tested).
            later = moved ? LogRecord{MessageKind::kUnregisterSptr, first.a, target, 0}
                          : LogRecord{MessageKind::kLostReference, target, 0, 0};
            first = LogRecord{};
        } else if (later.kind == MessageKind::kMoveSptr && later.a == address && later.c == target &&
                   later.b != address && (!moved || later.b != first.a)) {
            // Moved on: registered (or moved) straight to where it went.
            later = moved ? LogRecord{MessageKind::kMoveSptr, first.a, later.b, target}
                          : LogRecord{MessageKind::kRegisterSptr, later.b, target, 0};
            first = LogRecord{};
        }
        return;
    }
}

}  // namespace

ThreadLog::ThreadLog(MessagesQueue& queue, std::uint32_t source, std::uintptr_t stackLow, std::uintptr_t stackHigh)
    : m_queue(&queue),
      m_epoch(&queue.m_epoch),
      m_source(source),
      m_collectorLog(IsCollectorThread() || tlsConsumerOf == queue.GetId()),
      m_stackLow(stackLow),
      m_stackHigh(stackHigh) {
    m_writeChunk = new Chunk;
    m_readChunk = m_writeChunk;
    m_cursor = m_writeChunk->records;
    m_limit = m_cursor + kRecordsPerChunk;
}

ThreadLog::~ThreadLog() {
    // The collector has ended and the owner sends no more: nobody reads or writes the chain.
    FreeChunks(m_readChunk);
    ReleaseOwnSpares();
}

void ThreadLog::NoteEpoch(std::uint64_t epoch) noexcept {
    // Release: the collector reads the count after it has seen the epoch.
    m_boundaryCount.store(m_written, std::memory_order_relaxed);
    m_boundaryEpoch.store(epoch, std::memory_order_release);
    m_epochSeen = epoch;
}

void ThreadLog::NextChunk() {
    // Outside the busy section: this may wait for the collector. The collector's own chunks (what
    // its frees' destructors sent, the next levels of a dropped structure) count in the backlog too,
    // so that client threads do not outrun the frees, but it never waits for itself.
    if (IsCollectorThread() || m_collectorLog) {
        m_queue->NoteOwnChunkPublished();
    } else {
        m_queue->NoteChunkPublished();
    }
    if (m_ownSpares == nullptr) {
        m_ownSpares = m_spares.exchange(nullptr, std::memory_order_acquire);
    }
    Chunk* chunk = m_ownSpares;
    if (chunk != nullptr) {
        m_ownSpares = chunk->next.load(std::memory_order_relaxed);
        chunk->next.store(nullptr, std::memory_order_relaxed);
    } else {
        chunk = new Chunk;
    }
    // Published by the release store of the count that publishes the chunk's first record.
    m_writeChunk->next.store(chunk, std::memory_order_relaxed);
    m_writeChunk = chunk;
    m_cursor = chunk->records;
    m_limit = m_cursor + kRecordsPerChunk;
}

void ThreadLog::GiveBackChunk(Chunk* chunk) noexcept {
    Chunk* expected = m_spares.load(std::memory_order_relaxed);
    do {
        chunk->next.store(expected, std::memory_order_relaxed);
    } while (!m_spares.compare_exchange_weak(expected, chunk, std::memory_order_release, std::memory_order_relaxed));
}

void ThreadLog::ReleaseSpares() noexcept { FreeChunks(m_spares.exchange(nullptr, std::memory_order_acquire)); }

void ThreadLog::ReleaseOwnSpares() noexcept {
    ReleaseSpares();
    FreeChunks(std::exchange(m_ownSpares, nullptr));
}

std::uint64_t ThreadLog::CutEnd(std::uint64_t epoch) const noexcept {
    // A busy owner may have read the old epoch before the barrier and be about to publish under it;
    // one that has read the new epoch has marked its boundary first.
    for (unsigned spin = 0;
         m_busy.load(std::memory_order_seq_cst) != 0 && m_boundaryEpoch.load(std::memory_order_acquire) != epoch;
         ++spin) {
        if (spin < 64) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            std::this_thread::yield();
        }
    }
    // The count first: a message of the new epoch that it shows was preceded by its boundary.
    const std::uint64_t published = m_published.load(std::memory_order_acquire);
    if (m_boundaryEpoch.load(std::memory_order_acquire) == epoch) {
        return m_boundaryCount.load(std::memory_order_relaxed);
    }
    return published;
}

template <class Failed>
std::uint64_t ThreadLog::ApplyUpTo(std::uint64_t end, MemoryTables& tables, Failed&& failed) {
    const std::uint64_t begin = m_consumed;
    constexpr std::size_t kFirstAhead = 16;
    constexpr std::size_t kSecondAhead = 8;
    constexpr std::size_t kRecordLinesAhead = 40;
    while (m_consumed < end) {
        if (m_readIndex == kRecordsPerChunk) {
            Chunk* next = m_readChunk->next.load(std::memory_order_relaxed);
            GiveBackChunk(m_readChunk);
            m_queue->NoteChunkConsumed();
            m_readChunk = next;
            m_readIndex = 0;
        }
        // What is left of this chunk within the cut, with the lines of later records asked for.
        const std::size_t available =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - m_consumed, kRecordsPerChunk - m_readIndex));
        LogRecord* records = m_readChunk->records + m_readIndex;
        for (std::size_t n = 0; n < available; ++n) {
            // The records were written on the sender's core: their lines are asked for well ahead,
            // so that reading the record a stage reads does not wait for its line.
            if (n + kRecordLinesAhead < available) {
                __builtin_prefetch(&records[n + kRecordLinesAhead], 0, 3);
            }
            if (n + kFirstAhead < available) {
                PrefetchFirst(records[n + kFirstAhead], tables);
            }
            if (n + kSecondAhead < available) {
                PrefetchSecond(records[n + kSecondAhead], tables);
            }
            if (records[n].kind == MessageKind::kRegisterSptr || records[n].kind == MessageKind::kMoveSptr) {
                FoldShortLife(records + n, available - n);
            }
            try {
                ApplyRecord(records[n], tables);
            } catch (...) {
                failed();
            }
        }
        m_readIndex += available;
        m_consumed += available;
    }
    return m_consumed - begin;
}

MessagesQueue::MessagesQueue(std::uint64_t backlogBound) : m_backlogBound(backlogBound) {
    QOX_TRACE_CALL(kSourceFile, "gc::MessagesQueue::MessagesQueue");
    std::lock_guard<std::mutex> lock(g_logsMutex);
    g_liveQueues.reserve(g_liveQueues.size() + 1);
    m_id = g_nextQueueId++;
    g_liveQueues.push_back(this);
}

MessagesQueue::~MessagesQueue() {
    {
        std::lock_guard<std::mutex> lock(g_logsMutex);
        g_liveQueues.erase(std::remove(g_liveQueues.begin(), g_liveQueues.end(), this), g_liveQueues.end());
        for (ThreadLog* log : m_logs) {
            delete log;
        }
        m_logs.clear();
        // The calling thread's own log went with them.
        if (tlsLog.queueId == m_id) {
            tlsLog = LogOfThread{};
        }
    }
    if (m_firstFailure != nullptr) {
        m_firstFailure->Release();
    }
}

ThreadLog& MessagesQueue::LogOfThisThread() {
    if (tlsLog.queueId == m_id) [[likely]] {
        return *tlsLog.log;
    }
    const auto [stackLow, stackHigh] = StackOfThisThread();
    std::lock_guard<std::mutex> lock(g_logsMutex);
    // A source number no other live log of this queue has, else the one that counts as unknown.
    std::uint32_t source = MemoryTables::kMaxSources + 1;
    const std::uint64_t free = ~m_sourcesInUse & (((std::uint64_t{1} << MemoryTables::kMaxSources) - 1) << 1);
    if (free != 0) {
        source = static_cast<std::uint32_t>(std::countr_zero(free));
        m_sourcesInUse |= std::uint64_t{1} << source;
    }
    m_logs.reserve(m_logs.size() + 1);
    auto* log = new ThreadLog(*this, source, stackLow, stackHigh);
    m_logs.push_back(log);
    ++m_logsVersion;
    m_logsVersionNow.store(m_logsVersion, std::memory_order_release);
    tlsLog = LogOfThread{m_id, log};
    if (g_retireKeyMade) {
        // Any value but null makes the key's destructor run when the thread ends.
        pthread_setspecific(g_retireKey, log);
    }
    return *log;
}

void MessagesQueue::Send(MessageKind kind, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
    LogOfThisThread().Append(kind, a, b, c);
}

std::size_t MessagesQueue::GetLogCount() const noexcept {
    std::lock_guard<std::mutex> lock(g_logsMutex);
    return m_logs.size();
}

void MessagesQueue::ReleaseSpares() noexcept {
    std::lock_guard<std::mutex> lock(g_logsMutex);
    for (ThreadLog* log : m_logs) {
        // Only the spares: the producer takes them with an exchange, so the race is harmless.
        log->ReleaseSpares();
    }
    if (tlsLog.queueId == m_id && tlsConsumerOf == m_id) {
        tlsLog.log->ReleaseOwnSpares();
    }
}

void MessagesQueue::RefreshLogs() {
    std::lock_guard<std::mutex> lock(g_logsMutex);
    if (m_logsVersion == m_logsVersionSeen) {
        return;
    }
    m_cutLogs = m_logs;
    m_cutEnds.resize(m_cutLogs.size());
    m_logsVersionSeen = m_logsVersion;
}

void MessagesQueue::FreeRetiredLogs() noexcept {
    bool any = false;
    for (ThreadLog* log : m_cutLogs) {
        any = any || (log->IsRetired() && log->GetConsumed() == log->GetPublished());
    }
    if (!any) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_logsMutex);
    const auto done = [this](ThreadLog* log) {
        if (!log->IsRetired() || log->GetConsumed() != log->GetPublished()) {
            return false;
        }
        if (log->GetSource() <= MemoryTables::kMaxSources) {
            m_sourcesInUse &= ~(std::uint64_t{1} << log->GetSource());
        }
        delete log;
        return true;
    };
    m_logs.erase(std::remove_if(m_logs.begin(), m_logs.end(), done), m_logs.end());
    ++m_logsVersion;
    m_logsVersionNow.store(m_logsVersion, std::memory_order_release);
    m_cutLogs.clear();
    m_logsVersionSeen = ~std::uint64_t{0};
}

// A sender that finds the process's backlog beyond the bound gives the consumer time: it wakes it
// and yields, then sleeps in short steps, until the backlog is under the bound again, the time limit
// has passed, or the consumer has applied nothing for a while inside a free callback (which may be
// blocked on a lock that this very thread holds: waiting could only slow the thread that has to let
// go of it). It never waits without a limit.
void MessagesQueue::NoteChunkPublished() noexcept {
    const std::uint64_t published = m_chunksPublished.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto backlog = [this](std::uint64_t chunks) {
        const std::uint64_t consumed = m_chunksConsumed.load(std::memory_order_relaxed);
        return (chunks > consumed ? chunks - consumed : 0) * ThreadLog::kRecordsPerChunk;
    };
    const std::uint64_t now = backlog(published);
    if (now > m_largestChecked.load(std::memory_order_relaxed)) {
        m_largestChecked.store(now, std::memory_order_relaxed);  // a statistic; races only lose a maximum
    }
    if (now <= m_backlogBound) {
        return;
    }
    // Progress: messages applied and blocks freed (a cut's frees run callbacks for a long while, and
    // freeing is what the bound waits for as much as applying).
    // Acquire pairs with the consumer's release: the tables are constructed. They outlive every
    // sender (the collector's thread ends and is joined before they go).
    const MemoryTables* tables = m_consumerTables.load(std::memory_order_acquire);
    const auto madeSoFar = [this, tables] {
        return m_executed.load(std::memory_order_relaxed) +
               (tables != nullptr ? tables->GetFreedCountFromAnyThread() : 0);
    };
    std::uint64_t progress = madeSoFar();
    if (progress == m_stalledAt.load(std::memory_order_relaxed)) {
        return;  // still stalled where a sender last found it
    }
    m_backlogWaits.fetch_add(1, std::memory_order_relaxed);
    Wake();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::microseconds(kMaxBacklogWaitMicroseconds);
    auto lastProgress = start;
    for (int round = 0; backlog(m_chunksPublished.load(std::memory_order_relaxed)) > m_backlogBound; ++round) {
        if (round < 16) {
            std::this_thread::yield();
            continue;
        }
        const auto time = std::chrono::steady_clock::now();
        if (time >= deadline) {
            return;
        }
        const std::uint64_t made = madeSoFar();
        if (made != progress) {
            progress = made;
            lastProgress = time;
        } else if (time - lastProgress >= std::chrono::microseconds(kNoProgressMicroseconds)) {
            if (tables != nullptr && tables->IsInFreeCallback()) {
                m_stalledAt.store(made, std::memory_order_relaxed);
                return;
            }
        }
        Wake();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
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

void MessagesQueue::FinishCut(MemoryTables& tables) {
    // A free callback that throws leaves the cut consistent; the rest of its candidates follow.
    for (;;) {
        try {
            tables.EndCut();
            return;
        } catch (...) {
            KeepFailure(TakeCaughtException(Site("gc::MessagesQueue::PerformProcessing")));
        }
    }
}

std::uint64_t MessagesQueue::ApplyLog(ThreadLog& log, std::uint64_t end, MemoryTables& tables) {
    tables.SetSource(log.GetSource(), log.GetStackLow(), log.GetStackHigh(), log.IsCollectorLog());
    const std::uint64_t applied = log.ApplyUpTo(
        end, tables, [this] { KeepFailure(TakeCaughtException(Site("gc::MessagesQueue::PerformProcessing"))); });
    tables.SetSource(0, 0, 0);
    // Relaxed, single writer: statistics, and progress for the senders' backlog waits.
    m_executed.store(m_executed.load(std::memory_order_relaxed) + applied, std::memory_order_relaxed);
    return applied;
}

MessagesQueue::CutOutcome MessagesQueue::Cut(MemoryTables& tables) {
    // 1. The new epoch, then the barrier: from here every sender either reads the new epoch at its
    //    next message or is seen busy below. The logs are listed after: a log made after the list
    //    was taken was made after the new epoch, which its first message reads.
    const std::uint64_t epoch = m_epoch.load(std::memory_order_relaxed) + 1;
    m_epoch.store(epoch, std::memory_order_seq_cst);
    m_cutsStarted.store(epoch - 1, std::memory_order_release);
    ProcessWideBarrier();
    RefreshLogs();
    // 2. Where each log's part ends.
    for (std::size_t n = 0; n < m_cutLogs.size(); ++n) {
        m_cutEnds[n] = m_cutLogs[n]->CutEnd(epoch);
    }
    // 3. Apply, log after log.
    const std::uint64_t freedBefore = tables.GetFreedCount();
    std::uint64_t applied = 0;
    tables.BeginCut();
    for (std::size_t n = 0; n < m_cutLogs.size(); ++n) {
        ThreadLog* log = m_cutLogs[n];
        if (log->GetConsumed() == m_cutEnds[n]) {
            continue;
        }
        applied += ApplyLog(*log, m_cutEnds[n], tables);
    }
    // 4. Free what the cut left unreachable, and what that leaves unreachable in turn.
    FinishCut(tables);
    applied += ExtendCut(tables);
    const std::uint64_t freed = tables.GetFreedCount() - freedBefore;
    if (applied > m_largestBurst.load(std::memory_order_relaxed)) {
        m_largestBurst.store(static_cast<std::size_t>(applied), std::memory_order_relaxed);
    }
    // Waiters care only for a cut that freed nothing: waking them at every cut of a long cascade (a
    // dropped list, one cut per node) would cost each cut a wake-up of their threads.
    if (freed == 0) {
        m_lastQuietCut.store(epoch - 1, std::memory_order_release);
        if (m_quietWaiters.load(std::memory_order_acquire) != 0) {
            std::lock_guard<std::mutex> lock(m_quietMutex);
            m_quietCondition.notify_all();
        }
    }
    FreeRetiredLogs();
    return {applied, freed};
}

// The destructors that a cut's frees ran sent to the collector's own log, and those messages go in a
// later cut: a destructor may have seen what a client thread did after the cut was taken (through a
// lock), messages of that thread's included. But a client message can have happened before a
// destructor's only if that client published it before the destructor ran. So while every client
// log still ends where the cut took it (and no log was made since), the collector's own messages
// have nothing outside the cut before them: the cut grows by them, and frees again, level after level
// of a dropped structure, without a barrier each. The first client message ends it; the next cut
// takes the rest.
std::uint64_t MessagesQueue::ExtendCut(MemoryTables& tables) {
    ThreadLog* own = nullptr;
    for (ThreadLog* log : m_cutLogs) {
        if (log->IsCollectorLog()) {
            own = log;
        }
    }
    std::uint64_t applied = 0;
    while (own != nullptr && own->GetConsumed() != own->GetPublished()) {
        if (m_logsVersionNow.load(std::memory_order_acquire) != m_logsVersionSeen) {
            break;
        }
        bool clientsStill = true;
        for (std::size_t n = 0; n < m_cutLogs.size() && clientsStill; ++n) {
            clientsStill = m_cutLogs[n] == own || m_cutLogs[n]->GetPublished() == m_cutEnds[n];
        }
        if (!clientsStill) {
            break;
        }
        tables.BeginCut();
        applied += ApplyLog(*own, own->GetPublished(), tables);
        FinishCut(tables);
    }
    for (std::size_t n = 0; n < m_cutLogs.size(); ++n) {
        if (m_cutLogs[n] == own) {
            m_cutEnds[n] = own->GetConsumed();
        }
    }
    return applied;
}

bool MessagesQueue::WaitUntilQuiet(std::chrono::steady_clock::time_point deadline) {
    // Every message sent before the call (by this thread, or by another before something this thread
    // saw) was sent under this epoch or an earlier one, so the cut that ends it (numbered as the
    // epoch) holds them all; the first cut from there on that frees nothing has freed the last of
    // what they left unreachable.
    const std::uint64_t started = m_epoch.load(std::memory_order_seq_cst);
    m_quietWaiters.fetch_add(1, std::memory_order_acq_rel);
    struct Leave {
        std::atomic<std::uint32_t>& waiters;
        ~Leave() { waiters.fetch_sub(1, std::memory_order_acq_rel); }
    } leave{m_quietWaiters};
    std::unique_lock<std::mutex> lock(m_quietMutex);
    while (m_lastQuietCut.load(std::memory_order_acquire) < started) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        lock.unlock();
        Wake();
        lock.lock();
        if (m_lastQuietCut.load(std::memory_order_acquire) >= started) {
            break;
        }
        m_quietCondition.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(1)));
    }
    return true;
}

void MessagesQueue::PerformProcessing(MemoryTables& tables) {
    QOX_TRACE_CALL(kSourceFile, "gc::MessagesQueue::PerformProcessing");
    m_consumerTables.store(&tables, std::memory_order_release);
    tlsConsumerOf = m_id;
    bool stop = false;
    for (;;) {
        // 1. The end of the process: whatever is left stays unapplied.
        if (m_abandon.load(std::memory_order_relaxed)) {
            break;
        }
        CutOutcome outcome{0, 0};
        try {
            outcome = Cut(tables);
        } catch (...) {
            // Memory for the list of logs: the next pass tries again.
            KeepFailure(TakeCaughtException(Site("gc::MessagesQueue::PerformProcessing")));
            outcome.applied = 1;
        }
        // 2. Stopping: once a cut after the request has found nothing to apply and nothing to free.
        if (stop) {
            if (outcome.applied == 0 && outcome.freed == 0) {
                break;
            }
            continue;
        }
        if (outcome.freed != 0 || outcome.applied >= kBusyCut) {
            continue;
        }
        // 3. Housekeeping, then sleep; the stop request ends the sleep early.
        std::uint32_t timeout = 0;
        try {
            tables.Shrink();
            m_idleGiveBack.AfterEmptyPass(tables, *this, m_executed.load(std::memory_order_relaxed));
            timeout = GetSleepTimeout();
        } catch (...) {
            KeepFailure(TakeCaughtException(Site("gc::MessagesQueue::PerformProcessing")));
        }
        stop = event.WaitFor(timeout);
    }
    m_consumerTables.store(nullptr, std::memory_order_release);
    tlsConsumerOf = 0;
}

}  // namespace gc
