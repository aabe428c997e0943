// The first generation's runtime manager: per-thread call-stack tracing and recorded errors, and the
// XML error log.
#ifndef QOX_X64_DBG_RUNTIME_MANAGEMENT_H_
#define QOX_X64_DBG_RUNTIME_MANAGEMENT_H_

#include <cstddef>
#include <cstdint>

#include "qox_x64_dbg_export.h"

namespace exceptions {
class IException;
}

namespace runtime_management {

// A process-wide service that a thread uses between RegisterThread and UnregisterThread. Every
// operation acts on the calling thread's own state and needs no lock; none raises. The manager
// creates itself on the first GetRuntimeManagerInstance and destroys itself when the last registered
// thread unregisters, so a pointer to it is valid only while the calling thread is registered (or,
// for the pointer just obtained, until its RegisterThread).
class QOX_X64_DBG_API IRuntimeManager {
public:
    IRuntimeManager();
    IRuntimeManager(const IRuntimeManager& other);
    IRuntimeManager& operator=(const IRuntimeManager& other);

    // Gives the calling thread a new, empty call stack and counts it as a user of the manager. A
    // thread that is already registered stays registered once. The recorded error is not touched.
    virtual void RegisterThread() = 0;
    // Destroys the calling thread's call stack and recorded error (unshown, unlogged) and releases
    // the thread's use; the last registered thread's release destroys the manager, which closes the
    // error log. Does nothing on a thread that is not registered. The manager must not be used by
    // this thread afterwards.
    virtual void UnregisterThread() = 0;

    // Call-stack tracing. On a thread that is not registered these do nothing and report an empty
    // stack. PushCallEvent copies the description (a function's full signature) and allocates.
    virtual void PushCallEvent(const wchar_t* description) = 0;
    virtual std::size_t GetCallStackSize() = 0;
    // Destroys the events from the top down to and including index depth, leaving depth events. A
    // negative depth or one not below the size changes nothing.
    virtual void UnwindCallStack(std::int32_t depth) = 0;

    // The calling thread's recorded error chain, still owned by the record; null for none.
    virtual exceptions::IException* GetThreadError() = 0;
    // Takes the recorded error chain off the record; the caller owns it (Destroy). Null for none.
    virtual exceptions::IException* ExtractThreadError() = 0;
    // Takes ownership of exception: it becomes the recorded error, or is bound at the end of the
    // recorded chain. When it is, or wraps, the thread's exception on flight, that one is taken off
    // the channel, so that the record alone owns it. A null exception records nothing.
    virtual void RecordThreadError(exceptions::IException* exception) = 0;
    // When the configuration enables the error log, writes exception (or, when it is null, the
    // recorded error) and each exception of its chain to the log, outer first. Ownership does not
    // change. May be called from several threads at once; entries never interleave.
    virtual void RecordErrorInLog(exceptions::IException* exception) = 0;
    // Destroys the recorded error chain, if any.
    virtual void DiscardThreadError() = 0;
    // Shows the recorded error chain (console or window, as configured), if any; it stays recorded.
    // The window report blocks until the user closes it.
    virtual void ShowThreadError() = 0;

protected:
    // Not deleted through this interface: the manager destroys itself.
    ~IRuntimeManager() = default;
};

// The process's runtime manager, created on first use on the configured error log path. Thread-safe.
// Raises (a thrown exceptions::IException*) when the error log cannot be opened; no manager exists
// then.
QOX_X64_DBG_API IRuntimeManager* GetRuntimeManagerInstance();

}  // namespace runtime_management

#endif  // QOX_X64_DBG_RUNTIME_MANAGEMENT_H_
