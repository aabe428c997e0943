// The runtime manager: registration, call-stack tracing, pending exceptions.
#include <gmock/gmock.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "exceptions_internal.h"
#include "failing_new.h"
#include "qox_test_support.h"
#include "rtman_internal.h"
#include "thread_state.h"

namespace {

using exceptions::IException;
using qox_test::ExceptionIs;
using ::testing::HasSubstr;

// An array with static storage, so it can serve as the template argument of SiteIn. The tests also
// spell its text out in expected strings, so a change here has to be made there too.
constexpr const char kSourceFile[] = "rtman_test.cpp";

// Gives an exception back through Release instead of delete. A unique_ptr skips its deleter when
// it holds null, so an empty ExceptionPtr needs no check here.
struct Released {
    void operator()(IException* e) const { e->Release(); }
};
using ExceptionPtr = std::unique_ptr<IException, Released>;

// The runtime manager reads the configuration beside the test executable. A small trace capacity,
// so that deeper traces grow the vector; no error log.
class ConfigurationEnvironment : public ::testing::Environment {
public:
    // Google Test runs this before the first test, so the file is in place before any test asks
    // for the runtime manager. Without the two display variables, neither an X11 nor a Wayland
    // session can be found from the environment.
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        qox_test::WriteConfigBesideExecutable(qox_test::ConfigBuilder()
                                                  .Value("rtman.callStackLogInitialCap", "4")
                                                  .Value("rtman.useWinEventLog", "true")
                                                  .Remove("rtman.errorLogFile")
                                                  .Text());
    }
};
// The initializer does the work: it adds the environment before main starts, and Google Test then
// owns and deletes the object. The pointer itself is not read.
[[maybe_unused]] ::testing::Environment* const kConfiguration =
    ::testing::AddGlobalTestEnvironment(new ConfigurationEnvironment);

// Registers the calling thread as the framework's start does, and unregisters it again.
void Register() {
    rtman::GetRuntimeManagerInstance()->RegisterThread();
    // Set only once RegisterThread has returned, so a registration that throws leaves the flag
    // false. It is a flag and not a count: after two calls of Register, the first Unregister
    // already clears it.
    frwman::tlsRuntimeManagerRegistered = true;
}
void Unregister() {
    // Cleared first, in the reverse order of Register, because the call below may free the
    // thread's data and destroy the manager itself.
    frwman::tlsRuntimeManagerRegistered = false;
    rtman::GetRuntimeManagerInstance()->UnregisterThread();
}

// Each test runs with one registration of its own. The Unregister in TearDown is normally the last
// one, which destroys the manager, so trace frames and pending exceptions do not carry over to the
// next test, and the manager pointer must not be used after TearDown.
class Registered : public ::testing::Test {
protected:
    void SetUp() override {
        Register();
        manager = rtman::GetRuntimeManagerInstance();
    }
    void TearDown() override { Unregister(); }
    rtman::IRuntimeManager* manager = nullptr;
};

// The caller gets a reference it must give up, either through an ExceptionPtr or by passing the
// exception to a recording function. The line is fixed at 1, which the test of Show expects to
// read back as "Line: 1".
IException* NewError(const char* what) {
    return exceptions::CreateException(exceptions::Error, what, "test::NewError", kSourceFile, 1, nullptr, nullptr);
}

// The lines of the two traces below.
constexpr std::uint32_t kInnerLine = __LINE__ + 2;
IException* InnerTraced() {
    QOX_TRACE_CALL(kSourceFile, "test::InnerTraced");
    return NewError("inner");
}

// The offset of 2 counts from this line to the QOX_TRACE_CALL in the function below. A line
// inserted between them makes the constant point at the wrong place, and the trace comparisons
// fail.
constexpr std::uint32_t kOuterLine = __LINE__ + 2;
IException* OuterTraced() {
    QOX_TRACE_CALL(kSourceFile, "test::OuterTraced");
    // The exception is created while both guards are open, so its trace has two frames. Both
    // guards have closed by the time the caller sees the pointer.
    return InnerTraced();
}

