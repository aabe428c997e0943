// The cost of call-stack tracing, measured on a framework call as a client makes it.
//
// Two carriers, exported virtual calls into libqox64.so that trace (a frame pushed on entry, popped
// on exit):
//
//   GetQuery               rdbms::IStatement::GetQuery: the lightest traced call (one call into
//                          SQLite for the statement's text), where the trace weighs the most
//   GetColumnValueInteger  rdbms::IStatement::GetColumnValueInteger on a stepped statement: a
//                          typical per-row call (column found by name, type checked, value read)
//
// The same source builds two programs:
//
//   rtman_bench [--instructions=<carrier> | benchmark flags]
//
//   rtman_bench           links libqox64.so
//   rtman_bench_untraced  links libqox64_untraced.so: the same objects, except that rdbms.cpp is
//                         compiled with QOX_WITHOUT_CALL_TRACING
//
// so GetQuery runs the same instructions in both but for the trace; bench/run_all.sh divides one by
// the other, in time and, under callgrind, in instructions (--instructions=<carrier>: warm-up calls,
// then kCountedCalls calls with callgrind's collection switched on). Beside them:
//
//   ThreadLocalArray  a push and a pop of a frame on a bare thread-local array, made by two calls
//                     into a small shared library of its own (rtman_bench_floor): what any trace
//                     kept per thread in a shared library costs at the least
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>

#include <qox64/frwman.h>
#include <qox64/rdbms.h>
#include <qox64/rtman.h>

#include "bench_configuration.h"

extern "C" void qox_bench_floor_push(const char* file, unsigned line, const char* function);
extern "C" void qox_bench_floor_pop(int depth);

namespace {

constexpr int kCountedCalls = 1000000;

// The runtime manager reads "<executable>.qox.config".
void WriteConfiguration() {
    qox_bench::WriteConfiguration({.callStackLogInitialCap = 64, .useWinEventLog = true, .application = "rtman-bench"});
}

// The carriers' statement, on an in-memory database, stepped onto its one row.
class Carrier {
public:
    Carrier() {
        m_database = rdbms::CreateDatabaseInstance(":memory:");
        m_statement = m_database != nullptr ? m_database->CreateStatement("SELECT 7 AS id") : nullptr;
        if (m_statement != nullptr) m_statement->Step();
    }
    ~Carrier() {
        if (m_statement != nullptr) m_statement->Release();
        if (m_database != nullptr) m_database->Release();
    }
    Carrier(const Carrier&) = delete;
    Carrier& operator=(const Carrier&) = delete;
    rdbms::IStatement* Statement() const { return m_statement; }

private:
    rdbms::IDatabase* m_database = nullptr;
    rdbms::IStatement* m_statement = nullptr;
};

using Call = void (*)(rdbms::IStatement*);

void CallGetQuery(rdbms::IStatement* statement) { benchmark::DoNotOptimize(statement->GetQuery()); }

void CallGetColumnValueInteger(rdbms::IStatement* statement) {
    benchmark::DoNotOptimize(statement->GetColumnValueInteger("id"));
}

void Measure(benchmark::State& state, Call call) {
    const Carrier carrier;
    rdbms::IStatement* statement = carrier.Statement();
    if (statement == nullptr) {
        state.SkipWithError("no statement");
        return;
    }
    for (auto _ : state) {
        call(statement);
    }
    if (rtman::GetRuntimeManagerInstance()->GetPendingException() != nullptr) {
        state.SkipWithError("a failure was recorded");
    }
}

void GetQuery(benchmark::State& state) { Measure(state, CallGetQuery); }
BENCHMARK(GetQuery);

void GetColumnValueInteger(benchmark::State& state) { Measure(state, CallGetColumnValueInteger); }
BENCHMARK(GetColumnValueInteger);

void ThreadLocalArray(benchmark::State& state) {
    for (auto _ : state) {
        qox_bench_floor_push("rdbms.cpp", __LINE__, "rdbms::Statement::GetQuery");
        benchmark::ClobberMemory();
        qox_bench_floor_pop(0);
    }
}
BENCHMARK(ThreadLocalArray);

int CountInstructions(const char* carrierName) {
    const Call call = std::strcmp(carrierName, "GetQuery") == 0                ? CallGetQuery
                      : std::strcmp(carrierName, "GetColumnValueInteger") == 0 ? CallGetColumnValueInteger
                                                                               : nullptr;
    const Carrier carrier;
    rdbms::IStatement* statement = carrier.Statement();
    if (call == nullptr || statement == nullptr) {
        std::fprintf(stderr, "rtman_bench: no carrier %s (GetQuery, GetColumnValueInteger)\n", carrierName);
        return 1;
    }
    for (int i = 0; i < 1000; ++i) {
        call(statement);
    }
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < kCountedCalls; ++i) {
        call(statement);
    }
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("%d calls counted\n", kCountedCalls);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    WriteConfiguration();
    if (frwman::StartUsingQOX()) {
        std::fprintf(stderr, "rtman_bench: the framework did not start\n");
        return 1;
    }
    int result = 0;
    if (argc == 2 && std::strncmp(argv[1], "--instructions=", 15) == 0) {
        result = CountInstructions(argv[1] + 15);
    } else {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            return 1;
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    frwman::StopUsingQOX();
    return result;
}
