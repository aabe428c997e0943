// OpenCL access: platforms, contexts, devices with command queues, programs, kernels and buffers
// over the OpenCL library, which qox64 loads at run time when the configuration's opencl.useOpenCL is
// true (it never links against it; this header needs only OpenCL's types and constants).
//
// Failures are recorded, never thrown: a failing operation records an exceptions::IException as the
// calling thread's pending exception (rtman::IRuntimeManager::GetPendingException) and returns a
// neutral value (null, nothing, an out-parameter left as it was). The layer's own memory running out
// is recorded too ("Memory allocation failed."). The one exception that does leave these operations
// is a thrown exceptions::IException* when the optional libraries cannot be loaded on the first use
// (CreatePlatformInstances records even that one).
//
// Every operation may be called from any thread that has started the framework
// (frwman::StartUsingQOX). Platforms and contexts may be shared between threads; a device may be
// shared too (an out-of-order device serialises its command tracking with a lock of its own); a
// kernel is set up and enqueued by one thread at a time, as OpenCL requires for its arguments.
//
// Every object here is created by the library and given back with Release (or base::DeleteXPObject);
// a base::Owned<opencl::IContext> (<qox64/owned.h>) and its kind give it back on every way out. Declare
// the handles in the order of what depends on what: they go in reverse order, so kernels go before
// the buffers bound to them. The objects that CreatePlatformInstances and CreateKernelsInProgram put
// in the caller's array are each the caller's: wrap every filled slot.
#ifndef QOX64_OPENCL_H
#define QOX64_OPENCL_H

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <cstddef>
#include <cstdint>

#include "base.h"
#include "qox64_export.h"

namespace opencl {

// How a command uses a memory resource (a buffer, or host memory of a transfer). An out-of-order
// device orders a command that reads a resource after every running command that writes it, and a
// command that writes after every running command that reads or writes it.
enum class AccessKind : std::uint8_t { Read = 0, Write = 1, ReadWrite = 2 };

class IContext;
class IDevice;
class IProgram;
class IKernel;
class IBuffer;

// A memory object of a context. Release frees it at once (OpenCL keeps the memory while enqueued
// commands still use it). Kernels refer to buffers by plain pointer: keep a buffer alive while a
// kernel bound to it may still be enqueued.
class QOX64_API IBuffer : public base::IFrameworkObject {
public:
    IBuffer() noexcept;
    IBuffer(const IBuffer&) noexcept;
    IBuffer& operator=(const IBuffer&) noexcept;

    // The size in bytes given at creation.
    virtual std::size_t GetSize() = 0;

    // A buffer over the region [origin, origin + size) of this one (clCreateSubBuffer with
    // CL_BUFFER_CREATE_TYPE_REGION as createType). The caller owns it; it is independent of this
    // object (OpenCL keeps the parent memory alive). Null on failure (recorded), for example for an
    // origin not aligned to the device's CL_DEVICE_MEM_BASE_ADDR_ALIGN.
    [[nodiscard]] virtual IBuffer* CreateSubBuffer(cl_mem_flags flags, cl_buffer_create_type createType,
                                                   std::size_t origin, std::size_t size) = 0;

protected:
    ~IBuffer();
};

// A kernel of a built program, with the table of buffers bound to its arguments and how it uses each.
// One thread at a time.
class QOX64_API IKernel : public base::IFrameworkObject {
public:
    IKernel() noexcept;
    IKernel(const IKernel&) noexcept;
    IKernel& operator=(const IKernel&) noexcept;

    // clGetKernelInfo on the kernel.
    virtual void GetKernelInfo(cl_kernel_info param, std::size_t valueSize, void* value, std::size_t* valueSizeRet) = 0;
    // clGetKernelWorkGroupInfo on the kernel and the device's id.
    virtual void GetKernelWorkGroupInfo(IDevice& device, cl_kernel_work_group_info param, std::size_t valueSize,
                                        void* value, std::size_t* valueSizeRet) = 0;
    // Binds the buffer to argument index, and remembers it with its access kind for the ordering of
    // kernel runs on out-of-order devices (a later call on the same index replaces the entry). A
    // failure (for example "Invalid argument index.") is recorded and leaves the table as it was; an
    // access value outside AccessKind is refused ("Invalid argument value.", Error).
    virtual void SetKernelArg(cl_uint index, IBuffer& buffer, AccessKind access) = 0;

protected:
    // Inline, so that every user of the interface has its type information (no key function).
    virtual ~IKernel() = default;
};

// A program built for every device of its context.
class QOX64_API IProgram : public base::IFrameworkObject {
public:
    IProgram() noexcept;
    IProgram(const IProgram&) noexcept;
    IProgram& operator=(const IProgram&) noexcept;

    // The kernel of that name; the caller owns it. Null on failure ("The kernel name was not found in
    // the program." for an unknown name).
    [[nodiscard]] virtual IKernel* CreateKernel(const char* kernelName) = 0;
    // Fills up to numKernels slots of kernels with new kernel objects (the caller owns them) and writes
    // the number of kernels of the program to numKernelsRet. numKernels 0 with null kernels only counts;
    // null kernels with numKernels above 0 is refused ("Invalid argument specified.", Error).
    virtual void CreateKernelsInProgram(unsigned numKernels, IKernel** kernels, unsigned& numKernelsRet) = 0;

protected:
    // Inline, so that every user of the interface has its type information (no key function).
    virtual ~IProgram() = default;
};

// One device of a context with a command queue of its own. Any number of threads may enqueue on one
// device. On an out-of-order queue (CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE) the device tracks the
// running commands and makes each new command wait for the ones it conflicts with on a resource (see
// AccessKind); completion notifications, on OpenCL's threads, remove the records. Release waits for
// every command (clFinish) and then, for at most ten seconds, for the notifications of the tracked
// ones; a driver that never sends one is reported in the error log ("The OpenCL driver did not report
// the completion of every command.", Error) and the device's memory is then kept for it. Do not
// release a device from inside one of its notifications.
class QOX64_API IDevice : public base::IFrameworkObject {
public:
    IDevice() noexcept;
    IDevice(const IDevice&) noexcept;
    IDevice& operator=(const IDevice&) noexcept;

