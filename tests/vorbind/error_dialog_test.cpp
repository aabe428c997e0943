// vorbind::ErrorDialog with the real dialog program on a display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <Vorbind64/ErrorDialog.h>

#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "dialog_test_support.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vorbind::ErrorDialog;
using namespace vorbind_test;

namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

// Each object owns its dialog object alone: a copy would destroy it twice.
static_assert(!std::is_copy_constructible_v<ErrorDialog> && !std::is_copy_assignable_v<ErrorDialog>);

Properties SevenProperties(const std::string& message, const std::string& line = "214") {
    return {{"Priority", "Fatal error"},
            {"Thread ID", "4711"},
            {"Time", "2026-12-31 05:40:12"},
            {"Message", message},
            {"Location", "rdbms::Database::Database"},
            {"Source", "rdbms.cpp"},
            {"Line number", line}};
}

class ErrorDialogOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = DisplayUnavailableReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }

    std::future<ErrorDialog::ButtonCode> ShowAsync(ErrorDialog& dialog, const std::string& title,
                                                   const std::string& details, const Properties& properties,
                                                   const std::string& callStack, bool hasInner) {
        return std::async(std::launch::async, [&dialog, title, details, properties, callStack, hasInner] {
            return dialog.Show(title, title + " on thread 4711", details, properties, callStack, hasInner);
        });
    }

    static bool StillOpen(std::future<ErrorDialog::ButtonCode>& result) {
        return result.wait_for(std::chrono::milliseconds(600)) == std::future_status::timeout;
    }

    LayoutFile m_layout;
};

TEST_F(ErrorDialogOnDisplay, ChainOfTwoIsWalkedWithInnerButtonThenClosed) {
    ErrorDialog dialog;
    // The outer exception offers its inner one: the default button is enabled and leads on.
    auto first =
        ShowAsync(dialog, "Outer", "", SevenProperties("Could not open the database."),
                  "frwman.cpp (311) @ frwman::StartUsingQOX\nrdbms.cpp (198) @ rdbms::CreateDatabaseInstance", true);
    Layout layout = m_layout.WaitFor("Outer");
    EXPECT_TRUE(layout.widgets["inner"].sensitive);
    EXPECT_EQ(layout.texts["heading"], "Outer on thread 4711");
    Click(layout.widgets["inner"]);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first.get(), ErrorDialog::InnerException);

    // The last exception of the chain: the inner button is disabled and clicking it does nothing.
    m_layout.Reset();
    auto second = ShowAsync(dialog, "Inner", "", SevenProperties("unable to open database file"), "", false);
    layout = m_layout.WaitFor("Inner");
    EXPECT_FALSE(layout.widgets["inner"].sensitive);
    EXPECT_TRUE(layout.widgets["close"].sensitive);
    Click(layout.widgets["inner"]);
    EXPECT_TRUE(StillOpen(second));
    Click(layout.widgets["close"]);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(second.get(), ErrorDialog::Close);
    EXPECT_FALSE(dialog.ShownOnConsole());
}

TEST_F(ErrorDialogOnDisplay, CloseButtonEscapeAndCloseBoxReturnClose) {
    enum class How { Button, Escape, CloseBox };
    struct Case {
        const char* how;
        How way;
    };
    for (const Case& c : {Case{"Close", How::Button}, Case{"Escape", How::Escape}, Case{"CloseBox", How::CloseBox}}) {
        SCOPED_TRACE(c.how);
        m_layout.Reset();
        ErrorDialog dialog;
        const std::string title = std::string("Ending") + c.how;
        auto result = ShowAsync(dialog, title, "details", SevenProperties("m"), "a.cpp (1) @ a", true);
        const Layout layout = m_layout.WaitFor(title);
        switch (c.way) {
            case How::Button:
                Click(layout.widgets.at("close"));
                break;
            case How::Escape:
                PressKey(layout, "Escape");
                break;
            case How::CloseBox:
                PressCloseBox(layout);
                break;
        }
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(result.get(), ErrorDialog::Close);
    }
}

