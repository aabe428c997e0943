// Running out of memory anywhere in a few key scenarios: every failing allocation of the client's
// thread must end in a reported failure or a clean success, never in a crash, a leak or a failure
// reported as success.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_sweep.h"
#include "errorlog_internal.h"
#include "exceptions_internal.h"
#include "frwman.h"
#include "gc_internal.h"
#include "gc_ptr.h"
#include "opencl.h"
#include "opencl_internal.h"
#include "qox_test_support.h"
#include "rdbms.h"
#include "rtman_internal.h"

#if defined(__SANITIZE_ADDRESS__)
// The logging library's file stream loses its buffer when an allocation after it fails in the
// stream's construction: its own fault, out of the framework's reach.
extern "C" const char* __lsan_default_suppressions() { return "leak:Poco::FileStreamBuf::FileStreamBuf\n"; }
#endif

namespace {

using qox_test::kReported;
using qox_test::kSucceeded;
using qox_test::kWrong;

// Every failing point of these small scenarios is tried; larger ones are sampled.
constexpr long kMaxPoints = 1500;

class AllocationSweep : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Reports go to the console (and to /dev/null): a dialog would wait for a person.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // The same text for every test process of this executable, which may run at once: the log
        // lies beside the executable too.
        const std::string log =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "allocation_sweep.log").string();
        // OpenCL is the fake library of the tests, whose commands run only when waited for: a command
        // still to run when its host memory goes is read or written by the wait that follows.
        ::setenv("QOX_OPENCL_LIBRARY", QOX_OPENCL_FAKE, 1);
        ::setenv("QOX_FAKE_OPENCL_MODE", "deferred", 1);
        qox_test::WriteConfigBesideExecutable(qox_test::ConfigBuilder()
                                                  .Value("rtman.recordErrorLog", "true")
                                                  .Value("rtman.errorLogFile.path", log)
                                                  .Value("opencl.useOpenCL", "true")
                                                  .Value("opencl.maxSourceCodeLineLength", "256")
                                                  .Text());
    }
};

// Nothing of the framework may outlive the last stop.
bool LeftBehind() {
    return rtman::RuntimeManager::GetExistingInstance() != nullptr ||
           gc::GarbageCollector::GetExistingInstance() != nullptr || frwman::IsqoxReady();
}

int StartAndStop() {
    const bool failed = frwman::StartUsingQOX();
    if (failed == frwman::IsqoxReady()) {
        return kWrong;
    }
    int outcome = failed ? kReported : kSucceeded;
    try {
        frwman::StopUsingQOX();
    } catch (const std::bad_alloc&) {
        outcome = kReported;
    }
    return LeftBehind() ? kWrong : outcome;
}

int CreateAndShowException() {
    int outcome = kSucceeded;
    exceptions::IException* inner = nullptr;
    exceptions::IException* outer = nullptr;
    try {
        inner =
            exceptions::CreateException(exceptions::Warning, "inner", "test::Inner", "sweep.cpp", 2, nullptr, nullptr);
        outer =
            exceptions::CreateException(exceptions::Error, "outer", "test::Outer", "sweep.cpp", 1, "details", inner);
        inner = nullptr;  // owned by outer now
        if (std::strcmp(outer->GetWhat(), "outer") != 0 || std::strcmp(outer->GetDetails(), "details") != 0 ||
            exceptions::GetInnerException(outer) == nullptr ||
            std::strcmp(exceptions::GetInnerException(outer)->GetWhat(), "inner") != 0) {
            outcome = kWrong;
        }
        outer->Show();
    } catch (const std::bad_alloc&) {
        outcome = kReported;
    }
    if (outer != nullptr) outer->Release();
    if (inner != nullptr) inner->Release();
    // Handed-over inner exceptions go with the call whatever fails: shown, or raised for the caller.
    try {
        exceptions::ShowException(
            exceptions::Error, "shown", "test::Show", "sweep.cpp", 4, "",
            exceptions::CreateException(exceptions::Warning, "handed", "test::Show", "sweep.cpp", 5, "", nullptr));
    } catch (const std::bad_alloc&) {
        outcome = kReported;
    }
    try {
        exceptions::RaiseLoggedException(
            exceptions::Error, "raised with an inner one", "test::Raise", "sweep.cpp", 6, "",
            exceptions::CreateException(exceptions::Warning, "handed", "test::Raise", "sweep.cpp", 7, "", nullptr));
    } catch (exceptions::IException* raised) {
        if (exceptions::GetInnerException(raised) == nullptr) {
            outcome = kWrong;
        }
        raised->Release();
    } catch (const std::bad_alloc&) {
        outcome = kReported;
    }
    // The raise road: logged, then thrown to the caller, who owns it.
    try {
        exceptions::RaiseException(exceptions::CriticalError, "raised",
                                   exceptions::SourceSite{"sweep.cpp", "test::Raise", 3}, "why");
    } catch (exceptions::IException* raised) {
        if (std::strcmp(raised->GetWhat(), "raised") != 0 || std::strcmp(raised->GetDetails(), "why") != 0) {
            outcome = kWrong;
        }
        raised->Release();
    } catch (const std::bad_alloc&) {
        outcome = kReported;
    }
    return outcome;
}

