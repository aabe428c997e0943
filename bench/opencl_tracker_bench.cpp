// The command tracker's own cost, per enqueue and per completion, on PoCL's user events (commands
// that complete when the benchmark says so). It drives the tracker itself, so it links the framework's
// static twin; the comparisons with other libraries are in opencl_bench.
//
//   POCL_MAX_PTHREAD_COUNT=2 taskset -c 0-2 opencl_tracker_bench
//
// Each iteration handles a batch of commands and only the part named is on the (manual) clock:
//   Enqueue     the wait list of a two-resource command and its records with the notification's
//               registration, under the device lock (what the layer adds to every enqueue);
//   Completion  completing the batch and waiting until every notification has removed its records,
//               on a thread where the framework is started (arg 0) or not (arg 1: each notification
//               starts and stops the framework on its thread, as on the driver's own threads);
//   Baseline    completing the same number of user events with an empty notification (arg 0), and
//               registering that notification (arg 1).
// Lookup is one entry-point lookup by name (ImportFromOpenCL), what each call would cost without the
// layer's cache of resolved entry points.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frwman.h"
#include "opencl_internal.h"

#include "bench_configuration.h"

namespace {

constexpr int kBatch = 256;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "opencl_tracker_bench: %s\n", what);
        std::exit(1);
    }
}

struct Setup {
    opencl::IContext* context = nullptr;
    opencl::Device* device = nullptr;
    Setup() {
        opencl::IPlatform* platform = nullptr;
        unsigned count = 0;
        opencl::CreatePlatformInstances(1, &platform, count);
        Check(platform != nullptr, "no platform");
        context = platform->CreateContextFromType(CL_DEVICE_TYPE_CPU);
        platform->Release();
        Check(context != nullptr, "no context");
        device = static_cast<opencl::Device*>(context->GetDevice(0, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE));
    }
    cl_context Handle() const { return static_cast<opencl::Context*>(context)->GetHandle(); }
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

std::vector<cl_event> UserEvents(cl_context context) {
    std::vector<cl_event> events(kBatch);
    for (cl_event& event : events) {
        cl_int status = CL_SUCCESS;
        event = clCreateUserEvent(context, &status);
        Check(status == CL_SUCCESS, "clCreateUserEvent");
        clRetainEvent(event);
    }
    return events;
}

bool Drained(opencl::Device& device) {
    const std::lock_guard<std::recursive_mutex> lock(device.GetLock());
    return device.GetTracker().GetRecordCount() == 0;
}

void WaitDrained(opencl::Device& device) {
    while (!Drained(device)) {
        std::this_thread::yield();
    }
}

// Remembers every event of the batch as a command reading one resource and writing another, each
// command with resources of its own (commands of a batch are all running at once, and a shared
// resource would make every wait list as long as the batch).
void RememberAll(opencl::Device& device, const std::vector<cl_event>& events) {
    static int resources[2 * kBatch];
    for (std::size_t i = 0; i < events.size(); ++i) {
        const void* read = &resources[2 * i];
        const void* written = &resources[2 * i + 1];
        const std::lock_guard<std::recursive_mutex> lock(device.GetLock());
        std::vector<cl_event> waitList;
        device.GetTracker().GetDistinct(read, opencl::AccessKind::Read, waitList);
        device.GetTracker().GetDistinct(written, opencl::AccessKind::Write, waitList);
        Check(!device.GetTracker().Remember({{read, opencl::AccessKind::Read}, {written, opencl::AccessKind::Write}},
                                            events[i]),
              "Remember");
    }
}

// The batch's own references (UserEvents takes one besides the one handed over) are given back only
// after the status is set: PoCL aborts when a notification inside clSetUserEventStatus releases the
// last reference of the user event.
void CompleteAll(const std::vector<cl_event>& events) {
    for (cl_event event : events) {
        clSetUserEventStatus(event, CL_COMPLETE);
        clReleaseEvent(event);
    }
}

using Clock = std::chrono::steady_clock;

void BM_TrackerEnqueue(benchmark::State& state) {
    Setup& setup = TheSetup();
    for (auto _ : state) {
        const std::vector<cl_event> events = UserEvents(setup.Handle());
        const auto start = Clock::now();
        RememberAll(*setup.device, events);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        CompleteAll(events);
        WaitDrained(*setup.device);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_TrackerCompletion(benchmark::State& state) {
    Setup& setup = TheSetup();
    const bool foreignThread = state.range(0) != 0;
    for (auto _ : state) {
        const std::vector<cl_event> events = UserEvents(setup.Handle());
        RememberAll(*setup.device, events);
        double seconds = 0;
        const auto complete = [&] {
            const auto start = Clock::now();
            CompleteAll(events);
            WaitDrained(*setup.device);
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        };
        if (foreignThread) {
            std::thread(complete).join();
        } else {
            complete();
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

std::atomic<int> s_baselineCalls{0};
void CL_CALLBACK EmptyNotification(cl_event event, cl_int, void*) {
    clReleaseEvent(event);
    s_baselineCalls.fetch_add(1, std::memory_order_release);
}

// Argument 0: the completion is on the clock; 1: the registration of the empty notification is,
// the part of Enqueue that is OpenCL's own work.
void BM_CompletionBaseline(benchmark::State& state) {
    Setup& setup = TheSetup();
    const bool registration = state.range(0) != 0;
    for (auto _ : state) {
        const std::vector<cl_event> events = UserEvents(setup.Handle());
        s_baselineCalls = 0;
        const auto registering = Clock::now();
        for (cl_event event : events) {
            clSetEventCallback(event, CL_COMPLETE, EmptyNotification, nullptr);
        }
        const double registered = std::chrono::duration<double>(Clock::now() - registering).count();
        const auto start = Clock::now();
        CompleteAll(events);
        while (s_baselineCalls.load(std::memory_order_acquire) != kBatch) {
            std::this_thread::yield();
        }
        const double completed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(registration ? registered : completed);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_EntryPointLookup(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(opencl::ImportFromOpenCL("clEnqueueNDRangeKernel"));
    }
}

BENCHMARK(BM_EntryPointLookup)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_TrackerEnqueue)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackerCompletion)
    ->ArgName("foreignThread")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompletionBaseline)
    ->ArgName("registration")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void WriteConfiguration() {
    qox_bench::WriteConfiguration(
        {.useOpenCL = true, .errorLogPath = "/tmp/opencl-tracker-bench.log", .application = "opencl-tracker-bench"});
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("POCL_MAX_PTHREAD_COUNT") == nullptr) {
        setenv("POCL_MAX_PTHREAD_COUNT", "2", 1);
    }
    WriteConfiguration();
    if (frwman::StartUsingQOX()) {
        return 1;
    }
    TheSetup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    frwman::StopUsingQOX();
    return 0;
}
