// The error log's entry points for the rest of qox64 (errorlog.cpp). The runtime manager owns the
// log: its constructor builds it and its destructor closes it, both under the runtime manager's
// creation mutex; the runtime manager's LogException (when recordErrorLog is true) writes to it, and
// the raise helper and RecordException reach it only through that. errorlog_internal.h holds the
// log's classes for the tests.
#ifndef QOX64_ERRORLOG_H
#define QOX64_ERRORLOG_H

namespace Poco {
class Logger;
}

namespace frwman {
class Configurations;
}

namespace exceptions {

class IException;

// Builds the log from the configuration (replacing one already built) and returns its logger. A
// failure propagates and leaves no log.
Poco::Logger* BuildErrorLog(const frwman::Configurations& configuration);

// Closes the log and frees it; nothing happens when there is none. Never throws.
void ShutDownErrorLog() noexcept;

// Writes one exception to the log when a log exists and the exception is not null: its line, then a
// line for each exception of its inner chain ("\tCaused by: " and that exception's line). A write that
// fails (a full disk) never reaches the caller: the log reports it once on the standard error stream
// and writes again once writing succeeds. What formatting the message raises (memory) propagates.
void LogException(IException* exception);

}  // namespace exceptions

#endif  // QOX64_ERRORLOG_H
