// The classic allocation benchmarks of collectors, written here from their published descriptions, on
// three sides that do the same work: qox's collector (gc::SmartPtr, gc::MakeManaged, through
// libqox64.so), std::shared_ptr, and the Boehm-Demers-Weiser collector with one finalizer per node (the
// like-for-like peer: the collector runs a destructor per node, and so does shared_ptr).
//  - GCBench (Ellis, Kovac and Boehm): a stretch tree of depth 18, a long-lived tree of depth 16 and an
//    array of 500,000 doubles kept for the whole run, then at depths 4, 6, ..., 16 as many trees as
//    make twice the stretch tree's nodes, built top down (Populate) and bottom up (MakeTree) and
//    dropped. With four threads, four copies run at once.
//  - binary-trees (the Computer Language Benchmarks Game) at depth 16 and 18: a stretch tree of depth
//    + 1, a long-lived tree of the depth, then at depths 4, 6, ..., depth 2^(depth - d + 4) trees built
//    bottom up, checked (nodes counted) and dropped. With four threads, each depth's trees are shared out.
// Every node made and every node freed is counted (the destructor, or Boehm's finalizer), and a case's
// clock runs from its start until the freed count reaches the made count: the collector's work, and
// Boehm's collections and finalizers, are on it. The waits are bounded. Beside the time, peak_MiB is the
// peak resident set (VmHWM) during the case less the resident set at its start; run_all.sh runs each case
// in a fresh process, so that no case inherits another's heap.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gc/gc.h>
#include <qox64/frwman.h>
#include <qox64/gc_ptr.h>

#include "boehm_finalized.h"
#include "gc_bench_common.h"

