// The OpenCL layer over the fake OpenCL library of the tests, in this process: drivers that
// misbehave in ways PoCL never does (a completion notification that never comes or comes twice, a
// creation that returns null with CL_SUCCESS, commands that run only when waited for). The fake's
// mode is switched per case through its qox_fake_set_mode.
#include <dlfcn.h>
#include <stdlib.h>

// The fake library must be chosen before the OpenCL test support (included below) maps the OpenCL
// library at static initialisation.
[[maybe_unused]] static const bool kFakeLibrary = [] {
    setenv("QOX_OPENCL_LIBRARY", QOX_OPENCL_FAKE, 1);
    return true;
}();

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "opencl_test_support.h"

namespace {

using ::opencl_test::DropPending;
using ::opencl_test::Pending;
using ::opencl_test::Watchdog;
using ::qox_test::ExceptionIs;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

std::string LogPath() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "opencl_fake_test.log").string();
}

[[maybe_unused]] ::testing::Environment* const kConfigurationFile = ::testing::AddGlobalTestEnvironment(
    new qox_test::ConfigurationBesideExecutable(opencl_test::OpenCLConfig()
                                                    .Value("rtman.recordErrorLog", "true")
                                                    .Value("rtman.errorLogFile.path", LogPath())
                                                    .Text()));

// The fake's own controls.
struct Fake {
    void* library = dlopen(QOX_OPENCL_FAKE, RTLD_NOW | RTLD_LOCAL);
    int (*live)() = reinterpret_cast<int (*)()>(dlsym(library, "qox_fake_live_objects"));
    int (*badReleases)() = reinterpret_cast<int (*)()>(dlsym(library, "qox_fake_bad_releases"));
    void (*setMode)(const char*) = reinterpret_cast<void (*)(const char*)>(dlsym(library, "qox_fake_set_mode"));
};

Fake& TheFake() {
    static Fake fake;
    return fake;
}

// A started thread with a context, an out-of-order device and a buffer of the fake, in the mode
// named; everything given back at the end, with the fake's objects counted.
class FakeDriver : public ::testing::Test {
protected:
    void Open(const char* mode) {
        ASSERT_NE(TheFake().setMode, nullptr);
        ASSERT_FALSE(frwman::StartUsingQOX());
        TheFake().setMode("");
        m_liveBefore = TheFake().live();
        m_badBefore = TheFake().badReleases();
        opencl::IPlatform* platform = nullptr;
        unsigned count = 0;
        opencl::CreatePlatformInstances(1, &platform, count);
        ASSERT_NE(platform, nullptr);
        m_context = platform->CreateContextFromType(CL_DEVICE_TYPE_ALL);
        platform->Release();
        ASSERT_NE(m_context, nullptr);
        m_device = static_cast<opencl::Device*>(m_context->GetDevice(0, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE));
        m_buffer = m_context->CreateBuffer(sizeof m_data, CL_MEM_READ_WRITE, nullptr);
        ASSERT_NE(m_buffer, nullptr);
        ASSERT_THAT(Pending(), IsEmpty());
        TheFake().setMode(mode);
    }
    void TearDown() override {
        TheFake().setMode("");
        if (m_buffer != nullptr) {
            m_buffer->Release();
        }
        if (m_device != nullptr) {
            m_device->Release();
        }
        if (m_context != nullptr) {
            m_context->Release();
        }
        DropPending();
        frwman::StopUsingQOX();
        opencl::SetNotificationWaitLimit(std::chrono::seconds(10));
    }

    Watchdog m_watchdog{std::chrono::seconds(60)};
    int m_liveBefore = 0;
    int m_badBefore = 0;
    opencl::IContext* m_context = nullptr;
    opencl::Device* m_device = nullptr;
    opencl::IBuffer* m_buffer = nullptr;
    char m_data[64] = "through the fake library";
};

