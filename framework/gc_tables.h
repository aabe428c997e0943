// The collector's bookkeeping: which memory blocks are managed, which smart-pointer objects exist,
// where each lives and what it points to, and the reachability test that frees unreachable blocks.
//
// Everything here is owned by one collector and, after construction, touched by its collector thread
// only; nothing is locked.
//
// Messages come from every client thread's log, each log in its own order but the logs in no order
// among themselves. The collector applies them a cut at a time (BeginCut, the messages, EndCut): a
// cut holds, of every log, the messages sent before a point the collector chose, and with each
// message every message that happened before it (see MessagesQueue in gc_internal.h). Within a cut
// the messages of different logs may arrive in any order, so each one names what it changes in full:
// a removal or a re-pointing names the target it takes a reference from, and is matched with the
// entry of that very smart pointer and target (not with whatever entry that address has now, which
// may belong to another smart pointer at a reused address, registered by another thread before the
// removal of the old one arrives). A removal that arrives before its registration waits for it, a
// reference to a block whose registration has not arrived yet is recorded once it has, and whether a
// smart pointer lies in a block registered by another log in the same cut is decided at the end of
// the cut, when every block of the cut is known. Nothing is freed before the end of a cut: only there
// do the counts describe a state the program has been in.
//
// Outside a cut every operation is a cut of its own (tests, benchmarks of the tables alone).
//
// Interface notes for the queue and the collector (kept stable):
//  - MemoryTables(const frwman::Configurations&) reads memBlockMemPoolInitSize,
//    memBlockMemPoolGrowingFactor and sptrObjectsHashTableQtBucketsMagnitude; the second constructor
//    takes the three values directly (tests, benchmarks).
//  - Free callbacks run in EndCut. An exception leaving a callback propagates out of it after the
//    tables have been brought to a consistent state (the block counts as freed and is never called
//    back again), so the caller may keep it and call EndCut again to finish the cut.
//  - Free callbacks must not call the tables directly; they reach them only through the queue.
#ifndef QOX64_GC_TABLES_H
#define QOX64_GC_TABLES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <unordered_map>
#include <utility>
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

// The blocks that refer to one block: one element per smart pointer lying in another block and pointing
// at this one (duplicates for several such pointers). Most blocks have very few: up to two live in the
// list itself (16 bytes); a third moves them all into a multiset on the node pool, so that a block
// referred to from very many blocks still adds and removes one in logarithmic time, and they move back
// when two are left, so that blocks whose referrers come and go do not keep sets. Order is not kept.
class ReferrerList {
public:
    static constexpr std::uint32_t kInline = 2;

    ReferrerList() noexcept = default;
    ReferrerList(const ReferrerList&) = delete;
    ReferrerList& operator=(const ReferrerList&) = delete;
    ~ReferrerList() { clear(); }

    bool empty() const noexcept { return Spilled() ? Overflow()->empty() : m_first == nullptr; }
    std::size_t size() const noexcept {
        return Spilled() ? Overflow()->size() : (m_first != nullptr ? 1 : 0) + (m_second != nullptr ? 1 : 0);
    }
    std::size_t count(const MemBlock* block) const noexcept {
        if (Spilled()) {
            return Overflow()->count(const_cast<MemBlock*>(block));
        }
        return (m_first == block ? 1 : 0) + (m_second == block ? 1 : 0);
    }
    bool contains(const MemBlock* block) const noexcept {
        if (Spilled()) {
            return Overflow()->find(const_cast<MemBlock*>(block)) != Overflow()->end();
        }
        return block != nullptr && (m_first == block || m_second == block);
    }
    // Spilled elements take their nodes from `nodes`. std::bad_alloc (nothing changed) only when the
    // list spills and memory cannot be had.
    void insert(MemBlock* block, NodePool& nodes) {
        if (Spilled()) {
            Overflow()->insert(block);
            return;
        }
        if (m_first == nullptr) {
            m_first = block;
            return;
        }
        if (m_second == nullptr) {
            m_second = block;
            return;
        }
        auto* overflow = new BlockSet(NodeAllocator<MemBlock*>(nodes));
        try {
            overflow->insert(static_cast<MemBlock*>(m_first));
            overflow->insert(m_second);
            overflow->insert(block);
        } catch (...) {
            delete overflow;
            throw;
        }
        m_first = overflow;
        m_second = SpilledMarker();
    }
    // Removes one occurrence; false when there is none.
    bool EraseOne(MemBlock* block) noexcept {
        if (Spilled()) {
            auto occurrence = Overflow()->find(block);
            if (occurrence == Overflow()->end()) {
                return false;
            }
            Overflow()->erase(occurrence);
            // Back in the list itself once two are left.
            if (Overflow()->size() <= kInline) {
                BlockSet* overflow = Overflow();
                auto element = overflow->begin();
                m_first = element == overflow->end() ? nullptr : *element++;
                m_second = element == overflow->end() ? nullptr : *element;
                delete overflow;
            }
            return true;
        }
        if (block == nullptr) {
            return false;
        }
        if (m_second == block) {
            m_second = nullptr;
            return true;
        }
        if (m_first == block) {
            m_first = std::exchange(m_second, nullptr);
            return true;
        }
        return false;
    }
    void clear() noexcept {
        if (Spilled()) {
            delete Overflow();
        }
        m_first = nullptr;
        m_second = nullptr;
    }