namespace {

using qox_gc_bench::kMiB;
using qox_gc_bench::ShardedCount;

// The collector frees a dropped tree from the root down, and a case drops millions of nodes: the limit
// is generous, but a stuck collector ends the case with an error instead of hanging the run.
constexpr std::chrono::seconds kFreeLimit{600};

ShardedCount g_made;
ShardedCount g_freed;

template <template <class> class PtrT>
struct TreeNode {
    TreeNode() = default;
    TreeNode(PtrT<TreeNode> l, PtrT<TreeNode> r) : left(std::move(l)), right(std::move(r)) {}
    ~TreeNode() { g_freed.Add(); }
    PtrT<TreeNode> left{};
    PtrT<TreeNode> right{};
    int i = 0;
    int j = 0;
};

template <class T>
using RawPtr = T*;

// ---- The three sides: how a node is made, what a thread must do to allocate, how to wait until
// every dropped node is freed.

struct CollectorSide {
    using Node = TreeNode<gc::SmartPtr>;
    using Ptr = gc::SmartPtr<Node>;
    using Array = std::unique_ptr<double[]>;
    static Ptr New() {
        g_made.Add();
        return gc::MakeManaged<Node>();
    }
    static Ptr New(Ptr left, Ptr right) {
        g_made.Add();
        return gc::MakeManaged<Node>(std::move(left), std::move(right));
    }
    static Array NewArray(std::size_t n) { return std::make_unique<double[]>(n); }
    using ThreadScope = qox_gc_bench::ThreadUse;
    static bool WaitFreed(std::size_t target) {
        return qox_gc_bench::WaitUntil([target] { return g_freed.Sum() >= target; }, kFreeLimit,
                                       std::chrono::microseconds(100));
    }
};

struct SharedSide {
    using Node = TreeNode<std::shared_ptr>;
    using Ptr = std::shared_ptr<Node>;
    using Array = std::unique_ptr<double[]>;
    static Ptr New() {
        g_made.Add();
        return std::make_shared<Node>();
    }
    static Ptr New(Ptr left, Ptr right) {
        g_made.Add();
        return std::make_shared<Node>(std::move(left), std::move(right));
    }
    static Array NewArray(std::size_t n) { return std::make_unique<double[]>(n); }
    struct ThreadScope {};
    static bool WaitFreed(std::size_t target) { return g_freed.Sum() >= target; }
};

void CountBoehmFinalized(void*, void*) { g_freed.Add(); }

struct BoehmSide {
    using Node = TreeNode<RawPtr>;
    using Ptr = Node*;
    using Array = double*;
    static Ptr New() { return Finalized(::new (GC_MALLOC(sizeof(Node))) Node()); }
    static Ptr New(Ptr left, Ptr right) { return Finalized(::new (GC_MALLOC(sizeof(Node))) Node(left, right)); }
    static Array NewArray(std::size_t n) { return static_cast<double*>(GC_MALLOC_ATOMIC(n * sizeof(double))); }
    // Boehm scans only the stacks of threads registered with it.
    struct ThreadScope {
        ThreadScope() {
            GC_stack_base base;
            registered = GC_get_stack_base(&base) == GC_SUCCESS && GC_register_my_thread(&base) == GC_SUCCESS;
        }
        ~ThreadScope() {
            if (registered) {
                GC_unregister_my_thread();
            }
        }
        bool registered = false;
    };
    // Collections and finalizers until every node is finalized, or until a round finalizes none (a
    // stale pointer somewhere keeps a few: reported as unfreed), then one more collection frees the
    // memory of the last ones finalized.
    static bool WaitFreed(std::size_t target) {
        const auto deadline = std::chrono::steady_clock::now() + kFreeLimit;
        while (g_freed.Sum() < target && std::chrono::steady_clock::now() < deadline) {
            const std::size_t before = g_freed.Sum();
            GC_gcollect();
            GC_invoke_finalizers();
            if (g_freed.Sum() == before) {
                break;
            }
        }
        GC_gcollect();
        return true;
    }

private:
    static Ptr Finalized(Ptr node) {
        g_made.Add();
        bench_boehm::RegisterFinalizer(node, &CountBoehmFinalized);
        return node;
    }
};

// ---- GCBench

constexpr int kStretchTreeDepth = 18;
constexpr int kLongLivedTreeDepth = 16;
constexpr std::size_t kArraySize = 500000;
constexpr int kMinTreeDepth = 4;
constexpr int kMaxTreeDepth = 16;

constexpr long TreeSize(int depth) { return (1L << (depth + 1)) - 1; }
constexpr long NumIters(int depth) { return 2 * TreeSize(kStretchTreeDepth) / TreeSize(depth); }

template <class Side>
void Populate(int depth, const typename Side::Ptr& node) {
    if (depth <= 0) {
        return;
    }
    --depth;
    node->left = Side::New();
    node->right = Side::New();
    Populate<Side>(depth, node->left);
    Populate<Side>(depth, node->right);
}

template <class Side>
typename Side::Ptr MakeTree(int depth) {
    if (depth <= 0) {
        return Side::New();
    }
    return Side::New(MakeTree<Side>(depth - 1), MakeTree<Side>(depth - 1));
}

template <class Side>
void TimeConstruction(int depth) {
    const long iterations = NumIters(depth);
    for (long i = 0; i < iterations; ++i) {
        typename Side::Ptr tree = Side::New();
        Populate<Side>(depth, tree);
        tree = nullptr;
    }
    for (long i = 0; i < iterations; ++i) {
        typename Side::Ptr tree = MakeTree<Side>(depth);
        tree = nullptr;
    }
}

// One copy of GCBench; false when the long-lived data did not survive.
template <class Side>
bool GCBench() {
    {
        typename Side::Ptr stretch = MakeTree<Side>(kStretchTreeDepth);
        stretch = nullptr;
    }
    typename Side::Ptr longLived = Side::New();
    Populate<Side>(kLongLivedTreeDepth, longLived);
    typename Side::Array array = Side::NewArray(kArraySize);
    for (std::size_t i = 0; i < kArraySize / 2; ++i) {
        array[i] = 1.0 / static_cast<double>(i);
    }
    for (int depth = kMinTreeDepth; depth <= kMaxTreeDepth; depth += 2) {
        TimeConstruction<Side>(depth);
    }
    return longLived != nullptr && array[1000] == 1.0 / 1000.0;
}

// ---- binary-trees

template <class Side>
long ItemCheck(const typename Side::Ptr& node) {
    if (node->left == nullptr) {
        return 1;
    }
    return 1 + ItemCheck<Side>(node->left) + ItemCheck<Side>(node->right);
}

template <class Side>
typename Side::Ptr BottomUpTree(int depth) {
    if (depth > 0) {
        return Side::New(BottomUpTree<Side>(depth - 1), BottomUpTree<Side>(depth - 1));
    }
    return Side::New();
}

constexpr int kMinDepth = 4;

// Thread `index` of `threads`: its share of every depth's trees; thread 0 also the stretch tree and the
// long-lived one. Returns the sum of the checks it made.
template <class Side>
long BinaryTrees(int maxDepth, int index, int threads) {
    long check = 0;
    typename Side::Ptr longLived;
    if (index == 0) {
        check += ItemCheck<Side>(BottomUpTree<Side>(maxDepth + 1));
        longLived = BottomUpTree<Side>(maxDepth);
    }
    for (int depth = kMinDepth; depth <= maxDepth; depth += 2) {
        const long iterations = 1L << (maxDepth - depth + kMinDepth);
        for (long i = index; i < iterations; i += threads) {
            check += ItemCheck<Side>(BottomUpTree<Side>(depth));
        }
    }
    if (index == 0) {
        check += ItemCheck<Side>(longLived);
    }
    return check;
}

long BinaryTreesExpectedCheck(int maxDepth) {
    long check = TreeSize(maxDepth + 1) + TreeSize(maxDepth);
    for (int depth = kMinDepth; depth <= maxDepth; depth += 2) {
        check += (1L << (maxDepth - depth + kMinDepth)) * TreeSize(depth);
    }
    return check;
}

// ---- Running a case

// Runs work(index) on `threads` fresh threads (fresh also for one, so that no stale pointer on the
// main thread's stack keeps a Boehm node alive), then waits until every node is freed; reports the
// time, the peak memory and the counts.
template <class Side, class Work>
void RunCase(benchmark::State& state, int threads, Work work) {
    for (auto _ : state) {
        const std::size_t residentAtStart = qox_gc_bench::ResidentBytes();
        qox_gc_bench::ResetPeakResident();
        const std::size_t madeBefore = g_made.Sum();
        const std::size_t freedBefore = g_freed.Sum();
        std::atomic<bool> correct{true};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int index = 0; index < threads; ++index) {
            pool.emplace_back([&work, &correct, index] {
                typename Side::ThreadScope scope;
                if (!work(index)) {
                    correct.store(false);
                }
            });
        }
        for (auto& thread : pool) {
            thread.join();
        }
        // What this case made and dropped: nodes another case left (Boehm's stale ones) do not count.
        const bool freed = Side::WaitFreed(freedBefore + (g_made.Sum() - madeBefore));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const std::size_t peak = qox_gc_bench::PeakResidentBytes();
        const auto made = static_cast<double>(g_made.Sum() - madeBefore);
        const auto unfreed = made - static_cast<double>(g_freed.Sum() - freedBefore);
        state.SetIterationTime(elapsed.count());
        state.counters["peak_MiB"] = peak > residentAtStart ? static_cast<double>(peak - residentAtStart) / kMiB : 0.0;
        state.counters["nodes"] = made;
        state.counters["unfreed"] = unfreed;
        state.counters["ns_per_node"] = elapsed.count() * 1e9 / made;
        if (!freed) {
            state.SkipWithError("the dropped nodes were not freed within the wait limit");
            break;
        }
        if (!correct.load()) {
            state.SkipWithError("the benchmark's own check failed");
            break;
        }
    }
}

