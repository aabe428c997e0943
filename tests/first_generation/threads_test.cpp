/*
 * Takes work threads through creation, start, suspension, failure and destruction, and drives one
 * bare native thread directly. The fixture starts the runtime before each work-thread test and
 * finalizes it afterwards, so threads are created and destroyed in between. Failures come back by
 * two routes: what goes wrong in a call such as Stop is read from the manager's thread error on
 * the creating thread, while what escapes a procedure is read from the thread object once
 * WaitTermination has returned. Procedures are plain function pointers, so they share state with
 * the test through the void* argument or a static.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "dll_management.h"
#include "exceptions_internal.h"
#include "fg_framework_support.h"
#include "fg_test_support.h"
#include "platform.h"
#include "runtime_management.h"
#include "runtime_management_internal.h"
#include "threads.h"

namespace {

using fg_test::ExpectError;
using threads::IWorkThread;
using threads::ThreadState;

// Expected both as the sole trace frame of a procedure that pushes none of its own, and as the
// function named in exceptions made for foreign throws.
constexpr const wchar_t kProcedure[] = L"unsigned int __cdecl threads::ThreadProcedure(void *)";

// Ends a thread through Destroy instead of delete. The tests hold these pointers as locals, so
// Destroy runs before TearDown finalizes the runtime. Whatever the procedure points to must be
// declared before the pointer, so that it is destroyed after the thread.
struct WorkThreadDeleter {
    void operator()(IWorkThread* thread) const {
        if (thread != nullptr) {
            thread->Destroy();
        }
    }
};
using WorkThreadPtr = std::unique_ptr<IWorkThread, WorkThreadDeleter>;

// A test that provokes an error on the creating thread must discard it before it ends, because
// TearDown fails on any error still pending there.
class FgWorkThread : public testing::Test {
protected:
    void SetUp() override {
        // True means failure here, as it does for Start, Stop and WaitTermination; hence the
        // ASSERT_FALSE on calls that should succeed.
        ASSERT_FALSE(dll_management::InitializeQOX(m_config.WriteDefault().c_str()));
        m_manager = runtime_management::GetRuntimeManagerInstance();
    }
    void TearDown() override {
        EXPECT_EQ(m_manager->GetThreadError(), nullptr) << "no error left on the creating thread";
        dll_management::FinalizeQOX();
    }

    fg_test::ConfigDirectory m_config;
    runtime_management::IRuntimeManager* m_manager = nullptr;
};

// A procedure that spins until told to stop, counting its rounds.
struct Spinner {
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    static void Run(void* self) {
        auto* spinner = static_cast<Spinner*>(self);
        // Relaxed order is enough because the flag and the counter publish no other data.
        while (!spinner->stop.load(std::memory_order_relaxed)) {
            spinner->rounds.fetch_add(1, std::memory_order_relaxed);
            sched_yield();
        }
    }
};

// Whether the spinner's rounds stay still for a while (it is suspended) or move (it runs).
bool StaysStill(const Spinner& spinner) {
    const long before = spinner.rounds.load();
    // A running thread that gets no processor time for these 20 ms would look suspended too. The
    // tests therefore use this only to expect stillness, and prove movement with WaitFor.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return spinner.rounds.load() == before;
}

TEST_F(FgWorkThread, ANormalProcedureRunsRegisteredAndEndsWithoutException) {
    struct Seen {
        bool registered = false;
        std::wstring trace;
    } seen;
    WorkThreadPtr thread(threads::CreateWorkThreadInstance(
        [](void* param) {
            auto* s = static_cast<Seen*>(param);
            s->registered = dll_management::IsRuntimeManagerReady() && dll_management::IsGarbageCollectorReady();
            s->trace = runtime_management::GetThreadCallStackText();
        },
        &seen, threads::THREAD_PRIORITY_NORMAL));
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(thread->GetThreadID(), 0u);
    // Running also covers a thread created but still suspended, so the state cannot tell whether
    // Start was called.
    EXPECT_EQ(thread->GetState(), ThreadState::Running) << "not started yet";
    EXPECT_FALSE(thread->Start());
    EXPECT_FALSE(thread->WaitTermination());
    EXPECT_EQ(thread->GetState(), ThreadState::Finished);
    EXPECT_EQ(thread->GetException(), nullptr);
    // The plain fields of seen are read only after WaitTermination, when the work thread no longer
    // writes them.
    EXPECT_TRUE(seen.registered);
    EXPECT_EQ(seen.trace, std::wstring(kProcedure) + L"\n");
}

TEST_F(FgWorkThread, WhatEscapesTheProcedureIsKeptAndNotShown) {
    // Static, because a lambda that captures cannot become the plain function pointer in Case,
    // while a static can be used without a capture.
    static exceptions::IException* thrownFramework = nullptr;
    struct Case {
        const char* name;
        void (*procedure)(void*);
        std::wstring what;
        bool fatal;
    };
    const Case cases[] = {
        {"framework exception",
         [](void*) {
             thrownFramework = exceptions::exposed_RaiseException(L"Runtime error: the job failed.", false, L"job",
                                                                  L"job.cpp", 3, L"detail", nullptr);
             throw thrownFramework;
         },
         L"Runtime error: the job failed.", false},
        {"integer", [](void*) { throw 7; }, L"Runtime error: an unexpected exception has been caught.", true},
        {"standard exception", [](void*) { throw std::runtime_error("disk on fire"); }, L"disk on fire", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture spans creation to termination, so output at any point of the thread's life
        // would be caught.
        testing::internal::CaptureStderr();
        WorkThreadPtr thread(threads::CreateWorkThreadInstance(c.procedure, nullptr, threads::THREAD_PRIORITY_NORMAL));
        ASSERT_NE(thread, nullptr);
        ASSERT_FALSE(thread->Start());
        ASSERT_FALSE(thread->WaitTermination());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a work thread never shows its failure";
        exceptions::IException* kept = thread->GetException();
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->GetWhat(), c.what);
        EXPECT_EQ(fg_test::IsFatal(*kept), c.fatal);
        EXPECT_EQ(kept->GetThreadID(), thread->GetThreadID());
        EXPECT_EQ(kept->GetInnerException(), nullptr);
        // Foreign throws are wrapped in a new fatal exception that names the thread procedure. The
        // standard exception supplies its own text as the message, while the integer has none and
        // gets the generic one. A framework exception keeps its own function and file, so its
        // identity and trace are checked instead.
        if (c.fatal) {
            EXPECT_EQ(kept->GetFunction(), std::wstring(kProcedure));
            EXPECT_EQ(kept->GetFile(), std::wstring(L"threads.cpp"));
        } else {
            EXPECT_EQ(kept, thrownFramework) << "the very exception thrown";
            EXPECT_EQ(kept->GetCallStackTrace(), std::wstring(kProcedure) + L"\n");
        }
    }
}

TEST_F(FgWorkThread, AnErrorRecordedOnTheWorkThreadComesFirstInTheChain) {
    WorkThreadPtr thread(threads::CreateWorkThreadInstance(
        [](void*) {
            // Recorded on the work thread, so it ends up in that thread's exception and not on the
            // creating thread, where TearDown would find it. The later throw becomes its inner
            // exception.
            runtime_management::GetRuntimeManagerInstance()->RecordThreadError(
                exceptions::CreateException(L"earlier", false, L"", L"", 0, L"", nullptr));
            throw 1;
        },
        nullptr, threads::THREAD_PRIORITY_NORMAL));
    ASSERT_NE(thread, nullptr);
    ASSERT_FALSE(thread->Start());
    ASSERT_FALSE(thread->WaitTermination());
    exceptions::IException* kept = thread->GetException();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GetWhat(), std::wstring(L"earlier"));
    ASSERT_NE(kept->GetInnerException(), nullptr);
    EXPECT_EQ(kept->GetInnerException()->GetWhat(),
              std::wstring(L"Runtime error: an unexpected exception has been caught."));
}

TEST_F(FgWorkThread, SuspensionsAreCountedAndReallyStopTheThread) {
    Spinner spinner;
    WorkThreadPtr thread(threads::CreateWorkThreadInstance(&Spinner::Run, &spinner, threads::THREAD_PRIORITY_NORMAL));
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(StaysStill(spinner)) << "created suspended";
    EXPECT_FALSE(thread->Start());
    EXPECT_FALSE(thread->Start()) << "a second Start succeeds and changes nothing";
    ASSERT_TRUE(fg_test::WaitFor([&] { return spinner.rounds.load() > 0; }));

    // The suspend count goes 1 at creation, 0 after the first Start, and stays 0 after the second.
    // The two Stops then raise it to 2, the next Start leaves 1 and the thread still stands, and
    // the last Start reaches 0 and lets it run.
    EXPECT_FALSE(thread->Stop());
    EXPECT_TRUE(StaysStill(spinner));
    EXPECT_FALSE(thread->Stop());
    EXPECT_FALSE(thread->Start());
    EXPECT_TRUE(StaysStill(spinner)) << "two Stops need two Starts";
    EXPECT_FALSE(thread->Start());
    const long resumedAt = spinner.rounds.load();
    ASSERT_TRUE(fg_test::WaitFor([&] { return spinner.rounds.load() > resumedAt; }));
    EXPECT_EQ(thread->GetState(), ThreadState::Running);

    // Set while the thread runs, since a suspended spinner could not read the flag.
    spinner.stop = true;
    EXPECT_FALSE(thread->WaitTermination());
    EXPECT_EQ(thread->GetState(), ThreadState::Finished);

    // A thread that has ended cannot be suspended; the failure is the creating thread's error.
    EXPECT_TRUE(thread->Stop());
    ExpectError(m_manager->GetThreadError(),
                {L"Runtime error: it has not been possible to suspend the thread.", true,
                 L"bool __cdecl threads::WorkThread::Stop(void)", L"threads.cpp", L"pthread_kill: No such process"});
    EXPECT_EQ(m_manager->GetThreadError()->GetCallStackTrace(),
              std::wstring(L"bool __cdecl threads::WorkThread::Stop(void)\n"));
    m_manager->DiscardThreadError();
}

TEST_F(FgWorkThread, DestroyingAThreadNeverStartedOrSuspendedDoesNotHang) {
    std::atomic<int> runs{0};
    WorkThreadPtr neverStarted(
        threads::CreateWorkThreadInstance([](void* param) { static_cast<std::atomic<int>*>(param)->fetch_add(1); },
                                          &runs, threads::THREAD_PRIORITY_NORMAL));
    ASSERT_NE(neverStarted, nullptr);
    // Destroy has to lift the initial suspension itself, or waiting for the procedure would never
    // end.
    neverStarted.reset();
    EXPECT_EQ(runs.load(), 1) << "resumed, and its procedure waited for";

    Spinner spinner;
    WorkThreadPtr suspended(
        threads::CreateWorkThreadInstance(&Spinner::Run, &spinner, threads::THREAD_PRIORITY_NORMAL));
    ASSERT_NE(suspended, nullptr);
    ASSERT_FALSE(suspended->Start());
    ASSERT_FALSE(suspended->Stop());
    ASSERT_FALSE(suspended->Stop());
    // The flag needs a second thread because reset blocks this one until the spinner ends. Two
    // suspensions are outstanding, so Destroy must undo both before the spinner can see the flag.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        spinner.stop = true;
    });
    suspended.reset();
    stopper.join();
    EXPECT_TRUE(spinner.stop.load());
}

TEST_F(FgWorkThread, CreationFailsOnAnUntakenErrorAndOnAnUnknownPriority) {
    std::atomic<int> runs{0};
    const auto count = [](void* param) { static_cast<std::atomic<int>*>(param)->fetch_add(1); };

    exceptions::IException* unrelated = exceptions::CreateException(L"unrelated", false, L"", L"", 0, L"", nullptr);
    m_manager->RecordThreadError(unrelated);
    EXPECT_EQ(threads::CreateWorkThreadInstance(count, &runs, threads::THREAD_PRIORITY_NORMAL), nullptr);
    EXPECT_EQ(m_manager->GetThreadError(), unrelated) << "no second error";
    EXPECT_EQ(unrelated->GetInnerException(), nullptr);
    // Without this the next creation would be refused for the pending error and never reach the
    // priority check.
    m_manager->DiscardThreadError();

    EXPECT_EQ(threads::CreateWorkThreadInstance(count, &runs, 3), nullptr);
    ExpectError(m_manager->GetThreadError(),
                {L"Runtime error: fail on thread creation.", true,
                 L"__cdecl threads::WorkThread::WorkThread(void (__cdecl *)(void *),void *,int)", L"threads.cpp",
                 L"pthread_create: Invalid argument"});
    m_manager->DiscardThreadError();
    EXPECT_EQ(runs.load(), 0) << "no procedure ran for a failed creation";
}

TEST_F(FgWorkThread, PrioritiesBecomeNiceValuesRelativeToTheCreator) {
    // getpriority may return -1 as a valid nice value, so only errno, cleared beforehand, reveals
    // a failure.
    errno = 0;
    const int creatorNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    ASSERT_EQ(errno, 0);
    struct Probe {
        // Lies outside the nice range of -20 to 19, so a probe that never ran fails every
        // comparison below.
        int nice = 100;
        static void Run(void* self) {
            static_cast<Probe*>(self)->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        }
    };
    // With a creator at nice 0 the expected values are 19, 10, 5 and 0; at nice 12 they are 19,
    // 19, 17 and 12, as the sums stop at 19.
    const struct {
        int priority;
        int expected;  // lowering always succeeds; raising above the creator may be refused and ignored
    } cases[] = {
        {threads::THREAD_PRIORITY_IDLE, 19},
        {threads::THREAD_PRIORITY_LOWEST, std::min(creatorNice + 10, 19)},
        {threads::THREAD_PRIORITY_BELOW_NORMAL, std::min(creatorNice + 5, 19)},
        {threads::THREAD_PRIORITY_NORMAL, creatorNice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priority);
        Probe probe;
        WorkThreadPtr thread(threads::CreateWorkThreadInstance(&Probe::Run, &probe, c.priority));
        ASSERT_NE(thread, nullptr);
        ASSERT_FALSE(thread->Start());
        ASSERT_FALSE(thread->WaitTermination());
        EXPECT_EQ(probe.nice, c.expected);
    }
    Probe raised;
    WorkThreadPtr thread(
        threads::CreateWorkThreadInstance(&Probe::Run, &raised, threads::THREAD_PRIORITY_TIME_CRITICAL));
    ASSERT_NE(thread, nullptr) << "a raise without privilege is not an error";
    ASSERT_FALSE(thread->Start());
    ASSERT_FALSE(thread->WaitTermination());
    // Holds whether the raise was granted or ignored; only a nice value above the creator's would
    // fail.
    EXPECT_LE(raised.nice, creatorNice);
}

// Uses no fixture, so it runs without starting the runtime.
TEST(FgNativeThread, ExitCodeIsStillActiveUntilTheEnd) {
    std::unique_ptr<threads::Internal::NativeThread> thread;
    ASSERT_EQ(threads::Internal::NativeThread::Create([](void*) -> std::uint32_t { return 42; }, nullptr, 0, thread),
              0);
    EXPECT_EQ(thread->GetExitCode(), threads::STILL_ACTIVE);
    // Suspend and Resume return the count from before the call: this one takes 1 to 2, and the
    // Resumes then report 2, 1 and 0. The thread is released by the second Resume; the third finds
    // the count at 0 already.
    EXPECT_EQ(thread->Suspend(), 1u) << "created with a count of 1";
    EXPECT_EQ(thread->Resume(), 2u);
    EXPECT_EQ(thread->Resume(), 1u);
    EXPECT_EQ(thread->Resume(), 0u);
    EXPECT_EQ(thread->Wait(), 0);
    EXPECT_EQ(thread->GetExitCode(), 42u);
    // Must follow Wait: only a thread that has ended gives the failure value in place of a count.
    EXPECT_EQ(thread->Suspend(), threads::Internal::NativeThread::kCountFailed);
}

}  // namespace
