// The current generation's side of first_generation_bench: its collector on the same graph. Kept in a
// translation unit of its own because both generations name their exception interface
// exceptions::IException.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <qox64/frwman.h>
#include <qox64/gc_ptr.h>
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
    std::string exe(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", exe.data(), exe.size());
    if (length <= 0) {
        return false;
    }
    exe.resize(static_cast<std::size_t>(length));
    std::ofstream(exe + ".qox.config", std::ios::binary | std::ios::trunc) << R"(<?xml version="1.0" encoding="utf-8"?>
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
      <clientApplicationName type="string">first_generation_bench</clientApplicationName>
      <logVerboseRunTimeInfo type="boolean">false</logVerboseRunTimeInfo>
      <callStackLogInitialCap type="integer">32</callStackLogInitialCap>
      <recordErrorLog type="boolean">false</recordErrorLog>
      <asyncLogRecording type="boolean">false</asyncLogRecording>
      <useWinEventLog type="boolean">false</useWinEventLog>
      <errorLogFile>
        <path type="string">/tmp/first_generation_bench.log</path>
        <purgeAge type="string">1 days</purgeAge>
        <purgeCount type="integer">1</purgeCount>
      </errorLogFile>
    </rtman>
  </framework>
</root>
)";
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
