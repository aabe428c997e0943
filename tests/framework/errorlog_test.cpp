// The error log: its lines, its channels, its life with the runtime manager, and what it leaves alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "errorlog_internal.h"
#include "exceptions_internal.h"
#include "qox_test_support.h"
#include "set_user_id_client.h"

using qox_test::ExceptionIs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// An exception with every field chosen by the test (the real one takes the time, the thread and the
// call stack from where it is created).
class FixedException final : public exceptions::IException {
public:
    exceptions::Priority priority = exceptions::Error;
    std::uint32_t threadId = 4711;
    std::int64_t time = 1367679789;  // 2013-05-04 15:03:09 UTC
    std::string what = "Could not bind the parameter.";
    std::string location = "rdbms::Statement::Bind";
    std::string file = "rdbms.cpp";
    std::uint32_t line = 412;
    std::string details = "no such parameter: :name";
    std::string callStack;

    void Release() override {}
    void AddReference() override {}
    void ReleaseReference() override {}
    void Show() override {}
    std::uint32_t GetThreadId() const override { return threadId; }
    exceptions::Priority GetPriority() const override { return priority; }
    std::int64_t GetTime() const override { return time; }
    const char* GetTimeText() const override { return ""; }
    const char* GetWhat() const override { return what.c_str(); }
    const char* GetLocation() const override { return location.c_str(); }
    const char* GetSourceFile() const override { return file.c_str(); }
    std::uint32_t GetLine() const override { return line; }
    const char* GetDetails() const override { return details.c_str(); }
    const char* GetCallStack() const override { return callStack.c_str(); }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The date as the pattern writes it: local time, English month abbreviation.
std::string LogDate(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900, kMonths[local.tm_mon],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

class ErrorLogTest : public ::testing::Test {
protected:
    exceptions::ErrorLogSettings Settings(bool verbose = true) const {
        exceptions::ErrorLogSettings settings;
        settings.name = "errorlog-test";
        settings.verbose = verbose;
        settings.path = m_dir.File("errors.log");
        settings.purgeAge = "5 days";
        settings.purgeCount = 3;
        return settings;
    }
    std::string LogText() const { return ReadFile(m_dir.File("errors.log")); }

    qox_test::TempDir m_dir;
};

TEST_F(ErrorLogTest, LinesFollowTheVerboseAndTheShortPattern) {
    FixedException exception;
    exception.callStack = "frwman.cpp (311) @ frwman::StartUsingQOX\nrdbms.cpp (405) @ rdbms::Statement::Bind";
    const std::string head = LogDate(exception.time) + " [" + std::to_string(::getpid()) +
                             "] - Priority is 'Error' in thread 4711. \tMessage [Could not bind the parameter.] @ "
                             "Function [rdbms::Statement::Bind] File [rdbms.cpp] Line [412]";
    struct Case {
        bool verbose;
        std::string line;
    };
    const Case cases[] = {
        {true, head + " >> Call stack trace: { frwman.cpp (311) @ frwman::StartUsingQOX,rdbms.cpp (405) @ "
                      "rdbms::Statement::Bind } # Details: \"no such parameter: :name\""},
        {false, head},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verbose ? "verbose" : "short");
        std::remove(m_dir.File("errors.log").c_str());
        {
            exceptions::ErrorLog log(Settings(c.verbose));
            log.Write(exception);
        }
        EXPECT_EQ(LogText(), c.line + "\n");
    }
}

// Sets TZ for one test and puts the previous setting back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* previous = std::getenv("TZ")) m_previous = previous;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (m_previous) {
            ::setenv("TZ", m_previous->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_previous;
};

TEST_F(ErrorLogTest, LocalTimeFollowsEachExceptionsOwnSideOfADaylightSavingChange) {
    // Central European time without the zone database: CET (UTC+1), CEST (UTC+2) from the last
    // Sunday of March 01:00 UTC to the last Sunday of October 01:00 UTC. Each line's local time
    // follows its own exception's side of the change, whatever the moment of writing.
    const ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        std::int64_t time;
        const char* text;
    };
    const Case cases[] = {
        {1774745999, "2026-Mar-29 01:59:59"},  // 00:59:59 UTC, the last second of winter time
        {1774746000, "2026-Mar-29 03:00:00"},  // 01:00:00 UTC, the first of summer time
        {1792889999, "2026-Oct-25 02:59:59"},  // 00:59:59 UTC, the last second of summer time
        {1792890000, "2026-Oct-25 02:00:00"},  // 01:00:00 UTC, the first of winter time again
    };
    std::string expected;
    for (const Case& c : cases) {
        expected += std::string(c.text) + " [" + std::to_string(::getpid()) +
                    "] - Priority is 'Error' in thread 4711. \tMessage [Could not bind the parameter.] @ Function "
                    "[rdbms::Statement::Bind] File [rdbms.cpp] Line [412]\n";
    }
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "direct");
        std::remove(m_dir.File("errors.log").c_str());
        auto settings = Settings(false);
        settings.async = async;
        {
            exceptions::ErrorLog log(settings);
            for (const Case& c : cases) {
                FixedException exception;
                exception.time = c.time;
                log.Write(exception);
            }
        }
        EXPECT_EQ(LogText(), expected);
    }
}

