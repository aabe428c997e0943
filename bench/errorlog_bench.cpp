// The error log's cost per line, through libqox64.so as a client links it, beside spdlog writing the
// same line to a file in the same run.
//
//   errorlog_bench [--log=sync|async] [benchmark flags]
//
// sync (the default): the framework's direct log, which writes and flushes every line (its
// documented durability), against spdlog flushing every line (like for like) and spdlog buffered
// (its own default, for scale). One busy thread: pin to one core.
//
// async: the framework's asynchronous log against spdlog's asynchronous logger, with the same queue
// policy on both sides: both queues are bounded alike and block their caller when full. The
// framework holds a caller once 1 MiB of lines waits for its writer; spdlog's queue gets as many
// slots as 1 MiB holds of this benchmark's line (spdlog's own policy when full: block). The time is
// what the logging thread pays per line, waits included; the writer thread's work is reported beside
// it as cpu_per_line_all_threads: the CPU time of the whole process from the first line until the
// writer has written the last one (the log closed, spdlog's pool joined), per line. Two busy threads:
// pin to two cores.
//
// The configuration is read once per process, so one process runs one mode; bench/run_all.sh runs
// both.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <qox64/exceptions.h>
#include <qox64/frwman.h>
#include <qox64/rtman.h>

#include "bench_configuration.h"

namespace {

constexpr int kAsyncIterations = 200000;
// What the framework's asynchronous log lets wait for its writer before it holds a caller.
constexpr std::size_t kFrameworkPendingBytes = std::size_t{1} << 20;

bool g_async = false;

std::string Directory() {
    static const std::string directory = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qox-errorlog-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return pattern;
    }();
    return directory;
}

std::string FrameworkLog() { return Directory() + "/errors.log"; }

// The runtime manager reads "<executable>.qox.config": the verbose line, written to a file.
void WriteConfiguration() {
    qox_bench::WriteConfiguration({.logVerboseRunTimeInfo = true,
                                   .recordErrorLog = true,
                                   .asyncLogRecording = g_async,
                                   .errorLogPath = FrameworkLog().c_str(),
                                   .application = "errorlog-bench"});
}

double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// One exception of the usual shape, created on a started thread inside two traced frames: two lines
// of call stack and a details text.
class StartedWithException {
public:
    StartedWithException() {
        if (frwman::StartUsingQOX()) {
            std::fprintf(stderr, "errorlog_bench: the framework did not start\n");
            std::exit(1);
        }
        m_manager = rtman::GetRuntimeManagerInstance();
        m_manager->PushStackFrame("frwman.cpp", 311, "frwman::StartUsingQOX");
        m_manager->PushStackFrame("rdbms.cpp", 405, "rdbms::Statement::Bind");
        m_exception =
            exceptions::CreateException(exceptions::Error, "Could not bind the parameter.", "rdbms::Statement::Bind",
                                        "rdbms.cpp", 412, "no such parameter: :name", nullptr);
        m_manager->PopStackFrames(0);
    }
    ~StartedWithException() {
        m_exception->Release();
        frwman::StopUsingQOX();
    }
    StartedWithException(const StartedWithException&) = delete;
    StartedWithException& operator=(const StartedWithException&) = delete;

    rtman::IRuntimeManager* Manager() const { return m_manager; }
    exceptions::IException* Exception() const { return m_exception; }

private:
    rtman::IRuntimeManager* m_manager = nullptr;
    exceptions::IException* m_exception = nullptr;
};

