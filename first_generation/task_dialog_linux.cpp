// The task dialog on Linux: the dialog program vorbind-dialog in its "task" mode, started for each
// page through the launcher that libVorbind64 compiles in as well (this library links no other
// deliverable). The page goes to the program's standard input and its answer comes back on its
// standard output.
#include <string>

#include "dialog_launcher.h"
#include "dialog_protocol.h"
#include "dll_management_internal.h"
#include "exceptions_internal.h"

namespace exceptions {

namespace protocol = vorbind::protocol;
namespace launcher = vorbind::launcher;

std::string EncodeTaskDialogPage(const TaskDialogPage& page) {
    using dll_management::Internal::NarrowToUtf8;
    std::string out = protocol::Header("task");
    protocol::AppendRecord(out, "title", NarrowToUtf8(page.windowTitle));
    protocol::AppendRecord(out, "instruction", NarrowToUtf8(page.mainInstruction));
    protocol::AppendRecord(out, "icon", page.errorIcon ? "error" : "warning");
    protocol::AppendRecord(out, "content", NarrowToUtf8(page.content));
    protocol::AppendRecord(out, "expanded", NarrowToUtf8(page.expandedInformation));
    protocol::AppendRecord(out, "footer", NarrowToUtf8(page.footer));
    protocol::AppendRecord(out, "link", page.commandLinkEnabled ? "1" : "0");
    out.append(protocol::kEnd);
    return out;
}

TaskDialogResult RunTaskDialogProgram(const TaskDialogPage& page) {
    if (!launcher::IsDisplayAvailable()) {
        return TaskDialogResult::Unavailable;
    }
    std::string answer;
    if (!launcher::RunDialogProgram(launcher::FindDialogProgram(), EncodeTaskDialogPage(page), answer)) {
        return TaskDialogResult::Unavailable;
    }
    if (answer == std::string(protocol::kResultClosed) + "\n") {
        return TaskDialogResult::Closed;
    }
    if (answer == std::string(protocol::kResultLink) + "\n") {
        return TaskDialogResult::SeeBoundException;
    }
    // "unavailable" (no display could be opened), "invalid" or no answer at all.
    return TaskDialogResult::Unavailable;
}

}  // namespace exceptions
