#include "dialog_launcher.h"

#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

// Where the dialog program is installed relative to the installed libraries; the build passes the
// one it installs to.
#ifndef VORBIND_DIALOG_FROM_LIBDIR
#define VORBIND_DIALOG_FROM_LIBDIR "../libexec"
#endif

extern char** environ;

namespace vorbind::launcher {

namespace {

// Any object of the library this file is compiled into: its address tells dladdr which file that
// library was loaded from.
const char kLocator = 0;

// A file descriptor owned by the scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Reset(); }
    int Get() const noexcept { return m_fd; }
    void Reset() noexcept {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }

private:
    int m_fd;
};

// Spawn settings owned by the scope.
struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsReady = false;
    bool attributesReady = false;
    SpawnSettings() noexcept {
        actionsReady = posix_spawn_file_actions_init(&actions) == 0;
        attributesReady = posix_spawnattr_init(&attributes) == 0;
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings() {
        if (actionsReady) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attributesReady) {
            posix_spawnattr_destroy(&attributes);
        }
    }
};

constexpr std::size_t kMaxAnswerBytes = 4096;

}  // namespace

bool IsDisplayAvailable() noexcept {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool IsSecureProcess() noexcept { return ::getauxval(AT_SECURE) != 0; }

std::string OwnFilePath() {
    // The kernel's map of the process names every mapped file by its absolute, resolved path; the
    // mapping that holds kLocator is this code's file. The loader's name for it (dladdr) may be bare
    // (code linked into an executable started through PATH) or relative (a relative
    // LD_LIBRARY_PATH entry), and resolving such a name would go through the working directory.
    const auto address = reinterpret_cast<std::uintptr_t>(&kLocator);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        const char* text = line.c_str();
        char* rest = nullptr;
        start = std::strtoull(text, &rest, 16);
        if (rest == nullptr || *rest != '-') {
            continue;
        }
        end = std::strtoull(rest + 1, &rest, 16);
        if (address < start || address >= end) {
            continue;
        }
        const std::size_t path = line.find('/');
        const std::string_view deleted = " (deleted)";
        if (path == std::string::npos || (line.size() >= deleted.size() &&
                                          line.compare(line.size() - deleted.size(), deleted.size(), deleted) == 0)) {
            return {};
        }
        return line.substr(path);
    }
    // Without the map, the loader's name counts only when it is absolute.
    Dl_info info{};
    if (dladdr(&kLocator, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/') {
        char resolved[PATH_MAX];
        if (::realpath(info.dli_fname, resolved) != nullptr) {
            return resolved;
        }
    }
    return {};
}

std::string FindDialogProgram() {
    // 1. The user's choice, by an absolute path only (a relative one would be resolved against the
    //    working directory), and never in a process whose privileges its caller does not share: a
    //    set-user-ID program must not run a program its caller named.
    if (const char* named = ::secure_getenv("VORBIND_DIALOG"); named != nullptr && named[0] == '/') {
        return named;
    }
    // 2. From this code's own file, by its absolute path.
    const std::string file = OwnFilePath();
    if (file.empty()) {
        return {};
    }
    // Installed: the program directory relative to the library directory; in the build tree: next
    // to the library.
    const std::string directory = file.substr(0, file.rfind('/') + 1);
    const std::string installed = directory + VORBIND_DIALOG_FROM_LIBDIR "/vorbind-dialog";
    const std::string beside = directory + "vorbind-dialog";
    if (::access(installed.c_str(), X_OK) != 0 && ::access(beside.c_str(), X_OK) == 0) {
        return beside;
    }
    return installed;
}

std::vector<std::string> DialogEnvironment() {
    std::vector<std::string> environment;
    if (!IsSecureProcess()) {
        for (char** variable = environ; *variable != nullptr; ++variable) {
            environment.emplace_back(*variable);
        }
        return environment;
    }
    // A process with raised privileges hands the program only what it needs to reach the display and
    // speak the user's language: nothing that loads modules, themes or libraries from where the caller
    // chose.
    static constexpr const char* kKept[] = {"DISPLAY",  "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "LANG",
                                            "LANGUAGE", "LC_ALL",          "LC_CTYPE",        "LC_MESSAGES"};
    for (const char* name : kKept) {
        if (const char* value = std::getenv(name); value != nullptr) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    environment.emplace_back("PATH=/usr/bin:/bin");
    return environment;
}

bool RunDialogProgram(const std::string& program, const std::string& contents, std::string& answer) {
    // Only ever by an absolute path: posix_spawn resolves any other against the working directory.
    if (program.empty() || program[0] != '/') {
        return false;
    }
    // 1. The socket pair: ours to write the contents and read the answer, theirs for the program.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    Descriptor ours(fds[0]);
    Descriptor theirs(fds[1]);

    // 2. Start the program with a clean signal state and only its standard streams.
    SpawnSettings spawn;
    if (!spawn.actionsReady || !spawn.attributesReady) {
        return false;
    }
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    const bool ready = posix_spawn_file_actions_adddup2(&spawn.actions, theirs.Get(), STDIN_FILENO) == 0 &&
                       posix_spawn_file_actions_adddup2(&spawn.actions, theirs.Get(), STDOUT_FILENO) == 0 &&
                       posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1) == 0 &&
                       posix_spawnattr_setsigmask(&spawn.attributes, &noSignals) == 0 &&
                       posix_spawnattr_setsigdefault(&spawn.attributes, &defaults) == 0 &&
                       posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = -1;
    std::string argument0 = program;
    char* argv[] = {argument0.data(), nullptr};
    std::vector<std::string> environment = DialogEnvironment();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    if (!ready || posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv, envp.data()) != 0) {
        return false;
    }
    theirs.Reset();

    // 3. The contents. A program that stops reading early (it refused the input) makes the write
    //    fail; its answer still decides.
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::send(ours.Get(), contents.data() + written, contents.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::shutdown(ours.Get(), SHUT_WR);

    // 4. The answer, until the program closes its end.
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(ours.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.size() > kMaxAnswerBytes) {
            break;
        }
    }

    // 5. Reap it. A client that ignores SIGCHLD has its children reaped for it (ECHILD); the answer
    //    line decides either way.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace vorbind::launcher
