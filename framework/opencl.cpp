// OpenCL access layer. OpenCL is never linked: CL/cl.h supplies only the types, constants and
// prototypes, and every function is resolved by name in the library that frwman::Dependencies loads.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "frwman_dependencies.h"
#include "frwman_lifecycle.h"
#include "opencl_internal.h"
#include "rtman_internal.h"
#include "width.h"

namespace opencl {

namespace {

constexpr char kSourceFile[] = "opencl.cpp";
using Site = exceptions::SiteIn<kSourceFile>;

constexpr const char* kMemoryFailure = "Memory allocation failed.";
constexpr const char* kUnexpectedException = "An unexpected exception has been caught.";

// Runs steps that must let nothing escape (destructors, notifications on OpenCL's threads): a
// failure to record (out of memory) is dropped, as nothing else can be done with it there.
template <typename Steps>
void WithoutThrowing(Steps&& steps) noexcept {
    try {
        steps();
    } catch (exceptions::IException* exception) {
        exception->Release();
    } catch (...) {
    }
}

// One OpenCL entry point, resolved by name on first use (frwman::LazyEntryPoint), with the details
// of its call's failures.
template <typename Fn>
class EntryPoint : public frwman::LazyEntryPoint<Fn, ImportFromOpenCL> {
public:
    constexpr EntryPoint(const char* name, const char* details) noexcept
        : frwman::LazyEntryPoint<Fn, ImportFromOpenCL>(name), m_details(details) {}

