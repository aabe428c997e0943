// The task dialog on Linux: the dialog program vorbind-dialog in its "task" mode, started for each
// page. GTK never runs inside the client's process; the page goes to the program's standard input
// (never its command line: texts are arbitrary and may be long) and its answer comes back on its
// standard output.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "dll_management_internal.h"
#include "exceptions_internal.h"

extern char** environ;

namespace exceptions {
namespace {

// Any object of this library: its address tells dladdr which file the library was loaded from.
const char kLocator = 0;

void AppendRecord(std::string& out, const char* name, const std::string& bytes) {
    out += name;
    out += ' ';
    out += std::to_string(bytes.size());
    out += '\n';
    out += bytes;
    out += '\n';
}

bool IsDisplayAvailable() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// VORBIND_DIALOG when set, otherwise the program next to this library (where both are installed).
std::string FindDialogProgram() {
    if (const char* named = std::getenv("VORBIND_DIALOG"); named != nullptr && *named != '\0') {
        return named;
    }
    Dl_info info{};
    if (dladdr(&kLocator, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    const std::string library = info.dli_fname;
    const std::size_t slash = library.rfind('/');
    return slash == std::string::npos ? std::string("vorbind-dialog") : library.substr(0, slash + 1) + "vorbind-dialog";
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Reset(); }
    int Get() const noexcept { return m_fd; }
    void Reset() noexcept {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = -1;
    }

private:
    int m_fd;
};

// Starts the program on a socket pair (writing to a program that died then fails with an error
// instead of raising SIGPIPE in the client), hands it the contents and returns its answer line.
// Returns false when the program could not be started.
bool RunProgram(const std::string& program, const std::string& contents, std::string& answer) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    Descriptor ours(fds[0]);
    Descriptor theirs(fds[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return false;
    }
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    // The program must not inherit the client's descriptors, blocked signals or ignored SIGPIPE.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    bool ready = posix_spawn_file_actions_adddup2(&actions, theirs.Get(), STDIN_FILENO) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions, theirs.Get(), STDOUT_FILENO) == 0 &&
                 posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
                 posix_spawnattr_setsigmask(&attributes, &noSignals) == 0 &&
                 posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
                 posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = -1;
    std::string argument0 = program;
    char* argv[] = {argument0.data(), nullptr};
    if (ready) {
        ready = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ) == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (!ready) {
        return false;
    }
    theirs.Reset();

    // A program that stops reading early (it refused the input) makes the write fail; its answer
    // still decides.
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = send(ours.Get(), contents.data() + written, contents.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    shutdown(ours.Get(), SHUT_WR);

    char buffer[256];
    for (;;) {
        const ssize_t n = read(ours.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || answer.size() > 4096) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

std::string EncodeTaskDialogPage(const TaskDialogPage& page) {
    using dll_management::Internal::NarrowToUtf8;
    std::string out = "vorbind-dialog 1 task\n";
    AppendRecord(out, "title", NarrowToUtf8(page.windowTitle));
    AppendRecord(out, "instruction", NarrowToUtf8(page.mainInstruction));
    AppendRecord(out, "icon", page.errorIcon ? "error" : "warning");
    AppendRecord(out, "content", NarrowToUtf8(page.content));
    AppendRecord(out, "expanded", NarrowToUtf8(page.expandedInformation));
    AppendRecord(out, "footer", NarrowToUtf8(page.footer));
    AppendRecord(out, "link", page.commandLinkEnabled ? "1" : "0");
    out += "end\n";
    return out;
}

TaskDialogResult RunTaskDialogProgram(const TaskDialogPage& page) {
    if (!IsDisplayAvailable()) {
        return TaskDialogResult::Unavailable;
    }
    const std::string program = FindDialogProgram();
    std::string answer;
    if (program.empty() || !RunProgram(program, EncodeTaskDialogPage(page), answer)) {
        return TaskDialogResult::Unavailable;
    }
    if (answer == "closed\n") {
        return TaskDialogResult::Closed;
    }
    if (answer == "link\n") {
        return TaskDialogResult::SeeBoundException;
    }
    // "unavailable" (no display could be opened), "invalid" or no answer at all.
    return TaskDialogResult::Unavailable;
}

}  // namespace exceptions
