// Scenarios of the foundation: configuration, exceptions and the runtime manager in a real process.
#include <cstdio>
#include <filesystem>
#include <thread>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "qox_client.h"
#include "rtman_internal.h"
#include "thread_state.h"

namespace {

constexpr const char kSourceFile[] = "client_scenarios_foundation.cpp";

std::string Bool(bool value) { return value ? "true" : "false"; }

void DumpConfiguration(const frwman::Configurations& config) {
    using qox_client::PrintValue;
    PrintValue("exceptions.reportToConsole", Bool(config.exceptions.reportToConsole));
    PrintValue("gc.gcSleepTimeoutMilisecs", std::to_string(config.gc.gcSleepTimeoutMilisecs));
    PrintValue("gc.memBlockMemPoolInitSize", std::to_string(config.gc.memBlockMemPoolInitSize));
    char factor[64];
    std::snprintf(factor, sizeof factor, "%.17g", config.gc.memBlockMemPoolGrowingFactor);
    PrintValue("gc.memBlockMemPoolGrowingFactor", factor);
    PrintValue("gc.sptrObjectsHashTableQtBucketsMagnitude",
               std::to_string(config.gc.sptrObjectsHashTableQtBucketsMagnitude));
    PrintValue("opencl.maxSourceCodeLineLength", std::to_string(config.opencl.maxSourceCodeLineLength));
    PrintValue("opencl.maxBuildLogSize", std::to_string(config.opencl.maxBuildLogSize));
    PrintValue("opencl.useOpenCL", Bool(config.opencl.useOpenCL));
    PrintValue("rtman.clientApplicationName", config.rtman.clientApplicationName);
    PrintValue("rtman.logVerboseRunTimeInfo", Bool(config.rtman.logVerboseRunTimeInfo));
    PrintValue("rtman.callStackLogInitialCap", std::to_string(config.rtman.callStackLogInitialCap));
    PrintValue("rtman.recordErrorLog", Bool(config.rtman.recordErrorLog));
    PrintValue("rtman.asyncLogRecording", Bool(config.rtman.asyncLogRecording));
    PrintValue("rtman.useWinEventLog", Bool(config.rtman.useWinEventLog));
    PrintValue("rtman.errorLogFile.path", config.rtman.errorLogFile.path);
    PrintValue("rtman.errorLogFile.purgeAge", config.rtman.errorLogFile.purgeAge);
    PrintValue("rtman.errorLogFile.purgeCount", std::to_string(config.rtman.errorLogFile.purgeCount));
}

// Registers the calling thread with the runtime manager the way the framework's start does, and
// undoes it on the way out.
class RegisteredThread {
public:
    RegisteredThread() {
        rtman::GetRuntimeManagerInstance()->RegisterThread();
        frwman::tlsRuntimeManagerRegistered = true;
    }
    ~RegisteredThread() {
        frwman::tlsRuntimeManagerRegistered = false;
        rtman::GetRuntimeManagerInstance()->UnregisterThread();
    }
    RegisteredThread(const RegisteredThread&) = delete;
    RegisteredThread& operator=(const RegisteredThread&) = delete;
};

void InnerOperation() {
    QOX_TRACE_CALL(kSourceFile, "client::InnerOperation");
    exceptions::RaiseException(exceptions::Error, "The inner operation failed.",
                               exceptions::SiteIn<kSourceFile>("client::InnerOperation"), "raised on purpose");
}

void OuterOperation() {
    QOX_TRACE_CALL(kSourceFile, "client::OuterOperation");
    InnerOperation();
}

}  // namespace

// Loads the configuration and prints every field as "<section>.<key>=<value>".
QOX_CLIENT_SCENARIO(ConfigDump, "config-dump") {
    const frwman::Configurations& config = frwman::Configurations::GetInstance();
    qox_client::PrintValue("tlsConfigurationReady", Bool(frwman::tlsConfigurationReady));
    DumpConfiguration(config);
    return 0;
}

