// The XML error log, compared byte for byte over several runs of the recorder.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exceptions.h"
#include "exceptions_internal.h"
#include "fg_test_support.h"
#include "runtime_management_internal.h"
#include "xmllogrecorder.h"

namespace {

namespace fs = std::filesystem;
using dll_management::XmlLogRecorder;
using fg_test::ExceptionPtr;
using fg_test::Le;
using fg_test::ReadFile;

std::u16string Ascii(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

const std::string kBom = "\xff\xfe";
const std::string kHead = Le(u"<?xml version=\"1.0\" encoding=\"utf-16\"?><root>");
const std::string kEnd = Le(u"</root>");

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

ExceptionPtr Make(const wchar_t* what, const wchar_t* function, const wchar_t* file, unsigned long line,
                  const wchar_t* details) {
    return ExceptionPtr(exceptions::CreateException(what, false, function, file, line, details, nullptr));
}

// The entry the recorder must write for e, spelled out by hand from its fields.
std::string Entry(const exceptions::IException& e, std::u16string_view message, std::u16string_view function,
                  std::u16string_view cstrace, std::u16string_view file, std::u16string_view details) {
    std::u16string text = u"<error><time>" + Ascii(e.GetTimeText()) + u"</time><thread>" +
                          Ascii(std::to_wstring(e.GetThreadID())) + u"</thread><message>";
    text += message;
    text += u"</message><function>";
    text += function;
    text += u"</function><cstrace>";
    text += cstrace;
    text += u"</cstrace><file>";
    text += file;
    text += u"</file><line>" + Ascii(std::to_wstring(e.GetLine())) + u"</line><details>";
    text += details;
    text += u"</details></error>";
    return Le(text);
}

class FgXmlLog : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qox-xmllog-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_path = m_dir / "errors.xml";
        // Errors the recorder shows go to stderr, never to a dialog that would wait for a user.
        exceptions::Internal::reportToConsole = true;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // One run of a client: a recorder on the log that records the given exceptions and is closed.
    void Run(std::initializer_list<const exceptions::IException*> errors) {
        XmlLogRecorder recorder(m_path.wstring());
        for (const exceptions::IException* e : errors) {
            recorder.Record(e);
        }
    }

    fs::path m_dir;
    fs::path m_path;
};

// An entry with every character that needs care, a trace and a character beyond the basic plane,
// and one with line 0 and no file.
struct TwoEntries {
    ExceptionPtr first;
    ExceptionPtr second;
    std::string firstBytes;
    std::string secondBytes;
};

TwoEntries MakeTwoEntries() {
    TwoEntries t;
    runtime_management::CallStackTracer tracer;
    tracer.Create();
    tracer.Push(L"bool __cdecl outer(void)");
    tracer.Push(L"void __cdecl inner(int)");
    t.first = Make(L"a < b && c > d \"q\" 'x' \u00e9 \U0001F600", L"void __cdecl f(class std::vector<int> &)", L"x.cpp",
                   42, L"HRESULT error code = 0x80004005");
    tracer.Destroy();
    t.second = Make(L"Runtime error: plain.", L"", L"", 0, L"");
    t.firstBytes =
        Entry(*t.first, u"a &lt; b &amp;&amp; c &gt; d \"q\" 'x' \u00e9 \U0001F600",
              u"void __cdecl f(class std::vector&lt;int&gt; &amp;)",
              u"bool __cdecl outer(void)\nvoid __cdecl inner(int)\n", u"x.cpp", u"HRESULT error code = 0x80004005");
    t.secondBytes = Entry(*t.second, u"Runtime error: plain.", u"", u"", u"", u"");
    return t;
}

TEST_F(FgXmlLog, NewLogThenAppendThenEmptyRun) {
    TwoEntries t = MakeTwoEntries();
    EXPECT_THAT(t.secondBytes, ::testing::HasSubstr(Le(u"<file></file><line>0</line>")));

    Run({t.first.get(), t.second.get()});
    const std::string afterFirst = kBom + kHead + t.firstBytes + t.secondBytes + kEnd;
    ASSERT_EQ(ReadFile(m_path), afterFirst);

    ExceptionPtr third = Make(L"third", L"f", L"y.cpp", 7, L"d");
    Run({third.get()});
    const std::string thirdBytes = Entry(*third, u"third", u"f", u"", u"y.cpp", u"d");
    const std::string afterSecond = kBom + kHead + t.firstBytes + t.secondBytes + thirdBytes + kEnd;
    ASSERT_EQ(ReadFile(m_path), afterSecond);

    Run({});
    EXPECT_EQ(ReadFile(m_path), afterSecond);
}

TEST_F(FgXmlLog, RunThatRecordsNothingOnNewFileLeavesEmptyDocument) {
    Run({});
    EXPECT_EQ(ReadFile(m_path), kBom + kHead + kEnd);
}

// A run that ended without closing its recorder leaves the file without its document end, possibly
// in the middle of an entry. Every complete entry must survive the next run.
TEST_F(FgXmlLog, LogOfACrashedRunKeepsItsCompleteEntries) {
    TwoEntries t = MakeTwoEntries();
    ExceptionPtr next = Make(L"next", L"g", L"z.cpp", 3, L"");
    const std::string nextBytes = Entry(*next, u"next", u"g", u"", u"z.cpp", u"");
    const std::string both = t.firstBytes + t.secondBytes;

    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"cut after the last entry", kBom + kHead + both, kBom + kHead + both + nextBytes + kEnd},
        {"cut inside an entry", kBom + kHead + both + t.firstBytes.substr(0, 30),
         kBom + kHead + both + nextBytes + kEnd},
        {"cut inside the end tag of an entry",
         kBom + kHead + t.firstBytes + t.secondBytes.substr(0, t.secondBytes.size() - 4),
         kBom + kHead + t.firstBytes + nextBytes + kEnd},
        {"cut after the document start", kBom + kHead, kBom + kHead + nextBytes + kEnd},
        // The file is searched backwards block by block: the last complete entry lies blocks away.
        {"cut inside a very long entry", kBom + kHead + both + Le(u"<error><message>" + std::u16string(100000, u'y')),
         kBom + kHead + both + nextBytes + kEnd},
        {"without byte-order mark", kHead + both, kHead + both + nextBytes + kEnd},
        {"line break after the document end", kBom + kHead + both + kEnd + Le(u"\r\n"),
         kBom + kHead + both + nextBytes + kEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(m_path, c.before);
        Run({next.get()});
        EXPECT_EQ(ReadFile(m_path), c.after);
        EXPECT_FALSE(fs::exists(m_path.string() + ".old"));
    }
}

