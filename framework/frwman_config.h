// The configuration record of qox64 and the loader that reads it from the XML configuration file
// (frwman_config.cpp).
#ifndef QOX64_FRWMAN_CONFIG_H
#define QOX64_FRWMAN_CONFIG_H

#include <cstdint>
#include <string>
#include <string_view>

#include "CTL/treelistctnr.h"
#include "base.h"

namespace frwman {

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
// The configuration tree's out-of-memory road: "Memory allocation failed." (CriticalError), its
// location naming the instantiation and the operation as the framework always has (frwman_config.cpp).
template <>
struct TreeListErrors<std::string, frwman::XmlConfigLoader::ValNode> {
    [[noreturn]] static void OutOfMemory(TreeListOperation operation, const char* file, std::uint32_t line);
};
}  // namespace ctl

#endif  // QOX64_FRWMAN_CONFIG_H
