// Internals of the OpenCL access layer shared with the tests: the implementation classes, the
// entry-point lookup, the status check and the command tracker.
#ifndef QOX64_OPENCL_INTERNAL_H
#define QOX64_OPENCL_INTERNAL_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base.h"
#include "exceptions.h"
#include "exceptions_internal.h"
#include "opencl.h"

namespace opencl {

// The address of an OpenCL entry point, cast to its real type by the caller.
using EntryPointAddress = void (*)();

// Looks the OpenCL entry point `name` up in the OpenCL library (loading the optional libraries on
// the first call in the process; that failure is thrown as exceptions::IException*). A missing entry
// point, or OpenCL not enabled, records "Could not load a function (see details) from the OpenCL
// DLL." (FatalError, details the name, inner exception with the loader's diagnostic and "POSIX API:
// dlsym") and returns null. Any thread. Defined with the loader (frwman_dependencies.cpp).
EntryPointAddress ImportFromOpenCL(const char* name);

// The fixed English text of an OpenCL status, or null for a status outside the table.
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

// The completion notification of tracked commands; userData is the device.
void CL_CALLBACK CallbackBlockerCmdCompleted(cl_event event, cl_int eventStatus, void* userData);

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

// The records of the commands still running on an out-of-order device and the resources each uses.
// Used only while the device lock is held.
class CommandTracker {
public:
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
    // Waits for every tracked command (clWaitForEvents) and drops the records; the events are released
    // by their notifications.
    ~CommandTracker();
    CommandTracker(const CommandTracker&) = delete;
    CommandTracker& operator=(const CommandTracker&) = delete;

    // Records every use of the command whose event this is, then registers the completion
    // notification once for the event. The records exist before the notification can run, so one
    // that runs at once (the command already complete) finds them. True when the registration failed
    // (recorded): nothing is kept and the caller still owns the event.
    bool Remember(std::span<const Use> uses, cl_event event);
    bool Remember(std::initializer_list<Use> uses, cl_event event) {
        return Remember(std::span<const Use>(uses.begin(), uses.size()), event);
    }

    // Adds to events (ascending, each once) the events of tracked commands that a command using
    // resource as kind must wait for: those that write it when the command reads it; those that read
    // or write it when the command writes it. Reads never wait for reads.
    void GetDistinct(const void* resource, AccessKind kind, std::vector<cl_event>& events) const;

    // Drops every record of the event.
    void Forget(cl_event event);

    std::size_t GetRecordCount() const noexcept { return m_records.size(); }
    std::size_t GetReaderCount(const void* resource) const { return m_readers.count(resource); }
    std::size_t GetWriterCount(const void* resource) const { return m_writers.count(resource); }

private:
    Device& m_owner;
    void(CL_CALLBACK* const m_notification)(cl_event, cl_int, void*) = CallbackBlockerCmdCompleted;
    std::multimap<cl_event, CommandRecord> m_records;
    std::multimap<const void*, const CommandRecord*> m_readers;
    std::multimap<const void*, const CommandRecord*> m_writers;
};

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
    // device. The destructor waits until every registered notification has finished.
    void NotificationRegistered() noexcept;
    void NotificationFinished() noexcept;

private:
    // The enqueue of one command, tracked on an out-of-order queue. enqueue(blocking, waitCount,
    // waitList, eventOut) makes the OpenCL call; on an in-order queue it gets no wait list and no event.
    // site: the operation's location and the line of its call.
    template <typename Enqueue>
    void Submit(const exceptions::SourceSite& site, const char* details, bool blocking,
                std::span<const CommandTracker::Use> uses, Enqueue&& enqueue);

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
