// Small building blocks of the garbage collector: a fixed-capacity pool of equal-size blocks and a
// one-shot event.
#ifndef QOX64_UTILS_H
#define QOX64_UTILS_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace utils {

// A pool of equal-size blocks carved out of one malloc'ed region. Blocks are handed out by advancing a
// cursor; returned blocks are reused first, last-in first-out. Its capacity is fixed at construction.
// No locking: one owner thread. Movable, not copyable; a moved-from pool owns nothing.
class MemoryPool {
public:
    // Raises "Memory allocation failed." (CriticalError, details "malloc") when numBlocks x blockSize
    // does not fit in 64 bits or malloc fails.
    MemoryPool(std::uint64_t numBlocks, std::uint64_t blockSize);
    MemoryPool(MemoryPool&& other) noexcept;
    MemoryPool& operator=(MemoryPool&& other) noexcept;
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;
    // Frees the region, whether or not blocks are still handed out.
    ~MemoryPool();

    // The most recently returned block, else the next never-used one, else null.
    void* GetFreeBlock() noexcept;
    // Pushes the block on the returned stack; the address is trusted. Blocks of at least a pointer's
    // size hold the stack's link themselves (constant time, never throws); smaller ones go on a
    // separate stack, which throws std::bad_alloc only when it cannot grow.
    void ReturnBlock(void* block);
    // No block left: every block handed out and none returned.
    bool IsExhausted() const noexcept { return m_nextFree == m_regionEnd && m_returnedCount == 0; }
    // No block handed out: all returned, or none ever handed out.
    bool IsUnused() const noexcept { return m_returnedCount == m_numBlocks || m_nextFree == m_regionStart; }
    void* GetRegionStart() const noexcept { return m_regionStart; }
    std::uint64_t GetNumBlocks() const noexcept { return m_numBlocks; }
    std::uint64_t GetBlockSize() const noexcept { return m_blockSize; }

private:
    unsigned char* m_regionStart = nullptr;
    unsigned char* m_nextFree = nullptr;
    unsigned char* m_regionEnd = nullptr;
    std::uint64_t m_blockSize = 0;
    std::uint64_t m_numBlocks = 0;
    // A vector rather than the double-ended queue of the original design: moving it never allocates,
    // so the pool's move is truly noexcept (a deque's move allocates, and running out of memory there
    // would end the process).
    std::vector<void*> m_returned;
    // The stack of returned blocks linked through their first bytes (blocks of a pointer's size or
    // more), and how many blocks are on either stack.
    void* m_returnedHead = nullptr;
    std::uint64_t m_returnedCount = 0;
};

namespace ThreadSync {

// A one-shot event: once signalled it stays signalled (there is no reset). Signal may be called from
// any thread while another waits.
class Event {
public:
    // Raises "Failed to create an event for thread synchronization." (FatalError) when the platform
    // refuses the mutex or the condition variable.
    Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Sets the flag and wakes every waiter. Takes the event's mutex briefly.
    void Signal();
    // Ends the waits in progress early without setting the flag (they return false). Any thread;
    // takes the event's mutex briefly.
    void Wake();
    // Waits until the event is signalled or `milliseconds` have passed; returns true when signalled,
    // false on timeout. Returns at once when already signalled; 0 never blocks. Blocks the caller.
    bool WaitFor(std::uint32_t milliseconds);

private:
    bool m_signalled = false;
    // Counts the Wake calls; a wait ends when it changes.
    std::uint64_t m_wakeups = 0;
    std::mutex m_mutex;
    std::condition_variable m_condition;
};

}  // namespace ThreadSync

}  // namespace utils

#endif  // QOX64_UTILS_H
