// A fake OpenCL library: one platform with one device, buffers in host memory. The mode (the
// environment variable QOX_FAKE_OPENCL_MODE, or qox_fake_set_mode in a test that loaded the library)
// picks a behaviour that a real driver does not give on demand:
//   noplatform     clGetPlatformIDs returns -1001, the loader's status when no platform is installed
//   contexterror   clCreateContextFromType reports an error through the notification, on a thread of
//                  its own, and still creates the context
//   abnormal       every command ends with CL_OUT_OF_RESOURCES
//   callbackfails  clSetEventCallback returns CL_INVALID_EVENT, a status outside the layer's table
//   releasefails   clReleaseMemObject returns CL_INVALID_MEM_OBJECT (and frees the object anyway)
//   buildfails     clBuildProgram fails and the device reports a build error with a short log
//   nocallback     clSetEventCallback succeeds and never calls the notification
//   callbacktwice  clSetEventCallback calls the notification twice
//   nullsuccess    clCreateBuffer and clCreateKernel return null with CL_SUCCESS
//   deferred       commands run only when the caller waits (clWaitForEvents, clFinish, a blocking
//                  transfer, the queue's release), in the order enqueued; their notifications then
//                  run on the waiting thread
// Otherwise commands complete at once, and notifications run inside clSetEventCallback, as OpenCL
// allows for a command already complete. clCreateKernelsInProgram is left out, so that its lookup
// fails. Objects are reference counted, freed at zero and kept in a registry: a release of a handle
// that is not live is refused with CL_INVALID_VALUE and counted (qox_fake_bad_releases), and a test
// sees one release too few in qox_fake_live_objects. The fake's own allocations may fail (a test's
// failing operator new): it then returns CL_OUT_OF_HOST_MEMORY, as a driver does, and never throws.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using Notify = void(CL_CALLBACK*)(cl_event, cl_int, void*);

struct Object {
    int references = 1;
    std::vector<char> memory;
    // Events in deferred mode: the command's work, whether it ran, and the notifications waiting.
    std::function<void()> action;
    bool complete = true;
    std::vector<std::pair<Notify, void*>> notifications;
};

// Guards the registry, the reference counts and the deferred queue. Recursive: a notification that
// the fake calls may call back into it.
std::recursive_mutex s_mutex;
std::unordered_set<Object*> s_live;
std::vector<Object*> s_deferred;
std::atomic<int> s_badReleases{0};
char s_mode[64] = "";
bool s_modeSet = false;
int s_platformTag;
int s_deviceTag;

std::string Mode() {
    {
        const std::lock_guard<std::recursive_mutex> lock(s_mutex);
        if (s_modeSet) {
            return s_mode;
        }
    }
    const char* mode = std::getenv("QOX_FAKE_OPENCL_MODE");
    return mode != nullptr ? mode : "";
}

