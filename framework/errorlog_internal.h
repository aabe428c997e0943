// The error log of qox64: exceptions written through the Poco logging library to a text file, or to
// the system log, one line each in the framework's pattern. The runtime manager owns it: it builds it
// in its constructor (BuildErrorLog) and closes it in its destructor (ShutDownErrorLog); LogException
// writes to it (errorlog.h declares those three for the rest of the library).
#ifndef QOX64_ERRORLOG_INTERNAL_H
#define QOX64_ERRORLOG_INTERNAL_H

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "errorlog.h"
#include "exceptions.h"

namespace frwman {
class Configurations;
}

namespace exceptions {

// The line patterns: with the call stack and the details (logVerboseRunTimeInfo) or without.
extern const char* const kVerboseLogPattern;
extern const char* const kShortLogPattern;
// What starts the line of each cause (inner exception) after its exception's entry: a tab and
// "Caused by: ", then the cause's own line in the pattern.
extern const char* const kCausePrefix;

// What the error log is built from: the configuration's rtman keys.
struct ErrorLogSettings {
    std::string name;             // clientApplicationName: the logger's name, the system log's ident
    bool verbose = false;         // logVerboseRunTimeInfo
    bool async = false;           // asyncLogRecording
    bool systemLog = false;       // useWinEventLog: the system log instead of a file
    std::string path;             // errorLogFile.path
    std::string purgeAge;         // errorLogFile.purgeAge, in the logging library's age syntax
    std::int64_t purgeCount = 0;  // errorLogFile.purgeCount
    // Whether the file is opened as a secure process (set-user-ID and the like) must open it: not
    // through a symbolic link, and only a regular file of the effective user (platform::
    // OpenLogFileSafely). From() sets it for such a process; a user's own process follows links.
    bool secure = false;

    static ErrorLogSettings From(const frwman::Configurations& configuration);
};

// The log priority of an exception's priority: DebugAssertionFailure and FatalError fatal (1),
// CriticalError critical (2), Error error (3), Warning warning (4), any other fatal.
Poco::Message::Priority ToLogPriority(Priority priority) noexcept;

// The message that stands for one exception: source = location, text = what, the file and line, the
// exception's thread id, its time shifted to local time at that moment (the formatter writes UTC)
// and the cached process id, and, when verbose, the parameters "cst" (the call stack with its
// line feeds turned into commas) and "details".
Poco::Message MakeLogMessage(const IException& exception, bool verbose);

// The asynchronous stage in front of the destination (asyncLogRecording): callers hand it finished
// lines, its writer thread hands them on. It stands where the logging library's AsyncChannel would,
// without that channel's cost per line: a notification object and a copy of the whole message,
// allocated by the caller and freed by the writer, and one write of the file per line. Lines go into
// one text under a mutex; the writer takes the text whole and passes it on as one message, so that a
// burst becomes one write (the file channel then writes and flushes it once; the system log, which
// keeps one record per message, gets each entry as a message of its own).
//
// What waits for the writer is bounded: a caller that finds kMaxPendingBytes not yet taken waits
// until the writer takes them (it never waits for the write itself), so a writer slower than its
// callers slows them down to its pace instead of letting the text grow with no end. Below the bound a
// caller waits only for the mutex.
//
// The writer thread starts with open() and ends with close(), after it has passed on everything that
// was handed to it. A forked child, which has no writer thread, writes what it logs at once (as does
// a Push before open()); after close() nothing is written. log() (for the client's own messages through the logger),
// Push and Flush may be called from any thread, concurrently.
class AsyncWriter final : public Poco::Channel {
public:
    // How much callers may hand over before they wait for the writer to take it.
    static constexpr std::size_t kMaxPendingBytes = std::size_t{1} << 20;

    // oneMessagePerEntry: the destination takes one record per message (the system log), rather than
    // a text of lines (the file).
    AsyncWriter(Poco::AutoPtr<Poco::Channel> destination, bool oneMessagePerEntry);

    // Starts the writer thread; raises std::system_error when it cannot be started.
    void open() override;
    // Passes on what is still held, then ends the writer thread. Never throws.
    void close() override;
    // The message's text, as one entry.
    void log(const Poco::Message& message) override;
    // One entry: a line, or a line with its causes' lines. Raises std::bad_alloc. Blocks while
    // kMaxPendingBytes wait for the writer.
    void Push(const std::string& entry);
    // Waits, at most timeout, until everything handed over before the call has been passed on; the
    // writer goes on running. Returns whether it has. Never throws.
    bool Flush(std::chrono::milliseconds timeout) noexcept;
    // The bytes handed over and not yet taken by the writer, for inspection.
    std::size_t GetPendingBytes();

private:
    ~AsyncWriter() override;
    void Run() noexcept;
    void Pass(std::string& entries) noexcept;
    // What an entry takes in m_pending, and its appending there (in room already made).
    std::size_t EntryBytes(const std::string& entry) const noexcept;
    void AppendEntry(std::string& entries, const std::string& entry) const noexcept;

