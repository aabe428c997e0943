// Internals of the exceptions module shared with the rest of qox64 and with the tests.
//
// Where an exception goes besides its thrower:
//  - the error log (errorlog.h), reached through the runtime manager's LogException.
//  - the reports: ReportToConsole (console form, under the console-report mutex) and ReportInDialog
//    (the error dialog of Vorbind64; without a display, the console form), chosen by Show.
#ifndef QOX64_EXCEPTIONS_INTERNAL_H
#define QOX64_EXCEPTIONS_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <source_location>
#include <string>
#include <system_error>

#include "exceptions.h"

namespace exceptions {

// The implementation of IException. Created only by Create (CreateException), destroyed only through
// Release or the last ReleaseReference.
//
// One allocation holds the object and its own copies of its texts (what, location, file, details,
// the time text, the call stack written straight from the thread's trace), one after the other
// behind it. Six allocations and the formatting of the trace through a string of its own took as
// long as a third of a throw; a framework exception must not cost much more to throw than a
// standard one.
class Exception final : public IException {
public:
    // Allocates and constructs the exception, taking a reference on inner (null: none) once nothing
    // can fail any more. Null texts are taken as empty. Raises std::bad_alloc (inner stays the
    // caller's then).
    static Exception* Create(Priority priority, const char* what, const char* location, const char* file,
                             std::uint32_t line, const char* details, IException* inner);

    void Release() override;
    void AddReference() override;
    void ReleaseReference() override;
    void Show() override;
    std::uint32_t GetThreadId() const override { return m_threadId; }
    Priority GetPriority() const override { return m_priority; }
    std::int64_t GetTime() const override { return m_time; }
    const char* GetTimeText() const override { return m_timeText; }
    const char* GetWhat() const override { return m_what; }
    const char* GetLocation() const override { return m_location; }
    const char* GetSourceFile() const override { return m_file; }
    std::uint32_t GetLine() const override { return m_line; }
    const char* GetDetails() const override { return m_details; }
    const char* GetCallStack() const override { return m_callStack; }

    IException* GetInner() const noexcept { return m_inner; }
    std::int32_t GetReferenceCount() const noexcept { return m_refCount.load(std::memory_order_acquire); }

private:
    // The texts as copied behind the object, in this order.
    struct Texts {
        const char* what;
        const char* location;
        const char* file;
        const char* details;
        const char* timeText;
        const char* callStack;
    };

    Exception(Priority priority, std::uint32_t line, std::uint32_t threadId, std::int64_t time, const Texts& texts,
              IException* inner) noexcept;
    ~Exception();
    // Ends the object and frees its one block.
    void Destroy() noexcept;

