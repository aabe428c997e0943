// Helpers that the container templates use, installed with them: the library's allocation function,
// the raise helper of the containers and the type texts their error locations are written with.
#ifndef QOX_X64_DBG_CTL_SUPPORT_H_
#define QOX_X64_DBG_CTL_SUPPORT_H_

#include <cstdint>
#include <new>
#include <string>
#include <typeinfo>

#include "../exceptions.h"

namespace ctl::Internal {

// The text of a type as it appears in the containers' error locations. The library's own
// instantiations have exact texts; any other type is named by its mangled name.
template <class T>
struct TypeText {
    static std::wstring Get() {
        const char* name = typeid(T).name();
        return std::wstring(name, name + std::char_traits<char>::length(name));
    }
};

template <>
struct TypeText<wchar_t> {
    static std::wstring Get() { return L"wchar_t"; }
};

template <>
struct TypeText<char> {
    static std::wstring Get() { return L"char"; }
};

template <>
struct TypeText<std::wstring> {
    static std::wstring Get() {
        return L"class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> >";
    }
};

// Raises a fatal container error with empty details: the exception goes on the calling thread's
// channel and the resulting pointer is thrown.
[[noreturn]] inline void RaiseFatal(const wchar_t* what, const std::wstring& function, const wchar_t* file,
                                    unsigned long line) {
    throw exceptions::exposed_RaiseException(what, true, function.c_str(), file, line, L"", nullptr);
}

}  // namespace ctl::Internal

namespace dll_management::Internal {

// Allocates count uninitialised elements with the ordinary allocator. An allocation failure (also a
// count whose byte size does not fit) raises the fatal exception "Runtime error: memory allocation
// failed.". The caller frees the block with delete[].
template <class T>
T* AllocMem(std::uint64_t count) {
    T* block = count <= SIZE_MAX / sizeof(T) ? new (std::nothrow) T[static_cast<std::size_t>(count)] : nullptr;
    if (block == nullptr) {
        const std::wstring type = ctl::Internal::TypeText<T>::Get();
        ctl::Internal::RaiseFatal(L"Runtime error: memory allocation failed.",
                                  type + L" *__cdecl dll_management::Internal::AllocMem<" + type +
                                      L">(unsigned __int64) throw(classexceptions::IException)",
                                  L"CTL/ctl_internal.h", __LINE__);
    }
    return block;
}

}  // namespace dll_management::Internal

#endif  // QOX_X64_DBG_CTL_SUPPORT_H_