    // "OpenCL API: <name>", the details of the call's failures.
    const char* Details() const noexcept { return m_details; }

private:
    const char* m_details;
};

#define QOX_OPENCL_ENTRY_POINT(function) \
    EntryPoint<std::remove_pointer_t<decltype(&::function)>> function##_entry(#function, "OpenCL API: " #function)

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
QOX_OPENCL_ENTRY_POINT(clRetainEvent);
QOX_OPENCL_ENTRY_POINT(clReleaseEvent);

#undef QOX_OPENCL_ENTRY_POINT

// The seam for calls that return a status: resolve (stop when the lookup failed and was recorded),
// call, and check the status. True when the call failed in either way.
template <typename Fn, typename... Args>
bool CallChecked(const exceptions::SourceSite& site, EntryPoint<Fn>& entry, Args... args) {
    Fn* function = entry.Resolve();
    if (function == nullptr) {
        return true;
    }
    return RaiseIfError(function(args...), site, entry.Details(), nullptr);
}

// The same, for a call site named by its operation alone (the caller's line is taken).
template <typename Fn, typename... Args>
bool CallChecked(const Site& site, EntryPoint<Fn>& entry, Args... args) {
    return CallChecked(static_cast<const exceptions::SourceSite&>(site), entry, args...);
}

// The seam for calls that create an object and report their status through a last out-parameter:
// the new handle, or null when the call failed in either way (recorded).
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
    return handle;
}

// Gives back a handle whose wrapper could not be made; the first failure stays the one recorded.
template <typename Fn, typename Handle>
void ReleaseQuietly(EntryPoint<Fn>& entry, Handle handle) noexcept {
    WithoutThrowing([&] {
        if (Fn* function = entry.Resolve()) {
            function(handle);
        }
    });
}

// Makes the object that a factory returns. An exceptions::IException thrown meanwhile is recorded,
// as is a failed allocation; the result is then null and the caller gives its handle back.
template <typename T, typename... Args>
T* MakeObject(const Site& site, Args&&... args) {
    try {
        return new T(std::forward<Args>(args)...);
    } catch (exceptions::IException* exception) {
        exceptions::RecordExceptionNoThrow(exception);
    } catch (const std::bad_alloc&) {
        exceptions::RecordException(exceptions::CriticalError, kMemoryFailure, site);
    }
    return nullptr;
}

// Makes the object that wraps a handle just created; when it cannot be made, the handle goes back
// through `release` and the result is null.
template <typename T, typename Fn, typename Handle, typename... Args>
T* Wrap(const Site& site, EntryPoint<Fn>& release, Handle handle, Args&&... args) {
    T* object = MakeObject<T>(site, handle, std::forward<Args>(args)...);
    if (object == nullptr) {
        ReleaseQuietly(release, handle);
    }
    return object;
}

// The status of an enqueue, or none when the entry point could not be resolved (recorded).
template <typename Fn, typename... Args>
std::optional<cl_int> CallIfResolved(EntryPoint<Fn>& entry, Args... args) {
    Fn* function = entry.Resolve();
    if (function == nullptr) {
        return std::nullopt;
    }
    return function(args...);
}

struct ErrorText {
    cl_int status;
    const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {CL_DEVICE_NOT_FOUND, "No OpenCL devices that matched the device type specified were found."},
    {CL_DEVICE_NOT_AVAILABLE, "A device is currently not available."},
    {CL_COMPILER_NOT_AVAILABLE, "A compiler is not available."},
    {CL_MEM_OBJECT_ALLOCATION_FAILURE, "There was a failure to allocate memory to the buffer object."},
    {CL_OUT_OF_RESOURCES,
     "There was a failure to allocate resources required by the OpenCL implementation on the "
     "device."},
    {CL_OUT_OF_HOST_MEMORY,
     "There was a failure to allocate resources required by the OpenCL implementation on the "
     "host."},
    {CL_BUILD_PROGRAM_FAILURE, "Failure when trying to build the program executable."},
    {CL_MAP_FAILURE, "Failed to map the requested region into the host address space."},
    {CL_MISALIGNED_SUB_BUFFER_OFFSET,
     "The offset of the sub-buffer object is not aligned to the "
     "CL_DEVICE_MEM_BASE_ADDR_ALIGN value of the device."},
    {CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST,
     "A blocking operation failed because there was an event "
     "incomplete in the event wait list."},
    {CL_INVALID_VALUE, "Invalid argument specified."},
    {CL_INVALID_DEVICE_TYPE, "Invalid device type specified."},
    {CL_INVALID_PLATFORM, "Invalid platform."},
    {CL_INVALID_DEVICE, "There is an invalid device."},
    {CL_INVALID_CONTEXT, "Invalid OpenCL context."},
    {CL_INVALID_QUEUE_PROPERTIES, "Property not supported by the device."},
    {CL_INVALID_COMMAND_QUEUE, "Invalid command queue."},
    {CL_INVALID_HOST_PTR, "Host memory address incorrectly specified."},
    {CL_INVALID_MEM_OBJECT, "Invalid memory object specified."},
    {CL_INVALID_IMAGE_SIZE, "Image dimensions are not supported by device."},
    {CL_INVALID_SAMPLER, "Invalid sampler object specified."},
    {CL_INVALID_BINARY, "Invalid program binary encountered for a device."},
    {CL_INVALID_BUILD_OPTIONS, "Invalid build options specified."},
    {CL_INVALID_PROGRAM, "Invalid program object."},
    {CL_INVALID_PROGRAM_EXECUTABLE, "There is no successfully built executable for the program."},
    {CL_INVALID_KERNEL_NAME, "The kernel name was not found in the program."},
    {CL_INVALID_KERNEL_DEFINITION,
     "The function declaration for a __kernel function is not the same for all "
     "devices for which the program executable has been built."},
    {CL_INVALID_KERNEL, "Invalid kernel object."},
    {CL_INVALID_ARG_INDEX, "Invalid argument index."},
    {CL_INVALID_ARG_VALUE, "Invalid argument value."},
    {CL_INVALID_ARG_SIZE, "The specified argument size does not match what is expected for the data type."},
    {CL_INVALID_KERNEL_ARGS, "Kernel argument values have not been specified."},
    {CL_INVALID_WORK_DIMENSION, "Invalid value of work dimensions (not supported by the device)."},
    {CL_INVALID_WORK_GROUP_SIZE,
     "Invalid value of work group size (not supported by the device or does not match "
     "kernel souce code specification)."},
    {CL_INVALID_WORK_ITEM_SIZE, "Invalid value of work items (not supported by the device)."},
    {CL_INVALID_GLOBAL_OFFSET, "Invalid value of global work offset."},
    {CL_INVALID_EVENT_WAIT_LIST, "The event wait list is invalid."},
    {CL_INVALID_OPERATION,
     "The build of a program executable for any of the devices has not completed or there are "
     "kernel objects attached to the program."},
    {CL_INVALID_BUFFER_SIZE,
     "The buffer size is zero or exceeds the range supported by the compute devices "
     "associated with the context."},
    {CL_INVALID_GLOBAL_WORK_SIZE, "Invalid value of global work size (might not be supported by the device)."},
    {CL_INVALID_PROPERTY, "Invalid properties specification."},
};
static_assert(std::size(kErrorTexts) == 41);

const frwman::Configurations::OpenCL& Settings() { return frwman::Configurations::GetInstance().opencl; }

}  // namespace

// ---- errors ----

const char* GetErrorText(cl_int status) noexcept {
    // Filled by the first caller; C++ makes the initialisation of a local static thread-safe and
    // once-only, and the map is only read afterwards.
    static const std::map<cl_int, const char*> table = [] {
        std::map<cl_int, const char*> texts;
        for (const ErrorText& entry : kErrorTexts) {
            texts.emplace(entry.status, entry.text);
        }
        return texts;
    }();
    const auto found = table.find(status);
    return found != table.end() ? found->second : nullptr;
}

bool RaiseIfError(cl_int status, const exceptions::SourceSite& site, const char* details,
                  exceptions::IException* inner) {
    if (status == CL_SUCCESS) {
        return false;
    }
    const char* text = GetErrorText(status);
    if (text != nullptr) {
        exceptions::RecordException(exceptions::CriticalError, text, site, details, inner);
    } else {
        exceptions::RecordException(exceptions::FatalError, "Unexpected return from an OpenCL API call.", site, details,
                                    inner);
    }
    return true;
}

