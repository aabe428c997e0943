// Helpers shared by the tests: a temporary directory, running a process and capturing its output,
// the test client (qox_client) with its configuration, and one matcher for exceptions.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qox_test {

// A fresh directory under the system's temporary directory, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    // Path of a file inside the directory.
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    // Writes (replaces) a file inside the directory; returns its path.
    std::string Write(const std::string& name, const std::string& content) const;
    // The content of a file inside the directory (empty when it does not exist).
    std::string Read(const std::string& name) const;

private:
    std::string m_path;
};

struct ProcessResult {
    int exitCode = -1;  // -1 when the process ended by a signal
    int signal = 0;     // the signal that ended it, else 0
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::vector<std::string> extraEnvironment;   // "NAME=value" entries added to the environment
    std::vector<std::string> removeEnvironment;  // names removed from the environment
    // When set, the child's stdin is a pipe fed with this text and held open until the child ends;
    // otherwise stdin is /dev/null.
    std::optional<std::string> stdinText;
    std::chrono::seconds timeout{60};
    std::string workingDirectory;  // empty: the test's own (Client::Run: the client's directory)
    // Client::Run removes DISPLAY and WAYLAND_DISPLAY unless this is set, so that reports meant for the
    // error dialog take the console path of a machine without a display instead of waiting for a click.
    bool keepDisplay = false;
};

// Runs an executable with arguments and waits for it (killed after the timeout), capturing both
// output streams.
ProcessResult RunProcess(const std::string& executable, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// One exception as the client printed it (qox_client::PrintException). Has the getters of
// exceptions::IException that the matcher reads.
struct ClientException {
    int priority = -1;
    std::string what, location, file, details, callStack, timeText;
    std::uint32_t line = 0;
    std::uint32_t threadId = 0;

    int GetPriority() const { return priority; }
    const char* GetWhat() const { return what.c_str(); }
    const char* GetLocation() const { return location.c_str(); }
    const char* GetSourceFile() const { return file.c_str(); }
    const char* GetDetails() const { return details.c_str(); }
    const char* GetCallStack() const { return callStack.c_str(); }
    std::uint32_t GetLine() const { return line; }
};

// The exception chains in the client's output, in the order printed (outer first).
std::vector<ClientException> ParseExceptions(const std::string& out);
// The "<key>=<value>" lines of the client's output (the last occurrence of a key wins).
std::map<std::string, std::string> ParseValues(const std::string& out);
// The exception chains in the client's output grouped by the "section=<name>" lines before them
// (those before the first such line under ""); a section that printed none maps to an empty list.
std::map<std::string, std::vector<ClientException>> ParseSections(const std::string& out);

// A configuration file: every key with a valid value, which tests change or remove. Paths are
// relative to <root><framework>: "gc.gcSleepTimeoutMilisecs", "rtman.errorLogFile.path".
class ConfigBuilder {
public:
    ConfigBuilder();
    // Sets (or adds, at the end of its section) a key with its declared type and text.
    ConfigBuilder& Set(const std::string& path, const std::string& type, const std::string& value);
    // Changes only the text of an existing key.
    ConfigBuilder& Value(const std::string& path, const std::string& value);
    // Removes a key, or every key below a section path ("rtman.errorLogFile").
    ConfigBuilder& Remove(const std::string& path);
    // The XML document.
    std::string Text() const;

private:
    struct Entry {
        std::string path, type, value;
    };
    std::vector<Entry> m_entries;
};

// The test client copied into a temporary directory, so that its configuration file
// ("<dir>/qox_client.qox.config" by default) can be written beside it.
class Client {
public:
    // exeName: the file name of the copy.
    explicit Client(const std::string& exeName = "qox_client");
    const TempDir& Dir() const { return m_dir; }
    const std::string& ExecutablePath() const { return m_executable; }
    std::string ConfigPath() const { return m_executable + ".qox.config"; }
    // Writes the configuration file beside the executable.
    void WriteConfig(const std::string& text) const;
    ProcessResult Run(const std::string& scenario, const std::vector<std::string>& args = {},
                      const ProcessOptions& options = {}) const;

private:
    TempDir m_dir;
    std::string m_executable;
};

// For in-process tests that need the framework's configuration: writes the configuration file beside
// the running test executable ("<executable>.qox.config"). Atomic (temporary file and rename), so
// that the test processes of one executable running at once may all write the same text.
void WriteConfigBesideExecutable(const std::string& text);

// Writes a configuration beside the test executable before the first case runs, for test programs
// whose cases all share one configuration:
//   ::testing::AddGlobalTestEnvironment(new ConfigurationBesideExecutable(ConfigBuilder().Text()));
class ConfigurationBesideExecutable : public ::testing::Environment {
public:
    explicit ConfigurationBesideExecutable(std::string text) : m_text(std::move(text)) {}
    void SetUp() override { WriteConfigBesideExecutable(m_text); }

private:
    std::string m_text;
};

// Where the built client program is.
std::string ClientProgramPath();

// Empty when file permissions bind this process (a file without read permission cannot be opened);
// otherwise why not (root, or a process with CAP_DAC_OVERRIDE), for GTEST_SKIP. CI runs the tests
// that need binding permissions as an unprivileged user and fails when they skip.
std::string WhyPermissionsDoNotBind();

namespace internal {
template <class T>
bool IsPresent(const T& arg) {
    if constexpr (std::is_pointer_v<T>) {
        return arg != nullptr;
    } else {
        return true;
    }
}
template <class T>
decltype(auto) Deref(const T& arg) {
    if constexpr (std::is_pointer_v<T>) {
        return *arg;
    } else {
        return (arg);
    }
}
}  // namespace internal

// Matches an exceptions::IException (pointer or reference) or a ClientException on priority,
// message, location and details. Each text argument is a value or a matcher:
//   EXPECT_THAT(e, ExceptionIs(exceptions::FatalError, "Failed to find a node in the XML configuration file.",
//                              "frwman::XmlConfigLoader::BrowseTo", "root"));
//   EXPECT_THAT(e, ExceptionIs(exceptions::Error, HasSubstr("failed"), _, _));
MATCHER_P4(ExceptionIs, priority, what, location, details,
           std::string(negation ? "is not" : "is") + " an exception with priority " +
               std::to_string(static_cast<int>(priority)) + ", message " +
               ::testing::DescribeMatcher<std::string>(what) + ", location " +
               ::testing::DescribeMatcher<std::string>(location) + " and details " +
               ::testing::DescribeMatcher<std::string>(details)) {
    if (!::qox_test::internal::IsPresent(arg)) {
        *result_listener << "which is null";
        return false;
    }
    auto&& exception = ::qox_test::internal::Deref(arg);
    bool matches = true;
    if (static_cast<int>(exception.GetPriority()) != static_cast<int>(priority)) {
        *result_listener << "whose priority is " << static_cast<int>(exception.GetPriority()) << "; ";
        matches = false;
    }
    auto check = [&](const char* name, const auto& expected, const char* actual) {
        ::testing::StringMatchResultListener listener;
        if (!::testing::MatcherCast<const std::string&>(expected).MatchAndExplain(std::string(actual), &listener)) {
            *result_listener << "whose " << name << " is \"" << actual << "\"; ";
            matches = false;
        }
    };
    check("message", what, exception.GetWhat());
    check("location", location, exception.GetLocation());
    check("details", details, exception.GetDetails());
    return matches;
}

}  // namespace qox_test
