#include "gc_address_table.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "exceptions_internal.h"
#include "rtman_internal.h"
#include "width.h"

namespace gc {

namespace {

// The collector's errors name the collector's module file.
constexpr const char* kSourceFile = "gc.cpp";

}  // namespace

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
    m_spareSlots = AllocateSlots(m_bucketsPerSegment);
    if (m_spareSlots == nullptr) {
        exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                   "gc::AddressesHashTable::AddressesHashTable", kSourceFile, __LINE__, "calloc");
    }
}

AddressesHashTable::~AddressesHashTable() {
    for (HashSegment& segment : m_segments) {
        std::free(segment.slots);
    }
    std::free(m_spareSlots);
}

// calloc: fresh pages come zeroed from the system (an empty slot is all zero), so a large array costs
// only what is touched.
SptrEntry* AddressesHashTable::AllocateSlots(std::uint64_t count) noexcept {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(SptrEntry)) {
        return nullptr;
    }
    return static_cast<SptrEntry*>(std::calloc(static_cast<std::size_t>(count), sizeof(SptrEntry)));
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

std::uint32_t AddressesHashTable::HighPart(std::uintptr_t address) noexcept { return width::SegmentPart(address); }

std::uint32_t AddressesHashTable::GetBucketIndex(std::uintptr_t address) const noexcept {
    const std::uint32_t h = HashAddress(address);
    return ((h >> m_shift) ^ h) & static_cast<std::uint32_t>(m_bucketsPerSegment - 1);
}

std::uint64_t AddressesHashTable::HomeSlot(std::uintptr_t address, std::uint64_t mask) noexcept {
    // The line's hash, with its upper half folded in (FNV-1a mixes its last byte weakly into the low
    // bits), then the word within the line.
    const std::uint32_t h = HashAddress(address & ~std::uintptr_t{63});
    const std::uint64_t line = static_cast<std::uint64_t>(h ^ (h >> 15)) * 0x9E3779B97F4A7C15ull >> 29;
    return ((line << 3) | ((address >> 3) & 7u)) & mask;
}

AddressesHashTable::HashSegment* AddressesHashTable::FindSegment(std::uint32_t highBits) const noexcept {
    for (const HashSegment& segment : m_segments) {
        if (segment.highBits == highBits) {
            return const_cast<HashSegment*>(&segment);
        }
    }
    return nullptr;
}

AddressesHashTable::HashSegment* AddressesHashTable::SegmentOf(const SptrEntry* entry) noexcept {
    for (HashSegment& segment : m_segments) {
        if (entry >= segment.slots && entry <= segment.slots + segment.mask) {
            return &segment;
        }
    }
    return nullptr;
}

// Doubles the array of a segment and places every entry again, in the order of the old array from
// the start of a probe run, so that entries of one key keep their order (newest first).
void AddressesHashTable::Grow(HashSegment& segment) {
    const std::uint64_t oldSize = segment.mask + 1;
    SptrEntry* slots = oldSize <= (std::uint64_t{1} << 58) ? AllocateSlots(oldSize * 2) : nullptr;
    if (slots == nullptr) {
        exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                   "gc::AddressesHashTable::Insert", kSourceFile, __LINE__, nullptr);
    }
    const std::uint64_t mask = oldSize * 2 - 1;
    // Start right after an empty slot, so that no probe run is split by the wrap-around.
    std::uint64_t first = 0;
    while (segment.slots[first].sptrAddress != 0) {
        ++first;
    }
    for (std::uint64_t n = 0; n < oldSize; ++n) {
        const SptrEntry& entry = segment.slots[(first + 1 + n) & segment.mask];
        if (entry.sptrAddress == 0) {
            continue;
        }
        std::uint64_t slot = HomeSlot(entry.sptrAddress, mask);
        while (slots[slot].sptrAddress != 0) {
            slot = (slot + 1) & mask;
        }
        slots[slot] = entry;
    }
    std::free(segment.slots);
    segment.slots = slots;
    segment.mask = mask;
}

