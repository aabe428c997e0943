// Internals of the OpenCL access layer shared with the tests: the implementation classes, the
// entry-point lookup, the status check and the command tracker.
#ifndef QOX64_OPENCL_INTERNAL_H
#define QOX64_OPENCL_INTERNAL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base.h"
#include "exceptions.h"
#include "exceptions_internal.h"
#include "frwman_dependencies.h"
#include "opencl.h"

namespace opencl {

// The address of an OpenCL entry point, cast to its real type by the caller.
using EntryPointAddress = void (*)();

// Looks the OpenCL entry point `name` up in the OpenCL library (loading the optional libraries on
// the first call in the process; that failure is thrown as exceptions::IException*). A missing entry
// point, or OpenCL not enabled, records "Could not load a function (see details) from the OpenCL
// DLL." (FatalError, details the name and the reason, inner exception with the loader's diagnostic)
// and returns null. Any thread. Defined with the loader (frwman_dependencies.cpp), beside the SQLite
// layer's importer.
EntryPointAddress ImportFromOpenCL(const char* name);

// The fixed English text of an OpenCL status, or null for a status outside the table. The table is a
// constant: looking a status up cannot fail, also under memory pressure.
const char* GetErrorText(cl_int status) noexcept;

// False when status is CL_SUCCESS. Otherwise records the status's text (CriticalError), or
// "Unexpected return from an OpenCL API call." (FatalError) for a status outside the table, with the
// site, details and inner exception (whose ownership passes to the recorded exception), and returns
// true.
bool RaiseIfError(cl_int status, const exceptions::SourceSite& site, const char* details,
                  exceptions::IException* inner);

// The notification given to clCreateContextFromType: records the implementation's text (Error) on
// whichever thread it runs, starting the framework there for the duration when needed.
void CL_CALLBACK ContextCreationErrCallback(const char* errInfo, const void* privateInfo, std::size_t privateInfoSize,
                                            void* userData);

// The completion notification of tracked commands; userData is the device. Counted once per event:
// a second call for an event whose records are gone does nothing.
void CL_CALLBACK CallbackBlockerCmdCompleted(cl_event event, cl_int eventStatus, void* userData);

// "Memory allocation failed.", recorded (CriticalError) when the layer's own memory runs out.
inline constexpr const char* kMemoryFailure = "Memory allocation failed.";

// Every OpenCL call of the layer goes through one seam (below): the entry point is resolved by name
// on first use and kept (frwman::LazyEntryPoint), and its status checked with RaiseIfError.
inline constexpr char kSourceFile[] = "opencl.cpp";
using Site = exceptions::SiteIn<kSourceFile>;

// One OpenCL entry point with the details of its call's failures ("OpenCL API: <name>").
template <typename Fn>
class EntryPoint : public frwman::LazyEntryPoint<Fn, ImportFromOpenCL> {
public:
    constexpr EntryPoint(const char* name, const char* details) noexcept
        : frwman::LazyEntryPoint<Fn, ImportFromOpenCL>(name), m_details(details) {}