TEST_F(ErrorLogTest, AForkedChildWritesItsOwnProcessId) {
    // The id is not asked of the system per line: a child must not go on writing its parent's.
    FixedException exception;
    {
        exceptions::ErrorLog log(Settings(false));
        log.Write(exception);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            exception.line = 413;
            log.Write(exception);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const auto lines = Lines(LogText());
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_THAT(lines[0], HasSubstr(" [" + std::to_string(::getpid()) + "] - "));
        EXPECT_THAT(lines[1], HasSubstr(" [" + std::to_string(child) + "] - "));
        EXPECT_THAT(lines[1], ::testing::EndsWith("Line [413]"));
    }
}

// Waits (at most a second) until every thread of the process but the calling one is asleep.
void WaitUntilOtherThreadsSleep() {
    const std::string self = std::to_string(::syscall(SYS_gettid));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        bool allAsleep = true;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (task.path().filename() == self) {
                continue;
            }
            std::ifstream stat(task.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            allAsleep = allAsleep && close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
        }
        if (allAsleep) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(ErrorLogTest, AForkedChildOfAnAsynchronousLogWritesWhatItLogs) {
    // The child has the writer's object but not its thread: nothing would ever take its entries,
    // and past the bound it would wait for them forever. It logs more than the bound, then ends
    // through exit(); the parent waits for it at most ten seconds.
    FixedException exception;
    exception.details.assign(64 * 1024, 'd');
    constexpr int kEntries = 2 * exceptions::AsyncWriter::kMaxPendingBytes / (64 * 1024);
    auto settings = Settings(true);
    settings.async = true;
    {
        exceptions::ErrorLog log(settings);
        // The writer's thread has settled (asleep, waiting for entries) before the fork: a fork in
        // the middle of a thread's start can leave the child with the loader's lock held by a thread
        // it does not have (the sanitizers' thread start takes it), and the leak check of the
        // child's exit would wait for it for ever.
        WaitUntilOtherThreadsSleep();
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            for (int i = 0; i < kEntries; ++i) {
                log.Write(exception);
            }
            std::exit(0);
        }
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 1000 && ended == 0; ++i) {
            ended = ::waitpid(child, &status, WNOHANG);
            if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the child did not end";
        }
        ASSERT_TRUE(WIFEXITED(status));
        const auto lines = Lines(LogText());
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kEntries));
        EXPECT_THAT(lines.back(), HasSubstr(" [" + std::to_string(child) + "] - "));
    }
}

TEST_F(ErrorLogTest, PrioritiesMapToTheirLogNamesAndEveryOnePasses) {
    const std::pair<int, const char*> cases[] = {
        {exceptions::DebugAssertionFailure, "Fatal"},
        {exceptions::FatalError, "Fatal"},
        {exceptions::CriticalError, "Critical"},
        {exceptions::Error, "Error"},
        {exceptions::Warning, "Warning"},
        {7, "Fatal"},
    };
    {
        exceptions::ErrorLog log(Settings(false));
        for (const auto& [priority, name] : cases) {
            FixedException exception;
            exception.priority = static_cast<exceptions::Priority>(priority);
            log.Write(exception);
        }
    }
    const auto lines = Lines(LogText());
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_THAT(lines[i], HasSubstr(std::string("Priority is '") + cases[i].second + "'"));
    }
}

TEST_F(ErrorLogTest, EmptyCallStackAndDetailsLeaveEmptyBracesAndQuotes) {
    FixedException exception;
    exception.details.clear();
    exception.line = 0;
    {
        exceptions::ErrorLog log(Settings(true));
        log.Write(exception);
    }
    EXPECT_THAT(LogText(), ::testing::EndsWith("Line [0] >> Call stack trace: {  } # Details: \"\"\n"));
}

TEST_F(ErrorLogTest, AsynchronousWritesKeepTheLoggedOrderAndCloseWritesEverything) {
    auto settings = Settings(false);
    settings.async = true;
    constexpr int kCount = 500;
    {
        exceptions::ErrorLog log(settings);
        ASSERT_NE(log.GetAsyncChannel(), nullptr);
        for (int i = 1; i <= kCount; ++i) {
            // The exception is gone before the writer thread formats its message.
            auto exception = std::make_unique<FixedException>();
            exception->line = static_cast<std::uint32_t>(i);
            exception->file = "file" + std::to_string(i % 7) + ".cpp";
            log.Write(*exception);
        }
    }
    const auto lines = Lines(LogText());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCount));
    for (int i = 1; i <= kCount; ++i) {
        ASSERT_THAT(
            lines[static_cast<std::size_t>(i - 1)],
            ::testing::EndsWith("File [file" + std::to_string(i % 7) + ".cpp] Line [" + std::to_string(i) + "]"));
    }
}

