// The first generation's exceptions: the implementation of exceptions::IException (its chain, its
// texts, its time and thread), the per-thread channel of the exception on flight, the exported
// creating and raising functions, and the console and task-dialog reports.
#include "exceptions.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cwchar>
#include <string>
#include <vector>

#include "CTL/array.h"
#include "dll_management_internal.h"
#include "exceptions_internal.h"

namespace exceptions {
namespace {

// The calling thread's exception on flight; null at thread start.
thread_local IException* tlsChannel = nullptr;

// Set while this thread constructs an exception. A failure inside the construction (the time buffer
// cannot be allocated) raises, and the exception created for that must not try the same allocation
// again.
thread_local bool tlsConstructing = false;

constexpr const wchar_t kConsoleSeparator[] = L"\n#################################\n\n";

bool ChainHolds(const IException* chain, const IException* member) {
    for (const IException* current = chain; current != nullptr; current = current->GetInnerException()) {
        if (current == member) {
            return true;
        }
    }
    return false;
}

bool IsFatalError(const IException& exception) {
    const auto* own = dynamic_cast<const Exception*>(&exception);
    return own != nullptr && own->IsFatal();
}

const wchar_t* TitleOf(const IException& exception) { return IsFatalError(exception) ? L"Fatal error" : L"Error"; }

std::atomic<TaskDialogRunner> g_taskDialogRunner{&RunTaskDialogProgram};

}  // namespace

std::atomic<bool> Internal::reportToConsole{false};

void Internal::Initialize(const dll_management::XmlConfigLoader& loader) {
    const dll_management::Internal::ConstantsReader reader(
        loader, L"exceptions",
        L"void __cdecl exceptions::Internal::Initialize(const class dll_management::XmlConfigLoader &)",
        L"exceptions.cpp", __LINE__);
    bool toConsole = false;
    reader.Read(L"EXCP_REPORT_TO_CONSOLE", toConsole);
    reportToConsole.store(toConsole, std::memory_order_relaxed);
}

IException::IException() noexcept = default;
IException::IException(const IException&) noexcept = default;
IException& IException::operator=(const IException&) noexcept = default;

Exception::Exception(const wchar_t* what, bool isFatal, const wchar_t* function, const wchar_t* file,
                     unsigned long line, const wchar_t* details, IException* inner)
    : m_isFatal(isFatal),
      m_threadId(static_cast<std::uint32_t>(gettid())),
      m_line(static_cast<std::uint32_t>(line)),
      m_time(0),
      m_message(what != nullptr ? what : L""),
      m_function(function != nullptr ? function : L""),
      m_file(file != nullptr ? file : L""),
      m_details(details != nullptr ? details : L""),
      m_inner(inner) {
    const std::time_t now = std::time(nullptr);
    if (now != static_cast<std::time_t>(-1)) {
        m_time = static_cast<std::int64_t>(now);
        std::tm local{};
        if (!tlsConstructing && localtime_r(&now, &local) != nullptr) {
            tlsConstructing = true;
            try {
                ctl::Array<wchar_t> text(20);
                if (std::wcsftime(text.GetPtr(), text.GetSize(), L"%Y-%m-%d %H:%M:%S", &local) != 0) {
                    m_timeText = text.GetPtr();
                }
            } catch (IException*) {
                // The time text is optional; the allocation failure stays reported on the channel.
            } catch (...) {
                tlsConstructing = false;
                throw;
            }
            tlsConstructing = false;
        }
    }
    if (runtime_management::IsThreadRegistered()) {
        m_cstrace = runtime_management::GetThreadCallStackText();
    }
}

Exception::~Exception() {
    if (tlsChannel == this) {
        tlsChannel = nullptr;
    }
    if (m_inner != nullptr) {
        m_inner->Destroy();
    }
}

void Exception::Destroy() { delete this; }

IException* Exception::BindException(IException* exception) {
    // Refusing an exception that already holds this one keeps the chain acyclic: binding it would make
    // the chain endless and its destruction free every member twice.
    if (exception == nullptr || ChainHolds(this, exception) || ChainHolds(exception, this)) {
        return this;
    }
    if (m_inner == nullptr) {
        m_inner = exception;
    } else {
        m_inner->BindException(exception);
    }
    return this;
}

void Exception::Show() {
    if (Internal::reportToConsole.load(std::memory_order_relaxed)) {
        ReportToConsole(*this);
    } else {
        ReportToWindow(*this);
    }
}

std::wstring ComposeConsoleText(const IException& exception) {
    std::wstring text = TitleOf(exception);
    text += L" on thread ";
    text += std::to_wstring(exception.GetThreadID());
    if (*exception.GetCallStackTrace() != L'\0') {
        text += L"\n\nCall stack trace:\n\n";
        text += exception.GetCallStackTrace();
    }
    if (*exception.GetFunction() != L'\0') {
        text += L"\n\nLocation: ";
        text += exception.GetFunction();
    }
    text += L"\n\n";
    text += exception.GetWhat();
    if (*exception.GetFile() != L'\0') {
        text += L"\n\nFile: ";
        text += exception.GetFile();
    }
    if (exception.GetLine() != 0) {
        text += L"\n\nLine: ";
        text += std::to_wstring(exception.GetLine());
    }
    if (*exception.GetDetails() != L'\0') {
        text += L"\n\nDetails: ";
        text += exception.GetDetails();
    }
    return text;
}

void ReportToConsole(const IException& exception) {
    // Composed first, so that nothing can fail while the stream is locked.
    std::vector<std::wstring> texts;
    for (const IException* current = &exception; current != nullptr; current = current->GetInnerException()) {
        texts.push_back(kConsoleSeparator + ComposeConsoleText(*current) + L"\n");
    }
    // The stream is written narrow, in UTF-8, unless the client has made it wide-oriented itself (byte
    // output would then be lost); its orientation is never changed here.
    const bool wideStream = fwide(stderr, 0) > 0;
    std::vector<std::string> narrowTexts;
    if (!wideStream) {
        for (const std::wstring& text : texts) {
            narrowTexts.push_back(dll_management::Internal::NarrowToUtf8(text));
        }
    }
    // The whole chain under the stream's lock, so that another thread's report cannot come between
    // its parts.
    flockfile(stderr);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (wideStream) {
            fputws(texts[i].c_str(), stderr);
        } else {
            fwrite(narrowTexts[i].data(), 1, narrowTexts[i].size(), stderr);
        }
        fflush(stderr);
    }
    funlockfile(stderr);
}