    const char* Details() const noexcept { return m_details; }

private:
    const char* m_details;
};

// Constant-initialised, one per process, shared by the layer's files.
#define QOX_OPENCL_ENTRY_POINT(function)                                                        \
    inline EntryPoint<std::remove_pointer_t<decltype(&::function)>> function##_entry(#function, \
                                                                                     "OpenCL API: " #function)

QOX_OPENCL_ENTRY_POINT(clGetPlatformIDs);
QOX_OPENCL_ENTRY_POINT(clGetPlatformInfo);
QOX_OPENCL_ENTRY_POINT(clCreateContextFromType);
QOX_OPENCL_ENTRY_POINT(clGetContextInfo);
QOX_OPENCL_ENTRY_POINT(clReleaseContext);
QOX_OPENCL_ENTRY_POINT(clRetainContext);
QOX_OPENCL_ENTRY_POINT(clCreateProgramWithSource);
QOX_OPENCL_ENTRY_POINT(clBuildProgram);
QOX_OPENCL_ENTRY_POINT(clGetProgramBuildInfo);
QOX_OPENCL_ENTRY_POINT(clReleaseProgram);
QOX_OPENCL_ENTRY_POINT(clCreateKernel);
QOX_OPENCL_ENTRY_POINT(clCreateKernelsInProgram);
QOX_OPENCL_ENTRY_POINT(clSetKernelArg);
QOX_OPENCL_ENTRY_POINT(clGetKernelInfo);
QOX_OPENCL_ENTRY_POINT(clGetKernelWorkGroupInfo);
QOX_OPENCL_ENTRY_POINT(clReleaseKernel);
QOX_OPENCL_ENTRY_POINT(clCreateBuffer);
QOX_OPENCL_ENTRY_POINT(clCreateSubBuffer);
QOX_OPENCL_ENTRY_POINT(clReleaseMemObject);
QOX_OPENCL_ENTRY_POINT(clCreateCommandQueue);
QOX_OPENCL_ENTRY_POINT(clReleaseCommandQueue);
QOX_OPENCL_ENTRY_POINT(clGetDeviceInfo);
QOX_OPENCL_ENTRY_POINT(clEnqueueReadBuffer);
QOX_OPENCL_ENTRY_POINT(clEnqueueWriteBuffer);
QOX_OPENCL_ENTRY_POINT(clEnqueueNDRangeKernel);
QOX_OPENCL_ENTRY_POINT(clFlush);
QOX_OPENCL_ENTRY_POINT(clFinish);
QOX_OPENCL_ENTRY_POINT(clSetEventCallback);
QOX_OPENCL_ENTRY_POINT(clWaitForEvents);
QOX_OPENCL_ENTRY_POINT(clReleaseEvent);

#undef QOX_OPENCL_ENTRY_POINT

// The seam for calls that return a status: resolve (a failed lookup is recorded), call, and check the
// status. Whether the call succeeded.
template <typename Fn, typename... Args>
bool CallChecked(const exceptions::SourceSite& site, EntryPoint<Fn>& entry, Args... args) {
    Fn* function = entry.Resolve();
    if (function == nullptr) {
        return false;
    }
    return !RaiseIfError(function(args...), site, entry.Details(), nullptr);
}

// The same, for a call site named by its operation alone (the caller's line is taken).
template <typename Fn, typename... Args>
bool CallChecked(const Site& site, EntryPoint<Fn>& entry, Args... args) {
    return CallChecked(static_cast<const exceptions::SourceSite&>(site), entry, args...);
}

// Records a creation call that returned no object and CL_SUCCESS: a driver fault, which would
// otherwise give the caller null with nothing pending.
void RecordNullWithSuccess(const exceptions::SourceSite& site, const char* details);

// The seam for calls that create an object and report their status through a last out-parameter:
// the new handle, or null when the call failed in any way (recorded).
template <typename Fn, typename... Args>
auto CallCreating(const Site& site, EntryPoint<Fn>& entry, Args... args) {
    using Handle = std::invoke_result_t<Fn*, Args..., cl_int*>;
    Fn* function = entry.Resolve();
    if (function == nullptr) {
        return Handle{};
    }
    cl_int status = CL_SUCCESS;
    Handle handle = function(args..., &status);
    if (RaiseIfError(status, site, entry.Details(), nullptr)) {
        return Handle{};
    }
    if (handle == nullptr) {
        RecordNullWithSuccess(site, entry.Details());
    }
    return handle;
}

// Whether kind is one of the three kinds of AccessKind.
constexpr bool IsAccessKind(AccessKind kind) noexcept {
    return kind == AccessKind::Read || kind == AccessKind::Write || kind == AccessKind::ReadWrite;
}

class Device;

class Platform final : public IPlatform, public base::NotCopiable {
public:
    explicit Platform(cl_platform_id id) noexcept : m_id(id) {}

    void Release() override;
    void GetPlatformInfo(cl_platform_info param, std::size_t valueSize, void* value,
                         std::size_t* valueSizeRet) override;
    IContext* CreateContextFromType(cl_device_type deviceType) override;
    ~Platform() override = default;

    cl_platform_id GetId() const noexcept { return m_id; }

private:
    cl_platform_id m_id;
};

class Context final : public IContext, public base::NotCopiable {
public:
    // Takes over the handle and discovers the devices (a failure is recorded and leaves the list short).
    explicit Context(cl_context handle);

    void Release() override;
    std::size_t GetDeviceCount() override { return m_devices.size(); }
    IDevice* GetDevice(unsigned index, cl_command_queue_properties properties) override;
    IProgram* BuildProgram(const char* sourceFilePath, const char* buildOptions) override;
    IBuffer* CreateBuffer(std::size_t size, cl_mem_flags flags, void* hostPtr) override;
    ~Context() override;

    cl_context GetHandle() const noexcept { return m_handle; }
    const std::vector<cl_device_id>& GetDevices() const noexcept { return m_devices; }

