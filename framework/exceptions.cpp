#include "exceptions.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include <Vorbind64/ErrorDialog.h>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "platform.h"
#include "rtman_internal.h"
#include "thread_state.h"

namespace exceptions {

std::mutex consoleReportMutex;

IException::IException() noexcept = default;
IException::IException(const IException&) noexcept = default;
IException& IException::operator=(const IException&) noexcept = default;
IException::~IException() = default;

Exception::Exception(Priority priority, const char* what, const char* location, const char* file, std::uint32_t line,
                     const char* details, IException* inner)
    : m_priority(priority),
      m_line(line),
      // Null texts break the creator's contract; they are taken as empty rather than crash the report.
      m_what(what != nullptr ? what : ""),
      m_location(location != nullptr ? location : ""),
      m_file(file != nullptr ? file : ""),
      m_details(details != nullptr ? details : ""),
      m_inner(inner) {
    m_threadId = platform::GetCurrentThreadId();
    std::time_t now = std::time(nullptr);
    if (now != static_cast<std::time_t>(-1)) {
        m_time = static_cast<std::int64_t>(now);
        std::tm local{};
        if (localtime_r(&now, &local) != nullptr) {
            char text[64];
            std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
            m_timeText.assign(text, length);
        }
    }
    if (frwman::tlsRuntimeManagerRegistered) {
        m_callStack = rtman::FormatCallStack();
    }
    // The reference is taken last, once nothing can throw: a construction that fails leaves the inner
    // exception to the caller, whatever allocation failed.
    if (m_inner != nullptr) {
        m_inner->AddReference();
    }
}

Exception::~Exception() {
    if (m_inner != nullptr) {
        m_inner->ReleaseReference();
    }
}

void Exception::Release() { delete this; }

void Exception::AddReference() {
    // acq_rel: the count orders the holders' last uses before the destruction by the final release.
    m_refCount.fetch_add(1, std::memory_order_acq_rel);
}

void Exception::ReleaseReference() {
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

void Exception::Show() {
    // 1. Reporting must never start a configuration load: a thread whose load failed (or that never
    //    loaded) reports in the dialog. A thread that only ever saw the record through another thread's
    //    load still honours the configured form, so a client's worker threads report as configured.
    bool toConsole = false;
    if (frwman::tlsConfigurationReady) {
        toConsole = frwman::Configurations::GetInstance().exceptions.reportToConsole;
    } else if (const frwman::Configurations* record = frwman::Configurations::GetLoadedInstance()) {
        toConsole = record->exceptions.reportToConsole;
    }
    // 2. Report the chain in the chosen form.
    if (toConsole) {
        ReportToConsole(this);
    } else {
        ReportInDialog(this);
    }
}

IException* GetInnerException(const IException* exception) noexcept {
    const auto* own = dynamic_cast<const Exception*>(exception);
    return own != nullptr ? own->GetInner() : nullptr;
}

const char* GetPriorityName(Priority priority) noexcept {
    switch (priority) {
        case DebugAssertionFailure:
            return "Debug assertion failure";
        case FatalError:
            return "Fatal error";
        case CriticalError:
            return "Critical error";
        case Error:
            return "Error";
        case Warning:
            return "Warning";
    }
    return "Unknown error";
}

IException* CreateException(Priority priority, const char* what, const char* location, const char* file,
                            std::uint32_t line, const char* details, IException* inner) {
    return new Exception(priority, what, location, file, line, details, inner);
}

namespace {

// The inner exception is handed over to the operations below: when the creation fails, it goes
// before the failure leaves.
IException* CreateTakingInner(Priority priority, const char* what, const char* location, const char* file,
                              std::uint32_t line, const char* details, IException* inner) {
    try {
        return CreateException(priority, what, location, file, line, details, inner);
    } catch (...) {
        if (inner != nullptr) {
            inner->Release();
        }
        throw;
    }
}

}  // namespace

void ShowException(Priority priority, const char* what, const char* location, const char* file, std::uint32_t line,
                   const char* details, IException* inner) {
    IException* exception = CreateTakingInner(priority, what, location, file, line, details, inner);
    const ReleaseOnExit releaseOnExit{exception};
    exception->Show();
}

void RuntimeAssert(bool condition, const char* what, const char* location, const char* file, std::uint32_t line,
                   const char* details) {
    if (condition) {
        return;
    }
    ShowException(DebugAssertionFailure, what, location, file, line, details, nullptr);
    std::abort();
}

void RaiseLoggedException(Priority priority, const char* what, const char* location, const char* file,
                          std::uint32_t line, const char* details, IException* inner) {
    // 1. Create the exception.
    IException* exception = CreateTakingInner(priority, what, location, file, line, details, inner);
    // 2. On a registered thread, write it to the error log.
    if (frwman::tlsRuntimeManagerRegistered) {
        try {
            if (rtman::RuntimeManager* manager = rtman::RuntimeManager::GetExistingInstance()) {
                manager->LogException(exception);
            }
        } catch (...) {
            // The log's own failure reaches the caller instead; the exception must not leak.
            exception->Release();
            throw;
        }
    }
    // 3. Throw the pointer; the catcher owns it.
    throw exception;
}

void RaiseException(Priority priority, const char* what, const SourceSite& site, const char* details) {
    RaiseLoggedException(priority, what, site.location, site.file, site.line, details, nullptr);
}

void RecordException(Priority priority, const char* what, const SourceSite& site, const char* details,
                     IException* inner) {
    IException* exception = CreateTakingInner(priority, what, site.location, site.file, site.line, details, inner);
    rtman::GetRuntimeManagerInstance()->RecordException(exception);
}

void RecordExceptionNoThrow(Priority priority, const char* what, const SourceSite& site, const char* details,
                            IException* inner) noexcept {
    IException* exception = nullptr;
    try {
        exception = CreateTakingInner(priority, what, site.location, site.file, site.line, details, inner);
    } catch (...) {
        return;
    }
    RecordExceptionNoThrow(exception);
}

void RecordExceptionNoThrow(IException* exception) noexcept {
    if (exception == nullptr) {
        return;
    }
    if (rtman::RuntimeManager* manager = rtman::RuntimeManager::GetExistingInstance()) {
        try {
            manager->RecordException(exception);
        } catch (...) {
            // RecordException keeps the exception pending even when the log fails.
        }
        return;
    }
    exception->Release();
}

std::string GetErrorCodeText(std::int32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
    return std::string("HRESULT error code = 0x") + text;
}

std::string GetSystemErrorDetails(const std::system_error& error) {
    return std::string(error.what()) + " / " + error.code().default_error_condition().message() + " / " +
           error.code().message();
}

std::string FormatForConsole(const IException& exception) {
    std::string text = GetPriorityName(exception.GetPriority());
    text += " on thread ";
    text += std::to_string(exception.GetThreadId());
    text += ". - ";
    text += exception.GetWhat();
    auto block = [&text](const char* label, const char* value) {
        if (*value != '\0') {
            text += label;
            text += value;
        }
    };
    block("\n\nTime: ", exception.GetTimeText());
    block("\n\nLocation: ", exception.GetLocation());
    block("\n\nCall stack trace:\n\n", exception.GetCallStack());
    block("\n\nFile: ", exception.GetSourceFile());
    if (exception.GetLine() != 0) {
        text += "\n\nLine: ";
        text += std::to_string(exception.GetLine());
    }
    block("\n\nDetails: ", exception.GetDetails());
    return text;
}

void ReportToConsole(IException* exception) {
    static constexpr char kSeparator[] = "\n================================================================\n\n";
    // 1. One chain at a time, so that reports of different threads do not interleave.
    std::lock_guard<std::mutex> lock(consoleReportMutex);
    // 2. Each exception of the chain, outer first. Written narrow through stdio so that the
    //    orientation of the client's stderr stays untouched.
    for (IException* current = exception; current != nullptr; current = GetInnerException(current)) {
        std::string text = kSeparator;
        text += FormatForConsole(*current);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

void ReportInDialog(IException* exception) {
    // Without a display the whole chain takes the console form at once, under the console mutex.
    if (!vorbind::ErrorDialog::IsDisplayAvailable()) {
        ReportToConsole(exception);
        return;
    }
    // 1. One dialog for the whole walk.
    vorbind::ErrorDialog dialog;
    // 2. The current exception, then its inner one for as long as the user asks for it.
    for (IException* current = exception; current != nullptr;) {
        IException* inner = GetInnerException(current);
        const std::string title = GetPriorityName(current->GetPriority());
        const std::string threadId = std::to_string(current->GetThreadId());
        const std::string heading = title + " on thread " + threadId;
        const std::vector<std::pair<std::string, std::string>> fields = {
            {"Priority", title},
            {"Thread ID", threadId},
            {"Time", current->GetTimeText()},
            {"Message", current->GetWhat()},
            {"Location", current->GetLocation()},
            {"Source", current->GetSourceFile()},
            {"Line number", std::to_string(current->GetLine())},
        };
        const auto result =
            dialog.Show(title, heading, current->GetDetails(), fields, current->GetCallStack(), inner != nullptr);
        // The dialog program could not show it (it went to the console): so does the rest of the
        // chain, so that nothing of the report is lost.
        if (dialog.ShownOnConsole()) {
            if (inner != nullptr) ReportToConsole(inner);
            return;
        }
        if (result != vorbind::ErrorDialog::InnerException) return;
        current = inner;
    }
}

// The error log itself is in errorlog.cpp (errorlog.h).

}  // namespace exceptions
