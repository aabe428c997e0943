/*
 * Checks how exceptions are created, chained, kept on a per-thread channel and reported. Raising
 * puts an exception on the channel, or binds it to the end of the chain already there, and it
 * stays until it is extracted or destroyed. Show then walks the chain and writes it to stderr or
 * shows it as dialog pages, through a runner function or an external program, with the console as
 * fallback. The fixtures share process-wide settings and environment variables, which they put
 * back after each test so that the order of tests does not matter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dll_management_internal.h"
#include "exceptions_internal.h"
#include "fg_test_support.h"

namespace {

using exceptions::IException;
using fg_test::CatchRaised;
using fg_test::ExceptionPtr;

// Gives std::regex and the failure messages a narrow string to work on, since the library's texts
// are wide.
std::string Utf8(const std::wstring& text) { return dll_management::Internal::NarrowToUtf8(text); }

// Leaves by throwing, so code after a call is not reached. The location is fixed because the tests
// that use this look only at the message and the chain.
void Raise(const wchar_t* what, IException* inner = nullptr) {
    exceptions::RaiseException(what, false, L"void __cdecl Test(void)", L"exceptions_test.cpp", 7, L"", inner);
}

// Every test starts and ends with an empty channel on its thread.
class FgExceptions : public testing::Test {
protected:
    // A fatal assertion here makes the framework skip the test body, so an exception left over
    // from earlier work on this thread is not mistaken for one the test raised.
    void SetUp() override { ASSERT_EQ(exceptions::GetExceptionOnFlight(), nullptr); }
    void TearDown() override {
        EXPECT_EQ(exceptions::GetExceptionOnFlight(), nullptr);
        // Both settings belong to the process, not to the fixture object. Left as they were, a
        // console test would keep later window tests from composing pages, and a runner would keep
        // the dialog program from being started.
        exceptions::Internal::reportToConsole = false;
        exceptions::SetTaskDialogRunner(nullptr);
    }
};

// An exception of another implementation, to see what the library does with the chain it is given.
class FakeException final : public IException {
public:
    // Holds a reference to the caller's counter, so the counter has to outlive this object.
    explicit FakeException(int& destroyed, std::wstring trace = L"")
        : m_destroyed(destroyed), m_trace(std::move(trace)) {}
    // Counts the call and frees nothing. The object can therefore live on the stack, and a second
    // Destroy shows up as a count of 2 instead of a crash.
    void Destroy() override { ++m_destroyed; }
    IException* BindException(IException*) override { return this; }
    IException* GetInnerException() const override { return nullptr; }
    std::uint32_t GetThreadID() const override { return 5; }
    std::int64_t GetTime() const override { return 0; }
    const wchar_t* GetTimeText() const override { return L""; }
    const wchar_t* GetWhat() const override { return L"fake"; }
    const wchar_t* GetFunction() const override { return L""; }
    const wchar_t* GetFile() const override { return L""; }
    std::uint32_t GetLine() const override { return 0; }
    const wchar_t* GetDetails() const override { return L""; }
    // The pointer refers to the member string and stays valid only as long as this object does.
    const wchar_t* GetCallStackTrace() const override { return m_trace.c_str(); }
    void Show() override {}

private:
    int& m_destroyed;
    std::wstring m_trace;
};

TEST_F(FgExceptions, CreationRecordsItsContext) {
    // Taken before creation so that the recorded time can be bracketed between two clock readings;
    // comparing with one reading would fail when a second ticks over.
    const std::time_t before = std::time(nullptr);
    ExceptionPtr e(exceptions::CreateException(L"what", true, L"fn", L"file.cpp", 12, L"details", nullptr));
    EXPECT_EQ(exceptions::GetExceptionOnFlight(), nullptr) << "creating does not touch the channel";
    EXPECT_STREQ(e->GetWhat(), L"what");
    EXPECT_STREQ(e->GetFunction(), L"fn");
    EXPECT_STREQ(e->GetFile(), L"file.cpp");
    EXPECT_EQ(e->GetLine(), 12u);
    EXPECT_STREQ(e->GetDetails(), L"details");
    EXPECT_TRUE(fg_test::IsFatal(*e));
    EXPECT_EQ(e->GetThreadID(), static_cast<std::uint32_t>(gettid()));
    EXPECT_GE(e->GetTime(), before);
    EXPECT_LE(e->GetTime(), std::time(nullptr));
    EXPECT_TRUE(std::regex_match(Utf8(e->GetTimeText()), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << Utf8(e->GetTimeText());
    EXPECT_STREQ(e->GetCallStackTrace(), L"") << "the thread is not registered with the runtime manager";
    EXPECT_EQ(e->GetInnerException(), nullptr);

    // Null texts have to come back as empty strings, so callers of the getters can print or
    // compare them without testing for null.
    ExceptionPtr nulls(exceptions::CreateException(nullptr, false, nullptr, nullptr, 0, nullptr, nullptr));
    for (const wchar_t* text : {nulls->GetWhat(), nulls->GetFunction(), nulls->GetFile(), nulls->GetDetails()}) {
        EXPECT_STREQ(text, L"");
    }
}

TEST_F(FgExceptions, RaisingBindsIntoTheExceptionOnFlight) {
    ExceptionPtr a;
    try {
        Raise(L"A");
    } catch (IException* raised) {
        EXPECT_STREQ(raised->GetWhat(), L"A");
        EXPECT_EQ(exceptions::GetExceptionOnFlight(), raised);
        // Takes ownership but leaves the channel alone. Catching does not clear it either, so A is
        // still on flight when B and C are raised below.
        a.reset(raised);
    }
    ASSERT_NE(a, nullptr);
    // Raising B gives A -> B, and raising C gives A -> B -> C: new exceptions go to the end of the
    // chain, and what is thrown each time is its head, A.
    for (const wchar_t* what : {L"B", L"C"}) {
        try {
            Raise(what);
        } catch (IException* raised) {
            EXPECT_EQ(raised, a.get()) << "the exception on flight is thrown again";
        }
    }
    ASSERT_NE(a->GetInnerException(), nullptr);
    EXPECT_STREQ(a->GetInnerException()->GetWhat(), L"B");
    ASSERT_NE(a->GetInnerException()->GetInnerException(), nullptr);
    EXPECT_STREQ(a->GetInnerException()->GetInnerException()->GetWhat(), L"C");
    EXPECT_EQ(a->GetInnerException()->GetInnerException()->GetInnerException(), nullptr);

    // The client's form returns instead of throwing, with the same channel rules.
    IException* d = exceptions::exposed_RaiseException(L"D", false, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(d, a.get());
    // Extraction hands back the pointer that a already owns, so the result is not given to a
    // second owner. It also empties the channel, which TearDown checks.
    EXPECT_EQ(exceptions::ExtractExceptionsFromChannel(), a.get());
}

TEST_F(FgExceptions, TheChannelHandsOverItsExceptionOnce) {
    EXPECT_EQ(exceptions::ExtractExceptionsFromChannel(), nullptr);
    IException* raised = exceptions::exposed_RaiseException(L"A", true, nullptr, nullptr, 0, nullptr, nullptr);
    ExceptionPtr taken(exceptions::ExtractExceptionsFromChannel());
    // The pointer the client got from raising and the one it extracts are the same object, so it
    // must be destroyed once, not once for each pointer.
    EXPECT_EQ(taken.get(), raised);
    EXPECT_EQ(exceptions::ExtractExceptionsFromChannel(), nullptr);
    EXPECT_EQ(exceptions::GetExceptionOnFlight(), nullptr);

    // Destroying the exception on flight, or a chain that holds it, empties the channel.
    exceptions::exposed_RaiseException(L"B", true, nullptr, nullptr, 0, nullptr, nullptr)->Destroy();
    EXPECT_EQ(exceptions::GetExceptionOnFlight(), nullptr);
    IException* onFlight = exceptions::exposed_RaiseException(L"C", true, nullptr, nullptr, 0, nullptr, nullptr);
    // The outer exception was only created and is not on the channel itself. Destroying it also
    // destroys C, its inner exception, and that has to clear the channel or it would keep a
    // dangling pointer.
    exceptions::CreateException(L"outer", false, nullptr, nullptr, 0, nullptr, onFlight)->Destroy();
    EXPECT_EQ(exceptions::GetExceptionOnFlight(), nullptr);
}

TEST_F(FgExceptions, WrappingTheExceptionOnFlightReplacesItOnTheChannel) {
    // The usual way of adding context: catch, then raise again with the caught exception as inner.
    auto outer = CatchRaised([] {
        try {
            Raise(L"inner");
        } catch (IException* caught) {
            // The inner exception is at this moment also the one on flight. Binding the new
            // exception into it, as an ordinary raise does, would give inner -> outer -> inner, so
            // the new one takes its place on the channel instead.
            Raise(L"outer", caught);
        }
    });
    ASSERT_NE(outer, nullptr);
    EXPECT_STREQ(outer->GetWhat(), L"outer");
    ASSERT_NE(outer->GetInnerException(), nullptr);
    EXPECT_STREQ(outer->GetInnerException()->GetWhat(), L"inner");
    EXPECT_EQ(outer->GetInnerException()->GetInnerException(), nullptr) << "the chain has no loop";
}

TEST_F(FgExceptions, BindingNeverClosesALoop) {
    ExceptionPtr a(exceptions::CreateException(L"A", false, nullptr, nullptr, 0, nullptr, nullptr));
    // Kept as a plain pointer because the first bind makes A responsible for it; a second owner
    // would destroy it twice.
    IException* b = exceptions::CreateException(L"B", false, nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(a->BindException(b), a.get());
    // From here each call must change nothing: binding A to itself, binding B when the chain
    // already holds it, and binding null. Each still returns the exception it was called on.
    EXPECT_EQ(a->BindException(a.get()), a.get());
    EXPECT_EQ(a->BindException(b), a.get());
    EXPECT_EQ(a->BindException(nullptr), a.get());
    // Refusing this needs a look at the chain of the argument, not just at B's own, which is
    // empty.
    EXPECT_EQ(b->BindException(a.get()), b) << "A holds B: binding A into B would make the chain endless";
    EXPECT_EQ(a->GetInnerException(), b);
    EXPECT_EQ(b->GetInnerException(), nullptr);
}

TEST_F(FgExceptions, ShowingDestroysWhatItCreated) {
    // Selects the stderr report; without it Show would try a dialog first.
    exceptions::Internal::reportToConsole = true;
    int destroyed = 0;
    FakeException inner(destroyed);
    testing::internal::CaptureStderr();
    // The last argument passes ownership of inner. It is on the stack, which works because its
    // Destroy only counts; a count of 0 would mean a leak and 2 a double release.
    exceptions::ShowException(L"shown", false, nullptr, nullptr, 0, nullptr, &inner);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(destroyed, 1) << "the inner exception was handed over and is destroyed with the shown one";
    EXPECT_NE(output.find("shown"), std::string::npos);
    EXPECT_NE(output.find("fake"), std::string::npos) << "the chain is shown";
}

TEST_F(FgExceptions, ConsoleReportOfAChain) {
    exceptions::Internal::reportToConsole = true;
    const std::string thread = std::to_string(gettid());
    ExceptionPtr minimal(exceptions::CreateException(L"plain message", false, nullptr, nullptr, 0, nullptr, nullptr));
    testing::internal::CaptureStderr();
    minimal->Show();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n#################################\n\nError on thread " + thread + "\n\nplain message\n");

    // Mixes a letter that takes two bytes in UTF-8 with one that takes three, so the expected text
    // below proves the conversion and not just a narrowing cast.
    ExceptionPtr full(exceptions::CreateException(L"first \u00e9\u4e2d", true, L"void __cdecl f(void)", L"f.cpp", 42,
                                                  L"why", nullptr));
    // A null function, a zero line and null details leave out their whole sections, heading
    // included, so the report of "second" has a File part but no Location, Line or Details.
    full->BindException(exceptions::CreateException(L"second", false, nullptr, L"g.cpp", 0, nullptr, nullptr));
    testing::internal::CaptureStderr();
    full->Show();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n#################################\n\nFatal error on thread " + thread +
                  "\n\nLocation: void __cdecl f(void)\n\nfirst \xc3\xa9\xe4\xb8\xad\n\nFile: f.cpp\n\nLine: 42"
                  "\n\nDetails: why\n"
                  "\n#################################\n\nError on thread " +
                  thread + "\n\nsecond\n\nFile: g.cpp\n");

    int destroyed = 0;
    // The trace ends in a newline of its own. The composed text adds two more before the message,
    // hence the three newlines in front of "fake" below.
    FakeException traced(destroyed, L"outer()\ninner()\n");
    EXPECT_EQ(exceptions::ComposeConsoleText(traced),
              L"Error on thread 5\n\nCall stack trace:\n\nouter()\ninner()\n\n\nfake");
}

TEST_F(FgExceptions, ConsoleReportKeepsAWideStreamWide) {
    exceptions::Internal::reportToConsole = true;
    ExceptionPtr e(exceptions::CreateException(L"plain message", false, nullptr, nullptr, 0, nullptr, nullptr));
    // A client that made stderr wide-oriented still gets the report (in a child process: the
    // orientation of a stream cannot be undone). The child runs the test program anew, so that it
    // starts with stderr unoriented even when earlier tests in this process wrote to it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child. fwide with 1 makes stderr wide, and with 0 it only asks, so
    // exit code 0 means that the report left the stream wide. The thread number is matched by a
    // pattern because the child's differs from the one in this process.
    EXPECT_EXIT(
        {
            fwide(stderr, 1);
            e->Show();
            std::exit(fwide(stderr, 0) > 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "#\n\nError on thread [0-9]+\n\nplain message\n");
}

// Records the pages shown and answers with a scripted choice per page.
struct DialogScript {
    // Static because Run is handed over as a bare function address and has no object to keep state
    // in. The lists therefore survive from one Show to the next and have to be reset by the test.
    static inline std::vector<exceptions::TaskDialogPage> pages;
    static inline std::vector<exceptions::TaskDialogResult> answers;
    static exceptions::TaskDialogResult Run(const exceptions::TaskDialogPage& page) {
        pages.push_back(page);
        // The page just stored picks its own answer: the first page uses answers[0], the second
        // answers[1]. Pages past the end of the script get Closed, so a walk that goes on too long
        // still stops.
        const std::size_t index = pages.size() - 1;
        return index < answers.size() ? answers[index] : exceptions::TaskDialogResult::Closed;
    }
};

TEST_F(FgExceptions, WindowReportWalksTheChainOnRequest) {
    ExceptionPtr top(exceptions::CreateException(L"top", true, L"void __cdecl f(void)", L"f.cpp", 3, L"d", nullptr));
    top->BindException(exceptions::CreateException(L"middle", false, nullptr, nullptr, 0, nullptr, nullptr));
    top->BindException(exceptions::CreateException(L"bottom", false, nullptr, nullptr, 0, nullptr, nullptr));
    // With a runner set and console reporting off, pages go to this function and no program is
    // started.
    exceptions::SetTaskDialogRunner(&DialogScript::Run);
    using exceptions::TaskDialogResult;
    const std::wstring thread = std::to_wstring(gettid());

    struct Case {
        std::vector<TaskDialogResult> answers;
        std::vector<std::wstring> shown;
    };
    // In the last case two answers ask for the bound exception: top leads to middle and middle to
    // bottom. The third page has no scripted answer, so it is closed.
    const Case cases[] = {
        {{TaskDialogResult::Closed}, {L"top"}},
        {{TaskDialogResult::SeeBoundException, TaskDialogResult::Closed}, {L"top", L"middle"}},
        {{TaskDialogResult::SeeBoundException, TaskDialogResult::SeeBoundException}, {L"top", L"middle", L"bottom"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.size());
        // Run finds its answer by the number of stored pages, so pages left from the previous case
        // would shift the script.
        DialogScript::pages.clear();
        DialogScript::answers = c.answers;
        top->Show();
        ASSERT_EQ(DialogScript::pages.size(), c.shown.size());
        for (std::size_t i = 0; i < c.shown.size(); ++i) {
            // Compares only the start of the content, because a location can follow the message,
            // as it does for "top".
            EXPECT_EQ(DialogScript::pages[i].content.substr(0, c.shown[i].size()), c.shown[i]);
        }
    }

    // These pages come from the last case, the one that shows all three. The reference stays good
    // because nothing is stored in the vector after this.
    const exceptions::TaskDialogPage& first = DialogScript::pages[0];
    EXPECT_EQ(first.windowTitle, L"Fatal error");
    EXPECT_EQ(first.mainInstruction, L"Fatal error on thread " + thread);
    EXPECT_TRUE(first.errorIcon);
    EXPECT_EQ(first.content, L"top\n\nLocation: void __cdecl f(void)");
    EXPECT_EQ(first.expandedInformation, L"\nFile: f.cpp\nLine: 3\nDetails: d");
    EXPECT_EQ(first.collapsedControlText, L"Show additional information.");
    EXPECT_EQ(first.expandedControlText, L"Hide additional information.");
    EXPECT_EQ(first.footer, L"Call stack tracing is not available");
    EXPECT_EQ(first.commandLinkText, L"See bound error/exception");
    EXPECT_TRUE(first.commandLinkEnabled);
    const exceptions::TaskDialogPage& last = DialogScript::pages[2];
    EXPECT_EQ(last.windowTitle, L"Error");
    EXPECT_FALSE(last.errorIcon);
    EXPECT_EQ(last.content, L"bottom");
    EXPECT_EQ(last.expandedInformation, L"");
    EXPECT_FALSE(last.commandLinkEnabled) << "no bound exception to see";

    int destroyed = 0;
    FakeException traced(destroyed, L"outer()\n");
    // Composing is called directly, with no runner or channel involved, so the fake needs no real
    // chain around it.
    const exceptions::TaskDialogPage page = exceptions::ComposeTaskDialogPage(traced);
    EXPECT_EQ(page.expandedInformation, L"Call stack trace:\n\nouter()\n");
    EXPECT_EQ(page.footer, L"Call stack tracing is available");
}

// Sets an environment variable (or removes it, for null) for the lifetime of the object.
class ScopedEnvironment {
public:
    // Keeps the name as a pointer, so it must outlive the object; the callers pass literals. The
    // old value is copied first, since the text getenv returns may be changed or freed once the
    // variable is set again.
    ScopedEnvironment(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_old = old;
            m_had = true;
        }
        value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    }
    // A copy would put the old value back a second time, possibly after another object had set the
    // same variable.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    // m_had tells a variable that was absent from one that was set but empty: the first is removed
    // again, the second gets its empty value back.
    ~ScopedEnvironment() { m_had ? setenv(m_name, m_old.c_str(), 1) : unsetenv(m_name); }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

TEST_F(FgExceptions, WindowReportWithoutADialogGoesToTheConsole) {
    ExceptionPtr top(exceptions::CreateException(L"top", false, nullptr, nullptr, 0, nullptr, nullptr));
    top->BindException(exceptions::CreateException(L"inner", false, nullptr, nullptr, 0, nullptr, nullptr));
    const std::string thread = std::to_string(gettid());
    // Both fallbacks must print the whole chain in exactly the console format, the same text that
    // reportToConsole gives.
    const std::string expected = "\n#################################\n\nError on thread " + thread + "\n\ntop\n" +
                                 "\n#################################\n\nError on thread " + thread + "\n\ninner\n";
    {
        // No display: the program is not even started.
        const ScopedEnvironment program("VORBIND_DIALOG", "/nonexistent/must-not-run");
        const ScopedEnvironment x11("DISPLAY", nullptr);
        // Both display variables have to go, because a desktop session running the tests may set
        // either one.
        const ScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
        testing::internal::CaptureStderr();
        top->Show();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    }
    {
        // A display, but the program cannot start.
        const ScopedEnvironment program("VORBIND_DIALOG", "/nonexistent/vorbind-dialog");
        // Only has to make a display seem present. No server needs to answer there, since the
        // start of the program fails first.
        const ScopedEnvironment x11("DISPLAY", ":99");
        testing::internal::CaptureStderr();
        top->Show();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    }
}

// A stand-in for the dialog program: it keeps each page it is handed and gives the scripted answers,
// one line per start.
class FgTaskDialogProgram : public FgExceptions {
protected:
    // The base runs first for its channel check. The environment is set last, when the script it
    // points to is complete and executable.
    void SetUp() override {
        FgExceptions::SetUp();
        // Has to be a writable array: mkdtemp replaces the X characters in place, and the result
        // is the directory's name.
        char pattern[] = "/tmp/fg_task_dialog_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const std::string script = m_dir + "/fake-dialog";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before it can be run. At each start the script raises the number in count,
        // saves its input as page1, page2 and so on, and prints the line of answers with the same
        // number.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "n=$(cat \"$FG_FAKE_DIALOG_DIR/count\" 2>/dev/null || echo 0)\n"
                                 "n=$((n + 1))\n"
                                 "echo $n > \"$FG_FAKE_DIALOG_DIR/count\"\n"
                                 "cat > \"$FG_FAKE_DIALOG_DIR/page$n\"\n"
                                 "sed -n \"${n}p\" \"$FG_FAKE_DIALOG_DIR/answers\"\n";
        chmod(script.c_str(), 0700);
        m_program = std::make_unique<ScopedEnvironment>("VORBIND_DIALOG", script.c_str());
        m_display = std::make_unique<ScopedEnvironment>("DISPLAY", ":99");
        // The script learns its directory from this inherited variable, so its text needs no path
        // built into it.
        m_scriptDir = std::make_unique<ScopedEnvironment>("FG_FAKE_DIALOG_DIR", m_dir.c_str());
    }
    // The variables are restored before the directory goes, so VORBIND_DIALOG does not name a
    // deleted script in between.
    void TearDown() override {
        m_program.reset();
        m_display.reset();
        m_scriptDir.reset();
        std::filesystem::remove_all(m_dir);
        FgExceptions::TearDown();
    }
    // Replaces the whole file. It does not reset count, so a test that shows a second chain has to
    // do that itself.
    void Answer(const std::string& lines) { std::ofstream(m_dir + "/answers") << lines; }
    std::string Page(int n) const { return fg_test::ReadFile(m_dir + "/page" + std::to_string(n)); }
    bool HasPage(int n) const { return std::filesystem::exists(m_dir + "/page" + std::to_string(n)); }

    std::string m_dir;
    std::unique_ptr<ScopedEnvironment> m_program;
    std::unique_ptr<ScopedEnvironment> m_display;
    std::unique_ptr<ScopedEnvironment> m_scriptDir;
};

TEST_F(FgTaskDialogProgram, ThePageGoesToTheProgramAndItsAnswerWalksTheChain) {
    ExceptionPtr top(
        exceptions::CreateException(L"top \u00e9", true, L"void __cdecl f(void)", L"f.cpp", 3, L"two\nlines", nullptr));
    top->BindException(exceptions::CreateException(L"inner", false, nullptr, nullptr, 0, nullptr, nullptr));
    // The first start reads "link" and the chain moves on to the inner exception; the second reads
    // "closed" and the walk ends.
    Answer("link\nclosed\n");
    testing::internal::CaptureStderr();
    top->Show();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "both pages were shown by the program";

    const std::string thread = std::to_string(gettid());
    EXPECT_EQ(Page(1),
              "vorbind-dialog 1 task\n"
              "title 11\nFatal error\n"
              "instruction " +
                  std::to_string(22 + thread.size()) + "\nFatal error on thread " + thread +
                  "\n"
                  "icon 5\nerror\n"
                  "content 38\ntop \xc3\xa9\n\nLocation: void __cdecl f(void)\n"
                  "expanded 39\n\nFile: f.cpp\nLine: 3\nDetails: two\nlines\n"
                  "footer 35\nCall stack tracing is not available\n"
                  "link 1\n1\n"
                  "end\n");
    const std::string second = Page(2);
    EXPECT_NE(second.find("content 5\ninner\n"), std::string::npos) << second;
    EXPECT_NE(second.find("icon 7\nwarning\n"), std::string::npos) << second;
    EXPECT_NE(second.find("link 1\n0\n"), std::string::npos) << "no bound exception to see";
    // The answer "closed" must end the exchange, so the program is not started again.
    EXPECT_FALSE(HasPage(3));
}

TEST_F(FgTaskDialogProgram, AnUnexpectedAnswerFallsBackToTheConsole) {
    ExceptionPtr top(exceptions::CreateException(L"top", false, nullptr, nullptr, 0, nullptr, nullptr));
    // None of these closes the page or follows the link. With the empty one the script prints
    // nothing at all, and the report must still reach the user through the console.
    for (const char* answer : {"unavailable\n", "invalid\n", ""}) {
        SCOPED_TRACE(answer);
        std::filesystem::remove(m_dir + "/count");
        Answer(answer);
        testing::internal::CaptureStderr();
        top->Show();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "\n#################################\n\nError on thread " + std::to_string(gettid()) + "\n\ntop\n");
    }
}

TEST(FgExceptionsConcurrency, EachThreadHasItsOwnChannel) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // Threads only count their failures, and the single assertion is made after they have all
    // ended; atomic because several may count at once.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures] {
            for (int round = 0; round < kRounds; ++round) {
                IException* first =
                    exceptions::exposed_RaiseException(L"a", false, nullptr, nullptr, 0, nullptr, nullptr);
                // Binds into the first exception only if both calls use this thread's channel.
                // With a shared channel, another thread's exception could come back here.
                IException* again =
                    exceptions::exposed_RaiseException(L"b", false, nullptr, nullptr, 0, nullptr, nullptr);
                if (first != again || exceptions::ExtractExceptionsFromChannel() != first ||
                    first->GetThreadID() != static_cast<std::uint32_t>(gettid())) {
                    ++failures;
                }
                // Releases "b" as well, since it is bound to the first. The chain has already left
                // the channel, so the check after this makes sure that destroying did not put
                // anything back and the next round starts empty.
                first->Destroy();
                if (exceptions::GetExceptionOnFlight() != nullptr) {
                    ++failures;
                }
            }
        });
    }
    // Joining comes before the counter is read, and also before it goes out of scope, as the
    // lambdas hold a reference to it.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
