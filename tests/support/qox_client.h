// The test client program: one executable, many scenarios. Tests copy it into a temporary directory
// beside a configuration file they write ("qox_client.qox.config"), run `qox_client <scenario> [args]`
// and check its exit code, its output and the files it leaves.
//
// Each module adds its scenarios in a file of its own beside its tests (tests/framework/
// client_scenarios_<module>.cpp, added to the qox_client target with target_sources) with
// QOX_CLIENT_SCENARIO; nothing else needs editing.
//
// Exit codes: 0 success; 2 usage error (unknown scenario); 3 a framework exception left the scenario
// (its chain is printed with PrintException); 4 a standard exception left it (printed as
// "std.what=<text>"); others as the scenario chooses. Abnormal ends (abort) show as a signal.
#pragma once

#include <string>
#include <vector>

#include "exceptions.h"

namespace qox_client {

// args: the command-line arguments after the scenario name.
using Scenario = int (*)(const std::vector<std::string>& args);

// Registers a scenario under name (at static initialisation); returns true.
bool RegisterScenario(const char* name, Scenario scenario);

// Writes the exception and its chain to stdout as "exception.<field>=<value>" lines, one block per
// exception ("exception.begin" ... ), with line feeds and backslashes escaped ("\n", "\\").
// qox_test::ParseExceptions reads them back.
void PrintException(exceptions::IException* exception);

// Writes "<key>=<value>" on stdout, value escaped as PrintException does.
void PrintValue(const std::string& key, const std::string& value);

// Writes "section=<section>", "<section>.pending=<n>" and the calling thread's pending exceptions,
// oldest first, then releases them.
void PrintAndDropPending(const std::string& section);

}  // namespace qox_client

#define QOX_CLIENT_SCENARIO_CONCAT2(a, b) a##b
#define QOX_CLIENT_SCENARIO_CONCAT(a, b) QOX_CLIENT_SCENARIO_CONCAT2(a, b)

// QOX_CLIENT_SCENARIO(ConfigDump, "config-dump") { ...; return 0; }  (the body sees `args`)
#define QOX_CLIENT_SCENARIO(identifier, name)                                                           \
    static int QOX_CLIENT_SCENARIO_CONCAT(Scenario_, identifier)(const std::vector<std::string>& args); \
    [[maybe_unused]] static const bool QOX_CLIENT_SCENARIO_CONCAT(registered_, identifier) =            \
        ::qox_client::RegisterScenario(name, &QOX_CLIENT_SCENARIO_CONCAT(Scenario_, identifier));       \
    static int QOX_CLIENT_SCENARIO_CONCAT(Scenario_, identifier)([[maybe_unused]] const std::vector<std::string>& args)
