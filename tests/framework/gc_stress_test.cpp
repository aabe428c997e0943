// Eight threads build and drop random graphs with cycles through the smart pointer, hand parts of them to
// each other, and check after every change that each object they can still reach is alive. At the end
// every object has been destroyed exactly once, and before the last stop once WaitUntilCollected returns.
#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "frwman.h"
#include "gc_internal.h"
#include "gc_ptr.h"
#include "gc_test_environment.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 120;
constexpr int kNodesPerRound = 40;
constexpr int kEdges = 3;
constexpr int kSlots = 4;
constexpr std::uint32_t kMaxNodes = kThreads * kRounds * (kNodesPerRound + 1);

constexpr std::uint32_t kAlive = 0xA11CE5ED;
constexpr std::uint32_t kDead = 0xDEADDEAD;

std::unique_ptr<std::atomic<std::uint8_t>[]> g_destroyed;
std::atomic<std::uint32_t> g_nextId{0};
std::atomic<int> g_destroyedTwice{0};
std::atomic<int> g_destroyedDead{0};

struct Node {
    Node() : id(g_nextId.fetch_add(1)) {}
    ~Node() {
        if (magic != kAlive) {
            g_destroyedDead.fetch_add(1);
        }
        magic = kDead;
        if (g_destroyed[id].fetch_add(1) != 0) {
            g_destroyedTwice.fetch_add(1);
        }
    }
    std::uint32_t id;
    std::uint32_t magic = kAlive;
    gc::SmartPtr<Node> edges[kEdges];
};

// Graphs handed from one thread to another. A graph is never changed after it has been put here.
std::mutex g_slotsMutex;
std::vector<gc::SmartPtr<Node>>* g_slots = nullptr;

// Visits everything reachable from the roots; false when a reachable object has been destroyed.
bool AllReachableAlive(const std::vector<gc::SmartPtr<Node>>& roots, std::size_t& visited) {
    std::unordered_set<const Node*> seen;
    std::vector<const Node*> stack;
    for (const gc::SmartPtr<Node>& root : roots) {
        if (root) {
            stack.push_back(root.Get());
        }
    }
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        if (!seen.insert(node).second) {
            continue;
        }
        if (node->magic != kAlive) {
            return false;
        }
        for (const gc::SmartPtr<Node>& edge : node->edges) {
            if (edge) {
                stack.push_back(edge.Get());
            }
        }
    }
    visited += seen.size();
    return true;
}

