// The optional libraries and the failure paths of the SQLite loader and of entry-point lookups. The
// libraries are loaded once per process, so every case runs the client program
// (client_scenarios_rdbms.cpp) with its own configuration and environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "exceptions.h"
#include "qox_test_support.h"

namespace {

using ::qox_test::ClientException;
using ::qox_test::ExceptionIs;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Both entry-point tests compare the outer exception with this fixed text. The name of the entry
// point is not part of it and is looked for in the details instead.
constexpr const char* kLoadFunctionFailure = "Could not load a function (see details) from the SQLite DLL.";

// One run of the client, its output split at the "section=<name>" lines that the scenarios print
// before each set of pending exceptions.
struct ClientRun {
    // Kept whole so that a failed exit code check can print what the client wrote to both streams.
    qox_test::ProcessResult result;
    std::map<std::string, std::string> values;
    // Keyed by section name; exceptions that were thrown are read under the empty name. The tests
    // use at(), which throws for an absent key, so a check for an empty section also proves that
    // the section is in the map.
    std::map<std::string, std::vector<ClientException>> sections;
};

ClientRun RunClient(const qox_test::Client& client, const std::string& scenario, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment) {
    qox_test::ProcessOptions options;
    options.extraEnvironment = environment;
    // Library overrides set in the shell that runs the tests must not decide which library the
    // client loads. Some cases pass these same names in the environment argument, so they rely on
    // an added variable winning over its removal.
    options.removeEnvironment = {"QOX_SQLITE_LIBRARY", "QOX_OPENCL_LIBRARY"};
    ClientRun run;
    run.result = client.Run(scenario, args, options);
    run.values = qox_test::ParseValues(run.result.out);
    run.sections = qox_test::ParseSections(run.result.out);
    return run;
}

std::string WithOpenCL(bool useOpenCL) {
    return qox_test::ConfigBuilder().Value("opencl.useOpenCL", useOpenCL ? "true" : "false").Text();
}

// The same with an error log that cannot be written (a full disk): what the SQLite layer raises and
// records must not change.
std::string OnAFullDisk() {
    // On Linux /dev/full opens normally but fails writes with ENOSPC, so the logging failure needs
    // no disk to be filled. OpenCL stays off, as in the run without a log, so both runs can share
    // their expectations.
    return qox_test::ConfigBuilder()
        .Value("opencl.useOpenCL", "false")
        .Value("rtman.recordErrorLog", "true")
        .Value("rtman.errorLogFile.path", "/dev/full")
        .Text();
}

class Dependencies : public ::testing::Test {
protected:
    // OpenCL is off unless a test writes another configuration before its run. The last test
    // writes none and runs with this one.
    void SetUp() override { m_client.WriteConfig(WithOpenCL(false)); }

    std::string Database() const { return m_client.Dir().File("test.db"); }
    // None of the tests creates a file with this name, so loading it fails. The distinctive name
    // also lets a test find it in the failure details.
    std::string Missing() const { return m_client.Dir().File("no-such-library.so"); }

    qox_test::Client m_client;
};

TEST_F(Dependencies, NothingIsLoadedWithoutUse) {
    // OpenCL is enabled here so that the zero for it below comes from the lack of use and not from
    // the configuration.
    m_client.WriteConfig(WithOpenCL(true));
    const ClientRun run = RunClient(m_client, "rdbms-no-use", {}, {});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.values.at("mapped.sqlite"), "0");
    EXPECT_EQ(run.values.at("mapped.opencl"), "0");
}

