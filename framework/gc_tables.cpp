#include "gc_tables.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <utility>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "rtman_internal.h"
#include "width.h"

namespace gc {

namespace {
// The collector's errors name the collector's module file.
constexpr const char* kSourceFile = "gc.cpp";

constexpr std::size_t RoundUp(std::size_t value, std::size_t multiple) noexcept {
    return (value + multiple - 1) / multiple * multiple;
}
}  // namespace

// ---------------------------------------------------------------------------------------------------
// NodePool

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
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(node) & ~(static_cast<std::uintptr_t>(m_chunkBytes) - 1));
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

// ---------------------------------------------------------------------------------------------------
// MemBlockPool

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
    // The owning pool has the greatest region start not above the record.
    auto owner = m_pools.upper_bound(reinterpret_cast<std::uintptr_t>(record));
    --owner;
    utils::MemoryPool* pool = &owner->second;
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
        m_pools.erase(reinterpret_cast<std::uintptr_t>(pool->GetRegionStart()));
    }
}

// ---------------------------------------------------------------------------------------------------
// AddressesHashTable

AddressesHashTable::AddressesHashTable(std::uint32_t bucketsMagnitude)
    : m_bucketsPerSegment(0), m_shift(bucketsMagnitude + 8) {
    QOX_TRACE_CALL(kSourceFile, "gc::AddressesHashTable::AddressesHashTable");
    if (bucketsMagnitude > 23) {
        // 2^(m + 8) buckets and the index mask must fit in 32 bits.
        exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                   "gc::AddressesHashTable::AddressesHashTable", kSourceFile, __LINE__,
                                   "sptrObjectsHashTableQtBucketsMagnitude must not exceed 23");
    }
    m_bucketsPerSegment = std::uint64_t{1} << m_shift;
    m_segments.reserve(32);
}

AddressesHashTable::~AddressesHashTable() {
    for (HashSegment& segment : m_segments) {
        FreeBuckets(segment);
    }
}

std::uint32_t AddressesHashTable::HashAddress(std::uintptr_t address) noexcept {
    const std::uint32_t hashed = width::HashedPart(address);
    std::uint32_t h = 2166136261u;
    for (int i = static_cast<int>(width::kHashedBytes) - 1; i >= 0; --i) {
        h ^= (hashed >> (8 * i)) & 0xFFu;
        h *= 16777619u;
    }
    return h;
}

std::uint32_t AddressesHashTable::HighPart(std::uintptr_t address) noexcept {
    return width::SegmentPart(address);
}

std::uint32_t AddressesHashTable::GetBucketIndex(std::uintptr_t address) const noexcept {
    const std::uint32_t h = HashAddress(address);
    return ((h >> m_shift) ^ h) & static_cast<std::uint32_t>(m_bucketsPerSegment - 1);
}

AddressesHashTable::HashSegment* AddressesHashTable::FindSegment(std::uint32_t highBits) const noexcept {
    for (const HashSegment& segment : m_segments) {
        if (segment.highBits == highBits) {
            return const_cast<HashSegment*>(&segment);
        }
    }
    return nullptr;
}

void AddressesHashTable::FreeBuckets(HashSegment& segment) noexcept {
    if (segment.buckets == nullptr) {
        return;
    }
    for (std::uint64_t i = 0; segment.count != 0 && i < m_bucketsPerSegment; ++i) {
        for (SptrEntry* entry = segment.buckets[i]; entry != nullptr;) {
            SptrEntry* next = entry->next;
            m_entryNodes.Deallocate(entry);
            --segment.count;
            entry = next;
        }
    }
    delete[] segment.buckets;
    segment.buckets = nullptr;
}

SptrEntry* AddressesHashTable::Insert(std::uintptr_t sptrAddress, MemBlock* containerBlock) {
    const std::uint32_t index = GetBucketIndex(sptrAddress);
    const std::uint32_t highBits = HighPart(sptrAddress);
    HashSegment* segment = FindSegment(highBits);
    // A new address range gets its own bucket array.
    if (segment == nullptr) {
        SptrEntry** buckets = nullptr;
        try {
            buckets = new SptrEntry*[m_bucketsPerSegment]();
            m_segments.push_back(HashSegment{highBits, buckets, 0});
        } catch (const std::bad_alloc&) {
            delete[] buckets;
            exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.", "gc::AddressesHashTable::Insert",
                                       kSourceFile, __LINE__, nullptr);
        }
        segment = &m_segments.back();
    }
    // In front of any older entry of the same key.
    auto* entry = static_cast<SptrEntry*>(m_entryNodes.Allocate(sizeof(SptrEntry), alignof(SptrEntry)));
    *entry = SptrEntry{segment->buckets[index], sptrAddress, 0, containerBlock, nullptr};
    segment->buckets[index] = entry;
    ++segment->count;
    return entry;
}