std::atomic<int> g_nodesAlive{0};

struct Node {
    Node() { g_nodesAlive.fetch_add(1, std::memory_order_relaxed); }
    ~Node() { g_nodesAlive.fetch_sub(1, std::memory_order_relaxed); }
    gc::SmartPtr<Node> next;
};

int CollectACycle() {
    int outcome = kSucceeded;
    try {
        // No temporaries: a smart pointer whose removal cannot be sent for want of memory keeps its
        // target, which the collector's shutdown then forgets, as the smart pointer's contract says.
        // So no smart pointer is destroyed while the failure is still to come; the destructors at the
        // end run with every allocation working.
        gc::SmartPtr<Node> a = gc::MakeManaged<Node>();
        gc::SmartPtr<Node> b = gc::MakeManaged<Node>();
        a->next = b;
        b->next = a;
        if (a->next.Get() != b.Get() || b->next.Get() != a.Get()) {
            outcome = kWrong;
        }
        qox_test::StopFailingAllocations();
    } catch (const std::bad_alloc&) {
        outcome = kReported;
    } catch (exceptions::IException* raised) {
        raised->Release();
        outcome = kReported;
    }
    return outcome;
}

// Owns a connection or statement of the SQLite layer.
template <class T>
struct Owned {
    T* object = nullptr;
    ~Owned() {
        if (object != nullptr) object->Release();
    }
};

bool Pending() { return rtman::GetRuntimeManagerInstance()->GetPendingException() != nullptr; }

// One statement: prepared, bound, stepped. False when a failure was recorded.
bool Run(rdbms::IDatabase& database, const char* sql, Owned<rdbms::IStatement>& statement) {
    statement.object = database.CreateStatement(sql);
    if (statement.object == nullptr) {
        return false;
    }
    if (std::strstr(sql, ":a") != nullptr) {
        statement.object->Bind(":a", 42LL);
        statement.object->Bind(":b", "forty-two");
        if (Pending()) return false;
    }
    statement.object->Step();
    return !Pending();
}

int SqliteRoundTrip() {
    int outcome = kSucceeded;
    try {
        Owned<rdbms::IDatabase> database;
        database.object = rdbms::CreateDatabaseInstance(":memory:");
        if (database.object == nullptr) {
            return Pending() ? kReported : kWrong;
        }
        Owned<rdbms::IStatement> create;
        Owned<rdbms::IStatement> insert;
        Owned<rdbms::IStatement> select;
        if (!Run(*database.object, "CREATE TABLE t(a INTEGER, b TEXT)", create) ||
            !Run(*database.object, "INSERT INTO t VALUES(:a, :b)", insert) ||
            !Run(*database.object, "SELECT a, b FROM t", select)) {
            return Pending() ? kReported : kWrong;
        }
        const long long a = select.object->GetColumnValueInteger("a");
        const char* b = select.object->GetColumnValueText("b");
        if (Pending()) {
            return kReported;
        }
        if (a != 42 || b == nullptr || std::strcmp(b, "forty-two") != 0) {
            outcome = kWrong;
        }
    } catch (const std::bad_alloc&) {
        outcome = kReported;
    }
    return outcome;
}

// The OpenCL objects of the pipeline scenarios, made before the failures begin and given back after
// them, both with every allocation working.
struct OpenCLPipeline {
    opencl::IContext* context = nullptr;
    opencl::IDevice* device = nullptr;
    opencl::IProgram* program = nullptr;
    opencl::IKernel* kernel = nullptr;
    opencl::IBuffer* buffer = nullptr;
    std::string source;
};
OpenCLPipeline g_opencl;
constexpr std::size_t kOpenCLItems = 64;

