// A fake OpenCL library: one platform with one device, buffers in host memory, commands that complete
// at once. QOX_FAKE_OPENCL_MODE picks a failure that a real driver does not give on demand:
//   noplatform     clGetPlatformIDs returns -1001, the loader's status when no platform is installed
//   contexterror   clCreateContextFromType reports an error through the notification, on a thread of
//                  its own, and still creates the context
//   abnormal       every command ends with CL_OUT_OF_RESOURCES
//   callbackfails  clSetEventCallback returns CL_INVALID_EVENT, a status outside the layer's table
//   releasefails   clReleaseMemObject returns CL_INVALID_MEM_OBJECT (and frees the object anyway)
//   buildfails     clBuildProgram fails and the device reports a build error with a short log
// clCreateKernelsInProgram is left out, so that its lookup fails. Completion notifications run at
// once, inside clSetEventCallback, as OpenCL allows for a command already complete. Objects are
// reference counted and freed at zero, so that a sanitizer sees a release too many, and counted, so
// that a test sees one too few (qox_fake_live_objects).
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Object {
    std::atomic<int> references{1};
    std::vector<char> memory;
};

std::string Mode() {
    const char* mode = std::getenv("QOX_FAKE_OPENCL_MODE");
    return mode != nullptr ? mode : "";
}

std::atomic<int> s_live{0};
int s_platformTag;
int s_deviceTag;

template <typename Handle>
Handle NewObject(std::size_t size = 0) {
    auto* object = new Object;
    object->memory.resize(size);
    s_live.fetch_add(1);
    return reinterpret_cast<Handle>(object);
}

template <typename Handle>
cl_int Retain(Handle handle) {
    if (handle == nullptr) {
        return CL_INVALID_VALUE;
    }
    reinterpret_cast<Object*>(handle)->references.fetch_add(1);
    return CL_SUCCESS;
}

template <typename Handle>
cl_int Drop(Handle handle) {
    if (handle == nullptr) {
        return CL_INVALID_VALUE;
    }
    auto* object = reinterpret_cast<Object*>(handle);
    if (object->references.fetch_sub(1) == 1) {
        delete object;
        s_live.fetch_sub(1);
    }
    return CL_SUCCESS;
}

cl_int Complete(cl_event* event) {
    if (event != nullptr) {
        *event = NewObject<cl_event>();
    }
    return CL_SUCCESS;
}

}  // namespace

#define QOX_FAKE extern "C" __attribute__((visibility("default")))

// The objects made and not yet freed.
QOX_FAKE int qox_fake_live_objects() { return s_live.load(); }

QOX_FAKE cl_int clGetPlatformIDs(cl_uint numEntries, cl_platform_id* platforms, cl_uint* numPlatforms) {
    if (Mode() == "noplatform") {
        return -1001;
    }
    if (platforms != nullptr && numEntries > 0) {
        platforms[0] = reinterpret_cast<cl_platform_id>(&s_platformTag);
    }
    if (numPlatforms != nullptr) {
        *numPlatforms = 1;
    }
    return CL_SUCCESS;
}

QOX_FAKE cl_int clGetPlatformInfo(cl_platform_id, cl_platform_info, size_t valueSize, void* value, size_t* sizeRet) {
    static const char kName[] = "Fake OpenCL";
    if (value != nullptr && valueSize >= sizeof kName) {
        std::memcpy(value, kName, sizeof kName);
    }
    if (sizeRet != nullptr) {
        *sizeRet = sizeof kName;
    }
    return CL_SUCCESS;
}

QOX_FAKE cl_context clCreateContextFromType(const cl_context_properties*, cl_device_type,
                                            void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*),
                                            void* userData, cl_int* status) {
    if (Mode() == "contexterror" && notify != nullptr) {
        std::thread driver([&] { notify("fake: a context error reported on a driver thread", nullptr, 0, userData); });
        driver.join();
    }
    *status = CL_SUCCESS;
    return NewObject<cl_context>();
}

QOX_FAKE cl_int clGetContextInfo(cl_context, cl_context_info param, size_t valueSize, void* value, size_t*) {
    if (param == CL_CONTEXT_NUM_DEVICES && valueSize == sizeof(cl_uint)) {
        *static_cast<cl_uint*>(value) = 1;
        return CL_SUCCESS;
    }
    if (param == CL_CONTEXT_DEVICES && valueSize == sizeof(cl_device_id)) {
        *static_cast<cl_device_id*>(value) = reinterpret_cast<cl_device_id>(&s_deviceTag);
        return CL_SUCCESS;
    }
    return CL_INVALID_VALUE;
}

QOX_FAKE cl_int clRetainContext(cl_context context) { return Retain(context); }
QOX_FAKE cl_int clReleaseContext(cl_context context) { return Drop(context); }

