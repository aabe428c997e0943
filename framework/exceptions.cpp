#include "exceptions.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <typeinfo>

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

namespace {

// The local time text of the current second, as the last exception of this thread wrote it: errors
// come in bursts, and the conversion to local time cost about half of a whole creation. (glibc's
// localtime_r reads the zone setting only once per process unless tzset runs, so a text kept for a
// second is the one the conversion would give, but for a tzset within that second.)
struct KeptTimeText {
    std::time_t seconds;
    std::uint32_t length;
    bool valid;
    char text[32];  // "%Y-%m-%d %H:%M:%S" has 19 characters up to the year 9999
};
thread_local constinit KeptTimeText tlsKeptTimeText QOX_TLS_MODEL{};

// The current time, and its text (empty when the clock or the conversion failed; time is then 0
// when the clock failed). The text stays valid until the thread's next call.
std::int64_t ReadTime(const char*& text, std::size_t& length) {
    static constexpr char kEmpty[] = "";
    text = kEmpty;
    length = 0;
    const std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) {
        return 0;
    }
    KeptTimeText& kept = tlsKeptTimeText;
    if (!kept.valid || kept.seconds != now) {
        kept.valid = false;
        std::tm local{};
        if (localtime_r(&now, &local) == nullptr) {
            return static_cast<std::int64_t>(now);
        }
        const std::size_t written = std::strftime(kept.text, sizeof kept.text, "%Y-%m-%d %H:%M:%S", &local);
        if (written == 0) {
            return static_cast<std::int64_t>(now);
        }
        kept.seconds = now;
        kept.length = static_cast<std::uint32_t>(written);
        kept.valid = true;
    }
    text = kept.text;
    length = kept.length;
    return static_cast<std::int64_t>(now);
}

// The calling thread's call-stack trace as exception text: frames oldest first, each
// "file (line) @ function", joined by line feeds; empty when the thread has no trace. Written in one
// pass into a buffer on the creator's stack, which the exception's block then copies; a trace too
// long for it is measured first and written straight into the block. The trace needs no string of
// its own either way. (The trace belongs to the calling thread, which is the one reading it here.)
class CallStackText {
public:
    CallStackText() noexcept {
        if (!frwman::tlsRuntimeManagerRegistered) {
            return;
        }
        const rtman::CallStack& trace = frwman::tlsCallStack;
        m_begin = trace.frames;
        m_end = m_begin + trace.usedBytes / sizeof(rtman::StackFrame);
        char* at = m_text;
        char* const end = m_text + sizeof m_text;
        for (const rtman::StackFrame* frame = m_begin; frame != m_end; ++frame) {
            const std::size_t fileLength = std::strlen(frame->file);
            const std::size_t functionLength = std::strlen(frame->function);
            // The line feed, " (", ") @ " and at most ten digits.
            if (static_cast<std::size_t>(end - at) < fileLength + functionLength + 17) {
                m_length = Measure();
                m_fits = false;
                return;
            }
            if (frame != m_begin) {
                *at++ = '\n';
            }
            at = Append(at, frame->file, fileLength);
            at = Append(at, " (", 2);
            at = std::to_chars(at, end, frame->line).ptr;
            at = Append(at, ") @ ", 4);
            at = Append(at, frame->function, functionLength);
        }
        m_length = static_cast<std::size_t>(at - m_text);
    }
    CallStackText(const CallStackText&) = delete;
    CallStackText& operator=(const CallStackText&) = delete;

    // Without the terminating zero.
    std::size_t Length() const noexcept { return m_length; }

    // Writes Length() characters at at.
    void Write(char* at) const noexcept {
        if (m_fits) {
            std::memcpy(at, m_text, m_length);
            return;
        }
        for (const rtman::StackFrame* frame = m_begin; frame != m_end; ++frame) {
            if (frame != m_begin) {
                *at++ = '\n';
            }
            at = Append(at, frame->file, std::strlen(frame->file));
            at = Append(at, " (", 2);
            at = std::to_chars(at, at + 16, frame->line).ptr;
            at = Append(at, ") @ ", 4);
            at = Append(at, frame->function, std::strlen(frame->function));
        }
    }

private:
    std::size_t Measure() const noexcept {
        std::size_t length = 0;
        for (const rtman::StackFrame* frame = m_begin; frame != m_end; ++frame) {
            char digits[16];
            const std::size_t lineLength =
                static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, frame->line).ptr - digits);
            // " (", ") @ " and the line feed before every frame but the first.
            length += std::strlen(frame->file) + lineLength + std::strlen(frame->function) + 6 + (frame != m_begin);
        }
        return length;
    }

    static char* Append(char* at, const char* text, std::size_t length) noexcept {
        std::memcpy(at, text, length);
        return at + length;
    }

    const rtman::StackFrame* m_begin = nullptr;
    const rtman::StackFrame* m_end = nullptr;
    std::size_t m_length = 0;
    bool m_fits = true;
    char m_text[1024];
};

}  // namespace

