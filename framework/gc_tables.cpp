#include "gc_tables.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <utility>

#include "exceptions_internal.h"
#include "frwman_config.h"
#include "rtman_internal.h"

namespace gc {

namespace {

// Room for one more element, so that the push after the change it records cannot fail; grows as
// push_back does (a reserve of exactly one more would copy the whole vector at every push).
template <class T>
void ReserveOneMore(std::vector<T>& elements) {
    if (elements.size() == elements.capacity()) {
        elements.reserve(std::max<std::size_t>(16, elements.capacity() * 2));
    }
}

// The collector's errors name the collector's module file.
constexpr char kSourceFile[] = "gc.cpp";

}  // namespace

MemBlock* BlockIndex::Find(std::uintptr_t address) const noexcept {
    if (m_count == 0) {
        return nullptr;
    }
    for (MemBlock* record = m_buckets[BucketOf(address)]; record != nullptr; record = record->m_indexNext) {
        if (record->address == address) {
            return record;
        }
    }
    if (MemBlock* const* chain = OldChain(address)) {
        for (MemBlock* record = *chain; record != nullptr; record = record->m_indexNext) {
            if (record->address == address) {
                return record;
            }
        }
    }
    return nullptr;
}

void BlockIndex::MoveOn(std::size_t buckets) noexcept {
    for (std::size_t n = 0; n < buckets && m_moved < m_old.size(); ++n, ++m_moved) {
        MemBlock* chain = m_old[m_moved];
        m_old[m_moved] = nullptr;
        while (chain != nullptr) {
            MemBlock* next = chain->m_indexNext;
            MemBlock*& head = m_buckets[BucketOf(chain->address)];
            chain->m_indexNext = head;
            head = chain;
            chain = next;
        }
    }
    if (m_moved == m_old.size() && !m_old.empty()) {
        std::vector<MemBlock*>().swap(m_old);
        m_moved = 0;
    }
}

// At once: used by the housekeeping's resizes, which run while the queue is empty.
void BlockIndex::Rebuild(std::size_t bucketCount) {
    MoveOn(m_old.size());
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
    if (!m_old.empty()) {
        MoveOn(kMovedPerReserve);
    }
    if (m_count + 1 > m_buckets.size()) {
        if (m_buckets.empty()) {
            Rebuild(1024);
            return;
        }
        // Allocated before anything changes (std::bad_alloc leaves the index as it was).
        std::vector<MemBlock*> grown(m_buckets.size() * 2, nullptr);
        MoveOn(m_old.size());
        m_old = std::move(m_buckets);
        m_oldShift = m_shift;
        m_moved = 0;
        m_buckets = std::move(grown);
        m_shift = 64 - static_cast<unsigned>(std::countr_zero(m_buckets.size()));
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
    if (MemBlock* const* chain = OldChain(record->address)) {
        for (MemBlock** link = const_cast<MemBlock**>(chain); *link != nullptr; link = &(*link)->m_indexNext) {
            if (*link == record) {
                *link = record->m_indexNext;
                record->m_indexNext = nullptr;
                --m_count;
                return;
            }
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

void BlockIndex::GiveBack() noexcept {
    const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(1024, m_count + m_count / 2));
    if (wanted >= m_buckets.size()) {
        return;
    }
    try {
        Rebuild(wanted);
    } catch (const std::bad_alloc&) {
        // The larger table stays, which is merely wasteful.
    }
}

void BlockStarts::Reserve(const BlockIndex& index) {
    if (m_starts.size() >= 2 * index.Size() + 1024) {
        Sweep(index);
    }
    if (m_starts.size() == m_starts.capacity()) {
        m_starts.reserve(std::max<std::size_t>(1024, m_starts.size() * 2));
    }
}

void BlockStarts::Add(std::uintptr_t start, std::uintptr_t size) noexcept {
    m_starts.push_back(start);
    m_low = std::min(m_low, start);
    // Saturating: a block reaching the top of the address space.
    m_high = std::max(m_high, size > ~std::uintptr_t{0} - start ? ~std::uintptr_t{0} : start + size);
}

void BlockStarts::MergeMain() noexcept {
    // Without memory for a buffer the merges go slower in place; they do not fail.
    std::inplace_merge(m_starts.begin(), m_starts.begin() + static_cast<std::ptrdiff_t>(m_sorted),
                       m_starts.begin() + static_cast<std::ptrdiff_t>(m_midEnd));
    m_sorted = m_midEnd;
    // The middle run may grow to about sqrt(2 x kTail x n) before it is merged into the main one: that
    // balances the cost of merging the tail into it against the cost of merging it into the main run.
    m_midLimit =
        std::max<std::size_t>(1024, static_cast<std::size_t>(std::sqrt(2.0 * kTail * static_cast<double>(m_sorted))));
}

void BlockStarts::SortAll() noexcept {
    const auto midEnd = m_starts.begin() + static_cast<std::ptrdiff_t>(m_midEnd);
    std::sort(midEnd, m_starts.end());
    std::inplace_merge(m_starts.begin() + static_cast<std::ptrdiff_t>(m_sorted), midEnd, m_starts.end());
    m_midEnd = m_starts.size();
    MergeMain();
}

void BlockStarts::Sweep(const BlockIndex& index) noexcept {
    SortAll();
    const auto kept = std::remove_if(m_starts.begin(), m_starts.end(),
                                     [&index](std::uintptr_t start) { return index.Find(start) == nullptr; });
    m_starts.erase(std::unique(m_starts.begin(), kept), m_starts.end());
    // Everything is in order now: one main run.
    m_sorted = m_starts.size();
    m_midEnd = m_sorted;
    MergeMain();
    m_stale = 0;
}

void BlockStarts::Compact(const BlockIndex& index) noexcept {
    if (m_stale > index.Size() && m_starts.size() > 1024) {
        Sweep(index);
        if (m_starts.capacity() > 4 * m_starts.size() + 1024) {
            try {
                m_starts.shrink_to_fit();
            } catch (const std::bad_alloc&) {
                // The larger array stays, which is merely wasteful.
            }
        }
    }
}

void BlockStarts::GiveBack(const BlockIndex& index) noexcept {
    if (m_stale != 0) {
        Sweep(index);
    }
    if (m_starts.capacity() > m_starts.size()) {
        try {
            m_starts.shrink_to_fit();
        } catch (const std::bad_alloc&) {
            // The larger array stays, which is merely wasteful.
        }
    }
}

MemBlock* BlockStarts::FindContainer(std::uintptr_t address, const BlockIndex& index) noexcept {
    if (address < m_low || address >= m_high || index.Size() == 0) {
        return nullptr;
    }
    if (m_starts.size() - m_midEnd > kTail) {
        const auto midEnd = m_starts.begin() + static_cast<std::ptrdiff_t>(m_midEnd);
        std::sort(midEnd, m_starts.end());
        std::inplace_merge(m_starts.begin() + static_cast<std::ptrdiff_t>(m_sorted), midEnd, m_starts.end());
        m_midEnd = m_starts.size();
        if (m_midEnd - m_sorted > m_midLimit) {
            MergeMain();
        }
    }
    // The greatest managed start not above the address, in each run and in the tail.
    MemBlock* candidate = nullptr;
    const auto better = [&candidate](std::uintptr_t start) {
        return candidate == nullptr || start > candidate->address;
    };
    const auto searchRun = [&](std::size_t first, std::size_t last) {
        const auto begin = m_starts.begin() + static_cast<std::ptrdiff_t>(first);
        for (auto above = std::upper_bound(begin, m_starts.begin() + static_cast<std::ptrdiff_t>(last), address);
             above != begin;) {
            --above;
            if (!better(*above)) {
                return;
            }
            if (MemBlock* record = index.Find(*above)) {
                candidate = record;
                return;
            }
        }
    };
    searchRun(m_sorted, m_midEnd);
    searchRun(0, m_sorted);
    for (auto start = m_starts.begin() + static_cast<std::ptrdiff_t>(m_midEnd); start != m_starts.end(); ++start) {
        if (*start <= address && better(*start)) {
            if (MemBlock* record = index.Find(*start)) {
                candidate = record;
            }
        }
    }
    // Written as a difference so that a block reaching the top of the address space does not wrap.
    return candidate != nullptr && address - candidate->address < candidate->size ? candidate : nullptr;
}

MemoryTables::MemoryTables(std::uint64_t memBlockMemPoolInitSize, double memBlockMemPoolGrowingFactor,
                           std::uint32_t sptrObjectsHashTableQtBucketsMagnitude)
    : m_memBlockPool(memBlockMemPoolInitSize, static_cast<float>(memBlockMemPoolGrowingFactor), sizeof(MemBlock)),
      m_sptrTable(sptrObjectsHashTableQtBucketsMagnitude) {
    QOX_TRACE_CALL(kSourceFile, "gc::MemoryTables::MemoryTables");
}

MemoryTables::MemoryTables(const frwman::Configurations& configuration)
    : MemoryTables(static_cast<std::uint64_t>(std::max<std::int64_t>(configuration.gc.memBlockMemPoolInitSize, 1)),
                   configuration.gc.memBlockMemPoolGrowingFactor,
                   static_cast<std::uint32_t>(
                       std::clamp<std::int64_t>(configuration.gc.sptrObjectsHashTableQtBucketsMagnitude, 0, 24))) {
    m_memBlockPool.AddFirstPool();
}

MemoryTables::~MemoryTables() {
    // Records of blocks still managed hold set nodes; give those back before the pools go. No
    // callback is called: the blocks are forgotten.
    m_index.ForEach([](MemBlock* record) { record->~MemBlock(); });
}

const MemBlock* MemoryTables::FindBlock(std::uintptr_t address) const noexcept { return m_index.Find(address); }

void MemoryTables::AddBlock(std::uintptr_t address, std::uintptr_t size, FreeCallback freeCallback) {
    // A second registration of a managed start address keeps the first record; checking first spares
    // taking a record only to give it back.
    if (m_index.Find(address) != nullptr) {
        return;
    }
    m_index.Reserve();
    m_starts.Reserve(m_index);
    const std::uint32_t callback = CallbackIndex(freeCallback);
    void* raw = m_memBlockPool.Allocate();
    auto* record = new (raw) MemBlock(address, size, callback);
    m_index.Insert(record);
    m_starts.Add(address, size);
    m_recentBlocks[m_recentNext] = record;
    m_recentNext = (m_recentNext + 1) % kRecentBlocks;
    if (m_inCut) {
        // Taking room first keeps the record and the list in step under memory exhaustion: without
        // room the block is simply not marked, and smart pointers in it are decided at once, as
        // outside a cut (a root taken for a member at worst keeps a cycle alive; see NewEntry).
        try {
            m_freshBlocks.push_back(record);
            record->m_fresh = 1;
            record->m_source = m_source;
        } catch (const std::bad_alloc&) {
        }
    }
}

std::uint32_t MemoryTables::CallbackIndex(FreeCallback callback) {
    if (callback == m_lastCallback && !m_callbacks.empty()) {
        return m_lastCallbackIndex;
    }
    auto found = m_callbackIndex.find(callback);
    if (found == m_callbackIndex.end()) {
        // A place must fit the record's 24 bits; no program has nearly as many callbacks.
        if (m_callbacks.size() >= (std::size_t{1} << 24) - 1) {
            throw std::bad_alloc();
        }
        m_callbacks.reserve(m_callbacks.size() + 1);
        found = m_callbackIndex.emplace(callback, static_cast<std::uint32_t>(m_callbacks.size())).first;
        m_callbacks.push_back(callback);
    }
    m_lastCallback = callback;
    m_lastCallbackIndex = found->second;
    return found->second;
}

std::uint32_t MemoryTables::Next(std::uint32_t& counter) noexcept {
    // Numbers live in 30 bits of the mark word.
    constexpr std::uint32_t kLast = (std::uint32_t{1} << 30) - 1;
    if (counter == kLast) {
        m_index.ForEach([](MemBlock* record) { record->m_mark = 0; });
        m_searchNumber = 1;
        m_reachableEpoch = 1;
        m_deadEpoch = 1;
        return counter;
    }
    return ++counter;
}

MemBlock* MemoryTables::FindContainer(std::uintptr_t address) const noexcept {
    // The smart pointers of an object being constructed lie in the block registered just before.
    // Managed blocks do not overlap (each is an object of its own), so containing the address settles it.
    for (std::size_t back = 1; back <= kRecentBlocks; ++back) {
        const MemBlock* recent = m_recentBlocks[(m_recentNext + kRecentBlocks - back) % kRecentBlocks];
        if (recent != nullptr && address - recent->address < recent->size) {
            return const_cast<MemBlock*>(recent);
        }
    }
    if (!m_starts.MayContain(address)) {
        return nullptr;  // a root outside every block's range: a stack, a global
    }
    // A pointer first given a target long after its object was built (a null member): the nearest
    // block start at or below it is the only block that can contain it (a block starting lower would
    // overlap that one), and smart pointers most often lie near the start of their object. A few exact
    // look-ups, pointer-aligned steps back, settle most of them without a search of every start.
    constexpr std::uintptr_t kStep = sizeof(void*);
    std::uintptr_t start = address & ~(kStep - 1);
    for (std::size_t step = 0; step < kNearbyStarts; ++step, start -= kStep) {
        if (MemBlock* record = m_index.Find(start)) {
            return address - record->address < record->size ? record : nullptr;
        }
        if (start < kStep) {
            return nullptr;
        }
    }
    return m_starts.FindContainer(address, m_index);
}

void MemoryTables::AttachReference(SptrEntry& entry, std::uintptr_t targetAddress) {
    entry.SetPointedAddress(targetAddress);
    MemBlock* target = m_index.Find(targetAddress);
    if (target == nullptr) {
        return;
    }
    MemBlock* container = entry.ContainerBlock();
    if (container == nullptr) {
        ++target->rootCount;
    } else {
        target->referringBlocks.insert(container, m_setNodes);
        CountLiveOut(container, +1);
    }
    // A block proved unreachable can be referred to again only through a pointer that a free callback
    // handed on (resurrection) or that was kept outside smart pointers; from then on no dead mark can
    // be trusted.
    if (target->m_mark == Mark(m_deadEpoch, kDead)) {
        Next(m_deadEpoch);
    }
    entry.Attach(target);
    ++target->m_entryRefs;
}

// Removes the entry's recorded reference and returns the block it was recorded in, or null. A block
// freed since is not referred to any more (and another block registered at its address later never
// was): a stale removal neither takes a reference from it nor tests it.
[[gnu::always_inline]] inline MemBlock* MemoryTables::DetachReference(SptrEntry& entry) noexcept {
    MemBlock* target = entry.Detach();
    if (target == nullptr) {
        return nullptr;
    }
    if (target->m_freed) {
        DropEntryRef(target);
        return nullptr;
    }
    const bool proved = target->m_mark == Mark(m_reachableEpoch, kReachable);
    bool provedThroughRemoved = false;
    if (MemBlock* container = entry.ContainerBlock(); container != nullptr) {
        if (target->referringBlocks.EraseOne(container)) {
            CountLiveOut(container, -1);
        }
        provedThroughRemoved =
            proved && target->m_reachableVia == Fold(container) && !target->referringBlocks.contains(container);
    } else {
        if (target->rootCount != 0) {
            --target->rootCount;
        }
        provedThroughRemoved = proved && target->m_reachableVia == 0 && target->rootCount == 0;
    }
    // The reference that proved the target reachable is gone: so may be the reachability of every block
    // proved through the target since.
    if (provedThroughRemoved) {
        Next(m_reachableEpoch);
    }
    --target->m_entryRefs;
    return target;
}

void MemoryTables::CountLiveOut(MemBlock* container, int change) noexcept {
    container->m_liveOut += static_cast<std::uint32_t>(change);
    if (container->m_freed) {
        m_pendingFreedEdges += static_cast<std::uintptr_t>(static_cast<std::intptr_t>(change));
    }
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
    if (target == nullptr || !IsUnreachable(target)) {
        return;
    }
    if (target->referringBlocks.empty()) {
        FreeBlock(target);
        return;
    }
    FreeTopmostAbove(target);
}

// An unreachable block that unreachable blocks still refer to goes only after them, unless it lies on
// a cycle with them: a destructor may use what its object reaches with no way back to it (gc_ptr.h
// promises that), and within one cut the blocks that lost a reference are tested in no such order.
// So of the unreachable blocks above the target (every block from which it can be reached, all of
// them unreachable), those go now that no block outside their own cycle refers to: the strongly
// connected components that nothing else above refers to. The rest are tested again as the removals
// their referrers' destructors send arrive.
void MemoryTables::FreeTopmostAbove(MemBlock* target) {
    // 1. The blocks above, each numbered once (Tarjan's algorithm, without recursion, on the graph of
    //    "is referred to by"). A block's number is kept in its proof word, which means nothing for an
    //    unreachable block, and its mark says it has one; both are cleared at the end (no mark of this
    //    walk is ever believed by a search).
    const std::uint32_t numbered = Mark(Next(m_searchNumber), kVisited);
    constexpr std::uint32_t kNone = ~std::uint32_t{0};
    std::vector<TopmostVisit>& visits = m_topmostVisits;
    std::vector<std::uint32_t>& stack = m_topmostStack;
    std::vector<TopmostFrame>& frames = m_topmostFrames;
    visits.clear();
    stack.clear();
    frames.clear();
    std::uint32_t components = 0;
    const auto enter = [&](MemBlock* block) {
        const auto number = static_cast<std::uint32_t>(visits.size());
        block->m_mark = numbered;
        block->m_reachableVia = number;
        visits.push_back({block, number, kNone, true});
        stack.push_back(number);
        frames.push_back({number, block->referringBlocks.begin()});
    };
    enter(target);
    while (!frames.empty()) {
        TopmostFrame& frame = frames.back();
        MemBlock* block = visits[frame.visit].block;
        if (frame.next != block->referringBlocks.end()) {
            MemBlock* referrer = *frame.next;
            ++frame.next;
            if (referrer->m_freed) {
                continue;  // not met when the target was found unreachable; never above it
            }
            if (referrer->m_mark != numbered) {
                enter(referrer);
            } else if (visits[referrer->m_reachableVia].onStack) {
                visits[frame.visit].low = std::min(visits[frame.visit].low, referrer->m_reachableVia);
            }
            continue;
        }
        const std::uint32_t number = frame.visit;
        frames.pop_back();
        if (!frames.empty()) {
            TopmostVisit& parent = visits[frames.back().visit];
            parent.low = std::min(parent.low, visits[number].low);
        }
        if (visits[number].low == number) {
            std::uint32_t member;
            do {
                member = stack.back();
                stack.pop_back();
                visits[member].onStack = false;
                visits[member].component = components;
            } while (member != number);
            ++components;
        }
    }
    // 2. A component that a block of another component refers to is not topmost.
    std::vector<bool>& referred = m_topmostReferred;
    referred.assign(components, false);
    for (const TopmostVisit& visit : visits) {
        for (MemBlock* referrer : visit.block->referringBlocks) {
            if (!referrer->m_freed && referrer->m_mark == numbered &&
                visits[referrer->m_reachableVia].component != visit.component) {
                referred[visit.component] = true;
            }
        }
    }
    // 3. Free the topmost ones, in the order of their addresses (the walk's order follows where the
    //    records happen to lie). Should a callback throw, those not freed yet are tested again.
    std::vector<MemBlock*>& topmost = m_topmostBlocks;
    topmost.clear();
    for (const TopmostVisit& visit : visits) {
        visit.block->m_mark = 0;
        visit.block->m_reachableVia = 0;
        if (!referred[visit.component]) {
            topmost.push_back(visit.block);
        }
    }
    std::sort(topmost.begin(), topmost.end(),
              [](const MemBlock* left, const MemBlock* right) { return left->address < right->address; });
    for (std::size_t n = 0; n < topmost.size(); ++n) {
        try {
            FreeBlock(topmost[n]);
        } catch (...) {
            for (std::size_t rest = n + 1; rest < topmost.size(); ++rest) {
                AddCandidate(topmost[rest]);
            }
            throw;
        }
    }
}

SptrEntry* MemoryTables::FindMatching(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) const noexcept {
    const bool destructors = m_fromCollector || !m_inCut;
    // Nearly always the address has one entry: the newest says so, and the whole probe run need not
    // be searched for older ones.
    SptrEntry* newest = m_sptrTable.Lookup(sptrAddress);
    if (newest == nullptr) {
        return nullptr;
    }
    if (!newest->MayHaveOlder()) {
        if (newest->PointedAddress() != pointedAddress) {
            return nullptr;
        }
        const MemBlock* container = newest->ContainerBlock();
        return container != nullptr && container->m_freed && !destructors ? nullptr : newest;
    }
    return m_sptrTable.LookupBest(sptrAddress, [pointedAddress, destructors](const SptrEntry& entry) {
        if (entry.PointedAddress() != pointedAddress) {
            return -1;
        }
        const MemBlock* container = entry.ContainerBlock();
        if (container != nullptr && container->m_freed) {
            return destructors ? 2 : -1;
        }
        return 1;
    });
}

void MemoryTables::AddCandidate(MemBlock* target) noexcept {
    // A block with a root left is reachable at the end of the cut unless that root goes too, and its
    // removal makes it a candidate then (as does a root that the end of the cut finds to be a member).
    if (target == nullptr || target->rootCount != 0) {
        return;
    }
    try {
        m_candidates.push_back(target);
    } catch (const std::bad_alloc&) {
        // Without room to remember it the block is tested now, as a cut of its own would: only the
        // end of a cut is a state the program has been in, so inside one it is kept (a leak at worst,
        // until it loses a reference again).
        if (!m_inCut) {
            FreeIfUnreachableNoThrow(target);
        }
        return;
    }
    // Held out of its pool until tested, should it be freed meanwhile.
    ++target->m_entryRefs;
}

void MemoryTables::FreeIfUnreachableNoThrow(MemBlock* target) noexcept {
    try {
        FreeIfUnreachable(target);
    } catch (...) {
        // Out of memory while testing, and nothing to report it to: the block stays.
    }
}

void MemoryTables::Refer(SptrEntry& entry, std::uintptr_t targetAddress) {
    if (targetAddress == 0) {
        entry.SetPointedAddress(0);
        return;
    }
    AttachReference(entry, targetAddress);
    if (m_inCut && entry.AttachedBlock() == nullptr) {
        // Registered by another log later in this cut, most likely (a block handed over at once).
        m_lateTargets.push_back({entry.sptrAddress, targetAddress});
    }
}

bool MemoryTables::CancelEarlyRemoval(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) noexcept {
    for (Reference& early : m_earlyRemovals) {
        if (early.sptrAddress == sptrAddress && early.pointedAddress == pointedAddress) {
            early = m_earlyRemovals.back();
            m_earlyRemovals.pop_back();
            return true;
        }
    }
    return false;
}

void MemoryTables::NewEntry(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) {
    // The reference came and went (its removal arrived first): the target lost it all the same.
    if (!m_earlyRemovals.empty() && CancelEarlyRemoval(sptrAddress, pointedAddress)) {
        LostReferenceTo(pointedAddress);
        return;
    }
    // The container. A smart pointer on the sending thread's stack is a root. One in a block known
    // before this cut, or registered earlier in this cut by the same log, lies in that block: the
    // block was there when the pointer was given its target. A block registered in this cut by
    // another log may instead have been made only after this very pointer was gone (its memory
    // reused), with the pointer's removal still to come in this cut; and a block of this cut not
    // met yet may hold it. Those wait for the end of the cut, counted as roots meanwhile.
    MemBlock* container = nullptr;
    bool undecided = false;
    if (sptrAddress - m_stackLow >= m_stackHigh - m_stackLow) {
        container = FindContainer(sptrAddress);
        if (m_inCut) {
            if (container == nullptr) {
                undecided = true;
            } else if (container->m_fresh != 0 && (container->m_source != m_source || m_source > kMaxSources)) {
                container = nullptr;
                undecided = true;
            }
        }
    }
    if (undecided) {
        ReserveOneMore(m_undecided);
    }
    SptrEntry* entry = m_sptrTable.Insert(sptrAddress, container);
    if (container != nullptr) {
        ++container->m_entryRefs;
    }
    if (undecided) {
        entry->SetContainer(nullptr, true);
        m_undecided.push_back(sptrAddress);
    }
    if (m_inCut && pointedAddress != 0) {
        ReserveOneMore(m_lateTargets);
    }
    Refer(*entry, pointedAddress);
}

void MemoryTables::DeleteEntry(SptrEntry* entry) noexcept {
    const bool attached = entry->AttachedBlock() != nullptr;
    const std::uintptr_t pointed = entry->PointedAddress();
    MemBlock* target = DetachReference(*entry);
    MemBlock* container = entry->ContainerBlock();
    m_sptrTable.RemoveEntry(entry);
    if (container != nullptr) {
        DropEntryRef(container);
    }
    LostReference(attached, target, pointed);
}

void MemoryTables::AddSptr(std::uintptr_t sptrAddress, std::uintptr_t pointedAddress) {
    NewEntry(sptrAddress, pointedAddress);
    AfterOperation();
}

void MemoryTables::UpdateSptr(std::uintptr_t sptrAddress, std::uintptr_t oldPointedAddress,
                              std::uintptr_t newPointedAddress) {
    if (oldPointedAddress == newPointedAddress) {
        return;
    }
    SptrEntry* entry = FindMatching(sptrAddress, oldPointedAddress);
    if (entry == nullptr) {
        // The registration comes later in this cut: the re-pointing is its removal and a new entry.
        m_earlyRemovals.push_back({sptrAddress, oldPointedAddress});
        NewEntry(sptrAddress, newPointedAddress);
        AfterOperation();
        return;
    }
    // The pointer's next step (to another target, or its end) arrived already: the new reference has
    // come and gone, and the entry goes with the old one.
    if (!m_earlyRemovals.empty() && CancelEarlyRemoval(sptrAddress, newPointedAddress)) {
        DeleteEntry(entry);
        LostReferenceTo(newPointedAddress);
        AfterOperation();
        return;
    }
    if (m_inCut && newPointedAddress != 0) {
        ReserveOneMore(m_lateTargets);
    }
    // The new reference is recorded before the old target is tested: when the new target refers back
    // to the old one (p = p->next around a cycle), the old one is reachable through it.
    const bool attached = entry->AttachedBlock() != nullptr;
    MemBlock* oldTarget = attached ? DetachReference(*entry) : nullptr;
    Refer(*entry, newPointedAddress);
    LostReference(attached, oldTarget, oldPointedAddress);
    AfterOperation();
}

void MemoryTables::RemoveSptr(std::uintptr_t sptrAddress, std::uintptr_t oldPointedAddress) {
    if (SptrEntry* entry = FindMatching(sptrAddress, oldPointedAddress)) {
        DeleteEntry(entry);
    } else {
        m_earlyRemovals.push_back({sptrAddress, oldPointedAddress});
    }
    AfterOperation();
}

void MemoryTables::MoveSptr(std::uintptr_t from, std::uintptr_t to, std::uintptr_t pointedAddress) {
    // The new pointer first, so that the target never lacks the reference in between.
    NewEntry(to, pointedAddress);
    if (SptrEntry* entry = FindMatching(from, pointedAddress)) {
        DeleteEntry(entry);
    } else {
        m_earlyRemovals.push_back({from, pointedAddress});
    }
    AfterOperation();
}

void MemoryTables::NoteLostReference(std::uintptr_t pointedAddress) {
    LostReferenceTo(pointedAddress);
    AfterOperation();
}

void MemoryTables::LostReference(bool attached, MemBlock* target, std::uintptr_t pointedAddress) noexcept {
    if (attached) {
        AddCandidate(target);
    } else if (m_inCut) {
        // Its target was not registered when the entry was made: perhaps it is by now, or later in
        // the cut (outside a cut the messages come in their order, and such a pointer pointed at no
        // block).
        LostReferenceTo(pointedAddress);
    }
}

void MemoryTables::LostReferenceTo(std::uintptr_t pointedAddress) noexcept {
    if (pointedAddress == 0) {
        return;
    }
    if (MemBlock* target = m_index.Find(pointedAddress)) {
        AddCandidate(target);
    } else if (m_inCut) {
        // Registered later in this cut by another log, most likely: tested once it is known. Without
        // room for that the block is kept until it loses another reference.
        try {
            m_lateTargets.push_back({0, pointedAddress});
        } catch (const std::bad_alloc&) {
        }
    }
}

void MemoryTables::UpdateSptr(std::uintptr_t sptrAddress, std::uintptr_t newPointedAddress) {
    SptrEntry* entry = m_sptrTable.Lookup(sptrAddress);
    if (entry == nullptr || entry->PointedAddress() == newPointedAddress) {
        return;
    }
    UpdateSptr(sptrAddress, entry->PointedAddress(), newPointedAddress);
}

void MemoryTables::RemoveSptr(std::uintptr_t sptrAddress) {
    SptrEntry* entry = m_sptrTable.Lookup(sptrAddress);
    if (entry == nullptr) {
        return;
    }
    DeleteEntry(entry);
    AfterOperation();
}

void MemoryTables::ReferToLateBlocks() noexcept {
    for (const Reference& late : m_lateTargets) {
        MemBlock* block = m_index.Find(late.pointedAddress);
        if (block == nullptr) {
            continue;  // not a block at all: the entry keeps the address, as any unknown target
        }
        if (late.sptrAddress == 0) {
            AddCandidate(block);  // a lost reference (NoteLostReference)
            continue;
        }
        SptrEntry* entry = m_sptrTable.LookupBest(late.sptrAddress, [&late](const SptrEntry& candidate) {
            return candidate.AttachedBlock() == nullptr && candidate.PointedAddress() == late.pointedAddress ? 1 : -1;
        });
        if (entry != nullptr) {
            try {
                AttachReference(*entry, late.pointedAddress);
            } catch (const std::bad_alloc&) {
                // The reference stays unrecorded: its target may be freed while this pointer still
                // points at it, which only an allocation failure in the tables can cause.
            }
        }
    }
    m_lateTargets.clear();
}

void MemoryTables::DropOrphanRemovals() noexcept {
    // A removal still waiting has no registration in its cut, and so none anywhere: every
    // registration happened before its removal and is in the same cut or an earlier one.
    m_orphanRemovals += m_earlyRemovals.size();
    m_earlyRemovals.clear();
}

void MemoryTables::DecideContainers() noexcept {
    for (std::uintptr_t sptrAddress : m_undecided) {
        // Each undecided entry of the address (a smart pointer registered and gone and another one
        // registered there in the same cut each left one) lies where a live one lies now: whatever
        // was at that address before the blocks of this cut has gone within the cut.
        for (;;) {
            SptrEntry* entry = m_sptrTable.LookupBest(
                sptrAddress, [](const SptrEntry& candidate) { return candidate.IsUnresolved() ? 1 : -1; });
            if (entry == nullptr) {
                break;
            }
            MemBlock* container = FindContainer(sptrAddress);
            if (container == nullptr) {
                entry->SetContainer(nullptr, false);
                continue;
            }
            // Counted as a root until now: the reference moves to the container's side.
            const std::uintptr_t target = entry->PointedAddress();
            MemBlock* detached = entry->AttachedBlock() != nullptr ? DetachReference(*entry) : nullptr;
            entry->SetContainer(container, false);
            ++container->m_entryRefs;
            if (detached != nullptr) {
                try {
                    AttachReference(*entry, target);
                } catch (const std::bad_alloc&) {
                    // The container's reference set could not grow: the target keeps a root count
                    // instead, which keeps it alive (a cycle through it is kept at worst).
                    entry->SetContainer(nullptr, false);
                    DropEntryRef(container);
                    AttachReference(*entry, target);
                }
                AddCandidate(detached);
            }
        }
    }
    m_undecided.clear();
}

void MemoryTables::EndCut() {
    m_inCut = false;
    ReferToLateBlocks();
    DropOrphanRemovals();
    DecideContainers();
    for (MemBlock* fresh : m_freshBlocks) {
        fresh->m_fresh = 0;
    }
    m_freshBlocks.clear();
    // Each candidate is held until tested; one that throws has been dealt with before its exception
    // goes on, so a second call starts at the next.
    while (m_candidatesTested < m_candidates.size()) {
        MemBlock* candidate = m_candidates[m_candidatesTested++];
        struct Release {
            MemoryTables* tables;
            MemBlock* record;
            ~Release() { tables->DropEntryRef(record); }
        } release{this, candidate};
        if (!candidate->m_freed) {
            FreeIfUnreachable(candidate);
        }
    }
    m_candidates.clear();
    m_candidatesTested = 0;
}

void MemoryTables::Shrink() {
    m_sptrTable.DropEmptySegments();
    m_memBlockPool.ReleaseUnusedPools();
    m_index.Compact();
    m_starts.Compact(m_index);
    // A search through a large graph leaves its storage behind; keep only what small ones need.
    constexpr std::size_t kKeptSearchCapacity = 1 << 16;
    if (m_searchStack.capacity() > kKeptSearchCapacity) {
        std::vector<std::size_t>().swap(m_searchStack);
    }
    if (m_searchVisited.capacity() > kKeptSearchCapacity) {
        std::vector<SearchStep>().swap(m_searchVisited);
    }
    if (m_topmostVisits.capacity() > kKeptSearchCapacity) {
        std::vector<TopmostVisit>().swap(m_topmostVisits);
        std::vector<std::uint32_t>().swap(m_topmostStack);
        std::vector<TopmostFrame>().swap(m_topmostFrames);
        std::vector<bool>().swap(m_topmostReferred);
        std::vector<MemBlock*>().swap(m_topmostBlocks);
    }
}

void MemoryTables::GiveBack() noexcept {
    try {
        Shrink();
    } catch (...) {
        // Only segments and pools that could not be released stay.
    }
    std::vector<std::size_t>().swap(m_searchStack);
    std::vector<SearchStep>().swap(m_searchVisited);
    m_index.GiveBack();
    m_starts.GiveBack(m_index);
}

void MemoryTables::SetSearchShortcuts(bool enabled) noexcept {
    m_searchShortcuts = enabled;
    // Marks left from before may be stale.
    Next(m_reachableEpoch);
    Next(m_deadEpoch);
}

void MemoryTables::AdvanceMarkNumbersTo(std::uint32_t number) noexcept {
    number = std::min<std::uint32_t>(number, (std::uint32_t{1} << 30) - 1);
    m_searchNumber = std::max(m_searchNumber, number);
    m_reachableEpoch = std::max(m_reachableEpoch, number);
    m_deadEpoch = std::max(m_deadEpoch, number);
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
    if (block->rootCount != 0) {
        return false;
    }
    const bool shortcuts = m_searchShortcuts;
    // A freed block whose inner smart pointers have not all been removed yet may still hand a target
    // on from its destructor (the copy arrives after removals queued before it): until those removals
    // arrive, it counts as reachable. A dead mark made before it was freed may cover blocks it keeps
    // alive this way, so none is trusted meanwhile. Without such edges no freed record is ever met
    // here (edges between freed blocks go with the target's sets), so the marks of freed records are
    // never read.
    const bool freedReferrers = m_pendingFreedEdges != 0;
    const bool trustDead = shortcuts && !freedReferrers;
    const std::uint32_t reachable = Mark(m_reachableEpoch, kReachable);
    const std::uint32_t dead = Mark(m_deadEpoch, kDead);
    if (shortcuts && block->m_mark == reachable) {
        return false;
    }
    if (trustDead && block->m_mark == dead) {
        return true;
    }
    if (block->referringBlocks.empty()) {
        return true;
    }
    const std::uint32_t visited = Mark(Next(m_searchNumber), kVisited);
    // The counters may have started again.
    const std::uint32_t reachableNow = Mark(m_reachableEpoch, kReachable);
    const std::uint32_t deadNow = Mark(m_deadEpoch, kDead);
    // A visit may overwrite a dead mark of the current epoch only while dead marks are not trusted.
    // The search that ends dead stamps it again; one that ends reachable withdraws every dead mark,
    // since a later reference added to that block would no longer be seen to need it.
    bool overwroteDead = block->m_mark == dead;
    const auto reachableFound = [&]() {
        if (overwroteDead) {
            Next(m_deadEpoch);
        }
        return false;
    };
    block->m_mark = visited;
    m_searchStack.clear();
    m_searchVisited.clear();
    m_searchStack.push_back(0);
    m_searchVisited.push_back({block, 0});
    while (!m_searchStack.empty()) {
        const std::size_t currentIndex = m_searchStack.back();
        MemBlock* current = m_searchVisited[currentIndex].block;
        m_searchStack.pop_back();
        for (MemBlock* referrer : current->referringBlocks) {
            if (freedReferrers && referrer->m_freed) {
                // Its edge to `current` is still recorded: the proof holds until that removal, which
                // withdraws it (DetachReference).
                if (shortcuts) {
                    StampReachable(currentIndex, referrer);
                }
                return reachableFound();
            }
            const std::uint32_t mark = referrer->m_mark;
            if (mark == visited) {
                continue;
            }
            if (shortcuts) {
                if (mark == reachableNow) {
                    StampReachable(currentIndex, referrer);
                    return reachableFound();
                }
                // Never expanded: no path from a root runs through it.
                if (trustDead && mark == deadNow) {
                    continue;
                }
            }
            overwroteDead = overwroteDead || mark == deadNow;
            referrer->m_mark = visited;
            if (referrer->rootCount != 0) {
                if (shortcuts) {
                    referrer->m_mark = reachableNow;
                    referrer->m_reachableVia = 0;
                    StampReachable(currentIndex, referrer);
                }
                return reachableFound();
            }
            m_searchVisited.push_back({referrer, currentIndex});
            if (!referrer->referringBlocks.empty()) {
                m_searchStack.push_back(m_searchVisited.size() - 1);
            }
        }
    }
    if (shortcuts) {
        for (const SearchStep& visitedStep : m_searchVisited) {
            visitedStep.block->m_mark = deadNow;
        }
    }
    return true;
}

// Marks the path the search took from the tested block (the first step) up to the block of step
// `from`, which `via` (a marked block) refers to.
void MemoryTables::StampReachable(std::size_t from, MemBlock* via) noexcept {
    const std::uint32_t reachable = Mark(m_reachableEpoch, kReachable);
    for (std::size_t step = from;; step = m_searchVisited[step].parent) {
        MemBlock* current = m_searchVisited[step].block;
        current->m_mark = reachable;
        current->m_reachableVia = Fold(via);
        if (step == 0) {
            return;
        }
        via = current;
    }
}

void MemoryTables::FreeBlock(MemBlock* record) {
    // On the collector thread; the smart pointers inside the object send their removals, which are
    // applied later in the same burst. The block counts as freed whatever its callback does: it is
    // forgotten before an exception from the callback goes on, so that it is never called back twice.
    // The removals of the smart pointers inside the block come next, and the block leaves the index
    // after its callback: their lines are asked for now, to arrive while the callback runs.
    m_sptrTable.PrefetchRange(record->address, record->size);
    m_index.Prefetch(record->address);
    // Relaxed: read by producers for a heuristic only (see IsInFreeCallback).
    m_inFreeCallback.store(true, std::memory_order_relaxed);
    try {
        m_callbacks[record->m_callback](record->address);
    } catch (...) {
        m_inFreeCallback.store(false, std::memory_order_relaxed);
        Forget(record);
        throw;
    }
    m_inFreeCallback.store(false, std::memory_order_relaxed);
    Forget(record);
}

// The record goes back to the pool at once unless entries still name it (those lying in the freed
// block, and those whose reference was recorded in it, until their removals arrive); then the last of
// them gives it back. Its sets are emptied either way.
void MemoryTables::Forget(MemBlock* record) noexcept {
    // Edges into a freed block no longer keep anything alive. Its referrers are unreachable too and
    // likely freed next (the next nodes of a list, the rest of a ring): the lines their freeing needs
    // are asked for a step ahead.
    std::uint32_t prefetched = 0;
    for (MemBlock* referrer : record->referringBlocks) {
        CountLiveOut(referrer, -1);
        if (prefetched++ < 2 && !referrer->m_freed) {
            m_sptrTable.PrefetchRange(referrer->address, referrer->size);
            m_index.Prefetch(referrer->address);
        }
    }
    m_pendingFreedEdges += record->m_liveOut;
    ++m_freedCount;
    m_freedShared.store(m_freedCount, std::memory_order_relaxed);
    record->rootCount = 0;
    record->referringBlocks.clear();
    record->m_freed = true;
    m_index.Erase(record);
    for (MemBlock*& recent : m_recentBlocks) {
        if (recent == record) {
            recent = nullptr;
        }
    }
    m_starts.NoteForgotten();
    if (record->m_entryRefs == 0) {
        ReturnRecord(record);
    }
}

}  // namespace gc