TEST_F(Dependencies, MissingSqliteLibraryRaisesThenALaterOperationLoadsIt) {
    for (const bool fullDisk : {false, true}) {
        SCOPED_TRACE(fullDisk ? "error log on a full disk" : "no error log");
        m_client.WriteConfig(fullDisk ? OnAFullDisk() : WithOpenCL(false));
        // The environment names the missing library for the first operation, and the last argument
        // names the real one for the second. Both operations run in one process, which is what
        // shows that a failed load is not final.
        const ClientRun run = RunClient(m_client, "rdbms-missing-library-then-real", {Database(), "libsqlite3.so.0"},
                                        {"QOX_SQLITE_LIBRARY=" + Missing()});
        ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.values.at("first.thrown"), "1");
        const auto& thrown = run.sections.at("");
        // This has to be an ASSERT, because the lines below index the first element and would read
        // past the end of an empty vector.
        ASSERT_EQ(thrown.size(), 1u);
        EXPECT_THAT(thrown[0], ExceptionIs(exceptions::FatalError, "Could not load the SQLite DLL.",
                                           "frwman::Dependencies::Dependencies",
                                           AllOf(StartsWith("POSIX API: dlopen: "), HasSubstr("no-such-library.so"))));
        EXPECT_EQ(thrown[0].file, "frwman.cpp");
        EXPECT_THAT(thrown[0].callStack, HasSubstr("@ rdbms::ImportFromSQLite\n"));
        EXPECT_EQ(run.values.at("created.afterFailure"), "0");
        EXPECT_THAT(run.sections.at("first"), IsEmpty()) << "a raised failure is not also recorded";

        EXPECT_EQ(run.values.at("second.returned"), "object");
        EXPECT_THAT(run.sections.at("second"), IsEmpty());
        EXPECT_EQ(run.values.at("mapped.sqlite"), "1");
        EXPECT_EQ(run.values.at("mapped.opencl"), "0") << "OpenCL is not enabled";
        // The message on stderr proves that writing the log was really attempted and failed, so
        // the equal results above mean something.
        if (fullDisk) {
            EXPECT_THAT(run.result.err, HasSubstr("the error log \"/dev/full\" could not be written"));
        }
    }
}

TEST_F(Dependencies, OpenCLIsLoadedOnlyWhenEnabled) {
    for (const bool useOpenCL : {false, true}) {
        SCOPED_TRACE(useOpenCL ? "useOpenCL true" : "useOpenCL false");
        m_client.WriteConfig(WithOpenCL(useOpenCL));
        // With OpenCL enabled, the client has to find an OpenCL library by itself, because
        // RunClient drops the override and this call adds none.
        const ClientRun run = RunClient(m_client, "rdbms-open-and-report-libraries", {Database()}, {});
        ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.values.at("returned"), "object");
        EXPECT_EQ(run.values.at("handle.sqlite"), "set");
        EXPECT_EQ(run.values.at("handle.opencl"), useOpenCL ? "set" : "null");
        EXPECT_EQ(run.values.at("mapped.opencl"), useOpenCL ? "1" : "0");
    }
}

TEST_F(Dependencies, LoadFailuresLeaveNothingLoaded) {
    struct Case {
        const char* name;
        std::string variable;
        std::string message;
    };
    // The two messages differ in form: the OpenCL one contains the path that failed, while the
    // SQLite one is fixed text.
    const std::vector<Case> cases = {
        {"OpenCL missing", "QOX_OPENCL_LIBRARY=" + Missing(), "Could not load " + Missing()},
        {"SQLite missing after OpenCL", "QOX_SQLITE_LIBRARY=" + Missing(), "Could not load the SQLite DLL."},
    };
    // Both cases need OpenCL enabled: otherwise the first would never try to load it, and the
    // second would have no loaded library to give back when SQLite fails.
    m_client.WriteConfig(WithOpenCL(true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClientRun run = RunClient(m_client, "rdbms-open-and-report-libraries", {Database()}, {c.variable});
        ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.values.at("thrown"), "1");
        EXPECT_THAT(run.sections.at(""),
                    ElementsAre(ExceptionIs(exceptions::FatalError, c.message, "frwman::Dependencies::Dependencies",
                                            StartsWith("POSIX API: dlopen: "))));
        EXPECT_EQ(run.values.at("created"), "0");
        // This matters most in the second case, where OpenCL was loaded before SQLite failed and
        // must be unmapped again.
        EXPECT_EQ(run.values.at("mapped.opencl"), "0");
        EXPECT_EQ(run.values.at("mapped.sqlite"), "0");
    }
}

