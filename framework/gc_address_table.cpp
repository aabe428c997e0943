#include "gc_address_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "exceptions_internal.h"
#include "platform.h"
#include "rtman_internal.h"
#include "width.h"

namespace gc {

namespace {

// The collector's errors name the collector's module file.
constexpr char kSourceFile[] = "gc.cpp";
using Site = exceptions::SiteIn<kSourceFile>;

}  // namespace

AddressesHashTable::AddressesHashTable(std::uint32_t bucketsMagnitude)
    : m_bucketsPerSegment(0), m_shift(bucketsMagnitude + 8) {
    QOX_TRACE_CALL(kSourceFile, "gc::AddressesHashTable::AddressesHashTable");
    if (bucketsMagnitude > 23) {
        // 2^(m + 8) buckets and the index mask must fit in 32 bits.
        exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                   Site("gc::AddressesHashTable::AddressesHashTable"),
                                   "sptrObjectsHashTableQtBucketsMagnitude must not exceed 23");
    }
    m_bucketsPerSegment = std::uint64_t{1} << m_shift;
    m_segments.reserve(32);
    m_spareSlots = AllocateSlots(m_bucketsPerSegment);
    if (m_spareSlots.slots == nullptr) {
        exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                   Site("gc::AddressesHashTable::AddressesHashTable"), "calloc");
    }
}

AddressesHashTable::~AddressesHashTable() {
    TakePrepared();
    for (HashSegment& segment : m_segments) {
        std::free(segment.memory);
        std::free(segment.oldMemory);
    }
    std::free(m_spareSlots.memory);
}

// calloc: fresh pages come zeroed from the system (an empty slot is all zero), so a large array costs
// only what is touched. One line more, to start the array on a line: a group of eight slots is then
// exactly three lines.
AddressesHashTable::Slots AddressesHashTable::AllocateSlots(std::uint64_t count) noexcept {
    if (count > (std::numeric_limits<std::size_t>::max() - 64) / sizeof(SptrEntry)) {
        return {};
    }
    void* memory = std::calloc(static_cast<std::size_t>(count) * sizeof(SptrEntry) + 64, 1);
    if (memory == nullptr) {
        return {};
    }
    const auto start = (reinterpret_cast<std::uintptr_t>(memory) + 63) & ~std::uintptr_t{63};
    // Probed at random: huge pages spare a TLB miss per probe once the array is large.
    platform::AdviseHugePages(reinterpret_cast<void*>(start), static_cast<std::size_t>(count) * sizeof(SptrEntry));
    return {reinterpret_cast<SptrEntry*>(start), memory};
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

std::uint64_t AddressesHashTable::HomeSlot(std::uintptr_t address, std::uint64_t size) noexcept {
    // The line's hash, with its upper half folded in (FNV-1a mixes its last byte weakly into the low
    // bits), spread over 32 bits and multiplied down to a group; then the word within the line.
    const std::uint32_t h = HashAddress(address & ~std::uintptr_t{63});
    const std::uint32_t mixed = static_cast<std::uint32_t>((h ^ (h >> 15)) * 0x9E3779B1u);
    const std::uint64_t group = (static_cast<std::uint64_t>(mixed) * (size >> 3)) >> 32;
    return group << 3 | ((address >> 3) & 7u);
}

// 2^k -> 3 x 2^(k-1) -> 2^(k+1): alternately half and a third more, both multiples of 8 from 256 on.
std::uint64_t AddressesHashTable::NextSize(std::uint64_t size) noexcept {
    return (size & (size - 1)) == 0 ? size / 2 * 3 : size / 3 * 4;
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
        if ((entry >= segment.slots && entry < segment.slots + segment.size) ||
            (entry >= segment.oldSlots && entry < segment.oldSlots + segment.oldSize)) {
            return &segment;
        }
    }
    return nullptr;
}

// Takes in the grown array of a segment; the entries move to it over the next inserts (MoveOn).
void AddressesHashTable::Grow(HashSegment& segment) {
    const std::uint64_t oldSize = segment.size;
    const std::uint64_t size = NextSize(oldSize);
    const Slots grown = oldSize <= (std::uint64_t{1} << 58) ? AllocateSlots(size) : Slots{};
    if (grown.slots == nullptr) {
        exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                   Site("gc::AddressesHashTable::Insert"));
    }
    StartGrowth(segment, grown, size);
}