void RaisesInsideTrace(int depth) {
    QOX_TRACE_CALL(kSourceFile, "test::RaisesInsideTrace");
    // Not reached as long as the raise at depth 0 throws. If it returned, the recursion would go
    // on to depth -1 and end here, and the test would report that the call returned.
    if (depth < 0) {
        return;
    }
    if (depth == 0) {
        // A callee that pushed without popping: the guard removes that frame too.
        rtman::GetRuntimeManagerInstance()->PushStackFrame(kSourceFile, 1, "test::Leftover");
        exceptions::RaiseException(exceptions::Error, "deep",
                                   exceptions::SiteIn<kSourceFile>("test::RaisesInsideTrace"));
    }
    RaisesInsideTrace(depth - 1);
}

TEST_F(Registered, AnExceptionCarriesTheTraceOutermostFirst) {
    ExceptionPtr e(OuterTraced());
    EXPECT_EQ(std::string(e->GetCallStack()), "rtman_test.cpp (" + std::to_string(kOuterLine) +
                                                  ") @ test::OuterTraced\nrtman_test.cpp (" +
                                                  std::to_string(kInnerLine) + ") @ test::InnerTraced");
    // Both guards have popped their frames, yet the text compared above was complete: the
    // exception keeps its own copy of the trace, made at creation.
    EXPECT_EQ(manager->GetStackDepth(), 0);
    // With no open frame the trace is an empty string and not a null pointer.
    ExceptionPtr outside(NewError("outside"));
    EXPECT_STREQ(outside->GetCallStack(), "");
}

TEST_F(Registered, TheTraceTextHoldsEveryFrameWhateverItsLength) {
    // Short traces and traces of several kilobytes (longer names, the largest line numbers) give
    // the same text.
    struct Case {
        const char* name;
        int frames;
        std::string function;
        std::uint32_t line;
    };
    // The unsigned lines count down from the given value. The first case has a single frame, so 0
    // does not wrap. In the last case each frame takes 77 characters, so 70 frames with 69 line
    // breaks make 5459 characters.
    const Case cases[] = {
        {"one frame", 1, "test::Frame", 0},
        {"a few frames", 6, "test::Frame", 4294967295u},
        {"kilobytes of frames", 70, "test::AFrameWithALongerQualifiedName::Operation", 4294967295u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        for (int frame = 0; frame < c.frames; ++frame) {
            manager->PushStackFrame(kSourceFile, c.line - static_cast<std::uint32_t>(frame), c.function.c_str());
            // The line break goes before every frame but the first, so the text has none at its
            // end. The std::string operand is needed because two plain C strings cannot be joined
            // with +.
            expected += (frame != 0 ? "\n" : "") + std::string(kSourceFile) + " (" +
                        std::to_string(c.line - static_cast<std::uint32_t>(frame)) + ") @ " + c.function;
        }
        ExceptionPtr e(NewError("traced"));
        // Empties the trace for the next case. The checks below then read only what the exception
        // itself holds.
        manager->PopStackFrames(0);
        EXPECT_EQ(e->GetCallStack(), expected);
        EXPECT_STREQ(e->GetWhat(), "traced");
    }
}

TEST_F(Registered, AFramePushedWithNullTextsIsTracedWithEmptyOnes) {
    // A client's frame without texts breaks the contract; every exception of the thread copies the
    // trace, and must not crash on it.
    manager->PushStackFrame(nullptr, 5, nullptr);
    manager->PushStackFrame(kSourceFile, 6, nullptr);
    ExceptionPtr e(NewError("traced"));
    manager->PopStackFrames(0);
    EXPECT_EQ(std::string(e->GetCallStack()), " (5) @ \nrtman_test.cpp (6) @ ");
}

TEST_F(Registered, LeavingByAnExceptionRestoresTheDepth) {
    // Pushed without a guard, so the depth to come back to is 1. This shows that unwinding removes
    // the frames above the outermost guard and leaves the one below it alone.
    manager->PushStackFrame(kSourceFile, 5, "test::Base");
    try {
        // Deeper than the reserved capacity of 4 frames.
        RaisesInsideTrace(8);
        FAIL() << "returned";
    } catch (IException* caught) {
        // The exception is thrown as a pointer, so whoever catches it has to release it.
        ExceptionPtr e(caught);
        std::string trace = e->GetCallStack();
        // Depths 8 down to 0 give 9 traced frames. With the base and the leftover frame that makes
        // 11 frames, and so 10 line breaks between them.
        EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 10);  // base + 9 traced + leftover
        EXPECT_THAT(trace, ::testing::StartsWith("rtman_test.cpp (5) @ test::Base\n"));
        EXPECT_THAT(trace, ::testing::EndsWith(") @ test::Leftover"));
    }
    EXPECT_EQ(manager->GetStackDepth(), 1);
}

