// The collector's costs side by side with its peers, in one run, through libqox64.so as clients link it:
//  1. client side: smart-pointer copy + assignment + destruction against std::shared_ptr, alone and
//     timed until the collector has applied every message; one push through the collector against a
//     bare single-exchange queue push with the heap allocation the collector's record would need;
//  2. the steady loop a user choosing between the collector and std::shared_ptr would time: copy a
//     random node, re-point a link, drop the copy, over a live heap of 10^4 and 10^6 objects with 1, 2
//     and 4 client threads on objects of their own, timed until the collector has applied it all;
//  3. queue scaling with 1 to N producers (N + 1 consumers at most the pinned cores) against the bare
//     queue, a mutex-protected deque, boost::lockfree::queue and moodycamel::ConcurrentQueue (the last
//     keeps order per producer only, which a collector cannot use: a reference figure), each timed until
//     its consumer has taken every message;
//  4. reclaiming a graph of one million nodes with cycles, and long chains and doubly linked lists,
//     against the Boehm-Demers-Weiser collector, bare and with one finalizer per object (the like for
//     like peer: the collector runs a destructor per object; std::shared_ptr cannot reclaim cycles).
// Every queue gets one consumer thread that drains it and sleeps 1 ms whenever it finds it empty, as the
// collector thread does (gcSleepTimeoutMilisecs = 1 in this program's configuration). Cases that would
// keep more threads busy than the process has pinned cores are not registered, and say so.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <concurrentqueue/concurrentqueue.h>
#include <gc/gc.h>
#include <qox64/frwman.h>
#include <qox64/gc_ptr.h>
#include <valgrind/callgrind.h>
#include <boost/lockfree/queue.hpp>

#include "boehm_finalized.h"
#include "gc_bench_common.h"

namespace {

using qox_gc_bench::kMiB;
using qox_gc_bench::ResidentBytes;
using qox_gc_bench::ThreadUse;
using qox_gc_bench::WaitUntil;

// A wait that exceeds this is reported as an error of the case, never a hang.
constexpr std::chrono::seconds kWaitLimit{120};

// ---- Peers

// What one collector push allocates: its node and, in the same allocation, its message.
constexpr std::size_t kRecordBytes = 56;

struct Record {
    std::uintptr_t words[kRecordBytes / sizeof(std::uintptr_t)];
};

// The bare single-exchange queue: the collector's queue without messages, virtual calls or tables.
class BareQueue {
public:
    BareQueue() {
        Node* stub = new Node;
        m_tail = stub;
        m_head.store(stub, std::memory_order_release);
    }
    ~BareQueue() {
        Drain();
        delete m_tail;
    }
    void Push(std::uintptr_t value) {
        Node* node = new Node;
        node->payload[0] = value;
        Node* predecessor = m_head.exchange(node, std::memory_order_seq_cst);
        predecessor->next.store(node, std::memory_order_release);
    }
    std::size_t Drain() {
        std::size_t drained = 0;
        while (Node* next = m_tail->next.load(std::memory_order_acquire)) {
            benchmark::DoNotOptimize(next->payload[0]);
            delete m_tail;
            m_tail = next;
            ++drained;
        }
        return drained;
    }

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        std::uintptr_t payload[kRecordBytes / sizeof(std::uintptr_t) - 1] = {};
    };
    static_assert(sizeof(Node) == kRecordBytes);
    // Producers' and consumer's fields on lines of their own, as in the collector's queue.
    alignas(128) std::atomic<Node*> m_head{nullptr};
    alignas(128) Node* m_tail = nullptr;
};

class MutexDeque {
public:
    ~MutexDeque() { Drain(); }
    void Push(std::uintptr_t value) {
        auto* record = new Record{};
        record->words[0] = value;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(record);
    }
    std::size_t Drain() {
        std::deque<Record*> taken;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            taken.swap(m_items);
        }
        for (Record* record : taken) {
            benchmark::DoNotOptimize(record->words[0]);
            delete record;
        }
        return taken.size();
    }

private:
    std::mutex m_mutex;
    std::deque<Record*> m_items;
};

class BoostQueue {
public:
    ~BoostQueue() { Drain(); }
    void Push(std::uintptr_t value) {
        auto* record = new Record{};
        record->words[0] = value;
        m_queue.push(record);
    }
    std::size_t Drain() {
        std::size_t drained = 0;
        Record* record = nullptr;
        while (m_queue.pop(record)) {
            benchmark::DoNotOptimize(record->words[0]);
            delete record;
            ++drained;
        }
        return drained;
    }

private:
    boost::lockfree::queue<Record*> m_queue{4096};
};

class MoodycamelQueue {
public:
    ~MoodycamelQueue() { Drain(); }
    void Push(std::uintptr_t value) {
        auto* record = new Record{};
        record->words[0] = value;
        m_queue.enqueue(record);
    }
    std::size_t Drain() {
        std::size_t drained = 0;
        Record* records[256];
        while (std::size_t n = m_queue.try_dequeue_bulk(records, 256)) {
            for (std::size_t i = 0; i < n; ++i) {
                benchmark::DoNotOptimize(records[i]->words[0]);
                delete records[i];
            }
            drained += n;
        }
        return drained;
    }

private:
    moodycamel::ConcurrentQueue<Record*> m_queue;
};

