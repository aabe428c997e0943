// Garbage-collected objects for clients: gc::MakeManaged<T>(args...) builds a T in memory that the
// collector manages and returns a gc::SmartPtr<T> to it. An object is freed (destroyed, then its memory
// released) on the collector thread once no smart pointer reaches it any more, through any chain of
// managed objects and whether or not they form cycles.
//
// The cycle boundary: only smart pointers that lie inside the bytes of a managed object (its members,
// and members of members held by value, such as a std::array or a plain struct of them) link objects.
// Every other smart pointer is a root, wherever it is: on a stack, in a global, and also the elements
// of a standard container member (std::vector<gc::SmartPtr<T>>, std::map, ...), whose storage the
// container allocates outside the object. A cycle that runs through such a container is therefore never
// freed (a gc::SmartPtr<std::vector<...>> does not help: the elements still live outside the managed
// vector object). Keep such links as fixed members (a std::array of smart pointers, or one member per
// link), or break the cycle by hand (clear the container) before letting go.
//
// Contract:
//  - Requires the framework started on every thread that makes, copies, assigns or destroys smart
//    pointers (frwman::StartUsingQOX), and smart pointers must not outlive the last StopUsingQOX of the
//    process: the collector's last stop forgets the registrations sent after it and the blocks still
//    reachable then (they are neither destroyed nor released).
//  - A SmartPtr object is as thread-safe as a raw pointer: one object must not be used by two threads
//    at once; different objects pointing at the same target may be used concurrently. Passing objects
//    between threads with the usual synchronisation is fine: the collector applies registrations in the
//    order in which their threads made them visible to each other.
//  - Messages: a pointer sends one message to the collector when it is first given a target, one at
//    each re-pointing to another object, and one when it lets go (its destruction, or a reset to
//    null); dereferencing costs nothing. A message is four words appended to the sending thread's own
//    log with plain stores (no atomic read-modify-write, no cache line another thread writes; a
//    thread's first message, and one every 254 that starts a new chunk of its log, cost more). A
//    pointer registers only while it points somewhere: a null pointer (default-constructed, reset, a
//    copy of a null pointer) sends nothing at all. A move (construction or assignment from an rvalue)
//    sends one message (the new pointer takes the source's registration over) or none, and leaves the
//    source null and unknown to the collector: a moved-from pointer costs nothing more, not even at
//    its destruction, and keeps nothing alive. Moves are not noexcept (a message can fail for
//    memory), so standard containers copy when they reallocate. A pointer counts as lying inside a
//    managed object when it lies in that object's bytes at the time it is given a target.
//  - Order: the collector applies each thread's messages in that thread's order, and those of
//    different threads in any order that keeps every message after those that happened before it
//    (a cut: see gc_internal.h); nothing is freed but at the end of a cut, when the messages describe
//    a state the program has been in. A registration and its removal in the same thread within one
//    cut (a temporary copy) cancel before they reach the collector's tables.
//  - Backlog bound: when the messages that all threads together have sent and the collector has not
//    applied yet pass 2^16, a thread starting a new chunk of its log wakes the collector (which may
//    be asleep for up to gcSleepTimeoutMilisecs) and yields, then sleeps in 50 us steps, until the
//    backlog is under the bound again, 2 ms have passed, or the collector has sat in one destructor
//    for 200 us without applying anything. So threads that outrun the collector slow to its pace and
//    memory and lag stay flat whatever their number, instead of growing without limit; a burst
//    faster than the collector's sleep only wakes it early. A thread never waits without a time
//    limit, and nobody waits while the collector is stuck in a destructor (which may need a lock
//    that the sending thread holds): that costs one 200 us wait, and memory then grows with what is
//    sent until the destructor returns. Below the bound the check costs one relaxed read-modify-write
//    per chunk. The collector thread itself never waits.
//  - Using a smart pointer after the last stop is an error: MakeManaged, and giving a target to or
//    re-pointing a pointer, raise exceptions::IException* ("No garbage collector is running.",
//    FatalError), while constructing a null one, resetting one and destroying one do nothing (the
//    collector and its registrations are gone); no collector is created by it.
//  - Destructors of managed objects run on the collector thread, so they must be safe there. An
//    object that loses its last reference is freed at the collector's next cut, at most about
//    gcSleepTimeoutMilisecs after that (plus the messages sent ahead); what it alone referred to is
//    freed after it, level by level, one cut per level as the removals its destructor sends come
//    through the collector's own log, the cuts following one another at once while they free. An
//    unreachable object that other unreachable objects refer to is freed after them (unless they all
//    lie on one cycle), so a destructor always finds alive what its object reaches with no way back
//    to it. gc::WaitUntilCollected (gc.h) waits until everything dropped before it, to the last level,
//    has been freed. An exception leaving a destructor is kept by the collector and shown by its last
//    stop; a managed type's destructor should not throw.
//  - Destructors in a garbage cycle: the collector destroys the objects of an unreachable cycle
//    together, one after the other in an order it does not promise, so when the destructor of one of them runs, the
//    members of its that point into the same cycle (at an object from which smart pointers lead back to it) may point
//    at objects already destroyed and released. An object that the dying one reaches with no way back to it is still
//    alive: the dying object's own smart pointers keep it until they are destroyed, after the destructor's body. The
//    rule that follows: a destructor must not dereference a smart-pointer member that may point into a cycle through
//    its own object, nor anything reached through one; it may reset, re-point or simply leave such members to be
//    destroyed (that only sends messages), but must not copy them to anything that outlives it. What a destructor needs
//    from its neighbours in a cycle it keeps by value in its own object, or the client breaks the
//    cycle by hand (resetting the links) while the objects are still reachable.
//  - Ownership: the collector owns every managed object; there is no manual delete and no release
//    call. A SmartPtr<Base> may point at a Derived object (the collector tracks the block, not the type).
//
// This header is the client side only; the library itself never includes it.
#ifndef QOX64_GC_PTR_H
#define QOX64_GC_PTR_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "exceptions.h"
#include "gc.h"