    class Iterator {
    public:
        Iterator(const ReferrerList* list, std::uint32_t index, BlockSet::const_iterator overflow) noexcept
            : m_list(list), m_index(index), m_overflow(overflow) {}
        MemBlock* operator*() const noexcept {
            if (m_list->Spilled()) {
                return *m_overflow;
            }
            return m_index == 0 ? static_cast<MemBlock*>(m_list->m_first) : m_list->m_second;
        }
        Iterator& operator++() noexcept {
            if (m_list->Spilled()) {
                ++m_overflow;
            } else {
                ++m_index;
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
        return Spilled() ? Iterator(this, 0, Overflow()->cbegin()) : Iterator(this, 0, BlockSet::const_iterator());
    }
    Iterator end() const noexcept {
        return Spilled() ? Iterator(this, 0, Overflow()->cend())
                         : Iterator(this, static_cast<std::uint32_t>(size()), BlockSet::const_iterator());
    }

private:
    // Stands in the second slot once the elements live in the multiset; never dereferenced.
    static MemBlock* SpilledMarker() noexcept { return reinterpret_cast<MemBlock*>(std::uintptr_t{1}); }
    bool Spilled() const noexcept { return m_second == SpilledMarker(); }
    BlockSet* Overflow() const noexcept { return static_cast<BlockSet*>(m_first); }

    // Not spilled: the first and second element, or null (the first is filled first). Spilled: the
    // multiset, and the marker.
    void* m_first = nullptr;
    MemBlock* m_second = nullptr;
};

// One managed block: one cache line. Records live in a MemBlockPool whose regions start on a line. A
// freed record has empty sets and stays out of the pool while entries still name it, so that following
// such a name (from an entry lying in a freed block whose removal has not arrived yet) finds an
// unreachable block and nothing else.
struct alignas(64) MemBlock {
    MemBlock(std::uintptr_t blockAddress, std::uintptr_t blockSize, std::uint32_t callback) noexcept
        : address(blockAddress), size(blockSize), m_callback(callback), m_freed(false), m_fresh(false), m_source(0) {}

