// The collector's pools: the node pool behind the tables' node-based containers and the growing pool
// of block records.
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

}  // namespace gc

#endif  // QOX64_GC_POOLS_H
