// The OpenCL layer against the raw OpenCL C API and the Khronos C++ bindings, side by side on the same
// PoCL device: a kernel launch followed by a finish, and a round trip on a 1 MiB buffer (write, kernel,
// blocking read). The raw API and the bindings run on in-order and out-of-order queues; on an
// out-of-order queue they order the round trip with explicit events, which is the work the layer's
// command tracker does for its client.
//
// Run pinned, with PoCL's thread count fixed, so that the main thread and PoCL's threads have a core
// each and the figures repeat:
//   POCL_MAX_PTHREAD_COUNT=2 taskset -c 0-2 opencl_bench --benchmark_repetitions=5
// Two modes of its own, for cores that other work disturbs:
//   opencl_bench --paired=<pairs>       the round trip of the layer and of the raw C API in adjacent
//                                       blocks (which side goes first alternates), on each queue kind:
//                                       the median and range of the per-pair ratios; beside it the
//                                       same for the raw C API over a second context made later, the
//                                       bias that remains between two contexts of one API
//   opencl_bench --instructions=<raw|qox>:<0|1>
//                                       one warm-up block, then one block of round trips with
//                                       callgrind's collection switched on (every thread's
//                                       instructions: PoCL's copies as well as the caller's work)
// The tracker's own cost per enqueue and per completion is measured by opencl_tracker_bench.
#define CL_TARGET_OPENCL_VERSION 120
#define CL_HPP_TARGET_OPENCL_VERSION 120
#define CL_HPP_MINIMUM_OPENCL_VERSION 120
#define CL_HPP_ENABLE_EXCEPTIONS
#include <benchmark/benchmark.h>
#include <CL/opencl.hpp>

#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <qox64/exceptions.h>
#include <qox64/frwman.h>
#include <qox64/opencl.h>
#include <qox64/rtman.h>

#include "bench_configuration.h"

namespace {

constexpr const char* kSource = "__kernel void inc(__global int* x) { size_t i = get_global_id(0); x[i] += 1; }\n";
constexpr std::size_t kLaunchItems = 64;
constexpr std::size_t kRoundTripItems = (1u << 20) / sizeof(int);
constexpr std::size_t kRoundTripBytes = kRoundTripItems * sizeof(int);

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "opencl_bench: %s\n", what);
        std::exit(1);
    }
}

void CheckStatus(cl_int status, const char* what) {
    if (status != CL_SUCCESS) {
        std::fprintf(stderr, "opencl_bench: %s failed with %d\n", what, status);
        std::exit(1);
    }
}

// The device memory of every contender's 1 MiB buffer: one page-aligned block that each of them
// wraps (CL_MEM_USE_HOST_PTR, which PoCL's CPU device uses in place), so that no side is faster or
// slower for where its buffer happens to lie. (Buffers of their own moved the ratios by one or two
// per cent either way, more than the layer's own cost.) The round trips never overlap.
void* DeviceMemory() {
    static void* memory = std::aligned_alloc(4096, kRoundTripBytes);
    return memory;
}

// The raw C API: one context of the first CPU device, a queue of each kind, the kernel and buffers.
struct Raw {
    cl_context context = nullptr;
    cl_device_id device = nullptr;
    cl_command_queue queues[2] = {};  // in order, out of order
    cl_kernel launch = nullptr;
    cl_kernel roundTrip = nullptr;
    cl_mem small = nullptr;
    cl_mem big = nullptr;

    Raw() {
        cl_platform_id platform = nullptr;
        CheckStatus(clGetPlatformIDs(1, &platform, nullptr), "clGetPlatformIDs");
        CheckStatus(clGetDeviceIDs(platform, CL_DEVICE_TYPE_CPU, 1, &device, nullptr), "clGetDeviceIDs");
        cl_int status = CL_SUCCESS;
        context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
        CheckStatus(status, "clCreateContext");
        for (int outOfOrder = 0; outOfOrder < 2; ++outOfOrder) {
            queues[outOfOrder] = clCreateCommandQueue(
                context, device, outOfOrder != 0 ? CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE : 0, &status);
            CheckStatus(status, "clCreateCommandQueue");
        }
        const char* source = kSource;
        cl_program program = clCreateProgramWithSource(context, 1, &source, nullptr, &status);
        CheckStatus(status, "clCreateProgramWithSource");
        CheckStatus(clBuildProgram(program, 0, nullptr, nullptr, nullptr, nullptr), "clBuildProgram");
        launch = clCreateKernel(program, "inc", &status);
        roundTrip = clCreateKernel(program, "inc", &status);
        clReleaseProgram(program);
        small = clCreateBuffer(context, CL_MEM_READ_WRITE, kLaunchItems * sizeof(int), nullptr, &status);
        big =
            clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, kRoundTripBytes, DeviceMemory(), &status);
        CheckStatus(clSetKernelArg(launch, 0, sizeof small, &small), "clSetKernelArg");
        CheckStatus(clSetKernelArg(roundTrip, 0, sizeof big, &big), "clSetKernelArg");
    }
};

