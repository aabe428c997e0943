// OpenCL access layer. OpenCL is never linked: CL/cl.h supplies only the types, constants and
// prototypes, and every function is resolved by name in the library that frwman::Dependencies loads.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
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

using exceptions::WithoutThrowing;

// Heads the records CreatePlatformInstances makes when something is thrown while the entry point
// is looked up or called. The text names no cause, so the cause goes into the details.
constexpr const char* kGuardMessage = "An structured exception was raised in a call to the OpenCL API.";

// Gives back a handle whose wrapper could not be made; the first failure stays the one recorded.
template <typename Fn, typename Handle>
void ReleaseQuietly(EntryPoint<Fn>& entry, Handle handle) noexcept {
    // The function is called directly and its status dropped, because going through CallChecked
    // could record a second failure over the one that led here. A lookup that finds nothing or
    // throws simply leaves the handle unreleased.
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
    // A constructor that throws never has its destructor run, so a handle passed in args has not
    // been released when the result is null. That is what lets the caller give it back exactly
    // once. Exceptions other than the two kinds caught here pass through to the caller.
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
    // On success the new object owns the handle and its destructor releases it; on failure nothing
    // owns it, so it is released here. Either way the caller must not touch the handle again.
    // Context shows why this matters: its constructor allocates the device list, and running out
    // of memory there ends in a null result with the context given back.
    T* object = MakeObject<T>(site, handle, std::forward<Args>(args)...);
    if (object == nullptr) {
        ReleaseQuietly(release, handle);
    }
    return object;
}

// A null output array with slots to fill is the caller's fault: recorded, and nothing is stored.
bool RefuseNullArray(const Site& site, unsigned count, const void* array, const char* what) {
    // Zero entries with a null array is the valid way to ask for a count, so only a null array
    // with a nonzero count is refused. True means refused and already recorded, and the caller
    // then returns before it calls OpenCL.
    if (count == 0 || array != nullptr) {
        return false;
    }
    const std::string details = std::string(what) + " is null with " + std::to_string(count) +
                                " entries to fill; pass 0 entries with a null array to count only";
    exceptions::RecordException(exceptions::Error, "Invalid argument specified.", site, details.c_str());
    return true;
}

// Pairs a status with a string literal, so that the text lives as long as the program and can be
// handed out as a plain pointer.
struct ErrorText {
    cl_int status;
    const char* text;
};

// Being listed here also decides the severity: RaiseIfError records a listed status as a
// CriticalError and any other, such as CL_IMAGE_FORMAT_MISMATCH, as a FatalError with a general
// text. Adding a row therefore changes how that status is reported, not just its wording.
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
     "the size the kernel's source code requires)."},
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
    {CL_INVALID_PROPERTY, "Invalid list of properties."},
};
// Ties the table to a fixed number of rows, so a row added or dropped by accident stops the build.
// Change the number together with the table.
static_assert(std::size(kErrorTexts) == 41);

const frwman::Configurations::OpenCL& Settings() { return frwman::Configurations::GetInstance().opencl; }

}  // namespace

// Null means that the status has no text, which is also the answer for CL_SUCCESS, so null alone
// does not tell an unknown error from success. The first matching row wins, and the caller must
// not free the string.
const char* GetErrorText(cl_int status) noexcept {
    // A constant table, searched: nothing to build on first use, so nothing that can fail there.
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.status == status) {
            return entry.text;
        }
    }
    return nullptr;
}

// Turns a status into a recorded exception and returns true when it did so. With CL_SUCCESS it
// returns false before it looks at inner, so an inner exception handed in together with a success
// stays with the caller.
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

// Covers a creating call that reports CL_SUCCESS and yet returns a null handle, which RaiseIfError
// would let pass because it looks at the status alone. The details must not be null, as a
// std::string is built from them.
void RecordNullWithSuccess(const exceptions::SourceSite& site, const char* details) {
    const std::string text = std::string(details) + ": no object returned, with CL_SUCCESS";
    exceptions::RecordException(exceptions::FatalError, "Unexpected return from an OpenCL API call.", site,
                                text.c_str());
}

