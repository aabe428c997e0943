#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dll_management.h"
#include "exceptions_internal.h"
#include "fg_framework_support.h"
#include "fg_test_support.h"
#include "garbage_collection.h"
#include "garbage_collection_internal.h"
#include "runtime_management.h"

namespace {

using fg_test::GcPtr;
using fg_test::Node;
using garbage_collection::Internal::MasterTable;

// Free callbacks of the table tests record which blocks they were called for.
std::vector<std::uint64_t> g_freed;
void RecordFree(std::uint64_t address) { g_freed.push_back(address); }

class FgMasterTable : public testing::Test {
protected:
    void SetUp() override { g_freed.clear(); }
    MasterTable m_table{2, 1.5f};
    // Block addresses with room for smart pointers inside them.
    static constexpr std::uint64_t kA = 0x1000;
    static constexpr std::uint64_t kB = 0x2000;
    static constexpr std::uint64_t kSize = 0x100;
    static constexpr std::uint64_t kRoot = 0x9000;
};

TEST_F(FgMasterTable, ABlockIsFreedWhenItsLastRootGoes) {
    m_table.RegisterAddr(kA, kSize, &RecordFree);
    m_table.RegisterSptr(kRoot, kA);
    m_table.RegisterSptr(kRoot + 8, kA);
    m_table.UnregisterSptr(kRoot);
    EXPECT_TRUE(g_freed.empty());
    m_table.UpdateReference(kRoot + 8, 0);
    EXPECT_EQ(g_freed, std::vector<std::uint64_t>{kA});
    EXPECT_EQ(m_table.GetBlockCount(), 0u);
}

TEST_F(FgMasterTable, TwoBlocksReferringToEachOtherGoTogether) {
    m_table.RegisterAddr(kA, kSize, &RecordFree);
    m_table.RegisterAddr(kB, kSize, &RecordFree);
    m_table.RegisterSptr(kRoot, kA);
    m_table.RegisterSptr(kA + 8, kB);  // inside A, points at B
    m_table.RegisterSptr(kB + 8, kA);  // inside B, points at A
    m_table.UnregisterSptr(kRoot);
    // A goes first; B follows once A's own pointer unregisters, as A's destruction makes it do.
    EXPECT_EQ(g_freed, std::vector<std::uint64_t>{kA});
    m_table.UnregisterSptr(kA + 8);
    EXPECT_EQ(g_freed, (std::vector<std::uint64_t>{kA, kB}));
    m_table.UnregisterSptr(kB + 8);
    EXPECT_EQ(m_table.GetBlockCount(), 0u);
    EXPECT_EQ(m_table.GetSptrCount(), 0u);
}

TEST_F(FgMasterTable, PointersAtUnmanagedAddressesRecordNothing) {
    // Pointed at before the block is registered: no reference, so its later removal is no
    // inconsistency.
    m_table.RegisterSptr(kRoot, kA);
    m_table.RegisterAddr(kA, kSize, &RecordFree);
    m_table.RegisterAddr(kA, kSize * 2, nullptr);  // the first record stays
    m_table.UnregisterSptr(kRoot);
    EXPECT_TRUE(g_freed.empty());
    // Messages for pointers that are not registered are ignored.
    m_table.UpdateReference(kRoot, kA);
    m_table.UnregisterSptr(kRoot);
    m_table.RegisterSptr(kRoot, kA);
    m_table.UpdateReference(kRoot, kA);  // the same address: nothing changes
    m_table.UpdateReference(kRoot, 0);
    EXPECT_EQ(g_freed, std::vector<std::uint64_t>{kA});
}

// A destructor that hands a member on (copies it into a root) while another pointer to the same
// target is cleared before the collector applies the copy: the cleared pointer's removal is queued
// ahead of the freed object's messages, and the target must survive it.
TEST_F(FgMasterTable, TargetHandedOnByADestructorSurvivesARemovalQueuedAheadOfTheCopy) {
    constexpr std::uint64_t kHandedOn = 0x9100;
    m_table.RegisterAddr(kA, kSize, &RecordFree);
    m_table.RegisterAddr(kB, kSize, &RecordFree);
    m_table.RegisterSptr(kRoot, kA);      // F
    m_table.RegisterSptr(kA + 8, kB);     // F's member, pointing at X
    m_table.RegisterSptr(kRoot + 8, kB);  // Y
    m_table.UnregisterSptr(kRoot);        // F goes; its copy and its member's removal come later
    ASSERT_EQ(g_freed, std::vector<std::uint64_t>{kA});
    m_table.UnregisterSptr(kRoot + 8);  // Y's removal was queued before F's messages
    EXPECT_EQ(g_freed, std::vector<std::uint64_t>{kA});
    m_table.RegisterSptr(kHandedOn, kB);  // F's destructor: the copy, then the member's removal
    m_table.UnregisterSptr(kA + 8);
    EXPECT_EQ(g_freed, std::vector<std::uint64_t>{kA});
    m_table.UnregisterSptr(kHandedOn);
    EXPECT_EQ(g_freed, (std::vector<std::uint64_t>{kA, kB}));
    EXPECT_EQ(m_table.GetBlockCount(), 0u);
}

// A freed block's address is reused by the client's allocator while a smart pointer that lay in
// another freed block still names it: the late removal concerns the old block only.
TEST_F(FgMasterTable, LateRemovalNeverTouchesANewBlockAtAReusedAddress) {
    m_table.RegisterAddr(kA, kSize, &RecordFree);
    m_table.RegisterAddr(kB, kSize, &RecordFree);
    m_table.RegisterSptr(kB + 8, kA);  // B -> A
    m_table.RegisterSptr(kA + 8, kB);  // A -> B
    m_table.RegisterSptr(kRoot, kB);
    m_table.UnregisterSptr(kRoot);  // B goes; its pointer B + 8 is not removed yet
    ASSERT_EQ(g_freed, std::vector<std::uint64_t>{kB});
    m_table.RegisterAddr(kB, kSize, &RecordFree);  // a new block at B's address, not pointed at
    m_table.UnregisterSptr(kB + 8);                // B's pointer goes, and A with it
    EXPECT_EQ(g_freed, (std::vector<std::uint64_t>{kB, kA}));
    m_table.UnregisterSptr(kA + 8);  // the late removal of A's pointer to the old B
    EXPECT_EQ(g_freed, (std::vector<std::uint64_t>{kB, kA}));
    EXPECT_EQ(m_table.GetBlockCount(), 1u);
    // The new block behaves as any block.
    m_table.RegisterSptr(kRoot, kB);
    m_table.UnregisterSptr(kRoot);
    EXPECT_EQ(g_freed, (std::vector<std::uint64_t>{kB, kA, kB}));
}

// p = p->next around a cycle of two: the old target stays, reachable through the new one.
TEST_F(FgMasterTable, ReassigningAlongACycleKeepsTheOldTarget) {
    m_table.RegisterAddr(kA, kSize, &RecordFree);
    m_table.RegisterAddr(kB, kSize, &RecordFree);
    m_table.RegisterSptr(kRoot, kA);
    m_table.RegisterSptr(kA + 8, kB);
    m_table.RegisterSptr(kB + 8, kA);
    m_table.UpdateReference(kRoot, kB);
    EXPECT_TRUE(g_freed.empty());
    m_table.UpdateReference(kRoot, 0);
    EXPECT_EQ(g_freed, std::vector<std::uint64_t>{kB});  // A follows once B's pointer is removed
}

// A ladder of levels, each block of a level pointing at both blocks of the next: 2^levels paths lead
// down to the bottom. A search that re-walked every path would never end; each block is searched once.
TEST_F(FgMasterTable, SearchThroughManyPathsVisitsEachBlockOnce) {
    constexpr std::uint64_t kLevels = 64;
    auto block = [](std::uint64_t level, std::uint64_t side) { return 0x100000 + (2 * level + side) * kSize; };
    for (std::uint64_t level = 0; level <= kLevels; ++level) {
        m_table.RegisterAddr(block(level, 0), kSize, &RecordFree);
        m_table.RegisterAddr(block(level, 1), kSize, &RecordFree);
    }
    for (std::uint64_t level = 0; level < kLevels; ++level) {
        for (std::uint64_t side = 0; side < 2; ++side) {
            m_table.RegisterSptr(block(level, side) + 8, block(level + 1, 0));
            m_table.RegisterSptr(block(level, side) + 16, block(level + 1, 1));
        }
    }
    const std::uint64_t bottom = block(kLevels, 0);
    m_table.RegisterSptr(kRoot, bottom);
    m_table.UnregisterSptr(kRoot);  // nothing above is rooted: the bottom block is unreachable
    EXPECT_EQ(g_freed, std::vector<std::uint64_t>{bottom});

    // With a root at the top, the same search finds it.
    m_table.RegisterSptr(kRoot + 8, block(0, 0));
    m_table.RegisterSptr(kRoot, block(kLevels, 1));
    m_table.UnregisterSptr(kRoot);
    EXPECT_EQ(g_freed, std::vector<std::uint64_t>{bottom});
}

// Random graphs built and changed the way a client can (targets only among the blocks its roots
// reach), checked after every operation against a brute-force reachability: no block that a root, or
// a freed block whose removals have not arrived, still reaches is freed; none is freed twice; once
// every root is gone and every removal applied, every block is freed. With interleave, the removals
// that a freed block's destructor sends wait while later client operations are applied first.
void RunRandomGraphs(std::uint64_t seed, bool interleave) {
    constexpr std::uint64_t kSlots = 3;
    constexpr std::uint64_t kRoots = 4;
    constexpr std::uint64_t kBlockSize = 0x40;
    constexpr std::uint64_t kRootBase = 0x10000000;
    std::mt19937_64 random(seed);
    MasterTable table(3, 1.5f);
    // The model: each block's slots (block address + 8 * (i + 1)) and each root, by target (0: none).
    std::map<std::uint64_t, std::array<std::uint64_t, kSlots>> blocks;
    std::map<std::uint64_t, std::uint64_t> roots;
    std::map<std::uint64_t, int> freedCount;
    std::set<std::uint64_t> freed;
    std::vector<std::uint64_t> pendingRemovals;  // slot addresses of freed blocks
    std::uint64_t nextBlock = 0x100000;
    static std::vector<std::uint64_t>* s_freedNow = nullptr;
    std::vector<std::uint64_t> freedNow;
    s_freedNow = &freedNow;
    const garbage_collection::FreeCallback onFree = [](std::uint64_t address) { s_freedNow->push_back(address); };

    // Blocks reachable from roots, and from freed blocks whose slots are not removed yet.
    const auto reach = [&](bool heldToo) {
        std::set<std::uint64_t> seen;
        std::vector<std::uint64_t> stack;
        for (const auto& [root, target] : roots) {
            if (target != 0) {
                stack.push_back(target);
            }
        }
        if (heldToo) {
            for (const std::uint64_t slot : pendingRemovals) {
                const std::uint64_t owner = (slot - 8) / kBlockSize * kBlockSize;
                const std::uint64_t target = blocks[owner][(slot - owner) / 8 - 1];
                if (target != 0) {
                    stack.push_back(target);
                }
            }
        }
        while (!stack.empty()) {
            const std::uint64_t block = stack.back();
            stack.pop_back();
            // A freed block that is reached is kept in the answer (the check looks for it); its own
            // slots count only while their removals are pending, as sources above.
            if (!seen.insert(block).second || freed.count(block) != 0) {
                continue;
            }
            for (const std::uint64_t target : blocks[block]) {
                if (target != 0) {
                    stack.push_back(target);
                }
            }
        }
        return seen;
    };
    // Checks and applies the frees that the last table operation reported: none of them may be
    // reachable in the model as it stands after that operation. The model forgets them, and their
    // destructors' removals are sent (now, or later when interleaving).
    const auto settle = [&](auto&& self) -> void {
        if (!freedNow.empty()) {
            const std::set<std::uint64_t> live = reach(true);
            for (const std::uint64_t block : freedNow) {
                ASSERT_EQ(live.count(block), 0u) << "a reachable block was freed";
                ASSERT_EQ(++freedCount[block], 1) << "freed twice";
                freed.insert(block);
                for (std::uint64_t i = 0; i < kSlots; ++i) {
                    pendingRemovals.push_back(block + 8 * (i + 1));
                }
            }
            freedNow.clear();
        }
        if (interleave && random() % 4 != 0) {
            return;
        }
        while (!pendingRemovals.empty()) {
            const std::uint64_t slot = pendingRemovals.front();
            pendingRemovals.erase(pendingRemovals.begin());
            const std::uint64_t owner = (slot - 8) / kBlockSize * kBlockSize;
            blocks[owner][(slot - owner) / 8 - 1] = 0;
            table.UnregisterSptr(slot);
            if (!freedNow.empty()) {
                self(self);
                return;
            }
        }
    };
    for (std::uint64_t r = 0; r < kRoots; ++r) {
        table.RegisterSptr(kRootBase + 8 * r, 0);
        roots[kRootBase + 8 * r] = 0;
    }
    for (int step = 0; step < 3000; ++step) {
        std::vector<std::uint64_t> targets;
        for (const std::uint64_t block : reach(false)) {
            if (freed.count(block) == 0) {
                targets.push_back(block);
            }
        }
        const auto pick = [&]() -> std::uint64_t {
            return targets.empty() || random() % 5 == 0 ? 0 : targets[random() % targets.size()];
        };
        const std::uint64_t root = kRootBase + 8 * (random() % kRoots);
        switch (random() % 4) {
            case 0: {  // a new block held by a root
                const std::uint64_t block = nextBlock;
                nextBlock += kBlockSize;
                table.RegisterAddr(block, kBlockSize, onFree);
                blocks[block] = {};
                for (std::uint64_t i = 0; i < kSlots; ++i) {
                    table.RegisterSptr(block + 8 * (i + 1), 0);
                }
                table.UpdateReference(root, block);
                roots[root] = block;
                break;
            }
            case 1:  // a root re-pointed
                roots[root] = pick();
                table.UpdateReference(root, roots[root]);
                break;
            default: {  // a slot of a reachable block re-pointed
                if (targets.empty()) {
                    break;
                }
                const std::uint64_t block = targets[random() % targets.size()];
                const std::uint64_t slot = random() % kSlots;
                blocks[block][slot] = pick();
                table.UpdateReference(block + 8 * (slot + 1), blocks[block][slot]);
                break;
            }
        }
        settle(settle);
        if (testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "at step " << step;
            return;
        }
    }
    for (auto& [root, target] : roots) {
        target = 0;
        table.UpdateReference(root, 0);
        settle(settle);
    }
    interleave = false;
    while (!pendingRemovals.empty() || !freedNow.empty()) {
        settle(settle);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
    }
    EXPECT_EQ(freed.size(), blocks.size()) << "every block is freed once nothing reaches it";
    EXPECT_EQ(table.GetBlockCount(), 0u);
}

TEST_F(FgMasterTable, RandomGraphsFreeExactlyTheUnreachable) {
    for (const bool interleave : {false, true}) {
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << (interleave ? ", interleaved" : ""));
            RunRandomGraphs(seed, interleave);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

class FgCollector : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dll_management::InitializeQOX(m_config.WriteDefault(m_constants).c_str())); }
    void TearDown() override {
        if (dll_management::IsRuntimeManagerReady()) {
            dll_management::FinalizeQOX();
        }
        EXPECT_EQ(garbage_collection::Internal::GetExistingInstance(), nullptr);
    }

    static garbage_collection::GarbageCollector& Collector() {
        return *static_cast<garbage_collection::GarbageCollector*>(garbage_collection::GetGarbageCollectorInstance());
    }

    fg_test::ConfigDirectory m_config;
    fg_test::FrameworkConstants m_constants;
};