// A queue with its consumer thread, for the whole run. Consumed() counts what the consumer has taken,
// so that a case can be timed until its messages are consumed, as the collector's are until applied.
template <class Queue>
class Consumed {
public:
    Consumed()
        : m_consumer([this] {
              while (!m_stop.load(std::memory_order_acquire)) {
                  const std::size_t drained = m_queue.Drain();
                  if (drained == 0) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  } else {
                      // Release: a producer that reads the count sees the records' deletion done.
                      m_consumed.fetch_add(drained, std::memory_order_release);
                  }
              }
          }) {}
    ~Consumed() {
        m_stop.store(true, std::memory_order_release);
        m_consumer.join();
    }
    Queue& Get() { return m_queue; }
    std::uint64_t ConsumedCount() const { return m_consumed.load(std::memory_order_acquire); }

private:
    Queue m_queue;
    std::atomic<std::uint64_t> m_consumed{0};
    std::atomic<bool> m_stop{false};
    std::thread m_consumer;
};

Consumed<BareQueue>* g_bare = nullptr;
Consumed<MutexDeque>* g_mutexDeque = nullptr;
Consumed<BoostQueue>* g_boost = nullptr;
Consumed<MoodycamelQueue>* g_moodycamel = nullptr;

// Waits until the collector has applied everything this thread sent before the call: a fresh object
// dropped now is freed only after the messages that made its own thread's earlier work visible. The
// wait is bounded; false when the limit passed.
qox_gc_bench::ShardedCount g_fencesFreed;
struct FenceObject {
    explicit FenceObject(std::shared_ptr<std::atomic<bool>> flag) : freed(std::move(flag)) {}
    ~FenceObject() {
        freed->store(true, std::memory_order_release);
        g_fencesFreed.Add();
    }
    std::shared_ptr<std::atomic<bool>> freed;
};
bool WaitForCollector() {
    // The flag outlives a wait that gave up, and concurrent waiters each wait for their own fence.
    auto freed = std::make_shared<std::atomic<bool>>(false);
    gc::MakeManaged<FenceObject>(freed);
    return WaitUntil([&freed] { return freed->load(std::memory_order_acquire); }, kWaitLimit);
}

// Every push names a smart-pointer address the collector does not know, so applying it is one miss in
// the address table: the consumer does as little as the peers' consumers.
std::uintptr_t UnknownAddress(const benchmark::State& state) {
    return 0x10000000u + static_cast<std::uintptr_t>(state.thread_index()) * 64u;
}

// ---- 1. Client-side cost

struct Payload {
    int value = 0;
    gc::SmartPtr<Payload> link;
};
struct SharedPayload {
    int value = 0;
    std::shared_ptr<SharedPayload> link;
};

constexpr int kClientIterations = 300000;

void BM_SharedPtr_CopyAssignDestroy(benchmark::State& state) {
    auto a = std::make_shared<SharedPayload>();
    auto b = std::make_shared<SharedPayload>();
    // The same figure as BM_SmartPtr_CopyAssignDestroyApplied's counter, for a ratio between them.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::shared_ptr<SharedPayload> copy = a;
        copy = b;
        benchmark::DoNotOptimize(copy);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.counters["ns_per_op"] = elapsed.count() * 1e9 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SharedPtr_CopyAssignDestroy)->Iterations(kClientIterations)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SmartPtr_CopyAssignDestroy(benchmark::State& state) {
    auto a = gc::MakeManaged<Payload>();
    auto b = gc::MakeManaged<Payload>();
    for (auto _ : state) {
        gc::SmartPtr<Payload> copy = a;
        copy = b;
        benchmark::DoNotOptimize(copy);
    }
    WaitForCollector();  // after the timed loop: the next benchmark starts with an idle collector
}
BENCHMARK(BM_SmartPtr_CopyAssignDestroy)->Iterations(kClientIterations)->Repetitions(5)->ReportAggregatesOnly(true);

// The same work timed until the collector has applied every message too: the client's cost and the
// collector's, on two pinned cores, beside std::shared_ptr's (which has no second thread). Two objects
// only, so the collector's tables stay in cache: the steady loop below is the figure on a live heap.
void BM_SmartPtr_CopyAssignDestroyApplied(benchmark::State& state) {
    auto a = gc::MakeManaged<Payload>();
    auto b = gc::MakeManaged<Payload>();
    WaitForCollector();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kClientIterations; ++i) {
            gc::SmartPtr<Payload> copy = a;
            copy = b;
            benchmark::DoNotOptimize(copy);
        }
        if (!WaitForCollector()) {
            state.SkipWithError("the collector did not apply the messages within the wait limit");
            break;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.counters["ns_per_op"] = elapsed.count() * 1e9 / kClientIterations;
    }
}
BENCHMARK(BM_SmartPtr_CopyAssignDestroyApplied)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->ReportAggregatesOnly(true);