// OpenCL may call this at any time in the life of a context, and from a thread of its own, so it
// cannot rely on a caller of this layer being active. It enters the framework by itself and gives
// up silently when that fails, since there is then nowhere to record the message.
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
        // Tracing and recording come after the check on the framework, and both run while the
        // scoped use is alive. A null message is recorded as an empty text, because the pointer
        // comes from the driver.
        QOX_TRACE_CALL(kSourceFile, kLocation);
        exceptions::RecordException(exceptions::Error, errInfo != nullptr ? errInfo : "", Site(kLocation));
    });
}

// Defaulted outside the class bodies, these special members count as user-provided, and their code
// is generated in this translation unit. The copies remain plain memberwise ones.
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

// Fills the caller's array with new Platform objects, which the caller gives back through Release.
// A call with 0 entries and a null array only sets numPlatforms. Failures are recorded rather than
// returned, so the caller has to look for a recorded exception.
void CreatePlatformInstances(unsigned numEntries, IPlatform** platforms, unsigned& numPlatforms) {
    static constexpr const char* kLocation = "opencl::CreatePlatformInstances";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    if (RefuseNullArray(kLocation, numEntries, platforms, "The platform array")) {
        return;
    }

    // The ids' list, and every other failure of the query, is recorded here: a throw from the lookup
    // (the optional libraries cannot be loaded) with the thrown exception as the inner one, so that
    // the reason stays visible. An empty list goes to OpenCL as null, which makes the call a count.
    std::vector<cl_platform_id> ids;
    cl_int status = CL_SUCCESS;
    try {
        // Sized inside the try block because the count comes from the caller: a huge value makes
        // the allocation fail, and that is recorded like the other failures.
        ids.resize(numEntries);
        auto* function = clGetPlatformIDs_entry.Resolve();
        if (function == nullptr) {
            return;
        }
        status = function(numEntries, numEntries != 0 ? ids.data() : nullptr, &numPlatforms);
    } catch (exceptions::IException* exception) {
        // The thrown exception's own details too (the loader's diagnostic): a client that forwards the
        // recorded texts sees why.
        std::string details = std::string("C++ exception: ") + exception->GetWhat();
        if (*exception->GetDetails() != '\0') {
            details += std::string(" (") + exception->GetDetails() + ")";
        }
        // The caught exception is passed on as the inner one and not released here. Its text is
        // also copied into the details first, while the pointer is certainly still valid.
        exceptions::RecordException(exceptions::FatalError, kGuardMessage, Site(kLocation), details.c_str(), exception);
        return;
    } catch (const std::bad_alloc&) {
        exceptions::RecordException(exceptions::CriticalError, kMemoryFailure, Site(kLocation));
        return;
    } catch (const std::exception& exception) {
        exceptions::RecordException(exceptions::FatalError, kGuardMessage, Site(kLocation),
                                    (std::string("C++ exception: ") + exception.what()).c_str());
        return;
    }
    if (RaiseIfError(status, Site(kLocation), clGetPlatformIDs_entry.Details(), nullptr)) {
        return;
    }

    // numPlatforms keeps the count of all platforms available; slots beyond the ones filled stay as
    // they were.
    const unsigned created = std::min(numEntries, numPlatforms);
    for (unsigned index = 0; index < created; ++index) {
        Platform* platform = MakeObject<Platform>(kLocation, ids[index]);
        // Platform ids are not reference counted, so nothing has to be given back here. Slots
        // filled before the failure keep their objects, which belong to the caller.
        if (platform == nullptr) {
            return;
        }
        platforms[index] = platform;
    }
}

// Ends the object's life, so it must have come from new, as MakeObject makes it. No OpenCL call is
// needed, since a platform id carries no reference.
void Platform::Release() { delete this; }

