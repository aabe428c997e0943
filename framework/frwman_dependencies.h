// The optional libraries of qox64, loaded by name (frwman_dependencies.cpp).
#ifndef QOX64_FRWMAN_DEPENDENCIES_H
#define QOX64_FRWMAN_DEPENDENCIES_H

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
    // Read without locking by opencl::ImportFromOpenCL and rdbms::ImportFromSQLite. The OpenCL
    // handle is null when OpenCL is not enabled, which makes every OpenCL import fail.
    const platform::ModuleHandle& openclDllHandle;
    const platform::ModuleHandle& sqliteDllHandle;
};

}  // namespace frwman

#endif  // QOX64_FRWMAN_DEPENDENCIES_H
