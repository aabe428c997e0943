// The OpenCL layer in the client program: over the fake OpenCL library of the tests (statuses and
// lookups that PoCL never gives), with OpenCL disabled, and on PoCL under small configured limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "exceptions.h"
#include "opencl_test_support.h"
#include "qox_test_support.h"

namespace {

using ::qox_test::ClientException;
using ::qox_test::ExceptionIs;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// One run of the client, its output split at the "section=<name>" lines.
struct ClientRun {
    // The exit code and both output streams as they came; the two maps below are parsed from its
    // out.
    qox_test::ProcessResult result;
    std::map<std::string, std::string> values;
    // Each section holds its exceptions in recorded order, the outer one at index 0 and its inner
    // exception right after it.
    std::map<std::string, std::vector<ClientException>> sections;
};

// Takes the environment by value because the two PoCL entries are appended to it; the caller's
// list stays as it was.
ClientRun RunClient(const qox_test::Client& client, const std::string& scenario, const std::vector<std::string>& args,
                    std::vector<std::string> environment) {
    qox_test::ProcessOptions options;
    for (const std::string& entry :
         {std::string("POCL_MAX_PTHREAD_COUNT=2"), std::string("POCL_CACHE_DIR=") + QOX_POCL_CACHE_DIR}) {
        environment.push_back(entry);
    }
    options.extraEnvironment = environment;
    // Values inherited from the shell or the test runner must not pick the library or the fake's
    // mode. Walk passes two of these same names through extraEnvironment, so the tests rely on the
    // removal applying to inherited values only.
    options.removeEnvironment = {"QOX_SQLITE_LIBRARY", "QOX_OPENCL_LIBRARY", "QOX_FAKE_OPENCL_MODE"};
    ClientRun run;
    run.result = client.Run(scenario, args, options);
    run.values = qox_test::ParseValues(run.result.out);
    run.sections = qox_test::ParseSections(run.result.out);
    return run;
}

// Runs the client as a separate process for every walk. Configuration must be written before the
// run it is meant for; the last one written is the one the client sees.
class OpenCLClient : public ::testing::Test {
protected:
    void SetUp() override { Configure(qox_test::ConfigBuilder()); }
    // Adds the common settings to the caller's builder. The error log goes into the client's own
    // directory, where ContextErrorOnADriverThreadIsLoggedThere reads it back.
    void Configure(qox_test::ConfigBuilder builder) {
        builder.Value("opencl.useOpenCL", "true")
            .Value("rtman.recordErrorLog", "true")
            .Value("rtman.errorLogFile.path", m_client.Dir().File("errors.log"));
        m_client.WriteConfig(builder.Text());
    }
    // Runs the walk over the fake library in the given mode. An empty mode matches none of the
    // fake's special cases, so commands complete at once and each call takes its ordinary path.
    // The fake ignores the program text; the kernel file only serves the scenario's path argument.
    ClientRun Walk(const std::string& mode) {
        const std::string source = m_client.Dir().Write("k.cl", "__kernel void k(__global int* x) {}\n");
        return RunClient(m_client, "opencl-walk", {source},
                         {std::string("QOX_OPENCL_LIBRARY=") + QOX_OPENCL_FAKE, "QOX_FAKE_OPENCL_MODE=" + mode});
    }