SptrEntry* AddressesHashTable::Lookup(std::uintptr_t sptrAddress) const noexcept {
    const HashSegment* segment = FindSegment(HighPart(sptrAddress));
    if (segment == nullptr) {
        return nullptr;
    }
    for (SptrEntry* entry = segment->buckets[GetBucketIndex(sptrAddress)]; entry != nullptr; entry = entry->next) {
        if (entry->sptrAddress == sptrAddress) {
            return entry;
        }
    }
    return nullptr;
}

void AddressesHashTable::Remove(std::uintptr_t sptrAddress) noexcept {
    HashSegment* segment = FindSegment(HighPart(sptrAddress));
    if (segment == nullptr) {
        return;
    }
    for (SptrEntry** link = &segment->buckets[GetBucketIndex(sptrAddress)]; *link != nullptr; link = &(*link)->next) {
        SptrEntry* entry = *link;
        if (entry->sptrAddress == sptrAddress) {
            *link = entry->next;
            m_entryNodes.Deallocate(entry);
            --segment->count;
            return;
        }
    }
}

void AddressesHashTable::DropEmptySegments() {
    if (std::none_of(m_segments.begin(), m_segments.end(), [](const HashSegment& s) { return s.count == 0; })) {
        return;
    }
    // The new array is built before anything is freed, so a failure leaves the table as it was.
    std::vector<HashSegment> kept;
    kept.reserve(m_segments.size());
    for (const HashSegment& segment : m_segments) {
        if (segment.count > 0) {
            kept.push_back(segment);
        }
    }
    for (HashSegment& segment : m_segments) {
        if (segment.count == 0) {
            FreeBuckets(segment);
        }
    }
    m_segments = std::move(kept);
}

std::uintptr_t AddressesHashTable::GetSegmentEntryCount(std::uintptr_t address) const noexcept {
    const HashSegment* segment = FindSegment(HighPart(address));
    return segment == nullptr ? 0 : segment->count;
}

// ---------------------------------------------------------------------------------------------------
// BlockIndex

std::size_t BlockIndex::BucketOf(std::uintptr_t address) const noexcept {
    // Fibonacci hashing: block starts are aligned, so their low bits alone would crowd few buckets.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(address) * 0x9E3779B97F4A7C15ull) >> m_shift);
}

MemBlock* BlockIndex::Find(std::uintptr_t address) const noexcept {
    if (m_count == 0) {
        return nullptr;
    }
    for (MemBlock* record = m_buckets[BucketOf(address)]; record != nullptr; record = record->m_indexNext) {
        if (record->address == address) {
            return record;
        }
    }
    return nullptr;
}

void BlockIndex::Rebuild(std::size_t bucketCount) {
    std::vector<MemBlock*> buckets(bucketCount, nullptr);
    std::swap(buckets, m_buckets);
    m_shift = 64 - static_cast<unsigned>(std::countr_zero(bucketCount));
    for (MemBlock* chain : buckets) {
        while (chain != nullptr) {
            MemBlock* next = chain->m_indexNext;
            MemBlock*& head = m_buckets[BucketOf(chain->address)];
            chain->m_indexNext = head;
            head = chain;
            chain = next;
        }
    }
}

void BlockIndex::Reserve() {
    if (m_count + 1 > m_buckets.size()) {
        Rebuild(std::max<std::size_t>(1024, m_buckets.size() * 2));
    }
}

void BlockIndex::Insert(MemBlock* record) noexcept {
    MemBlock*& head = m_buckets[BucketOf(record->address)];
    record->m_indexNext = head;
    head = record;
    ++m_count;
}

void BlockIndex::Erase(MemBlock* record) noexcept {
    for (MemBlock** link = &m_buckets[BucketOf(record->address)]; *link != nullptr; link = &(*link)->m_indexNext) {
        if (*link == record) {
            *link = record->m_indexNext;
            record->m_indexNext = nullptr;
            --m_count;
            return;
        }
    }
}

void BlockIndex::Compact() noexcept {
    std::size_t wanted = m_buckets.size();
    while (wanted > 1024 && m_count * 4 < wanted) {
        wanted /= 2;
    }
    if (wanted == m_buckets.size()) {
        return;
    }
    try {
        Rebuild(wanted);
    } catch (const std::bad_alloc&) {
        // Too little memory to shrink: the larger table stays, which is merely wasteful.
    }
}

