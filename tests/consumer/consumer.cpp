// A client built against the installed packages, as the README shows one: it must compile, link
// and run with nothing from the source tree, with warnings as errors. It also writes what a new user
// writes first and what used to fail: binds of an int, a size_t, a bool and a std::string (ambiguous
// or unmatched against the four virtual binds), objects held in base::Owned instead of released by
// hand on every way out, a raise that names its own place, and a caught exception's cause.
#include <qox64/exceptions.h>
#include <qox64/frwman.h>
#include <qox64/gc_ptr.h>
#include <qox64/owned.h>
#include <qox64/rdbms.h>
#include <qox64/rtman.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

struct Node {
    gc::SmartPtr<Node> next;
};

namespace {

// The database round trip; false (with the reason printed) when something failed.
bool StoreAndRead(const std::string& directory) {
    base::Owned<rdbms::IDatabase> database(rdbms::CreateDatabaseInstance((directory + "/consumer.db").c_str()));
    if (!database) return false;
    base::Owned<rdbms::IStatement> create(
        database->CreateStatement("CREATE TABLE t (n INTEGER, size INTEGER, flag INTEGER, name TEXT)"));
    if (!create) return false;
    create->Step();
    base::Owned<rdbms::IStatement> insert(database->CreateStatement("INSERT INTO t VALUES (:n, :size, :flag, :name)"));
    if (!insert) return false;  // database and create go back here
    const std::size_t size = sizeof(Node);
    const std::string name = "consumer";
    insert->Bind(":n", 5);
    insert->Bind(":size", size);
    insert->Bind(":flag", true);
    insert->Bind(":name", name);
    insert->Step();
    base::Owned<rdbms::IStatement> select(database->CreateStatement("SELECT n, size, flag, name FROM t"));
    if (!select || !rdbms::StepRow(*select)) return false;
    return select->GetColumnValueInteger("n") == 5 &&
           select->GetColumnValueInteger("size") == static_cast<long long>(size) &&
           select->GetColumnValueInteger("flag") == 1 &&
           std::strcmp(select->GetColumnValueText("name"), "consumer") == 0;
}

[[noreturn]] void Open() {
    exceptions::IException* cause = exceptions::CreateHere(exceptions::Error, "the store is offline", "consumer::Open");
    exceptions::RaiseHere(exceptions::CriticalError, "could not open", "consumer::Open", nullptr, cause);
}

}  // namespace

int main() {
    if (frwman::StartUsingQOX()) {
        return 1;
    }
    {
        gc::SmartPtr<Node> a = gc::MakeManaged<Node>();
        a->next = gc::MakeManaged<Node>();
        a->next->next = a;
    }
    const bool ready = frwman::IsqoxReady();

    char pattern[] = "/tmp/qox-consumer-XXXXXX";
    const bool haveDirectory = ::mkdtemp(pattern) != nullptr;
    const bool stored = haveDirectory && StoreAndRead(pattern);
    if (haveDirectory) {
        ::unlink((std::string(pattern) + "/consumer.db").c_str());
        ::rmdir(pattern);
    }
    if (base::Owned<exceptions::IException> pending{rtman::GetRuntimeManagerInstance()->TakePendingException()}) {
        pending->Show();
    }

    bool raised = false;
    try {
        Open();
    } catch (exceptions::IException* caught) {
        base::Owned<exceptions::IException> error(caught);
        const exceptions::IException* cause = exceptions::GetInnerException(error.get());
        raised = std::strcmp(error->GetSourceFile(), "consumer.cpp") == 0 && error->GetLine() != 0 &&
                 cause != nullptr && std::strcmp(cause->GetWhat(), "the store is offline") == 0;
    }

    frwman::StopUsingQOX();
    std::printf(
        "qox64 consumer: started, built a cycle, stored and read a row (%s), raised with its place (%s), "
        "stopped (ready while started: %s)\n",
        stored ? "yes" : "no", raised ? "yes" : "no", ready ? "yes" : "no");
    return ready && stored && raised && !frwman::IsqoxReady() ? 0 : 1;
}
