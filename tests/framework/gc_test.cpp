// The collector service seen through the client's smart pointer, with the framework started on the test
// thread and a collector that sleeps only a few milliseconds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exceptions_internal.h"
#include "frwman.h"
#include "frwman_lifecycle.h"
#include "gc_internal.h"
#include "gc_ptr.h"
#include "gc_test_environment.h"
#include "rtman_internal.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Which objects were destroyed, how often, and on which thread.
struct FreeLog {
    std::mutex mutex;
    std::map<int, int> destroyed;
    std::vector<std::thread::id> threads;

    int Count(int id) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = destroyed.find(id);
        return it == destroyed.end() ? 0 : it->second;
    }
    void Record(int id) {
        std::lock_guard<std::mutex> lock(mutex);
        ++destroyed[id];
        threads.push_back(std::this_thread::get_id());
    }
};

FreeLog* g_log = nullptr;

struct Node {
    explicit Node(int nodeId) : id(nodeId) {}
    ~Node() { g_log->Record(id); }
    int id;
    gc::SmartPtr<Node> left;
    gc::SmartPtr<Node> right;
};

struct Base {
    virtual ~Base() = default;
    virtual int Value() const { return 1; }
};
struct Derived : Base {
    explicit Derived(int nodeId) : id(nodeId) {}
    ~Derived() override { g_log->Record(id); }
    int Value() const override { return 2; }
    int id;
};

struct Refuses {
    explicit Refuses(int nodeId) : member(gc::MakeManaged<Node>(nodeId)) { throw std::runtime_error("no"); }
    gc::SmartPtr<Node> member;
};

bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log = &m_log;
        ASSERT_FALSE(frwman::StartUsingQOX());
    }
    void TearDown() override {
        frwman::StopUsingQOX();
        g_log = nullptr;
    }

    // Everything sent before this call has been applied once it returns: the collector applies
    // messages in order, and a fresh object dropped now is freed only after them.
    void Fence() {
        const int id = --m_nextFenceId;
        gc::MakeManaged<Node>(id);
        ASSERT_TRUE(WaitUntil([&] { return m_log.Count(id) == 1; }));
    }

    FreeLog m_log;
    int m_nextFenceId = 0;
};

TEST_F(CollectorTest, FreesAnObjectOnTheCollectorThreadOnceItsLastPointerGoes) {
    {
        gc::SmartPtr<Node> first = gc::MakeManaged<Node>(1);
        gc::SmartPtr<Node> copy = first;
        EXPECT_EQ(copy->id, 1);
        first.Reset();
        Fence();
        EXPECT_EQ(m_log.Count(1), 0) << "freed while a copy still points at it";
    }
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(1) == 1; }));
    std::lock_guard<std::mutex> lock(m_log.mutex);
    EXPECT_NE(m_log.threads.front(), std::this_thread::get_id());
}

TEST_F(CollectorTest, RepointingFreesTheOldTargetAndRepointingToTheSameOneChangesNothing) {
    gc::SmartPtr<Node> pointer = gc::MakeManaged<Node>(1);
    gc::SmartPtr<Node> same = pointer;
    pointer = same;
    Fence();
    EXPECT_EQ(m_log.Count(1), 0);
    same = nullptr;
    pointer = gc::MakeManaged<Node>(2);
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(1) == 1; }));
    Fence();
    EXPECT_EQ(m_log.Count(2), 0);
}