void OpenOpenCL() {
    if (frwman::StartUsingQOX()) std::abort();
    opencl::IPlatform* platform = nullptr;
    unsigned count = 0;
    opencl::CreatePlatformInstances(1, &platform, count);
    if (platform == nullptr) std::abort();
    g_opencl.context = platform->CreateContextFromType(CL_DEVICE_TYPE_ALL);
    platform->Release();
    if (g_opencl.context == nullptr) std::abort();
    g_opencl.device = g_opencl.context->GetDevice(0, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE);
    g_opencl.buffer = g_opencl.context->CreateBuffer(kOpenCLItems * sizeof(int), CL_MEM_READ_WRITE, nullptr);
    g_opencl.source = (std::filesystem::temp_directory_path() / ("qox-sweep-" + std::to_string(::getpid()) + ".cl"));
    std::ofstream(g_opencl.source) << "__kernel void k(__global int* x) { x[get_global_id(0)] += 0; }\n";
    g_opencl.program = g_opencl.context->BuildProgram(g_opencl.source.c_str(), nullptr);
    g_opencl.kernel = g_opencl.program != nullptr ? g_opencl.program->CreateKernel("k") : nullptr;
    if (g_opencl.kernel == nullptr) std::abort();
    g_opencl.kernel->SetKernelArg(0, *g_opencl.buffer, opencl::AccessKind::ReadWrite);
    if (Pending() || g_opencl.device == nullptr || g_opencl.buffer == nullptr) std::abort();
}

// The fake library's objects still held, and the releases it refused (a handle given back twice).
int FakeCount(const char* name) {
    void* fake = dlopen(QOX_OPENCL_FAKE, RTLD_NOW | RTLD_NOLOAD);
    auto* count = fake != nullptr ? reinterpret_cast<int (*)()>(dlsym(fake, name)) : nullptr;
    return count != nullptr ? count() : -1;
}

int CloseOpenCL() {
    for (base::IFrameworkObject* object : std::initializer_list<base::IFrameworkObject*>{
             g_opencl.kernel, g_opencl.program, g_opencl.buffer, g_opencl.device, g_opencl.context}) {
        if (object != nullptr) object->Release();
    }
    std::filesystem::remove(g_opencl.source);
    frwman::StopUsingQOX();
    const bool handlesBack = FakeCount("qox_fake_live_objects") == 0 && FakeCount("qox_fake_bad_releases") == 0;
    return LeftBehind() || !handlesBack ? kWrong : kSucceeded;
}

// Fault mended: std::bad_alloc left an enqueue after the command was enqueued, and the caller's host
// memory went while the command still used it. The layer records its failures: nothing may leave
// it, and a blocking read that reports nothing has its data.
int OpenCLRoundTrip() {
    // The scenario's own memory, which goes with it whatever the layer does.
    std::vector<int> source;
    std::vector<int> back;
    try {
        source.assign(kOpenCLItems, 5);
        back.assign(kOpenCLItems, 0);
    } catch (const std::bad_alloc&) {
        return kReported;
    }
    int outcome = kSucceeded;
    try {
        const std::size_t bytes = kOpenCLItems * sizeof(int);
        opencl::IDevice& device = *g_opencl.device;
        device.EnqueueWriteBuffer(*g_opencl.buffer, false, 0, bytes, source.data());
        device.EnqueueNDRangeKernel(*g_opencl.kernel, 1, nullptr, &kOpenCLItems, nullptr);
        device.EnqueueReadBuffer(*g_opencl.buffer, true, 0, bytes, back.data());
        const bool failed = Pending();
        // The host memory of a non-blocking transfer lives until the command is known complete.
        device.Finish();
        if (failed) {
            outcome = kReported;
        } else if (back != source) {
            outcome = kWrong;
        }
    } catch (...) {
        outcome = kWrong;
    }
    return outcome;
}

// Fault mended: reading the source, the build log and the argument table let std::bad_alloc out.
int OpenCLBuildAndBind() {
    int outcome = kSucceeded;
    try {
        opencl::IProgram* program = g_opencl.context->BuildProgram(g_opencl.source.c_str(), nullptr);
        opencl::IKernel* kernel = program != nullptr ? program->CreateKernel("k") : nullptr;
        if (kernel != nullptr) {
            kernel->SetKernelArg(0, *g_opencl.buffer, opencl::AccessKind::Read);
        }
        if (Pending()) {
            outcome = kReported;
        } else if (kernel == nullptr || static_cast<opencl::Kernel*>(kernel)->GetArguments().count(0) != 1) {
            outcome = kWrong;
        }
        if (kernel != nullptr) kernel->Release();
        if (program != nullptr) program->Release();
    } catch (...) {
        outcome = kWrong;
    }
    return outcome;
}

