// The first generation's configuration loader: the XML file read with libxml2 into the tree the
// modules browse (XmlConfigLoader, ValNode::GetVal), and the browse protocol of the modules'
// Initialize (ConstantsReader). Its errors carry the module's text, "dll_management.cpp".
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "dll_management_internal.h"
#include "exceptions_internal.h"

namespace dll_management {
namespace {

constexpr const wchar_t kSourceFile[] = L"dll_management.cpp";
constexpr const wchar_t kSetUpSignature[] =
    L"void __cdecl dll_management::XmlConfigLoader::SetUp(const class std::basic_string<wchar_t,struct "
    L"std::char_traits<wchar_t>,class std::allocator<wchar_t> > &,struct dll_management::XmlConfigLoader::Input &)";
constexpr const wchar_t kLoadContentSignature[] =
    L"void __cdecl dll_management::XmlConfigLoader::LoadContent(const class std::basic_string<wchar_t,struct "
    L"std::char_traits<wchar_t>,class std::allocator<wchar_t> > &)";
constexpr const wchar_t kGetValSignature[] =
    L"void __cdecl dll_management::XmlConfigLoader::ValNode::GetVal(void *) const";

constexpr const wchar_t kBrowseFailure[] = L"Runtime error: fail when browsing XML configuration file.";
constexpr const wchar_t kReadFailure[] = L"Runtime error: IXmlReader::Read failed. See XmlLite error code.";
constexpr const wchar_t kGetValueFailure[] = L"Runtime error: IXmlReader::GetValue failed. See XmlLite error code.";
constexpr const wchar_t kUnsupportedType[] = L"Code issue: unsupported type of data has been found.";

[[noreturn]] void RaiseLoaderError(const wchar_t* what, const wchar_t* function, unsigned long line,
                                   const std::wstring& details) {
    exceptions::RaiseException(what, true, function, kSourceFile, line, details.c_str(), nullptr);
}

std::wstring WidenXml(const xmlChar* text) {
    const char* narrow = reinterpret_cast<const char*>(text);
    return Internal::WidenUtf8(narrow, std::strlen(narrow));
}

// The first error the parser reports while the loader reads; warnings do not count. libxml2 would
// otherwise print its diagnostics on the standard error stream, which belongs to the client.
struct ParseErrors {
    bool failed = false;
    bool fromInput = false;  // the file could not be read, as opposed to malformed XML
    int line = 0;
    int column = 0;
    std::string message;

    static void Collect(void* context, xmlErrorPtr error) {
        auto* self = static_cast<ParseErrors*>(context);
        if (error == nullptr || error->level < XML_ERR_ERROR || self->failed) {
            return;
        }
        self->failed = true;
        self->fromInput = error->domain == XML_FROM_IO;
        self->line = error->line;
        self->column = error->int2;
        self->message = error->message != nullptr ? error->message : "";
        while (!self->message.empty() && (self->message.back() == '\n' || self->message.back() == ' ')) {
            self->message.pop_back();
        }
        // Some diagnostics run over several lines; details are one line of text.
        for (char& c : self->message) {
            if (c == '\n') {
                c = ' ';
            }
        }
    }

    static void Ignore(void*, const char*, ...) {}

