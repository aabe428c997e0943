/*
 * Hands out fixed-size blocks from one allocated region and lets threads wait for a latched
 * signal. The pool carves fresh blocks off the region in order and reuses returned ones first,
 * chaining them through their own bytes when a pointer fits and keeping them in a separate
 * container otherwise. It takes no lock, so callers sharing a pool must serialise its use. The
 * event guards its flag and wake counter with one mutex, and its waiters sleep on one condition
 * variable.
 */
#include "utils.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "exceptions_internal.h"
#include "rtman_internal.h"
#include "width.h"

namespace utils {

namespace {
constexpr char kSourceFile[] = "utils.cpp";
using Site = exceptions::SiteIn<kSourceFile>;
}  // namespace

MemoryPool::MemoryPool(std::uint64_t numBlocks, std::uint64_t blockSize)
    : m_blockSize(blockSize), m_numBlocks(numBlocks) {
    QOX_TRACE_CALL(kSourceFile, "utils::MemoryPool::MemoryPool");
    // Dividing avoids the wrap that the product could suffer: with 2^31-byte blocks the quotient
    // is 2^33 - 1, so 2^33 blocks are refused.
    const bool overflows = blockSize != 0 && numBlocks > std::numeric_limits<std::uint64_t>::max() / blockSize;
    const std::uint64_t bytes = numBlocks * blockSize;
    const bool fits = !overflows && width::FitsSize(bytes);
    if (fits) {
        // Blocks of whole cache lines start on a line, so that none straddles two.
        m_regionStart = static_cast<unsigned char*>(blockSize != 0 && blockSize % 64 == 0
                                                        ? std::aligned_alloc(64, static_cast<std::size_t>(bytes))
                                                        : std::malloc(static_cast<std::size_t>(bytes)));
    }
    // malloc(0) may return null without failing; a pool of no blocks then simply owns nothing.
    if (!fits || (m_regionStart == nullptr && bytes != 0)) {
        // Nothing needs freeing first: either no allocation was attempted or it returned null.
        exceptions::RaiseException(exceptions::CriticalError, "Memory allocation failed.",
                                   Site("utils::MemoryPool::MemoryPool"), "malloc");
    }
    m_nextFree = m_regionStart;
    m_regionEnd = m_regionStart + bytes;
}

MemoryPool::MemoryPool(MemoryPool&& other) noexcept
    : m_regionStart(std::exchange(other.m_regionStart, nullptr)),
      m_nextFree(std::exchange(other.m_nextFree, nullptr)),
      m_regionEnd(std::exchange(other.m_regionEnd, nullptr)),
      m_blockSize(other.m_blockSize),
      m_numBlocks(other.m_numBlocks),
      m_returned(std::move(other.m_returned)),
      m_returnedHead(std::exchange(other.m_returnedHead, nullptr)),
      m_returnedCount(std::exchange(other.m_returnedCount, 0)) {}

// Frees this pool's region before taking the other's, so blocks still held from the old region
// become invalid.
MemoryPool& MemoryPool::operator=(MemoryPool&& other) noexcept {
    if (this != &other) {
        std::free(m_regionStart);
        m_regionStart = std::exchange(other.m_regionStart, nullptr);
        m_nextFree = std::exchange(other.m_nextFree, nullptr);
        m_regionEnd = std::exchange(other.m_regionEnd, nullptr);
        m_blockSize = other.m_blockSize;
        m_numBlocks = other.m_numBlocks;
        m_returned = std::move(other.m_returned);
        m_returnedHead = std::exchange(other.m_returnedHead, nullptr);
        m_returnedCount = std::exchange(other.m_returnedCount, 0);
    }
    return *this;
}

MemoryPool::~MemoryPool() { std::free(m_regionStart); }

// Newest returned block first, then an untouched one, else null. Three 16-byte blocks come out at
// offsets 0, 16 and 32; then m_nextFree equals m_regionEnd.
void* MemoryPool::GetFreeBlock() noexcept {
    if (m_returnedHead != nullptr) {
        void* block = m_returnedHead;
        // The block's first bytes hold the next returned block, so they must be read before the
        // caller can overwrite them.
        std::memcpy(&m_returnedHead, block, sizeof(void*));
        --m_returnedCount;
        return block;
    }
    if (!m_returned.empty()) {
        void* block = m_returned.back();
        m_returned.pop_back();
        --m_returnedCount;
        return block;
    }
    if (m_nextFree < m_regionEnd) {
        void* block = m_nextFree;
        m_nextFree += m_blockSize;
        return block;
    }
    return nullptr;
}

// The block must come from this pool and be returned once: a second return in a row would link it
// to itself. Its first bytes are overwritten when a pointer fits.
void MemoryPool::ReturnBlock(void* block) {
    if (m_blockSize >= sizeof(void*)) {
        // memcpy: a block size that is not a multiple of the pointer alignment leaves blocks unaligned.
        std::memcpy(block, &m_returnedHead, sizeof(void*));
        m_returnedHead = block;
    } else {
        m_returned.push_back(block);
    }
    // Counted last, so a push_back that throws leaves the count unchanged.
    ++m_returnedCount;
}

namespace ThreadSync {

// std::mutex cannot fail to construct; std::condition_variable reports a refusing platform with
// std::system_error, which the function-try-block turns into the framework's exception.
Event::Event() try : m_signalled(false), m_mutex(), m_condition() {
} catch (const std::system_error& error) {
    const std::string details = exceptions::GetSystemErrorDetails(error);
    exceptions::RaiseException(exceptions::FatalError, "Failed to create an event for thread synchronization.",
                               Site("utils::ThreadSync::Event::Event"), details.c_str());
}

void Event::Signal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = true;
    m_condition.notify_all();
}

// Ends the waits in progress without setting the flag; a later WaitFor does not notice it.
void Event::Wake() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_wakeups;
    m_condition.notify_all();
}

// Returns the flag, so false means either a timeout or a Wake. Zero milliseconds only polls.
bool Event::WaitFor(std::uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_signalled || milliseconds == 0) {
        return m_signalled;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Copied under the lock, which wait_until releases only while sleeping, so no Wake is missed:
    // from 4, one Wake makes 5 and ends the wait.
    const std::uint64_t wakeups = m_wakeups;
    // Spurious wake-ups that find the flag still false go back to waiting until the deadline.
    m_condition.wait_until(lock, deadline, [&] { return m_signalled || m_wakeups != wakeups; });
    return m_signalled;
}

}  // namespace ThreadSync

}  // namespace utils