TaskDialogPage ComposeTaskDialogPage(const IException& exception) {
    TaskDialogPage page;
    page.windowTitle = TitleOf(exception);
    page.mainInstruction = page.windowTitle + L" on thread " + std::to_wstring(exception.GetThreadID());
    page.errorIcon = IsFatalError(exception);
    page.content = exception.GetWhat();
    if (*exception.GetFunction() != L'\0') {
        page.content += L"\n\nLocation: ";
        page.content += exception.GetFunction();
    }
    const bool traced = *exception.GetCallStackTrace() != L'\0';
    if (traced) {
        page.expandedInformation = L"Call stack trace:\n\n";
        page.expandedInformation += exception.GetCallStackTrace();
    }
    if (*exception.GetFile() != L'\0') {
        page.expandedInformation += L"\nFile: ";
        page.expandedInformation += exception.GetFile();
    }
    if (exception.GetLine() != 0) {
        page.expandedInformation += L"\nLine: ";
        page.expandedInformation += std::to_wstring(exception.GetLine());
    }
    if (*exception.GetDetails() != L'\0') {
        page.expandedInformation += L"\nDetails: ";
        page.expandedInformation += exception.GetDetails();
    }
    page.collapsedControlText = L"Show additional information.";
    page.expandedControlText = L"Hide additional information.";
    page.footer = traced ? L"Call stack tracing is available" : L"Call stack tracing is not available";
    page.commandLinkText = L"See bound error/exception";
    page.commandLinkEnabled = exception.GetInnerException() != nullptr;
    return page;
}

void ReportToWindow(const IException& exception) {
    const TaskDialogRunner runner = g_taskDialogRunner.load(std::memory_order_acquire);
    const IException* current = &exception;
    while (current != nullptr) {
        switch (runner(ComposeTaskDialogPage(*current))) {
            case TaskDialogResult::SeeBoundException:
                current = current->GetInnerException();
                break;
            case TaskDialogResult::Unavailable:
                ReportToConsole(*current);
                return;
            case TaskDialogResult::Closed:
                return;
        }
    }
}

TaskDialogRunner SetTaskDialogRunner(TaskDialogRunner runner) noexcept {
    return g_taskDialogRunner.exchange(runner != nullptr ? runner : &RunTaskDialogProgram, std::memory_order_acq_rel);
}

IException* CreateException(const wchar_t* what, bool isFatal, const wchar_t* function, const wchar_t* file,
                            unsigned long line, const wchar_t* details, IException* inner) {
    try {
        return new Exception(what, isFatal, function, file, line, details, inner);
    } catch (...) {
        // The inner exception was handed over: it must not outlive a failed creation.
        if (inner != nullptr) {
            inner->Destroy();
        }
        throw;
    }
}

IException* exposed_RaiseException(const wchar_t* what, bool isFatal, const wchar_t* function, const wchar_t* file,
                                   unsigned long line, const wchar_t* details, IException* inner) {
    IException* created = CreateException(what, isFatal, function, file, line, details, inner);
    IException* onFlight = tlsChannel;
    // A new exception that wraps the one on flight (raised with it as inner, the usual way of adding
    // context to a caught error) takes its place: binding it into the chain it holds would close a loop.
    if (onFlight == nullptr || ChainHolds(created, onFlight)) {
        tlsChannel = created;
        return created;
    }
    return onFlight->BindException(created);
}

void RaiseException(const wchar_t* what, bool isFatal, const wchar_t* function, const wchar_t* file, unsigned long line,
                    const wchar_t* details, IException* inner) {
    throw exposed_RaiseException(what, isFatal, function, file, line, details, inner);
}

void ShowException(const wchar_t* what, bool isFatal, const wchar_t* function, const wchar_t* file, unsigned long line,
                   const wchar_t* details, IException* inner) {
    IException* exception = CreateException(what, isFatal, function, file, line, details, inner);
    try {
        exception->Show();
    } catch (...) {
        exception->Destroy();
        throw;
    }
    exception->Destroy();
}

IException* GetExceptionOnFlight() noexcept { return tlsChannel; }

IException* ExtractExceptionsFromChannel() noexcept {
    IException* onFlight = tlsChannel;
    tlsChannel = nullptr;
    return onFlight;
}

}  // namespace exceptions