Raw& TheRaw() {
    static Raw raw;
    return raw;
}

// The same through this layer.
struct Layer {
    opencl::IContext* context = nullptr;
    opencl::IDevice* devices[2] = {};
    opencl::IKernel* launch = nullptr;
    opencl::IKernel* roundTrip = nullptr;
    opencl::IBuffer* small = nullptr;
    opencl::IBuffer* big = nullptr;

    Layer() {
        opencl::IPlatform* platform = nullptr;
        unsigned count = 0;
        opencl::CreatePlatformInstances(1, &platform, count);
        Check(platform != nullptr, "no platform through the layer");
        context = platform->CreateContextFromType(CL_DEVICE_TYPE_CPU);
        platform->Release();
        Check(context != nullptr, "no context through the layer");
        devices[0] = context->GetDevice(0, 0);
        devices[1] = context->GetDevice(0, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE);
        const std::string path = std::filesystem::temp_directory_path() / "qox_opencl_bench.cl";
        std::ofstream(path) << kSource;
        opencl::IProgram* program = context->BuildProgram(path.c_str(), nullptr);
        std::filesystem::remove(path);
        Check(program != nullptr, "no program through the layer");
        launch = program->CreateKernel("inc");
        roundTrip = program->CreateKernel("inc");
        program->Release();
        small = context->CreateBuffer(kLaunchItems * sizeof(int), CL_MEM_READ_WRITE, nullptr);
        big = context->CreateBuffer(kRoundTripBytes, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, DeviceMemory());
        launch->SetKernelArg(0, *small, opencl::AccessKind::ReadWrite);
        roundTrip->SetKernelArg(0, *big, opencl::AccessKind::ReadWrite);
        Check(rtman::GetRuntimeManagerInstance()->GetPendingException() == nullptr, "layer set-up failed");
    }
};

Layer& TheLayer() {
    static Layer layer;
    return layer;
}

// The same through the Khronos C++ bindings.
struct Bindings {
    cl::Context context;
    cl::CommandQueue queues[2];
    cl::Kernel launch;
    cl::Kernel roundTrip;
    cl::Buffer small;
    cl::Buffer big;

    Bindings() {
        context = cl::Context(CL_DEVICE_TYPE_CPU);
        const cl::Device device = context.getInfo<CL_CONTEXT_DEVICES>().front();
        queues[0] = cl::CommandQueue(context, device, 0);
        queues[1] = cl::CommandQueue(context, device, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE);
        cl::Program program(context, std::string(kSource), true);
        launch = cl::Kernel(program, "inc");
        roundTrip = cl::Kernel(program, "inc");
        small = cl::Buffer(context, CL_MEM_READ_WRITE, kLaunchItems * sizeof(int));
        big = cl::Buffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, kRoundTripBytes, DeviceMemory());
        launch.setArg(0, small);
        roundTrip.setArg(0, big);
    }
};

Bindings& TheBindings() {
    static Bindings bindings;
    return bindings;
}

std::vector<int>& Host() {
    static std::vector<int> host(kRoundTripItems, 1);
    return host;
}

// ---- a launch and a finish ----

void BM_Launch_RawC(benchmark::State& state) {
    Raw& raw = TheRaw();
    cl_command_queue queue = raw.queues[state.range(0)];
    for (auto _ : state) {
        clEnqueueNDRangeKernel(queue, raw.launch, 1, nullptr, &kLaunchItems, nullptr, 0, nullptr, nullptr);
        clFinish(queue);
    }
}

void BM_Launch_Qox(benchmark::State& state) {
    Layer& layer = TheLayer();
    opencl::IDevice* device = layer.devices[state.range(0)];
    for (auto _ : state) {
        device->EnqueueNDRangeKernel(*layer.launch, 1, nullptr, &kLaunchItems, nullptr);
        device->Finish();
    }
    Check(rtman::GetRuntimeManagerInstance()->GetPendingException() == nullptr, "a launch failed");
}

