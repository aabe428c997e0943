// The runtime manager: knows the threads that use qox64, keeps each one's call-stack trace of the
// framework operations in progress and its pending exceptions, and owns the error log.
#ifndef QOX64_RTMAN_H
#define QOX64_RTMAN_H

#include <cstdint>

#include "exceptions.h"
#include "qox64_export.h"

namespace rtman {

// The process-wide runtime manager. The client never frees it: it is destroyed when its last
// registered thread unregisters, and a later GetRuntimeManagerInstance creates a new one.
//
// Every operation from PushStackFrame to RecordException acts on the calling thread's own data, takes
// no lock and may be used only on a thread registered with RegisterThread (frwman::StartUsingQOX does
// that); on a thread that is not registered the trace operations do nothing, the getters return
// 0 or null and RecordException can keep nothing (it logs the exception and releases it).
class QOX64_API IRuntimeManager {
public:
    IRuntimeManager() noexcept;
    IRuntimeManager(const IRuntimeManager&) noexcept;
    IRuntimeManager& operator=(const IRuntimeManager&) noexcept;

    // Creates the calling thread's call-stack trace and pending-exception list and counts the thread.
    // Raises "Memory allocation failed." (FatalError) when memory runs out; the thread is then not
    // registered, and a runtime manager that no thread is registered with is destroyed.
    virtual void RegisterThread() = 0;
    // Frees the calling thread's trace and releases its pending exceptions without showing them. The
    // last registered thread's call destroys the runtime manager (and so closes the error log).
    virtual void UnregisterThread() = 0;
    // Appends a frame. The texts are not copied: pass string literals. Allocates only when the trace
    // outgrows the configured callStackLogInitialCap.
    virtual void PushStackFrame(const char* file, std::uint32_t line, const char* function) = 0;
    // The number of frames on the calling thread's trace.
    virtual std::int32_t GetStackDepth() = 0;
    // Removes the newest frames until at most depth frames remain.
    virtual void PopStackFrames(std::int32_t depth) = 0;
    // The oldest pending exception, or null; the list keeps owning it.
    virtual exceptions::IException* GetPendingException() = 0;
    // The oldest pending exception, now owned by the caller, or null. Every newer pending exception is
    // released and the list is emptied.
    [[nodiscard]] virtual exceptions::IException* TakePendingException() = 0;
    // Keeps the exception pending for the calling thread (taking ownership) and writes it to the error
    // log. A log that cannot be written changes nothing here (it reports itself once on stderr).
    virtual void RecordException(exceptions::IException* exception) = 0;
    // Writes the exception to the error log when the configuration's recordErrorLog is true. Does not
    // take ownership. Any registered thread, concurrently.
    virtual void LogException(exceptions::IException* exception) = 0;

protected:
    ~IRuntimeManager();
};

// The runtime manager, created on first use (which reads the configuration and builds the error log).
// Any thread. Failures of the creation (configuration missing or malformed, error log cannot be
// built, out of memory) are raised as exceptions::IException*; the next call tries again.
QOX64_API IRuntimeManager* GetRuntimeManagerInstance();

}  // namespace rtman

#endif  // QOX64_RTMAN_H
