// The SQLite layer against the raw SQLite C API and SQLiteCpp, side by side: 100,000 rows inserted
// with three bound parameters inside one transaction, then read back by column name. The raw C API
// runs twice: with parameter and column indices resolved once ("raw"), and doing by name on every row
// what the layers do ("raw-by-name"). All run the same SQLite library (this program links it; qox64
// finds the same module when it loads it).
//
//   rdbms_bench [benchmark flags]      time, with Google Benchmark
//   rdbms_bench --once=<raw|raw-by-name|qox|sqlitecpp>
//                                      one warm-up round, then one round with callgrind's
//                                      collection switched on (see callgrind_rdbms.sh)
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <qox64/exceptions.h>
#include <qox64/frwman.h>
#include <qox64/rdbms.h>
#include <qox64/rtman.h>

#include "bench_configuration.h"

namespace {

// Number of rows each round writes and reads. RoundQox also relies on it to know when to stop
// reading.
constexpr int kRows = 100000;
constexpr const char* kCreate = "CREATE TABLE t (id INTEGER, value REAL, name TEXT)";
// The colon is part of each parameter's name, so every lookup by name has to pass ":id", not "id".
constexpr const char* kInsert = "INSERT INTO t VALUES (:id, :value, :name)";
constexpr const char* kSelect = "SELECT id, value, name FROM t";
// The same settings for every contender, so that the figures compare the layers and not the disk.
constexpr const char* kPragmas[] = {"PRAGMA synchronous = OFF", "PRAGMA journal_mode = MEMORY"};

// The strings are built on the first call and kept until exit. Measure and RunOnce call Expected()
// before their measured part, so building them is never charged to a contender.
const std::vector<std::string>& Names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> result;
        result.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            result.push_back("row number " + std::to_string(i));
        }
        return result;
    }();
    return names;
}

// Multiples of 0.5 are exact in a double, and the whole sum stays far below 2^53, so the rounds'
// results can be compared with == whatever order the terms are added in.
double Value(int i) { return i * 0.5; }

// What a round reads back; every contender must produce the same.
double Expected() {
    double sum = 0;
    for (int i = 0; i < kRows; ++i) {
        // Row 10, for example, adds 10 + 5.0 + 13, the last being the length of "row number 10".
        sum += i + Value(i) + static_cast<double>(Names()[i].size());
    }
    return sum;
}

std::string DatabasePath() {
    static const std::string directory = [] {
        // mkdtemp overwrites the X characters in place, so this must be a writable array. The
        // static runs it once, and every later call returns the same path.
        char pattern[] = "/tmp/qox-rdbms-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return std::string(pattern);
    }();
    return directory + "/bench.db";
}

// Each round needs this after the previous one: kCreate has no IF NOT EXISTS and would fail on a
// table left behind. A file that is already gone is not an error.
void RemoveDatabase() { std::filesystem::remove(DatabasePath()); }

// Throws instead of exiting, so that main can still delete the directory and stop the framework.
void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// ---- raw C API: parameter and column indices resolved once, as a C programmer would ----

void RawExec(sqlite3* db, const char* sql) {
    Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
}

// Opens the database as the layers do and creates the table.
sqlite3* RawOpen() {
    sqlite3* db = nullptr;
    Check(sqlite3_open_v2(DatabasePath().c_str(), &db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK,
          "open");
    sqlite3_extended_result_codes(db, 1);
    for (const char* pragma : kPragmas) {
        RawExec(db, pragma);
    }
    RawExec(db, kCreate);
    return db;
}

double RoundRaw() {
    sqlite3* db = RawOpen();
    // Without an explicit transaction every insert would commit on its own, and the commits would
    // swamp the cost of the layers.
    RawExec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) == SQLITE_OK, "prepare insert");
    // Parameter indices count from 1 and 0 means not found; for kInsert the three lookups give 1,
    // 2 and 3.
    const int id = sqlite3_bind_parameter_index(insert, ":id");
    const int value = sqlite3_bind_parameter_index(insert, ":value");
    const int name = sqlite3_bind_parameter_index(insert, ":name");
    for (int i = 0; i < kRows; ++i) {
        sqlite3_bind_int64(insert, id, i);
        sqlite3_bind_double(insert, value, Value(i));
        // A length of -1 means up to the terminator. SQLITE_TRANSIENT makes SQLite copy the text
        // during the call, so that copy is part of the figure.
        sqlite3_bind_text(insert, name, Names()[i].c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(insert) == SQLITE_DONE, "step insert");
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // must come before the next row's binds.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    RawExec(db, "COMMIT");

    sqlite3_stmt* select = nullptr;
    Check(sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr) == SQLITE_OK, "prepare select");
    // columns[w] becomes the result position of wanted[w]. Unlike parameters, columns count from
    // 0, so kSelect gives 0, 1 and 2.
    int columns[3] = {-1, -1, -1};
    const char* wanted[3] = {"id", "value", "name"};
    for (int c = 0; c < sqlite3_column_count(select); ++c) {
        for (int w = 0; w < 3; ++w) {
            if (std::strcmp(sqlite3_column_name(select, c), wanted[w]) == 0) {
                columns[w] = c;
            }
        }
    }
    double sum = 0;
    // An error ends the loop just as the last row does; the rows missed then show up as a wrong
    // sum in the caller.
    while (sqlite3_step(select) == SQLITE_ROW) {
        sum += static_cast<double>(sqlite3_column_int64(select, columns[0]));
        sum += sqlite3_column_double(select, columns[1]);
        sum += static_cast<double>(std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(select, columns[2]))));
    }
    // Statements must be finalized before sqlite3_close, which otherwise refuses to close the
    // connection.
    sqlite3_finalize(select);
    sqlite3_close(db);
    return sum;
}

