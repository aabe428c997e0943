// qox64's dialog report: an exception chain walked in the error dialog, one exception at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "dialog_test_support.h"
#include "exceptions_internal.h"

using namespace vorbind_test;

namespace {

TEST(ReportInDialog, WalksTheChainWithTheInnerButtonAndStopsAtClose) {
    const std::string reason = DisplayUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ::setenv("NO_AT_BRIDGE", "1", 1);
    LayoutFile layoutFile;

    exceptions::IException* inner = exceptions::CreateException(exceptions::Warning, "unable to open database file",
                                                                "rdbms::Open", "rdbms.cpp", 0, nullptr, nullptr);
    exceptions::IException* outer =
        exceptions::CreateException(exceptions::Error, "Could not open the database.", "rdbms::Database::Database",
                                    "rdbms.cpp", 214, "first line\nsecond line", inner);
    auto report = std::async(std::launch::async, [outer] { exceptions::ReportInDialog(outer); });

    // The copied report shows the seven fields as the walk built them, in order (the line number
    // also when it is 0), and the details with their line breaks.
    const auto copied = [&layoutFile](const Layout& shown, const char* title) {
        Click(shown.widgets.at("copy"));
        layoutFile.WaitFor(title, "copied", "1");
        return ReadClipboard();
    };
    const auto fields = [](exceptions::IException* e, const char* priority) {
        return std::string("Priority: ") + priority + "\r\nThread ID: " + std::to_string(e->GetThreadId()) +
               "\r\nTime: " + e->GetTimeText() + "\r\nMessage: " + e->GetWhat() + "\r\nLocation: " + e->GetLocation() +
               "\r\nSource: rdbms.cpp\r\nLine number: " + std::to_string(e->GetLine()) + "\r\n";
    };

    Layout layout = layoutFile.WaitFor("Error");
    EXPECT_EQ(layout.texts["heading"], "Error on thread " + std::to_string(outer->GetThreadId()));
    EXPECT_TRUE(layout.widgets["inner"].sensitive);
    // Not registered with a runtime manager: no call stack.
    EXPECT_THAT(layout.rows["trace"], ::testing::ElementsAre("Not available"));
    EXPECT_EQ(copied(layout, "Error"),
              fields(outer, "Error") + "\r\nDetails:\r\nfirst line\r\nsecond line\r\n\r\nCall Stack Trace:\r\n");
    layoutFile.Reset();
    Click(layout.widgets["inner"]);

    layout = layoutFile.WaitFor("Warning");
    EXPECT_EQ(layout.texts["heading"], "Warning on thread " + std::to_string(inner->GetThreadId()));
    EXPECT_FALSE(layout.widgets["inner"].sensitive);
    EXPECT_EQ(copied(layout, "Warning"), fields(inner, "Warning") + "\r\nDetails:\r\n\r\n\r\nCall Stack Trace:\r\n");
    Click(layout.widgets["close"]);
    ASSERT_EQ(report.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Closing on the first exception ends the report at once: the inner one is not shown.
    layoutFile.Reset();
    auto closedEarly = std::async(std::launch::async, [outer] { exceptions::ReportInDialog(outer); });
    layout = layoutFile.WaitFor("Error");
    Click(layout.widgets["close"]);
    ASSERT_EQ(closedEarly.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    outer->Release();
}

}  // namespace
