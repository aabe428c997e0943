// The first generation's runtime manager: the singleton and its reference count, the per-thread call
// stack and recorded error, and the writing of error chains to the XML error log.
#include "runtime_management.h"

#include <algorithm>
#include <cwchar>
#include <mutex>

#include "dll_management_internal.h"
#include "exceptions.h"
#include "exceptions_internal.h"
#include "runtime_management_internal.h"

namespace runtime_management {
namespace {

constexpr const wchar_t* kFile = L"runtime_management.cpp";
constexpr const wchar_t* kInitializeSignature =
    L"void __cdecl runtime_management::Internal::Initialize(const class dll_management::XmlConfigLoader &)";

// Per-thread state, null at thread start: the call stack (present exactly while the thread is
// registered; index 0 is the outermost call) and the recorded error chain, owned.
thread_local std::vector<std::unique_ptr<Internal::CallEvent>>* tlsCallStack = nullptr;
thread_local exceptions::IException* tlsThreadError = nullptr;
// The number of events in use on the call stack; those above it are kept for reuse.
thread_local std::size_t tlsCallDepth = 0;

// The process's manager. Creation and the last release take the lock; the first test of the pointer
// in GetRuntimeManagerInstance does not. Acquire/release pair the publication of a fully built manager
// with its readers.
std::atomic<RuntimeManager*> g_instance{nullptr};
std::mutex g_creationLock;

}  // namespace

std::atomic<bool> Internal::recordErrLog{false};
std::wstring Internal::errLogFilePath;

void Internal::Initialize(const dll_management::XmlConfigLoader& loader) {
    const dll_management::Internal::ConstantsReader reader(loader, L"runtime_management", kInitializeSignature, kFile,
                                                           __LINE__);
    bool record = false;
    reader.Read(L"RECORD_ERRLOG", record);
    recordErrLog.store(record, std::memory_order_relaxed);
    reader.Read(L"ERRLOG_FILE_PATH", errLogFilePath);
}

IRuntimeManager::IRuntimeManager() = default;
IRuntimeManager::IRuntimeManager(const IRuntimeManager&) = default;
IRuntimeManager& IRuntimeManager::operator=(const IRuntimeManager&) = default;

IRuntimeManager* GetRuntimeManagerInstance() {
    if (RuntimeManager* instance = g_instance.load(std::memory_order_acquire)) {
        return instance;
    }
    return Internal::CreateRuntimeManagerInstance();
}

IRuntimeManager* Internal::CreateRuntimeManagerInstance() {
    std::lock_guard<std::mutex> guard(g_creationLock);
    RuntimeManager* instance = g_instance.load(std::memory_order_acquire);
    if (instance == nullptr) {
        // The log is opened whether or not errors are to be logged; if it cannot be, the raised
        // exception passes to the caller and no manager exists.
        instance = new RuntimeManager(Internal::errLogFilePath);
        g_instance.store(instance, std::memory_order_release);
    }
    return instance;
}

void Internal::RegisterCallingThread() {
    std::lock_guard<std::mutex> guard(g_creationLock);
    RuntimeManager* instance = g_instance.load(std::memory_order_acquire);
    if (instance == nullptr) {
        instance = new RuntimeManager(Internal::errLogFilePath);
        g_instance.store(instance, std::memory_order_release);
    }
    instance->RegisterThreadLocked();
}

IRuntimeManager* Internal::GetExistingInstance() {
    std::lock_guard<std::mutex> guard(g_creationLock);
    return g_instance.load(std::memory_order_acquire);
}

// Neither creates the manager nor takes a lock: exceptions are made while the manager is being created
// or destroyed, under the creation lock.
bool IsThreadRegistered() noexcept { return CallStackTracer().Exists(); }

std::wstring GetThreadCallStackText() { return CallStackTracer().GetText(); }

// ---- call stack tracer

// Unwound events are kept and reused by later pushes, with room for a long signature, so that tracing
// allocates nothing in the steady state. That matters beyond speed: a thread that resumes a suspended
// work thread traces the call, and must not wait on an allocator lock the suspended thread may hold.
constexpr std::size_t kEventCapacity = 256;

void CallStackTracer::Create() {
    tlsCallStack = new std::vector<std::unique_ptr<Internal::CallEvent>>();
    tlsCallDepth = 0;
}

void CallStackTracer::Destroy() {
    delete tlsCallStack;
    tlsCallStack = nullptr;
    tlsCallDepth = 0;
}

bool CallStackTracer::Exists() const noexcept { return tlsCallStack != nullptr; }

void CallStackTracer::Push(const wchar_t* description) {
    if (tlsCallStack == nullptr) {
        return;
    }
    const wchar_t* text = description != nullptr ? description : L"";
    if (tlsCallDepth < tlsCallStack->size()) {
        (*tlsCallStack)[tlsCallDepth]->description.assign(text);
    } else {
        std::wstring copy;
        copy.reserve(std::max(kEventCapacity, std::wcslen(text)));
        copy.assign(text);
        tlsCallStack->push_back(std::make_unique<Internal::CallEvent>(std::move(copy)));
    }
    ++tlsCallDepth;
}

std::size_t CallStackTracer::GetSize() const noexcept { return tlsCallStack != nullptr ? tlsCallDepth : 0; }

void CallStackTracer::Unwind(std::int32_t depth) {
    if (tlsCallStack == nullptr || depth < 0 || static_cast<std::size_t>(depth) >= tlsCallDepth) {
        return;
    }
    tlsCallDepth = static_cast<std::size_t>(depth);
}

std::wstring CallStackTracer::GetText() const {
    std::wstring text;
    if (tlsCallStack != nullptr) {
        for (std::size_t i = 0; i < tlsCallDepth; ++i) {
            text += (*tlsCallStack)[i]->description;
            text += L'\n';
        }
    }
    return text;
}

TracedCall::TracedCall(const wchar_t* signature) {
    CallStackTracer tracer;
    tracer.Push(signature);
    m_depth = static_cast<std::int32_t>(tracer.GetSize()) - 1;
}

TracedCall::~TracedCall() { CallStackTracer().Unwind(m_depth); }

// ---- error keeper

exceptions::IException* ErrorKeeper::Get() const noexcept { return tlsThreadError; }

exceptions::IException* ErrorKeeper::Extract() noexcept {
    exceptions::IException* error = tlsThreadError;
    tlsThreadError = nullptr;
    return error;
}

void ErrorKeeper::Record(exceptions::IException* exception) {
    if (exception == nullptr) {
        return;
    }
    if (tlsThreadError == nullptr) {
        tlsThreadError = exception;
    } else {
        tlsThreadError->BindException(exception);
    }
    // The channel must not keep a second claim on what the record now owns: neither on exception
    // itself nor on one it wraps (a caught exception made the inner of a new one). Left there, it
    // would be handed out again, or grow, after the record's owner destroyed it.
    const exceptions::IException* onFlight = exceptions::GetExceptionOnFlight();
    for (const exceptions::IException* e = exception; e != nullptr && onFlight != nullptr; e = e->GetInnerException()) {
        if (e == onFlight) {
            exceptions::ExtractExceptionsFromChannel();
            break;
        }
    }
}

void ErrorKeeper::Discard() {
    if (exceptions::IException* error = Extract()) {
        error->Destroy();
    }
}

void ErrorKeeper::Show() const {
    if (tlsThreadError != nullptr) {
        tlsThreadError->Show();
    }
}

// ---- the manager

RuntimeManager::RuntimeManager(const std::wstring& errLogFilePath) : m_log(errLogFilePath) {}

void RuntimeManager::RegisterThread() {
    std::lock_guard<std::mutex> guard(g_creationLock);
    RegisterThreadLocked();
}

void RuntimeManager::RegisterThreadLocked() {
    if (m_tracer.Exists()) {
        return;
    }
    try {
        m_tracer.Create();
    } catch (...) {
        // A manager nobody uses would stay for the rest of the process and never close its log.
        if (m_refCount.load(std::memory_order_relaxed) == 0) {
            g_instance.store(nullptr, std::memory_order_release);
            delete this;
        }
        throw;
    }
    m_refCount.fetch_add(1, std::memory_order_relaxed);
}

void RuntimeManager::UnregisterThread() {
    if (!m_tracer.Exists()) {
        return;
    }
    m_tracer.Destroy();
    m_keeper.Discard();
    Release();
}

void RuntimeManager::Release() {
    // Under the creation lock, so that no thread obtains the manager while it is being destroyed and
    // two last releases cannot both miss the count of 1.
    std::lock_guard<std::mutex> guard(g_creationLock);
    std::int32_t expected = 1;
    if (m_refCount.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        g_instance.store(nullptr, std::memory_order_release);
        delete this;
        return;
    }
    m_refCount.fetch_sub(1, std::memory_order_acq_rel);
}

void RuntimeManager::PushCallEvent(const wchar_t* description) { m_tracer.Push(description); }

std::size_t RuntimeManager::GetCallStackSize() { return m_tracer.GetSize(); }

void RuntimeManager::UnwindCallStack(std::int32_t depth) { m_tracer.Unwind(depth); }

exceptions::IException* RuntimeManager::GetThreadError() { return m_keeper.Get(); }

exceptions::IException* RuntimeManager::ExtractThreadError() { return m_keeper.Extract(); }

void RuntimeManager::RecordThreadError(exceptions::IException* exception) { m_keeper.Record(exception); }

void RuntimeManager::RecordErrorInLog(exceptions::IException* exception) {
    if (!Internal::recordErrLog.load(std::memory_order_relaxed)) {
        return;
    }
    for (const exceptions::IException* e = exception != nullptr ? exception : m_keeper.Get(); e != nullptr;
         e = e->GetInnerException()) {
        m_log.Record(e);
    }
}

void RuntimeManager::DiscardThreadError() { m_keeper.Discard(); }

void RuntimeManager::ShowThreadError() { m_keeper.Show(); }

}  // namespace runtime_management