TEST_F(FgCollector, ObjectsAreFreedThroughTheirInterfaceCyclesIncluded) {
    std::atomic<std::size_t> freed{0};
    {
        GcPtr<Node> single = GcPtr<Node>::Make(&freed);
        GcPtr<Node> a = GcPtr<Node>::Make(&freed);
        a->next = GcPtr<Node>::Make(&freed);
        a->next->next = a;
        a->other = a;  // and a self loop
    }
    EXPECT_TRUE(fg_test::WaitFor([&] { return freed.load() == 3; })) << freed.load();
    dll_management::FinalizeQOX();
    EXPECT_EQ(freed.load(), 3u);
}

TEST_F(FgCollector, BlocksLeftAtTheLastReleaseAreDroppedWithoutCallbacks) {
    static std::atomic<int> callbacks{0};
    void* block = std::malloc(16);
    auto* collector = garbage_collection::GetGarbageCollectorInstance();
    const std::uint64_t root = 0x10;  // a root that is never destroyed
    collector->RegisterSptr(root, 0);
    collector->RegisterAddress(reinterpret_cast<std::uintptr_t>(block), 16, [](std::uint64_t) { ++callbacks; });
    collector->UpdateReference(root, reinterpret_cast<std::uintptr_t>(block));
    dll_management::FinalizeQOX();
    EXPECT_EQ(callbacks.load(), 0);
    std::free(block);
}