TEST_F(Registered, PopStackFramesKeepsAtMostDepthFrames) {
    for (std::uint32_t line = 1; line <= 3; ++line) {
        manager->PushStackFrame(kSourceFile, line, "test::Frame");
    }
    // The argument is the depth to keep and not a number of frames to remove. With 3 frames, 3 and
    // 7 change nothing, 1 leaves the oldest frame, and -1 acts like 0.
    manager->PopStackFrames(3);
    EXPECT_EQ(manager->GetStackDepth(), 3);
    manager->PopStackFrames(7);
    EXPECT_EQ(manager->GetStackDepth(), 3);
    manager->PopStackFrames(1);
    EXPECT_EQ(manager->GetStackDepth(), 1);
    manager->PopStackFrames(-1);
    EXPECT_EQ(manager->GetStackDepth(), 0);
}

TEST_F(Registered, AFullTraceThatCannotGrowRefusesThePushAndKeepsItsFrames) {
    // Filled to the reserved capacity of 4 frames: the next push must grow the trace.
    for (std::uint32_t line = 1; line <= 4; ++line) {
        manager->PushStackFrame(kSourceFile, line, "test::Frame");
    }
    const auto tracedPush = [] { QOX_TRACE_CALL(kSourceFile, "test::Refused"); };
    const auto interfacePush = [this] { manager->PushStackFrame(kSourceFile, 9, "test::Refused"); };
    // Both ways of pushing are tried. The std::function objects are built before the loop body
    // turns on the failing allocations, so the only allocation left to fail is the one that grows
    // the trace.
    for (const auto& push : {std::function<void()>(tracedPush), std::function<void()>(interfacePush)}) {
        qox_test::FailAllocationAfter(0);
        EXPECT_THROW(push(), std::bad_alloc);
        // Switched back on before the next check, since a failing assertion needs memory for its
        // message.
        qox_test::StopFailingAllocations();
        EXPECT_EQ(manager->GetStackDepth(), 4);
    }
    // The frames survive the refusal and the growth that comes next.
    {
        // Must stay directly above the QOX_TRACE_CALL line, whose number it computes.
        const std::uint32_t grownLine = __LINE__ + 1;
        QOX_TRACE_CALL(kSourceFile, "test::Grown");
        ExceptionPtr e(NewError("grown"));
        EXPECT_EQ(std::string(e->GetCallStack()),
                  "rtman_test.cpp (1) @ test::Frame\nrtman_test.cpp (2) @ test::Frame\nrtman_test.cpp (3) @ "
                  "test::Frame\nrtman_test.cpp (4) @ test::Frame\nrtman_test.cpp (" +
                      std::to_string(grownLine) + ") @ test::Grown");
        EXPECT_EQ(manager->GetStackDepth(), 5);
    }
    // The guard saved a depth of 4 and returned to it, so the grown trace loses only its fifth
    // frame.
    EXPECT_EQ(manager->GetStackDepth(), 4);
    manager->PopStackFrames(0);
}

TEST_F(Registered, TakePendingReturnsTheOldestAndReleasesTheRest) {
    EXPECT_EQ(manager->GetPendingException(), nullptr);
    EXPECT_EQ(manager->TakePendingException(), nullptr);
    IException* first = NewError("first");
    // Hands the reference over to the pending list, so the test must not release it. The pointer
    // is kept only for comparing.
    manager->RecordException(first);
    manager->RecordException(NewError("second"));
    manager->RecordException(NewError("third"));
    // Asked twice because GetPendingException only looks: the oldest exception stays pending until
    // it is taken.
    EXPECT_EQ(manager->GetPendingException(), first);
    EXPECT_EQ(manager->GetPendingException(), first);
    // Taking passes the oldest exception to the caller and empties the whole list, so the next
    // request finds nothing even though three were recorded.
    ExceptionPtr taken(manager->TakePendingException());
    EXPECT_EQ(taken.get(), first);
    EXPECT_EQ(manager->TakePendingException(), nullptr);
    EXPECT_EQ(manager->GetPendingException(), nullptr);
}

