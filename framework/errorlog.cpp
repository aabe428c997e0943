#include "errorlog_internal.h"

#include <Poco/Configurable.h>
#include <Poco/Exception.h>
#include <Poco/SyslogChannel.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "platform.h"
#include "thread_state.h"

namespace exceptions {
namespace {

constexpr const char kSourceFile[] = "errorlog.cpp";
using Site = SiteIn<kSourceFile>;
constexpr const char kLocation[] = "exceptions::ErrorLog::ErrorLog";

// A log message keeps its source file as a bare pointer, and a message made to travel through the
// logger (MakeLogMessage) may be written by an asynchronous channel after the exception is gone. Source file names are
// few and short, so each is kept once for the life of the process. Never freed on purpose: a message may still be
// queued in a channel while static objects are destroyed.
const char* PermanentFileName(const char* file) {
    // Errors come in runs from the same file: the last name this thread kept is tried first, without
    // the lock.
    thread_local constinit const char* tlsLastName QOX_TLS_MODEL = nullptr;
    if (tlsLastName != nullptr && std::strcmp(tlsLastName, file) == 0) {
        return tlsLastName;
    }
    static std::mutex mutex;
    static auto* names = new std::set<std::string, std::less<>>;
    const std::lock_guard<std::mutex> lock(mutex);
    auto found = names->find(std::string_view(file));
    if (found == names->end()) {
        found = names->emplace(file).first;
    }
    tlsLastName = found->c_str();
    return tlsLastName;
}

// Bumped by every build of a log, right after it has read the zone setting: offsets kept from an
// earlier setting are not used again. Relaxed: a thread logs only after it has seen the built log
// (s_errorLog, acquire), which orders this store before its loads.
std::atomic<std::uint32_t> s_zoneGeneration{1};

// The local offset of the last second this thread logged. Errors come in bursts, and the conversion
// costs more than all the other fields of a message together (spdlog keeps its local time per second
// the same way).
std::int64_t LocalOffset(std::int64_t seconds) {
    struct Kept {
        std::int64_t seconds;
        std::int64_t offset;
        std::uint32_t generation;  // 0: nothing kept
    };
    thread_local constinit Kept tlsKept QOX_TLS_MODEL{};
    const std::uint32_t generation = s_zoneGeneration.load(std::memory_order_relaxed);
    Kept& kept = tlsKept;
    if (kept.generation != generation || kept.seconds != seconds) {
        kept = Kept{seconds, platform::GetLocalTimeOffset(seconds), generation};
    }
    return kept.offset;
}

// Stands between the log's channels and its destination so that a failing write (a full disk, a file
// gone) never reaches the code that logged: that code raises or records its own exception as if the
// log had worked. The first failure is reported once on the standard error stream; the destination
// is then closed, and the next message opens it again, so that logging resumes once writes succeed.
// Any thread; the asynchronous channel's writer calls it too, whose thread a failure would otherwise
// end, taking every later message with it.
class GuardedChannel final : public Poco::Channel {
public:
    GuardedChannel(Poco::AutoPtr<Poco::Channel> destination, std::string name)
        : m_destination(std::move(destination)), m_name(std::move(name)) {}

    // Opening is part of building the log: its failure propagates.
    void open() override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_destination->open();
        m_closed = false;
    }

    void close() override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_destination->close();
        m_closed = true;
    }

    // The destination's own properties, as if the guard were not there.
    void setProperty(const std::string& name, const std::string& value) override {
        m_destination->setProperty(name, value);
    }
    std::string getProperty(const std::string& name) const override { return m_destination->getProperty(name); }

    void log(const Poco::Message& message) override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        try {
            if (m_closed) {
                m_destination->open();
                m_closed = false;
            }
            m_destination->log(message);
            m_failing = false;
        } catch (const Poco::Exception& error) {
            Failed(error.displayText());
        } catch (const std::exception& error) {
            Failed(error.what());
        }
    }

private:
    ~GuardedChannel() override = default;

    // Under m_mutex. A stream that failed keeps failing: it is closed and opened afresh next time.
    void Failed(const std::string& reason) noexcept {
        try {
            m_destination->close();
        } catch (...) {
        }
        m_closed = true;
        if (m_failing) {
            return;
        }
        m_failing = true;
        std::fprintf(
            stderr,
            "qox64: the error log %s could not be written (%s); errors are not logged until a write succeeds again.\n",
            m_name.c_str(), reason.c_str());
        std::fflush(stderr);
    }

    std::mutex m_mutex;
    Poco::AutoPtr<Poco::Channel> m_destination;
    const std::string m_name;  // how the report names the destination
    bool m_closed = true;
    bool m_failing = false;
};

