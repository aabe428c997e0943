// Internals of the container library for the library's own code. The helpers that the installed
// templates need live in ctl_support.h, which is installed with them; the errors raised there keep
// the source path of this header, where the library's documentation places them.
#ifndef QOX_X64_DBG_CTL_INTERNAL_H_
#define QOX_X64_DBG_CTL_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ctl_support.h"

namespace ctl::Internal {

template <>
struct TypeText<std::uint64_t> {
    static std::wstring Get() { return L"unsigned __int64"; }
};

// A fixed-capacity region of T objects from which ctl::ObjectPool carves new objects. The region comes
// from the process heap (malloc); the pool owns it and every object constructed in
// [regionStart, nextFree). Not thread-safe; not copyable.
template <class T>
class MemoryPool {
public:
    // Raises the fatal "Runtime error: Memory allocation failed." when the region cannot be allocated
    // (also when its byte size does not fit). A capacity of 0 gives a region of one object.
    explicit MemoryPool(std::uint64_t capacity) {
        if (capacity == 0) {
            capacity = 1;
        }
        void* region =
            capacity <= SIZE_MAX / sizeof(T) ? std::malloc(static_cast<std::size_t>(capacity) * sizeof(T)) : nullptr;
        if (region == nullptr) {
            RaiseFatal(L"Runtime error: Memory allocation failed.",
                       L"__cdecl ctl::Internal::MemoryPool<" + TypeText<T>::Get() +
                           L">::MemoryPool(unsigned __int64) throw(classexceptions::IException)",
                       L"CTL/ctl_internal", __LINE__);
        }
        regionStart = static_cast<T*>(region);
        nextFree = regionStart;
        regionEnd = regionStart + capacity;
    }
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // Every object ever constructed here, in use or released alike, is destroyed with the region.
    ~MemoryPool() {
        for (T* object = regionStart; object != nextFree; ++object) {
            object->~T();
        }
        std::free(regionStart);
    }

    // The next slot never handed out (raw storage for one T), or null when the region is exhausted.
    // The caller constructs a T in it at once, or gives it back with ReturnLastSlot.
    void* GetNextFree() noexcept {
        if (nextFree == regionEnd) {
            return nullptr;
        }
        return nextFree++;
    }

    // Takes back the slot just handed out when constructing the object in it failed, so that the
    // destructor never runs on storage that holds no object.
    void ReturnLastSlot() noexcept { --nextFree; }

    std::uint64_t GetCapacity() const noexcept { return static_cast<std::uint64_t>(regionEnd - regionStart); }

private:
    T* regionStart;
    T* nextFree;
    T* regionEnd;
};

}  // namespace ctl::Internal

#endif  // QOX_X64_DBG_CTL_INTERNAL_H_
