// The task-dialog mode of vorbind-dialog, driven as the first-generation library drives it: the
// program started directly, its contents on standard input, its answer on standard output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>

#include "dialog_protocol.h"
#include "dialog_test_support.h"

using namespace vorbind_test;

namespace {

// The status stays -1 until Shell stores the program's own: the tests expect 1 after the link and
// 0 after closing.
struct Answer {
    int status = -1;
    std::string out;
};

// Builds one complete input, from the header to the end mark. The flag link picks the icon as well
// as the link record, so true gives "error" and "1", false "warning" and "0". The title also
// begins the instruction: "Bound" becomes "Bound on thread 4711".
std::string TaskInput(const std::string& title, bool link) {
    namespace protocol = vorbind::protocol;
    std::string in = protocol::Header("task");
    protocol::AppendRecord(in, "title", title);
    protocol::AppendRecord(in, "instruction", title + " on thread 4711");
    protocol::AppendRecord(in, "icon", link ? "error" : "warning");
    protocol::AppendRecord(in, "content", "Runtime error: Failed to open the XML log file.\n\nLocation: f()");
    protocol::AppendRecord(in, "expanded", "Call stack trace:\n\nf()\n\nFile: dll_management.cpp\nLine: 412");
    protocol::AppendRecord(in, "footer", "Call stack tracing is available");
    protocol::AppendRecord(in, "link", link ? "1" : "0");
    in.append(protocol::kEnd);
    return in;
}

// Runs the program in the background with the input in a file, as a caller's thread would wait.
std::future<Answer> RunProgram(const std::string& input, const std::string& inputPath) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program reads it.
    std::ofstream(inputPath, std::ios::binary) << input;
    // Shell blocks until the program ends, so it needs a thread of its own while the test operates
    // the dialog. The path is captured by value because the caller's string is gone once this
    // function returns. The future's destructor waits for that thread too, so a dialog has to be
    // ended before its test can finish.
    return std::async(std::launch::async, [inputPath] {
        Answer answer;
        answer.out = Shell("'" VORBIND_DIALOG_PROGRAM "' < '" + inputPath + "'", &answer.status);
        return answer;
    });
}

class TaskDialogOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = DisplayUnavailableReason();
        // A skip in SetUp also keeps the test body from running, but TearDown still runs; removing
        // an input file that was never written does no harm there.
        if (!reason.empty()) GTEST_SKIP() << reason;
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }
    std::string InputPath() const { return m_layout.Path() + ".in"; }
    void TearDown() override { std::remove(InputPath().c_str()); }

    LayoutFile m_layout;
};

TEST_F(TaskDialogOnDisplay, CommandLinkLeadsToTheBoundException) {
    auto answer = RunProgram(TaskInput("Bound", true), InputPath());
    const Layout layout = m_layout.WaitFor("Bound");
    EXPECT_EQ(layout.texts.at("instruction"), "Bound on thread 4711");
    EXPECT_EQ(layout.texts.at("link"), "See bound error/exception");
    EXPECT_EQ(layout.texts.at("icon"), "dialog-error");
    ASSERT_TRUE(layout.widgets.at("link").sensitive);
    Click(layout.widgets.at("link"));
    // The wait is bounded and asserted before get(), which would otherwise block for as long as
    // the dialog stays open.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // get() hands over the result and can be called only once, so the answer is kept for both
    // checks.
    const Answer result = answer.get();
    EXPECT_EQ(result.out, "link\n");
    EXPECT_EQ(result.status, 1);
}

TEST_F(TaskDialogOnDisplay, WithoutBoundExceptionTheLinkIsDisabledAndCloseEnds) {
    auto answer = RunProgram(TaskInput("Unbound", false), InputPath());
    const Layout layout = m_layout.WaitFor("Unbound");
    EXPECT_EQ(layout.texts.at("icon"), "dialog-warning");
    EXPECT_FALSE(layout.widgets.at("link").sensitive);
    Click(layout.widgets.at("link"));
    // Here the timeout is the success: the program must still be running 600 ms after the click on
    // the disabled link.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
    Click(layout.widgets.at("close"));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Answer result = answer.get();
    EXPECT_EQ(result.out, "closed\n");
    EXPECT_EQ(result.status, 0);
}

TEST_F(TaskDialogOnDisplay, CloseBoxAnswersClosed) {
    auto answer = RunProgram(TaskInput("Boxed", true), InputPath());
    const Layout layout = m_layout.WaitFor("Boxed");
    // The link is enabled in this dialog, yet the close box must give the same answer and status
    // as the close button.
    PressCloseBox(layout);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Answer result = answer.get();
    EXPECT_EQ(result.out, "closed\n");
    EXPECT_EQ(result.status, 0);
}

TEST_F(TaskDialogOnDisplay, ExpanderShowsAndHidesTheAdditionalInformation) {
    auto answer = RunProgram(TaskInput("Expanding", true), InputPath());
    Layout layout = m_layout.WaitFor("Expanding");
    EXPECT_EQ(layout.states.at("expander-label"), "Show additional information.");
    // Kept as the reference for both directions: the window must grow by more than 40 when
    // expanded and return to exactly this height when collapsed.
    const int collapsedHeight = layout.widgets.at("window").height;
    const WidgetState expander = layout.widgets.at("expander");
    // The expander's own label sits on its first line.
    const WidgetState header{expander.x, expander.y, 60, 16, true, true};
    Click(header);
    // Waiting for the reported state, not just the title, keeps the checks below from reading the
    // layout from before the click.
    layout = m_layout.WaitFor("Expanding", "expanded", "1");
    EXPECT_EQ(layout.states.at("expander-label"), "Hide additional information.");
    EXPECT_GT(layout.widgets.at("window").height, collapsedHeight + 40);
    EXPECT_EQ(layout.texts.at("expanded"), "Call stack trace:\n\nf()\n\nFile: dll_management.cpp\nLine: 412");
    // The same rectangle is clicked again, which relies on the label staying in place while the
    // window grows below it.
    Click(header);
    layout = m_layout.WaitFor("Expanding", "expanded", "0");
    EXPECT_EQ(layout.states.at("expander-label"), "Show additional information.");
    EXPECT_EQ(layout.widgets.at("window").height, collapsedHeight);
    // Escape is the third way to close, after the button and the close box, and must also answer
    // "closed".
    PressKey(layout, "Escape");
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get().out, "closed\n");
}

}  // namespace