TEST_F(ErrorDialogOnDisplay, CopiedTextIsTheReportByteForByteAndOutlivesTheDialog) {
    ErrorDialog dialog;
    const std::string callStack =
        "frwman.cpp (311) @ frwman::StartUsingQOX\nrdbms.cpp (214) @ rdbms::Database::Database\n";
    auto result = ShowAsync(dialog, "Copying", "/data/customers.db\nunable to open database file",
                            SevenProperties("Could not open the database."), callStack, false);
    const Layout layout = m_layout.WaitFor("Copying");
    EXPECT_THAT(layout.rows.at("trace"),
                ElementsAre("frwman.cpp (311) @ frwman::StartUsingQOX", "rdbms.cpp (214) @ rdbms::Database::Database"));
    EXPECT_TRUE(layout.widgets.at("trace").sensitive);
    Click(layout.widgets.at("copy"));
    m_layout.WaitFor("Copying", "copied", "1");
    // The dialog stays open after copying.
    EXPECT_TRUE(StillOpen(result));
    Click(layout.widgets.at("close"));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), ErrorDialog::Close);

    EXPECT_EQ(ReadClipboard(),
              "Priority: Fatal error\r\n"
              "Thread ID: 4711\r\n"
              "Time: 2026-12-31 05:40:12\r\n"
              "Message: Could not open the database.\r\n"
              "Location: rdbms::Database::Database\r\n"
              "Source: rdbms.cpp\r\n"
              "Line number: 214\r\n"
              "\r\nDetails:\r\n"
              "/data/customers.db\r\nunable to open database file\r\n"
              "\r\nCall Stack Trace:\r\n"
              "frwman.cpp (311) @ frwman::StartUsingQOX\r\n"
              "rdbms.cpp (214) @ rdbms::Database::Database\r\n");
}

TEST_F(ErrorDialogOnDisplay, EmptyCallStackShowsNotAvailableEvenAfterATracedShow) {
    {
        // A fresh dialog without a trace: one disabled row "Not available"; nothing copied for it.
        ErrorDialog dialog;
        auto result = ShowAsync(dialog, "NoTrace", "", SevenProperties("m", "0"), "", false);
        const Layout layout = m_layout.WaitFor("NoTrace");
        EXPECT_THAT(layout.rows.at("trace"), ElementsAre("Not available"));
        EXPECT_FALSE(layout.widgets.at("trace").sensitive);
        Click(layout.widgets.at("copy"));
        m_layout.WaitFor("NoTrace", "copied", "1");
        PressKey(layout, "Escape");
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_THAT(ReadClipboard(),
                    ::testing::EndsWith("Line number: 0\r\n\r\nDetails:\r\n\r\n\r\nCall Stack Trace:\r\n"));
    }
    {
        // A chain is walked in one object: an inner exception without a trace must not show (or
        // copy) the trace of the exception before it.
        ErrorDialog dialog;
        m_layout.Reset();
        auto first = ShowAsync(dialog, "Traced", "", SevenProperties("m"), "x.cpp (1) @ x\ny.cpp (2) @ y", true);
        Layout layout = m_layout.WaitFor("Traced");
        Click(layout.widgets.at("inner"));
        ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        m_layout.Reset();
        auto second = ShowAsync(dialog, "Again", "", SevenProperties("m"), "", false);
        layout = m_layout.WaitFor("Again");
        EXPECT_THAT(layout.rows.at("trace"), ElementsAre("Not available"));
        EXPECT_FALSE(layout.widgets.at("trace").sensitive);
        Click(layout.widgets.at("copy"));
        m_layout.WaitFor("Again", "copied", "1");
        Click(layout.widgets.at("close"));
        ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_THAT(ReadClipboard(), ::testing::EndsWith("\r\nCall Stack Trace:\r\n"));
    }
}

TEST_F(ErrorDialogOnDisplay, ReturnPressesCloseEvenWhenAnInnerExceptionIsOffered) {
    ErrorDialog dialog;
    auto result = ShowAsync(dialog, "Defaulting", "", SevenProperties("m"), "a.cpp (1) @ a", true);
    const Layout layout = m_layout.WaitFor("Defaulting");
    EXPECT_TRUE(layout.widgets.at("inner").sensitive);
    PressKey(layout, "Return");
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), ErrorDialog::Close);
}

