// The test client as a set-user-ID-root program run by nobody: the process the kernel marks secure
// (AT_SECURE), whose caller must not be able to steer it. Making such a program needs root (the copy
// must belong to root) and running it as nobody needs the power to change user, so the tests that
// use it skip elsewhere; CI runs them as root and fails when they skip.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qox_test_support.h"

namespace qox_test {

constexpr unsigned kNobody = 65534;

class SetUserIdClient {
public:
    // Empty when this process can make a set-user-ID-root copy of the client and run it as nobody;
    // otherwise why not, for GTEST_SKIP.
    static std::string WhyNot() {
        if (::geteuid() != 0) {
            return "making a set-user-ID-root program and running it as nobody needs root";
        }
        if (::access(kSetpriv, X_OK) != 0) {
            return std::string(kSetpriv) + " is missing";
        }
        return "";
    }

    // The copy lies in a directory of its own (root's, mode 0755) that nobody can reach; its
    // configuration is still to be written (WriteConfig).
    SetUserIdClient() {
        namespace fs = std::filesystem;
        fs::permissions(m_client.Dir().Path(), fs::perms(0755), fs::perm_options::replace);
        ::chown(m_client.ExecutablePath().c_str(), 0, 0);
        ::chmod(m_client.ExecutablePath().c_str(), 04755);
    }

    const Client& Program() const { return m_client; }
    const TempDir& Dir() const { return m_client.Dir(); }
    // Writes the configuration beside the program: root's, mode 0644.
    void WriteConfig(const std::string& text) const {
        m_client.WriteConfig(text);
        ::chmod(m_client.ConfigPath().c_str(), 0644);
    }

    // Runs the program as nobody (user and group 65534, no supplementary groups), from its directory,
    // without a display.
    ProcessResult Run(const std::string& scenario, const std::vector<std::string>& args = {}) const {
        std::vector<std::string> all{"--reuid=65534", "--regid=65534", "--clear-groups", m_client.ExecutablePath(),
                                     scenario};
        all.insert(all.end(), args.begin(), args.end());
        ProcessOptions options;
        options.workingDirectory = m_client.Dir().Path();
        options.removeEnvironment = {"DISPLAY", "WAYLAND_DISPLAY"};
        return RunProcess(kSetpriv, all, options);
    }

    // Whether the program really runs secure here (not on a file system mounted nosuid, for one).
    bool RunsSecure() const {
        const auto result = Run("process-is-secure");
        return result.exitCode == 0 && result.out.find("secure=1") != std::string::npos;
    }

private:
    static constexpr const char* kSetpriv = "/usr/bin/setpriv";

    Client m_client;
};

}  // namespace qox_test