    qox_test::Client m_client;
};

TEST_F(OpenCLClient, FakeLibraryWalkSucceedsAndAMissingEntryPointIsRecorded) {
    const ClientRun run = Walk("");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    for (const char* section : {"platforms", "context", "device", "transfer", "program", "kernel", "release"}) {
        SCOPED_TRACE(section);
        // at() throws when the client never printed the section, so a step that was not reached
        // fails the test instead of passing as an empty list.
        EXPECT_THAT(run.sections.at(section), IsEmpty());
    }
    EXPECT_EQ(run.values.at("read"), "through the fake library");
    // Notifications that run at once, inside clSetEventCallback, find their records (registered
    // after them) and remove them.
    EXPECT_EQ(run.values.at("records"), "0");
    EXPECT_EQ(run.values.at("kernels"), "77") << "the out-parameter is left as it was";
    const auto& missing = run.sections.at("kernels");
    // Two calls, each with an outer and an inner exception, give 2 * 2 = 4: the outer ones are at
    // 0 and 2, and the cause of the first is at 1.
    ASSERT_THAT(missing, SizeIs(4)) << "each of the two calls looks the name up and records the failure";
    // The outer exception names the entry point and the reason, for a client that sees only it.
    const auto lookupFailure =
        ExceptionIs(exceptions::FatalError, "Could not load a function (see details) from the OpenCL DLL.",
                    "opencl::ImportFromOpenCL",
                    AllOf(StartsWith("clCreateKernelsInProgram: POSIX API: dlsym: "), HasSubstr("undefined symbol")));
    EXPECT_THAT(missing[2], lookupFailure);
    EXPECT_THAT(missing[0], lookupFailure);
    EXPECT_EQ(missing[0].file, "opencl.cpp");
    // The location names only the shared import helper, so the call stack is what tells which
    // method asked for the entry point.
    EXPECT_THAT(missing[0].callStack, HasSubstr("opencl::Program::CreateKernelsInProgram"));
    EXPECT_EQ(run.values.at("live"), "0") << "every handle, event and reference given back";
    EXPECT_THAT(missing[1], ExceptionIs(exceptions::FatalError, HasSubstr("clCreateKernelsInProgram"),
                                        "opencl::ImportFromOpenCL", "POSIX API: dlsym"));
}

TEST_F(OpenCLClient, StatusesThatPoclNeverGives) {
    struct Case {
        const char* mode;
        const char* section;
        // Position within the section; 0 is the outer exception.
        std::size_t index;
        exceptions::Priority priority;
        const char* what;
        const char* location;
        const char* details;
    };
    // How each status reaches its text: -1001 and CL_INVALID_EVENT get the general "Unexpected
    // return" message; "abnormal" hands CL_OUT_OF_RESOURCES to the completion notification, so the
    // callback is the location; "releasefails" returns CL_INVALID_MEM_OBJECT from the release made
    // in the destructor of Buffer.
    const Case cases[] = {
        {"noplatform", "platforms", 0, exceptions::FatalError, "Unexpected return from an OpenCL API call.",
         "opencl::CreatePlatformInstances", "OpenCL API: clGetPlatformIDs"},
        {"callbackfails", "transfer", 0, exceptions::FatalError, "Unexpected return from an OpenCL API call.",
         "opencl::CommandTracker::Remember", "OpenCL API: clSetEventCallback"},
        {"abnormal", "transfer", 0, exceptions::CriticalError,
         "There was a failure to allocate resources required by the OpenCL implementation on the device.",
         "opencl::CallbackBlockerCmdCompleted", "OpenCL API: The event of a queued command was abnormally terminated."},
        {"releasefails", "release", 0, exceptions::CriticalError, "Invalid memory object specified.",
         "opencl::Buffer::~Buffer", "OpenCL API: clReleaseMemObject"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const ClientRun run = Walk(c.mode);
        ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
        // Guards the indexing below. An ASSERT leaves the whole test, so the cases after a failing
        // one are not run.
        ASSERT_GT(run.sections.at(c.section).size(), c.index);
        EXPECT_THAT(run.sections.at(c.section)[c.index], ExceptionIs(c.priority, c.what, c.location, c.details));
    }
}

// Fault mended: the program handle leaked when BuildProgram returned null.
TEST_F(OpenCLClient, FailedBuildGivesTheProgramBackWithTheLogAsInnerException) {
    // In this mode clBuildProgram returns CL_BUILD_PROGRAM_FAILURE, and clGetProgramBuildInfo then
    // gives CL_BUILD_ERROR and a fixed one-line log.
    const ClientRun run = Walk("buildfails");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    const auto& program = run.sections.at("program");
    ASSERT_THAT(program, SizeIs(2));
    // The outer details repeat the inner exception's message and then the log after a line break,
    // so a client that reads only the outer one still gets the compiler's words.
    EXPECT_THAT(program[0],
                ExceptionIs(exceptions::CriticalError, "Failure when trying to build the program executable.",
                            "opencl::Context::BuildProgram",
                            "OpenCL API: clBuildProgram: Program building for a device generated an error.\n"
                            "fake build log: error on line 1"));
    EXPECT_THAT(program[1], ExceptionIs(exceptions::CriticalError, "Program building for a device generated an error.",
                                        "opencl::Context::CheckBuildStatus", "fake build log: error on line 1"));
    EXPECT_EQ(run.values.at("live"), "0");
}

TEST_F(OpenCLClient, UntrackedCommandsStillEndInOrder) {
    // When the notification cannot be registered the command is waited for at once: the data is
    // there and nothing stays tracked.
    const ClientRun run = Walk("callbackfails");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.values.at("read"), "through the fake library");
    EXPECT_EQ(run.values.at("records"), "0");
    EXPECT_EQ(run.values.at("live"), "0") << "the events of untracked commands are given back too";
}

TEST_F(OpenCLClient, ContextErrorOnADriverThreadIsLoggedThere) {
    // The fake joins its driver thread before it returns the context, so the notification has
    // finished by the time the client goes on.
    const ClientRun run = Walk("contexterror");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_THAT(run.sections.at("context"), IsEmpty()) << "recorded on the driver's thread, not the caller's";
    // Read after the client process has ended, from the path that Configure set.
    const std::string log = m_client.Dir().Read("errors.log");
    EXPECT_THAT(log, HasSubstr("fake: a context error reported on a driver thread"));
    EXPECT_THAT(log, HasSubstr("opencl::ContextCreationErrCallback"));
}

TEST_F(OpenCLClient, DisabledOpenCLFailsEveryLookup) {
    Configure(qox_test::ConfigBuilder());
    // Replaces the file just written with one that does not set opencl.useOpenCL to true.
    m_client.WriteConfig(qox_test::ConfigBuilder().Text());
    // Walk still names the fake library, so the failed lookup comes from the configuration and not
    // from a library that cannot be found.
    const ClientRun run = Walk("");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.values.at("platforms"), "0");
    const auto& platforms = run.sections.at("platforms");
    ASSERT_THAT(platforms, SizeIs(2));
    // The reason is in the outer exception, and no call is named that was never made.
    EXPECT_THAT(platforms[0],
                ExceptionIs(exceptions::FatalError, "Could not load a function (see details) from the OpenCL DLL.",
                            "opencl::ImportFromOpenCL",
                            "clGetPlatformIDs: the OpenCL library is not loaded, as the configuration's "
                            "opencl.useOpenCL is false"));
    EXPECT_THAT(platforms[1], ExceptionIs(exceptions::FatalError, HasSubstr("opencl.useOpenCL is false"),
                                          "opencl::ImportFromOpenCL", ""));
}