using TestSite = exceptions::SiteIn<kSourceFile>;

TEST_F(Registered, BothRecordingHelpersKeepTheExceptionPendingWithTheCallersSite) {
    // The lambdas capture nothing, so they convert to plain function pointers, and both helpers
    // can run through the same checks.
    struct Case {
        const char* name;
        void (*record)(IException* inner);
    } cases[] = {
        {"RecordException",
         [](IException* inner) {
             exceptions::RecordException(exceptions::Error, "recorded", TestSite("test::Record"), "details", inner);
         }},
        {"RecordExceptionNoThrow",
         [](IException* inner) {
             exceptions::RecordExceptionNoThrow(exceptions::Error, "recorded", TestSite("test::Record"), "details",
                                                inner);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IException* inner = NewError("inner");
        c.record(inner);
        ExceptionPtr e(manager->TakePendingException());
        ASSERT_NE(e, nullptr);
        EXPECT_THAT(e.get(), ExceptionIs(exceptions::Error, "recorded", "test::Record", "details"));
        EXPECT_STREQ(e->GetSourceFile(), "rtman_test.cpp");
        // Compares addresses: the recorded exception holds the very object passed in. The test
        // does not release inner itself, because that reference went to the recording helper.
        EXPECT_EQ(exceptions::GetInnerException(e.get()), inner);
    }
    // The line is taken where TestSite is built, so the recording call has to stay on the line
    // right after this one.
    const std::uint32_t line = __LINE__ + 1;
    exceptions::RecordException(exceptions::Warning, "where", TestSite("test::Line"));
    ExceptionPtr e(manager->TakePendingException());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetLine(), line);
}

TEST_F(Registered, WithoutMemoryOnlyTheThrowingRecordingHelperFailsAndNeitherLeaksTheInnerException) {
    IException* inner = NewError("inner");
    qox_test::FailAllocationAfter(0);
    // The new exception cannot be created, and the helper keeps the failure to itself. Nothing
    // becomes pending, and the inner exception is released although no outer one took it over.
    EXPECT_NO_THROW(
        exceptions::RecordExceptionNoThrow(exceptions::Error, "lost", TestSite("test::Record"), nullptr, inner));
    qox_test::StopFailingAllocations();
    EXPECT_EQ(manager->GetPendingException(), nullptr);

    // A new inner exception is needed because the failed call above has already used up the first
    // one.
    inner = NewError("inner");
    qox_test::FailAllocationAfter(0);
    EXPECT_THROW(exceptions::RecordException(exceptions::Error, "lost", TestSite("test::Record"), nullptr, inner),
                 std::bad_alloc);
    qox_test::StopFailingAllocations();
    EXPECT_EQ(manager->GetPendingException(), nullptr);
}

TEST(RuntimeManager, TheNoThrowRecordingHelperOnAnUnknownThreadLogsAndReleases) {
    Register();
    // The main thread's registration keeps the manager alive while the worker, which never
    // registers, has no pending list of its own. The null call checks that there is nothing to
    // release in that case.
    std::thread([] {
        exceptions::RecordExceptionNoThrow(NewError("unknown thread"));
        exceptions::RecordExceptionNoThrow(nullptr);
        EXPECT_EQ(frwman::tlsPendingExceptions, nullptr);
    }).join();
    Unregister();
}

TEST_F(Registered, UnregisteringDiscardsPendingExceptionsWithoutShowingThem) {
    // A second registration of this thread so that the manager survives the unregistration below.
    manager->RegisterThread();
    manager->RecordException(NewError("left behind"));
    manager->RecordException(NewError("left behind too"));
    ::testing::internal::CaptureStderr();
    // Called directly and not through Unregister, which would clear the registered flag while one
    // registration remains. TearDown removes that last one.
    manager->UnregisterThread();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Still registered once: the thread keeps its trace until its last unregistration.
    EXPECT_EQ(static_cast<rtman::RuntimeManager*>(manager)->GetThreadCount(), 1);
    EXPECT_NE(frwman::tlsCallStack.frames, nullptr);
}

TEST_F(Registered, ShowOnAConfiguredThreadWritesTheConsoleFormWithTheTrace) {
    // The runtime manager's creation loaded the configuration on this thread, whose reportToConsole is true.
    ASSERT_TRUE(frwman::tlsConfigurationReady);
    // The guards have closed before Show runs, so the trace in the output can only come from the
    // exception.
    ExceptionPtr e(OuterTraced());
    ::testing::internal::CaptureStderr();
    e->Show();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("\n\nCall stack trace:\n\nrtman_test.cpp (" + std::to_string(kOuterLine) +
                               ") @ test::OuterTraced\nrtman_test.cpp (" + std::to_string(kInnerLine) +
                               ") @ test::InnerTraced\n\nFile: rtman_test.cpp\n\nLine: 1\n"));
}

