// The collector's costs side by side with its peers, in one run:
//  1. client side: smart-pointer copy + assignment + destruction against std::shared_ptr, and one push
//     through the collector against a bare single-exchange queue push, both with the heap allocation
//     the collector's record would need and with the collector's own per-thread record cache;
//  2. queue scaling with 1 to 8 producers against the bare queue (both allocators), a mutex-protected deque,
//     boost::lockfree::queue and moodycamel::ConcurrentQueue (the last keeps order per producer only,
//     which a collector cannot use: a reference figure);
//  4. reclaiming a graph of one million nodes with cycles against the Boehm-Demers-Weiser collector
//     (std::shared_ptr cannot reclaim cycles at all), and long chains and doubly linked lists built at
//     a tail cursor and dropped, against Boehm.
// Every queue gets one consumer thread that drains it and sleeps 1 ms whenever it finds it empty, as the
// collector thread does (gcSleepTimeoutMilisecs = 1 in this program's configuration).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <concurrentqueue/concurrentqueue.h>
#include <gc/gc.h>
#include <boost/lockfree/queue.hpp>

#include "boehm_finalized.h"
#include "frwman.h"
#include "frwman_config.h"
#include "gc_internal.h"
#include "gc_ptr.h"

namespace {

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

// The same bare queue with the collector's record allocator: records come from the pushing thread's
// cache and the consumer gives them back in batches. The fair peer of the collector's push.
class BareCachedQueue {
public:
    BareCachedQueue() {
        Node* stub = new (::operator new(gc::SlotCache::kSlotBytes)) Node;
        m_tail = stub;
        m_head.store(stub, std::memory_order_release);
    }
    ~BareCachedQueue() {
        Drain();
        ::operator delete(m_tail);
    }
    void Push(std::uintptr_t value) {
        gc::SlotCache* owner = nullptr;
        Node* node = ::new (gc::SlotCache::Take(owner)) Node;
        node->owner = owner;
        node->payload[0] = value;
        Node* predecessor = m_head.exchange(node, std::memory_order_seq_cst);
        predecessor->next.store(node, std::memory_order_release);
    }
    std::size_t Drain() {
        std::size_t drained = 0;
        while (Node* next = m_tail->next.load(std::memory_order_acquire)) {
            benchmark::DoNotOptimize(next->payload[0]);
            Release(m_tail);
            m_tail = next;
            ++drained;
        }
        m_returns.Flush();
        return drained;
    }

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        gc::SlotCache* owner = nullptr;
        std::uintptr_t payload[4] = {};
    };
    void Release(Node* node) {
        if (node->owner != nullptr) {
            m_returns.Add(node->owner, node);
        } else {
            ::operator delete(node);
        }
    }
    // Producers' and consumer's fields on lines of their own, as in the collector's queue.
    alignas(128) std::atomic<Node*> m_head{nullptr};
    alignas(128) Node* m_tail = nullptr;
    gc::SlotCache::Returns m_returns;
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
                delete records[i];
            }
            drained += n;
        }
        return drained;
    }

private:
    moodycamel::ConcurrentQueue<Record*> m_queue;
};

// A queue with its consumer thread, for the whole run.
template <class Queue>
class Consumed {
public:
    Consumed()
        : m_consumer([this] {
              while (!m_stop.load(std::memory_order_acquire)) {
                  if (m_queue.Drain() == 0) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  }
              }
          }) {}
    ~Consumed() {
        m_stop.store(true, std::memory_order_release);
        m_consumer.join();
    }
    Queue& Get() { return m_queue; }

private:
    Queue m_queue;
    std::atomic<bool> m_stop{false};
    std::thread m_consumer;
};

Consumed<BareQueue>* g_bare = nullptr;
Consumed<BareCachedQueue>* g_bareCached = nullptr;
Consumed<MutexDeque>* g_mutexDeque = nullptr;
Consumed<BoostQueue>* g_boost = nullptr;
Consumed<MoodycamelQueue>* g_moodycamel = nullptr;

