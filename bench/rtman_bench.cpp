// The cost of call-stack tracing, measured on a framework call as a client makes it.
//
// The carrier is rdbms::IStatement::GetQuery: an exported virtual call into libqox64.so that traces
// (a frame pushed on entry, popped on exit) and does little else (one call into SQLite for the
// statement's text), so the trace weighs as much as it can in any framework call. The same source
// builds two programs:
//
//   rtman_bench           links libqox64.so
//   rtman_bench_untraced  links libqox64_untraced.so: the same objects, except that rdbms.cpp is
//                         compiled with QOX_WITHOUT_CALL_TRACING
//
// so GetQuery runs the same instructions in both but for the trace; bench/run_all.sh divides one by
// the other. Beside them:
//
//   ThreadLocalArray  a push and a pop of a frame on a bare thread-local array, made by two calls
//                     into a small shared library of its own (rtman_bench_floor): what any trace
//                     kept per thread in a shared library costs at the least
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <qox64/frwman.h>
#include <qox64/rdbms.h>
#include <qox64/rtman.h>

extern "C" void qox_bench_floor_push(const char* file, unsigned line, const char* function);
extern "C" void qox_bench_floor_pop(int depth);

namespace {

// The runtime manager reads "<executable>.qox.config".
void WriteConfiguration() {
    const std::string path = std::filesystem::read_symlink("/proc/self/exe").string() + ".qox.config";
    std::ofstream(path) << R"(<root><framework>
<exceptions><reportToConsole type="boolean">true</reportToConsole></exceptions>
<gc><gcSleepTimeoutMilisecs type="integer">50</gcSleepTimeoutMilisecs><memBlockMemPoolInitSize type="integer">64</memBlockMemPoolInitSize><memBlockMemPoolGrowingFactor type="float">1.5</memBlockMemPoolGrowingFactor><sptrObjectsHashTableQtBucketsMagnitude type="integer">4</sptrObjectsHashTableQtBucketsMagnitude></gc>
<opencl><maxSourceCodeLineLength type="integer">1024</maxSourceCodeLineLength><maxBuildLogSize type="integer">65536</maxBuildLogSize><useOpenCL type="boolean">false</useOpenCL></opencl>
<rtman><clientApplicationName type="string">rtman-bench</clientApplicationName><logVerboseRunTimeInfo type="boolean">false</logVerboseRunTimeInfo><callStackLogInitialCap type="integer">64</callStackLogInitialCap><recordErrorLog type="boolean">false</recordErrorLog><asyncLogRecording type="boolean">false</asyncLogRecording><useWinEventLog type="boolean">true</useWinEventLog></rtman>
</framework></root>
)";
}

void GetQuery(benchmark::State& state) {
    rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(":memory:");
    rdbms::IStatement* statement = database != nullptr ? database->CreateStatement("SELECT 1") : nullptr;
    if (statement == nullptr) {
        state.SkipWithError("no statement");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(statement->GetQuery());
    }
    statement->Release();
    database->Release();
    if (rtman::GetRuntimeManagerInstance()->GetPendingException() != nullptr) {
        state.SkipWithError("a failure was recorded");
    }
}
BENCHMARK(GetQuery);

void ThreadLocalArray(benchmark::State& state) {
    for (auto _ : state) {
        qox_bench_floor_push("rdbms.cpp", __LINE__, "rdbms::Statement::GetQuery");
        benchmark::ClobberMemory();
        qox_bench_floor_pop(0);
    }
}
BENCHMARK(ThreadLocalArray);

}  // namespace

int main(int argc, char** argv) {
    WriteConfiguration();
    if (frwman::StartUsingQOX()) {
        std::fprintf(stderr, "rtman_bench: the framework did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    frwman::StopUsingQOX();
    return 0;
}
