// What the collector's benchmarks share: the cores they may keep busy, a thread's use of the framework,
// counters that every thread bumps without sharing a line, the resident set, bounded waits, and the
// note that tells run_all.sh why a case did not run. Public headers only: these programs link
// libqox64.so as clients do.
#ifndef QOX_BENCH_GC_BENCH_COMMON_H
#define QOX_BENCH_GC_BENCH_COMMON_H

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <qox64/frwman.h>

#include "bench_configuration.h"

namespace qox_gc_bench {

// The cores the process is pinned to: no case keeps more threads busy than this.
inline int PinnedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 1;
    }
    return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

// A case that was not registered: run_all.sh reads these lines from the program's standard error and
// names the case and the reason in its table, instead of leaving the row out silently.
inline void NoteSkipped(const std::string& name, int coresNeeded, int coresPinned) {
    std::fprintf(stderr, "run_all-skip: %s: needs %d cores, %d pinned\n", name.c_str(), coresNeeded, coresPinned);
}

// Threads that a case starts use the framework for their lifetime, as any client thread does; the main
// thread, started for the whole program, is left as it is (stopping it would end the collector).
struct ThreadUse {
    ThreadUse() : started(!frwman::IsqoxReady() && !frwman::StartUsingQOX()) {}
    ~ThreadUse() {
        if (started) {
            frwman::StopUsingQOX();
        }
    }
    ThreadUse(const ThreadUse&) = delete;
    ThreadUse& operator=(const ThreadUse&) = delete;
    bool started;
};

// A count that many threads raise: each thread adds to a line of its own (only that thread writes it,
// so a relaxed load and store suffice and no read-modify-write crosses cores), and a reader sums the
// lines. So counting destructor or finalizer runs costs every side the same few cycles, whichever
// thread (client, collector, finalizing thread) runs them.
class ShardedCount {
public:
    static constexpr int kShards = 64;
    void Add(std::size_t n = 1) noexcept {
        std::atomic<std::size_t>& line = m_shards[Shard()].value;
        line.store(line.load(std::memory_order_relaxed) + n, std::memory_order_release);
    }
    std::size_t Sum() const noexcept {
        std::size_t sum = 0;
        for (const auto& shard : m_shards) {
            sum += shard.value.load(std::memory_order_acquire);
        }
        return sum;
    }

private:
    // A thread's shard, taken once per thread: unique while fewer than kShards threads ever count.
    static int Shard() noexcept {
        static std::atomic<int> next{0};
        thread_local const int shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
        return shard;
    }
    struct alignas(128) Line {
        std::atomic<std::size_t> value{0};
    };
    Line m_shards[kShards];
};

inline std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The peak resident set (VmHWM) since the process started or since ResetPeakResident.
inline std::size_t PeakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024u;
        }
    }
    return 0;
}

// Starts the peak resident set afresh from the current one (Linux: "5" to clear_refs). Returns false
// where the kernel refuses; a fresh process per case gives the same figure then.
inline bool ResetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

constexpr double kMiB = 1024.0 * 1024.0;

// Polls `done` every `step` until it holds or `limit` has passed; true when it held. Never hangs.
template <class Done>
bool WaitUntil(Done done, std::chrono::duration<double> limit,
               std::chrono::microseconds step = std::chrono::microseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The collector's benchmarks share one configuration (qox_bench::CollectorConfiguration).
inline void WriteCollectorConfiguration(const char* application) {
    qox_bench::WriteConfiguration(qox_bench::CollectorConfiguration(application));
}

}  // namespace qox_gc_bench

#endif  // QOX_BENCH_GC_BENCH_COMMON_H
