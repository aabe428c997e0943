// The configuration record of qox64 and its loader.
#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "platform.h"
#include "thread_state.h"

namespace frwman {

namespace {

constexpr const char kSourceFile[] = "frwman.cpp";
using Site = ::exceptions::SiteIn<kSourceFile>;
constexpr const char kUnexpectedValue[] = "Unexpected value has been found in the framework configuration XML file.";
constexpr const char kGetValLocation[] = "frwman::XmlConfigLoader::ValNode::GetVal";
constexpr const char kLoadContentLocation[] = "frwman::XmlConfigLoader::LoadContent";
constexpr const char kConstructorLocation[] = "frwman::Configurations::Configurations";

std::atomic<Configurations*> g_instance{nullptr};
std::mutex g_creationMutex;
// Owns the record until the library is unloaded.
std::unique_ptr<Configurations> g_record;

[[noreturn]] void RaiseUnexpectedValue(const Site& site, const std::string& details) {
    ::exceptions::RaiseException(::exceptions::FatalError, kUnexpectedValue, site, details.c_str());
}

// std::stoll with the texts that users of every platform see.
std::int64_t ToInt64(const std::string& text) {
    try {
        return static_cast<std::int64_t>(std::stoll(text, nullptr, 10));
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoll argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoll argument out of range");
    }
}

std::string Quoted(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted.append(text.data(), text.size());
    quoted += '"';
    return quoted;
}

// std::stod in the C locale's notation whatever the process's locale, with the same texts. Unlike
// std::stod, the whole text must be the number (white space around it aside): "1,5" or "1.5abc" would
// otherwise read as 1 and 1.5, and "0x1.8p0", which the C locale's notation does not include, as 0.
double ToDouble(const std::string& text, std::string_view keyName) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    while (first != last && (*first == ' ' || (*first >= '\t' && *first <= '\r'))) {
        ++first;
    }
    if (first != last && *first == '+' && (first + 1 == last || first[1] != '-')) {
        ++first;
    }
    double value = 0.0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc::invalid_argument) {
        throw std::invalid_argument("invalid stod argument");
    }
    if (error == std::errc::result_out_of_range) {
        throw std::out_of_range("stod argument out of range");
    }
    const char* rest = end;
    while (rest != last && (*rest == ' ' || (*rest >= '\t' && *rest <= '\r'))) {
        ++rest;
    }
    if (rest != last) {
        const char* digits = first + (first != last && *first == '-' ? 1 : 0);
        const bool hexadecimal = last - digits > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
        const std::string details =
            "Key " + Quoted(keyName) + " has the value " + Quoted(text) +
            (hexadecimal ? ": a hexadecimal float, which the loader does not read; write it in decimal, such as 1.5."
                         : ": text after the number; a float is written in decimal with a point, such as 1.5 or "
                           "2.5e-1, and nothing else.");
        RaiseUnexpectedValue(kGetValLocation, details);
    }
    return value;
}

std::string NumberText(double value) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Rejects a value outside [minimum, maximum] that later parts of the framework could not use.
void CheckRange(const char* key, std::int64_t value, std::int64_t minimum, std::int64_t maximum) {
    if (value >= minimum && value <= maximum) {
        return;
    }
    const std::string details = "Key " + Quoted(key) + " has the value " + std::to_string(value) +
                                ", outside the accepted range " + std::to_string(minimum) + " to " +
                                std::to_string(maximum) + ".";
    RaiseUnexpectedValue(kConstructorLocation, details);
}

constexpr std::int64_t kNoMaximum = std::numeric_limits<std::int64_t>::max();

// The valid layout nests five elements deep (root.framework.rtman.errorLogFile.path). The parser and
// the walk recurse once per level, so a deeper document is refused before it is parsed: one nested
// 60,000 deep would otherwise exhaust the stack.
constexpr std::size_t kMaxDepth = 32;

