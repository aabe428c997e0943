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

// Every cache ever made, and those whose thread has ended, ready for the next thread. The mutex is
// taken only when a thread gets its cache and when it ends.
struct SlotCacheRegistry {
    std::mutex mutex;
    std::vector<SlotCache*> all;
    std::vector<SlotCache*> idle;

    static SlotCacheRegistry& Get() {
        // Never destroyed: records may come back to a cache during static destruction.
        static SlotCacheRegistry* registry = new SlotCacheRegistry;
        return *registry;
    }
};

// Gives the thread's cache back to the registry when the thread ends. Its own records are freed; the
// records still on their way back will find the cache there.
struct SlotCacheRetirement {
    ~SlotCacheRetirement();
};

thread_local constinit SlotCache* tlsSlotCache QOX_TLS_MODEL = nullptr;

namespace {

thread_local constinit bool tlsSlotCacheRetired QOX_TLS_MODEL = false;
thread_local SlotCacheRetirement tlsSlotCacheRetirement;

}  // namespace

SlotCache* SlotCache::ForThisThread() noexcept {
    // The common case, kept apart from the first call's work so that it costs a load and a test
    // rather than the slow path's register saves.
    if (SlotCache* cache = tlsSlotCache; cache != nullptr) [[likely]] {
        return cache;
    }
    return AttachToThisThread();
}

SlotCache* SlotCache::AttachToThisThread() noexcept {
    if (tlsSlotCacheRetired) {
        return nullptr;
    }
    SlotCache* cache = nullptr;
    try {
        SlotCacheRegistry& registry = SlotCacheRegistry::Get();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (!registry.idle.empty()) {
            cache = registry.idle.back();
            registry.idle.pop_back();
            cache->m_retired.store(false, std::memory_order_seq_cst);
        } else {
            registry.all.reserve(registry.all.size() + 1);
            registry.idle.reserve(registry.all.size() + 1);  // retiring never needs to allocate
            cache = new SlotCache;
            registry.all.push_back(cache);
        }
    } catch (...) {
        return nullptr;  // no cache: this thread's records come from the heap and go back to it
    }
    (void)&tlsSlotCacheRetirement;  // registers the retirement for this thread
    tlsSlotCache = cache;
    return cache;
}

SlotCacheRetirement::~SlotCacheRetirement() {
    SlotCache* cache = tlsSlotCache;
    tlsSlotCacheRetired = true;
    tlsSlotCache = nullptr;
    if (cache == nullptr) {
        return;
    }
    // The thread's own records go back to the heap; the next thread starts from what consumers give
    // back.
    while (SlotCache::FreeSlot* slot = cache->m_local) {
        cache->m_local = slot->next;
        ::operator delete(slot);
    }
    cache->m_localCount = 0;
    SlotCacheRegistry& registry = SlotCacheRegistry::Get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Records that come back from now on go to the heap (Give); those already back go now. Seq_cst,
    // paired with Give: either Give sees the flag after its push, or this exchange comes after that
    // push and takes the records.
    cache->m_retired.store(true, std::memory_order_seq_cst);
    SlotCache::FreeList(cache->m_returned.exchange(nullptr, std::memory_order_seq_cst));
    cache->m_returnedCount.store(0, std::memory_order_relaxed);
    registry.idle.push_back(cache);
}

void SlotCache::FreeList(FreeSlot* slot) noexcept {
    while (slot != nullptr) {
        FreeSlot* next = slot->next;
        ::operator delete(slot);
        slot = next;
    }
}

std::size_t SlotCache::CountIdleRecords() {
    SlotCacheRegistry& registry = SlotCacheRegistry::Get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::size_t count = 0;
    for (SlotCache* cache : registry.idle) {
        count += cache->m_returnedCount.load(std::memory_order_relaxed);
    }
    return count;
}

std::size_t SlotCache::CountIdleCaches() {
    SlotCacheRegistry& registry = SlotCacheRegistry::Get();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.idle.size();
}

void SlotCache::ReleaseReturnedRecords() noexcept {
    SlotCacheRegistry* registry = nullptr;
    try {
        registry = &SlotCacheRegistry::Get();
    } catch (...) {
        return;  // not made before, and no memory to make it now: no cache has records either
    }
    std::lock_guard<std::mutex> lock(registry->mutex);
    for (SlotCache* cache : registry->all) {
        // Acquire pairs with the consumers' release, as the owner's own exchange in Take; whichever of
        // the two exchanges first gets the records, the other finds none.
        FreeList(cache->m_returned.exchange(nullptr, std::memory_order_acquire));
        cache->m_returnedCount.store(0, std::memory_order_relaxed);
    }
}

void SlotCache::ReleaseThisThreadRecords() noexcept {
    SlotCache* cache = tlsSlotCache;
    if (cache == nullptr) {
        return;
    }
    FreeList(cache->m_local);
    cache->m_local = nullptr;
    cache->m_localCount = 0;
    FreeList(cache->m_returned.exchange(nullptr, std::memory_order_acquire));
    cache->m_returnedCount.store(0, std::memory_order_relaxed);
}

void* SlotCache::TakeSlow(SlotCache*& owner) {
    SlotCache* cache = ForThisThread();
    owner = cache;
    if (cache == nullptr) {
        return ::operator new(kSlotBytes);
    }
    if (cache->m_local == nullptr && cache->m_returned.load(std::memory_order_relaxed) != nullptr) {
        // Acquire pairs with the consumers' release: the records' last use happened before.
        cache->m_local = cache->m_returned.exchange(nullptr, std::memory_order_acquire);
        cache->m_localCount = cache->m_returnedCount.exchange(0, std::memory_order_relaxed);
        if (cache->m_localCount > kMaxKept) {
            cache->TrimLocal();
        }
    }
    ++cache->m_taken;
    if (FreeSlot* slot = cache->m_local) {
        cache->m_local = slot->next;
        if (cache->m_localCount > 0) {
            --cache->m_localCount;
        }
        return slot;
    }
    return ::operator new(kSlotBytes);
}

void SlotCache::GiveBack(SlotCache* owner, void* slot) noexcept {
    if (owner == nullptr) {
        ::operator delete(slot);
        return;
    }
    --owner->m_taken;
    auto* freeSlot = static_cast<FreeSlot*>(slot);
    freeSlot->next = owner->m_local;
    owner->m_local = freeSlot;
    ++owner->m_localCount;
}

void SlotCache::TrimLocal() noexcept {
    while (m_localCount > kMaxKept / 2 && m_local != nullptr) {
        FreeSlot* slot = m_local;
        m_local = slot->next;
        --m_localCount;
        ::operator delete(slot);
    }
}

void SlotCache::Returns::Add(SlotCache* owner, void* slot) noexcept {
    Batch* batch = nullptr;
    for (Batch& candidate : m_batches) {
        if (candidate.owner == owner) {
            batch = &candidate;
            break;
        }
        if (candidate.owner == nullptr && batch == nullptr) {
            batch = &candidate;
        }
    }
    if (batch == nullptr) {
        // Every batch belongs to another thread: give the fullest back to make room.
        batch = &m_batches[0];
        for (Batch& candidate : m_batches) {
            if (candidate.count > batch->count) {
                batch = &candidate;
            }
        }
        Give(*batch);
    }
    auto* freeSlot = static_cast<FreeSlot*>(slot);
    freeSlot->next = static_cast<FreeSlot*>(batch->head);
    if (batch->head == nullptr) {
        batch->tail = freeSlot;
    }
    batch->head = freeSlot;
    batch->owner = owner;
    if (++batch->count >= kBatchSize) {
        Give(*batch);
    }
}

void SlotCache::Returns::Flush() noexcept {
    for (Batch& batch : m_batches) {
        if (batch.owner != nullptr) {
            Give(batch);
        }
    }
}

void SlotCache::Returns::Give(Batch& batch) noexcept {
    SlotCache* owner = batch.owner;
    auto* head = static_cast<FreeSlot*>(batch.head);
    auto* tail = static_cast<FreeSlot*>(batch.tail);
    owner->m_returnedTotal.fetch_add(batch.count, std::memory_order_relaxed);
    if (owner->m_retired.load(std::memory_order_relaxed)) {
        FreeList(head);
        batch = Batch{};
        return;
    }
    // A thread that has not pushed for a while (after a burst, or because it ended) keeps no more than
    // kMaxKept records waiting for it; the rest go back to the heap here. The count is approximate.
    if (owner->m_returnedCount.load(std::memory_order_relaxed) >= kMaxKept) {
        while (head != nullptr) {
            FreeSlot* next = head->next;
            ::operator delete(head);
            head = next;
        }
        batch = Batch{};
        return;
    }
    FreeSlot* top = owner->m_returned.load(std::memory_order_relaxed);
    do {
        tail->next = top;
        // Release: the owner's acquire exchange sees the records' last use and the links.
    } while (!owner->m_returned.compare_exchange_weak(top, head, std::memory_order_seq_cst, std::memory_order_relaxed));
    owner->m_returnedCount.fetch_add(batch.count, std::memory_order_relaxed);
    // The owner may have ended meanwhile (see SlotCacheRetirement): then what is waiting goes now.
    if (owner->m_retired.load(std::memory_order_seq_cst)) {
        FreeList(owner->m_returned.exchange(nullptr, std::memory_order_seq_cst));
        owner->m_returnedCount.store(0, std::memory_order_relaxed);
    }
    batch = Batch{};
}

}  // namespace gc
