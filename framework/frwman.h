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
// starts and stops on other threads. It never waits for another thread's last stop: a start that
// arrives while the last stop drains the collector gets a fresh collector (the draining one keeps
// running the destructors of what its users dropped), so a destructor may take a lock that a thread
// holds while it starts.
[[nodiscard]] QOX64_API bool StartUsingQOX();

// Undoes, for the calling thread, whatever StartUsingQOX achieved on it (nothing on a thread that was
// never started). The last started thread's stop waits until the collector thread has applied every
// queued registration (free callbacks run meanwhile, on the collector thread, holding no lock of the
// framework's) and ended, then closes the error log. So it must not be called while holding a lock
// that a destructor of a managed object takes. Any thread.
//
// Returning from main (or calling exit on the main thread) while the framework is started, on any
// thread, ends collection before any atexit handler or static destructor runs: the collector thread
// finishes the destructor it is running (the exit waits for it, so do not exit holding a lock that a
// destructor of a managed object takes) and stops; nothing still queued is applied, and the objects
// not yet freed are neither destroyed nor released. So no destructor of a managed object runs on
// another thread while the statics are destroyed, whenever they were made. Smart pointers destroyed
// later in the exit (by atexit handlers and static destructors) send nothing that is applied. When
// exit is called on another thread (or the library was loaded by another thread and the main thread
// never started the framework), collection ends only in an atexit handler registered at the first
// start, which runs after the statics made since then are destroyed: stop the framework before such an
// exit. Ending the main thread with pthread_exit while a collector runs ends collection in the same
// way.
QOX64_API void StopUsingQOX();

// True when the calling thread is registered with both the runtime manager and the collector. Takes no
// lock.
QOX64_API bool IsqoxReady();

}  // namespace frwman

#endif  // QOX64_FRWMAN_H
