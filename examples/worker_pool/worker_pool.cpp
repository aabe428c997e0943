// A worker pool on qox64. Every worker thread starts the framework for itself, builds a ring of
// collected objects (a cycle that the collector frees once the ring is dropped), stores rows through
// a shared SQLite connection and reads an unknown number of them back with rdbms::StepRow, tracing
// its own calls. Errors of the SQLite layer are recorded on the worker's thread: each worker takes
// its first pending error and hands it to the main thread, which shows one exception.
//
// The configuration is read from "<this executable>.qox.config"; the installed
// share/qox64/example.qox.config is a valid one to copy there.
#include <qox64/qox64.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr char kSourceFile[] = "worker_pool.cpp";
constexpr int kWorkers = 4;
constexpr int kRowsPerWorker = 25;
constexpr int kRingSize = 100;

struct Node {
    int id = 0;
    gc::SmartPtr<Node> next;
};

// What a worker hands back to the main thread, its first error included (the handle owns it, and
// gives it back wherever the result goes).
struct WorkerResult {
    bool started = false;
    long long rowsRead = 0;
    long long sum = 0;
    base::Owned<exceptions::IException> error;
};

rtman::IRuntimeManager& Runtime() { return *rtman::GetRuntimeManagerInstance(); }

bool HasPendingError() { return Runtime().GetPendingException() != nullptr; }

// A ring of kRingSize nodes: no node is ever freed by hand. Once `first` goes out of scope, nothing
// outside the ring reaches it, and the collector frees all of it on its own thread.
void BuildRing() {
    QOX_TRACE_SCOPE(kSourceFile, "pool::BuildRing");
    gc::SmartPtr<Node> first = gc::MakeManaged<Node>();
    gc::SmartPtr<Node> last = first;
    for (int i = 1; i < kRingSize; ++i) {
        last->next = gc::MakeManaged<Node>();
        last = last->next;
        last->id = i;
    }
    last->next = first;
}

void StoreRows(rdbms::IDatabase& database, int worker) {
    QOX_TRACE_SCOPE(kSourceFile, "pool::StoreRows");
    base::Owned<rdbms::IStatement> insert(
        database.CreateStatement("INSERT INTO items (worker, value) VALUES (:worker, :value)"));
    if (!insert) return;  // the reason is pending on this thread
    for (int value = 1; value <= kRowsPerWorker && !HasPendingError(); ++value) {
        insert->Bind(":worker", worker);
        insert->Bind(":value", value);
        insert->Step();
        insert->Reset();
    }
}

void ReadRows(rdbms::IDatabase& database, int worker, WorkerResult& result) {
    QOX_TRACE_SCOPE(kSourceFile, "pool::ReadRows");
    base::Owned<rdbms::IStatement> select(database.CreateStatement("SELECT value FROM items WHERE worker = :worker"));
    if (!select) return;
    select->Bind(":worker", worker);
    // StepRow says whether a row is ready; false at the end, or when the step failed (pending error).
    while (rdbms::StepRow(*select)) {
        result.sum += select->GetColumnValueInteger("value");
        ++result.rowsRead;
    }
    if (worker == 0) {
        // On purpose: a column that the query does not have. The error is recorded, not thrown.
        select->Reset();
        if (rdbms::StepRow(*select)) (void)select->GetColumnValueInteger("price");
    }
}

void Work(rdbms::IDatabase* database, int worker, WorkerResult& result) {
    if (frwman::StartUsingQOX()) return;  // true: start-up failed, and the failure has been shown
    result.started = true;
    BuildRing();
    StoreRows(*database, worker);
    ReadRows(*database, worker, result);
    // The oldest pending error, now ours; newer ones are released. Without this, StopUsingQOX would
    // release it unseen.
    result.error.reset(Runtime().TakePendingException());
    frwman::StopUsingQOX();
}

}  // namespace

int main() {
    if (frwman::StartUsingQOX()) return 1;
    int exitCode = 0;

    char pattern[] = "/tmp/qox-pool-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        frwman::StopUsingQOX();
        return 1;
    }
    const std::string directory = pattern;
    // One connection for the whole pool: it is opened in SQLite's serialized mode, so its statements
    // may run on several threads (each statement on one thread at a time).
    base::Owned<rdbms::IDatabase> database(rdbms::CreateDatabaseInstance((directory + "/items.db").c_str()));
    if (database) {
        base::Owned<rdbms::IStatement> create(
            database->CreateStatement("CREATE TABLE items (worker INTEGER, value INTEGER)"));
        if (create) create->Step();
    }
    if (base::Owned<exceptions::IException> error{Runtime().TakePendingException()}) {
        error->Show();
        database.reset();
        std::filesystem::remove_all(directory);
        frwman::StopUsingQOX();
        return 1;
    }

    std::vector<WorkerResult> results(kWorkers);
    std::vector<std::thread> pool;
    for (int worker = 0; worker < kWorkers; ++worker) {
        pool.emplace_back(Work, database.get(), worker, std::ref(results[worker]));
    }
    for (std::thread& thread : pool)
        thread.join();

    const long long expectedSum = static_cast<long long>(kRowsPerWorker) * (kRowsPerWorker + 1) / 2;
    base::Owned<exceptions::IException> shown;
    for (int worker = 0; worker < kWorkers; ++worker) {
        WorkerResult& result = results[worker];
        std::printf("worker %d: %lld rows, sum %lld%s\n", worker, result.rowsRead, result.sum,
                    result.error ? ", with an error" : "");
        if (!result.started || result.rowsRead != kRowsPerWorker || result.sum != expectedSum) exitCode = 1;
        if (result.error && !shown) shown = std::move(result.error);  // the first one is shown below
    }
    results.clear();  // the other errors go back to the library here
    std::fflush(stdout);
    // An exception created on a worker may be shown and released on any thread.
    if (!shown) {
        std::printf("expected one error from worker 0, got none\n");
        exitCode = 1;
    } else {
        shown->Show();
    }

    shown.reset();
    database.reset();  // the connection closes here, before its file goes
    std::filesystem::remove_all(directory);
    frwman::StopUsingQOX();
    return exitCode;
}