// ---------------------------------------------------------------------------------------------------
// MemoryTables

MemoryTables::MemoryTables(std::uint64_t memBlockMemPoolInitSize, double memBlockMemPoolGrowingFactor,
                           std::uint32_t sptrObjectsHashTableQtBucketsMagnitude)
    : m_memBlockPool(memBlockMemPoolInitSize, static_cast<float>(memBlockMemPoolGrowingFactor), sizeof(MemBlock)),
      m_blocks(NodeAllocator<BlockMap::value_type>(m_blockNodes)),
      m_sptrTable(sptrObjectsHashTableQtBucketsMagnitude),
      m_insertHint(m_blocks.end()) {
    QOX_TRACE_CALL(kSourceFile, "gc::MemoryTables::MemoryTables");
}

MemoryTables::MemoryTables(const frwman::Configurations& configuration)
    : MemoryTables(static_cast<std::uint64_t>(std::max<std::int64_t>(configuration.gc.memBlockMemPoolInitSize, 1)),
                   configuration.gc.memBlockMemPoolGrowingFactor,
                   static_cast<std::uint32_t>(
                       std::clamp<std::int64_t>(configuration.gc.sptrObjectsHashTableQtBucketsMagnitude, 0, 24))) {}

MemoryTables::~MemoryTables() {
    // Records of blocks still managed hold set nodes; give those back before the pools go. No
    // callback is called: the blocks are forgotten.
    for (auto& [address, record] : m_blocks) {
        record->~MemBlock();
    }
}

const MemBlock* MemoryTables::FindBlock(std::uintptr_t address) const noexcept { return m_index.Find(address); }

void MemoryTables::AddBlock(std::uintptr_t address, std::uintptr_t size, FreeCallback freeCallback) {
    // A second registration of a managed start address keeps the first record; checking first spares
    // taking a record only to give it back.
    if (m_index.Find(address) != nullptr) {
        return;
    }
    m_index.Reserve();
    void* raw = m_memBlockPool.Allocate();
    auto* record = new (raw) MemBlock(address, size, freeCallback, m_setNodes);
    try {
        // Fresh memory comes at rising addresses, and freed memory is reused most recent first: either
        // hint makes the insert constant-time; a wrong hint costs one comparison.
        const bool rising = m_blocks.empty() || address > std::prev(m_blocks.end())->first;
        record->m_position = m_blocks.emplace_hint(rising ? m_blocks.end() : m_insertHint, address, record);
    } catch (...) {
        m_memBlockPool.Deallocate(record);
        throw;
    }
    m_index.Insert(record);
    m_recentBlock = record;
}

MemBlock* MemoryTables::FindContainer(std::uintptr_t address) const noexcept {
    if (m_blocks.empty() || address < m_blocks.begin()->first) {
        return nullptr;
    }
    // The smart pointers of an object being constructed lie in the block registered just before.
    if (m_recentBlock != nullptr && address - m_recentBlock->address < m_recentBlock->size) {
        auto next = std::next(m_recentBlock->m_position);
        if (next == m_blocks.end() || next->first > address) {
            return m_recentBlock;
        }
    }
    // Smart pointers outside the managed range (roots on stacks lie above every heap block) are
    // settled by the last block without a search.
    MemBlock* candidate = std::prev(m_blocks.end())->second;
    if (address < candidate->address) {
        candidate = std::prev(m_blocks.upper_bound(address))->second;
    }
    // Written as a difference so that a block reaching the top of the address space does not wrap.
    return address - candidate->address < candidate->size ? candidate : nullptr;
}

void MemoryTables::AttachReference(SptrEntry& entry, std::uintptr_t targetAddress) {
    MemBlock* target = m_index.Find(targetAddress);
    if (target == nullptr) {
        return;
    }
    if (entry.containerBlock == nullptr) {
        target->rootSptrs.insert(entry.sptrAddress);
    } else {
        target->referringBlocks.insert(entry.containerBlock);
    }
    // A block proved unreachable can be referred to again only through a pointer that a free callback
    // handed on (resurrection) or that was kept outside smart pointers; from then on no dead mark can
    // be trusted.
    if (target->m_deadMark == m_deadEpoch) {
        ++m_deadEpoch;
    }
    entry.attachedBlock = target;
    ++target->m_entryRefs;
}