TEST_F(CollectorTest, FreesCyclesAndSelfReferencesButKeepsWhatARootStillReaches) {
    gc::SmartPtr<Node> kept;
    {
        // 1 <-> 2, 3 -> 3, and a chain 4 -> 5 -> 6 -> 4 that stays reachable from kept.
        gc::SmartPtr<Node> one = gc::MakeManaged<Node>(1);
        gc::SmartPtr<Node> two = gc::MakeManaged<Node>(2);
        one->left = two;
        two->left = one;
        gc::SmartPtr<Node> three = gc::MakeManaged<Node>(3);
        three->left = three;
        three->right = three;
        gc::SmartPtr<Node> four = gc::MakeManaged<Node>(4);
        four->left = gc::MakeManaged<Node>(5);
        four->left->left = gc::MakeManaged<Node>(6);
        four->left->left->left = four;
        kept = four->left;
    }
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(1) == 1 && m_log.Count(2) == 1 && m_log.Count(3) == 1; }));
    Fence();
    for (int id : {4, 5, 6}) {
        EXPECT_EQ(m_log.Count(id), 0) << id;
    }
    EXPECT_EQ(kept->left->left->id, 4);
    kept.Reset();
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(4) == 1 && m_log.Count(5) == 1 && m_log.Count(6) == 1; }));
    Fence();
    for (int id = 1; id <= 6; ++id) {
        EXPECT_EQ(m_log.Count(id), 1) << id;
    }
}

TEST_F(CollectorTest, AMoveLeavesTheSourceNullAndLetsGoOfTheTargetAtOnce) {
    gc::SmartPtr<Node> source = gc::MakeManaged<Node>(1);
    {
        gc::SmartPtr<Node> moved = std::move(source);
        EXPECT_FALSE(source);
        EXPECT_TRUE(source == nullptr);
        EXPECT_EQ(moved->id, 1);
        Fence();
        EXPECT_EQ(m_log.Count(1), 0) << "freed while the moved-to pointer holds it";
    }
    // The moved-from source lives on, null: it keeps nothing alive.
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(1) == 1; }));

    // Move assignment: the old target of the destination goes, the new one stays.
    gc::SmartPtr<Node> destination = gc::MakeManaged<Node>(2);
    source = gc::MakeManaged<Node>(3);
    destination = std::move(source);
    EXPECT_FALSE(source);
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(2) == 1; }));
    Fence();
    EXPECT_EQ(m_log.Count(3), 0);
    EXPECT_EQ(destination->id, 3);

    // Self-move and moving a null change nothing.
    destination = std::move(destination);
    gc::SmartPtr<Node> empty;
    gc::SmartPtr<Node> fromEmpty = std::move(empty);
    EXPECT_FALSE(fromEmpty);
    Fence();
    EXPECT_EQ(m_log.Count(3), 0);
    EXPECT_EQ(destination->id, 3);

    // A moved-from pointer given a target again holds it; into a base pointer too.
    source = destination;
    gc::SmartPtr<Base> base = gc::MakeManaged<Derived>(4);
    gc::SmartPtr<Base> other = std::move(base);
    base = std::move(other);
    destination.Reset();
    Fence();
    EXPECT_EQ(m_log.Count(3), 0);
    EXPECT_EQ(m_log.Count(4), 0);
    source.Reset();
    base.Reset();
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(3) == 1 && m_log.Count(4) == 1; }));
}

TEST_F(CollectorTest, AMovedFromMemberGivenATargetAgainStillLiesInsideItsObject) {
    {
        // 5 <-> 6, where 6's link moves from left to right and then is set again: both links must
        // count as inside 6 (not as roots), so that the cycle is collected.
        gc::SmartPtr<Node> five = gc::MakeManaged<Node>(5);
        gc::SmartPtr<Node> six = gc::MakeManaged<Node>(6);
        five->left = six;
        six->left = five;
        six->right = std::move(six->left);
        six->left = five;
        EXPECT_EQ(six->right->id, 5);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(5) == 1 && m_log.Count(6) == 1; }));
}

