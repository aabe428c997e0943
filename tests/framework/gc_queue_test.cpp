// The collector's message queue, driven directly: a consumer thread runs PerformProcessing over tables of
// its own while test threads push counting messages.
#include <algorithm>
#include <atomic>
#include <chrono>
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

namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;

// What the counting messages saw: the order of executions and how many were destroyed.
struct Journal {
    std::mutex mutex;
    std::vector<std::uint64_t> executed;  // (producer << 32) | sequence
    std::atomic<int> destroyed{0};

    std::vector<std::uint64_t> Executed() {
        std::lock_guard<std::mutex> lock(mutex);
        return executed;
    }
};

std::uint64_t Tag(std::uint32_t producer, std::uint32_t sequence) { return (std::uint64_t{producer} << 32) | sequence; }

class CountingMsg : public gc::IMessage {
public:
    CountingMsg(Journal& journal, std::uint64_t tag) : m_journal(journal), m_tag(tag) {}
    ~CountingMsg() override { m_journal.destroyed.fetch_add(1); }
    void Execute(gc::MemoryTables&) override {
        std::lock_guard<std::mutex> lock(m_journal.mutex);
        m_journal.executed.push_back(m_tag);
    }

protected:
    Journal& m_journal;

private:
    std::uint64_t m_tag;
};

// Pushes further messages from inside its execution, as a free callback's smart pointers do.
class FanOutMsg : public CountingMsg {
public:
    FanOutMsg(Journal& journal, gc::MessagesQueue& queue, std::uint64_t tag, int children)
        : CountingMsg(journal, tag), m_queue(queue), m_children(children) {}
    void Execute(gc::MemoryTables& tables) override {
        CountingMsg::Execute(tables);
        for (int child = 1; child <= m_children; ++child) {
            m_queue.Emplace<CountingMsg>(m_journal, Tag(9, static_cast<std::uint32_t>(child)));
        }
    }

private:
    gc::MessagesQueue& m_queue;
    int m_children;
};

template <class E>
class ThrowingMsg : public CountingMsg {
public:
    ThrowingMsg(Journal& journal, std::uint64_t tag, E error) : CountingMsg(journal, tag), m_error(error) {}
    void Execute(gc::MemoryTables& tables) override {
        CountingMsg::Execute(tables);
        throw m_error;
    }

private:
    E m_error;
};

// A queue, its tables and a consumer thread that starts on demand.
class QueueTest : public ::testing::Test {
protected:
    QueueTest() : m_tables(16, 1.5, 0), m_queue(std::make_unique<gc::MessagesQueue>()) {}
    ~QueueTest() override { StopAndJoin(); }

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

    Journal m_journal;
    gc::MemoryTables m_tables;
    std::unique_ptr<gc::MessagesQueue> m_queue;
    std::thread m_consumer;
};

TEST_F(QueueTest, DeliversOneThreadsMessagesInPushOrderBothWaysOfPushing) {
    StartConsumer();
    for (std::uint32_t i = 0; i < 1000; ++i) {
        if (i % 2 == 0) {
            m_queue->Emplace<CountingMsg>(m_journal, Tag(0, i));
        } else {
            m_queue->Push(new CountingMsg(m_journal, Tag(0, i)));
        }
    }
    StopAndJoin();
    std::vector<std::uint64_t> executed = m_journal.Executed();
    ASSERT_EQ(executed.size(), 1000u);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(executed[i], Tag(0, i)) << "at " << i;
    }
    EXPECT_EQ(m_journal.destroyed.load(), 1000);
}

TEST_F(QueueTest, StopOnAnEmptyQueueReturnsWithoutExecuting) {
    StartConsumer();
    StopAndJoin();
    EXPECT_TRUE(m_journal.Executed().empty());
}

TEST_F(QueueTest, DrainsEverythingPushedBeforeTheStopEvenWhenTheConsumerStartsLate) {
    for (std::uint32_t i = 0; i < 50; ++i) {
        m_queue->Emplace<CountingMsg>(m_journal, Tag(0, i));
    }
    m_queue->RequestStop();
    StartConsumer();
    StopAndJoin();
    EXPECT_EQ(m_journal.Executed().size(), 50u);
    EXPECT_EQ(m_journal.destroyed.load(), 50);
}