// A write that did not end (the process killed half-way through a text longer than the file
// stream's buffer, a disk that filled up in the middle of it) leaves the file without its last line
// feed, and the next line appended would continue that broken line, so that a whole entry could not
// be told apart from it. So every open that finds the file ending inside a line ends it first: only
// the broken line is lost, and it stays a line of its own. path names the file that Poco opened.
// A line that cannot be ended (no memory for the stream) is left as it is.
void EndPartialLine(const std::string& path) noexcept {
    try {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::ate);
        if (!file || file.tellg() <= 0) {
            return;
        }
        file.seekg(-1, std::ios::end);
        char last = '\n';
        if (file.get(last) && last != '\n') {
            file.seekp(0, std::ios::end);
            file.put('\n');
            file.flush();
        }
    } catch (...) {
    }
}

// The file channel of a process that is not secure: Poco's, with broken lines ended at each open.
class LineFileChannel final : public Poco::FileChannel {
public:
    explicit LineFileChannel(const std::string& path) : Poco::FileChannel(path) {}

    void open() override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Poco's log() calls open() before every write.
        if (m_open) {
            return;
        }
        Poco::FileChannel::open();
        EndPartialLine(Poco::FileChannel::getProperty(PROP_PATH));
        m_open = true;
    }

    void close() override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        Poco::FileChannel::close();
        m_open = false;
    }

private:
    ~LineFileChannel() override {
        try {
            close();
        } catch (...) {
        }
    }

    std::mutex m_mutex;
    bool m_open = false;
};

// The file channel of a secure process. Its caller may be able to write the log's directory and put
// a symbolic link, a FIFO or a second name of another file where the log should be; Poco's channel
// opens by name and would follow it, writing as the privileged user wherever the caller chose. So
// the file is opened here the safe way (platform::OpenLogFileSafely), and Poco's channel is handed
// the descriptor's /proc entry, which names the very file opened and nothing the caller can replace.
// The descriptor stays open while the channel is open: only then does that entry name the file. Each
// open (also the guard's reopening after a failed write) checks the file anew. Everything else is
// Poco's: properties, formatting, archiving.
class NoFollowFileChannel final : public Poco::FileChannel {
public:
    explicit NoFollowFileChannel(const std::string& path) : Poco::FileChannel(path), m_path(path) {}

    void open() override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Poco's log() calls open() before every write.
        if (m_descriptor >= 0) {
            return;
        }
        std::string reason;
        const int descriptor = platform::OpenLogFileSafely(m_path, reason);
        if (descriptor < 0) {
            throw Poco::OpenFileException(m_path, reason);
        }
        try {
            const std::string entry = "/proc/self/fd/" + std::to_string(descriptor);
            Poco::FileChannel::setProperty(PROP_PATH, entry);
            Poco::FileChannel::open();
            EndPartialLine(entry);
        } catch (...) {
            platform::CloseFile(descriptor);
            throw;
        }
        m_descriptor = descriptor;
    }

    void close() override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        Poco::FileChannel::close();
        platform::CloseFile(m_descriptor);
        m_descriptor = -1;
    }

    // The path is the log's, not the descriptor's entry.
    std::string getProperty(const std::string& name) const override {
        return name == PROP_PATH ? m_path : Poco::FileChannel::getProperty(name);
    }

private:
    ~NoFollowFileChannel() override {
        try {
            close();
        } catch (...) {
        }
    }

    std::mutex m_mutex;
    const std::string m_path;
    int m_descriptor = -1;
};

// The message parameter that carries the lines of an exception's causes: each inner exception's own
// line in the log's pattern, after a line feed and kCausePrefix.
constexpr const char kCausesParameter[] = "qox.causes";

// The log's pattern, and after it the causes' lines that the message carries. The causes are written
// with their exception, in one write, so that no other entry comes between them, also when several
// threads log at once or the asynchronous channel writes later. Messages without causes (the
// client's own, through a logger that it shares with the framework) are formatted as the pattern
// alone.
class ChainFormatter final : public Poco::PatternFormatter {
public:
    void format(const Poco::Message& message, std::string& text) override {
        Poco::PatternFormatter::format(message, text);
        if (message.has(kCausesParameter)) {
            text += message.get(kCausesParameter);
        }
    }
};