namespace gc {

template <class T>
class SmartPtr;

template <class T, class... Args>
SmartPtr<T> MakeManaged(Args&&... args);

namespace detail {

// The memory of one managed T: the object followed by one byte that says whether the object was
// constructed. Only the object's bytes are registered, so nothing after it counts as lying inside it.
template <class T>
struct ManagedBlock {
    static constexpr bool kOverAligned = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
    static constexpr std::size_t kBytes = sizeof(T) + 1;

    static void* Allocate() {
        void* memory = kOverAligned ? ::operator new(kBytes, std::align_val_t(alignof(T))) : ::operator new(kBytes);
        Constructed(memory) = 0;
        return memory;
    }
    static void Deallocate(void* memory) noexcept {
        if constexpr (kOverAligned) {
            ::operator delete(memory, std::align_val_t(alignof(T)));
        } else {
            ::operator delete(memory);
        }
    }
    static unsigned char& Constructed(void* memory) noexcept {
        return *(static_cast<unsigned char*>(memory) + sizeof(T));
    }

    // The free callback, on the collector thread: destroys the object (its own smart pointers send
    // their removals) and releases the memory. The flag was written before any message of the making
    // thread that lets the block go, and the queue's ordering makes that write visible here.
    static void Free(std::uintptr_t address) {
        void* memory = reinterpret_cast<void*>(address);
        struct Release {
            void* memory;
            ~Release() { Deallocate(memory); }
        } release{memory};
        if (Constructed(memory) != 0) {
            static_cast<T*>(memory)->~T();
        }
    }
};

// Makes a registered block that no smart pointer reaches unreachable, so that the collector releases
// it (its callback destroys the object only when it was constructed). Best effort: under memory exhaustion the
// block stays registered and is forgotten when the collector shuts down.
inline void AbandonBlock(std::uintptr_t address) noexcept {
    // A stack slot is a root that no other live smart pointer can share; its two messages arrive in
    // this order, after the block's registration.
    std::uintptr_t slot = 0;
    const auto slotAddress = reinterpret_cast<std::uintptr_t>(&slot);
    try {
        SendRegisterSptr(slotAddress, address);
    } catch (...) {
        return;
    }
    SendUnregisterSptr(slotAddress, address);
}

}  // namespace detail

template <class T>
class SmartPtr {
public:
    using element_type = T;

    // A null smart pointer. Sends nothing: the collector learns of it when it is first given a target
    // (and decides then whether it lies inside a managed object). A null pointer has no edge, so the
    // collector loses nothing by not knowing it. Never raises.
    SmartPtr() noexcept : m_object(nullptr), m_block(kUnregistered) {}
    SmartPtr(std::nullptr_t) noexcept : SmartPtr() {}

    // A copy of a null pointer sends nothing either.
    SmartPtr(const SmartPtr& other) : SmartPtr() { Assign(other.m_object, other.TargetBlock()); }

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPtr(const SmartPtr<U>& other) : SmartPtr() {
        Assign(other.m_object, other.TargetBlock());
    }

    // Moving takes the target over and leaves the source null. The new pointer registers itself with
    // the target and the source unregisters at once, so the source's destruction (the end of a
    // temporary) sends nothing, and a source that lives on no longer keeps the target alive. Moving
    // from a null pointer sends nothing at all. A moved-from pointer registers itself again when it is
    // next given a target.
    SmartPtr(SmartPtr&& other) : m_object(nullptr), m_block(kUnregistered) { TakeFrom(other); }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPtr(SmartPtr<U>&& other) : m_object(nullptr), m_block(kUnregistered) {
        TakeFrom(other);
    }

