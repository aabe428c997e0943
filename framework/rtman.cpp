#include "rtman.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "errorlog.h"
#include "exceptions_internal.h"
#include "frwman_config.h"
#include "rtman_internal.h"
#include "thread_state.h"
#include "width.h"

namespace rtman {

namespace {
constexpr const char kSourceFile[] = "rtman.cpp";
using Site = exceptions::SiteIn<kSourceFile>;

// How many times the calling thread is registered; its trace and pending list exist while this is
// above 0.
thread_local constinit std::int32_t tlsRegistrations = 0;
}  // namespace

std::atomic<RuntimeManager*> RuntimeManager::s_instance{nullptr};
std::mutex RuntimeManager::s_creationMutex;

IRuntimeManager::IRuntimeManager() noexcept = default;
IRuntimeManager::IRuntimeManager(const IRuntimeManager&) noexcept = default;
IRuntimeManager& IRuntimeManager::operator=(const IRuntimeManager&) noexcept = default;
IRuntimeManager::~IRuntimeManager() = default;

IRuntimeManager* GetRuntimeManagerInstance() {
    if (RuntimeManager* manager = RuntimeManager::GetExistingInstance()) {
        return manager;
    }
    return RuntimeManager::CreateRuntimeManagerInstance();
}

RuntimeManager* RuntimeManager::CreateRuntimeManagerInstance() {
    std::lock_guard<std::mutex> lock(s_creationMutex);
    RuntimeManager* manager = s_instance.load(std::memory_order_relaxed);
    if (manager == nullptr) {
        try {
            manager = new RuntimeManager();
        } catch (const std::bad_alloc&) {
            exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                       Site("rtman::RuntimeManager::CreateRuntimeManagerInstance"));
        }
        // release: a thread that sees the pointer sees the constructed object.
        s_instance.store(manager, std::memory_order_release);
    }
    return manager;
}

RuntimeManager::RuntimeManager() {
    // 1. The configuration (read here when the runtime manager is the first thing created).
    const frwman::Configurations& configuration = frwman::Configurations::GetInstance();
    m_callStackInitialCap = configuration.rtman.callStackLogInitialCap;
    m_recordErrorLog = configuration.rtman.recordErrorLog;
    // 2. The error log: its logger, level, channels and formatter. A failure propagates and no
    //    runtime manager is created.
    m_logger = exceptions::BuildErrorLog(configuration);
}

RuntimeManager::~RuntimeManager() {
    // Closes the error log by shutting down the logging library's loggers.
    exceptions::ShutDownErrorLog();
}

void RuntimeManager::RegisterThread() {
    if (tlsRegistrations == 0) {
        StackFrame* frames = nullptr;
        std::list<exceptions::IException*>* pending = nullptr;
        // No memory for either, or a capacity beyond what an array can hold, leaves the list unmade;
        // both are raised below as the same fatal error.
        try {
            // The configured capacity is 64-bit on both widths; one that a 32-bit size cannot hold
            // is as far beyond reach as one beyond what memory can hold, never a smaller capacity.
            if (!width::FitsSize(m_callStackInitialCap)) {
                throw std::length_error("callStackLogInitialCap");
            }
            // Allocated even for a capacity of 0: a thread has a trace exactly while its array exists.
            frames = new StackFrame[static_cast<std::size_t>(m_callStackInitialCap)];
            pending = new std::list<exceptions::IException*>();
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        if (pending == nullptr) {
            delete[] frames;
            // A failed first registration leaves no runtime manager (and no open error log) behind, as
            // the last unregistration would not. Starts and stops are serialised around registration,
            // so no other thread is about to register with it.
            if (m_threadCount.load(std::memory_order_acquire) == 0) {
                std::lock_guard<std::mutex> lock(s_creationMutex);
                s_instance.store(nullptr, std::memory_order_release);
                delete this;
            }
            exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                       Site("rtman::RuntimeManager::RegisterThread"));
        }
        frwman::tlsCallStack =
            CallStack{frames, 0, static_cast<std::size_t>(m_callStackInitialCap) * sizeof(StackFrame)};
        frwman::tlsPendingExceptions = pending;
    }
    // A thread registered twice is counted twice and keeps its one trace and pending list until its
    // last unregistration.
    ++tlsRegistrations;
    m_threadCount.fetch_add(1, std::memory_order_acq_rel);
}