// ---- raw C API doing the named work of the layers on every row: a parameter index per bind, a
// column lookup by name per read ----

int RawColumnIndex(sqlite3_stmt* statement, const char* name) {
    // Linear search in which the first match wins; -1 means no such column. With kSelect, "id"
    // takes one comparison, "value" two and "name" three, so a row read by name costs six.
    const int count = sqlite3_column_count(statement);
    for (int c = 0; c < count; ++c) {
        if (std::strcmp(sqlite3_column_name(statement, c), name) == 0) {
            return c;
        }
    }
    return -1;
}

double RoundRawByName() {
    sqlite3* db = RawOpen();
    RawExec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) == SQLITE_OK, "prepare insert");
    for (int i = 0; i < kRows; ++i) {
        // Apart from these lookups the loop is the one in RoundRaw, so the difference between the
        // two figures is the price of 300,000 parameter and 300,000 column lookups by name.
        sqlite3_bind_int64(insert, sqlite3_bind_parameter_index(insert, ":id"), i);
        sqlite3_bind_double(insert, sqlite3_bind_parameter_index(insert, ":value"), Value(i));
        sqlite3_bind_text(insert, sqlite3_bind_parameter_index(insert, ":name"), Names()[i].c_str(), -1,
                          SQLITE_TRANSIENT);
        Check(sqlite3_step(insert) == SQLITE_DONE, "step insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    RawExec(db, "COMMIT");

    sqlite3_stmt* select = nullptr;
    Check(sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr) == SQLITE_OK, "prepare select");
    double sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        sum += static_cast<double>(sqlite3_column_int64(select, RawColumnIndex(select, "id")));
        sum += sqlite3_column_double(select, RawColumnIndex(select, "value"));
        sum += static_cast<double>(
            std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(select, RawColumnIndex(select, "name")))));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return sum;
}

// ---- this layer ----

void QoxExec(rdbms::IDatabase* db, const char* sql) {
    rdbms::IStatement* statement = db->CreateStatement(sql);
    Check(statement != nullptr, sql);
    // The outcome of the step is not examined here; RoundQox looks for a recorded failure once, at
    // its end.
    statement->Step();
    statement->Release();
}

double RoundQox() {
    rdbms::IDatabase* db = rdbms::CreateDatabaseInstance(DatabasePath().c_str());
    Check(db != nullptr, "open");
    for (const char* pragma : kPragmas) {
        QoxExec(db, pragma);
    }
    QoxExec(db, kCreate);
    QoxExec(db, "BEGIN");
    rdbms::IStatement* insert = db->CreateStatement(kInsert);
    Check(insert != nullptr, "prepare insert");
    for (int i = 0; i < kRows; ++i) {
        insert->Bind(":id", static_cast<long long>(i));
        insert->Bind(":value", Value(i));
        insert->Bind(":name", Names()[i].c_str());
        insert->Step();
        insert->Reset();
    }
    insert->Release();
    QoxExec(db, "COMMIT");

    // Step does not tell a row from the end: the reader knows how many rows there are.
    rdbms::IStatement* select = db->CreateStatement(kSelect);
    Check(select != nullptr, "prepare select");
    double sum = 0;
    for (int i = 0; i < kRows; ++i) {
        select->Step();
        sum += static_cast<double>(select->GetColumnValueInteger("id"));
        sum += select->GetColumnValueFloat("value");
        sum += static_cast<double>(std::strlen(select->GetColumnValueText("name")));
    }
    select->Release();
    db->Release();
    // The calls above are not checked one by one, which keeps checks out of the loops. A failure
    // recorded on the way makes the round throw here, even if the sum came out right.
    Check(rtman::GetRuntimeManagerInstance()->GetPendingException() == nullptr, "a failure was recorded");
    return sum;
}

