// The first generation's garbage collector. It serves the client's smart pointers: they register the
// memory blocks they manage and themselves, and the collector frees, on its own work thread, every
// block that no root smart pointer and no reachable block refers to any more (cycles included), by
// calling the block's free callback there.
//
// A client smart pointer sends, from a thread that has started the framework (InitializeQOX or
// StartUsingQOX):
//  - RegisterSptr(its own address, the block start or 0) when constructed;
//  - UpdateReference(its own address, the new block start or 0) when assigned;
//  - UnregisterSptr(its own address) when destroyed.
// A smart pointer that lies inside a registered block counts as held by that block; any other is a
// root. Blocks are registered (RegisterAddress, or AllocMemoryAndRegisterWithGC) before any smart
// pointer inside them is constructed. Targets are block start addresses exactly as registered.
//
// Every registration appends one message to the collector's list at once and returns: the list's
// lock is held for the append only, never while the collector applies messages, so a registration
// never waits for the collector's work. The collector applies the messages in the order they were
// sent, so smart pointers and blocks may be handed between threads with the usual synchronisation.
// Each registration allocates one message (std::bad_alloc reaches the caller and nothing is sent).
#ifndef QOX_X64_DBG_GARBAGE_COLLECTION_H_
#define QOX_X64_DBG_GARBAGE_COLLECTION_H_

#include <cstdint>

#include "qox_x64_dbg_export.h"

namespace garbage_collection {

// Called on the collector's work thread with the block's start address once the block is unreachable.
// It may use smart pointers (their messages go straight to the collector) and must not block on the
// client's threads.
using FreeCallback = void (*)(std::uint64_t blockAddress);

class QOX_X64_DBG_API IGarbageCollector {
public:
    IGarbageCollector();
    IGarbageCollector(const IGarbageCollector& other);
    IGarbageCollector& operator=(const IGarbageCollector& other);

    // One more user thread (threadId: the caller's gettid). StartUsingQOX calls it; ignored for the
    // collector's own work thread.
    virtual void AddRef(std::uint32_t threadId) = 0;
    // One user thread less. The last user's Release has every message applied, stops the work thread
    // and destroys the collector (waiting for both): blocks still registered then are dropped without
    // their free callbacks.
    // StopUsingQOX calls it; ignored for the collector's own work thread.
    virtual void Release(std::uint32_t threadId) = 0;
    virtual void UpdateReference(std::uint64_t sptrAddress, std::uint64_t newPointedAddress) = 0;
    virtual void RegisterAddress(std::uint64_t blockAddress, std::uint64_t blockSize, FreeCallback freeCallback) = 0;
    virtual void RegisterSptr(std::uint64_t sptrAddress, std::uint64_t pointedAddress) = 0;
    virtual void UnregisterSptr(std::uint64_t sptrAddress) = 0;

protected:
    ~IGarbageCollector() = default;
};

// The contract of FreeMemAddrViaInterface: an object built at the start of a block from
// AllocMemoryAndRegisterWithGC whose first base is this interface (so that the object's address is
// the block's). Its first virtual operation ends the object's life in place (runs its destructor,
// so that its own smart pointers unregister) without releasing the memory:
//
//   struct Node final : garbage_collection::IManagedObject {
//       void DestroyInPlace() noexcept override { this->~Node(); }
//       ...
//   };
class IManagedObject {
public:
    virtual void DestroyInPlace() noexcept = 0;

protected:
    ~IManagedObject() = default;
};

// The process's collector, created (with its work thread) on first use. The pointer stays valid while
// the calling thread has started the framework.
QOX_X64_DBG_API IGarbageCollector* GetGarbageCollectorInstance();

// Allocates size bytes from the process heap (malloc), registers the block (RegisterAddress) with
// freeCallback and points the smart pointer at sptrAddress at it (UpdateReference); the smart pointer
// must be registered already. Raises the fatal "Runtime error: failed to allocate memory." (a thrown
// exceptions::IException*) when the heap is exhausted; nothing is registered then. Returns the block,
// uninitialised: construct the object in it before the smart pointer is used.
QOX_X64_DBG_API void* AllocMemoryAndRegisterWithGC(std::uint64_t size, std::uint64_t sptrAddress,
                                                   FreeCallback freeCallback);

// Blocks until the collector has applied every registration the calling thread has sent so far, and
// what the free callbacks they set off sent in turn: a block that became unreachable by them has been
// freed when it returns. Returns at once on the collector's work thread (a free callback), where what
// is sent is applied in the running burst, and when there is no collector. Callable from any thread that has
// started the framework; allocates one message (std::bad_alloc reaches the caller).
QOX_X64_DBG_API void WaitUntilApplied();

// A free callback for blocks from AllocMemoryAndRegisterWithGC that hold an IManagedObject at their
// start: calls its DestroyInPlace, then returns the block to the process heap.
QOX_X64_DBG_API void FreeMemAddrViaInterface(std::uint64_t address);

}  // namespace garbage_collection

#endif  // QOX_X64_DBG_GARBAGE_COLLECTION_H_
