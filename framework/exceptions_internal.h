// Internals of the exceptions module shared with the rest of qox64 and with the tests.
//
// Where an exception goes besides its thrower:
//  - the error log (errorlog.h), reached through the runtime manager's LogException.
//  - the reports: ReportToConsole (console form, under the console-report mutex) and ReportInDialog
//    (the error dialog of Vorbind64; without a display, the console form), chosen by Show.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "exceptions.h"

namespace exceptions {

// The implementation of IException. Created only by CreateException (and so by the library's
// allocator); destroyed only through Release or the last ReleaseReference.
class Exception final : public IException {
public:
    Exception(Priority priority, const char* what, const char* location, const char* file, std::uint32_t line,
              const char* details, IException* inner);

    void Release() override;
    void AddReference() override;
    void ReleaseReference() override;
    void Show() override;
    std::uint32_t GetThreadId() const override { return m_threadId; }
    Priority GetPriority() const override { return m_priority; }
    std::int64_t GetTime() const override { return m_time; }
    const char* GetTimeText() const override { return m_timeText.c_str(); }
    const char* GetWhat() const override { return m_what.c_str(); }
    const char* GetLocation() const override { return m_location.c_str(); }
    const char* GetSourceFile() const override { return m_file.c_str(); }
    std::uint32_t GetLine() const override { return m_line; }
    const char* GetDetails() const override { return m_details.c_str(); }
    const char* GetCallStack() const override { return m_callStack.c_str(); }

    IException* GetInner() const noexcept { return m_inner; }
    std::int32_t GetReferenceCount() const noexcept { return m_refCount.load(std::memory_order_acquire); }

private:
    ~Exception();

    Priority m_priority;
    std::uint32_t m_threadId = 0;
    std::uint32_t m_line;
    std::int64_t m_time = 0;
    std::string m_timeText;
    std::string m_what;
    std::string m_location;
    std::string m_file;
    std::string m_details;
    std::string m_callStack;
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

// The one way in which framework code throws: creates the exception (no inner one), writes it to the
// error log when the calling thread is registered with the runtime manager, and throws the pointer
// (static type IException*). The catcher owns the exception.
[[noreturn]] void RaiseException(Priority priority, const char* what, const char* location, const char* file,
                                 std::uint32_t line, const char* details);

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
