// ctl::Array: a fixed-size, heap-allocated array whose element access is bounds-checked. Misuse and
// allocation failure raise fatal framework exceptions (thrown as exceptions::IException*) instead of
// undefined behaviour. Not thread-safe; not copyable.
#ifndef QOX_X64_DBG_CTL_ARRAY_H_
#define QOX_X64_DBG_CTL_ARRAY_H_

#include <cstdint>
#include <string>

#include "ctl_support.h"

namespace ctl {

template <class T>
class Array {
public:
    // count positions, elements not initialised. Raises when count is 0 or the block cannot be
    // allocated; a failed construction leaves no array.
    explicit Array(std::uint64_t count) : size(0), data(nullptr) { Alloc(count); }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    virtual ~Array() { delete[] data; }

    // Gives the array count new, uninitialised positions (the constructor's step; a later call
    // replaces the block). Raises "Code issue: An Array object must have at least one position." for
    // 0; on any failure the array is left as it was.
    void Alloc(std::uint64_t count) {
        if (count == 0) {
            Internal::RaiseFatal(
                L"Code issue: An Array object must have at least one position.",
                L"void __cdecl ctl::Array<" + Internal::TypeText<T>::Get() + L">::Alloc(unsigned __int64)",
                L"CTL/array.h", __LINE__);
        }
        T* block = dll_management::Internal::AllocMem<T>(count);
        delete[] data;
        data = block;
        size = count;
    }

    // The element at index; raises "Code issue: attempting to access data beyond the array limit."
    // when index is not less than the size.
    T& operator()(std::uint64_t index) {
        if (index >= size) {
            const std::wstring type = Internal::TypeText<T>::Get();
            Internal::RaiseFatal(L"Code issue: attempting to access data beyond the array limit.",
                                 type + L" &__cdecl ctl::Array<" + type +
                                     L">::operator ()(unsigned __int64) throw(classexceptions::IException)",
                                 L"CTL/array.h", __LINE__);
        }
        return data[index];
    }

    // The storage, for handing the buffer to C functions (GetSize elements).
    T* GetPtr() noexcept { return data; }
    std::uint64_t GetSize() const noexcept { return size; }

private:
    std::uint64_t size;
    T* data;
};

}  // namespace ctl

#endif  // QOX_X64_DBG_CTL_ARRAY_H_