// Set by BuildErrorLog and cleared by ShutDownErrorLog, both under the runtime manager's creation and
// destruction, when no thread logs; read by LogException on any registered thread.
std::atomic<ErrorLog*> s_errorLog{nullptr};

}  // namespace

const char* const kVerboseLogPattern =
    "%Y-%b-%d %H:%M:%S [%P] - Priority is '%p' in thread %I. \tMessage [%t] @ Function [%s] File [%U] Line [%u] "
    ">> Call stack trace: { %[cst] } # Details: \"%[details]\"";
const char* const kCausePrefix = "\tCaused by: ";
const char* const kShortLogPattern =
    "%Y-%b-%d %H:%M:%S [%P] - Priority is '%p' in thread %I. \tMessage [%t] @ Function [%s] File [%U] Line [%u]";

ErrorLogSettings ErrorLogSettings::From(const frwman::Configurations& configuration) {
    ErrorLogSettings settings;
    const auto& rtman = configuration.rtman;
    settings.name = rtman.clientApplicationName;
    settings.verbose = rtman.logVerboseRunTimeInfo;
    settings.async = rtman.asyncLogRecording;
    settings.systemLog = rtman.useWinEventLog;
    settings.path = rtman.errorLogFile.path;
    settings.purgeAge = rtman.errorLogFile.purgeAge;
    settings.purgeCount = rtman.errorLogFile.purgeCount;
    settings.secure = platform::IsSecureProcess();
    return settings;
}

Poco::Message::Priority ToLogPriority(Priority priority) noexcept {
    switch (priority) {
        case DebugAssertionFailure:
        case FatalError:
            return Poco::Message::PRIO_FATAL;
        case CriticalError:
            return Poco::Message::PRIO_CRITICAL;
        case Error:
            return Poco::Message::PRIO_ERROR;
        case Warning:
            return Poco::Message::PRIO_WARNING;
    }
    return Poco::Message::PRIO_FATAL;
}

namespace {

// The message's parameter names, made once rather than for every line.
const std::string& CallStackParameter() {
    static const std::string* const kName = new std::string("cst");
    return *kName;
}
const std::string& DetailsParameter() {
    static const std::string* const kName = new std::string("details");
    return *kName;
}

// Where the texts of a log message are put before the message takes them: the library's setters copy
// from a string, so a buffer that has grown once is not allocated again. callStack and details,
// when set, are the message's own parameter values, found once (the message's parameters stay in
// place while nothing but these two is set).
struct MessageTexts {
    std::string source;
    std::string text;
    std::string* callStack = nullptr;
    std::string* details = nullptr;
};

// Sets every field of a log message that stands for the exception, in place: a message and texts
// kept from an earlier line keep their memory. The source file is the exception's own pointer:
// valid only while the exception lives.
void FillLogMessage(Poco::Message& message, MessageTexts& texts, const IException& exception, bool verbose) {
    std::string& source = texts.source;
    std::string& text = texts.text;
    // 1. Source, text, priority, file and line.
    source.assign(exception.GetLocation());
    message.setSource(source);
    text.assign(exception.GetWhat());
    message.setText(text);
    message.setPriority(ToLogPriority(exception.GetPriority()));
    message.setSourceFile(exception.GetSourceFile());
    message.setSourceLine(static_cast<int>(exception.GetLine()));
    message.setPid(static_cast<long>(platform::GetProcessId()));
    // 2. The exception's own thread and time, not the logging thread's. The formatter writes the
    //    time as UTC; shifted by the local offset at the exception's own moment, that text is the
    //    local time, daylight saving decided for that moment. (The library's local-time formatting
    //    re-reads the zone setting, with a stat of /etc/localtime, on every line, and applies the
    //    daylight-saving state of the moment of writing.)
    message.setTid(static_cast<long>(exception.GetThreadId()));
    const std::int64_t time = exception.GetTime();
    message.setTime(Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(time + LocalOffset(time))));
    // 3. The call stack on one line, and the details.
    if (verbose) {
        if (texts.callStack == nullptr) {
            // Both kept only once both exist: either lookup may run out of memory.
            std::string* const callStack = &message[CallStackParameter()];
            std::string* const details = &message[DetailsParameter()];
            texts.callStack = callStack;
            texts.details = details;
        }
        std::string& callStack = *texts.callStack;
        callStack.assign(exception.GetCallStack());
        std::replace(callStack.begin(), callStack.end(), '\n', ',');
        texts.details->assign(exception.GetDetails());
    }
}