    Poco::AutoPtr<Poco::Channel> m_destination;
    // How entries are kept in m_pending: each followed by a line feed (the file), or, for the system
    // log, each after its length, so that any byte of an entry (a client's message may hold a NUL)
    // stays inside its own record.
    const bool m_oneMessagePerEntry;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Wakes callers that wait for room and flushes that wait for their entries to be passed on.
    std::condition_variable m_taken;
    // Under m_mutex: the entries not yet taken; whether the writer
    // waits for some (the callers wake it only then); whether close() asked it to end; whether the
    // writer runs; how many callers wait on m_taken (the writer notifies only then); the bytes handed
    // over and those passed on since the start, which a flush compares.
    std::string m_pending;
    bool m_waiting = false;
    bool m_stopping = false;
    bool m_running = false;
    int m_sleepers = 0;
    std::uint64_t m_pushedBytes = 0;
    std::uint64_t m_passedBytes = 0;
    // The process whose thread m_writer is (set by open()); in a forked child Push writes at once.
    std::int64_t m_writerProcess = -1;
    std::thread m_writer;
};

// One built error log: the logger named by the settings with level 4, and the channels that the
// framework made for it (destination, the asynchronous channel in front of it when asked, the
// pattern formatter and the formatting channel that the logger writes to). Everything is opened at
// construction, so that a log file that cannot be written fails the build, not the first error.
//
// The logger belongs to the logging library's registry and may be shared with the client (same
// name); the channels belong to this object. Closing touches nothing else of the process's logging:
// other loggers keep their channels.
class ErrorLog {
public:
    // Raises (FatalError, location "exceptions::ErrorLog::ErrorLog", file "errorlog.cpp")
    // "Could not open the error log file." (details: the path and the library's reason; in a secure
    // process also a symbolic link, or a file that is not a regular file of the effective user) or
    // "Could not build the error log." (details: the library's reason, e.g. a bad purge age).
    explicit ErrorLog(const ErrorLogSettings& settings);
    // Closes the channels (the asynchronous one first writes what it still holds) and takes them off
    // the logger if the logger still uses them.
    ~ErrorLog();
    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;

    // Writes one exception: its line in the pattern, then one line for each exception of its inner
    // chain, outer first (kCausePrefix and the cause's own line), all in one write. Any thread,
    // concurrently; the logging library serialises the channel.
    //
    // While the logger still writes to this log's channels, the line is formatted on the calling
    // thread into a message and a text that the thread keeps from line to line (no allocation once
    // they have grown to the size of a line), with this log's formatter, and handed to the
    // destination (or to the asynchronous stage) directly: the same line through the same formatter
    // and channels as the logger's road, without the two copies of the message that the logger and
    // the formatting channel make. A logger that the client has given another channel gets the
    // message through the logger, as any message.
    // A write that fails (a full disk) never reaches the caller: it is reported once on the standard
    // error stream, and writing resumes when it succeeds again.
    void Write(const IException& exception);

    Poco::Logger& GetLogger() const noexcept { return *m_logger; }
    bool IsVerbose() const noexcept { return m_verbose; }
    // The channels as built (null when not part of this log), for inspection.
    Poco::FileChannel* GetFileChannel() noexcept { return m_file.get(); }
    AsyncWriter* GetAsyncChannel() noexcept { return m_async.get(); }
    Poco::PatternFormatter* GetFormatter() noexcept { return m_formatter.get(); }
    Poco::Channel* GetDestination() noexcept { return m_destination.get(); }
    // Waits (bounded) until what the asynchronous stage holds has been written; at once without one.
    // What the process's exit runs, so that an exit without the last StopUsingQOX keeps what was
    // logged. Never throws.
    void Flush() noexcept;

private:
    void Close() noexcept;
    // The causes' lines of the exception, appended to text.
    void AppendCauses(const IException& exception, std::string& text);

    Poco::Logger* m_logger;
    bool m_verbose;
    Poco::AutoPtr<Poco::FileChannel> m_file;
    Poco::AutoPtr<Poco::Channel> m_destination;
    Poco::AutoPtr<AsyncWriter> m_async;
    Poco::AutoPtr<Poco::PatternFormatter> m_formatter;
    Poco::AutoPtr<Poco::FormattingChannel> m_formatting;
};

// The log that BuildErrorLog built and ShutDownErrorLog has not closed yet, or null.
ErrorLog* GetErrorLog() noexcept;

}  // namespace exceptions

#endif  // QOX64_ERRORLOG_INTERNAL_H