    // Re-pointing sends one update; re-pointing at the block already pointed at sends nothing.
    SmartPtr& operator=(const SmartPtr& other) {
        Assign(other.m_object, other.TargetBlock());
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPtr& operator=(const SmartPtr<U>& other) {
        Assign(other.m_object, other.TargetBlock());
        return *this;
    }
    // As a copy assignment followed by the source's unregistration (see the move constructor).
    SmartPtr& operator=(SmartPtr&& other) {
        if (&other != this) {
            TakeFrom(other);
        }
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPtr& operator=(SmartPtr<U>&& other) {
        TakeFrom(other);
        return *this;
    }
    SmartPtr& operator=(std::nullptr_t) {
        Assign(nullptr, 0);
        return *this;
    }

    // After the last stop there is nothing left to unregister from, and nothing is sent; without
    // memory for the message the collector keeps treating this pointer as alive, so its target is kept
    // (never freed while possibly reachable) until the collector shuts down.
    ~SmartPtr() {
        if (m_block != kUnregistered) {
            SendUnregisterSptr(SelfAddress(), m_block);
        }
    }

    void Reset() { Assign(nullptr, 0); }

    T* Get() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    T* operator->() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

    template <class U>
    bool operator==(const SmartPtr<U>& other) const noexcept {
        return m_object == other.m_object;
    }
    bool operator==(std::nullptr_t) const noexcept { return m_object == nullptr; }

private:
    template <class U>
    friend class SmartPtr;
    template <class U, class... Args>
    friend SmartPtr<U> MakeManaged(Args&&... args);

    // Stands in m_block while the collector knows no smart pointer at this address (a null pointer:
    // never given a target, reset, or moved from); never a block start, which is aligned. A pointer
    // is registered exactly while it points somewhere: the reachability test follows only the edges
    // it knows, so a non-null pointer kept from it could let a reachable object be freed.
    static constexpr std::uintptr_t kUnregistered = 1;

    // The block pointed at as the collector knows it: 0 for none.
    std::uintptr_t TargetBlock() const noexcept { return m_block == kUnregistered ? 0 : m_block; }

    void Assign(T* object, std::uintptr_t block) {
        if (m_block == kUnregistered) {
            if (block != 0) {
                SendRegisterSptr(SelfAddress(), block);
                m_block = block;
            }
        } else if (block == 0) {
            SendUnregisterSptr(SelfAddress(), m_block);
            m_block = kUnregistered;
        } else if (block != m_block) {
            SendUpdateSptr(SelfAddress(), m_block, block);
            m_block = block;
        }
        m_object = object;
    }

    // Points this at other's target and leaves other null and unregistered. The target gains this
    // pointer before other lets go of it, so it is never left without a reference in between.
    template <class U>
    void TakeFrom(SmartPtr<U>& other) {
        const std::uintptr_t block = other.TargetBlock();
        if (block == 0) {
            Assign(nullptr, 0);
        } else if (m_block == kUnregistered) {
            SendMoveSptr(other.SelfAddress(), SelfAddress(), block);
            m_block = block;
            other.m_block = kUnregistered;
        } else {
            if (block != m_block) {
                SendUpdateSptr(SelfAddress(), m_block, block);
                m_block = block;
            }
            SendUnregisterSptr(other.SelfAddress(), block);
            other.m_block = kUnregistered;
        }
        m_object = other.m_object;
        other.m_object = nullptr;
    }

    std::uintptr_t SelfAddress() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }

    T* m_object;
    // Start address of the managed block pointed at, exactly as registered; 0 for none;
    // kUnregistered (and m_object null) while the collector knows no smart pointer here.
    std::uintptr_t m_block;
};

// Builds a T in collector-managed memory. Follows the order the collector relies on: the block is
// registered before the object is constructed in it (so that smart pointers constructed inside the
// object count as lying in it), and the returned pointer reaches it before the construction begins:
// a constructor that moves the only pointers to other objects into the new one's members leaves
// those objects reachable through it alone, so the new object must already have its root while the
// collector may run (it would otherwise find both unreachable and free them mid-construction).
// Exceptions from allocation, registration and T's constructor reach the caller; nothing leaks (a
// block whose object could not be constructed is released by the collector without a destructor call
// once its pointer goes, and a block that no smart pointer could be made to reach is abandoned).
template <class T, class... Args>
SmartPtr<T> MakeManaged(Args&&... args) {
    static_assert(!std::is_array_v<T> && !std::is_reference_v<T>, "MakeManaged builds one object");
    using Block = detail::ManagedBlock<T>;
    void* memory = Block::Allocate();
    const auto address = reinterpret_cast<std::uintptr_t>(memory);
    try {
        SendRegisterBlock(address, sizeof(T), &Block::Free);
    } catch (...) {
        Block::Deallocate(memory);
        throw;
    }
    SmartPtr<T> result;
    try {
        SendRegisterSptr(result.SelfAddress(), address);
    } catch (...) {
        detail::AbandonBlock(address);
        throw;
    }
    // From here the result is the block's root: if T's constructor throws, the result's destruction
    // lets the block go and the collector releases it without a destructor call (the flag is still 0).
    result.m_block = address;
    result.m_object = ::new (memory) T(std::forward<Args>(args)...);
    // Written before any later message of this thread lets go of the block, and the queue's ordering
    // makes it visible to the free callback.
    Block::Constructed(memory) = 1;
    return result;
}

}  // namespace gc

#endif  // QOX64_GC_PTR_H