TEST_F(ErrorLogTest, FileChannelAndFormatterCarryExactlyTheirProperties) {
    exceptions::ErrorLog log(Settings(true));
    Poco::FileChannel* file = log.GetFileChannel();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(log.GetAsyncChannel(), nullptr);
    EXPECT_EQ(file->getProperty("path"), m_dir.File("errors.log"));
    EXPECT_EQ(file->getProperty("archive"), "timestamp");
    EXPECT_EQ(file->getProperty("rotation"), "never");
    EXPECT_EQ(file->getProperty("times"), "local");
    EXPECT_EQ(file->getProperty("purgeAge"), "5 days");
    EXPECT_EQ(file->getProperty("purgeCount"), "3");
    // Left at the library's defaults.
    EXPECT_EQ(file->getProperty("compress"), "false");
    // Messages arrive already shifted to local time (the library's own local time re-reads the zone
    // on every line).
    EXPECT_EQ(log.GetFormatter()->getProperty("times"), "UTC");
    EXPECT_EQ(log.GetFormatter()->getProperty("pattern"), exceptions::kVerboseLogPattern);
    EXPECT_EQ(log.GetLogger().name(), "errorlog-test");
    EXPECT_EQ(log.GetLogger().getLevel(), 4);
}

TEST_F(ErrorLogTest, SystemLogTakesTheApplicationNameAndNoFile) {
    auto settings = Settings(false);
    settings.systemLog = true;
    settings.path.clear();
    exceptions::ErrorLog log(settings);
    EXPECT_EQ(log.GetFileChannel(), nullptr);
    ASSERT_NE(log.GetDestination(), nullptr);
    EXPECT_EQ(log.GetDestination()->getProperty("name"), "errorlog-test");
}

TEST_F(ErrorLogTest, ALaterLogOnTheSameFileAppends) {
    FixedException exception;
    for (std::uint32_t run = 1; run <= 2; ++run) {
        exception.line = run;
        exceptions::ErrorLog log(Settings(false));
        log.Write(exception);
    }
    const auto lines = Lines(LogText());
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_THAT(lines[0], ::testing::EndsWith("Line [1]"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("Line [2]"));
}

TEST_F(ErrorLogTest, ALineThatAKillLeftUnfinishedStaysALineOfItsOwn) {
    // A process killed in the middle of a write leaves the file ending inside a line: the next
    // process's first line must not continue it. An empty file and a whole last line get nothing.
    struct Case {
        const char* before;
        const char* kept;
    };
    const Case cases[] = {
        {"2013-May-04 15:03:09 [12] - Priority is 'Err", "2013-May-04 15:03:09 [12] - Priority is 'Err\n"},
        {"whole line\n", "whole line\n"},
        {"", ""}};
    FixedException exception;
    for (const bool secure : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(secure ? "secure, " : "") + "file holding \"" + c.before + "\"");
            std::remove(m_dir.File("errors.log").c_str());
            if (*c.before != '\0' || secure) m_dir.Write("errors.log", c.before);
            auto settings = Settings(false);
            settings.secure = secure;
            {
                exceptions::ErrorLog log(settings);
                log.Write(exception);
            }
            const std::string text = LogText();
            ASSERT_THAT(text, StartsWith(c.kept));
            const auto lines = Lines(text.substr(std::strlen(c.kept)));
            ASSERT_EQ(lines.size(), 1u) << text;
            EXPECT_THAT(lines[0], ::testing::EndsWith("Line [412]"));
        }
    }
}