    Priority m_priority;
    std::uint32_t m_threadId;
    std::uint32_t m_line;
    std::int64_t m_time;
    // Into the block behind the object.
    const char* m_timeText;
    const char* m_what;
    const char* m_location;
    const char* m_file;
    const char* m_details;
    const char* m_callStack;
    IException* m_inner;
    std::atomic<std::int32_t> m_refCount{0};
};

// Releases an owned exception when the scope ends, whichever way it ends.
struct ReleaseOnExit {
    IException* exception;
    ~ReleaseOnExit() { exception->Release(); }
};

// The exception that explains this one, or null. Exceptions that this library did not create have no
// chain that it can walk.
IException* GetInnerException(const IException* exception) noexcept;

// The display name of a priority ("Fatal error", ...; "Unknown error" for any other value).
const char* GetPriorityName(Priority priority) noexcept;

// Where an exception is made: the source-file text, the qualified operation name
// ("rdbms::Statement::Bind") and the line.
//
// The source-file text is the module's, not always the file's own name: a report names the module it
// comes from, and a module split across files keeps the one text its reports always carried
// (frwman_config.cpp and frwman_dependencies.cpp say "frwman.cpp", gc_tables.cpp says "gc.cpp"). So
// each file states its text once, as `constexpr char kSourceFile[]`, and never uses __FILE__.
struct SourceSite {
    const char* file;
    const char* location;
    std::uint32_t line;
};

// A file's own SourceSite, declared once per file after its source-file text:
//
//   constexpr char kSourceFile[] = "rdbms.cpp";
//   using Site = exceptions::SiteIn<kSourceFile>;
//   ... exceptions::RaiseException(exceptions::Error, "...", Site("rdbms::Statement::Bind"), details);
//
// The constructor takes the caller's line from std::source_location, so no call site writes
// __LINE__. It is implicit on purpose: a file's helpers that take `const Site&` can be passed the
// operation name alone and still record their caller's line.
template <const char* File>
struct SiteIn : SourceSite {
    SiteIn(const char* where, std::source_location here = std::source_location::current()) noexcept  // NOLINT
        : SourceSite{File, where, static_cast<std::uint32_t>(here.line())} {}
};

// The raise road, the one way in which framework code throws: creates the exception (no inner one),
// writes it to the error log when the calling thread is registered with the runtime manager, and
// throws the pointer (static type IException*). The catcher owns the exception. Null details are
// empty details.
[[noreturn]] void RaiseException(Priority priority, const char* what, const SourceSite& site,
                                 const char* details = nullptr);

// The record road: creates the exception (taking over inner, which may be null) and hands it to the
// calling thread's runtime manager (created when there is none yet), which keeps it pending for the
// thread and logs it; on a thread the runtime manager does not know it is logged and released. The
// caller then returns its neutral value. Raises what creating the exception or the runtime manager
// raises (memory, the runtime manager's creation, a failing error log); inner is released when the
// new exception could not be made.
void RecordException(Priority priority, const char* what, const SourceSite& site, const char* details = nullptr,
                     IException* inner = nullptr);

// The record road where nothing may escape (destructors, the collector thread, callbacks): as
// RecordException, but only with a runtime manager that exists already, and never throws. Without
// memory for the exception nothing is recorded (inner is released); without a runtime manager the
// exception is released unrecorded; a failing error log is swallowed (the exception stays pending).
// Details that must be built (GetSystemErrorDetails of a caught std::system_error) are the caller's
// to build inside its own try, as building them can throw.
void RecordExceptionNoThrow(Priority priority, const char* what, const SourceSite& site, const char* details = nullptr,
                            IException* inner = nullptr) noexcept;

// Hands an exception already made on this thread to the runtime manager, as RecordExceptionNoThrow
// does (null is ignored). Takes over the exception.
void RecordExceptionNoThrow(IException* exception) noexcept;

// Runs steps that must let nothing escape (destructors, notifications on a library's own threads):
// an exception that reaches here (most often a failure to record for want of memory) is dropped, as
// nothing else can be done with it there.
template <typename Steps>
void WithoutThrowing(Steps&& steps) noexcept {
    try {
        steps();
    } catch (IException* exception) {
        exception->Release();
    } catch (...) {
    }
}

// "HRESULT error code = 0x" and the code's 32-bit pattern in lower-case hexadecimal.
std::string GetErrorCodeText(std::int32_t code);

// The error's own text, " / ", its default error condition's message, " / ", its code's message.
std::string GetSystemErrorDetails(const std::system_error& error);

// The console text of one exception (without separator), as ReportToConsole writes it.
std::string FormatForConsole(const IException& exception);

// Held while a whole chain is written to the console so that chains of different threads do not
// interleave. Process-wide.
extern std::mutex consoleReportMutex;

// Writes the exception and each inner exception, outer first, to the standard error stream (narrow,
// flushed). Blocks on the console-report mutex. Catches nothing.
void ReportToConsole(IException* exception);

// Shows the exception chain in the error dialog, one exception at a time for as long as the user asks
// for the inner one; without a display the chain is written in the console form. Blocks while the
// dialog is open.
void ReportInDialog(IException* exception);

}  // namespace exceptions

#endif  // QOX64_EXCEPTIONS_INTERNAL_H