TEST_F(FgXmlLog, CrashedRunThatRecordsNothingRestoresTheDocumentEnd) {
    TwoEntries t = MakeTwoEntries();
    WriteFile(m_path, kBom + kHead + t.firstBytes + t.secondBytes.substr(0, 10));
    Run({});
    EXPECT_EQ(ReadFile(m_path), kBom + kHead + t.firstBytes + kEnd);
}

// A file that is not one of our logs is never overwritten: it is moved aside, under a name that is
// free, and a new log starts in its place.
TEST_F(FgXmlLog, ForeignFileIsMovedAsideAndANewLogStarted) {
    ExceptionPtr e = Make(L"e", L"f", L"x.cpp", 1, L"");
    const std::string eBytes = Entry(*e, u"e", u"f", u"", u"x.cpp", u"");
    const fs::path old = m_path.string() + ".old";
    const fs::path old2 = m_path.string() + ".old.2";

    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"text file", "important notes\n"},
        {"shorter than the document end", "abc"},
        {"another XML document in UTF-16", kBom + Le(u"<?xml version=\"1.0\"?><config></config>")},
        {"our head without its document start", kBom + Le(u"<?xml version=\"1.0\" encoding=\"utf-16\"?>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(old);
        fs::remove(old2);
        WriteFile(m_path, c.content);
        testing::internal::CaptureStderr();
        {
            XmlLogRecorder recorder(m_path.wstring());
            EXPECT_EQ(recorder.GetMovedAsidePath(), old.wstring());
            recorder.Record(e.get());
        }
        const std::string notice = testing::internal::GetCapturedStderr();
        EXPECT_THAT(notice, ::testing::HasSubstr("\n\nRuntime error: the XML log file was not an error log; it has "
                                                 "been moved aside and a new log started.\n\n"));
        EXPECT_THAT(notice, ::testing::HasSubstr("\n\nDetails: Moved to: " + old.string() + "\n"))
            << "the user learns where the file went";
        EXPECT_EQ(ReadFile(old), c.content);
        EXPECT_EQ(ReadFile(m_path), kBom + kHead + eBytes + kEnd);
    }

    // The first name is taken now: the next foreign file goes to the second, the first is untouched.
    WriteFile(m_path, "second foreign file");
    Run({});
    EXPECT_EQ(ReadFile(old), cases[std::size(cases) - 1].content);
    EXPECT_EQ(ReadFile(old2), "second foreign file");
    EXPECT_EQ(ReadFile(m_path), kBom + kHead + kEnd);
}

