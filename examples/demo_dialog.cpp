// The error dialog: an exception shown the way the framework shows one when reportToConsole is false,
// through Vorbind64's dialog. With a display the dialog opens (close it to go on); without one the
// same report goes to the standard error stream.
#include <Vorbind64/ErrorDialog.h>
#include <qox64/exceptions.h>
#include <qox64/owned.h>
#include <qox64/trace.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "demo_sections.h"

namespace {

constexpr const char kSourceFile[] = "demo_dialog.cpp";

const char* PriorityName(exceptions::Priority priority) {
    switch (priority) {
        case exceptions::DebugAssertionFailure:
            return "Debug assertion failure";
        case exceptions::FatalError:
            return "Fatal error";
        case exceptions::CriticalError:
            return "Critical error";
        case exceptions::Error:
            return "Error";
        case exceptions::Warning:
            return "Warning";
    }
    return "Unknown error";
}

}  // namespace

void DemoErrorDialog() {
    // A traced operation fails: the exception carries its frame in the call-stack trace.
    base::Owned<exceptions::IException> exception;
    {
        QOX_TRACE_SCOPE(kSourceFile, "demo::PrintReport");
        exception.reset(exceptions::CreateHere(exceptions::Error, "The report could not be printed.",
                                               "demo::PrintReport", "printer: office-2\nreason: out of paper"));
    }

    const std::string title = PriorityName(exception->GetPriority());
    const std::string thread = std::to_string(exception->GetThreadId());
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"Priority", title},
        {"Thread ID", thread},
        {"Time", exception->GetTimeText()},
        {"Message", exception->GetWhat()},
        {"Location", exception->GetLocation()},
        {"Source", exception->GetSourceFile()},
        {"Line number", std::to_string(exception->GetLine())},
    };
    if (vorbind::ErrorDialog::IsDisplayAvailable()) {
        std::printf("[dialog] an exception is shown in the error dialog; close it to go on\n");
    } else {
        std::printf("[dialog] no display: the error dialog's report goes to the standard error stream\n");
    }
    std::fflush(stdout);

    vorbind::ErrorDialog dialog;
    const auto button = dialog.Show(title, title + " on thread " + thread, exception->GetDetails(), fields,
                                    exception->GetCallStack(), false);
    std::printf("[dialog] %s (button %d)\n", dialog.ShownOnConsole() ? "reported on the console" : "dialog closed",
                static_cast<int>(button));
}