void CL_CALLBACK ContextCreationErrCallback(const char* errInfo, const void* /*privateInfo*/,
                                            std::size_t /*privateInfoSize*/, void* /*userData*/) {
    static constexpr const char* kLocation = "opencl::ContextCreationErrCallback";
    // Nothing may unwind into OpenCL's code.
    WithoutThrowing([&] {
        bool startedHere = false;
        frwman::ScopedFrameworkUse use(startedHere);
        if (use.Failed()) {
            return;
        }
        QOX_TRACE_CALL(kSourceFile, kLocation);
        exceptions::RecordException(exceptions::Error, errInfo != nullptr ? errInfo : "", Site(kLocation));
    });
}

// ---- interfaces ----

IPlatform::IPlatform() noexcept = default;
IPlatform::IPlatform(const IPlatform&) noexcept = default;
IPlatform& IPlatform::operator=(const IPlatform&) noexcept = default;
IContext::IContext() noexcept = default;
IContext::IContext(const IContext&) noexcept = default;
IContext& IContext::operator=(const IContext&) noexcept = default;
IDevice::IDevice() noexcept = default;
IDevice::IDevice(const IDevice&) noexcept = default;
IDevice& IDevice::operator=(const IDevice&) noexcept = default;
IProgram::IProgram() noexcept = default;
IProgram::IProgram(const IProgram&) noexcept = default;
IProgram& IProgram::operator=(const IProgram&) noexcept = default;
IKernel::IKernel() noexcept = default;
IKernel::IKernel(const IKernel&) noexcept = default;
IKernel& IKernel::operator=(const IKernel&) noexcept = default;
IBuffer::IBuffer() noexcept = default;
IBuffer::IBuffer(const IBuffer&) noexcept = default;
IBuffer& IBuffer::operator=(const IBuffer&) noexcept = default;
IBuffer::~IBuffer() = default;

// ---- platforms ----

void CreatePlatformInstances(unsigned numEntries, IPlatform** platforms, unsigned& numPlatforms) {
    static constexpr const char* kLocation = "opencl::CreatePlatformInstances";
    QOX_TRACE_CALL(kSourceFile, kLocation);

    // 1. An empty list goes to OpenCL as null, which makes the call a pure count query.
    std::vector<cl_platform_id> ids(numEntries);
    cl_int status = CL_SUCCESS;

    // 2-3. A throw from the lookup (the optional libraries cannot be loaded) is recorded here, with
    // the thrown exception as the inner one, so that the reason stays visible.
    static constexpr const char* kGuardMessage = "An structured exception was raised in a call to the OpenCL API.";
    try {
        auto* function = clGetPlatformIDs_entry.Resolve();
        if (function == nullptr) {
            return;
        }
        status = function(numEntries, numEntries != 0 ? ids.data() : nullptr, &numPlatforms);
    } catch (exceptions::IException* exception) {
        exceptions::RecordException(exceptions::FatalError, kGuardMessage, Site(kLocation),
                                    (std::string("C++ exception: ") + exception->GetWhat()).c_str(), exception);
        return;
    } catch (const std::exception& exception) {
        exceptions::RecordException(exceptions::FatalError, kGuardMessage, Site(kLocation),
                                    (std::string("C++ exception: ") + exception.what()).c_str());
        return;
    }

    // 4.
    if (RaiseIfError(status, Site(kLocation), clGetPlatformIDs_entry.Details(), nullptr)) {
        return;
    }

    // 5-6. numPlatforms keeps the count of all platforms available.
    const unsigned created = std::min(numEntries, numPlatforms);
    for (unsigned index = 0; index < created; ++index) {
        Platform* platform = MakeObject<Platform>(kLocation, ids[index]);
        if (platform == nullptr) {
            return;
        }
        platforms[index] = platform;
    }
}

void Platform::Release() { delete this; }

void Platform::GetPlatformInfo(cl_platform_info param, std::size_t valueSize, void* value, std::size_t* valueSizeRet) {
    static constexpr const char* kLocation = "opencl::Platform::GetPlatformInfo";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clGetPlatformInfo_entry, m_id, param, valueSize, value, valueSizeRet);
}

IContext* Platform::CreateContextFromType(cl_device_type deviceType) {
    static constexpr const char* kLocation = "opencl::Platform::CreateContextFromType";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    // 1-3.
    const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(m_id), 0};
    cl_context handle = CallCreating(kLocation, clCreateContextFromType_entry, properties, deviceType,
                                     &ContextCreationErrCallback, static_cast<void*>(nullptr));
    if (handle == nullptr) {
        return nullptr;
    }
    // 4-5. The context is returned even when its device discovery recorded a failure.
    return Wrap<Context>(kLocation, clReleaseContext_entry, handle);
}

// ---- contexts ----

Context::Context(cl_context handle) : m_handle(handle) {
    QOX_TRACE_CALL(kSourceFile, "opencl::Context::Context");
    DiscoverDevices();
}

