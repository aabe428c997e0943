// Scenarios of the collector's life in a real process: the end of the process while started.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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
