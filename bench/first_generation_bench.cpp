// The first generation's work threads and collector side by side with their peers, in one run:
//  1. work thread create + start + wait + destroy against std::thread create + join, bare and with the
//     same framework registration on the new thread that a work thread performs (StartUsingQOX and
//     StopUsingQOX);
//  2. a Stop + Start (suspend + resume) round trip on a running work thread, beside a semaphore
//     ping-pong between two threads (the two hand-overs a suspension needs, without the signal);
//  3. the collectors on a graph of 10^5 nodes with cycles (first_generation_bench_graph.h): build it
//     (allocate and register every node, timed until the collector has applied every registration)
//     and reclaim it (drop the root, timed until the collector thread has freed every node), against
//     the current generation's collector (libqox64.so) and the Boehm collector (GC_gcollect), the
//     reclaim also against Boehm with one finalizer per node, the like-for-like peer (both qox
//     collectors call a free callback per node).
//
// Run on two pinned cores, so that the collector thread or the spinning work thread has a core of its
// own:   taskset -c 2,3 ./first_generation_bench
#include <gc/gc.h>
#include <sched.h>
#include <semaphore.h>
#include <stdlib.h>

#include <QOX_x64_dbg/dll_management.h>
#include <QOX_x64_dbg/garbage_collection.h>
#include <QOX_x64_dbg/threads.h>
#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boehm_finalized.h"
#include "first_generation_bench_graph.h"

namespace bench_qox64 {
bool Start();
void Stop();
double Build(std::size_t pairs);
double Reclaim(std::size_t nodes);
}  // namespace bench_qox64

namespace {

constexpr std::size_t kPairs = 50000;
constexpr std::size_t kNodes = 2 * kPairs;

// ---- 1. Thread creation

void Empty(void*) {}

void BM_WorkThread_CreateStartWait(benchmark::State& state) {
    for (auto _ : state) {
        threads::IWorkThread* thread =
            threads::CreateWorkThreadInstance(&Empty, nullptr, threads::THREAD_PRIORITY_NORMAL);
        thread->Start();
        thread->WaitTermination();
        thread->Destroy();
    }
}
BENCHMARK(BM_WorkThread_CreateStartWait)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_StdThread_CreateJoin(benchmark::State& state) {
    for (auto _ : state) {
        std::thread thread([] {});
        thread.join();
    }
}
BENCHMARK(BM_StdThread_CreateJoin)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_StdThread_CreateJoin_WithRegistration(benchmark::State& state) {
    for (auto _ : state) {
        std::thread thread([] {
            dll_management::StartUsingQOX();
            dll_management::StopUsingQOX();
        });
        thread.join();
    }
}
BENCHMARK(BM_StdThread_CreateJoin_WithRegistration)->Repetitions(3)->ReportAggregatesOnly(true);

// ---- 2. Suspension

void Spin(void* stop) {
    while (!static_cast<std::atomic<bool>*>(stop)->load(std::memory_order_relaxed)) {
    }
}

void BM_WorkThread_SuspendResume(benchmark::State& state) {
    std::atomic<bool> stop{false};
    threads::IWorkThread* thread = threads::CreateWorkThreadInstance(&Spin, &stop, threads::THREAD_PRIORITY_NORMAL);
    thread->Start();
    for (auto _ : state) {
        thread->Stop();
        thread->Start();
    }
    stop = true;
    thread->WaitTermination();
    thread->Destroy();
}
BENCHMARK(BM_WorkThread_SuspendResume)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SemaphorePingPong(benchmark::State& state) {
    sem_t ping;
    sem_t pong;
    sem_init(&ping, 0, 0);
    sem_init(&pong, 0, 0);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            sem_wait(&ping);
            if (stop.load()) {
                return;
            }
            sem_post(&pong);
        }
    });
    for (auto _ : state) {
        sem_post(&ping);
        sem_wait(&pong);
    }
    stop = true;
    sem_post(&ping);
    partner.join();
    sem_destroy(&ping);
    sem_destroy(&pong);
}
BENCHMARK(BM_SemaphorePingPong)->Repetitions(3)->ReportAggregatesOnly(true);

// ---- 3. Collectors

