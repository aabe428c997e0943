#include "gc_address_table.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "exceptions_internal.h"
#include "rtman_internal.h"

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
    // calloc: fresh pages come zeroed from the system, so a large array costs only what is touched.
    m_spareBuckets = static_cast<SptrEntry**>(std::calloc(m_bucketsPerSegment, sizeof(SptrEntry*)));
    if (m_spareBuckets == nullptr) {
        exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                   "gc::AddressesHashTable::AddressesHashTable", kSourceFile, __LINE__, "calloc");
    }
}

AddressesHashTable::~AddressesHashTable() {
    for (HashSegment& segment : m_segments) {
        FreeBuckets(segment);
    }
    std::free(m_spareBuckets);
}

std::uint32_t AddressesHashTable::HashAddress(std::uintptr_t address) noexcept {
    constexpr int kHashedBytes = sizeof(std::uintptr_t) >= 8 ? 4 : 3;
    std::uint32_t h = 2166136261u;
    for (int i = kHashedBytes - 1; i >= 0; --i) {
        h ^= static_cast<std::uint32_t>((address >> (8 * i)) & 0xFFu);
        h *= 16777619u;
    }
    return h;
}

std::uint32_t AddressesHashTable::HighPart(std::uintptr_t address) noexcept {
    constexpr int kHashedBits = sizeof(std::uintptr_t) >= 8 ? 32 : 24;
    return static_cast<std::uint32_t>(address >> kHashedBits);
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
    std::free(segment.buckets);
    segment.buckets = nullptr;
}

SptrEntry* AddressesHashTable::Insert(std::uintptr_t sptrAddress, MemBlock* containerBlock) {
    const std::uint32_t index = GetBucketIndex(sptrAddress);
    const std::uint32_t highBits = HighPart(sptrAddress);
    HashSegment* segment = FindSegment(highBits);
    // A new address range gets its own bucket array.
    if (segment == nullptr) {
        SptrEntry** buckets = m_spareBuckets != nullptr
                                  ? m_spareBuckets
                                  : static_cast<SptrEntry**>(std::calloc(m_bucketsPerSegment, sizeof(SptrEntry*)));
        try {
            if (buckets == nullptr) {
                throw std::bad_alloc();
            }
            m_segments.push_back(HashSegment{highBits, buckets, 0});
        } catch (const std::bad_alloc&) {
            if (buckets != m_spareBuckets) {
                std::free(buckets);
            }
            exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                       "gc::AddressesHashTable::Insert", kSourceFile, __LINE__, nullptr);
        }
        if (buckets == m_spareBuckets) {
            m_spareBuckets = nullptr;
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

}  // namespace gc
