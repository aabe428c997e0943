#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CTL/multilayerctnr.h"
#include "fg_test_support.h"

namespace {

using Ctnr = ctl::MultiLayerCtnr<std::uint64_t>;
using fg_test::CatchRaised;
using fg_test::ExpectError;

TEST(FgMultiLayerCtnr, ReachabilityFollowsCoresAndEndsOnCycles) {
    Ctnr lone;
    EXPECT_FALSE(lone.HasElementInReach());
    lone.AddToLayer(std::uint64_t{7});
    EXPECT_TRUE(lone.HasElementInReach());

    // A and B list each other; neither has an element.
    Ctnr a;
    Ctnr b;
    a.AddToLayer(b);
    b.AddToLayer(a);
    EXPECT_FALSE(a.HasElementInReach());
    b.AddToLayer(std::uint64_t{1});
    EXPECT_TRUE(a.HasElementInReach());

    // A ring of five with a self loop and a back edge: the element at the far end is found from
    // every member, and removing it makes every member unreachable.
    std::vector<Ctnr> ring(5);
    for (std::size_t i = 0; i < ring.size(); ++i) {
        ring[i].AddToLayer(ring[(i + 1) % ring.size()]);
    }
    ring[2].AddToLayer(ring[2]);
    ring[3].AddToLayer(ring[1]);
    for (std::size_t i = 0; i < ring.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(ring[i].HasElementInReach());
    }
    ring[4].AddToLayer(std::uint64_t{9});
    for (std::size_t i = 0; i < ring.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ring[i].HasElementInReach());
    }
    ring[4].RemoveFromLayer(std::uint64_t{9});
    EXPECT_FALSE(ring[0].HasElementInReach());

    // A core with an element behind a dead end of the first branch is still found.
    Ctnr top;
    Ctnr deadEnd;
    Ctnr holder;
    top.AddToLayer(deadEnd);
    top.AddToLayer(holder);
    deadEnd.AddToLayer(top);
    holder.AddToLayer(std::uint64_t{3});
    EXPECT_TRUE(top.HasElementInReach());
    top.ClearLayers();
    EXPECT_TRUE(top.IsEmpty());
    EXPECT_FALSE(top.HasElementInReach());
}

// A ladder: each container of a level lists both containers of the level above as cores, so 2^levels
// paths lead from the bottom to the top. A search that walked every path would not end in a lifetime;
// each container is searched once.
TEST(FgMultiLayerCtnr, SearchThroughManyPathsVisitsEachContainerOnce) {
    constexpr std::size_t kLevels = 64;
    std::vector<Ctnr> ladder(2 * (kLevels + 1));
    for (std::size_t level = 0; level < kLevels; ++level) {
        for (std::size_t side = 0; side < 2; ++side) {
            ladder[2 * (level + 1) + side].AddToLayer(ladder[2 * level]);
            ladder[2 * (level + 1) + side].AddToLayer(ladder[2 * level + 1]);
        }
    }
    Ctnr& bottom = ladder[2 * kLevels];
    EXPECT_FALSE(bottom.HasElementInReach());
    ladder[1].AddToLayer(std::uint64_t{1});  // an element at the top
    EXPECT_TRUE(bottom.HasElementInReach());
    ladder[1].RemoveFromLayer(std::uint64_t{1});
    ladder[2 * (kLevels / 2)].AddToLayer(std::uint64_t{2});  // and one half way up
    EXPECT_TRUE(bottom.HasElementInReach());
}

TEST(FgMultiLayerCtnr, RemovalTakesOneOccurrenceAndRefusesMissingOnes) {
    Ctnr container;
    Ctnr core;
    container.AddToLayer(std::uint64_t{5});
    container.AddToLayer(std::uint64_t{5});
    container.RemoveFromLayer(std::uint64_t{5});
    EXPECT_TRUE(container.HasElementInReach());
    container.RemoveFromLayer(std::uint64_t{5});
    EXPECT_FALSE(container.HasElementInReach());

    auto missingElement = CatchRaised([&] { container.RemoveFromLayer(std::uint64_t{5}); });
    ExpectError(missingElement.get(),
                {L"Code issue: trying to remove a non existent element from the container.", true,
                 L"void __cdecl ctl::MultiLayerCtnr<unsigned __int64>::RemoveFromLayer(const unsigned __int64 &) "
                 L"throw(classexceptions::IException)",
                 L"CTL/multilayerctnr", L""});

    container.AddToLayer(core);
    container.RemoveFromLayer(core);
    auto missingCore = CatchRaised([&] { container.RemoveFromLayer(core); });
    ExpectError(missingCore.get(), {L"Code issue: trying to remove a non existent core from the container.", true, L"",
                                    L"CTL/multilayerctnr", L""});
    EXPECT_TRUE(container.IsEmpty());
}

// A pooled type that counts its constructions, destructions and resets.
struct Counted final : ctl::IPoolableObject {
    static inline int constructed = 0;
    static inline int destroyed = 0;
    Counted() { ++constructed; }
    ~Counted() override { ++destroyed; }
    void ResetForReuse() override { value = 0; }
    int value = 0;
};

TEST(FgObjectPool, GrowsByTheFactorAndReusesReleasedObjects) {
    Counted::constructed = Counted::destroyed = 0;
    {
        ctl::ObjectPool<Counted> pool(2, 1.5f);
        Counted* first = pool.AcquireObject();
        pool.AcquireObject();
        EXPECT_EQ(pool.GetRegionCount(), 1u);
        pool.AcquireObject();
        ASSERT_EQ(pool.GetRegionCount(), 2u);
        EXPECT_EQ(pool.GetRegionCapacity(1), 3u);
        for (int i = 0; i < 3; ++i) {
            pool.AcquireObject();
        }
        // 2 + 3 used up: every later region has the same size.
        ASSERT_EQ(pool.GetRegionCount(), 3u);
        EXPECT_EQ(pool.GetRegionCapacity(2), 3u);

        first->value = 42;
        pool.ReleaseObject(first);
        Counted* again = pool.AcquireObject();
        EXPECT_EQ(again, first);
        EXPECT_EQ(again->value, 0);
        EXPECT_EQ(Counted::constructed, 6);
        EXPECT_EQ(Counted::destroyed, 0);
    }
    // Every object ever constructed is destroyed once, with the pool.
    EXPECT_EQ(Counted::destroyed, 6);
}

TEST(FgObjectPool, RegionsHoldAtLeastOneObject) {
    ctl::ObjectPool<Counted> pool(1, 0.25f);
    pool.AcquireObject();
    pool.AcquireObject();
    ASSERT_EQ(pool.GetRegionCount(), 2u);
    EXPECT_EQ(pool.GetRegionCapacity(1), 1u);
}

TEST(FgObjectPool, ARegionThatCannotBeAllocatedRaises) {
    auto raised = CatchRaised([] { ctl::Internal::MemoryPool<Counted> region(UINT64_MAX / 2); });
    ExpectError(raised.get(), {L"Runtime error: Memory allocation failed.", true, L"", L"CTL/ctl_internal", L""});

    ctl::ObjectPool<Counted> pool(UINT64_MAX / 2, 1.0f);
    auto fromPool = CatchRaised([&] { pool.AcquireObject(); });
    ExpectError(fromPool.get(), {L"Runtime error: Memory allocation failed.", true, L"", L"CTL/ctl_internal", L""});
    EXPECT_EQ(pool.GetRegionCount(), 0u);
}

}  // namespace
