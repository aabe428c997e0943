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
    exceptions::IException* outer = exceptions::CreateException(
        exceptions::Error, "Could not open the database.", "rdbms::Database::Database", "rdbms.cpp", 214,
        "first line\nsecond line", inner);
    auto report = std::async(std::launch::async, [outer] { exceptions::ReportInDialog(outer); });

    Layout layout = layoutFile.WaitFor("Error");
    EXPECT_EQ(layout.texts["heading"], "Error on thread " + std::to_string(outer->GetThreadId()));
    EXPECT_TRUE(layout.widgets["inner"].sensitive);
    // Not registered with a runtime manager: no call stack.
    EXPECT_THAT(layout.rows["trace"], ::testing::ElementsAre("Not available"));
    layoutFile.Reset();
    Click(layout.widgets["inner"]);

    layout = layoutFile.WaitFor("Warning");
    EXPECT_EQ(layout.texts["heading"], "Warning on thread " + std::to_string(inner->GetThreadId()));
    EXPECT_FALSE(layout.widgets["inner"].sensitive);
    Click(layout.widgets["close"]);
    ASSERT_EQ(report.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    outer->Release();
}

}  // namespace
