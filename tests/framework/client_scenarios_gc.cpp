// Scenarios of the framework lifecycle and the collector in a real process.
#include <filesystem>

#include "frwman.h"
#include "frwman_config.h"
#include "gc_internal.h"
#include "qox_client.h"

namespace {

const char* Bool(bool value) {
    return value ? "true" : "false";
}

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