// Removes the entry's recorded reference and returns the block it was recorded in, or null. A block
// freed since is not referred to any more (and another block registered at its address later never
// was): a stale removal neither takes a reference from it nor tests it.
MemBlock* MemoryTables::DetachReference(SptrEntry& entry) noexcept {
    MemBlock* target = std::exchange(entry.attachedBlock, nullptr);
    if (target == nullptr) {
        return nullptr;
    }
    if (target->m_freed) {
        DropEntryRef(target);
        return nullptr;
    }
    const bool proved = target->m_reachableMark == m_reachableEpoch;
    bool provedThroughRemoved = false;
    if (entry.containerBlock != nullptr) {
        auto occurrence = target->referringBlocks.find(entry.containerBlock);
        if (occurrence != target->referringBlocks.end()) {
            target->referringBlocks.erase(occurrence);
        }
        provedThroughRemoved = proved && target->m_reachableVia == entry.containerBlock &&
                               target->referringBlocks.find(entry.containerBlock) == target->referringBlocks.end();
    } else {
        auto occurrence = target->rootSptrs.find(entry.sptrAddress);
        if (occurrence != target->rootSptrs.end()) {
            target->rootSptrs.erase(occurrence);
        }
        provedThroughRemoved = proved && target->m_reachableVia == nullptr && target->rootSptrs.empty();
    }
    // The reference that proved the target reachable is gone: so may be the reachability of every block
    // proved through the target since.
    if (provedThroughRemoved) {
        ++m_reachableEpoch;
    }
    --target->m_entryRefs;
    return target;
}

void MemoryTables::DropEntryRef(MemBlock* record) noexcept {
    if (--record->m_entryRefs == 0 && record->m_freed) {
        ReturnRecord(record);
    }
}

void MemoryTables::ReturnRecord(MemBlock* record) noexcept {
    try {
        m_memBlockPool.Deallocate(record);
    } catch (const std::bad_alloc&) {
        // The record stays unused in its pool.
    }
}

void MemoryTables::FreeIfUnreachable(MemBlock* target) {
    if (target != nullptr && IsUnreachable(target)) {
        FreeBlock(target);
    }
}

void MemoryTables::AddSptr(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) {
    // Decided once: a smart pointer constructed inside a block registered later stays a root.
    MemBlock* container = FindContainer(sptrAddress);
    SptrEntry* entry = m_sptrTable.Insert(sptrAddress, container);
    if (container != nullptr) {
        ++container->m_entryRefs;
    }
    if (pointedAddress != 0) {
        AttachReference(*entry, pointedAddress);
    }
    entry->pointedAddress = pointedAddress;
}

void MemoryTables::UpdateSptr(std::uintptr_t sptrAddress, std::uintptr_t newPointedAddress) {
    SptrEntry* entry = m_sptrTable.Lookup(sptrAddress);
    if (entry == nullptr || entry->pointedAddress == newPointedAddress) {
        return;
    }
    // The new reference is attached before the old target is tested: when the new target refers back
    // to the old one (p = p->next around a cycle), the old one is reachable through it.
    MemBlock* oldTarget = DetachReference(*entry);
    entry->pointedAddress = newPointedAddress;
    if (newPointedAddress != 0) {
        AttachReference(*entry, newPointedAddress);
    }
    FreeIfUnreachable(oldTarget);
}

void MemoryTables::RemoveSptr(std::uintptr_t sptrAddress) {
    SptrEntry* entry = m_sptrTable.Lookup(sptrAddress);
    if (entry == nullptr) {
        return;
    }
    // The entry goes before the target is tested, so that a throwing free callback cannot leave it
    // behind.
    MemBlock* target = DetachReference(*entry);
    MemBlock* container = entry->containerBlock;
    m_sptrTable.Remove(sptrAddress);
    if (container != nullptr) {
        DropEntryRef(container);
    }
    FreeIfUnreachable(target);
}

void MemoryTables::Shrink() {
    m_sptrTable.DropEmptySegments();
    m_memBlockPool.ReleaseUnusedPools();
    m_index.Compact();
    // A search through a large graph leaves its storage behind; keep only what small ones need.
    constexpr std::size_t kKeptSearchCapacity = 1 << 16;
    if (m_searchStack.capacity() > kKeptSearchCapacity) {
        std::vector<MemBlock*>().swap(m_searchStack);
    }
    if (m_searchVisited.capacity() > kKeptSearchCapacity) {
        std::vector<MemBlock*>().swap(m_searchVisited);
    }
}

void MemoryTables::SetSearchShortcuts(bool enabled) noexcept {
    m_searchShortcuts = enabled;
    // Marks left from before may be stale.
    ++m_reachableEpoch;
    ++m_deadEpoch;
}

