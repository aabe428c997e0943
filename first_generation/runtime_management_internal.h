// Inside the runtime manager: its settings, its implementation and the tracing helpers that the rest
// of the library uses. Not installed.
#ifndef QOX_X64_DBG_RUNTIME_MANAGEMENT_INTERNAL_H_
#define QOX_X64_DBG_RUNTIME_MANAGEMENT_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exceptions_internal.h"
#include "runtime_management.h"
#include "xmllogrecorder.h"

namespace dll_management {
class XmlConfigLoader;
}

namespace runtime_management {

// The module's settings, filled in by Initialize when the framework is initialised and false or
// empty before.
class Internal {
public:
    // Reads RECORD_ERRLOG and ERRLOG_FILE_PATH from runtime_management/constants. Raises the
    // configuration errors of the loader's browse protocol; constants read before the failure keep
    // their new values. Called on the initialising thread, before other threads use the framework.
    static void Initialize(const dll_management::XmlConfigLoader& loader);

    // Read by RecordErrorInLog on any thread: atomic, relaxed (it orders nothing).
    static std::atomic<bool> recordErrLog;
    // Read when the manager is created, under the creation lock.
    static std::wstring errLogFilePath;

    // One traced call: the full signature of the function the thread is inside.
    class CallEvent {
    public:
        explicit CallEvent(std::wstring text) : description(std::move(text)) {}
        std::wstring description;
    };

    // Creates the manager under the creation lock unless another thread just did.
    static IRuntimeManager* CreateRuntimeManagerInstance();

    // For StartUsingQOX: obtains the manager (creating it) and registers the calling thread, in one
    // step under the creation lock, so that it never obtains a manager that a last release is
    // destroying. When the registration fails (no memory) and no other thread uses the manager, the
    // manager is destroyed again; the failure propagates.
    static void RegisterCallingThread();

    // For tests: the manager that exists now, or null. Takes the creation lock.
    static IRuntimeManager* GetExistingInstance();
};

// What the exceptions module reads when it creates an exception (IsThreadRegistered,
// GetThreadCallStackText) is declared with the exceptions' internals and defined by the manager.

// Traces the enclosing function: pushes its signature on entry and unwinds the calling thread's
// call stack back to the previous depth on every way out. On a thread that is not registered it does
// nothing. Does not create the manager.
class TracedCall {
public:
    explicit TracedCall(const wchar_t* signature);
    TracedCall(const TracedCall&) = delete;
    TracedCall& operator=(const TracedCall&) = delete;
    ~TracedCall();

private:
    std::int32_t m_depth;
};

// Acts on the calling thread's call stack; stateless.
class CallStackTracer {
public:
    void Create();
    void Destroy();
    bool Exists() const noexcept;
    void Push(const wchar_t* description);
    std::size_t GetSize() const noexcept;
    void Unwind(std::int32_t depth);
    std::wstring GetText() const;
};

// Acts on the calling thread's recorded error; stateless.
class ErrorKeeper {
public:
    exceptions::IException* Get() const noexcept;
    exceptions::IException* Extract() noexcept;
    void Record(exceptions::IException* exception);
    void Discard();
    void Show() const;
};

class RuntimeManager final : public IRuntimeManager {
public:
    // Opens the error log on path. Raises what the recorder raises.
    explicit RuntimeManager(const std::wstring& errLogFilePath);
    RuntimeManager(const RuntimeManager&) = delete;
    RuntimeManager& operator=(const RuntimeManager&) = delete;
    ~RuntimeManager() = default;

    void RegisterThread() override;
    void UnregisterThread() override;
    void PushCallEvent(const wchar_t* description) override;
    std::size_t GetCallStackSize() override;
    void UnwindCallStack(std::int32_t depth) override;
    exceptions::IException* GetThreadError() override;
    exceptions::IException* ExtractThreadError() override;
    void RecordThreadError(exceptions::IException* exception) override;
    void RecordErrorInLog(exceptions::IException* exception) override;
    void DiscardThreadError() override;
    void ShowThreadError() override;

    // RegisterThread with the creation lock held by the caller. A manager that the failed
    // registration leaves without any user is destroyed; the failure propagates.
    void RegisterThreadLocked();

private:
    void Release();

    CallStackTracer m_tracer;
    ErrorKeeper m_keeper;
    dll_management::XmlLogRecorder m_log;
    // The number of registered threads.
    std::atomic<std::int32_t> m_refCount{0};
};

}  // namespace runtime_management

#endif  // QOX_X64_DBG_RUNTIME_MANAGEMENT_INTERNAL_H_