bool Is(const char* mode) {
    try {
        return Mode() == mode;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

template <typename Handle>
Handle NewObject(std::size_t size = 0) {
    auto* object = new Object;
    try {
        object->memory.resize(size);
        const std::lock_guard<std::recursive_mutex> lock(s_mutex);
        s_live.insert(object);
    } catch (...) {
        delete object;
        throw;
    }
    return reinterpret_cast<Handle>(object);
}

Object* Live(const void* handle) {
    const std::lock_guard<std::recursive_mutex> lock(s_mutex);
    auto* object = static_cast<Object*>(const_cast<void*>(handle));
    return s_live.count(object) != 0 ? object : nullptr;
}

template <typename Handle>
cl_int Retain(Handle handle) {
    const std::lock_guard<std::recursive_mutex> lock(s_mutex);
    Object* object = Live(handle);
    if (object == nullptr) {
        return CL_INVALID_VALUE;
    }
    ++object->references;
    return CL_SUCCESS;
}

template <typename Handle>
cl_int Drop(Handle handle) {
    Object* freed = nullptr;
    {
        const std::lock_guard<std::recursive_mutex> lock(s_mutex);
        Object* object = Live(handle);
        if (object == nullptr) {
            s_badReleases.fetch_add(1);
            return CL_INVALID_VALUE;
        }
        if (--object->references == 0) {
            s_live.erase(object);
            freed = object;
        }
    }
    delete freed;
    return CL_SUCCESS;
}

cl_int CommandStatus() { return Is("abnormal") ? CL_OUT_OF_RESOURCES : CL_COMPLETE; }

// Runs the deferred commands in order, each one's notifications after its work, outside the lock (a
// notification takes the caller's own locks, which another thread may hold while it calls in here).
void RunDeferred() {
    for (;;) {
        Object* event = nullptr;
        {
            const std::lock_guard<std::recursive_mutex> lock(s_mutex);
            if (s_deferred.empty()) {
                return;
            }
            event = s_deferred.front();
            s_deferred.erase(s_deferred.begin());
        }
        event->action();
        std::vector<std::pair<Notify, void*>> notifications;
        {
            const std::lock_guard<std::recursive_mutex> lock(s_mutex);
            event->action = nullptr;
            event->complete = true;
            notifications.swap(event->notifications);
        }
        for (const auto& [notify, userData] : notifications) {
            notify(reinterpret_cast<cl_event>(event), CommandStatus(), userData);
        }
        Drop(event);
    }
}

// A command: done at once, or in deferred mode kept (with a reference of the queue's) until a wait.
// The event goes to the caller when asked for; a blocking command has run when this returns.
cl_int Command(bool blocking, cl_event* eventOut, std::function<void()> action) {
    if (!Is("deferred")) {
        action();
        if (eventOut != nullptr) {
            *eventOut = NewObject<cl_event>();
        }
        return CL_SUCCESS;
    }
    {
        const std::lock_guard<std::recursive_mutex> lock(s_mutex);
        s_deferred.reserve(s_deferred.size() + 1);
        auto* event = NewObject<Object*>();
        event->complete = false;
        event->action = std::move(action);
        s_deferred.push_back(event);
        if (eventOut != nullptr) {
            ++event->references;
            *eventOut = reinterpret_cast<cl_event>(event);
        }
    }
    if (blocking) {
        RunDeferred();
    }
    return CL_SUCCESS;
}

// Runs a call whose own allocations may fail: the caller then gets CL_OUT_OF_HOST_MEMORY.
template <typename Call>
cl_int Status(Call&& call) noexcept {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return CL_OUT_OF_HOST_MEMORY;
    }
}

template <typename Handle, typename Call>
Handle Creating(cl_int* status, Call&& call) noexcept {
    try {
        Handle handle = call();
        *status = CL_SUCCESS;
        return handle;
    } catch (const std::bad_alloc&) {
        *status = CL_OUT_OF_HOST_MEMORY;
        return nullptr;
    }
}

}  // namespace

#define QOX_FAKE extern "C" __attribute__((visibility("default")))

// The objects made and not yet freed; the releases refused because the handle was not live.
QOX_FAKE int qox_fake_live_objects() {
    const std::lock_guard<std::recursive_mutex> lock(s_mutex);
    return static_cast<int>(s_live.size());
}
QOX_FAKE int qox_fake_bad_releases() { return s_badReleases.load(); }

// Sets the mode for the calls from now on (null: back to the environment variable).
QOX_FAKE void qox_fake_set_mode(const char* mode) {
    const std::lock_guard<std::recursive_mutex> lock(s_mutex);
    s_modeSet = mode != nullptr;
    std::snprintf(s_mode, sizeof s_mode, "%s", mode != nullptr ? mode : "");
}