Context::~Context() {
    static constexpr const char* kLocation = "opencl::Context::~Context";
    WithoutThrowing([this] {
        QOX_TRACE_CALL(kSourceFile, kLocation);
        CallChecked(kLocation, clReleaseContext_entry, m_handle);
    });
}

void Context::Release() { delete this; }

bool Context::GetContextInfo(cl_context_info param, std::size_t valueSize, void* value) {
    static constexpr const char* kLocation = "opencl::Context::GetContextInfo";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    return CallChecked(kLocation, clGetContextInfo_entry, m_handle, param, valueSize, value,
                       static_cast<std::size_t*>(nullptr));
}

bool Context::DiscoverDevices() {
    QOX_TRACE_CALL(kSourceFile, "opencl::Context::DiscoverDevices");
    // 1-2.
    if (clGetContextInfo_entry.Resolve() == nullptr) {
        return true;
    }
    cl_uint count = 0;
    if (GetContextInfo(CL_CONTEXT_NUM_DEVICES, sizeof count, &count)) {
        return true;
    }
    // 3-4. A failed list query leaves count null entries.
    m_devices.assign(count, nullptr);
    return GetContextInfo(CL_CONTEXT_DEVICES, count * sizeof(cl_device_id), m_devices.data());
}

IDevice* Context::GetDevice(unsigned index, cl_command_queue_properties properties) {
    static constexpr const char* kLocation = "opencl::Context::GetDevice";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    if (index >= m_devices.size()) {
        const std::string details =
            "Device index: " + std::to_string(index) + ", device count: " + std::to_string(m_devices.size());
        exceptions::RecordException(exceptions::Error, "The device index is out of range.", Site(kLocation),
                                    details.c_str());
        return nullptr;
    }
    return MakeObject<Device>(kLocation, m_devices[index], m_handle, properties);
}

