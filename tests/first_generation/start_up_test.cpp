/*
 * Starts and stops the framework's shared services, the runtime manager and the garbage collector,
 * and checks which instances exist afterwards. The start functions return true on failure, so a
 * good start is asserted false. The failure tests capture the standard error stream while
 * InitializeQOX runs and search the report for its title, message, location and details. The
 * services are process-wide, so a test that starts them must also stop them, or the next test
 * would find them still there.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "dll_management.h"
#include "exceptions_internal.h"
#include "fg_framework_support.h"
#include "fg_test_support.h"
#include "garbage_collection_internal.h"
#include "runtime_management.h"
#include "runtime_management_internal.h"

namespace {

class FgStartUp : public testing::Test {
protected:
    // The failure tests read their reports from the standard error stream, so this global flag is
    // set again before each test, whatever an earlier one left in it.
    void SetUp() override { exceptions::Internal::reportToConsole = true; }

    // Runs InitializeQOX on text and returns the report it wrote on the standard error stream.
    std::string FailingInitialize(const std::string& text) {
        const std::wstring path = m_config.Write(text);
        testing::internal::CaptureStderr();
        const bool failed = dll_management::InitializeQOX(path.c_str());
        const std::string report = testing::internal::GetCapturedStderr();
        // These are EXPECT checks because gtest's ASSERT macros return without a value, which a
        // function returning a string cannot do. They run after the capture has ended, so the
        // report reaches the caller even when one of them fails.
        EXPECT_TRUE(failed);
        EXPECT_FALSE(dll_management::IsRuntimeManagerReady());
        EXPECT_EQ(runtime_management::Internal::GetExistingInstance(), nullptr);
        EXPECT_EQ(exceptions::GetExceptionOnFlight(), nullptr);
        return report;
    }

    fg_test::ConfigDirectory m_config;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(FgStartUp, InitializeAndFinalizeCreateAndDestroyTheServices) {
    EXPECT_FALSE(dll_management::IsRuntimeManagerReady());
    dll_management::StopUsingQOX();  // nothing to stop
    ASSERT_FALSE(dll_management::InitializeQOX(m_config.WriteDefault().c_str()));
    EXPECT_TRUE(dll_management::IsRuntimeManagerReady());
    EXPECT_TRUE(dll_management::IsGarbageCollectorReady());
    EXPECT_NE(runtime_management::Internal::GetExistingInstance(), nullptr);
    EXPECT_NE(garbage_collection::Internal::GetExistingInstance(), nullptr);

    // Another thread shares them; its stop leaves them to the main thread.
    std::thread other([] {
        EXPECT_FALSE(dll_management::StartUsingQOX());
        dll_management::StopUsingQOX();
        // Readiness is answered for the calling thread: it is false here after this thread's stop,
        // although the collector still exists after the join below.
        EXPECT_FALSE(dll_management::IsRuntimeManagerReady());
    });
    other.join();
    EXPECT_NE(garbage_collection::Internal::GetExistingInstance(), nullptr);

    dll_management::FinalizeQOX();
    EXPECT_FALSE(dll_management::IsRuntimeManagerReady());
    EXPECT_FALSE(dll_management::IsGarbageCollectorReady());
    EXPECT_EQ(runtime_management::Internal::GetExistingInstance(), nullptr);
    EXPECT_EQ(garbage_collection::Internal::GetExistingInstance(), nullptr);
    const std::string log = fg_test::ReadFile(m_config.Log());
    // The closing tag has seven characters of two bytes each in the log, hence 14.
    EXPECT_EQ(log.substr(log.size() - 14), fg_test::Le(u"</root>")) << "the log is closed";
}

TEST_F(FgStartUp, ASecondStartOnTheSameThreadChangesNothing) {
    ASSERT_FALSE(dll_management::InitializeQOX(m_config.WriteDefault().c_str()));
    auto* collector =
        static_cast<garbage_collection::GarbageCollector*>(garbage_collection::Internal::GetExistingInstance());
    EXPECT_FALSE(dll_management::StartUsingQOX());
    // The count is read before the stop, because no collector exists after it. It stays at 1 after
    // two starts, as a thread counts once however often it starts.
    EXPECT_EQ(collector->GetUserCount(), 1);
    dll_management::StopUsingQOX();
    EXPECT_EQ(garbage_collection::Internal::GetExistingInstance(), nullptr) << "one stop balances it";
    EXPECT_EQ(runtime_management::Internal::GetExistingInstance(), nullptr);
}

TEST_F(FgStartUp, InitializeReportsWhatWentWrong) {
    const std::string complete = fg_test::FrameworkConfig(m_config.Log().string());
    // Cuts an element out, from its opening tag to the end of its closing tag. The 3 covers the
    // characters around the name in the closing tag: for RECORD_ERRLOG, 13 + 3 = 16. The element
    // must be present in the text, since erase throws when the opening tag is not found.
    const auto without = [&](const std::string& element) {
        std::string text = complete;
        const std::size_t from = text.find("<" + element);
        const std::size_t to = text.find("</" + element + ">") + element.size() + 3;
        return text.erase(from, to - from);
    };
    // Changes the first match only. Callers include the angle brackets so that a whole value
    // matches: ">4<" cannot hit the 4 inside 14.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = complete;
        return text.replace(text.find(from), from.size(), to);
    };
    // An empty location is not checked, whereas empty details require a report without a details
    // line.
    const struct {
        const char* name;
        std::string text;
        std::string title;  // "Error" or "Fatal error"
        std::string message;
        std::string location;
        std::string details;
    } cases[] = {
        {"a missing constant", without("RECORD_ERRLOG"), "Error on thread",
         "Runtime error: fail when browsing XML configuration file.",
         "void __cdecl runtime_management::Internal::Initialize(const class dll_management::XmlConfigLoader &)",
         "GET_XML_CONST"},
        {"a missing module", without("garbage_collection"), "Error on thread",
         "Runtime error: fail when browsing XML configuration file.", "", "BROWSE_XML_SOURCE"},
        {"a standard exception", replaced(">4<", ">many<"), "Fatal error on thread", "invalid stoll argument",
         "bool __cdecl dll_management::InitializeQOX(const wchar_t *)", ""},
        {"an unknown boolean", replaced(">false<", ">False<"), "Fatal error on thread",
         "Code issue: unexpected data value has been found.", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string report = FailingInitialize(c.text);
        // The search is case-sensitive, so "Error on thread" does not match a report titled "Fatal
        // error on thread".
        EXPECT_TRUE(Contains(report, c.title)) << report;
        EXPECT_TRUE(Contains(report, "\n\n" + c.message)) << report;
        if (!c.location.empty()) {
            EXPECT_TRUE(Contains(report, "Location: " + c.location)) << report;
        }
        if (!c.details.empty()) {
            EXPECT_TRUE(Contains(report, "Details: " + c.details)) << report;
        } else {
            EXPECT_FALSE(Contains(report, "Details:")) << report;
        }
    }
    // Read before the failure, kept after it.
    EXPECT_TRUE(exceptions::Internal::reportToConsole.load());

    const std::string missing = [&] {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(dll_management::InitializeQOX(L"/nonexistent/config.xml"));
        return testing::internal::GetCapturedStderr();
    }();
    EXPECT_TRUE(Contains(missing,
                         "Runtime error: SHCreateStreamOnFileEx failed when opening input XML configuration "
                         "file."))
        << missing;
    EXPECT_TRUE(Contains(missing, "Details: HRESULT error code = 0x80070002")) << missing;
}

TEST_F(FgStartUp, AnErrorLogThatCannotBeOpenedFailsTheStart) {
    // The configuration itself is complete; only the log's directory does not exist.
    const std::string text = fg_test::FrameworkConfig("/nonexistent/dir/errors.xml");
    const std::string report = FailingInitialize(text);
    EXPECT_TRUE(Contains(report, "Runtime error: SHCreateStreamOnFileEx failed to open/create output XML log file."))
        << report;
    EXPECT_FALSE(dll_management::IsGarbageCollectorReady());
    EXPECT_EQ(garbage_collection::Internal::GetExistingInstance(), nullptr);
}

}  // namespace
