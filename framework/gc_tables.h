// The collector's bookkeeping: which memory blocks are managed, which smart-pointer objects exist,
// where each lives and what it points to, and the reachability test that frees unreachable blocks.
//
// Everything here is owned by one collector and, after construction, touched by its collector thread
// only; nothing is locked. The message queue applies its four messages through MemoryTables::AddBlock,
// AddSptr, UpdateSptr and RemoveSptr, and runs MemoryTables::Shrink when it finds itself empty.
//
// Interface notes for the queue and the collector (kept stable):
//  - MemoryTables(const frwman::Configurations&) reads memBlockMemPoolInitSize,
//    memBlockMemPoolGrowingFactor and sptrObjectsHashTableQtBucketsMagnitude; the second constructor
//    takes the three values directly (tests, benchmarks).
//  - Free callbacks run inside the four operations. An exception leaving a callback propagates out of
//    the operation after the tables have been brought to a consistent state (the block counts as
//    freed and is never called back again; the message's own change is complete), so the caller may
//    keep it and go on applying messages.
//  - Free callbacks must not call the tables directly; they reach them only through the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "gc.h"
#include "gc_address_table.h"
#include "gc_pools.h"
#include "utils.h"

namespace frwman {
class Configurations;
}

namespace gc {

using BlockSet = std::multiset<MemBlock*, std::less<MemBlock*>, NodeAllocator<MemBlock*>>;
// Every managed block by start address, ordered so that the block containing an address can be found.
using BlockMap = std::map<std::uintptr_t, MemBlock*, std::less<std::uintptr_t>,
                          NodeAllocator<std::pair<const std::uintptr_t, MemBlock*>>>;

// The blocks that refer to one block: one element per smart pointer lying in another block and pointing
// at this one (duplicates for several such pointers). Most blocks have very few, which live in the
// record itself; the rest spill into a multiset on the node pool, so that a block referred to from very
// many blocks still adds and removes one in logarithmic time. Order is not kept.
class ReferrerList {
public:
    static constexpr std::uint32_t kInline = 2;

    ReferrerList() noexcept = default;
    ReferrerList(const ReferrerList&) = delete;
    ReferrerList& operator=(const ReferrerList&) = delete;
    ~ReferrerList() { delete m_overflow; }

    bool empty() const noexcept { return m_count == 0 && (m_overflow == nullptr || m_overflow->empty()); }
    std::size_t size() const noexcept { return m_count + (m_overflow == nullptr ? 0 : m_overflow->size()); }
    std::size_t count(const MemBlock* block) const noexcept {
        std::size_t n = m_overflow == nullptr ? 0 : m_overflow->count(const_cast<MemBlock*>(block));
        for (std::uint32_t i = 0; i < m_count; ++i) {
            n += m_inline[i] == block ? 1 : 0;
        }
        return n;
    }
    bool contains(const MemBlock* block) const noexcept {
        for (std::uint32_t i = 0; i < m_count; ++i) {
            if (m_inline[i] == block) {
                return true;
            }
        }
        return m_overflow != nullptr && m_overflow->find(const_cast<MemBlock*>(block)) != m_overflow->end();
    }
    // Spilled elements take their nodes from `nodes`. std::bad_alloc (nothing changed) only when the
    // list spills and memory cannot be had.
    void insert(MemBlock* block, NodePool& nodes) {
        if (m_count < kInline) {
            m_inline[m_count++] = block;
            return;
        }
        if (m_overflow == nullptr) {
            m_overflow = new BlockSet(NodeAllocator<MemBlock*>(nodes));
        }
        m_overflow->insert(block);
    }
    // Removes one occurrence; false when there is none.
    bool EraseOne(MemBlock* block) noexcept {
        for (std::uint32_t i = 0; i < m_count; ++i) {
            if (m_inline[i] == block) {
                m_inline[i] = m_inline[--m_count];
                return true;
            }
        }
        if (m_overflow == nullptr) {
            return false;
        }
        auto occurrence = m_overflow->find(block);
        if (occurrence == m_overflow->end()) {
            return false;
        }
        m_overflow->erase(occurrence);
        return true;
    }
    void clear() noexcept {
        m_count = 0;
        delete m_overflow;
        m_overflow = nullptr;
    }