// The send a smart pointer's destruction makes, as gc_ptr.h makes it.
void BM_Push_Collector(benchmark::State& state) {
    const std::uintptr_t address = UnknownAddress(state);
    for (auto _ : state) {
        gc::SendUnregisterSptr(address, address);
    }
    WaitForCollector();  // after the timed loop: the next benchmark starts with an idle collector
}
BENCHMARK(BM_Push_Collector)->Iterations(3 * kClientIterations)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Push_BareQueue(benchmark::State& state) {
    const std::uintptr_t address = UnknownAddress(state);
    for (auto _ : state) {
        g_bare->Get().Push(address);
    }
}
BENCHMARK(BM_Push_BareQueue)->Iterations(3 * kClientIterations)->Repetitions(5)->ReportAggregatesOnly(true);

// The floor of a send: the message's words appended to a log of the sending thread's own with plain
// stores and a release store of the log's end (which a reader on another thread would acquire), behind
// a call as the collector's send is. No read-modify-write, no line that another thread writes.
class ThreadLocalLog {
public:
    __attribute__((noinline)) void Append(std::uintptr_t self, std::uintptr_t target) {
        Entry& entry = m_entries[m_local % kEntries];
        entry.self = self;
        entry.target = target;
        ++m_local;
        m_end.store(m_local, std::memory_order_release);
    }
    static ThreadLocalLog& Mine() {
        thread_local const auto log = std::make_unique<ThreadLocalLog>();
        return *log;
    }

private:
    static constexpr std::size_t kEntries = 4096;
    struct Entry {
        std::uintptr_t self;
        std::uintptr_t target;
    };
    Entry m_entries[kEntries] = {};
    std::size_t m_local = 0;
    std::atomic<std::size_t> m_end{0};
};

void BM_Push_ThreadLocalLog(benchmark::State& state) {
    ThreadLocalLog& log = ThreadLocalLog::Mine();
    const std::uintptr_t address = UnknownAddress(state);
    for (auto _ : state) {
        log.Append(address, 0);
    }
}
BENCHMARK(BM_Push_ThreadLocalLog)->Iterations(3 * kClientIterations)->Repetitions(5)->ReportAggregatesOnly(true);

// --instructions=<case>: the client thread's instructions per operation under callgrind, warm-up first,
// then kCountedOperations with collection on (run_all.sh counts the main thread's alone, so that the
// collector thread's share is not in it): push (one message), append (the thread-local log),
// copy-assign-destroy (three messages) and shared-copy-assign-destroy (std::shared_ptr).
constexpr int kCountedOperations = 10000;

template <class Operation>
int CountOperationInstructions(Operation operation) {
    for (int i = 0; i < 1000; ++i) {
        operation();
    }
    WaitForCollector();
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < kCountedOperations; ++i) {
        operation();
    }
    CALLGRIND_TOGGLE_COLLECT;
    WaitForCollector();
    std::printf("%d operations counted\n", kCountedOperations);
    return 0;
}

int CountInstructions(const std::string& name) {
    const std::uintptr_t address = 0x10000000u;
    if (name == "push") {
        gc::IGarbageCollector* collector = gc::GetGCInstance();
        return CountOperationInstructions([collector, address] { collector->UnregisterSptr(address); });
    }
    if (name == "append") {
        ThreadLocalLog& log = ThreadLocalLog::Mine();
        return CountOperationInstructions([&log, address] { log.Append(address, 0); });
    }
    if (name == "copy-assign-destroy") {
        auto a = gc::MakeManaged<Payload>();
        auto b = gc::MakeManaged<Payload>();
        return CountOperationInstructions([&a, &b] {
            gc::SmartPtr<Payload> copy = a;
            copy = b;
            benchmark::DoNotOptimize(copy);
        });
    }
    if (name == "shared-copy-assign-destroy") {
        auto a = std::make_shared<SharedPayload>();
        auto b = std::make_shared<SharedPayload>();
        return CountOperationInstructions([&a, &b] {
            std::shared_ptr<SharedPayload> copy = a;
            copy = b;
            benchmark::DoNotOptimize(copy);
        });
    }
    std::fprintf(stderr, "gc_bench: no case %s (push, append, copy-assign-destroy, shared-copy-assign-destroy)\n",
                 name.c_str());
    return 1;
}

// The bytes malloc has handed out and not had back: unlike the resident set, it grows also when the
// process reuses pages that an earlier case freed.
std::size_t HeapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// ---- 2. The steady loop over a live heap
//
// Each client thread owns state.range(0) / threads objects, made by itself, and for a fixed time
// (QOX_STEADY_SECONDS, default 2) copies a random one of them, re-points a random one's link at the
// copy and drops the copy: three messages for the collector, three reference-count changes for
// std::shared_ptr. The clock runs from the start until the collector has applied every thread's
// messages (a fence per thread freed), so ns_per_op is wall time per operation of all threads with the
// collector's work on it. Thread 0 also drops a fence every 100 ms and notes when it is freed: the
// largest lag is fence_lag_ms_max (the final wait counts as one); rss_growth_MiB is the largest resident
// set seen during the run, sampled every 100 ms, less the one at the start, and heap_growth_MiB the same
// for the bytes in use from malloc (pages freed by an earlier case hide growth from the first).