bool Context::GetSourceCode(const char* filePath, std::vector<std::string>& lines) {
    static constexpr const char* kLocation = "opencl::Context::GetSourceCode";
    QOX_TRACE_CALL(kSourceFile, kLocation);

    // 1. Binary mode: a carriage return stays in its line.
    struct CloseFile {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, CloseFile> file(filePath != nullptr ? std::fopen(filePath, "rb") : nullptr);
    if (!file) {
        exceptions::RecordException(exceptions::Error, "Could not open the source code file.", Site(kLocation));
        return true;
    }

    // 2-3. Each line keeps its line feed, so that OpenCL, which joins the strings as they are, sees
    // the file's own line structure (a // comment or a preprocessor line ends where the file says).
    const std::size_t maxLength = width::LimitAsSize(std::max<std::int64_t>(Settings().maxSourceCodeLineLength, 1)) - 1;
    std::string line;
    for (int c = std::getc(file.get()); c != EOF; c = std::getc(file.get())) {
        if (c == '\n') {
            line.push_back('\n');
            lines.push_back(std::move(line));
            line.clear();
            continue;
        }
        if (line.size() == maxLength) {
            exceptions::RecordException(exceptions::Error, "Error reading the source code file.", Site(kLocation));
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    if (std::ferror(file.get())) {
        exceptions::RecordException(exceptions::Error, "Error reading the source code file.", Site(kLocation));
        return true;
    }
    if (!line.empty() || lines.empty()) {
        lines.push_back(std::move(line));
    }
    return false;
}

cl_program Context::CreateProgramFromSourceCode(const char* filePath) {
    static constexpr const char* kLocation = "opencl::Context::CreateProgramFromSourceCode";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    // 1-3.
    std::vector<std::string> lines;
    if (GetSourceCode(filePath, lines)) {
        return nullptr;
    }
    std::vector<const char*> texts;
    texts.reserve(lines.size());
    for (const std::string& line : lines) {
        texts.push_back(line.c_str());
    }
    return CallCreating(kLocation, clCreateProgramWithSource_entry, m_handle, static_cast<cl_uint>(texts.size()),
                        texts.data(), static_cast<const std::size_t*>(nullptr));
}

IProgram* Context::BuildProgram(const char* sourceFilePath, const char* buildOptions) {
    static constexpr const char* kLocation = "opencl::Context::BuildProgram";
    QOX_TRACE_CALL(kSourceFile, kLocation);

    // 1.
    cl_program program = CreateProgramFromSourceCode(sourceFilePath);
    if (program == nullptr) {
        return nullptr;
    }
    // The program goes back to OpenCL on every way out but success.
    struct ProgramOwner {
        cl_program handle;
        ~ProgramOwner() {
            if (handle != nullptr) {
                ReleaseQuietly(clReleaseProgram_entry, handle);
            }
        }
    } owner{program};

    // 2.
    auto* build = clBuildProgram_entry.Resolve();
    if (build == nullptr) {
        return nullptr;
    }
    const cl_int status = build(program, 0, nullptr, buildOptions, nullptr, nullptr);

    // 4. A failed build is always recorded; the device's log, when a device reports one, is the
    // inner exception.
    if (status != CL_SUCCESS) {
        exceptions::IException* inner = nullptr;
        if (CheckBuildStatus(program)) {
            inner = rtman::GetRuntimeManagerInstance()->TakePendingException();
        }
        RaiseIfError(status, Site(kLocation), clBuildProgram_entry.Details(), inner);
        return nullptr;
    }

    // 3.
    Program* result = MakeObject<Program>(kLocation, program);
    if (result != nullptr) {
        owner.handle = nullptr;
    }
    return result;
}

bool Context::CheckBuildStatus(cl_program program) {
    static constexpr const char* kLocation = "opencl::Context::CheckBuildStatus";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    for (cl_device_id device : m_devices) {
        // 1-2.
        cl_build_status state = CL_BUILD_NONE;
        if (CallChecked(kLocation, clGetProgramBuildInfo_entry, program, device, CL_PROGRAM_BUILD_STATUS, sizeof state,
                        static_cast<void*>(&state), static_cast<std::size_t*>(nullptr))) {
            return true;
        }
        if (state != CL_BUILD_ERROR) {
            continue;
        }
        // 3. The log's size first, so that a log of any length can be read; beyond maxBuildLogSize - 1
        // characters it is cut, and says so.
        std::size_t logSize = 0;
        if (CallChecked(kLocation, clGetProgramBuildInfo_entry, program, device, CL_PROGRAM_BUILD_LOG, std::size_t{0},
                        static_cast<void*>(nullptr), &logSize)) {
            return true;
        }
        std::vector<char> log(std::max<std::size_t>(logSize, 1), '\0');
        if (CallChecked(kLocation, clGetProgramBuildInfo_entry, program, device, CL_PROGRAM_BUILD_LOG, log.size(),
                        static_cast<void*>(log.data()), static_cast<std::size_t*>(nullptr))) {
            return true;
        }
        std::string details(log.data(), ::strnlen(log.data(), log.size()));
        const std::size_t maxLength = width::LimitAsSize(std::max<std::int64_t>(Settings().maxBuildLogSize, 1)) - 1;
        if (details.size() > maxLength) {
            const std::size_t fullLength = details.size();
            details.resize(maxLength);
            details += "\n[build log cut: the first " + std::to_string(maxLength) + " of " +
                       std::to_string(fullLength) + " characters]";
        }
        // 4.
        exceptions::RecordException(exceptions::CriticalError, "Program building for a device generated an error.",
                                    Site(kLocation), details.c_str());
        return true;
    }
    // 5.
    return false;
}

IBuffer* Context::CreateBuffer(std::size_t size, cl_mem_flags flags, void* hostPtr) {
    static constexpr const char* kLocation = "opencl::Context::CreateBuffer";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    cl_mem memory = CallCreating(kLocation, clCreateBuffer_entry, m_handle, flags, size, hostPtr);
    if (memory == nullptr) {
        return nullptr;
    }
    return Wrap<Buffer>(kLocation, clReleaseMemObject_entry, memory, size);
}

// ---- devices ----

Device::Device(cl_device_id device, cl_context context, cl_command_queue_properties properties)
    : m_outOfOrder((properties & CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE) != 0), m_device(device), m_tracker(*this) {
    static constexpr const char* kLocation = "opencl::Device::Device";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    if (CallChecked(kLocation, clRetainContext_entry, context)) {
        return;
    }
    m_context = context;
    m_queue = CallCreating(kLocation, clCreateCommandQueue_entry, context, device, properties);
}

Device::~Device() {
    static constexpr const char* kLocation = "opencl::Device::~Device";
    WithoutThrowing([this] {
        QOX_TRACE_CALL(kSourceFile, kLocation);
        // Every tracked command completes, and every notification registered for this device has
        // finished with it, before anything goes: a notification uses the device's lock and tracker.
        // Finishing the queue (outside the lock, which the notifications take) waits for every
        // command, tracked or not.
        if (m_queue != nullptr && m_outOfOrder) {
            CallChecked(kLocation, clFinish_entry, m_queue);
        }
        {
            std::unique_lock<std::mutex> lock(m_notificationMutex);
            m_notificationsDone.wait(lock, [this] { return m_notifications == 0; });
        }
        if (m_queue != nullptr) {
            CallChecked(kLocation, clReleaseCommandQueue_entry, m_queue);
        }
        if (m_context != nullptr) {
            CallChecked(kLocation, clReleaseContext_entry, m_context);
        }
    });
}

void Device::NotificationRegistered() noexcept {
    const std::lock_guard<std::mutex> lock(m_notificationMutex);
    ++m_notifications;
}

void Device::NotificationFinished() noexcept {
    // Notified under the lock: the destructor cannot see the count reach zero, and destroy the
    // condition variable, before this call is done with it.
    const std::lock_guard<std::mutex> lock(m_notificationMutex);
    if (--m_notifications == 0) {
        m_notificationsDone.notify_all();
    }
}

void Device::Release() { delete this; }

void Device::GetDeviceInfo(cl_device_info param, std::size_t valueSize, void* value, std::size_t* valueSizeRet) {
    static constexpr const char* kLocation = "opencl::Device::GetDeviceInfo";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clGetDeviceInfo_entry, m_device, param, valueSize, value, valueSizeRet);
}

void Device::Flush() {
    static constexpr const char* kLocation = "opencl::Device::Flush";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clFlush_entry, m_queue);
}

void Device::Finish() {
    static constexpr const char* kLocation = "opencl::Device::Finish";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clFinish_entry, m_queue);
}