// The framework: the exported LogException, as framework code and clients reach the log.
void BM_ErrorLog(benchmark::State& state) {
    double cpuStart = 0;
    {
        StartedWithException started;
        rtman::IRuntimeManager* manager = started.Manager();
        exceptions::IException* exception = started.Exception();
        cpuStart = ProcessCpuSeconds();
        for (auto _ : state) {
            manager->LogException(exception);
        }
        // Leaving the scope stops the framework: the log closes, after the writer has written all.
    }
    const double cpu = ProcessCpuSeconds() - cpuStart;
    state.SetItemsProcessed(state.iterations());
    if (g_async) {
        state.counters["cpu_per_line_all_threads"] =
            benchmark::Counter(cpu / static_cast<double>(state.iterations()) * 1e9);
    }
    std::filesystem::remove(FrameworkLog());
}

// spdlog with a pattern that writes the identical line; the message part is formatted from the same
// exception's fields, with the same line-feed-to-comma step.
void BM_Spdlog(benchmark::State& state, bool flushEachLine) {
    const std::string file = Directory() + "/spdlog.log";
    const std::string name = std::string("spdlog-") + (g_async ? "async" : "sync") + (flushEachLine ? "-flush" : "");
    StartedWithException started;
    exceptions::IException* exception = started.Exception();
    std::shared_ptr<spdlog::logger> logger;
    if (g_async) {
        // As many slots as the framework's bound holds of this line: the date, process and thread
        // prefix of the pattern below (at most 80 bytes) and the message.
        const std::size_t lineBytes = 80 + std::strlen(exception->GetWhat()) + std::strlen(exception->GetLocation()) +
                                      std::strlen(exception->GetSourceFile()) + std::strlen(exception->GetCallStack()) +
                                      std::strlen(exception->GetDetails()) + 80;
        spdlog::init_thread_pool(kFrameworkPendingBytes / lineBytes, 1);
        logger = spdlog::basic_logger_mt<spdlog::async_factory>(name, file);
    } else {
        logger = spdlog::basic_logger_mt(name, file);
    }
    logger->set_pattern("%Y-%b-%d %H:%M:%S [%P] - Priority is 'Error' in thread %t. \t%v");
    if (flushEachLine) {
        logger->flush_on(spdlog::level::trace);
    }
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
        std::string callStack = exception->GetCallStack();
        for (char& c : callStack) {
            if (c == '\n') {
                c = ',';
            }
        }
        logger->error(
            "Message [{}] @ Function [{}] File [{}] Line [{}] >> Call stack trace: {{ {} }} # Details: \"{}\"",
            exception->GetWhat(), exception->GetLocation(), exception->GetSourceFile(), exception->GetLine(), callStack,
            exception->GetDetails());
    }
    logger->flush();
    spdlog::drop(name);
    logger.reset();
    if (g_async) {
        spdlog::shutdown();  // joins the writer once it has written every line
    }
    const double cpu = ProcessCpuSeconds() - cpuStart;
    state.SetItemsProcessed(state.iterations());
    if (g_async) {
        state.counters["cpu_per_line_all_threads"] =
            benchmark::Counter(cpu / static_cast<double>(state.iterations()) * 1e9);
    }
    std::filesystem::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
    // Our own flag first, then Google Benchmark's.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log=async") == 0 || std::strcmp(argv[i], "--log=sync") == 0) {
            g_async = std::strcmp(argv[i], "--log=async") == 0;
            for (int j = i; j + 1 < argc; ++j) {
                argv[j] = argv[j + 1];
            }
            --argc;
            --i;
        }
    }
    WriteConfiguration();
    if (g_async) {
        benchmark::RegisterBenchmark("BM_ErrorLogAsync", BM_ErrorLog)->Iterations(kAsyncIterations);
        benchmark::RegisterBenchmark("BM_SpdlogAsync", BM_Spdlog, false)->Iterations(kAsyncIterations);
    } else {
        benchmark::RegisterBenchmark("BM_ErrorLogSync", BM_ErrorLog);
        benchmark::RegisterBenchmark("BM_SpdlogSyncFlushEachLine", BM_Spdlog, true);
        benchmark::RegisterBenchmark("BM_SpdlogSyncBuffered", BM_Spdlog, false);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(Directory());
    return 0;
}