// A block is unreachable when no root refers to it and no block that refers to it is reachable. The
// search walks the referring blocks upwards, each block at most once (a block already seen either
// closes a cycle or has been searched through another path), so its cost grows with the part of the
// reference graph above the block, whatever its shape.
//
// Two kinds of marks cut the search short without changing its outcome:
//  - Reachable marks. A search that finds a root marks the path it proved, each block with the block
//    that proved it (or its own root). The marks of the current epoch form a forest of proofs whose
//    every edge is a reference still recorded, so each marked block is reachable. A removal breaks a
//    proof only by taking away the very reference a marked block was proved through (a proof path
//    through a block enters it by that block's own proof edge); DetachReference then bumps the epoch.
//    A search may therefore stop at a marked block: it is reachable. Freeing a block takes away no
//    proof edge, since a freed block is unreachable and so never marked.
//  - Dead marks. A search that finds no root has seen every block referring to its block, directly or
//    through others, and none has a root: that set is closed under referrers, so each of its blocks is
//    unreachable, and stays so while no reference to one of them is added (removals only shrink what
//    refers to it). AttachReference bumps the dead epoch when a reference to a dead block is added.
//    A search never expands a dead block (no path from a root runs through it), and a dead block
//    tested later (the blocks a freed block referred to, as its smart pointers are removed) is
//    unreachable at once.
// Without them a long chain built at its tail tests each new block up to the root, and a doubly
// linked list is searched whole for each block freed.
bool MemoryTables::IsUnreachable(MemBlock* block) {
    if (!block->rootSptrs.empty()) {
        return false;
    }
    const bool shortcuts = m_searchShortcuts;
    if (shortcuts) {
        if (block->m_reachableMark == m_reachableEpoch) {
            return false;
        }
        if (block->m_deadMark == m_deadEpoch) {
            return true;
        }
    }
    if (block->referringBlocks.empty()) {
        return true;
    }
    const std::uint64_t search = ++m_searchNumber;
    block->m_visitMark = search;
    m_searchStack.clear();
    m_searchVisited.clear();
    m_searchStack.push_back(block);
    m_searchVisited.push_back(block);
    while (!m_searchStack.empty()) {
        MemBlock* current = m_searchStack.back();
        m_searchStack.pop_back();
        for (MemBlock* referrer : current->referringBlocks) {
            if (referrer->m_visitMark == search) {
                continue;
            }
            referrer->m_visitMark = search;
            if (shortcuts) {
                if (referrer->m_reachableMark == m_reachableEpoch) {
                    StampReachable(block, current, referrer);
                    return false;
                }
                if (referrer->m_deadMark == m_deadEpoch) {
                    continue;
                }
            }
            if (!referrer->rootSptrs.empty()) {
                if (shortcuts) {
                    referrer->m_reachableMark = m_reachableEpoch;
                    referrer->m_reachableVia = nullptr;
                    StampReachable(block, current, referrer);
                }
                return false;
            }
            referrer->m_searchParent = current;
            m_searchVisited.push_back(referrer);
            if (!referrer->referringBlocks.empty()) {
                m_searchStack.push_back(referrer);
            }
        }
    }
    if (shortcuts) {
        for (MemBlock* visited : m_searchVisited) {
            visited->m_deadMark = m_deadEpoch;
        }
    }
    return true;
}

// Marks the path the search took from the tested block up to `from`, which `via` (a marked block)
// refers to.
void MemoryTables::StampReachable(MemBlock* block, MemBlock* from, MemBlock* via) noexcept {
    for (MemBlock* current = from;; current = current->m_searchParent) {
        current->m_reachableMark = m_reachableEpoch;
        current->m_reachableVia = via;
        if (current == block) {
            return;
        }
        via = current;
    }
}

void MemoryTables::FreeBlock(MemBlock* record) {
    // On the collector thread; the smart pointers inside the object send their removals, which are
    // applied later in the same burst. The block counts as freed whatever its callback does: it is
    // forgotten before an exception from the callback goes on, so that it is never called back twice.
    try {
        record->freeCallback(record->address);
    } catch (...) {
        Forget(record);
        throw;
    }
    Forget(record);
}

// The record goes back to the pool at once unless entries still name it (those lying in the freed
// block, and those whose reference was recorded in it, until their removals arrive); then the last of
// them gives it back. Its sets are emptied either way.
void MemoryTables::Forget(MemBlock* record) noexcept {
    record->rootSptrs.clear();
    record->referringBlocks.clear();
    record->m_freed = true;
    m_index.Erase(record);
    if (m_recentBlock == record) {
        m_recentBlock = nullptr;
    }
    // The block that followed this one is where a new block at the same address goes.
    m_insertHint = m_blocks.erase(record->m_position);
    if (record->m_entryRefs == 0) {
        ReturnRecord(record);
    }
}

}  // namespace gc
