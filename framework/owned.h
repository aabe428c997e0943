// An owning handle for the objects that qox64 hands to a client: connections, statements, every
// OpenCL object and exceptions. The handle gives its object back with Release when it goes, on every
// way out of the scope, so that a client never writes a release before each early return:
//
//     base::Owned<rdbms::IDatabase> database(rdbms::CreateDatabaseInstance(path));
//     if (!database) return;                                  // the reason is pending on the thread
//     base::Owned<rdbms::IStatement> insert(database->CreateStatement("INSERT ..."));
//     ...                                                     // both go back here, statement first
//
//     catch (exceptions::IException* raised) {
//         base::Owned<exceptions::IException> error(raised);  // released even if Show throws
//         error->Show();
//     }
//
// Header-only: it calls the object's own Release and needs nothing from the library.
//
// Give a handle only what the caller owns: what a factory (Create..., GetDevice, BuildProgram,
// TakePendingException) returned, or what a catch received. Never what the caller merely borrows:
// exceptions::GetInnerException's result (its outer exception owns it) or GetPendingException's
// (the thread keeps it). Declare handles in the order of what depends on what: they go in reverse
// order, so a statement goes before its connection and a kernel before the buffers bound to it.
//
// Movable, not copyable; one thread at a time, as a raw pointer would be. Never allocates or throws.
#ifndef QOX64_OWNED_H
#define QOX64_OWNED_H

#include <cstddef>
#include <type_traits>
#include <utility>

#include "base.h"

namespace base {

template <typename T>
class Owned {
    static_assert(std::is_base_of_v<IFrameworkObject, T>,
                  "base::Owned holds objects that the library gives back with Release");

public:
    // Empty: owns nothing.
    constexpr Owned() noexcept = default;
    constexpr Owned(std::nullptr_t) noexcept {}  // NOLINT: an empty handle from nullptr reads as a pointer's
    // Takes over the object (null allowed: the handle is then empty).
    explicit Owned(T* object) noexcept : m_object(object) {}

    Owned(Owned&& other) noexcept : m_object(other.release()) {}
    // From a handle of a derived interface.
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Owned(Owned<U>&& other) noexcept : m_object(other.release()) {}  // NOLINT: as a pointer converts

    Owned& operator=(Owned&& other) noexcept {
        reset(other.release());
        return *this;
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Owned& operator=(Owned<U>&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Owned& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    ~Owned() { reset(); }

    // The object, still owned by the handle; null when empty.
    T* get() const noexcept { return m_object; }
    // Gives up ownership without releasing: the caller owns the result (null when empty).
    [[nodiscard]] T* release() noexcept { return std::exchange(m_object, nullptr); }
    // Releases the current object, if any, and takes over the new one.
    void reset(T* object = nullptr) noexcept {
        T* old = std::exchange(m_object, object);
        if (old != nullptr) {
            old->Release();
        }
    }
    void swap(Owned& other) noexcept { std::swap(m_object, other.m_object); }

    T* operator->() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

    friend bool operator==(const Owned& owned, std::nullptr_t) noexcept { return owned.m_object == nullptr; }
#if !defined(__cpp_impl_three_way_comparison)
    // C++20 derives these from the one above.
    friend bool operator==(std::nullptr_t, const Owned& owned) noexcept { return owned.m_object == nullptr; }
    friend bool operator!=(const Owned& owned, std::nullptr_t) noexcept { return owned.m_object != nullptr; }
    friend bool operator!=(std::nullptr_t, const Owned& owned) noexcept { return owned.m_object != nullptr; }
#endif

private:
    T* m_object = nullptr;
};

// Deduces the type: auto database = base::Own(rdbms::CreateDatabaseInstance(path));
template <typename T>
[[nodiscard]] Owned<T> Own(T* object) noexcept {
    return Owned<T>(object);
}

}  // namespace base

#endif  // QOX64_OWNED_H