// Passes the arguments straight to OpenCL, so its usual two steps work: ask with size 0 and a null
// value to get the length in valueSizeRet, then ask again with a buffer of that length.
void Platform::GetPlatformInfo(cl_platform_info param, std::size_t valueSize, void* value, std::size_t* valueSizeRet) {
    static constexpr const char* kLocation = "opencl::Platform::GetPlatformInfo";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clGetPlatformInfo_entry, m_id, param, valueSize, value, valueSizeRet);
}

IContext* Platform::CreateContextFromType(cl_device_type deviceType) {
    static constexpr const char* kLocation = "opencl::Platform::CreateContextFromType";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    // OpenCL reads the properties as pairs of name and value up to a 0, so the closing 0 must
    // stay. Naming the platform ties the context to m_id; without the pair, the choice of platform
    // would be left to the implementation.
    const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(m_id), 0};
    cl_context handle = CallCreating(kLocation, clCreateContextFromType_entry, properties, deviceType,
                                     &ContextCreationErrCallback, static_cast<void*>(nullptr));
    if (handle == nullptr) {
        return nullptr;
    }
    // The context is returned even when its device discovery recorded a failure.
    return Wrap<Context>(kLocation, clReleaseContext_entry, handle);
}

// Takes over the reference that came with the handle, without retaining it. The result of the
// device discovery is ignored: a failure is recorded there and leaves a context that may have no
// devices, for which GetDevice refuses every index.
Context::Context(cl_context handle) : m_handle(handle) {
    QOX_TRACE_CALL(kSourceFile, "opencl::Context::Context");
    DiscoverDevices();
}

Context::~Context() {
    static constexpr const char* kLocation = "opencl::Context::~Context";
    // A destructor must not let anything escape, or the program would end, so both the trace and
    // the release run inside the guard. A release that fails is still checked, and the object goes
    // away regardless.
    WithoutThrowing([this] {
        QOX_TRACE_CALL(kSourceFile, kLocation);
        CallChecked(kLocation, clReleaseContext_entry, m_handle);
    });
}

void Context::Release() { delete this; }

// Returns true on failure, the reverse of CallChecked. DiscoverDevices, GetSourceCode and
// CheckBuildStatus follow the same convention, so a test on any of them reads as "if it failed".
bool Context::GetContextInfo(cl_context_info param, std::size_t valueSize, void* value) {
    static constexpr const char* kLocation = "opencl::Context::GetContextInfo";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    return !CallChecked(kLocation, clGetContextInfo_entry, m_handle, param, valueSize, value,
                        static_cast<std::size_t*>(nullptr));
}

bool Context::DiscoverDevices() {
    QOX_TRACE_CALL(kSourceFile, "opencl::Context::DiscoverDevices");
    if (clGetContextInfo_entry.Resolve() == nullptr) {
        return true;
    }
    // The count is asked for first because it sets the size of the list. With 2 devices the list
    // gets 2 entries and the second query is given 2 * sizeof(cl_device_id) bytes, 16 on a 64-bit
    // platform.
    cl_uint count = 0;
    if (GetContextInfo(CL_CONTEXT_NUM_DEVICES, sizeof count, &count)) {
        return true;
    }
    // A failed list query leaves count null entries.
    m_devices.assign(count, nullptr);
    return GetContextInfo(CL_CONTEXT_DEVICES, count * sizeof(cl_device_id), m_devices.data());
}

IDevice* Context::GetDevice(unsigned index, cl_command_queue_properties properties) {
    static constexpr const char* kLocation = "opencl::Context::GetDevice";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    // The bound is the list found at construction, which is not refreshed here. With 2 devices,
    // indexes 0 and 1 pass and 2 is refused, with both numbers in the details.
    if (index >= m_devices.size()) {
        const std::string details =
            "Device index: " + std::to_string(index) + ", device count: " + std::to_string(m_devices.size());
        exceptions::RecordException(exceptions::Error, "The device index is out of range.", Site(kLocation),
                                    details.c_str());
        return nullptr;
    }
    // The new Device retains the context for itself, so it can outlive this object. The properties
    // reach the command queue and also decide whether the Device treats that queue as out of
    // order.
    return MakeObject<Device>(kLocation, m_devices[index], m_handle, properties);
}