// The first generation's client smart pointer (as the tests' and the demo's).
template <class T>
class GcPtr {
public:
    GcPtr() { Collector()->RegisterSptr(Self(), 0); }
    GcPtr(const GcPtr& other) : m_object(other.m_object) { Collector()->RegisterSptr(Self(), Address()); }
    GcPtr& operator=(const GcPtr& other) {
        if (m_object != other.m_object) {
            m_object = other.m_object;
            Collector()->UpdateReference(Self(), Address());
        }
        return *this;
    }
    ~GcPtr() { Collector()->UnregisterSptr(Self()); }
    static GcPtr Make() {
        GcPtr pointer;
        void* block = garbage_collection::AllocMemoryAndRegisterWithGC(sizeof(T), pointer.Self(),
                                                                       &garbage_collection::FreeMemAddrViaInterface);
        pointer.m_object = ::new (block) T();
        return pointer;
    }
    T* operator->() const { return m_object; }

private:
    static garbage_collection::IGarbageCollector* Collector() {
        return garbage_collection::GetGarbageCollectorInstance();
    }
    std::uint64_t Self() const { return reinterpret_cast<std::uintptr_t>(this); }
    std::uint64_t Address() const { return reinterpret_cast<std::uintptr_t>(m_object); }
    T* m_object = nullptr;
};

std::atomic<std::size_t> g_fgFreed{0};

struct FgNode final : garbage_collection::IManagedObject {
    ~FgNode() { g_fgFreed.fetch_add(1, std::memory_order_relaxed); }
    void DestroyInPlace() noexcept override { this->~FgNode(); }
    GcPtr<FgNode> next;
    GcPtr<FgNode> other;
};