template <typename Enqueue>
void Device::Submit(const exceptions::SourceSite& site, const char* details, bool blocking,
                    std::span<const CommandTracker::Use> uses, Enqueue&& enqueue) {
    // In order: the queue itself orders the commands.
    if (!m_outOfOrder) {
        if (const std::optional<cl_int> status = enqueue(blocking ? CL_TRUE : CL_FALSE, 0, nullptr, nullptr)) {
            RaiseIfError(*status, site, details, nullptr);
        }
        return;
    }

    // Out of order: the wait list, the enqueue and the records under one hold of the lock. The events
    // of the wait list stay alive meanwhile: the tracker holds them until their notification has
    // forgotten them, which takes this lock. Every command is enqueued non-blocking with an event of
    // its own; a blocking one is waited for once the lock is free again, so that other threads can
    // enqueue (and see its resources in use) while it runs.
    cl_event event = nullptr;
    bool waitHere = false;
    {
        const std::lock_guard<std::recursive_mutex> lock(m_lock);
        std::vector<cl_event> waitList;
        for (const CommandTracker::Use& use : uses) {
            m_tracker.GetDistinct(use.resource, use.kind, waitList);
        }
        const std::optional<cl_int> status = enqueue(CL_FALSE, static_cast<cl_uint>(waitList.size()),
                                                     waitList.empty() ? nullptr : waitList.data(), &event);
        if (!status || RaiseIfError(*status, site, details, nullptr)) {
            return;
        }
        // The blocking caller's own reference, for the wait below: the notification may release the
        // tracker's at any time once the lock is free. Without one, the command is waited for here.
        if (blocking) {
            waitHere = !CallChecked(site, clRetainEvent_entry, event);
            if (!waitHere) {
                CallChecked(site, clWaitForEvents_entry, cl_uint{1}, &event);
            }
        }
        if (m_tracker.Remember(uses, event)) {
            // Untracked, the command could be overtaken by a conflicting one: it ends here, and the
            // event is still ours.
            CallChecked(site, clWaitForEvents_entry, cl_uint{1}, &event);
            CallChecked(site, clReleaseEvent_entry, event);
        }
    }
    if (waitHere) {
        CallChecked(site, clWaitForEvents_entry, cl_uint{1}, &event);
        CallChecked(site, clReleaseEvent_entry, event);
    }
}

void Device::EnqueueReadBuffer(IBuffer& buffer, bool blocking, std::size_t offset, std::size_t size, void* hostPtr) {
    static constexpr const char* kLocation = "opencl::Device::EnqueueReadBuffer";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    cl_mem memory = static_cast<Buffer&>(buffer).GetMemory();
    const CommandTracker::Use uses[] = {{&buffer, AccessKind::Read}, {hostPtr, AccessKind::Write}};
    Submit(Site(kLocation), clEnqueueReadBuffer_entry.Details(), blocking, uses,
           [&](cl_bool block, cl_uint count, const cl_event* list, cl_event* out) -> std::optional<cl_int> {
               return CallIfResolved(clEnqueueReadBuffer_entry, m_queue, memory, block, offset, size, hostPtr, count,
                                     list, out);
           });
}

void Device::EnqueueWriteBuffer(IBuffer& buffer, bool blocking, std::size_t offset, std::size_t size,
                                const void* hostPtr) {
    static constexpr const char* kLocation = "opencl::Device::EnqueueWriteBuffer";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    cl_mem memory = static_cast<Buffer&>(buffer).GetMemory();
    const CommandTracker::Use uses[] = {{hostPtr, AccessKind::Read}, {&buffer, AccessKind::Write}};
    Submit(Site(kLocation), clEnqueueWriteBuffer_entry.Details(), blocking, uses,
           [&](cl_bool block, cl_uint count, const cl_event* list, cl_event* out) -> std::optional<cl_int> {
               return CallIfResolved(clEnqueueWriteBuffer_entry, m_queue, memory, block, offset, size, hostPtr, count,
                                     list, out);
           });
}