// Reads the file one character at a time and appends each line to lines, returning true when it
// failed. The caller passes an empty vector, since the line numbers in messages come from its
// size. After a failure the lines read so far are still in it and should be dropped.
bool Context::GetSourceCode(const char* filePath, std::vector<std::string>& lines) {
    static constexpr const char* kLocation = "opencl::Context::GetSourceCode";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    const std::string path = filePath != nullptr ? filePath : "(null)";

    // Binary mode: a carriage return stays in its line. A relative path is taken from the current
    // directory, as fopen takes it.
    struct CloseFile {
        // std::unique_ptr calls its deleter only for a non-null pointer, so a failed open never
        // reaches fclose, and each early return below closes the file.
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, CloseFile> file(filePath != nullptr ? std::fopen(filePath, "rb") : nullptr);
    if (!file) {
        const std::string details = path + ": " + (filePath != nullptr ? std::strerror(errno) : "no path given");
        exceptions::RecordException(exceptions::Error, "Could not open the source code file.", Site(kLocation),
                                    details.c_str());
        return true;
    }
    // Records the reason and returns true, so that a refusal can be written as one return
    // statement that also carries the failure to the caller.
    const auto refuse = [&](const std::string& why) {
        const std::string details = path + ": " + why;
        exceptions::RecordException(exceptions::Error, "Error reading the source code file.", Site(kLocation),
                                    details.c_str());
        return true;
    };

    // Each line keeps its line feed, so that OpenCL, which joins the strings as they are, sees the
    // file's own line structure (a // comment or a preprocessor line ends where the file says). A zero
    // byte would end its line's string early and drop the rest of the line unseen.
    const std::size_t maxLength = width::LimitAsSize(std::max<std::int64_t>(Settings().maxSourceCodeLineLength, 1)) - 1;
    std::string line;
    std::size_t offset = 0;
    for (int c = std::getc(file.get()); c != EOF; c = std::getc(file.get()), ++offset) {
        if (c == '\n') {
            line.push_back('\n');
            lines.push_back(std::move(line));
            // A moved-from string is valid but its content is unspecified, so it has to be cleared
            // before the next line is gathered in it.
            line.clear();
            continue;
        }
        if (c == '\0') {
            return refuse("the file holds a zero byte at offset " + std::to_string(offset) +
                          ", which OpenCL C source does not contain");
        }
        // Tested before the character is added, so a line of exactly maxLength characters is
        // accepted and the next one is refused. The line feed is handled above and never counts
        // against the limit.
        if (line.size() == maxLength) {
            return refuse("line " + std::to_string(lines.size() + 1) + " is longer than " + std::to_string(maxLength) +
                          " characters (opencl.maxSourceCodeLineLength - 1)");
        }
        line.push_back(static_cast<char>(c));
    }
    // getc returns EOF both at the end of the file and on a read error. Without this test a file
    // that broke off halfway would be compiled as if it were complete.
    if (std::ferror(file.get())) {
        return refuse(std::strerror(errno));
    }
    // Adds a last line that has no line feed: "a\nb" gives "a\n" and "b", while "a\n" gives just
    // one entry. An empty file gives one empty string, because OpenCL refuses a program made from
    // zero strings.
    if (!line.empty() || lines.empty()) {
        lines.push_back(std::move(line));
    }
    return false;
}

cl_program Context::CreateProgramFromSourceCode(const char* filePath) {
    static constexpr const char* kLocation = "opencl::Context::CreateProgramFromSourceCode";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    std::vector<std::string> lines;
    if (GetSourceCode(filePath, lines)) {
        return nullptr;
    }
    // The pointers refer to the strings in lines, so lines must not change or go away before the
    // call below returns. OpenCL copies the source, and nothing needs to be kept after that.
    std::vector<const char*> texts;
    texts.reserve(lines.size());
    for (const std::string& line : lines) {
        texts.push_back(line.c_str());
    }
    // A null array of lengths tells OpenCL that each string ends at its zero byte, which is why
    // GetSourceCode refuses files that contain one.
    return CallCreating(kLocation, clCreateProgramWithSource_entry, m_handle, static_cast<cl_uint>(texts.size()),
                        texts.data(), static_cast<const std::size_t*>(nullptr));
}

// Reads the source, creates the program, builds it and wraps it, returning null if any step fails.
// A Program made here has therefore always been built successfully, as CreateKernel needs.
IProgram* Context::BuildProgram(const char* sourceFilePath, const char* buildOptions) {
    static constexpr const char* kLocation = "opencl::Context::BuildProgram";
    QOX_TRACE_CALL(kSourceFile, kLocation);

    // The program goes back to OpenCL on every way out but success.
    struct ProgramOwner {
        cl_program handle = nullptr;
        ~ProgramOwner() {
            if (handle != nullptr) {
                ReleaseQuietly(clReleaseProgram_entry, handle);
            }
        }
    } owner;
    // Reading the source and the build log need memory of their own; running out is recorded as the
    // factories record it.
    try {
        owner.handle = CreateProgramFromSourceCode(sourceFilePath);
        if (owner.handle == nullptr) {
            return nullptr;
        }
        auto* build = clBuildProgram_entry.Resolve();
        if (build == nullptr) {
            return nullptr;
        }
        // Zero devices with a null list means every device of the program. The null callback makes
        // the call wait for the build to end, so the status is final and the logs can be read
        // right after it.
        const cl_int status = build(owner.handle, 0, nullptr, buildOptions, nullptr, nullptr);

        // A failed build is always recorded; the device's log, when a device reports one, is the inner
        // exception, and is in the details as well, where a client that forwards the text finds it.
        if (status != CL_SUCCESS) {
            // Holds the taken exception until it is handed on. If putting the details together
            // runs out of memory, the exception is released instead of leaked.
            struct ReleaseUnlessHandedOver {
                void operator()(exceptions::IException* exception) const noexcept { exception->Release(); }
            };
            std::unique_ptr<exceptions::IException, ReleaseUnlessHandedOver> inner;
            // True means that CheckBuildStatus has recorded an exception: a device's log, or a
            // status query that itself failed. Taking it out of the pending place lets it become
            // the inner exception of the build failure. When no device reports an error, inner
            // stays null and the failure is recorded without it.
            if (CheckBuildStatus(owner.handle)) {
                inner.reset(rtman::GetRuntimeManagerInstance()->TakePendingException());
            }
            std::string details = clBuildProgram_entry.Details();
            if (inner != nullptr) {
                details += std::string(": ") + inner->GetWhat();
                if (*inner->GetDetails() != '\0') {
                    details += std::string("\n") + inner->GetDetails();
                }
            }
            // The details are complete before inner is released to the call, so nothing that can
            // run out of memory here stands between giving up ownership and handing it over. The
            // result is ignored because the status is already known to be an error.
            RaiseIfError(status, Site(kLocation), details.c_str(), inner.release());
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        exceptions::RecordException(exceptions::CriticalError, kMemoryFailure, Site(kLocation));
        return nullptr;
    } catch (const std::length_error&) {
        // A build log size beyond what any allocation can hold, as a driver may report it.
        exceptions::RecordException(exceptions::CriticalError, kMemoryFailure, Site(kLocation));
        return nullptr;
    }

    // The owner keeps the handle while the wrapper is made and lets go only once the wrapper
    // exists. Clearing it earlier would leak the program on failure, and not clearing it at all
    // would release the program twice. Wrap is not used, since it would release a handle that the
    // owner releases too.
    Program* result = MakeObject<Program>(kLocation, owner.handle);
    if (result != nullptr) {
        owner.handle = nullptr;
    }
    return result;
}

// Returns true when it recorded an exception and false when no device is in the error state. It
// takes for granted that the build has ended, so BuildProgram calls it only after a build that
// waited.
bool Context::CheckBuildStatus(cl_program program) {
    static constexpr const char* kLocation = "opencl::Context::CheckBuildStatus";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    // Devices in list order; the first one in error ends the check.
    for (cl_device_id device : m_devices) {
        cl_build_status state = CL_BUILD_NONE;
        if (!CallChecked(kLocation, clGetProgramBuildInfo_entry, program, device, CL_PROGRAM_BUILD_STATUS, sizeof state,
                         static_cast<void*>(&state), static_cast<std::size_t*>(nullptr))) {
            return true;
        }
        if (state != CL_BUILD_ERROR) {
            continue;
        }
        // The log's size first, so that a log of any length can be read; beyond maxBuildLogSize - 1
        // characters it is cut, and says so. A size the driver reports but that cannot be allocated
        // is recorded as memory that ran out (std::bad_alloc to the caller, BuildProgram).
        std::size_t logSize = 0;
        if (!CallChecked(kLocation, clGetProgramBuildInfo_entry, program, device, CL_PROGRAM_BUILD_LOG, std::size_t{0},
                         static_cast<void*>(nullptr), &logSize)) {
            return true;
        }
        // At least one byte is kept, so the second query gets a real buffer even when the reported
        // size is 0. The bytes start as zeros, so whatever the driver leaves unwritten ends the
        // text.
        std::vector<char> log(std::max<std::size_t>(logSize, 1), '\0');
        if (!CallChecked(kLocation, clGetProgramBuildInfo_entry, program, device, CL_PROGRAM_BUILD_LOG, log.size(),
                         static_cast<void*>(log.data()), static_cast<std::size_t*>(nullptr))) {
            return true;
        }
        // The reported size includes the closing zero: a log reading "error" has size 6 and gives
        // 5 characters. The bounded search also copes with a log that has no closing zero, where
        // it stops at the end of the buffer.
        std::string details(log.data(), ::strnlen(log.data(), log.size()));
        // The setting again counts one more than the characters kept. With 4096 and a log of 5000
        // characters, the first 4095 remain, and the note says 4095 of 5000. The note is added
        // after the cut, so the final text is longer than the limit.
        const std::size_t maxLength = width::LimitAsSize(std::max<std::int64_t>(Settings().maxBuildLogSize, 1)) - 1;
        if (details.size() > maxLength) {
            const std::size_t fullLength = details.size();
            details.resize(maxLength);
            details += "\n[build log cut: the first " + std::to_string(maxLength) + " of " +
                       std::to_string(fullLength) + " characters]";
        }
        exceptions::RecordException(exceptions::CriticalError, "Program building for a device generated an error.",
                                    Site(kLocation), details.c_str());
        return true;
    }
    return false;
}

IBuffer* Context::CreateBuffer(std::size_t size, cl_mem_flags flags, void* hostPtr) {
    static constexpr const char* kLocation = "opencl::Context::CreateBuffer";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    // Size, flags and host pointer are judged by OpenCL alone; a size of 0, for one, comes back as
    // an error and is recorded. With CL_MEM_USE_HOST_PTR the caller's memory must stay valid for
    // as long as the buffer lives.
    cl_mem memory = CallCreating(kLocation, clCreateBuffer_entry, m_handle, flags, size, hostPtr);
    if (memory == nullptr) {
        return nullptr;
    }
    // The size is handed to the wrapper along with the handle, which from here on belongs to the
    // Buffer or has been given back.
    return Wrap<Buffer>(kLocation, clReleaseMemObject_entry, memory, size);
}

Device::Device(cl_device_id device, cl_context context, cl_command_queue_properties properties)
    : m_outOfOrder((properties & CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE) != 0), m_device(device), m_tracker(*this) {
    static constexpr const char* kLocation = "opencl::Device::Device";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    // The context is stored only once it has been retained, because ReleaseHandles releases
    // whatever is stored. Storing it first would take away a reference that belongs to the Context
    // when the retain fails.
    if (!CallChecked(kLocation, clRetainContext_entry, context)) {
        return;
    }
    m_context = context;
    // A null result is a failure already recorded, and ReleaseHandles skips a null queue. The
    // context reference taken above is still given back in that case.
    m_queue = CallCreating(kLocation, clCreateCommandQueue_entry, context, device, properties);
}

// Reached only through Release, once every command and notification is done (opencl_tracker.cpp).
Device::~Device() { ReleaseHandles(); }

// The queue goes before the context it was created in. Each member is set to null before its
// release call, so calling this again cannot release a handle twice, and a queue release that only
// reports an error does not keep the context from being released.
void Device::ReleaseHandles() noexcept {
    static constexpr const char* kLocation = "opencl::Device::~Device";
    WithoutThrowing([this] {
        QOX_TRACE_CALL(kSourceFile, kLocation);
        if (m_queue != nullptr) {
            CallChecked(kLocation, clReleaseCommandQueue_entry, std::exchange(m_queue, nullptr));
        }
        if (m_context != nullptr) {
            CallChecked(kLocation, clReleaseContext_entry, std::exchange(m_context, nullptr));
        }
    });
}

void Device::GetDeviceInfo(cl_device_info param, std::size_t valueSize, void* value, std::size_t* valueSizeRet) {
    static constexpr const char* kLocation = "opencl::Device::GetDeviceInfo";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clGetDeviceInfo_entry, m_device, param, valueSize, value, valueSizeRet);
}

// Only hands the queued commands to the device and does not wait for them; Finish is the call that
// waits.
void Device::Flush() {
    static constexpr const char* kLocation = "opencl::Device::Flush";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clFlush_entry, m_queue);
}