void RuntimeManager::UnregisterThread() {
    if (tlsRegistrations == 0) {
        return;  // not registered: there is nothing to undo, and the count is not this thread's
    }
    if (--tlsRegistrations == 0) {
        // Every frame goes with the array; a trace guard still open on this thread then finds an
        // empty trace and pops nothing.
        delete[] frwman::tlsCallStack.frames;
        frwman::tlsCallStack = CallStack{};
        // Pending exceptions are discarded, not shown.
        if (exceptions::IException* oldest = TakePendingException()) {
            oldest->Release();
        }
        delete frwman::tlsPendingExceptions;
        frwman::tlsPendingExceptions = nullptr;
    }
    // acq_rel: every thread's work on the manager happens before the destruction by the last one.
    if (m_threadCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Under the creation mutex: a runtime manager created next builds its error log only after
        // this one has closed its own.
        std::lock_guard<std::mutex> lock(s_creationMutex);
        s_instance.store(nullptr, std::memory_order_release);
        delete this;
    }
}

std::size_t RuntimeManager::PushBeyondCapacity(const char* file, std::uint32_t line, const char* function) {
    CallStack& trace = frwman::tlsCallStack;
    if (trace.frames == nullptr) {
        return kNothingPushed;  // not registered: no trace to push on
    }
    // Doubles the room, as a vector grows; the frames keep their offsets, which is what the open
    // guards hold.
    const std::size_t capacity = trace.capacityBytes / sizeof(StackFrame);
    if (capacity > std::numeric_limits<std::size_t>::max() / 2 / sizeof(StackFrame)) {
        throw std::bad_alloc();
    }
    const std::size_t grown = capacity != 0 ? 2 * capacity : 1;
    auto* frames = new StackFrame[grown];
    std::memcpy(frames, trace.frames, trace.usedBytes);
    delete[] trace.frames;
    trace.frames = frames;
    trace.capacityBytes = grown * sizeof(StackFrame);
    return Push(file, line, function);
}

exceptions::IException* RuntimeManager::GetPendingException() {
    const std::list<exceptions::IException*>* pending = frwman::tlsPendingExceptions;
    return pending != nullptr && !pending->empty() ? pending->front() : nullptr;
}

exceptions::IException* RuntimeManager::TakePendingException() {
    std::list<exceptions::IException*>* pending = frwman::tlsPendingExceptions;
    if (pending == nullptr || pending->empty()) {
        return nullptr;
    }
    exceptions::IException* oldest = pending->front();
    pending->pop_front();
    while (!pending->empty()) {
        exceptions::IException* newest = pending->back();
        pending->pop_back();
        newest->Release();
    }
    return oldest;
}

void RuntimeManager::RecordException(exceptions::IException* exception) {
    if (exception == nullptr) {
        return;  // nothing to keep; a null entry would only break the list's later releases
    }
    std::list<exceptions::IException*>* pending = frwman::tlsPendingExceptions;
    if (pending == nullptr) {
        // Not registered: nowhere to keep it. It still reaches the log; then it is given back.
        const exceptions::ReleaseOnExit releaseOnExit{exception};
        LogException(exception);
        return;
    }
    try {
        pending->push_back(exception);
    } catch (...) {
        exception->Release();
        throw;
    }
    LogException(exception);
}

void RuntimeManager::LogException(exceptions::IException* exception) {
    if (m_recordErrorLog) {
        exceptions::LogException(exception);
    }
}

}  // namespace rtman
