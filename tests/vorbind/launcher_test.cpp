// Where the dialog launcher looks for the dialog program and what it passes to it, seen from a
// probe program with the launcher compiled in, started the ways a user starts one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dialog_test_support.h"

namespace {

namespace fs = std::filesystem;

// How one probe run is split up: a line with the key env adds to environment in the order printed,
// and a line with another key goes into values, where a repeated key would keep its last value.
struct ProbeResult {
    std::map<std::string, std::string> values;  // secure, program
    std::vector<std::string> environment;
};

class DialogLauncher : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorbind_launcher_XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        fs::create_directory(m_dir / "elsewhere");
        // mkdtemp makes the directory with mode 0700. The set-user-ID test runs the probe as user
        // 65534, which could not reach the files in it without read and search permission for
        // others.
        fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        // A copy, because the set-user-ID test changes the owner and mode of the file and the
        // program to be found has to lie beside it.
        fs::copy_file(VORBIND_LAUNCHER_PROBE, m_dir / "probe");
        // A program beside the probe, as in the build tree.
        std::ofstream(m_dir / "vorbind-dialog") << "#!/bin/sh\n";
        fs::permissions(m_dir / "vorbind-dialog", fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Runs `environment probe` in the directory "elsewhere", the probe found through PATH.
    ProbeResult Run(const std::string& environment) const {
        // env -i drops the inherited variables, so the probe starts with just PATH and the given
        // assignments. These stand unquoted for the shell to split: "A=1 B=2" becomes two
        // variables, and a value must not contain spaces.
        const std::string command = "cd '" + (m_dir / "elsewhere").string() + "' && env -i PATH='" + m_dir.string() +
                                    "' " + environment + " probe";
        int status = -1;
        const std::string out = vorbind_test::Shell(command, &status);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(status, 0) << out;
        ProbeResult result;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // Split at the first equals sign only: "env=FOO=bar" gives the key "env" and the value
            // "FOO=bar".
            const std::size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            const std::string value = line.substr(equals + 1);
            if (key == "env") {
                result.environment.push_back(value);
            } else {
                result.values[key] = value;
            }
        }
        return result;
    }

    std::string BesideTheProbe() const { return (m_dir / "vorbind-dialog").string(); }

    fs::path m_dir;
};

TEST_F(DialogLauncher, TheProgramIsAlwaysNamedByAnAbsolutePath) {
    struct Case {
        const char* name;
        std::string environment;
        std::string program;
    };
    const Case cases[] = {
        {"beside the file the launcher is in, though started through PATH", "", BesideTheProbe()},
        {"an absolute VORBIND_DIALOG", "VORBIND_DIALOG=/opt/dialog", "/opt/dialog"},
        {"a relative VORBIND_DIALOG is not resolved in the working directory", "VORBIND_DIALOG=vorbind-dialog",
         BesideTheProbe()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeResult result = Run(c.environment + " FOO=bar");
        EXPECT_EQ(result.values.at("secure"), "0");
        EXPECT_EQ(result.values.at("program"), c.program);
        EXPECT_NE(std::find(result.environment.begin(), result.environment.end(), "FOO=bar"), result.environment.end())
            << "an ordinary process passes its environment on";
    }
}

TEST_F(DialogLauncher, ASetUserIdProcessIgnoresVorbindDialogAndCleansTheEnvironment) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a set-user-ID program for another user needs root";
    }
    const fs::path probe = m_dir / "probe";
    // The owner is changed before the mode is set, because chown can clear the set-user-ID bit.
    ASSERT_EQ(::chown(probe.c_str(), 65534, 65534), 0);
    fs::permissions(probe, fs::perms::set_uid | fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    const ProbeResult result =
        Run("VORBIND_DIALOG=/tmp/chosen-by-the-caller DISPLAY=:5 LANG=C.UTF-8 GTK_MODULES=evil FOO=bar");
    if (result.values.at("secure") != "1") {
        GTEST_SKIP() << "the temporary file system ignores set-user-ID";
    }
    EXPECT_EQ(result.values.at("program"), BesideTheProbe());
    // The whole list is compared, order included: VORBIND_DIALOG, GTK_MODULES and FOO must be
    // gone, and PATH must be the fixed one, not the test directory that Run put there.
    EXPECT_EQ(result.environment, (std::vector<std::string>{"DISPLAY=:5", "LANG=C.UTF-8", "PATH=/usr/bin:/bin"}));
}

}  // namespace