// The deepest nesting of elements in the text, counted as the parser reads it (rapidxml with its
// default flags): comments, CDATA sections, processing instructions and <!...> declarations are
// skipped as it skips them, start tags are read name, attributes and end as it reads them, an end tag
// closes one level whatever its name, and an empty-element tag opens none. Where the parser would
// fail, the count stops: the parser never recurses past that point. Does not recurse itself.
std::size_t NestingDepth(const char* text) {
    const auto skipPast = [](const char*& at, const char* end) {
        const char* found = std::strstr(at, end);
        at = found != nullptr ? found + std::strlen(end) : nullptr;
    };
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto isNameChar = [&](char c) { return c != '\0' && !isSpace(c) && c != '/' && c != '>' && c != '?'; };
    const auto isAttributeNameChar = [&](char c) { return isNameChar(c) && c != '!' && c != '<' && c != '='; };
    std::size_t depth = 0;
    std::size_t deepest = 0;
    const char* at = text;
    while (at != nullptr && (at = std::strchr(at, '<')) != nullptr) {
        if (std::strncmp(at, "<!--", 4) == 0) {
            at += 4;
            skipPast(at, "-->");
        } else if (std::strncmp(at, "<![CDATA[", 9) == 0) {
            at += 9;
            skipPast(at, "]]>");
        } else if (at[1] == '?') {
            at += 2;
            skipPast(at, "?>");
        } else if (std::strncmp(at, "<!DOCTYPE", 9) == 0 && isSpace(at[9])) {
            // Its internal subset in brackets, nested.
            int brackets = 0;
            for (at += 9; *at != '\0' && !(*at == '>' && brackets == 0); ++at) {
                brackets += *at == '[' ? 1 : *at == ']' && brackets > 0 ? -1 : 0;
            }
        } else if (at[1] == '!') {
            at = std::strchr(at + 2, '>');
        } else if (at[1] == '/') {
            for (at += 2; isNameChar(*at); ++at) {
            }
            while (isSpace(*at))
                ++at;
            if (*at != '>' || depth == 0) {
                break;
            }
            --depth;
        } else {
            ++at;
            if (!isNameChar(*at)) {
                break;
            }
            while (isNameChar(*at))
                ++at;
            // Attributes: name, '=', a quoted value.
            for (;;) {
                while (isSpace(*at))
                    ++at;
                if (!isAttributeNameChar(*at)) {
                    break;
                }
                while (isAttributeNameChar(*at))
                    ++at;
                while (isSpace(*at))
                    ++at;
                if (*at != '=') {
                    return deepest;
                }
                ++at;
                while (isSpace(*at))
                    ++at;
                const char quote = *at;
                if (quote != '"' && quote != '\'') {
                    return deepest;
                }
                at = std::strchr(at + 1, quote);
                if (at == nullptr) {
                    return deepest;
                }
                ++at;
            }
            if (*at == '>') {
                deepest = std::max(deepest, ++depth);
            } else if (!(at[0] == '/' && at[1] == '>')) {
                break;
            }
        }
    }
    return deepest;
}

[[noreturn]] void RaiseLayoutError(const std::string& why) {
    const std::string details = "The XML document did not have the expected layout" + why;
    ::exceptions::RaiseException(::exceptions::Error, "Failed to parse the XML configuration file.",
                                 Site(kLoadContentLocation), details.c_str());
}

// The loader reads UTF-8 (or ASCII) only. A byte-order mark or the zero bytes of a wider encoding
// would otherwise end in a parser error that does not say why, and text after a zero byte would be
// ignored unseen (the parser stops at the first zero).
void CheckEncoding(const std::vector<char>& buffer, std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    const auto starts = [&](std::initializer_list<unsigned char> mark) {
        return size >= mark.size() && std::equal(mark.begin(), mark.end(), bytes);
    };
    // Without a byte-order mark the first character tells, as the XML recommendation's table of
    // first bytes does: a document starts with an ASCII character (most often '<'), which UTF-32 writes
    // with three zero bytes beside it and UTF-16 with one.
    const auto isAscii = [](unsigned char byte) { return byte != 0 && byte < 0x80; };
    const bool utf32WithoutMark =
        size >= 4 && ((isAscii(bytes[0]) && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0) ||
                      (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && isAscii(bytes[3])));
    const char* encoding = nullptr;
    if (starts({0xff, 0xfe, 0x00, 0x00}) || starts({0x00, 0x00, 0xfe, 0xff}) || utf32WithoutMark) {
        encoding = "UTF-32";
    } else if (starts({0xff, 0xfe}) || starts({0xfe, 0xff}) || (size >= 2 && (bytes[0] == 0) != (bytes[1] == 0))) {
        encoding = "UTF-16";
    }
    if (encoding != nullptr) {
        const std::string details =
            std::string("The file is encoded in ") + encoding + ", which the loader does not read: save it as UTF-8.";
        ::exceptions::RaiseException(::exceptions::Error, "Failed to parse the XML configuration file.",
                                     Site(kLoadContentLocation), details.c_str());
    }
    if (const void* zero = std::memchr(bytes, 0, size)) {
        const std::string details = "The file holds a zero byte at offset " +
                                    std::to_string(static_cast<const unsigned char*>(zero) - bytes) +
                                    ", which UTF-8 text does not contain.";
        ::exceptions::RaiseException(::exceptions::Error, "Failed to parse the XML configuration file.",
                                     Site(kLoadContentLocation), details.c_str());
    }
}

