// The client's smart pointer and MakeManaged, over the exported operations only.
#include "gc_ptr.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "dll_management.h"
#include "fg_framework_support.h"
#include "fg_test_support.h"
#include "garbage_collection.h"

namespace {

using garbage_collection::MakeManaged;
using garbage_collection::SmartPtr;

struct Counts {
    std::atomic<int> constructed{0};
    std::atomic<int> destroyed{0};
};

// A node with fixed links; its constructor throws when asked to, after its members exist.
struct Linked {
    Linked(Counts& counts, bool fail = false, SmartPtr<Linked> link = nullptr) : m_counts(counts) {
        next = link;
        if (fail) {
            throw std::runtime_error("the constructor failed");
        }
        ++m_counts.constructed;
    }
    ~Linked() { ++m_counts.destroyed; }

    Counts& m_counts;
    SmartPtr<Linked> next;
    std::array<SmartPtr<Linked>, 2> more;
};

class FgSmartPtr : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dll_management::InitializeQOX(m_config.WriteDefault().c_str())); }
    void TearDown() override {
        if (dll_management::IsRuntimeManagerReady()) {
            dll_management::FinalizeQOX();
        }
    }
    fg_test::ConfigDirectory m_config;
};

TEST_F(FgSmartPtr, UnreachableObjectsAreDestroyedCyclesIncluded) {
    Counts counts;
    {
        SmartPtr<Linked> a = MakeManaged<Linked>(counts);
        a->next = MakeManaged<Linked>(counts);
        a->next->next = a;
        a->more[0] = a;
        SmartPtr<Linked> b = a->next;
        a = nullptr;
        garbage_collection::WaitUntilApplied();
        EXPECT_EQ(counts.destroyed.load(), 0) << "still held by b";
        EXPECT_EQ(b->next->next, b);
    }
    garbage_collection::WaitUntilApplied();
    EXPECT_EQ(counts.constructed.load(), 2);
    EXPECT_EQ(counts.destroyed.load(), 2);
}

// The documented way by hand (construct in place after the allocation, FreeMemAddrViaInterface)
// freed a block twice when the constructor threw: the collector destroyed an object never made, and
// the caller's cleanup freed it again. MakeManaged abandons the block instead: no destructor runs for
// it, and what its members already pointed at is freed as any unreachable object.
TEST_F(FgSmartPtr, AConstructorThatThrowsLeavesNothingBehind) {
    Counts counts;
    {
        SmartPtr<Linked> held = MakeManaged<Linked>(counts);
        EXPECT_THROW(MakeManaged<Linked>(counts, true, held), std::runtime_error);
        garbage_collection::WaitUntilApplied();
        EXPECT_EQ(counts.destroyed.load(), 0) << "the half-made object's member let go of held only";
    }
    garbage_collection::WaitUntilApplied();
    EXPECT_EQ(counts.constructed.load(), 1);
    EXPECT_EQ(counts.destroyed.load(), 1);

    // Chained: the failing object's member was the only way to its target.
    EXPECT_THROW(MakeManaged<Linked>(counts, true, MakeManaged<Linked>(counts)), std::runtime_error);
    garbage_collection::WaitUntilApplied();
    EXPECT_EQ(counts.constructed.load(), 2);
    EXPECT_EQ(counts.destroyed.load(), 2);
}

TEST_F(FgSmartPtr, ObjectsCrossThreads) {
    Counts counts;
    SmartPtr<Linked> shared = MakeManaged<Linked>(counts);
    std::thread other([&] {
        ASSERT_FALSE(dll_management::StartUsingQOX());
        {
            SmartPtr<Linked> mine = shared;
            mine->more[1] = MakeManaged<Linked>(counts);
        }
        dll_management::StopUsingQOX();
    });
    other.join();
    shared = nullptr;
    garbage_collection::WaitUntilApplied();
    EXPECT_EQ(counts.destroyed.load(), 2);
}

TEST_F(FgSmartPtr, AThreadThatHasNotStartedTheFrameworkIsRefused) {
    std::thread stranger([] {
        auto raised = fg_test::CatchRaised([] { SmartPtr<Linked> never; });
        fg_test::ExpectError(
            raised.get(), {L"Code issue: the framework is not started on this thread.", true, L"", L"gc_ptr.h", L""});
    });
    stranger.join();
}

}  // namespace