    std::uintptr_t address;
    std::uintptr_t size;
    // One element per smart pointer lying in another managed block and pointing at this one: that
    // block's record (duplicates for several such pointers).
    ReferrerList referringBlocks;
    // The block's link in the exact-address index.
    MemBlock* m_indexNext = nullptr;
    // The free callback, as its place in the tables' list of distinct callbacks (a program has few:
    // one per managed type), which keeps the record in one line; whether the block was freed; and,
    // while a cut is applied, whether the block was registered in it and by which thread's log (see
    // MemoryTables::BeginCut).
    std::uint32_t m_callback : 24;
    std::uint32_t m_freed : 1;
    std::uint32_t m_fresh : 1;
    std::uint32_t m_source : 6;
    // What the reachability search last learnt of the block (see MemoryTables::IsUnreachable): the
    // kind in the low two bits (visited by a search, proved reachable, proved unreachable), the search
    // or epoch number above them. Only a mark of the current search or epoch is believed.
    std::uint32_t m_mark = 0;
    // The block it was proved reachable through (a referring block proved in the same epoch), folded
    // to 32 bits, or 0 for one of its own roots. Only compared for equality with a block being taken
    // away; a fold shared by two blocks merely withdraws a proof that still held.
    std::uint32_t m_reachableVia = 0;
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
};
static_assert(sizeof(MemBlock) == 64, "a block record is one cache line");

inline std::uintptr_t SptrEntry::PointedAddress() const noexcept {
    // An attached record stays out of its pool while the entry names it, so its address can be read.
    const MemBlock* attached = AttachedBlock();
    return attached != nullptr ? attached->address : m_target;
}

inline MemBlock* SptrEntry::Detach() noexcept {
    MemBlock* attached = AttachedBlock();
    if (attached != nullptr) {
        SetPointedAddress(attached->address);
    }
    return attached;
}

// Managed blocks by exact start address: an intrusive chained hash over the records, doubling when it
// fills. Lookups of a block start are the hot path of every smart-pointer message; BlockStarts finds
// the block that contains an address. A doubling moves the chains of the old bucket array over the
// next registrations, a few buckets each (a million records at once took 7-11 ms), in bucket order:
// a record lies in the new array, or in the old one at a bucket not moved yet, and a look-up tries
// both. The old array is empty long before the new one fills (it has as many buckets as records then,
// and moving takes one registration per kMovedPerReserve buckets).
class BlockIndex {
public:
    BlockIndex() = default;
    BlockIndex(const BlockIndex&) = delete;
    BlockIndex& operator=(const BlockIndex&) = delete;

    MemBlock* Find(std::uintptr_t address) const noexcept;
    // Asks for the bucket of an address (for writing); changes nothing.
    void Prefetch(std::uintptr_t address) const noexcept {
        if (!m_buckets.empty()) {
            __builtin_prefetch(&m_buckets[BucketOf(address)], 1, 3);
        }
        if (!m_old.empty()) {
            __builtin_prefetch(&m_old[OldBucketOf(address)], 1, 3);
        }
    }
    // Asks for the first record in the bucket of an address (its bucket should be cached by now).
    void PrefetchRecord(std::uintptr_t address) const noexcept {
        if (!m_buckets.empty()) {
            const MemBlock* head = m_buckets[BucketOf(address)];
            if (head == nullptr && !m_old.empty()) {
                head = m_old[OldBucketOf(address)];
            }
            if (head != nullptr) {
                __builtin_prefetch(head, 1, 3);
            }
        }
    }
    // Makes room for one more record (std::bad_alloc with nothing changed), so that Insert cannot fail.
    void Reserve();
    void Insert(MemBlock* record) noexcept;
    void Erase(MemBlock* record) noexcept;
    // Housekeeping: a table far larger than its contents is rebuilt smaller (a failure keeps it as is).
    void Compact() noexcept;
    // Give-back when idle: rebuilt at the smallest size that leaves room to grow by half.
    void GiveBack() noexcept;
    std::size_t Size() const noexcept { return m_count; }
    template <class F>
    void ForEach(F&& visit) const {
        for (MemBlock* chain : m_buckets) {
            for (; chain != nullptr; chain = chain->m_indexNext) {
                visit(chain);
            }
        }
        for (std::size_t bucket = m_moved; bucket < m_old.size(); ++bucket) {
            for (MemBlock* chain = m_old[bucket]; chain != nullptr; chain = chain->m_indexNext) {
                visit(chain);
            }
        }
    }
    // Whether a doubling is still moving chains (inspection, for tests).
    bool IsGrowing() const noexcept { return !m_old.empty(); }
    static constexpr std::size_t kMovedPerReserve = 4;

private:
    std::size_t BucketOf(std::uintptr_t address) const noexcept {
        // Fibonacci hashing: block starts are aligned, so their low bits alone would crowd few buckets.
        return static_cast<std::size_t>((static_cast<std::uint64_t>(address) * 0x9E3779B97F4A7C15ull) >> m_shift);
    }
    std::size_t OldBucketOf(std::uintptr_t address) const noexcept {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(address) * 0x9E3779B97F4A7C15ull) >> m_oldShift);
    }
    void Rebuild(std::size_t bucketCount);
    // Moves the chains of up to `buckets` old buckets to the new array; drops the old one once done.
    void MoveOn(std::size_t buckets) noexcept;
    // The old bucket of the address when it has not been moved yet, else null.
    MemBlock* const* OldChain(std::uintptr_t address) const noexcept {
        if (m_old.empty()) {
            return nullptr;
        }
        const std::size_t bucket = OldBucketOf(address);
        return bucket >= m_moved ? &m_old[bucket] : nullptr;
    }