TEST(RuntimeManager, TheLastUnregistrationDestroysItAndALaterRequestBuildsANewOne) {
    Register();
    Register();
    auto* manager = static_cast<rtman::RuntimeManager*>(rtman::GetRuntimeManagerInstance());
    // Counts registrations, not distinct threads: this one thread has registered twice.
    EXPECT_EQ(manager->GetThreadCount(), 2);
    Unregister();
    // GetExistingInstance creates nothing, so it can tell whether the manager is still there.
    // Using GetRuntimeManagerInstance for the check would build a new one.
    EXPECT_EQ(rtman::RuntimeManager::GetExistingInstance(), manager);
    Unregister();
    EXPECT_EQ(rtman::RuntimeManager::GetExistingInstance(), nullptr);
    EXPECT_EQ(frwman::tlsCallStack.frames, nullptr);
    EXPECT_EQ(frwman::tlsPendingExceptions, nullptr);

    auto* fresh = static_cast<rtman::RuntimeManager*>(rtman::GetRuntimeManagerInstance());
    // A request alone does not register the thread. The manager then exists with a count of 0
    // until a registration comes and goes.
    EXPECT_EQ(fresh->GetThreadCount(), 0);
    Register();
    Unregister();
    EXPECT_EQ(rtman::RuntimeManager::GetExistingInstance(), nullptr);
}

TEST(RuntimeManager, OnAThreadThatIsNotRegisteredTheTraceOperationsDoNothing) {
    rtman::IRuntimeManager* manager = rtman::GetRuntimeManagerInstance();
    manager->PushStackFrame(kSourceFile, 1, "test::Nowhere");
    EXPECT_EQ(manager->GetStackDepth(), 0);
    manager->PopStackFrames(0);
    EXPECT_EQ(manager->GetPendingException(), nullptr);
    // Nowhere to keep it: it is released (the leak checker would see it otherwise).
    manager->RecordException(NewError("unkept"));
    EXPECT_EQ(manager->TakePendingException(), nullptr);
    manager->UnregisterThread();  // not registered: changes nothing
    // The unmatched UnregisterThread above neither destroyed the manager nor took the count below
    // 0, so the same pointer is still good and one registration gives exactly 1.
    Register();
    EXPECT_EQ(static_cast<rtman::RuntimeManager*>(manager)->GetThreadCount(), 1);
    Unregister();
}

