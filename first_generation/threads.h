// Work threads of the first-generation framework: a client procedure run on a thread of its own that is
// registered with the framework for the procedure's whole run, created suspended, started, suspended
// and resumed with a count (as Windows counts), waited for, and keeping the exception that ended it.
#ifndef QOX_X64_DBG_THREADS_H_
#define QOX_X64_DBG_THREADS_H_

#include <cstdint>

#include "qox_x64_dbg_export.h"

namespace exceptions {
class IException;
}

namespace threads {

// Windows thread priorities, the values CreateWorkThreadInstance accepts. They map to the thread's
// nice value relative to its creator's: idle 19 (the lowest), lowest +10, below normal +5, normal
// unchanged, above normal -5, highest -10, time-critical -20 (the highest). A raise the process has no
// privilege for is ignored and the thread keeps its creator's value.
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// The exit code of a thread that has not ended.
inline constexpr std::uint32_t STILL_ACTIVE = 259;

enum class ThreadState : std::uint8_t {
    Unknown = 0,   // the exit code could not be read (the object has no thread)
    Running = 1,   // not ended: running, suspended or not yet started
    Finished = 2,  // ended
};

// A work thread. Used by the thread that created it, which must be registered with the framework
// (InitializeQOX or StartUsingQOX): Start, Stop, WaitTermination and the destruction trace themselves
// on that thread's call stack and report failures by a true result and a fatal exception recorded as
// that thread's error (runtime manager: GetThreadError, ExtractThreadError, ShowThreadError).
//
// The procedure runs after StartUsingQOX on the new thread and before its StopUsingQOX. What escapes it
// (a thrown exceptions::IException*, a standard exception, anything else) is caught there and kept
// with the object, bound after any error recorded on the work thread before; nothing is shown or
// logged. Exit code 0 when the procedure returned, 1 when it ended with an exception (also when the
// framework's start on the new thread threw; the procedure is then not called). When the new thread
// cannot register with the framework, the procedure is not called and the exit code is 0.
//
// Suspension is real: Stop stops the thread where it is (by a signal whose handler waits), so a thread
// stopped while it holds a lock, the allocator's included, keeps it until Start; a stopped thread's
// blocking system calls may return EINTR when it resumes.
class QOX_X64_DBG_API IWorkThread {
public:
    IWorkThread();
    IWorkThread(const IWorkThread& other);
    IWorkThread& operator=(const IWorkThread& other);

    // Destroys the object. A thread that has not ended is resumed (as often as it was suspended; a
    // thread never started runs its procedure) and waited for, so this blocks until the procedure
    // returns. The kept exception is destroyed with the object.
    virtual void Destroy() = 0;
    // Lowers the suspend count by one; at 0 the thread starts or goes on. A count already at 0 stays
    // there (Start twice succeeds twice). True on failure.
    virtual bool Start() = 0;
    // Raises the suspend count by one, stopping a running thread before it returns. True on failure
    // (the thread has ended, or Stop is called on the work thread itself).
    virtual bool Stop() = 0;
    // Waits without time-out for the thread to end (a thread never started is waited for forever).
    // True on failure (called on the work thread itself).
    virtual bool WaitTermination() = 0;
    virtual ThreadState GetState() = 0;
    // The thread's identifier (gettid), valid from creation on; 0 when there is no thread.
    virtual std::uint32_t GetThreadID() = 0;
    // The exception with which the procedure ended, owned by the work thread; null when none. Valid
    // after WaitTermination, or once GetState gives Finished.
    virtual exceptions::IException* GetException() = 0;

protected:
    // Defined here, so that no operation anchors the interface's type information in the library:
    // clients (and run-time type checks) get their own copy.
    virtual ~IWorkThread() = default;
};

// Creates a work thread for proc(param), suspended, at a Windows thread priority (THREAD_PRIORITY_*).
// The caller owns the result and ends it with Destroy. Null on failure, with a fatal exception
// recorded as the calling thread's error; also null, without a new error, when the calling thread
// already holds a recorded error that nobody has taken.
QOX_X64_DBG_API IWorkThread* CreateWorkThreadInstance(void (*proc)(void*), void* param, int priority);

}  // namespace threads

#endif  // QOX_X64_DBG_THREADS_H_