// Fails to load (the configuration file does not exist yet), then copies args[0] into place and
// loads again: a failed load leaves no record behind.
QOX_CLIENT_SCENARIO(ConfigRetry, "config-retry") {
    try {
        frwman::Configurations::GetInstance();
        return 10;
    } catch (exceptions::IException* exception) {
        qox_client::PrintException(exception);
        exception->Release();
    }
    qox_client::PrintValue("tlsConfigurationReady", Bool(frwman::tlsConfigurationReady));
    std::filesystem::copy_file(args.at(0), frwman::Configurations::GetConfigurationFilePath());
    DumpConfiguration(frwman::Configurations::GetInstance());
    return 0;
}

// On a registered thread, a traced operation calls another that raises; the exception is printed
// and shown (console or dialog as the configuration says). Prints the trace depth afterwards.
QOX_CLIENT_SCENARIO(Raise, "raise") {
    RegisteredThread registered;
    try {
        OuterOperation();
    } catch (exceptions::IException* exception) {
        qox_client::PrintException(exception);
        exception->Show();
        exception->Release();
    }
    qox_client::PrintValue("depthAfter", std::to_string(rtman::GetRuntimeManagerInstance()->GetStackDepth()));
    return 0;
}

// Shows a chain of two exceptions on a thread that never loaded the configuration.
QOX_CLIENT_SCENARIO(ShowUnconfigured, "show-unconfigured") {
    exceptions::IException* inner =
        exceptions::CreateException(exceptions::Warning, "inner", "client::Inner", kSourceFile, 0, nullptr, nullptr);
    exceptions::ShowException(exceptions::Error, "outer", "client::Outer", kSourceFile, 7, "outer details", inner);
    return 0;
}

// The main thread asks for the configuration (a failure is printed and released) and shows an
// exception; then args[0], when given and the load failed, is copied into place so that a later
// load would succeed. A second thread, started afterwards and never asking for the configuration
// itself, shows an exception. Prints both threads' ready flags and whether a record exists at the end.
QOX_CLIENT_SCENARIO(ShowOnNewThread, "show-on-new-thread") {
    bool loaded = false;
    try {
        frwman::Configurations::GetInstance();
        loaded = true;
    } catch (exceptions::IException* exception) {
        qox_client::PrintException(exception);
        exception->Release();
    }
    qox_client::PrintValue("loaded", Bool(loaded));
    qox_client::PrintValue("mainReady", Bool(frwman::tlsConfigurationReady));
    exceptions::ShowException(exceptions::Error, "Shown on the loading thread.", "client::ShowOnNewThread", kSourceFile,
                              10, "first thread", nullptr);
    if (!loaded && !args.empty()) {
        std::filesystem::copy_file(args[0], frwman::Configurations::GetConfigurationFilePath());
    }
    bool newThreadReady = true;
    std::thread([&newThreadReady] {
        newThreadReady = frwman::tlsConfigurationReady;
        exceptions::ShowException(exceptions::Error, "Shown on a new thread.", "client::ShowOnNewThread", kSourceFile,
                                  11, "second thread", nullptr);
    }).join();
    qox_client::PrintValue("newThreadReady", Bool(newThreadReady));
    qox_client::PrintValue("recordExists", Bool(frwman::Configurations::GetLoadedInstance() != nullptr));
    return 0;
}

// RuntimeAssert with the condition given as args[0] ("true" or "false").
QOX_CLIENT_SCENARIO(Assert, "assert") {
    exceptions::RuntimeAssert(args.at(0) == "true", "The invariant does not hold.", "client::Assert", kSourceFile, 42,
                              "asserted on purpose");
    return 0;
}

// Two threads ask for the configuration at once; both must get the same record. Prints how many
// distinct records were seen, and that the main thread, which never asked, has no ready flag.
QOX_CLIENT_SCENARIO(ConfigRace, "config-race") {
    const frwman::Configurations* seen[2] = {nullptr, nullptr};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] { seen[i] = &frwman::Configurations::GetInstance(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    qox_client::PrintValue("same", Bool(seen[0] == seen[1] && seen[0] != nullptr));
    qox_client::PrintValue("mainReady", Bool(frwman::tlsConfigurationReady));
    return 0;
}
