#include "ErrorDialog.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "dialog_protocol.h"

extern char** environ;

namespace vorbind {

// The dialog object: what the last Show was given, in the form that the dialog program and the
// console report take, and how that Show ended.
class CErrorDialog {
public:
    std::string title;
    std::string heading;
    std::string details;  // line breaks as carriage return + line feed
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::string> traceLines;
    bool hasInner = false;
    bool shownOnConsole = false;
};

namespace {

// Any object of this library: its address tells dladdr which file the library was loaded from.
const char kLocator = 0;

// Console reports of this library (the fallback) do not interleave with each other.
std::mutex consoleMutex;

std::string FindDialogProgram() {
    if (const char* named = std::getenv("VORBIND_DIALOG"); named != nullptr && *named != '\0') return named;
    Dl_info info{};
    if (dladdr(&kLocator, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return path + "vorbind-dialog";
}

std::string EncodeContents(const CErrorDialog& dialog) {
    std::string out = protocol::Header("error");
    protocol::AppendRecord(out, "title", dialog.title);
    protocol::AppendRecord(out, "heading", dialog.heading);
    protocol::AppendRecord(out, "details", dialog.details);
    for (const auto& [label, value] : dialog.properties) {
        protocol::AppendRecord(out, "label", label);
        protocol::AppendRecord(out, "value", value);
    }
    for (const auto& line : dialog.traceLines)
        protocol::AppendRecord(out, "trace", line);
    protocol::AppendRecord(out, "inner", dialog.hasInner ? "1" : "0");
    out.append(protocol::kEnd);
    return out;
}

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }
    int Get() const noexcept { return m_fd; }
    void Reset() noexcept {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

enum class RunResult { Closed, Inner, Failed };

// Starts the program with the contents on its standard input (a socket, so that writing to a program
// that died never raises SIGPIPE in the client) and reads the result line from its standard output
// (the same socket). Blocks until the program has answered and ended.
RunResult RunDialogProgram(const std::string& program, const std::string& contents) {
    if (program.empty()) return RunResult::Failed;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return RunResult::Failed;
    Fd ours(fds[0]);
    Fd theirs(fds[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return RunResult::Failed;
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return RunResult::Failed;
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
    if (ready) ready = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (!ready) return RunResult::Failed;
    theirs.Reset();

    // A program that stops reading early (bad input) makes the write fail; its answer still counts.
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::send(ours.Get(), contents.data() + written, contents.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::shutdown(ours.Get(), SHUT_WR);

    std::string answer;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(ours.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.size() > 4096) break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A client that ignores SIGCHLD has its children reaped for it (ECHILD); the answer line decides.
    const std::string closed = std::string(protocol::kResultClosed) + "\n";
    const std::string inner = std::string(protocol::kResultInner) + "\n";
    if (answer == closed) return RunResult::Closed;
    if (answer == inner) return RunResult::Inner;
    return RunResult::Failed;
}

const std::string* FindProperty(const CErrorDialog& dialog, std::string_view label) {
    for (const auto& property : dialog.properties) {
        if (property.first == label) return &property.second;
    }
    return nullptr;
}

// The console form of the report, built from what the dialog would have shown: the heading and the
// message on the first line, then the blocks that are not empty.
void WriteToConsole(const CErrorDialog& dialog) {
    std::string text = dialog.heading;
    if (const std::string* message = FindProperty(dialog, "Message")) text += ". - " + *message;
    const auto block = [&text](std::string_view name, const std::string* value) {
        if (value != nullptr && !value->empty()) {
            text.append("\n\n").append(name).append(": ").append(*value);
        }
    };
    block("Time", FindProperty(dialog, "Time"));
    block("Location", FindProperty(dialog, "Location"));
    if (!dialog.traceLines.empty()) {
        text += "\n\nCall stack trace:\n\n";
        for (std::size_t i = 0; i < dialog.traceLines.size(); ++i) {
            if (i != 0) text += '\n';
            text += dialog.traceLines[i];
        }
    }
    block("File", FindProperty(dialog, "Source"));
    if (const std::string* line = FindProperty(dialog, "Line number"); line != nullptr && *line != "0") {
        block("Line", line);
    }
    for (const auto& [label, value] : dialog.properties) {
        if (label == "Priority" || label == "Thread ID" || label == "Time" || label == "Message" ||
            label == "Location" || label == "Source" || label == "Line number") {
            continue;
        }
        block(label, &value);
    }
    std::string details;
    for (std::size_t i = 0; i < dialog.details.size(); ++i) {
        if (dialog.details[i] == '\r' && i + 1 < dialog.details.size() && dialog.details[i + 1] == '\n') continue;
        details += dialog.details[i];
    }
    block("Details", &details);

    const std::lock_guard<std::mutex> lock(consoleMutex);
    std::fputs("\n================================================================\n\n", stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

ErrorDialog::ErrorDialog() : m_dialog(new CErrorDialog) {}

ErrorDialog::~ErrorDialog() { delete m_dialog; }

bool ErrorDialog::IsDisplayAvailable() noexcept {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool ErrorDialog::ShownOnConsole() const noexcept { return m_dialog->shownOnConsole; }

ErrorDialog::ButtonCode ErrorDialog::Show(const std::string& title, const std::string& heading,
                                          const std::string& details,
                                          const std::vector<std::pair<std::string, std::string>>& properties,
                                          const std::string& callStack, bool hasInner) {
    CErrorDialog& dialog = *m_dialog;
    // 1. Title and heading.
    dialog.title = title;
    dialog.heading = heading;
    // 2. Details, every line feed as carriage return + line feed.
    dialog.details.clear();
    dialog.details.reserve(details.size());
    for (char c : details) {
        if (c == '\n') dialog.details += '\r';
        dialog.details += c;
    }
    // 3. Properties, in the given order.
    dialog.properties = properties;
    // 4. Trace lines; a final line feed adds no empty line. An empty call stack clears the lines of
    //    an earlier Show: a chain is walked in one dialog object, and an inner exception without a
    //    trace must show "Not available", not the trace of the exception shown before it.
    dialog.traceLines.clear();
    std::size_t start = 0;
    while (start < callStack.size()) {
        std::size_t end = callStack.find('\n', start);
        if (end == std::string::npos) end = callStack.size();
        dialog.traceLines.push_back(callStack.substr(start, end - start));
        start = end + 1;
    }
    // 5. Run it modally.
    dialog.hasInner = hasInner;
    dialog.shownOnConsole = false;
    RunResult result = RunResult::Failed;
    if (IsDisplayAvailable()) result = RunDialogProgram(FindDialogProgram(), EncodeContents(dialog));
    switch (result) {
        case RunResult::Inner:
            return InnerException;
        case RunResult::Closed:
            return Close;
        case RunResult::Failed:
            break;
    }
    dialog.shownOnConsole = true;
    WriteToConsole(dialog);
    return Close;
}

}  // namespace vorbind
