// The first-generation runtime manager: recorded chains, call-stack unwinding, logging and its life
// across threads. Each case runs in its own process, so the manager starts absent in every one.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exceptions.h"
#include "exceptions_internal.h"
#include "fg_test_support.h"
#include "runtime_management.h"
#include "runtime_management_internal.h"

namespace {

namespace fs = std::filesystem;
using fg_test::Le;
using fg_test::ReadFile;
using runtime_management::GetRuntimeManagerInstance;
using runtime_management::IRuntimeManager;

// Works on raw bytes, so a search in the log needs its needle passed through Le first. The search
// resumes one byte after each hit, so overlapping matches count too: "aa" occurs twice in "aaa".
// An empty needle would match at every position, giving size() + 1.
std::size_t Count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// The size test must come first: with a text shorter than the ending, the unsigned subtraction
// would wrap and compare would throw std::out_of_range. An empty log therefore simply gives false.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The exception is created, not raised, so it never enters the channel of exceptions on flight.
// Whoever calls this must either destroy the result or hand it to RecordThreadError.
exceptions::IException* Make(const wchar_t* what) {
    return exceptions::CreateException(what, false, L"void __cdecl test(void)", L"test.cpp", 1, L"", nullptr);
}

// Gives each test its own directory and log, and sets the logging options before any manager
// exists. That order matters because the log file is opened when the manager is created, not at
// the first entry.
class FgRuntimeManager : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qox-rtman-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // pattern holds the real directory name only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_log = m_dir / "errors.xml";
        runtime_management::Internal::recordErrLog = true;
        runtime_management::Internal::errLogFilePath = m_log.wstring();
        // Errors shown go to stderr, never to a dialog that would wait for a user.
        exceptions::Internal::reportToConsole = true;
    }
    // Only the directory is removed here. A test that registers its thread has to unregister it
    // itself.
    void TearDown() override { fs::remove_all(m_dir); }

    // Fetching the instance creates the manager if there is none, and registering makes this
    // thread one of its users. Each call needs a matching UnregisterThread; once the last user has
    // left, the returned pointer is dead and must be fetched again.
    IRuntimeManager* Register() {
        IRuntimeManager* manager = GetRuntimeManagerInstance();
        manager->RegisterThread();
        return manager;
    }

    fs::path m_dir;
    fs::path m_log;
};

TEST_F(FgRuntimeManager, RecordedErrorsFormOneChain) {
    IRuntimeManager* manager = Register();
    exceptions::IException* a = Make(L"A");
    exceptions::IException* b = Make(L"B");
    exceptions::IException* c = Make(L"C");
    // The first error recorded stays the head and each later one is attached at the inner end, so
    // the order A, B, C gives A -> B -> C.
    manager->RecordThreadError(a);
    manager->RecordThreadError(b);
    manager->RecordThreadError(c);
    ASSERT_EQ(manager->GetThreadError(), a);
    EXPECT_EQ(a->GetInnerException(), b);
    EXPECT_EQ(b->GetInnerException(), c);

    // Extracting hands the chain to the caller and empties the record, which is why the second
    // call returns null. The Destroy on a below is the only release for the whole chain.
    EXPECT_EQ(manager->ExtractThreadError(), a);
    EXPECT_EQ(manager->ExtractThreadError(), nullptr);
    EXPECT_EQ(manager->GetThreadError(), nullptr);
    a->Destroy();

    manager->RecordThreadError(Make(L"D"));
    manager->DiscardThreadError();
    EXPECT_EQ(manager->GetThreadError(), nullptr);
    manager->UnregisterThread();
}

