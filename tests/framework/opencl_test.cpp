// The OpenCL layer on PoCL, in this process: platforms, contexts, program building and its failures,
// kernels, buffers and an in-order device. The out-of-order tracker has its own program
// (opencl_tracker_test.cpp); the fake library and the cases that need another configuration run in
// the client program (opencl_client_test.cpp).
#include <string>
#include <vector>

#include "exceptions_internal.h"
#include "opencl_test_support.h"

namespace {

using ::opencl_test::DropPending;
using ::opencl_test::Pending;
using ::qox_test::ExceptionIs;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The pointer exists only so that its initialiser registers the environment before main runs.
// googletest takes ownership of the environment, so nothing here may delete it. The text comes
// from OpenCLConfig, whose source line limit of 256 is what the over-long line case below is
// measured against.
[[maybe_unused]] ::testing::Environment* const kConfigurationFile = ::testing::AddGlobalTestEnvironment(
    new qox_test::ConfigurationBesideExecutable(opencl_test::OpenCLConfig().Text()));

// Adds nothing to the fixture and only gives the suite its name. Each case starts with a context
// in m_context, and whatever it makes through Build, Buffer, Device or Keep is released for it in
// reverse order; an object obtained in another way must be released by the case itself.
class OpenCL : public opencl_test::OpenCLFixture {};

TEST_F(OpenCL, PlatformsAreCountedAndCreatedUpToTheSlots) {
    unsigned count = 0;
    // With zero entries a null array is accepted, and the call is a pure count query that records
    // no exception. The failure table below holds the opposite case, a null array with 2 entries.
    opencl::CreatePlatformInstances(0, nullptr, count);
    ASSERT_GE(count, 1u);
    EXPECT_THAT(Pending(), IsEmpty());

    // One slot: one object, the count of all; a slot beyond is left untouched.
    opencl::IPlatform* slots[2] = {nullptr, reinterpret_cast<opencl::IPlatform*>(0x1)};
    unsigned reported = 0;
    // The second slot holds a non-null marker that is compared but never dereferenced, so a write
    // past the one permitted entry would show even if it wrote null.
    opencl::CreatePlatformInstances(1, slots, reported);
    EXPECT_EQ(reported, count);
    ASSERT_NE(slots[0], nullptr);
    EXPECT_EQ(slots[1], reinterpret_cast<opencl::IPlatform*>(0x1));

    char name[256] = {};
    slots[0]->GetPlatformInfo(CL_PLATFORM_NAME, sizeof name, name, nullptr);
    EXPECT_THAT(std::string(name), HasSubstr("Portable Computing Language"));
    // This platform was not handed to Keep, so its reference is given back here.
    slots[0]->Release();
}

TEST_F(OpenCL, ContextListsItsDevicesInOpenCLsOrder) {
    auto* context = static_cast<opencl::Context*>(m_context);
    std::vector<cl_device_id> devices(context->GetDeviceCount());
    // The vector is sized from GetDeviceCount, so the byte size passed is exactly that of the
    // handle list. The call returns false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(context->GetContextInfo(CL_CONTEXT_DEVICES, devices.size() * sizeof(cl_device_id), devices.data()));
    // Vector equality compares position by position, so the same devices in another order would
    // fail.
    EXPECT_EQ(context->GetDevices(), devices);
}

// Every failure that PoCL can be made to give, with the texts it is recorded with.
TEST_F(OpenCL, FailuresAreRecordedWithTheirTexts) {
    opencl::IProgram* program = Build(opencl_test::kKernels);
    ASSERT_NE(program, nullptr);
    // At 4096 bytes the region of 16 bytes at offset 1 lies well inside the buffer, which leaves
    // the alignment as the only thing wrong with the sub-buffer case.
    opencl::IBuffer* buffer = Buffer(4096);
    ASSERT_NE(buffer, nullptr);
    // Valid indices run from 0 to deviceCount - 1, so the count itself is the first one out of
    // range. The last case uses it both as the index and in the expected text.
    const unsigned deviceCount = static_cast<unsigned>(m_context->GetDeviceCount());

    struct Case {
        const char* name;
        std::function<bool()> provoke;  // true when the operation returned its neutral value
        exceptions::Priority priority;
        const char* what;
        const char* location;
        ::testing::Matcher<std::string> details;
    };
    // The expected texts are evaluated while the table is built, but the lambdas run later, in the
    // loop. They capture by reference, so program, buffer and deviceCount must outlive the table.
    // Each lambda must leave exactly one pending exception.
    const std::vector<Case> cases = {
        {"unknown kernel name", [&] { return program->CreateKernel("no_such_kernel") == nullptr; },
         exceptions::CriticalError, "The kernel name was not found in the program.", "opencl::Program::CreateKernel",
         "OpenCL API: clCreateKernel"},
        {"invalid argument index",
         [&] {
             opencl::IKernel* kernel = Keep(program->CreateKernel("twice"));
             // The kernel twice has a single parameter, index 0, so 7 does not exist.
             kernel->SetKernelArg(7, *buffer, opencl::AccessKind::ReadWrite);
             // A refused argument must not enter the argument table either, or the kernel would
             // claim a buffer that it was never given.
             return static_cast<opencl::Kernel*>(kernel)->GetArguments().empty();
         },
         exceptions::CriticalError, "Invalid argument index.", "opencl::Kernel::SetKernelArg",
         "OpenCL API: clSetKernelArg"},
        {"invalid plain argument size",
         [&] {
             opencl::IKernel* kernel = Keep(program->CreateKernel("scale"));
             // Parameter 1 of scale is an int of 4 bytes, and a char offers 1. The lambda returns
             // true unconditionally, so this case is judged by its exception alone.
             const char factor = 2;
             opencl::SetKernelArgValue(*kernel, 1, sizeof factor, &factor);
             return true;
         },
         exceptions::CriticalError, "The specified argument size does not match what is expected for the data type.",
         "opencl::SetKernelArgValue", "OpenCL API: clSetKernelArg"},
        {"misaligned sub-buffer",
         [&] { return buffer->CreateSubBuffer(CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, 1, 16) == nullptr; },
         exceptions::CriticalError,
         "The offset of the sub-buffer object is not aligned to the CL_DEVICE_MEM_BASE_ADDR_ALIGN value of the "
         "device.",
         "opencl::Buffer::CreateSubBuffer", "OpenCL API: clCreateSubBuffer"},
        {"missing source file",
         [&] { return m_context->BuildProgram(m_dir.File("missing.cl").c_str(), nullptr) == nullptr; },
         exceptions::Error, "Could not open the source code file.", "opencl::Context::GetSourceCode",
         m_dir.File("missing.cl") + ": No such file or directory"},
        {"over-long line (255 characters fit, 256 do not)",
         [&] {
             // The accepted length is tried first: 255 spaces before the line feed must build and
             // leave nothing pending. Without this half, a limit that was too strict would still
             // pass the case.
             const std::string fits = m_dir.Write("fits.cl", std::string(255, ' ') + "\n");
             opencl::IProgram* fitting = Keep(m_context->BuildProgram(fits.c_str(), nullptr));
             if (fitting == nullptr || !Pending().empty()) {
                 return false;
             }
             const std::string path = m_dir.Write("long.cl", "// x\n" + std::string(256, ' ') + "\n");
             return m_context->BuildProgram(path.c_str(), nullptr) == nullptr;
         },
         exceptions::Error, "Error reading the source code file.", "opencl::Context::GetSourceCode",
         m_dir.File("long.cl") + ": line 2 is longer than 255 characters (opencl.maxSourceCodeLineLength - 1)"},
        {"zero byte in the source",
         [&] {
             // The explicit length carries the text past the zero byte, where construction from a
             // plain C string would stop. The first line takes 21 bytes with its line feed and "//
             // " takes 3 more, which puts the zero at offset 24, as the expected text says.
             const std::string path = m_dir.Write("zero.cl", std::string("__kernel void k() {}\n// \0\n__kernel", 31));
             return m_context->BuildProgram(path.c_str(), nullptr) == nullptr;
         },
         exceptions::Error, "Error reading the source code file.", "opencl::Context::GetSourceCode",
         m_dir.File("zero.cl") + ": the file holds a zero byte at offset 24, which OpenCL C source does not contain"},
        {"relative path, taken from the current directory",
         [&] { return m_context->BuildProgram("no-such-dir/kernels.cl", nullptr) == nullptr; }, exceptions::Error,
         "Could not open the source code file.", "opencl::Context::GetSourceCode",
         "no-such-dir/kernels.cl: No such file or directory"},
        {"invalid build options", [&] { return Build("__kernel void k() {}\n", "-no-such-option") == nullptr; },
         exceptions::CriticalError, "Invalid build options specified.", "opencl::Context::BuildProgram",
         ::testing::StartsWith("OpenCL API: clBuildProgram")},
        {"null platform array with entries to fill",
         [&] {
             // 77 is a marker: a refused call must leave the caller's count as it was, not set it
             // to zero or to the real number.
             unsigned count = 77;
             opencl::CreatePlatformInstances(2, nullptr, count);
             return count == 77;
         },
         exceptions::Error, "Invalid argument specified.", "opencl::CreatePlatformInstances",
         HasSubstr("The platform array is null with 2 entries to fill")},
        {"null kernel array with entries to fill",
         [&] {
             unsigned count = 77;
             program->CreateKernelsInProgram(3, nullptr, count);
             return count == 77;
         },
         exceptions::Error, "Invalid argument specified.", "opencl::Program::CreateKernelsInProgram",
         HasSubstr("The kernel array is null with 3 entries to fill")},
        {"access kind outside the enumeration",
         [&] {
             opencl::IKernel* kernel = Keep(program->CreateKernel("twice"));
             // The kinds end at ReadWrite (2), so 3 is the first value outside them. The index and
             // the buffer are valid, which leaves the kind as the only reason to refuse.
             kernel->SetKernelArg(0, *buffer, static_cast<opencl::AccessKind>(3));
             return static_cast<opencl::Kernel*>(kernel)->GetArguments().empty();
         },
         exceptions::Error, "Invalid argument value.", "opencl::Kernel::SetKernelArg",
         "AccessKind 3 for argument 0; the kinds are Read (0), Write (1) and ReadWrite (2)"},
        {"device type with no device",
         [&] {
             opencl::IPlatform* platform = nullptr;
             unsigned count = 0;
             opencl::CreatePlatformInstances(1, &platform, count);
             opencl::IContext* none = platform->CreateContextFromType(CL_DEVICE_TYPE_ACCELERATOR);
             // The platform is released before the result is judged, so its reference is returned
             // whether or not a context came back.
             platform->Release();
             return none == nullptr;
         },
         exceptions::CriticalError, "No OpenCL devices that matched the device type specified were found.",
         "opencl::Platform::CreateContextFromType", "OpenCL API: clCreateContextFromType"},
        {"device index out of range", [&] { return m_context->GetDevice(deviceCount, 0) == nullptr; },
         exceptions::Error, "The device index is out of range.", "opencl::Context::GetDevice",
         "Device index: " + std::to_string(deviceCount) + ", device count: " + std::to_string(deviceCount)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.provoke());
        // This must be an ASSERT, because the lines below index element 0. A count of two would
        // mean that one failure was recorded twice or that an earlier case left something behind.
        ASSERT_THAT(Pending(), SizeIs(1));
        EXPECT_THAT(Pending()[0], ExceptionIs(c.priority, c.what, c.location, c.details));
        EXPECT_STREQ(Pending()[0]->GetSourceFile(), "opencl.cpp");
        EXPECT_THAT(std::string(Pending()[0]->GetCallStack()), HasSubstr(c.location));
        // Empties the list for the next case, whose size check would otherwise count this
        // exception too.
        DropPending();
    }
}

TEST_F(OpenCL, SyntaxErrorGivesTheBuildLogAsInnerException) {
    EXPECT_EQ(Build("__kernel void broken(__global int* x) { x[0] = ; }\n"), nullptr);
    ASSERT_THAT(Pending(), SizeIs(1));
    // Borrowed from the runtime manager, so neither this pointer nor the inner one is released
    // here. Both are used only before TearDown drops the pending exception.
    const exceptions::IException* outer = Pending()[0];
    // The log is in the outer exception's details too, for a client that forwards only its texts.
    EXPECT_THAT(outer, ExceptionIs(exceptions::CriticalError, "Failure when trying to build the program executable.",
                                   "opencl::Context::BuildProgram",
                                   AllOf(StartsWith("OpenCL API: clBuildProgram: Program building for a device "
                                                    "generated an error.\n"),
                                         HasSubstr("expected expression"))));
    const exceptions::IException* inner = exceptions::GetInnerException(outer);
    EXPECT_THAT(inner, ExceptionIs(exceptions::CriticalError, "Program building for a device generated an error.",
                                   "opencl::Context::CheckBuildStatus", HasSubstr("expected expression")));
    // A log this short must arrive whole, without the marker of a shortened one.
    EXPECT_THAT(std::string(inner->GetDetails()), Not(HasSubstr("[build log cut")));
}

// Bare line feeds are kept: the comment and the #define of kKernels end at their line, and the
// kernels after them exist.
TEST_F(OpenCL, KernelsAreCreatedByNameOrAllAtOnce) {
    opencl::IProgram* program = Build(opencl_test::kKernels);
    ASSERT_NE(program, nullptr);
    ASSERT_THAT(Pending(), IsEmpty());

    unsigned count = 0;
    // The usual two-step query: the first call only counts, the second fills an array of that size
    // and must report the same number.
    program->CreateKernelsInProgram(0, nullptr, count);
    EXPECT_EQ(count, 5u);
    std::vector<opencl::IKernel*> kernels(count, nullptr);
    unsigned again = 0;
    program->CreateKernelsInProgram(count, kernels.data(), again);
    EXPECT_EQ(again, count);
    std::vector<std::string> names;
    for (opencl::IKernel* kernel : kernels) {
        ASSERT_NE(kernel, nullptr);
        char name[64] = {};
        kernel->GetKernelInfo(CL_KERNEL_FUNCTION_NAME, sizeof name, name, nullptr);
        names.emplace_back(name);
        kernel->Release();
    }
    // OpenCL does not promise an order for the kernels of a program, so the names are sorted
    // before they are compared with an alphabetical list.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("add", "copy", "less_one", "scale", "twice"));
    EXPECT_THAT(Pending(), IsEmpty());
}

TEST_F(OpenCL, ArgumentTableKeepsTheLastBufferOfAnIndex) {
    opencl::IProgram* program = Build(opencl_test::kKernels);
    ASSERT_NE(program, nullptr);
    opencl::IBuffer* first = Buffer(64);
    opencl::IBuffer* second = Buffer(64);
    auto* kernel = static_cast<opencl::Kernel*>(Keep(program->CreateKernel("add")));
    ASSERT_NE(kernel, nullptr);
    kernel->SetKernelArg(0, *first, opencl::AccessKind::Write);
    kernel->SetKernelArg(1, *first, opencl::AccessKind::Read);
    // Index 0 is set a second time with another buffer and another kind. The table must replace
    // both parts of the entry, so it ends with 2 entries rather than 3, and index 1 still refers
    // to the first buffer.
    kernel->SetKernelArg(0, *second, opencl::AccessKind::ReadWrite);
    EXPECT_THAT(Pending(), IsEmpty());
    ASSERT_EQ(kernel->GetArguments().size(), 2u);
    EXPECT_EQ(kernel->GetArguments().at(0).first, second);
    EXPECT_EQ(kernel->GetArguments().at(0).second, opencl::AccessKind::ReadWrite);
    EXPECT_EQ(kernel->GetArguments().at(1).first, first);

    opencl::IDevice* device = Device(false);
    std::size_t workGroup = 0;
    kernel->GetKernelWorkGroupInfo(*device, CL_KERNEL_WORK_GROUP_SIZE, sizeof workGroup, &workGroup, nullptr);
    EXPECT_GE(workGroup, 1u);
    EXPECT_THAT(Pending(), IsEmpty());
}

TEST_F(OpenCL, SubBufferHasTheRegionsSize) {
    opencl::IBuffer* buffer = Buffer(1 << 16);
    opencl::IDevice* device = Device(false);
    cl_uint alignBits = 0;
    device->GetDeviceInfo(CL_DEVICE_MEM_BASE_ADDR_ALIGN, sizeof alignBits, &alignBits, nullptr);
    // The device reports its alignment in bits while the origin is in bytes: 1024 bits, for
    // example, give an origin of 128. Taking the origin from the device keeps it valid and, being
    // above zero, makes an ignored offset visible.
    const std::size_t origin = alignBits / 8;
    opencl::IBuffer* sub = Keep(buffer->CreateSubBuffer(CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, origin, 256));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->GetSize(), 256u);
    EXPECT_EQ(buffer->GetSize(), std::size_t{1} << 16);

    // Written through the sub-buffer, read through the parent.
    const std::vector<int> values(64, 7);
    // 64 ints of 4 bytes fill the 256-byte region exactly. The write blocks, so the data is in
    // place before the parent is read at the same origin.
    device->EnqueueWriteBuffer(*sub, true, 0, 256, values.data());
    std::vector<int> back(64, 0);
    device->EnqueueReadBuffer(*buffer, true, origin, 256, back.data());
    EXPECT_EQ(back, values);
    EXPECT_THAT(Pending(), IsEmpty());
}

TEST_F(OpenCL, InOrderDeviceRunsAndTracksNothing) {
    opencl::IProgram* program = Build(opencl_test::kKernels);
    ASSERT_NE(program, nullptr);
    constexpr std::size_t kCount = 1024;
    opencl::IBuffer* buffer = Buffer(kCount * sizeof(int));
    opencl::IKernel* scale = Keep(program->CreateKernel("scale"));
    opencl::IKernel* lessOne = Keep(program->CreateKernel("less_one"));
    scale->SetKernelArg(0, *buffer, opencl::AccessKind::ReadWrite);
    const int factor = 3;
    opencl::SetKernelArgValue(*scale, 1, sizeof factor, &factor);
    lessOne->SetKernelArg(0, *buffer, opencl::AccessKind::ReadWrite);
    auto* device = static_cast<opencl::Device*>(Device(false));
    ASSERT_FALSE(device->IsOutOfOrder());

    std::vector<int> values(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        values[i] = static_cast<int>(i);
    }
    // The transfers do not block, so values and back must stay alive and untouched until Finish
    // returns.
    device->EnqueueWriteBuffer(*buffer, false, 0, kCount * sizeof(int), values.data());
    device->EnqueueNDRangeKernel(*scale, 1, nullptr, &kCount, nullptr);
    // The two kernels do not commute, so the result shows their order: element 10 becomes 10 * 3 -
    // 1 = 29, while the reverse order would give (10 - 1) * 3 = 27.
    device->EnqueueNDRangeKernel(*lessOne, 1, nullptr, &kCount, nullptr);
    std::vector<int> back(kCount, -1);
    device->EnqueueReadBuffer(*buffer, false, 0, kCount * sizeof(int), back.data());
    // Checked before Finish, so the zero cannot come from records that completion has already
    // removed. An in-order queue orders its commands itself, and the tracker has nothing to add.
    EXPECT_EQ(device->GetTracker().GetRecordCount(), 0u);
    device->Flush();
    // Only after this may back be read, since the read was merely enqueued.
    device->Finish();
    for (std::size_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(back[i], static_cast<int>(i) * 3 - 1) << i;
    }
    EXPECT_THAT(Pending(), IsEmpty());
}

}  // namespace