struct SteadyNode {
    ~SteadyNode() { freed.Add(); }
    gc::SmartPtr<SteadyNode> link;
    static inline qox_gc_bench::ShardedCount freed;
};
struct SharedSteadyNode {
    std::shared_ptr<SharedSteadyNode> link;
};

std::atomic<std::int64_t> g_lagFenceFreedAt{0};
struct LagFence {
    ~LagFence() {
        g_lagFenceFreedAt.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    }
};

struct CollectorSide {
    using Node = SteadyNode;
    using Ptr = gc::SmartPtr<SteadyNode>;
    static constexpr bool kCollected = true;
    static Ptr New() { return gc::MakeManaged<SteadyNode>(); }
};
struct SharedSide {
    using Node = SharedSteadyNode;
    using Ptr = std::shared_ptr<SharedSteadyNode>;
    static constexpr bool kCollected = false;
    static Ptr New() { return std::make_shared<SharedSteadyNode>(); }
};

// What the threads of one steady run gather; thread 0 resets it before the start barrier.
struct SteadyRun {
    std::atomic<std::int64_t> firstStart{std::numeric_limits<std::int64_t>::max()};
    std::atomic<std::int64_t> lastEnd{0};
    std::atomic<std::uint64_t> operations{0};
    std::atomic<bool> failed{false};
    double largestLagMs = 0.0;    // thread 0's
    double residentGrowth = 0.0;  // thread 0's
    double heapGrowth = 0.0;      // thread 0's
};
SteadyRun g_steady;

double SteadySeconds() {
    const char* text = std::getenv("QOX_STEADY_SECONDS");
    return text != nullptr && std::atof(text) > 0 ? std::atof(text) : 2.0;
}