TEST_F(ErrorLogTest, UnusablePathsAndSettingsFailTheBuildClearly) {
    m_dir.Write("plain-file", "x");
    struct Case {
        const char* name;
        std::string path;
        std::string purgeAge;
        const char* message;
    };
    const Case cases[] = {
        {"missing directory", m_dir.File("missing/errors.log"), "5 days", "Could not open the error log file."},
        {"parent is a file", m_dir.File("plain-file/errors.log"), "5 days", "Could not open the error log file."},
        {"bad purge age", m_dir.File("errors.log"), "soon", "Could not build the error log."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = Settings(false);
        settings.path = c.path;
        settings.purgeAge = c.purgeAge;
        try {
            exceptions::ErrorLog log(settings);
            ADD_FAILURE() << "the log was built";
        } catch (exceptions::IException* exception) {
            const ::testing::Matcher<std::string> details =
                c.purgeAge == "soon" ? StartsWith("purgeAge = \"soon\": ") : StartsWith(c.path + ": ");
            EXPECT_THAT(exception,
                        ExceptionIs(exceptions::FatalError, c.message, "exceptions::ErrorLog::ErrorLog", details));
            EXPECT_STREQ(exception->GetSourceFile(), "errorlog.cpp");
            exception->Release();
        }
        // A failed build leaves the logger without a channel of ours.
        EXPECT_TRUE(Poco::Logger::get("errorlog-test").getChannel().isNull());
    }
}

TEST_F(ErrorLogTest, ReadOnlyDirectoryFailsTheBuild) {
    if (const std::string why = qox_test::WhyPermissionsDoNotBind(); !why.empty()) GTEST_SKIP() << why;
    const std::string dir = m_dir.File("read-only");
    ASSERT_EQ(::mkdir(dir.c_str(), 0500), 0);
    auto settings = Settings(false);
    settings.path = dir + "/errors.log";
    try {
        exceptions::ErrorLog log(settings);
        ADD_FAILURE() << "the log was built";
    } catch (exceptions::IException* exception) {
        EXPECT_THAT(exception, ExceptionIs(exceptions::FatalError, "Could not open the error log file.", ::testing::_,
                                           StartsWith(settings.path)));
        exception->Release();
    }
    ::chmod(dir.c_str(), 0700);
}

// An exception's causes follow its entry, one line each, outer first: a tab, "Caused by: " and the
// cause's own line in the pattern; the entry's own line stays what the pattern makes of it alone.
TEST_F(ErrorLogTest, AnExceptionsCausesFollowItsLineOneLineEach) {
    using exceptions::CreateException;
    exceptions::IException* innermost = CreateException(
        exceptions::FatalError, "dlsym failed", "rdbms::ImportFromSQLite", "rdbms.cpp", 7, "POSIX API: dlsym", nullptr);
    exceptions::IException* middle =
        CreateException(exceptions::FatalError, "Could not load a function.", "rdbms::ImportFromSQLite", "rdbms.cpp", 8,
                        "sqlite3_step", innermost);
    exceptions::IException* outer = CreateException(exceptions::CriticalError, "The step failed.",
                                                    "rdbms::Statement::Step", "rdbms.cpp", 9, "details", middle);
    for (const bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "short");
        std::remove(m_dir.File("errors.log").c_str());
        for (const bool async : {false, true}) {
            auto settings = Settings(verbose);
            settings.async = async;
            exceptions::ErrorLog log(settings);
            log.Write(*outer);
            log.Write(*innermost);  // an exception without causes: one line
        }
        // Each line as the pattern makes it of its exception alone.
        Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter);
        formatter->setProperty("times", "UTC");
        formatter->setProperty("pattern", verbose ? exceptions::kVerboseLogPattern : exceptions::kShortLogPattern);
        const auto lineOf = [&](const exceptions::IException& exception) {
            std::string line;
            formatter->format(exceptions::MakeLogMessage(exception, verbose), line);
            return line;
        };
        const std::string entry[] = {lineOf(*outer), std::string("\tCaused by: ") + lineOf(*middle),
                                     std::string("\tCaused by: ") + lineOf(*innermost), lineOf(*innermost)};
        EXPECT_THAT(Lines(LogText()), ::testing::ElementsAre(entry[0], entry[1], entry[2], entry[3],    // synchronous
                                                             entry[0], entry[1], entry[2], entry[3]));  // asynchronous
        EXPECT_THAT(entry[1], HasSubstr("Message [Could not load a function.] @ Function [rdbms::ImportFromSQLite]"));
    }
    outer->Release();
}

// A secure process (set-user-ID and the like) opens its log only as a regular file of its own,
// never through a symbolic link or a second name that its caller may have put there; nothing is
// written or created where such a name points. Outside a secure process a link is followed.
TEST_F(ErrorLogTest, ASecureProcessOpensOnlyARegularFileOfItsOwn) {
    const std::string path = m_dir.File("errors.log");
    const std::string target = m_dir.Write("target", "keep\n");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"symbolic link to a file", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); },
         "it is a symbolic link, which a set-user-ID or set-group-ID process does not follow"},
        {"dangling symbolic link", [&] { ASSERT_EQ(::symlink(m_dir.File("created").c_str(), path.c_str()), 0); },
         "it is a symbolic link"},
        {"second name of a file", [&] { ASSERT_EQ(::link(target.c_str(), path.c_str()), 0); }, "it has 2 hard links"},
        // Without a reader the open fails at once instead of waiting for one.
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, ""},
        {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, ""},
    };
    // Giving a file to another user needs root.
    if (::geteuid() == 0) {
        cases.push_back({"another user's file",
                         [&] {
                             m_dir.Write("errors.log", "");
                             ASSERT_EQ(::chown(path.c_str(), qox_test::kNobody, qox_test::kNobody), 0);
                         },
                         "it is owned by user 65534, not by the effective user 0"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        c.prepare();
        if (::testing::Test::HasFatalFailure()) return;
        auto settings = Settings(false);
        settings.secure = true;
        try {
            exceptions::ErrorLog log(settings);
            ADD_FAILURE() << "the log was built";
        } catch (exceptions::IException* exception) {
            EXPECT_THAT(exception, ExceptionIs(exceptions::FatalError, "Could not open the error log file.",
                                               "exceptions::ErrorLog::ErrorLog",
                                               ::testing::AllOf(StartsWith(path + ": "), HasSubstr(c.reason))));
            exception->Release();
        }
        EXPECT_EQ(ReadFile(target), "keep\n");
        EXPECT_FALSE(std::filesystem::exists(m_dir.File("created")));
    }

    // A missing log is created (without write permission for others) and appended to by a later build.
    std::filesystem::remove(path);
    auto settings = Settings(false);
    settings.secure = true;
    FixedException exception;
    for (int build = 0; build < 2; ++build) {
        exceptions::ErrorLog log(settings);
        EXPECT_EQ(log.GetFileChannel()->getProperty("path"), path);
        log.Write(exception);
    }
    EXPECT_EQ(Lines(LogText()).size(), 2U);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0022, 0U);

    // Outside a secure process the user's own link is followed.
    std::filesystem::remove(path);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    {
        exceptions::ErrorLog log(Settings(false));
        log.Write(exception);
    }
    EXPECT_THAT(ReadFile(target), ::testing::AllOf(StartsWith("keep\n"), HasSubstr("Line [412]")));
}