TEST_F(FgRuntimeManager, RecordingTheExceptionOnFlightTakesItOffTheChannel) {
    IRuntimeManager* manager = Register();
    // Unlike RaiseException, this call returns normally: it leaves the exception on the channel
    // and gives back the same pointer.
    exceptions::IException* raised =
        exceptions::exposed_RaiseException(L"raised", false, L"f", L"x.cpp", 1, L"", nullptr);
    ASSERT_EQ(exceptions::GetExceptionOnFlight(), raised);
    manager->RecordThreadError(raised);
    EXPECT_EQ(exceptions::GetExceptionOnFlight(), nullptr);
    EXPECT_EQ(manager->GetThreadError(), raised);

    // A caught exception wrapped in a new one that is recorded: the channel must let go of it too,
    // or it would hand out (or bind into) what the record's owner destroys.
    exceptions::IException* caught =
        exceptions::exposed_RaiseException(L"caught", false, L"f", L"x.cpp", 2, L"", nullptr);
    // caught is now held twice, by the channel and as the inner exception of wrapper. Recording
    // wrapper has to look down its chain to notice that.
    exceptions::IException* wrapper = exceptions::CreateException(L"wrapper", false, L"g", L"x.cpp", 3, L"", caught);
    manager->RecordThreadError(wrapper);
    EXPECT_EQ(exceptions::GetExceptionOnFlight(), nullptr);
    // The record still held raised, so wrapper was attached behind it and the chain is now raised
    // -> wrapper -> caught.
    EXPECT_EQ(raised->GetInnerException(), wrapper);
    exceptions::IException* unrelated =
        exceptions::exposed_RaiseException(L"unrelated", false, L"h", L"x.cpp", 4, L"", nullptr);
    manager->RecordThreadError(Make(L"other"));
    EXPECT_EQ(exceptions::GetExceptionOnFlight(), unrelated) << "an exception the record does not hold stays on flight";
    // unrelated never became part of the record, so unregistering would not free it; the test
    // takes it off the channel and destroys it.
    exceptions::ExtractExceptionsFromChannel()->Destroy();

    // The record owns them alone now: unregistering destroys them without touching the channel.
    manager->UnregisterThread();
    EXPECT_EQ(exceptions::GetExceptionOnFlight(), nullptr);
}

TEST_F(FgRuntimeManager, UnwindKeepsTheRequestedDepth) {
    IRuntimeManager* manager = Register();
    struct Case {
        std::int32_t depth;
        std::size_t left;
    };
    // A depth of -1, or one at or above the current size of 3, leaves the stack alone; 2, 1 and 0
    // cut it down to that many entries.
    const Case cases[] = {{-1, 3}, {3, 3}, {4, 3}, {2, 2}, {1, 1}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        // Refills what the previous case removed: three pushes at the start, none after depth 4,
        // one after depth 2, two after depth 1.
        while (manager->GetCallStackSize() < 3) {
            manager->PushCallEvent(L"void __cdecl f(void)");
        }
        manager->UnwindCallStack(c.depth);
        EXPECT_EQ(manager->GetCallStackSize(), c.left);
    }
    manager->UnregisterThread();
}

void TracedThatRaises() {
    runtime_management::TracedCall trace(L"void __cdecl TracedThatRaises(void)");
    exceptions::RaiseException(L"Runtime error: inner failure.", false, L"void __cdecl TracedThatRaises(void)",
                               L"test.cpp", 2, L"", nullptr);
}

void OuterTraced() {
    runtime_management::TracedCall trace(L"bool __cdecl OuterTraced(int)");
    TracedThatRaises();
}

TEST_F(FgRuntimeManager, TracedFunctionThatRaisesLeavesItsFrameInTheTraceOnly) {
    IRuntimeManager* manager = Register();
    // Pushed by hand and not through a TracedCall, so no destructor pops it and it is the one
    // entry left after the catch.
    manager->PushCallEvent(L"int __cdecl main(void)");
    try {
        OuterTraced();
        FAIL() << "no exception";
    } catch (exceptions::IException* e) {
        // The text was captured at the raise, three frames deep. By the time this handler runs,
        // both TracedCall objects are destroyed and their frames are gone from the live stack.
        EXPECT_STREQ(e->GetCallStackTrace(),
                     L"int __cdecl main(void)\nbool __cdecl OuterTraced(int)\nvoid __cdecl TracedThatRaises(void)\n");
        // The record takes ownership here, so the handler does not destroy e.
        manager->RecordThreadError(e);
    }
    EXPECT_EQ(manager->GetCallStackSize(), 1u);
    EXPECT_EQ(runtime_management::GetThreadCallStackText(), L"int __cdecl main(void)\n");
    manager->UnregisterThread();
}

