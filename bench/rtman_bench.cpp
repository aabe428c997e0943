// The cost of call-stack tracing and of creating exceptions.
//
//   TracedCall            a CallStackGuard push and pop through the runtime manager, as framework
//                         code traces each operation
//   FloorTwoLibraryCalls  two empty calls into a shared library: the least any traced call can cost
//   ThreadLocalArray      a bare push and pop on a trivially constructible thread-local array
//   ExceptionCreateRelease  CreateException + Release on a registered thread with 5 frames traced
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "exceptions_internal.h"
#include "rtman_internal.h"
#include "thread_state.h"

extern "C" void qox_bench_floor_enter(const char* file, unsigned line, const char* function);
extern "C" void qox_bench_floor_leave(int depth);

namespace {

constexpr const char kSourceFile[] = "rtman_bench.cpp";

// The runtime manager reads "<executable>.qox.config".
void WriteConfiguration() {
    std::string path = std::filesystem::read_symlink("/proc/self/exe").string() + ".qox.config";
    std::ofstream(path) << R"(<root><framework>
  <exceptions><reportToConsole type="boolean">true</reportToConsole></exceptions>
  <gc>
    <gcSleepTimeoutMilisecs type="integer">50</gcSleepTimeoutMilisecs>
    <memBlockMemPoolInitSize type="integer">64</memBlockMemPoolInitSize>
    <memBlockMemPoolGrowingFactor type="float">1.5</memBlockMemPoolGrowingFactor>
    <sptrObjectsHashTableQtBucketsMagnitude type="integer">4</sptrObjectsHashTableQtBucketsMagnitude>
  </gc>
  <opencl>
    <maxSourceCodeLineLength type="integer">1024</maxSourceCodeLineLength>
    <maxBuildLogSize type="integer">65536</maxBuildLogSize>
    <useOpenCL type="boolean">false</useOpenCL>
  </opencl>
  <rtman>
    <clientApplicationName type="string">qox-bench</clientApplicationName>
    <logVerboseRunTimeInfo type="boolean">false</logVerboseRunTimeInfo>
    <callStackLogInitialCap type="integer">64</callStackLogInitialCap>
    <recordErrorLog type="boolean">false</recordErrorLog>
    <asyncLogRecording type="boolean">false</asyncLogRecording>
    <useWinEventLog type="boolean">true</useWinEventLog>
  </rtman>
</framework></root>
)";
}

class RegisteredThread {
public:
    RegisteredThread() {
        rtman::GetRuntimeManagerInstance()->RegisterThread();
        frwman::tlsRuntimeManagerRegistered = true;
    }
    ~RegisteredThread() {
        frwman::tlsRuntimeManagerRegistered = false;
        rtman::GetRuntimeManagerInstance()->UnregisterThread();
    }
    RegisteredThread(const RegisteredThread&) = delete;
    RegisteredThread& operator=(const RegisteredThread&) = delete;
};

__attribute__((noinline)) void TracedOperation() {
    QOX_TRACE_CALL(kSourceFile, "bench::TracedOperation");
    benchmark::ClobberMemory();
}

void TracedCall(benchmark::State& state) {
    RegisteredThread registered;
    for (auto _ : state) {
        TracedOperation();
    }
}
BENCHMARK(TracedCall);

void FloorTwoLibraryCalls(benchmark::State& state) {
    for (auto _ : state) {
        qox_bench_floor_enter(kSourceFile, __LINE__, "bench::Floor");
        benchmark::ClobberMemory();
        qox_bench_floor_leave(0);
    }
}
BENCHMARK(FloorTwoLibraryCalls);

struct Frames {
    rtman::StackFrame frames[64];
    int depth;
};
thread_local constinit Frames tlsFrames{};

__attribute__((noinline)) void ThreadLocalOperation() {
    Frames& trace = tlsFrames;
    int saved = trace.depth;
    trace.frames[trace.depth++ & 63] = rtman::StackFrame{kSourceFile, "bench::ThreadLocal", __LINE__};
    benchmark::ClobberMemory();
    tlsFrames.depth = saved;
}

void ThreadLocalArray(benchmark::State& state) {
    for (auto _ : state) {
        ThreadLocalOperation();
    }
}
BENCHMARK(ThreadLocalArray);

void ExceptionCreateRelease(benchmark::State& state) {
    RegisteredThread registered;
    rtman::IRuntimeManager* manager = rtman::GetRuntimeManagerInstance();
    for (std::uint32_t line = 1; line <= 5; ++line) {
        manager->PushStackFrame("rdbms.cpp", 100 * line, "rdbms::Statement::Bind");
    }
    for (auto _ : state) {
        exceptions::IException* e =
            exceptions::CreateException(exceptions::Error, "Invalid argument specified.", "rdbms::Statement::Bind",
                                        "rdbms.cpp", 321, "sqlite3_bind_int", nullptr);
        benchmark::DoNotOptimize(e);
        e->Release();
    }
    manager->PopStackFrames(0);
}
BENCHMARK(ExceptionCreateRelease);

}  // namespace

int main(int argc, char** argv) {
    WriteConfiguration();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