TEST_F(OpenCLClient, MissingOpenCLLibraryIsRecordedByThePlatformQuery) {
    // Calls RunClient directly because Walk would put the fake library in place. Nothing creates
    // none.so in the client's directory, so dlopen has to fail.
    const ClientRun run =
        RunClient(m_client, "opencl-walk", {"unused.cl"}, {"QOX_OPENCL_LIBRARY=" + m_client.Dir().File("none.so")});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    const auto& platforms = run.sections.at("platforms");
    ASSERT_THAT(platforms, SizeIs(2));
    // The outer exception carries the loader's reason in parentheses. Only fragments are matched,
    // as the wording after "dlopen: " is the system's own.
    EXPECT_THAT(
        platforms[0],
        ExceptionIs(exceptions::FatalError, "An structured exception was raised in a call to the OpenCL API.",
                    "opencl::CreatePlatformInstances",
                    AllOf(HasSubstr("Could not load"), HasSubstr("none.so"), HasSubstr("(POSIX API: dlopen: "))));
    // The inner exception comes from where the library is loaded, not from the platform query that
    // reports it.
    EXPECT_THAT(platforms[1], ExceptionIs(exceptions::FatalError, HasSubstr("none.so"),
                                          "frwman::Dependencies::Dependencies", StartsWith("POSIX API: dlopen")));
}

// Fault mended: a log longer than maxBuildLogSize was lost behind the failed log query's text.
TEST_F(OpenCLClient, LongBuildLogIsCutAndMarked) {
    // This test passes no QOX_OPENCL_LIBRARY, so it needs a real platform whose compiler writes
    // the log.
    QOX_SKIP_WITHOUT_OPENCL_PLATFORM();
    Configure(qox_test::ConfigBuilder().Value("opencl.maxBuildLogSize", "64"));
    // Two syntax errors, so that the compiler's log exceeds the 64 configured above.
    const std::string source =
        m_client.Dir().Write("broken.cl", "__kernel void broken(__global int* x) { x[0] = ; x[1] = ; }\n");
    const ClientRun run = RunClient(m_client, "opencl-build", {source}, {});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.values.at("program"), "null");
    const auto& build = run.sections.at("build");
    ASSERT_THAT(build, SizeIs(2));
    // The outer details begin with the call's name and message, so the marker's position depends
    // on that prefix; here only its presence is checked.
    EXPECT_THAT(build[0], ExceptionIs(exceptions::CriticalError, "Failure when trying to build the program executable.",
                                      "opencl::Context::BuildProgram",
                                      AllOf(StartsWith("OpenCL API: clBuildProgram: "),
                                            HasSubstr("\n[build log cut: the first 63 of "))));
    EXPECT_THAT(build[1],
                ExceptionIs(exceptions::CriticalError, "Program building for a device generated an error.",
                            "opencl::Context::CheckBuildStatus", HasSubstr("\n[build log cut: the first 63 of ")));
    // The inner details start with the log itself, so the position is exact: a limit of 64 keeps
    // 63 characters, at 0 to 62, and the marker's line break follows at 63.
    EXPECT_EQ(build[1].details.find("\n[build log cut"), 63u);
}

}  // namespace
