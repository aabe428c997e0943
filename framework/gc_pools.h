// The collector's pools: the node pool behind the tables' node-based containers, the growing pool of
// block records, and the per-thread caches of queue records.
#ifndef QOX64_GC_POOLS_H
#define QOX64_GC_POOLS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "thread_state.h"
#include "utils.h"

namespace gc {

// Hands out nodes of one size, carved from chunks of kNodesPerChunk. Chunks with a free node are kept
// in a list (the most recently freed-into first); a chunk goes back to the heap when all its nodes are
// free, except that one empty chunk is kept for reuse. The node size is fixed by the first Allocate
// (containers allocate only their node type). Not thread-safe: one owner thread.
class NodePool {
public:
    static constexpr std::size_t kNodesPerChunk = 20;

    NodePool() noexcept = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    // Frees every chunk, whether or not nodes are still handed out.
    ~NodePool();

    // True when nodes of this size and alignment come from this pool (always true before the first
    // Allocate, which fixes the size).
    bool Accepts(std::size_t size, std::size_t alignment) const noexcept {
        return m_nodeSize == 0 ? alignment <= kMaxAlignment : (size == m_nodeSize && alignment <= kMaxAlignment);
    }
    // One node of the pool's size; std::bad_alloc when a new chunk cannot be had.
    void* Allocate(std::size_t size, std::size_t alignment);
    // Gives back a node obtained from this pool. Never throws.
    void Deallocate(void* node) noexcept;

    std::size_t GetChunkCount() const noexcept { return m_chunkCount; }
    std::size_t GetNodesInUse() const noexcept { return m_nodesInUse; }

private:
    static constexpr std::size_t kMaxAlignment = alignof(std::max_align_t);
    struct FreeNode {
        FreeNode* next;
    };
    struct Chunk;

    Chunk* ChunkOf(void* node) const noexcept;
    void LinkAvailable(Chunk* chunk) noexcept;
    void UnlinkAvailable(Chunk* chunk) noexcept;

    std::size_t m_nodeSize = 0;
    std::size_t m_stride = 0;
    std::size_t m_chunkBytes = 0;
    std::size_t m_firstNodeOffset = 0;
    Chunk* m_available = nullptr;  // chunks with at least one free node
    Chunk* m_allChunks = nullptr;  // every chunk, for the destructor
    std::size_t m_chunkCount = 0;
    std::size_t m_emptyChunks = 0;
    std::size_t m_nodesInUse = 0;
};

// A standard allocator over a NodePool, for the nodes of node-based std containers. Requests that are
// not for one node of the pool's size go to the general heap.
template <class T>
class NodeAllocator {
public:
    using value_type = T;

    explicit NodeAllocator(NodePool& pool) noexcept : m_pool(&pool) {}
    template <class U>
    NodeAllocator(const NodeAllocator<U>& other) noexcept : m_pool(other.m_pool) {}

    T* allocate(std::size_t n) {
        if (n == 1 && m_pool->Accepts(sizeof(T), alignof(T))) {
            return static_cast<T*>(m_pool->Allocate(sizeof(T), alignof(T)));
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n == 1 && m_pool->Accepts(sizeof(T), alignof(T))) {
            m_pool->Deallocate(p);
        } else {
            ::operator delete(p);
        }
    }

    template <class U>
    bool operator==(const NodeAllocator<U>& other) const noexcept {
        return m_pool == other.m_pool;
    }

private:
    template <class U>
    friend class NodeAllocator;
    NodePool* m_pool;
};

struct MemBlock;

// The growing pool of MemBlock records: a set of utils::MemoryPool ordered by region address plus a
// first-in first-out list of the pools that may still have a free record. Collector thread only.
class MemBlockPool {
public:
    // No pool is created yet. Pools are never smaller than one record, whatever the two numbers say.
    MemBlockPool(std::uint64_t initialSize, float growingFactor, std::uint64_t blockSize);
    MemBlockPool(const MemBlockPool&) = delete;
    MemBlockPool& operator=(const MemBlockPool&) = delete;

    // An uninitialised record of blockSize bytes. A new region that cannot be had raises
    // "Memory allocation failed." (CriticalError, "utils::MemoryPool::MemoryPool"); the pool is then
    // unchanged.
    void* Allocate();
    // Gives back a record obtained from this pool (not checked).
    void Deallocate(void* record);
    // Housekeeping: frees every listed pool none of whose records is handed out.
    void ReleaseUnusedPools();
    // Creates the first pool now unless one exists, so that a size that cannot be served fails here
    // (raising as Allocate does) rather than on the first record.
    void AddFirstPool();

    std::size_t GetPoolCount() const noexcept { return m_pools.size(); }
    std::size_t GetAvailableCount() const noexcept { return m_available.size(); }

private:
    float m_growingFactor;
    std::uint64_t m_initialSize;
    std::uint64_t m_blockSize;
    std::map<std::uintptr_t, utils::MemoryPool> m_pools;
    std::deque<utils::MemoryPool*> m_available;
    // The pool the last record given back belonged to; null when none or released since.
    utils::MemoryPool* m_lastOwner = nullptr;
};

// Where the queue records of a producer thread come from. A push takes a record (a node with its message)
// from the calling thread's own cache, without any atomic operation while the cache has some; the
// consumer gives executed records back to the thread that made them, a batch at a time, so that memory
// is neither freed on a foreign thread nor taken from the general heap at every push. A cache lives
// as long as the process: when its thread ends it is kept for the next thread, because records of
// the ended thread may still be on their way back to it.
class SlotCache;
// The calling thread's cache, null until its first push and after the thread began to end. Record
// caches only (gc_pools.cpp).
extern thread_local constinit SlotCache* tlsSlotCache QOX_TLS_MODEL;

class SlotCache {
public:
    // Bytes of one record: a queue node and, behind it, the largest message.
    static constexpr std::size_t kSlotBytes = 64;

