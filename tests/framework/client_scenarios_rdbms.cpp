// Client scenarios of the optional libraries and the SQLite layer: the cases that need a process of
// their own, because the libraries are loaded once per process (the library choice through
// QOX_SQLITE_LIBRARY / QOX_OPENCL_LIBRARY, a library that is missing at first).
//
// Whenever a scenario checks the thread's pending exceptions it prints "section=<name>",
// "<name>.pending=<n>" and the pending exceptions, oldest first (PrintException blocks); besides, a
// few "<key>=<value>" lines.
#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "frwman.h"
#include "frwman_dependencies.h"
#include "qox_client.h"
#include "rdbms.h"
#include "rdbms_internal.h"

namespace {

using qox_client::PrintAndDropPending;

// Whether a library whose file name contains `part` is mapped into this process.
bool IsMapped(const char* part) {
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find(part) != std::string::npos;
}

void PrintMapped() {
    qox_client::PrintValue("mapped.sqlite", IsMapped("libsqlite3") ? "1" : "0");
    qox_client::PrintValue("mapped.opencl", IsMapped("libOpenCL") ? "1" : "0");
    qox_client::PrintValue("mapped.stub", IsMapped("sqlite_stub") ? "1" : "0");
}

// The stub's count of forwarded calls (see the stub libraries of the tests); -1 without a stub.
int StubCalls() {
    const char* path = std::getenv("QOX_SQLITE_LIBRARY");
    void* stub = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
    if (stub == nullptr) {
        return -1;
    }
    auto* count = reinterpret_cast<int (*)()>(dlsym(stub, "qox_stub_call_count"));
    const int calls = count != nullptr ? count() : -1;
    dlclose(stub);
    return calls;
}

// Starts the framework on the main thread for the scenario's lifetime. `failed` when the start did
// not work (it is already reported); the scenarios then end with exit code 10.
struct StartedFramework {
    bool failed = frwman::StartUsingQOX();
    ~StartedFramework() { frwman::StopUsingQOX(); }
};

}  // namespace

// Args: <database path> <library for the second attempt>. Runs with the environment's
// QOX_SQLITE_LIBRARY naming a missing file: the first open throws; the second, with the library
// named by the second argument, succeeds.
QOX_CLIENT_SCENARIO(RdbmsMissingLibraryThenReal, "rdbms-missing-library-then-real") {
    StartedFramework framework;
    if (framework.failed || args.size() != 2) {
        return 10;
    }
    PrintMapped();
    try {
        rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(args[0].c_str());
        qox_client::PrintValue("first.returned", database != nullptr ? "object" : "null");
        return 11;
    } catch (exceptions::IException* exception) {
        qox_client::PrintValue("first.thrown", "1");
        qox_client::PrintException(exception);
        exception->Release();
    }
    qox_client::PrintValue("created.afterFailure", frwman::Dependencies::IsCreated() ? "1" : "0");
    PrintAndDropPending("first");

    setenv("QOX_SQLITE_LIBRARY", args[1].c_str(), 1);
    rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(args[0].c_str());
    qox_client::PrintValue("second.returned", database != nullptr ? "object" : "null");
    PrintAndDropPending("second");
    if (database != nullptr) {
        base::DeleteXPObject(database);
    }
    PrintMapped();
    return 0;
}

// Args: <database path>. Runs with the partial stub: a statement prepares, but binding an integer
// and stepping need entry points that the stub lacks.
QOX_CLIENT_SCENARIO(RdbmsMissingEntryPoint, "rdbms-missing-entry-point") {
    StartedFramework framework;
    if (framework.failed || args.size() != 1) {
        return 10;
    }
    rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(args[0].c_str());
    rdbms::IStatement* statement = database != nullptr ? database->CreateStatement("SELECT :v AS a") : nullptr;
    qox_client::PrintValue("statement", statement != nullptr ? "object" : "null");
    PrintAndDropPending("open");
    if (statement == nullptr) {
        return 11;
    }

    int before = StubCalls();
    statement->Bind(":v", 5LL);
    // Only sqlite3_bind_parameter_index reached the library; after the failed lookup nothing did.
    qox_client::PrintValue("bind.calls", std::to_string(StubCalls() - before));
    PrintAndDropPending("bind");

    before = StubCalls();
    statement->Step();
    statement->Step();
    qox_client::PrintValue("step.calls", std::to_string(StubCalls() - before));
    qox_client::PrintValue("step.stepped", static_cast<rdbms::Statement*>(statement)->IsStepped() ? "1" : "0");
    // A failed lookup is not kept: the second Step looked the name up and recorded it again.
    PrintAndDropPending("step");

    base::DeleteXPObject(statement);
    base::DeleteXPObject(database);
    PrintAndDropPending("release");
    return 0;
}

