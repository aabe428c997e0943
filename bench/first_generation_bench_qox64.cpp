// The current generation's side of first_generation_bench: its collector on the same graph. Kept in a
// translation unit of its own because both generations name their exception interface
// exceptions::IException.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <qox64/frwman.h>
#include <qox64/gc_ptr.h>
#include "bench_configuration.h"
#include "first_generation_bench_graph.h"

namespace {

std::atomic<std::size_t> g_freed{0};

struct Node {
    ~Node() { g_freed.fetch_add(1, std::memory_order_relaxed); }
    gc::SmartPtr<Node> next;
    gc::SmartPtr<Node> other;
};

gc::SmartPtr<Node>* g_root = nullptr;

// Waits until the collector has applied everything sent before: a fence object is freed only after
// every message queued ahead of it.
void WaitForCollector() {
    const std::size_t target = g_freed.load() + 1;
    gc::MakeManaged<Node>();
    while (g_freed.load(std::memory_order_relaxed) < target) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

}  // namespace

namespace bench_qox64 {

bool Start() {
    qox_bench::WriteConfiguration(qox_bench::CollectorConfiguration("first_generation_bench"));
    return !frwman::StartUsingQOX();
}

void Stop() { frwman::StopUsingQOX(); }

double Build(std::size_t pairs) {
    WaitForCollector();
    const auto start = std::chrono::steady_clock::now();
    std::vector<gc::SmartPtr<Node>> heads;
    bench_graph::BuildPairChain<gc::SmartPtr<Node>>(pairs, heads, [] { return gc::MakeManaged<Node>(); });
    g_root = new gc::SmartPtr<Node>(heads.front());
    bench_graph::DropHeads(heads);
    WaitForCollector();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

double Reclaim(std::size_t nodes) {
    const std::size_t freedBefore = g_freed.load();
    const auto start = std::chrono::steady_clock::now();
    delete g_root;
    g_root = nullptr;
    while (g_freed.load(std::memory_order_relaxed) - freedBefore < nodes) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

}  // namespace bench_qox64