// Fault mended: a driver that never called the notification made Release wait forever.
TEST_F(FakeDriver, ReleaseWaitsForAMissingNotificationWithinItsBoundAndSaysSo) {
    Open("nocallback");
    opencl::SetNotificationWaitLimit(std::chrono::milliseconds(200));
    m_device->EnqueueWriteBuffer(*m_buffer, false, 0, sizeof m_data, m_data);
    ASSERT_THAT(Pending(), IsEmpty());
    EXPECT_EQ(m_device->GetNotificationCount(), 1u);
    std::vector<cl_event> running;
    m_device->GetTracker().GetDistinct(m_buffer, opencl::AccessKind::Write, running);
    ASSERT_THAT(running, SizeIs(1));

    const auto start = std::chrono::steady_clock::now();
    opencl::Device* kept = std::exchange(m_device, nullptr);
    kept->Release();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_THAT(Pending(), SizeIs(1));
    EXPECT_THAT(Pending()[0],
                ExceptionIs(exceptions::Error, "The OpenCL driver did not report the completion of every command.",
                            "opencl::Device::~Device", HasSubstr("1 completion notification(s)")));
    std::ifstream log(LogPath());
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr("The OpenCL driver did not report the completion of every command."));

    // The notification comes after all: it still finds the device, which it then frees (a sanitizer
    // build sees a use after free or a leak otherwise), and gives the event back.
    opencl::CallbackBlockerCmdCompleted(running[0], CL_COMPLETE, kept);
    m_buffer->Release();
    m_buffer = nullptr;
    EXPECT_EQ(TheFake().live(), m_liveBefore + 1) << "only the context is left";
    EXPECT_EQ(TheFake().badReleases(), m_badBefore);
}

// Fault mended: a second notification for one event underflowed the count (Release then hung) and
// released the event twice.
TEST_F(FakeDriver, ASecondNotificationForOneEventIsIgnored) {
    Open("callbacktwice");
    char back[sizeof m_data] = {};
    m_device->EnqueueWriteBuffer(*m_buffer, false, 0, sizeof m_data, m_data);
    m_device->EnqueueReadBuffer(*m_buffer, true, 0, sizeof back, back);
    EXPECT_STREQ(back, m_data);
    EXPECT_EQ(m_device->GetNotificationCount(), 0u);
    EXPECT_EQ(m_device->GetTracker().GetRecordCount(), 0u);
    std::exchange(m_device, nullptr)->Release();
    EXPECT_THAT(Pending(), IsEmpty());
    EXPECT_EQ(TheFake().badReleases(), m_badBefore) << "an event was released twice";
    m_buffer->Release();
    m_buffer = nullptr;
    EXPECT_EQ(TheFake().live(), m_liveBefore + 1) << "only the context is left";
}

// Fault mended: a creation that returned null with CL_SUCCESS gave null with nothing pending.
TEST_F(FakeDriver, ANullObjectWithSuccessIsRecorded) {
    Open("nullsuccess");
    EXPECT_EQ(m_context->CreateBuffer(16, CL_MEM_READ_WRITE, nullptr), nullptr);
    ASSERT_THAT(Pending(), SizeIs(1));
    EXPECT_THAT(Pending()[0], ExceptionIs(exceptions::FatalError, "Unexpected return from an OpenCL API call.",
                                          "opencl::Context::CreateBuffer",
                                          "OpenCL API: clCreateBuffer: no object returned, with "
                                          "CL_SUCCESS"));
}

// Commands that run only when waited for: a blocking read on an out-of-order queue returns with its
// data, and every event goes back once.
TEST_F(FakeDriver, DeferredCommandsHaveRunWhenABlockingReadReturns) {
    Open("deferred");
    char back[sizeof m_data] = {};
    m_device->EnqueueWriteBuffer(*m_buffer, false, 0, sizeof m_data, m_data);
    EXPECT_EQ(m_device->GetTracker().GetRecordCount(), 2u) << "the write is still to run";
    m_device->EnqueueReadBuffer(*m_buffer, true, 0, sizeof back, back);
    EXPECT_STREQ(back, m_data);
    EXPECT_EQ(m_device->GetTracker().GetRecordCount(), 0u);
    EXPECT_EQ(m_device->GetNotificationCount(), 0u);
    EXPECT_THAT(Pending(), IsEmpty());
    std::exchange(m_device, nullptr)->Release();
    EXPECT_EQ(TheFake().badReleases(), m_badBefore);
}

}  // namespace
