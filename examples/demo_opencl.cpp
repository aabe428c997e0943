// The OpenCL layer: a small pipeline of kernels on the first CPU device through an out-of-order
// queue (the device orders the commands that share a buffer), checked on the host; then a program
// with a syntax error, whose compiler log comes with the recorded exception.
#include <qox64/exceptions.h>
#include <qox64/opencl.h>
#include <qox64/owned.h>
#include <qox64/rtman.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_sections.h"

namespace {

bool ReportPending(const char* step) {
    base::Owned<exceptions::IException> pending(rtman::GetRuntimeManagerInstance()->TakePendingException());
    if (!pending) {
        return false;
    }
    std::printf("[opencl] %s failed:\n", step);
    std::fflush(stdout);  // the report goes to the standard error stream
    pending->Show();
    return true;
}

constexpr const char* kPipeline = R"(// y = x * factor - 1 + x, in three kernels
__kernel void scale(__global int* x, int factor) { size_t i = get_global_id(0); x[i] *= factor; }
__kernel void less_one(__global int* x) { size_t i = get_global_id(0); x[i] -= 1; }
__kernel void add(__global int* dst, __global const int* src) { size_t i = get_global_id(0); dst[i] += src[i]; }
)";

constexpr const char* kBroken = "__kernel void broken(__global int* x) { x[0] = ; }\n";

std::string WriteFile(const std::string& directory, const char* name, const char* text) {
    const std::string path = directory + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

void RunPipeline(opencl::IContext& context, const std::string& source) {
    // Every object goes back to the library with its handle, in reverse order of declaration: the
    // kernels before the buffers bound to them, everything before the program and the device.
    base::Owned<opencl::IProgram> program(context.BuildProgram(source.c_str(), nullptr));
    if (!program) {
        ReportPending("building the pipeline");
        return;
    }
    constexpr std::size_t kCount = 8;
    constexpr std::size_t kBytes = kCount * sizeof(int);
    base::Owned<opencl::IDevice> device(context.GetDevice(0, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE));
    base::Owned<opencl::IBuffer> x(context.CreateBuffer(kBytes, CL_MEM_READ_WRITE, nullptr));
    base::Owned<opencl::IBuffer> y(context.CreateBuffer(kBytes, CL_MEM_READ_WRITE, nullptr));
    base::Owned<opencl::IKernel> scale(program->CreateKernel("scale"));
    base::Owned<opencl::IKernel> lessOne(program->CreateKernel("less_one"));
    base::Owned<opencl::IKernel> add(program->CreateKernel("add"));
    if (!ReportPending("setting up the pipeline")) {
        const int factor = 3;
        scale->SetKernelArg(0, *y, opencl::AccessKind::ReadWrite);
        opencl::SetKernelArgValue(*scale, 1, sizeof factor, &factor);
        lessOne->SetKernelArg(0, *y, opencl::AccessKind::ReadWrite);
        add->SetKernelArg(0, *y, opencl::AccessKind::ReadWrite);
        add->SetKernelArg(1, *x, opencl::AccessKind::Read);

        std::vector<int> input(kCount);
        for (std::size_t i = 0; i < kCount; ++i) {
            input[i] = static_cast<int>(i) + 1;
        }
        // Non-blocking writes and kernels: the device makes each wait for what it conflicts with.
        device->EnqueueWriteBuffer(*x, false, 0, kBytes, input.data());
        device->EnqueueWriteBuffer(*y, false, 0, kBytes, input.data());
        device->EnqueueNDRangeKernel(*scale, 1, nullptr, &kCount, nullptr);
        device->EnqueueNDRangeKernel(*lessOne, 1, nullptr, &kCount, nullptr);
        device->EnqueueNDRangeKernel(*add, 1, nullptr, &kCount, nullptr);
        std::vector<int> output(kCount, 0);
        device->EnqueueReadBuffer(*y, true, 0, kBytes, output.data());
        device->Finish();

        if (!ReportPending("running the pipeline")) {
            bool correct = true;
            std::printf("[opencl] x * 3 - 1 + x:");
            for (std::size_t i = 0; i < kCount; ++i) {
                std::printf(" %d", output[i]);
                correct = correct && output[i] == input[i] * 3 - 1 + input[i];
            }
            std::printf("\n[opencl] the pipeline's result is %s\n", correct ? "correct" : "WRONG");
        }
    }
}

}  // namespace

void DemoOpenCL() {
    opencl::IPlatform* first = nullptr;
    unsigned count = 0;
    opencl::CreatePlatformInstances(1, &first, count);
    base::Owned<opencl::IPlatform> platform(first);  // the filled slot is ours from here
    if (!platform) {
        ReportPending("listing the OpenCL platforms");
        return;
    }
    char name[256] = {};
    platform->GetPlatformInfo(CL_PLATFORM_NAME, sizeof name, name, nullptr);
    std::printf("[opencl] %u platform(s); the first is %s\n", count, name);
    base::Owned<opencl::IContext> context(platform->CreateContextFromType(CL_DEVICE_TYPE_CPU));
    platform.reset();  // the context does not need its platform object
    if (!context) {
        ReportPending("creating a CPU context");
        return;
    }
    std::printf("[opencl] a CPU context with %zu device(s)\n", context->GetDeviceCount());

    char pattern[] = "/tmp/qox-demo-opencl-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("[opencl] mkdtemp");
        return;
    }
    const std::string directory = pattern;
    RunPipeline(*context, WriteFile(directory, "pipeline.cl", kPipeline));

    std::printf("[opencl] building a kernel with a syntax error on purpose\n");
    base::Owned<opencl::IProgram> broken(
        context->BuildProgram(WriteFile(directory, "broken.cl", kBroken).c_str(), nullptr));
    ReportPending("building the broken kernel");

    std::filesystem::remove_all(directory);
}