TEST_F(ErrorDialogOnDisplay, TheIconFollowsThePriority) {
    struct Case {
        const char* title;  // one word: window titles are looked up by name
        const char* priority;
        const char* icon;
    };
    for (const Case& c :
         {Case{"IconWarning", "Warning", "dialog-warning"}, Case{"IconError", "Error", "dialog-error"},
          Case{"IconCritical", "Critical error", "emblem-important"}, Case{"IconFatal", "Fatal error", "process-stop"},
          Case{"IconAssertion", "Debug assertion failure", "computer-fail"},
          Case{"IconUnknown", "Unknown error", "dialog-error"}}) {
        SCOPED_TRACE(c.priority);
        m_layout.Reset();
        ErrorDialog dialog;
        Properties properties = SevenProperties("m");
        properties[0].second = c.priority;
        const std::string title = c.title;
        auto result = ShowAsync(dialog, title, "", properties, "", false);
        const Layout layout = m_layout.WaitFor(title);
        EXPECT_EQ(layout.texts.at("icon"), c.icon);
        PressKey(layout, "Escape");
        ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
}

TEST_F(ErrorDialogOnDisplay, LongTextsStayInsideTheWindowAndKeepTheirWholeTextInTooltips) {
    std::string message;
    for (int i = 0; i < 40; ++i)
        message += "The table <orders> does not exist. ";
    const std::string heading = "Long on thread 4711 while storing the rows of a very long nightly batch import job";
    ErrorDialog dialog;
    auto result = std::async(std::launch::async,
                             [&] { return dialog.Show("Long", heading, "", SevenProperties(message), "", false); });
    const Layout layout = m_layout.WaitFor("Long");
    const WidgetState& window = layout.widgets.at("window");
    const WidgetState& headingLabel = layout.widgets.at("heading");
    // The window keeps the dialog's proportions instead of stretching to the text.
    EXPECT_LT(window.width, 900);
    EXPECT_LE(headingLabel.x + headingLabel.width, window.x + window.width);
    EXPECT_EQ(layout.texts.at("heading-tooltip"), heading);
    // Tooltips are markup: the text comes back escaped, whole.
    std::string escaped;
    for (int i = 0; i < 40; ++i)
        escaped += "The table &lt;orders&gt; does not exist. ";
    EXPECT_THAT(layout.rows.at("tooltip"), ::testing::Contains(escaped));
    PressKey(layout, "Escape");
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(ErrorDialogOnDisplay, LongTraceFramesEndInAnEllipsisInsideTheListWithTheWholeFrameInTooltips) {
    // The first frame sets the column's width; both are far wider than the list.
    std::string first = "rdbms.cpp (214) @ rdbms::Statement::Bind";
    std::string second = "orders.cpp (88) @ app::Store";
    for (int i = 0; i < 12; ++i) {
        first += "<std::vector<std::pair<std::string, long long>>>";
        second += "::Nested" + std::to_string(i) + "<std::map<std::string, std::vector<int>>>";
    }
    ErrorDialog dialog;
    auto result = ShowAsync(dialog, "Frames", "", SevenProperties("m"), first + "\n" + second + "\n", false);
    const Layout layout = m_layout.WaitFor("Frames");
    const WidgetState& window = layout.widgets.at("window");
    const WidgetState& list = layout.widgets.at("trace-scroll");
    const WidgetState& column = layout.widgets.at("trace-column");
    // The window keeps its proportions, and the column ends inside the list, not beyond its edge.
    EXPECT_LT(window.width, 900);
    EXPECT_LE(column.x + column.width, list.x + list.width);
    EXPECT_GT(column.width, list.width / 2);
    EXPECT_EQ(layout.texts.at("trace-ellipsize"), "end");
    EXPECT_THAT(layout.rows.at("trace"), ElementsAre(first, second));
    const auto escape = [](std::string text) {
        std::string out;
        for (char c : text) {
            out += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : std::string(1, c);
        }
        return out;
    };
    EXPECT_THAT(layout.rows.at("trace-tooltip"), ElementsAre(escape(first), escape(second)));
    PressKey(layout, "Escape");
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(ErrorDialogOnDisplay, DetailsAndTraceGrowWithTheWindow) {
    std::string details;
    std::string callStack;
    for (int i = 0; i < 30; ++i) {
        details += "details line " + std::to_string(i) + "\n";
        callStack += "frame.cpp (" + std::to_string(i) + ") @ frame" + std::to_string(i) + "\n";
    }
    ErrorDialog dialog;
    auto result = ShowAsync(dialog, "Growing", details, SevenProperties("m"), callStack, false);
    const Layout before = m_layout.WaitFor("Growing");
    // Longer contents start taller than the resource's boxes (48 and 54 dialog units).
    EXPECT_GT(before.widgets.at("details").height, 100);
    EXPECT_GT(before.widgets.at("trace").height, 100);
    ASSERT_LT(before.widgets.at("window").width, 900);
    ASSERT_LT(before.widgets.at("window").height, 1000);
    m_layout.Reset();
    Resize(before, 1100, 1020);
    // The report of the new size, not one of the first size that may still be on its way.
    const Layout after = m_layout.WaitFor("Growing", "size", "1100x1020");
    EXPECT_GT(after.widgets.at("details").height, before.widgets.at("details").height + 40);
    EXPECT_GT(after.widgets.at("trace").height, before.widgets.at("trace").height + 40);
    EXPECT_GT(after.widgets.at("details").width, before.widgets.at("details").width + 150);
    // The seven properties need no more room than they had.
    EXPECT_EQ(after.widgets.at("properties").height, before.widgets.at("properties").height);
    PressKey(after, "Escape");
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The fallback needs no display: it is what a machine without one, or without the program, gets.
class ErrorDialogConsole : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void Set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST_F(ErrorDialogConsole, WithoutDisplayOrProgramTheReportGoesToStandardError) {
    const std::string expected =
        "\n================================================================\n\n"
        "Fatal error on thread 4711. - Could not open the database.\n\n"
        "Time: 2026-12-31 05:40:12\n\n"
        "Location: rdbms::Database::Database\n\n"
        "Call stack trace:\n\nfrwman.cpp (311) @ frwman::StartUsingQOX\nrdbms.cpp (214) @ rdbms::Database::Database\n\n"
        "File: rdbms.cpp\n\n"
        "Line: 214\n\n"
        "Details: first\nsecond\n";
    struct Case {
        const char* name;
        const char* display;
        const char* program;
    };
    for (const Case& c :
         {Case{"no display", nullptr, nullptr}, Case{"program missing", ":0", "/nonexistent/vorbind-dialog"},
          Case{"program fails", ":0", "/bin/false"}}) {
        SCOPED_TRACE(c.name);
        Set("DISPLAY", c.display);
        Set("WAYLAND_DISPLAY", nullptr);
        Set("VORBIND_DIALOG", c.program);
        ErrorDialog dialog;
        ::testing::internal::CaptureStderr();
        const auto result =
            dialog.Show("Fatal error", "Fatal error on thread 4711", "first\nsecond",
                        SevenProperties("Could not open the database."),
                        "frwman.cpp (311) @ frwman::StartUsingQOX\nrdbms.cpp (214) @ rdbms::Database::Database", true);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, ErrorDialog::Close);
        EXPECT_TRUE(dialog.ShownOnConsole());
        EXPECT_EQ(err, expected);
        TearDown();
        m_saved.clear();
    }
}

TEST_F(ErrorDialogConsole, LineZeroAndEmptyBlocksAreLeftOut) {
    Set("DISPLAY", nullptr);
    Set("WAYLAND_DISPLAY", nullptr);
    ErrorDialog dialog;
    ::testing::internal::CaptureStderr();
    dialog.Show(
        "Error", "Error on thread 7", "",
        {{"Priority", "Error"}, {"Message", "m"}, {"Time", ""}, {"Location", ""}, {"Source", ""}, {"Line number", "0"}},
        "", false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "\n================================================================\n\nError on thread 7. - m\n");
}

}  // namespace