void BM_Launch_Cpp(benchmark::State& state) {
    Bindings& bindings = TheBindings();
    cl::CommandQueue& queue = bindings.queues[state.range(0)];
    for (auto _ : state) {
        queue.enqueueNDRangeKernel(bindings.launch, cl::NullRange, cl::NDRange(kLaunchItems), cl::NullRange);
        queue.finish();
    }
}

// ---- write, run, read on 1 MiB ----

void RoundTripRawC(int outOfOrder) {
    Raw& raw = TheRaw();
    cl_command_queue queue = raw.queues[outOfOrder];
    std::vector<int>& host = Host();
    if (outOfOrder == 0) {
        clEnqueueWriteBuffer(queue, raw.big, CL_FALSE, 0, kRoundTripBytes, host.data(), 0, nullptr, nullptr);
        clEnqueueNDRangeKernel(queue, raw.roundTrip, 1, nullptr, &kRoundTripItems, nullptr, 0, nullptr, nullptr);
        clEnqueueReadBuffer(queue, raw.big, CL_TRUE, 0, kRoundTripBytes, host.data(), 0, nullptr, nullptr);
    } else {
        cl_event written = nullptr;
        cl_event ran = nullptr;
        clEnqueueWriteBuffer(queue, raw.big, CL_FALSE, 0, kRoundTripBytes, host.data(), 0, nullptr, &written);
        clEnqueueNDRangeKernel(queue, raw.roundTrip, 1, nullptr, &kRoundTripItems, nullptr, 1, &written, &ran);
        clEnqueueReadBuffer(queue, raw.big, CL_TRUE, 0, kRoundTripBytes, host.data(), 1, &ran, nullptr);
        clReleaseEvent(written);
        clReleaseEvent(ran);
    }
}

// The raw C API over a second context of its own, made after the layer's objects: the control pair of
// the paired mode, which shows how much the placement of a side's buffers alone moves a ratio.
Raw& TheSecondRaw() {
    static Raw raw;
    return raw;
}

void RoundTripSecondRawC(int outOfOrder) {
    Raw& raw = TheSecondRaw();
    Raw& first = TheRaw();
    std::swap(raw.queues, first.queues);
    std::swap(raw.big, first.big);
    std::swap(raw.roundTrip, first.roundTrip);
    RoundTripRawC(outOfOrder);
    std::swap(raw.queues, first.queues);
    std::swap(raw.big, first.big);
    std::swap(raw.roundTrip, first.roundTrip);
}

void RoundTripQox(int outOfOrder) {
    Layer& layer = TheLayer();
    opencl::IDevice* device = layer.devices[outOfOrder];
    std::vector<int>& host = Host();
    device->EnqueueWriteBuffer(*layer.big, false, 0, kRoundTripBytes, host.data());
    device->EnqueueNDRangeKernel(*layer.roundTrip, 1, nullptr, &kRoundTripItems, nullptr);
    device->EnqueueReadBuffer(*layer.big, true, 0, kRoundTripBytes, host.data());
}

void BM_RoundTrip_RawC(benchmark::State& state) {
    const int outOfOrder = static_cast<int>(state.range(0));
    for (auto _ : state) {
        RoundTripRawC(outOfOrder);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kRoundTripBytes);
}

void BM_RoundTrip_Qox(benchmark::State& state) {
    const int outOfOrder = static_cast<int>(state.range(0));
    for (auto _ : state) {
        RoundTripQox(outOfOrder);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kRoundTripBytes);
    Check(rtman::GetRuntimeManagerInstance()->GetPendingException() == nullptr, "a round trip failed");
}

void BM_RoundTrip_Cpp(benchmark::State& state) {
    Bindings& bindings = TheBindings();
    const bool outOfOrder = state.range(0) != 0;
    cl::CommandQueue& queue = bindings.queues[state.range(0)];
    std::vector<int>& host = Host();
    for (auto _ : state) {
        if (!outOfOrder) {
            queue.enqueueWriteBuffer(bindings.big, CL_FALSE, 0, kRoundTripBytes, host.data());
            queue.enqueueNDRangeKernel(bindings.roundTrip, cl::NullRange, cl::NDRange(kRoundTripItems), cl::NullRange);
            queue.enqueueReadBuffer(bindings.big, CL_TRUE, 0, kRoundTripBytes, host.data());
        } else {
            cl::Event written;
            cl::Event ran;
            queue.enqueueWriteBuffer(bindings.big, CL_FALSE, 0, kRoundTripBytes, host.data(), nullptr, &written);
            const std::vector<cl::Event> afterWrite{written};
            queue.enqueueNDRangeKernel(bindings.roundTrip, cl::NullRange, cl::NDRange(kRoundTripItems), cl::NullRange,
                                       &afterWrite, &ran);
            const std::vector<cl::Event> afterRun{ran};
            queue.enqueueReadBuffer(bindings.big, CL_TRUE, 0, kRoundTripBytes, host.data(), &afterRun);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kRoundTripBytes);
}

// Argument 0: in order, 1: out of order. Real time: the work is done on PoCL's threads.
#define QOX_OPENCL_BENCHMARK(name) \
    BENCHMARK(name)->ArgName("outOfOrder")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond)