TEST_F(FgRuntimeManager, UnregisteredThreadHasNoStackAndCannotReleaseOthers) {
    IRuntimeManager* manager = Register();
    std::thread([] {
        IRuntimeManager* same = GetRuntimeManagerInstance();
        // Without a registration there is no stack to push on: the call is ignored, not an error,
        // and the size stays 0.
        same->PushCallEvent(L"void __cdecl f(void)");
        EXPECT_EQ(same->GetCallStackSize(), 0u);
        EXPECT_EQ(runtime_management::GetThreadCallStackText(), L"");
        EXPECT_FALSE(runtime_management::IsThreadRegistered());
        exceptions::IException* e = Make(L"unregistered");
        EXPECT_STREQ(e->GetCallStackTrace(), L"");
        e->Destroy();
        // This thread was never counted, so its release must leave the count alone. If it were
        // subtracted, the main thread's single registration would drop to zero.
        same->UnregisterThread();
    }).join();
    // The other thread's stray release must not have destroyed the manager (closing the log) under
    // this one.
    EXPECT_FALSE(EndsWith(ReadFile(m_log), Le(u"</root>")));
    EXPECT_EQ(GetRuntimeManagerInstance(), manager);
    EXPECT_TRUE(runtime_management::IsThreadRegistered());
    manager->UnregisterThread();
    EXPECT_FALSE(runtime_management::IsThreadRegistered());
}

TEST_F(FgRuntimeManager, LastThreadToLeaveDestroysTheManagerAndClosesTheLog) {
    const std::string end = Le(u"</root>");
    IRuntimeManager* manager = Register();
    std::atomic<bool> registered{false};
    std::atomic<bool> leave{false};
    std::thread other([&] {
        GetRuntimeManagerInstance()->RegisterThread();
        registered = true;
        while (!leave) {
            std::this_thread::yield();
        }
        GetRuntimeManagerInstance()->UnregisterThread();
    });
    // Waiting here makes sure two threads are registered before the first one leaves. Otherwise
    // the main thread could be the last user and close the log early.
    while (!registered) {
        std::this_thread::yield();
    }
    manager->UnregisterThread();
    EXPECT_FALSE(EndsWith(ReadFile(m_log), end)) << "the log was closed while a thread was registered";
    leave = true;
    other.join();
    EXPECT_TRUE(EndsWith(ReadFile(m_log), end));

    // A later registration makes a new manager that appends to the same log.
    manager = Register();
    // Null means this thread's recorded chain. Nothing is recorded after the restart, so no entry
    // is written and the count below stays at 1.
    manager->RecordErrorInLog(nullptr);
    exceptions::IException* e = Make(L"after restart");
    manager->RecordErrorInLog(e);
    e->Destroy();
    manager->UnregisterThread();
    const std::string log = ReadFile(m_log);
    EXPECT_EQ(Count(log, Le(u"<error>")), 1u);
    // A second <root> would mean the new manager had started another document instead of
    // continuing inside the existing one.
    EXPECT_EQ(Count(log, Le(u"<root>")), 1u);
    EXPECT_NE(log.find(Le(u"<message>after restart</message>")), std::string::npos);
    EXPECT_TRUE(EndsWith(log, end));
}