void Device::EnqueueNDRangeKernel(IKernel& kernel, cl_uint workDim, const std::size_t* globalWorkOffset,
                                  const std::size_t* globalWorkSize, const std::size_t* localWorkSize) {
    static constexpr const char* kLocation = "opencl::Device::EnqueueNDRangeKernel";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    auto& implementation = static_cast<Kernel&>(kernel);
    std::vector<CommandTracker::Use> uses;
    if (m_outOfOrder) {
        uses.reserve(implementation.GetArguments().size());
        for (const auto& [index, argument] : implementation.GetArguments()) {
            uses.push_back({argument.first, argument.second});
        }
    }
    Submit(Site(kLocation), clEnqueueNDRangeKernel_entry.Details(), false, uses,
           [&](cl_bool, cl_uint count, const cl_event* list, cl_event* out) -> std::optional<cl_int> {
               return CallIfResolved(clEnqueueNDRangeKernel_entry, m_queue, implementation.GetHandle(), workDim,
                                     globalWorkOffset, globalWorkSize, localWorkSize, count, list, out);
           });
}

// ---- command tracking ----

CommandTracker::~CommandTracker() {
    // The device has waited for every command and notification; nothing should be left, and what is
    // left belongs to no running command.
    m_readers.clear();
    m_writers.clear();
    m_records.clear();
}

bool CommandTracker::Remember(std::span<const Use> uses, cl_event event) {
    static constexpr const char* kLocation = "opencl::CommandTracker::Remember";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    // 1. The records first: a notification that runs at once, on this thread inside
    // clSetEventCallback or on another one as soon as the lock is free, finds them to remove.
    for (const Use& use : uses) {
        const auto record = m_records.emplace(event, CommandRecord{use.resource, use.kind, event});
        if (use.kind != AccessKind::Write) {
            m_readers.emplace(use.resource, &record->second);
        }
        if (use.kind != AccessKind::Read) {
            m_writers.emplace(use.resource, &record->second);
        }
    }
    // 2. One notification per event; from here on the event belongs to it.
    m_owner.NotificationRegistered();
    if (CallChecked(kLocation, clSetEventCallback_entry, event, CL_COMPLETE, m_notification,
                    static_cast<void*>(&m_owner))) {
        Forget(event);
        m_owner.NotificationFinished();
        return true;
    }
    return false;
}

void CommandTracker::GetDistinct(const void* resource, AccessKind kind, std::vector<cl_event>& events) const {
    // 1-4. A command that reads waits for the writers of the resource; one that writes waits for its
    // readers and its writers (a ReadWrite record is in both: the list keeps each event once).
    const auto collect = [&](const std::multimap<const void*, const CommandRecord*>& records) {
        const auto [first, last] = records.equal_range(resource);
        for (auto it = first; it != last; ++it) {
            events.push_back(it->second->event);
        }
    };
    collect(m_writers);
    if (kind != AccessKind::Read) {
        collect(m_readers);
    }
    std::sort(events.begin(), events.end());
    events.erase(std::unique(events.begin(), events.end()), events.end());
}

void CommandTracker::Forget(cl_event event) {
    const auto [first, last] = m_records.equal_range(event);
    const auto drop = [](std::multimap<const void*, const CommandRecord*>& index, const CommandRecord& record) {
        const auto [from, to] = index.equal_range(record.resource);
        for (auto it = from; it != to;) {
            it = it->second->event == record.event ? index.erase(it) : std::next(it);
        }
    };
    for (auto it = first; it != last; ++it) {
        if (it->second.kind != AccessKind::Write) {
            drop(m_readers, it->second);
        }
        if (it->second.kind != AccessKind::Read) {
            drop(m_writers, it->second);
        }
    }
    m_records.erase(first, last);
}

void CL_CALLBACK CallbackBlockerCmdCompleted(cl_event event, cl_int eventStatus, void* userData) {
    static constexpr const char* kLocation = "opencl::CallbackBlockerCmdCompleted";
    auto* device = static_cast<Device*>(userData);
    // Nothing may unwind into OpenCL's code. The records go and the device is let go whether or not
    // the framework can start here: only the reports need it.
    WithoutThrowing([&] {
        // The device is let go on every way out, last (also when a step below throws): its destructor
        // may run from then on, so nothing after it touches the device.
        struct LetGo {
            Device& device;
            ~LetGo() { device.NotificationFinished(); }
        } letGo{*device};
        bool startedHere = false;
        frwman::ScopedFrameworkUse use(startedHere);
        const bool report = !use.Failed();
        std::optional<rtman::CallStackGuard> trace;
        if (report) {
            trace.emplace(kSourceFile, static_cast<std::uint32_t>(__LINE__), kLocation);
        }
        // 2.
        try {
            const std::lock_guard<std::recursive_mutex> lock(device->GetLock());
            device->GetTracker().Forget(event);
        } catch (const std::exception& exception) {
            if (report) {
                exceptions::RecordExceptionNoThrow(exceptions::FatalError, kUnexpectedException, Site(kLocation),
                                                   exception.what());
            }
        }
        // 3-4.
        if (report && eventStatus != CL_COMPLETE) {
            RaiseIfError(eventStatus, Site(kLocation),
                         "OpenCL API: The event of a queued command was abnormally terminated.", nullptr);
        }
        if (report) {
            CallChecked(kLocation, clReleaseEvent_entry, event);
        } else if (auto* release = clReleaseEvent_entry.Resolve()) {
            release(event);
        }
    });
}