QOX_OPENCL_BENCHMARK(BM_Launch_RawC);
QOX_OPENCL_BENCHMARK(BM_Launch_Qox);
QOX_OPENCL_BENCHMARK(BM_Launch_Cpp);
QOX_OPENCL_BENCHMARK(BM_RoundTrip_RawC);
QOX_OPENCL_BENCHMARK(BM_RoundTrip_Qox);
QOX_OPENCL_BENCHMARK(BM_RoundTrip_Cpp);

// The framework reads "<executable>.qox.config"; a benchmark brings its own, with OpenCL enabled.
void WriteConfiguration() {
    qox_bench::WriteConfiguration(
        {.useOpenCL = true, .errorLogPath = "/tmp/opencl-bench.log", .application = "opencl-bench"});
}

constexpr int kBlock = 100;

double TimeBlock(void (*roundTrip)(int), int outOfOrder) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) {
        roundTrip(outOfOrder);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Adjacent blocks of a subject and its peer, the first side alternating, so that a slow stretch of a
// disturbed core falls on both sides of a pair. The median and range of the per-pair ratios.
void PairedRatio(const char* what, void (*subject)(int), void (*peer)(int), int outOfOrder, int pairs) {
    TimeBlock(subject, outOfOrder);
    TimeBlock(peer, outOfOrder);
    std::vector<double> ratios;
    for (int pair = 0; pair < pairs; ++pair) {
        double mine = 0;
        double theirs = 0;
        if (pair % 2 == 0) {
            mine = TimeBlock(subject, outOfOrder);
            theirs = TimeBlock(peer, outOfOrder);
        } else {
            theirs = TimeBlock(peer, outOfOrder);
            mine = TimeBlock(subject, outOfOrder);
        }
        ratios.push_back(mine / theirs);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("round trip, %s, %s: median of %d pairs %.4f (range %.4f to %.4f)\n",
                outOfOrder != 0 ? "out of order" : "in order", what, pairs, ratios[ratios.size() / 2], ratios.front(),
                ratios.back());
}

void Paired(int pairs) {
    for (int outOfOrder = 0; outOfOrder < 2; ++outOfOrder) {
        PairedRatio("qox64 / raw C", RoundTripQox, RoundTripRawC, outOfOrder, pairs);
        PairedRatio("control: raw C on a later context / raw C", RoundTripSecondRawC, RoundTripRawC, outOfOrder, pairs);
    }
    Check(rtman::GetRuntimeManagerInstance()->GetPendingException() == nullptr, "a round trip failed");
}

void Instructions(const char* which) {
    const bool qox = std::strncmp(which, "qox", 3) == 0;
    const char* colon = std::strchr(which, ':');
    const int outOfOrder = colon != nullptr && colon[1] == '1' ? 1 : 0;
    void (*roundTrip)(int) = qox ? RoundTripQox : RoundTripRawC;
    TimeBlock(roundTrip, outOfOrder);
    CALLGRIND_TOGGLE_COLLECT;
    TimeBlock(roundTrip, outOfOrder);
    CALLGRIND_TOGGLE_COLLECT;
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
    // Every contender built (and its kernel compiled) before the first measurement.
    TheRaw();
    TheLayer();
    TheSecondRaw();
    if (argc == 2 && std::strncmp(argv[1], "--paired=", 9) == 0) {
        Paired(std::max(1, std::atoi(argv[1] + 9)));
        frwman::StopUsingQOX();
        return 0;
    }
    if (argc == 2 && std::strncmp(argv[1], "--instructions=", 15) == 0) {
        Instructions(argv[1] + 15);
        frwman::StopUsingQOX();
        return 0;
    }
    TheBindings();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    frwman::StopUsingQOX();
    return 0;
}