void Worker(unsigned seed, std::atomic<int>& failures, std::atomic<std::size_t>& visits) {
    if (frwman::StartUsingQOX()) {
        failures.fetch_add(1);
        return;
    }
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::size_t visited = 0;
    for (int round = 0; round < kRounds; ++round) {
        // 1. A graph of fresh nodes with random edges: self-references, cycles, duplicates, and edges
        //    into a graph that another thread handed over.
        std::vector<gc::SmartPtr<Node>> nodes;
        nodes.reserve(kNodesPerRound);
        for (int i = 0; i < kNodesPerRound; ++i) {
            nodes.push_back(gc::MakeManaged<Node>());
        }
        gc::SmartPtr<Node> foreign;
        {
            std::lock_guard<std::mutex> lock(g_slotsMutex);
            foreign = (*g_slots)[pick(kSlots)];
        }
        for (gc::SmartPtr<Node>& node : nodes) {
            for (gc::SmartPtr<Node>& edge : node->edges) {
                const std::size_t choice = pick(10);
                if (choice == 0) {
                    edge = foreign;
                } else if (choice == 1) {
                    // A move from a copy: the copy lets go at once and sends nothing at its end.
                    gc::SmartPtr<Node> copy = nodes[pick(nodes.size())];
                    edge = std::move(copy);
                } else if (choice > 2) {
                    edge = nodes[pick(nodes.size())];
                }
            }
        }
        // 2. Keep a few roots, drop the rest, and re-point some edges: whatever is still reachable must
        //    stay alive while the collector frees the rest.
        std::vector<gc::SmartPtr<Node>> roots;
        for (int i = 0; i < 3; ++i) {
            roots.push_back(nodes[pick(nodes.size())]);
        }
        roots.push_back(foreign);
        for (int i = 0; i < kNodesPerRound / 2; ++i) {
            gc::SmartPtr<Node>& node = nodes[pick(nodes.size())];
            node->edges[pick(kEdges)] = (pick(2) == 0) ? gc::SmartPtr<Node>() : nodes[pick(nodes.size())];
        }
        nodes.clear();
        if (!AllReachableAlive(roots, visited)) {
            failures.fetch_add(1);
        }
        std::this_thread::yield();
        if (!AllReachableAlive(roots, visited)) {
            failures.fetch_add(1);
        }
        // 3. Hand one root to the others (moved, every other round); from now on this thread only
        //    reads its graph.
        {
            std::lock_guard<std::mutex> lock(g_slotsMutex);
            gc::SmartPtr<Node>& handed = roots[pick(3)];
            if (round % 2 == 0) {
                (*g_slots)[pick(kSlots)] = std::move(handed);
            } else {
                (*g_slots)[pick(kSlots)] = handed;
            }
        }
        roots.resize(1);
        if (!AllReachableAlive(roots, visited)) {
            failures.fetch_add(1);
        }
        // 4. Now and then wait for the collector while the others go on: it must return (their
        //    frees only make it take longer) and leave what this thread reaches alive.
        if (round % 40 == 39 && (!gc::WaitUntilCollected(60'000) || !AllReachableAlive(roots, visited))) {
            failures.fetch_add(1);
        }
    }
    visits.fetch_add(visited);
    frwman::StopUsingQOX();
}

TEST(CollectorStress, EightThreadsOfRandomGraphsFreeEveryObjectOnceAndNoneWhileReachable) {
    g_destroyed = std::make_unique<std::atomic<std::uint8_t>[]>(kMaxNodes);
    ASSERT_FALSE(frwman::StartUsingQOX());
    g_slots = new std::vector<gc::SmartPtr<Node>>(kSlots);

    std::atomic<int> failures{0};
    std::atomic<std::size_t> visits{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back(Worker, 1234u + static_cast<unsigned>(t), std::ref(failures), std::ref(visits));
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    delete g_slots;
    g_slots = nullptr;

    // Every object is unreachable by now: the wait returns once each has been freed, before any stop.
    const bool collected = gc::WaitUntilCollected(60'000);
    std::uint32_t notFreedByTheWait = 0;
    for (std::uint32_t id = 0; id < g_nextId.load(); ++id) {
        if (g_destroyed[id].load() != 1) {
            ++notFreedByTheWait;
        }
    }
    const std::size_t backlog = gc::GarbageCollector::GetExistingInstance()->GetLargestBacklog();
    frwman::StopUsingQOX();
    EXPECT_TRUE(collected);
    EXPECT_EQ(notFreedByTheWait, 0u) << "WaitUntilCollected returned before every dropped object was freed";

    EXPECT_EQ(failures.load(), 0) << "a reachable object was destroyed (or a start failed)";
    EXPECT_EQ(g_destroyedTwice.load(), 0);
    EXPECT_EQ(g_destroyedDead.load(), 0);
    const std::uint32_t created = g_nextId.load();
    EXPECT_EQ(created, static_cast<std::uint32_t>(kThreads * kRounds * kNodesPerRound));
    std::uint32_t missing = 0;
    for (std::uint32_t id = 0; id < created; ++id) {
        if (g_destroyed[id].load() != 1) {
            ++missing;
        }
    }
    EXPECT_EQ(missing, 0u) << "objects not destroyed exactly once";
    std::cout << "objects: " << created << ", reachable visits checked: " << visits.load()
              << ", largest backlog applied in one burst: " << backlog << " messages\n";
    ::testing::Test::RecordProperty("largest_backlog", static_cast<int>(backlog));
}

}  // namespace