TEST(RuntimeManager, ATraceGuardOutlivesRegistrationChangesInsideItsScope) {
    rtman::IRuntimeManager* manager = rtman::GetRuntimeManagerInstance();
    {
        // Opened before the thread has a trace: it pushed nothing, so it pops nothing of the trace
        // that the registration inside its scope creates.
        QOX_TRACE_CALL(kSourceFile, "test::BeforeRegistration");
        Register();
        manager->PushStackFrame(kSourceFile, 2, "test::AfterRegistration");
    }
    // The one remaining frame is the one pushed after the registration. A guard that popped back
    // to 0 would have removed it.
    EXPECT_EQ(manager->GetStackDepth(), 1);
    manager->PopStackFrames(0);
    {
        // Opened on the registered thread, whose last unregistration inside the scope frees its trace
        // and the runtime manager: the guard must not pop on the freed trace (the address sanitizer
        // would see it).
        QOX_TRACE_CALL(kSourceFile, "test::BeforeUnregistration");
        EXPECT_EQ(manager->GetStackDepth(), 1);
        Unregister();
    }
    Register();
    // The new registration starts with an empty trace, and nothing of the earlier frames comes
    // back.
    EXPECT_EQ(rtman::GetRuntimeManagerInstance()->GetStackDepth(), 0);
    Unregister();

    // Registered again inside its scope: the guard pops back to the depth it saved, on the new trace
    // (the old one is freed; the address sanitizer would see a pop that touched it).
    Register();
    manager = rtman::GetRuntimeManagerInstance();
    manager->PushStackFrame(kSourceFile, 3, "test::Outside");
    {
        // The guard saves depth 1, for the frame outside, and then pushes its own frame onto the
        // old trace.
        QOX_TRACE_CALL(kSourceFile, "test::AroundReregistration");
        Unregister();
        Register();
        // The last unregistration destroyed the manager that the pointer referred to, so it has to
        // be fetched again.
        manager = rtman::GetRuntimeManagerInstance();
        for (std::uint32_t line = 4; line <= 6; ++line) {
            manager->PushStackFrame(kSourceFile, line, "test::AfterReregistration");
        }
    }
    EXPECT_EQ(manager->GetStackDepth(), 1);
    ExceptionPtr e(NewError("after"));
    EXPECT_STREQ(e->GetCallStack(), "rtman_test.cpp (4) @ test::AfterReregistration");
    Unregister();
}

TEST(RuntimeManager, ThreadsRegisterTraceAndRecordConcurrently) {
    // The main thread stays registered, so the manager lives throughout; every worker registers,
    // traces, records and unregisters many times.
    Register();
    auto* manager = static_cast<rtman::RuntimeManager*>(rtman::GetRuntimeManagerInstance());
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    // Workers only count their failures here. The main thread checks the total after joining them.
    std::atomic<int> wrongTraces{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                Register();
                rtman::IRuntimeManager* own = rtman::GetRuntimeManagerInstance();
                {
                    IException* e = OuterTraced();
                    // The trace has to be read before the exception is recorded, since recording
                    // gives the reference away.
                    if (std::string(e->GetCallStack()).find("test::InnerTraced") == std::string::npos) {
                        ++wrongTraces;
                    }
                    own->RecordException(e);
                    own->RecordException(NewError("second"));
                }
                // Takes the traced exception, which was recorded first, and releases the second.
                // The list is then empty before the thread unregisters.
                ExceptionPtr taken(own->TakePendingException());
                if (own->GetStackDepth() != 0 || taken == nullptr) {
                    ++wrongTraces;
                }
                Unregister();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrongTraces.load(), 0);
    // All 800 registrations of the workers were matched by an unregistration, which leaves the
    // main thread's own.
    EXPECT_EQ(manager->GetThreadCount(), 1);
    Unregister();
    EXPECT_EQ(rtman::RuntimeManager::GetExistingInstance(), nullptr);
}

