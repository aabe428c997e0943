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
//  - Every construction, assignment and destruction sends one message to the collector (lock-free,
//    allocates one small record, taken from a per-thread cache). Dereferencing costs nothing. A move
//    (construction or assignment from an rvalue) sends what the copy and the source's destruction
//    would have sent, at once, and leaves the source null and unknown to the collector: a moved-from
//    pointer costs nothing more, not even at its destruction, and keeps nothing alive. Moves are not
//    noexcept (a message can fail for memory), so standard containers copy when they reallocate.
//  - Backlog bound: when the messages that all threads together have sent and the collector has not
//    applied yet pass 2^16 (4 MiB of records), a sending thread, once every 128 messages, wakes the
//    collector (which may be asleep for up to gcSleepTimeoutMilisecs) and yields, then sleeps in 50 us
//    steps, until the backlog is under the bound again, 2 ms have passed, or the collector has applied
//    nothing for 200 us. So threads that outrun the collector slow to its pace and memory and lag stay
//    flat whatever their number, instead of growing without limit; a burst faster than the collector's
//    sleep only wakes it early. A thread never waits without a time limit, and nobody waits while the
//    collector makes no progress (a destructor that the collector runs may need a lock that the
//    sending thread holds): a collector blocked for good costs one 200 us wait, and memory then grows
//    with what is sent. Below the bound the check costs one relaxed read-modify-write every 128
//    messages. The collector thread itself never waits.
//  - Using a smart pointer after the last stop is an error: constructing or assigning one raises
//    exceptions::IException* ("No garbage collector is running.", FatalError), and destroying one
//    does nothing (the collector and its registrations are gone); no collector is created by it.
//  - Destructors of managed objects run on the collector thread, so they must be safe there. An
//    object that loses its last reference is freed at most about gcSleepTimeoutMilisecs after that
//    (plus the messages queued ahead); what it alone referred to is freed after it, level by level, as
//    the removals its destructor sends come through the queue, so a large dropped structure goes
//    over several milliseconds, in the same waking of the collector (a binary tree of 2^17 nodes:
//    its last node 34-43 ms after the drop, with the sleep at 1 ms). gc::WaitUntilCollected
//    (gc.h) waits until everything dropped before it, to the last level, has been freed. An exception leaving one is
//    kept by the collector and shown by its last stop; a managed type's destructor should not throw.
//  - Ownership: the collector owns every managed object; there is no manual delete and no release
//    call. A SmartPtr<Base> may point at a Derived object (the collector tracks the block, not the type).
//
// This header is the client side only; the library itself never includes it.
#ifndef QOX64_GC_PTR_H
#define QOX64_GC_PTR_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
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
    // their removals) and releases the memory. The flag was written before the block's first
    // reference was sent, and the queue's ordering makes that write visible here.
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
inline void AbandonBlock(IGarbageCollector* collector, std::uintptr_t address) noexcept {
    // A stack slot is a root that no other live smart pointer can share; its two messages arrive in
    // this order, after the block's registration.
    std::uintptr_t slot = 0;
    const auto slotAddress = reinterpret_cast<std::uintptr_t>(&slot);
    try {
        collector->RegisterSptr(slotAddress, address);
    } catch (...) {
        return;
    }
    try {
        collector->UnregisterSptr(slotAddress);
    } catch (...) {
    }
}

}  // namespace detail

template <class T>
class SmartPtr {
public:
    using element_type = T;

    // A null smart pointer. Registers itself (it may lie inside a managed object and be assigned later).
    SmartPtr() : SmartPtr(nullptr, 0) {}
    SmartPtr(std::nullptr_t) : SmartPtr() {}

    SmartPtr(const SmartPtr& other) : SmartPtr(other.m_object, other.Materialize()) {}

    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPtr(const SmartPtr<U>& other) : SmartPtr(other.m_object, other.Materialize()) {}

    // Moving takes the target over and leaves the source null. The new pointer registers itself with
    // the target and the source unregisters at once, so the source's destruction (the end of a
    // temporary) sends nothing, and a source that lives on no longer keeps the target alive. Moving
    // from a null pointer, and moving what MakeManaged returned into a pointer that holds nothing
    // registered, send nothing at all. A moved-from pointer registers itself again when it is next
    // given a target.
    SmartPtr(SmartPtr&& other) : m_object(nullptr), m_block(kUnregistered) { TakeFrom(other); }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPtr(SmartPtr<U>&& other) : m_object(nullptr), m_block(kUnregistered) {
        TakeFrom(other);
    }

    // Re-pointing sends one update; re-pointing at the block already pointed at sends nothing.
    SmartPtr& operator=(const SmartPtr& other) {
        Assign(other.m_object, other.Materialize());
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPtr& operator=(const SmartPtr<U>& other) {
        Assign(other.m_object, other.Materialize());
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

    ~SmartPtr() {
        const std::uintptr_t block = m_block.load(std::memory_order_relaxed);
        if (block == kUnregistered) {
            return;
        }
        try {
            IGarbageCollector* collector = GetRunningGCInstance();
            if (IsPending(block)) {
                // The only reference to a new object goes: registered and removed, the object is
                // unreachable and the collector frees it.
                collector->RegisterSptr(SelfAddress(), block & ~kStateBits);
            }
            collector->UnregisterSptr(SelfAddress());
        } catch (exceptions::IException* notRunning) {
            // After the last stop: there is nothing left to unregister from.
            notRunning->Release();
        } catch (...) {
            // Out of memory for the message: the collector keeps treating this pointer as alive (or
            // never learns of it), so its target is kept (never freed while possibly reachable)
            // until the collector shuts down.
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

    // m_block holds a block start (aligned to at least 8 bytes) or 0, and in its two low bits the
    // pointer's state towards the collector:
    //  - 0: registered, pointing at the block (or at none);
    //  - kUnregistered (the whole word): the collector knows no smart pointer here and m_object is
    //    null, after a move took the target away;
    //  - kPending: not registered yet, the only reference to a block that MakeManaged has just made.
    //    The collector tests a block only when a reference to it goes, and every other reference
    //    is copied from this one, which registers it first; so the block is safe while this pointer
    //    is unknown to the collector, and a pointer moved on from here (into a member, a container)
    //    costs the temporary nothing;
    //  - kPending | kBusy: a copy on some thread is registering the pending pointer; other copies
    //    wait for it (one message, never blocked for long).
    static constexpr std::uintptr_t kUnregistered = 1;
    static constexpr std::uintptr_t kPending = 2;
    static constexpr std::uintptr_t kBusy = 1;
    static constexpr std::uintptr_t kStateBits = 3;
    static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 4, "block starts leave two low bits free");
    static bool IsPending(std::uintptr_t block) noexcept { return (block & kPending) != 0; }

    SmartPtr(T* object, std::uintptr_t block) : m_object(object), m_block(block) {
        GetRunningGCInstance()->RegisterSptr(SelfAddress(), block);
    }
    struct PendingTag {};
    SmartPtr(T* object, std::uintptr_t block, PendingTag) noexcept : m_object(object), m_block(block | kPending) {}

    // The block pointed at, as a copy takes it: 0 for none. A pending pointer is registered first
    // (a const object copied on several threads at once: one registers it, the others wait for that
    // message to be queued, so that theirs come after it). The acquire and release pair orders a
    // copy's registration after the one that made the source known.
    std::uintptr_t Materialize() const {
        std::uintptr_t block = m_block.load(std::memory_order_acquire);
        for (;;) {
            if ((block & kStateBits) == 0) {
                return block;
            }
            if (block == kUnregistered) {
                return 0;
            }
            if ((block & kBusy) != 0) {
                std::this_thread::yield();
                block = m_block.load(std::memory_order_acquire);
                continue;
            }
            if (!m_block.compare_exchange_weak(block, block | kBusy, std::memory_order_acquire,
                                               std::memory_order_acquire)) {
                continue;
            }
            const std::uintptr_t target = block & ~kStateBits;
            try {
                GetRunningGCInstance()->RegisterSptr(SelfAddress(), target);
            } catch (...) {
                m_block.store(block, std::memory_order_release);
                throw;
            }
            m_block.store(target, std::memory_order_release);
            return target;
        }
    }

    // Points this at `block` (registered or 0), sending what the collector must learn.
    void Assign(T* object, std::uintptr_t block) {
        const std::uintptr_t current = m_block.load(std::memory_order_relaxed);
        if (current == kUnregistered) {
            // Registered again only when it points somewhere: a null pointer the collector does not
            // know keeps nothing alive.
            if (block != 0) {
                GetRunningGCInstance()->RegisterSptr(SelfAddress(), block);
                m_block.store(block, std::memory_order_relaxed);
            }
        } else if (IsPending(current)) {
            const std::uintptr_t pending = current & ~kStateBits;
            if (block != pending) {
                // Registered with the new object first, then re-pointed (or removed), so that the new
                // object loses its only reference through a removal the collector sees.
                IGarbageCollector* collector = GetRunningGCInstance();
                collector->RegisterSptr(SelfAddress(), pending);
                m_block.store(pending, std::memory_order_relaxed);
                if (block != 0) {
                    collector->UpdateReference(SelfAddress(), block);
                    m_block.store(block, std::memory_order_relaxed);
                } else {
                    collector->UnregisterSptr(SelfAddress());
                    m_block.store(kUnregistered, std::memory_order_relaxed);
                }
            }
        } else if (block != current) {
            GetRunningGCInstance()->UpdateReference(SelfAddress(), block);
            m_block.store(block, std::memory_order_relaxed);
        }
        m_object = object;
    }

    // Points this at other's target and leaves other null and unregistered. The target gains this
    // pointer before other lets go of it, so it is never left without a reference in between.
    template <class U>
    void TakeFrom(SmartPtr<U>& other) {
        const std::uintptr_t block = other.m_block.load(std::memory_order_relaxed);
        if (SmartPtr<U>::IsPending(block)) {
            if (m_block.load(std::memory_order_relaxed) == kUnregistered) {
                // The new object's only reference moves on, still unknown to the collector.
                m_block.store(block, std::memory_order_relaxed);
                m_object = other.m_object;
            } else {
                // This pointer is known: it takes the reference over, and the pending one never was.
                Assign(other.m_object, block & ~kStateBits);
            }
            other.m_block.store(kUnregistered, std::memory_order_relaxed);
            other.m_object = nullptr;
            return;
        }
        const std::uintptr_t target = block == kUnregistered ? 0 : block;
        Assign(other.m_object, target);
        if (block != kUnregistered && target != 0) {
            GetRunningGCInstance()->UnregisterSptr(other.SelfAddress());
            other.m_block.store(kUnregistered, std::memory_order_relaxed);
        }
        other.m_object = nullptr;
    }

    std::uintptr_t SelfAddress() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }

    T* m_object;
    // See the states above. Atomic only for Materialize, which a copy may run on a const object that
    // other threads copy at the same time; every other access is the owner's, relaxed.
    mutable std::atomic<std::uintptr_t> m_block;
};

// Builds a T in collector-managed memory. Follows the order the collector relies on: the block is
// registered before the object is constructed in it (so that smart pointers constructed inside the
// object count as lying in it), and only then does a smart pointer point at it. The pointer returned
// is not registered yet (see SmartPtr's states): it registers itself where it ends up, so that
// passing it on (`node->next = gc::MakeManaged<Node>()`, `v.push_back(gc::MakeManaged<T>())`) sends
// one message instead of three. Exceptions from allocation, registration and T's constructor reach
// the caller; nothing leaks (a block whose object could not be constructed is released by the
// collector without a destructor call).
template <class T, class... Args>
SmartPtr<T> MakeManaged(Args&&... args) {
    static_assert(!std::is_array_v<T> && !std::is_reference_v<T>, "MakeManaged builds one object");
    using Block = detail::ManagedBlock<T>;
    IGarbageCollector* collector = GetRunningGCInstance();
    void* memory = Block::Allocate();
    const auto address = reinterpret_cast<std::uintptr_t>(memory);
    try {
        collector->RegisterAddress(address, sizeof(T), &Block::Free);
    } catch (...) {
        Block::Deallocate(memory);
        throw;
    }
    T* object = nullptr;
    try {
        object = ::new (memory) T(std::forward<Args>(args)...);
    } catch (...) {
        detail::AbandonBlock(collector, address);
        throw;
    }
    Block::Constructed(memory) = 1;
    return SmartPtr<T>(object, address, typename SmartPtr<T>::PendingTag{});
}

}  // namespace gc

#endif  // QOX64_GC_PTR_H