template <class Side>
void BM_Steady(benchmark::State& state) {
    using Ptr = typename Side::Ptr;
    using Clock = std::chrono::steady_clock;
    ThreadUse use;
    const bool lead = state.thread_index() == 0;
    const auto live = static_cast<std::size_t>(state.range(0)) / static_cast<std::size_t>(state.threads());
    const std::size_t freedBefore = Side::kCollected ? SteadyNode::freed.Sum() : 0;
    std::vector<Ptr> heap;
    heap.reserve(live);
    for (std::size_t i = 0; i < live; ++i) {
        heap.push_back(Side::New());
    }
    if constexpr (Side::kCollected) {
        WaitForCollector();
    }
    if (lead) {
        g_steady.firstStart.store(std::numeric_limits<std::int64_t>::max());
        g_steady.lastEnd.store(0);
        g_steady.operations.store(0);
        g_steady.failed.store(false);
        g_steady.largestLagMs = 0.0;
        g_steady.residentGrowth = 0.0;
        g_steady.heapGrowth = 0.0;
    }
    std::uint64_t x = 88172645463325252ull ^ (static_cast<std::uint64_t>(state.thread_index()) << 32);
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    const std::chrono::duration<double> seconds(SteadySeconds());
    for (auto _ : state) {
        const auto start = Clock::now();
        std::int64_t earliest = g_steady.firstStart.load();
        while (start.time_since_epoch().count() < earliest &&
               !g_steady.firstStart.compare_exchange_weak(earliest, start.time_since_epoch().count())) {
        }
        const std::size_t residentAtStart = lead ? ResidentBytes() : 0;
        std::size_t residentMax = residentAtStart;
        const std::size_t heapAtStart = lead ? HeapInUse() : 0;
        std::size_t heapMax = heapAtStart;
        double largestLagMs = 0.0;
        auto sampledAt = start;
        bool fencePending = false;
        std::uint64_t operations = 0;
        auto now = start;
        while (now - start < seconds) {
            for (int i = 0; i < 1024; ++i) {
                Ptr copy = heap[next() % live];
                heap[next() % live]->link = copy;
            }
            operations += 1024;
            now = Clock::now();
            if (lead && now - sampledAt >= std::chrono::milliseconds(100)) {
                residentMax = std::max(residentMax, ResidentBytes());
                heapMax = std::max(heapMax, HeapInUse());
                if constexpr (Side::kCollected) {
                    // A fence not freed by the next sample counts as lagging the whole interval.
                    if (fencePending) {
                        const std::int64_t freedAt = g_lagFenceFreedAt.load(std::memory_order_acquire);
                        const std::int64_t sentAt = sampledAt.time_since_epoch().count();
                        const double lag = freedAt > sentAt
                                               ? static_cast<double>(freedAt - sentAt) / 1e6
                                               : std::chrono::duration<double, std::milli>(now - sampledAt).count();
                        largestLagMs = std::max(largestLagMs, lag);
                    }
                    sampledAt = Clock::now();
                    gc::MakeManaged<LagFence>();
                    fencePending = true;
                } else {
                    sampledAt = Clock::now();
                }
                now = sampledAt;
            }
        }
        const auto stopped = Clock::now();
        if constexpr (Side::kCollected) {
            if (!WaitForCollector()) {
                g_steady.failed.store(true);
            }
        }
        const auto end = Clock::now();
        if (lead) {
            residentMax = std::max(residentMax, ResidentBytes());
            heapMax = std::max(heapMax, HeapInUse());
            if constexpr (Side::kCollected) {
                largestLagMs = std::max(largestLagMs, std::chrono::duration<double, std::milli>(end - stopped).count());
            }
            g_steady.largestLagMs = largestLagMs;
            g_steady.residentGrowth = (static_cast<double>(residentMax) - static_cast<double>(residentAtStart)) / kMiB;
            g_steady.heapGrowth = (static_cast<double>(heapMax) - static_cast<double>(heapAtStart)) / kMiB;
        }
        std::int64_t latest = g_steady.lastEnd.load();
        while (end.time_since_epoch().count() > latest &&
               !g_steady.lastEnd.compare_exchange_weak(latest, end.time_since_epoch().count())) {
        }
        g_steady.operations.fetch_add(operations);
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    // Past the stop barrier: every thread's figures are in.
    if (lead) {
        if (g_steady.failed.load()) {
            state.SkipWithError("the collector did not apply the messages within the wait limit");
        }
        const double elapsedNs = static_cast<double>(g_steady.lastEnd.load() - g_steady.firstStart.load());
        const auto operations = static_cast<double>(g_steady.operations.load());
        state.counters["ns_per_op"] = elapsedNs / operations;
        state.counters["ops_per_s"] = operations * 1e9 / elapsedNs;
        if constexpr (Side::kCollected) {
            state.counters["msgs_per_s"] = 3.0 * operations * 1e9 / elapsedNs;
            state.counters["fence_lag_ms_max"] = g_steady.largestLagMs;
        }
        state.counters["rss_growth_MiB"] = g_steady.residentGrowth;
        state.counters["heap_growth_MiB"] = g_steady.heapGrowth;
    }
    // Untimed: the links first, so that each dropped root frees its node at once instead of leaving
    // the collector a random graph of cycles to search; then the next case starts with an idle one.
    for (auto& node : heap) {
        node->link = nullptr;
    }
    heap.clear();
    if constexpr (Side::kCollected) {
        if (!WaitUntil([&] { return SteadyNode::freed.Sum() - freedBefore >= live; }, kWaitLimit)) {
            state.SkipWithError("the heap was not freed within the wait limit");
        }
    }
}

void RegisterSteady(int cores) {
    for (const int threads : {1, 2, 4}) {
        // A core for every client thread and one for the collector's.
        if (threads + 1 > cores) {
            for (const char* name : {"BM_Steady_Collector", "BM_Steady_SharedPtr"}) {
                qox_gc_bench::NoteSkipped(std::string(name) + "/threads:" + std::to_string(threads), threads + 1,
                                          cores);
            }
            continue;
        }
        for (auto* bench : {benchmark::RegisterBenchmark("BM_Steady_Collector", BM_Steady<CollectorSide>),
                            benchmark::RegisterBenchmark("BM_Steady_SharedPtr", BM_Steady<SharedSide>)}) {
            bench->Arg(10'000)->Arg(1'000'000)->Threads(threads)->Iterations(1)->UseManualTime()->Unit(
                benchmark::kMillisecond);
        }
    }
}

// ---- 3. Queue scaling
//
// N producers push kPushesPerProducer messages each; every producer's clock runs until the consumer has
// taken all N producers' messages (the collector: every producer's fence freed), so the consumer's work
// is on it. Producers plus the consumer never outnumber the pinned cores.

constexpr int kPushesPerProducer = 200000;

// Set by thread 0 before the start barrier: what "all consumed" means for this run.
std::uint64_t g_scalingTarget = 0;

template <class Queue>
void BM_Scaling(benchmark::State& state, Consumed<Queue>** queue) {
    const std::uintptr_t address = UnknownAddress(state);
    if (state.thread_index() == 0) {
        g_scalingTarget = (*queue)->ConsumedCount() + static_cast<std::uint64_t>(state.threads()) * kPushesPerProducer;
    }
    bool consumed = true;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPushesPerProducer; ++i) {
            (*queue)->Get().Push(address);
        }
        consumed = WaitUntil([queue] { return (*queue)->ConsumedCount() >= g_scalingTarget; }, kWaitLimit,
                             std::chrono::microseconds(20));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (!consumed) {
        state.SkipWithError("the consumer did not take every message within the wait limit");
    }
    state.SetItemsProcessed(kPushesPerProducer);
}

std::size_t g_scalingFences = 0;

void BM_Scaling_Collector(benchmark::State& state) {
    ThreadUse use;
    gc::IGarbageCollector* collector = gc::GetGCInstance();
    const std::uintptr_t address = UnknownAddress(state);
    if (state.thread_index() == 0) {
        g_scalingFences = g_fencesFreed.Sum() + static_cast<std::size_t>(state.threads());
    }
    bool applied = true;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPushesPerProducer; ++i) {
            collector->UnregisterSptr(address);
        }
        applied = WaitForCollector() && WaitUntil([] { return g_fencesFreed.Sum() >= g_scalingFences; }, kWaitLimit,
                                                  std::chrono::microseconds(20));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (!applied) {
        state.SkipWithError("the collector did not apply every message within the wait limit");
    }
    state.SetItemsProcessed(kPushesPerProducer);
}

