// The collector's message queue, driven directly: a consumer thread runs PerformProcessing over tables
// of its own while test threads send messages about fake blocks (static memory the tables never
// touch). What the queue did is seen through the tables: the blocks freed through counting callbacks,
// the entries left, and the queue's own statistics.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exceptions_internal.h"
#include "gc_internal.h"
#include "gc_test_environment.h"
#include "watchdog.h"

namespace {

using ::testing::StrEq;
using Address = std::uintptr_t;
using gc::MessageKind;
using qox_test::Watchdog;
using namespace std::chrono_literals;

// Fake managed memory: blocks of kBlockSize bytes, kBlockStride apart (a member slot lies in the
// first bytes of its block), and root slots elsewhere.
constexpr std::size_t kMaxBlocks = 32768;
constexpr std::size_t kMaxSlots = 32768;
constexpr std::size_t kBlockStride = 64;
constexpr Address kBlockSize = 32;
alignas(64) unsigned char g_blocks[kMaxBlocks][kBlockStride];
alignas(64) Address g_slots[kMaxSlots];

Address BlockAt(std::size_t index) { return reinterpret_cast<Address>(&g_blocks[index][0]); }
Address MemberOf(std::size_t block) { return BlockAt(block) + sizeof(Address); }
Address SlotAt(std::size_t index) { return reinterpret_cast<Address>(&g_slots[index]); }
std::size_t IndexOf(Address block) { return (block - BlockAt(0)) / kBlockStride; }

// What the free callbacks saw. They run on the consumer thread.
std::atomic<int> g_freeCounts[kMaxBlocks];
std::mutex g_freeMutex;
std::vector<std::size_t> g_freeOrder;
// Runs in each callback (set by a case before its consumer starts), after the count.
std::function<void(Address)> g_onFree;

void CountFree(Address block) {
    g_freeCounts[IndexOf(block)].fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(g_freeMutex);
        g_freeOrder.push_back(IndexOf(block));
    }
    if (g_onFree) {
        g_onFree(block);
    }
}
const auto kCountFree = reinterpret_cast<Address>(&CountFree);