// Args: <database path> [read]. Runs with a stub that breaks SQLite's contract (see the stub): opens
// the database, prepares a query on it and, with "read", steps it and reads its text and blob,
// printing what each step returned and recorded.
QOX_CLIENT_SCENARIO(RdbmsMisbehavingLibrary, "rdbms-misbehaving-library") {
    StartedFramework framework;
    if (framework.failed || args.empty()) {
        return 10;
    }
    rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(args[0].c_str());
    qox_client::PrintValue("database", database != nullptr ? "object" : "null");
    PrintAndDropPending("open");
    if (database == nullptr) {
        return 0;
    }
    rdbms::IStatement* statement = database->CreateStatement("SELECT 'abc' AS a, x'0102' AS b");
    qox_client::PrintValue("statement", statement != nullptr ? "object" : "null");
    PrintAndDropPending("prepare");
    if (statement != nullptr && args.size() > 1 && args[1] == "read") {
        // A row's text and blob with their sizes (the complete stub can step).
        statement->Step();
        std::size_t length = 7;
        const char* text = rdbms::GetColumnText(*statement, "a", length);
        int nBytes = 7;
        const void* blob = statement->GetColumnValueBlob("b", nBytes);
        qox_client::PrintValue("text", text != nullptr ? "object" : "null");
        qox_client::PrintValue("length", std::to_string(length));
        qox_client::PrintValue("blob", blob != nullptr ? "object" : "null");
        qox_client::PrintValue("nBytes", std::to_string(nBytes));
        PrintAndDropPending("read");
    }
    if (statement != nullptr) {
        base::DeleteXPObject(statement);
    }
    base::DeleteXPObject(database);
    PrintAndDropPending("release");
    return 0;
}

// Args: <path of a database in a missing directory>. Runs with the stub that lacks sqlite3_errstr.
QOX_CLIENT_SCENARIO(RdbmsWithoutErrstr, "rdbms-without-errstr") {
    StartedFramework framework;
    if (framework.failed || args.size() != 1) {
        return 10;
    }
    rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(args[0].c_str());
    qox_client::PrintValue("returned", database != nullptr ? "object" : "null");
    PrintAndDropPending("open");
    return database == nullptr ? 0 : 11;
}

// Args: <database path>. Opens one database and reports which libraries the process then holds
// (the configuration decides about OpenCL). A load failure is printed as the thrown exception.
QOX_CLIENT_SCENARIO(RdbmsOpenAndReportLibraries, "rdbms-open-and-report-libraries") {
    StartedFramework framework;
    if (framework.failed || args.size() != 1) {
        return 10;
    }
    PrintMapped();
    try {
        rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(args[0].c_str());
        qox_client::PrintValue("returned", database != nullptr ? "object" : "null");
        if (database != nullptr) {
            base::DeleteXPObject(database);
        }
        const frwman::Dependencies& dependencies = frwman::Dependencies::GetInstance();
        qox_client::PrintValue("handle.opencl", dependencies.openclDllHandle != nullptr ? "set" : "null");
        qox_client::PrintValue("handle.sqlite", dependencies.sqliteDllHandle != nullptr ? "set" : "null");
    } catch (exceptions::IException* exception) {
        qox_client::PrintValue("thrown", "1");
        qox_client::PrintException(exception);
        exception->Release();
        qox_client::PrintValue("created", frwman::Dependencies::IsCreated() ? "1" : "0");
    }
    PrintAndDropPending("open");
    PrintMapped();
    return 0;
}

// No SQLite or OpenCL operation at all: neither library is loaded during the whole run.
QOX_CLIENT_SCENARIO(RdbmsNoUse, "rdbms-no-use") {
    StartedFramework framework;
    if (framework.failed) {
        return 10;
    }
    PrintMapped();
    return 0;
}