TEST_F(FgCollector, AddRefAndReleaseOnTheWorkThreadChangeNothing) {
    garbage_collection::GarbageCollector& collector = Collector();
    EXPECT_EQ(collector.GetUserCount(), 1);
    collector.AddRef(collector.GetWorkThreadId());
    EXPECT_EQ(collector.GetUserCount(), 1);
    collector.Release(collector.GetWorkThreadId());
    EXPECT_EQ(collector.GetUserCount(), 1);
    EXPECT_EQ(garbage_collection::Internal::GetExistingInstance(), &collector);
}

// Holds the collector busy inside a free callback until Let() (or the end of the object).
class BusyCollector {
public:
    BusyCollector() {
        s_inCallback = false;
        s_goOn = false;
        auto* collector = garbage_collection::GetGarbageCollectorInstance();
        void* block = std::malloc(8);
        collector->RegisterSptr(kRoot, 0);
        collector->RegisterAddress(reinterpret_cast<std::uintptr_t>(block), 8, [](std::uint64_t address) {
            s_inCallback = true;
            while (!s_goOn) {
                std::this_thread::yield();
            }
            std::free(reinterpret_cast<void*>(address));
        });
        collector->UpdateReference(kRoot, reinterpret_cast<std::uintptr_t>(block));
        collector->UnregisterSptr(kRoot);
        EXPECT_TRUE(fg_test::WaitFor([] { return s_inCallback.load(); }));
    }
    BusyCollector(const BusyCollector&) = delete;
    BusyCollector& operator=(const BusyCollector&) = delete;
    ~BusyCollector() { Let(); }
    void Let() { s_goOn = true; }

private:
    static constexpr std::uint64_t kRoot = 0x20;
    static inline std::atomic<bool> s_inCallback{false};
    static inline std::atomic<bool> s_goOn{false};
};

