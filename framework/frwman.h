// Starting and stopping the framework on a thread. There is no global initialisation: the first start
// in the process brings up the configuration, the runtime manager and the garbage collector; the stop
// of the last started thread tears the runtime manager and the collector down; a later start brings up
// fresh ones (the configuration is read only once per process).
#ifndef QOX64_FRWMAN_H
#define QOX64_FRWMAN_H

#include "qox64_export.h"

namespace frwman {

// Prepares the framework for the calling thread: registers it with the runtime manager and counts it as
// a user of the garbage collector, creating either when needed. Returns false when the thread is now
// ready, true when start-up failed; a failure has been shown (console or dialog) before the call
// returns, and nothing escapes as an exception. On a thread that is already ready it returns false at
// once and changes nothing, so one StopUsingQOX always balances it. Any thread, concurrently with
// starts and stops on other threads; may block while another thread's stop shuts the collector down.
[[nodiscard]] QOX64_API bool StartUsingQOX();

// Undoes, for the calling thread, whatever StartUsingQOX achieved on it (nothing on a thread that was
// never started). The last started thread's stop waits until the collector thread has applied every
// queued registration (free callbacks run meanwhile) and ended, then closes the error log. Any thread.
QOX64_API void StopUsingQOX();

// True when the calling thread is registered with both the runtime manager and the collector. Takes no
// lock.
QOX64_API bool IsqoxReady();

}  // namespace frwman

#endif  // QOX64_FRWMAN_H