TEST_F(Dependencies, MissingEntryPointStopsTheOperationAndIsRetriedEachTime) {
    for (const bool fullDisk : {false, true}) {
        SCOPED_TRACE(fullDisk ? "error log on a full disk" : "no error log");
        m_client.WriteConfig(fullDisk ? OnAFullDisk() : WithOpenCL(false));
        const ClientRun run = RunClient(m_client, "rdbms-missing-entry-point", {Database()},
                                        {std::string("QOX_SQLITE_LIBRARY=") + QOX_SQLITE_STUB_PARTIAL});
        ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.values.at("statement"), "object");
        // The partial library is complete enough to open the database and make a statement, so the
        // failures below come from the later calls alone.
        EXPECT_THAT(run.sections.at("open"), IsEmpty());

        const auto lookupFailure = [](const char* name) {
            // The outer exception names the entry point and says why, for a client that sees only it.
            return ExceptionIs(exceptions::FatalError, kLoadFunctionFailure, "rdbms::ImportFromSQLite",
                               AllOf(StartsWith(std::string(name) + ": POSIX API: dlsym: "), HasSubstr("undefined")));
        };
        // The inner exception follows the outer one in a section. It has the entry point in its
        // message, and its details name only the failing call.
        const auto dlsymFailure = [](const char* name) {
            return ExceptionIs(exceptions::FatalError, HasSubstr(name), "rdbms::ImportFromSQLite", "POSIX API: dlsym");
        };
        EXPECT_EQ(run.values.at("bind.calls"), "1") << "only the parameter index reached SQLite";
        // One pending exception counts with its inner one, so a count of 1 goes with two entries
        // in the section.
        EXPECT_EQ(run.values.at("bind.pending"), "1");
        EXPECT_THAT(run.sections.at("bind"),
                    ElementsAre(lookupFailure("sqlite3_bind_int64"), dlsymFailure("sqlite3_bind_int64")));

        EXPECT_EQ(run.values.at("step.calls"), "0");
        EXPECT_EQ(run.values.at("step.stepped"), "0");
        // Two failed lookups give 2 pending exceptions, each an outer and an inner one, hence the
        // four entries expected below. A cached failure would change these numbers.
        EXPECT_EQ(run.values.at("step.pending"), "2") << "a failed lookup is looked up and recorded again";
        EXPECT_THAT(run.sections.at("step"), ElementsAre(lookupFailure("sqlite3_step"), dlsymFailure("sqlite3_step"),
                                                         lookupFailure("sqlite3_step"), dlsymFailure("sqlite3_step")));
        EXPECT_THAT(run.sections.at("release"), IsEmpty());
        if (fullDisk) {
            EXPECT_THAT(run.result.err, HasSubstr("the error log \"/dev/full\" could not be written"));
        }
    }
}

TEST_F(Dependencies, MissingErrstrRecordsTheLookupThenTheOperationsFailure) {
    // The directory "missing" is not created here, so opening the database fails and the error
    // path then needs the absent sqlite3_errstr.
    const ClientRun run = RunClient(m_client, "rdbms-without-errstr", {m_client.Dir().File("missing/test.db")},
                                    {std::string("QOX_SQLITE_LIBRARY=") + QOX_SQLITE_STUB_NOERRSTR});
    ASSERT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
    EXPECT_EQ(run.values.at("returned"), "null");
    // The failed lookup counts once with its inner exception and the failed open counts once
    // alone, which makes 2 pending and three entries.
    EXPECT_EQ(run.values.at("open.pending"), "2");
    // The order matters: the lookup failure comes first, then the failure of the open itself. The
    // latter has a substitute message, yet its details still carry SQLite's own text.
    EXPECT_THAT(run.sections.at("open"),
                ElementsAre(ExceptionIs(exceptions::FatalError, kLoadFunctionFailure, "rdbms::ImportFromSQLite",
                                        StartsWith("sqlite3_errstr: POSIX API: dlsym: ")),
                            ExceptionIs(exceptions::FatalError, HasSubstr("sqlite3_errstr"), "rdbms::ImportFromSQLite",
                                        "POSIX API: dlsym"),
                            ExceptionIs(exceptions::CriticalError,
                                        "Failed to retrieve a message for the error due to an unexpected failure.",
                                        "rdbms::Database::Database",
                                        "SQLite API: sqlite3_open_v2\nSQLite message: unable to open database file")));
}

}  // namespace
