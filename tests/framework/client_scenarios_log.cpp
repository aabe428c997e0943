// Scenarios of the error log: exceptions raised on started threads, written by the error log that
// the runtime manager builds from the configuration.
#include <sys/auxv.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "exceptions_internal.h"
#include "frwman.h"
#include "qox_client.h"
#include "rtman_internal.h"

namespace {

constexpr const char kSourceFile[] = "client_scenarios_log.cpp";

void LogInner(std::uint32_t line) {
    QOX_TRACE_CALL(kSourceFile, "client::LogInner");
    exceptions::RaiseException(exceptions::CriticalError, "The logged operation failed.",
                               exceptions::SourceSite{kSourceFile, "client::LogInner", line}, "raised for the log");
}

void LogOuter(std::uint32_t line) {
    QOX_TRACE_CALL(kSourceFile, "client::LogOuter");
    LogInner(line);
}

}  // namespace

// args[0] starts (default 1), each followed by args[1] raises (default 1) with lines 1, 2, ... and a
// stop. The first raised exception is printed. Exit 5 when a start fails (its report is on stderr).
QOX_CLIENT_SCENARIO(LogRaise, "log-raise") {
    const int runs = args.size() > 0 ? std::stoi(args[0]) : 1;
    const int raises = args.size() > 1 ? std::stoi(args[1]) : 1;
    bool printed = false;
    for (int run = 0; run < runs; ++run) {
        if (frwman::StartUsingQOX()) return 5;
        for (int i = 1; i <= raises; ++i) {
            try {
                LogOuter(static_cast<std::uint32_t>(i));
            } catch (exceptions::IException* exception) {
                if (!printed) qox_client::PrintException(exception);
                printed = true;
                exception->Release();
            }
        }
        frwman::StopUsingQOX();
    }
    return 0;
}

// On a started thread, records an exception whose cause is another, itself caused by a third (the
// inner ones are only attached, as the SQLite layer attaches a failed lookup's reason), then stops.
QOX_CLIENT_SCENARIO(LogChain, "log-chain") {
    if (frwman::StartUsingQOX()) return 5;
    exceptions::IException* reason =
        exceptions::CreateException(exceptions::FatalError, "undefined symbol: sqlite3_step", "rdbms::ImportFromSQLite",
                                    "rdbms.cpp", 3, "POSIX API: dlsym", nullptr);
    exceptions::IException* lookup = exceptions::CreateException(
        exceptions::FatalError, "Could not load a function (see details) from the SQLite DLL.",
        "rdbms::ImportFromSQLite", "rdbms.cpp", 2, "sqlite3_step", reason);
    exceptions::RecordException(exceptions::CriticalError, "The step failed.",
                                exceptions::SourceSite{kSourceFile, "client::LogChain", 1}, "outer", lookup);
    qox_client::PrintAndDropPending("chain");
    frwman::StopUsingQOX();
    return 0;
}

// Whether the process runs secure (set-user-ID and the like): "secure=1" or "secure=0". Touches no
// part of the framework.
QOX_CLIENT_SCENARIO(ProcessIsSecure, "process-is-secure") {
    qox_client::PrintValue("secure", ::getauxval(AT_SECURE) != 0 ? "1" : "0");
    return 0;
}

// Three started threads each log args[0] exceptions (lines 1, 2, ...) as fast as they can, then wait;
// the main thread ends the process with exit() while they still use the framework.
QOX_CLIENT_SCENARIO(LogThenExit, "log-then-exit") {
    const int entries = args.size() > 0 ? std::stoi(args[0]) : 1;
    std::atomic<int> done{0};
    for (int t = 0; t < 3; ++t) {
        std::thread([entries, &done] {
            if (frwman::StartUsingQOX()) std::_Exit(5);
            rtman::IRuntimeManager* manager = rtman::GetRuntimeManagerInstance();
            for (int i = 1; i <= entries; ++i) {
                exceptions::IException* exception =
                    exceptions::CreateException(exceptions::Error, "logged before the exit", "client::LogThenExit",
                                                kSourceFile, static_cast<std::uint32_t>(i), nullptr, nullptr);
                manager->LogException(exception);
                exception->Release();
            }
            done.fetch_add(1, std::memory_order_release);
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        }).detach();
    }
    while (done.load(std::memory_order_acquire) < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);
}