    class Iterator {
    public:
        Iterator(const ReferrerList* list, std::uint32_t index, BlockSet::const_iterator overflow) noexcept
            : m_list(list), m_index(index), m_overflow(overflow) {}
        MemBlock* operator*() const noexcept { return m_index < m_list->m_count ? m_list->m_inline[m_index] : *m_overflow; }
        Iterator& operator++() noexcept {
            if (m_index < m_list->m_count) {
                ++m_index;
            } else {
                ++m_overflow;
            }
            return *this;
        }
        bool operator!=(const Iterator& other) const noexcept {
            return m_index != other.m_index || m_overflow != other.m_overflow;
        }

    private:
        const ReferrerList* m_list;
        std::uint32_t m_index;
        BlockSet::const_iterator m_overflow;
    };
    Iterator begin() const noexcept {
        return Iterator(this, 0, m_overflow == nullptr ? BlockSet::const_iterator() : m_overflow->cbegin());
    }
    Iterator end() const noexcept {
        return Iterator(this, m_count, m_overflow == nullptr ? BlockSet::const_iterator() : m_overflow->cend());
    }

private:
    MemBlock* m_inline[kInline] = {};
    BlockSet* m_overflow = nullptr;
    std::uint32_t m_count = 0;
};

// One managed block. Records live in a MemBlockPool. A freed record has empty sets and stays out of
// the pool while entries still name it, so that following such a name (from an entry lying in a
// freed block whose removal has not arrived yet) finds an unreachable block and nothing else.
struct MemBlock {
    MemBlock(std::uintptr_t blockAddress, std::uintptr_t blockSize, FreeCallback callback) noexcept
        : address(blockAddress), size(blockSize), freeCallback(callback) {}

    std::uintptr_t address;
    std::uintptr_t size;
    FreeCallback freeCallback;
    // One element per smart pointer lying in another managed block and pointing at this one: that
    // block's record (duplicates for several such pointers).
    ReferrerList referringBlocks;
    // The reachability search that saw this block last (each search takes a new number), and the block
    // from which that search reached it.
    std::uint64_t m_visitMark = 0;
    MemBlock* m_searchParent = nullptr;
    // Shortcuts of the reachability search (see MemoryTables::IsUnreachable). The block was proved
    // reachable in reachable-epoch m_reachableMark, through m_reachableVia (a referring block proved
    // in the same epoch) or, when that is null, through one of its own roots. It was proved
    // unreachable in dead-epoch m_deadMark.
    std::uint64_t m_reachableMark = 0;
    MemBlock* m_reachableVia = nullptr;
    std::uint64_t m_deadMark = 0;
    // The block's place in the ordered map and its link in the exact-address index.
    BlockMap::iterator m_position{};
    MemBlock* m_indexNext = nullptr;
    // The number of root smart pointers pointing at the block. Only whether it is 0 is ever asked, so
    // a count stands for the multiset of their addresses (no node per root, nothing to search).
    std::uint32_t rootCount = 0;
    // Entries that name this record (as their container or as the block their reference is recorded
    // in). A freed record goes back to the pool only once none does, so that every record an entry
    // or a referringBlocks element names stays readable and is never mistaken for a later block.
    std::uint32_t m_entryRefs = 0;
    // References recorded from smart pointers lying in this block to blocks not freed. Once the block
    // is freed they are the edges through which its destructor may still hand a target on.
    std::uint32_t m_liveOut = 0;
    bool m_freed = false;
};

// Managed blocks by exact start address: an intrusive chained hash over the records, doubling when it
// fills. Lookups of a block start are the hot path of every smart-pointer message; the ordered map is
// needed only to find the block that contains an address.
class BlockIndex {
public:
    BlockIndex() = default;
    BlockIndex(const BlockIndex&) = delete;
    BlockIndex& operator=(const BlockIndex&) = delete;

    MemBlock* Find(std::uintptr_t address) const noexcept;
    // Makes room for one more record (std::bad_alloc with nothing changed), so that Insert cannot fail.
    void Reserve();
    void Insert(MemBlock* record) noexcept;
    void Erase(MemBlock* record) noexcept;
    // Housekeeping: a table far larger than its contents is rebuilt smaller (a failure keeps it as is).
    void Compact() noexcept;

private:
    std::size_t BucketOf(std::uintptr_t address) const noexcept;
    void Rebuild(std::size_t bucketCount);