int Freed(std::size_t block) { return g_freeCounts[block].load(std::memory_order_relaxed); }
std::vector<std::size_t> FreeOrder() {
    std::lock_guard<std::mutex> lock(g_freeMutex);
    return g_freeOrder;
}
void ResetFrees() {
    for (auto& count : g_freeCounts) {
        count.store(0, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> lock(g_freeMutex);
    g_freeOrder.clear();
}

// A block with one root pointing at it, as a client's allocation makes it.
void MakeRooted(gc::MessagesQueue& queue, std::size_t block, std::size_t slot, Address callback = kCountFree) {
    queue.Send(MessageKind::kRegisterAddr, BlockAt(block), kBlockSize, callback);
    queue.Send(MessageKind::kRegisterSptr, SlotAt(slot), BlockAt(block), 0);
}
void DropRoot(gc::MessagesQueue& queue, std::size_t slot, std::size_t block) {
    queue.Send(MessageKind::kUnregisterSptr, SlotAt(slot), BlockAt(block), 0);
}

// A queue, its tables and a consumer thread that starts on demand; every case is bounded.
class QueueTest : public ::testing::Test {
protected:
    QueueTest() : m_tables(16, 1.5, 0), m_queue(std::make_unique<gc::MessagesQueue>()) { ResetFrees(); }
    ~QueueTest() override {
        StopAndJoin();
        g_onFree = nullptr;
    }

    void StartConsumer() {
        m_consumer = std::thread([this] { m_queue->PerformProcessing(m_tables); });
    }
    void StopAndJoin() {
        if (m_queue) {
            m_queue->RequestStop();
        }
        if (m_consumer.joinable()) {
            m_consumer.join();
        }
    }
    bool Quiet(std::chrono::milliseconds limit = 10s) {
        return m_queue->WaitUntilQuiet(std::chrono::steady_clock::now() + limit);
    }

    // Declared first: it outlives the consumer, so a join that hangs ends the program.
    Watchdog m_watchdog{std::chrono::seconds(120), "a queue case"};
    gc::MemoryTables m_tables;
    std::unique_ptr<gc::MessagesQueue> m_queue;
    std::thread m_consumer;
};

// One root re-pointed from block to block: each step frees the block before it, and only applied in
// the thread's own order do the old targets the messages name match what the root points at. Enough
// messages for many chunks, so chunks are read, handed back and reused.
TEST_F(QueueTest, AThreadsMessagesAreAppliedInItsOwnOrder) {
    constexpr std::size_t kBlocks = 3000;
    StartConsumer();
    m_queue->Send(MessageKind::kRegisterAddr, BlockAt(0), kBlockSize, kCountFree);
    m_queue->Send(MessageKind::kRegisterSptr, SlotAt(0), BlockAt(0), 0);
    for (std::size_t block = 1; block < kBlocks; ++block) {
        m_queue->Send(MessageKind::kRegisterAddr, BlockAt(block), kBlockSize, kCountFree);
        m_queue->Send(MessageKind::kUpdateReference, SlotAt(0), BlockAt(block - 1), BlockAt(block));
    }
    DropRoot(*m_queue, 0, kBlocks - 1);
    ASSERT_TRUE(Quiet());
    StopAndJoin();

    std::vector<std::size_t> expected(kBlocks);
    for (std::size_t block = 0; block < kBlocks; ++block) {
        expected[block] = block;
    }
    EXPECT_EQ(FreeOrder(), expected);
    EXPECT_EQ(m_queue->GetExecutedCount(), 2 * kBlocks + 1);
    EXPECT_EQ(m_tables.FindSptr(SlotAt(0)), nullptr);
    EXPECT_EQ(m_tables.GetBlockCount(), 0u);
    EXPECT_EQ(m_tables.GetOrphanRemovals(), 0u);
    EXPECT_GT(m_queue->GetCutCount(), 0u);
}

TEST_F(QueueTest, AStopOnAnEmptyQueueReturnsWithoutApplyingAnything) {
    StartConsumer();
    StopAndJoin();
    EXPECT_EQ(m_queue->GetExecutedCount(), 0u);
    EXPECT_TRUE(FreeOrder().empty());
}

TEST_F(QueueTest, EverythingSentBeforeTheStopIsAppliedEvenWhenTheConsumerStartsLate) {
    constexpr std::size_t kBlocks = 50;
    for (std::size_t block = 0; block < kBlocks; ++block) {
        MakeRooted(*m_queue, block, block);
        DropRoot(*m_queue, block, block);
    }
    m_queue->RequestStop();
    StartConsumer();
    StopAndJoin();
    EXPECT_EQ(m_queue->GetExecutedCount(), 3 * kBlocks);
    for (std::size_t block = 0; block < kBlocks; ++block) {
        EXPECT_EQ(Freed(block), 1) << block;
    }
    EXPECT_EQ(m_tables.GetBlockCount(), 0u);
}

// Block 0 holds, in a member slot, the only pointer to block 1. Its callback destroys the object: the
// member's removal goes through the queue from the consumer's own thread, and is applied in a later
// cut of the same drain, which frees block 1.
TEST_F(QueueTest, MessagesSentByAFreeCallbackAreAppliedInALaterCutOfTheSameDrain) {
    std::vector<std::pair<std::size_t, std::uint64_t>> freedInCut;
    gc::MessagesQueue& queue = *m_queue;
    g_onFree = [&](Address block) {
        freedInCut.emplace_back(IndexOf(block), queue.GetCutCount());
        if (IndexOf(block) == 0) {
            queue.Send(MessageKind::kUnregisterSptr, MemberOf(0), BlockAt(1), 0);
        }
    };
    MakeRooted(queue, 0, 0);
    queue.Send(MessageKind::kRegisterAddr, BlockAt(1), kBlockSize, kCountFree);
    queue.Send(MessageKind::kRegisterSptr, MemberOf(0), BlockAt(1), 0);
    DropRoot(queue, 0, 0);
    queue.RequestStop();
    StartConsumer();
    StopAndJoin();

    ASSERT_EQ(freedInCut.size(), 2u);
    EXPECT_EQ(freedInCut[0].first, 0u);
    EXPECT_EQ(freedInCut[1].first, 1u);
    EXPECT_GT(freedInCut[1].second, freedInCut[0].second);
    EXPECT_EQ(queue.GetExecutedCount(), 6u);
    EXPECT_EQ(m_tables.FindSptr(MemberOf(0)), nullptr);
}

// Sent after the consumer returned, by this thread and by one that has ended since: never applied,
// freed with the queue (the leak checker of the sanitizer build sees any chunk left).
TEST_F(QueueTest, LogsNeverAppliedAreFreedWithTheQueue) {
    StartConsumer();
    StopAndJoin();
    const std::size_t before = m_queue->GetLogCount();
    MakeRooted(*m_queue, 0, 0);
    std::thread producer([this] {
        for (std::size_t block = 1; block < 1000; ++block) {
            MakeRooted(*m_queue, block, block);
        }
    });
    producer.join();
    EXPECT_GE(m_queue->GetLogCount(), before + 1);
    m_queue.reset();
    EXPECT_TRUE(FreeOrder().empty());
    // A later queue gives this thread a log of its own again.
    gc::MessagesQueue another;
    another.Send(MessageKind::kNone, 0, 0, 0);
    EXPECT_EQ(another.GetLogCount(), 1u);
}

// A callback that throws: the block counts as freed, the first exception is kept as the collector's
// failure, a later one is released, and every other block is still freed.
void ThrowRuntimeError(Address block) {
    CountFree(block);
    throw std::runtime_error(IndexOf(block) == 0 ? "first failure" : "second failure");
}
void ThrowInt(Address block) {
    CountFree(block);
    throw 7;
}
exceptions::IException* g_thrown = nullptr;
void ThrowFrameworkException(Address block) {
    CountFree(block);
    if (IndexOf(block) == 0) {
        throw g_thrown;
    }
    throw std::runtime_error("second failure");
}

TEST_F(QueueTest, AnExceptionFromAFreeCallbackIsKeptAndProcessingGoesOn) {
    struct Case {
        const char* name;
        void (*callback)(Address);
        const char* expectedWhat;  // null: the framework exception itself is kept
    };
    const Case cases[] = {
        {"standard exception", &ThrowRuntimeError, "first failure"},
        {"anything else", &ThrowInt, "An unexpected exception has been caught."},
        {"framework exception", &ThrowFrameworkException, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetFrees();
        g_thrown = exceptions::CreateException(exceptions::Warning, "from a callback", "test", "test.cpp", 1, nullptr,
                                               nullptr);
        gc::MemoryTables tables(16, 1.5, 0);
        gc::MessagesQueue queue;
        const auto throwing = reinterpret_cast<Address>(c.callback);
        // Blocks 0 and 2 throw, 1 and 3 count: the cut's other candidates are still tested after each
        // failure.
        MakeRooted(queue, 0, 0, throwing);
        MakeRooted(queue, 1, 1);
        MakeRooted(queue, 2, 2, reinterpret_cast<Address>(&ThrowRuntimeError));
        MakeRooted(queue, 3, 3);
        for (std::size_t block = 0; block < 4; ++block) {
            DropRoot(queue, block, block);
        }
        queue.RequestStop();
        std::thread consumer([&] { queue.PerformProcessing(tables); });
        consumer.join();

        for (std::size_t block = 0; block < 4; ++block) {
            EXPECT_EQ(Freed(block), 1) << block;
        }
        EXPECT_EQ(tables.GetBlockCount(), 0u);
        exceptions::IException* kept = queue.TakeFirstFailure();
        ASSERT_NE(kept, nullptr);
        if (c.expectedWhat == nullptr) {
            EXPECT_EQ(kept, g_thrown);
        } else {
            EXPECT_THAT(kept->GetWhat(), StrEq(c.expectedWhat));
            EXPECT_THAT(kept->GetLocation(), StrEq("gc::MessagesQueue::PerformProcessing"));
            EXPECT_THAT(kept->GetSourceFile(), StrEq("gc.cpp"));
            g_thrown->Release();
        }
        kept->Release();
        EXPECT_EQ(queue.TakeFirstFailure(), nullptr);
    }
}

// Thread A registers a block and a root to it and hands the root over to B through an atomic; B
// re-points it away or removes it. B's log is made first, so that in a cut B's messages come before
// A's: removals then arrive before their registrations. Half the blocks A keeps a root of its own
// to: none of those may be freed before A lets go; the others go once B has let go. At the end every
// block is freed exactly once.
TEST_F(QueueTest, AHandOverAcrossThreadsFreesNothingEarlyAndEverythingAtTheEnd) {
    constexpr std::size_t kRounds = 4000;
    StartConsumer();
    std::atomic<std::size_t> handed{0};
    std::atomic<bool> bReady{false};
    std::thread b([&] {
        m_queue->Send(MessageKind::kNone, 0, 0, 0);
        bReady.store(true, std::memory_order_release);
        for (std::size_t round = 1; round <= kRounds; ++round) {
            while (handed.load(std::memory_order_acquire) < round) {
                std::this_thread::yield();
            }
            const std::size_t block = round - 1;
            if (round % 2 == 0) {
                m_queue->Send(MessageKind::kUpdateReference, SlotAt(block), BlockAt(block), 0);
                m_queue->Send(MessageKind::kUnregisterSptr, SlotAt(block), 0, 0);
            } else {
                DropRoot(*m_queue, block, block);
            }
        }
    });
    while (!bReady.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
    std::thread a([&] {
        for (std::size_t round = 1; round <= kRounds; ++round) {
            const std::size_t block = round - 1;
            MakeRooted(*m_queue, block, block);
            if (block % 4 < 2) {
                m_queue->Send(MessageKind::kRegisterSptr, SlotAt(kRounds + block), BlockAt(block), 0);
            }
            handed.store(round, std::memory_order_release);
        }
    });
    a.join();
    b.join();
    ASSERT_TRUE(Quiet());
    std::size_t freedEarly = 0;
    std::size_t notFreed = 0;
    for (std::size_t block = 0; block < kRounds; ++block) {
        if (block % 4 < 2) {
            freedEarly += Freed(block) != 0 ? 1 : 0;
        } else {
            notFreed += Freed(block) != 1 ? 1 : 0;
        }
    }
    EXPECT_EQ(freedEarly, 0u) << "blocks freed while A still held a root to them";
    EXPECT_EQ(notFreed, 0u) << "blocks not freed (exactly once) after B let go of their only root";
    for (std::size_t block = 0; block < kRounds; ++block) {
        if (block % 4 < 2) {
            DropRoot(*m_queue, kRounds + block, block);
        }
    }
    ASSERT_TRUE(Quiet());
    StopAndJoin();
    std::size_t wrong = 0;
    for (std::size_t block = 0; block < kRounds; ++block) {
        wrong += Freed(block) != 1 ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u) << "blocks not freed exactly once at the end";
    EXPECT_EQ(m_tables.GetBlockCount(), 0u);
    EXPECT_EQ(m_tables.GetOrphanRemovals(), 0u);
}

// Many producers, each making, copying, re-pointing and dropping blocks of its own: every message is
// applied and every block freed exactly once; the ended producers' logs are applied and freed.
TEST_F(QueueTest, ManyProducersLoseNothing) {
    constexpr std::size_t kProducers = 8;
    constexpr std::size_t kPerProducer = 2000;
    StartConsumer();
    // This thread's log stays; so may logs of ended threads that have not been freed yet.
    m_queue->Send(MessageKind::kNone, 0, 0, 0);
    std::vector<std::thread> producers;
    for (std::size_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([this, p] {
            // The roots on the producer's own stack.
            Address stackSlots[2 * kPerProducer];
            const auto stackSlot = [&stackSlots](std::size_t n) { return reinterpret_cast<Address>(&stackSlots[n]); };
            for (std::size_t i = 0; i < kPerProducer; ++i) {
                const std::size_t block = p * kPerProducer + i;
                const std::size_t slot = 2 * i;
                m_queue->Send(MessageKind::kRegisterAddr, BlockAt(block), kBlockSize, kCountFree);
                m_queue->Send(MessageKind::kRegisterSptr, stackSlot(slot), BlockAt(block), 0);
                // A copy; the first pointer re-pointed to nothing and gone; the copy moved into its
                // slot, then gone too.
                m_queue->Send(MessageKind::kRegisterSptr, stackSlot(slot + 1), BlockAt(block), 0);
                m_queue->Send(MessageKind::kUpdateReference, stackSlot(slot), BlockAt(block), 0);
                m_queue->Send(MessageKind::kUnregisterSptr, stackSlot(slot), 0, 0);
                m_queue->Send(MessageKind::kMoveSptr, stackSlot(slot + 1), stackSlot(slot), BlockAt(block));
                m_queue->Send(MessageKind::kUnregisterSptr, stackSlot(slot), BlockAt(block), 0);
            }
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    ASSERT_TRUE(Quiet());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (m_queue->GetLogCount() > 1 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(Quiet());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(m_queue->GetLogCount(), 1u) << "logs of ended producers were not freed";
    StopAndJoin();
    EXPECT_EQ(m_queue->GetExecutedCount(), kProducers * kPerProducer * 7 + 1);
    for (std::size_t block = 0; block < kProducers * kPerProducer; ++block) {
        ASSERT_EQ(Freed(block), 1) << "block " << block;
    }
    EXPECT_EQ(m_tables.GetBlockCount(), 0u);
    EXPECT_EQ(m_tables.GetOrphanRemovals(), 0u);
}

// A thread that ends: its log is retired, applied to its end and freed. One that blocks on a
// condition variable holding nothing does not hold up the frees of others, nor its own earlier ones.
TEST_F(QueueTest, AnEndedThreadsLogIsFreedAndABlockedThreadDelaysNoFree) {
    StartConsumer();
    m_queue->Send(MessageKind::kNone, 0, 0, 0);
    ASSERT_TRUE(Quiet());
    const std::size_t logsBefore = m_queue->GetLogCount();

    std::thread ended([this] {
        MakeRooted(*m_queue, 0, 0);
        DropRoot(*m_queue, 0, 0);
    });
    ended.join();
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Freed(0), 1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (m_queue->GetLogCount() > logsBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(m_queue->GetLogCount(), logsBefore) << "the ended thread's log was not freed";

    std::mutex mutex;
    std::condition_variable wakeUp;
    bool go = false;
    bool sent = false;
    std::thread blocked([&] {
        MakeRooted(*m_queue, 1, 1);
        DropRoot(*m_queue, 1, 1);
        MakeRooted(*m_queue, 2, 2);
        std::unique_lock<std::mutex> lock(mutex);
        sent = true;
        wakeUp.notify_all();
        wakeUp.wait(lock, [&] { return go; });
        lock.unlock();
        DropRoot(*m_queue, 2, 2);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        wakeUp.wait(lock, [&] { return sent; });
    }
    MakeRooted(*m_queue, 3, 3);
    DropRoot(*m_queue, 3, 3);
    EXPECT_TRUE(Quiet(5s)) << "a blocked producer held up the frees";
    EXPECT_EQ(Freed(1), 1);
    EXPECT_EQ(Freed(2), 0);
    EXPECT_EQ(Freed(3), 1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    wakeUp.notify_all();
    blocked.join();
    ASSERT_TRUE(Quiet());
    EXPECT_EQ(Freed(2), 1);
}

TEST(QueueWait, WaitUntilQuietGivesUpAtItsDeadlineWithoutAConsumer) {
    Watchdog watchdog(std::chrono::seconds(30));
    gc::MessagesQueue queue;
    queue.Send(MessageKind::kNone, 0, 0, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.WaitUntilQuiet(start + 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// The chunks the consumer has read go back to their log; giving them back to the heap (idle
// give-back, from any thread, or the owner's own) while the owner goes on sending loses nothing.
TEST_F(QueueTest, ChunksGivenBackWhileTheOwnerSendsLoseNothing) {
    constexpr std::size_t kRounds = 20;
    constexpr std::size_t kPerRound = 2 * gc::ThreadLog::kRecordsPerChunk;
    StartConsumer();
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        while (!done.load(std::memory_order_acquire)) {
            m_queue->ReleaseSpares();
            std::this_thread::yield();
        }
    });
    std::thread producer([&] {
        std::size_t block = 0;
        for (std::size_t round = 0; round < kRounds; ++round) {
            for (std::size_t i = 0; i < kPerRound / 3; ++i, ++block) {
                MakeRooted(*m_queue, block, block);
                DropRoot(*m_queue, block, block);
            }
            ASSERT_TRUE(Quiet());
            if (round % 2 == 0) {
                m_queue->LogOfThisThread().ReleaseOwnSpares();
            }
        }
    });
    producer.join();
    done.store(true, std::memory_order_release);
    releaser.join();
    ASSERT_TRUE(Quiet());
    StopAndJoin();
    const std::size_t blocks = kRounds * (kPerRound / 3);
    EXPECT_EQ(m_queue->GetExecutedCount(), 3 * blocks);
    for (std::size_t block = 0; block < blocks; ++block) {
        ASSERT_EQ(Freed(block), 1) << block;
    }
}

// Producers that outrun the consumer are held near the bound, one bound for all of them together:
// what they have sent and the consumer not applied never grows far beyond it, whatever their number,
// and nothing is lost. Each pair of messages costs the consumer an entry made and removed, and the
// producer two plain stores.
TEST(QueueBacklog, ProducersThatOutrunTheConsumerStayNearOneBoundForTheProcess) {
    Watchdog watchdog(std::chrono::seconds(120));
    constexpr std::uint64_t kBound = 4096;
    constexpr std::uint64_t kMessages = 400'000;
    for (std::size_t producers : {1, 4}) {
        SCOPED_TRACE(producers);
        gc::MemoryTables tables(16, 1.5, 0);
        gc::MessagesQueue queue(kBound);
        std::thread consumer([&] { queue.PerformProcessing(tables); });
        std::vector<std::thread> threads;
        for (std::size_t p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                // Smart pointers on the sender's own stack, as most roots are.
                Address stackSlots[1024];
                for (std::uint64_t i = 0; i < kMessages / producers / 2; ++i) {
                    const auto slot = reinterpret_cast<Address>(&stackSlots[i % 1024]);
                    queue.Send(MessageKind::kRegisterSptr, slot, 0, 0);
                    queue.Send(MessageKind::kUnregisterSptr, slot, 0, 0);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        queue.RequestStop();
        consumer.join();
        EXPECT_EQ(queue.GetExecutedCount(), kMessages);
        EXPECT_GT(queue.GetBacklogWaits(), 0u) << "the consumer kept pace: the bound was never reached";
        // The bound, plus a chunk per producer between two checks, with room for waits that ran out
        // of time on a loaded machine (each lets its producer publish a few more chunks).
        EXPECT_LE(queue.GetLargestCheckedBacklog(), 2 * kBound + producers * 4 * gc::ThreadLog::kRecordsPerChunk);
        EXPECT_EQ(tables.GetOrphanRemovals(), 0u);
    }
}

// A free callback that needs a lock a client thread holds: it holds the consumer until that thread
// lets go.
std::mutex* g_lockNeededByCallback = nullptr;
void FreeUnderLock(Address block) {
    std::lock_guard<std::mutex> lock(*g_lockNeededByCallback);
    CountFree(block);
}

// A producer that holds the lock the consumer waits for is not throttled while the consumer cannot
// move: it waits once, sees the consumer sitting in a free callback without progress, and runs on
// (waiting 2 ms at each chunk, 400,000 messages would take over 3 s). Once the lock is gone the
// consumer catches up and loses nothing.
TEST(QueueBacklog, AProducerIsNotThrottledWhileTheConsumerWaitsInAFreeCallbackForItsLock) {
    Watchdog watchdog(std::chrono::seconds(120));
    constexpr std::uint64_t kBound = 1024;
    constexpr std::uint64_t kPairs = 200'000;
    ResetFrees();
    gc::MemoryTables tables(16, 1.5, 0);
    gc::MessagesQueue queue(kBound);
    std::thread consumer([&] { queue.PerformProcessing(tables); });
    std::mutex needed;
    g_lockNeededByCallback = &needed;
    {
        std::lock_guard<std::mutex> lock(needed);
        // A block dropped at once: its callback waits for the lock.
        MakeRooted(queue, 0, 0, reinterpret_cast<Address>(&FreeUnderLock));
        DropRoot(queue, 0, 0);
        // Until the consumer sits in that callback, it keeps pace.
        while (!tables.IsInFreeCallback()) {
            std::this_thread::yield();
        }
        Address stackSlots[1024];
        for (std::uint64_t i = 0; i < kPairs; ++i) {
            const auto slot = reinterpret_cast<Address>(&stackSlots[i % 1024]);
            queue.Send(MessageKind::kRegisterSptr, slot, 0, 0);
            queue.Send(MessageKind::kUnregisterSptr, slot, 0, 0);
        }
    }
    queue.RequestStop();
    consumer.join();
    g_lockNeededByCallback = nullptr;
    EXPECT_EQ(queue.GetExecutedCount(), 3 + 2 * kPairs);
    EXPECT_EQ(Freed(0), 1);
    // One wait finds the consumer stuck. Throttled all along, it would be some 1,500.
    EXPECT_LE(queue.GetBacklogWaits(), 4u);
}

}  // namespace