SptrEntry* AddressesHashTable::Insert(std::uintptr_t sptrAddress, MemBlock* containerBlock) {
    const std::uint32_t highBits = HighPart(sptrAddress);
    HashSegment* segment = FindSegment(highBits);
    // A new address range gets its own array.
    if (segment == nullptr) {
        SptrEntry* slots = m_spareSlots != nullptr ? m_spareSlots : AllocateSlots(m_bucketsPerSegment);
        try {
            if (slots == nullptr) {
                throw std::bad_alloc();
            }
            m_segments.push_back(HashSegment{highBits, slots, m_bucketsPerSegment - 1, 0});
        } catch (const std::bad_alloc&) {
            if (slots != m_spareSlots) {
                std::free(slots);
            }
            exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                       "gc::AddressesHashTable::Insert", kSourceFile, __LINE__, nullptr);
        }
        if (slots == m_spareSlots) {
            m_spareSlots = nullptr;
        }
        segment = &m_segments.back();
    }
    // At most three quarters full: probe runs stay a few cache lines long.
    if ((segment->count + 1) * 4 > (segment->mask + 1) * 3) {
        Grow(*segment);
    }
    // The new entry goes in front of the older entries of its key: each older one moves on to the next
    // slot of the key in the probe run, the last to the run's first free slot.
    std::uint64_t slot = HomeSlot(sptrAddress, segment->mask);
    SptrEntry carried{sptrAddress, 0, containerBlock, nullptr};
    SptrEntry* entry = nullptr;
    while (segment->slots[slot].sptrAddress != 0) {
        if (segment->slots[slot].sptrAddress == sptrAddress) {
            std::swap(carried, segment->slots[slot]);
            if (entry == nullptr) {
                entry = &segment->slots[slot];
            }
        }
        slot = (slot + 1) & segment->mask;
    }
    segment->slots[slot] = carried;
    if (entry == nullptr) {
        entry = &segment->slots[slot];
    }
    ++segment->count;
    return entry;
}

SptrEntry* AddressesHashTable::Lookup(std::uintptr_t sptrAddress) const noexcept {
    if (sptrAddress == 0) {
        return nullptr;
    }
    const HashSegment* segment = FindSegment(HighPart(sptrAddress));
    if (segment == nullptr) {
        return nullptr;
    }
    for (std::uint64_t slot = HomeSlot(sptrAddress, segment->mask);; slot = (slot + 1) & segment->mask) {
        SptrEntry& entry = segment->slots[slot];
        if (entry.sptrAddress == sptrAddress) {
            return &entry;
        }
        if (entry.sptrAddress == 0) {
            return nullptr;
        }
    }
}

void AddressesHashTable::Prefetch(std::uintptr_t sptrAddress) const noexcept {
    const HashSegment* segment = m_segments.size() == 1 ? &m_segments.front() : FindSegment(HighPart(sptrAddress));
    if (segment == nullptr || segment->highBits != HighPart(sptrAddress)) {
        return;
    }
    __builtin_prefetch(&segment->slots[HomeSlot(sptrAddress, segment->mask)], 1, 3);
}

// Empties a slot and shifts back the entries after it in the same probe run that may move closer to
// their home, so that no look-up ever stops early at the hole.
void AddressesHashTable::RemoveAt(HashSegment& segment, std::uint64_t hole) noexcept {
    for (std::uint64_t next = (hole + 1) & segment.mask;; next = (next + 1) & segment.mask) {
        const SptrEntry& candidate = segment.slots[next];
        if (candidate.sptrAddress == 0) {
            break;
        }
        const std::uint64_t home = HomeSlot(candidate.sptrAddress, segment.mask);
        // The candidate stays when its home lies cyclically in (hole, next].
        const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!stays) {
            segment.slots[hole] = candidate;
            hole = next;
        }
    }
    segment.slots[hole] = SptrEntry{0, 0, nullptr, nullptr};
    --segment.count;
}

void AddressesHashTable::Remove(std::uintptr_t sptrAddress) noexcept {
    if (SptrEntry* entry = Lookup(sptrAddress)) {
        RemoveEntry(entry);
    }
}

void AddressesHashTable::RemoveEntry(SptrEntry* entry) noexcept {
    HashSegment* segment = m_segments.size() == 1 ? &m_segments.front() : SegmentOf(entry);
    if (segment != nullptr) {
        RemoveAt(*segment, static_cast<std::uint64_t>(entry - segment->slots));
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
            std::free(segment.slots);
            segment.slots = nullptr;
        }
    }
    m_segments = std::move(kept);
}

std::uintptr_t AddressesHashTable::GetSegmentEntryCount(std::uintptr_t address) const noexcept {
    const HashSegment* segment = FindSegment(HighPart(address));
    return segment == nullptr ? 0 : segment->count;
}

}  // namespace gc