    std::vector<MemBlock*> m_buckets;
    std::size_t m_count = 0;
    unsigned m_shift = 0;
};

// The collector's tables. See the note at the top of this file.
class MemoryTables {
public:
    // Also creates the first record pool and the first bucket array, so that settings that cannot be
    // served fail the collector's creation with their error.
    explicit MemoryTables(const frwman::Configurations& configuration);
    MemoryTables(std::uint64_t memBlockMemPoolInitSize, double memBlockMemPoolGrowingFactor,
                 std::uint32_t sptrObjectsHashTableQtBucketsMagnitude);
    MemoryTables(const MemoryTables&) = delete;
    MemoryTables& operator=(const MemoryTables&) = delete;
    // Blocks still managed are forgotten: no free callback is called.
    ~MemoryTables();

    // A new managed block; a second registration of a start address keeps the first.
    void AddBlock(std::uintptr_t address, std::uintptr_t size, FreeCallback freeCallback);
    // A new smart pointer; it lies in the block containing sptrAddress, if any, for the rest of its life.
    void AddSptr(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress);
    // Re-points a smart pointer; the old target is freed when it is no longer reachable.
    void UpdateSptr(std::uintptr_t sptrAddress, std::uintptr_t newPointedAddress);
    // The smart pointer is gone; its target is freed when it is no longer reachable.
    void RemoveSptr(std::uintptr_t sptrAddress);
    // Housekeeping while the queue is empty: drops empty hash segments, releases unused record pools.
    void Shrink();

    // Inspection, for tests and diagnostics.
    std::size_t GetBlockCount() const noexcept { return m_blocks.size(); }
    const MemBlock* FindBlock(std::uintptr_t address) const noexcept;
    const SptrEntry* FindSptr(std::uintptr_t sptrAddress) const noexcept { return m_sptrTable.Lookup(sptrAddress); }
    const AddressesHashTable& GetSptrTable() const noexcept { return m_sptrTable; }
    const MemBlockPool& GetMemBlockPool() const noexcept { return m_memBlockPool; }
    // The reachability test's shortcuts are on by default; off, every test searches the whole graph
    // above its block. The outcome is the same either way (tests compare the two).
    void SetSearchShortcuts(bool enabled) noexcept;

private:
    MemBlock* FindContainer(std::uintptr_t address) const noexcept;
    void AttachReference(SptrEntry& entry, std::uintptr_t targetAddress);
    MemBlock* DetachReference(SptrEntry& entry) noexcept;
    void FreeIfUnreachable(MemBlock* target);
    bool IsUnreachable(MemBlock* block);
    void StampReachable(MemBlock* block, MemBlock* from, MemBlock* via) noexcept;
    void FreeBlock(MemBlock* record);
    void Forget(MemBlock* record) noexcept;
    void DropEntryRef(MemBlock* record) noexcept;
    void CountLiveOut(MemBlock* container, int change) noexcept;
    // Gives a freed record back to its pool.
    void ReturnRecord(MemBlock* record) noexcept;

    // Node pools first: the containers below return their nodes on destruction.
    NodePool m_setNodes;
    NodePool m_blockNodes;
    MemBlockPool m_memBlockPool;
    BlockMap m_blocks;
    AddressesHashTable m_sptrTable;
    BlockIndex m_index;
    // Shortcuts of the ordered map: the block registered last (where the smart pointers of an object
    // under construction lie) and the place of the block freed last (where malloc reuses memory).
    MemBlock* m_recentBlock = nullptr;
    BlockMap::iterator m_insertHint;
    // State of the reachability search, kept to reuse its storage.
    std::vector<MemBlock*> m_searchStack;
    std::vector<MemBlock*> m_searchVisited;
    std::uint64_t m_searchNumber = 0;
    // Marks of the current epochs are trusted; bumping an epoch withdraws every mark of the old one.
    std::uint64_t m_reachableEpoch = 1;
    std::uint64_t m_deadEpoch = 1;
    // References still recorded from freed blocks to blocks not freed (the sum of m_liveOut over freed
    // records). While there is one, a freed referrer counts as reachable and no dead mark is trusted.
    std::uintptr_t m_pendingFreedEdges = 0;
    bool m_searchShortcuts = true;
};

}  // namespace gc
