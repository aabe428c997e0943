// The table of smart-pointer objects, keyed by each object's own address.
#ifndef QOX64_GC_ADDRESS_TABLE_H
#define QOX64_GC_ADDRESS_TABLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "gc_pools.h"

namespace gc {

struct MemBlock;

// One registered smart-pointer object: one slot of the table, three words. The address it points to
// is kept only while its reference is recorded in no block: once it is, the word holds that block's
// record instead (whose address it is), and the low bit of the container word says so (records lie
// on cache lines, so that bit of a record's address is free).
struct SptrEntry {
    // The key; 0 marks an empty slot (no smart-pointer object lies at address 0).
    std::uintptr_t sptrAddress;

    // The managed block inside which the smart-pointer object lies; null for a root.
    MemBlock* ContainerBlock() const noexcept { return reinterpret_cast<MemBlock*>(m_container & ~kFlags); }
    // Registered in a cut whose blocks were not all known yet: counted as a root until the end of the
    // cut decides (MemoryTables::EndCut).
    bool IsUnresolved() const noexcept { return (m_container & kUnresolved) != 0; }
    void SetContainer(MemBlock* container, bool unresolved) noexcept {
        m_container = reinterpret_cast<std::uintptr_t>(container) | (m_container & (kAttached | kMayHaveOlder)) |
                      (unresolved ? kUnresolved : 0);
    }
    // Clear: no older entry of the same key existed when this one was made, and none can be made
    // behind it since (new entries go in front), so when this is the newest it is the only one.
    bool MayHaveOlder() const noexcept { return (m_container & kMayHaveOlder) != 0; }
    // The block in which this pointer's reference is recorded; null when none is. A removal detaches
    // only from that very block, never from a block registered later at the same address.
    MemBlock* AttachedBlock() const noexcept {
        return (m_container & kAttached) != 0 ? reinterpret_cast<MemBlock*>(m_target) : nullptr;
    }
    // Start address of the block it points to; 0 for none. (Defined with MemBlock.)
    inline std::uintptr_t PointedAddress() const noexcept;
    // Points at an address with no recorded reference (detaching any).
    void SetPointedAddress(std::uintptr_t address) noexcept {
        m_target = address;
        m_container &= ~kAttached;
    }
    // Records the reference in `block`, whose address is the pointed address from now on.
    void Attach(MemBlock* block) noexcept {
        m_target = reinterpret_cast<std::uintptr_t>(block);
        m_container |= kAttached;
    }
    // Takes the reference away from its block and returns the block; the pointed address stays.
    inline MemBlock* Detach() noexcept;

    static constexpr std::uintptr_t kAttached = 1;
    static constexpr std::uintptr_t kUnresolved = 2;
    static constexpr std::uintptr_t kMayHaveOlder = 4;
    static constexpr std::uintptr_t kFlags = kAttached | kUnresolved | kMayHaveOlder;
    // The pointed address, or the record of the block the reference is recorded in.
    std::uintptr_t m_target;
    // The container's record, with kAttached when m_target is a record.
    std::uintptr_t m_container;
};
static_assert(sizeof(SptrEntry) == 3 * sizeof(std::uintptr_t), "three words per smart pointer");

// Every smart-pointer object the collector knows of, keyed by its own address. The high part of an
// address selects a segment (created on demand, dropped by housekeeping once empty), as the specified
// key split has it; within a segment the entries live in one open-addressing array (linear probing,
// removal by shifting back, no tombstones) rather than in chains of separately allocated entries: a
// look-up is one probe run over adjacent slots instead of a chain of cache misses. The first segment's
// array starts at 2^(m + 8) slots, a later segment's at 256 (a later range is most often the stack's,
// with its few roots); each grows by steps of a half and a third in turn (2^k, 3 x 2^(k-1), 2^(k+1),
// ...) when it is three quarters full (a later segment of up to 2^16 slots half full: roots lie side
// by side, filling whole slot groups, whose probe runs a fuller array makes long; a later segment
// that holds the managed objects' pointers grows past that and packs as the first), so unlike the
// chains it does grow (a chained table of fixed size only gets longer chains), and at its largest
// a segment beyond 2^16 slots is never less than half full. The home slot keeps
// the specified 32-bit FNV-1a of the lower part, taken of the address's 64-byte line and brought to
// the number of slot groups by a multiply-shift; the word within the line picks the slot in the
// group of eight (three cache lines): the smart pointers inside one object land in adjacent slots.
// Duplicate keys are allowed: the newest entry of a key is found first.
//
// Growth is spread over later inserts instead of placing every entry again at once (a million
// entries took 30-100 ms, a pause every message behind it waited for): the grown array is taken in
// beside the old one, inserts go to the grown array, and each insert first moves on at least
// kMovedPerInsert slots of the old one, whole probe runs at a time, in the order of the array from a
// slot that was empty when the growth began. So every key's entries lie either all in the old array
// or all in the grown one, the grown array's are newer than any left in the old one, and a look-up
// searches the grown array first and the old one after it. The grown array is sized so that the old
// one is empty long before the grown one needs to grow (see Insert).
//
// A large grown array is zeroed by a short-lived thread of its own before the growth begins, while
// inserts go on into the old array (up to seven eighths full): the first touch of its pages, huge
// pages that the kernel may have to compact memory for, took about 4 ms per 2 MiB on the collector's
// thread, 80 ms for one growth of a million entries.
//
// Entry pointers stay valid only until the next Insert or Remove (entries move).
class AddressesHashTable {
public:
    // bucketsMagnitude is m of 2^(m + 8) first slots per segment; m + 8 must stay below 32. The first
    // segment's array is allocated here: "Memory allocation failed." (FatalError) when it cannot be.
    explicit AddressesHashTable(std::uint32_t bucketsMagnitude);
    AddressesHashTable(const AddressesHashTable&) = delete;
    AddressesHashTable& operator=(const AddressesHashTable&) = delete;
    ~AddressesHashTable();