QOX_FAKE cl_command_queue clCreateCommandQueue(cl_context, cl_device_id, cl_command_queue_properties, cl_int* status) {
    *status = CL_SUCCESS;
    return NewObject<cl_command_queue>();
}
QOX_FAKE cl_int clReleaseCommandQueue(cl_command_queue queue) { return Drop(queue); }
QOX_FAKE cl_int clFlush(cl_command_queue) { return CL_SUCCESS; }
QOX_FAKE cl_int clFinish(cl_command_queue) { return CL_SUCCESS; }
QOX_FAKE cl_int clGetDeviceInfo(cl_device_id, cl_device_info, size_t, void*, size_t*) { return CL_INVALID_VALUE; }

QOX_FAKE cl_mem clCreateBuffer(cl_context, cl_mem_flags, size_t size, void*, cl_int* status) {
    *status = CL_SUCCESS;
    return NewObject<cl_mem>(size);
}
QOX_FAKE cl_mem clCreateSubBuffer(cl_mem, cl_mem_flags, cl_buffer_create_type, const void*, cl_int* status) {
    *status = CL_MISALIGNED_SUB_BUFFER_OFFSET;
    return nullptr;
}
QOX_FAKE cl_int clReleaseMemObject(cl_mem memory) {
    const cl_int status = Drop(memory);
    return Mode() == "releasefails" ? CL_INVALID_MEM_OBJECT : status;
}

QOX_FAKE cl_int clEnqueueReadBuffer(cl_command_queue, cl_mem memory, cl_bool, size_t offset, size_t size, void* host,
                                    cl_uint, const cl_event*, cl_event* event) {
    std::memcpy(host, reinterpret_cast<Object*>(memory)->memory.data() + offset, size);
    return Complete(event);
}
QOX_FAKE cl_int clEnqueueWriteBuffer(cl_command_queue, cl_mem memory, cl_bool, size_t offset, size_t size,
                                     const void* host, cl_uint, const cl_event*, cl_event* event) {
    std::memcpy(reinterpret_cast<Object*>(memory)->memory.data() + offset, host, size);
    return Complete(event);
}
QOX_FAKE cl_int clEnqueueNDRangeKernel(cl_command_queue, cl_kernel, cl_uint, const size_t*, const size_t*,
                                       const size_t*, cl_uint, const cl_event*, cl_event* event) {
    return Complete(event);
}

QOX_FAKE cl_int clSetEventCallback(cl_event event, cl_int, void(CL_CALLBACK* notify)(cl_event, cl_int, void*),
                                   void* userData) {
    const std::string mode = Mode();
    if (mode == "callbackfails") {
        return CL_INVALID_EVENT;
    }
    notify(event, mode == "abnormal" ? CL_OUT_OF_RESOURCES : CL_COMPLETE, userData);
    return CL_SUCCESS;
}
QOX_FAKE cl_int clWaitForEvents(cl_uint, const cl_event*) {
    return Mode() == "abnormal" ? CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST : CL_SUCCESS;
}
QOX_FAKE cl_int clRetainEvent(cl_event event) { return Retain(event); }
QOX_FAKE cl_int clReleaseEvent(cl_event event) { return Drop(event); }

QOX_FAKE cl_program clCreateProgramWithSource(cl_context, cl_uint, const char**, const size_t*, cl_int* status) {
    *status = CL_SUCCESS;
    return NewObject<cl_program>();
}
QOX_FAKE cl_int clBuildProgram(cl_program, cl_uint, const cl_device_id*, const char*,
                               void(CL_CALLBACK*)(cl_program, void*), void*) {
    return Mode() == "buildfails" ? CL_BUILD_PROGRAM_FAILURE : CL_SUCCESS;
}
QOX_FAKE cl_int clGetProgramBuildInfo(cl_program, cl_device_id, cl_program_build_info param, size_t valueSize,
                                      void* value, size_t* sizeRet) {
    static const char kLog[] = "fake build log: error on line 1";
    if (param == CL_PROGRAM_BUILD_STATUS && valueSize == sizeof(cl_build_status)) {
        *static_cast<cl_build_status*>(value) = Mode() == "buildfails" ? CL_BUILD_ERROR : CL_BUILD_SUCCESS;
        return CL_SUCCESS;
    }
    if (param == CL_PROGRAM_BUILD_LOG) {
        if (sizeRet != nullptr) {
            *sizeRet = sizeof kLog;
        }
        if (value == nullptr) {
            return CL_SUCCESS;
        }
        if (valueSize < sizeof kLog) {
            return CL_INVALID_VALUE;
        }
        std::memcpy(value, kLog, sizeof kLog);
        return CL_SUCCESS;
    }
    return CL_INVALID_VALUE;
}
QOX_FAKE cl_int clReleaseProgram(cl_program program) { return Drop(program); }

QOX_FAKE cl_kernel clCreateKernel(cl_program, const char*, cl_int* status) {
    *status = CL_SUCCESS;
    return NewObject<cl_kernel>();
}
QOX_FAKE cl_int clSetKernelArg(cl_kernel, cl_uint, size_t, const void*) { return CL_SUCCESS; }
QOX_FAKE cl_int clReleaseKernel(cl_kernel kernel) { return Drop(kernel); }