TEST_F(FgRuntimeManager, LogsTheChainOuterFirstOnlyWhenEnabled) {
    IRuntimeManager* manager = Register();
    manager->RecordThreadError(Make(L"outer"));
    manager->RecordThreadError(Make(L"inner"));

    runtime_management::Internal::recordErrLog = false;
    manager->RecordErrorInLog(nullptr);
    runtime_management::Internal::recordErrLog = true;
    manager->RecordErrorInLog(nullptr);
    exceptions::IException* single = Make(L"single");
    manager->RecordErrorInLog(single);
    single->Destroy();
    EXPECT_NE(manager->GetThreadError(), nullptr) << "logging must not take the recorded error";
    manager->UnregisterThread();

    const std::string log = ReadFile(m_log);
    // The chain of two gives one entry per exception, and single adds the third. Had the call made
    // with logging off also written, there would be 5.
    EXPECT_EQ(Count(log, Le(u"<error>")), 3u);
    const std::size_t outer = log.find(Le(u"<message>outer</message>"));
    const std::size_t inner = log.find(Le(u"<message>inner</message>"));
    const std::size_t last = log.find(Le(u"<message>single</message>"));
    ASSERT_NE(outer, std::string::npos);
    ASSERT_NE(inner, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(outer, inner);
    EXPECT_LT(inner, last);
}

TEST_F(FgRuntimeManager, LogFileIsCreatedEvenWhenLoggingIsOff) {
    runtime_management::Internal::recordErrLog = false;
    IRuntimeManager* manager = Register();
    EXPECT_TRUE(fs::exists(m_log));
    manager->UnregisterThread();
    // The two leading bytes are the UTF-16 little-endian byte order mark. Creation and closing
    // alone already give a complete document with an empty root.
    EXPECT_EQ(ReadFile(m_log), "\xff\xfe" + Le(u"<?xml version=\"1.0\" encoding=\"utf-16\"?><root></root>"));
}

TEST_F(FgRuntimeManager, FailedCreationLeavesNoManager) {
    // The directory "missing" does not exist, so the file cannot be created in it. The HRESULT
    // expected below is the Windows file-not-found code, 2, in HRESULT form.
    runtime_management::Internal::errLogFilePath = (m_dir / "missing" / "errors.xml").wstring();
    fg_test::ExceptionPtr e = fg_test::CatchRaised([] { GetRuntimeManagerInstance(); });
    fg_test::ExpectError(
        e.get(), {L"Runtime error: SHCreateStreamOnFileEx failed to open/create output XML log file.", false, L"",
                  L"dll_management.cpp", L"HRESULT error code = 0x80070002: No such file or directory"});
    // With a usable path the next request must build a fresh manager, which shows that the failed
    // attempt left no half-made instance behind.
    runtime_management::Internal::errLogFilePath = m_log.wstring();
    IRuntimeManager* manager = Register();
    EXPECT_TRUE(fs::exists(m_log));
    manager->UnregisterThread();
}

// The last two threads leaving at the same moment must still destroy the manager exactly once: a
// count that both of them decrement without either seeing it at 1 would leave the log open forever.
TEST_F(FgRuntimeManager, ThreadsLeavingTogetherStillCloseTheLog) {
    const std::string end = Le(u"</root>");
    // The collision depends on timing, so it is tried many times. Each round makes a new manager
    // on the same log, and the ending is checked before the next round can change it.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> registered{0};
        auto user = [&registered] {
            GetRuntimeManagerInstance()->RegisterThread();
            registered.fetch_add(1);
            // Holds both threads until each is registered, so that they leave at nearly the same
            // moment. Without it one could come and go alone, and the two releases would never
            // compete.
            while (registered.load() < 2) {
                std::this_thread::yield();
            }
            GetRuntimeManagerInstance()->UnregisterThread();
        };
        std::thread first(user);
        std::thread second(user);
        first.join();
        second.join();
        ASSERT_TRUE(EndsWith(ReadFile(m_log), end));
    }
}

// Threads come and go and log at the same time while one thread keeps the manager alive; every
// entry must land whole and the document must be complete at the end.
TEST_F(FgRuntimeManager, ConcurrentThreadsLogWholeEntries) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    // This registration lasts until all workers are joined, so the count never reaches zero in
    // between and the manager is not torn down and rebuilt under them.
    IRuntimeManager* manager = Register();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int round = 0; round < kRounds; ++round) {
                IRuntimeManager* m = GetRuntimeManagerInstance();
                m->RegisterThread();
                {
                    // The inner block ends the trace before UnregisterThread, so its frame is
                    // popped while the thread still has a call stack.
                    runtime_management::TracedCall trace(L"void __cdecl worker(void)");
                    m->RecordThreadError(Make(L"worker <error> & more"));
                    m->RecordErrorInLog(nullptr);
                }
                // Leaving also drops the recorded error. The next round then starts with an empty
                // record and logs one entry instead of a growing chain, which keeps the total at 8
                // * 25 = 200.
                m->UnregisterThread();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    manager->UnregisterThread();

    const std::string log = ReadFile(m_log);
    const std::string head = "\xff\xfe" + Le(u"<?xml version=\"1.0\" encoding=\"utf-16\"?><root>");
    ASSERT_EQ(log.compare(0, head.size(), head), 0);
    EXPECT_TRUE(EndsWith(log, Le(u"</root>")));
    // The needles here and below span neighbouring tags, so text from another thread landing
    // between them would lower the count. The <error> inside the message is not counted, because
    // it is written escaped.
    EXPECT_EQ(Count(log, Le(u"<error><time>")), static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(Count(log, Le(u"<message>worker &lt;error&gt; &amp; more</message><function>")),
              static_cast<std::size_t>(kThreads * kRounds));
    EXPECT_EQ(Count(log, Le(u"<cstrace>void __cdecl worker(void)\n</cstrace>")),
              static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
