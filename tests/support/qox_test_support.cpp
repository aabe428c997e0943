/*
 * Runs programs under a time limit for tests and turns their printed output back into data.
 * RunProcess does the spawning and capturing; Client prepares its own copy of the client program
 * in a directory and runs it through RunProcess. The parsers share one line splitter that undoes
 * the escaping of the client's output, and ParseSections hands each section's raw text to
 * ParseExceptions. ConfigBuilder keeps an ordered list of dotted keys and renders it as nested
 * XML, which a test writes beside an executable before starting it.
 */
#include "qox_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qox_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, which afterwards
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "qox-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when the directory cannot be
    // removed.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    std::string path = File(name);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // Also catches a failed open, because the stream is then already in a failed state.
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

// A file that is missing or cannot be opened reads as an empty string.
std::string TempDir::Read(const std::string& name) const {
    std::ifstream file(File(name), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

namespace {

// Owns both ends of a pipe. Closing sets the descriptor to -1, so an end closed early is not
// closed again by the destructor, when its number may belong to another file.
class Pipe {
public:
    Pipe() {
        // Close-on-exec keeps these descriptors out of the spawned program; the copies made by
        // dup2 do not carry the flag. Without it the child would hold a write end of its own
        // standard input and never see end of file there.
        if (pipe2(m_fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int Read() const { return m_fds[0]; }
    int Write() const { return m_fds[1]; }
    void CloseRead() { Close(m_fds[0]); }
    void CloseWrite() { Close(m_fds[1]); }

private:
    static void Close(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    int m_fds[2] = {-1, -1};
};

}  // namespace

// Starts the executable by path, without a PATH search, and collects both output streams until
// they close or the time runs out. Throws when the program cannot be started. A run that is killed
// for time has timedOut set and normally SIGKILL as its signal.
ProcessResult RunProcess(const std::string& executable, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    Pipe out;
    Pipe err;
    Pipe in;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdinText) {
        posix_spawn_file_actions_adddup2(&actions, in.Read(), 0);
    } else {
        // Without a text the child sees end of file at once instead of reading the test runner's
        // input.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out.Write(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.Write(), 2);
    if (!options.workingDirectory.empty()) {
        // The file actions run in the child before the program is loaded, so a relative executable
        // path is looked up from this directory.
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        bool removed = false;
        for (const auto& remove : options.removeEnvironment) {
            removed = removed || name == remove;
        }
        for (const auto& extra : options.extraEnvironment) {
            // An inherited variable gives way to an extra one of the same name, so the child does
            // not get two definitions: an extra LANG=C drops an inherited LANG=en_US.UTF-8.
            removed = removed || name == extra.substr(0, extra.find('='));
        }
        if (!removed) {
            environment.push_back(text);
        }
    }
    // Added after the filtering, so an extra variable reaches the child even if its name is also
    // in removeEnvironment.
    environment.insert(environment.end(), options.extraEnvironment.begin(), options.extraEnvironment.end());
    // These pointers lead into the strings of environment, which must not change until the spawn
    // is done. The same holds for argv and argvStorage.
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argvStorage;
    argvStorage.push_back(executable);
    argvStorage.insert(argvStorage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argvStorage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    if (options.stdinText) {
        // Written before the child starts, so that a child that never reads cannot make the write
        // fail (SIGPIPE). Small texts only: the pipe buffer must take them. The write end stays
        // open until the child ends.
        ssize_t written = write(in.Write(), options.stdinText->data(), options.stdinText->size());
        if (written != static_cast<ssize_t>(options.stdinText->size())) {
            throw std::runtime_error("stdin text does not fit the pipe");
        }
    }
    pid_t pid = 0;
    int spawnError = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        // posix_spawn returns its error number, so the message uses that and not errno.
        throw std::runtime_error("posix_spawn " + executable + ": " + std::strerror(spawnError));
    }
    // While the parent holds a write end, the reads below cannot see end of file, and the loop
    // would run until the deadline even after the child has ended.
    out.CloseWrite();
    err.CloseWrite();
    in.CloseRead();

    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // Both pipes are polled together. Reading one to its end first could leave the child blocked
    // on the other once that pipe is full.
    pollfd fds[2] = {{out.Read(), POLLIN, 0}, {err.Read(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than one millisecond left already counts as expired.
        if (left.count() <= 0) {
            result.timedOut = true;
            // Output gathered so far is kept, and the waitpid below still collects the killed
            // child.
            kill(pid, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report only POLLHUP, so that must lead to a read as well: the read
            // returns 0 and marks the end.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[4096];
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    // poll skips negative descriptors, so the finished stream drops out. The Pipe
                    // object still owns the real descriptor and closes it.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

namespace {

// Takes each backslash together with the character after it: an escaped backslash followed by n
// gives a backslash and an n, not a line feed. A lone backslash at the end is kept.
std::string Unescape(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            plain += text[i] == 'n' ? '\n' : text[i];
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// Splits at the first equals sign, so a=b=c gives key a and value b=c, and drops lines without
// one. Order and repeated keys are kept, because ParseExceptions relies on the sequence.
std::vector<std::pair<std::string, std::string>> Lines(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream stream(out);
    std::string line;
    while (std::getline(stream, line)) {
        auto equals = line.find('=');
        if (equals != std::string::npos) {
            lines.emplace_back(line.substr(0, equals), Unescape(line.substr(equals + 1)));
        }
    }
    return lines;
}

}  // namespace

std::vector<ClientException> ParseExceptions(const std::string& out) {
    std::vector<ClientException> exceptions;
    for (const auto& [key, value] : Lines(out)) {
        if (key == "exception.begin") {
            exceptions.emplace_back();
            continue;
        }
        // Fields before the first begin line have no entry to go to. Skipping other keys lets a
        // scenario print its own values between exceptions.
        if (exceptions.empty() || key.rfind("exception.", 0) != 0) {
            continue;
        }
        ClientException& e = exceptions.back();
        std::string field = key.substr(std::strlen("exception."));
        if (field == "priority")
            e.priority = std::stoi(value);
        else if (field == "what")
            e.what = value;
        else if (field == "location")
            e.location = value;
        else if (field == "file")
            e.file = value;
        else if (field == "line")
            e.line = static_cast<std::uint32_t>(std::stoul(value));
        else if (field == "details")
            e.details = value;
        else if (field == "callStack")
            e.callStack = value;
        else if (field == "threadId")
            e.threadId = static_cast<std::uint32_t>(std::stoul(value));
        else if (field == "timeText")
            e.timeText = value;
    }
    return exceptions;
}

// A repeated key keeps its last value, so for a printed exception chain the fields are those of
// the innermost exception.
std::map<std::string, std::string> ParseValues(const std::string& out) {
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : Lines(out)) {
        values[key] = value;
    }
    return values;
}

// Splits the raw text, still escaped, so that values are unescaped just once, in ParseExceptions.
// Lines before the first section line are filed under the empty name, and a section name that
// occurs again adds to its earlier text.
std::map<std::string, std::vector<ClientException>> ParseSections(const std::string& out) {
    std::map<std::string, std::string> texts;
    std::string current;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(start, end - start);
        if (line.rfind("section=", 0) == 0) {
            current = line.substr(8);
            // Creates the entry, so a section with no lines still appears in the result, with no
            // exceptions.
            texts[current];
        } else {
            texts[current] += line + "\n";
        }
        start = end + 1;
    }
    std::map<std::string, std::vector<ClientException>> sections;
    for (const auto& [name, text] : texts) {
        sections[name] = ParseExceptions(text);
    }
    return sections;
}

// The baseline that tests adjust through Set, Value and Remove. Keys of one section stand together
// because Text writes them in this order and would open a section twice if they were apart.
ConfigBuilder::ConfigBuilder()
    : m_entries{
          {"exceptions.reportToConsole", "boolean", "true"},
          {"gc.gcSleepTimeoutMilisecs", "integer", "50"},
          {"gc.memBlockMemPoolInitSize", "integer", "64"},
          {"gc.memBlockMemPoolGrowingFactor", "float", "1.5"},
          {"gc.sptrObjectsHashTableQtBucketsMagnitude", "integer", "4"},
          {"opencl.maxSourceCodeLineLength", "integer", "1024"},
          {"opencl.maxBuildLogSize", "integer", "65536"},
          {"opencl.useOpenCL", "boolean", "false"},
          {"rtman.clientApplicationName", "string", "qox-test"},
          {"rtman.logVerboseRunTimeInfo", "boolean", "true"},
          {"rtman.callStackLogInitialCap", "integer", "32"},
          {"rtman.recordErrorLog", "boolean", "false"},
          {"rtman.asyncLogRecording", "boolean", "false"},
          {"rtman.useWinEventLog", "boolean", "false"},
          {"rtman.errorLogFile.path", "string", "qox-test.log"},
          {"rtman.errorLogFile.purgeAge", "string", "1 days"},
          {"rtman.errorLogFile.purgeCount", "integer", "3"},
      } {}

// Replaces type and value of an existing key where it stands, or inserts a new one.
ConfigBuilder& ConfigBuilder::Set(const std::string& path, const std::string& type, const std::string& value) {
    for (auto& entry : m_entries) {
        if (entry.path == path) {
            entry.type = type;
            entry.value = value;
            return *this;
        }
    }
    // A new key goes after the last key of its section, so that sections stay together.
    std::string section = path.substr(0, path.rfind('.') + 1);
    // The section keeps its trailing dot, so "gc." does not match a section whose name merely
    // begins with gc. With no match the key goes to the end.
    auto position = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        // Nested sections match too: a new key directly under rtman lands after
        // rtman.errorLogFile.purgeCount.
        if (it->path.rfind(section, 0) == 0) {
            position = it + 1;
        }
    }
    m_entries.insert(position, Entry{path, type, value});
    return *this;
}

// Keeps the type and throws for an unknown key, so a misspelt path fails the test instead of
// adding an entry.
ConfigBuilder& ConfigBuilder::Value(const std::string& path, const std::string& value) {
    for (auto& entry : m_entries) {
        if (entry.path == path) {
            entry.value = value;
            return *this;
        }
    }
    throw std::invalid_argument("ConfigBuilder: no key " + path);
}

// Removes a key or a whole section: "rtman.errorLogFile" takes its three keys along. The added dot
// spares names that only begin alike, and a path that matches nothing is no error.
ConfigBuilder& ConfigBuilder::Remove(const std::string& path) {
    std::erase_if(m_entries,
                  [&](const Entry& entry) { return entry.path == path || entry.path.rfind(path + ".", 0) == 0; });
    return *this;
}

// Each entry closes the open elements it does not share and opens those it lacks. Going from
// rtman.useWinEventLog to rtman.errorLogFile.path, rtman is common and only errorLogFile is
// opened. Values go in unescaped, so one with markup characters must be passed already escaped.
std::string ConfigBuilder::Text() const {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>\n  <framework>\n";
    std::vector<std::string> open;  // element names currently open below <framework>
    const auto closeInnermost = [&] {
        text += std::string(4 + 2 * (open.size() - 1), ' ') + "</" + open.back() + ">\n";
        open.pop_back();
    };
    for (const auto& entry : m_entries) {
        std::vector<std::string> parts;
        std::stringstream stream(entry.path);
        for (std::string part; std::getline(stream, part, '.');) {
            parts.push_back(part);
        }
        // Everything but the last name is a section, so a path needs at least one name.
        std::vector<std::string> sections(parts.begin(), parts.end() - 1);
        std::size_t common = 0;
        while (common < open.size() && common < sections.size() && open[common] == sections[common]) {
            ++common;
        }
        while (open.size() > common) {
            closeInnermost();
        }
        while (open.size() < sections.size()) {
            // Here open is a leading part of sections, so its size is the index of the next one to
            // open.
            text += std::string(4 + 2 * open.size(), ' ') + "<" + sections[open.size()] + ">\n";
            open.push_back(sections[open.size()]);
        }
        text += std::string(4 + 2 * open.size(), ' ') + "<" + parts.back() + " type=\"" + entry.type + "\">" +
                entry.value + "</" + parts.back() + ">\n";
    }
    while (!open.empty()) {
        closeInnermost();
    }
    text += "  </framework>\n</root>\n";
    return text;
}

void WriteConfigBesideExecutable(const std::string& text) {
    // The link names the running program's own file, whatever the current directory is.
    std::string target = fs::read_symlink("/proc/self/exe").string() + ".qox.config";
    // The process id keeps test processes running in parallel from writing the same temporary
    // file.
    std::string temporary = target + "." + std::to_string(getpid()) + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) {
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    // The stream was closed by the end of its block, so the text has been written out by now. A
    // rename within one directory replaces the target in one step, and a reader finds the old text
    // or the new, never a half.
    fs::rename(temporary, target);
}

std::string ClientProgramPath() { return QOX_CLIENT_PATH; }

// Uses m_dir in the initialiser, so m_dir must be constructed before m_executable.
Client::Client(const std::string& exeName) : m_executable(m_dir.File(exeName)) {
    fs::copy_file(ClientProgramPath(), m_executable);
    fs::permissions(m_executable, fs::perms::owner_all, fs::perm_options::add);
}

void Client::WriteConfig(const std::string& text) const {
    std::ofstream file(ConfigPath(), std::ios::binary | std::ios::trunc);
    file << text;
}

// Passes the scenario name as the first argument and changes only a copy of the options.
ProcessResult Client::Run(const std::string& scenario, const std::vector<std::string>& args,
                          const ProcessOptions& options) const {
    std::vector<std::string> all{scenario};
    all.insert(all.end(), args.begin(), args.end());
    ProcessOptions withDefaults = options;
    // By default, files the client writes under relative names land in its own directory.
    if (withDefaults.workingDirectory.empty()) {
        withDefaults.workingDirectory = m_dir.Path();
    }
    // Keeps the client off the desktop of whoever runs the tests. A display given in
    // extraEnvironment still gets through.
    if (!withDefaults.keepDisplay) {
        withDefaults.removeEnvironment.push_back("DISPLAY");
        withDefaults.removeEnvironment.push_back("WAYLAND_DISPLAY");
    }
    return RunProcess(m_executable, all, withDefaults);
}

// Takes all permission bits from a temporary file and tries to read it. Returns an empty string
// when the open is refused, so permissions do bind, and otherwise the reason why they cannot be
// tested.
std::string WhyPermissionsDoNotBind() {
    char path[] = "/tmp/qox_permission_probe_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return "no temporary file for the permission probe";
    }
    ::fchmod(fd, 0);
    ::close(fd);
    // Opened anew by path, because permissions are checked on opening and the first descriptor
    // would have kept its access.
    const int opened = ::open(path, O_RDONLY | O_CLOEXEC);
    ::unlink(path);
    if (opened < 0) {
        return "";
    }
    ::close(opened);
    return "this process reads files without read permission (root or CAP_DAC_OVERRIDE)";
}

}  // namespace qox_test
