// The collector's life around its users: the last stop against starts on other threads, the end of the
// process while started, and the memory it gives back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frwman.h"
#include "gc_internal.h"
#include "gc_ptr.h"
#include "gc_test_environment.h"
#include "qox_test_support.h"

namespace {

// Ends the test program when a case does not finish in time, so that a deadlock fails instead of
// stalling the run.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
                  std::fprintf(stderr, "watchdog: the case did not finish in time (deadlock)\n");
                  std::_Exit(99);
              }
          }) {}
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// Waits (bounded) until the predicate holds.
template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The lock a destructor takes, the thread that holds it while it starts the framework, and what the
// destructors saw.
std::mutex g_lock;
std::atomic<bool> g_destructorWaiting{false};
std::atomic<int> g_leavesFreed{0};
std::atomic<gc::IGarbageCollector*> g_leafCollector{nullptr};

struct Leaf {
    ~Leaf() {
        g_leafCollector.store(gc::GetRunningGCInstance());
        g_leavesFreed.fetch_add(1);
    }
};

struct Locking {
    // Freed only once this object's destructor has sent its removal: that must reach the collector
    // that runs this destructor, not the fresh one that a start made meanwhile.
    gc::SmartPtr<Leaf> leaf = gc::MakeManaged<Leaf>();
    ~Locking() {
        g_destructorWaiting.store(true);
        const std::lock_guard<std::mutex> lock(g_lock);
    }
};

// The last stop drains the collector while a destructor waits for a lock that another thread holds
// while it starts the framework: the start must not wait for the stop (which waits for the destructor,
// which waits for the starting thread). The start gets a fresh collector; the dying one finishes its
// drain, cascading through the destructor's own smart pointers, and then goes.
TEST(LastStop, AStartWhileADestructorWaitsForTheStartersLockGetsAFreshCollector) {
    Watchdog watchdog(std::chrono::seconds(30));
    g_destructorWaiting.store(false);
    g_leavesFreed.store(0);
    g_leafCollector.store(nullptr);

    std::unique_lock<std::mutex> held(g_lock);
    gc::GarbageCollector* dying = nullptr;
    std::thread lastUser([&dying] {
        ASSERT_FALSE(frwman::StartUsingQOX());
        dying = gc::GarbageCollector::GetExistingInstance();
        gc::MakeManaged<Locking>();  // dropped at once
        frwman::StopUsingQOX();      // the last stop: its drain reaches ~Locking
    });
    ASSERT_TRUE(WaitUntil([] { return g_destructorWaiting.load(); })) << "the destructor never ran";

    // The destructor waits for g_lock, which this thread holds; the collector is being shut down.
    ASSERT_FALSE(frwman::StartUsingQOX());
    gc::GarbageCollector* fresh = gc::GarbageCollector::GetExistingInstance();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, dying);
    EXPECT_EQ(fresh->GetUserCount(), 1);
    EXPECT_TRUE(frwman::IsqoxReady());
    held.unlock();
    lastUser.join();

    EXPECT_EQ(g_leavesFreed.load(), 1) << "the destructor's removal did not reach its own collector";
    EXPECT_EQ(g_leafCollector.load(), static_cast<gc::IGarbageCollector*>(dying));
    EXPECT_EQ(gc::GarbageCollector::GetExistingInstance(), fresh) << "the dying collector's stop touched the fresh one";
    frwman::StopUsingQOX();
    EXPECT_EQ(gc::GarbageCollector::GetExistingInstance(), nullptr);
}

}  // namespace

namespace {

// Returning from main while started, with a static made after the start (so destroyed before any
// handler registered at the start) that the destructors still queued use: collection ends before
// static destruction begins, so no destructor runs once the static is gone (it would end the process
// with 42; the sanitizer builds would also see the use after free).
TEST(ExitWhileStarted, NoDestructorRunsWhileStaticsMadeAfterTheStartAreDestroyed) {
    qox_test::Client client;
    client.WriteConfig(qox_test::ConfigBuilder().Value("gc.gcSleepTimeoutMilisecs", "1").Text());
    for (const char* startedThread : {"main", "other"}) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(startedThread) + " run " + std::to_string(run));
            const qox_test::ProcessResult result = client.Run("gc-exit-with-late-static", {startedThread});
            ASSERT_FALSE(result.timedOut);
            EXPECT_EQ(result.signal, 0) << result.err;
            EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
            EXPECT_EQ(qox_test::ParseValues(result.out)["dropped"], "100000");
        }
    }
}

}  // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedHeap = true;  // the sanitizers' allocators keep freed memory on purpose
#else
constexpr bool kSanitizedHeap = false;
#endif

// After a churn over a live heap, everything dropped and freed: once idle, the collector gives back
// what the burst left (its tables' spare capacity, the queue records cached for the threads, the
// heap's free pages), and the last stop gives back the rest. Resident memory read in the process.
TEST(MemoryAfterChurn, IsGivenBackWhenTheCollectorGoesIdleAndWhenItStops) {
    if (kSanitizedHeap) {
        GTEST_SKIP() << "a sanitizer's allocator keeps freed memory";
    }
    qox_test::Client client;
    client.WriteConfig(qox_test::ConfigBuilder().Value("gc.gcSleepTimeoutMilisecs", "1").Text());
    const qox_test::ProcessResult result = client.Run("gc-churn-memory", {"1", "2", "5000"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    auto values = qox_test::ParseValues(result.out);
    const double before = std::stod(values["rss.before"]);
    const double drained = std::stod(values["rss.drained"]);
    const double idle = std::stod(values["rss.idle"]);
    const double stopped = std::stod(values["rss.stopped"]);
    const double added = drained - before;
    RecordProperty("rss_added_KiB", std::to_string(added));
    ASSERT_GT(added, 32 * 1024.0) << "the churn added too little to tell: " << result.out;
    EXPECT_LT(idle - before, added / 4) << result.out;
    EXPECT_LT(stopped - before, added / 4) << result.out;
}

}  // namespace
