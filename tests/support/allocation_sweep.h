// The allocation-failure sweep: runs a scenario once per allocation of the calling thread, each time
// in a fresh child process (fork) in which exactly that allocation throws std::bad_alloc, and checks
// how each run ended. A test executable that uses it adds failing_new.cpp to its sources.
//
// A scenario returns kSucceeded (everything it asked for was done and checked), kReported (an
// operation reported the failure in its documented way: a result that means failure, a pending or
// raised exception, std::bad_alloc where it is documented to leave) or kWrong (an operation reported
// success but its result is wrong or missing, or state was left behind). Anything else fails the
// sweep: a crash or abort, kWrong, and, under LeakSanitizer, memory lost after the scenario.
//
// A Sweep may have a set-up and a tear-down, which run in the child with every allocation working,
// before and after the scenario; a tear-down returns kWrong for state the failure left behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "failing_new.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qox_test {

constexpr int kSucceeded = 0;
constexpr int kReported = 1;
constexpr int kWrong = 2;

struct SweepRun {
    int outcome = -1;              // the scenario's result
    bool failureInjected = false;  // the chosen allocation happened
    long allocations = 0;          // allocations of the scenario's thread
    bool leaked = false;
};

// Runs scenario in a child in which the calling thread's allocation `failAt` (from the scenario's
// start; -1: none) fails. The child's standard output and error go to /dev/null: failures are
// reported there on purpose. Returns false (with a test failure) when the child did not end normally.
struct Sweep {
    std::function<int()> scenario;
    std::function<void()> setUp = [] {};
    std::function<int()> tearDown = [] { return kSucceeded; };
};

inline bool RunWithFailingAllocation(const Sweep& sweep, long failAt, SweepRun& run) {
    int channel[2];
    if (::pipe(channel) != 0) {
        ADD_FAILURE() << "pipe";
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork";
        return false;
    }
    if (pid == 0) {
        ::close(channel[0]);
        // QOX_SWEEP_SHOW_OUTPUT=1 keeps the reports, to see why a point failed.
        FILE* null = std::getenv("QOX_SWEEP_SHOW_OUTPUT") == nullptr ? std::fopen("/dev/null", "w") : nullptr;
        if (null != nullptr) {
            ::dup2(::fileno(null), STDOUT_FILENO);
            ::dup2(::fileno(null), STDERR_FILENO);
        }
        SweepRun result;
        sweep.setUp();
        const long before = AllocationCount();
        if (failAt >= 0) {
            FailAllocationAfter(static_cast<int>(failAt));
        }
        result.outcome = sweep.scenario();
        result.failureInjected = failAt >= 0 && AllocationFailureInjected();
        StopFailingAllocations();
        result.allocations = AllocationCount() - before;
        if (sweep.tearDown() == kWrong) {
            result.outcome = kWrong;
        }
#if defined(__SANITIZE_ADDRESS__)
        result.leaked = __lsan_do_recoverable_leak_check() != 0;
#endif
        ssize_t ignored = ::write(channel[1], &result, sizeof result);
        (void)ignored;
        ::_exit(0);
    }
    ::close(channel[1]);
    ssize_t got = 0;
    while ((got = ::read(channel[0], &run, sizeof run)) < 0 && errno == EINTR) {
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof run) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the scenario did not end normally when allocation " << failAt << " failed ("
                      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "exit status " + std::to_string(WEXITSTATUS(status)))
                      << ")";
        return false;
    }
    return true;
}

// Fails each allocation of the scenario in turn: every one when there are at most maxPoints, else the
// first maxPoints / 2 and an even spread over the rest. Checks each run as the header says.
inline void SweepAllocationFailures(const Sweep& sweep, long maxPoints) {
    // QOX_SWEEP_ONLY=<allocation> runs that one point alone (for a debugger: follow the fork's child).
    if (const char* only = std::getenv("QOX_SWEEP_ONLY")) {
        SweepRun run;
        if (RunWithFailingAllocation(sweep, std::atol(only), run)) {
            std::printf("outcome %d, failure injected %d, leaked %d\n", run.outcome, run.failureInjected, run.leaked);
        }
        return;
    }
    SweepRun clean;
    ASSERT_TRUE(RunWithFailingAllocation(sweep, -1, clean));
    ASSERT_EQ(clean.outcome, kSucceeded) << "the scenario fails without any failing allocation";
    ASSERT_FALSE(clean.leaked) << "the scenario leaks without any failing allocation";
    ASSERT_GT(clean.allocations, 0);
    const long total = clean.allocations;
    const long head = total <= maxPoints ? total : maxPoints / 2;
    const long stride = total <= maxPoints ? 1 : std::max(1L, (total - head) / (maxPoints - head));
    int succeeded = 0;
    int reported = 0;
    // A run may allocate more than the clean one (failure paths build exceptions), so the last points
    // are found by running until the failure is no longer reached.
    for (long failAt = 0;; failAt += failAt < head ? 1 : stride) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(total));
        SweepRun run;
        if (!RunWithFailingAllocation(sweep, failAt, run)) {
            return;
        }
        if (!run.failureInjected) {
            EXPECT_EQ(run.outcome, kSucceeded);
            break;
        }
        EXPECT_NE(run.outcome, kWrong) << "a failure was reported as success, or state was left behind";
        EXPECT_TRUE(run.outcome == kSucceeded || run.outcome == kReported) << "outcome " << run.outcome;
        EXPECT_FALSE(run.leaked) << "memory was lost";
        if (::testing::Test::HasFailure()) {
            return;
        }
        (run.outcome == kSucceeded ? succeeded : reported) += 1;
    }
    std::printf("%ld allocations; %d failure points tried: %d reported, %d absorbed\n", total, succeeded + reported,
                reported, succeeded);
}

}  // namespace qox_test