    // The steps of the operations above; true when they failed (recorded), except
    // CreateProgramFromSourceCode, which returns the program or null.
    bool GetContextInfo(cl_context_info param, std::size_t valueSize, void* value);
    bool DiscoverDevices();
    // The file's lines, each with its line feed (the last one without, when the file does not end
    // with one), so that OpenCL joins them back into the file's text.
    static bool GetSourceCode(const char* filePath, std::vector<std::string>& lines);
    cl_program CreateProgramFromSourceCode(const char* filePath);
    bool CheckBuildStatus(cl_program program);

private:
    cl_context m_handle;
    std::vector<cl_device_id> m_devices;
};

// The records of the commands still running on an out-of-order device and the resources each uses
// (opencl_tracker.cpp). Used only while the device lock is held.
//
// The records lie in flat arrays, one per field of a CommandRecord (the resources alone are what a
// wait list scans), in the order recorded: a device has few commands running at once, so a scan is
// cheaper than the nodes of an index, and room made before a command is enqueued lets recording it
// afterwards never fail (nothing may leave the enqueue while the command uses the caller's memory).
class CommandTracker {
public:
    // One per command and resource.
    struct CommandRecord {
        const void* resource;
        AccessKind kind;
        cl_event event;
    };
    // One resource of a command and how the command uses it.
    struct Use {
        const void* resource;
        AccessKind kind;
    };

    explicit CommandTracker(Device& owner) noexcept : m_owner(owner) {}
    // The device has waited for every command and notification before: what is left belongs to no
    // running command.
    ~CommandTracker() = default;
    CommandTracker(const CommandTracker&) = delete;
    CommandTracker& operator=(const CommandTracker&) = delete;

    // Makes room for `uses` more records and for a wait list of every tracked command, so that
    // Record and GetDistinct need no memory. Raises std::bad_alloc.
    void Reserve(std::size_t uses);

    // Records every use of the command whose event this is. Needs room made by Reserve.
    void Record(std::span<const Use> uses, cl_event event) noexcept;

    // Records the uses (making room first), then registers the completion notification once for the
    // event. The records exist before the notification can run, so one that runs at once (the command
    // already complete) finds them. True when the registration failed (recorded): nothing is kept and
    // the caller still owns the event. Raises std::bad_alloc before anything is kept.
    bool Remember(std::span<const Use> uses, cl_event event);
    bool Remember(std::initializer_list<Use> uses, cl_event event) {
        return Remember(std::span<const Use>(uses.begin(), uses.size()), event);
    }

    // Registers the completion notification for an event recorded with Record. Whether it succeeded;
    // on failure (recorded) the records of the event are gone and the caller still owns the event.
    bool RegisterNotification(cl_event event);

    // Adds to events (ascending, each once) the events of tracked commands that a command using
    // resource as kind must wait for: those that write it when the command reads it; those that read
    // or write it when the command writes it. Reads never wait for reads. Allocates only when events
    // has no room for every tracked command.
    void GetDistinct(const void* resource, AccessKind kind, std::vector<cl_event>& events) const;

    // Drops every record of the event. Whether there were any: a second notification for one event
    // finds none.
    bool Forget(cl_event event) noexcept;

    std::size_t GetRecordCount() const noexcept { return m_events.size(); }
    std::size_t GetReaderCount(const void* resource) const noexcept;
    std::size_t GetWriterCount(const void* resource) const noexcept;

    // The wait list of the command being enqueued (under the lock), kept so that its room is reused.
    std::vector<cl_event>& WaitList() noexcept { return m_waitList; }

private:
    Device& m_owner;
    void(CL_CALLBACK* const m_notification)(cl_event, cl_int, void*) = CallbackBlockerCmdCompleted;
    // Record i is (m_resources[i], m_kinds[i], m_events[i]).
    std::vector<const void*> m_resources;
    std::vector<AccessKind> m_kinds;
    std::vector<cl_event> m_events;
    std::vector<cl_event> m_waitList;
};

// How long IDevice::Release waits for the completion notifications of its commands once they have
// all completed. A driver that never calls one would otherwise hang the release; past the bound the
// release says so in the error log and keeps the device's memory until the last late notification,
// which frees it. Any thread; the tests shorten it.
void SetNotificationWaitLimit(std::chrono::milliseconds limit) noexcept;
std::chrono::milliseconds GetNotificationWaitLimit() noexcept;

class Device final : public IDevice, public base::NotCopiable {
public:
    Device(cl_device_id device, cl_context context, cl_command_queue_properties properties);

