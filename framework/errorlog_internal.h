// The error log of qox64: exceptions written through the Poco logging library to a text file, or to
// the system log, one line each in the framework's pattern. The runtime manager owns it: it builds it
// in its constructor (BuildErrorLog) and closes it in its destructor (ShutDownErrorLog); LogException
// writes to it (errorlog.h declares those three for the rest of the library).
#ifndef QOX64_ERRORLOG_INTERNAL_H
#define QOX64_ERRORLOG_INTERNAL_H

#include <Poco/AsyncChannel.h>
#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>

#include <cstdint>
#include <string>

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
    // A write that fails (a full disk) never reaches the caller: it is reported once on the standard
    // error stream, and writing resumes when it succeeds again.
    void Write(const IException& exception);

    Poco::Logger& GetLogger() const noexcept { return *m_logger; }
    bool IsVerbose() const noexcept { return m_verbose; }
    // The channels as built (null when not part of this log), for inspection.
    Poco::FileChannel* GetFileChannel() noexcept { return m_file.get(); }
    Poco::AsyncChannel* GetAsyncChannel() noexcept { return m_async.get(); }
    Poco::PatternFormatter* GetFormatter() noexcept { return m_formatter.get(); }
    Poco::Channel* GetDestination() noexcept { return m_destination.get(); }

private:
    void Close() noexcept;

    Poco::Logger* m_logger;
    bool m_verbose;
    Poco::AutoPtr<Poco::FileChannel> m_file;
    Poco::AutoPtr<Poco::Channel> m_destination;
    Poco::AutoPtr<Poco::AsyncChannel> m_async;
    Poco::AutoPtr<Poco::PatternFormatter> m_formatter;
    Poco::AutoPtr<Poco::FormattingChannel> m_formatting;
};

// The log that BuildErrorLog built and ShutDownErrorLog has not closed yet, or null.
ErrorLog* GetErrorLog() noexcept;

}  // namespace exceptions

#endif  // QOX64_ERRORLOG_INTERNAL_H