// Blocks the calling thread until every command queued before it has completed.
void Device::Finish() {
    static constexpr const char* kLocation = "opencl::Device::Finish";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clFinish_entry, m_queue);
}

// Gives back the reference taken over from BuildProgram. Kernels made from the program may still
// exist, as OpenCL keeps a program until its kernels are gone too.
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
    // The handle comes with a reference of its own, which passes to the Kernel, so the kernel does
    // not depend on this Program object staying alive.
    return Wrap<Kernel>(kLocation, clReleaseKernel_entry, handle);
}

// Works like CreatePlatformInstances, with one difference: kernel handles carry references, so the
// ones that do not end up in a Kernel must be released.
void Program::CreateKernelsInProgram(unsigned numKernels, IKernel** kernels, unsigned& numKernelsRet) {
    static constexpr const char* kLocation = "opencl::Program::CreateKernelsInProgram";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    if (RefuseNullArray(kLocation, numKernels, kernels, "The kernel array")) {
        return;
    }
    // An empty list goes to OpenCL as null, which makes the call a count.
    std::vector<cl_kernel> handles;
    try {
        handles.assign(numKernels, nullptr);
    } catch (const std::bad_alloc&) {
        exceptions::RecordException(exceptions::CriticalError, kMemoryFailure, Site(kLocation));
        return;
    }
    if (!CallChecked(kLocation, clCreateKernelsInProgram_entry, m_handle, cl_uint{numKernels},
                     numKernels != 0 ? handles.data() : nullptr, &numKernelsRet)) {
        return;
    }
    // A kernel that cannot be wrapped is given back, with every one after it.
    const unsigned created = std::min(numKernels, numKernelsRet);
    for (unsigned index = 0; index < created; ++index) {
        Kernel* kernel = MakeObject<Kernel>(kLocation, handles[index]);
        if (kernel == nullptr) {
            // With 5 kernels and a failure at index 2, handles 2, 3 and 4 are released. Kernels 0
            // and 1 are already in the caller's array and remain the caller's to release.
            for (unsigned rest = index; rest < created; ++rest) {
                ReleaseQuietly(clReleaseKernel_entry, handles[rest]);
            }
            return;
        }
        kernels[index] = kernel;
    }
}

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