// A failed build under memory pressure: reading the device's log and building the texts need memory,
// and running out there is recorded as well.
int OpenCLFailedBuild() {
    int outcome = kSucceeded;
    try {
        opencl::IProgram* program = g_opencl.context->BuildProgram(g_opencl.source.c_str(), nullptr);
        const exceptions::IException* pending = rtman::GetRuntimeManagerInstance()->GetPendingException();
        if (program != nullptr) {
            program->Release();
            outcome = kWrong;
        } else if (pending == nullptr) {
            outcome = kWrong;
        } else if (std::strcmp(pending->GetWhat(), "Failure when trying to build the program executable.") == 0) {
            // The build's own failure, with the device's log in the details and as inner exception.
            const bool withLog = exceptions::GetInnerException(pending) != nullptr &&
                                 std::strstr(pending->GetDetails(), "fake build log") != nullptr;
            outcome = withLog ? kSucceeded : kWrong;
        } else {
            // Memory that ran out, the layer's or the driver's (CL_OUT_OF_HOST_MEMORY), recorded.
            outcome = kReported;
        }
    } catch (...) {
        outcome = kWrong;
    }
    return outcome;
}

// Fault mended: the status-to-text table was built on first use inside a noexcept function, so the
// first OpenCL error under memory pressure ended the process. Only the recording itself may fail now
// (std::bad_alloc to the caller, as the record road says).
int FirstStatusText() {
    try {
        static constexpr char kFile[] = "sweep.cpp";
        if (!opencl::RaiseIfError(CL_INVALID_VALUE, exceptions::SiteIn<kFile>("test::FirstStatusText"),
                                  "OpenCL API: clTest", nullptr)) {
            return kWrong;
        }
        const exceptions::IException* pending = rtman::GetRuntimeManagerInstance()->GetPendingException();
        const bool recorded = pending != nullptr && std::strcmp(pending->GetWhat(), "Invalid argument specified.") == 0;
        return recorded ? kSucceeded : kWrong;
    } catch (const std::bad_alloc&) {
        return kReported;
    }
}

qox_test::Sweep OverOpenCL(int (*scenario)()) {
    qox_test::Sweep sweep;
    sweep.scenario = scenario;
    sweep.setUp = OpenOpenCL;
    sweep.tearDown = CloseOpenCL;
    return sweep;
}

// The record road on a thread that has not started the framework, with no runtime manager yet: the
// call builds the runtime manager, and a failure there must not lose the exception already made.
int RecordWithoutARuntimeManager() {
    try {
        exceptions::RecordException(exceptions::Error, "recorded",
                                    exceptions::SourceSite{"sweep.cpp", "test::Record", 8}, "why");
    } catch (exceptions::IException* raised) {
        raised->Release();
        return kReported;
    } catch (const std::bad_alloc&) {
        return kReported;
    }
    return kSucceeded;
}

qox_test::Sweep Unstarted(int (*scenario)()) {
    qox_test::Sweep sweep;
    sweep.scenario = scenario;
    sweep.tearDown = [] {
        // A runtime manager that no thread registered with goes with one registration's end.
        if (rtman::RuntimeManager* manager = rtman::RuntimeManager::GetExistingInstance()) {
            manager->RegisterThread();
            manager->UnregisterThread();
        }
        return LeftBehind() ? kWrong : kSucceeded;
    };
    return sweep;
}

// The asynchronous error log, built before the failures begin: two entries, each with a cause,
// handed to the writer while memory runs out. An entry may be lost with the memory; what reaches the
// file must be whole lines, one entry's each.
struct AsyncLogFixture {
    std::string path;
    exceptions::ErrorLog* log = nullptr;
    exceptions::IException* entries[2] = {};
};
AsyncLogFixture g_asyncLog;

int AsyncLogWrites() {
    int outcome = kSucceeded;
    for (exceptions::IException* entry : g_asyncLog.entries) {
        try {
            g_asyncLog.log->Write(*entry);
        } catch (const std::bad_alloc&) {
            outcome = kReported;
        }
    }
    return outcome;
}