    // A new entry (pointedAddress 0) in front of any other of the same key. A segment or a larger array
    // that cannot be had raises "Memory allocation failed." (FatalError) with the table unchanged.
    SptrEntry* Insert(std::uintptr_t sptrAddress, MemBlock* containerBlock);
    // The newest entry with that key, or null.
    SptrEntry* Lookup(std::uintptr_t sptrAddress) const noexcept;
    // Of the entries with that key, the one `rank` ranks highest (rank < 0: not wanted), the oldest
    // of those ranked alike, or null. A rank of kBestRank or more ends the search at once.
    template <class Rank>
    SptrEntry* LookupBest(std::uintptr_t sptrAddress, Rank&& rank) const noexcept;
    static constexpr int kBestRank = 1 << 20;
    // Asks for the cache line of the key's home slot (for writing); changes nothing.
    void Prefetch(std::uintptr_t sptrAddress) const noexcept;
    // Asks for the slots of whatever smart pointers may lie in [start, start + size), up to the first
    // kPrefetchedLines lines: those of a block about to be freed, whose removals come next.
    void PrefetchRange(std::uintptr_t start, std::uintptr_t size) const noexcept;
    static constexpr std::uintptr_t kPrefetchedLines = 2;
    // Deletes the newest entry with that key; nothing when there is none.
    void Remove(std::uintptr_t sptrAddress) noexcept;
    // Deletes an entry that Lookup or Insert has just returned, without a second search.
    void RemoveEntry(SptrEntry* entry) noexcept;
    // Housekeeping: frees the arrays of segments without entries.
    void DropEmptySegments();

    // 32-bit FNV-1a of the hashed part of an address (lower 32 bits, most significant byte first; lower
    // 24 bits on 32-bit targets).
    static std::uint32_t HashAddress(std::uintptr_t address) noexcept;
    // The specified bucket index of an address for 2^(m + 8) buckets (the folded hash).
    std::uint32_t GetBucketIndex(std::uintptr_t address) const noexcept;
    std::uint64_t GetBucketsPerSegment() const noexcept { return m_bucketsPerSegment; }
    std::size_t GetSegmentCount() const noexcept { return m_segments.size(); }
    // Entries in the segment of that address's high part; 0 when it has no segment.
    std::uintptr_t GetSegmentEntryCount(std::uintptr_t address) const noexcept;
    // Segments whose entries are still being moved to a grown array.
    std::size_t GetGrowingSegmentCount() const noexcept;
    // Whether a grown array is being zeroed ahead (see kPreparedSlots).
    bool IsPreparingGrowth() const noexcept { return m_prepared != nullptr; }
    // Slots each insert moves on from the old array of a growing segment, at the least.
    static constexpr std::uint64_t kMovedPerInsert = 16;
    // Arrays of at least this many slots are zeroed ahead by another thread.
    static constexpr std::uint64_t kPreparedSlots = std::uint64_t{1} << 17;

private:
    // A slot array on cache lines, and the allocation it lies in.
    struct Slots {
        SptrEntry* slots = nullptr;
        void* memory = nullptr;
    };
    struct HashSegment {
        std::uint32_t highBits;
        SptrEntry* slots;
        void* memory;
        std::uint64_t size;    // slots, a multiple of 8
        std::uintptr_t count;  // in both arrays
        // Not the first range: grows when half full while it is small.
        bool later;
        // While growing: the array whose entries are still being moved, its size, the slot the moves
        // started after (empty when they started, and so for good: nothing is added to that array)
        // and how many slots after it have been moved on. oldSlots is null otherwise.
        SptrEntry* oldSlots = nullptr;
        void* oldMemory = nullptr;
        std::uint64_t oldSize = 0;
        std::uint64_t moveFrom = 0;
        std::uint64_t moved = 0;
    };