// The standard error stream goes to a file for the scope, which the test reads while it runs (the
// asynchronous writer reports on its own thread).
class StderrToFile {
public:
    explicit StderrToFile(std::string path) : m_path(std::move(path)) {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    std::string Text() const { return ReadFile(m_path); }
    // Waits (at most two seconds) until the text holds what.
    bool WaitFor(const std::string& what) const {
        for (int i = 0; i < 200 && Text().find(what) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Text().find(what) != std::string::npos;
    }

private:
    std::string m_path;
    int m_saved;
};

TEST_F(ErrorLogTest, AFailingWriteIsReportedOnceAndLoggingResumesWhenWritesSucceed) {
    // The log file's name leads first to a full device, then to a real file.
    const std::string link = m_dir.File("errors.log");
    const std::string real = m_dir.File("real.log");
    const std::string report = "qox64: the error log \"" + link + "\" could not be written (";
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "direct");
        std::remove(link.c_str());
        std::remove(real.c_str());
        ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
        auto settings = Settings(false);
        settings.async = async;
        FixedException exception;
        std::string err;
        {
            const StderrToFile captured(m_dir.File("stderr.txt"));
            {
                exceptions::ErrorLog log(settings);
                EXPECT_NO_THROW(log.Write(exception));
                EXPECT_NO_THROW(log.Write(exception));
                EXPECT_TRUE(captured.WaitFor("); errors are not logged until a write succeeds again.\n"));
                // Then the name leads to a file again. (The asynchronous writer may not have tried
                // the second write yet: it then lands in the file.)
                ASSERT_EQ(::unlink(link.c_str()), 0);
                ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
                exception.what = "written again";
                EXPECT_NO_THROW(log.Write(exception));
            }
            err = captured.Text();
        }
        EXPECT_THAT(err, StartsWith(report));
        EXPECT_THAT(err, HasSubstr("Cannot write file"));
        EXPECT_EQ(err.find(report, 1), std::string::npos) << "one report for the two failed writes: " << err;
        const auto lines = Lines(ReadFile(real));
        ASSERT_EQ(lines.size(), async ? lines.size() : 1u) << ReadFile(real);
        ASSERT_FALSE(lines.empty());
        EXPECT_LE(lines.size(), 2u);
        EXPECT_THAT(lines.back(), HasSubstr("Message [written again]"));
    }
}

// A channel of the client's own, counting what reaches it.
class CountingChannel final : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        ++count;
        last = message.getText();
        if (onLog) onLog(last);
    }
    int count = 0;
    std::string last;
    std::function<void(const std::string&)> onLog;

private:
    ~CountingChannel() override = default;
};

TEST_F(ErrorLogTest, ClosingLeavesTheClientsOwnLoggersAlone) {
    Poco::AutoPtr<CountingChannel> clientChannel(new CountingChannel);
    Poco::Logger& clientLogger = Poco::Logger::get("client.own");
    clientLogger.setChannel(clientChannel);
    clientLogger.setLevel(Poco::Message::PRIO_INFORMATION);

    for (int run = 0; run < 2; ++run) {
        exceptions::ErrorLog log(Settings(false));
        clientLogger.information("while the error log is open");
    }
    ASSERT_TRUE(Poco::Logger::has("client.own"));
    EXPECT_EQ(clientLogger.getChannel().get(), clientChannel.get());
    clientLogger.information("after the error log closed");
    EXPECT_EQ(clientChannel->count, 3);
    EXPECT_EQ(clientChannel->last, "after the error log closed");
    clientLogger.setChannel(nullptr);
}

TEST_F(ErrorLogTest, ALoggerGivenAnotherChannelByTheClientGetsTheExceptionsThroughTheLogger) {
    // The log writes its lines past the logger while the logger writes to the log's own channels;
    // once the client has given the shared logger a channel of its own, the lines go there.
    FixedException exception;
    Poco::AutoPtr<CountingChannel> clientChannel(new CountingChannel);
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "direct");
        std::remove(m_dir.File("errors.log").c_str());
        clientChannel->count = 0;
        exception.line = 412;
        auto settings = Settings(false);
        settings.async = async;
        {
            exceptions::ErrorLog log(settings);
            log.Write(exception);
            log.GetLogger().setChannel(clientChannel);
            exception.line = 413;
            log.Write(exception);
            log.GetLogger().setChannel(nullptr);
        }
        EXPECT_EQ(clientChannel->count, 1);
        EXPECT_EQ(clientChannel->last, "Could not bind the parameter.");
        const auto lines = Lines(LogText());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], ::testing::EndsWith("Line [412]"));
    }
}

