// Client scenarios of the OpenCL layer: the cases that need a process of their own, because the
// OpenCL library is chosen once per process (the fake library of the tests through
// QOX_OPENCL_LIBRARY) or because they need a configuration of their own (small limits).
//
// Each scenario prints "section=<name>", "<name>.pending=<n>" and the pending exceptions of the
// thread, oldest first, after each step that the tests check; besides, a few "<key>=<value>" lines.
#include <dlfcn.h>

#include <string>

#include "frwman.h"
#include "frwman_dependencies.h"
#include "opencl.h"
#include "opencl_internal.h"
#include "qox_client.h"

namespace {

using qox_client::PrintAndDropPending;

// The OpenCL library stays mapped after the framework frees it at exit, so that a leak report names
// the loader or the driver instead of an unloaded module. Only the OpenCL scenarios do this: the
// others check which libraries the framework itself maps.
void KeepOpenCLMapped() {
    dlopen(frwman::Dependencies::GetOpenCLLibraryName().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

opencl::IContext* FirstContext(cl_device_type type) {
    opencl::IPlatform* platform = nullptr;
    unsigned count = 0;
    opencl::CreatePlatformInstances(1, &platform, count);
    qox_client::PrintValue("platforms", std::to_string(count));
    PrintAndDropPending("platforms");
    if (platform == nullptr) {
        return nullptr;
    }
    opencl::IContext* context = platform->CreateContextFromType(type);
    platform->Release();
    PrintAndDropPending("context");
    return context;
}

}  // namespace

// The whole layer once over the library that QOX_OPENCL_LIBRARY names (the fake one of the tests):
// args[0] is a source file for BuildProgram.
QOX_CLIENT_SCENARIO(OpenCLWalk, "opencl-walk") {
    KeepOpenCLMapped();
    if (frwman::StartUsingQOX()) {
        return 1;
    }
    opencl::IContext* context = FirstContext(CL_DEVICE_TYPE_ALL);
    if (context != nullptr) {
        opencl::IDevice* device = context->GetDevice(0, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE);
        opencl::IBuffer* buffer = context->CreateBuffer(64, CL_MEM_READ_WRITE, nullptr);
        PrintAndDropPending("device");

        if (device != nullptr && buffer != nullptr) {
            char data[64] = "through the fake library";
            char back[64] = {};
            device->EnqueueWriteBuffer(*buffer, false, 0, sizeof data, data);
            device->EnqueueReadBuffer(*buffer, true, 0, sizeof back, back);
            qox_client::PrintValue("read", back);
            qox_client::PrintValue("records",
                                   std::to_string(static_cast<opencl::Device*>(device)->GetTracker().GetRecordCount()));
            PrintAndDropPending("transfer");

            opencl::IProgram* program = context->BuildProgram(args.at(0).c_str(), nullptr);
            opencl::IKernel* kernel = program != nullptr ? program->CreateKernel("k") : nullptr;
            PrintAndDropPending("program");
            if (kernel != nullptr) {
                kernel->SetKernelArg(0, *buffer, opencl::AccessKind::ReadWrite);
                const std::size_t size = 1;
                device->EnqueueNDRangeKernel(*kernel, 1, nullptr, &size, nullptr);
                qox_client::PrintValue(
                    "records", std::to_string(static_cast<opencl::Device*>(device)->GetTracker().GetRecordCount()));
                PrintAndDropPending("kernel");
                kernel->Release();
            }
            if (program != nullptr) {
                // Twice: a failed lookup is not kept, so the second call looks again and records again.
                unsigned kernels = 77;
                program->CreateKernelsInProgram(0, nullptr, kernels);
                program->CreateKernelsInProgram(0, nullptr, kernels);
                qox_client::PrintValue("kernels", std::to_string(kernels));
                PrintAndDropPending("kernels");
                program->Release();
            }
        }
        if (buffer != nullptr) {
            buffer->Release();
        }
        if (device != nullptr) {
            device->Release();
        }
        context->Release();
        PrintAndDropPending("release");
    }
    // What the fake library still holds: every handle the layer was given must have gone back.
    if (void* fake = dlopen(frwman::Dependencies::GetOpenCLLibraryName().c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        if (auto* live = reinterpret_cast<int (*)()>(dlsym(fake, "qox_fake_live_objects"))) {
            qox_client::PrintValue("live", std::to_string(live()));
        }
        dlclose(fake);
    }
    frwman::StopUsingQOX();
    return 0;
}

// Builds args[0] for the CPU devices of the first platform (PoCL here) under the client's own
// configuration, and prints what was recorded.
QOX_CLIENT_SCENARIO(OpenCLBuild, "opencl-build") {
    KeepOpenCLMapped();
    if (frwman::StartUsingQOX()) {
        return 1;
    }
    if (opencl::IContext* context = FirstContext(CL_DEVICE_TYPE_CPU)) {
        opencl::IProgram* program = context->BuildProgram(args.at(0).c_str(), nullptr);
        qox_client::PrintValue("program", program != nullptr ? "object" : "null");
        PrintAndDropPending("build");
        if (program != nullptr) {
            program->Release();
        }
        context->Release();
    }
    frwman::StopUsingQOX();
    return 0;
}