void AddressesHashTable::StartGrowth(HashSegment& segment, Slots grown, std::uint64_t size) noexcept {
    const std::uint64_t oldSize = segment.size;
    // The moves start right after an empty slot, so that no probe run is split by the wrap-around.
    std::uint64_t first = 0;
    while (segment.slots[first].sptrAddress != 0) {
        ++first;
    }
    segment.oldSlots = segment.slots;
    segment.oldMemory = segment.memory;
    segment.oldSize = oldSize;
    segment.moveFrom = first;
    segment.moved = 0;
    segment.slots = grown.slots;
    segment.memory = grown.memory;
    segment.size = size;
}

bool AddressesHashTable::StartPreparing(const HashSegment& segment) noexcept {
    const std::uint64_t size = NextSize(segment.size);
    if (segment.size > (std::uint64_t{1} << 58) ||
        size > (std::numeric_limits<std::size_t>::max() - 64) / sizeof(SptrEntry)) {
        return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(size) * sizeof(SptrEntry);
    // Not calloc: that would zero reused memory here, on the collector's thread.
    void* memory = std::malloc(bytes + 64);
    if (memory == nullptr) {
        return false;
    }
    const auto start = (reinterpret_cast<std::uintptr_t>(memory) + 63) & ~std::uintptr_t{63};
    platform::AdviseHugePages(reinterpret_cast<void*>(start), bytes);
    try {
        auto prepared = std::make_unique<Prepared>();
        prepared->highBits = segment.highBits;
        prepared->size = size;
        prepared->slots = {reinterpret_cast<SptrEntry*>(start), memory};
        prepared->bytes = bytes;
        Prepared* raw = prepared.get();
        // Release pairs with the acquire in Insert: the zeros are seen before the array is used.
        prepared->zeroing = std::thread([raw] {
            std::memset(raw->slots.slots, 0, raw->bytes);
            raw->ready.store(true, std::memory_order_release);
        });
        m_prepared = std::move(prepared);
        return true;
    } catch (...) {
        // No thread (or no memory for its state): the growth happens at once.
        std::free(memory);
        return false;
    }
}

void AddressesHashTable::TakePrepared() noexcept {
    if (m_prepared == nullptr) {
        return;
    }
    std::unique_ptr<Prepared> prepared = std::move(m_prepared);
    prepared->zeroing.join();
    HashSegment* segment = FindSegment(prepared->highBits);
    if (segment == nullptr || segment->size >= prepared->size) {
        std::free(prepared->slots.memory);
        return;
    }
    if (segment->oldSlots != nullptr) {
        MoveOn(*segment, segment->oldSize);
    }
    StartGrowth(*segment, prepared->slots, prepared->size);
}

void AddressesHashTable::Place(SptrEntry* slots, std::uint64_t size, const SptrEntry& entry) noexcept {
    std::uint64_t slot = HomeSlot(entry.sptrAddress, size);
    while (slots[slot].sptrAddress != 0) {
        slot = slot + 1 == size ? 0 : slot + 1;
    }
    slots[slot] = entry;
}

// A probe run is moved whole, from its first slot on: the entries of one key, which lie in one run,
// go together (none stays behind for a look-up of the old array to miss) and in their order, each
// behind those of its key moved before it, so that the newest is still found first; and the old
// array keeps no run with a hole, where a look-up would stop early.
void AddressesHashTable::MoveOn(HashSegment& segment, std::uint64_t slots) noexcept {
    SptrEntry* const old = segment.oldSlots;
    const std::uint64_t oldSize = segment.oldSize;
    // Every slot but the empty one the moves started after.
    const std::uint64_t last = oldSize - 1;
    std::uint64_t slot = (segment.moveFrom + 1 + segment.moved) % oldSize;
    std::uint64_t done = 0;
    while (segment.moved < last) {
        SptrEntry& entry = old[slot];
        ++segment.moved;
        slot = slot + 1 == oldSize ? 0 : slot + 1;
        ++done;
        if (entry.sptrAddress == 0) {
            if (done >= slots) {
                break;
            }
            continue;
        }
        Place(segment.slots, segment.size, entry);
        entry = SptrEntry{0, 0, 0};
    }
    if (segment.moved == last) {
        std::free(segment.oldMemory);
        segment.oldSlots = nullptr;
        segment.oldMemory = nullptr;
        segment.oldSize = 0;
        segment.moved = 0;
    }
}

SptrEntry* AddressesHashTable::Insert(std::uintptr_t sptrAddress, MemBlock* containerBlock) {
    const std::uint32_t highBits = HighPart(sptrAddress);
    HashSegment* segment = FindSegment(highBits);
    // A new address range gets its own array: the first one the configured size (made with the table),
    // any later one a small array that grows as the first does. The configured size is meant for the
    // range of the managed objects; a later range is often the stack's, which holds a few roots (at
    // m = 12 a full-size array would be 24 MiB of slots for them).
    if (segment == nullptr) {
        const bool spare = m_spareSlots.slots != nullptr;
        const std::uint64_t size = spare ? m_bucketsPerSegment : std::min(m_bucketsPerSegment, kLaterSegmentSlots);
        const Slots slots = spare ? m_spareSlots : AllocateSlots(size);
        try {
            if (slots.slots == nullptr) {
                throw std::bad_alloc();
            }
            m_segments.push_back(HashSegment{highBits, slots.slots, slots.memory, size, 0, !spare});
        } catch (const std::bad_alloc&) {
            if (slots.memory != m_spareSlots.memory) {
                std::free(slots.memory);
            }
            exceptions::RaiseException(exceptions::FatalError, "Memory allocation failed.",
                                       Site("gc::AddressesHashTable::Insert"));
        }
        if (slots.memory == m_spareSlots.memory) {
            m_spareSlots = {};
        }
        segment = &m_segments.back();
    }
    // At most three quarters full (a small later range half full): probe runs stay a few cache lines
    // long.
    // A growth in progress moves on first. The grown array has room for a quarter of the old one's
    // slots more before it grows in its turn (a half more from a power of two; a sixth for a small
    // later range, from half full to half full), far more inserts than the moves take (1 in
    // kMovedPerInsert); removals only leave more. Finishing the moves at once when it grows all the
    // same merely keeps the table sound.
    if (segment->oldSlots != nullptr) {
        MoveOn(*segment, kMovedPerInsert);
    }
    if (m_prepared != nullptr && m_prepared->ready.load(std::memory_order_acquire)) {
        TakePrepared();
        segment = FindSegment(highBits);
    }
    const std::uint64_t quarters = segment->later && segment->size < kRoomySlots ? 2 : 3;
    if ((segment->count + 1) * 4 > segment->size * quarters) {
        if (segment->oldSlots != nullptr) {
            MoveOn(*segment, segment->oldSize);
        }
        const bool preparing = m_prepared != nullptr && m_prepared->highBits == highBits;
        if (!preparing && NextSize(segment->size) >= kPreparedSlots && m_prepared == nullptr &&
            StartPreparing(*segment)) {
            // Inserts go on into this array while the grown one is zeroed.
        } else if (preparing) {
            // Seven eighths full: the zeroing is waited for rather than letting probe runs grow long.
            if ((segment->count + 1) * 8 > segment->size * 7) {
                TakePrepared();
                segment = FindSegment(highBits);
            }
        } else {
            Grow(*segment);
        }
    }
    // The new entry goes in front of the older entries of its key: each older one moves on to the next
    // slot of the key in the probe run, the last to the run's first free slot.
    const std::uint64_t size = segment->size;
    std::uint64_t slot = HomeSlot(sptrAddress, size);
    SptrEntry carried{sptrAddress, 0, reinterpret_cast<std::uintptr_t>(containerBlock)};
    SptrEntry* entry = nullptr;
    while (segment->slots[slot].sptrAddress != 0) {
        if (segment->slots[slot].sptrAddress == sptrAddress) {
            std::swap(carried, segment->slots[slot]);
            if (entry == nullptr) {
                entry = &segment->slots[slot];
            }
        }
        slot = slot + 1 == size ? 0 : slot + 1;
    }
    segment->slots[slot] = carried;
    if (entry == nullptr) {
        entry = &segment->slots[slot];
        // Older entries of the key may still lie in the array being moved from.
        if (segment->oldSlots != nullptr && Find(segment->oldSlots, segment->oldSize, sptrAddress) != nullptr) {
            entry->m_container |= SptrEntry::kMayHaveOlder;
        }
    } else {
        entry->m_container |= SptrEntry::kMayHaveOlder;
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
    // The grown array holds a key's newer entries, if any: those left in the old one are older.
    if (SptrEntry* entry = Find(segment->slots, segment->size, sptrAddress)) {
        return entry;
    }
    return segment->oldSlots != nullptr ? Find(segment->oldSlots, segment->oldSize, sptrAddress) : nullptr;
}

SptrEntry* AddressesHashTable::Find(SptrEntry* slots, std::uint64_t size, std::uintptr_t sptrAddress) noexcept {
    for (std::uint64_t slot = HomeSlot(sptrAddress, size);; slot = slot + 1 == size ? 0 : slot + 1) {
        SptrEntry& entry = slots[slot];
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
    // A slot may cross into the next line.
    const SptrEntry* home = &segment->slots[HomeSlot(sptrAddress, segment->size)];
    __builtin_prefetch(home, 1, 3);
    __builtin_prefetch(reinterpret_cast<const unsigned char*>(home) + sizeof(SptrEntry) - 1, 1, 3);
    if (segment->oldSlots != nullptr) {
        const SptrEntry* oldHome = &segment->oldSlots[HomeSlot(sptrAddress, segment->oldSize)];
        __builtin_prefetch(oldHome, 1, 3);
        __builtin_prefetch(reinterpret_cast<const unsigned char*>(oldHome) + sizeof(SptrEntry) - 1, 1, 3);
    }
}

void AddressesHashTable::PrefetchRange(std::uintptr_t start, std::uintptr_t size) const noexcept {
    if (size == 0) {
        return;
    }
    const HashSegment* segment = m_segments.size() == 1 ? &m_segments.front() : FindSegment(HighPart(start));
    if (segment == nullptr || segment->highBits != HighPart(start)) {
        return;
    }
    const std::uintptr_t last = size - 1 > ~std::uintptr_t{0} - start ? ~std::uintptr_t{0} : start + (size - 1);
    std::uintptr_t line = start & ~std::uintptr_t{63};
    for (std::uintptr_t n = 0; n < kPrefetchedLines && line <= last; ++n, line += 64) {
        // The slots of the words of this line that lie in the range.
        const std::uintptr_t first = std::max(line, start);
        const std::uintptr_t end = std::min(line + 63, last);
        const auto* from = reinterpret_cast<const unsigned char*>(&segment->slots[HomeSlot(first, segment->size)]);
        const auto* to = reinterpret_cast<const unsigned char*>(&segment->slots[HomeSlot(end, segment->size)]) +
                         sizeof(SptrEntry) - 1;
        for (const unsigned char* at = from; at <= to; at += 64) {
            __builtin_prefetch(at, 1, 3);
        }
        __builtin_prefetch(to, 1, 3);
        if (line > ~std::uintptr_t{0} - 64) {
            break;
        }
    }
}

// Empties a slot and shifts back the entries after it in the same probe run that may move closer to
// their home, so that no look-up ever stops early at the hole.
void AddressesHashTable::RemoveAt(SptrEntry* slots, std::uint64_t size, std::uint64_t hole) noexcept {
    for (std::uint64_t next = hole + 1 == size ? 0 : hole + 1;; next = next + 1 == size ? 0 : next + 1) {
        const SptrEntry& candidate = slots[next];
        if (candidate.sptrAddress == 0) {
            break;
        }
        const std::uint64_t home = HomeSlot(candidate.sptrAddress, size);
        // The candidate stays when its home lies cyclically in (hole, next].
        const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!stays) {
            slots[hole] = candidate;
            hole = next;
        }
    }
    slots[hole] = SptrEntry{0, 0, 0};
}

void AddressesHashTable::Remove(std::uintptr_t sptrAddress) noexcept {
    if (SptrEntry* entry = Lookup(sptrAddress)) {
        RemoveEntry(entry);
    }
}

void AddressesHashTable::RemoveEntry(SptrEntry* entry) noexcept {
    HashSegment* segment = m_segments.size() == 1 ? &m_segments.front() : SegmentOf(entry);
    if (segment == nullptr) {
        return;
    }
    // A removal from the old array of a growing segment shifts entries back only within their probe
    // run, which has not been moved yet: the moved part stays empty.
    if (entry >= segment->slots && entry < segment->slots + segment->size) {
        RemoveAt(segment->slots, segment->size, static_cast<std::uint64_t>(entry - segment->slots));
    } else {
        RemoveAt(segment->oldSlots, segment->oldSize, static_cast<std::uint64_t>(entry - segment->oldSlots));
    }
    --segment->count;
}

void AddressesHashTable::DropEmptySegments() {
    // A grown array still being zeroed stays: TakePrepared frees it if its segment has gone.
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
            std::free(segment.memory);
            std::free(segment.oldMemory);
            segment.memory = nullptr;
            segment.slots = nullptr;
            segment.oldMemory = nullptr;
            segment.oldSlots = nullptr;
        }
    }
    m_segments = std::move(kept);
}

std::size_t AddressesHashTable::GetGrowingSegmentCount() const noexcept {
    return static_cast<std::size_t>(std::count_if(m_segments.begin(), m_segments.end(),
                                                  [](const HashSegment& s) { return s.oldSlots != nullptr; }));
}

std::uintptr_t AddressesHashTable::GetSegmentEntryCount(std::uintptr_t address) const noexcept {
    const HashSegment* segment = FindSegment(HighPart(address));
    return segment == nullptr ? 0 : segment->count;
}

}  // namespace gc