    // A record for the calling thread (std::bad_alloc when the heap has none either). Inline: the
    // common case (the thread has a cache with a record in it) is a few loads and stores.
    static void* Take(SlotCache*& owner) {
        if (SlotCache* cache = tlsSlotCache; cache != nullptr) [[likely]] {
            if (FreeSlot* slot = cache->m_local; slot != nullptr) [[likely]] {
                owner = cache;
                ++cache->m_taken;
                cache->m_local = slot->next;
                if (cache->m_localCount > 0) {
                    --cache->m_localCount;
                }
                return slot;
            }
        }
        return TakeSlow(owner);
    }
    // Returns a record that Take handed to the calling thread and that was not used.
    static void GiveBack(SlotCache* owner, void* slot) noexcept;
    // Caches whose thread has ended, waiting for the next thread (for tests).
    static std::size_t CountIdleCaches();
    // Records held by caches whose thread has ended (for tests): they are given back to the heap as
    // they come back, so this stays near 0.
    static std::size_t CountIdleRecords();
    // Records that the thread of `owner` took and that have not come back from the consumer yet: its
    // part of the backlog. Owner thread only.
    static std::uint64_t CountOutstanding(const SlotCache* owner) noexcept {
        return owner->m_taken - owner->m_returnedTotal.load(std::memory_order_relaxed);
    }
    // True once in kCheckInterval takes: when the owner should look at its backlog. Owner thread only.
    static bool IsCheckDue(SlotCache* owner) noexcept { return (owner->m_taken & (kCheckInterval - 1)) == 0; }
    static constexpr std::uint64_t kCheckInterval = 128;

    // Give-back, when the collector goes idle or stops: frees the records that consumers have given back
    // to any thread's cache and that its thread has not taken yet (up to kMaxKept a thread). Any
    // thread; takes the registry's mutex.
    static void ReleaseReturnedRecords() noexcept;
    // Give-back at a thread's stop: frees every record cached for the calling thread; its next push
    // takes from the heap again. The calling thread only.
    static void ReleaseThisThreadRecords() noexcept;

    // Consumer side: collects records to give back to their caches in batches. One per consumer;
    // Flush hands everything collected back (the destructor does too).
    class Returns {
    public:
        Returns() noexcept = default;
        Returns(const Returns&) = delete;
        Returns& operator=(const Returns&) = delete;
        ~Returns() { Flush(); }
        void Add(SlotCache* owner, void* slot) noexcept;
        void Flush() noexcept;

    private:
        struct Batch {
            SlotCache* owner = nullptr;
            void* head = nullptr;
            void* tail = nullptr;
            std::size_t count = 0;
        };
        static constexpr std::size_t kBatches = 8;
        static constexpr std::size_t kBatchSize = 64;
        void Give(Batch& batch) noexcept;
        Batch m_batches[kBatches];
    };

    SlotCache() noexcept = default;
    SlotCache(const SlotCache&) = delete;
    SlotCache& operator=(const SlotCache&) = delete;

private:
    struct FreeSlot {
        FreeSlot* next;
    };
    // Largest number of records kept for one thread (65536 records, 4 MiB, as many as the backlog bound
    // lets circulate, so that a thread held at the bound never goes to the heap); the rest go back to it.
    static constexpr std::size_t kMaxKept = 65536;

    // Take's other cases: the thread's first record, records to take back from the consumers, none
    // left (the heap).
    static void* TakeSlow(SlotCache*& owner);
    static SlotCache* ForThisThread() noexcept;
    // The first call on a thread (and every call once it began to end): gets a cache for it.
    [[gnu::noinline]] static SlotCache* AttachToThisThread() noexcept;
    static void FreeList(FreeSlot* slot) noexcept;
    void TrimLocal() noexcept;

    friend class Returns;
    friend struct SlotCacheRegistry;
    friend struct SlotCacheRetirement;

    // Owner thread only.
    FreeSlot* m_local = nullptr;
    std::size_t m_localCount = 0;
    // Batches given back by consumers (push with compare-exchange, release); the owner takes the
    // whole stack with one exchange (acquire), so no record is ever popped singly and there is no ABA.
    std::atomic<FreeSlot*> m_returned{nullptr};
    // About how many records m_returned holds (updated after each batch; a heuristic for trimming).
    std::atomic<std::size_t> m_returnedCount{0};
    // Records taken from this cache (owner only) and records of it that consumers have executed
    // (consumers add, relaxed: only a heuristic bound is derived from the difference).
    std::uint64_t m_taken = 0;
    std::atomic<std::uint64_t> m_returnedTotal{0};
    // Set while no thread owns the cache: consumers then give its records back to the heap.
    std::atomic<bool> m_retired{false};
};

}  // namespace gc

#endif  // QOX64_GC_POOLS_H
