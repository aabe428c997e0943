// The exception object, its creation and the console report.
#include <gmock/gmock.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "exceptions_internal.h"
#include "frwman_dependencies.h"
#include "platform.h"
#include "qox_test_support.h"

namespace {

using exceptions::IException;
using qox_test::ExceptionIs;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Ends the life of an exception through its own Release() rather than delete, so a unique_ptr with
// this deleter disposes of the object the way the library expects.
struct Released {
    void operator()(IException* e) const { e->Release(); }
};
using ExceptionPtr = std::unique_ptr<IException, Released>;

// Wraps the new exception at once, so it is released even when an assertion leaves the test early.
// `inner` stays a raw pointer because the new exception takes it over: a caller must not release
// it or wrap it as well, unless it first added a reference of its own.
ExceptionPtr Make(exceptions::Priority priority, const char* what, const char* location, const char* file,
                  std::uint32_t line, const char* details, IException* inner = nullptr) {
    return ExceptionPtr(exceptions::CreateException(priority, what, location, file, line, details, inner));
}

// Reports meant for the dialog take its headless path, also when the tests run under a display.
class HeadlessEnvironment : public ::testing::Environment {
public:
    // Runs in the test process before the first test. Both variables go, since either one could
    // announce a display.
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
};
// The initializer registers the environment during static initialization, before the tests run.
// The framework owns the object from then on, so nothing here may delete it; the variable exists
// only to make the call happen.
[[maybe_unused]] ::testing::Environment* const kHeadless = ::testing::AddGlobalTestEnvironment(new HeadlessEnvironment);

TEST(CreateException, StoresCopiesOfEveryTextAndTheCreationContext) {
    // The texts live in writable strings, not literals, so that the sources can be altered after
    // the creation.
    std::string what = "Message";
    std::string details = "Windows API: nothing";
    // Together with `after` this brackets the creation. The comparisons below are inclusive
    // because all three times usually fall in the same second.
    std::time_t before = std::time(nullptr);
    auto e =
        Make(exceptions::CriticalError, what.c_str(), "rdbms::Statement::Bind", "rdbms.cpp", 1234, details.c_str());
    std::time_t after = std::time(nullptr);
    // Both replacements fit the storage the strings already have, so they overwrite the old
    // characters in place: an exception that kept the pointers would now read "changed".
    what = "changed";
    details = "changed";

    EXPECT_THAT(e.get(),
                ExceptionIs(exceptions::CriticalError, "Message", "rdbms::Statement::Bind", "Windows API: nothing"));
    EXPECT_STREQ(e->GetSourceFile(), "rdbms.cpp");
    EXPECT_EQ(e->GetLine(), 1234u);
    EXPECT_EQ(e->GetThreadId(), platform::GetCurrentThreadId());
    EXPECT_GE(e->GetTime(), before);
    EXPECT_LE(e->GetTime(), after);
    // regex_match must consume the whole text, so anything before or after the nineteen characters
    // fails too.
    EXPECT_TRUE(std::regex_match(e->GetTimeText(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << e->GetTimeText();
    // Not registered with the runtime manager: no trace.
    EXPECT_STREQ(e->GetCallStack(), "");
}

TEST(CreateException, EachTimeTextIsTheLocalTimeOfItsOwnSecond) {
    // Creations in a burst share the conversion of their second: the text must still follow each
    // exception's own time across the change of a second (at most three seconds of creations).
    const auto expected = [](std::int64_t seconds) {
        // Converts the second afresh on each call, independently of the shared conversion under
        // test. strftime returns the number of characters written, which becomes the length of the
        // string.
        const std::time_t time = static_cast<std::time_t>(seconds);
        std::tm local{};
        localtime_r(&time, &local);
        char text[64];
        return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
    };
    const std::time_t start = std::time(nullptr);
    int changes = 0;
    // No real time is 0, so the first exception already counts as a change. Two changes therefore
    // mean one crossing: starting in second 100, the count is 1 at once and 2 with the first
    // exception of second 101.
    std::int64_t last = 0;
    while (changes < 2 && std::time(nullptr) - start < 3) {
        auto e = Make(exceptions::Error, "what", "where", "file.cpp", 1, nullptr);
        if (e->GetTime() != last) {
            ++changes;
            last = e->GetTime();
        }
        // Checked after the counting and before the loop condition, so the first exception of the
        // new second is still compared. The assertion ends the test at the first mismatch instead
        // of repeating it for a whole burst.
        ASSERT_EQ(e->GetTimeText(), expected(e->GetTime()));
    }
    // Fails if the loop ran into its time limit without seeing the second change, in which case
    // the comparisons would have proved little.
    EXPECT_EQ(changes, 2);
}

TEST(ExceptionMatcher, RejectsEveryDifferingField) {
    // Every other test relies on it.
    auto e = Make(exceptions::Error, "what", "where", "file.cpp", 3, "details");
    // The matcher takes a pointer here and a reference on the next line, and its text arguments
    // may be plain strings or matchers.
    EXPECT_THAT(e.get(), ExceptionIs(exceptions::Error, "what", "where", "details"));
    EXPECT_THAT(*e, ExceptionIs(exceptions::Error, HasSubstr("ha"), ::testing::_, ::testing::_));
    // From here each rejected expectation differs from the exception in exactly one field, so a
    // matcher that skipped that field would accept it and fail the test.
    EXPECT_THAT(e.get(), ::testing::Not(ExceptionIs(exceptions::Warning, "what", "where", "details")));
    EXPECT_THAT(e.get(), ::testing::Not(ExceptionIs(exceptions::Error, "other", "where", "details")));
    EXPECT_THAT(e.get(), ::testing::Not(ExceptionIs(exceptions::Error, "what", "other", "details")));
    EXPECT_THAT(e.get(), ::testing::Not(ExceptionIs(exceptions::Error, "what", "where", "other")));
    // A null pointer must be a mismatch, not a crash. The cast gives the null the pointer type
    // that the matcher works on.
    EXPECT_THAT(static_cast<IException*>(nullptr), ::testing::Not(ExceptionIs(exceptions::Error, "what", "where", "")));
}

TEST(CreateException, NullDetailsAreEmptyAndLineZeroStaysZero) {
    auto e = Make(exceptions::Warning, "w", "l", "f", 0, nullptr);
    EXPECT_STREQ(e->GetDetails(), "");
    EXPECT_EQ(e->GetLine(), 0u);
}

TEST(CreateException, ThreadIdIsTheCreatingThreads) {
    std::uint32_t otherId = 0;
    ExceptionPtr fromOther;
    std::thread([&] {
        otherId = platform::GetCurrentThreadId();
        // The exception outlives its creating thread and its id is read only after the join, so
        // the id has to be stored at creation, not looked up when asked for.
        fromOther = Make(exceptions::Error, "w", "l", "f", 1, nullptr);
    }).join();
    // The main thread is still running, so the two ids cannot be the same one reused.
    EXPECT_NE(otherId, platform::GetCurrentThreadId());
    EXPECT_EQ(fromOther->GetThreadId(), otherId);
}

TEST(CreateException, AForkedChildCarriesItsOwnThreadId) {
    // The id is cached per thread (here, by the parent's first exception): the child's only thread
    // must not keep the parent's.
    ASSERT_EQ(Make(exceptions::Error, "w", "l", "f", 1, nullptr)->GetThreadId(), static_cast<std::uint32_t>(gettid()));
    // fork copies the memory of the calling thread, including the id cached by the line above,
    // while the kernel gives the child's thread a new id.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child compares by hand, since a failed expectation would be recorded only in its own
        // copy of the test framework. Its verdict travels to the parent as the exit status.
        IException* e = exceptions::CreateException(exceptions::Error, "w", "l", "f", 1, nullptr, nullptr);
        const bool own = e->GetThreadId() == static_cast<std::uint32_t>(gettid());
        e->Release();
        // _exit ends the child here without running exit handlers or flushing stdio buffers
        // inherited from the parent, and keeps it from going on with the remaining tests.
        _exit(own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only after a normal exit; a child killed by a signal stops
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Priority, DisplayNames) {
    // Plain numbers instead of enumerators, so the test also pins the value of each priority.
    // Values on either side of 0 to 4 share one fallback text.
    struct Case {
        int value;
        const char* name;
    } cases[] = {
        {0, "Debug assertion failure"}, {1, "Fatal error"},   {2, "Critical error"}, {3, "Error"}, {4, "Warning"},
        {5, "Unknown error"},           {7, "Unknown error"}, {-1, "Unknown error"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(exceptions::GetPriorityName(static_cast<exceptions::Priority>(c.value)), c.name);
    }
}

TEST(InnerException, TheOuterExceptionHoldsAndDestroysIt) {
    IException* inner = exceptions::CreateException(exceptions::Error, "inner", "l", "f", 1, nullptr, nullptr);
    // The count is read through the implementation class. The pointer dangles once `outer` is
    // gone, so it may be used only while `outer` lives.
    auto* innerImpl = static_cast<exceptions::Exception*>(inner);
    // A new exception starts at 0, not 1: creation alone counts as no reference, and the outer
    // exception adds the first.
    EXPECT_EQ(innerImpl->GetReferenceCount(), 0);
    auto outer = Make(exceptions::Error, "outer", "l", "f", 2, nullptr, inner);
    EXPECT_EQ(innerImpl->GetReferenceCount(), 1);
    EXPECT_EQ(exceptions::GetInnerException(outer.get()), inner);
    EXPECT_EQ(exceptions::GetInnerException(inner), nullptr);
    // Releasing the outer one frees the inner one (the leak checker catches the opposite).
}

TEST(InnerException, AnExtraReferenceKeepsItAliveUntilDropped) {
    IException* shared = exceptions::CreateException(exceptions::Error, "shared", "l", "f", 1, nullptr, nullptr);
    // The count goes 0 -> 1 here, 2 while the outer exception holds it, and back to 1 when that
    // one is released. Without this reference the outer's release would destroy `shared` and the
    // next read would touch freed memory.
    shared->AddReference();
    Make(exceptions::Error, "first holder", "l", "f", 2, nullptr, shared).reset();
    EXPECT_STREQ(shared->GetWhat(), "shared");  // still alive: one reference left
    shared->ReleaseReference();                 // 1 -> 0 destroys it
}

TEST(ShowException, OnAThreadWithoutConfigurationReportsTheChainInTheDialogForm) {
    // No configuration was loaded here, so the report goes to the dialog, which without a display
    // writes the console form.
    IException* inner = exceptions::CreateException(exceptions::Warning, "inner cause", "test::Inner", "inner.cpp", 0,
                                                    nullptr, nullptr);
    ::testing::internal::CaptureStderr();
    // Takes the parts of the outer exception and builds it itself. `inner` is handed over with the
    // call, so the test does not release it.
    exceptions::ShowException(exceptions::Error, "outer failure", "test::Outer", "outer.cpp", 9, "d", inner);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err,
                StartsWith("\n================================================================\n\nError on thread "));
    EXPECT_THAT(err, HasSubstr(". - outer failure\n\nTime: "));
}

TEST(Show, EveryThreadFollowsTheLoadedRecordAndWithoutOneUsesTheDialog) {
    // The loading thread and a thread started later, which never asks for the configuration, each
    // show an exception. A display is announced and the dialog program is a stand-in that records
    // what it was given and answers "closed", so that a report meant for the dialog is seen to reach it.
    struct Case {
        const char* name;
        const char* reportToConsole;
        bool fileAtFirst;  // false: the first load fails; the file appears before the second thread reports
        // Where both reports must arrive. The third case expects the dialog although its file says
        // "true", because a failed load leaves no record to follow.
        bool toConsole;
    } cases[] = {
        {"loaded, console", "true", true, true},
        {"loaded, dialog", "false", true, false},
        {"load failed, file in place before the second report", "true", false, false},
    };
    struct Report {
        const char* message;
        // The end of the report, with the line and details that belong to this message; compared
        // only in the console case.
        const char* tail;
    } reports[] = {
        {"Shown on the loading thread.", "\n\nLine: 10\n\nDetails: first thread\n"},
        {"Shown on a new thread.", "\n\nLine: 11\n\nDetails: second thread\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so that a dialog-input file left by one case cannot be taken
        // for a report of the next.
        qox_test::Client client;
        const std::string config =
            qox_test::ConfigBuilder().Value("exceptions.reportToConsole", c.reportToConsole).Text();
        std::vector<std::string> args;
        if (c.fileAtFirst) {
            client.WriteConfig(config);
        } else {
            // Written under another name, so the first load finds no configuration. The client
            // gets the path as its argument.
            args.push_back(client.Dir().Write("later.xml", config));
        }
        const std::string dialogInput = client.Dir().File("dialog-input");
        // The script appends with >>, because each report starts it anew and both must remain in
        // the file. The quotes keep a path with spaces in one piece.
        const std::string dialog =
            client.Dir().Write("fake-dialog", "#!/bin/sh\ncat >> '" + dialogInput + "'\necho closed\n");
        // The file is written as plain text and needs the execute permission before it can be
        // started as a program.
        std::filesystem::permissions(dialog, std::filesystem::perms::owner_all);
        qox_test::ProcessOptions options;
        options.keepDisplay = true;
        options.removeEnvironment = {"WAYLAND_DISPLAY"};
        // Exactly one kind of display is announced, whatever session the tests run in, and the
        // dialog program is replaced by the script.
        options.extraEnvironment = {"DISPLAY=:97", "VORBIND_DIALOG=" + dialog};

        auto result = client.Run("show-on-new-thread", args, options);
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        auto values = qox_test::ParseValues(result.out);
        const char* loaded = c.fileAtFirst ? "true" : "false";
        EXPECT_EQ(values["loaded"], loaded);
        EXPECT_EQ(values["mainReady"], loaded);
        // The second thread never passed the accessor's locked path, and reporting loads nothing.
        EXPECT_EQ(values["newThreadReady"], "false");
        EXPECT_EQ(values["recordExists"], loaded);
        // Only the script creates this file, so its existence alone tells whether the dialog was
        // started.
        EXPECT_EQ(std::filesystem::exists(dialogInput), !c.toConsole);
        const std::string shownInDialog = client.Dir().Read("dialog-input");
        for (const Report& r : reports) {
            SCOPED_TRACE(r.message);
            if (c.toConsole) {
                EXPECT_THAT(result.err,
                            HasSubstr("\n================================================================\n\n"
                                      "Error on thread "));
                EXPECT_THAT(result.err, HasSubstr(std::string(". - ") + r.message + "\n\nTime: "));
                EXPECT_THAT(result.err, HasSubstr(r.tail));
            } else {
                EXPECT_THAT(shownInDialog, HasSubstr(r.message));
                // A report must reach one destination, not both.
                EXPECT_THAT(result.err, ::testing::Not(HasSubstr(r.message)));
            }
        }
    }
}

TEST(RuntimeAssert, ATrueConditionShowsNothing) {
    ::testing::internal::CaptureStderr();
    // Runs in the test process itself, since a true condition must simply return; an abort here
    // would end the whole test run.
    exceptions::RuntimeAssert(true, "never", "test::Assert", "f", 1, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(RuntimeAssert, AFalseConditionShowsTheAssertionAndAborts) {
    // The abort takes its process down, so the assertion runs in a client process and the test
    // examines how that ended.
    qox_test::Client client;
    auto result = client.Run("assert", {"false"});
    EXPECT_EQ(result.signal, SIGABRT) << result.exitCode << result.err;
    EXPECT_THAT(result.err, HasSubstr("Debug assertion failure on thread "));
    EXPECT_THAT(result.err, HasSubstr(". - The invariant does not hold."));
    EXPECT_THAT(result.err, HasSubstr("\n\nLine: 42\n\nDetails: asserted on purpose\n"));
    // The same client with a true condition ends normally and silently, so the abort above comes
    // from the condition and not from the client.
    auto passed = client.Run("assert", {"true"});
    EXPECT_EQ(passed.exitCode, 0);
    EXPECT_EQ(passed.err, "");
}

TEST(RaiseException, ThrowsAPointerThatTheCatcherOwns) {
    try {
        // The site lists file, function and line, whereas CreateException takes the location
        // before the file. No details are passed, and the caught exception must then have empty
        // ones.
        exceptions::RaiseException(exceptions::FatalError, "Could not load the SQLite DLL.",
                                   exceptions::SourceSite{"frwman.cpp", "frwman::Dependencies::Dependencies", 77});
        // Reached only when the call returns instead of throwing, which would otherwise let the
        // test pass without a check.
        FAIL() << "returned";
    } catch (IException* caught) {
        // Takes ownership before the first expectation, so the exception is released on every way
        // out of the handler.
        ExceptionPtr e(caught);
        EXPECT_THAT(e.get(), ExceptionIs(exceptions::FatalError, "Could not load the SQLite DLL.",
                                         "frwman::Dependencies::Dependencies", ""));
        EXPECT_EQ(e->GetLine(), 77u);
    }
}

TEST(ErrorTexts, ErrorCodeTextIsTheHexPattern) {
    // The code prints as its unsigned 32-bit pattern without leading zeros: 255 gives 0xff and -1
    // gives 0xffffffff. The third value exceeds the signed range and needs the cast.
    struct Case {
        std::int32_t code;
        const char* text;
    } cases[] = {{0, "HRESULT error code = 0x0"},
                 {255, "HRESULT error code = 0xff"},
                 {static_cast<std::int32_t>(0x80070002u), "HRESULT error code = 0x80070002"},
                 {-1, "HRESULT error code = 0xffffffff"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(exceptions::GetErrorCodeText(c.code), c.text);
    }
}

TEST(ErrorTexts, SystemErrorDetailsJoinTheThreeTexts) {
    // what() already joins the prefix "thread" with the message of the code, and the expected text
    // takes it from the error because its exact form is up to the standard library. The code is in
    // the generic category, so its message is the one for EAGAIN.
    std::system_error error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    std::string message = std::generic_category().message(EAGAIN);
    EXPECT_EQ(exceptions::GetSystemErrorDetails(error), std::string(error.what()) + " / " + message + " / " + message);
}

TEST(ConsoleReport, WritesEachBlockOnlyWhenItHasContent) {
    auto full = Make(exceptions::Warning, "Disk almost full", "utils::Check", "utils.cpp", 12, "sda1");
    // Empty location and file, line zero and null details: all four optional blocks must vanish
    // together with their blank lines, leaving the heading and the time.
    auto bare = Make(exceptions::Error, "Bare", "", "", 0, nullptr);
    // The times come from the exceptions themselves, so the expected texts hold even if the second
    // changes between the two creations.
    std::string fullTime = full->GetTimeText();
    std::string bareTime = bare->GetTimeText();
    struct Case {
        IException* exception;
        std::string text;
    } cases[] = {
        {full.get(), "Warning on thread " + std::to_string(full->GetThreadId()) + ". - Disk almost full\n\nTime: " +
                         fullTime + "\n\nLocation: utils::Check\n\nFile: utils.cpp\n\nLine: 12\n\nDetails: sda1"},
        {bare.get(), "Error on thread " + std::to_string(bare->GetThreadId()) + ". - Bare\n\nTime: " + bareTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The formatted text has no line break at its end; the report adds the separator before it
        // and the final newline after it.
        EXPECT_EQ(exceptions::FormatForConsole(*c.exception), c.text);
        ::testing::internal::CaptureStderr();
        exceptions::ReportToConsole(c.exception);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "\n================================================================\n\n" + c.text + "\n");
    }
}

TEST(ConsoleReport, AChainIsWrittenOuterFirst) {
    // A chain is built from the inside out, since each exception receives its inner one at
    // creation. Only the outermost is owned by the test, and the raw pointers stay valid as long
    // as `outer` does.
    IException* innermost = exceptions::CreateException(exceptions::Error, "c", "l", "f", 3, nullptr, nullptr);
    IException* middle = exceptions::CreateException(exceptions::Error, "b", "l", "f", 2, nullptr, innermost);
    auto outer = Make(exceptions::Error, "a", "l", "f", 1, nullptr, middle);
    ::testing::internal::CaptureStderr();
    exceptions::ReportToConsole(outer.get());
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string separator = "\n================================================================\n\n";
    // Every exception of the chain gets its own separator and newline, exactly as if it were
    // reported alone.
    std::string expected = separator + exceptions::FormatForConsole(*outer) + "\n" + separator +
                           exceptions::FormatForConsole(*middle) + "\n" + separator +
                           exceptions::FormatForConsole(*innermost) + "\n";
    EXPECT_EQ(err, expected);
}

TEST(ConsoleReport, ChainsOfDifferentThreadsDoNotInterleave) {
    constexpr int kThreads = 4;
    constexpr int kChains = 25;
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value, because the loop goes on changing it while the threads run.
        threads.emplace_back([t] {
            for (int n = 0; n < kChains; ++n) {
                // The tag is unique to one chain: thread 2 in round 7 reports "T2N7/0", "T2N7/1"
                // and "T2N7/2", outer to innermost, although "/2" is created first.
                std::string tag = std::string("T").append(std::to_string(t)).append("N").append(std::to_string(n));
                IException* c =
                    exceptions::CreateException(exceptions::Error, (tag + "/2").c_str(), "l", "f", 0, nullptr, nullptr);
                IException* b =
                    exceptions::CreateException(exceptions::Error, (tag + "/1").c_str(), "l", "f", 0, nullptr, c);
                auto a = Make(exceptions::Error, (tag + "/0").c_str(), "l", "f", 0, nullptr, b);
                exceptions::ReportToConsole(a.get());
            }
        });
    }
    // All threads must finish before the capture ends, or their late reports would be missing from
    // the text.
    for (auto& thread : threads) {
        thread.join();
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    // Matches the message in each report's heading and splits it into the tag and the depth within
    // the chain.
    std::regex message(R"(\. - (T\d+N\d+)/(\d))");
    std::vector<std::pair<std::string, int>> order;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), message); it != std::sregex_iterator(); ++it) {
        order.emplace_back((*it)[1].str(), std::stoi((*it)[2].str()));
    }
    // 4 threads * 25 chains * 3 exceptions = 300 messages. The test must stop on another count,
    // since the loop below reads three entries at a time.
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kThreads * kChains * 3));
    // Chains may follow each other in any order, but each group of three must be one whole chain.
    // With T0N0/0 followed by T1N0/0, the second entry would differ from the expected T0N0 at
    // depth 1.
    for (std::size_t i = 0; i < order.size(); i += 3) {
        SCOPED_TRACE(order[i].first);
        EXPECT_EQ(order[i].second, 0);
        EXPECT_EQ(order[i + 1], std::make_pair(order[i].first, 1));
        EXPECT_EQ(order[i + 2], std::make_pair(order[i].first, 2));
    }
}

}  // namespace
