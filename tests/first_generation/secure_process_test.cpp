// In a set-user-ID client the caller must not steer the privileged process through the files the
// first generation opens: its error log (a link, or a file the caller planted) and its configuration
// (a file or directory the caller can write). Run as root: the test makes a set-user-ID root copy of
// fg_secure_probe and runs it as nobody; outside such a process nothing changes.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "fg_test_support.h"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

std::string ProbeProgram() { return fs::path(QOX_SECURE_PROBE).string(); }

// Runs the probe (as nobody when asNobody) and returns what it printed.
std::string RunProbe(const fs::path& program, bool asNobody, const char* what, const fs::path& file) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(channel[1], STDOUT_FILENO);
        ::close(channel[0]);
        ::close(channel[1]);
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(3);
        }
        ::execl(program.c_str(), program.c_str(), what, file.c_str(), static_cast<char*>(nullptr));
        ::_exit(4);
    }
    ::close(channel[1]);
    std::string out;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        out += "(probe status " + std::to_string(status) + ")";
    }
    return out;
}

class FgSecureProcess : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "making a set-user-ID root copy needs root";
        }
        char pattern[] = "/tmp/fg_secure_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
        m_probe = m_dir / "probe";
        fs::copy_file(ProbeProgram(), m_probe);
        ASSERT_EQ(::chown(m_probe.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(m_probe.c_str(), 04755), 0);
        // A directory the caller (nobody) owns and writes.
        m_callers = m_dir / "callers";
        fs::create_directory(m_callers);
        ASSERT_EQ(::chown(m_callers.c_str(), kNobody, kNobody), 0);
        // Only worth running where set-user-ID programs take effect (no nosuid mount).
        if (RunProbe(m_probe, true, "config", m_dir / "missing.xml").find("refused") == std::string::npos) {
            GTEST_SKIP() << "the set-user-ID copy does not run here";
        }
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    static void WriteFile(const fs::path& path, const std::string& text, mode_t mode, uid_t owner) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    }

    fs::path m_dir;
    fs::path m_probe;
    fs::path m_callers;
};

TEST_F(FgSecureProcess, TheLogIsNeitherFollowedThroughALinkNorTakenFromTheCaller) {
    // A file the caller could not write, and the caller's link to it where the log is configured.
    const fs::path victim = m_dir / "victim.xml";
    WriteFile(victim, "precious", 0644, 0);
    const fs::path log = m_callers / "errors.xml";
    fs::create_symlink(victim, log);
    const std::string linked = RunProbe(m_probe, true, "log", log);
    EXPECT_NE(
        linked.find("refused: HRESULT error code = 0x80004005: Too many levels of symbolic links: in a set-user-ID "
                    "process the log file may not be a symbolic link"),
        std::string::npos)
        << linked;
    EXPECT_EQ(fg_test::ReadFile(victim), "precious");

    // A file the caller planted there.
    fs::remove(log);
    WriteFile(log, "", 0666, kNobody);
    const std::string planted = RunProbe(m_probe, true, "log", log);
    EXPECT_NE(planted.find("refused: HRESULT error code = 0x80070005: Permission denied: in a set-user-ID process the "
                           "log file must be a regular file of the effective user"),
              std::string::npos)
        << planted;

    // A new log is created exclusively, and reopened by a later run.
    fs::remove(log);
    EXPECT_EQ(RunProbe(m_probe, true, "log", log), "accepted\n");
    EXPECT_EQ(RunProbe(m_probe, true, "log", log), "accepted\n");

    // Outside a secure process a user's own linked log keeps working.
    const fs::path mine = m_dir / "mine.xml";
    const fs::path link = m_dir / "link.xml";
    WriteFile(mine, "", 0644, 0);
    fs::create_symlink(mine, link);
    EXPECT_EQ(RunProbe(m_probe, false, "log", link), "accepted\n");
    EXPECT_NE(fg_test::ReadFile(mine).find(fg_test::Le(u"<root></root>")), std::string::npos);
}

TEST_F(FgSecureProcess, AConfigurationTheCallerCouldChangeIsRefused) {
    const std::string text = "<?xml version=\"1.0\"?><root/>";
    struct Case {
        fs::path file;
        mode_t mode;
        uid_t owner;
        std::string expected;  // empty: accepted
    };
    const Case cases[] = {
        {m_dir / "good.xml", 0644, 0, ""},
        {m_dir / "open.xml", 0666, 0, "writable by group or others"},
        {m_dir / "group.xml", 0664, 0, "writable by group or others"},
        {m_dir / "theirs.xml", 0644, kNobody, "owned by user 65534, neither root nor the effective user"},
        {m_callers / "placed.xml", 0644, 0,
         "its directory " + m_callers.string() + " is owned by user 65534, neither root nor the effective user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        WriteFile(c.file, text, c.mode, c.owner);
        const std::string out = RunProbe(m_probe, true, "config", c.file);
        if (c.expected.empty()) {
            EXPECT_EQ(out, "accepted\n");
        } else {
            EXPECT_EQ(out,
                      "refused: HRESULT error code = 0x80070005: Permission denied: in a set-user-ID process the "
                      "configuration file is refused: " +
                          c.expected + "\n");
        }
        // Outside a secure process every one of them is read.
        EXPECT_EQ(RunProbe(m_probe, false, "config", c.file), "accepted\n");
    }
}

}  // namespace
