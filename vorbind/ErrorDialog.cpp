#include "ErrorDialog.h"

#include <cstdio>
#include <mutex>
#include <string_view>

#include "dialog_launcher.h"
#include "dialog_protocol.h"

namespace vorbind {

// The dialog object: what the last Show was given, in the form that the dialog program and the
// console report take, and how that Show ended.
class CErrorDialog {
public:
    std::string title;
    std::string heading;
    std::string details;  // line breaks as carriage return + line feed
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::string> traceLines;
    bool hasInner = false;
    bool shownOnConsole = false;
};

namespace {

// Console reports of this library (the fallback) do not interleave with each other.
std::mutex consoleMutex;

std::string EncodeContents(const CErrorDialog& dialog) {
    std::string out = protocol::Header("error");
    protocol::AppendRecord(out, "title", dialog.title);
    protocol::AppendRecord(out, "heading", dialog.heading);
    protocol::AppendRecord(out, "details", dialog.details);
    for (const auto& [label, value] : dialog.properties) {
        protocol::AppendRecord(out, "label", label);
        protocol::AppendRecord(out, "value", value);
    }
    for (const auto& line : dialog.traceLines)
        protocol::AppendRecord(out, "trace", line);
    protocol::AppendRecord(out, "inner", dialog.hasInner ? "1" : "0");
    out.append(protocol::kEnd);
    return out;
}

enum class RunResult { Closed, Inner, Failed };

// Shows the contents in the dialog program. Blocks until the program has answered and ended.
RunResult RunDialogProgram(const std::string& contents) {
    std::string answer;
    if (!launcher::RunDialogProgram(launcher::FindDialogProgram(), contents, answer)) return RunResult::Failed;
    if (answer == std::string(protocol::kResultClosed) + "\n") return RunResult::Closed;
    if (answer == std::string(protocol::kResultInner) + "\n") return RunResult::Inner;
    return RunResult::Failed;
}

const std::string* FindProperty(const CErrorDialog& dialog, std::string_view label) {
    for (const auto& property : dialog.properties) {
        if (property.first == label) return &property.second;
    }
    return nullptr;
}

// The console form of the report, built from what the dialog would have shown: the heading and the
// message on the first line, then the blocks that are not empty.
void WriteToConsole(const CErrorDialog& dialog) {
    std::string text = dialog.heading;
    if (const std::string* message = FindProperty(dialog, "Message")) text += ". - " + *message;
    const auto block = [&text](std::string_view name, const std::string* value) {
        if (value != nullptr && !value->empty()) {
            text.append("\n\n").append(name).append(": ").append(*value);
        }
    };
    block("Time", FindProperty(dialog, "Time"));
    block("Location", FindProperty(dialog, "Location"));
    if (!dialog.traceLines.empty()) {
        text += "\n\nCall stack trace:\n\n";
        for (std::size_t i = 0; i < dialog.traceLines.size(); ++i) {
            if (i != 0) text += '\n';
            text += dialog.traceLines[i];
        }
    }
    block("File", FindProperty(dialog, "Source"));
    if (const std::string* line = FindProperty(dialog, "Line number"); line != nullptr && *line != "0") {
        block("Line", line);
    }
    for (const auto& [label, value] : dialog.properties) {
        if (label == "Priority" || label == "Thread ID" || label == "Time" || label == "Message" ||
            label == "Location" || label == "Source" || label == "Line number") {
            continue;
        }
        block(label, &value);
    }
    std::string details;
    for (std::size_t i = 0; i < dialog.details.size(); ++i) {
        if (dialog.details[i] == '\r' && i + 1 < dialog.details.size() && dialog.details[i + 1] == '\n') continue;
        details += dialog.details[i];
    }
    block("Details", &details);

    const std::lock_guard<std::mutex> lock(consoleMutex);
    std::fputs("\n================================================================\n\n", stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

ErrorDialog::ErrorDialog() : m_dialog(new CErrorDialog) {}

ErrorDialog::~ErrorDialog() { delete m_dialog; }

bool ErrorDialog::IsDisplayAvailable() noexcept { return launcher::IsDisplayAvailable(); }

bool ErrorDialog::ShownOnConsole() const noexcept { return m_dialog->shownOnConsole; }

ErrorDialog::ButtonCode ErrorDialog::Show(const std::string& title, const std::string& heading,
                                          const std::string& details,
                                          const std::vector<std::pair<std::string, std::string>>& properties,
                                          const std::string& callStack, bool hasInner) {
    CErrorDialog& dialog = *m_dialog;
    // 1. Title and heading.
    dialog.title = title;
    dialog.heading = heading;
    // 2. Details, every line feed as carriage return + line feed.
    dialog.details.clear();
    dialog.details.reserve(details.size());
    for (char c : details) {
        if (c == '\n') dialog.details += '\r';
        dialog.details += c;
    }
    // 3. Properties, in the given order.
    dialog.properties = properties;
    // 4. Trace lines; a final line feed adds no empty line. An empty call stack clears the lines of
    //    an earlier Show: a chain is walked in one dialog object, and an inner exception without a
    //    trace must show "Not available", not the trace of the exception shown before it.
    dialog.traceLines.clear();
    std::size_t start = 0;
    while (start < callStack.size()) {
        std::size_t end = callStack.find('\n', start);
        if (end == std::string::npos) end = callStack.size();
        dialog.traceLines.push_back(callStack.substr(start, end - start));
        start = end + 1;
    }
    // 5. Run it modally.
    dialog.hasInner = hasInner;
    dialog.shownOnConsole = false;
    RunResult result = RunResult::Failed;
    if (IsDisplayAvailable()) result = RunDialogProgram(EncodeContents(dialog));
    switch (result) {
        case RunResult::Inner:
            return InnerException;
        case RunResult::Closed:
            return Close;
        case RunResult::Failed:
            break;
    }
    dialog.shownOnConsole = true;
    WriteToConsole(dialog);
    return Close;
}

}  // namespace vorbind
