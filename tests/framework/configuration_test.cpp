// The configuration file and its loader. The record is read once per process from the file beside
// the executable, so every file variant runs in its own copy of the test client; the tree and the
// loader's lookups are tested in-process.
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "exceptions_internal.h"
#include "failing_new.h"
#include "frwman_config.h"
#include "platform.h"
#include "qox_test_support.h"
#include "set_user_id_client.h"
#include "thread_state.h"

namespace {

using exceptions::CriticalError;
using exceptions::Error;
using exceptions::FatalError;
using qox_test::Client;
using qox_test::ConfigBuilder;
using qox_test::ExceptionIs;
using ::testing::_;
using ::testing::HasSubstr;

// These texts are compared literally with what the loader reports, so a change of wording there
// has to be repeated here. The first three are messages or details, the ones beginning with
// "frwman::" are locations; ExceptionIs takes priority, message, location and details in that
// order.
constexpr const char kNotFound[] = "Failed to find a node in the XML configuration file.";
constexpr const char kUnexpected[] = "Unexpected value has been found in the framework configuration XML file.";
constexpr const char kLayout[] = "Failed to parse the XML configuration file.";
constexpr const char kLayoutDetails[] = "The XML document did not have the expected layout.";
constexpr const char kBrowseTo[] = "frwman::XmlConfigLoader::BrowseTo";
constexpr const char kGetVal[] = "frwman::XmlConfigLoader::ValNode::GetVal";
constexpr const char kLoadContent[] = "frwman::XmlConfigLoader::LoadContent";
constexpr const char kConstructor[] = "frwman::Configurations::Configurations";

// Releases an exception caught in a test.
struct Released {
    // Framework exceptions are thrown by pointer and given up with Release, not with delete, so a
    // plain unique_ptr would destroy them the wrong way. unique_ptr does not call the deleter on
    // null.
    void operator()(exceptions::IException* e) const { e->Release(); }
};
using ExceptionPtr = std::unique_ptr<exceptions::IException, Released>;

// Runs f and hands over the framework exception it throws, or null when f returns normally. Only
// IException pointers are caught: a std::invalid_argument, for instance, passes through to the
// test. The returned pointer owns the exception and releases it at the end of its scope.
template <class F>
ExceptionPtr CatchFrameworkException(F&& f) {
    try {
        f();
    } catch (exceptions::IException* e) {
        return ExceptionPtr(e);
    }
    return nullptr;
}

// ---- the tree

using Tree = frwman::XmlConfigLoader::Node;
using ValNode = frwman::XmlConfigLoader::ValNode;

// Two insertions under "gc" leave two different nodes; the lookup has to give the second, and
// "first", which hangs under the earlier one, must not be reachable through it. The children are
// therefore not merged, which is what makes a repeated section in a file replace the earlier one
// as a whole.
TEST(TreeList, ARepeatedKeyKeepsTheLastChild) {
    std::string rootKey = "xmldoc";
    Tree root(&rootKey);
    root.InsertNode("gc")->InsertNode("first");
    Tree* second = root.InsertNode("gc");
    second->InsertNode("second");

    EXPECT_EQ(root.GetKind(), Tree::Kind::SubNodes);
    ASSERT_EQ(root.GetSubNode("gc"), second);
    EXPECT_EQ(second->GetSubNode("first"), nullptr);
    EXPECT_NE(second->GetSubNode("second"), nullptr);
    EXPECT_EQ(*second->GetKey(), "gc");
    EXPECT_EQ(second->GetParent(), &root);
    EXPECT_EQ(*root.GetKey(), "xmldoc");
    EXPECT_EQ(root.GetParent(), nullptr);
}

// A node starts Empty and becomes Value or SubNodes with its first insertion; the other kind of
// insertion then throws std::logic_error, not a framework exception. Looking up a child of an
// empty node or of a value gives null without throwing, and BrowseTo meets that case when a path
// goes on below a value.
TEST(TreeList, ANodeHoldsAValueOrSubNodesNeverBoth) {
    Tree root;
    Tree* leaf = root.InsertNode("leaf");
    EXPECT_EQ(leaf->GetKind(), Tree::Kind::Empty);
    EXPECT_EQ(leaf->GetSubNode("x"), nullptr);
    leaf->InsertValue(ValNode("integer", "5"));
    EXPECT_EQ(leaf->GetKind(), Tree::Kind::Value);
    ASSERT_NE(leaf->GetValue(), nullptr);
    EXPECT_EQ(leaf->GetValue()->GetValueText(), "5");
    EXPECT_EQ(leaf->GetSubNode("x"), nullptr);
    EXPECT_THROW(leaf->InsertNode("x"), std::logic_error);
    EXPECT_THROW(root.InsertValue(ValNode("string", "s")), std::logic_error);
}

TEST(TreeList, NoMemoryForANodeOrAValueIsACriticalError) {
    // The expected location is this fixed spelling of the template's name with the operation
    // appended, so it ends in "ValNode>::InsertNode" or "ValNode>::InsertValue". It is a literal,
    // not derived from the types, and has to follow any change of the text in the tree's header.
    const std::string instance =
        "ctl::TreeList<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >,"
        "class frwman::XmlConfigLoader::ValNode>::";
    // Each allocation of an insertion in turn, until one succeeds without failing.
    struct Case {
        const char* operation;
        // How many allocations succeed before one fails: 0 fails the first, 2 the third. If an
        // insertion came to allocate less often, the highest case would run through without an
        // exception and the check for null below would report it.
        int allocations;
    } cases[] = {{"InsertNode", 0}, {"InsertNode", 1}, {"InsertNode", 2}, {"InsertValue", 0}, {"InsertValue", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " allocation " + std::to_string(c.allocations));
        Tree root;
        Tree* leaf = root.InsertNode("existing");
        // The value and the key are built before failures are armed, and both are too long for the
        // string's internal buffer, so copying them into the tree has to allocate. With short
        // texts the later cases might find no allocation left to fail.
        ValNode value("string", "a value long enough to need memory of its own");
        const std::string key = "a key long enough to need memory of its own";
        // Decided before the failure is armed, because building a std::string for the comparison
        // inside the armed stretch could use up the allocation that is meant to fail.
        const bool insertNode = std::string(c.operation) == "InsertNode";
        ExceptionPtr e;
        try {
            // Only the insertion runs between arming and disarming. Both ways out disarm: the
            // normal one right after the insertion, the exceptional one as the first statement of
            // the handler, since the checks that follow allocate memory themselves.
            qox_test::FailAllocationAfter(c.allocations);
            if (insertNode) {
                root.InsertNode(key);
            } else {
                leaf->InsertValue(value);
            }
            qox_test::StopFailingAllocations();
        } catch (exceptions::IException* caught) {
            qox_test::StopFailingAllocations();
            e.reset(caught);
        }
        // Null here means that the insertion succeeded, so the case never reached a failing
        // allocation. The assertion also protects the dereference of e below.
        ASSERT_NE(e, nullptr);
        EXPECT_THAT(e.get(), ExceptionIs(CriticalError, "Memory allocation failed.", instance + c.operation, ""));
        EXPECT_STREQ(e->GetSourceFile(), "treelistctnr.h");
        // The tree is as it was.
        EXPECT_EQ(root.GetSubNode(key), nullptr);
        // For the InsertValue cases this is the check that matters: the leaf must not have become
        // a Value node with a half-made value. For the InsertNode cases the lookup of the new key
        // above does that work.
        EXPECT_EQ(leaf->GetKind(), Tree::Kind::Empty);
    }
}

// ---- lookups

class Lookup : public ::testing::Test {
protected:
    // Builds the tree in memory under root.framework.gc, without a file: one key for each type
    // that can be converted, one of an unsupported type ("odd", declared as date) and one with no
    // value at all ("empty"). The texts are chosen for their edges, such as leading blanks and a
    // tail after the number.
    void SetUp() override {
        Tree& framework = *loader.GetRoot().InsertNode("root")->InsertNode("framework");
        Tree& gc = *framework.InsertNode("gc");
        gc.InsertNode("count")->InsertValue(ValNode("integer", "  -12abc"));
        gc.InsertNode("name")->InsertValue(ValNode("string", " spaced "));
        gc.InsertNode("flag")->InsertValue(ValNode("boolean", "false"));
        gc.InsertNode("factor")->InsertValue(ValNode("float", "2.5"));
        gc.InsertNode("odd")->InsertValue(ValNode("date", "2013"));
        gc.InsertNode("empty");
    }
    frwman::XmlConfigLoader loader;
};

// "root.framework.gc." has three parts, as the dot at the end opens no fourth, empty one. An empty
// path has no part at all, so the walk ends where it began and returns the start node itself.
TEST_F(Lookup, BrowseToWalksOnePartPerDotAndATrailingDotAddsNone) {
    Tree& gc = frwman::XmlConfigLoader::BrowseTo(loader.GetRoot(), "root.framework.gc.");
    EXPECT_EQ(*gc.GetKey(), "gc");
    EXPECT_EQ(&frwman::XmlConfigLoader::BrowseTo(gc, ""), &gc);
}

TEST_F(Lookup, APartThatIsNotFoundNamesItself) {
    struct Case {
        const char* path;
        // The details carry only the part that failed, not the whole path. "root..framework" finds
        // root and then looks for the empty part between the dots, so its details are empty;
        // "count.deeper" fails at "deeper", because count holds a value and has no children.
        const char* missing;
    } cases[] = {
        {"root.framework.rtman", "rtman"},
        {"root..framework", ""},
        {".root", ""},
        {"Root", "Root"},
        {"root.framework.gc.count.deeper", "deeper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto e = CatchFrameworkException([&] { frwman::XmlConfigLoader::BrowseTo(loader.GetRoot(), c.path); });
        EXPECT_THAT(e.get(), ExceptionIs(FatalError, kNotFound, kBrowseTo, c.missing));
        // EXPECT_THAT lets the test go on after a mismatch, so this assertion is needed to stop
        // before a null pointer is dereferenced for the source file.
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->GetSourceFile(), "frwman.cpp");
    }
}

TEST_F(Lookup, GetConvertsByTheDeclaredType) {
    Tree& gc = frwman::XmlConfigLoader::BrowseTo(loader.GetRoot(), "root.framework.gc");
    // Each variable starts with a value other than the expected one; flag starts as true because
    // the tree says false. A conversion that returned without writing would otherwise pass
    // unnoticed.
    std::int64_t count = 0;
    std::string name;
    bool flag = true;
    double factor = 0;
    frwman::XmlConfigLoader::Get(gc, "count", count);
    frwman::XmlConfigLoader::Get(gc, "name", name);
    frwman::XmlConfigLoader::Get(gc, "flag", flag);
    frwman::XmlConfigLoader::Get(gc, "factor", factor);
    // The text is "  -12abc": blanks before the number are skipped and the letters after it are
    // dropped, as std::stoll does. Floats are stricter: the file tests below refuse text after
    // them. Strings keep their blanks.
    EXPECT_EQ(count, -12);
    EXPECT_EQ(name, " spaced ");
    EXPECT_FALSE(flag);
    EXPECT_EQ(factor, 2.5);
}

// The declared type has to match the type of the variable even where a conversion would be
// possible: "count" could be copied as text, yet asking for it as a string fails. The starting
// texts and numbers are markers, checked afterwards to show that a refused lookup leaves the
// variable alone.
TEST_F(Lookup, AValueIsNeverWrittenIntoAFieldOfAnotherType) {
    Tree& gc = frwman::XmlConfigLoader::BrowseTo(loader.GetRoot(), "root.framework.gc");
    std::string text = "untouched";
    std::int64_t number = 77;
    auto e = CatchFrameworkException([&] { frwman::XmlConfigLoader::Get(gc, "count", text); });
    EXPECT_THAT(e.get(),
                ExceptionIs(FatalError, kUnexpected, kGetVal,
                            "Key \"count\" is declared as \"integer\" but its setting is of type \"string\"."));
    EXPECT_EQ(text, "untouched");
    // Assigning to e releases the exception of the previous step first, so one variable serves for
    // all the steps without a leak.
    e = CatchFrameworkException([&] { frwman::XmlConfigLoader::Get(gc, "odd", number); });
    EXPECT_THAT(e.get(), ExceptionIs(FatalError, kUnexpected, kGetVal,
                                     "A non supported data type has been specified for a variable."));
    e = CatchFrameworkException([&] { frwman::XmlConfigLoader::Get(gc, "empty", number); });
    EXPECT_THAT(e.get(), ExceptionIs(FatalError, kUnexpected, kGetVal, HasSubstr("\"empty\" holds no value")));
    EXPECT_EQ(number, 77);
}

TEST(ConversionTexts, AreTheSameOnEveryPlatform) {
    struct Case {
        const char* type;
        const char* text;
        // Chooses between the two standard exceptions: true for std::out_of_range, false for
        // std::invalid_argument. The integer 99999999999999999999 has 20 digits and exceeds the
        // 64-bit maximum of 9223372036854775807; 1e999 exceeds the largest double, about 1.8e308.
        // Text that does not begin with a number, "+-1" with its two signs included, is an invalid
        // argument.
        bool outOfRange;
        const char* message;
    } cases[] = {
        {"integer", "abc", false, "invalid stoll argument"},
        {"integer", "", false, "invalid stoll argument"},
        {"integer", "99999999999999999999", true, "stoll argument out of range"},
        {"float", "x1.0", false, "invalid stod argument"},
        {"float", "+-1", false, "invalid stod argument"},
        {"float", "1e999", true, "stod argument out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " '" + c.text + "'");
        ValNode value(c.type, c.text);
        try {
            // The type of the variable has to follow the declared type, since GetVal refuses a
            // mismatch before it converts anything; the case would then end with a framework
            // exception that no handler here catches.
            if (std::string(c.type) == "integer") {
                std::int64_t n = 0;
                value.GetVal(n);
            } else {
                double d = 0;
                value.GetVal(d);
            }
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(c.outOfRange);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(c.outOfRange);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(ConversionTexts, FloatsUseTheCLocaleWhateverTheProcessLocale) {
    // A decimal comma locale must not change how "1.5" reads (std::stod would follow it).
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied into a string because a later setlocale call may overwrite the text that the earlier
    // one returned a pointer to.
    std::string saved = previous != nullptr ? previous : "C";
    // A null result means that the locale is not installed and that nothing was changed, so the
    // test can be skipped here without restoring anything.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "no de_DE locale installed";
    }
    double d = 0;
    ValNode("float", " +1.5").GetVal(d);
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one. Under the German locale std::stod would stop at the point and read 1 from "1.5"; the
    // loader has to give 1.5.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(d, 1.5);
}

// ---- whole files, through the client

qox_test::ProcessResult Dump(const Client& client, const std::string& config) {
    // Replaces the file beside the client's executable and loads it in a new process, so a client
    // can be used again for the next file. The tests rely on the exit codes of this scenario: 0
    // for a loaded record, 3 for a framework exception, 4 for a standard one or one from the
    // parser.
    client.WriteConfig(config);
    return client.Run("config-dump");
}

// The valid default file with a single value changed, so that a failure can only come from that
// value. The declared type stays as it is; cases that need another type go through
// ConfigBuilder::Set.
std::string WithValue(const std::string& path, const std::string& value) {
    return ConfigBuilder().Value(path, value).Text();
}

// The details expected for an age that cannot be read as a number and a known unit. An age that
// reads well but lies beyond its unit's limits gets the text of Range instead, so "3 Days" ends
// here and "0 days" does not.
std::string PurgeAgeSyntax(const std::string& value) {
    return "Key \"purgeAge\" has the value \"" + value +
           "\": expected \"none\" or a whole number of seconds, minutes, hours, days, weeks or months, such as "
           "\"30 days\".";
}

// Elements nested depth deep, nothing else.
std::string Nested(int depth) {
    // Nested(2) gives "<a><a></a></a>". The text is built with loops, not by recursion, so a depth
    // of 60000 costs no stack in the test itself.
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

// A valid file in which an ignored element reaches depth levels in all (root counts as one).
std::string WithNesting(int depth) {
    // The nested elements are put in front of the opencl section, inside root and framework, which
    // already make two levels; hence depth - 2. For 33 levels 31 elements are inserted. The search
    // text includes the four blanks of the builder's indentation: if that changed, find would give
    // npos and insert would throw.
    std::string text = ConfigBuilder().Text();
    text.insert(text.find("    <opencl>"), Nested(depth - 2));
    return text;
}

// The details name the full depth of the document, not the first level beyond the limit: 60000
// nested elements are reported as 60000.
std::string TooDeep(int depth) {
    return "The XML document did not have the expected layout: its elements are nested " + std::to_string(depth) +
           " deep, more than the 32 levels accepted.";
}

// The text as UTF-16 little-endian, behind the given mark.
std::string Utf16(const std::string& mark, const std::string& text) {
    // A zero byte follows each character, so '<' becomes 3C 00. That is correct UTF-16 only for
    // ASCII text, which the builder's files have to be for these cases.
    std::string wide = mark;
    for (char c : text) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

// The text as UTF-32, little- or big-endian, behind the given mark.
std::string Utf32(const std::string& mark, const std::string& text, bool bigEndian = false) {
    // One character makes four bytes: '<' becomes 3C 00 00 00, or 00 00 00 3C in big-endian order.
    // The little-endian mark FF FE 00 00 begins with the mark of UTF-16, FF FE, so a reader has to
    // look for the longer one first to name the right encoding.
    std::string wide = mark;
    for (char c : text) {
        // The zeros come from the constructor with a count, as a literal of three zero characters
        // would be taken for an empty C string.
        wide += bigEndian ? std::string(3, '\0') + c : c + std::string(3, '\0');
    }
    return wide;
}

// The details expected when something other than white space follows the number. The value appears
// exactly as written, blanks included, so " 1.5 2" is quoted with its leading blank.
std::string TrailingText(const std::string& value) {
    return "Key \"memBlockMemPoolGrowingFactor\" has the value \"" + value +
           "\": text after the number; a float is written in decimal with a point, such as 1.5 or 2.5e-1, and "
           "nothing else.";
}

// A separate text from the one for trailing characters: read as a decimal, "0x1.8p0" would be a 0
// with text after it, which would hide the real reason. A sign and capital letters, as in
// "-0X1P1", lead to the same message.
std::string HexadecimalFloat(const std::string& value) {
    return "Key \"memBlockMemPoolGrowingFactor\" has the value \"" + value +
           "\": a hexadecimal float, which the loader does not read; write it in decimal, such as 1.5.";
}

// The valid file with another XML declaration.
std::string Declared(const std::string& declaration) {
    // Everything before the first line break is replaced and the break itself stays, so the
    // builder's declaration has to stand alone on the first line. With an empty argument the file
    // starts with that line break and has no declaration.
    std::string text = ConfigBuilder().Text();
    return declaration + text.substr(text.find('\n'));
}

// The name is repeated as the file spells it: "iso-8859-1" stays in small letters. Only the name
// is quoted in the message, whichever quotes the declaration uses.
std::string DeclaredEncoding(const std::string& encoding) {
    return "The XML declaration names the encoding \"" + encoding +
           "\", which the loader does not read: save the file as UTF-8 and declare encoding=\"UTF-8\" (or no "
           "encoding).";
}

TEST(ConfigurationFile, EveryKeyIsReadTypedAndStored) {
    Client client;
    // The values sit at edges of what is accepted: 4294967295 and 23 are upper limits, and 0 is
    // the lower limit of maxBuildLogSize. Others show the conversion: " 12 blocks" is read as 12,
    // "+300" as 300, "0.25e1" as 2.5, and "&amp;" arrives as "&" between blanks that are kept.
    auto result = Dump(client, ConfigBuilder()
                                   .Value("exceptions.reportToConsole", "false")
                                   .Value("gc.gcSleepTimeoutMilisecs", "4294967295")
                                   .Value("gc.memBlockMemPoolInitSize", " 12 blocks")
                                   .Value("gc.memBlockMemPoolGrowingFactor", "0.25e1")
                                   .Value("gc.sptrObjectsHashTableQtBucketsMagnitude", "23")
                                   .Value("opencl.maxSourceCodeLineLength", "+300")
                                   .Value("opencl.maxBuildLogSize", "0")
                                   .Value("opencl.useOpenCL", "true")
                                   .Value("rtman.clientApplicationName", " Viewer &amp; Co ")
                                   .Value("rtman.logVerboseRunTimeInfo", "false")
                                   .Value("rtman.callStackLogInitialCap", "16")
                                   .Value("rtman.recordErrorLog", "true")
                                   .Value("rtman.asyncLogRecording", "true")
                                   .Value("rtman.errorLogFile.path", "/var/log/viewer.log")
                                   .Value("rtman.errorLogFile.purgeAge", "3 months")
                                   .Value("rtman.errorLogFile.purgeCount", "5")
                                   .Text());
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    // The whole map is compared, so a setting that the client stops printing, or a new one that it
    // starts to print, fails the test as well. A new configuration key therefore needs an entry
    // here. useWinEventLog is the one setting listed that the test does not set: it shows the
    // builder's default.
    std::map<std::string, std::string> expected = {
        {"tlsConfigurationReady", "true"},
        {"exceptions.reportToConsole", "false"},
        {"gc.gcSleepTimeoutMilisecs", "4294967295"},
        {"gc.memBlockMemPoolInitSize", "12"},
        {"gc.memBlockMemPoolGrowingFactor", "2.5"},
        {"gc.sptrObjectsHashTableQtBucketsMagnitude", "23"},
        {"opencl.maxSourceCodeLineLength", "300"},
        {"opencl.maxBuildLogSize", "0"},
        {"opencl.useOpenCL", "true"},
        {"rtman.clientApplicationName", " Viewer & Co "},
        {"rtman.logVerboseRunTimeInfo", "false"},
        {"rtman.callStackLogInitialCap", "16"},
        {"rtman.recordErrorLog", "true"},
        {"rtman.asyncLogRecording", "true"},
        {"rtman.useWinEventLog", "false"},
        {"rtman.errorLogFile.path", "/var/log/viewer.log"},
        {"rtman.errorLogFile.purgeAge", "3 months"},
        {"rtman.errorLogFile.purgeCount", "5"},
    };
    EXPECT_EQ(qox_test::ParseValues(result.out), expected);
}

TEST(ConfigurationFile, SystemLogNeedsNoFileKeys) {
    Client client;
    // With the system log chosen, the errorLogFile section is not looked up at all, and its path
    // stays empty. The same section removed while the file log is in use is a failure, as the case
    // "file log without its keys" shows.
    auto result =
        Dump(client, ConfigBuilder().Value("rtman.useWinEventLog", "true").Remove("rtman.errorLogFile").Text());
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    auto values = qox_test::ParseValues(result.out);
    EXPECT_EQ(values["rtman.useWinEventLog"], "true");
    EXPECT_EQ(values["rtman.errorLogFile.path"], "");
}

TEST(ConfigurationFile, ToleratesWhatTheLayoutIgnores) {
    // A byte-order mark, comments, unknown elements and attributes, mismatched closing tags, and a
    // repeated section of which only the last counts.
    std::string text = ConfigBuilder().Value("gc.gcSleepTimeoutMilisecs", "1").Text();
    // The repeated section holds all four gc keys, because it replaces the earlier section as a
    // whole: a key left out would be missing, not taken from the first one. The tag closed with
    // "whatever" and the nested unknown element must not disturb the keys around them.
    std::string repeated =
        "<gc><gcSleepTimeoutMilisecs type=\"integer\">777</gcSleepTimeoutMilisecs>"
        "<memBlockMemPoolInitSize type=\"integer\">2</memBlockMemPoolInitSize>"
        "<memBlockMemPoolGrowingFactor type=\"float\">1</memBlockMemPoolGrowingFactor>"
        "<sptrObjectsHashTableQtBucketsMagnitude type=\"integer\">0</whatever>"
        "<unknown a=\"b\"><deeper/></unknown></gc>";
    // The place matters: the repeated section has to come after the builder's own gc section,
    // since the last one counts. The 777 checked below could not come from the first section,
    // which says 1.
    text.insert(text.find("    <opencl>"), "<!-- tuned -->\n" + repeated + "\n");
    Client client;
    auto result = Dump(client, "\xEF\xBB\xBF" + text);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    auto values = qox_test::ParseValues(result.out);
    EXPECT_EQ(values["gc.gcSleepTimeoutMilisecs"], "777");
    EXPECT_EQ(values["gc.memBlockMemPoolInitSize"], "2");

    // Nesting up to the accepted depth.
    EXPECT_EQ(Dump(client, WithNesting(32)).exitCode, 0);

    // Declarations of UTF-8 or ASCII, or of no encoding; a float with white space around it.
    for (const char* declaration :
         {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version='1.0' encoding='utf-8'?>",
          "<?xml version=\"1.0\" encoding=\"us-ascii\"?>", "<?xml version=\"1.0\"?>", ""}) {
        SCOPED_TRACE(declaration);
        EXPECT_EQ(Dump(client, Declared(declaration)).exitCode, 0);
    }
    // White space may surround a float, line break included; 2.5e-1 is stored as 0.25. With the
    // default first pool of 64 blocks a later pool would get 16, so the check on pool sizes
    // accepts the factor too.
    result = Dump(client, WithValue("gc.memBlockMemPoolGrowingFactor", " 2.5e-1\n "));
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(qox_test::ParseValues(result.out)["gc.memBlockMemPoolGrowingFactor"], "0.25");
}

TEST(ConfigurationFile, PurgeAgesThatTheLoggingLibraryTakesAreAccepted) {
    Client client;
    // Includes the largest accepted numbers of seconds and days; 2147483648 seconds, one more, is
    // refused in the table of failures. The blank between number and unit may be missing, as in
    // "30days". The text is stored as written, so " 2 weeks " keeps its blanks.
    for (const char* age : {"none", " 2 weeks ", "30days", "2147483647 seconds", "106751991 days", "3558399 months"}) {
        SCOPED_TRACE(age);
        auto result = Dump(client, WithValue("rtman.errorLogFile.purgeAge", age));
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(qox_test::ParseValues(result.out)["rtman.errorLogFile.purgeAge"], age) << "kept as written";
    }
}

TEST(ConfigurationFile, ARelativeLogPathLiesBesideTheConfigurationFile) {
    // Started from another working directory, the log still lands beside the executable.
    Client client;
    qox_test::TempDir elsewhere;
    client.WriteConfig(ConfigBuilder()
                           .Value("rtman.recordErrorLog", "true")
                           .Value("rtman.errorLogFile.path", "logs/../errors.log")
                           .Text());
    qox_test::ProcessOptions options;
    options.workingDirectory = elsewhere.Path();
    auto dump = client.Run("config-dump", {}, options);
    ASSERT_EQ(dump.exitCode, 0) << dump.out << dump.err;
    // The directory is put in front of the path as plain text: "logs/.." is kept and not
    // shortened.
    EXPECT_EQ(qox_test::ParseValues(dump.out)["rtman.errorLogFile.path"], client.Dir().Path() + "/logs/../errors.log");
    // The system resolves "logs/.." only when logs exists, so the directory has to be there before
    // the log is opened. Loading the configuration did not need it. The file then ends up one
    // level higher, right beside the executable.
    std::filesystem::create_directory(client.Dir().Path() + "/logs");
    auto raise = client.Run("log-raise", {}, options);
    ASSERT_EQ(raise.exitCode, 0) << raise.out << raise.err;
    EXPECT_TRUE(std::filesystem::exists(client.Dir().Path() + "/errors.log"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere.Path() + "/logs/../errors.log"));
}

// One bad file per case: the load ends with this framework exception.
struct FailureCase {
    // The name only labels the case in a failure report. The other members after config are what
    // ExceptionIs compares: priority, message, location and details.
    const char* name;
    std::string config;
    exceptions::Priority priority;
    std::string what;
    std::string location;
    std::string details;
};

// The value is inserted as given: numbers come bare, while the purge ages are passed with quotes
// of their own, which gives: Key "purgeAge" has the value "0 days", outside the accepted range 1
// to 106751991 days.
std::string Range(const std::string& key, const std::string& value, const std::string& range) {
    return "Key \"" + key + "\" has the value " + value + ", outside the accepted range " + range + ".";
}

// The location tells which stage refused the file: LoadContent for encoding, nesting and layout,
// BrowseTo for a missing section or key, GetVal for a type or conversion, and the Configurations
// constructor for a value out of range. LoadContent's cases have priority Error, the others
// FatalError.
TEST(ConfigurationFile, EveryLayoutErrorIsReportedWithItsTexts) {
    std::string valid = ConfigBuilder().Text();
    std::string noTypeAttribute = valid;
    noTypeAttribute.replace(noTypeAttribute.find("<gcSleepTimeoutMilisecs type=\"integer\">"),
                            std::strlen("<gcSleepTimeoutMilisecs type=\"integer\">"), "<gcSleepTimeoutMilisecs>");
    // The type has to be the first attribute: here it is present and correct but stands behind
    // "unit", and the file is refused just as if it were missing.
    std::string typeNotFirst = valid;
    typeNotFirst.replace(typeNotFirst.find("<useOpenCL type=\"boolean\">"), std::strlen("<useOpenCL type=\"boolean\">"),
                         "<useOpenCL unit=\"none\" type=\"boolean\">");
    // These two pieces enclose the offending numbers. The rule is a product: 3 blocks times 0.3 is
    // 0.9, less than one block, and 64 times -2 is negative. For "nan" each ordered comparison is
    // false, so the check has to refuse whatever is not at least 1, not just what is less than 1.
    const std::string growing = "Key \"memBlockMemPoolGrowingFactor\" has the value ";
    const std::string accepted =
        " a later pool would hold fewer than one block; accepted: memBlockMemPoolInitSize times "
        "memBlockMemPoolGrowingFactor of at least 1.";

    // In the nesting cases the expected depth depends on whether root is still open. The end tag
    // named b" closes root, since names of end tags need not match, so the 40 elements after it
    // count as 40; after the start tag with the odd attribute root stays open and makes 41. The
    // zero byte after the document is reported at valid.size(), because offsets start at 0.
    std::vector<FailureCase> cases = {
        {"empty file", "", FatalError, kNotFound, kBrowseTo, "root"},
        {"only an empty root", "<root/>", FatalError, kNotFound, kBrowseTo, "framework"},
        {"missing section", ConfigBuilder().Remove("opencl").Text(), FatalError, kNotFound, kBrowseTo, "opencl"},
        {"missing key", ConfigBuilder().Remove("rtman.recordErrorLog").Text(), FatalError, kNotFound, kBrowseTo,
         "recordErrorLog"},
        {"file log without its keys", ConfigBuilder().Remove("rtman.errorLogFile").Text(), FatalError, kNotFound,
         kBrowseTo, "errorLogFile"},
        {"key names are case-sensitive",
         ConfigBuilder().Remove("gc.gcSleepTimeoutMilisecs").Set("gc.GcSleepTimeoutMilisecs", "integer", "5").Text(),
         FatalError, kNotFound, kBrowseTo, "gcSleepTimeoutMilisecs"},
        {"value without attribute", noTypeAttribute, Error, kLayout, kLoadContent, kLayoutDetails},
        {"first attribute is not type", typeNotFirst, Error, kLayout, kLoadContent, kLayoutDetails},
        {"boolean with a blank", WithValue("exceptions.reportToConsole", " true"), FatalError, kUnexpected, kGetVal,
         "A value that is neither \"true\" nor \"false\" has been assigned to a boolean variable."},
        {"boolean in capitals", WithValue("opencl.useOpenCL", "TRUE"), FatalError, kUnexpected, kGetVal,
         "A value that is neither \"true\" nor \"false\" has been assigned to a boolean variable."},
        {"unknown type name", ConfigBuilder().Set("gc.memBlockMemPoolInitSize", "int", "5").Text(), FatalError,
         kUnexpected, kGetVal, "A non supported data type has been specified for a variable."},
        {"declared type differs from the field", ConfigBuilder().Set("gc.gcSleepTimeoutMilisecs", "string", "5").Text(),
         FatalError, kUnexpected, kGetVal,
         "Key \"gcSleepTimeoutMilisecs\" is declared as \"string\" but its setting is of type \"integer\"."},
        {"boolean declared as integer", ConfigBuilder().Set("rtman.useWinEventLog", "integer", "1").Text(), FatalError,
         kUnexpected, kGetVal,
         "Key \"useWinEventLog\" is declared as \"integer\" but its setting is of type \"boolean\"."},
        {"negative sleep", WithValue("gc.gcSleepTimeoutMilisecs", "-1"), FatalError, kUnexpected, kConstructor,
         Range("gcSleepTimeoutMilisecs", "-1", "0 to 4294967295")},
        {"sleep beyond 32 bits", WithValue("gc.gcSleepTimeoutMilisecs", "4294967296"), FatalError, kUnexpected,
         kConstructor, Range("gcSleepTimeoutMilisecs", "4294967296", "0 to 4294967295")},
        {"empty first pool", WithValue("gc.memBlockMemPoolInitSize", "0"), FatalError, kUnexpected, kConstructor,
         Range("memBlockMemPoolInitSize", "0", "1 to 9223372036854775807")},
        {"later pool below one block",
         ConfigBuilder()
             .Value("gc.memBlockMemPoolInitSize", "3")
             .Value("gc.memBlockMemPoolGrowingFactor", "0.3")
             .Text(),
         FatalError, kUnexpected, kConstructor, growing + "0.3: with memBlockMemPoolInitSize 3" + accepted},
        {"negative growing factor", WithValue("gc.memBlockMemPoolGrowingFactor", "-2"), FatalError, kUnexpected,
         kConstructor, growing + "-2: with memBlockMemPoolInitSize 64" + accepted},
        {"growing factor not a number", WithValue("gc.memBlockMemPoolGrowingFactor", "nan"), FatalError, kUnexpected,
         kConstructor, growing + "nan: with memBlockMemPoolInitSize 64" + accepted},
        {"magnitude too large", WithValue("gc.sptrObjectsHashTableQtBucketsMagnitude", "24"), FatalError, kUnexpected,
         kConstructor, Range("sptrObjectsHashTableQtBucketsMagnitude", "24", "0 to 23")},
        {"negative magnitude", WithValue("gc.sptrObjectsHashTableQtBucketsMagnitude", "-1"), FatalError, kUnexpected,
         kConstructor, Range("sptrObjectsHashTableQtBucketsMagnitude", "-1", "0 to 23")},
        {"negative line length", WithValue("opencl.maxSourceCodeLineLength", "-5"), FatalError, kUnexpected,
         kConstructor, Range("maxSourceCodeLineLength", "-5", "0 to 9223372036854775807")},
        {"negative build log size", WithValue("opencl.maxBuildLogSize", "-1"), FatalError, kUnexpected, kConstructor,
         Range("maxBuildLogSize", "-1", "0 to 9223372036854775807")},
        {"negative trace capacity", WithValue("rtman.callStackLogInitialCap", "-8"), FatalError, kUnexpected,
         kConstructor, Range("callStackLogInitialCap", "-8", "0 to 9223372036854775807")},
        {"negative purge count", WithValue("rtman.errorLogFile.purgeCount", "-3"), FatalError, kUnexpected,
         kConstructor, Range("purgeCount", "-3", "0 to 9223372036854775807")},
        {"a NUL character in a value", WithValue("rtman.errorLogFile.path", "errors&#0;.log"), FatalError, kUnexpected,
         kGetVal, "Key \"path\" holds a NUL character (&#0;), which no setting may contain."},
        {"purge age without a number", WithValue("rtman.errorLogFile.purgeAge", "abc"), FatalError, kUnexpected,
         kConstructor, PurgeAgeSyntax("abc")},
        {"negative purge age", WithValue("rtman.errorLogFile.purgeAge", "-1 days"), FatalError, kUnexpected,
         kConstructor, PurgeAgeSyntax("-1 days")},
        {"purge age in an unknown unit", WithValue("rtman.errorLogFile.purgeAge", "3 Days"), FatalError, kUnexpected,
         kConstructor, PurgeAgeSyntax("3 Days")},
        {"purge age with a tail", WithValue("rtman.errorLogFile.purgeAge", "3 months x"), FatalError, kUnexpected,
         kConstructor, PurgeAgeSyntax("3 months x")},
        {"purge age of zero", WithValue("rtman.errorLogFile.purgeAge", "0 days"), FatalError, kUnexpected, kConstructor,
         Range("purgeAge", "\"0 days\"", "1 to 106751991 days")},
        {"purge age beyond the logging library's range", WithValue("rtman.errorLogFile.purgeAge", "99999999999 days"),
         FatalError, kUnexpected, kConstructor, Range("purgeAge", "\"99999999999 days\"", "1 to 106751991 days")},
        {"purge age beyond an int", WithValue("rtman.errorLogFile.purgeAge", "2147483648 seconds"), FatalError,
         kUnexpected, kConstructor, Range("purgeAge", "\"2147483648 seconds\"", "1 to 2147483647 seconds")},
        {"nested 60,000 deep", Nested(60000), Error, kLayout, kLoadContent, TooDeep(60000)},
        {"one level deeper than accepted", WithNesting(33), Error, kLayout, kLoadContent, TooDeep(33)},
        // The parser takes a quote as part of a tag's name; it hides no nesting.
        {"nesting behind an end tag with a quote in its name", "<root></b\">" + Nested(40) + "</root>", Error, kLayout,
         kLoadContent, TooDeep(40)},
        {"nesting behind an attribute with a quote in its name", "<root a\"b='c'>" + Nested(40) + "</root>", Error,
         kLayout, kLoadContent, TooDeep(41)},
        {"nesting behind a declaration with a bracket", "<!x [><root/>" + Nested(40), Error, kLayout, kLoadContent,
         TooDeep(40)},
        {"two root elements", valid + "<root/>", Error, kLayout, kLoadContent,
         "The XML document did not have the expected layout: it has 2 root elements (\"root\", \"root\") where "
         "XML allows one."},
        {"UTF-16 with a byte-order mark", Utf16("\xff\xfe", valid), Error, kLayout, kLoadContent,
         "The file is encoded in UTF-16, which the loader does not read: save it as UTF-8."},
        {"UTF-16 without a byte-order mark", Utf16("", valid), Error, kLayout, kLoadContent,
         "The file is encoded in UTF-16, which the loader does not read: save it as UTF-8."},
        {"UTF-32 with a byte-order mark", Utf32(std::string("\xff\xfe\0\0", 4), valid), Error, kLayout, kLoadContent,
         "The file is encoded in UTF-32, which the loader does not read: save it as UTF-8."},
        {"UTF-32 without a byte-order mark", Utf32("", valid), Error, kLayout, kLoadContent,
         "The file is encoded in UTF-32, which the loader does not read: save it as UTF-8."},
        {"big-endian UTF-32 without a byte-order mark", Utf32("", valid, true), Error, kLayout, kLoadContent,
         "The file is encoded in UTF-32, which the loader does not read: save it as UTF-8."},
        {"declared as ISO-8859-1", Declared("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>"), Error, kLayout,
         kLoadContent, DeclaredEncoding("iso-8859-1")},
        {"declared as UTF-16 in single quotes, after a mark and blanks",
         "\xEF\xBB\xBF \n" + Declared("<?xml version='1.0' encoding = 'UTF-16' standalone='yes'?>"), Error, kLayout,
         kLoadContent, DeclaredEncoding("UTF-16")},
        {"float with a decimal comma", WithValue("gc.memBlockMemPoolGrowingFactor", "1,5"), FatalError, kUnexpected,
         kGetVal, TrailingText("1,5")},
        {"float with text after it", WithValue("gc.memBlockMemPoolGrowingFactor", "1.5abc"), FatalError, kUnexpected,
         kGetVal, TrailingText("1.5abc")},
        {"float with a second number", WithValue("gc.memBlockMemPoolGrowingFactor", " 1.5 2"), FatalError, kUnexpected,
         kGetVal, TrailingText(" 1.5 2")},
        {"hexadecimal float", WithValue("gc.memBlockMemPoolGrowingFactor", "0x1.8p0"), FatalError, kUnexpected, kGetVal,
         HexadecimalFloat("0x1.8p0")},
        {"negative hexadecimal float", WithValue("gc.memBlockMemPoolGrowingFactor", "-0X1P1"), FatalError, kUnexpected,
         kGetVal, HexadecimalFloat("-0X1P1")},
        {"a zero byte after the document", valid + std::string(1, '\0') + "<root/>", Error, kLayout, kLoadContent,
         "The file holds a zero byte at offset " + std::to_string(valid.size()) +
             ", which UTF-8 text does not contain."},
    };
    // One client serves all the cases: each overwrites the configuration file and starts a new
    // process, so no record of an earlier case can remain and the order of the table does not
    // matter.
    Client client;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Dump(client, c.config);
        EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
        auto chain = qox_test::ParseExceptions(result.out);
        // An assertion, because chain[0] must exist for the checks below. Exactly one also means
        // that the client printed no further exception, such as a cause attached to this one.
        ASSERT_EQ(chain.size(), 1u) << result.out;
        EXPECT_THAT(chain[0], ExceptionIs(c.priority, c.what, c.location, c.details));
        EXPECT_EQ(chain[0].file, "frwman.cpp");
        EXPECT_EQ(chain[0].callStack, "");
    }
}

// Exceptions of the number conversion and of the XML parser leave the loader as they are, not
// turned into framework exceptions. The client then ends with 4 instead of 3 and prints "std.type"
// and "std.what" in place of an exception block, so ParseExceptions is not used here.
TEST(ConfigurationFile, ConversionAndParserErrorsArriveUnwrapped) {
    struct Case {
        const char* name;
        std::string config;
        // Null for the parser's errors: their type is then not compared, only their message.
        const char* type;
        const char* what;
    } cases[] = {
        {"integer made of letters", WithValue("gc.memBlockMemPoolInitSize", "many"), "invalid_argument",
         "invalid stoll argument"},
        {"integer too large", WithValue("rtman.callStackLogInitialCap", "123456789012345678901234"), "out_of_range",
         "stoll argument out of range"},
        {"float made of letters", WithValue("gc.memBlockMemPoolGrowingFactor", "fast"), "invalid_argument",
         "invalid stod argument"},
        {"malformed document", "<root><framework>", nullptr, "unexpected end of data"},
        {"text before the root", "root", nullptr, "expected <"},
    };
    Client client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Dump(client, c.config);
        EXPECT_EQ(result.exitCode, 4) << result.out << result.err;
        auto values = qox_test::ParseValues(result.out);
        if (c.type != nullptr) {
            EXPECT_EQ(values["std.type"], c.type);
        }
        EXPECT_EQ(values["std.what"], c.what);
    }
}

TEST(ConfigurationFile, FileErrorsNameTheFileOrTheCall) {
    Client client;
    // No file has been written for this client yet, so the first run finds nothing at the path.
    auto missing = client.Run("config-dump");
    ASSERT_EQ(missing.exitCode, 3);
    EXPECT_THAT(
        qox_test::ParseExceptions(missing.out).at(0),
        ExceptionIs(FatalError, "Could not open input XML configuration file.", kLoadContent, client.ConfigPath()));

    // On Linux a directory can be opened for reading, so opening it is not certain to fail the way
    // a missing file does. The loader has to report it with the same message and the path.
    std::filesystem::create_directory(client.ConfigPath());
    auto directory = client.Run("config-dump");
    ASSERT_EQ(directory.exitCode, 3) << directory.out << directory.err;
    EXPECT_THAT(
        qox_test::ParseExceptions(directory.out).at(0),
        ExceptionIs(FatalError, "Could not open input XML configuration file.", kLoadContent, client.ConfigPath()));
    // The path has to be free again, since creating the symbolic link fails when something already
    // exists there.
    std::filesystem::remove(client.ConfigPath());

    // A pipe cannot be positioned: the configuration path leads to the client's stdin.
    std::filesystem::create_symlink("/proc/self/fd/0", client.ConfigPath());
    // The text sent through the pipe is a valid configuration, so the failure can come only from
    // positioning the stream, not from the content.
    qox_test::ProcessOptions piped;
    piped.stdinText = ConfigBuilder().Text();
    auto pipe = client.Run("config-dump", {}, piped);
    ASSERT_EQ(pipe.exitCode, 3) << pipe.out << pipe.err;
    EXPECT_THAT(qox_test::ParseExceptions(pipe.out).at(0),
                ExceptionIs(FatalError, "Could not set the position to the end of the file stream.", kLoadContent,
                            "std::fstream::seekg"));
}

TEST(ConfigurationFile, UnreadableFileCannotBeOpened) {
    // A process that permissions do not bind, such as one of root, could read the file even with
    // mode 0, and the test would fail for no fault of the loader. The helper returns the reason,
    // or an empty text when the test can run.
    if (const std::string why = qox_test::WhyPermissionsDoNotBind(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    Client client;
    client.WriteConfig(ConfigBuilder().Text());
    chmod(client.ConfigPath().c_str(), 0);
    auto result = client.Run("config-dump");
    ASSERT_EQ(result.exitCode, 3);
    EXPECT_THAT(qox_test::ParseExceptions(result.out).at(0),
                ExceptionIs(FatalError, "Could not open input XML configuration file.", kLoadContent, _));
}

TEST(ConfigurationFile, IsTheExecutablesFullNameWithTheSuffixAppended) {
    // x.bin with x.qox.config beside it: the extension is kept, not replaced.
    Client client("viewer.bin");
    // A valid file under the shortened name is a decoy: if the loader replaced ".bin" with the
    // suffix, the first run would succeed. It has to fail and name viewer.bin.qox.config; once a
    // file of that name is written, the run below succeeds.
    client.Dir().Write("viewer.qox.config", ConfigBuilder().Text());
    auto result = client.Run("config-dump");
    ASSERT_EQ(result.exitCode, 3);
    EXPECT_THAT(qox_test::ParseExceptions(result.out).at(0),
                ExceptionIs(FatalError, "Could not open input XML configuration file.", kLoadContent,
                            client.Dir().Path() + "/viewer.bin.qox.config"));
    client.WriteConfig(ConfigBuilder().Text());
    EXPECT_EQ(client.Run("config-dump").exitCode, 0);
}

TEST(ConfigurationFile, AnExecutablePathHasNoLengthLimit) {
    qox_test::TempDir dir;
    std::string deep = dir.Path();
    // Each round adds 61 characters, a slash and 60 letters, so the path ends up with at least
    // 700. The length is spread over many directories because file systems limit a single name,
    // commonly to 255 bytes.
    while (deep.size() < 700) {
        deep += "/" + std::string(60, 'd');
    }
    std::filesystem::create_directories(deep);
    std::string executable = deep + "/qox_client";
    std::filesystem::copy_file(qox_test::ClientProgramPath(), executable);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program is started.
    std::ofstream(executable + ".qox.config") << ConfigBuilder().Text();
    qox_test::ProcessOptions options;
    options.removeEnvironment = {"DISPLAY", "WAYLAND_DISPLAY"};
    auto result = qox_test::RunProcess(executable, {"config-dump"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

TEST(ConfigurationFile, AFailedLoadLeavesNoRecordAndIsRetried) {
    Client client;
    // The valid file has a name that the loader does not look for, so the client's first attempt
    // finds no configuration. The scenario receives the path as its argument, and the value 9
    // checked at the end proves that the second attempt read this file.
    std::string good = client.Dir().Write("good.xml", ConfigBuilder().Value("gc.memBlockMemPoolInitSize", "9").Text());
    auto result = client.Run("config-retry", {good});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_THAT(qox_test::ParseExceptions(result.out).at(0),
                ExceptionIs(FatalError, "Could not open input XML configuration file.", kLoadContent, _));
    auto values = qox_test::ParseValues(result.out);
    EXPECT_EQ(values["tlsConfigurationReady"], "false");
    EXPECT_EQ(values["gc.memBlockMemPoolInitSize"], "9");
}

TEST(ConfigurationFile, ThreadsAskingAtOnceShareOneRecord) {
    Client client;
    client.WriteConfig(ConfigBuilder().Text());
    // Whether the threads really collide depends on timing, so the scenario is run five times.
    // Each run is a process of its own because the record is created once per process.
    for (int i = 0; i < 5; ++i) {
        auto result = client.Run("config-race");
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        auto values = qox_test::ParseValues(result.out);
        EXPECT_EQ(values["same"], "true");
        EXPECT_EQ(values["mainReady"], "false");
    }
}

// A set-user-ID program reads no configuration that anyone but root (or the user it runs as) could
// have changed: the file and every directory above it must be theirs and writable by no one else.
// Outside such a program the same file loads.
TEST(SecureProcessConfiguration, AFileOrDirectoryThatOthersCanChangeIsRefused) {
    if (const std::string why = qox_test::SetUserIdClient::WhyNot(); !why.empty()) GTEST_SKIP() << why;
    const qox_test::SetUserIdClient client;
    // Making the copy can succeed and the program still run without the raised rights, for example
    // on a file system mounted with nosuid. Each file would then load, and the cases that expect a
    // refusal would fail.
    if (!client.RunsSecure()) GTEST_SKIP() << "the set-user-ID copy does not run secure here";
    const std::string dir = client.Dir().Path();
    const std::string config = client.Program().ConfigPath();
    const std::string text = ConfigBuilder().Value("gc.gcSleepTimeoutMilisecs", "4321").Text();
    // A root-owned directory that nobody can write, and one that nobody owns.
    const std::string trusted = client.Dir().File("trusted");
    const std::string others = client.Dir().File("others");
    ASSERT_EQ(::mkdir(trusted.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(others.c_str(), 0755), 0);
    ASSERT_EQ(::chown(others.c_str(), qox_test::kNobody, qox_test::kNobody), 0);
    // The mode is set explicitly after writing, so the umask of the test run does not decide who
    // can write the file. Both link targets are therefore equal in content and mode and differ
    // only in the directory that holds them.
    const auto writeInto = [&](const std::string& path) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), 0644);
    };
    writeInto(trusted + "/qox.config");
    writeInto(others + "/qox.config");

    // Each case changes the same starting state, which the loop restores first. The reason has
    // three forms: empty when the file loads, "-" when the open fails by itself, otherwise the
    // text expected inside the refusal.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string why;  // empty: the file loads
    };
    const std::vector<Case> cases = {
        {"root's file in root's directory", [] {}, ""},
        {"no file", [&] { std::filesystem::remove(config); }, "-"},
        {"file writable by its group", [&] { ::chmod(config.c_str(), 0664); }, config + " is writable by its group"},
        {"file writable by others", [&] { ::chmod(config.c_str(), 0646); }, config + " is writable by others"},
        {"file of another user", [&] { ::chown(config.c_str(), qox_test::kNobody, qox_test::kNobody); },
         config + " is owned by user 65534, not by root"},
        {"directory writable by its group", [&] { ::chmod(dir.c_str(), 0775); }, dir + " is writable by its group"},
        {"directory of another user", [&] { ::chown(dir.c_str(), qox_test::kNobody, 0); },
         dir + " is owned by user 65534, not by root"},
        {"link to a file in a trusted directory",
         [&] {
             std::filesystem::remove(config);
             std::filesystem::create_symlink(trusted + "/qox.config", config);
         },
         ""},
        {"link to a file in another user's directory",
         [&] {
             // The link lies in root's directory and its target was written by root with mode
             // 0644; only the target's directory belongs to another user. The reason names that
             // directory, so the check has to follow the link, while the details still begin with
             // the path of the link.
             std::filesystem::remove(config);
             std::filesystem::create_symlink(others + "/qox.config", config);
         },
         others + " is owned by user 65534, not by root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before it is written again: a link left by an earlier case would send the new
        // text into its target, and an existing file would keep its changed owner or mode. A
        // missing file is no error for remove, so the "no file" case needs nothing special.
        std::filesystem::remove(config);
        client.WriteConfig(text);
        ::chmod(dir.c_str(), 0755);
        ::chown(dir.c_str(), 0, 0);
        // Runs after the file and the directory have been reset, so that what it changes is still
        // in place when the client starts.
        c.prepare();
        const auto result = client.Run("config-dump");
        if (c.why.empty()) {
            EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
            EXPECT_EQ(qox_test::ParseValues(result.out)["gc.gcSleepTimeoutMilisecs"], "4321");
            continue;
        }
        EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
        const auto chain = qox_test::ParseExceptions(result.out);
        ASSERT_EQ(chain.size(), 1U) << result.out << result.err;
        if (c.why == "-") {
            // Nothing to distrust: the open's own error.
            EXPECT_THAT(chain[0],
                        ExceptionIs(FatalError, "Could not open input XML configuration file.", kLoadContent, config));
            continue;
        }
        EXPECT_THAT(chain[0], ExceptionIs(FatalError, "Could not open input XML configuration file.", kLoadContent,
                                          config +
                                              "\nA set-user-ID or set-group-ID process reads no configuration that "
                                              "others can change: " +
                                              c.why + "."));
        // The same file steers a program that runs with its caller's own rights.
        const auto plain = client.Program().Run("config-dump");
        EXPECT_EQ(plain.exitCode, 0) << plain.out << plain.err;
    }
    ::chmod(dir.c_str(), 0755);
    ::chown(dir.c_str(), 0, 0);
}

// The check itself, in this process (root's files only, as this process trusts only root).
TEST(TrustedFile, NamesThePartThatOthersCanChange) {
    // Both users have to be root: the last part of the test shows that files of the effective user
    // are accepted too when the caller is somebody else.
    if (::geteuid() != 0 || ::getuid() != 0) GTEST_SKIP() << "this process trusts only root's files";
    qox_test::TempDir dir;
    // Sets the starting mode whatever TempDir chose. The directories above are judged as well, so
    // the expectations also depend on where the temporary directory lies.
    std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755), std::filesystem::perm_options::replace);
    const std::string file = dir.Write("file", "x");
    ::chmod(file.c_str(), 0644);
    std::string why;
    EXPECT_TRUE(platform::IsTrustedFile(file, why)) << why;
    // A sticky directory of root's (as /tmp above it) may be writable by others: they cannot replace
    // root's entries. Without the sticky bit, or of another owner, it is not trusted.
    ::chmod(dir.Path().c_str(), 01777);
    EXPECT_TRUE(platform::IsTrustedFile(file, why)) << why;
    ::chmod(dir.Path().c_str(), 0777);
    EXPECT_FALSE(platform::IsTrustedFile(file, why));
    EXPECT_EQ(why, dir.Path() + " is writable by others");
    ::chmod(dir.Path().c_str(), 01777);
    ::chown(dir.Path().c_str(), qox_test::kNobody, 0);
    // The sticky bit does not help here: the owner of a sticky directory can still rename or
    // delete any entry in it. The owner is therefore checked even when the mode would be accepted.
    EXPECT_FALSE(platform::IsTrustedFile(file, why));
    EXPECT_EQ(why, dir.Path() + " is owned by user 65534, not by root");
    ::chown(dir.Path().c_str(), 0, 0);
    ::chmod(dir.Path().c_str(), 0755);
    // A missing file in a trusted directory is left to the open to report; a link to nothing is not.
    EXPECT_TRUE(platform::IsTrustedFile(dir.File("missing"), why)) << why;
    // The link exists but its target does not, so resolving it fails and the reason is the
    // system's own error text behind the path of the link.
    std::filesystem::create_symlink(dir.File("nothing"), dir.File("dangling"));
    EXPECT_FALSE(platform::IsTrustedFile(dir.File("dangling"), why));
    EXPECT_EQ(why, dir.File("dangling") + ": No such file or directory");
    ::chmod(dir.Path().c_str(), 0775);
    // The file is still missing, but now the group could create it, so the directory's mode
    // decides and the answer changes from that for the same path above.
    EXPECT_FALSE(platform::IsTrustedFile(dir.File("missing"), why));
    EXPECT_EQ(why, dir.Path() + " is writable by its group");
    ::chmod(dir.Path().c_str(), 0755);

    // A program that runs as another user than its caller trusts that user's files too; one whose
    // effective user is its caller (set-group-ID) trusts only root's. Each in a child that takes those
    // users: the effective user nobody, the caller daemon (1) or nobody itself.
    ::chown(file.c_str(), qox_test::kNobody, 0);
    struct Case {
        uid_t caller;
        bool trusted;
    };
    // The file belongs to nobody, who is the effective user in both cases. With caller 1 the two
    // users differ and the file is accepted; with nobody as the caller they are the same, only
    // root's files count and it is refused.
    for (const Case c : {Case{1, true}, Case{qox_test::kNobody, false}}) {
        SCOPED_TRACE("caller " + std::to_string(c.caller));
        // The change of users is made in a child because it cannot be undone: once all three user
        // IDs are given up, the process may not return to root, and the tests after this one would
        // run without its rights.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child reports only through its exit code and leaves with _exit, so it runs no exit
        // handlers and does not write out buffers copied from the parent. A failed test macro here
        // would be recorded in the child's memory and lost.
        if (child == 0) {
            std::string reason;
            // Sets the real user to the caller and the effective and saved ones to nobody. The
            // conditions are joined with &&, so a failed change of users ends in exit code 1 and
            // is not mistaken for a passed check.
            const bool ok = ::setresuid(c.caller, qox_test::kNobody, qox_test::kNobody) == 0 &&
                            platform::IsTrustedFile(file, reason) == c.trusted &&
                            (c.trusted || reason == file + " is owned by user 65534, not by root");
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a
        // child ended by a signal counts as a failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace
