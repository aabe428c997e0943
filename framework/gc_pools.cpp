#include "gc_pools.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "thread_state.h"

namespace gc {

namespace {

constexpr std::size_t RoundUp(std::size_t value, std::size_t multiple) noexcept {
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

// A chunk is allocated with its own size as alignment, so the chunk of a node is found by masking the
// node's address; its nodes follow the header.
struct NodePool::Chunk {
    Chunk* prevAvailable;
    Chunk* nextAvailable;
    Chunk* prevAll;
    Chunk* nextAll;
    FreeNode* freeList;    // returned nodes of this chunk
    std::uint32_t used;    // nodes handed out
    std::uint32_t carved;  // nodes ever handed out; the rest have never been touched
    bool listed;           // in the available list
};

NodePool::~NodePool() {
    Chunk* chunk = m_allChunks;
    while (chunk != nullptr) {
        Chunk* next = chunk->nextAll;
        std::free(chunk);
        chunk = next;
    }
}

NodePool::Chunk* NodePool::ChunkOf(void* node) const noexcept {
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(node) &
                                    ~(static_cast<std::uintptr_t>(m_chunkBytes) - 1));
}

void NodePool::LinkAvailable(Chunk* chunk) noexcept {
    chunk->prevAvailable = nullptr;
    chunk->nextAvailable = m_available;
    if (m_available != nullptr) {
        m_available->prevAvailable = chunk;
    }
    m_available = chunk;
    chunk->listed = true;
}

void NodePool::UnlinkAvailable(Chunk* chunk) noexcept {
    if (chunk->prevAvailable != nullptr) {
        chunk->prevAvailable->nextAvailable = chunk->nextAvailable;
    } else {
        m_available = chunk->nextAvailable;
    }
    if (chunk->nextAvailable != nullptr) {
        chunk->nextAvailable->prevAvailable = chunk->prevAvailable;
    }
    chunk->prevAvailable = chunk->nextAvailable = nullptr;
    chunk->listed = false;
}

void* NodePool::Allocate(std::size_t size, std::size_t alignment) {
    if (m_nodeSize == 0) {
        const std::size_t align = std::max({alignment, alignof(FreeNode), std::size_t{8}});
        m_nodeSize = size;
        m_stride = RoundUp(std::max(size, sizeof(FreeNode)), align);
        m_firstNodeOffset = RoundUp(sizeof(Chunk), kMaxAlignment);
        m_chunkBytes = std::bit_ceil(m_firstNodeOffset + kNodesPerChunk * m_stride);
    }
    Chunk* chunk = m_available;
    if (chunk == nullptr) {
        void* memory = std::aligned_alloc(m_chunkBytes, m_chunkBytes);
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        chunk = static_cast<Chunk*>(memory);
        *chunk = Chunk{nullptr, nullptr, nullptr, m_allChunks, nullptr, 0, 0, false};
        if (m_allChunks != nullptr) {
            m_allChunks->prevAll = chunk;
        }
        m_allChunks = chunk;
        ++m_chunkCount;
        ++m_emptyChunks;
        LinkAvailable(chunk);
    }
    void* node;
    if (chunk->freeList != nullptr) {
        node = chunk->freeList;
        chunk->freeList = chunk->freeList->next;
    } else {
        node = reinterpret_cast<unsigned char*>(chunk) + m_firstNodeOffset + chunk->carved * m_stride;
        ++chunk->carved;
    }
    if (chunk->used++ == 0) {
        --m_emptyChunks;
    }
    if (chunk->used == kNodesPerChunk) {
        UnlinkAvailable(chunk);
    }
    ++m_nodesInUse;
    return node;
}

void NodePool::Deallocate(void* node) noexcept {
    Chunk* chunk = ChunkOf(node);
    if (!chunk->listed) {
        LinkAvailable(chunk);
    }
    FreeNode* freed = static_cast<FreeNode*>(node);
    freed->next = chunk->freeList;
    chunk->freeList = freed;
    --m_nodesInUse;
    if (--chunk->used != 0) {
        return;
    }
    // Keep one empty chunk, so that a container oscillating around a chunk boundary does not go to
    // the heap on every insertion.
    if (m_emptyChunks == 0) {
        ++m_emptyChunks;
        return;
    }
    UnlinkAvailable(chunk);
    if (chunk->prevAll != nullptr) {
        chunk->prevAll->nextAll = chunk->nextAll;
    } else {
        m_allChunks = chunk->nextAll;
    }
    if (chunk->nextAll != nullptr) {
        chunk->nextAll->prevAll = chunk->prevAll;
    }
    --m_chunkCount;
    std::free(chunk);
}

MemBlockPool::MemBlockPool(std::uint64_t initialSize, float growingFactor, std::uint64_t blockSize)
    : m_growingFactor(growingFactor), m_initialSize(initialSize), m_blockSize(blockSize) {}

void* MemBlockPool::Allocate() {
    // 1. Use the front pool until it has nothing left, then drop it from the list.
    while (!m_available.empty()) {
        if (void* block = m_available.front()->GetFreeBlock()) {
            return block;
        }
        m_available.pop_front();
    }
    // 2. Every pool after the first has initialSize x growingFactor blocks (in single precision,
    //    truncated); the size does not compound. A pool never has fewer than one block: a pool of none
    //    would have nothing to return.
    std::uint64_t count = m_initialSize;
    if (!m_pools.empty()) {
        const float product = static_cast<float>(m_initialSize) * m_growingFactor;
        count = product >= 18446744073709551615.0f ? ~std::uint64_t{0}
                : product > 0.0f                   ? static_cast<std::uint64_t>(product)
                                                   : 0;
    }
    count = std::max<std::uint64_t>(count, 1);
    // 3. A failure raises and leaves this pool unchanged.
    utils::MemoryPool pool(count, m_blockSize);
    // 4. The first block is the region's start, which keys the pool.
    void* block = pool.GetFreeBlock();
    const auto key = reinterpret_cast<std::uintptr_t>(pool.GetRegionStart());
    auto inserted = m_pools.emplace(key, std::move(pool)).first;
    try {
        m_available.push_back(&inserted->second);
    } catch (...) {
        m_pools.erase(inserted);
        throw;
    }
    return block;
}

void MemBlockPool::Deallocate(void* record) {
    // The owning pool has the greatest region start not above the record. Records mostly come back to
    // the pool the previous one went to, which spares the search.
    const auto address = reinterpret_cast<std::uintptr_t>(record);
    utils::MemoryPool* pool = m_lastOwner;
    if (pool == nullptr || address < reinterpret_cast<std::uintptr_t>(pool->GetRegionStart()) ||
        address - reinterpret_cast<std::uintptr_t>(pool->GetRegionStart()) >=
            pool->GetNumBlocks() * pool->GetBlockSize()) {
        auto owner = m_pools.upper_bound(address);
        --owner;
        pool = &owner->second;
        m_lastOwner = pool;
    }
    // An exhausted pool becomes available again, listed once, at the back. It can still be listed only
    // at the front, where the allocation that took its last block left it.
    if (pool->IsExhausted()) {
        const bool listedAtFront = !m_available.empty() && m_available.front() == pool;
        m_available.push_back(pool);
        if (listedAtFront) {
            m_available.pop_front();
        }
    }
    pool->ReturnBlock(record);
}

void MemBlockPool::AddFirstPool() {
    if (!m_pools.empty()) {
        return;
    }
    utils::MemoryPool pool(std::max<std::uint64_t>(m_initialSize, 1), m_blockSize);
    const auto key = reinterpret_cast<std::uintptr_t>(pool.GetRegionStart());
    auto inserted = m_pools.emplace(key, std::move(pool)).first;
    try {
        m_available.push_back(&inserted->second);
    } catch (...) {
        m_pools.erase(inserted);
        throw;
    }
}

void MemBlockPool::ReleaseUnusedPools() {
    // One full turn of the list keeps the order of the pools that stay.
    std::vector<utils::MemoryPool*> unused;
    for (std::size_t n = m_available.size(); n != 0; --n) {
        utils::MemoryPool* pool = m_available.front();
        m_available.pop_front();
        if (pool->IsUnused()) {
            unused.push_back(pool);
        } else {
            m_available.push_back(pool);
        }
    }
    for (utils::MemoryPool* pool : unused) {
        if (pool == m_lastOwner) {
            m_lastOwner = nullptr;
        }
        m_pools.erase(reinterpret_cast<std::uintptr_t>(pool->GetRegionStart()));
    }
}

}  // namespace gc
