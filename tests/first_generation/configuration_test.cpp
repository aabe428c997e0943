/*
 * Checks how an XML configuration file becomes typed constants and which error each kind of bad
 * input ends in. Most tests write bytes into a temporary directory through the fixture, build an
 * XmlConfigLoader from the path, and read values through a ConstantsReader or the exceptions
 * module's Initialize. CatchRaised hands a raised framework exception back as a pointer, null when
 * nothing was raised, and ExpectError compares it with the expected fields. The fixture also
 * watches state that outlives a test: the reportToConsole flag and the exception on flight. The
 * last tests call the value conversions and the HRESULT and UTF-8 helpers directly, without a
 * file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "dll_management_internal.h"
#include "exceptions_internal.h"
#include "fg_test_support.h"

namespace {

using dll_management::XmlConfigLoader;
using dll_management::Internal::ConstantsReader;
using fg_test::CatchRaised;
using fg_test::ExpectError;

// These message texts are compared in full, so a change of wording in the library has to be made
// here as well.
const wchar_t kBrowse[] = L"Runtime error: fail when browsing XML configuration file.";
const wchar_t kRead[] = L"Runtime error: IXmlReader::Read failed. See XmlLite error code.";
const wchar_t kOpen[] = L"Runtime error: SHCreateStreamOnFileEx failed when opening input XML configuration file.";
const wchar_t kUnexpectedValue[] = L"Code issue: unexpected data value has been found.";
const wchar_t kUnsupportedType[] = L"Code issue: unsupported type of data has been found.";
// The function that errors from the exceptions module's initialisation must name. It is a fixed
// text, independent of how the compiler building the tests spells signatures.
const wchar_t kInitialize[] =
    L"void __cdecl exceptions::Internal::Initialize(const class dll_management::XmlConfigLoader &)";

// A configuration whose constants sections are given; every module is present.
std::string Config(const std::string& exceptionsConstants,
                   const std::string& runtimeConstants = "<RECORD_ERRLOG type=\"boolean\">false</RECORD_ERRLOG>") {
    // The length of the XML declaration matters: the encoding name starts at offset 30 and is 5
    // characters long, and EncodingIsDetectedFromTheFile replaces exactly that range with
    // "utf-16". Keep the text before it unchanged, or adjust the offset there.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>\n  <framework>\n"
           "    <exceptions><constants>" +
           exceptionsConstants +
           "</constants></exceptions>\n"
           "    <runtime_management><constants>" +
           runtimeConstants + "</constants></runtime_management>\n  </framework>\n</root>\n";
}

// Gives each test its own directory, so files of the same name in different tests cannot meet.
class FgConfiguration : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the six X characters in place with the name
        // it picked.
        char pattern[] = "/tmp/fg_configuration_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The flag is shared by the whole process. Starting from false means that a test which
        // later finds true has proof that the value came from its file and not from an earlier
        // test.
        exceptions::Internal::reportToConsole = false;
    }
    void TearDown() override {
        std::filesystem::remove_all(m_dir);
        // An exception still on flight here was raised by the test and never taken back, so it
        // would be mistaken for a result of whatever runs next.
        EXPECT_EQ(exceptions::GetExceptionOnFlight(), nullptr);
    }

    // Writing the same name again replaces the earlier content, which lets the table-driven tests
    // call this once per case.
    std::wstring Write(const std::string& bytes, const std::string& name = "config.xml") {
        const std::filesystem::path path = m_dir / name;
        // Binary mode and the string's own length keep zero bytes and line ends as given, which
        // the UTF-16 and UTF-32 inputs need. The stream is a temporary, so it is flushed and
        // closed at the end of this statement, before a loader opens the path.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.wstring();
    }

    // Loads the bytes and runs the exceptions module's initialisation on them.
    fg_test::ExceptionPtr Initialize(const std::string& bytes) {
        const std::wstring path = Write(bytes);
        // The loader lives only inside the lambda. What remains for the caller to check is the
        // returned error, null on success, and the value left in reportToConsole.
        return CatchRaised([&] {
            const XmlConfigLoader loader(path);
            exceptions::Internal::Initialize(loader);
        });
    }

    std::filesystem::path m_dir;
};

// The input mixes in what a lookup has to pass over: a comment, a processing instruction, loose
// text, extra attributes and a namespace prefix. The path still resolves, so c:root and
// c:framework are matched by their names without the prefix.
TEST_F(FgConfiguration, ModulesReadTheirConstants) {
    const std::wstring path = Write(
        "<?xml version=\"1.0\"?>\n"
        "<!-- the whole framework -->\n"
        "<c:root xmlns:c=\"urn:qox\" version=\"2\">\n"
        "  <?ignored instruction?>\n"
        "  <c:framework>loose text\n"
        "    <exceptions><constants>\n"
        "      <EXCP_REPORT_TO_CONSOLE type=\"boolean\" note=\"x\">true</EXCP_REPORT_TO_CONSOLE>\n"
        "    </constants></exceptions>\n"
        "    <runtime_management><constants>\n"
        "      <RECORD_ERRLOG type=\"boolean\">false</RECORD_ERRLOG>\n"
        "      <ERRLOG_FILE_PATH type=\"string\"> /var/log/\xc3\xa9 &amp; &lt;x&gt; </ERRLOG_FILE_PATH>\n"
        "      <ERRLOG_FILE_PATH type=\"string\">second</ERRLOG_FILE_PATH>\n"
        "    </constants></runtime_management>\n"
        "    <garbage_collection><constants>\n"
        "      <MEMBLOCK_OBJPOOL_INIT_SIZE type=\"integer\">  -12abc</MEMBLOCK_OBJPOOL_INIT_SIZE>\n"
        "      <MEMBLOCK_OBJPOOL_INCREASING_FACTOR type=\"float\">1.5</MEMBLOCK_OBJPOOL_INCREASING_FACTOR>\n"
        "    </constants></garbage_collection>\n"
        "  </c:framework>\n"
        "</c:root>\n");
    auto error = CatchRaised([&] {
        const XmlConfigLoader loader(path);
        exceptions::Internal::Initialize(loader);
        EXPECT_TRUE(exceptions::Internal::reportToConsole);

        // The last three arguments stand for the place of the reading code; no check in this test
        // looks at them.
        const ConstantsReader runtime(loader, L"runtime_management", L"f", L"t.cpp", 1);
        // Starts as the opposite of the value in the file, so a read that stored nothing would be
        // noticed.
        bool record = true;
        std::wstring logPath;
        runtime.Read(L"RECORD_ERRLOG", record);
        runtime.Read(L"ERRLOG_FILE_PATH", logPath);
        EXPECT_FALSE(record);
        // The two UTF-8 bytes c3 a9 arrive as the single character U+00E9, the entities are
        // decoded, and the blanks at both ends are kept.
        EXPECT_EQ(logPath, L" /var/log/\u00e9 & <x> ") << "the first of two equal names, text unchanged";

        const ConstantsReader gc(loader, L"garbage_collection", L"f", L"t.cpp", 1);
        std::int64_t size = 0;
        double factor = 0;
        gc.Read(L"MEMBLOCK_OBJPOOL_INIT_SIZE", size);
        gc.Read(L"MEMBLOCK_OBJPOOL_INCREASING_FACTOR", factor);
        EXPECT_EQ(size, -12) << "leading blanks and a sign accepted, trailing characters ignored";
        EXPECT_EQ(factor, 1.5);
    });
    EXPECT_EQ(error, nullptr) << (error ? testing::PrintToString(std::wstring(error->GetWhat())) : "");
}

TEST_F(FgConfiguration, EncodingIsDetectedFromTheFile) {
    // UTF-16LE with its byte-order mark.
    const std::string utf8 =
        Config("<EXCP_REPORT_TO_CONSOLE type=\"boolean\">true</EXCP_REPORT_TO_CONSOLE>").replace(30, 5, "utf-16");
    // The byte-order mark U+FEFF in little-endian order; the code units appended below must use
    // the same order.
    std::string utf16 = "\xff\xfe";
    // Appending a zero byte turns a character into its UTF-16LE unit, for example '<' into 3c 00.
    // This holds only because the configuration text is pure ASCII.
    for (const char c : utf8) {
        utf16 += c;
        utf16 += '\0';
    }
    auto error = Initialize(utf16);
    EXPECT_EQ(error, nullptr) << (error ? testing::PrintToString(std::wstring(error->GetDetails())) : "");
    EXPECT_TRUE(exceptions::Internal::reportToConsole);
}

// UTF-32 is not read; the parser alone would report an empty document. Other declared encodings
// are read as declared, and one the parser does not know is refused by its name.
TEST_F(FgConfiguration, EncodingsTheReaderDoesNotReadAreNamed) {
    const std::string text = Config("<EXCP_REPORT_TO_CONSOLE type=\"boolean\">true</EXCP_REPORT_TO_CONSOLE>");
    // Encodes the text as UTF-32 in either byte order, with or without a byte-order mark.
    const auto utf32 = [&](bool little, bool mark) {
        std::string bytes;
        const auto put = [&](std::uint32_t c) {
            // Emits the four bytes of one character, lowest first when little. For '<' (0x3c) the
            // shifts 0, 8, 16, 24 give 3c 00 00 00, and the shifts 24, 16, 8, 0 give 00 00 00 3c.
            for (int i = 0; i < 4; ++i) {
                const int shift = little ? 8 * i : 8 * (3 - i);
                bytes += static_cast<char>((c >> shift) & 0xff);
            }
        };
        if (mark) {
            put(0xfeff);
        }
        for (const char c : text) {
            // The cast keeps a character above 0x7f from being sign-extended into a 32-bit value
            // with its upper bytes set.
            put(static_cast<unsigned char>(c));
        }
        return bytes;
    };
    struct Case {
        bool little;
        bool mark;
    };
    // Little-endian with a mark begins ff fe 00 00, whose first two bytes are also the UTF-16LE
    // mark, so two bytes are not enough to tell them apart. Without a mark, only the zero bytes
    // around the first '<' show the width and the order.
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message() << "little " << c.little << ", mark " << c.mark);
        auto error = Initialize(utf32(c.little, c.mark));
        ExpectError(error.get(), {kRead, true, L"", L"dll_management.cpp",
                                  std::wstring(L"HRESULT error code = 0xc00cee00: the file is encoded in UTF-32 ") +
                                      (c.little ? L"little" : L"big") +
                                      L"-endian, which the reader does not read (UTF-8 and UTF-16 are read)"});
    }

    // The lone byte e9 followed by '<' is not valid UTF-8, so the expected character can only come
    // out if the declared encoding is followed.
    const std::wstring latin1 = Write(
        "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><root><framework><runtime_management><constants>"
        "<ERRLOG_FILE_PATH "
        "type=\"string\">caf\xe9</ERRLOG_FILE_PATH></constants></runtime_management></framework></root>");
    const XmlConfigLoader loader(latin1);
    const ConstantsReader reader(loader, L"runtime_management", L"f", L"f.cpp", 1);
    std::wstring path;
    reader.Read(L"ERRLOG_FILE_PATH", path);
    EXPECT_EQ(path, L"caf\u00e9");

    auto unknown = Initialize("<?xml version=\"1.0\" encoding=\"no-such-encoding\"?><root/>");
    // Stops the test here on null, since the checks below dereference the pointer.
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->GetWhat(), std::wstring(kRead));
    EXPECT_NE(std::wstring(unknown->GetDetails()).find(L"no-such-encoding"), std::wstring::npos)
        << unknown->GetDetails();
}

TEST_F(FgConfiguration, BrowsingFailuresNameWhatIsMissing) {
    const std::string goodValue = "<EXCP_REPORT_TO_CONSOLE type=\"boolean\">true</EXCP_REPORT_TO_CONSOLE>";
    struct Case {
        const char* name;
        std::string bytes;
        fg_test::ExpectedError expected;
    };
    // The cases follow the lookup inwards. A break on the path down to the module's constants
    // gives BROWSE_XML_SOURCE, and a constant that is not in the tree gives GET_XML_CONST. A
    // constant that is found but has unusable text or another type gives the two "Code issue"
    // messages instead.
    const Case cases[] = {
        {"document element is not root",
         "<config><framework/></config>",
         {kBrowse, false, kInitialize, L"exceptions.cpp", L"BROWSE_XML_SOURCE"}},
        {"module missing",
         "<root><framework><other/></framework></root>",
         {kBrowse, false, kInitialize, L"exceptions.cpp", L"BROWSE_XML_SOURCE"}},
        {"names are case-sensitive",
         "<root><Framework><exceptions><constants>" + goodValue + "</constants></exceptions></Framework></root>",
         {kBrowse, false, L"", L"", L"BROWSE_XML_SOURCE"}},
        {"a path element with a type is a value, not a node",
         "<root><framework><exceptions type=\"string\">x</exceptions></framework></root>",
         {kBrowse, false, L"", L"", L"BROWSE_XML_SOURCE"}},
        {"constant missing",
         Config("<OTHER type=\"boolean\">true</OTHER>"),
         {kBrowse, false, kInitialize, L"exceptions.cpp", L"GET_XML_CONST"}},
        {"self-closing value is not stored",
         Config("<EXCP_REPORT_TO_CONSOLE type=\"boolean\"/>"),
         {kBrowse, false, L"", L"", L"GET_XML_CONST"}},
        {"boolean is case-sensitive",
         Config("<EXCP_REPORT_TO_CONSOLE type=\"boolean\">True</EXCP_REPORT_TO_CONSOLE>"),
         {kUnexpectedValue, true, L"void __cdecl dll_management::XmlConfigLoader::ValNode::GetVal(void *) const",
          L"dll_management.cpp", L""}},
        {"boolean takes no blanks",
         Config("<EXCP_REPORT_TO_CONSOLE type=\"boolean\"> true</EXCP_REPORT_TO_CONSOLE>"),
         {kUnexpectedValue, true, L"", L"", L""}},
        {"value without text is empty",
         Config("<EXCP_REPORT_TO_CONSOLE type=\"boolean\"></EXCP_REPORT_TO_CONSOLE>"),
         {kUnexpectedValue, true, L"", L"", L""}},
        {"type differs from the one read",
         Config("<EXCP_REPORT_TO_CONSOLE type=\"integer\">1</EXCP_REPORT_TO_CONSOLE>"),
         {kUnsupportedType, true, kInitialize, L"exceptions.cpp",
          L"Constant EXCP_REPORT_TO_CONSOLE has type \"integer\"; it is read as \"boolean\"."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the flag for each case, so that one case which wrongly stored true cannot make
        // the following ones fail too.
        exceptions::Internal::reportToConsole = false;
        auto error = Initialize(c.bytes);
        ExpectError(error.get(), c.expected);
        // A failed initialisation must leave the flag as it was, even where the text resembles
        // true, as in "True" and " true".
        EXPECT_FALSE(exceptions::Internal::reportToConsole);
    }
}

TEST_F(FgConfiguration, FileAndSyntaxFailuresCarryTheirHresult) {
    // The path is never written, so opening fails before any parsing. That is why this error and
    // the next carry the open message and the cases below the read message.
    auto missing = CatchRaised([&] { XmlConfigLoader loader((m_dir / "absent.xml").wstring()); });
    ExpectError(missing.get(), {kOpen, true, L"", L"dll_management.cpp",
                                L"HRESULT error code = 0x80070002: No such file or directory"});

    auto directory = CatchRaised([&] { XmlConfigLoader loader(m_dir.wstring()); });
    ExpectError(directory.get(), {kOpen, true, L"", L"", L"HRESULT error code = 0x80004005: Is a directory"});

    struct Case {
        const char* name;
        std::string bytes;
        // Only the beginning of the details is compared; the parser's own wording after it, and
        // the column, are left open.
        std::wstring detailsStart;
    };
    const Case cases[] = {
        {"mismatched tags", "<root>\n  <a></b>\n</root>", L"HRESULT error code = 0xc00cee00: line 2, column "},
        {"cut short", "<root><framework>", L"HRESULT error code = 0xc00cee00: line 1"},
        {"empty file", "", L"HRESULT error code = 0xc00cee00"},
        {"two document elements", "<root/><root/>", L"HRESULT error code = 0xc00cee00: line 1"},
        {"undeclared prefix", "<x:root></x:root>", L"HRESULT error code = 0xc00cee00: line 1"},
        {"document type declaration", "<!DOCTYPE root [<!ENTITY e \"expanded\">]>\n<root>&e;</root>",
         L"HRESULT error code = 0xc00cee00: line "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Write(c.bytes);
        // Each capture has to be ended by GetCapturedStderr before the next round starts another,
        // because GoogleTest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        auto error = CatchRaised([&] { XmlConfigLoader loader(path); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the parser's diagnostics stay out of stderr";
        // The details are filled in from the error itself, so this call checks the other fields
        // and the prefix is checked below. The argument is built before ExpectError can look at
        // the pointer, hence the test for null inside it.
        ExpectError(error.get(), {kRead, true,
                                  L"void __cdecl dll_management::XmlConfigLoader::LoadContent(const class "
                                  L"std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
                                  L"std::allocator<wchar_t> > &)",
                                  L"dll_management.cpp", error ? error->GetDetails() : L""});
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::wstring(error->GetDetails()).substr(0, c.detailsStart.size()), c.detailsStart)
            << testing::PrintToString(std::wstring(error->GetDetails()));
    }
}

TEST_F(FgConfiguration, AnUnreadableFileIsDeniedAccess) {
    // Some processes, such as those run by root, can read a file whatever its permission bits say;
    // the error expected below would then not occur.
    if (const std::string why = fg_test::WhyPermissionsDoNotBind(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::wstring locked = Write("<root/>", "locked.xml");
    // TearDown can still delete the file, since removing an entry depends on the permissions of
    // the directory and not on those of the file.
    std::filesystem::permissions(m_dir / "locked.xml", std::filesystem::perms::none);
    auto denied = CatchRaised([&] { XmlConfigLoader loader(locked); });
    ExpectError(denied.get(), {kOpen, true, L"", L"", L"HRESULT error code = 0x80070005: Permission denied"});
}

TEST_F(FgConfiguration, ADeeplyNestedDocumentIsRefusedWithoutExhaustingTheStack) {
    // 60,000 nested elements (about 420 KB): a recursive reader or tree would run out of stack.
    constexpr int kDepth = 60000;
    std::string bytes;
    bytes.reserve(kDepth * 7 + 16);
    for (int i = 0; i < kDepth; ++i) {
        bytes += "<root>";
    }
    // Closing every element keeps the document well formed, which leaves its depth as the reason
    // for the refusal.
    for (int i = 0; i < kDepth; ++i) {
        bytes += "</root>";
    }
    const std::wstring path = Write(bytes);
    auto error = CatchRaised([&] { XmlConfigLoader loader(path); });
    ExpectError(error.get(), {kRead, true, L"", L"dll_management.cpp", error ? error->GetDetails() : L""});
    ASSERT_NE(error, nullptr);
    const std::wstring details = error->GetDetails();
    EXPECT_EQ(details.rfind(L"HRESULT error code = 0xc00cee00: line 1", 0), 0u) << testing::PrintToString(details);
}

TEST_F(FgConfiguration, ValueElementsAreReadToTheirEnd) {
    // Whatever a value element holds, the walk continues in the node that holds it.
    const std::wstring path =
        Write(Config("<EMPTY type=\"string\"></EMPTY>"
                     "<BLANKS type=\"string\">   </BLANKS>"
                     "<CDATA type=\"string\"><![CDATA[raw]]></CDATA>"
                     "<NESTED type=\"string\"><b>inner</b><c><d/></c>after</NESTED>"
                     "<LAST type=\"string\">last</LAST>"));
    auto error = CatchRaised([&] {
        const XmlConfigLoader loader(path);
        const ConstantsReader reader(loader, L"exceptions", L"f", L"t.cpp", 1);
        struct Case {
            const wchar_t* name;
            std::wstring value;
        };
        // Text made only of blanks and CDATA both read as empty, although blanks around other text
        // are kept. In NESTED the first text found, "inner", is the value; "after" is dropped.
        for (const Case& c : {Case{L"EMPTY", L""}, Case{L"BLANKS", L""}, Case{L"CDATA", L""}, Case{L"NESTED", L"inner"},
                              Case{L"LAST", L"last"}}) {
            SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
            // A value that no case expects, so that an empty result proves Read assigned it.
            std::wstring value = L"unset";
            reader.Read(c.name, value);
            EXPECT_EQ(value, c.value);
        }
        // The tree is still in shape after the value elements: the next module is found.
        const ConstantsReader runtime(loader, L"runtime_management", L"f", L"t.cpp", 1);
        // Config's default second argument sets RECORD_ERRLOG to false, so true here can only
        // change by a successful read.
        bool record = true;
        runtime.Read(L"RECORD_ERRLOG", record);
        EXPECT_FALSE(record);
    });
    EXPECT_EQ(error, nullptr) << (error ? testing::PrintToString(std::wstring(error->GetWhat())) : "");
}

// GetVal writes through an untyped pointer, so the caller must pass a variable that suits the
// node's type: std::int64_t for integer, double for float and bool for boolean.
TEST_F(FgConfiguration, ValuesConvertByTheirType) {
    using ValNode = XmlConfigLoader::ValNode;
    std::int64_t integer = 0;
    ValNode(L"integer", L"12abc").GetVal(&integer);
    EXPECT_EQ(integer, 12);
    // The smallest 64-bit value still converts. Its positive counterpart, 9223372036854775808, is
    // one above the largest and appears among the failures below.
    ValNode(L"integer", L"-9223372036854775808").GetVal(&integer);
    EXPECT_EQ(integer, INT64_MIN);
    double real = 0;
    // The leading blank is skipped, the exponent is applied (2.5 x 1000) and the trailing x is
    // ignored.
    ValNode(L"float", L" 2.5e3x").GetVal(&real);
    EXPECT_EQ(real, 2500.0);
    bool flag = true;
    ValNode(L"boolean", L"false").GetVal(&flag);
    EXPECT_FALSE(flag);

    struct Failure {
        ValNode node;
        bool invalid;  // std::invalid_argument, else std::out_of_range
        const char* text;
    };
    const Failure failures[] = {
        {{L"integer", L"abc"}, true, "invalid stoll argument"},
        {{L"integer", L""}, true, "invalid stoll argument"},
        {{L"integer", L"9223372036854775808"}, false, "stoll argument out of range"},
        {{L"float", L"x1"}, true, "invalid stod argument"},
        {{L"float", L"1e999"}, false, "stod argument out of range"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.text);
        // Bad numbers surface as standard exceptions and not as framework ones, so they are caught
        // here directly instead of through CatchRaised.
        try {
            f.node.GetVal(f.invalid ? static_cast<void*>(&integer) : static_cast<void*>(&real));
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(f.invalid);
            EXPECT_STREQ(e.what(), f.text);
        } catch (const std::out_of_range& e) {
            EXPECT_FALSE(f.invalid);
            EXPECT_STREQ(e.what(), f.text);
        }
    }

    // Type names are case-sensitive. An unknown one raises a framework exception, unlike a number
    // that does not convert.
    auto unknown = CatchRaised([&] { ValNode(L"Integer", L"1").GetVal(&integer); });
    ExpectError(unknown.get(), {kUnsupportedType, true, L"", L"dll_management.cpp", L""});
}

TEST(FgConfigurationText, HresultAndUtf8Helpers) {
    using namespace dll_management::Internal;
    // The code is negative as a signed 32-bit value, yet the text shows its bits as unsigned
    // hexadecimal. The next two checks show that digits are lower case and not padded with zeros.
    EXPECT_EQ(GetHResultText(static_cast<std::int32_t>(0x80070002)), L"HRESULT error code = 0x80070002");
    EXPECT_EQ(GetHResultText(0x1f), L"HRESULT error code = 0x1f");
    EXPECT_EQ(GetHResultText(0), L"HRESULT error code = 0x0");
    // ENOSPC has a Windows counterpart, 0x70 (disk full), carried in the low 16 bits. EIO gives
    // the general failure code, the same one that opening a directory gave above, so only the text
    // after the code tells such errors apart.
    EXPECT_EQ(HResultFromErrno(ENOSPC), static_cast<std::int32_t>(0x80070070));
    EXPECT_EQ(HResultFromErrno(EIO), static_cast<std::int32_t>(0x80004005));

    // Sequences of one, two and four bytes: seven bytes become three wide characters, as wchar_t
    // holds a whole code point here.
    EXPECT_EQ(WidenUtf8(std::string("a\xc3\xa9\xf0\x9f\x98\x80")), L"a\u00e9\U0001F600");
    // The byte ff can never begin a character, and c3 is cut off before its second byte; each
    // becomes one U+FFFD while the b between them survives. The literal is split because the b
    // would otherwise be read as another digit of the hexadecimal escape.
    EXPECT_EQ(WidenUtf8(std::string("\xff"
                                    "b\xc3")),
              L"\uFFFDb\uFFFD")
        << "invalid bytes become U+FFFD";
    // These three bytes would decode to U+D800, half of a surrogate pair. The whole sequence is
    // replaced by a single U+FFFD, not one per byte.
    EXPECT_EQ(WidenUtf8(std::string("\xed\xa0\x80")), L"\uFFFD") << "encoded surrogates are refused";
    // The reverse of the first widening check, giving back the same seven bytes.
    EXPECT_EQ(NarrowToUtf8(L"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
}

}  // namespace