TEST_F(ErrorLogTest, TheAsynchronousStageKeepsEveryEntryWholeAndInOrder) {
    // Entries of several lines, from threads at once: the file gets them as texts of lines, the
    // system log one message per entry.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    for (const bool oneMessagePerEntry : {false, true}) {
        SCOPED_TRACE(oneMessagePerEntry ? "one message per entry" : "texts of lines");
        Poco::AutoPtr<CountingChannel> destination(new CountingChannel);
        std::vector<std::string> received;
        destination->onLog = [&received](const std::string& text) { received.push_back(text); };
        Poco::AutoPtr<exceptions::AsyncWriter> writer(new exceptions::AsyncWriter(destination, oneMessagePerEntry));
        writer->open();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    writer->Push("entry " + std::to_string(t) + "." + std::to_string(i) + "\n\tCaused by: cause " +
                                 std::to_string(t) + "." + std::to_string(i));
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        writer->close();  // passes on everything first
        std::vector<std::string> lines;
        for (const std::string& text : received) {
            if (oneMessagePerEntry) {
                ASSERT_THAT(text, ::testing::MatchesRegex("entry [0-9.]+\n\tCaused by: cause [0-9.]+"));
            }
            for (const std::string& line : Lines(text))
                lines.push_back(line);
        }
        if (oneMessagePerEntry) {
            EXPECT_EQ(received.size(), static_cast<std::size_t>(kThreads * kPerThread));
        }
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kPerThread));
        // Each entry's cause right after it, and each thread's entries in the order pushed.
        int next[kThreads] = {};
        for (std::size_t at = 0; at < lines.size(); at += 2) {
            const std::string id = lines[at].substr(6);
            ASSERT_EQ(lines[at + 1], "\tCaused by: cause " + id);
            const int t = std::stoi(id);
            ASSERT_EQ(id, std::to_string(t) + "." + std::to_string(next[t]));
            ++next[t];
        }
    }
}

// A destination that holds the writer in its first write until the test opens it.
class GatedChannel final : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        text += message.getText();
        text += '\n';
    }
    // Waits, at most five seconds, until the writer is in its first write.
    bool WaitUntilEntered() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_entered; });
    }
    void Open() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    std::string text;  // read only once the writer has ended

private:
    ~GatedChannel() override = default;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