// Asks WaitUntilCollected from inside a free callback, on the collector thread.
std::atomic<int> g_waitOnCollectorThread{-1};
struct WaitsWhenFreed {
    ~WaitsWhenFreed() { g_waitOnCollectorThread.store(gc::WaitUntilCollected(10'000) ? 1 : 0); }
};

TEST_F(CollectorTest, WaitUntilCollectedReturnsOnceEveryDroppedObjectIsFreedDownToTheLastLevel) {
    gc::SmartPtr<Node> kept = gc::MakeManaged<Node>(1000);
    {
        // A chain of 200 (freed one level per pass through the queue), a full binary tree of 63 and a
        // ring of 3, all dropped; a node reachable from kept stays.
        gc::SmartPtr<Node> chain = gc::MakeManaged<Node>(1);
        gc::SmartPtr<Node> last = chain;
        for (int id = 2; id <= 200; ++id) {
            last->left = gc::MakeManaged<Node>(id);
            last = last->left;
        }
        last->right = kept;
        std::vector<gc::SmartPtr<Node>> level{gc::MakeManaged<Node>(300)};
        int nextId = 301;
        for (int depth = 1; depth < 6; ++depth) {
            std::vector<gc::SmartPtr<Node>> below;
            for (gc::SmartPtr<Node>& node : level) {
                node->left = gc::MakeManaged<Node>(nextId++);
                node->right = gc::MakeManaged<Node>(nextId++);
                below.push_back(node->left);
                below.push_back(node->right);
            }
            level = std::move(below);
        }
        gc::SmartPtr<Node> ring = gc::MakeManaged<Node>(400);
        ring->left = gc::MakeManaged<Node>(401);
        ring->left->left = gc::MakeManaged<Node>(402);
        ring->left->left->left = ring;
    }
    ASSERT_TRUE(gc::WaitUntilCollected(20'000));
    // No waiting here: everything must be freed already.
    for (int id = 1; id <= 200; ++id) {
        ASSERT_EQ(m_log.Count(id), 1) << id;
    }
    for (int id = 300; id < 363; ++id) {
        ASSERT_EQ(m_log.Count(id), 1) << id;
    }
    for (int id = 400; id <= 402; ++id) {
        ASSERT_EQ(m_log.Count(id), 1) << id;
    }
    EXPECT_EQ(m_log.Count(1000), 0);
    // Nothing dropped: it returns as well.
    EXPECT_TRUE(gc::WaitUntilCollected(20'000));
    EXPECT_EQ(m_log.Count(1000), 0);
}

// A client thread that blocks (here on a condition, while it holds a pointer) delays no free: what
// others drop is freed while it waits, and what it holds stays. A thread that ends has had its
// registrations applied: the object it made and handed over lives on with its new owner.
TEST_F(CollectorTest, ABlockedThreadDelaysNoFreeAndAnEndedThreadsRegistrationsStay) {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    std::thread blocked([&] {
        ASSERT_FALSE(frwman::StartUsingQOX());
        {
            gc::SmartPtr<Node> held = gc::MakeManaged<Node>(1);
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            changed.notify_all();
            // Bounded, so that a fault fails the test instead of hanging it.
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
        }
        frwman::StopUsingQOX();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return holding; }));
    }
    gc::SmartPtr<Node> handedOver;
    std::thread ended([&] {
        ASSERT_FALSE(frwman::StartUsingQOX());
        gc::SmartPtr<Node> made = gc::MakeManaged<Node>(2);
        made->left = gc::MakeManaged<Node>(3);
        handedOver = made;  // joined below: the hand-over happens before this thread ends
        gc::MakeManaged<Node>(4);
        frwman::StopUsingQOX();
    });
    ended.join();
    {
        gc::SmartPtr<Node> dropped = gc::MakeManaged<Node>(5);
        dropped->left = gc::MakeManaged<Node>(6);
    }
    const bool collected = gc::WaitUntilCollected(20'000);
    EXPECT_TRUE(collected);
    EXPECT_EQ(m_log.Count(4), 1);
    EXPECT_EQ(m_log.Count(5), 1);
    EXPECT_EQ(m_log.Count(6), 1);
    EXPECT_EQ(m_log.Count(1), 0) << "freed while the blocked thread holds it";
    EXPECT_EQ(m_log.Count(2), 0) << "freed though handed over before its thread ended";
    EXPECT_EQ(m_log.Count(3), 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    blocked.join();
    handedOver.Reset();
    ASSERT_TRUE(gc::WaitUntilCollected(20'000));
    for (int id = 1; id <= 3; ++id) {
        EXPECT_EQ(m_log.Count(id), 1) << id;
    }
}

TEST_F(CollectorTest, WaitUntilCollectedRefusesTheCollectorThreadAndThreadsThatHaveNotStarted) {
    gc::MakeManaged<WaitsWhenFreed>();
    ASSERT_TRUE(gc::WaitUntilCollected(20'000));
    EXPECT_EQ(g_waitOnCollectorThread.load(), 0) << "on the collector thread it must refuse, not wait for itself";
    bool elsewhere = true;
    std::thread notStarted([&] { elsewhere = gc::WaitUntilCollected(20'000); });
    notStarted.join();
    EXPECT_FALSE(elsewhere);
}

// What MakeManaged returns, passed on every way (moved into null members that the collector does not
// know yet, into a container, copied, reset, re-pointed, destroyed), keeps the object while it points
// at it and frees it when it goes.
TEST_F(CollectorTest, ANewObjectsFirstPointerKeepsItWhereverItGoesAndFreesItWhenItGoes) {
    gc::SmartPtr<Node> destroyed = gc::MakeManaged<Node>(1);
    gc::SmartPtr<Node> reset = gc::MakeManaged<Node>(2);
    gc::SmartPtr<Node> repointed = gc::MakeManaged<Node>(3);
    gc::SmartPtr<Node> copied = gc::MakeManaged<Node>(4);
    gc::SmartPtr<Node> copy = copied;
    std::vector<gc::SmartPtr<Node>> moved;
    moved.push_back(gc::MakeManaged<Node>(5));
    gc::SmartPtr<Node> kept = gc::MakeManaged<Node>(6);
    kept->left = gc::MakeManaged<Node>(7);
    Fence();
    for (int id = 1; id <= 7; ++id) {
        EXPECT_EQ(m_log.Count(id), 0) << id;
    }
    { gc::SmartPtr<Node> gone = std::move(destroyed); }
    reset.Reset();
    repointed = kept;
    copied.Reset();
    ASSERT_TRUE(gc::WaitUntilCollected(20'000));
    for (int id : {1, 2, 3}) {
        EXPECT_EQ(m_log.Count(id), 1) << id;
    }
    for (int id : {4, 5, 6, 7}) {
        EXPECT_EQ(m_log.Count(id), 0) << id;
    }
    copy.Reset();
    moved.clear();
    kept.Reset();
    repointed.Reset();
    ASSERT_TRUE(gc::WaitUntilCollected(20'000));
    for (int id = 1; id <= 7; ++id) {
        EXPECT_EQ(m_log.Count(id), 1) << id;
    }
}

// The collector must know every pointer that points somewhere: an object reachable only through a
// new object's first pointer survives the loss of another reference (a pointer kept from it hid the
// edge, and the object was freed while reachable).
TEST_F(CollectorTest, AnObjectReachableThroughANewObjectsFirstPointerSurvivesTheLossOfACopy) {
    gc::SmartPtr<Node> root = gc::MakeManaged<Node>(1);
    root->left = gc::MakeManaged<Node>(2);
    { gc::SmartPtr<Node> copy = root->left; }
    ASSERT_TRUE(gc::WaitUntilCollected(20'000));
    EXPECT_EQ(m_log.Count(2), 0);
    EXPECT_EQ(m_log.Count(1), 0);
    EXPECT_EQ(root->left->id, 2);
}

// A parent whose constructor takes the only pointers to its children and moves them into its
// members, then lets the collector run before the construction ends (a busy collector does the same
// at any moment): the children are reachable through the parent alone, so the parent must already
// be reached by the pointer MakeManaged returns, or the collector frees parent and children while
// the parent is being built.
struct Adopts {
    Adopts(int nodeId, gc::SmartPtr<Node> l, gc::SmartPtr<Node> r) : left(std::move(l)), right(std::move(r)) {
        collectedDuringConstruction = gc::WaitUntilCollected(20'000);
        childrenFreedDuringConstruction = g_log->Count(nodeId + 1) + g_log->Count(nodeId + 2);
    }
    gc::SmartPtr<Node> left;
    gc::SmartPtr<Node> right;
    bool collectedDuringConstruction = false;
    int childrenFreedDuringConstruction = -1;
};

TEST_F(CollectorTest, ChildrenMovedIntoANewObjectSurviveACollectionDuringItsConstruction) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int id = 10 * round;
        gc::SmartPtr<Adopts> parent =
            gc::MakeManaged<Adopts>(id, gc::MakeManaged<Node>(id + 1), gc::MakeManaged<Node>(id + 2));
        EXPECT_TRUE(parent->collectedDuringConstruction);
        EXPECT_EQ(parent->childrenFreedDuringConstruction, 0);
        ASSERT_TRUE(gc::WaitUntilCollected(20'000));
        EXPECT_EQ(m_log.Count(id + 1), 0);
        EXPECT_EQ(parent->left->id, id + 1);
        EXPECT_EQ(parent->right->id, id + 2);
    }
}

// A member that the collector does not know (moved from before) and that is then given a new object
// registers as lying in its object, so that a cycle closed through it is still collected.
TEST_F(CollectorTest, AMemberFirstGivenATargetLaterCountsAsInsideItsObject) {
    {
        gc::SmartPtr<Node> first = gc::MakeManaged<Node>(1);
        first->right = gc::MakeManaged<Node>(9);
        gc::SmartPtr<Node> taken = std::move(first->right);
        first->right = gc::MakeManaged<Node>(2);
        gc::SmartPtr<Node> second = first->right;
        second->left = first;
    }
    ASSERT_TRUE(gc::WaitUntilCollected(20'000));
    for (int id : {1, 2, 9}) {
        EXPECT_EQ(m_log.Count(id), 1) << id;
    }
}

// Threads copying one new object's pointer at the same time: each copy keeps it, and it is freed
// once, after the last copy.
TEST_F(CollectorTest, ThreadsCopyingANewObjectsPointerAtOnceKeepItUntilTheLastCopyGoes) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        const int id = 100 + round;
        auto* shared = new const gc::SmartPtr<Node>(gc::MakeManaged<Node>(id));
        std::atomic<int> ready{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                if (frwman::StartUsingQOX()) {
                    failures.fetch_add(1);
                    return;
                }
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                gc::SmartPtr<Node> copy = *shared;
                if (copy->id != id) {
                    failures.fetch_add(1);
                }
                frwman::StopUsingQOX();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(failures.load(), 0);
        ASSERT_TRUE(gc::WaitUntilCollected(20'000));
        ASSERT_EQ(m_log.Count(id), 0) << "freed while the shared pointer holds it";
        delete shared;
        ASSERT_TRUE(gc::WaitUntilCollected(20'000));
        ASSERT_EQ(m_log.Count(id), 1);
    }
}

TEST_F(CollectorTest, APointerToABaseDestroysTheObjectAsBuilt) {
    {
        gc::SmartPtr<Base> base = gc::MakeManaged<Derived>(7);
        EXPECT_EQ(base->Value(), 2);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(7) == 1; }));
}

TEST_F(CollectorTest, AConstructorThatThrowsLeavesNoObjectBehind) {
    EXPECT_THROW(gc::MakeManaged<Refuses>(8), std::runtime_error);
    // The member built before the throw is freed; the block of the object that never existed is given
    // back without a destructor call (the leak checker sees the rest).
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(8) == 1; }));
    Fence();
}

// The collector survives free callbacks that throw: it keeps the first exception, frees later blocks, and
// the last stop shows that exception.
int g_throwingCalls = 0;
void ThrowFirst(std::uintptr_t address) {
    ++g_throwingCalls;
    ::operator delete(reinterpret_cast<void*>(address));
    throw std::runtime_error("first callback failure");
}
void ThrowSecond(std::uintptr_t address) {
    ++g_throwingCalls;
    ::operator delete(reinterpret_cast<void*>(address));
    throw std::runtime_error("second callback failure");
}

void RegisterAndDrop(gc::FreeCallback callback) {
    gc::IGarbageCollector* collector = gc::GetGCInstance();
    void* block = ::operator new(16);
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    std::uintptr_t root = 0;
    const auto rootAddress = reinterpret_cast<std::uintptr_t>(&root);
    collector->RegisterAddress(address, 16, callback);
    collector->RegisterSptr(rootAddress, address);
    collector->UnregisterSptr(rootAddress);
}

TEST_F(CollectorTest, AThrowingFreeCallbackIsKeptShownAtTheLastStopAndCollectionGoesOn) {
    RegisterAndDrop(&ThrowFirst);
    RegisterAndDrop(&ThrowSecond);
    gc::MakeManaged<Node>(1);
    ASSERT_TRUE(WaitUntil([&] { return m_log.Count(1) == 1; }));
    EXPECT_EQ(g_throwingCalls, 2);
    EXPECT_TRUE(gc::GarbageCollector::GetExistingInstance()->HasCollectorThread());

    ::testing::internal::CaptureStderr();
    frwman::StopUsingQOX();
    const std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(shown, HasSubstr("first callback failure"));
    EXPECT_THAT(shown, HasSubstr("gc::MessagesQueue::PerformProcessing"));
    EXPECT_THAT(shown, Not(HasSubstr("second callback failure")));
    EXPECT_EQ(gc::GarbageCollector::GetExistingInstance(), nullptr);
    EXPECT_EQ(rtman::RuntimeManager::GetExistingInstance(), nullptr) << "the collector thread stayed registered";
    ASSERT_FALSE(frwman::StartUsingQOX());  // for TearDown
}

// A free callback that records an error instead of throwing leaves it pending on the collector thread;
// the last stop shows it after the thread has ended, and the thread does not stay registered.
void RecordingCallback(std::uintptr_t address) {
    ::operator delete(reinterpret_cast<void*>(address));
    rtman::GetRuntimeManagerInstance()->RecordException(exceptions::CreateException(
        exceptions::Error, "recorded by a callback", "test::RecordingCallback", "gc_test.cpp", 1, nullptr, nullptr));
}

TEST_F(CollectorTest, AnErrorRecordedByAFreeCallbackIsShownByTheLastStop) {
    RegisterAndDrop(&RecordingCallback);
    Fence();
    ::testing::internal::CaptureStderr();
    frwman::StopUsingQOX();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("recorded by a callback"));
    EXPECT_EQ(rtman::RuntimeManager::GetExistingInstance(), nullptr);
    ASSERT_FALSE(frwman::StartUsingQOX());
}

TEST_F(CollectorTest, TheLastStopAppliesEverythingQueuedAndForgetsWhatIsStillReachable) {
    gc::MakeManaged<Node>(1);  // dropped at once; may still be queued when the stop comes
    auto* stillReachable = new gc::SmartPtr<Node>(gc::MakeManaged<Node>(2));
    frwman::StopUsingQOX();
    EXPECT_EQ(m_log.Count(1), 1);
    EXPECT_EQ(m_log.Count(2), 0);
    EXPECT_EQ(gc::GarbageCollector::GetExistingInstance(), nullptr);
    // The smart pointer outlived its collector, which the contract forbids using: its memory and the
    // forgotten object's are given back by hand, without destructors (they would talk to a collector).
    Node* forgotten = stillReachable->Get();
    ::operator delete(static_cast<void*>(stillReachable));
    ::operator delete(static_cast<void*>(forgotten));

    ASSERT_FALSE(frwman::StartUsingQOX());
    gc::IGarbageCollector* fresh = gc::GetGCInstance();
    EXPECT_EQ(static_cast<gc::GarbageCollector*>(fresh)->GetUserCount(), 1);
}

// A destructor that makes sure the framework is started around its work, as framework helpers do.
struct StartsTheFramework {
    explicit StartsTheFramework(int nodeId) : id(nodeId) {}
    ~StartsTheFramework() {
        bool startedHere = false;
        frwman::ScopedFrameworkUse use(startedHere);
        const bool failed = frwman::StartUsingQOX();
        frwman::StopUsingQOX();
        if (!use.Failed() && !failed && !startedHere && frwman::IsqoxReady() && gc::IsCollectorThread()) {
            g_log->Record(id);
        }
    }
    int id;
};

// On the collector thread, start and stop do nothing: the thread counts as started. Otherwise the
// last stop, which joins that thread under the creation mutex, would wait for ever on a destructor
// that waits for the mutex, and the thread's registration would be undone twice.
TEST(CollectorInstance, TheCollectorThreadCountsAsStartedSoTheLastStopNeverWaitsForItself) {
    FreeLog log;
    g_log = &log;
    ASSERT_FALSE(frwman::StartUsingQOX());
    gc::MakeManaged<StartsTheFramework>(1);  // freed either now or by the drain of the last stop
    gc::MakeManaged<StartsTheFramework>(2);
    frwman::StopUsingQOX();
    EXPECT_EQ(log.Count(1), 1);
    EXPECT_EQ(log.Count(2), 1);
    EXPECT_EQ(gc::GarbageCollector::GetExistingInstance(), nullptr);
    EXPECT_EQ(rtman::RuntimeManager::GetExistingInstance(), nullptr) << "a registration was left or undone twice";
    g_log = nullptr;
}

// After the last stop a smart pointer has no collector to talk to: making an object raises,
// constructing a null pointer and destroying one do nothing, and none of them creates a collector.
TEST(CollectorInstance, SmartPointersAfterTheLastStopRaiseAndCreateNoCollector) {
    ASSERT_FALSE(frwman::StartUsingQOX());
    auto* outliving = new gc::SmartPtr<Node>();
    frwman::StopUsingQOX();
    ASSERT_EQ(gc::GarbageCollector::GetExistingInstance(), nullptr);

    delete outliving;
    EXPECT_EQ(gc::GarbageCollector::GetExistingInstance(), nullptr);
    {
        gc::SmartPtr<Node> late;
        gc::SmartPtr<Node> lateCopy = late;
        EXPECT_FALSE(lateCopy);
        EXPECT_EQ(gc::GarbageCollector::GetExistingInstance(), nullptr);
        try {
            late = gc::MakeManaged<Node>(3);
            ADD_FAILURE() << "no exception";
        } catch (exceptions::IException* e) {
            EXPECT_EQ(e->GetPriority(), exceptions::FatalError);
            EXPECT_STREQ(e->GetWhat(), "No garbage collector is running.");
            EXPECT_STREQ(e->GetLocation(), "gc::GetRunningGCInstance");
            e->Release();
        }
    }
    EXPECT_EQ(gc::GarbageCollector::GetExistingInstance(), nullptr);
}

TEST(CollectorInstance, IsOneCollectorWhoseUsersKeepItAlive) {
    FreeLog log;
    g_log = &log;
    ASSERT_FALSE(frwman::StartUsingQOX());
    gc::IGarbageCollector* first = gc::GetGCInstance();
    EXPECT_EQ(gc::GetGCInstance(), first);
    auto* collector = static_cast<gc::GarbageCollector*>(first);
    EXPECT_TRUE(collector->HasCollectorThread());

    std::thread other([&] {
        ASSERT_FALSE(frwman::StartUsingQOX());
        EXPECT_EQ(gc::GetGCInstance(), first);
        EXPECT_EQ(collector->GetUserCount(), 2);
        frwman::StopUsingQOX();
    });
    other.join();
    EXPECT_EQ(gc::GarbageCollector::GetExistingInstance(), first) << "the first of two stops shut it down";
    EXPECT_EQ(collector->GetUserCount(), 1);
    frwman::StopUsingQOX();
    EXPECT_EQ(gc::GarbageCollector::GetExistingInstance(), nullptr);
    g_log = nullptr;
}

}  // namespace