qox_test::Sweep AsyncLog(const std::string& directory) {
    qox_test::Sweep sweep;
    sweep.scenario = AsyncLogWrites;
    sweep.setUp = [directory] {
        exceptions::ErrorLogSettings settings;
        settings.name = "allocation-sweep-async";
        settings.async = true;
        settings.path = directory + "/async-" + std::to_string(::getpid()) + ".log";
        settings.purgeAge = "1 days";
        settings.purgeCount = 1;
        g_asyncLog.path = settings.path;
        g_asyncLog.log = new exceptions::ErrorLog(settings);
        for (int i = 0; i < 2; ++i) {
            exceptions::IException* cause = exceptions::CreateException(exceptions::Error, "cause", "test::Cause",
                                                                        "sweep.cpp", 7, nullptr, nullptr);
            g_asyncLog.entries[i] = exceptions::CreateException(exceptions::Error, "entry", "test::Entry", "sweep.cpp",
                                                                static_cast<std::uint32_t>(i + 1), nullptr, cause);
        }
    };
    sweep.tearDown = [] {
        delete g_asyncLog.log;  // the writer passes on everything first
        for (exceptions::IException* entry : g_asyncLog.entries)
            entry->Release();
        std::ifstream in(g_asyncLog.path);
        std::stringstream text;
        text << in.rdbuf();
        std::remove(g_asyncLog.path.c_str());
        int lines = 0;
        for (std::string line; std::getline(text, line); ++lines) {
            const bool isEntry = line.find("Message [entry] @ Function [test::Entry]") != std::string::npos;
            const bool isCause =
                line.rfind("\tCaused by: ", 0) == 0 && line.find("Message [cause]") != std::string::npos;
            // Whole: one line's fields, once.
            if (isEntry == isCause || line.find("Line [", line.find("Line [") + 1) != std::string::npos) {
                return kWrong;
            }
        }
        return lines % 2 == 0 ? kSucceeded : kWrong;
    };
    return sweep;
}

// Started: the framework runs before the failures begin and is stopped after them, both with every
// allocation working; what the scenario left pending goes with the stop.
qox_test::Sweep Started(int (*scenario)()) {
    qox_test::Sweep sweep;
    sweep.scenario = scenario;
    sweep.setUp = [] {
        if (frwman::StartUsingQOX()) std::abort();
    };
    sweep.tearDown = [] {
        frwman::StopUsingQOX();
        return LeftBehind() || g_nodesAlive.load() != 0 ? kWrong : kSucceeded;
    };
    return sweep;
}

}  // namespace

TEST_F(AllocationSweep, StartAndStop) { qox_test::SweepAllocationFailures({StartAndStop}, kMaxPoints); }

TEST_F(AllocationSweep, CreateShowAndRaiseAnException) {
    qox_test::SweepAllocationFailures(Started(CreateAndShowException), kMaxPoints);
}

TEST_F(AllocationSweep, CollectACycle) { qox_test::SweepAllocationFailures(Started(CollectACycle), kMaxPoints); }

TEST_F(AllocationSweep, SqliteRoundTrip) { qox_test::SweepAllocationFailures(Started(SqliteRoundTrip), kMaxPoints); }

TEST_F(AllocationSweep, OpenCLOutOfOrderRoundTrip) {
    qox_test::SweepAllocationFailures(OverOpenCL(OpenCLRoundTrip), kMaxPoints);
}

TEST_F(AllocationSweep, OpenCLBuildAndBind) {
    qox_test::SweepAllocationFailures(OverOpenCL(OpenCLBuildAndBind), kMaxPoints);
}

TEST_F(AllocationSweep, OpenCLFailedBuild) {
    qox_test::Sweep sweep = OverOpenCL(OpenCLFailedBuild);
    sweep.setUp = [] {
        OpenOpenCL();
        ::setenv("QOX_FAKE_OPENCL_MODE", "buildfails", 1);
    };
    qox_test::SweepAllocationFailures(sweep, kMaxPoints);
}

TEST_F(AllocationSweep, OpenCLFirstStatusText) {
    qox_test::SweepAllocationFailures(Started(FirstStatusText), kMaxPoints);
}

TEST_F(AllocationSweep, AsynchronousLogWrites) {
    const qox_test::TempDir directory;
    qox_test::SweepAllocationFailures(AsyncLog(directory.Path()), kMaxPoints);
}

TEST_F(AllocationSweep, RecordOnAThreadThatHasNotStarted) {
    qox_test::SweepAllocationFailures(Unstarted(RecordWithoutARuntimeManager), kMaxPoints);
}
