// Exceptions of qox64: every error inside the library becomes an exceptions::IException. Errors are
// thrown as a pointer to exceptions::IException and caught by pointer; the catcher owns the object and
// ends it with Release (or base::DeleteXPObject).
//
// What reaches the error log (when the configuration's recordErrorLog is true): every exception
// raised or recorded on a thread that has started the framework, as one entry: its own line in the
// log's pattern, then, for each exception of its inner chain in turn (outer first), one further line
// made of a tab, "Caused by: " and that inner exception's own line in the same pattern. The entry is
// written at once, so no other entry comes between its lines. Shown exceptions (Show, ShowException)
// and exceptions that are only created (CreateException) reach no log.
#ifndef QOX64_EXCEPTIONS_H
#define QOX64_EXCEPTIONS_H

#include <cstdint>

#include "base.h"
#include "qox64_export.h"

namespace exceptions {

// How serious an error is. Any other value is displayed as "Unknown error".
enum Priority : std::int32_t {
    DebugAssertionFailure = 0,
    FatalError = 1,
    CriticalError = 2,
    Error = 3,
    Warning = 4,
};

// An error record: priority, message, location (qualified function name), source file, line, details,
// creation time, creating thread, the creating thread's call-stack trace and an optional inner
// exception that explains it.
//
// Immutable after construction apart from its reference count; it may be created on one thread and
// shown or released on another, but two threads must not Release the same exception. The text
// getters return pointers into the object, valid while it lives; they never allocate.
class QOX64_API IException : public base::IFrameworkObject {
public:
    IException() noexcept;
    IException(const IException&) noexcept;
    IException& operator=(const IException&) noexcept;

    // Release (inherited) destroys the exception at once, whatever its reference count, together
    // with the inner exception it holds unless someone else still holds that one.

    // Reference counting used by outer exceptions: an outer exception adds a reference to its inner
    // one and drops it when destroyed. ReleaseReference destroys the exception when the count falls
    // from 1 to 0. Atomic; any thread.
    virtual void AddReference() = 0;
    virtual void ReleaseReference() = 0;

    // Reports the exception and its chain of inner exceptions, on the standard error stream or in the
    // error dialog as the configuration's reportToConsole asks (the dialog while no configuration has
    // been loaded; reporting never loads it). Blocks while the dialog is open. Neither changes nor
    // releases the exception. Raises only what the report itself raises (out of memory).
    virtual void Show() = 0;

    virtual std::uint32_t GetThreadId() const = 0;
    virtual Priority GetPriority() const = 0;
    // Seconds since 1970-01-01 UTC; 0 when the clock could not be read.
    virtual std::int64_t GetTime() const = 0;
    // Local time as "%Y-%m-%d %H:%M:%S"; empty when the clock or the conversion failed.
    virtual const char* GetTimeText() const = 0;
    virtual const char* GetWhat() const = 0;
    virtual const char* GetLocation() const = 0;
    virtual const char* GetSourceFile() const = 0;
    // 0 means that there is no line.
    virtual std::uint32_t GetLine() const = 0;
    virtual const char* GetDetails() const = 0;
    // The frames of the creating thread's trace, oldest first, one per line as
    // "file (line) @ function"; empty when that thread was not registered with the runtime manager.
    virtual const char* GetCallStack() const = 0;

protected:
    ~IException();
};

// Creates an exception; the caller owns it. what, location and file must not be null; a null details
// is taken as empty. A non-null inner exception is handed over: the new exception holds a reference to
// it and destroys it with itself, so the caller must no longer release it. Any thread; allocates and
// raises std::bad_alloc when memory runs out, and the inner exception then stays the caller's.
[[nodiscard]] QOX64_API IException* CreateException(Priority priority, const char* what, const char* location,
                                                    const char* file, std::uint32_t line, const char* details,
                                                    IException* inner);

// The raise road of the library, open to clients: creates the exception as CreateException does
// (the inner exception, if any, is handed over), writes it to the error log when the calling thread
// has started the framework and the configuration's recordErrorLog is true, then throws it as
// IException*; the catcher owns it. A plain `throw CreateException(...)` reaches no log. Never returns;
// a log that cannot be written changes nothing (it reports itself once on stderr). Any thread.
[[noreturn]] QOX64_API void RaiseLoggedException(Priority priority, const char* what, const char* location,
                                                 const char* file, std::uint32_t line, const char* details,
                                                 IException* inner);

// Creates the exception as CreateException does, shows it (IException::Show) and releases it. The inner
// exception, if any, is destroyed with it. Blocks while a dialog is open.
QOX64_API void ShowException(Priority priority, const char* what, const char* location, const char* file,
                             std::uint32_t line, const char* details, IException* inner);

// When condition is false, shows a DebugAssertionFailure with these texts and aborts the process; when
// true, does nothing.
QOX64_API void RuntimeAssert(bool condition, const char* what, const char* location, const char* file,
                             std::uint32_t line, const char* details);

}  // namespace exceptions

#endif  // QOX64_EXCEPTIONS_H