TEST_F(ErrorLogTest, AWriterSlowerThanItsCallersHoldsThemAtTheBoundAndLosesNothing) {
    // The writer is held in its first write; a caller hands over four times the bound meanwhile.
    constexpr std::size_t kEntry = 1000;
    constexpr std::size_t kEntries = 4 * exceptions::AsyncWriter::kMaxPendingBytes / kEntry;
    Poco::AutoPtr<GatedChannel> destination(new GatedChannel);
    Poco::AutoPtr<exceptions::AsyncWriter> writer(new exceptions::AsyncWriter(destination, false));
    writer->open();
    std::atomic<std::size_t> pushed{0};
    writer->Push("first");
    ASSERT_TRUE(destination->WaitUntilEntered());
    std::thread caller([&] {
        for (std::size_t i = 0; i < kEntries; ++i) {
            std::string entry = std::to_string(i);
            entry.resize(kEntry, 'x');
            writer->Push(entry);
            pushed.store(i + 1, std::memory_order_release);
        }
    });
    // Whatever the checks find, the writer is let go and the caller ends.
    struct LetGo {
        GatedChannel& gate;
        std::thread& caller;
        ~LetGo() {
            gate.Open();
            caller.join();
        }
    } letGo{*destination, caller};
    // The caller fills the text up to the bound, then waits there.
    for (int i = 0; i < 500 && writer->GetPendingBytes() < exceptions::AsyncWriter::kMaxPendingBytes &&
                    pushed.load(std::memory_order_acquire) < kEntries;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(pushed.load(std::memory_order_acquire), kEntries);
    EXPECT_LE(writer->GetPendingBytes(), exceptions::AsyncWriter::kMaxPendingBytes + kEntry + 1);
    // Let go, every entry arrives, in order.
    destination->Open();
    caller.join();
    caller = std::thread([] {});
    EXPECT_TRUE(writer->Flush(std::chrono::seconds(10)));
    writer->close();
    const auto lines = Lines(destination->text);
    ASSERT_EQ(lines.size(), kEntries + 1);
    EXPECT_EQ(lines[0], "first");
    for (std::size_t i = 0; i < kEntries; ++i) {
        ASSERT_EQ(lines[i + 1].substr(0, lines[i + 1].find('x')), std::to_string(i));
    }
}

TEST_F(ErrorLogTest, ANulByteInAClientsMessageStaysInsideItsOwnSystemLogRecord) {
    // A client's message through a logger shared with the framework may hold any byte: a NUL must
    // neither split it into a second record that nobody logged nor drop its tail.
    Poco::AutoPtr<CountingChannel> destination(new CountingChannel);
    std::vector<std::string> received;
    destination->onLog = [&received](const std::string& text) { received.push_back(text); };
    Poco::AutoPtr<exceptions::AsyncWriter> writer(new exceptions::AsyncWriter(destination, true));
    writer->open();
    const std::string withNul = std::string("user x") + '\0' + "Priority is 'Fatal'";
    Poco::Message message;
    message.setText(withNul);
    writer->log(message);
    writer->Push("");
    writer->Push("after");
    writer->close();
    EXPECT_THAT(received, ElementsAre(withNul, "", "after"));
}

TEST_F(ErrorLogTest, TheFrameworkSeamWritesOnlyWhileALogIsBuilt) {
    // Without a built log, writing is a no-op rather than a crash.
    FixedException exception;
    ASSERT_EQ(exceptions::GetErrorLog(), nullptr);
    exceptions::LogException(&exception);
    exceptions::ShutDownErrorLog();
    EXPECT_EQ(exceptions::GetErrorLog(), nullptr);
}

// Through the client program: the runtime manager builds the log from the configuration file.
class ErrorLogClient : public ::testing::Test {
protected:
    void Configure(qox_test::ConfigBuilder config) {
        config.Value("rtman.clientApplicationName", "log-client");
        m_client.WriteConfig(config.Text());
    }
    std::string LogText() const { return ReadFile(m_client.Dir().File("qox-test.log")); }

    qox_test::Client m_client;
};

TEST_F(ErrorLogClient, RaisedExceptionIsLoggedWithItsTwoFrameCallStack) {
    Configure(qox_test::ConfigBuilder().Value("rtman.recordErrorLog", "true"));
    const auto result = m_client.Run("log-raise");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto exceptions = qox_test::ParseExceptions(result.out);
    ASSERT_EQ(exceptions.size(), 1U);
    const auto lines = Lines(LogText());
    ASSERT_EQ(lines.size(), 1U);
    const std::string expectedTail =
        "] - Priority is 'Critical' in thread " + std::to_string(exceptions[0].threadId) +
        ". \tMessage [The logged operation failed.] @ Function [client::LogInner] File [client_scenarios_log.cpp] "
        "Line [1] >> Call stack trace: { client_scenarios_log.cpp (";
    EXPECT_THAT(lines[0], HasSubstr(expectedTail));
    EXPECT_THAT(lines[0],
                ::testing::MatchesRegex(".*\\{ client_scenarios_log\\.cpp \\([0-9]+\\) @ client::LogOuter,"
                                        "client_scenarios_log\\.cpp \\([0-9]+\\) @ client::LogInner \\} # Details: "
                                        "\"raised for the log\""));
}

TEST_F(ErrorLogClient, ARecordedExceptionsCausesFollowItsLine) {
    for (const char* async : {"false", "true"}) {
        SCOPED_TRACE(std::string("asyncLogRecording ") + async);
        std::remove(m_client.Dir().File("qox-test.log").c_str());
        Configure(qox_test::ConfigBuilder()
                      .Value("rtman.recordErrorLog", "true")
                      .Value("rtman.logVerboseRunTimeInfo", "false")
                      .Value("rtman.asyncLogRecording", async));
        const auto result = m_client.Run("log-chain");
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_THAT(Lines(LogText()),
                    ::testing::ElementsAre(
                        ::testing::AllOf(HasSubstr("] - Priority is 'Critical' in thread "),
                                         ::testing::EndsWith("\tMessage [The step failed.] @ Function "
                                                             "[client::LogChain] File [client_scenarios_log.cpp] "
                                                             "Line [1]")),
                        ::testing::AllOf(StartsWith("\tCaused by: "),
                                         ::testing::EndsWith("\tMessage [Could not load a function (see details) "
                                                             "from the SQLite DLL.] @ Function "
                                                             "[rdbms::ImportFromSQLite] File [rdbms.cpp] Line [2]")),
                        ::testing::AllOf(StartsWith("\tCaused by: "),
                                         ::testing::EndsWith("\tMessage [undefined symbol: sqlite3_step] @ Function "
                                                             "[rdbms::ImportFromSQLite] File [rdbms.cpp] Line [3]"))));
    }
}

TEST_F(ErrorLogClient, RecordErrorLogFalseWritesNothing) {
    Configure(qox_test::ConfigBuilder().Value("rtman.recordErrorLog", "false"));
    const auto result = m_client.Run("log-raise", {"1", "3"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(LogText(), "");
}

TEST_F(ErrorLogClient, RestartsAndAsynchronousWritesAppendInOrder) {
    for (const char* async : {"false", "true"}) {
        SCOPED_TRACE(std::string("asyncLogRecording ") + async);
        std::remove(m_client.Dir().File("qox-test.log").c_str());
        Configure(qox_test::ConfigBuilder()
                      .Value("rtman.recordErrorLog", "true")
                      .Value("rtman.logVerboseRunTimeInfo", "false")
                      .Value("rtman.asyncLogRecording", async));
        // Two starts in one process, then a second process: four runs of three exceptions.
        for (int process = 0; process < 2; ++process) {
            const auto result = m_client.Run("log-raise", {"2", "3"});
            ASSERT_EQ(result.exitCode, 0) << result.err;
        }
        const auto lines = Lines(LogText());
        ASSERT_EQ(lines.size(), 12U);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_THAT(lines[i], ::testing::EndsWith("Line [" + std::to_string(i % 3 + 1) + "]"));
        }
    }
}

TEST_F(ErrorLogClient, AnExitWithoutTheLastStopKeepsEveryLoggedEntry) {
    // The process ends with exit() while three threads still use the framework: the log is never
    // closed, and what the asynchronous stage still held would go with the process.
    constexpr int kRaises = 100000;
    for (const char* async : {"false", "true"}) {
        SCOPED_TRACE(std::string("asyncLogRecording ") + async);
        std::remove(m_client.Dir().File("qox-test.log").c_str());
        Configure(qox_test::ConfigBuilder()
                      .Value("rtman.recordErrorLog", "true")
                      .Value("rtman.logVerboseRunTimeInfo", "false")
                      .Value("rtman.asyncLogRecording", async));
        const auto result = m_client.Run("log-then-exit", {std::to_string(kRaises)});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const auto lines = Lines(LogText());
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(3 * kRaises));
        const std::string last = "Line [" + std::to_string(kRaises) + "]";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&last](const std::string& line) { return line.ends_with(last); }),
                  3);
    }
}