// The encoding that the XML declaration names, when there is a declaration that names one: the parser
// skips the declaration, and a file declared as ISO-8859-1 (or any other) would be read as UTF-8
// without a word. The declaration is the first thing in the file, behind a byte-order mark at most;
// the parser takes it after white space too, and so does this.
std::optional<std::string_view> DeclaredEncoding(const char* text) {
    if (std::strncmp(text, "\xef\xbb\xbf", 3) == 0) {
        text += 3;
    }
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (isSpace(*text)) {
        ++text;
    }
    if (std::strncmp(text, "<?xml", 5) != 0 || !isSpace(text[5])) {
        return std::nullopt;
    }
    const char* end = std::strstr(text, "?>");
    const std::string_view declaration(text, end != nullptr ? static_cast<std::size_t>(end - text) : std::strlen(text));
    // The pseudo-attribute's name after white space, then '=' and a quoted value, white space allowed
    // around the '='.
    for (std::size_t at = declaration.find("encoding"); at != std::string_view::npos;
         at = declaration.find("encoding", at + 1)) {
        if (!isSpace(declaration[at - 1])) {
            continue;
        }
        std::size_t next = at + 8;
        while (next < declaration.size() && isSpace(declaration[next]))
            ++next;
        if (next >= declaration.size() || declaration[next] != '=') {
            continue;
        }
        ++next;
        while (next < declaration.size() && isSpace(declaration[next]))
            ++next;
        if (next >= declaration.size() || (declaration[next] != '"' && declaration[next] != '\'')) {
            continue;
        }
        const std::size_t close = declaration.find(declaration[next], next + 1);
        if (close == std::string_view::npos) {
            continue;
        }
        return declaration.substr(next + 1, close - next - 1);
    }
    return std::nullopt;
}

// The loader reads UTF-8, and so also ASCII, its subset.
void CheckDeclaredEncoding(const char* text) {
    const std::optional<std::string_view> encoding = DeclaredEncoding(text);
    if (!encoding) {
        return;
    }
    const auto is = [&](std::string_view name) {
        return encoding->size() == name.size() &&
               std::equal(name.begin(), name.end(), encoding->begin(),
                          [](char a, char b) { return a == (b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : b); });
    };
    if (is("UTF-8") || is("US-ASCII")) {
        return;
    }
    const std::string details = "The XML declaration names the encoding " + Quoted(*encoding) +
                                ", which the loader does not read: save the file as UTF-8 and declare "
                                "encoding=\"UTF-8\" (or no encoding).";
    ::exceptions::RaiseException(::exceptions::Error, "Failed to parse the XML configuration file.",
                                 Site(kLoadContentLocation), details.c_str());
}

