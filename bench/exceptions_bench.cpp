// What a framework exception costs, through libqox64.so, beside the exceptions that C++ programs
// already use: Poco::Exception with a nested exception, and std::runtime_error, each thrown and
// caught. Every case also reports allocations per exception (this program replaces operator new, which
// the library's allocations reach as well).
//
//   QoxCreateRelease/frames:N   CreateException + Release on a started thread with N frames traced
//   QoxThrowCatch               a framework exception thrown as the framework throws it (a pointer),
//                               caught and released; 5 frames
//   QoxNestedThrowCatch         the same with an inner exception, created first and handed over
//   PocoNestedThrowCatch        Poco::Exception with a nested Poco::Exception, thrown and caught
//   StdRuntimeErrorThrowCatch   std::runtime_error with the same message, thrown and caught
//   StdRuntimeErrorCreateDestroy
//                               std::runtime_error with the same message, created and destroyed
//                               without a throw: the peer of QoxCreateRelease (the recording road
//                               creates and hands over; nothing is thrown)
//   TimeText                    the part of creation that writes the local time text
//                               (localtime_r + strftime), as the exception does
//
// The trace copy is QoxCreateRelease/frames:5 less QoxCreateRelease/frames:0. The thrown object's own
// memory comes from the C++ runtime's exception allocator (malloc, not operator new) on both sides of
// a throw, so allocs_per_exception counts the exception's own allocations alike.
#include <Poco/Exception.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <stdexcept>

#include <qox64/exceptions.h>
#include <qox64/frwman.h>
#include <qox64/rtman.h>

#include "bench_configuration.h"

namespace {
// Relaxed: a count, ordered with nothing. Process-wide: the collector's thread would count too, but it
// allocates nothing while it sleeps.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size != 0 ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}
// Out of line, so that the compiler does not see malloc's memory given to free through an inlined
// delete and take it for a mismatch.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

constexpr const char* kWhat = "Invalid argument specified.";
constexpr const char* kLocation = "rdbms::Statement::Bind";
constexpr const char* kFile = "rdbms.cpp";
constexpr const char* kDetails = "SQLite API: sqlite3_bind_int64";

void WriteConfiguration() {
    qox_bench::WriteConfiguration(
        {.callStackLogInitialCap = 64, .useWinEventLog = true, .application = "exceptions-bench"});
}

// Frames on the calling (started) thread for the life of the object.
class Frames {
public:
    explicit Frames(int count) : m_manager(rtman::GetRuntimeManagerInstance()) {
        for (int frame = 1; frame <= count; ++frame) {
            m_manager->PushStackFrame(kFile, static_cast<std::uint32_t>(100 * frame), kLocation);
        }
    }
    ~Frames() { m_manager->PopStackFrames(0); }
    Frames(const Frames&) = delete;
    Frames& operator=(const Frames&) = delete;

private:
    rtman::IRuntimeManager* m_manager;
};

void CountAllocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs_per_exception"] =
        benchmark::Counter(static_cast<double>(g_allocations.load(std::memory_order_relaxed) - before) /
                           static_cast<double>(state.iterations()));
}

void QoxCreateRelease(benchmark::State& state) {
    const Frames frames(static_cast<int>(state.range(0)));
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        exceptions::IException* e =
            exceptions::CreateException(exceptions::Error, kWhat, kLocation, kFile, 321, kDetails, nullptr);
        benchmark::DoNotOptimize(e);
        e->Release();
    }
    CountAllocations(state, before);
}
BENCHMARK(QoxCreateRelease)->ArgName("frames")->Arg(0)->Arg(5);

void QoxThrowCatch(benchmark::State& state) {
    const Frames frames(5);
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        try {
            throw exceptions::CreateException(exceptions::Error, kWhat, kLocation, kFile, 321, kDetails, nullptr);
        } catch (exceptions::IException* e) {
            benchmark::DoNotOptimize(e->GetWhat());
            e->Release();
        }
    }
    CountAllocations(state, before);
}
BENCHMARK(QoxThrowCatch);

void QoxNestedThrowCatch(benchmark::State& state) {
    const Frames frames(5);
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        try {
            exceptions::IException* inner = exceptions::CreateException(exceptions::Error, "The inner failure.",
                                                                        kLocation, kFile, 320, kDetails, nullptr);
            throw exceptions::CreateException(exceptions::Error, kWhat, kLocation, kFile, 321, kDetails, inner);
        } catch (exceptions::IException* e) {
            benchmark::DoNotOptimize(e->GetWhat());
            e->Release();
        }
    }
    CountAllocations(state, before);
}
BENCHMARK(QoxNestedThrowCatch);

void PocoNestedThrowCatch(benchmark::State& state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        try {
            const Poco::Exception inner("The inner failure.", kDetails, 1);
            throw Poco::Exception(kWhat, inner, 2);
        } catch (const Poco::Exception& e) {
            benchmark::DoNotOptimize(e.message().data());
        }
    }
    CountAllocations(state, before);
}
BENCHMARK(PocoNestedThrowCatch);

void StdRuntimeErrorThrowCatch(benchmark::State& state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        try {
            throw std::runtime_error(kWhat);
        } catch (const std::runtime_error& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
    CountAllocations(state, before);
}
BENCHMARK(StdRuntimeErrorThrowCatch);

void StdRuntimeErrorCreateDestroy(benchmark::State& state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        const std::runtime_error e(kWhat);
        benchmark::DoNotOptimize(e.what());
    }
    CountAllocations(state, before);
}
BENCHMARK(StdRuntimeErrorCreateDestroy);

void TimeText(benchmark::State& state) {
    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[64];
        benchmark::DoNotOptimize(std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
        benchmark::ClobberMemory();
    }
    // The same counters in every case: the CSV report wants them.
    CountAllocations(state, before);
}
BENCHMARK(TimeText);

}  // namespace

int main(int argc, char** argv) {
    WriteConfiguration();
    if (frwman::StartUsingQOX()) {
        std::fprintf(stderr, "exceptions_bench: the framework did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    frwman::StopUsingQOX();
    return 0;
}
