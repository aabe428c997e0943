// The foundation of qox: a traced operation raises an exception that carries the call-stack trace,
// and the caller reads its cause and shows it on the standard error stream.
#include <cstdio>

#include <qox64/exceptions.h>
#include <qox64/owned.h>
#include <qox64/rtman.h>
#include <qox64/trace.h>

#include "demo_sections.h"

namespace {

constexpr const char kSourceFile[] = "demo_foundation.cpp";

void OpenInvoice(const char* number) {
    // One frame on entry, popped back on every way out, as the framework traces its own operations.
    QOX_TRACE_SCOPE(kSourceFile, "demo::OpenInvoice");
    // The cause, then the error that it explains; both name this file and their line themselves.
    exceptions::IException* cause = exceptions::CreateHere(exceptions::Error, "The invoice store is offline.",
                                                           "demo::OpenInvoice", "store: /var/lib/demo/invoices");
    // Written to the error log (when the configuration keeps one) and thrown; the catcher owns it.
    exceptions::RaiseHere(exceptions::CriticalError, "Could not open the invoice.", "demo::OpenInvoice", number, cause);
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
    } catch (exceptions::IException* raised) {
        base::Owned<exceptions::IException> exception(raised);  // given back on every way out of here
        std::fprintf(stderr, "-- caught \"%s\"; its cause: \"%s\"\n", exception->GetWhat(),
                     exceptions::GetInnerException(exception.get())->GetWhat());
        exceptions::ShowException(exceptions::Warning, "Printing stopped: the invoice could not be opened.",
                                  "demo::DemoFoundation", kSourceFile, __LINE__, nullptr, exception.release());
    }
    std::fprintf(stderr, "-- trace depth afterwards: %d\n", rtman::GetRuntimeManagerInstance()->GetStackDepth());
}
