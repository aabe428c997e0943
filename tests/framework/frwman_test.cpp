// Starting and stopping the framework per thread, and scoped use on threads the framework never saw.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frwman.h"
#include "frwman_config.h"
#include "frwman_lifecycle.h"
#include "gc_internal.h"
#include "gc_ptr.h"
#include "gc_test_environment.h"
#include "qox_test_support.h"
#include "rtman_internal.h"
#include "thread_state.h"

namespace {

gc::GarbageCollector* ExistingCollector() { return gc::GarbageCollector::GetExistingInstance(); }
rtman::RuntimeManager* ExistingRuntimeManager() { return rtman::RuntimeManager::GetExistingInstance(); }

TEST(Lifecycle, StartMakesTheThreadReadyAndStopUndoesIt) {
    EXPECT_FALSE(frwman::IsqoxReady());
    frwman::StopUsingQOX();  // never started: nothing to undo
    EXPECT_EQ(ExistingCollector(), nullptr);

    ASSERT_FALSE(frwman::StartUsingQOX());
    EXPECT_TRUE(frwman::IsqoxReady());
    EXPECT_TRUE(frwman::tlsRuntimeManagerRegistered);
    EXPECT_TRUE(frwman::tlsGcRegistered);
    ASSERT_NE(ExistingCollector(), nullptr);
    EXPECT_TRUE(ExistingCollector()->HasCollectorThread());
    EXPECT_EQ(ExistingCollector()->GetUserCount(), 1);

    frwman::StopUsingQOX();
    EXPECT_FALSE(frwman::IsqoxReady());
    EXPECT_EQ(ExistingCollector(), nullptr);
    EXPECT_EQ(ExistingRuntimeManager(), nullptr);
    frwman::StopUsingQOX();  // a second stop does nothing
}

TEST(Lifecycle, ASecondStartOnAReadyThreadChangesNothing) {
    ASSERT_FALSE(frwman::StartUsingQOX());
    rtman::RuntimeManager* manager = ExistingRuntimeManager();
    const std::int32_t threads = manager->GetThreadCount();
    EXPECT_FALSE(frwman::StartUsingQOX());
    EXPECT_EQ(manager->GetThreadCount(), threads);
    EXPECT_EQ(ExistingCollector()->GetUserCount(), 1);
    frwman::StopUsingQOX();
    EXPECT_FALSE(frwman::IsqoxReady());
    EXPECT_EQ(ExistingCollector(), nullptr) << "one stop no longer balances the starts";
    EXPECT_EQ(ExistingRuntimeManager(), nullptr);
}

TEST(Lifecycle, TheLastStopTearsDownAndALaterStartBringsUpFreshInstancesWithTheSameConfiguration) {
    ASSERT_FALSE(frwman::StartUsingQOX());
    const frwman::Configurations* configuration = &frwman::Configurations::GetInstance();
    std::thread other([] {
        ASSERT_FALSE(frwman::StartUsingQOX());
        frwman::StopUsingQOX();
    });
    other.join();
    EXPECT_NE(ExistingCollector(), nullptr) << "torn down while a thread still uses it";
    frwman::StopUsingQOX();
    EXPECT_EQ(ExistingCollector(), nullptr);
    EXPECT_EQ(ExistingRuntimeManager(), nullptr);

    ASSERT_FALSE(frwman::StartUsingQOX());
    EXPECT_NE(ExistingCollector(), nullptr);
    EXPECT_EQ(ExistingCollector()->GetUserCount(), 1);
    EXPECT_EQ(&frwman::Configurations::GetInstance(), configuration);
    frwman::StopUsingQOX();
}

TEST(Lifecycle, ThreadsStartingTogetherShareOneCollectorAndOneRuntimeManager) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> release{false};
    std::vector<gc::GarbageCollector*> collectors(kThreads);
    std::vector<rtman::RuntimeManager*> managers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            EXPECT_FALSE(frwman::StartUsingQOX());
            collectors[t] = ExistingCollector();
            managers[t] = ExistingRuntimeManager();
            ready.fetch_add(1);
            while (!release.load()) {
                std::this_thread::yield();
            }
            frwman::StopUsingQOX();
        });
    }
    while (ready.load() < kThreads) {
        std::this_thread::yield();
    }
    EXPECT_EQ(collectors.front()->GetUserCount(), kThreads);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(collectors[t], collectors.front());
        EXPECT_EQ(managers[t], managers.front());
    }
    release.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ExistingCollector(), nullptr);
    EXPECT_EQ(ExistingRuntimeManager(), nullptr);
}

TEST(ScopedUse, StartsAForeignThreadForTheScopeAndLeavesAStartedOneAsItWas) {
    std::thread foreign([] {
        {
            bool startedHere = false;
            frwman::ScopedFrameworkUse use(startedHere);
            EXPECT_FALSE(use.Failed());
            EXPECT_TRUE(startedHere);
            EXPECT_TRUE(frwman::IsqoxReady());
        }
        EXPECT_FALSE(frwman::IsqoxReady());
    });
    foreign.join();
    EXPECT_EQ(ExistingCollector(), nullptr);

    ASSERT_FALSE(frwman::StartUsingQOX());
    {
        bool startedHere = false;
        frwman::ScopedFrameworkUse use(startedHere);
        EXPECT_FALSE(use.Failed());
        EXPECT_FALSE(startedHere);
    }
    EXPECT_TRUE(frwman::IsqoxReady());
    frwman::StopUsingQOX();
}

