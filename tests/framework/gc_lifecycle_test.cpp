// The collector's life around its users: the last stop against starts on other threads, the end of the
// process while started, and the memory it gives back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frwman.h"
#include "gc_internal.h"
#include "gc_ptr.h"
#include "gc_test_environment.h"
#include "qox_test_support.h"
#include "watchdog.h"

namespace {

using qox_test::Watchdog;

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
// what the burst left (its tables' spare capacity, the chunks handed back to the threads' logs, the
// heap's free pages), and the last stop gives back the rest, down to what the heap itself keeps
// after a trim. Resident memory read in the process.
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
    // What the heap keeps of its own after a trim (free memory in the threads' arenas that it does
    // not return, some tens of MiB whoever freed it) is not the collector's to give back.
    const double heapKeeps = std::stod(values["rss.trimmed"]);
    const double added = drained - before;
    RecordProperty("rss_added_KiB", std::to_string(added));
    ASSERT_GT(added, 32 * 1024.0) << "the churn added too little to tell: " << result.out;
    EXPECT_LT(idle - std::max(before, heapKeeps), added / 4) << result.out;
    EXPECT_LT(stopped - std::max(before, heapKeeps), added / 4) << result.out;
}

}  // namespace

namespace {

std::vector<std::uintptr_t> g_tableFrees;
void NoteTableFree(std::uintptr_t address) { g_tableFrees.push_back(address); }

// The give-back rebuilds the block index smaller and sweeps the start array: what is still managed
// must be found as before, by its start and as the container of its smart pointers, and collection
// must go on.
TEST(GiveBack, TheTablesKeepEveryBlockTheyStillManage) {
    gc::MemoryTables tables(16, 1.5, 0);
    g_tableFrees.clear();
    constexpr std::uintptr_t kBlocks = 20000;
    constexpr std::uintptr_t kSize = 64;
    alignas(64) static unsigned char memory[kBlocks * kSize];
    alignas(8) static std::uintptr_t roots[kBlocks];
    const auto block = [](std::uintptr_t i) { return reinterpret_cast<std::uintptr_t>(&memory[i * kSize]); };
    const auto root = [](std::uintptr_t i) { return reinterpret_cast<std::uintptr_t>(&roots[i]); };
    for (std::uintptr_t i = 0; i < kBlocks; ++i) {
        tables.AddBlock(block(i), kSize, &NoteTableFree);
        tables.AddSptr(root(i), block(i));
    }
    // Every other block goes: too few for the housekeeping to shrink the index or sweep the starts,
    // enough for the give-back to do both.
    for (std::uintptr_t i = 0; i < kBlocks; ++i) {
        if (i % 2 != 0) {
            tables.RemoveSptr(root(i));
        }
    }
    ASSERT_EQ(tables.GetBlockCount(), kBlocks / 2);
    const std::size_t freedBefore = g_tableFrees.size();

    tables.GiveBack();

    EXPECT_EQ(tables.GetBlockCount(), kBlocks / 2);
    for (std::uintptr_t i = 0; i < kBlocks; i += 2) {
        ASSERT_NE(tables.FindBlock(block(i)), nullptr) << i;
    }
    // A smart pointer made inside a surviving block (not the one registered last) still lies in it:
    // the survivor is freed only once the chain through it is gone.
    const std::uintptr_t inner = block(100) + 8;
    tables.AddSptr(inner, block(200));
    tables.RemoveSptr(root(200));
    EXPECT_NE(tables.FindBlock(block(200)), nullptr) << "kept only by a pointer inside block 100";
    tables.RemoveSptr(root(100));
    EXPECT_EQ(tables.FindBlock(block(100)), nullptr);
    tables.RemoveSptr(inner);  // what block 100's destructor would send
    EXPECT_EQ(tables.FindBlock(block(200)), nullptr);
    EXPECT_EQ(g_tableFrees.size(), freedBefore + 2);
    // New blocks after the give-back are registered and freed as before.
    for (std::uintptr_t i = 1; i < 200; i += 2) {
        tables.AddBlock(block(i), kSize, &NoteTableFree);
        tables.AddSptr(root(i), block(i));
        tables.RemoveSptr(root(i));
    }
    EXPECT_EQ(g_tableFrees.size(), freedBefore + 2 + 100);
}

// The chunks handed back to the threads' logs are freed while those threads send and the collector
// hands more back: every message is still applied once, and nothing is freed twice (the sanitizer
// builds check the memory).
std::atomic<std::uint64_t> g_concurrentFrees{0};
void NoteConcurrentFree(std::uintptr_t) { g_concurrentFrees.fetch_add(1, std::memory_order_relaxed); }

TEST(GiveBack, SpareChunksAreReleasedWhileThreadsSend) {
    Watchdog watchdog(std::chrono::seconds(120));
    gc::MemoryTables tables(16, 1.5, 0);
    g_concurrentFrees.store(0);
    constexpr int kProducers = 3;
    constexpr std::uintptr_t kPerProducer = 30000;
    // Each producer registers distinct fake blocks (never dereferenced) and lets each go at once.
    static char memory[kProducers][kPerProducer];
    {
        gc::MessagesQueue queue;
        std::thread consumer([&] { queue.PerformProcessing(tables); });
        std::atomic<int> producing{kProducers};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                std::uintptr_t root = 0;
                const auto rootAddress = reinterpret_cast<std::uintptr_t>(&root);
                for (std::uintptr_t i = 0; i < kPerProducer; ++i) {
                    const auto block = reinterpret_cast<std::uintptr_t>(&memory[p][i]);
                    queue.Send(gc::MessageKind::kRegisterAddr, block, 1,
                               reinterpret_cast<std::uintptr_t>(&NoteConcurrentFree));
                    queue.Send(gc::MessageKind::kRegisterSptr, rootAddress, block, 0);
                    queue.Send(gc::MessageKind::kUnregisterSptr, rootAddress, block, 0);
                    if (i % 5000 == 0) {
                        queue.LogOfThisThread().ReleaseOwnSpares();
                    }
                }
                producing.fetch_sub(1);
            });
        }
        while (producing.load() != 0) {
            queue.ReleaseSpares();
            std::this_thread::yield();
        }
        for (std::thread& producer : producers) {
            producer.join();
        }
        queue.RequestStop();
        consumer.join();
    }
    EXPECT_EQ(g_concurrentFrees.load(), kProducers * kPerProducer);
}

}  // namespace