    std::vector<MemBlock*> m_buckets;
    std::size_t m_count = 0;
    unsigned m_shift = 0;
    // While doubling: the old array, its shift, and the buckets of it moved so far.
    std::vector<MemBlock*> m_old;
    unsigned m_oldShift = 0;
    std::size_t m_moved = 0;
};

// The start addresses of managed blocks, to find the block that contains an address when the
// recent-block shortcut does not settle it (a smart pointer constructed in a block by other means than
// the block's own construction, or lying in memory of no block, such as a std::vector's buffer). Kept
// off the path of every registration and free: a start is appended unsorted, a freed block's start is
// left behind, and order is made only when a look-up needs it. Whether a start is still managed is
// asked of the exact-address index, so no freed record is ever read; stale starts are swept out once
// they outnumber the live ones.
//
// Three parts: a main sorted run, a middle sorted run and an unsorted tail of at most kTail starts.
// A look-up merges a full tail into the middle run, and the middle run into the main one once it
// passes about sqrt(2 x kTail x n); so registrations alternating with look-ups (pushing new objects
// into a vector) cost O(sqrt(n / kTail)) sequential moves each, and a look-up two binary searches and
// a scan of the tail. Memory: 8 bytes per registered block.
class BlockStarts {
public:
    BlockStarts() = default;
    BlockStarts(const BlockStarts&) = delete;
    BlockStarts& operator=(const BlockStarts&) = delete;

    // Makes room for one more start (std::bad_alloc with nothing changed), so that Add cannot fail.
    void Reserve(const BlockIndex& index);
    void Add(std::uintptr_t start, std::uintptr_t size) noexcept;
    void NoteForgotten() noexcept { ++m_stale; }
    // False when no managed block ever reached the address (a quick answer for roots).
    bool MayContain(std::uintptr_t address) const noexcept { return address >= m_low && address < m_high; }
    // The managed block with the greatest start not above `address`, when it contains `address`.
    MemBlock* FindContainer(std::uintptr_t address, const BlockIndex& index) noexcept;
    // Housekeeping: drops stale starts when they outnumber the live ones, and the unused capacity.
    void Compact(const BlockIndex& index) noexcept;
    // Give-back when idle: drops every stale start and all unused capacity.
    void GiveBack(const BlockIndex& index) noexcept;

private:
    static constexpr std::size_t kTail = 64;
    void MergeMain() noexcept;
    void SortAll() noexcept;
    void Sweep(const BlockIndex& index) noexcept;

    std::vector<std::uintptr_t> m_starts;
    // m_starts[0, m_sorted) and [m_sorted, m_midEnd) are in order; the rest was appended since.
    std::size_t m_sorted = 0;
    std::size_t m_midEnd = 0;
    std::size_t m_midLimit = 1024;
    std::size_t m_stale = 0;
    // No managed block ever started below m_low or ended above m_high (a quick answer for roots).
    std::uintptr_t m_low = ~std::uintptr_t{0};
    std::uintptr_t m_high = 0;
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

    // Starts a cut: until EndCut nothing is freed, and blocks registered now are told apart by log.
    void BeginCut() noexcept { m_inCut = true; }
    // The log whose messages come next, as a number from 1 to kMaxSources (a larger one counts as
    // unknown), the stack of its thread (a smart pointer there is a root, whatever is registered
    // meanwhile), and whether it is the collector's own log (where destructors send the removals of
    // the smart pointers inside freed blocks, which only it may send; see FindMatching).
    static constexpr std::uint32_t kMaxSources = 62;
    void SetSource(std::uint32_t source, std::uintptr_t stackLow, std::uintptr_t stackHigh,
                   bool collectorLog = false) noexcept {
        m_source = source > kMaxSources ? kMaxSources + 1 : source;
        m_stackLow = stackLow;
        m_stackHigh = stackHigh;
        m_fromCollector = collectorLog;
    }
    // Ends the cut: records the references and decides the containers that had to wait, then tests
    // every block that lost a reference in it and frees those that are unreachable. May throw what a
    // free callback throws; call it again then to finish.
    void EndCut();
    bool IsInCut() const noexcept { return m_inCut; }