TEST_F(ErrorLogClient, AFullDiskChangesNothingThatTheCallerGets) {
    for (const char* async : {"false", "true"}) {
        SCOPED_TRACE(std::string("asyncLogRecording ") + async);
        Configure(qox_test::ConfigBuilder()
                      .Value("rtman.recordErrorLog", "true")
                      .Value("rtman.asyncLogRecording", async)
                      .Value("rtman.errorLogFile.path", "/dev/full"));
        const auto result = m_client.Run("log-raise", {"1", "3"});
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        const auto exceptions = qox_test::ParseExceptions(result.out);
        ASSERT_EQ(exceptions.size(), 1U);
        EXPECT_THAT(exceptions[0], ExceptionIs(exceptions::CriticalError, "The logged operation failed.",
                                               "client::LogInner", "raised for the log"));
        const std::string report = "qox64: the error log \"/dev/full\" could not be written";
        const auto first = result.err.find(report);
        ASSERT_NE(first, std::string::npos) << result.err;
        EXPECT_EQ(result.err.find(report, first + 1), std::string::npos) << "reported once: " << result.err;
    }
}

TEST_F(ErrorLogClient, LogPathInAMissingDirectoryFailsTheStart) {
    Configure(qox_test::ConfigBuilder()
                  .Value("rtman.recordErrorLog", "true")
                  .Value("rtman.errorLogFile.path", "no-such-directory/qox-test.log"));
    const auto result = m_client.Run("log-raise");
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_THAT(result.err, HasSubstr("Could not open the error log file."));
    EXPECT_THAT(result.err, HasSubstr("no-such-directory/qox-test.log: "));
}

}  // namespace

namespace {

// The client made set-user-ID root and run by nobody, whose log lies in a directory that nobody can
// write: a link put there must not make the privileged process write elsewhere.
class SecureProcessLog : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = qox_test::SetUserIdClient::WhyNot(); !why.empty()) GTEST_SKIP() << why;
        m_client.emplace();
        if (!m_client->RunsSecure()) GTEST_SKIP() << "the set-user-ID copy does not run secure here";
        m_logs = m_client->Dir().File("logs");
        ASSERT_EQ(::mkdir(m_logs.c_str(), 0755), 0);
        ASSERT_EQ(::chown(m_logs.c_str(), qox_test::kNobody, qox_test::kNobody), 0);
        m_client->WriteConfig(qox_test::ConfigBuilder()
                                  .Value("rtman.recordErrorLog", "true")
                                  .Value("rtman.errorLogFile.path", "logs/qox-test.log")
                                  .Text());
    }

    std::optional<qox_test::SetUserIdClient> m_client;
    std::string m_logs;
};

TEST_F(SecureProcessLog, ALinkPutInTheLogsPlaceFailsTheStartAndTheLogIsCreatedAsItsOwn) {
    const std::string log = m_logs + "/qox-test.log";
    const std::string target = m_client->Dir().Write("root-only", "keep\n");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    for (const char* to : {"root-only", "created-by-root"}) {
        SCOPED_TRACE(to);
        ASSERT_EQ(::symlink((std::string("../") + to).c_str(), log.c_str()), 0);
        const auto result = m_client->Run("log-raise");
        EXPECT_EQ(result.exitCode, 5) << result.out << result.err;
        EXPECT_THAT(result.err, HasSubstr("Could not open the error log file."));
        EXPECT_THAT(result.err, HasSubstr("it is a symbolic link, which a set-user-ID or set-group-ID process does "
                                          "not follow"));
        ASSERT_EQ(::unlink(log.c_str()), 0);
    }
    EXPECT_EQ(ReadFile(target), "keep\n");
    EXPECT_FALSE(std::filesystem::exists(m_client->Dir().File("created-by-root")));

    // Without the link the log is created, the privileged user's, and written.
    const auto result = m_client->Run("log-raise");
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    struct stat status {};
    ASSERT_EQ(::lstat(log.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, 0U);
    EXPECT_THAT(Lines(ReadFile(log)), ::testing::ElementsAre(HasSubstr("Message [The logged operation failed.]")));
}

}  // namespace