// The cast is not checked, so the device must be a Device of this layer. Another implementation of
// IDevice would give undefined behaviour.
void Kernel::GetKernelWorkGroupInfo(IDevice& device, cl_kernel_work_group_info param, std::size_t valueSize,
                                    void* value, std::size_t* valueSizeRet) {
    static constexpr const char* kLocation = "opencl::Kernel::GetKernelWorkGroupInfo";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clGetKernelWorkGroupInfo_entry, m_handle, static_cast<Device&>(device).GetId(), param,
                valueSize, value, valueSizeRet);
}

// Sets a buffer argument and notes in m_arguments which buffer it is and how the kernel uses it.
// The table holds a plain pointer to the interface and takes no ownership. The buffer must be a
// Buffer of this layer, since the cast below is unchecked.
void Kernel::SetKernelArg(cl_uint index, IBuffer& buffer, AccessKind access) {
    static constexpr const char* kLocation = "opencl::Kernel::SetKernelArg";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    // A kind outside the enumeration would be tracked as neither a read nor a write of its own.
    if (!IsAccessKind(access)) {
        const std::string details = "AccessKind " + std::to_string(static_cast<unsigned>(access)) + " for argument " +
                                    std::to_string(index) + "; the kinds are Read (0), Write (1) and ReadWrite (2)";
        exceptions::RecordException(exceptions::Error, "Invalid argument value.", Site(kLocation), details.c_str());
        return;
    }
    // The table's entry is made first, so that nothing fails after OpenCL has taken the argument; a
    // new entry goes again when OpenCL refuses the argument, so that the table is as it was.
    ArgumentTable::iterator entry;
    bool added = false;
    try {
        // emplace leaves an existing entry alone and returns its position with added set to false.
        // If argument 0 was buffer A for reading and OpenCL then refuses buffer B, the table still
        // says A for reading, and only an entry added by this call is erased.
        std::tie(entry, added) = m_arguments.emplace(index, ArgumentTable::mapped_type{&buffer, access});
    } catch (const std::bad_alloc&) {
        exceptions::RecordException(exceptions::CriticalError, kMemoryFailure, Site(kLocation));
        return;
    }
    // OpenCL wants the address of the handle and the size of the handle, not those of the memory
    // behind it. It copies the value during the call, so a local variable is enough.
    const cl_mem memory = static_cast<Buffer&>(buffer).GetMemory();
    if (!CallChecked(kLocation, clSetKernelArg_entry, m_handle, index, sizeof memory,
                     static_cast<const void*>(&memory))) {
        if (added) {
            m_arguments.erase(entry);
        }
        return;
    }
    // Written only after OpenCL has accepted the argument. It is needed when the index was set
    // before, because emplace did not replace that entry, and it allocates nothing.
    entry->second = {&buffer, access};
}