// Waits until the collector has applied everything sent before the call: a fresh object dropped now is
// freed only after every message queued ahead of it.
std::atomic<int> g_fencesFreed{0};
struct FenceObject {
    ~FenceObject() { g_fencesFreed.fetch_add(1, std::memory_order_release); }
};
void WaitForCollector() {
    const int target = g_fencesFreed.load(std::memory_order_acquire) + 1;
    gc::MakeManaged<FenceObject>();
    while (g_fencesFreed.load(std::memory_order_acquire) < target) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Benchmark threads start the framework for their lifetime, as any client thread does; the main
// thread, started for the whole program, is left as it is (stopping it would end the collector).
struct ThreadUse {
    ThreadUse() : started(!frwman::IsqoxReady() && !frwman::StartUsingQOX()) {}
    ~ThreadUse() {
        if (started) {
            frwman::StopUsingQOX();
        }
    }
    bool started;
};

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
    ThreadUse use;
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
// collector's, on two pinned cores, beside std::shared_ptr's (which has no second thread).
void BM_SmartPtr_CopyAssignDestroyApplied(benchmark::State& state) {
    ThreadUse use;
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
        WaitForCollector();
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

// Steady state: one client thread copies and re-points smart pointers flat out over a live heap of
// state.range(0) objects for two seconds (the goal's ten seconds: --benchmark_min_time is not used;
// set QOX_STEADY_SECONDS). Reported: messages the collector applied per second while the client ran,
// the client's messages per second, the largest backlog a push saw, and the growth of the resident
// set between the first and the last second.
struct SteadyNode {
    gc::SmartPtr<SteadyNode> link;
};

// Dropped at once: its destructor notes when the collector reached it, which tells how far the
// collector lags behind the client.
std::atomic<std::int64_t> g_lagFenceFreedAt{0};
struct LagFence {
    ~LagFence() {
        g_lagFenceFreedAt.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    }
};

std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void BM_SteadyState_Collector(benchmark::State& state) {
    ThreadUse use;
    const auto liveObjects = static_cast<std::size_t>(state.range(0));
    const char* secondsText = std::getenv("QOX_STEADY_SECONDS");
    const double seconds = secondsText != nullptr ? std::atof(secondsText) : 2.0;
    auto* heap = new std::vector<gc::SmartPtr<SteadyNode>>();
    heap->reserve(liveObjects);
    for (std::size_t i = 0; i < liveObjects; ++i) {
        heap->push_back(gc::MakeManaged<SteadyNode>());
    }
    WaitForCollector();
    auto* collector = gc::GarbageCollector::GetExistingInstance();
    for (auto _ : state) {
        std::uint64_t x = 88172645463325252ull;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            return x;
        };
        const std::uint64_t appliedBefore = collector->GetQueue().GetExecutedCount();
        std::uint64_t sent = 0;
        std::size_t rssAfterFirstSecond = 0;
        const auto start = std::chrono::steady_clock::now();
        auto now = start;
        // A fence every 200 ms; its lag is read at the next one (a fence not freed by then counts as
        // lagging at least 200 ms).
        auto fenceSentAt = start;
        bool fencePending = false;
        double largestLagMs = 0.0;
        while (now - start < std::chrono::duration<double>(seconds)) {
            if (now - fenceSentAt >= std::chrono::milliseconds(200) || !fencePending) {
                if (fencePending) {
                    const std::int64_t freedAt = g_lagFenceFreedAt.load(std::memory_order_acquire);
                    const double lag = freedAt > fenceSentAt.time_since_epoch().count()
                                           ? static_cast<double>(freedAt - fenceSentAt.time_since_epoch().count()) / 1e6
                                           : std::chrono::duration<double, std::milli>(now - fenceSentAt).count();
                    largestLagMs = std::max(largestLagMs, lag);
                }
                fenceSentAt = std::chrono::steady_clock::now();
                gc::MakeManaged<LagFence>();
                fencePending = true;
                sent += 3;
            }
            for (int i = 0; i < 1024; ++i) {
                // A copy, a re-pointing of an inner pointer and the copy's destruction: three messages.
                SteadyNode& from = *(*heap)[next() % liveObjects];
                gc::SmartPtr<SteadyNode> copy = (*heap)[next() % liveObjects];
                from.link = copy;
                sent += 3;
            }
            now = std::chrono::steady_clock::now();
            if (rssAfterFirstSecond == 0 && now - start > std::chrono::seconds(1)) {
                rssAfterFirstSecond = ResidentBytes();
            }
        }
        const std::uint64_t appliedWhileRunning = collector->GetQueue().GetExecutedCount() - appliedBefore;
        const std::chrono::duration<double> elapsed = now - start;
        const std::size_t rssAtEnd = ResidentBytes();
        WaitForCollector();
        state.SetIterationTime(elapsed.count());
        state.counters["applied_per_s"] = static_cast<double>(appliedWhileRunning) / elapsed.count();
        state.counters["sent_per_s"] = static_cast<double>(sent) / elapsed.count();
        state.counters["fence_lag_ms_max"] = largestLagMs;
        state.counters["largest_backlog"] = static_cast<double>(collector->GetQueue().GetLargestCheckedBacklog());
        state.counters["backlog_waits"] = static_cast<double>(collector->GetQueue().GetBacklogWaits());
        state.counters["rss_growth_MiB"] =
            rssAfterFirstSecond == 0
                ? 0.0
                : (static_cast<double>(rssAtEnd) - static_cast<double>(rssAfterFirstSecond)) / (1024.0 * 1024.0);
    }
    for (auto& node : *heap) {
        node->link.Reset();
    }
    delete heap;
    WaitForCollector();
}
BENCHMARK(BM_SteadyState_Collector)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Push_Collector(benchmark::State& state) {
    ThreadUse use;
    gc::IGarbageCollector* collector = gc::GetGCInstance();
    const std::uintptr_t address = UnknownAddress(state);
    for (auto _ : state) {
        collector->UnregisterSptr(address);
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

void BM_Push_BareCachedQueue(benchmark::State& state) {
    const std::uintptr_t address = UnknownAddress(state);
    for (auto _ : state) {
        g_bareCached->Get().Push(address);
    }
}
BENCHMARK(BM_Push_BareCachedQueue)->Iterations(3 * kClientIterations)->Repetitions(5)->ReportAggregatesOnly(true);

// ---- 2. Queue scaling

constexpr int kPushesPerProducer = 200000;

void BM_Scaling_Collector(benchmark::State& state) {
    ThreadUse use;
    gc::IGarbageCollector* collector = gc::GetGCInstance();
    const std::uintptr_t address = UnknownAddress(state);
    for (auto _ : state) {
        collector->UnregisterSptr(address);
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Queue>
void BM_Scaling(benchmark::State& state, Consumed<Queue>** queue) {
    const std::uintptr_t address = UnknownAddress(state);
    for (auto _ : state) {
        (*queue)->Get().Push(address);
    }
    state.SetItemsProcessed(state.iterations());
}

void Settle(benchmark::State& state) {
    // Between two runs the consumers catch up, so that no run pays for its predecessor's backlog.
    if (state.thread_index() == 0) {
        WaitForCollector();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void BM_Scaling_CollectorSettled(benchmark::State& state) {
    BM_Scaling_Collector(state);
    Settle(state);
}
void BM_Scaling_BareQueue(benchmark::State& state) {
    BM_Scaling(state, &g_bare);
    Settle(state);
}
void BM_Scaling_BareCachedQueue(benchmark::State& state) {
    BM_Scaling(state, &g_bareCached);
    Settle(state);
}
void BM_Scaling_MutexDeque(benchmark::State& state) {
    BM_Scaling(state, &g_mutexDeque);
    Settle(state);
}
void BM_Scaling_BoostLockfree(benchmark::State& state) {
    BM_Scaling(state, &g_boost);
    Settle(state);
}
void BM_Scaling_Moodycamel(benchmark::State& state) {
    BM_Scaling(state, &g_moodycamel);
    Settle(state);
}

#define QOX_SCALING(name)                \
    BENCHMARK(name)                      \
        ->Iterations(kPushesPerProducer) \
        ->DenseThreadRange(1, 8)         \
        ->UseRealTime()                  \
        ->Repetitions(3)                 \
        ->ReportAggregatesOnly(true)
QOX_SCALING(BM_Scaling_CollectorSettled);
QOX_SCALING(BM_Scaling_BareQueue);
QOX_SCALING(BM_Scaling_BareCachedQueue);
QOX_SCALING(BM_Scaling_MutexDeque);
QOX_SCALING(BM_Scaling_BoostLockfree);
QOX_SCALING(BM_Scaling_Moodycamel);

// ---- 4. Reclaiming a graph of one million nodes with cycles
//
// The graph: clusters of ten nodes, each cluster a ring with one chord, the clusters chained from one
// root. Every node is on a cycle, and dropping the root makes the whole graph unreachable.

constexpr std::size_t kGraphNodes = 1000000;
constexpr std::size_t kClusterSize = 10;

std::size_t HeapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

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
        while (g_graphFreed.load(std::memory_order_relaxed) - freedBefore < kGraphNodes) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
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
        while (g_graphFreed.load(std::memory_order_relaxed) - freedBefore < nodes) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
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

__attribute__((noinline)) void BuildBoehmList(std::size_t nodes, bool doubly) {
    auto* head = static_cast<BoehmListNode*>(GC_MALLOC(sizeof(BoehmListNode)));
    g_boehmList = head;
    BoehmListNode* tail = head;
    for (std::size_t i = 1; i < nodes; ++i) {
        auto* node = static_cast<BoehmListNode*>(GC_MALLOC(sizeof(BoehmListNode)));
        if (doubly) {
            node->prev = tail;
        }
        tail->next = node;
        tail = node;
    }
}

void BM_List_Boehm(benchmark::State& state) {
    const auto nodes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        GC_gcollect();
        const auto buildStart = std::chrono::steady_clock::now();
        BuildBoehmList(nodes, state.range(1) != 0);
        const std::chrono::duration<double> built = std::chrono::steady_clock::now() - buildStart;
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

void WriteConfiguration() {
    const std::string path = frwman::Configurations::GetConfigurationFilePath();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << R"(<?xml version="1.0" encoding="utf-8"?>
<root>
  <framework>
    <exceptions><reportToConsole type="boolean">true</reportToConsole></exceptions>
    <gc>
      <gcSleepTimeoutMilisecs type="integer">1</gcSleepTimeoutMilisecs>
      <memBlockMemPoolInitSize type="integer">4096</memBlockMemPoolInitSize>
      <memBlockMemPoolGrowingFactor type="float">2</memBlockMemPoolGrowingFactor>
      <sptrObjectsHashTableQtBucketsMagnitude type="integer">12</sptrObjectsHashTableQtBucketsMagnitude>
    </gc>
    <opencl>
      <maxSourceCodeLineLength type="integer">1024</maxSourceCodeLineLength>
      <maxBuildLogSize type="integer">65536</maxBuildLogSize>
      <useOpenCL type="boolean">false</useOpenCL>
    </opencl>
    <rtman>
      <clientApplicationName type="string">gc_bench</clientApplicationName>
      <logVerboseRunTimeInfo type="boolean">false</logVerboseRunTimeInfo>
      <callStackLogInitialCap type="integer">32</callStackLogInitialCap>
      <recordErrorLog type="boolean">false</recordErrorLog>
      <asyncLogRecording type="boolean">false</asyncLogRecording>
      <useWinEventLog type="boolean">false</useWinEventLog>
      <errorLogFile>
        <path type="string">/tmp/gc_bench.log</path>
        <purgeAge type="string">1 days</purgeAge>
        <purgeCount type="integer">1</purgeCount>
      </errorLogFile>
    </rtman>
  </framework>
</root>
)";
}

}  // namespace

int main(int argc, char** argv) {
    GC_INIT();
    WriteConfiguration();
    if (frwman::StartUsingQOX()) {
        return 1;
    }
    g_bare = new Consumed<BareQueue>;
    g_bareCached = new Consumed<BareCachedQueue>;
    g_mutexDeque = new Consumed<MutexDeque>;
    g_boost = new Consumed<BoostQueue>;
    g_moodycamel = new Consumed<MoodycamelQueue>;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    delete g_moodycamel;
    delete g_boost;
    delete g_mutexDeque;
    delete g_bareCached;
    delete g_bare;
    frwman::StopUsingQOX();
    return 0;
}
