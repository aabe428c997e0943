// Error-log throughput: exceptions written per second through the framework's Poco error log, direct
// and asynchronous, beside spdlog writing the same line to a file. One run, one binary.
//
// The asynchronous cases measure what the logging thread pays (the hand-off to the writer thread);
// a fixed number of iterations keeps the writer's queue bounded. The writer's own drain happens when
// the log closes, outside the timing.
//
// Where the time goes: the formatter's local time asks the C library for the time zone on every
// line, and with TZ unset glibc then checks /etc/localtime with a stat call each time; that is the
// largest single cost, on the logging thread in both modes. Run once with TZ=:/etc/localtime to see
// the rest: the flushed write of every line, a getpid per message, the message copies and, when
// asynchronous, one queue wake-up per message.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "errorlog_internal.h"
#include "exceptions_internal.h"

namespace {

constexpr int kAsyncIterations = 200000;

class BenchDir {
public:
    BenchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qox-errorlog-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~BenchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// One exception of the usual shape: two frames of call stack, a details text.
exceptions::IException* MakeException() {
    return exceptions::CreateException(exceptions::Error, "Could not bind the parameter.", "rdbms::Statement::Bind",
                                       "rdbms.cpp", 412, "no such parameter: :name", nullptr);
}

const char* const kCallStack = "frwman.cpp (311) @ frwman::StartUsingQOX\nrdbms.cpp (405) @ rdbms::Statement::Bind";

// The same exception with a call stack (a fresh exception on an unregistered thread has none).
class WithCallStack final : public exceptions::IException {
public:
    explicit WithCallStack(exceptions::IException* inner) : m_inner(inner) {}
    void Release() override {}
    void AddReference() override {}
    void ReleaseReference() override {}
    void Show() override {}
    std::uint32_t GetThreadId() const override { return m_inner->GetThreadId(); }
    exceptions::Priority GetPriority() const override { return m_inner->GetPriority(); }
    std::int64_t GetTime() const override { return m_inner->GetTime(); }
    const char* GetTimeText() const override { return m_inner->GetTimeText(); }
    const char* GetWhat() const override { return m_inner->GetWhat(); }
    const char* GetLocation() const override { return m_inner->GetLocation(); }
    const char* GetSourceFile() const override { return m_inner->GetSourceFile(); }
    std::uint32_t GetLine() const override { return m_inner->GetLine(); }
    const char* GetDetails() const override { return m_inner->GetDetails(); }
    const char* GetCallStack() const override { return kCallStack; }

private:
    exceptions::IException* m_inner;
};

void ErrorLog(benchmark::State& state, bool async) {
    BenchDir dir;
    exceptions::ErrorLogSettings settings;
    settings.name = async ? "bench-async" : "bench-sync";
    settings.verbose = true;
    settings.async = async;
    settings.path = dir.File("errors.log");
    settings.purgeAge = "1 days";
    settings.purgeCount = 1;
    exceptions::IException* created = MakeException();
    WithCallStack exception(created);
    {
        exceptions::ErrorLog log(settings);
        for (auto _ : state) log.Write(exception);
        state.SetItemsProcessed(state.iterations());
    }
    created->Release();
}

// spdlog with a pattern that writes the identical line; the message part is formatted from the same
// exception, with the same line-feed-to-comma step.
void Spdlog(benchmark::State& state, bool async, bool flushEachLine) {
    BenchDir dir;
    std::shared_ptr<spdlog::logger> logger;
    const std::string name = std::string("spdlog-") + (async ? "async" : "sync") + (flushEachLine ? "-flush" : "");
    if (async) {
        spdlog::init_thread_pool(8192, 1);
        logger = spdlog::basic_logger_mt<spdlog::async_factory>(name, dir.File("spdlog.log"));
    } else {
        logger = spdlog::basic_logger_mt(name, dir.File("spdlog.log"));
    }
    logger->set_pattern("%Y-%b-%d %H:%M:%S [%P] - Priority is 'Error' in thread %t. \t%v");
    if (flushEachLine) logger->flush_on(spdlog::level::trace);
    exceptions::IException* created = MakeException();
    WithCallStack exception(created);
    for (auto _ : state) {
        std::string callStack = exception.GetCallStack();
        for (char& c : callStack) {
            if (c == '\n') c = ',';
        }
        logger->error("Message [{}] @ Function [{}] File [{}] Line [{}] >> Call stack trace: {{ {} }} # Details: \"{}\"",
                      exception.GetWhat(), exception.GetLocation(), exception.GetSourceFile(), exception.GetLine(),
                      callStack, exception.GetDetails());
    }
    state.SetItemsProcessed(state.iterations());
    logger->flush();
    spdlog::drop(name);
    logger.reset();
    if (async) spdlog::shutdown();
    created->Release();
}

void BM_ErrorLogSync(benchmark::State& state) { ErrorLog(state, false); }
void BM_ErrorLogAsync(benchmark::State& state) { ErrorLog(state, true); }
void BM_SpdlogSyncFlushEachLine(benchmark::State& state) { Spdlog(state, false, true); }
void BM_SpdlogSyncBuffered(benchmark::State& state) { Spdlog(state, false, false); }
void BM_SpdlogAsync(benchmark::State& state) { Spdlog(state, true, false); }

}  // namespace

// The framework's file channel flushes every line (the library's default, which the framework keeps);
// spdlog is measured both flushing every line, like for like, and buffered, its own default.
BENCHMARK(BM_ErrorLogSync);
BENCHMARK(BM_SpdlogSyncFlushEachLine);
BENCHMARK(BM_SpdlogSyncBuffered);
BENCHMARK(BM_ErrorLogAsync)->Iterations(kAsyncIterations);
BENCHMARK(BM_SpdlogAsync)->Iterations(kAsyncIterations);

BENCHMARK_MAIN();