QOX_FAKE cl_int clGetPlatformIDs(cl_uint numEntries, cl_platform_id* platforms, cl_uint* numPlatforms) {
    if (Is("noplatform")) {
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
    if (Is("contexterror") && notify != nullptr) {
        std::thread driver([&] { notify("fake: a context error reported on a driver thread", nullptr, 0, userData); });
        driver.join();
    }
    return Creating<cl_context>(status, [] { return NewObject<cl_context>(); });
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
    return Creating<cl_command_queue>(status, [] { return NewObject<cl_command_queue>(); });
}
QOX_FAKE cl_int clReleaseCommandQueue(cl_command_queue queue) {
    RunDeferred();
    return Drop(queue);
}
QOX_FAKE cl_int clFlush(cl_command_queue) { return CL_SUCCESS; }
QOX_FAKE cl_int clFinish(cl_command_queue) {
    RunDeferred();
    return CL_SUCCESS;
}
QOX_FAKE cl_int clGetDeviceInfo(cl_device_id, cl_device_info, size_t, void*, size_t*) { return CL_INVALID_VALUE; }

QOX_FAKE cl_mem clCreateBuffer(cl_context, cl_mem_flags, size_t size, void*, cl_int* status) {
    if (Is("nullsuccess")) {
        *status = CL_SUCCESS;
        return nullptr;
    }
    return Creating<cl_mem>(status, [size] { return NewObject<cl_mem>(size); });
}
QOX_FAKE cl_mem clCreateSubBuffer(cl_mem, cl_mem_flags, cl_buffer_create_type, const void*, cl_int* status) {
    *status = CL_MISALIGNED_SUB_BUFFER_OFFSET;
    return nullptr;
}
QOX_FAKE cl_int clReleaseMemObject(cl_mem memory) {
    const cl_int status = Drop(memory);
    return Is("releasefails") ? CL_INVALID_MEM_OBJECT : status;
}

QOX_FAKE cl_int clEnqueueReadBuffer(cl_command_queue, cl_mem memory, cl_bool blocking, size_t offset, size_t size,
                                    void* host, cl_uint, const cl_event*, cl_event* event) {
    return Status([&] {
        const char* from = reinterpret_cast<Object*>(memory)->memory.data() + offset;
        return Command(blocking != CL_FALSE, event, [=] { std::memcpy(host, from, size); });
    });
}
QOX_FAKE cl_int clEnqueueWriteBuffer(cl_command_queue, cl_mem memory, cl_bool blocking, size_t offset, size_t size,
                                     const void* host, cl_uint, const cl_event*, cl_event* event) {
    return Status([&] {
        char* to = reinterpret_cast<Object*>(memory)->memory.data() + offset;
        return Command(blocking != CL_FALSE, event, [=] { std::memcpy(to, host, size); });
    });
}
QOX_FAKE cl_int clEnqueueNDRangeKernel(cl_command_queue, cl_kernel, cl_uint, const size_t*, const size_t*,
                                       const size_t*, cl_uint, const cl_event*, cl_event* event) {
    return Status([&] { return Command(false, event, [] {}); });
}

QOX_FAKE cl_int clSetEventCallback(cl_event event, cl_int, Notify notify, void* userData) {
    if (Is("callbackfails")) {
        return CL_INVALID_EVENT;
    }
    if (Is("nocallback")) {
        return CL_SUCCESS;
    }
    {
        const std::lock_guard<std::recursive_mutex> lock(s_mutex);
        Object* object = Live(event);
        if (object == nullptr) {
            return CL_INVALID_EVENT;
        }
        if (!object->complete) {
            return Status([&] {
                object->notifications.emplace_back(notify, userData);
                return CL_SUCCESS;
            });
        }
    }
    notify(event, CommandStatus(), userData);
    if (Is("callbacktwice")) {
        notify(event, CommandStatus(), userData);
    }
    return CL_SUCCESS;
}
QOX_FAKE cl_int clWaitForEvents(cl_uint, const cl_event*) {
    RunDeferred();
    return Is("abnormal") ? CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST : CL_SUCCESS;
}
QOX_FAKE cl_int clRetainEvent(cl_event event) { return Retain(event); }
QOX_FAKE cl_int clReleaseEvent(cl_event event) { return Drop(event); }

QOX_FAKE cl_program clCreateProgramWithSource(cl_context, cl_uint, const char**, const size_t*, cl_int* status) {
    return Creating<cl_program>(status, [] { return NewObject<cl_program>(); });
}
QOX_FAKE cl_int clBuildProgram(cl_program, cl_uint, const cl_device_id*, const char*,
                               void(CL_CALLBACK*)(cl_program, void*), void*) {
    return Is("buildfails") ? CL_BUILD_PROGRAM_FAILURE : CL_SUCCESS;
}
QOX_FAKE cl_int clGetProgramBuildInfo(cl_program, cl_device_id, cl_program_build_info param, size_t valueSize,
                                      void* value, size_t* sizeRet) {
    static const char kLog[] = "fake build log: error on line 1";
    if (param == CL_PROGRAM_BUILD_STATUS && valueSize == sizeof(cl_build_status)) {
        *static_cast<cl_build_status*>(value) = Is("buildfails") ? CL_BUILD_ERROR : CL_BUILD_SUCCESS;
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
    if (Is("nullsuccess")) {
        *status = CL_SUCCESS;
        return nullptr;
    }
    return Creating<cl_kernel>(status, [] { return NewObject<cl_kernel>(); });
}
QOX_FAKE cl_int clSetKernelArg(cl_kernel, cl_uint, size_t, const void*) { return CL_SUCCESS; }
QOX_FAKE cl_int clReleaseKernel(cl_kernel kernel) { return Drop(kernel); }
