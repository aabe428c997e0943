// Internals of the runtime manager shared with the rest of qox64 and with the tests.
#ifndef QOX64_RTMAN_INTERNAL_H
#define QOX64_RTMAN_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base.h"
#include "rtman.h"
#include "thread_state.h"

namespace Poco {
class Logger;
}

namespace rtman {

// One frame of a thread's call-stack trace. The texts are string literals of the code that pushed it.
struct StackFrame {
    const char* file;
    const char* function;
    std::uint32_t line;
};

class RuntimeManager final : public IRuntimeManager, public base::NotCopiable {
public:
    // Creates the singleton under its creation mutex unless it exists. Out of memory raises
    // "Memory allocation failed." (FatalError); other construction failures propagate unchanged.
    static RuntimeManager* CreateRuntimeManagerInstance();

    // The singleton if it exists, else null. Lock-free; what traced framework code uses on a
    // registered thread (where the runtime manager cannot go away under it).
    static RuntimeManager* GetExistingInstance() noexcept { return s_instance.load(std::memory_order_acquire); }

    void RegisterThread() override;
    void UnregisterThread() override;
    // The trace operations run on every traced framework call: they are defined here so that
    // framework code, which calls them on a RuntimeManager, gets them inlined.
    void PushStackFrame(const char* file, std::uint32_t line, const char* function) override {
        // A client's null text is kept as an empty one: every exception of the thread reads the trace.
        Push(file != nullptr ? file : "", line, function != nullptr ? function : "");
    }
    std::int32_t GetStackDepth() override {
        return static_cast<std::int32_t>(frwman::tlsCallStack.usedBytes / sizeof(StackFrame));
    }
    void PopStackFrames(std::int32_t depth) override {
        CallStack& trace = frwman::tlsCallStack;
        // Counted in frames, not bytes: a depth far beyond the trace must not wrap around.
        const std::size_t keep = depth > 0 ? static_cast<std::size_t>(depth) : 0;
        if (trace.usedBytes / sizeof(StackFrame) > keep) {
            trace.usedBytes = keep * sizeof(StackFrame);
        }
    }
    exceptions::IException* GetPendingException() override;
    exceptions::IException* TakePendingException() override;
    void RecordException(exceptions::IException* exception) override;
    void LogException(exceptions::IException* exception) override;

    // The error log's logger (owned by the logging library's registry), null while there is no log.
    Poco::Logger* GetLogger() const noexcept { return m_logger; }
    std::int32_t GetThreadCount() const noexcept { return m_threadCount.load(std::memory_order_acquire); }

    // Appends a frame to the calling thread's trace and returns the trace's length in bytes before
    // it, or kNothingPushed when the thread has no trace. Raises std::bad_alloc (nothing pushed) when
    // a trace that is full cannot grow.
    static std::size_t Push(const char* file, std::uint32_t line, const char* function) {
        CallStack& trace = frwman::tlsCallStack;
        const std::size_t used = trace.usedBytes;
        if (used != trace.capacityBytes) [[likely]] {
            // volatile keeps the three stores as written: the vectoriser would otherwise pair the two
            // texts through a vector register, which takes more instructions than it saves.
            volatile StackFrame* frame = reinterpret_cast<StackFrame*>(reinterpret_cast<char*>(trace.frames) + used);
            frame->file = file;
            frame->function = function;
            frame->line = line;
            trace.usedBytes = used + sizeof(StackFrame);
            return used;
        }
        return PushBeyondCapacity(file, line, function);
    }
    // What the push of a thread without a trace returns: larger than any length, so popping back to
    // it never removes anything.
    static constexpr std::size_t kNothingPushed = static_cast<std::size_t>(-1);

    // The rare push on a full trace (or on a thread that has none), kept out of line so that the traced
    // fast path stays small.
    [[gnu::noinline]] static std::size_t PushBeyondCapacity(const char* file, std::uint32_t line, const char* function);

private:
    RuntimeManager();
    ~RuntimeManager();

    Poco::Logger* m_logger = nullptr;
    std::atomic<std::int32_t> m_threadCount{0};
    // Read from the configuration once, at construction: every registration reserves this many frames.
    std::int64_t m_callStackInitialCap = 0;
    bool m_recordErrorLog = false;

    static std::atomic<RuntimeManager*> s_instance;
    static std::mutex s_creationMutex;
};

// Pushes a frame on entry and pops back to the depth before the push on every way out (return or
// exception), removing this frame and anything a callee left above it. Use it through
// QOX_TRACE_CALL; on a thread that has no trace (not registered) it does nothing.
//
// It works on the calling thread's trace directly, as the runtime manager's PushStackFrame,
// GetStackDepth and PopStackFrames would: a thread has a trace only while it is registered, and
// while it is registered the runtime manager exists. This runs on every traced framework call, so it
// asks for nothing else, and it keeps the depth in bytes, as the trace counts it.
class CallStackGuard {
public:
    CallStackGuard(const char* file, std::uint32_t line, const char* function)
        : m_savedBytes(RuntimeManager::Push(file, line, function)) {}
    ~CallStackGuard() {
        // Read again: the operation may have unregistered the thread (its trace is then empty) or
        // registered it afresh. Nothing pushed: m_savedBytes is larger than any length.
        CallStack& trace = frwman::tlsCallStack;
        if (trace.usedBytes > m_savedBytes) [[likely]] {
            trace.usedBytes = m_savedBytes;
        }
    }
    CallStackGuard(const CallStackGuard&) = delete;
    CallStackGuard& operator=(const CallStackGuard&) = delete;

private:
    // The trace's length before the push, in bytes.
    std::size_t m_savedBytes;
};

}  // namespace rtman

// Traces the enclosing framework operation: QOX_TRACE_CALL(kSourceFile, "rdbms::Statement::Bind");
// QOX_WITHOUT_CALL_TRACING compiles the tracing out. No delivered build defines it: it exists so that
// a benchmark can weigh a traced framework call against the very same call untraced.
#ifdef QOX_WITHOUT_CALL_TRACING
#define QOX_TRACE_CALL(file, function) static_cast<void>(sizeof(file) + sizeof(function))
#else
#define QOX_TRACE_CALL(file, function) \
    ::rtman::CallStackGuard qoxCallStackGuard_ { file, static_cast<std::uint32_t>(__LINE__), function }
#endif

#endif  // QOX64_RTMAN_INTERNAL_H
