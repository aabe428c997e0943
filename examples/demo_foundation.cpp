// The foundation of qox: a traced operation raises an exception that carries the call-stack trace,
// and the caller shows it on the standard error stream.
#include <cstdio>

#include <qox64/exceptions.h>
#include <qox64/rtman.h>

#include "demo_sections.h"

namespace {

constexpr const char kSourceFile[] = "demo_foundation.cpp";

// Framework code traces its operations the same way: one frame on entry, popped back on every exit.
class TracedScope {
public:
    TracedScope(unsigned line, const char* function) : m_manager(rtman::GetRuntimeManagerInstance()) {
        m_manager->PushStackFrame(kSourceFile, line, function);
        m_saved = m_manager->GetStackDepth() - 1;
    }
    ~TracedScope() { m_manager->PopStackFrames(m_saved); }
    TracedScope(const TracedScope&) = delete;
    TracedScope& operator=(const TracedScope&) = delete;

private:
    rtman::IRuntimeManager* m_manager;
    int m_saved = 0;
};

void OpenInvoice(const char* number) {
    TracedScope trace(__LINE__, "demo::OpenInvoice");
    // The cause, then the error that it explains.
    exceptions::IException* cause = exceptions::CreateException(
        exceptions::Error, "The invoice store is offline.", "demo::OpenInvoice", kSourceFile, __LINE__,
        "store: /var/lib/demo/invoices", nullptr);
    throw exceptions::CreateException(exceptions::CriticalError, "Could not open the invoice.", "demo::OpenInvoice",
                                      kSourceFile, __LINE__, number, cause);
}

void PrintInvoice(const char* number) {
    TracedScope trace(__LINE__, "demo::PrintInvoice");
    OpenInvoice(number);
}

}  // namespace

void DemoFoundation() {
    std::fprintf(stderr, "\n-- foundation: a traced operation raises an exception with its trace\n");
    try {
        PrintInvoice("invoice 2013-0042");
    } catch (exceptions::IException* exception) {
        exceptions::ShowException(exceptions::Warning, "Printing stopped: the invoice could not be opened.",
                                  "demo::DemoFoundation", kSourceFile, __LINE__, nullptr, exception);
    }
    std::fprintf(stderr, "-- trace depth afterwards: %d\n", rtman::GetRuntimeManagerInstance()->GetStackDepth());
}