void BM_Scaling_BareQueue(benchmark::State& state) { BM_Scaling(state, &g_bare); }
void BM_Scaling_MutexDeque(benchmark::State& state) { BM_Scaling(state, &g_mutexDeque); }
void BM_Scaling_BoostLockfree(benchmark::State& state) { BM_Scaling(state, &g_boost); }
void BM_Scaling_Moodycamel(benchmark::State& state) { BM_Scaling(state, &g_moodycamel); }

void RegisterScaling(int cores) {
    const int producers = std::clamp(cores - 1, 1, 8);
    if (cores < 2) {
        qox_gc_bench::NoteSkipped("BM_Scaling_*", 2, cores);
        return;
    }
    if (producers < 8) {
        qox_gc_bench::NoteSkipped("BM_Scaling_*/threads:" + std::to_string(producers + 1) + "-8", producers + 2, cores);
    }
    const std::pair<const char*, void (*)(benchmark::State&)> cases[] = {
        {"BM_Scaling_Collector", BM_Scaling_Collector},   {"BM_Scaling_BareQueue", BM_Scaling_BareQueue},
        {"BM_Scaling_MutexDeque", BM_Scaling_MutexDeque}, {"BM_Scaling_BoostLockfree", BM_Scaling_BoostLockfree},
        {"BM_Scaling_Moodycamel", BM_Scaling_Moodycamel},
    };
    for (const auto& [name, function] : cases) {
        benchmark::RegisterBenchmark(name, function)
            ->Iterations(1)
            ->DenseThreadRange(1, producers)
            ->UseManualTime()
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
    }
}

// ---- 4. Reclaiming a graph of one million nodes with cycles
//
// The graph: clusters of ten nodes, each cluster a ring with one chord, the clusters chained from one
// root. Every node is on a cycle, and dropping the root makes the whole graph unreachable.

constexpr std::size_t kGraphNodes = 1000000;
constexpr std::size_t kClusterSize = 10;

std::atomic<std::size_t> g_graphFreed{0};
struct GraphNode {
    ~GraphNode() { g_graphFreed.fetch_add(1, std::memory_order_relaxed); }
    gc::SmartPtr<GraphNode> next;   // around the ring
    gc::SmartPtr<GraphNode> other;  // the chord, or the next cluster from the cluster's first node
};

// Each cluster head is held by a root of its own while the graph is built, and those roots go from the
// last cluster to the first, so that no reachability test on the way has to search up a long chain of
// clusters to find a root (the collector's test searches upwards from the block that lost a reference).
gc::SmartPtr<GraphNode> BuildManagedGraph() {
    std::vector<gc::SmartPtr<GraphNode>> heads;
    heads.reserve(kGraphNodes / kClusterSize);
    std::vector<gc::SmartPtr<GraphNode>> cluster(kClusterSize);
    for (std::size_t c = 0; c < kGraphNodes / kClusterSize; ++c) {
        for (auto& node : cluster) {
            node = gc::MakeManaged<GraphNode>();
        }
        for (std::size_t i = 0; i < kClusterSize; ++i) {
            cluster[i]->next = cluster[(i + 1) % kClusterSize];
        }
        cluster[kClusterSize / 2]->other = cluster[1];
        if (!heads.empty()) {
            heads.back()->other = cluster[0];
        }
        heads.push_back(cluster[0]);
    }
    for (auto& node : cluster) {
        node.Reset();
    }
    gc::SmartPtr<GraphNode> root = heads.front();
    while (!heads.empty()) {
        heads.back().Reset();
        heads.pop_back();
    }
    return root;
}

