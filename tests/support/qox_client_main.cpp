// Entry point of the test client: runs the scenario named on the command line.
#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <typeinfo>

#include "exceptions_internal.h"
#include "qox_client.h"
#include "rtman.h"
#include "thread_state.h"

namespace qox_client {

namespace {

// A function-local static is built on first use, so scenarios can register during static
// initialisation whichever source file is initialised first.
std::map<std::string, Scenario>& Registry() {
    static std::map<std::string, Scenario> registry;
    return registry;
}

std::string Escape(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        // Backslashes are escaped as well as line feeds; otherwise a literal backslash followed by
        // n would read back as a line feed.
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

bool RegisterScenario(const char* name, Scenario scenario) {
    // A name registered twice keeps the later scenario.
    Registry()[name] = scenario;
    return true;
}

void PrintValue(const std::string& key, const std::string& value) {
    // The line goes out with its explicit length, so a NUL inside the value does not cut it short.
    // The flush keeps it from being lost in the buffer if the scenario aborts later.
    std::string line = key + "=" + Escape(value) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Walks from the given exception inwards and prints nothing for null. It releases nothing, so the
// caller still has to. The begin line must come first in each block, because ParseExceptions
// starts a new entry on it.
void PrintException(exceptions::IException* exception) {
    for (exceptions::IException* current = exception; current != nullptr;
         current = exceptions::GetInnerException(current)) {
        PrintValue("exception.begin", "");
        PrintValue("exception.priority", std::to_string(static_cast<int>(current->GetPriority())));
        PrintValue("exception.what", current->GetWhat());
        PrintValue("exception.location", current->GetLocation());
        PrintValue("exception.file", current->GetSourceFile());
        PrintValue("exception.line", std::to_string(current->GetLine()));
        PrintValue("exception.details", current->GetDetails());
        PrintValue("exception.callStack", current->GetCallStack());
        PrintValue("exception.threadId", std::to_string(current->GetThreadId()));
        PrintValue("exception.timeText", current->GetTimeText());
    }
}

void PrintAndDropPending(const std::string& section) {
    // May be null, which counts as no pending exceptions.
    const auto* pending = frwman::tlsPendingExceptions;
    PrintValue("section", section);
    PrintValue(section + ".pending", std::to_string(pending != nullptr ? pending->size() : 0));
    if (pending != nullptr) {
        for (exceptions::IException* exception : *pending) {
            PrintException(exception);
        }
    }
    if (exceptions::IException* first = rtman::GetRuntimeManagerInstance()->TakePendingException()) {
        first->Release();
    }
}

}  // namespace qox_client

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <scenario> [arguments...]\n", argv[0]);
        return 2;
    }
    // Already filled by the static initialisers when main starts. The map is sorted, so the usage
    // error lists the names in alphabetical order.
    auto& registry = qox_client::Registry();
    auto it = registry.find(argv[1]);
    if (it == registry.end()) {
        std::fprintf(stderr, "qox_client: unknown scenario \"%s\"; known:", argv[1]);
        for (const auto& entry : registry) {
            std::fprintf(stderr, " %s", entry.first.c_str());
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    // argc is at least 2 here, so with a scenario name alone the range is empty.
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
        return it->second(args);
    } catch (exceptions::IException* exception) {
        // Caught as a pointer, which the handler for std::exception would not match. The chain is
        // printed before the release, while the exception is still held.
        qox_client::PrintException(exception);
        exception->Release();
        return 3;
    } catch (const std::exception& error) {
        // typeid names depend on the compiler, so these two types get fixed names that tests can
        // compare. Types derived from them match too.
        const char* type = dynamic_cast<const std::invalid_argument*>(&error) != nullptr ? "invalid_argument"
                           : dynamic_cast<const std::out_of_range*>(&error) != nullptr   ? "out_of_range"
                                                                                         : typeid(error).name();
        qox_client::PrintValue("std.type", type);
        qox_client::PrintValue("std.what", error.what());
        return 4;
    }
}