Exception* Exception::Create(Priority priority, const char* what, const char* location, const char* file,
                             std::uint32_t line, const char* details, IException* inner) {
    // 1. The thread, the time and the trace.
    const std::uint32_t threadId = platform::GetCurrentThreadId();
    const char* timeText = nullptr;
    std::size_t timeLength = 0;
    const std::int64_t time = ReadTime(timeText, timeLength);
    const CallStackText callStack;
    // 2. One block: the object, then each text with its terminating zero. Null texts break the
    //    creator's contract; they are taken as empty rather than crash the report.
    constexpr std::size_t kCopied = 5;
    const char* const sources[kCopied] = {what != nullptr ? what : "", location != nullptr ? location : "",
                                          file != nullptr ? file : "", details != nullptr ? details : "", timeText};
    std::size_t lengths[kCopied];
    for (std::size_t i = 0; i + 1 < kCopied; ++i) {
        lengths[i] = std::strlen(sources[i]);
    }
    lengths[kCopied - 1] = timeLength;
    const std::size_t callStackLength = callStack.Length();
    std::size_t bytes = sizeof(Exception) + callStackLength + 1;
    for (const std::size_t length : lengths) {
        bytes += length + 1;
    }
    void* const block = ::operator new(bytes);
    // 3. The copies behind the object; nothing fails from here on.
    char* at = static_cast<char*>(block) + sizeof(Exception);
    const char* copies[kCopied];
    for (std::size_t i = 0; i < kCopied; ++i) {
        std::memcpy(at, sources[i], lengths[i]);
        at[lengths[i]] = '\0';
        copies[i] = at;
        at += lengths[i] + 1;
    }
    const char* const callStackCopy = at;
    callStack.Write(at);
    at[callStackLength] = '\0';
    const Texts texts{copies[0], copies[1], copies[2], copies[3], copies[4], callStackCopy};
    return ::new (block) Exception(priority, line, threadId, time, texts, inner);
}

Exception::Exception(Priority priority, std::uint32_t line, std::uint32_t threadId, std::int64_t time,
                     const Texts& texts, IException* inner) noexcept
    : m_priority(priority),
      m_threadId(threadId),
      m_line(line),
      m_time(time),
      m_timeText(texts.timeText),
      m_what(texts.what),
      m_location(texts.location),
      m_file(texts.file),
      m_details(texts.details),
      m_callStack(texts.callStack),
      m_inner(inner) {
    // The reference is taken last, once nothing can fail: a creation that fails leaves the inner
    // exception to the caller.
    if (m_inner != nullptr) {
        m_inner->AddReference();
    }
}

Exception::~Exception() {
    if (m_inner != nullptr) {
        m_inner->ReleaseReference();
    }
}

void Exception::Destroy() noexcept {
    this->~Exception();
    ::operator delete(static_cast<void*>(this));
}

void Exception::Release() { Destroy(); }

void Exception::AddReference() {
    // acq_rel: the count orders the holders' last uses before the destruction by the final release.
    m_refCount.fetch_add(1, std::memory_order_acq_rel);
}

void Exception::ReleaseReference() {
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Destroy();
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
    // Exception is final: comparing the dynamic type is enough, and costs less than a dynamic_cast,
    // which every logged line asks for.
    if (exception == nullptr || typeid(*exception) != typeid(Exception)) {
        return nullptr;
    }
    return static_cast<const Exception*>(exception)->GetInner();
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
    return Exception::Create(priority, what, location, file, line, details, inner);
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
    rtman::IRuntimeManager* manager = nullptr;
    try {
        manager = rtman::GetRuntimeManagerInstance();
    } catch (...) {
        // The runtime manager's own failure reaches the caller instead; the exception must not leak.
        exception->Release();
        throw;
    }
    manager->RecordException(exception);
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