// ---- programs ----

Program::~Program() {
    static constexpr const char* kLocation = "opencl::Program::~Program";
    WithoutThrowing([this] {
        QOX_TRACE_CALL(kSourceFile, kLocation);
        CallChecked(kLocation, clReleaseProgram_entry, m_handle);
    });
}

void Program::Release() { delete this; }

IKernel* Program::CreateKernel(const char* kernelName) {
    static constexpr const char* kLocation = "opencl::Program::CreateKernel";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    cl_kernel handle = CallCreating(kLocation, clCreateKernel_entry, m_handle, kernelName);
    if (handle == nullptr) {
        return nullptr;
    }
    return Wrap<Kernel>(kLocation, clReleaseKernel_entry, handle);
}

void Program::CreateKernelsInProgram(unsigned numKernels, IKernel** kernels, unsigned& numKernelsRet) {
    static constexpr const char* kLocation = "opencl::Program::CreateKernelsInProgram";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    // 1-2.
    std::vector<cl_kernel> handles(numKernels, nullptr);
    if (CallChecked(kLocation, clCreateKernelsInProgram_entry, m_handle, cl_uint{numKernels},
                    numKernels != 0 ? handles.data() : nullptr, &numKernelsRet)) {
        return;
    }
    // 3. A kernel that cannot be wrapped is given back, with every one after it.
    const unsigned created = std::min(numKernels, numKernelsRet);
    for (unsigned index = 0; index < created; ++index) {
        Kernel* kernel = MakeObject<Kernel>(kLocation, handles[index]);
        if (kernel == nullptr) {
            for (unsigned rest = index; rest < created; ++rest) {
                ReleaseQuietly(clReleaseKernel_entry, handles[rest]);
            }
            return;
        }
        kernels[index] = kernel;
    }
}

// ---- kernels ----

Kernel::~Kernel() {
    static constexpr const char* kLocation = "opencl::Kernel::~Kernel";
    WithoutThrowing([this] {
        QOX_TRACE_CALL(kSourceFile, kLocation);
        CallChecked(kLocation, clReleaseKernel_entry, m_handle);
    });
}

void Kernel::Release() { delete this; }

void Kernel::GetKernelInfo(cl_kernel_info param, std::size_t valueSize, void* value, std::size_t* valueSizeRet) {
    static constexpr const char* kLocation = "opencl::Kernel::GetKernelInfo";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clGetKernelInfo_entry, m_handle, param, valueSize, value, valueSizeRet);
}

void Kernel::GetKernelWorkGroupInfo(IDevice& device, cl_kernel_work_group_info param, std::size_t valueSize,
                                    void* value, std::size_t* valueSizeRet) {
    static constexpr const char* kLocation = "opencl::Kernel::GetKernelWorkGroupInfo";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clGetKernelWorkGroupInfo_entry, m_handle, static_cast<Device&>(device).GetId(), param,
                valueSize, value, valueSizeRet);
}

void Kernel::SetKernelArg(cl_uint index, IBuffer& buffer, AccessKind access) {
    static constexpr const char* kLocation = "opencl::Kernel::SetKernelArg";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    // 1.
    const cl_mem memory = static_cast<Buffer&>(buffer).GetMemory();
    if (CallChecked(kLocation, clSetKernelArg_entry, m_handle, index, sizeof memory,
                    static_cast<const void*>(&memory))) {
        return;
    }
    // 2.
    m_arguments[index] = {&buffer, access};
}

void SetKernelArgValue(IKernel& kernel, cl_uint index, std::size_t size, const void* value) {
    static constexpr const char* kLocation = "opencl::SetKernelArgValue";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clSetKernelArg_entry, static_cast<Kernel&>(kernel).GetHandle(), index, size, value);
}

// ---- buffers ----

Buffer::~Buffer() {
    static constexpr const char* kLocation = "opencl::Buffer::~Buffer";
    WithoutThrowing([this] {
        QOX_TRACE_CALL(kSourceFile, kLocation);
        CallChecked(kLocation, clReleaseMemObject_entry, m_memory);
    });
}

void Buffer::Release() { delete this; }

IBuffer* Buffer::CreateSubBuffer(cl_mem_flags flags, cl_buffer_create_type createType, std::size_t origin,
                                 std::size_t size) {
    static constexpr const char* kLocation = "opencl::Buffer::CreateSubBuffer";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    const cl_buffer_region region{origin, size};
    cl_mem memory = CallCreating(kLocation, clCreateSubBuffer_entry, m_memory, flags, createType,
                                 static_cast<const void*>(&region));
    if (memory == nullptr) {
        return nullptr;
    }
    return Wrap<Buffer>(kLocation, clReleaseMemObject_entry, memory, size);
}

}  // namespace opencl