TEST_F(FgCollector, MessagesSentWhileTheCollectorIsBusyAreAppliedAfterIt) {
    static std::atomic<int> laterFrees{0};
    laterFrees = 0;
    std::atomic<bool> registered{false};
    std::atomic<bool> goOn{false};
    std::atomic<bool> pushed{false};
    std::thread client([&] {
        ASSERT_FALSE(dll_management::StartUsingQOX());
        auto* gc = garbage_collection::GetGarbageCollectorInstance();
        void* block = std::malloc(8);
        const std::uint64_t sptr = 0x30;
        gc->RegisterSptr(sptr, 0);
        gc->RegisterAddress(reinterpret_cast<std::uintptr_t>(block), 8, [](std::uint64_t address) {
            ++laterFrees;
            std::free(reinterpret_cast<void*>(address));
        });
        gc->UpdateReference(sptr, reinterpret_cast<std::uintptr_t>(block));
        garbage_collection::WaitUntilApplied();
        registered = true;
        while (!goOn) {
            std::this_thread::yield();
        }
        gc->UnregisterSptr(sptr);
        pushed = true;
        // The removal waits behind the busy collector; the release does not wait for it.
        dll_management::StopUsingQOX();
    });
    ASSERT_TRUE(fg_test::WaitFor([&] { return registered.load(); }));
    BusyCollector busy;
    goOn = true;
    EXPECT_TRUE(fg_test::WaitFor([&] { return pushed.load(); }));
    EXPECT_EQ(laterFrees.load(), 0) << "applied only once the collector is free";
    busy.Let();
    client.join();
    EXPECT_TRUE(fg_test::WaitFor([&] { return laterFrees.load() == 1; }));
}

