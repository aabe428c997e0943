// Running out of memory anywhere while the first generation opens its XML error log and writes an
// entry to it: every failing allocation of the client's thread must end in a reported failure or a
// clean success, never in a crash, a leak, a damaged log or a lost entry reported as written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <new>
#include <string>

#include "allocation_sweep.h"
#include "dll_management.h"
#include "exceptions_internal.h"
#include "fg_framework_support.h"
#include "fg_test_support.h"
#include "garbage_collection_internal.h"
#include "runtime_management.h"
#include "runtime_management_internal.h"

namespace {

namespace fs = std::filesystem;
using qox_test::kReported;
using qox_test::kSucceeded;
using qox_test::kWrong;

// The entry's message as the log holds it.
const char16_t kEntry[] = u"Runtime error: the sweep's entry.";

fs::path g_log;
int g_outcome = kWrong;
runtime_management::IRuntimeManager* g_manager = nullptr;

bool IsCompleteDocument(const std::string& log) {
    const std::string end = fg_test::Le(u"</root>");
    return log.size() >= end.size() && log.compare(log.size() - end.size(), end.size(), end) == 0;
}

// The log file, its constants set; nothing of a previous run.
void FreshLog() {
    fs::remove(g_log);
    runtime_management::Internal::recordErrLog = true;
    runtime_management::Internal::errLogFilePath = g_log.wstring();
    exceptions::Internal::reportToConsole = true;
    g_outcome = kWrong;
    g_manager = nullptr;
}

// Creating the manager opens the log: a failure leaves no manager and the file as it was (none).
int CreateTheLog() {
    try {
        g_manager = runtime_management::GetRuntimeManagerInstance();
    } catch (exceptions::IException* raised) {
        exceptions::ExtractExceptionsFromChannel();
        raised->Destroy();
        return g_outcome = kReported;
    } catch (const std::bad_alloc&) {
        return g_outcome = kReported;
    }
    return g_outcome = kSucceeded;
}

// With the thread registered (every allocation working), one entry is written, and the thread's
// unregistration closes the log.
int WriteAnEntry() {
    int outcome = kSucceeded;
    try {
        // Logging does not take the exception over: it stays ours whatever happens.
        const fg_test::ExceptionPtr logged(exceptions::CreateException(L"Runtime error: the sweep's entry.", false,
                                                                       L"void __cdecl sweep(void)", L"sweep.cpp", 7,
                                                                       L"details", nullptr));
        g_manager->RecordErrorInLog(logged.get());
    } catch (exceptions::IException* raised) {
        exceptions::ExtractExceptionsFromChannel();
        raised->Destroy();
        outcome = kReported;
    } catch (const std::bad_alloc&) {
        outcome = kReported;
    }
    g_manager->UnregisterThread();
    return g_outcome = outcome;
}

class FgAllocationSweep : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fg_sweep_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        g_log = m_dir / "errors.xml";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

TEST_F(FgAllocationSweep, CreateTheLog) {
    qox_test::Sweep sweep;
    sweep.scenario = CreateTheLog;
    sweep.setUp = FreshLog;
    sweep.tearDown = [] {
        if (g_outcome != kSucceeded) {
            // Nothing half-written: no file, or one that the next run starts anew.
            return fs::exists(g_log) && fs::file_size(g_log) != 0 ? kWrong : kSucceeded;
        }
        g_manager->RegisterThread();
        g_manager->UnregisterThread();
        return IsCompleteDocument(fg_test::ReadFile(g_log)) ? kSucceeded : kWrong;
    };
    qox_test::SweepAllocationFailures(sweep, 1500);
}

TEST_F(FgAllocationSweep, WriteAnEntry) {
    qox_test::Sweep sweep;
    sweep.scenario = WriteAnEntry;
    sweep.setUp = [] {
        FreshLog();
        g_manager = runtime_management::GetRuntimeManagerInstance();
        g_manager->RegisterThread();
    };
    sweep.tearDown = [] {
        // A complete document, with the entry unless the failure was reported.
        const std::string log = fg_test::ReadFile(g_log);
        if (!IsCompleteDocument(log)) {
            return kWrong;
        }
        const bool written = log.find(fg_test::Le(kEntry)) != std::string::npos;
        return g_outcome == kSucceeded && !written ? kWrong : kSucceeded;
    };
    qox_test::SweepAllocationFailures(sweep, 1500);
}

// InitializeQOX promises that nothing is thrown: at every failing allocation of the starting thread
// it starts, or shows why it did not and leaves no service behind (and, under LeakSanitizer, no
// exception or anything else lost). With a configuration that lacks a constant, the failure to show
// is the configuration's, and showing it needs memory too.
std::wstring g_startPath;

int StartAndStop() {
    if (dll_management::InitializeQOX(g_startPath.c_str())) {
        const bool left = dll_management::IsRuntimeManagerReady() ||
                          garbage_collection::Internal::GetExistingInstance() != nullptr ||
                          runtime_management::Internal::GetExistingInstance() != nullptr;
        return left ? kWrong : kReported;
    }
    dll_management::FinalizeQOX();
    return kSucceeded;
}

TEST(FgAllocationSweepStart, InitializeReportsOrStarts) {
    const fg_test::ConfigDirectory config;
    std::string lacking = fg_test::FrameworkConfig(config.Log().string());
    const std::size_t at = lacking.find("<RECORD_ERRLOG");
    lacking.erase(at, lacking.find("</RECORD_ERRLOG>") + 16 - at);
    for (const std::string& text : {fg_test::FrameworkConfig(config.Log().string()), lacking}) {
        SCOPED_TRACE(text);
        g_startPath = config.Write(text);
        qox_test::Sweep sweep;
        sweep.scenario = StartAndStop;
        if (text == lacking) {
            // Fails whatever the allocations do: the clean run reports, which the sweep takes as the
            // scenario's success.
            sweep.scenario = [] { return StartAndStop() == kReported ? kSucceeded : kWrong; };
        }
        qox_test::SweepAllocationFailures(sweep, 1500);
    }
}

}  // namespace
