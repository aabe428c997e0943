// The configuration of the first-generation library as the modules see it: the loader that reads the
// client's XML file into a tree, the typed reader with which each module browses that tree for its
// constants, and the error-detail helpers (HRESULT texts) shared by the file-handling code.
#ifndef QOX_X64_DBG_DLL_MANAGEMENT_INTERNAL_H_
#define QOX_X64_DBG_DLL_MANAGEMENT_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "CTL/ctl_internal.h"
#include "CTL/treelistctnr.h"

namespace dll_management {

// Loads an XML configuration file into a tree. An element without a "type" attribute is a node keyed
// by its local name; an element with one is a value of the node that contains it, keyed by its local
// name, holding that type and the element's first text (the empty text when none comes before its end
// tag; anything nested inside a value element is otherwise ignored). Self-closing elements, other
// attributes, comments, processing instructions and text directly inside nodes are ignored. Documents
// with a document type declaration are refused, as the reader's default settings on Windows do.
//
// Lives only while the modules read their constants, on the thread that initialises the framework.
class XmlConfigLoader {
public:
    // One configuration value: the "type" attribute and the element's text, unconverted.
    class ValNode {
    public:
        ValNode() = default;
        ValNode(std::wstring typeText, std::wstring valueText)
            : type(std::move(typeText)), value(std::move(valueText)) {}

        // Writes the converted value to destination, whose type the caller chooses by the constant it
        // reads: std::wstring for "string", std::int64_t for "integer" (base 10, leading blanks and a
        // sign accepted, trailing characters ignored), double for "float", bool for "boolean" (exactly
        // "true" or "false"). Raises the fatal "Code issue: unexpected data value has been found." for
        // another boolean text and "Code issue: unsupported type of data has been found." for another
        // type; a number without digits or out of range throws std::invalid_argument or
        // std::out_of_range ("invalid stoll argument", "stod argument out of range", ...).
        void GetVal(void* destination) const;

        const std::wstring& GetType() const noexcept { return type; }
        const std::wstring& GetValue() const noexcept { return value; }

    private:
        std::wstring type;
        std::wstring value;
    };

    using Tree = ctl::TreeListCtnr<std::wstring, ValNode>;

    // Reads the whole file at path (UTF-8 on the file system) and leaves the tree's cursor at its top.
    // Raises the fatal loader errors ("Runtime error: SHCreateStreamOnFileEx failed when opening input
    // XML configuration file.", "Runtime error: IXmlReader::Read failed. See XmlLite error code.", ...)
    // with the HRESULT text as details.
    explicit XmlConfigLoader(const std::wstring& path);
    XmlConfigLoader(const XmlConfigLoader&) = delete;
    XmlConfigLoader& operator=(const XmlConfigLoader&) = delete;

private:
    struct Input;  // the opened file and the reader bound to it

    static void SetUp(const std::wstring& path, Input& input);
    void LoadContent(const std::wstring& path);

    Tree content;

public:
    // The browsing handle. Browsing changes only the tree's cursor and selections, so modules browse
    // through it while they hold the loader as a const reference.
    Tree* const tree = &content;
};

namespace Internal {

// Browses a loaded configuration for one module's constants: moves to root / framework / module /
// constants on construction, then reads constants by name. Errors carry the location, file and line
// of the module's Initialize that uses the reader:
// - a missing path element raises the non-fatal "Runtime error: fail when browsing XML configuration
//   file." with details "BROWSE_XML_SOURCE", a missing constant the same with "GET_XML_CONST";
// - a constant whose "type" is not the one read ("boolean", "integer", "float", "string") raises the
//   fatal "Code issue: unsupported type of data has been found." with details naming the constant;
// - conversion errors are those of ValNode::GetVal.
// Among equal names the first one counts.
class ConstantsReader {
public:
    ConstantsReader(const XmlConfigLoader& loader, const wchar_t* moduleName, const wchar_t* function,
                    const wchar_t* file, unsigned long line);

    void Read(const wchar_t* name, bool& destination) const;
    void Read(const wchar_t* name, std::int64_t& destination) const;
    void Read(const wchar_t* name, double& destination) const;
    void Read(const wchar_t* name, std::wstring& destination) const;

private:
    const XmlConfigLoader::ValNode& Select(const wchar_t* name, const wchar_t* expectedType) const;

    const XmlConfigLoader& m_loader;
    const wchar_t* m_function;
    const wchar_t* m_file;
    unsigned long m_line;
};

// HRESULT codes of the errors that the file-handling code reports.
inline constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005);
inline constexpr std::int32_t kEOutOfMemory = static_cast<std::int32_t>(0x8007000e);
inline constexpr std::int32_t kXmlSyntaxError = static_cast<std::int32_t>(0xc00cee00);

// "HRESULT error code = 0x" and the code as 32-bit lower-case hexadecimal without leading zeros.
std::wstring GetHResultText(std::int32_t code);

// The HRESULT of the Windows error that matches a file error number: ENOENT 0x80070002, EACCES
// 0x80070005, ENOSPC 0x80070070, any other E_FAIL 0x80004005.
std::int32_t HResultFromErrno(int errorNumber) noexcept;

// The details of a failed file operation: the HRESULT text of errorNumber, ": " and the system's
// text for it (strerror).
std::wstring GetFileErrorDetails(int errorNumber);

// UTF-8 and the library's wide text (UTF-32 code points in wchar_t). Invalid input becomes U+FFFD.
std::wstring WidenUtf8(const char* text, std::size_t length);
std::wstring WidenUtf8(const std::string& text);
std::string NarrowToUtf8(const std::wstring& text);

// Whether the process runs with privileges its caller lacks (set-user-ID or set-group-ID, or file
// capabilities: the kernel's AT_SECURE). Files such a process reads or writes on a path in a place
// the caller can change are checked below; outside such a process nothing is.
bool IsSecureProcess() noexcept;

// For a secure process: whether the open file fd may be trusted as a file the caller could not have
// planted or redirected. It must be a regular file owned by root or the effective user, writable by
// neither group nor others when writableAllowed is false, and lie in directories (up to /) owned by
// root or the effective user that group and others cannot write to (a sticky directory such as /tmp
// counts as safe: nobody but its owner may replace a file in it). Returns 0, or EACCES with why set to
// a sentence naming what failed (or another errno of a failed check).
int CheckTrustedFile(int fd, bool writableAllowed, std::wstring& why);

}  // namespace Internal
}  // namespace dll_management

template <>
struct ctl::Internal::TypeText<dll_management::XmlConfigLoader::ValNode> {
    static std::wstring Get() { return L"class dll_management::XmlConfigLoader::ValNode"; }
};

#endif  // QOX_X64_DBG_DLL_MANAGEMENT_INTERNAL_H_
