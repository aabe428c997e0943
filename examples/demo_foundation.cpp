// The foundation of qox: a traced operation raises an exception that carries the call-stack trace,
// and the caller shows it on the standard error stream.
#include <cstdio>

#include <qox64/exceptions.h>
#include <qox64/rtman.h>
#include <qox64/trace.h>

#include "demo_sections.h"

namespace {

constexpr const char kSourceFile[] = "demo_foundation.cpp";

void OpenInvoice(const char* number) {
    // One frame on entry, popped back on every way out, as the framework traces its own operations.
    QOX_TRACE_SCOPE(kSourceFile, "demo::OpenInvoice");
    // The cause, then the error that it explains.
    exceptions::IException* cause =
        exceptions::CreateException(exceptions::Error, "The invoice store is offline.", "demo::OpenInvoice",
                                    kSourceFile, __LINE__, "store: /var/lib/demo/invoices", nullptr);
    throw exceptions::CreateException(exceptions::CriticalError, "Could not open the invoice.", "demo::OpenInvoice",
                                      kSourceFile, __LINE__, number, cause);
}

void PrintInvoice(const char* number) {
    QOX_TRACE_SCOPE(kSourceFile, "demo::PrintInvoice");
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