void BM_Reclaim_Collector(benchmark::State& state) {
    for (auto _ : state) {
        WaitForCollector();
        const std::size_t heapBefore = HeapInUse();
        auto* root = new gc::SmartPtr<GraphNode>(BuildManagedGraph());
        WaitForCollector();  // the build's registrations are applied; only the reclaim is timed
        const std::size_t peak = HeapInUse();
        const std::size_t freedBefore = g_graphFreed.load();

        const auto start = std::chrono::steady_clock::now();
        delete root;
        // Polled without touching the heap statistics: mallinfo2 walks the heap under the arena lock,
        // which the collector thread needs. The peak is the built graph with its tables.
        if (!WaitUntil([&] { return g_graphFreed.load(std::memory_order_relaxed) - freedBefore >= kGraphNodes; },
                       kWaitLimit, std::chrono::microseconds(100))) {
            state.SkipWithError("the graph was not freed within the wait limit");
            break;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.counters["ns_per_object"] = elapsed.count() * 1e9 / kGraphNodes;
        state.counters["peak_MiB"] = static_cast<double>(peak - heapBefore) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_Reclaim_Collector)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

struct BoehmNode {
    BoehmNode* next;
    BoehmNode* other;
};

BoehmNode* BoehmNew() { return static_cast<BoehmNode*>(GC_MALLOC(sizeof(BoehmNode))); }

// Kept in a global so that only the collector's own scan of the data segment decides what is live.
BoehmNode* volatile g_boehmRoot = nullptr;

// The like-for-like peer of the collector, which runs a destructor per object.
BoehmNode* BoehmNewFinalized() {
    BoehmNode* node = BoehmNew();
    bench_boehm::RegisterFinalizer(node);
    return node;
}

__attribute__((noinline)) void BuildBoehmGraph(bool finalizers = false) {
    BoehmNode* previousFirst = nullptr;
    BoehmNode* cluster[kClusterSize];
    for (std::size_t c = 0; c < kGraphNodes / kClusterSize; ++c) {
        for (auto& node : cluster) {
            node = finalizers ? BoehmNewFinalized() : BoehmNew();
        }
        for (std::size_t i = 0; i < kClusterSize; ++i) {
            cluster[i]->next = cluster[(i + 1) % kClusterSize];
        }
        cluster[kClusterSize / 2]->other = cluster[1];
        if (previousFirst != nullptr) {
            previousFirst->other = cluster[0];
        } else {
            g_boehmRoot = cluster[0];
        }
        previousFirst = cluster[0];
    }
}

void BM_Reclaim_Boehm(benchmark::State& state) {
    for (auto _ : state) {
        GC_gcollect();
        const std::size_t heapBefore = GC_get_heap_size() - GC_get_free_bytes();
        BuildBoehmGraph();
        const std::size_t peak = GC_get_heap_size() - GC_get_free_bytes();
        const std::size_t heapSize = GC_get_heap_size();

        const auto start = std::chrono::steady_clock::now();
        g_boehmRoot = nullptr;
        GC_gcollect();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const std::size_t liveAfter = GC_get_heap_size() - GC_get_free_bytes();
        state.SetIterationTime(elapsed.count());
        state.counters["ns_per_object"] = elapsed.count() * 1e9 / kGraphNodes;
        state.counters["peak_MiB"] = static_cast<double>(peak - heapBefore) / (1024.0 * 1024.0);
        state.counters["heap_MiB"] = static_cast<double>(heapSize) / (1024.0 * 1024.0);
        state.counters["left_live_KiB"] =
            liveAfter > heapBefore ? static_cast<double>(liveAfter - heapBefore) / 1024.0 : 0.0;
    }
}
BENCHMARK(BM_Reclaim_Boehm)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reclaiming with one finalizer per object: a collection finds them, the finalizers run, and a second
// collection frees the memory.
void BM_Reclaim_BoehmFinalizers(benchmark::State& state) {
    for (auto _ : state) {
        GC_gcollect();
        const std::size_t heapBefore = GC_get_heap_size() - GC_get_free_bytes();
        BuildBoehmGraph(true);
        const std::size_t peak = GC_get_heap_size() - GC_get_free_bytes();
        const std::size_t finalizedBefore = bench_boehm::g_finalized.load();

        const auto start = std::chrono::steady_clock::now();
        g_boehmRoot = nullptr;
        const std::size_t finalized = bench_boehm::CollectUntilFinalized(finalizedBefore, kGraphNodes);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.counters["ns_per_object"] = elapsed.count() * 1e9 / kGraphNodes;
        state.counters["peak_MiB"] = static_cast<double>(peak - heapBefore) / (1024.0 * 1024.0);
        state.counters["finalized"] = static_cast<double>(finalized);
    }
}
BENCHMARK(BM_Reclaim_BoehmFinalizers)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- 4b. Long chains and doubly linked lists off one root
//
// The shapes the cluster graph avoids: a singly linked chain and a doubly linked list, each built by
// appending at a tail cursor off one root (every append re-points the cursor and drops a temporary,
// so each one tests a block at the end of a long chain), then dropped. Boehm builds and reclaims the
// same shapes. The build is timed until the collector has applied it, the reclaim until every node is
// freed.

struct ListNode {
    ~ListNode() { g_graphFreed.fetch_add(1, std::memory_order_relaxed); }
    gc::SmartPtr<ListNode> next;
    gc::SmartPtr<ListNode> prev;
};

void BM_List_Collector(benchmark::State& state) {
    const auto nodes = static_cast<std::size_t>(state.range(0));
    const bool doubly = state.range(1) != 0;
    for (auto _ : state) {
        WaitForCollector();
        const std::size_t freedBefore = g_graphFreed.load();
        const auto buildStart = std::chrono::steady_clock::now();
        auto* head = new gc::SmartPtr<ListNode>(gc::MakeManaged<ListNode>());
        {
            gc::SmartPtr<ListNode> tail = *head;
            for (std::size_t i = 1; i < nodes; ++i) {
                gc::SmartPtr<ListNode> node = gc::MakeManaged<ListNode>();
                if (doubly) {
                    node->prev = tail;
                }
                tail->next = node;
                tail = node;
            }
        }
        WaitForCollector();
        const std::chrono::duration<double> built = std::chrono::steady_clock::now() - buildStart;

        const auto start = std::chrono::steady_clock::now();
        delete head;
        if (!WaitUntil([&] { return g_graphFreed.load(std::memory_order_relaxed) - freedBefore >= nodes; }, kWaitLimit,
                       std::chrono::microseconds(100))) {
            state.SkipWithError("the list was not freed within the wait limit");
            break;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.counters["build_ns_per_object"] = built.count() * 1e9 / static_cast<double>(nodes);
        state.counters["ns_per_object"] = elapsed.count() * 1e9 / static_cast<double>(nodes);
    }
}
BENCHMARK(BM_List_Collector)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

struct BoehmListNode {
    BoehmListNode* next;
    BoehmListNode* prev;
};
BoehmListNode* volatile g_boehmList = nullptr;

BoehmListNode* BoehmListNew(bool finalizer) {
    auto* node = static_cast<BoehmListNode*>(GC_MALLOC(sizeof(BoehmListNode)));
    if (finalizer) {
        bench_boehm::RegisterFinalizer(node);
    }
    return node;
}

__attribute__((noinline)) void BuildBoehmList(std::size_t nodes, bool doubly, bool finalizers = false) {
    auto* head = BoehmListNew(finalizers);
    g_boehmList = head;
    BoehmListNode* tail = head;
    for (std::size_t i = 1; i < nodes; ++i) {
        auto* node = BoehmListNew(finalizers);
        if (doubly) {
            node->prev = tail;
        }
        tail->next = node;
        tail = node;
    }
}

// Boehm scans the stack conservatively: a dead slot that still holds a node of a doubly linked list
// keeps the whole list alive (and with it every finalizer), so the dead part of the stack that the
// build used is cleared before the list is dropped.
__attribute__((noinline)) void ClearDeadStack() {
    volatile char slots[64 * 1024];
    for (std::size_t i = 0; i < sizeof(slots); ++i) {
        slots[i] = 0;
    }
}

void BM_List_Boehm(benchmark::State& state) {
    const auto nodes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        GC_gcollect();
        const auto buildStart = std::chrono::steady_clock::now();
        BuildBoehmList(nodes, state.range(1) != 0);
        const std::chrono::duration<double> built = std::chrono::steady_clock::now() - buildStart;
        ClearDeadStack();
        const auto start = std::chrono::steady_clock::now();
        g_boehmList = nullptr;
        GC_gcollect();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.counters["build_ns_per_object"] = built.count() * 1e9 / static_cast<double>(nodes);
        state.counters["ns_per_object"] = elapsed.count() * 1e9 / static_cast<double>(nodes);
    }
}
BENCHMARK(BM_List_Boehm)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same with one finalizer per node, timed until every node is finalized (and a last collection
// frees the memory): the like-for-like peer of the collector, which runs a destructor per node.
void BM_List_BoehmFinalizers(benchmark::State& state) {
    const auto nodes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        GC_gcollect();
        const auto buildStart = std::chrono::steady_clock::now();
        BuildBoehmList(nodes, state.range(1) != 0, true);
        const std::chrono::duration<double> built = std::chrono::steady_clock::now() - buildStart;
        ClearDeadStack();
        const std::size_t finalizedBefore = bench_boehm::g_finalized.load();
        const auto start = std::chrono::steady_clock::now();
        g_boehmList = nullptr;
        const std::size_t finalized = bench_boehm::CollectUntilFinalized(finalizedBefore, nodes);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.counters["build_ns_per_object"] = built.count() * 1e9 / static_cast<double>(nodes);
        state.counters["ns_per_object"] = elapsed.count() * 1e9 / static_cast<double>(nodes);
        state.counters["finalized"] = static_cast<double>(finalized);
        // A list that a stale reference kept alive was not finalized: its time would weigh no
        // finalizer work against the collector's destructors, so the case fails instead.
        if (finalized + 1 < nodes) {
            state.SkipWithError("Boehm did not finalize the list (a stale reference kept it alive)");
            break;
        }
    }
}
BENCHMARK(BM_List_BoehmFinalizers)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Boehm's parallel marking uses as many threads as the process has pinned cores, as a user would
    // size it on this machine, not as many as the machine has.
    const int cores = qox_gc_bench::PinnedCores();
    GC_set_markers_count(static_cast<unsigned>(cores));
    GC_INIT();
    qox_gc_bench::WriteCollectorConfiguration("gc_bench");
    if (frwman::StartUsingQOX()) {
        return 1;
    }
    g_bare = new Consumed<BareQueue>;
    g_mutexDeque = new Consumed<MutexDeque>;
    g_boost = new Consumed<BoostQueue>;
    g_moodycamel = new Consumed<MoodycamelQueue>;
    int result = 0;
    if (argc == 2 && std::strncmp(argv[1], "--instructions=", 15) == 0) {
        result = CountInstructions(argv[1] + 15);
    } else {
        RegisterSteady(cores);
        RegisterScaling(cores);
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            return 1;
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }

    delete g_moodycamel;
    delete g_boost;
    delete g_mutexDeque;
    delete g_bare;
    frwman::StopUsingQOX();
    return result;
}