TEST_F(QueueTest, MessagesPushedByAnExecutionRunInTheSameDrainAfterThoseAheadOfThem) {
    m_queue->Push(new FanOutMsg(m_journal, *m_queue, Tag(0, 0), 3));
    m_queue->Emplace<CountingMsg>(m_journal, Tag(0, 1));
    m_queue->RequestStop();
    StartConsumer();
    StopAndJoin();
    EXPECT_THAT(m_journal.Executed(), ElementsAre(Tag(0, 0), Tag(0, 1), Tag(9, 1), Tag(9, 2), Tag(9, 3)));
}

TEST_F(QueueTest, MessagesNeverExecutedAreFreedWithTheQueue) {
    StartConsumer();
    StopAndJoin();
    // Pushed after the loop returned: never executed, but not leaked either.
    m_queue->Emplace<CountingMsg>(m_journal, Tag(0, 0));
    m_queue->Push(new CountingMsg(m_journal, Tag(0, 1)));
    m_queue.reset();
    EXPECT_TRUE(m_journal.Executed().empty());
    EXPECT_EQ(m_journal.destroyed.load(), 2);
}

TEST_F(QueueTest, AnExecutionThatThrowsIsKeptAndProcessingGoesOn) {
    struct Case {
        const char* name;
        std::function<void(Journal&, gc::MessagesQueue&)> pushFailing;
        const char* expectedWhat;
    };
    const std::vector<Case> cases = {
        {"standard exception",
         [](Journal& journal, gc::MessagesQueue& queue) {
             queue.Push(new ThrowingMsg<std::runtime_error>(journal, Tag(0, 0), std::runtime_error("first failure")));
         },
         "first failure"},
        {"anything else",
         [](Journal& journal, gc::MessagesQueue& queue) { queue.Push(new ThrowingMsg<int>(journal, Tag(0, 0), 7)); },
         "An unexpected exception has been caught."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        gc::MessagesQueue queue;
        c.pushFailing(journal, queue);
        queue.Push(new ThrowingMsg<std::runtime_error>(journal, Tag(0, 1), std::runtime_error("second failure")));
        queue.Emplace<CountingMsg>(journal, Tag(0, 2));
        queue.RequestStop();
        std::thread consumer([&] { queue.PerformProcessing(m_tables); });
        consumer.join();

        EXPECT_THAT(journal.Executed(), ElementsAre(Tag(0, 0), Tag(0, 1), Tag(0, 2)));
        exceptions::IException* kept = queue.TakeFirstFailure();
        ASSERT_NE(kept, nullptr);
        EXPECT_THAT(kept->GetWhat(), StrEq(c.expectedWhat));
        EXPECT_THAT(kept->GetLocation(), StrEq("gc::MessagesQueue::PerformProcessing"));
        EXPECT_THAT(kept->GetSourceFile(), StrEq("gc.cpp"));
        kept->Release();
        EXPECT_EQ(queue.TakeFirstFailure(), nullptr);
    }
}

TEST_F(QueueTest, AFrameworkExceptionLeavingAnExecutionIsKeptAsItIs) {
    exceptions::IException* thrown =
        exceptions::CreateException(exceptions::Warning, "from a callback", "test", "test.cpp", 1, nullptr, nullptr);
    m_queue->Push(new ThrowingMsg<exceptions::IException*>(m_journal, Tag(0, 0), thrown));
    m_queue->Emplace<CountingMsg>(m_journal, Tag(0, 1));
    m_queue->RequestStop();
    StartConsumer();
    StopAndJoin();
    EXPECT_EQ(m_journal.Executed().size(), 2u);
    EXPECT_EQ(m_queue->TakeFirstFailure(), thrown);
    thrown->Release();
}

// The property the collector relies on: a message pushed after another one became visible to the pushing
// thread is executed after it, whichever threads pushed them. Producer A pushes and then publishes a
// ticket; producer B pushes only once it has seen the ticket.
TEST_F(QueueTest, KeepsCausalOrderAcrossProducers) {
    StartConsumer();
    constexpr std::uint32_t kRounds = 2000;
    std::atomic<std::uint32_t> ticket{0};
    std::thread a([&] {
        for (std::uint32_t i = 1; i <= kRounds; ++i) {
            m_queue->Emplace<CountingMsg>(m_journal, Tag(1, i));
            ticket.store(i, std::memory_order_release);
        }
    });
    std::thread b([&] {
        for (std::uint32_t i = 1; i <= kRounds; ++i) {
            while (ticket.load(std::memory_order_acquire) < i) {
                std::this_thread::yield();
            }
            m_queue->Emplace<CountingMsg>(m_journal, Tag(2, i));
        }
    });
    a.join();
    b.join();
    StopAndJoin();

    std::vector<std::uint64_t> executed = m_journal.Executed();
    ASSERT_EQ(executed.size(), 2 * kRounds);
    std::uint32_t lastOfA = 0;
    std::uint32_t lastOfB = 0;
    for (std::uint64_t tag : executed) {
        const auto producer = static_cast<std::uint32_t>(tag >> 32);
        const auto sequence = static_cast<std::uint32_t>(tag);
        if (producer == 1) {
            ASSERT_EQ(sequence, lastOfA + 1);
            lastOfA = sequence;
        } else {
            ASSERT_EQ(sequence, lastOfB + 1);
            ASSERT_LE(sequence, lastOfA) << "B's message overtook the A message it was caused by";
            lastOfB = sequence;
        }
    }
}

TEST_F(QueueTest, ManyProducersLoseNothingAndKeepEachProducersOrder) {
    StartConsumer();
    constexpr std::uint32_t kProducers = 8;
    constexpr std::uint32_t kPerProducer = 5000;
    std::vector<std::thread> producers;
    for (std::uint32_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([this, p] {
            for (std::uint32_t i = 1; i <= kPerProducer; ++i) {
                m_queue->Emplace<CountingMsg>(m_journal, Tag(p, i));
            }
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    StopAndJoin();
    std::vector<std::uint32_t> last(kProducers, 0);
    std::vector<std::uint64_t> executed = m_journal.Executed();
    ASSERT_EQ(executed.size(), kProducers * kPerProducer);
    for (std::uint64_t tag : executed) {
        const auto producer = static_cast<std::uint32_t>(tag >> 32);
        ASSERT_EQ(static_cast<std::uint32_t>(tag), last[producer] + 1);
        last[producer] = static_cast<std::uint32_t>(tag);
    }
    EXPECT_EQ(m_journal.destroyed.load(), static_cast<int>(kProducers * kPerProducer));
    EXPECT_GE(m_queue->GetLargestBurst(), 1u);
}

}  // namespace

namespace {

// Records come from the pushing thread's cache and go back to it; a thread that ends leaves its cache
// for the next thread, and records still coming back to it are not lost (the leak checker sees any).
TEST_F(QueueTest, RecordsOfThreadsThatEndedAreStillGivenBackAndTheirCachesReused) {
    StartConsumer();
    // Threads of earlier tests in this process may have left idle caches: a new thread takes one of
    // those, or makes the first, and gives it back when it ends.
    const std::size_t idleBefore = gc::SlotCache::CountIdleCaches();
    const std::size_t idleAfter = std::max<std::size_t>(idleBefore, 1);
    for (int generation = 0; generation < 3; ++generation) {
        std::thread producer([this, generation] {
            for (std::uint32_t i = 0; i < 300; ++i) {
                m_queue->Emplace<CountingMsg>(m_journal, Tag(static_cast<std::uint32_t>(generation), i));
            }
        });
        producer.join();
        EXPECT_GE(gc::SlotCache::CountIdleCaches(), idleAfter) << "the ended thread kept its cache";
        EXPECT_LE(gc::SlotCache::CountIdleCaches(), idleAfter) << "a new thread did not reuse an idle cache";
    }
    StopAndJoin();
    EXPECT_EQ(m_journal.Executed().size(), 900u);
    EXPECT_EQ(m_journal.destroyed.load(), 900);
    EXPECT_EQ(gc::SlotCache::CountIdleRecords(), 0u) << "an ended thread's cache kept records";
}

// A message that takes the consumer a while, so that a producer pushing flat out outruns it.
class SlowMsg : public gc::IMessage {
public:
    explicit SlowMsg(std::atomic<std::uint64_t>& executed) : m_executed(executed) {}
    void Execute(gc::MemoryTables&) override {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
        while (std::chrono::steady_clock::now() < until) {
        }
        m_executed.fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint64_t>& m_executed;
};

// Producers that outrun the consumer are held near the bound, one bound for all of them together:
// what they have queued and the consumer not executed never grows far beyond it, whatever their
// number, and nothing is lost.
TEST(QueueBacklog, ProducersThatOutrunTheConsumerStayNearOneBoundForTheProcess) {
    constexpr std::uint64_t kBound = 2048;
    constexpr std::uint64_t kPushes = 100'000;
    for (int producers : {1, 4}) {
        SCOPED_TRACE(producers);
        gc::MemoryTables tables(16, 1.5, 0);
        gc::MessagesQueue queue(kBound);
        std::thread consumer([&] { queue.PerformProcessing(tables); });
        std::atomic<std::uint64_t> executed{0};
        std::vector<std::thread> threads;
        for (int producer = 0; producer < producers; ++producer) {
            threads.emplace_back([&] {
                for (std::uint64_t i = 0; i < kPushes / static_cast<std::uint64_t>(producers); ++i) {
                    queue.Emplace<SlowMsg>(executed);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        queue.RequestStop();
        consumer.join();
        EXPECT_EQ(executed.load(), kPushes);
        EXPECT_GT(queue.GetBacklogWaits(), 0u) << "the consumer kept pace: the bound was never reached";
        // The bound, plus what each producer pushes between two checks and what the consumer holds
        // before giving records back, with room for waits that ran out of time on a loaded machine
        // (each lets its producer push one more check interval).
        EXPECT_LE(queue.GetLargestCheckedBacklog(),
                  2 * kBound + static_cast<std::uint64_t>(producers) * 4 * gc::SlotCache::kCheckInterval);
    }
}

// A free callback that needs a lock a client thread holds: it holds the consumer until that thread
// lets go.
std::mutex* g_lockNeededByCallback = nullptr;
void FreeUnderLock(std::uintptr_t address) {
    std::lock_guard<std::mutex> lock(*g_lockNeededByCallback);
    ::operator delete(reinterpret_cast<void*>(address));
}

class CountOnlyMsg : public gc::IMessage {
public:
    explicit CountOnlyMsg(std::atomic<std::uint64_t>& executed) : m_executed(executed) {}
    void Execute(gc::MemoryTables&) override { m_executed.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t>& m_executed;
};

// A producer that holds the lock the consumer waits for is not throttled while the consumer cannot
// move: it waits once, sees no progress, and runs on (waiting 2 ms every 128 pushes, 400,000 pushes
// took over 5 s). Once the lock is gone the consumer catches up and loses nothing.
TEST(QueueBacklog, AProducerIsNotThrottledWhileTheConsumerMakesNoProgress) {
    constexpr std::uint64_t kBound = 1024;
    constexpr std::uint64_t kPushes = 400'000;
    gc::MemoryTables tables(16, 1.5, 0);
    gc::MessagesQueue queue(kBound);
    std::thread consumer([&] { queue.PerformProcessing(tables); });
    std::atomic<std::uint64_t> executed{0};
    std::mutex needed;
    g_lockNeededByCallback = &needed;
    {
        std::lock_guard<std::mutex> lock(needed);
        // A block dropped at once: its callback waits for the lock.
        void* block = ::operator new(16);
        const auto address = reinterpret_cast<std::uintptr_t>(block);
        std::uintptr_t root = 0;
        const auto rootAddress = reinterpret_cast<std::uintptr_t>(&root);
        queue.Emplace<gc::RegisterAddrMsg>(address, 16, &FreeUnderLock);
        queue.Emplace<gc::RegisterSptrMsg>(rootAddress, address);
        queue.Emplace<gc::UnregisterSptrMsg>(rootAddress);
        for (std::uint64_t i = 0; i < kPushes; ++i) {
            queue.Emplace<CountOnlyMsg>(executed);
        }
    }
    queue.RequestStop();
    consumer.join();
    EXPECT_EQ(executed.load(), kPushes);
    // One wait finds the consumer stuck; a few more may come from the consumer's progress before it
    // reached the lock. Throttled all along, it would be some 3,000.
    EXPECT_LE(queue.GetBacklogWaits(), 8u);
}

}  // namespace

namespace {

// A push from a thread that is already ending (here from a thread-local destructor that runs after the
// thread gave its cache back) takes its record from the heap and is executed like any other.
struct PushAtThreadExit {
    gc::MessagesQueue* queue = nullptr;
    Journal* journal = nullptr;
    ~PushAtThreadExit() {
        if (queue != nullptr) {
            queue->Emplace<CountingMsg>(*journal, Tag(7, 2));
        }
    }
};
thread_local PushAtThreadExit t_pushAtThreadExit;

TEST_F(QueueTest, APushFromAnEndingThreadIsStillExecuted) {
    StartConsumer();
    std::thread producer([this] {
        t_pushAtThreadExit.journal = &m_journal;  // constructed before the thread's cache is
        t_pushAtThreadExit.queue = m_queue.get();
        m_queue->Emplace<CountingMsg>(m_journal, Tag(7, 1));
    });
    producer.join();
    StopAndJoin();
    EXPECT_THAT(m_journal.Executed(), ElementsAre(Tag(7, 1), Tag(7, 2)));
    EXPECT_EQ(m_journal.destroyed.load(), 2);
}

}  // namespace