    // A new managed block; a second registration of a start address keeps the first.
    void AddBlock(std::uintptr_t address, std::uintptr_t size, FreeCallback freeCallback);
    // A new smart pointer at sptrAddress pointing at pointedAddress. It lies in the block containing
    // sptrAddress now, if any, for the rest of its life.
    void AddSptr(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress);
    // Re-points the smart pointer at sptrAddress that points at oldPointedAddress.
    void UpdateSptr(std::uintptr_t sptrAddress, std::uintptr_t oldPointedAddress, std::uintptr_t newPointedAddress);
    // The smart pointer at sptrAddress that points at oldPointedAddress is gone.
    void RemoveSptr(std::uintptr_t sptrAddress, std::uintptr_t oldPointedAddress);
    // A move: a new smart pointer at `to` takes over the target of the one at `from`, which is gone.
    void MoveSptr(std::uintptr_t from, std::uintptr_t to, std::uintptr_t pointedAddress);
    // The block at that address lost a reference that never reached the tables (a registration and
    // its removal that cancelled before): it is tested as if it had.
    void NoteLostReference(std::uintptr_t pointedAddress);
    // The forms without the old target, for clients of the interface that do not send it: they take
    // the newest entry of the address, which is right as long as one thread's messages are all there is
    // for that address.
    void UpdateSptr(std::uintptr_t sptrAddress, std::uintptr_t newPointedAddress);
    void RemoveSptr(std::uintptr_t sptrAddress);
    // Removals that never met their registration (in practice: of a smart pointer whose registration
    // failed for memory), dropped at the end of their cut. Statistic.
    std::uint64_t GetOrphanRemovals() const noexcept { return m_orphanRemovals; }
    // Housekeeping while the queue is empty: drops empty hash segments, releases unused record pools.
    void Shrink();
    // Give-back once the collector has gone idle after a burst: besides what Shrink does, the spare
    // capacity that Shrink keeps for the next burst (search storage, index and start arrays). Never
    // throws; what cannot be rebuilt smaller stays.
    void GiveBack() noexcept;

