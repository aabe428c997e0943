#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <thread>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "gc_internal.h"
#include "rtman_internal.h"

namespace gc {

namespace {

constexpr char kSourceFile[] = "gc.cpp";
using Site = exceptions::SiteIn<kSourceFile>;

// Writes an exception to the error log of the collector thread's runtime manager. Never throws.
void LogOnThisThread(exceptions::IException* exception) noexcept {
    if (rtman::RuntimeManager* manager = rtman::RuntimeManager::GetExistingInstance()) {
        try {
            manager->LogException(exception);
        } catch (...) {
        }
    }
}

// The configured sleep between two passes, narrowed to what the event accepts.
std::uint32_t GetSleepTimeout() {
    const std::int64_t configured = frwman::Configurations::GetInstance().gc.gcSleepTimeoutMilisecs;
    if (configured <= 0) {
        return 0;
    }
    if (configured > std::numeric_limits<std::uint32_t>::max()) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(configured);
}

}  // namespace

// The exception that the collector keeps for an exception caught on its thread. Must be called
// inside a catch block. Framework exceptions are taken as they are (the raise helper has logged them
// already); anything else becomes a new one, which is logged here. Null only when even that
// exception cannot be made.
exceptions::IException* TakeCaughtException(const exceptions::SourceSite& site) noexcept {
    try {
        try {
            throw;
        } catch (exceptions::IException* caught) {
            return caught;
        } catch (const std::exception& caught) {
            exceptions::IException* made = exceptions::CreateException(exceptions::Error, caught.what(), site.location,
                                                                       site.file, site.line, nullptr, nullptr);
            LogOnThisThread(made);
            return made;
        } catch (...) {
            exceptions::IException* made =
                exceptions::CreateException(exceptions::Error, "An unexpected exception has been caught.",
                                            site.location, site.file, site.line, nullptr, nullptr);
            LogOnThisThread(made);
            return made;
        }
    } catch (...) {
        return nullptr;
    }
}

namespace {

// Calls `apply` with the message as its final class when the record says which of the four
// registrations it holds (so that Execute is called directly), else as an IMessage.
template <class F>
[[gnu::always_inline]] inline void WithKind(MessageKind kind, IMessage* message, F&& apply) {
    switch (kind) {
        case MessageKind::kRegisterAddr:
            apply(static_cast<RegisterAddrMsg*>(message));
            return;
        case MessageKind::kRegisterSptr:
            apply(static_cast<RegisterSptrMsg*>(message));
            return;
        case MessageKind::kUpdateReference:
            apply(static_cast<UpdateReferenceMsg*>(message));
            return;
        case MessageKind::kUnregisterSptr:
            apply(static_cast<UnregisterSptrMsg*>(message));
            return;
        case MessageKind::kOther:
            break;
    }
    apply(message);
}

}  // namespace

void CollectWaiter::Finish(bool collected) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_finished) {
        m_finished = true;
        m_collected = collected;
        m_condition.notify_all();
    }
}

bool CollectWaiter::WaitUntil(std::chrono::steady_clock::time_point deadline, MessagesQueue& queue) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_finished) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        lock.unlock();
        queue.Wake();
        lock.lock();
        m_condition.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(1)));
    }
    return m_collected;
}

void CollectMarkMsg::Execute(MemoryTables& tables) {
    const std::uint64_t freed = tables.GetFreedCount();
    if (m_freedBefore != kFirst && freed == m_freedBefore) {
        m_waiter->Finish(true);
        std::exchange(m_waiter, nullptr)->Unref();
        return;
    }
    // The successor takes the reference over. If it cannot be queued (memory), this marker's
    // destructor ends the wait as a failure.
    try {
        m_queue->Emplace<CollectMarkMsg>(m_waiter, m_queue, freed);
        m_waiter = nullptr;
    } catch (...) {
    }
}

MessagesQueue::MessagesQueue(std::uint64_t backlogBound) : m_backlogBound(backlogBound) {
    QOX_TRACE_CALL(kSourceFile, "gc::MessagesQueue::MessagesQueue");
    Node* stub = ::new (::operator new(sizeof(Node))) Node;
    tail = stub;
    // release: a producer that takes the stub from head sees it constructed.
    head.store(stub, std::memory_order_release);
}

MessagesQueue::~MessagesQueue() {
    // The consumer has ended (joined) and no producer is left, so plain traversal is safe; whatever was
    // never executed is dropped without being applied.
    Node* node = tail;
    while (node != nullptr) {
        Node* next = node->next.load(std::memory_order_acquire);
        DestroyMessage(node);
        DestroyNode(node);
        node = next;
    }
    if (m_firstFailure != nullptr) {
        m_firstFailure->Release();
    }
}

