// Internals of framework management shared across qox64: the per-thread state, the configuration
// record and its loader.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CTL/treelistctnr.h"
#include "base.h"
#include "exceptions.h"
#include "platform.h"

namespace rtman {
struct StackFrame;
}

namespace frwman {

// Per-thread state. Zero (false, null) when a thread starts: trivial types with constant
// initialisation, so that no per-thread start-up work exists and access needs no initialisation
// check. initial-exec keeps every access one thread-pointer-relative load; the few bytes fit in the
// static TLS reserve that the loader keeps for libraries opened later.
#define QOX_TLS_MODEL __attribute__((tls_model("initial-exec")))

// Registered with the runtime manager (set by StartUsingQOX after RegisterThread, cleared by StopUsingQOX).
extern thread_local constinit bool tlsRuntimeManagerRegistered QOX_TLS_MODEL;
// Counted as a user of the garbage collector (set by StartUsingQOX after AddRef, cleared by StopUsingQOX).
extern thread_local constinit bool tlsGcRegistered QOX_TLS_MODEL;
// The configuration accessor's locked path has completed on this thread with a record in place.
// Set by Configurations::GetInstance; never cleared.
extern thread_local constinit bool tlsConfigurationReady QOX_TLS_MODEL;
// The thread's pending exceptions, oldest first, owned by the list. Runtime manager only.
extern thread_local constinit std::list<exceptions::IException*>* tlsPendingExceptions QOX_TLS_MODEL;
// The thread's call-stack trace. Runtime manager only.
extern thread_local constinit std::vector<rtman::StackFrame>* tlsCallStack QOX_TLS_MODEL;

// The configuration loader: a tree of typed values read from the XML configuration file.
class XmlConfigLoader {
public:
    // One value of the file: its declared type name and its text.
    class ValNode {
    public:
        ValNode() = default;
        ValNode(std::string typeName, std::string value) : m_typeName(std::move(typeName)), m_value(std::move(value)) {}

        const std::string& GetTypeName() const noexcept { return m_typeName; }
        const std::string& GetValueText() const noexcept { return m_value; }

        // Writes the value into destination according to the declared type name. Raises (FatalError,
        // "Unexpected value has been found in the framework configuration XML file.") for a type name
        // other than "string", "integer", "float" and "boolean", for a boolean that is not exactly
        // "true" or "false", and for a declared type that is not the destination's (keyName then
        // names the key in the details). Numbers that cannot be converted raise std::invalid_argument
        // ("invalid stoll argument", "invalid stod argument") or std::out_of_range ("stoll argument out
        // of range", "stod argument out of range").
        void GetVal(std::string& destination, std::string_view keyName = {}) const;
        void GetVal(std::int64_t& destination, std::string_view keyName = {}) const;
        void GetVal(double& destination, std::string_view keyName = {}) const;
        void GetVal(bool& destination, std::string_view keyName = {}) const;

    private:
        void CheckType(const char* fieldType, std::string_view keyName) const;

        std::string m_typeName;
        std::string m_value;
    };

    using Node = ctl::TreeList<std::string, ValNode>;

    XmlConfigLoader();
    XmlConfigLoader(const XmlConfigLoader&) = delete;
    XmlConfigLoader& operator=(const XmlConfigLoader&) = delete;

    // The root of the tree (key "xmldoc"); the document's top-level elements are its children.
    Node& GetRoot() noexcept { return m_root; }

    // Reads and parses the file into the tree. Raises the framework's exceptions for file errors and
    // for a document without the expected layout; a malformed document raises the XML parser's own
    // error (a std::exception whose text names the problem).
    void LoadContent(const std::string& filePath);

    // Walks down from start one sub-node per dot-separated part of path. A part that is not found
    // raises "Failed to find a node in the XML configuration file." (FatalError) with the part's name
    // as details. An empty part is looked up as the empty name; a trailing dot adds no part.
    static Node& BrowseTo(Node& start, std::string_view path);

    // BrowseTo, then the value found there into destination (ValNode::GetVal). A node without a value
    // raises as a non-supported data type.
    template <class T>
    static void Get(Node& start, std::string_view path, T& destination);

private:
    static const ValNode& ValueOf(const Node& node, std::string_view path);

    const std::string m_rootKey;
    Node m_root;
};

template <class T>
void XmlConfigLoader::Get(Node& start, std::string_view path, T& destination) {
    const Node& node = BrowseTo(start, path);
    std::string_view keyName = path;
    if (auto dot = keyName.rfind('.'); dot != std::string_view::npos && dot + 1 < keyName.size()) {
        keyName.remove_prefix(dot + 1);
    }
    ValueOf(node, path).GetVal(destination, keyName);
}

// The record of every configuration key, loaded once per process from "<executable>.qox.config" on
// first use. After that it is only read, from any thread, without locking. Every key is mandatory;
// values that the framework cannot use are rejected at load.
class Configurations : public base::NotCopiable {
public:
    struct Exceptions {
        bool reportToConsole = false;
    };
    struct Gc {
        std::int64_t gcSleepTimeoutMilisecs = 0;
        std::int64_t memBlockMemPoolInitSize = 0;
        double memBlockMemPoolGrowingFactor = 0.0;
        std::int64_t sptrObjectsHashTableQtBucketsMagnitude = 0;
    };
    struct OpenCL {
        std::int64_t maxSourceCodeLineLength = 0;
        std::int64_t maxBuildLogSize = 0;
        bool useOpenCL = false;
    };
    struct Rtman {
        struct ErrorLogFile {
            std::string path;
            std::string purgeAge;
            std::int64_t purgeCount = 0;
        };
        std::string clientApplicationName;
        bool logVerboseRunTimeInfo = false;
        std::int64_t callStackLogInitialCap = 0;
        bool recordErrorLog = false;
        bool asyncLogRecording = false;
        bool useWinEventLog = false;
        ErrorLogFile errorLogFile;
    };

    // The record, created on first use under its creation mutex (the innermost of the framework's
    // creation locks). Any thread. A failed load raises (exceptions::IException* or the standard
    // exceptions of the conversions and of the XML parser), leaves no record and is retried by the
    // next call. Sets tlsConfigurationReady on a thread that passed the locked path.
    static const Configurations& GetInstance();

    // The record when some thread has loaded it, else null; never loads. Any thread, no lock.
    static const Configurations* GetLoadedInstance() noexcept;

    // Loads the file at configPath; the singleton uses the executable's path + ".qox.config".
    explicit Configurations(const std::string& configPath);

    // The name of the configuration file of this process: the executable's full path + ".qox.config".
    static std::string GetConfigurationFilePath();

private:
    Configurations();

    Exceptions m_exceptions;
    Gc m_gc;
    OpenCL m_opencl;
    Rtman m_rtman;

public:
    const Exceptions& exceptions;
    const Gc& gc;
    const OpenCL& opencl;
    const Rtman& rtman;
};

}  // namespace frwman

namespace ctl {
template <>
struct TreeListNames<std::string, frwman::XmlConfigLoader::ValNode> {
    static constexpr const char* kInsertNode =
        "ctl::TreeList<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >,"
        "class frwman::XmlConfigLoader::ValNode>::InsertNode";
    static constexpr const char* kInsertValue =
        "ctl::TreeList<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >,"
        "class frwman::XmlConfigLoader::ValNode>::InsertValue";
};
}  // namespace ctl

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