    // Inspection, for tests and diagnostics.
    std::size_t GetBlockCount() const noexcept { return m_index.Size(); }
    // True while a free callback runs: client code, which may wait for a lock a client thread holds,
    // whereas the tables' own work always moves on. Any thread (a heuristic for the backlog bound,
    // read without ordering).
    bool IsInFreeCallback() const noexcept { return m_inFreeCallback.load(std::memory_order_relaxed); }
    // Blocks freed so far (their callbacks called), whether or not the callback threw.
    std::uint64_t GetFreedCount() const noexcept { return m_freedCount; }
    // The same, for other threads (a heuristic of the backlog bound: frees are progress too).
    std::uint64_t GetFreedCountFromAnyThread() const noexcept { return m_freedShared.load(std::memory_order_relaxed); }
    const MemBlock* FindBlock(std::uintptr_t address) const noexcept;
    // Asks for the home line of a smart-pointer object's entry ahead of its message.
    void PrefetchSptr(std::uintptr_t sptrAddress) const noexcept { m_sptrTable.Prefetch(sptrAddress); }
    // Asks for the record of the block that the newest entry of a smart-pointer object refers to (its
    // home line should be cached by now): the old target of a re-pointing or removal.
    void PrefetchReferredRecord(std::uintptr_t sptrAddress) const noexcept {
        if (const SptrEntry* entry = m_sptrTable.Lookup(sptrAddress)) {
            if (const MemBlock* attached = entry->AttachedBlock()) {
                __builtin_prefetch(attached, 1, 3);
            }
        }
    }
    // Asks for the index bucket of a block start ahead of its message, and later, once that bucket
    // has arrived, for the record it leads to. Nothing for 0.
    void PrefetchBlockBucket(std::uintptr_t address) const noexcept {
        if (address != 0) {
            m_index.Prefetch(address);
        }
    }
    void PrefetchBlockRecord(std::uintptr_t address) const noexcept {
        if (address != 0) {
            m_index.PrefetchRecord(address);
        }
    }
    const SptrEntry* FindSptr(std::uintptr_t sptrAddress) const noexcept { return m_sptrTable.Lookup(sptrAddress); }
    const AddressesHashTable& GetSptrTable() const noexcept { return m_sptrTable; }
    const MemBlockPool& GetMemBlockPool() const noexcept { return m_memBlockPool; }
    // The reachability test's shortcuts are on by default; off, every test searches the whole graph
    // above its block. The outcome is the same either way (tests compare the two).
    void SetSearchShortcuts(bool enabled) noexcept;
    // Moves the search and epoch numbers of the marks forward to `number` (below 2^30), as that many
    // searches and withdrawals would: lets tests reach the point where the numbers run out.
    void AdvanceMarkNumbersTo(std::uint32_t number) noexcept;

private:
    MemBlock* FindContainer(std::uintptr_t address) const noexcept;
    // The entry of that smart pointer pointing at that target. Several arise only when a smart
    // pointer's address was given up and taken again within one cut (see the note at the top):
    //  - An entry lying in a freed block belongs to that block's destructor, on the collector's log,
    //    and to nobody else: a client's message taken for it would leave a live pointer's reference
    //    recorded from a freed block, which keeps its target (and any cycle through it) alive for
    //    good. So the collector's log takes such an entry first (outside a cut, too: one stream in
    //    its order), and a client's log never does (its own entry may come later in the cut).
    //  - Of the others, the oldest: the one registered first is the one whose life ends first. Should
    //    a later one's message arrive first it takes the older entry, and the older one's message the
    //    later entry, which leaves the same entries behind: at a reused address both lie in the same
    //    memory, so in the same container once the cut ends.
    SptrEntry* FindMatching(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) const noexcept;
    // A registration's entry: cancels a removal that arrived first, else makes the entry, decides its
    // container when it can and records its reference.
    void NewEntry(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress);
    // Takes away a removal of that pointer and target that arrived before its registration.
    bool CancelEarlyRemoval(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) noexcept;
    // Takes the entry's reference away and deletes the entry; its target becomes a candidate.
    void DeleteEntry(SptrEntry* entry) noexcept;
    // Records the entry's reference; within a cut, remembers one to a block not registered yet.
    void Refer(SptrEntry& entry, std::uintptr_t targetAddress);
    // A block that lost a reference, to be tested at the end of the cut (held out of its pool).
    void AddCandidate(MemBlock* target) noexcept;
    // Likewise by address: now, or at the end of the cut when the block is not registered yet.
    void LostReferenceTo(std::uintptr_t pointedAddress) noexcept;
    // An entry's reference went: its block (when the entry was attached to it) or its address.
    void LostReference(bool attached, MemBlock* target, std::uintptr_t pointedAddress) noexcept;
    // Outside a cut, ends the operation's own cut.
    void AfterOperation() {
        if (!m_inCut) {
            EndCut();
        }
    }
    // The end of a cut, step by step.
    void ReferToLateBlocks() noexcept;
    void DropOrphanRemovals() noexcept;
    void DecideContainers() noexcept;
    void AttachReference(SptrEntry& entry, std::uintptr_t targetAddress);
    MemBlock* DetachReference(SptrEntry& entry) noexcept;
    void FreeIfUnreachable(MemBlock* target);
    void FreeTopmostAbove(MemBlock* target);
    void FreeIfUnreachableNoThrow(MemBlock* target) noexcept;
    bool IsUnreachable(MemBlock* block);
    void StampReachable(std::size_t from, MemBlock* via) noexcept;
    void FreeBlock(MemBlock* record);
    void Forget(MemBlock* record) noexcept;
    void DropEntryRef(MemBlock* record) noexcept;
    void CountLiveOut(MemBlock* container, int change) noexcept;
    // The place of a callback in m_callbacks, added when new (std::bad_alloc with nothing changed).
    std::uint32_t CallbackIndex(FreeCallback callback);
    // Mark words: the kind in the low two bits, the search or epoch number above.
    static constexpr std::uint32_t kVisited = 1;
    static constexpr std::uint32_t kReachable = 2;
    static constexpr std::uint32_t kDead = 3;
    static constexpr std::uint32_t Mark(std::uint32_t number, std::uint32_t kind) noexcept {
        return number << 2 | kind;
    }
    static std::uint32_t Fold(const MemBlock* block) noexcept {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block) >> 6);
    }
    // Takes the next number of a counter; when the numbers run out, every mark is cleared first and
    // all counters start again.
    std::uint32_t Next(std::uint32_t& counter) noexcept;
    // Gives a freed record back to its pool.
    void ReturnRecord(MemBlock* record) noexcept;

    // Node pools first: the containers below return their nodes on destruction.
    NodePool m_setNodes;
    MemBlockPool m_memBlockPool;
    AddressesHashTable m_sptrTable;
    BlockIndex m_index;
    mutable BlockStarts m_starts;
    // The blocks registered last, newest at m_recentNext - 1 (a ring): where the smart pointers of an
    // object under construction lie, and of the few objects built just before it, whose pointers are
    // often first given a target now (the previous node of a list being built). Null where freed.
    static constexpr std::size_t kRecentBlocks = 4;
    // Exact look-ups FindContainer tries below an address before it searches the sorted starts.
    static constexpr std::size_t kNearbyStarts = 8;
    MemBlock* m_recentBlocks[kRecentBlocks] = {};
    std::size_t m_recentNext = 0;
    // State of the reachability search, kept to reuse its storage.
    // Each block the search reached, with the step it was reached from (the path a proof marks); the
    // stack holds steps still to expand.
    struct SearchStep {
        MemBlock* block;
        std::size_t parent;
    };
    std::vector<std::size_t> m_searchStack;
    std::vector<SearchStep> m_searchVisited;
    // State of FreeTopmostAbove, kept to reuse its storage.
    struct TopmostVisit {
        MemBlock* block;
        std::uint32_t low;
        std::uint32_t component;
        bool onStack;
    };
    struct TopmostFrame {
        std::uint32_t visit;
        ReferrerList::Iterator next;
    };
    std::vector<TopmostVisit> m_topmostVisits;
    std::vector<std::uint32_t> m_topmostStack;
    std::vector<TopmostFrame> m_topmostFrames;
    std::vector<bool> m_topmostReferred;
    std::vector<MemBlock*> m_topmostBlocks;
    std::uint32_t m_searchNumber = 1;
    // Marks of the current epochs are trusted; bumping an epoch withdraws every mark of the old one.
    std::uint32_t m_reachableEpoch = 1;
    std::uint32_t m_deadEpoch = 1;
    // Every distinct free callback registered, in order of first use, and the last one looked up.
    std::vector<FreeCallback> m_callbacks;
    std::unordered_map<FreeCallback, std::uint32_t> m_callbackIndex;
    FreeCallback m_lastCallback = nullptr;
    std::uint32_t m_lastCallbackIndex = 0;
    // References still recorded from freed blocks to blocks not freed (the sum of m_liveOut over freed
    // records). While there is one, a freed referrer counts as reachable and no dead mark is trusted.
    std::uintptr_t m_pendingFreedEdges = 0;
    bool m_searchShortcuts = true;
    std::uint64_t m_freedCount = 0;
    std::atomic<std::uint64_t> m_freedShared{0};
    // The cut being applied (see BeginCut): the current log and its thread's stack.
    bool m_inCut = false;
    bool m_fromCollector = false;
    std::uint32_t m_source = 0;
    std::uintptr_t m_stackLow = 0;
    std::uintptr_t m_stackHigh = 0;
    // A smart pointer and a target, for what waits for the end of the cut.
    struct Reference {
        std::uintptr_t sptrAddress;
        std::uintptr_t pointedAddress;
    };
    // Removals that arrived before their registration; registrations cancel them.
    std::vector<Reference> m_earlyRemovals;
    // Entries made in this cut whose target was not registered yet.
    std::vector<Reference> m_lateTargets;
    // Smart pointers registered in this cut whose container waits for the end of the cut.
    std::vector<std::uintptr_t> m_undecided;
    // Blocks registered in this cut (marked fresh).
    std::vector<MemBlock*> m_freshBlocks;
    // Blocks that lost a reference in this cut, and how many of them EndCut has tested.
    std::vector<MemBlock*> m_candidates;
    std::size_t m_candidatesTested = 0;
    std::uint64_t m_orphanRemovals = 0;
    std::atomic<bool> m_inFreeCallback{false};
};

}  // namespace gc

#endif  // QOX64_GC_TABLES_H