// Threads start and stop in a loop, so that the last stop of one generation keeps racing the first start
// of the next. A start must never reach a runtime manager or collector that is being destroyed (the
// sanitizers see any use after free) and every object made in between is freed by some collector.
std::atomic<int> g_made{0};
std::atomic<int> g_freed{0};
struct Counted {
    Counted() { g_made.fetch_add(1); }
    ~Counted() { g_freed.fetch_add(1); }
    gc::SmartPtr<Counted> self;
};

TEST(LifecycleStress, StartsRacingLastStopsNeverReachADyingInstance) {
    constexpr int kThreads = 6;
    constexpr int kIterations = 150;
    g_made.store(0);
    g_freed.store(0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIterations; ++i) {
                if (frwman::StartUsingQOX()) {
                    failures.fetch_add(1);
                    continue;
                }
                gc::GarbageCollector* collector = ExistingCollector();
                if (collector == nullptr || collector->GetUserCount() < 1 || !frwman::IsqoxReady()) {
                    failures.fetch_add(1);
                }
                {
                    gc::SmartPtr<Counted> object = gc::MakeManaged<Counted>();
                    object->self = object;  // a cycle, collected by whichever collector gets the drop
                }
                if ((i + t) % 3 == 0) {
                    std::this_thread::yield();
                }
                frwman::StopUsingQOX();
                if (frwman::IsqoxReady()) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ExistingCollector(), nullptr);
    EXPECT_EQ(ExistingRuntimeManager(), nullptr);
    EXPECT_EQ(g_made.load(), kThreads * kIterations);
    EXPECT_EQ(g_freed.load(), g_made.load()) << "a collector was torn down with work still queued";
}

}  // namespace

namespace {

// The same race at its tightest: nothing between a start and a stop, so that nearly every stop is the
// last one and the next start follows it at once.
TEST(LifecycleStress, BareStartStopLoopsOnSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kIterations = 1500;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIterations; ++i) {
                if (frwman::StartUsingQOX()) {
                    failures.fetch_add(1);
                }
                frwman::StopUsingQOX();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ExistingCollector(), nullptr);
    EXPECT_EQ(ExistingRuntimeManager(), nullptr);
}

}  // namespace

namespace {

TEST(LifecycleProcess, AStartWithoutConfigurationIsReportedAndTheNextStartReadsTheFile) {
    qox_test::Client client;
    const std::string configuration = client.Dir().Write("later.config", qox_test::ConfigBuilder().Text());
    const qox_test::ProcessResult result = client.Run("start-without-configuration", {configuration});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto values = qox_test::ParseValues(result.out);
    EXPECT_EQ(values.at("first.failed"), "true");
    EXPECT_EQ(values.at("first.ready"), "false");
    EXPECT_EQ(values.at("second.failed"), "false");
    EXPECT_EQ(values.at("second.ready"), "true");
    EXPECT_EQ(values.at("second.collectorThread"), "true");
    EXPECT_EQ(values.at("stopped.ready"), "false");
    EXPECT_THAT(result.err, ::testing::HasSubstr("Could not open input XML configuration file."));
}

}  // namespace

namespace {

// Returning from main with the framework started ends the process cleanly: the collector thread is
// stopped before the statics it reads are destroyed (the sanitizer builds see any use after free).
TEST(LifecycleProcess, ReturningFromMainWhileStartedEndsCleanly) {
    qox_test::Client client;
    client.WriteConfig(qox_test::ConfigBuilder().Value("gc.gcSleepTimeoutMilisecs", "1").Text());
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const qox_test::ProcessResult result = client.Run("gc-exit-while-started");
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(qox_test::ParseValues(result.out).at("failed"), "false");
    }
}

// A record pool that passes the range checks but cannot be allocated fails the start with its error,
// instead of a start that reports success and a collector that never frees anything.
TEST(LifecycleProcess, ACollectorSettingThatCannotBeServedFailsTheStart) {
    qox_test::Client client;
    client.WriteConfig(qox_test::ConfigBuilder().Value("gc.memBlockMemPoolInitSize", "1000000000000000").Text());
    // The sanitizers would end the process at the impossible request instead of failing it.
    qox_test::ProcessOptions options;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        options.extraEnvironment.push_back(std::string(name) + "=" + (value != nullptr ? value : "") +
                                           ":allocator_may_return_null=1");
    }
    const qox_test::ProcessResult result = client.Run("start-and-stop", {}, options);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto values = qox_test::ParseValues(result.out);
    EXPECT_EQ(values.at("failed"), "true");
    EXPECT_EQ(values.at("collector"), "false");
    EXPECT_THAT(result.err, ::testing::HasSubstr("Memory allocation failed."));
}

}  // namespace
