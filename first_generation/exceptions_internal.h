// Internal side of the first generation's exceptions: the implementation class, the raise helper the
// whole library uses, the module's settings, the two report forms and the seam to the runtime manager.
#ifndef QOX_X64_DBG_EXCEPTIONS_INTERNAL_H_
#define QOX_X64_DBG_EXCEPTIONS_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "exceptions.h"

namespace dll_management {
class XmlConfigLoader;
}

namespace runtime_management {

// Provided by the runtime manager (runtime_management.cpp); exceptions read the creating thread's
// trace through these two functions only. Both act on the calling thread, never create the manager
// and never raise.

// True while the calling thread is registered with the runtime manager. Does not allocate.
bool IsThreadRegistered() noexcept;

// The calling thread's call stack text: the description of every traced call from the outermost one
// inwards, each followed by "\n"; empty when the thread has no call stack. Allocates (may throw
// std::bad_alloc).
std::wstring GetThreadCallStackText();

}  // namespace runtime_management

namespace exceptions {

// The module's settings, filled in from the configuration by Initialize; until then the report goes
// to a window.
class Internal {
public:
    // Reads EXCP_REPORT_TO_CONSOLE from exceptions/constants. Raises the configuration errors of the
    // loader's browse protocol. Called on the initialising thread.
    static void Initialize(const dll_management::XmlConfigLoader& loader);

    // Written by Initialize, read by every report on any thread: atomic, relaxed (it orders nothing).
    static std::atomic<bool> reportToConsole;
};

// Creates an exception, puts it on the channel as exposed_RaiseException does and throws the result as
// an exceptions::IException*.
[[noreturn]] void RaiseException(const wchar_t* what, bool isFatal, const wchar_t* function, const wchar_t* file,
                                 unsigned long line, const wchar_t* details, IException* inner);

class Exception final : public IException {
public:
    Exception(const wchar_t* what, bool isFatal, const wchar_t* function, const wchar_t* file, unsigned long line,
              const wchar_t* details, IException* inner);
    Exception(const Exception&) = delete;
    Exception& operator=(const Exception&) = delete;

    void Destroy() override;
    IException* BindException(IException* exception) override;
    IException* GetInnerException() const override { return m_inner; }
    std::uint32_t GetThreadID() const override { return m_threadId; }
    std::int64_t GetTime() const override { return m_time; }
    const wchar_t* GetTimeText() const override { return m_timeText.c_str(); }
    const wchar_t* GetWhat() const override { return m_message.c_str(); }
    const wchar_t* GetFunction() const override { return m_function.c_str(); }
    const wchar_t* GetFile() const override { return m_file.c_str(); }
    std::uint32_t GetLine() const override { return m_line; }
    const wchar_t* GetDetails() const override { return m_details.c_str(); }
    const wchar_t* GetCallStackTrace() const override { return m_cstrace.c_str(); }
    void Show() override;

    bool IsFatal() const noexcept { return m_isFatal; }

private:
    // Only Destroy ends an exception.
    ~Exception();

    bool m_isFatal;
    std::uint32_t m_threadId;
    std::uint32_t m_line;
    std::int64_t m_time;
    std::wstring m_timeText;
    std::wstring m_message;
    std::wstring m_function;
    std::wstring m_file;
    std::wstring m_details;
    std::wstring m_cstrace;
    IException* m_inner;
};

// The console text of one exception (without separator or end of line).
std::wstring ComposeConsoleText(const IException& exception);

// Writes the console report of exception and each exception of its chain to the standard error stream,
// as UTF-8, each after the separator line and followed by an end of line, flushed. The whole chain is
// written under the stream's lock, so reports of different threads never interleave.
void ReportToConsole(const IException& exception);

// One page of the task dialog: the texts shown for one exception of the chain.
struct TaskDialogPage {
    std::wstring windowTitle;
    std::wstring mainInstruction;
    bool errorIcon = false;  // the error icon for a fatal error, the warning icon otherwise
    std::wstring content;
    std::wstring expandedInformation;
    std::wstring collapsedControlText;
    std::wstring expandedControlText;
    std::wstring footer;  // shown with the information icon
    std::wstring commandLinkText;
    bool commandLinkEnabled = false;
};

enum class TaskDialogResult {
    Closed,             // the user closed the dialog
    SeeBoundException,  // the user chose the command link "See bound error/exception"
    Unavailable,        // no dialog could be shown (no display, or the dialog program did not start)
};

// Shows one page modally and reports what the user chose. Any thread; blocks.
using TaskDialogRunner = TaskDialogResult (*)(const TaskDialogPage& page);

TaskDialogPage ComposeTaskDialogPage(const IException& exception);

// The window report: a page per exception, walking to the inner exception each time the user chooses
// the command link. When the dialog is unavailable, the exception shown and the rest of its chain are
// written to the standard error stream in the console form, and the walk ends as if closed.
void ReportToWindow(const IException& exception);

// The default runner: the dialog program vorbind-dialog in its "task" mode, named by the environment
// variable VORBIND_DIALOG (an absolute path, ignored by set-user-ID programs) or found from this
// library's real location (libexec/, as libVorbind64 finds it). Unavailable without a display
// (neither DISPLAY nor WAYLAND_DISPLAY set), when the program cannot start, or when it answers
// anything but "closed" or "link".
TaskDialogResult RunTaskDialogProgram(const TaskDialogPage& page);

// The contents handed to the program on its standard input: its header line for the "task" mode, one
// record ("<name> <byte length>\n<UTF-8 bytes>\n") per text and flag, and "end\n".
std::string EncodeTaskDialogPage(const TaskDialogPage& page);

// Replaces the runner of the window report and returns the previous one; null restores the default.
// For the dialog program's wiring and for tests; call it while no report is running.
TaskDialogRunner SetTaskDialogRunner(TaskDialogRunner runner) noexcept;

}  // namespace exceptions

#endif  // QOX_X64_DBG_EXCEPTIONS_INTERNAL_H_