    void Release() override;
    void GetDeviceInfo(cl_device_info param, std::size_t valueSize, void* value, std::size_t* valueSizeRet) override;
    void EnqueueReadBuffer(IBuffer& buffer, bool blocking, std::size_t offset, std::size_t size,
                           void* hostPtr) override;
    void EnqueueWriteBuffer(IBuffer& buffer, bool blocking, std::size_t offset, std::size_t size,
                            const void* hostPtr) override;
    void EnqueueNDRangeKernel(IKernel& kernel, cl_uint workDim, const std::size_t* globalWorkOffset,
                              const std::size_t* globalWorkSize, const std::size_t* localWorkSize) override;
    void Flush() override;
    void Finish() override;
    ~Device() override;

    bool IsOutOfOrder() const noexcept { return m_outOfOrder; }
    cl_device_id GetId() const noexcept { return m_device; }
    cl_command_queue GetQueue() const noexcept { return m_queue; }
    std::recursive_mutex& GetLock() noexcept { return m_lock; }
    CommandTracker& GetTracker() noexcept { return m_tracker; }

    // A notification registered for this device is about to be possible / has finished with the
    // device (once per event). Release waits, bounded, until every registered one has finished.
    void NotificationRegistered() noexcept;
    void NotificationFinished() noexcept;
    std::size_t GetNotificationCount() noexcept;

private:
    // The enqueue of one command, tracked on an out-of-order queue (opencl_tracker.cpp).
    // enqueue(blocking, waitCount, waitList, eventOut) makes the OpenCL call and returns its status, or
    // none when the entry point could not be resolved (recorded); on an in-order queue it gets no wait
    // list and no event. Whatever can fail for want of memory happens before the command is enqueued:
    // once it is, nothing leaves before the command is tracked or complete.
    template <typename Enqueue>
    void Submit(const exceptions::SourceSite& site, const char* details, bool blocking,
                std::span<const CommandTracker::Use> uses, Enqueue&& enqueue);

    // Waits, within the bound, for every registered notification; false (logged) when some never came.
    bool WaitForNotifications() noexcept;
    // Gives back the queue and the context reference (failures recorded, never thrown); idempotent.
    void ReleaseHandles() noexcept;

    bool m_outOfOrder;
    cl_device_id m_device;
    cl_context m_context = nullptr;
    cl_command_queue m_queue = nullptr;
    std::recursive_mutex m_lock;
    CommandTracker m_tracker;
    // Notifications that may still run with this device as user data.
    std::mutex m_notificationMutex;
    std::condition_variable m_notificationsDone;
    std::size_t m_notifications = 0;
    // Set by a Release that gave up waiting: the last notification frees the device.
    bool m_abandoned = false;
};

class Program final : public IProgram, public base::NotCopiable {
public:
    explicit Program(cl_program handle) noexcept : m_handle(handle) {}

    void Release() override;
    IKernel* CreateKernel(const char* kernelName) override;
    void CreateKernelsInProgram(unsigned numKernels, IKernel** kernels, unsigned& numKernelsRet) override;
    ~Program() override;

    cl_program GetHandle() const noexcept { return m_handle; }

private:
    cl_program m_handle;
};

class Kernel final : public IKernel, public base::NotCopiable {
public:
    using ArgumentTable = std::map<cl_uint, std::pair<IBuffer*, AccessKind>>;

    explicit Kernel(cl_kernel handle) noexcept : m_handle(handle) {}

    void Release() override;
    void GetKernelInfo(cl_kernel_info param, std::size_t valueSize, void* value, std::size_t* valueSizeRet) override;
    void GetKernelWorkGroupInfo(IDevice& device, cl_kernel_work_group_info param, std::size_t valueSize, void* value,
                                std::size_t* valueSizeRet) override;
    void SetKernelArg(cl_uint index, IBuffer& buffer, AccessKind access) override;
    ~Kernel() override;

    cl_kernel GetHandle() const noexcept { return m_handle; }
    const ArgumentTable& GetArguments() const noexcept { return m_arguments; }

private:
    cl_kernel m_handle;
    ArgumentTable m_arguments;
};

class Buffer final : public IBuffer, public base::NotCopiable {
public:
    Buffer(cl_mem memory, std::size_t size) noexcept : m_size(size), m_memory(memory) {}

    void Release() override;
    std::size_t GetSize() override { return m_size; }
    IBuffer* CreateSubBuffer(cl_mem_flags flags, cl_buffer_create_type createType, std::size_t origin,
                             std::size_t size) override;

    cl_mem GetMemory() const noexcept { return m_memory; }

private:
    ~Buffer();

    std::size_t m_size;
    cl_mem m_memory;
};

}  // namespace opencl

#endif  // QOX64_OPENCL_INTERNAL_H