    std::wstring Details() const {
        std::wstring details = Internal::GetHResultText(fromInput ? Internal::kEFail : Internal::kXmlSyntaxError);
        if (!failed) {
            return details;
        }
        if (!fromInput) {
            details += L": line " + std::to_wstring(line) + L", column " + std::to_wstring(column);
        }
        if (!message.empty()) {
            details += L": " + Internal::WidenUtf8(message);
        }
        return details;
    }
};

// Routes this thread's libxml2 diagnostics to a ParseErrors for the lifetime of the object.
class ScopedParseErrors {
public:
    explicit ScopedParseErrors(ParseErrors& errors)
        : m_structured(xmlStructuredError),
          m_structuredContext(xmlStructuredErrorContext),
          m_generic(xmlGenericError),
          m_genericContext(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(&errors, &ParseErrors::Collect);
        xmlSetGenericErrorFunc(nullptr, &ParseErrors::Ignore);
    }
    ScopedParseErrors(const ScopedParseErrors&) = delete;
    ScopedParseErrors& operator=(const ScopedParseErrors&) = delete;
    ~ScopedParseErrors() {
        xmlSetStructuredErrorFunc(m_structuredContext, m_structured);
        xmlSetGenericErrorFunc(m_genericContext, m_generic);
    }

private:
    xmlStructuredErrorFunc m_structured;
    void* m_structuredContext;
    xmlGenericErrorFunc m_generic;
    void* m_genericContext;
};

struct ReaderDeleter {
    void operator()(xmlTextReaderPtr reader) const noexcept { xmlFreeTextReader(reader); }
};

class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    void Reset(int fd) noexcept {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = fd;
    }
    int Get() const noexcept { return m_fd; }

private:
    int m_fd = -1;
};

// Opens a file for reading. Returns 0 or the error number of the failure; a directory is refused
// (reading it would fail only later, as a parse error). In a secure process (set-user-ID) the file
// must be one the caller could not have written or redirected, or the caller would choose where the
// privileged process writes its log: why then says what is wrong with it.
int OpenForReading(const std::wstring& path, FileDescriptor& file, std::wstring& why) {
    if (path.find(L'\0') != std::wstring::npos) {
        return EINVAL;
    }
    const int fd = open(Internal::NarrowToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    file.Reset(fd);
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return errno;
    }
    if (S_ISDIR(status.st_mode)) {
        return EISDIR;
    }
    if (Internal::IsSecureProcess()) {
        if (const int error = Internal::CheckTrustedFile(fd, false, why); error != 0) {
            why = L"in a set-user-ID process the configuration file is refused: " + why;
            return error;
        }
    }
    return 0;
}

std::int64_t ConvertInteger(const std::wstring& text) {
    // The texts are those of the run time the configuration format was defined with, so that users see
    // the same message on every platform.
    try {
        return std::stoll(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoll argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoll argument out of range");
    }
}

double ConvertFloat(const std::wstring& text) {
    try {
        return std::stod(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stod argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stod argument out of range");
    }
}

}  // namespace

struct XmlConfigLoader::Input {
    FileDescriptor file;
    std::unique_ptr<xmlTextReader, ReaderDeleter> reader;
};

XmlConfigLoader::XmlConfigLoader(const std::wstring& path) { LoadContent(path); }

void XmlConfigLoader::SetUp(const std::wstring& path, Input& input) {
    // Read access only: nothing the file says makes the reader fetch other files or the network
    // (no external entities, no DTD loading).
    std::wstring why;
    const int openError = OpenForReading(path, input.file, why);
    if (openError != 0) {
        RaiseLoaderError(L"Runtime error: SHCreateStreamOnFileEx failed when opening input XML configuration file.",
                         kSetUpSignature, __LINE__,
                         Internal::GetFileErrorDetails(openError) + (why.empty() ? L"" : L": " + why));
    }
    // The parser takes UTF-32 for something else and reports an empty document: name it instead.
    unsigned char start[4] = {};
    if (::pread(input.file.Get(), start, sizeof start, 0) == static_cast<ssize_t>(sizeof start)) {
        const bool little = (start[0] == 0xff && start[1] == 0xfe && start[2] == 0 && start[3] == 0) ||
                            (start[0] == '<' && start[1] == 0 && start[2] == 0 && start[3] == 0);
        const bool big = (start[0] == 0 && start[1] == 0 && start[2] == 0xfe && start[3] == 0xff) ||
                         (start[0] == 0 && start[1] == 0 && start[2] == 0 && start[3] == '<');
        if (little || big) {
            RaiseLoaderError(kReadFailure, kSetUpSignature, __LINE__,
                             Internal::GetHResultText(Internal::kXmlSyntaxError) + L": the file is encoded in UTF-32" +
                                 (little ? L" little-endian" : L" big-endian") +
                                 L", which the reader does not read (UTF-8 and UTF-16 are read)");
        }
    }
    static std::once_flag parserReady;
    std::call_once(parserReady, [] { xmlInitParser(); });
    input.reader.reset(
        xmlReaderForFd(input.file.Get(), Internal::NarrowToUtf8(path).c_str(), nullptr, XML_PARSE_NONET));
    if (!input.reader) {
        RaiseLoaderError(L"Runtime error: CreateXmlReader failed. See XmlLite error code.", kSetUpSignature, __LINE__,
                         Internal::GetHResultText(Internal::kEOutOfMemory));
    }
}

void XmlConfigLoader::LoadContent(const std::wstring& path) {
    ParseErrors errors;
    const ScopedParseErrors routeErrors(errors);
    Input input;
    SetUp(path, input);
    xmlTextReaderPtr reader = input.reader.get();
    xmlTextReaderSetStructuredErrorHandler(reader, &ParseErrors::Collect, &errors);

    // The next node, or false at the end of input; a failure of the reader raises.
    const auto read = [&]() -> bool {
        const int result = xmlTextReaderRead(reader);
        if (result < 0 || errors.failed) {
            RaiseLoaderError(kReadFailure, kLoadContentSignature, __LINE__, errors.Details());
        }
        return result == 1;
    };
    // The value of the attribute or text node the reader stands on.
    const auto currentValue = [&]() -> std::wstring {
        const xmlChar* text = xmlTextReaderConstValue(reader);
        if (text == nullptr) {
            RaiseLoaderError(kGetValueFailure, kLoadContentSignature, __LINE__,
                             Internal::GetHResultText(Internal::kEOutOfMemory));
        }
        return WidenXml(text);
    };
    // Reads the value element whose start tag is at depth to its end tag: its first text is the
    // value (the empty text when the end tag comes first), and nothing inside it reaches the walk.
    const auto readValueText = [&](int depth) -> std::wstring {
        std::wstring value;
        bool haveValue = false;
        for (;;) {
            if (!read()) {
                RaiseLoaderError(kReadFailure, kLoadContentSignature, __LINE__, errors.Details());
            }
            const int nodeType = xmlTextReaderNodeType(reader);
            if (nodeType == XML_READER_TYPE_END_ELEMENT && xmlTextReaderDepth(reader) == depth) {
                return value;
            }
            if (nodeType == XML_READER_TYPE_TEXT && !haveValue) {
                value = currentValue();
                haveValue = true;
            }
        }
    };

    // 1. Walk the document: node elements open and close sub-nodes, value elements become local
    //    values of the node that holds them.
    while (read()) {
        switch (xmlTextReaderNodeType(reader)) {
            case XML_READER_TYPE_ELEMENT: {
                const int empty = xmlTextReaderIsEmptyElement(reader);
                if (empty < 0) {
                    RaiseLoaderError(kReadFailure, kLoadContentSignature, __LINE__, errors.Details());
                }
                if (empty == 1) {
                    continue;
                }
                const xmlChar* localName = xmlTextReaderConstLocalName(reader);
                if (localName == nullptr) {
                    RaiseLoaderError(L"Runtime error: IXmlReader::GetLocalName failed. See XmlLite error code.",
                                     kLoadContentSignature, __LINE__,
                                     Internal::GetHResultText(Internal::kEOutOfMemory));
                }
                const std::wstring name = WidenXml(localName);
                const int depth = xmlTextReaderDepth(reader);
                const int hasType = xmlTextReaderMoveToAttribute(reader, BAD_CAST "type");
                if (hasType < 0) {
                    RaiseLoaderError(
                        L"Runtime error: IXmlReader::MoveToAttributeByName failed. See XmlLite error code.",
                        kLoadContentSignature, __LINE__, Internal::GetHResultText(Internal::kEFail));
                }
                if (hasType == 0) {
                    content.InsertSubNode(name);
                    content.GoToSelectedSubNode();
                    break;
                }
                const std::wstring type = currentValue();
                xmlTextReaderMoveToElement(reader);
                content.InsertLocalValue(name, ValNode(type, readValueText(depth)));
                break;
            }
            case XML_READER_TYPE_END_ELEMENT:
                content.GoToParentNode();
                break;
            case XML_READER_TYPE_DOCUMENT_TYPE:
                // The reader's default settings on Windows prohibit document type declarations; keeping
                // that also keeps entity expansion out of the configuration.
                errors.failed = true;
                errors.line = xmlTextReaderGetParserLineNumber(reader);
                errors.column = xmlTextReaderGetParserColumnNumber(reader);
                errors.message = "document type declarations are not allowed";
                RaiseLoaderError(kReadFailure, kLoadContentSignature, __LINE__, errors.Details());
            default:
                break;
        }
    }
    // 2. Leave the cursor at the top for the modules.
    content.GoToRootNode();
}

void XmlConfigLoader::ValNode::GetVal(void* destination) const {
    if (type == L"string") {
        *static_cast<std::wstring*>(destination) = value;
    } else if (type == L"integer") {
        *static_cast<std::int64_t*>(destination) = ConvertInteger(value);
    } else if (type == L"float") {
        *static_cast<double*>(destination) = ConvertFloat(value);
    } else if (type == L"boolean") {
        if (value == L"true") {
            *static_cast<bool*>(destination) = true;
        } else if (value == L"false") {
            *static_cast<bool*>(destination) = false;
        } else {
            RaiseLoaderError(L"Code issue: unexpected data value has been found.", kGetValSignature, __LINE__, L"");
        }
    } else {
        RaiseLoaderError(kUnsupportedType, kGetValSignature, __LINE__, L"");
    }
}

namespace Internal {

ConstantsReader::ConstantsReader(const XmlConfigLoader& loader, const wchar_t* moduleName, const wchar_t* function,
                                 const wchar_t* file, unsigned long line)
    : m_loader(loader), m_function(function), m_file(file), m_line(line) {
    const XmlConfigLoader::Tree& tree = *m_loader.tree;
    tree.GoToRootNode();
    for (const wchar_t* name : {L"root", L"framework", moduleName, L"constants"}) {
        if (!tree.SelectSubNode(name) || !tree.GoToSelectedSubNode()) {
            exceptions::RaiseException(kBrowseFailure, false, m_function, m_file, m_line, L"BROWSE_XML_SOURCE",
                                       nullptr);
        }
    }
}

const XmlConfigLoader::ValNode& ConstantsReader::Select(const wchar_t* name, const wchar_t* expectedType) const {
    const XmlConfigLoader::Tree& tree = *m_loader.tree;
    if (!tree.SelectLocalValue(name)) {
        exceptions::RaiseException(kBrowseFailure, false, m_function, m_file, m_line, L"GET_XML_CONST", nullptr);
    }
    const XmlConfigLoader::ValNode& value = tree.GetLocalValue();
    if (value.GetType() != expectedType) {
        // Converting under another type would write a value of one type into a variable of another.
        const std::wstring details = std::wstring(L"Constant ") + name + L" has type \"" + value.GetType() +
                                     L"\"; it is read as \"" + expectedType + L"\".";
        exceptions::RaiseException(kUnsupportedType, true, m_function, m_file, m_line, details.c_str(), nullptr);
    }
    return value;
}

void ConstantsReader::Read(const wchar_t* name, bool& destination) const {
    Select(name, L"boolean").GetVal(&destination);
}

void ConstantsReader::Read(const wchar_t* name, std::int64_t& destination) const {
    Select(name, L"integer").GetVal(&destination);
}

void ConstantsReader::Read(const wchar_t* name, double& destination) const {
    Select(name, L"float").GetVal(&destination);
}

void ConstantsReader::Read(const wchar_t* name, std::wstring& destination) const {
    Select(name, L"string").GetVal(&destination);
}
}  // namespace Internal
}  // namespace dll_management
