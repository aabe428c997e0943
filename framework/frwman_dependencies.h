// The optional libraries of qox64, loaded by name (frwman_dependencies.cpp).
#ifndef QOX64_FRWMAN_DEPENDENCIES_H
#define QOX64_FRWMAN_DEPENDENCIES_H

#include <atomic>
#include <string>

#include "base.h"
#include "platform.h"

namespace frwman {

// The optional libraries that qox64 loads by name instead of linking (frwman_dependencies.cpp):
// OpenCL (only when the configuration's opencl.useOpenCL is true) and SQLite (always). Both are loaded
// together, the first time an entry point of either is imported, and stay loaded until qox64 itself
// is unloaded, so an address resolved in them stays valid for the life of the framework.
//
// File names: "libOpenCL.so.1" and "libsqlite3.so.0", found by the system's normal library search;
// the environment variables QOX_OPENCL_LIBRARY and QOX_SQLITE_LIBRARY, when set and not empty, name
// other files instead (not in set-user-ID or set-group-ID programs). They are read each time a
// construction is attempted.
class Dependencies : public base::NotCopiable {
public:
    // The singleton, created on first use under its own creation mutex (nested inside the runtime
    // manager's, outside the configuration's). Any thread; lock-free once created. Raises, with
    // nothing kept and the next call trying again: the configuration's own failures; "Could not load
    // <OpenCL file>" and "Could not load the SQLite DLL." (FatalError, details "POSIX API: dlopen: "
    // and the loader's diagnostic).
    static const Dependencies& GetInstance();

    // Whether the singleton exists (the libraries are loaded). Lock-free.
    static bool IsCreated() noexcept;

    // The file names that a construction would load now.
    static std::string GetOpenCLLibraryName();
    static std::string GetSQLiteLibraryName();

    // At unload: frees the OpenCL module, then the SQLite module.
    ~Dependencies();

private:
    Dependencies();

    platform::ModuleHandle m_openclModule = nullptr;
    platform::ModuleHandle m_sqliteModule = nullptr;

public:
    // Read without locking by opencl::ImportFromOpenCL and rdbms::ImportFromSQLite, which are defined
    // with the loader (frwman_dependencies.cpp) and share one body: a failed lookup records "Could not
    // load a function (see details) from the <library>." with the entry point's name and the reason as
    // details. The OpenCL handle is null when OpenCL is not enabled, which makes every OpenCL import
    // fail without a dlsym call.
    const platform::ModuleHandle& openclDllHandle;
    const platform::ModuleHandle& sqliteDllHandle;
};

// An address found by name in one of the optional libraries, or null.
using EntryPointAddress = void (*)();

// One entry point of an optional library, resolved through `Import` (opencl::ImportFromOpenCL,
// rdbms::ImportFromSQLite) the first time a call needs it. A found address is kept for the life of
// the loaded module: the module is never unloaded while qox64 is loaded, so the address cannot
// change. A failed lookup keeps nothing, and the next call looks the name up (and `Import` records
// the failure) again. Constant-initialised, so that it can be used before any dynamic initialiser.
template <typename Fn, EntryPointAddress (*Import)(const char*)>
class LazyEntryPoint {
public:
    explicit constexpr LazyEntryPoint(const char* name) noexcept : m_name(name) {}

    // The address, or null once the failed lookup has been recorded.
    Fn* Resolve() {
        // Acquire pairs with the release below. The code behind the address was mapped before the
        // module handle was published, so nothing else needs ordering here.
        Fn* function = m_address.load(std::memory_order_acquire);
        if (function == nullptr) {
            function = reinterpret_cast<Fn*>(Import(m_name));
            if (function != nullptr) {
                m_address.store(function, std::memory_order_release);
            }
        }
        return function;
    }

private:
    const char* m_name;
    std::atomic<Fn*> m_address{nullptr};
};

}  // namespace frwman

#endif  // QOX64_FRWMAN_DEPENDENCIES_H
