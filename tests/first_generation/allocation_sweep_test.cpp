// Running out of memory anywhere while the first generation writes an entry to its XML error log:
// every failing allocation of the client's thread must end in a reported failure or a clean
// success, never in a crash, a leak, a log left without its document end or a lost entry reported
// as written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <new>
#include <string>

#include "allocation_sweep.h"
#include "exceptions_internal.h"
#include "fg_test_support.h"
#include "runtime_management.h"
#include "runtime_management_internal.h"

namespace {

namespace fs = std::filesystem;
using qox_test::kReported;
using qox_test::kSucceeded;
using qox_test::kWrong;

fs::path g_log;
int g_outcome = kWrong;
bool g_managerMade = false;

int WriteALogEntry() {
    runtime_management::IRuntimeManager* manager = nullptr;
    try {
        manager = runtime_management::GetRuntimeManagerInstance();
        g_managerMade = true;
        manager->RegisterThread();
    } catch (exceptions::IException* raised) {
        exceptions::ExtractExceptionsFromChannel();
        raised->Destroy();
        return kReported;
    } catch (const std::bad_alloc&) {
        return kReported;
    }
    int outcome = kSucceeded;
    try {
        exceptions::IException* entry =
            exceptions::CreateException(L"Runtime error: the sweep's entry.", false, L"void __cdecl sweep(void)",
                                        L"sweep.cpp", 7, L"details", nullptr);
        manager->RecordErrorInLog(entry);
        entry->Destroy();
    } catch (exceptions::IException* raised) {
        exceptions::ExtractExceptionsFromChannel();
        raised->Destroy();
        outcome = kReported;
    } catch (const std::bad_alloc&) {
        outcome = kReported;
    }
    manager->UnregisterThread();
    g_outcome = outcome;
    return outcome;
}

TEST(FgAllocationSweep, WriteALogEntry) {
    char pattern[] = "/tmp/fg_sweep_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    g_log = dir / "errors.xml";
    qox_test::Sweep sweep;
    sweep.scenario = WriteALogEntry;
    sweep.setUp = [] {
        fs::remove(g_log);
        runtime_management::Internal::recordErrLog = true;
        runtime_management::Internal::errLogFilePath = g_log.wstring();
        exceptions::Internal::reportToConsole = true;
        g_outcome = kReported;
        g_managerMade = false;
    };
    sweep.tearDown = [] {
        // The run's outcome is checked against the file it left: once the manager (and its recorder)
        // was made, a complete document, with the entry unless the failure was reported. A recorder
        // that could not be made may leave a new file without a document, which the next run
        // starts anew.
        if (!g_managerMade) {
            return kSucceeded;
        }
        const std::string log = fg_test::ReadFile(g_log);
        const std::string end = fg_test::Le(u"</root>");
        if (log.size() < end.size() || log.compare(log.size() - end.size(), end.size(), end) != 0) {
            return kWrong;
        }
        const bool written = log.find(fg_test::Le(u"Runtime error: the sweep's entry.")) != std::string::npos;
        return g_outcome == kSucceeded && !written ? kWrong : kSucceeded;
    };
    qox_test::SweepAllocationFailures(sweep, 1500);
    fs::remove_all(dir);
}

}  // namespace
