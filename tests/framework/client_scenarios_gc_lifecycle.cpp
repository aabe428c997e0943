// Scenarios of the collector's life in a real process: the end of the process while started, and the
// memory the collector keeps after churn.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frwman.h"
#include "gc_ptr.h"
#include "qox_client.h"

namespace {

// A function-local static first used after the start, as a client's registry usually is: static
// destruction takes it away before any handler registered at the start runs.
std::atomic<bool> g_registryGone{false};
struct Registry {
    std::mutex mutex;
    std::map<int, int> counts;
    ~Registry() { g_registryGone.store(true); }
    void Note(int key) {
        const std::lock_guard<std::mutex> lock(mutex);
        ++counts[key % 64];
    }
};
Registry& GetRegistry() {
    static Registry registry;
    return registry;
}

// Its destructor uses the registry. Run after the registry is gone, it ends the process with 42
// instead of touching freed memory.
struct UsesRegistry {
    int key = 0;
    ~UsesRegistry() {
        if (g_registryGone.load()) {
            std::_Exit(42);
        }
        // A little work each, so that the collector is still at it when main returns.
        volatile int spin = 0;
        while (spin < 2000) {
            spin = spin + 1;
        }
        GetRegistry().Note(key);
    }
};

// The parked thread tells main that it has dropped its garbage. Made before main, so they outlive it.
std::mutex g_droppedMutex;
std::condition_variable g_droppedChanged;
bool g_dropped = false;

void DropGarbage(int count) {
    for (int i = 0; i < count; ++i) {
        gc::MakeManaged<UsesRegistry>()->key = i;
    }
}

}  // namespace

// Starts, makes a registry after the start, drops garbage whose destructors use it and returns from
// main while the collector is still running those destructors. args[0]: "main" (the main thread is
// the started one) or "other" (the main thread has stopped; a parked thread is still started).
QOX_CLIENT_SCENARIO(ExitWithLateStatic, "gc-exit-with-late-static") {
    if (frwman::StartUsingQOX()) {
        return 5;
    }
    GetRegistry().Note(0);
    constexpr int kGarbage = 100000;
    if (args.at(0) == "main") {
        DropGarbage(kGarbage);
    } else {
        // Detached and never stopped: it is still started when the process ends.
        std::thread([] {
            if (frwman::StartUsingQOX()) {
                std::_Exit(6);
            }
            DropGarbage(kGarbage);
            {
                const std::lock_guard<std::mutex> lock(g_droppedMutex);
                g_dropped = true;
                g_droppedChanged.notify_all();
            }
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(60));
            }
        }).detach();
        std::unique_lock<std::mutex> lock(g_droppedMutex);
        g_droppedChanged.wait(lock, [] { return g_dropped; });
        frwman::StopUsingQOX();
    }
    qox_client::PrintValue("dropped", std::to_string(kGarbage));
    return 0;
}

namespace {

std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void PrintResident(const std::string& key) { qox_client::PrintValue(key, std::to_string(ResidentBytes() / 1024)); }

std::atomic<std::int64_t> g_nodesMade{0};
std::atomic<std::int64_t> g_nodesFreed{0};

struct ChurnNode {
    ChurnNode() { g_nodesMade.fetch_add(1, std::memory_order_relaxed); }
    ~ChurnNode() { g_nodesFreed.fetch_add(1, std::memory_order_relaxed); }
    gc::SmartPtr<ChurnNode> next;
    char payload[48] = {};
};

// Rings of kRing nodes, the last kKept of them kept alive, the older dropped: a live heap with
// garbage cycles going through it.
void Churn(std::chrono::steady_clock::time_point until) {
    constexpr int kRing = 500;
    constexpr std::size_t kKept = 200;
    std::deque<gc::SmartPtr<ChurnNode>> kept;
    while (std::chrono::steady_clock::now() < until) {
        gc::SmartPtr<ChurnNode> head = gc::MakeManaged<ChurnNode>();
        gc::SmartPtr<ChurnNode> tail = head;
        for (int i = 1; i < kRing; ++i) {
            tail->next = gc::MakeManaged<ChurnNode>();
            tail = tail->next;
        }
        tail->next = head;
        kept.push_back(head);
        if (kept.size() > kKept) {
            kept.pop_front();
        }
    }
}

}  // namespace

// Resident memory (KiB) around a churn of args[0] seconds on args[1] started threads: before the
// start ("rss.before"), when everything dropped has been freed ("rss.drained"), idle ("rss.idle": once
// it is back under a quarter of what the churn added, or after args[2] milliseconds), after the last
// stop ("rss.stopped") and after a malloc_trim of the heap's own ("rss.trimmed").
QOX_CLIENT_SCENARIO(ChurnMemory, "gc-churn-memory") {
    const double seconds = std::stod(args.at(0));
    const int threads = std::stoi(args.at(1));
    const int idleMilliseconds = std::stoi(args.at(2));
    const std::size_t beforeBytes = ResidentBytes();
    qox_client::PrintValue("rss.before", std::to_string(beforeBytes / 1024));
    if (frwman::StartUsingQOX()) {
        return 5;
    }
    const auto until =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([until] {
            if (frwman::StartUsingQOX()) {
                std::_Exit(6);
            }
            Churn(until);
            frwman::StopUsingQOX();
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (g_nodesFreed.load() != g_nodesMade.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return 7;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    qox_client::PrintValue("nodes", std::to_string(g_nodesMade.load()));
    const std::size_t before = beforeBytes;  // NOLINT: named for the formula below
    const std::size_t drained = ResidentBytes();
    qox_client::PrintValue("rss.drained", std::to_string(drained / 1024));
    // Idle until the resident set is back under a quarter of what the churn added, or for at most
    // args[2] milliseconds.
    const auto idleUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMilliseconds);
    while (std::chrono::steady_clock::now() < idleUntil &&
           (drained <= before || ResidentBytes() > before + (drained - before) / 4)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    PrintResident("rss.idle");
    frwman::StopUsingQOX();
    PrintResident("rss.stopped");
    // What the heap itself still keeps (free memory not given back to the system), for comparison.
    malloc_trim(0);
    PrintResident("rss.trimmed");
    return 0;
}
