// Scenarios of the framework lifecycle and the collector in a real process.
#include <filesystem>

#include "frwman.h"
#include "frwman_config.h"
#include "gc_internal.h"
#include "gc_ptr.h"
#include "qox_client.h"

namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

// Starts without a configuration file (the start fails and is reported), stops, copies args[0] into
// place and starts again: a failed start leaves nothing behind and the next one reads the file.
QOX_CLIENT_SCENARIO(StartWithoutConfiguration, "start-without-configuration") {
    qox_client::PrintValue("first.failed", Bool(frwman::StartUsingQOX()));
    qox_client::PrintValue("first.ready", Bool(frwman::IsqoxReady()));
    frwman::StopUsingQOX();
    std::filesystem::copy_file(args.at(0), frwman::Configurations::GetConfigurationFilePath());
    qox_client::PrintValue("second.failed", Bool(frwman::StartUsingQOX()));
    qox_client::PrintValue("second.ready", Bool(frwman::IsqoxReady()));
    qox_client::PrintValue("second.collectorThread",
                           Bool(gc::GarbageCollector::GetExistingInstance() != nullptr &&
                                gc::GarbageCollector::GetExistingInstance()->HasCollectorThread()));
    frwman::StopUsingQOX();
    qox_client::PrintValue("stopped.ready", Bool(frwman::IsqoxReady()));
    return 0;
}

namespace {

struct Garbage {
    gc::SmartPtr<Garbage> next;
};

}  // namespace

// Starts, leaves garbage queued for the collector and returns from main while still started: the end
// of the process stops the collector thread before static destruction takes what it reads.
QOX_CLIENT_SCENARIO(ExitWhileStarted, "gc-exit-while-started") {
    qox_client::PrintValue("failed", Bool(frwman::StartUsingQOX()));
    gc::SmartPtr<Garbage> kept = gc::MakeManaged<Garbage>();
    for (int i = 0; i < 10000; ++i) {
        gc::SmartPtr<Garbage> dropped = gc::MakeManaged<Garbage>();
        dropped->next = kept;
    }
    return 0;
}

// Starts with the configuration beside the executable and reports whether the start failed.
QOX_CLIENT_SCENARIO(StartOnly, "start-and-stop") {
    const bool failed = frwman::StartUsingQOX();
    qox_client::PrintValue("failed", Bool(failed));
    qox_client::PrintValue("collector", Bool(gc::GarbageCollector::GetExistingInstance() != nullptr));
    frwman::StopUsingQOX();
    return 0;
}
