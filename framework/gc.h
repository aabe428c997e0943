// The garbage collector: tracks the memory blocks that the client's smart pointers manage and frees,
// on a thread of its own, every block that no smart pointer can reach any more (cycles included).
//
// Clients normally use it through <qox64/gc_ptr.h> (gc::SmartPtr, gc::MakeManaged), which sends the
// registrations below in the order the collector relies on. Calling the interface directly is for
// clients that write their own smart pointer; the contract is then:
//  - register a block (RegisterAddress) before constructing the object in it and before any smart
//    pointer points at it, so that smart pointers constructed inside the object count as lying in it;
//  - constructing a smart pointer sends RegisterSptr(its own address, the block start or 0), assigning
//    sends UpdateReference(its own address, the new block start or 0), destroying sends
//    UnregisterSptr(its own address); targets are block start addresses exactly as registered (a
//    null pointer may instead register only when it is first given a target: it refers to nothing,
//    and it counts as lying in the block whose bytes hold it then; every pointer that points
//    somewhere must be registered, as the reachability test follows only the references it knows);
//  - the free callback destroys the object (so that its own smart pointers unregister) and then
//    releases the memory; it runs on the collector thread;
//  - smart pointers must not outlive the collector: registrations sent after the last Release are
//    never applied.
#ifndef QOX64_GC_H
#define QOX64_GC_H

#include <cstdint>

#include "qox64_export.h"

namespace gc {

// Called on the collector thread with the block's start address once no smart pointer reaches it.
// An exception leaving it is caught on the collector thread and shown by the collector's last Release.
using FreeCallback = void (*)(std::uintptr_t blockAddress);

// The collector's interface. The client never deletes it: its lifetime follows AddRef/Release, which
// frwman::StartUsingQOX and frwman::StopUsingQOX call once per thread.
class QOX64_API IGarbageCollector {
public:
    IGarbageCollector() noexcept;
    IGarbageCollector(const IGarbageCollector&) noexcept;
    IGarbageCollector& operator=(const IGarbageCollector&) noexcept;

    // One more user thread. Thread-safe, lock-free. Only valid while the caller already holds a use
    // (frwman::StartUsingQOX takes the first use of a thread in a way that cannot race a shutdown).
    virtual void AddRef() = 0;
    // One user thread less. The last one stops the collector thread after it has applied every queued
    // registration (free callbacks run during that drain), destroys the collector and shows the first
    // error left on the collector thread, if any. Blocks until then; call it once per AddRef.
    virtual void Release() = 0;

    // The four registrations: thread-safe, lock-free, never block for long; each appends to the
    // calling thread's log (std::bad_alloc reaches the caller and nothing is sent when a new chunk of
    // it cannot be had). They take effect on the collector thread at its next cut, at most
    // gcSleepTimeoutMilisecs later. Without the old target, a re-pointing and a removal apply to the
    // newest registration of the address: a client that hands such pointers between threads should
    // use the sends below, which name it.
    virtual void UpdateReference(std::uintptr_t sptrAddress, std::uintptr_t newPointedAddress) = 0;
    virtual void RegisterAddress(std::uintptr_t blockAddress, std::uintptr_t blockSize, FreeCallback freeCallback) = 0;
    virtual void RegisterSptr(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) = 0;
    virtual void UnregisterSptr(std::uintptr_t sptrAddress) = 0;

protected:
    // Not virtual and not public: the client never deletes the collector.
    ~IGarbageCollector();
};

// The process-wide collector, created (with its thread) on first use. Thread-safe; the pointer of an
// existing collector is read without a lock. Creation failures are raised as exceptions::IException*.
// A thread that has called frwman::StartUsingQOX keeps the collector alive until its StopUsingQOX.
// On a collector thread (in a free callback) it is the collector whose thread that is, also while
// that collector drains for its last stop and a start on another thread has made a fresh one.
QOX64_API IGarbageCollector* GetGCInstance();

// The collector that the started threads keep alive; never creates one. Raises (exceptions::IException*,
// FatalError, "No garbage collector is running.") when none exists, in practice when a smart pointer is
// used after the last frwman::StopUsingQOX of the process. On a collector thread, the collector whose
// thread it is, as GetGCInstance. Thread-safe, lock-free. This is what <qox64/gc_ptr.h> uses.
QOX64_API IGarbageCollector* GetRunningGCInstance();

// Waits until every managed block that was unreachable when the call began has been freed (its free
// callback has returned), blocks reachable only from those included: a dropped tree or list is freed
// level by level, one cut of the collector's per level, and this waits for the last level.
// Returns true then; false when `timeoutMilliseconds` passed first, and at once on the collector
// thread (which would wait for itself), on a thread that has not started the framework, and when no
// collector runs. Blocks the caller (never longer than the timeout) and wakes the collector instead of
// letting it finish its sleep. Thread-safe. While other threads keep
// dropping objects it may take longer than the drop it waits for, as their frees count too.
QOX64_API bool WaitUntilCollected(unsigned timeoutMilliseconds);

// The sends that <qox64/gc_ptr.h> uses: what the four registrations above say, but each removal and
// re-pointing names the target it lets go of, so that messages of different threads may be applied
// in any order (each thread's own in order). They go to the running collector (on a collector
// thread, to its own), append to the calling thread's log with plain stores (a thread's first send,
// and every send after the collector changed, takes a slower road once), and take effect at the
// collector's next cut. A smart pointer registers only while it points at a block: targets are
// never 0. An address reused for another smart pointer is told apart by its target, and by the order
// of its own thread's sends.
//  - Out of memory for the log: std::bad_alloc, nothing sent. No collector running: the sends that
//    give a target raise "No garbage collector is running." (FatalError); the removal does nothing.
QOX64_API void SendRegisterBlock(std::uintptr_t blockAddress, std::uintptr_t blockSize, FreeCallback freeCallback);
QOX64_API void SendRegisterSptr(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress);
QOX64_API void SendUpdateSptr(std::uintptr_t sptrAddress, std::uintptr_t oldPointedAddress,
                              std::uintptr_t newPointedAddress);
// A new smart pointer at `to` takes over the target of the one at `from`, which no longer points
// anywhere: one message instead of a registration and a removal.
QOX64_API void SendMoveSptr(std::uintptr_t from, std::uintptr_t to, std::uintptr_t pointedAddress);
// Never throws: without memory for the message the target stays registered as referred to (kept
// alive) until the collector stops.
QOX64_API void SendUnregisterSptr(std::uintptr_t sptrAddress, std::uintptr_t oldPointedAddress) noexcept;

}  // namespace gc

#endif  // QOX64_GC_H