// errorLogFile.purgeAge as the logging library reads it, checked here so that a value it would
// refuse (or overflow on) fails the load with a detail line: "none" or empty (no purging), or a whole
// number from 1 and a unit, with white space around or between. The number is kept within what the
// library's int and its microsecond time span hold.
void CheckPurgeAge(const std::string& value) {
    struct Unit {
        const char* name;
        std::int64_t microseconds;
    };
    static constexpr Unit kUnits[] = {{"seconds", 1000000LL},  {"minutes", 60000000LL},   {"hours", 3600000000LL},
                                      {"days", 86400000000LL}, {"weeks", 604800000000LL}, {"months", 2592000000000LL}};
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t at = 0;
    while (at < value.size() && space(value[at]))
        ++at;
    std::size_t end = value.size();
    while (end > at && space(value[end - 1]))
        --end;
    const std::string_view text(value.data() + at, end - at);
    if (text.empty() || text == "none") {
        return;
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    std::size_t unitStart = digits;
    while (unitStart < text.size() && space(text[unitStart]))
        ++unitStart;
    const std::string_view unitName = text.substr(unitStart);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
        if (unitName == candidate.name) unit = &candidate;
    }
    if (digits == 0 || unit == nullptr) {
        const std::string details = "Key \"purgeAge\" has the value " + Quoted(value) +
                                    ": expected \"none\" or a whole number of seconds, minutes, hours, days, weeks "
                                    "or months, such as \"30 days\".";
        RaiseUnexpectedValue(kConstructorLocation, details);
    }
    const std::int64_t maximum =
        std::min<std::int64_t>(std::numeric_limits<int>::max(), kNoMaximum / unit->microseconds);
    std::int64_t number = 0;
    const auto [parsedTo, error] = std::from_chars(text.data(), text.data() + digits, number);
    (void)parsedTo;
    if (error != std::errc() || number < 1 || number > maximum) {
        const std::string details = "Key \"purgeAge\" has the value " + Quoted(value) +
                                    ", outside the accepted range 1 to " + std::to_string(maximum) + " " + unit->name +
                                    ".";
        RaiseUnexpectedValue(kConstructorLocation, details);
    }
}

