// What the OpenCL tests share: a repeatable PoCL (its thread count fixed and a cache of the build's
// own), the configuration with OpenCL enabled, and a fixture with a CPU context.
#pragma once

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exceptions.h"
#include "frwman.h"
#include "frwman_dependencies.h"
#include "opencl.h"
#include "opencl_internal.h"
#include "qox_test_support.h"
#include "rtman.h"
#include "thread_state.h"
#include "watchdog.h"
#include "width.h"

namespace opencl_test {

// Set before PoCL is loaded (at static initialisation of the one test file that includes this), so
// that every run uses the same thread count
// and never the user's kernel cache.
// The OpenCL library stays mapped after the framework frees it at exit, so that a leak report names
// the loader or the driver instead of an unloaded module.
[[maybe_unused]] static const bool kPoclEnvironment = [] {
    setenv("POCL_MAX_PTHREAD_COUNT", "2", 1);
    setenv("POCL_CACHE_DIR", QOX_POCL_CACHE_DIR, 1);
    dlopen(frwman::Dependencies::GetOpenCLLibraryName().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return true;
}();

// The 32-bit build finds no OpenCL platform on Debian 12: the i386 PoCL needs clang-15:i386, which
// cannot be installed beside the clang-15 of the 64-bit PoCL. There the cases that need a device
// skip (QOX_SKIP_WITHOUT_OPENCL_PLATFORM); the 64-bit build requires PoCL and never skips.
inline bool WithoutPlatformInThisWidth() {
    if (width::kWide) {
        return false;
    }
    using GetPlatformIds = cl_int (*)(cl_uint, cl_platform_id*, cl_uint*);
    void* library = dlopen(frwman::Dependencies::GetOpenCLLibraryName().c_str(), RTLD_NOW | RTLD_LOCAL);
    auto* getPlatformIds =
        library != nullptr ? reinterpret_cast<GetPlatformIds>(dlsym(library, "clGetPlatformIDs")) : nullptr;
    cl_uint count = 0;
    return getPlatformIds == nullptr || getPlatformIds(0, nullptr, &count) != CL_SUCCESS || count == 0;
}
#define QOX_SKIP_WITHOUT_OPENCL_PLATFORM()                     \
    if (::opencl_test::WithoutPlatformInThisWidth()) {         \
        GTEST_SKIP() << "no 32-bit OpenCL platform installed"; \
    }

// The environment that a client program needs for the same PoCL.
inline std::vector<std::string> PoclEnvironment() {
    return {"POCL_MAX_PTHREAD_COUNT=2", std::string("POCL_CACHE_DIR=") + QOX_POCL_CACHE_DIR};
}

using qox_test::Watchdog;

inline qox_test::ConfigBuilder OpenCLConfig() {
    qox_test::ConfigBuilder builder;
    builder.Value("opencl.useOpenCL", "true").Value("opencl.maxSourceCodeLineLength", "256");
    return builder;
}

// The calling thread's pending exceptions, oldest first, still owned by the runtime manager.
inline std::vector<const exceptions::IException*> Pending() {
    if (frwman::tlsPendingExceptions == nullptr) {
        return {};
    }
    return {frwman::tlsPendingExceptions->begin(), frwman::tlsPendingExceptions->end()};
}

inline void DropPending() {
    if (exceptions::IException* first = rtman::GetRuntimeManagerInstance()->TakePendingException()) {
        first->Release();
    }
}

constexpr const char* kKernels = R"(// line comments and preprocessor lines end at their line feed
#define TWICE(v) ((v) * 2)
__kernel void twice(__global int* x) { size_t i = get_global_id(0); x[i] = TWICE(x[i]); }
__kernel void less_one(__global int* x) { size_t i = get_global_id(0); x[i] -= 1; }
__kernel void add(__global int* dst, __global const int* src) { size_t i = get_global_id(0); dst[i] += src[i]; }
__kernel void copy(__global int* dst, __global const int* src) { size_t i = get_global_id(0); dst[i] = src[i]; }
__kernel void scale(__global int* x, int factor) { size_t i = get_global_id(0); x[i] *= factor; }
)";

// A started thread with a context of the CPU devices and a program of kKernels.
class OpenCLFixture : public ::testing::Test {
protected:
    void SetUp() override {
        QOX_SKIP_WITHOUT_OPENCL_PLATFORM();
        ASSERT_FALSE(frwman::StartUsingQOX());
        opencl::IPlatform* platform = nullptr;
        unsigned count = 0;
        opencl::CreatePlatformInstances(1, &platform, count);
        ASSERT_NE(platform, nullptr);
        m_context = platform->CreateContextFromType(CL_DEVICE_TYPE_CPU);
        platform->Release();
        ASSERT_NE(m_context, nullptr);
        ASSERT_GE(m_context->GetDeviceCount(), 1u);
        ASSERT_THAT(Pending(), ::testing::IsEmpty());
    }
    void TearDown() override {
        if (IsSkipped()) {
            return;
        }
        for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
            (*it)->Release();
        }
        if (m_context != nullptr) {
            m_context->Release();
        }
        DropPending();
        frwman::StopUsingQOX();
    }

    // Released at the end of the case, last made first.
    template <typename T>
    T* Keep(T* object) {
        if (object != nullptr) {
            m_objects.push_back(object);
        }
        return object;
    }

    opencl::IProgram* Build(const std::string& source, const char* options = nullptr) {
        return Keep(m_context->BuildProgram(m_dir.Write("kernels.cl", source).c_str(), options));
    }
    opencl::IDevice* Device(bool outOfOrder) {
        return Keep(m_context->GetDevice(0, outOfOrder ? CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE : 0));
    }
    opencl::IBuffer* Buffer(std::size_t size) {
        return Keep(m_context->CreateBuffer(size, CL_MEM_READ_WRITE, nullptr));
    }

    qox_test::TempDir m_dir;
    opencl::IContext* m_context = nullptr;
    std::vector<base::IFrameworkObject*> m_objects;
};

}  // namespace opencl_test