// What a thread keeps from one line that it logs to the next: the message, its source and text
// buffers, and the formatted entry.
struct LineScratch {
    Poco::Message message;
    MessageTexts texts;
    std::string entry;

    LineScratch() { message.setThread(std::string()); }
};

}  // namespace

Poco::Message MakeLogMessage(const IException& exception, bool verbose) {
    // The library's message constructors ask the system for the process id every time; a copy of a
    // blank message does not, and the id comes from the platform layer's cached one instead.
    static const Poco::Message* const kBlank = [] {
        auto* blank = new Poco::Message;
        blank->setThread(std::string());
        return blank;
    }();
    Poco::Message message(*kBlank);
    MessageTexts texts;
    FillLogMessage(message, texts, exception, verbose);
    // The message may be written after the exception is gone (a logger's asynchronous channel).
    message.setSourceFile(PermanentFileName(exception.GetSourceFile()));
    return message;
}

// ---- the asynchronous stage ----

AsyncWriter::AsyncWriter(Poco::AutoPtr<Poco::Channel> destination, bool oneMessagePerEntry)
    : m_destination(std::move(destination)), m_oneMessagePerEntry(oneMessagePerEntry) {}

std::size_t AsyncWriter::EntryBytes(const std::string& entry) const noexcept {
    return entry.size() + (m_oneMessagePerEntry ? sizeof(std::uint64_t) : 1);
}

void AsyncWriter::AppendEntry(std::string& entries, const std::string& entry) const noexcept {
    // The caller has made room: nothing here allocates.
    if (m_oneMessagePerEntry) {
        const std::uint64_t length = entry.size();
        entries.append(reinterpret_cast<const char*>(&length), sizeof length);
        entries.append(entry);
        return;
    }
    entries.append(entry);
    entries += '\n';
}

AsyncWriter::~AsyncWriter() { close(); }

void AsyncWriter::open() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_writer.joinable()) {
        return;
    }
    m_stopping = false;
    m_writer = std::thread([this] { Run(); });
    m_running = true;
    m_writerProcess = platform::GetProcessId();
}

void AsyncWriter::close() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_writer.joinable()) {
            return;
        }
        m_stopping = true;
    }
    m_wake.notify_one();
    m_writer.join();
}

void AsyncWriter::log(const Poco::Message& message) { Push(message.getText()); }

void AsyncWriter::Push(const std::string& entry) {
    if (platform::GetProcessId() != m_writerProcess) [[unlikely]] {
        // A forked child: it has this object but not the writer thread, which would never take
        // what it is handed. It writes its own entries at once instead.
        std::string entries;
        entries.reserve(EntryBytes(entry));
        AppendEntry(entries, entry);
        Pass(entries);
        return;
    }
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The writer is behind: wait until it has taken what is there. (Without a writer nothing
        // would ever take it; close() has passed on everything there was.)
        if (m_pending.size() >= kMaxPendingBytes && m_running) [[unlikely]] {
            ++m_sleepers;
            m_taken.wait(lock, [this] { return m_pending.size() < kMaxPendingBytes || !m_running; });
            --m_sleepers;
        }
        // Room first: an entry appended without its separator would run into the next one.
        const std::size_t bytes = EntryBytes(entry);
        m_pending.reserve(m_pending.size() + bytes);
        AppendEntry(m_pending, entry);
        m_pushedBytes += bytes;
        // Only a waiting writer needs the wake-up, and only one caller gives it: while the writer
        // writes, callers append and go.
        wake = m_waiting;
        m_waiting = false;
    }
    if (wake) {
        m_wake.notify_one();
    }
}

bool AsyncWriter::Flush(std::chrono::milliseconds timeout) noexcept {
    if (platform::GetProcessId() != m_writerProcess) {
        return true;  // a forked child writes at once (Push)
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t target = m_pushedBytes;
    ++m_sleepers;
    const bool passed =
        m_taken.wait_for(lock, timeout, [this, target] { return m_passedBytes >= target || !m_running; });
    --m_sleepers;
    return passed && m_passedBytes >= target;
}

std::size_t AsyncWriter::GetPendingBytes() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

void AsyncWriter::Run() noexcept {
    // The two texts trade places: what callers fill and what the writer passes on, each keeping its
    // memory.
    std::string entries;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        while (m_pending.empty() && !m_stopping) {
            m_waiting = true;
            m_wake.wait(lock);
        }
        m_waiting = false;
        if (m_pending.empty()) {
            // Asked to end, and everything has been passed on.
            m_running = false;
            if (m_sleepers != 0) m_taken.notify_all();
            return;
        }
        entries.swap(m_pending);
        // Callers that waited for room have it now.
        if (m_sleepers != 0) m_taken.notify_all();
        lock.unlock();
        const std::size_t bytes = entries.size();
        Pass(entries);
        entries.clear();
        lock.lock();
        m_passedBytes += bytes;
        if (m_sleepers != 0) m_taken.notify_all();
    }
}

