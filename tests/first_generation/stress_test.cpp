// Bounded stress tests of the first generation's services; ThreadSanitizer runs them in CI.
#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "dll_management.h"
#include "fg_framework_support.h"
#include "garbage_collection_internal.h"
#include "gc_ptr.h"
#include "runtime_management.h"
#include "runtime_management_internal.h"
#include "threads.h"

namespace {

using fg_test::GcPtr;
using fg_test::Node;
using Clock = std::chrono::steady_clock;

constexpr auto kDuration = std::chrono::milliseconds(400);

TEST(FgStress, ThreadsBuildAndDropCyclicGraphs) {
    fg_test::ConfigDirectory config;
    ASSERT_FALSE(dll_management::InitializeQOX(config.WriteDefault().c_str()));
    std::atomic<std::size_t> built{0};
    std::atomic<std::size_t> freed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            ASSERT_FALSE(dll_management::StartUsingQOX());
            const auto end = Clock::now() + kDuration;
            // Bounded by count as well: the one collector thread must be able to catch up quickly.
            for (int round = 0; round < 500 && Clock::now() < end; ++round) {
                // A ring of eight with chords back to its start, dropped at once.
                GcPtr<Node> first = GcPtr<Node>::Make(&freed);
                GcPtr<Node> current = first;
                for (int i = 1; i < 8; ++i) {
                    current->next = GcPtr<Node>::Make(&freed);
                    current->other = first;
                    current = current->next;
                }
                current->next = first;
                built.fetch_add(8, std::memory_order_relaxed);
            }
            dll_management::StopUsingQOX();
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_TRUE(fg_test::WaitFor([&] { return freed.load() == built.load(); }))
        << freed.load() << " of " << built.load();
    dll_management::FinalizeQOX();
    EXPECT_EQ(runtime_management::Internal::GetExistingInstance(), nullptr);
}

// Objects handed between threads through shared slots while the collector is kept busy by slow
// destructors: a copy made on one thread of an object another thread has just made must keep it
// alive (its block's registration is applied first), so no object is ever read after its
// destruction.
struct Parcel {
    static constexpr std::uint32_t kAlive = 0x5a5a5a5a;
    explicit Parcel(std::atomic<std::size_t>* freedCounter) : freed(freedCounter) {}
    ~Parcel() {
        magic = 0;
        // Slow enough that the registrations of the other threads meet a busy collector.
        const auto until = Clock::now() + std::chrono::microseconds(20);
        while (Clock::now() < until) {
        }
        freed->fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<std::uint32_t> magic{kAlive};
    std::atomic<std::size_t>* freed;
};

TEST(FgStress, ObjectsHandedBetweenThreadsStayAliveWhileHeld) {
    fg_test::ConfigDirectory config;
    ASSERT_FALSE(dll_management::InitializeQOX(config.WriteDefault().c_str()));
    constexpr int kSlots = 4;
    std::atomic<std::size_t> made{0};
    std::atomic<std::size_t> freed{0};
    std::atomic<std::size_t> deadSeen{0};
    {
        std::mutex slotsLock;
        std::array<garbage_collection::SmartPtr<Parcel>, kSlots> slots;
        std::vector<std::thread> workers;
        for (int w = 0; w < 4; ++w) {
            workers.emplace_back([&, w] {
                ASSERT_FALSE(dll_management::StartUsingQOX());
                const auto end = Clock::now() + kDuration;
                for (int round = 0; round < 2000 && Clock::now() < end; ++round) {
                    garbage_collection::SmartPtr<Parcel> mine = garbage_collection::MakeManaged<Parcel>(&freed);
                    made.fetch_add(1, std::memory_order_relaxed);
                    garbage_collection::SmartPtr<Parcel> theirs;
                    {
                        const std::lock_guard<std::mutex> guard(slotsLock);
                        slots[static_cast<std::size_t>((w + round) % kSlots)] = mine;
                        theirs = slots[static_cast<std::size_t>((w + round + 1) % kSlots)];
                    }
                    mine = nullptr;
                    if (theirs && theirs->magic.load() != Parcel::kAlive) {
                        deadSeen.fetch_add(1);
                    }
                }
                dll_management::StopUsingQOX();
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        for (auto& slot : slots) {
            if (slot && slot->magic.load() != Parcel::kAlive) {
                deadSeen.fetch_add(1);
            }
        }
    }
    garbage_collection::WaitUntilApplied();
    EXPECT_EQ(deadSeen.load(), 0u) << "an object held by a smart pointer was destroyed";
    EXPECT_EQ(freed.load(), made.load());
    dll_management::FinalizeQOX();
}

TEST(FgStress, ThreadsComeAndGoWhileAWorkThreadIsSuspendedAndResumed) {
    fg_test::ConfigDirectory config;
    ASSERT_FALSE(dll_management::InitializeQOX(config.WriteDefault().c_str()));
    struct Spin {
        std::atomic<bool> stop{false};
        std::atomic<long> rounds{0};
    } spin;
    threads::IWorkThread* worker = threads::CreateWorkThreadInstance(
        [](void* param) {
            auto* s = static_cast<Spin*>(param);
            while (!s->stop.load(std::memory_order_relaxed)) {
                // A bounded number of collected nodes: a producer faster than the one collector
                // thread (as under the sanitizers) would make every burst, and so every release, longer.
                if (s->rounds.load(std::memory_order_relaxed) < 2000) {
                    GcPtr<Node> node = GcPtr<Node>::Make();
                    node->next = node;
                }
                s->rounds.fetch_add(1, std::memory_order_relaxed);
                sched_yield();
            }
            GcPtr<Node> last;  // hands the thread's messages over before it stops
        },
        &spin, threads::THREAD_PRIORITY_NORMAL);
    ASSERT_NE(worker, nullptr);
    ASSERT_FALSE(worker->Start());

    std::atomic<bool> done{false};
    std::vector<std::thread> visitors;
    for (int v = 0; v < 3; ++v) {
        visitors.emplace_back([&] {
            while (!done.load()) {
                ASSERT_FALSE(dll_management::StartUsingQOX());
                { GcPtr<Node> node = GcPtr<Node>::Make(); }
                dll_management::StopUsingQOX();
            }
        });
    }
    long suspensions = 0;
    const auto end = Clock::now() + kDuration;
    while (Clock::now() < end) {
        ASSERT_FALSE(worker->Stop());
        ASSERT_FALSE(worker->Stop());
        ASSERT_FALSE(worker->Start());
        ASSERT_FALSE(worker->Start());
        ++suspensions;
    }
    done = true;
    for (auto& visitor : visitors) {
        visitor.join();
    }
    spin.stop = true;
    EXPECT_FALSE(worker->WaitTermination());
    EXPECT_EQ(worker->GetException(), nullptr);
    worker->Destroy();
    EXPECT_GT(suspensions, 0);
    EXPECT_EQ(runtime_management::GetRuntimeManagerInstance()->GetThreadError(), nullptr);
    dll_management::FinalizeQOX();
}

TEST(FgStress, FirstUsesRaceTheLastRelease) {
    fg_test::ConfigDirectory config;
    ASSERT_FALSE(dll_management::InitializeQOX(config.WriteDefault().c_str()));
    dll_management::FinalizeQOX();
    // Nobody holds the services: every stop may be the last one and every start the first.
    std::atomic<int> cycles{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            const auto end = Clock::now() + kDuration;
            while (Clock::now() < end) {
                ASSERT_FALSE(dll_management::StartUsingQOX());
                { GcPtr<Node> node = GcPtr<Node>::Make(); }
                dll_management::StopUsingQOX();
                cycles.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_GT(cycles.load(), 0);
    EXPECT_EQ(runtime_management::Internal::GetExistingInstance(), nullptr);
    EXPECT_EQ(garbage_collection::Internal::GetExistingInstance(), nullptr);
}

}  // namespace
