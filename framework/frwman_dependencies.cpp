// The optional libraries: OpenCL and SQLite, loaded by name on the first entry-point import.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "frwman_dependencies.h"
#include "opencl_internal.h"
#include "platform.h"
#include "rdbms_internal.h"
#include "rtman_internal.h"

namespace frwman {

namespace {

// Exceptions of framework management name one source file, whatever file of the module raised them.
constexpr char kSourceFile[] = "frwman.cpp";
using Site = exceptions::SiteIn<kSourceFile>;

constexpr const char* kDefaultOpenCLLibrary = "libOpenCL.so.1";
constexpr const char* kDefaultSQLiteLibrary = "libsqlite3.so.0";

std::atomic<Dependencies*> s_instance{nullptr};
std::mutex s_creationMutex;

// Frees the singleton, and so both modules, when qox64 is unloaded (static destruction).
struct DependenciesReaper {
    ~DependenciesReaper() { delete s_instance.exchange(nullptr, std::memory_order_acq_rel); }
};
DependenciesReaper s_reaper;

// secure_getenv: a set-user-ID or set-group-ID program ignores the override, as the dynamic loader
// ignores LD_LIBRARY_PATH there, so that its caller cannot make it run a library of the caller's choice.
std::string LibraryName(const char* variable, const char* defaultName) {
    const char* overridden = secure_getenv(variable);
    return overridden != nullptr && *overridden != '\0' ? std::string(overridden) : std::string(defaultName);
}

}  // namespace

std::string Dependencies::GetOpenCLLibraryName() { return LibraryName("QOX_OPENCL_LIBRARY", kDefaultOpenCLLibrary); }

std::string Dependencies::GetSQLiteLibraryName() { return LibraryName("QOX_SQLITE_LIBRARY", kDefaultSQLiteLibrary); }

Dependencies::Dependencies() : openclDllHandle(m_openclModule), sqliteDllHandle(m_sqliteModule) {
    static constexpr const char* kLocation = "frwman::Dependencies::Dependencies";
    QOX_TRACE_CALL(kSourceFile, kLocation);

    // The modules are owned here until the construction has succeeded, so that a failure on the
    // SQLite library does not leave OpenCL loaded behind a singleton that does not exist.
    platform::ScopedModule opencl;
    platform::ScopedModule sqlite;
    std::string error;

    // 1. OpenCL, only when the configuration asks for it.
    if (Configurations::GetInstance().opencl.useOpenCL) {
        const std::string name = GetOpenCLLibraryName();
        opencl = platform::ScopedModule(platform::LoadModule(name.c_str(), error));
        if (!opencl) {
            const std::string what = "Could not load " + name;
            const std::string details = "POSIX API: dlopen: " + error;
            exceptions::RaiseException(exceptions::FatalError, what.c_str(), Site(kLocation), details.c_str());
        }
    }

    // 2. SQLite, always: every import needs it, an OpenCL one included.
    const std::string name = GetSQLiteLibraryName();
    sqlite = platform::ScopedModule(platform::LoadModule(name.c_str(), error));
    if (!sqlite) {
        const std::string details = "POSIX API: dlopen: " + error;
        exceptions::RaiseException(exceptions::FatalError, "Could not load the SQLite DLL.", Site(kLocation),
                                   details.c_str());
    }

    m_openclModule = opencl.Detach();
    m_sqliteModule = sqlite.Detach();
}

Dependencies::~Dependencies() {
    std::string ignored;
    platform::FreeModule(m_openclModule, ignored);
    platform::FreeModule(m_sqliteModule, ignored);
}

const Dependencies& Dependencies::GetInstance() {
    // Acquire pairs with the release below: a thread that sees the pointer sees the loaded handles.
    Dependencies* instance = s_instance.load(std::memory_order_acquire);
    if (instance != nullptr) {
        return *instance;
    }
    std::lock_guard<std::mutex> lock(s_creationMutex);
    instance = s_instance.load(std::memory_order_relaxed);
    if (instance == nullptr) {
        instance = new Dependencies();
        s_instance.store(instance, std::memory_order_release);
    }
    return *instance;
}

bool Dependencies::IsCreated() noexcept { return s_instance.load(std::memory_order_acquire) != nullptr; }

}  // namespace frwman

namespace frwman {

namespace {

// The one importer of both layers (the caller has pushed its frame and got the module): the address
// of `name` in `module`, or null after recording
// "Could not load a function (see details) from the <library>." with the name and the reason as
// details, and the reason again as the inner exception (message the loader's diagnostic, details the
// call that gave it). A null module (OpenCL not enabled) is never searched: dlsym would search the
// whole process.
template <const char* File>
EntryPointAddress ImportEntryPoint(platform::ModuleHandle module, const char* name, const char* location,
                                   const char* message, const char* notLoaded) {
    std::string error;
    void* address = module != nullptr ? platform::ResolveSymbol(module, name, error) : nullptr;
    if (address != nullptr) {
        return reinterpret_cast<EntryPointAddress>(address);
    }
    const char* call = "POSIX API: dlsym";
    if (module == nullptr) {
        error = notLoaded;
        call = "";
    }
    const std::string details = std::string(name) + ": " + (*call != '\0' ? std::string(call) + ": " : "") + error;
    const exceptions::SiteIn<File> site(location);
    exceptions::IException* inner = exceptions::CreateException(exceptions::FatalError, error.c_str(), site.location,
                                                                site.file, site.line, call, nullptr);
    exceptions::RecordException(exceptions::FatalError, message, site, details.c_str(), inner);
    return nullptr;
}

// Each layer's exceptions name its own source file, wherever its code lives.
constexpr char kOpenCLSourceFile[] = "opencl.cpp";
constexpr char kSQLiteSourceFile[] = "rdbms.cpp";

}  // namespace

}  // namespace frwman

namespace opencl {

EntryPointAddress ImportFromOpenCL(const char* name) {
    static constexpr const char* kLocation = "opencl::ImportFromOpenCL";
    QOX_TRACE_CALL(frwman::kOpenCLSourceFile, kLocation);
    const frwman::Dependencies& dependencies = frwman::Dependencies::GetInstance();
    return frwman::ImportEntryPoint<frwman::kOpenCLSourceFile>(
        dependencies.openclDllHandle, name, kLocation, "Could not load a function (see details) from the OpenCL DLL.",
        "the OpenCL library is not loaded, as the configuration's opencl.useOpenCL is false");
}

}  // namespace opencl

namespace rdbms {

EntryPointAddress ImportFromSQLite(const char* name) {
    static constexpr const char* kLocation = "rdbms::ImportFromSQLite";
    QOX_TRACE_CALL(frwman::kSQLiteSourceFile, kLocation);
    const frwman::Dependencies& dependencies = frwman::Dependencies::GetInstance();
    return frwman::ImportEntryPoint<frwman::kSQLiteSourceFile>(
        dependencies.sqliteDllHandle, name, kLocation, "Could not load a function (see details) from the SQLite DLL.",
        "the SQLite library is not loaded");
}

}  // namespace rdbms