void AsyncWriter::Pass(std::string& entries) noexcept {
    // Made on the writer thread, once per batch: a message asks the system for ids when made.
    try {
        Poco::Message message;
        if (!m_oneMessagePerEntry) {
            // One text of lines; the file channel ends it with the last line feed itself.
            entries.pop_back();
            message.setText(entries);
            m_destination->log(message);
            return;
        }
        for (std::size_t at = 0; at + sizeof(std::uint64_t) <= entries.size();) {
            std::uint64_t length = 0;
            std::memcpy(&length, entries.data() + at, sizeof length);
            at += sizeof length;
            message.setText(entries.substr(at, static_cast<std::size_t>(length)));
            m_destination->log(message);
            at += static_cast<std::size_t>(length);
        }
    } catch (...) {
        // The destination's guard reports failed writes; what remains is memory for a batch, which
        // is then lost rather than end the writer and every later line with it.
    }
}

ErrorLog::ErrorLog(const ErrorLogSettings& settings)
    : m_logger(&Poco::Logger::get(settings.name)), m_verbose(settings.verbose) {
    // The property being set, named in the error when the library refuses its value.
    std::string setting;
    const auto set = [&setting](Poco::Configurable& target, const std::string& name, const std::string& value) {
        setting = name + " = \"" + value + "\": ";
        target.setProperty(name, value);
    };
    try {
        // 1. The logger, level 4: fatal, critical, error and warning pass.
        m_logger->setLevel(Poco::Message::PRIO_WARNING);
        // 2. The destination: the system log under the application's name, or the file.
        if (settings.systemLog) {
            Poco::AutoPtr<Poco::SyslogChannel> syslog(new Poco::SyslogChannel);
            set(*syslog, Poco::SyslogChannel::PROP_NAME, settings.name);
            m_destination = syslog;
        } else {
            m_file = settings.secure ? static_cast<Poco::FileChannel*>(new NoFollowFileChannel(settings.path))
                                     : new LineFileChannel(settings.path);
            set(*m_file, Poco::FileChannel::PROP_ARCHIVE, "timestamp");
            set(*m_file, Poco::FileChannel::PROP_ROTATION, "never");
            set(*m_file, Poco::FileChannel::PROP_TIMES, "local");
            set(*m_file, Poco::FileChannel::PROP_PURGEAGE, settings.purgeAge);
            set(*m_file, Poco::FileChannel::PROP_PURGECOUNT, std::to_string(settings.purgeCount));
            m_destination = m_file;
        }
        // 3. The formatter with the pattern. Its times are UTC because each message arrives already
        //    shifted to local time (MakeLogMessage); the zone setting is read here, once per log.
        platform::LoadTimeZone();
        s_zoneGeneration.fetch_add(1, std::memory_order_relaxed);
        m_formatter = new ChainFormatter;
        set(*m_formatter, Poco::PatternFormatter::PROP_TIMES, "UTC");
        set(*m_formatter, Poco::PatternFormatter::PROP_PATTERN,
            settings.verbose ? kVerboseLogPattern : kShortLogPattern);
    } catch (const Poco::Exception& error) {
        Close();
        const std::string details = setting + error.displayText();
        RaiseException(FatalError, "Could not build the error log.", Site(kLocation), details.c_str());
    }
    m_destination = new GuardedChannel(
        m_destination, settings.systemLog ? "(system log " + settings.name + ")" : "\"" + settings.path + "\"");
    try {
        m_destination->open();
    } catch (const Poco::Exception& error) {
        Close();
        const std::string details =
            settings.systemLog ? error.displayText() : settings.path + ": " + error.displayText();
        RaiseException(FatalError, "Could not open the error log file.", Site(kLocation), details.c_str());
    }
    // 4. The asynchronous channel in front of the destination, and the formatting channel that the
    //    logger writes to.
    Poco::AutoPtr<Poco::Channel> target = m_destination;
    if (settings.async) {
        try {
            m_async = new AsyncWriter(m_destination, settings.systemLog);
            m_async->open();
        } catch (const std::system_error& error) {
            // The writer thread could not be started.
            Close();
            RaiseException(FatalError, "Could not build the error log.", Site(kLocation),
                           GetSystemErrorDetails(error).c_str());
        }
        target = m_async;
    }
    m_formatting = new Poco::FormattingChannel(m_formatter, target);
    m_logger->setChannel(m_formatting);
}