template <class Side>
void BM_GCBench(benchmark::State& state) {
    const auto threads = static_cast<int>(state.range(0));
    RunCase<Side>(state, threads, [](int) { return GCBench<Side>(); });
}

template <class Side>
void BM_BinaryTrees(benchmark::State& state) {
    const auto depth = static_cast<int>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    std::atomic<long> check{0};
    RunCase<Side>(state, threads, [&check, depth, threads](int index) {
        check.fetch_add(BinaryTrees<Side>(depth, index, threads));
        return true;
    });
    if (check.load() != BinaryTreesExpectedCheck(depth) * static_cast<long>(state.iterations())) {
        state.SkipWithError("binary-trees: the node count does not match");
    }
}

void Register(int cores) {
    struct Side {
        const char* name;
        void (*gcbench)(benchmark::State&);
        void (*binaryTrees)(benchmark::State&);
    };
    const Side sides[] = {
        {"Collector", BM_GCBench<CollectorSide>, BM_BinaryTrees<CollectorSide>},
        {"SharedPtr", BM_GCBench<SharedSide>, BM_BinaryTrees<SharedSide>},
        {"BoehmFinalizers", BM_GCBench<BoehmSide>, BM_BinaryTrees<BoehmSide>},
    };
    for (const int threads : {1, 4}) {
        // A core for every client thread and one for the collector's.
        const bool fits = threads + 1 <= cores;
        for (const Side& side : sides) {
            const std::string gcbench = std::string("BM_GCBench_") + side.name;
            const std::string binaryTrees = std::string("BM_BinaryTrees_") + side.name;
            if (!fits) {
                qox_gc_bench::NoteSkipped(gcbench + "/threads:" + std::to_string(threads), threads + 1, cores);
                qox_gc_bench::NoteSkipped(binaryTrees + "/depth:*/threads:" + std::to_string(threads), threads + 1,
                                          cores);
                continue;
            }
            benchmark::RegisterBenchmark(gcbench.c_str(), side.gcbench)
                ->ArgName("threads")
                ->Arg(threads)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(binaryTrees.c_str(), side.binaryTrees)
                ->ArgNames({"depth", "threads"})
                ->Args({16, threads})
                ->Args({18, threads})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Boehm's parallel marking sized to the pinned cores, as a user would size it on this machine.
    const int cores = qox_gc_bench::PinnedCores();
    GC_set_markers_count(static_cast<unsigned>(cores));
    GC_INIT();
    GC_allow_register_threads();
    qox_gc_bench::WriteCollectorConfiguration("gc_classic_bench");
    if (frwman::StartUsingQOX()) {
        return 1;
    }
    Register(cores);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    frwman::StopUsingQOX();
    return 0;
}