    static std::uint32_t HighPart(std::uintptr_t address) noexcept;
    static std::uint64_t HomeSlot(std::uintptr_t address, std::uint64_t size) noexcept;
    static std::uint64_t NextSize(std::uint64_t size) noexcept;
    // The slots a segment starts with when it is not the first: a power of two, the smallest configured
    // size.
    static constexpr std::uint64_t kLaterSegmentSlots = 256;
    // Up to this many slots a later segment grows when half full, beyond it at three quarters.
    static constexpr std::uint64_t kRoomySlots = std::uint64_t{1} << 16;
    HashSegment* FindSegment(std::uint32_t highBits) const noexcept;
    HashSegment* SegmentOf(const SptrEntry* entry) noexcept;
    static Slots AllocateSlots(std::uint64_t count) noexcept;
    void Grow(HashSegment& segment);
    // Moves on at least `slots` slots of a growing segment's old array, up to the end of a probe run;
    // frees the old array once it is empty.
    static void MoveOn(HashSegment& segment, std::uint64_t slots) noexcept;
    // Places an entry behind those of its key in an array that has room.
    static void Place(SptrEntry* slots, std::uint64_t size, const SptrEntry& entry) noexcept;
    static SptrEntry* Find(SptrEntry* slots, std::uint64_t size, std::uintptr_t sptrAddress) noexcept;
    static void RemoveAt(SptrEntry* slots, std::uint64_t size, std::uint64_t hole) noexcept;

    // A grown array being zeroed by its own thread for the segment of highBits; at most one at a time.
    struct Prepared {
        std::uint32_t highBits = 0;
        std::uint64_t size = 0;
        Slots slots;
        std::size_t bytes = 0;
        std::atomic<bool> ready{false};
        std::thread zeroing;
    };
    // Starts zeroing a grown array for the segment; false when none could be had (grow at once then).
    bool StartPreparing(const HashSegment& segment) noexcept;
    // Waits for the zeroing to end and hands the array over to its segment (freed if it has none).
    void TakePrepared() noexcept;
    void StartGrowth(HashSegment& segment, Slots grown, std::uint64_t size) noexcept;

    std::vector<HashSegment> m_segments;
    std::unique_ptr<Prepared> m_prepared;
    // The array of the first segment, made with the table so that a size that cannot be had fails the
    // construction; taken by the first Insert of a new address range.
    Slots m_spareSlots;
    std::uint64_t m_bucketsPerSegment;
    std::uint32_t m_shift;
};

template <class Rank>
SptrEntry* AddressesHashTable::LookupBest(std::uintptr_t sptrAddress, Rank&& rank) const noexcept {
    if (sptrAddress == 0) {
        return nullptr;
    }
    const HashSegment* segment = FindSegment(HighPart(sptrAddress));
    if (segment == nullptr) {
        return nullptr;
    }
    SptrEntry* best = nullptr;
    int bestRank = -1;
    // Every entry of a key lies in the probe run from its home slot, in one array or the other.
    const auto scan = [&](SptrEntry* slots, std::uint64_t size) {
        for (std::uint64_t slot = HomeSlot(sptrAddress, size);; slot = slot + 1 == size ? 0 : slot + 1) {
            SptrEntry& entry = slots[slot];
            if (entry.sptrAddress == 0) {
                return false;
            }
            if (entry.sptrAddress == sptrAddress) {
                // Newer entries of a key come first in its run, and the grown array's first.
                const int entryRank = rank(static_cast<const SptrEntry&>(entry));
                if (entryRank >= bestRank && entryRank >= 0) {
                    best = &entry;
                    bestRank = entryRank;
                    if (entryRank >= kBestRank) {
                        return true;
                    }
                }
            }
        }
    };
    if (!scan(segment->slots, segment->size) && segment->oldSlots != nullptr) {
        scan(segment->oldSlots, segment->oldSize);
    }
    return best;
}

}  // namespace gc

// The record, which the inline members of SptrEntry read.
#include "gc_tables.h"

#endif  // QOX64_GC_ADDRESS_TABLE_H
