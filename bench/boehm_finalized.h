// The Boehm collector as the like-for-like peer of a collector that runs a destructor (or a free
// callback) per object: one finalizer per object, which counts, and the drop of the root timed until
// every object is finalized. Shared by the benchmarks that weigh a collector against Boehm.
#pragma once

#include <gc/gc.h>

#include <atomic>
#include <cstddef>

namespace bench_boehm {

inline std::atomic<std::size_t> g_finalized{0};

inline void CountFinalized(void*, void*) { g_finalized.fetch_add(1, std::memory_order_relaxed); }

// Unordered, because Boehm never finalizes objects on a cycle with ordered finalizers. A benchmark
// that counts elsewhere (per thread, say) names its own finalizer.
inline void RegisterFinalizer(void* object, GC_finalization_proc finalizer = &CountFinalized) {
    GC_register_finalizer_no_order(object, finalizer, nullptr, nullptr, nullptr);
}

// Runs collections and finalizers until `objects` more have been finalized than `before`, or until a
// round finalizes none (a stale reference on the stack keeps some alive), then collects once more so
// that the memory is freed. Returns how many were finalized.
inline std::size_t CollectUntilFinalized(std::size_t before, std::size_t objects) {
    while (g_finalized.load() - before < objects) {
        GC_gcollect();
        if (GC_invoke_finalizers() == 0 && g_finalized.load() - before < objects) {
            break;
        }
    }
    GC_gcollect();
    return g_finalized.load() - before;
}

}  // namespace bench_boehm