// ---- SQLiteCpp ----

double RoundSQLiteCpp() {
    // Declared first and therefore destroyed last, after the statements that use it.
    SQLite::Database db(DatabasePath(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    for (const char* pragma : kPragmas) {
        db.exec(pragma);
    }
    db.exec(kCreate);
    {
        // The inner block ends the insert statement and the transaction before the select is
        // prepared. If an insert throws, the transaction's destructor rolls back.
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db, kInsert);
        for (int i = 0; i < kRows; ++i) {
            insert.bind(":id", static_cast<int64_t>(i));
            insert.bind(":value", Value(i));
            insert.bind(":name", Names()[i].c_str());
            insert.exec();
            insert.reset();
        }
        transaction.commit();
    }
    SQLite::Statement select(db, kSelect);
    double sum = 0;
    while (select.executeStep()) {
        sum += static_cast<double>(select.getColumn("id").getInt64());
        sum += select.getColumn("value").getDouble();
        sum += static_cast<double>(std::strlen(select.getColumn("name").getText()));
    }
    return sum;
}

using Round = double (*)();

// The clock covers a whole round: opening, creating the table, inserting, reading and closing.
// Checking the sum and deleting the file happen while it is paused.
void Measure(benchmark::State& state, Round round) {
    const double expected = Expected();
    for (auto _ : state) {
        const double sum = round();
        benchmark::DoNotOptimize(sum);
        state.PauseTiming();
        Check(sum == expected, "wrong sum");
        RemoveDatabase();
        state.ResumeTiming();
    }
    // One item is a row both written and read back, so a round of 100 ms would show as a million
    // items per second.
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawC(benchmark::State& state) { Measure(state, RoundRaw); }
void BM_RawCByName(benchmark::State& state) { Measure(state, RoundRawByName); }
void BM_Qox(benchmark::State& state) { Measure(state, RoundQox); }
void BM_SQLiteCpp(benchmark::State& state) { Measure(state, RoundSQLiteCpp); }

BENCHMARK(BM_RawC)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteCpp)->Unit(benchmark::kMillisecond);

// The framework reads "<executable>.qox.config"; a benchmark brings its own.
void WriteConfiguration() {
    // An existing configuration is left alone, so settings edited by hand survive the next run.
    if (std::filesystem::exists(qox_bench::ConfigurationPath())) {
        return;
    }
    qox_bench::WriteConfiguration({.errorLogPath = "/tmp/rdbms-bench.log", .application = "rdbms-bench"});
}

// Returns 2 for an unknown name and 0 on success; a wrong sum throws and becomes exit code 1 in
// main.
int RunOnce(const std::string& which) {
    const Round round = which == "raw"           ? RoundRaw
                        : which == "raw-by-name" ? RoundRawByName
                        : which == "qox"         ? RoundQox
                        : which == "sqlitecpp"   ? RoundSQLiteCpp
                                                 : nullptr;
    if (round == nullptr) {
        std::fprintf(stderr, "unknown contender %s (raw, raw-by-name, qox, sqlitecpp)\n", which.c_str());
        return 2;
    }
    const double expected = Expected();
    Check(round() == expected, "wrong sum");  // warm-up: first lookups, first open, page cache
    RemoveDatabase();
    // The macro flips the collection state instead of setting it, so the run must start with
    // collection off and the two calls must stay paired around round() alone. Outside Valgrind it
    // has no effect.
    CALLGRIND_TOGGLE_COLLECT;
    const double sum = round();
    CALLGRIND_TOGGLE_COLLECT;
    RemoveDatabase();
    Check(sum == expected, "wrong sum");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    WriteConfiguration();
    // A true result means the start failed. The configuration has to be written before this call.
    if (frwman::StartUsingQOX()) {
        return 1;
    }
    int result = 0;
    try {
        // "--once=" is 7 characters long, so "--once=qox" passes "qox" on. With any further
        // argument the command line goes to Google Benchmark instead.
        if (argc == 2 && std::strncmp(argv[1], "--once=", 7) == 0) {
            result = RunOnce(argv[1] + 7);
        } else {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rdbms_bench: %s\n", error.what());
        result = 1;
    }
    // Reached after a caught exception too, so a database left by a failed round goes with its
    // directory. If no round ran, DatabasePath() creates the directory here just for it to be
    // removed.
    std::filesystem::remove_all(std::filesystem::path(DatabasePath()).parent_path());
    frwman::StopUsingQOX();
    return result;
}
