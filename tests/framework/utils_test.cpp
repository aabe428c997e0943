// utils::MemoryPool and utils::ThreadSync::Event.
#include "utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include "exceptions.h"

// The refused-malloc case asks for 4 EiB; under the sanitizers that must come back as null, as it
// does from the system allocator, rather than end the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// Each sanitizer's runtime calls the hook of its own name at start-up, so the option is given once
// per sanitizer; a build without them calls neither.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

unsigned char* AsBytes(void* p) { return static_cast<unsigned char*>(p); }

// Blocks are handed out in address order with no header or padding between them: three blocks of
// 24 bytes lie at offsets 0, 24 and 48.
TEST(MemoryPool, HandsOutEveryBlockOnceThenNothing) {
    utils::MemoryPool pool(3, 24);
    unsigned char* start = AsBytes(pool.GetRegionStart());
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(pool.IsUnused());
    EXPECT_FALSE(pool.IsExhausted());

    EXPECT_EQ(AsBytes(pool.GetFreeBlock()), start);
    EXPECT_FALSE(pool.IsUnused());
    EXPECT_EQ(AsBytes(pool.GetFreeBlock()), start + 24);
    EXPECT_EQ(AsBytes(pool.GetFreeBlock()), start + 48);
    EXPECT_TRUE(pool.IsExhausted());
    // Asking an exhausted pool yields null rather than an exception, and leaves its state as it
    // was.
    EXPECT_EQ(pool.GetFreeBlock(), nullptr);
    EXPECT_TRUE(pool.IsExhausted());
}

TEST(MemoryPool, ReusesReturnedBlocksLastInFirstOut) {
    utils::MemoryPool pool(4, 16);
    void* a = pool.GetFreeBlock();
    void* b = pool.GetFreeBlock();
    void* c = pool.GetFreeBlock();
    // Returned in the order a, c while b stays out, so last in, first out gives c and then a. The
    // next request takes the fourth block, at 3 * 16 = 48.
    pool.ReturnBlock(a);
    pool.ReturnBlock(c);
    EXPECT_EQ(pool.GetFreeBlock(), c);
    EXPECT_EQ(pool.GetFreeBlock(), a);
    // Only then the block never handed out.
    EXPECT_EQ(AsBytes(pool.GetFreeBlock()), AsBytes(pool.GetRegionStart()) + 48);
    EXPECT_TRUE(pool.IsExhausted());
    // One returned block ends the exhaustion, but the other three are still out, so the pool is
    // not unused.
    pool.ReturnBlock(b);
    EXPECT_FALSE(pool.IsExhausted());
    EXPECT_FALSE(pool.IsUnused());
}

TEST(MemoryPool, IsUnusedOnceEveryBlockIsBack) {
    utils::MemoryPool pool(2, 8);
    void* a = pool.GetFreeBlock();
    void* b = pool.GetFreeBlock();
    pool.ReturnBlock(b);
    EXPECT_FALSE(pool.IsUnused());
    pool.ReturnBlock(a);
    EXPECT_TRUE(pool.IsUnused());
}

TEST(MemoryPool, MoveTransfersTheRegionAndTheReturnedBlocks) {
    utils::MemoryPool source(2, 32);
    void* region = source.GetRegionStart();
    void* a = source.GetFreeBlock();
    // Leaves a returned block for the move to carry over. A target that lost it but kept the rest
    // would hand out the second block, at region + 32, instead of a.
    source.ReturnBlock(a);

    utils::MemoryPool target(std::move(source));
    EXPECT_EQ(source.GetRegionStart(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_EQ(source.GetFreeBlock(), nullptr);
    EXPECT_EQ(target.GetRegionStart(), region);
    EXPECT_EQ(target.GetFreeBlock(), a);

    // This pool already owns a region, so the assignment has to replace one rather than fill an
    // empty pool.
    utils::MemoryPool assigned(1, 8);
    assigned = std::move(target);
    EXPECT_EQ(assigned.GetRegionStart(), region);
    EXPECT_EQ(target.GetRegionStart(), nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST(MemoryPool, ImpossibleRegionRaisesCriticalError) {
    // The first product is (2^63 - 1) * 3, which would wrap to 2^63 - 3; the second, 2^62, fits 64
    // bits, so there the refusal has to come from malloc itself.
    const struct {
        const char* name;
        std::uint64_t numBlocks;
        std::uint64_t blockSize;
    } cases[] = {
        {"product overflows 64 bits", std::numeric_limits<std::uint64_t>::max() / 2, 3},
        {"malloc refuses", std::uint64_t{1} << 62, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            utils::MemoryPool pool(c.numBlocks, c.blockSize);
            ADD_FAILURE() << "no exception";
        } catch (exceptions::IException* e) {
            EXPECT_EQ(e->GetPriority(), exceptions::CriticalError);
            EXPECT_STREQ(e->GetWhat(), "Memory allocation failed.");
            EXPECT_STREQ(e->GetLocation(), "utils::MemoryPool::MemoryPool");
            EXPECT_STREQ(e->GetSourceFile(), "utils.cpp");
            EXPECT_STREQ(e->GetDetails(), "malloc");
            // The exception arrives as a pointer, so the handler gives it up itself, and only
            // after the last getter has been read.
            e->Release();
        }
    }
}

TEST(Event, WaitReportsTheFlagWithoutBlockingWhenItCan) {
    utils::ThreadSync::Event event;
    // A timeout of 0 only polls the flag.
    EXPECT_FALSE(event.WaitFor(0));
    EXPECT_FALSE(event.WaitFor(5));
    event.Signal();
    // Signalled earlier: true at once, however long the timeout; there is no reset.
    EXPECT_TRUE(event.WaitFor(std::numeric_limits<std::uint32_t>::max()));
    // A successful wait does not consume the signal, and signalling again changes nothing.
    EXPECT_TRUE(event.WaitFor(0));
    event.Signal();
    EXPECT_TRUE(event.WaitFor(0));
}

TEST(Event, TimeoutExpiresWhenNobodySignals) {
    utils::ThreadSync::Event event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.WaitFor(30));
    // Only a lower bound is checked, since a busy machine may wake the thread late. The steady
    // clock is immune to changes of the wall-clock time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(Event, SignalFromAnotherThreadEndsEveryPendingWait) {
    utils::ThreadSync::Event event;
    bool results[3] = {false, false, false};
    {
        // The jthread destructors join at the end of this block, so the results are read only
        // after the waiters have finished. Each waiter writes its own element, which needs no
        // lock.
        std::jthread waiters[3];
        for (int i = 0; i < 3; ++i) {
            // An hour: only the signal can end these waits before the test times out.
            waiters[i] = std::jthread([&event, &results, i] { results[i] = event.WaitFor(3'600'000); });
        }
        // Gives the waiters time to block. One that starts later finds the flag already set and
        // still returns true, so the outcome does not hang on this delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        event.Signal();
    }
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_TRUE(results[2]);
}

}  // namespace
