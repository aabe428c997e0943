// The per-thread state of qox64's modules, in one place so that a thread's start costs nothing: each
// variable is owned by the module named in its comment and read or written only on its own thread.
#ifndef QOX64_THREAD_STATE_H
#define QOX64_THREAD_STATE_H

#include <cstddef>
#include <list>

namespace exceptions {
class IException;
}

namespace rtman {

struct StackFrame;

// A thread's call-stack trace: the frames frames[0 .. usedBytes / sizeof(StackFrame)), oldest first,
// in an array with room for capacityBytes / sizeof(StackFrame) frames. It lives in thread-local
// storage itself, not behind a pointer, and counts in bytes, so that a traced call's push is a load,
// a compare and stores relative to the thread pointer, and its pop a compare and a store. All zero
// (no array) while the thread is not registered. Runtime manager only.
struct CallStack {
    StackFrame* frames;
    std::size_t usedBytes;
    std::size_t capacityBytes;
};

}  // namespace rtman

namespace frwman {

// Per-thread state. Zero (false, null) when a thread starts: trivial types with constant
// initialisation, so that no per-thread start-up work exists and access needs no initialisation
// check. initial-exec keeps every access one thread-pointer-relative load; the few bytes fit in the
// static TLS reserve that the loader keeps for libraries opened later.
#define QOX_TLS_MODEL __attribute__((tls_model("initial-exec")))

// Registered with the runtime manager (set by StartUsingQOX after RegisterThread, cleared by StopUsingQOX).
extern thread_local constinit bool tlsRuntimeManagerRegistered QOX_TLS_MODEL;
// Counted as a user of the garbage collector (set by StartUsingQOX after AddRef, cleared by StopUsingQOX).
extern thread_local constinit bool tlsGcRegistered QOX_TLS_MODEL;
// The configuration accessor's locked path has completed on this thread with a record in place.
// Set by Configurations::GetInstance; never cleared.
extern thread_local constinit bool tlsConfigurationReady QOX_TLS_MODEL;
// The thread's pending exceptions, oldest first, owned by the list. Runtime manager only.
extern thread_local constinit std::list<exceptions::IException*>* tlsPendingExceptions QOX_TLS_MODEL;
// The thread's call-stack trace. Written by the runtime manager only; a new exception reads it to
// copy its frames.
extern thread_local constinit rtman::CallStack tlsCallStack QOX_TLS_MODEL;

}  // namespace frwman

#endif  // QOX64_THREAD_STATE_H