// Nothing in an empty file can be lost: it becomes a log in place, without a byte-order mark, as the
// writer appends to a file that existed.
TEST_F(FgXmlLog, EmptyExistingFileBecomesALogInPlace) {
    WriteFile(m_path, "");
    Run({});
    EXPECT_EQ(ReadFile(m_path), kHead + kEnd);
    EXPECT_FALSE(fs::exists(m_path.string() + ".old"));
}

TEST_F(FgXmlLog, FileEndingInDocumentEndIsAppendedAsIs) {
    const std::string foreign = Le(u"anything</root>");
    WriteFile(m_path, foreign);
    ExceptionPtr e = Make(L"e", L"", L"", 0, L"");
    Run({e.get()});
    EXPECT_EQ(ReadFile(m_path), Le(u"anything") + Entry(*e, u"e", u"", u"", u"", u"") + kEnd);
}

TEST_F(FgXmlLog, OpenFailuresAreRaised) {
    const std::wstring constructor =
        L"__cdecl dll_management::XmlLogRecorder::XmlLogRecorder(const class std::basic_string<wchar_t,struct "
        L"std::char_traits<wchar_t>,class std::allocator<wchar_t> > &)";
    struct Case {
        const char* name;
        std::wstring path;
        std::wstring details;
    };
    const Case cases[] = {
        {"missing directory", (m_dir / "missing" / "errors.xml").wstring(),
         L"HRESULT error code = 0x80070002: No such file or directory"},
        {"directory", m_dir.wstring(), L"HRESULT error code = 0x80004005: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExceptionPtr e = fg_test::CatchRaised([&] { XmlLogRecorder recorder(c.path); });
        fg_test::ExpectError(
            e.get(), {L"Runtime error: SHCreateStreamOnFileEx failed to open/create output XML log file.", false,
                      constructor, L"dll_management.cpp", c.details});
    }
}

// The real crash: a process records and ends without closing its recorder. The next run keeps the
// entry and closes the document.
TEST_F(FgXmlLog, ProcessThatEndsWithoutClosingLosesNoEntry) {
    ExceptionPtr before = Make(L"before the crash", L"f", L"x.cpp", 1, L"");
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto* recorder = new XmlLogRecorder(m_path.wstring());
        recorder->Record(before.get());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string beforeBytes = Entry(*before, u"before the crash", u"f", u"", u"x.cpp", u"");
    ASSERT_EQ(ReadFile(m_path), kBom + kHead + beforeBytes);

    ExceptionPtr after = Make(L"after", L"g", L"y.cpp", 2, L"");
    Run({after.get()});
    EXPECT_EQ(ReadFile(m_path), kBom + kHead + beforeBytes + Entry(*after, u"after", u"g", u"", u"y.cpp", u"") + kEnd);
}

// Two recorders on one file would interleave their entries; the second is refused while the first
// holds the file, and the first one's log is complete afterwards.
// A full disk (here the file-size limit): each lost entry would be one report, one modal window each
// with the dialog configured. The failing log is reported once, and again only after it worked.
TEST_F(FgXmlLog, AFailingLogIsReportedOnceUntilItWorksAgain) {
    const ExceptionPtr entry = Make(L"Runtime error: an entry.", L"void __cdecl f(void)", L"f.cpp", 1, L"");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto limitTo = [&](rlim_t size) {
        struct rlimit limit = saved;
        limit.rlim_cur = size;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    };
    const auto countReports = [](const std::string& text) {
        std::size_t count = 0;
        for (std::size_t at = text.find("IXmlWriter::WriteRaw failed"); at != std::string::npos;
             at = text.find("IXmlWriter::WriteRaw failed", at + 1)) {
            ++count;
        }
        return count;
    };
    {
        XmlLogRecorder recorder(m_path.wstring());
        recorder.Record(entry.get());
        const auto full = static_cast<rlim_t>(fs::file_size(m_path));
        testing::internal::CaptureStderr();
        limitTo(full);
        for (int i = 0; i < 5; ++i) {
            recorder.Record(entry.get());
        }
        limitTo(saved.rlim_cur);
        recorder.Record(entry.get());  // works: the next failure is news again
        limitTo(full + 1);
        for (int i = 0; i < 3; ++i) {
            recorder.Record(entry.get());
        }
        limitTo(saved.rlim_cur);
        EXPECT_EQ(countReports(testing::internal::GetCapturedStderr()), 2u);
    }
    std::signal(SIGXFSZ, oldHandler);
    // Two entries were written; the document is complete.
    const std::string log = ReadFile(m_path);
    const std::string one = Le(u"Runtime error: an entry.");
    EXPECT_EQ(log.substr(log.size() - kEnd.size()), kEnd);
    std::size_t entries = 0;
    for (std::size_t at = log.find(one); at != std::string::npos; at = log.find(one, at + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
}

TEST_F(FgXmlLog, SecondRecorderOnTheSameFileIsRefused) {
    ExceptionPtr e = Make(L"e", L"", L"", 0, L"");
    {
        XmlLogRecorder first(m_path.wstring());
        ExceptionPtr refused = fg_test::CatchRaised([&] { XmlLogRecorder second(m_path.wstring()); });
        ASSERT_NE(refused, nullptr);
        EXPECT_STREQ(refused->GetWhat(),
                     L"Runtime error: SHCreateStreamOnFileEx failed to open/create output XML log file.");
        first.Record(e.get());
    }
    EXPECT_EQ(ReadFile(m_path), kBom + kHead + Entry(*e, u"e", u"", u"", u"", u"") + kEnd);
}

TEST(FgXmlLogEscape, ReplacesOnlyTheThreeMarkupCharacters) {
    struct Case {
        const wchar_t* text;
        const wchar_t* escaped;
    };
    const Case cases[] = {
        {L"", L""},
        {L"plain \"text\" 'here'\n\ttab", L"plain \"text\" 'here'\n\ttab"},
        {L"<>&", L"&lt;&gt;&amp;"},
        {L"&amp;", L"&amp;amp;"},
        {L"a<b>c&d", L"a&lt;b&gt;c&amp;d"},
        {L"<", L"&lt;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.text)));
        EXPECT_EQ(XmlLogRecorder::Escape(c.text), c.escaped);
    }
}

}  // namespace
