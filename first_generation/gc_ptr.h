// Garbage-collected objects for clients of the first generation: garbage_collection::MakeManaged<T>(
// args...) builds a T in memory that the collector manages and returns a
// garbage_collection::SmartPtr<T> to it. The object is destroyed, and its memory released, on the
// collector's work thread once no smart pointer reaches it any more, through any chain of managed
// objects, cycles included. Header-only, over the exported operations of garbage_collection.h.
//
// Contract:
//  - Every thread that makes, copies, assigns or destroys smart pointers has started the framework
//    (InitializeQOX or StartUsingQOX). Making, copying or assigning one on a thread that has not
//    raises the fatal "Code issue: the framework is not started on this thread." (a thrown
//    exceptions::IException*); destroying one there does nothing, so a smart pointer must not outlive
//    its thread's StopUsingQOX if its target is to be freed.
//  - Only smart pointers that lie inside the bytes of a managed object (its members, and members of
//    members held by value) link objects; any other smart pointer is a root, the elements of a
//    standard container member included (their storage lies outside the object).
//  - A SmartPtr object is as thread-safe as a raw pointer; different objects pointing at the same
//    target may be used by different threads at once, and objects may be handed between threads with
//    the usual synchronisation.
//  - Every construction, assignment to another target and destruction sends one message (one small
//    allocation; std::bad_alloc reaches the caller, except in the destructor, where the target is
//    then kept until the collector ends). Dereferencing costs nothing.
//  - The destructor of a managed object runs on the collector's work thread and must be safe there
//    (no waiting for the client's threads while they may be registering a block).
//
// MakeManaged marks the object constructed only once its constructor has returned. If the
// constructor throws, the exception reaches the caller, the block is abandoned (made unreachable) and
// the collector releases it without calling a destructor: nothing is freed twice, nothing leaks.
#ifndef QOX_X64_DBG_GC_PTR_H_
#define QOX_X64_DBG_GC_PTR_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "dll_management.h"
#include "exceptions.h"
#include "garbage_collection.h"

namespace garbage_collection {

template <class T>
class SmartPtr;

template <class T, class... Args>
SmartPtr<T> MakeManaged(Args&&... args);

namespace detail {

// The collector of a thread that has started the framework; raises on any other thread.
inline IGarbageCollector* StartedCollector() {
    if (!dll_management::IsGarbageCollectorReady()) {
        throw exceptions::exposed_RaiseException(
            L"Code issue: the framework is not started on this thread.", true,
            L"class garbage_collection::IGarbageCollector *__cdecl garbage_collection::detail::StartedCollector(void)",
            L"gc_ptr.h", __LINE__, L"", nullptr);
    }
    return GetGarbageCollectorInstance();
}

// The memory of one managed T, from AllocMemoryAndRegisterWithGC (malloc): the object, then one
// byte that says whether its constructor has returned.
template <class T>
struct ManagedBlock {
    static_assert(alignof(T) <= alignof(std::max_align_t), "malloc's alignment serves T");
    static constexpr std::uint64_t kBytes = sizeof(T) + 1;

    static unsigned char& Constructed(void* memory) noexcept {
        return *(static_cast<unsigned char*>(memory) + sizeof(T));
    }

    // The free callback, on the collector's work thread: destroys the object if it was constructed
    // (its own smart pointers send their removals), then releases the memory. The flag was written
    // before the messages that made the block unreachable were sent, and handing them over orders it.
    static void Free(std::uint64_t address) {
        void* memory = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
        struct Release {
            void* memory;
            ~Release() { std::free(memory); }
        } release{memory};
        if (Constructed(memory) != 0) {
            static_cast<T*>(memory)->~T();
        }
    }
};

}  // namespace detail

template <class T>
class SmartPtr {
public:
    using element_type = T;

    // A null smart pointer. Registers itself (it may lie inside a managed object and be assigned
    // later).
    SmartPtr() : SmartPtr(nullptr, 0) {}
    SmartPtr(std::nullptr_t) : SmartPtr() {}
    SmartPtr(const SmartPtr& other) : SmartPtr(other.m_object, other.m_block) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPtr(const SmartPtr<U>& other) : SmartPtr(other.m_object, other.m_block) {}

    // Re-pointing sends one update; re-pointing at the block already pointed at sends nothing.
    SmartPtr& operator=(const SmartPtr& other) {
        Assign(other.m_object, other.m_block);
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPtr& operator=(const SmartPtr<U>& other) {
        Assign(other.m_object, other.m_block);
        return *this;
    }
    SmartPtr& operator=(std::nullptr_t) {
        Assign(nullptr, 0);
        return *this;
    }

    ~SmartPtr() {
        if (!dll_management::IsGarbageCollectorReady()) {
            return;  // the thread has stopped using the framework: nothing to unregister from
        }
        try {
            GetGarbageCollectorInstance()->UnregisterSptr(SelfAddress());
        } catch (...) {
            // No memory for the message: the collector keeps counting this pointer, so its target is
            // kept (never freed while possibly reachable) until the collector ends.
        }
    }

    void Reset() { Assign(nullptr, 0); }

    T* Get() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    T* operator->() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

    template <class U>
    bool operator==(const SmartPtr<U>& other) const noexcept {
        return m_block == other.m_block && m_object == other.m_object;
    }
    bool operator==(std::nullptr_t) const noexcept { return m_object == nullptr; }

private:
    template <class U>
    friend class SmartPtr;
    template <class U, class... Args>
    friend SmartPtr<U> MakeManaged(Args&&... args);

    SmartPtr(T* object, std::uint64_t block) : m_object(object), m_block(block) {
        detail::StartedCollector()->RegisterSptr(SelfAddress(), m_block);
    }

    void Assign(T* object, std::uint64_t block) {
        if (block != m_block) {
            detail::StartedCollector()->UpdateReference(SelfAddress(), block);
        }
        m_object = object;
        m_block = block;
    }

    std::uint64_t SelfAddress() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }

    T* m_object;
    // Start address of the managed block pointed at, exactly as registered; 0 for none.
    std::uint64_t m_block;
};

// Builds a T in collector-managed memory, in the order the collector relies on: the smart pointer is
// registered, the block is allocated, registered and pointed at by it (AllocMemoryAndRegisterWithGC),
// and only then is the object constructed in it (so that smart pointers constructed inside the object
// count as lying in it). Exceptions from allocation (the fatal "Runtime error: failed to allocate
// memory.") and from T's constructor reach the caller; a block whose object could not be constructed
// is released by the collector without a destructor call.
template <class T, class... Args>
SmartPtr<T> MakeManaged(Args&&... args) {
    static_assert(!std::is_array_v<T> && !std::is_reference_v<T>, "MakeManaged builds one object");
    using Block = detail::ManagedBlock<T>;
    SmartPtr<T> pointer;
    void* memory = AllocMemoryAndRegisterWithGC(Block::kBytes, pointer.SelfAddress(), &Block::Free);
    Block::Constructed(memory) = 0;
    pointer.m_block = reinterpret_cast<std::uintptr_t>(memory);
    // If the constructor throws, the pointer's destruction makes the block unreachable: abandoned, it
    // is released without a destructor call.
    T* object = ::new (memory) T(std::forward<Args>(args)...);
    Block::Constructed(memory) = 1;
    pointer.m_object = object;
    return pointer;
}

}  // namespace garbage_collection

#endif  // QOX_X64_DBG_GC_PTR_H_