    // clGetDeviceInfo on the device.
    virtual void GetDeviceInfo(cl_device_info param, std::size_t valueSize, void* value, std::size_t* valueSizeRet) = 0;
    // Copies size bytes at offset of the buffer into hostPtr. Blocking: returns when the copy is done;
    // on an out-of-order queue the device lock is not held meanwhile. Non-blocking: keep hostPtr
    // alive and untouched until the command is known complete (Finish).
    virtual void EnqueueReadBuffer(IBuffer& buffer, bool blocking, std::size_t offset, std::size_t size,
                                   void* hostPtr) = 0;
    // Copies size bytes from hostPtr to offset of the buffer; as EnqueueReadBuffer otherwise.
    virtual void EnqueueWriteBuffer(IBuffer& buffer, bool blocking, std::size_t offset, std::size_t size,
                                    const void* hostPtr) = 0;
    // Runs the kernel over the range; the buffers of its argument table are its resources.
    virtual void EnqueueNDRangeKernel(IKernel& kernel, cl_uint workDim, const std::size_t* globalWorkOffset,
                                      const std::size_t* globalWorkSize, const std::size_t* localWorkSize) = 0;
    // clFlush and clFinish on the queue.
    virtual void Flush() = 0;
    virtual void Finish() = 0;

protected:
    // Inline, so that every user of the interface has its type information (no key function).
    virtual ~IDevice() = default;
};

// One OpenCL context and its devices. Any thread may create devices, programs and buffers from it.
class QOX64_API IContext : public base::IFrameworkObject {
public:
    IContext() noexcept;
    IContext(const IContext&) noexcept;
    IContext& operator=(const IContext&) noexcept;

    // The number of devices of the context.
    virtual std::size_t GetDeviceCount() = 0;
    // A device object with a new command queue of these properties for the device at index; the
    // caller owns it. An index at or beyond GetDeviceCount() records an Error and gives null. The
    // object is returned also when creating its queue failed (recorded).
    [[nodiscard]] virtual IDevice* GetDevice(unsigned index, cl_command_queue_properties properties) = 0;
    // Reads the OpenCL C source file (lines up to opencl.maxSourceCodeLineLength - 1 characters, no
    // zero byte) and builds it for every device with buildOptions (may be null). A relative path is
    // taken from the process's current directory, not from the executable's folder. The caller owns
    // the program. Null on failure: a file that cannot be opened or read is recorded (Error) with the
    // path and the reason as details; a failed build records the result's text with, as inner
    // exception, the device's build log (cut to opencl.maxBuildLogSize - 1 characters and marked when
    // longer), which the details "OpenCL API: clBuildProgram: ..." repeat.
    [[nodiscard]] virtual IProgram* BuildProgram(const char* sourceFilePath, const char* buildOptions) = 0;
    // clCreateBuffer; the caller owns the buffer. Null on failure.
    [[nodiscard]] virtual IBuffer* CreateBuffer(std::size_t size, cl_mem_flags flags, void* hostPtr) = 0;

protected:
    // Inline, so that every user of the interface has its type information (no key function).
    virtual ~IContext() = default;
};

// One OpenCL platform. Holds no mutable state.
class QOX64_API IPlatform : public base::IFrameworkObject {
public:
    IPlatform() noexcept;
    IPlatform(const IPlatform&) noexcept;
    IPlatform& operator=(const IPlatform&) noexcept;

    // clGetPlatformInfo on the platform.
    virtual void GetPlatformInfo(cl_platform_info param, std::size_t valueSize, void* value,
                                 std::size_t* valueSizeRet) = 0;
    // A context of the devices of deviceType on this platform; the caller owns it. Null on failure
    // ("No OpenCL devices that matched the device type specified were found." when there is none).
    [[nodiscard]] virtual IContext* CreateContextFromType(cl_device_type deviceType) = 0;

protected:
    // Inline, so that every user of the interface has its type information (no key function).
    virtual ~IPlatform() = default;
};

// Fills up to numEntries slots of platforms with new platform objects (the caller owns them) and
// writes the number of platforms available to numPlatforms, which may exceed numEntries. numEntries 0
// with null platforms only counts; null platforms with numEntries above 0 is refused ("Invalid argument
// specified.", Error). On failure nothing is created (recorded; a failure to load the optional
// libraries is recorded here too).
QOX64_API void CreatePlatformInstances(unsigned numEntries, IPlatform** platforms, unsigned& numPlatforms);

// Sets a plain (non-memory) argument of the kernel, such as a length or a factor: clSetKernelArg with
// size bytes at value (null value with a size for a __local argument). It does not touch the
// kernel's buffer table. A failure ("Invalid argument index.", "Invalid argument value.", "The
// specified argument size does not match what is expected for the data type.") is recorded.
QOX64_API void SetKernelArgValue(IKernel& kernel, cl_uint index, std::size_t size, const void* value);

}  // namespace opencl

#endif  // QOX64_OPENCL_H