void MessagesQueue::Push(IMessage* message) {
    void* raw = nullptr;
    try {
        raw = ::operator new(sizeof(Node));
    } catch (...) {
        delete message;
        throw;
    }
    Node* node = ::new (raw) Node;
    // Relaxed: the node is not yet shared; Link publishes it.
    node->message.store(message, std::memory_order_relaxed);
    Link(node);
}

// A producer that finds the process's backlog beyond the bound gives the consumer time: it wakes it (it
// may be asleep for its whole timeout) and yields, then sleeps in short steps, until the backlog is
// under the bound again, the time limit has passed, or the consumer has executed nothing for a while.
// It never waits without a limit, and it stops throttling while the consumer makes no progress: a
// free callback may be blocked on a lock that this very thread holds, and waiting could only slow the
// thread that has to let go of it. The collector thread never waits for itself.
void MessagesQueue::CheckBacklog() noexcept {
    // Relaxed: a count for a heuristic; nothing is published through it.
    const std::uint64_t pushed =
        m_checkedPushes.fetch_add(SlotCache::kCheckInterval, std::memory_order_relaxed) + SlotCache::kCheckInterval;
    if (IsCollectorThread()) {
        return;
    }
    const std::uint64_t backlog = Backlog(pushed);
    if (backlog > m_largestChecked.load(std::memory_order_relaxed)) {
        m_largestChecked.store(backlog, std::memory_order_relaxed);  // a statistic; races only lose a maximum
    }
    if (backlog <= m_backlogBound) {
        return;
    }
    std::uint64_t progress = m_executed.load(std::memory_order_relaxed);
    if (progress == m_stalledAt.load(std::memory_order_relaxed)) {
        return;  // still stalled where a producer last found it
    }
    m_backlogWaits.fetch_add(1, std::memory_order_relaxed);
    Wake();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::microseconds(kMaxBacklogWaitMicroseconds);
    auto lastProgress = start;
    for (int round = 0; Backlog(m_checkedPushes.load(std::memory_order_relaxed)) > m_backlogBound; ++round) {
        if (round < 16) {
            std::this_thread::yield();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return;
        }
        const std::uint64_t executed = m_executed.load(std::memory_order_relaxed);
        if (executed != progress) {
            progress = executed;
            lastProgress = now;
        } else if (now - lastProgress >= std::chrono::microseconds(kNoProgressMicroseconds)) {
            // Acquire pairs with the consumer's release: the tables are constructed. They outlive
            // every producer's push (the collector's thread ends and is joined before they go).
            const MemoryTables* tables = m_consumerTables.load(std::memory_order_acquire);
            if (tables != nullptr && tables->IsInFreeCallback()) {
                m_stalledAt.store(executed, std::memory_order_relaxed);
                return;
            }
        }
        Wake();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void MessagesQueue::DestroyMessage(Node* node) noexcept {
    IMessage* message = node->message.load(std::memory_order_relaxed);
    if (message == nullptr) {
        return;
    }
    node->message.store(nullptr, std::memory_order_relaxed);
    if (node->embedded) {
        // The four registrations hold only numbers: nothing to destroy, and no virtual call for it.
        if (node->kind == MessageKind::kOther) {
            message->~IMessage();
        }
    } else {
        delete message;
    }
}

void MessagesQueue::DestroyNode(Node* node) noexcept {
    SlotCache* owner = node->owner;
    node->~Node();
    if (owner != nullptr) {
        m_returns.Add(owner, node);
    } else {
        ::operator delete(node);
    }
}

void MessagesQueue::KeepFailure(exceptions::IException* failure) noexcept {
    if (failure == nullptr) {
        return;
    }
    if (m_firstFailure == nullptr) {
        m_firstFailure = failure;
    } else {
        failure->Release();  // already in the error log; the first one is what the last Release shows
    }
}

void MessagesQueue::PerformProcessing(MemoryTables& tables) {
    QOX_TRACE_CALL(kSourceFile, "gc::MessagesQueue::PerformProcessing");
    m_consumerTables.store(&tables, std::memory_order_release);
    bool stop = false;
    std::size_t burst = 0;
    // A scout runs a few nodes ahead of tail and asks for each node's line before it is needed: the
    // nodes were written on other cores, and walking the list one miss at a time would leave the
    // collector waiting on each. Two cursors follow it, each at a distance, once the lines they read
    // have had time to arrive: the first asks for the smart pointer's slot and the block-index bucket
    // of the new target, the second for the target's record that bucket leads to (dependent misses of
    // a large heap, which would otherwise come one after the other inside each message). Only this
    // thread moves them; none passes the last linked node.
    struct Cursor {
        Node* node;
        std::size_t ahead;  // nodes ahead of tail
    };
    constexpr std::size_t kLookAhead = 12;
    constexpr std::size_t kStageLag = 4;
    Cursor scout{tail, 0};
    Cursor first{tail, 0};
    Cursor second{tail, 0};
    // Relaxed: only the consumer touches a published node's message field; a node ahead of tail
    // still holds its message. Acquire on next, as in step 3: a cursor reads a node only after the
    // scout has passed it.
    const auto advance = [](Cursor& cursor) {
        cursor.node = cursor.node->next.load(std::memory_order_acquire);
        ++cursor.ahead;
        return cursor.node->message.load(std::memory_order_relaxed);
    };
    for (;;) {
        // 1. The end of the process: whatever is left stays unapplied. Relaxed: a late view only
        //    costs one more message.
        if (m_abandon.load(std::memory_order_relaxed)) {
            break;
        }
        for (int step = 0; step < 2 && scout.ahead < kLookAhead; ++step) {
            Node* further = scout.node->next.load(std::memory_order_acquire);
            if (further == nullptr) {
                break;
            }
            __builtin_prefetch(further, 0, 3);
            scout.node = further;
            ++scout.ahead;
        }
        if (first.ahead + kStageLag < scout.ahead) {
            if (IMessage* message = advance(first)) {
                WithKind(first.node->kind, message, [&tables](auto* typed) {
                    if constexpr (requires { typed->PrefetchFirst(tables); }) {
                        typed->PrefetchFirst(tables);
                    }
                });
            }
        }
        if (second.ahead + kStageLag < first.ahead) {
            if (IMessage* message = advance(second)) {
                WithKind(second.node->kind, message, [&tables](auto* typed) {
                    if constexpr (requires { typed->PrefetchSecond(tables); }) {
                        typed->PrefetchSecond(tables);
                    }
                });
            }
        }
        // 2. Execute the current node's message, once. Relaxed: after publication only this thread
        //    touches a node's message field.
        Node* node = tail;
        if (IMessage* message = node->message.load(std::memory_order_relaxed)) {
            try {
                WithKind(node->kind, message, [&tables](auto* typed) { typed->Execute(tables); });
            } catch (...) {
                // An execution that throws (a free callback, memory in the tables) must not end the
                // collector thread: later blocks would never be freed. The tables are consistent after
                // a throwing message, so processing goes on.
                KeepFailure(TakeCaughtException(Site("gc::MessagesQueue::PerformProcessing")));
            }
            DestroyMessage(node);
            // Relaxed, single writer: a statistic for benchmarks and diagnostics.
            m_executed.store(m_executed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            // The backlog figure: how many messages were applied back to back. Relaxed: a statistic,
            // written by this thread only.
            if (++burst > m_largestBurst.load(std::memory_order_relaxed)) {
                m_largestBurst.store(burst, std::memory_order_relaxed);
            }
        }
        // 3. Move to the next linked node; a consumed node is never revisited. Acquire pairs with the
        //    producer's release store in Link.
        if (Node* next = node->next.load(std::memory_order_acquire)) {
            tail = next;
            for (Cursor* cursor : {&scout, &first, &second}) {
                if (cursor->ahead > 0) {
                    --cursor->ahead;
                } else {
                    cursor->node = next;
                }
            }
            DestroyNode(node);
            continue;
        }
        // 4. The queue is empty. Records executed so far go back to their threads now rather than
        //    wait through the sleep.
        burst = 0;
        m_returns.Flush();
        if (stop) {
            break;
        }
        // 5. Housekeeping, then sleep; the stop request ends the sleep early. New messages never wake
        //    the thread: producers signal nothing.
        std::uint32_t timeout = 0;
        try {
            tables.Shrink();
            m_idleGiveBack.AfterEmptyPass(tables, m_executed.load(std::memory_order_relaxed));
            timeout = GetSleepTimeout();
        } catch (...) {
            KeepFailure(TakeCaughtException(Site("gc::MessagesQueue::PerformProcessing")));
        }
        stop = event.WaitFor(timeout);
    }
    // 6. The node tail stops on stays until the destructor, so that a late producer's store into it
    //    never lands in freed memory.
    m_consumerTables.store(nullptr, std::memory_order_release);
}

}  // namespace gc
