// The helpers that the installed headers give a client: the trace guard and the raise road that also
// writes the error log. Linked against the shared library, as a client is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <qox64/qox64.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "qox_test_support.h"

namespace {

using qox_test::ExceptionIs;
using ::testing::HasSubstr;

constexpr const char kSourceFile[] = "client_api_test.cpp";

// The error log of this program's configuration, in a directory of its own.
std::string LogPath() {
    // Function-local static: the directory is made on the first call and shared by later ones, so
    // the configuration and ReadLog name the same file for the whole run.
    static const qox_test::TempDir dir;
    return dir.File("errors.log");
}

std::string ReadLog() {
    // A log that does not exist yet fails to open and reads as an empty string, so a check that
    // some text is absent also holds when nothing has been logged.
    std::ifstream in(LogPath(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class ConfigurationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // The settings must be on disk before the first StartUsingQOX, hence a global environment,
        // whose SetUp runs ahead of the tests. Asynchronous recording is off because the log is
        // read back while the framework is still running.
        qox_test::WriteConfigBesideExecutable(qox_test::ConfigBuilder()
                                                  .Value("rtman.recordErrorLog", "true")
                                                  .Value("rtman.logVerboseRunTimeInfo", "false")
                                                  .Value("rtman.asyncLogRecording", "false")
                                                  .Value("rtman.useWinEventLog", "false")
                                                  .Value("rtman.errorLogFile.path", LogPath())
                                                  .Text());
    }
};
// The initializer registers the environment during static initialization, before the tests run.
// GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kConfiguration =
    ::testing::AddGlobalTestEnvironment(new ConfigurationEnvironment);

class StartedClient : public ::testing::Test {
protected:
    // StartUsingQOX returns true on failure. A failed assertion here skips the test body, but
    // TearDown still runs.
    void SetUp() override { ASSERT_FALSE(frwman::StartUsingQOX()); }
    void TearDown() override { frwman::StopUsingQOX(); }
};

// Inner never returns normally, so it leaves the line of its trace scope here for the expected
// call stack.
std::uint32_t g_innerLine = 0;

[[noreturn]] void Inner() {
    // The next statement records this line as __LINE__ - 1, so the two must stay on adjacent
    // lines; the same holds in Outer.
    QOX_TRACE_SCOPE(kSourceFile, "client::Inner");
    g_innerLine = __LINE__ - 1;
    throw exceptions::CreateException(exceptions::Error, "inner failed", "client::Inner", kSourceFile, __LINE__,
                                      nullptr, nullptr);
}

void Outer(std::uint32_t* line) {
    QOX_TRACE_SCOPE(kSourceFile, "client::Outer");
    *line = __LINE__ - 1;
    Inner();
}

TEST_F(StartedClient, TraceScopesNestAndPopOnEveryWayOut) {
    rtman::IRuntimeManager* manager = rtman::GetRuntimeManagerInstance();
    // Depths are compared with this starting value, not with zero, so frames already on the stack
    // do not matter.
    const std::int32_t before = manager->GetStackDepth();
    std::uint32_t outerLine = 0;
    try {
        Outer(&outerLine);
        FAIL() << "Outer returned";
    } catch (exceptions::IException* e) {
        // Both scopes have been unwound by now, yet the text still lists them: the exception
        // carries the stack from before the unwinding. The outermost frame comes first, with a
        // newline between frames and none at the end.
        EXPECT_STREQ(e->GetCallStack(),
                     ("client_api_test.cpp (" + std::to_string(outerLine) + ") @ client::Outer\nclient_api_test.cpp (" +
                      std::to_string(g_innerLine) + ") @ client::Inner")
                         .c_str());
        e->Release();
    }
    EXPECT_EQ(manager->GetStackDepth(), before);
    {
        QOX_TRACE_SCOPE(kSourceFile, "client::First");
        QOX_TRACE_SCOPE(kSourceFile, "client::Second");  // two in one scope: the macro names them apart
        EXPECT_EQ(manager->GetStackDepth(), before + 2);
    }
    EXPECT_EQ(manager->GetStackDepth(), before);
}

TEST(TraceScope, DoesNothingOnAThreadThatHasNotStartedClient) {
    // A new thread is used because the started state is kept per thread. ASSERT_FALSE leaves only
    // the lambda, not the test.
    std::thread([] {
        ASSERT_FALSE(frwman::IsqoxReady());
        QOX_TRACE_SCOPE(kSourceFile, "client::Unstarted");
        exceptions::IException* e = exceptions::CreateException(exceptions::Warning, "w", "client::Unstarted",
                                                                kSourceFile, 1, nullptr, nullptr);
        EXPECT_STREQ(e->GetCallStack(), "");
        e->Release();
        // Neither the trace scope nor creating an exception may start the framework as a side
        // effect.
        EXPECT_FALSE(frwman::IsqoxReady());
    }).join();
}

TEST_F(StartedClient, RaiseLoggedExceptionThrowsAndWritesTheErrorLog) {
    exceptions::IException* cause =
        exceptions::CreateException(exceptions::Error, "disk full", "client::Write", kSourceFile, 7, nullptr, nullptr);
    try {
        QOX_TRACE_SCOPE(kSourceFile, "client::Save");
        // The raised exception takes over the cause, so the test must not release it separately.
        exceptions::RaiseLoggedException(exceptions::CriticalError, "Could not save the order.", "client::Save",
                                         kSourceFile, 42, "order 17", cause);
    } catch (exceptions::IException* e) {
        EXPECT_THAT(e, ExceptionIs(exceptions::CriticalError, "Could not save the order.", "client::Save", "order 17"));
        EXPECT_THAT(e->GetCallStack(), HasSubstr("@ client::Save"));
        e->Release();  // releases the cause with it
    }
    // A plain throw of a created exception, for comparison, reaches no log.
    try {
        throw exceptions::CreateException(exceptions::Error, "Not logged.", "client::Plain", kSourceFile, 9, nullptr,
                                          nullptr);
    } catch (exceptions::IException* e) {
        e->Release();
    }
    const std::string log = ReadLog();
    EXPECT_THAT(log, HasSubstr("Message [Could not save the order.] @ Function [client::Save] File "
                               "[client_api_test.cpp] Line [42]"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Not logged.")));
}

TEST(RaiseLoggedException, OnAThreadThatHasNotStartedClientItOnlyThrows) {
    std::thread([] {
        try {
            exceptions::RaiseLoggedException(exceptions::Warning, "Unstarted raise.", "client::Unstarted", kSourceFile,
                                             3, nullptr, nullptr);
        } catch (exceptions::IException* e) {
            // Details passed as null are expected to match an empty string.
            EXPECT_THAT(e, ExceptionIs(exceptions::Warning, "Unstarted raise.", "client::Unstarted", ""));
            e->Release();
        }
    }).join();
    // The log file is shared by the tests of this process, so the message text must be one that no
    // other test logs.
    EXPECT_THAT(ReadLog(), ::testing::Not(HasSubstr("Unstarted raise.")));
}

}  // namespace