// Walks a sibling list of the document into a tree node. Returns whether the whole list has the
// expected layout; stops at the first node that violates it.
bool WalkHasLayout(const rapidxml::xml_node<>* first, XmlConfigLoader::Node& into) {
    for (const rapidxml::xml_node<>* node = first; node != nullptr; node = node->next_sibling()) {
        if (node->type() != rapidxml::node_element) {
            continue;
        }
        std::string name(node->name(), node->name_size());
        const rapidxml::xml_node<>* child = node->first_node();
        if (child == nullptr) {
            into.InsertNode(name);
        } else if (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata) {
            const rapidxml::xml_attribute<>* attribute = node->first_attribute();
            if (attribute == nullptr || std::string_view(attribute->name(), attribute->name_size()) != "type") {
                return false;
            }
            XmlConfigLoader::ValNode value(std::string(attribute->value(), attribute->value_size()),
                                           std::string(child->value(), child->value_size()));
            into.InsertNode(name)->InsertValue(value);
        } else if (!WalkHasLayout(child, *into.InsertNode(name))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- XmlConfigLoader::ValNode

void XmlConfigLoader::ValNode::CheckType(const char* fieldType, std::string_view keyName) const {
    if (m_value.find('\0') != std::string::npos) {
        // A character reference &#0; in the file: a string would end there for every C caller.
        RaiseUnexpectedValue(kGetValLocation,
                             "Key " + Quoted(keyName) + " holds a NUL character (&#0;), which no setting may contain.");
    }
    if (m_typeName != "string" && m_typeName != "integer" && m_typeName != "float" && m_typeName != "boolean") {
        ::exceptions::RaiseException(::exceptions::FatalError, kUnexpectedValue, Site(kGetValLocation),
                                     "A non supported data type has been specified for a variable.");
    }
    if (m_typeName != fieldType) {
        // Never write a value into a field of another type.
        std::string details = "Key " + Quoted(keyName) + " is declared as " + Quoted(m_typeName) +
                              " but its setting is of type " + Quoted(fieldType) + ".";
        RaiseUnexpectedValue(kGetValLocation, details);
    }
}

void XmlConfigLoader::ValNode::GetVal(std::string& destination, std::string_view keyName) const {
    CheckType("string", keyName);
    destination = m_value;
}

void XmlConfigLoader::ValNode::GetVal(std::int64_t& destination, std::string_view keyName) const {
    CheckType("integer", keyName);
    destination = ToInt64(m_value);
}

void XmlConfigLoader::ValNode::GetVal(double& destination, std::string_view keyName) const {
    CheckType("float", keyName);
    destination = ToDouble(m_value, keyName);
}

void XmlConfigLoader::ValNode::GetVal(bool& destination, std::string_view keyName) const {
    CheckType("boolean", keyName);
    if (m_value == "true") {
        destination = true;
    } else if (m_value == "false") {
        destination = false;
    } else {
        ::exceptions::RaiseException(
            ::exceptions::FatalError, kUnexpectedValue, Site(kGetValLocation),
            "A value that is neither \"true\" nor \"false\" has been assigned to a boolean variable.");
    }
}

// ---- XmlConfigLoader

XmlConfigLoader::XmlConfigLoader() : m_rootKey("xmldoc"), m_root(&m_rootKey) {}

void XmlConfigLoader::LoadContent(const std::string& filePath) {
    // 1. Open for binary reading.
    // A directory opens on Linux but reports a meaningless size: it is no file to read either.
    std::error_code ignored;
    bool isDirectory = std::filesystem::is_directory(filePath, ignored);
    std::ifstream file;
    if (!isDirectory) {
        file.open(filePath, std::ios::in | std::ios::binary);
    }
    if (!file.is_open()) {
        ::exceptions::RaiseException(::exceptions::FatalError, "Could not open input XML configuration file.",
                                     Site(kLoadContentLocation), filePath.c_str());
    }
    // 2. Size, then the whole content plus a terminating zero.
    file.seekg(0, std::ios::end);
    std::streamoff size = file.fail() ? -1 : static_cast<std::streamoff>(file.tellg());
    if (size < 0) {
        ::exceptions::RaiseException(::exceptions::FatalError,
                                     "Could not set the position to the end of the file stream.",
                                     Site(kLoadContentLocation), "std::fstream::seekg");
    }
    file.seekg(0, std::ios::beg);
    if (file.fail()) {
        ::exceptions::RaiseException(::exceptions::FatalError,
                                     "Could not set the position to the beginning of the file stream.",
                                     Site(kLoadContentLocation), "std::fstream::seekg");
    }
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    file.read(buffer.data(), size);
    if (file.fail() || file.gcount() != size) {
        ::exceptions::RaiseException(::exceptions::FatalError, "Failed to read the input file.",
                                     Site(kLoadContentLocation), "std::fstream::read");
    }
    file.close();
    // 3. Parse in place with the parser's default options; a malformed document raises the parser's
    //    own error.
    CheckEncoding(buffer, static_cast<std::size_t>(size));
    CheckDeclaredEncoding(buffer.data());
    if (const std::size_t depth = NestingDepth(buffer.data()); depth > kMaxDepth) {
        RaiseLayoutError(": its elements are nested " + std::to_string(depth) + " deep, more than the " +
                         std::to_string(kMaxDepth) + " levels accepted.");
    }
    rapidxml::xml_document<> document;
    document.parse<0>(buffer.data());
    // 4. Walk the document into the tree. XML has one root element; the parser accepts more, of which
    //    the last would silently win.
    std::string roots;
    std::size_t rootCount = 0;
    for (const rapidxml::xml_node<>* node = document.first_node(); node != nullptr; node = node->next_sibling()) {
        if (node->type() == rapidxml::node_element) {
            roots += (rootCount++ == 0 ? "" : ", ") + Quoted(std::string_view(node->name(), node->name_size()));
        }
    }
    if (rootCount > 1) {
        RaiseLayoutError(": it has " + std::to_string(rootCount) + " root elements (" + roots +
                         ") where XML allows one.");
    }
    if (!WalkHasLayout(document.first_node(), m_root)) {
        ::exceptions::RaiseException(::exceptions::Error, "Failed to parse the XML configuration file.",
                                     Site(kLoadContentLocation), "The XML document did not have the expected layout.");
    }
}

XmlConfigLoader::Node& XmlConfigLoader::BrowseTo(Node& start, std::string_view path) {
    Node* node = &start;
    while (!path.empty()) {
        std::size_t dot = path.find('.');
        std::string part(path.substr(0, dot));
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        Node* next = node->GetSubNode(part);
        if (next == nullptr) {
            ::exceptions::RaiseException(::exceptions::FatalError,
                                         "Failed to find a node in the XML configuration file.",
                                         Site("frwman::XmlConfigLoader::BrowseTo"), part.c_str());
        }
        node = next;
    }
    return *node;
}

const XmlConfigLoader::ValNode& XmlConfigLoader::ValueOf(const Node& node, std::string_view path) {
    const ValNode* value = node.GetValue();
    if (value == nullptr) {
        std::string details = "Key " + Quoted(path) + " holds no value.";
        RaiseUnexpectedValue(kGetValLocation, details);
    }
    return *value;
}

// ---- Configurations

const Configurations& Configurations::GetInstance() {
    // 1. Fast path without a lock (acquire: the record is complete when its address is seen).
    if (Configurations* record = g_instance.load(std::memory_order_acquire)) {
        return *record;
    }
    // 2. Second test under the lock; a failed construction leaves no record and the next call
    //    tries again.
    std::lock_guard<std::mutex> lock(g_creationMutex);
    Configurations* record = g_instance.load(std::memory_order_relaxed);
    if (record == nullptr) {
        g_record.reset(new Configurations());
        record = g_record.get();
        g_instance.store(record, std::memory_order_release);
    }
    tlsConfigurationReady = true;
    return *record;
}

const Configurations* Configurations::GetLoadedInstance() noexcept {
    // acquire: pairs with the release store of GetInstance, so the record is complete when seen.
    return g_instance.load(std::memory_order_acquire);
}

std::string Configurations::GetConfigurationFilePath() {
    std::string path;
    std::string error;
    if (!platform::GetExecutablePath(path, error)) {
        std::string details = "POSIX API: readlink: " + error;
        ::exceptions::RaiseException(::exceptions::Error,
                                     "It was not possible to get the full file name of the executable.",
                                     Site(kConstructorLocation), details.c_str());
    }
    return path + ".qox.config";
}

Configurations::Configurations() : Configurations(GetConfigurationFilePath()) {}

Configurations::Configurations(const std::string& configPath)
    : exceptions(m_exceptions), gc(m_gc), opencl(m_opencl), rtman(m_rtman) {
    // In a secure process (set-user-ID and the like) a file that its caller can change would let the
    // caller choose where the privileged process writes: refused as a file that cannot be opened.
    if (std::string why; platform::IsSecureProcess() && !platform::IsTrustedFile(configPath, why)) {
        const std::string details = configPath +
                                    "\nA set-user-ID or set-group-ID process reads no configuration that " +
                                    "others can change: " + why + ".";
        ::exceptions::RaiseException(::exceptions::FatalError, "Could not open input XML configuration file.",
                                     Site(kLoadContentLocation), details.c_str());
    }
    XmlConfigLoader loader;
    loader.LoadContent(configPath);
    XmlConfigLoader::Node& framework = XmlConfigLoader::BrowseTo(loader.GetRoot(), "root.framework");

    // Keys in file order of the sections; the first failure ends the load.
    XmlConfigLoader::Node& exceptionsNode = XmlConfigLoader::BrowseTo(framework, "exceptions");
    XmlConfigLoader::Get(exceptionsNode, "reportToConsole", m_exceptions.reportToConsole);

    XmlConfigLoader::Node& gcNode = XmlConfigLoader::BrowseTo(framework, "gc");
    XmlConfigLoader::Get(gcNode, "gcSleepTimeoutMilisecs", m_gc.gcSleepTimeoutMilisecs);
    // The collector waits with a 32-bit millisecond count.
    CheckRange("gcSleepTimeoutMilisecs", m_gc.gcSleepTimeoutMilisecs, 0, 4294967295LL);
    XmlConfigLoader::Get(gcNode, "memBlockMemPoolInitSize", m_gc.memBlockMemPoolInitSize);
    CheckRange("memBlockMemPoolInitSize", m_gc.memBlockMemPoolInitSize, 1, kNoMaximum);
    XmlConfigLoader::Get(gcNode, "memBlockMemPoolGrowingFactor", m_gc.memBlockMemPoolGrowingFactor);
    {
        // Every pool after the first holds trunc(float(initSize) * float(factor)) blocks, computed in
        // single precision: it must be at least one block and fit a 64-bit count.
        double factor = m_gc.memBlockMemPoolGrowingFactor;
        bool usable =
            std::isfinite(factor) && factor > 0.0 && factor <= static_cast<double>(std::numeric_limits<float>::max());
        if (usable) {
            float blocks = static_cast<float>(m_gc.memBlockMemPoolInitSize) * static_cast<float>(factor);
            usable = std::isfinite(blocks) && blocks >= 1.0f && blocks < 18446744073709551616.0f;
        }
        if (!usable) {
            std::string details = "Key \"memBlockMemPoolGrowingFactor\" has the value " + NumberText(factor) +
                                  ": with memBlockMemPoolInitSize " + std::to_string(m_gc.memBlockMemPoolInitSize) +
                                  " a later pool would hold fewer than one block; accepted: "
                                  "memBlockMemPoolInitSize times memBlockMemPoolGrowingFactor of at least 1.";
            RaiseUnexpectedValue(kConstructorLocation, details);
        }
    }
    XmlConfigLoader::Get(gcNode, "sptrObjectsHashTableQtBucketsMagnitude", m_gc.sptrObjectsHashTableQtBucketsMagnitude);
    // The address table has 2^(m + 8) buckets per segment, computed in 32 bits.
    CheckRange("sptrObjectsHashTableQtBucketsMagnitude", m_gc.sptrObjectsHashTableQtBucketsMagnitude, 0, 23);

    XmlConfigLoader::Node& openclNode = XmlConfigLoader::BrowseTo(framework, "opencl");
    XmlConfigLoader::Get(openclNode, "maxSourceCodeLineLength", m_opencl.maxSourceCodeLineLength);
    CheckRange("maxSourceCodeLineLength", m_opencl.maxSourceCodeLineLength, 0, kNoMaximum);
    XmlConfigLoader::Get(openclNode, "maxBuildLogSize", m_opencl.maxBuildLogSize);
    CheckRange("maxBuildLogSize", m_opencl.maxBuildLogSize, 0, kNoMaximum);
    XmlConfigLoader::Get(openclNode, "useOpenCL", m_opencl.useOpenCL);

    XmlConfigLoader::Node& rtmanNode = XmlConfigLoader::BrowseTo(framework, "rtman");
    XmlConfigLoader::Get(rtmanNode, "clientApplicationName", m_rtman.clientApplicationName);
    XmlConfigLoader::Get(rtmanNode, "logVerboseRunTimeInfo", m_rtman.logVerboseRunTimeInfo);
    XmlConfigLoader::Get(rtmanNode, "callStackLogInitialCap", m_rtman.callStackLogInitialCap);
    CheckRange("callStackLogInitialCap", m_rtman.callStackLogInitialCap, 0, kNoMaximum);
    XmlConfigLoader::Get(rtmanNode, "recordErrorLog", m_rtman.recordErrorLog);
    XmlConfigLoader::Get(rtmanNode, "asyncLogRecording", m_rtman.asyncLogRecording);
    XmlConfigLoader::Get(rtmanNode, "useWinEventLog", m_rtman.useWinEventLog);
    if (!m_rtman.useWinEventLog) {
        XmlConfigLoader::Node& fileNode = XmlConfigLoader::BrowseTo(rtmanNode, "errorLogFile");
        XmlConfigLoader::Get(fileNode, "path", m_rtman.errorLogFile.path);
        // A relative path names a file beside the configuration (and so beside the executable), not
        // one wherever the process's working directory happens to be.
        if (!m_rtman.errorLogFile.path.empty() && m_rtman.errorLogFile.path.front() != '/') {
            m_rtman.errorLogFile.path =
                (std::filesystem::absolute(configPath).parent_path() / m_rtman.errorLogFile.path).string();
        }
        XmlConfigLoader::Get(fileNode, "purgeAge", m_rtman.errorLogFile.purgeAge);
        CheckPurgeAge(m_rtman.errorLogFile.purgeAge);
        XmlConfigLoader::Get(fileNode, "purgeCount", m_rtman.errorLogFile.purgeCount);
        CheckRange("purgeCount", m_rtman.errorLogFile.purgeCount, 0, kNoMaximum);
    }
}

}  // namespace frwman

namespace ctl {

void TreeListErrors<std::string, frwman::XmlConfigLoader::ValNode>::OutOfMemory(TreeListOperation operation,
                                                                                const char* file, std::uint32_t line) {
    // The instantiation's name as the reports have always spelt it.
    static constexpr const char kInsertNode[] =
        "ctl::TreeList<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >,"
        "class frwman::XmlConfigLoader::ValNode>::InsertNode";
    static constexpr const char kInsertValue[] =
        "ctl::TreeList<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >,"
        "class frwman::XmlConfigLoader::ValNode>::InsertValue";
    const ::exceptions::SourceSite site{file, operation == TreeListOperation::InsertNode ? kInsertNode : kInsertValue,
                                        line};
    ::exceptions::RaiseException(::exceptions::CriticalError, "Memory allocation failed.", site);
}

}  // namespace ctl