// A thread makes an object while the collector is busy and hands it to another thread; then the first
// thread drops its pointer. Messages kept back in the first thread's own list would be applied after
// the copy: the copy would record nothing (no block yet) and the object would be freed under it.
TEST_F(FgCollector, AnObjectHandedToAnotherThreadIsRegisteredBeforeTheCopy) {
    const fg_test::Watchdog watchdog(std::chrono::seconds(60), "the hand-over test");
    std::atomic<std::size_t> freed{0};
    std::atomic<bool> making{false};
    std::atomic<GcPtr<Node>*> handed{nullptr};
    std::atomic<bool> copied{false};
    auto busy = std::make_unique<BusyCollector>();
    std::thread maker([&] {
        ASSERT_FALSE(dll_management::StartUsingQOX());
        {
            making = true;
            GcPtr<Node> mine = GcPtr<Node>::Make(&freed);
            handed = &mine;
            while (!copied) {
                std::this_thread::yield();
            }
        }
        garbage_collection::WaitUntilApplied();
        dll_management::StopUsingQOX();
    });
    ASSERT_TRUE(fg_test::WaitFor([&] { return making.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the maker's messages meet the busy collector
    busy.reset();
    ASSERT_TRUE(fg_test::WaitFor([&] { return handed.load() != nullptr; }));
    {
        GcPtr<Node> copy(*handed.load());
        garbage_collection::WaitUntilApplied();  // the copy is applied
        copied = true;
        maker.join();
        garbage_collection::WaitUntilApplied();
        EXPECT_EQ(freed.load(), 0u) << "freed while the copy points at it";
        EXPECT_EQ(copy->freed, &freed);
    }
    garbage_collection::WaitUntilApplied();
    EXPECT_EQ(freed.load(), 1u);
}

// One smart-pointer object assigned by two threads in turn (under their own synchronisation) while the
// collector is busy: the later assignment must be the one the collector keeps, or the object it
// points at is freed under it.
TEST_F(FgCollector, AnObjectAssignedByTwoThreadsInTurnKeepsTheLaterTarget) {
    const fg_test::Watchdog watchdog(std::chrono::seconds(60), "the assignment test");
    std::atomic<std::size_t> freedX{0};
    std::atomic<std::size_t> freedZ{0};
    GcPtr<Node> slot;
    GcPtr<Node> x = GcPtr<Node>::Make(&freedX);
    GcPtr<Node> z = GcPtr<Node>::Make(&freedZ);
    garbage_collection::WaitUntilApplied();
    auto busy = std::make_unique<BusyCollector>();
    std::atomic<bool> assigned{false};
    std::atomic<bool> stop{false};
    std::thread first([&] {
        ASSERT_FALSE(dll_management::StartUsingQOX());
        slot = x;
        assigned = true;
        while (!stop) {
            std::this_thread::yield();
        }
        dll_management::StopUsingQOX();
    });
    ASSERT_TRUE(fg_test::WaitFor([&] { return assigned.load(); }));
    slot = z;  // later than the first thread's assignment
    z.Reset();
    x.Reset();
    busy.reset();
    garbage_collection::WaitUntilApplied();
    stop = true;
    first.join();
    garbage_collection::WaitUntilApplied();
    EXPECT_EQ(freedX.load(), 1u);
    EXPECT_EQ(freedZ.load(), 0u) << "freed while the slot points at it";
    slot.Reset();
    garbage_collection::WaitUntilApplied();
    EXPECT_EQ(freedZ.load(), 1u);
}

// The last stop drains the collector, which runs client destructors; one of them waits for a lock
// held by a thread that is starting the framework. The drain must not hold the lock that the start
// waits for.
struct Locking final : garbage_collection::IManagedObject {
    explicit Locking(std::mutex* held) : lock(held) {}
    ~Locking() {
        destroying = true;
        const std::lock_guard<std::mutex> guard(*lock);
    }
    void DestroyInPlace() noexcept override { this->~Locking(); }
    std::mutex* lock;
    static inline std::atomic<bool> destroying{false};
};

TEST_F(FgCollector, TheLastStopRunsNoDestructorUnderTheCreationLock) {
    const fg_test::Watchdog watchdog(std::chrono::seconds(60), "the last stop");
    std::mutex clientLock;
    std::atomic<bool> holding{false};
    std::atomic<bool> started{false};
    auto object = std::make_unique<GcPtr<Locking>>(GcPtr<Locking>::Make(&clientLock));
    garbage_collection::WaitUntilApplied();
    std::thread starter([&] {
        const std::lock_guard<std::mutex> guard(clientLock);
        holding = true;
        // Once the drain runs the destructor, and the last stop has gone on to wait for the drain.
        while (!Locking::destroying) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        started = !dll_management::StartUsingQOX();
        dll_management::StopUsingQOX();
    });
    ASSERT_TRUE(fg_test::WaitFor([&] { return holding.load(); }));
    object.reset();                 // the collector runs the destructor, which waits for the starter
    dll_management::FinalizeQOX();  // waits for the collector, while the starter starts
    starter.join();
    EXPECT_TRUE(started.load());
}

// A message whose execution raises, as an inconsistent removal does.
class RaisingMsg final : public garbage_collection::Internal::IMessage {
public:
    void Execute(MasterTable&) override {
        exceptions::RaiseException(L"Code issue: trying to remove a non existent element from the container.", true,
                                   L"test", L"CTL/multilayerctnr", 1, L"", nullptr);
    }
};

TEST_F(FgCollector, AFailingMessageIsKeptAndTheCollectorGoesOn) {
    Collector().Push(new RaisingMsg());
    std::atomic<std::size_t> freed{0};
    { GcPtr<Node> node = GcPtr<Node>::Make(&freed); }
    EXPECT_TRUE(fg_test::WaitFor([&] { return freed.load() == 1; }));
    // The last release ends (it would wait forever on a critical section left locked) and shows what
    // went wrong on the work thread.
    testing::internal::CaptureStderr();
    dll_management::FinalizeQOX();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Code issue: trying to remove a non existent element from the container."), std::string::npos)
        << report;
}

class FgCollectorPoolExhausted : public FgCollector {
protected:
    void SetUp() override {
        m_constants.poolInitSize = "1000000000000000000";
        FgCollector::SetUp();
    }
};

TEST_F(FgCollectorPoolExhausted, RegistrationsFailOnTheWorkThreadWithoutStoppingIt) {
    auto* collector = garbage_collection::GetGarbageCollectorInstance();
    collector->RegisterAddress(0x100, 8, nullptr);
    collector->RegisterAddress(0x200, 8, nullptr);
    testing::internal::CaptureStderr();
    dll_management::FinalizeQOX();
    const std::string report = testing::internal::GetCapturedStderr();
    // Both failures, chained, on the collector's work thread.
    const std::size_t first = report.find("Runtime error: Memory allocation failed.");
    ASSERT_NE(first, std::string::npos) << report;
    EXPECT_NE(report.find("Runtime error: Memory allocation failed.", first + 1), std::string::npos) << report;
    EXPECT_NE(report.find("File: CTL/ctl_internal"), std::string::npos);
}

TEST_F(FgCollector, AllocationHelperRaisesWhenTheHeapIsExhausted) {
    GcPtr<Node> pointer;
    auto raised = fg_test::CatchRaised([&] {
        garbage_collection::AllocMemoryAndRegisterWithGC(UINT64_MAX, reinterpret_cast<std::uintptr_t>(&pointer),
                                                         &garbage_collection::FreeMemAddrViaInterface);
    });
    fg_test::ExpectError(raised.get(),
                         {L"Runtime error: failed to allocate memory.", true,
                          L"void *__cdecl garbage_collection::AllocMemoryAndRegisterWithGC(unsigned __int64,unsigned "
                          L"__int64,void (__cdecl *)(unsigned __int64))",
                          L"garbage_collection.cpp", L""});
}

}  // namespace