// Sets an argument that is not a tracked buffer, and leaves the kernel's argument table untouched.
// A buffer passed as a raw handle this way would go unnoticed there, so buffers belong in
// SetKernelArg. A null value with a size reserves local memory of that many bytes.
void SetKernelArgValue(IKernel& kernel, cl_uint index, std::size_t size, const void* value) {
    static constexpr const char* kLocation = "opencl::SetKernelArgValue";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    CallChecked(kLocation, clSetKernelArg_entry, static_cast<Kernel&>(kernel).GetHandle(), index, size, value);
}

// Drops this object's reference, for whole buffers and sub-buffers alike. OpenCL keeps a parent's
// memory until its sub-buffers are gone, so the two may be released in either order.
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
    // Origin and size are in bytes, counted from the start of this buffer. An origin that does not
    // fit the device's alignment comes back as CL_MISALIGNED_SUB_BUFFER_OFFSET. OpenCL reads the
    // region during the call, so it can live on the stack.
    const cl_buffer_region region{origin, size};
    cl_mem memory = CallCreating(kLocation, clCreateSubBuffer_entry, m_memory, flags, createType,
                                 static_cast<const void*>(&region));
    if (memory == nullptr) {
        return nullptr;
    }
    // The wrapper gets the size of the region, not that of the parent, and keeps no link to this
    // object.
    return Wrap<Buffer>(kLocation, clReleaseMemObject_entry, memory, size);
}

}  // namespace opencl