// Waits until done, handing this thread's pending messages over meanwhile (the first generation
// applies them only once handed over; an ignored message does it).
template <class Done>
void WaitFirstGeneration(Done done) {
    while (!done()) {
        garbage_collection::GetGarbageCollectorInstance()->UnregisterSptr(0);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// A fence: freed only after every message handed over before it.
void WaitForFirstGeneration() {
    const std::size_t target = g_fgFreed.load() + 1;
    GcPtr<FgNode>::Make();
    WaitFirstGeneration([&] { return g_fgFreed.load(std::memory_order_relaxed) >= target; });
}

GcPtr<FgNode>* g_fgRoot = nullptr;

void BM_Build_FirstGeneration(benchmark::State& state) {
    for (auto _ : state) {
        WaitForFirstGeneration();
        const auto start = std::chrono::steady_clock::now();
        std::vector<GcPtr<FgNode>> heads;
        bench_graph::BuildPairChain<GcPtr<FgNode>>(kPairs, heads, [] { return GcPtr<FgNode>::Make(); });
        g_fgRoot = new GcPtr<FgNode>(heads.front());
        bench_graph::DropHeads(heads);
        WaitForFirstGeneration();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.counters["ns_per_object"] = elapsed.count() * 1e9 / kNodes;

        // The reclaim is its own figure; here it only clears the graph for the next repetition.
        const std::size_t freedBefore = g_fgFreed.load();
        delete g_fgRoot;
        WaitFirstGeneration([&] { return g_fgFreed.load() - freedBefore >= kNodes; });
    }
}
BENCHMARK(BM_Build_FirstGeneration)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Reclaim_FirstGeneration(benchmark::State& state) {
    for (auto _ : state) {
        WaitForFirstGeneration();
        std::vector<GcPtr<FgNode>> heads;
        bench_graph::BuildPairChain<GcPtr<FgNode>>(kPairs, heads, [] { return GcPtr<FgNode>::Make(); });
        g_fgRoot = new GcPtr<FgNode>(heads.front());
        bench_graph::DropHeads(heads);
        WaitForFirstGeneration();

        const std::size_t freedBefore = g_fgFreed.load();
        const auto start = std::chrono::steady_clock::now();
        delete g_fgRoot;
        WaitFirstGeneration([&] { return g_fgFreed.load(std::memory_order_relaxed) - freedBefore >= kNodes; });
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.counters["ns_per_object"] = elapsed.count() * 1e9 / kNodes;
    }
}
BENCHMARK(BM_Reclaim_FirstGeneration)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Build_CurrentGeneration(benchmark::State& state) {
    for (auto _ : state) {
        const double seconds = bench_qox64::Build(kPairs);
        state.SetIterationTime(seconds);
        state.counters["ns_per_object"] = seconds * 1e9 / kNodes;
        bench_qox64::Reclaim(kNodes);
    }
}
BENCHMARK(BM_Build_CurrentGeneration)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Reclaim_CurrentGeneration(benchmark::State& state) {
    for (auto _ : state) {
        bench_qox64::Build(kPairs);
        const double seconds = bench_qox64::Reclaim(kNodes);
        state.SetIterationTime(seconds);
        state.counters["ns_per_object"] = seconds * 1e9 / kNodes;
    }
}
BENCHMARK(BM_Reclaim_CurrentGeneration)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

struct BoehmNode {
    BoehmNode* next = nullptr;
    BoehmNode* other = nullptr;
};

BoehmNode* volatile g_boehmRoot = nullptr;

// With `finalized`, the like-for-like peer of the collectors, which call a free callback per node.
BoehmNode* BoehmNew(bool finalized) {
    auto* node = static_cast<BoehmNode*>(GC_MALLOC(sizeof(BoehmNode)));
    if (finalized) {
        bench_boehm::RegisterFinalizer(node);
    }
    return node;
}

__attribute__((noinline)) void BuildBoehm(bool finalized = false) {
    BoehmNode* previous = nullptr;
    for (std::size_t i = 0; i < kPairs; ++i) {
        BoehmNode* a = BoehmNew(finalized);
        BoehmNode* b = BoehmNew(finalized);
        a->next = b;
        b->next = a;
        if (previous != nullptr) {
            previous->other = a;
        }
        previous = a;
        if (i == 0) {
            g_boehmRoot = a;
        }
    }
}

void BM_Build_Boehm(benchmark::State& state) {
    for (auto _ : state) {
        GC_gcollect();
        const auto start = std::chrono::steady_clock::now();
        BuildBoehm();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.counters["ns_per_object"] = elapsed.count() * 1e9 / kNodes;
        g_boehmRoot = nullptr;
    }
}
BENCHMARK(BM_Build_Boehm)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Reclaim_Boehm(benchmark::State& state) {
    for (auto _ : state) {
        GC_gcollect();
        BuildBoehm();
        const std::size_t liveBefore = GC_get_heap_size() - GC_get_free_bytes();
        const auto start = std::chrono::steady_clock::now();
        g_boehmRoot = nullptr;
        GC_gcollect();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const std::size_t liveAfter = GC_get_heap_size() - GC_get_free_bytes();
        state.SetIterationTime(elapsed.count());
        state.counters["ns_per_object"] = elapsed.count() * 1e9 / kNodes;
        state.counters["freed_KiB"] = static_cast<double>(liveBefore - liveAfter) / 1024.0;
    }
}
BENCHMARK(BM_Reclaim_Boehm)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reclaiming with one finalizer per node: collections find the nodes and their finalizers run, until
// every node is finalized; a last collection frees the memory.
void BM_Reclaim_BoehmFinalizers(benchmark::State& state) {
    for (auto _ : state) {
        GC_gcollect();
        BuildBoehm(true);
        const std::size_t finalizedBefore = bench_boehm::g_finalized.load();
        const auto start = std::chrono::steady_clock::now();
        g_boehmRoot = nullptr;
        const std::size_t finalized = bench_boehm::CollectUntilFinalized(finalizedBefore, kNodes);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.counters["ns_per_object"] = elapsed.count() * 1e9 / kNodes;
        state.counters["finalized"] = static_cast<double>(finalized);
    }
}
BENCHMARK(BM_Reclaim_BoehmFinalizers)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

std::wstring WriteFirstGenerationConfig() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "first_generation_bench";
    std::filesystem::create_directories(dir);
    const std::filesystem::path config = dir / "config.xml";
    std::ofstream(config, std::ios::binary | std::ios::trunc)
        << "<root><framework>"
           "<exceptions><constants><EXCP_REPORT_TO_CONSOLE type=\"boolean\">true</EXCP_REPORT_TO_CONSOLE>"
           "</constants></exceptions>"
           "<runtime_management><constants><RECORD_ERRLOG type=\"boolean\">false</RECORD_ERRLOG>"
           "<ERRLOG_FILE_PATH type=\"string\">"
        << (dir / "errors.xml").string()
        << "</ERRLOG_FILE_PATH></constants></runtime_management>"
           "<garbage_collection><constants>"
           "<MEMBLOCK_OBJPOOL_INIT_SIZE type=\"integer\">4096</MEMBLOCK_OBJPOOL_INIT_SIZE>"
           "<MEMBLOCK_OBJPOOL_INCREASING_FACTOR type=\"float\">2</MEMBLOCK_OBJPOOL_INCREASING_FACTOR>"
           "</constants></garbage_collection></framework></root>";
    return config.wstring();
}

}  // namespace

int main(int argc, char** argv) {
    GC_INIT();
    if (dll_management::InitializeQOX(WriteFirstGenerationConfig().c_str())) {
        return 1;
    }
    if (!bench_qox64::Start()) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_qox64::Stop();
    dll_management::FinalizeQOX();
    return 0;
}