TEST(RuntimeManager, NoMemoryForTheManagerOrAThreadsDataIsAFatalError) {
    // The manager itself: nothing is created, and the next request creates it.
    ExceptionPtr e;
    try {
        qox_test::FailAllocationAfter(0);
        rtman::GetRuntimeManagerInstance();
        qox_test::StopFailingAllocations();
    } catch (IException* caught) {
        // Needed on both paths: the statement in the try block is skipped when the request throws,
        // and the checks that follow need memory.
        qox_test::StopFailingAllocations();
        e.reset(caught);
    }
    EXPECT_THAT(e.get(), ExceptionIs(exceptions::FatalError, "Memory allocation failed.",
                                     "rtman::RuntimeManager::CreateRuntimeManagerInstance", ""));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->GetSourceFile(), "rtman.cpp");
    EXPECT_EQ(rtman::RuntimeManager::GetExistingInstance(), nullptr);

    // Each allocation of a registration in turn (the trace's reserved frames, the pending list): the
    // thread stays unregistered, and the manager that no thread uses is gone with the failure.
    int failures = 0;
    // The counter is the number of allocations allowed to succeed before one fails. It rises until
    // a registration gets through without reaching the failing one.
    for (int allocation = 0;; ++allocation) {
        SCOPED_TRACE(allocation);
        // Each failed round destroyed the manager, so a new one is requested here, before
        // allocations start to fail. Otherwise its own creation would be what fails.
        auto* manager = static_cast<rtman::RuntimeManager*>(rtman::GetRuntimeManagerInstance());
        // Releases the previous round's exception. The check after the attempt takes an empty
        // pointer to mean success.
        e.reset();
        try {
            qox_test::FailAllocationAfter(allocation);
            manager->RegisterThread();
            qox_test::StopFailingAllocations();
        } catch (IException* caught) {
            qox_test::StopFailingAllocations();
            e.reset(caught);
        }
        if (e == nullptr) {
            Unregister();
            break;  // no allocation failed: every one has been tried
        }
        ++failures;
        EXPECT_THAT(e.get(), ExceptionIs(exceptions::FatalError, "Memory allocation failed.",
                                         "rtman::RuntimeManager::RegisterThread", ""));
        EXPECT_STREQ(e->GetSourceFile(), "rtman.cpp");
        EXPECT_EQ(rtman::RuntimeManager::GetExistingInstance(), nullptr);
        EXPECT_EQ(frwman::tlsCallStack.frames, nullptr);
        EXPECT_EQ(frwman::tlsPendingExceptions, nullptr);
        // Ends the loop if registration never succeeds.
        ASSERT_LT(allocation, 100);
    }
    // At least the two allocations named above must each have failed once, or the loop would have
    // tested too little.
    EXPECT_GE(failures, 2);
    // Registration still works after the failures.
    Register();
    Unregister();
}

// ---- in a client process

TEST(RuntimeManagerProcess, ATracedRaiseIsShownWithItsTraceInEitherForm) {
    for (const char* toConsole : {"true", "false"}) {
        SCOPED_TRACE(toConsole);
        qox_test::Client client;
        // A raised exception goes to standard error under both settings, so the same checks serve
        // for each.
        client.WriteConfig(qox_test::ConfigBuilder().Value("exceptions.reportToConsole", toConsole).Text());
        auto result = client.Run("raise");
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        auto chain = qox_test::ParseExceptions(result.out);
        ASSERT_EQ(chain.size(), 1u);
        EXPECT_THAT(chain[0], ExceptionIs(exceptions::Error, "The inner operation failed.", "client::InnerOperation",
                                          "raised on purpose"));
        EXPECT_THAT(chain[0].callStack,
                    ::testing::MatchesRegex("client_scenarios_foundation.cpp \\([0-9]+\\) @ client::OuterOperation\n"
                                            "client_scenarios_foundation.cpp \\([0-9]+\\) @ client::InnerOperation"));
        // The client reports its depth after the raise: both traced operations were left by the
        // exception, and their frames are gone.
        EXPECT_EQ(qox_test::ParseValues(result.out)["depthAfter"], "0");
        EXPECT_THAT(result.err, HasSubstr("Error on thread " + std::to_string(chain[0].threadId) +
                                          ". - The inner operation failed."));
        // The trace shown to the user must be the same text as the one the exception returned to
        // the client.
        EXPECT_THAT(result.err, HasSubstr("\n\nCall stack trace:\n\n" + chain[0].callStack + "\n\nFile: "));
    }
}

TEST(RuntimeManagerProcess, RegistrationWithoutMemoryForTheTraceFails) {
    qox_test::Client client;
    // Far beyond what a vector of frames can reserve.
    client.WriteConfig(qox_test::ConfigBuilder().Value("rtman.callStackLogInitialCap", "4611686018427387904").Text());
    auto result = client.Run("raise");
    // The client ends with 3 when registration fails, against 0 for the raise in the test above.
    ASSERT_EQ(result.exitCode, 3) << result.out << result.err;
    EXPECT_THAT(
        qox_test::ParseExceptions(result.out).at(0),
        ExceptionIs(exceptions::FatalError, "Memory allocation failed.", "rtman::RuntimeManager::RegisterThread", ""));
}

}  // namespace