ErrorLog::~ErrorLog() { Close(); }

void ErrorLog::Flush() noexcept {
    // Bounded, so that a destination that hangs (a stalled network file system) cannot hang the
    // exit; the synchronous road has written every line before its call returned.
    constexpr std::chrono::seconds kFlushTimeout{10};
    if (m_async) m_async->Flush(kFlushTimeout);
}

void ErrorLog::Close() noexcept {
    // Only what this log built: the logger is left with no channel if it still writes to ours, and
    // every other logger of the process keeps its own.
    if (m_formatting && m_logger->getChannel().get() == m_formatting.get()) m_logger->setChannel(nullptr);
    try {
        if (m_async) m_async->close();
        if (m_destination) m_destination->close();
    } catch (...) {
        // Nothing can be done about a channel that fails to close; it is freed all the same.
    }
    m_formatting = nullptr;
    m_async = nullptr;
    m_formatter = nullptr;
    m_destination = nullptr;
    m_file = nullptr;
}

void ErrorLog::AppendCauses(const IException& exception, std::string& text) {
    // Formatted here, on the logging thread, while the causes surely live (an asynchronous write
    // comes after the exception may be gone).
    for (const IException* cause = GetInnerException(&exception); cause != nullptr; cause = GetInnerException(cause)) {
        text += '\n';
        text += kCausePrefix;
        m_formatter->Poco::PatternFormatter::format(MakeLogMessage(*cause, m_verbose), text);
    }
}

void ErrorLog::Write(const IException& exception) {
    // 1. A logger that the client has given a channel of its own gets the message as any message.
    if (m_logger->getChannel().get() != m_formatting.get()) {
        Poco::Message message = MakeLogMessage(exception, m_verbose);
        std::string causes;
        AppendCauses(exception, causes);
        if (!causes.empty()) {
            message.set(kCausesParameter, causes);
        }
        m_logger->log(message);
        return;
    }
    // 2. The logger's level, as the logger would test it.
    const Poco::Message::Priority priority = ToLogPriority(exception.GetPriority());
    if (!m_logger->is(priority)) {
        return;
    }
    // 3. The entry, formatted in what this thread keeps from its last line: the exception's line,
    //    then its causes' lines.
    thread_local LineScratch scratch;
    FillLogMessage(scratch.message, scratch.texts, exception, m_verbose);
    std::string& entry = scratch.entry;
    entry.clear();
    m_formatter->Poco::PatternFormatter::format(scratch.message, entry);
    AppendCauses(exception, entry);
    // 4. To the writer thread, or written here (the destination's guard serialises the writes).
    if (m_async) {
        m_async->Push(entry);
        return;
    }
    scratch.message.setText(entry);
    m_destination->log(scratch.message);
}

ErrorLog* GetErrorLog() noexcept { return s_errorLog.load(std::memory_order_acquire); }

namespace {

// A process may end with exit() while threads still use the framework: the log stays open (other
// threads may still write), but what the asynchronous stage holds is written first.
void FlushErrorLogAtExit() noexcept {
    if (ErrorLog* log = GetErrorLog()) log->Flush();
}

}  // namespace

Poco::Logger* BuildErrorLog(const frwman::Configurations& configuration) {
    // Registered while the library runs, after the logging library's own objects were made: it runs
    // before they are destroyed.
    static const bool s_flushAtExit = std::atexit(&FlushErrorLogAtExit) == 0;
    static_cast<void>(s_flushAtExit);
    ShutDownErrorLog();
    auto log = std::make_unique<ErrorLog>(ErrorLogSettings::From(configuration));
    Poco::Logger* logger = &log->GetLogger();
    // release: a thread that sees the pointer sees the built channels.
    s_errorLog.store(log.release(), std::memory_order_release);
    return logger;
}

void ShutDownErrorLog() noexcept { delete s_errorLog.exchange(nullptr, std::memory_order_acq_rel); }

void LogException(IException* exception) {
    if (ErrorLog* log = GetErrorLog(); log != nullptr && exception != nullptr) log->Write(*exception);
}

}  // namespace exceptions
