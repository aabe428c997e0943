// The table of smart-pointer objects, keyed by each object's own address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gc_pools.h"

namespace gc {

struct MemBlock;

// One registered smart-pointer object.
struct SptrEntry {
    SptrEntry* next;
    std::uintptr_t sptrAddress;
    // Start address of the block it points to; 0 for none.
    std::uintptr_t pointedAddress;
    // The managed block inside which the smart-pointer object lies; null for a root.
    MemBlock* containerBlock;
    // The block in which this pointer's reference is recorded; null when none is. A removal detaches
    // only from that very block, never from a block registered later at the same address.
    MemBlock* attachedBlock;
};

// Every smart-pointer object the collector knows of, keyed by its own address. The high part of an
// address selects a segment with its own bucket array (created on demand, dropped by housekeeping once
// empty); the low part is hashed with 32-bit FNV-1a and folded to the bucket count. Entries come from
// a NodePool. Duplicate keys are allowed: the newest entry of a key is found first.
class AddressesHashTable {
public:
    // bucketsMagnitude is m of 2^(m + 8) buckets per segment; m + 8 must stay below 32. The first
    // segment's bucket array is allocated here: "Memory allocation failed." (FatalError) when it
    // cannot be.
    explicit AddressesHashTable(std::uint32_t bucketsMagnitude);
    AddressesHashTable(const AddressesHashTable&) = delete;
    AddressesHashTable& operator=(const AddressesHashTable&) = delete;
    ~AddressesHashTable();

    // A new entry (pointedAddress 0) in front of any other of the same key. A segment that cannot be
    // created raises "Memory allocation failed." (FatalError) with the table unchanged; a failed entry
    // allocation throws std::bad_alloc.
    SptrEntry* Insert(std::uintptr_t sptrAddress, MemBlock* containerBlock);
    // The newest entry with that key, or null.
    SptrEntry* Lookup(std::uintptr_t sptrAddress) const noexcept;
    // Deletes the newest entry with that key; nothing when there is none.
    void Remove(std::uintptr_t sptrAddress) noexcept;
    // Housekeeping: frees the bucket arrays of segments without entries.
    void DropEmptySegments();

    // 32-bit FNV-1a of the hashed part of an address (lower 32 bits, most significant byte first; lower
    // 24 bits on 32-bit targets).
    static std::uint32_t HashAddress(std::uintptr_t address) noexcept;
    std::uint32_t GetBucketIndex(std::uintptr_t address) const noexcept;
    std::uint64_t GetBucketsPerSegment() const noexcept { return m_bucketsPerSegment; }
    std::size_t GetSegmentCount() const noexcept { return m_segments.size(); }
    // Entries in the segment of that address's high part; 0 when it has no segment.
    std::uintptr_t GetSegmentEntryCount(std::uintptr_t address) const noexcept;

private:
    struct HashSegment {
        std::uint32_t highBits;
        SptrEntry** buckets;
        std::uintptr_t count;
    };

    static std::uint32_t HighPart(std::uintptr_t address) noexcept;
    HashSegment* FindSegment(std::uint32_t highBits) const noexcept;
    void FreeBuckets(HashSegment& segment) noexcept;

    std::vector<HashSegment> m_segments;
    // The bucket array of the first segment, made with the table so that a bucket count that cannot
    // be had fails the construction; taken by the first Insert of a new address range.
    SptrEntry** m_spareBuckets = nullptr;
    std::uint64_t m_bucketsPerSegment;
    std::uint32_t m_shift;
    NodePool m_entryNodes;
};

}  // namespace gc
