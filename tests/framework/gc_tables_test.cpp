// The collector's tables, applied operation by operation without a collector thread: the node pool,
// the record pool, the address table and the reachability test.
#include "gc_tables.h"

#include <gtest/gtest.h>

#include "failing_new.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "exceptions.h"
#include "width.h"

namespace {

using Address = std::uintptr_t;

// ---------------------------------------------------------------------------------------------------
// NodePool

TEST(NodePool, CarvesChunksOfTwentyAndKeepsOneEmptyChunk) {
    gc::NodePool pool;
    std::vector<void*> nodes;
    for (int i = 0; i < 20; ++i) {
        nodes.push_back(pool.Allocate(40, 8));
    }
    EXPECT_EQ(pool.GetChunkCount(), 1u);
    nodes.push_back(pool.Allocate(40, 8));
    EXPECT_EQ(pool.GetChunkCount(), 2u);
    for (int i = 0; i < 19; ++i) {
        nodes.push_back(pool.Allocate(40, 8));
    }
    nodes.push_back(pool.Allocate(40, 8));
    EXPECT_EQ(pool.GetChunkCount(), 3u);
    EXPECT_EQ(std::set<void*>(nodes.begin(), nodes.end()).size(), nodes.size());
    for (void* node : nodes) {
        EXPECT_EQ(reinterpret_cast<Address>(node) % 8, 0u);
    }

    // Emptying all three chunks gives two back; the last one stays for reuse.
    for (void* node : nodes) {
        pool.Deallocate(node);
    }
    EXPECT_EQ(pool.GetChunkCount(), 1u);
    EXPECT_EQ(pool.GetNodesInUse(), 0u);
    void* again = pool.Allocate(40, 8);
    EXPECT_EQ(pool.GetChunkCount(), 1u);
    pool.Deallocate(again);
}

TEST(NodePool, FreedNodeIsReusedAndAFullChunkBecomesAvailableAgain) {
    gc::NodePool pool;
    std::vector<void*> nodes;
    for (int i = 0; i < 20; ++i) {
        nodes.push_back(pool.Allocate(32, 8));
    }
    pool.Deallocate(nodes[7]);
    EXPECT_EQ(pool.Allocate(32, 8), nodes[7]);
    EXPECT_EQ(pool.GetChunkCount(), 1u);
    for (void* node : nodes) {
        pool.Deallocate(node);
    }
}

TEST(NodePool, AllocatorServesStdContainers) {
    gc::NodePool pool;
    {
        std::multiset<int, std::less<int>, gc::NodeAllocator<int>> set{gc::NodeAllocator<int>(pool)};
        for (int i = 0; i < 100; ++i) {
            set.insert(i % 10);
        }
        EXPECT_EQ(set.count(3), 10u);
        EXPECT_EQ(pool.GetNodesInUse(), 100u);
        EXPECT_EQ(pool.GetChunkCount(), 5u);
    }
    EXPECT_EQ(pool.GetNodesInUse(), 0u);
    EXPECT_EQ(pool.GetChunkCount(), 1u);
}

// ---------------------------------------------------------------------------------------------------
// MemBlockPool

TEST(MemBlockPool, FirstPoolHasInitialSizeLaterOnesInitialTimesFactorWithoutCompounding) {
    gc::MemBlockPool pool(4, 1.5f, 56);
    std::vector<void*> records;
    for (int i = 0; i < 4; ++i) {
        records.push_back(pool.Allocate());
    }
    EXPECT_EQ(pool.GetPoolCount(), 1u);
    records.push_back(pool.Allocate());  // fifth: a pool of 6
    EXPECT_EQ(pool.GetPoolCount(), 2u);
    for (int i = 0; i < 5; ++i) {
        records.push_back(pool.Allocate());
    }
    EXPECT_EQ(pool.GetPoolCount(), 2u);
    records.push_back(pool.Allocate());  // eleventh: another pool of 6, not 9
    EXPECT_EQ(pool.GetPoolCount(), 3u);
    for (int i = 0; i < 5; ++i) {
        records.push_back(pool.Allocate());
    }
    EXPECT_EQ(pool.GetPoolCount(), 3u);
    records.push_back(pool.Allocate());
    EXPECT_EQ(pool.GetPoolCount(), 4u);
    EXPECT_EQ(std::set<void*>(records.begin(), records.end()).size(), records.size());
}

// Records of whole cache lines start on a line (none straddles two); other sizes are packed.
TEST(MemBlockPool, LineSizedRecordsStartOnALine) {
    for (std::uint64_t size : {std::uint64_t{64}, std::uint64_t{128}}) {
        gc::MemBlockPool pool(3, 2.0f, size);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pool.Allocate()) % 64, 0u) << size << " #" << i;
        }
    }
    EXPECT_EQ(sizeof(gc::MemBlock), 64u);
}

TEST(MemBlockPool, GivenBackRecordIsTheNextOneHandedOut) {
    gc::MemBlockPool pool(4, 2.0f, 56);
    void* a = pool.Allocate();
    void* b = pool.Allocate();
    pool.Deallocate(a);
    EXPECT_EQ(pool.Allocate(), a);
    pool.Deallocate(b);
    pool.Deallocate(a);
    EXPECT_EQ(pool.Allocate(), a);
    EXPECT_EQ(pool.Allocate(), b);
}

TEST(MemBlockPool, PoolThatJustGaveItsLastRecordIsListedOnceWhenOneComesBack) {
    gc::MemBlockPool pool(2, 1.0f, 56);
    pool.Allocate();
    void* last = pool.Allocate();  // the pool is exhausted but still at the front of the list
    EXPECT_EQ(pool.GetAvailableCount(), 1u);
    pool.Deallocate(last);
    EXPECT_EQ(pool.GetAvailableCount(), 1u);
    EXPECT_EQ(pool.Allocate(), last);
    EXPECT_EQ(pool.GetPoolCount(), 1u);
}

TEST(MemBlockPool, ExhaustedUnlistedPoolBecomesAvailableAgain) {
    gc::MemBlockPool pool(2, 1.0f, 56);
    void* a = pool.Allocate();
    pool.Allocate();
    pool.Allocate();  // the first pool leaves the list; a second one is made
    pool.Allocate();  // which is now exhausted too
    EXPECT_EQ(pool.GetPoolCount(), 2u);
    EXPECT_EQ(pool.GetAvailableCount(), 1u);
    pool.Deallocate(a);
    // The first pool is listed again, behind the exhausted second one at the front.
    EXPECT_EQ(pool.GetAvailableCount(), 2u);
    EXPECT_EQ(pool.Allocate(), a);
    EXPECT_EQ(pool.GetPoolCount(), 2u);
}

TEST(MemBlockPool, ReleasesWhollyUnusedPoolsAndStartsAgainAtInitialSize) {
    gc::MemBlockPool pool(2, 3.0f, 56);
    std::vector<void*> first = {pool.Allocate(), pool.Allocate()};
    std::vector<void*> second;
    for (int i = 0; i < 6; ++i) {
        second.push_back(pool.Allocate());
    }
    EXPECT_EQ(pool.GetPoolCount(), 2u);

    for (void* r : second) {
        pool.Deallocate(r);
    }
    pool.Deallocate(first[0]);
    pool.ReleaseUnusedPools();
    EXPECT_EQ(pool.GetPoolCount(), 1u);  // the second pool went; the first still has a record out

    pool.Deallocate(first[1]);
    pool.ReleaseUnusedPools();
    EXPECT_EQ(pool.GetPoolCount(), 0u);
    EXPECT_EQ(pool.GetAvailableCount(), 0u);

    // A new start: a pool of initialSize (2), then one of 6.
    pool.Allocate();
    pool.Allocate();
    EXPECT_EQ(pool.GetPoolCount(), 1u);
    pool.Allocate();
    EXPECT_EQ(pool.GetPoolCount(), 2u);
}

// Running out of memory while a new pool is added raises to the caller and leaves the pools as they
// were, whichever allocation fails (the pool's move into its place must not allocate: a failure
// there would end the process).
TEST(MemBlockPool, RunningOutOfMemoryWhileGrowingRaisesAndChangesNothing) {
    gc::MemBlockPool pool(1, 1.0f, 64);
    void* first = pool.Allocate();
    ASSERT_NE(first, nullptr);
    std::vector<void*> records{first};
    records.reserve(16);
    for (int skip = 0; skip < 6; ++skip) {
        SCOPED_TRACE(skip);
        const std::size_t poolsBefore = pool.GetPoolCount();
        bool failed = false;
        qox_test::FailAllocationAfter(skip);
        try {
            void* record = pool.Allocate();
            records.push_back(record);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        qox_test::StopFailingAllocations();
        EXPECT_EQ(pool.GetPoolCount(), poolsBefore + (failed ? 0 : 1));
    }
    for (void* record : records) {
        pool.Deallocate(record);
    }
    pool.ReleaseUnusedPools();
}

TEST(MemBlockPool, NeverMakesAPoolOfNoRecords) {
    const struct {
        const char* name;
        std::uint64_t initialSize;
        float growingFactor;
    } cases[] = {{"initial size 0", 0, 2.0f}, {"factor below one record", 3, 0.1f}, {"factor 0", 2, 0.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gc::MemBlockPool pool(c.initialSize, c.growingFactor, 56);
        std::set<void*> records;
        for (int i = 0; i < 10; ++i) {
            void* r = pool.Allocate();
            ASSERT_NE(r, nullptr);
            records.insert(r);
        }
        EXPECT_EQ(records.size(), 10u);
    }
}

// ---------------------------------------------------------------------------------------------------
// AddressesHashTable

TEST(AddressesHashTable, IndexIsFoldedFnv1aOfTheLowerHalf) {
    if (sizeof(Address) < 8) {
        GTEST_SKIP() << "the 24-bit hashed part of the 32-bit build: width_test";
    }
    // Expected values computed independently (the hash of "foobar" checks the reference: 0xbf9cf968).
    const struct {
        Address address;
        std::uint32_t hash;
        std::uint32_t index0;  // m = 0: 256 buckets
        std::uint32_t index4;  // m = 4: 4096 buckets
    } cases[] = {
        {0x0, 0x4b95f515u, 224, 3146},
        {0x12345678, 0x5b1454e5u, 177, 1440},
        {0xdeadbeef, 0x045d4bb3u, 248, 3687},
        {static_cast<Address>(0x55555555a0b0ull), 0xa91f0187u, 134, 119},
        {static_cast<Address>(0x7ffd12345678ull), 0x5b1454e5u, 177, 1440},  // only the lower 32 bits count
        {static_cast<Address>(0x100000010ull), 0x3b95dbe5u, 62, 696},
    };
    gc::AddressesHashTable m0(0);
    gc::AddressesHashTable m4(4);
    EXPECT_EQ(m0.GetBucketsPerSegment(), 256u);
    EXPECT_EQ(m4.GetBucketsPerSegment(), 4096u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(gc::AddressesHashTable::HashAddress(c.address), c.hash);
        EXPECT_EQ(m0.GetBucketIndex(c.address), c.index0);
        EXPECT_EQ(m4.GetBucketIndex(c.address), c.index4);
    }
}

TEST(AddressesHashTable, InsertLookupRemove) {
    gc::AddressesHashTable table(0);
    EXPECT_EQ(table.Lookup(0x1000), nullptr);  // no segment yet
    gc::SptrEntry* a = table.Insert(0x1000, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sptrAddress, 0x1000u);
    EXPECT_EQ(a->PointedAddress(), 0u);
    EXPECT_EQ(a->ContainerBlock(), nullptr);
    a->SetPointedAddress(0xA);  // entries move as the table grows: found again by content
    // Many keys, some colliding in 256 buckets.
    for (Address k = 1; k <= 2000; ++k) {
        table.Insert(0x1000 + 8 * k, nullptr)->SetPointedAddress(k);
    }
    EXPECT_EQ(table.GetSegmentCount(), 1u);
    EXPECT_EQ(table.GetSegmentEntryCount(0x1000), 2001u);
    for (Address k = 1; k <= 2000; ++k) {
        const gc::SptrEntry* e = table.Lookup(0x1000 + 8 * k);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->PointedAddress(), k);
    }
    EXPECT_EQ(table.Lookup(0x1004), nullptr);
    table.Remove(0x1004);  // absent: nothing changes
    EXPECT_EQ(table.GetSegmentEntryCount(0x1000), 2001u);
    for (Address k = 1; k <= 2000; k += 2) {
        table.Remove(0x1000 + 8 * k);
    }
    EXPECT_EQ(table.GetSegmentEntryCount(0x1000), 1001u);
    for (Address k = 1; k <= 2000; ++k) {
        EXPECT_EQ(table.Lookup(0x1000 + 8 * k) != nullptr, k % 2 == 0);
    }
    ASSERT_NE(table.Lookup(0x1000), nullptr);
    EXPECT_EQ(table.Lookup(0x1000)->PointedAddress(), 0xAu);
    for (Address k = 2; k <= 2000; k += 2) {
        table.Remove(0x1000 + 8 * k);
    }
    table.Remove(0x1000);
    EXPECT_EQ(table.GetSegmentEntryCount(0x1000), 0u);
    for (Address k = 0; k <= 2000; ++k) {
        EXPECT_EQ(table.Lookup(0x1000 + 8 * k), nullptr);
    }
}

// Random inserts and removals, duplicates included, against a model: every look-up finds the newest
// live entry of its key, across the array's growth and the shifts of removal.
TEST(AddressesHashTable, RandomInsertsAndRemovalsMatchAModel) {
    std::mt19937_64 random(99);
    gc::AddressesHashTable table(0);
    std::map<Address, std::vector<Address>> model;  // key -> values, newest last
    Address value = 0;
    for (int step = 0; step < 20000; ++step) {
        // Keys crowd a few lines, so that probe runs meet and wrap.
        const Address key = 0x10000 + 8 * (random() % 600);
        if (random() % 3 != 0) {
            table.Insert(key, nullptr)->SetPointedAddress(++value);
            model[key].push_back(value);
        } else {
            table.Remove(key);
            if (auto it = model.find(key); it != model.end()) {
                it->second.pop_back();
                if (it->second.empty()) {
                    model.erase(it);
                }
            }
        }
        if (step % 97 == 0) {
            for (Address k = 0; k < 600; ++k) {
                const Address probe = 0x10000 + 8 * k;
                const gc::SptrEntry* found = table.Lookup(probe);
                auto it = model.find(probe);
                ASSERT_EQ(found != nullptr, it != model.end()) << probe;
                if (found != nullptr) {
                    ASSERT_EQ(found->PointedAddress(), it->second.back()) << probe;
                }
            }
        }
    }
}

// A growth moves the entries to the grown array over later inserts: while both arrays hold entries,
// every look-up after every step (inserts, duplicates, removals from either array) finds the newest
// live entry of its key, and the old array is given up once it is empty.
TEST(AddressesHashTable, LookupsHoldWhileAGrowthMovesEntries) {
    std::mt19937_64 random(7);
    gc::AddressesHashTable table(0);                // 256 first slots: many growths
    std::map<Address, std::vector<Address>> model;  // key -> values, newest last
    Address value = 0;
    bool sawGrowth = false;
    for (int step = 0; step < 6000; ++step) {
        const Address key = 0x40000 + 8 * (random() % 3000);
        if (random() % 4 != 0) {
            table.Insert(key, nullptr)->SetPointedAddress(++value);
            model[key].push_back(value);
        } else if (auto it = model.find(key); it != model.end()) {
            table.Remove(key);
            it->second.pop_back();
            if (it->second.empty()) {
                model.erase(it);
            }
        }
        const bool growing = table.GetGrowingSegmentCount() != 0;
        sawGrowth = sawGrowth || growing;
        if (growing || step % 50 == 0) {
            for (Address k = 0; k < 3000; ++k) {
                const Address probe = 0x40000 + 8 * k;
                const gc::SptrEntry* found = table.Lookup(probe);
                auto it = model.find(probe);
                ASSERT_EQ(found != nullptr, it != model.end()) << step << " " << probe;
                if (found != nullptr) {
                    ASSERT_EQ(found->PointedAddress(), it->second.back()) << step << " " << probe;
                }
            }
        }
    }
    EXPECT_TRUE(sawGrowth);
    std::size_t entries = 0;
    for (const auto& [key, values] : model) {
        entries += values.size();
    }
    EXPECT_EQ(table.GetSegmentEntryCount(0x40000), entries);
    // Enough inserts end any growth.
    for (Address k = 0; k < 4 * 3000 && table.GetGrowingSegmentCount() != 0; ++k) {
        table.Insert(0x40000 + 8 * 3000 + 8 * k, nullptr);
    }
    EXPECT_EQ(table.GetGrowingSegmentCount(), 0u);
}

// A large array is zeroed ahead by another thread while inserts go on into the old one; every entry
// stays findable before, during and after, and a table destroyed while the zeroing runs waits for it.
TEST(AddressesHashTable, ALargeGrowthIsPreparedAheadWithoutLosingEntries) {
    constexpr Address kBase = 0x100000;
    gc::AddressesHashTable table(9);  // 2^17 first slots: its first growth is prepared ahead
    bool sawPreparing = false;
    bool sawGrowing = false;
    Address inserted = 0;
    const auto check = [&](Address upTo) {
        for (Address k = 0; k < upTo; k += 97) {
            const gc::SptrEntry* entry = table.Lookup(kBase + 8 * k);
            ASSERT_NE(entry, nullptr) << k;
            ASSERT_EQ(entry->PointedAddress(), k + 1) << k;
        }
    };
    for (; inserted < 400'000; ++inserted) {
        table.Insert(kBase + 8 * inserted, nullptr)->SetPointedAddress(inserted + 1);
        if (table.IsPreparingGrowth() || table.GetGrowingSegmentCount() != 0) {
            sawPreparing = sawPreparing || table.IsPreparingGrowth();
            sawGrowing = sawGrowing || table.GetGrowingSegmentCount() != 0;
            if (inserted % 4096 == 0) {
                check(inserted + 1);
            }
        }
    }
    EXPECT_TRUE(sawPreparing);
    EXPECT_TRUE(sawGrowing);
    check(inserted);
    for (Address k = 0; k < inserted; k += 2) {
        table.Remove(kBase + 8 * k);
    }
    EXPECT_EQ(table.GetSegmentEntryCount(kBase), inserted / 2);
    for (Address k = 0; k < inserted; k += 1013) {
        EXPECT_EQ(table.Lookup(kBase + 8 * k) != nullptr, k % 2 == 1) << k;
    }

    // Destroyed while a zeroing runs.
    auto other = std::make_unique<gc::AddressesHashTable>(9);
    for (Address k = 0; !other->IsPreparingGrowth() && k < 200'000; ++k) {
        other->Insert(kBase + 8 * k, nullptr);
    }
    EXPECT_TRUE(other->IsPreparingGrowth());
    other.reset();
}

TEST(AddressesHashTable, DuplicateKeyFindsTheNewestEntryFirst) {
    gc::AddressesHashTable table(0);
    table.Insert(0x2000, nullptr)->SetPointedAddress(1);
    table.Insert(0x2000, nullptr)->SetPointedAddress(2);
    EXPECT_EQ(table.Lookup(0x2000)->PointedAddress(), 2u);
    table.Remove(0x2000);
    ASSERT_NE(table.Lookup(0x2000), nullptr);
    EXPECT_EQ(table.Lookup(0x2000)->PointedAddress(), 1u);
    table.Remove(0x2000);
    EXPECT_EQ(table.Lookup(0x2000), nullptr);
    EXPECT_EQ(table.GetSegmentEntryCount(0x2000), 0u);
}

TEST(AddressesHashTable, AddressRangesHaveTheirOwnSegmentsAndEmptyOnesAreDropped) {
    if (sizeof(Address) < 8) {
        GTEST_SKIP() << "64-bit address ranges; the 32-bit segments: width_test";
    }
    const Address low = 0x10;
    const Address high = static_cast<Address>(0x700000000010ull);  // same lower 32 bits: same bucket
    gc::AddressesHashTable table(0);
    gc::SptrEntry* a = table.Insert(low, nullptr);
    gc::SptrEntry* b = table.Insert(high, nullptr);
    EXPECT_EQ(table.GetSegmentCount(), 2u);
    EXPECT_EQ(table.Lookup(low), a);
    EXPECT_EQ(table.Lookup(high), b);
    EXPECT_EQ(table.GetSegmentEntryCount(low), 1u);
    EXPECT_EQ(table.GetSegmentEntryCount(high), 1u);
    EXPECT_EQ(table.Lookup(static_cast<Address>(0x300000000010ull)), nullptr);  // a range without a segment

    table.Remove(low);
    EXPECT_EQ(table.GetSegmentCount(), 2u);  // only housekeeping drops segments
    table.DropEmptySegments();
    EXPECT_EQ(table.GetSegmentCount(), 1u);
    EXPECT_EQ(table.Lookup(high), b);
    EXPECT_EQ(table.Lookup(low), nullptr);

    // The range comes back with a fresh segment.
    EXPECT_NE(table.Insert(low, nullptr), nullptr);
    EXPECT_EQ(table.GetSegmentCount(), 2u);
    EXPECT_EQ(table.GetSegmentEntryCount(low), 1u);
}

// A range after the first starts with a small array (the configured size is the first range's) and
// grows like any other: its many entries and the first range's stay findable, before and after
// removals.
TEST(AddressesHashTable, ALaterRangeGrowsFromASmallArray) {
    const Address first = 0x10000;
    const Address later = width::kWide ? Address(0x7ffc'00000000ull) : Address(0xbf000000u);
    gc::AddressesHashTable table(4);  // 4096 slots for the first range
    table.Insert(first, nullptr)->SetPointedAddress(1);
    constexpr Address kKeys = 5000;
    for (Address k = 0; k < kKeys; ++k) {
        table.Insert(later + 8 * k, nullptr)->SetPointedAddress(k + 2);
    }
    ASSERT_EQ(table.GetSegmentCount(), 2u);
    EXPECT_EQ(table.GetSegmentEntryCount(later), kKeys);
    for (Address k = 0; k < kKeys; k += 3) {
        table.Remove(later + 8 * k);
    }
    for (Address k = 0; k < kKeys; ++k) {
        const gc::SptrEntry* entry = table.Lookup(later + 8 * k);
        ASSERT_EQ(entry != nullptr, k % 3 != 0) << k;
        if (entry != nullptr) {
            ASSERT_EQ(entry->PointedAddress(), k + 2) << k;
        }
    }
    ASSERT_NE(table.Lookup(first), nullptr);
    EXPECT_EQ(table.Lookup(first)->PointedAddress(), 1u);
    EXPECT_EQ(table.GetSegmentEntryCount(first), 1u);
}

TEST(AddressesHashTable, TooManyBucketsIsRejectedAtConstruction) {
    try {
        gc::AddressesHashTable table(24);
        ADD_FAILURE() << "no exception";
    } catch (exceptions::IException* e) {
        EXPECT_EQ(e->GetPriority(), exceptions::FatalError);
        EXPECT_STREQ(e->GetLocation(), "gc::AddressesHashTable::AddressesHashTable");
        EXPECT_STREQ(e->GetSourceFile(), "gc.cpp");
        e->Release();
    }
}

// ---------------------------------------------------------------------------------------------------
// MemoryTables

// A managed heap made of synthetic addresses: the tables never touch the memory they track. Free
// callbacks behave as a client's do: they count the call and "destroy the object", which removes the
// smart pointers inside it through the queue (here a deque drained after each operation, as the
// collector thread executes the messages that callbacks push after the ones already queued).
class Heap {
public:
    explicit Heap(std::uint64_t poolSize = 4) : tables(poolSize, 1.5, 8) { s_current = this; }
    ~Heap() { s_current = nullptr; }

    gc::MemoryTables tables;
    std::map<Address, int> freeCalls;
    std::vector<Address> freeOrder;
    // Runs in a block's callback before its smart pointers go; what it posts is applied after the
    // message being applied, as a client's destructor sends its messages.
    std::function<void(Address)> onFree;
    // Smart pointers lying inside each block, removed by its callback.
    std::map<Address, std::set<Address>> inner;
    // A block whose callback throws once it has done its work.
    Address throwingBlock = 0;

    void Block(Address address, Address size = 0x100) {
        tables.AddBlock(address, size, &OnFree);
        inner[address];
    }
    void Sptr(Address sptr, Address target) {
        Apply([&] { tables.AddSptr(sptr, target); });
        // The client's view of where the smart pointer lives, decided as the tables decide it.
        auto above = inner.upper_bound(sptr);
        if (above != inner.begin()) {
            auto candidate = std::prev(above);
            const gc::MemBlock* record = tables.FindBlock(candidate->first);
            if (record != nullptr && sptr - candidate->first < record->size) {
                candidate->second.insert(sptr);
                m_owner[sptr] = candidate->first;
            }
        }
    }
    void Update(Address sptr, Address target) {
        Apply([&] { tables.UpdateSptr(sptr, target); });
    }
    void Remove(Address sptr) {
        if (auto owner = m_owner.find(sptr); owner != m_owner.end()) {
            inner[owner->second].erase(sptr);
            m_owner.erase(owner);
        }
        Apply([&] { tables.RemoveSptr(sptr); });
    }
    int Freed(Address block) const {
        auto found = freeCalls.find(block);
        return found == freeCalls.end() ? 0 : found->second;
    }
    bool Managed(Address block) const { return tables.FindBlock(block) != nullptr; }

    // Runs one operation, then every message that the callbacks queued. Exceptions from callbacks are
    // collected as the collector thread does, and processing goes on.
    void Apply(const std::function<void()>& operation) {
        Run(operation);
        if (!hold) {
            Drain();
        }
    }
    // While set, the messages that callbacks queue wait, and client operations are applied ahead of
    // them: the collector meets the client's messages queued before it woke first.
    bool hold = false;
    bool QueueEmpty() const { return m_queue.empty(); }
    void Drain() {
        while (!m_queue.empty()) {
            std::function<void()> message = std::move(m_queue.front());
            m_queue.pop_front();
            Run(message);
        }
    }
    // From a callback: a new root smart pointer, as a destructor that hands a pointer on creates one.
    void PostRoot(Address sptr, Address target) {
        m_queue.push_back([this, sptr, target] { tables.AddSptr(sptr, target); });
    }
    int caughtFailures = 0;

private:
    void Run(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const std::runtime_error&) {
            ++caughtFailures;
        }
    }
    static void OnFree(Address block) {
        Heap& heap = *s_current;
        ++heap.freeCalls[block];
        heap.freeOrder.push_back(block);
        if (heap.onFree) {
            heap.onFree(block);
        }
        for (Address sptr : heap.inner[block]) {
            heap.m_queue.push_back([&heap, sptr] { heap.tables.RemoveSptr(sptr); });
            heap.m_owner.erase(sptr);
        }
        heap.inner.erase(block);
        if (block == heap.throwingBlock) {
            throw std::runtime_error("callback failed");
        }
    }

    std::deque<std::function<void()>> m_queue;
    std::map<Address, Address> m_owner;  // smart pointer -> the block it lies in
    static Heap* s_current;
};
Heap* Heap::s_current = nullptr;

constexpr Address A = 0x10000, B = 0x20000, C = 0x30000, D = 0x40000;
constexpr Address kRoot1 = 0x900000, kRoot2 = 0x900008;

TEST(MemoryTables, BlockHeldByOneRootIsFreedWhenTheRootLetsGo) {
    const struct {
        const char* name;
        std::function<void(Heap&)> letGo;
    } cases[] = {
        {"root destroyed", [](Heap& h) { h.Remove(kRoot1); }},
        {"root re-pointed to another block", [](Heap& h) { h.Update(kRoot1, B); }},
        {"root re-pointed to nothing", [](Heap& h) { h.Update(kRoot1, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Heap h;
        h.Block(A);
        h.Block(B);
        h.Sptr(kRoot1, A);
        h.Sptr(kRoot2, B);
        c.letGo(h);
        EXPECT_EQ(h.Freed(A), 1);
        EXPECT_FALSE(h.Managed(A));
        EXPECT_EQ(h.Freed(B), 0);
        EXPECT_TRUE(h.Managed(B));
    }
}

// Each block is freed through the callback it was registered with, however the callbacks alternate.
std::vector<std::pair<int, Address>> g_callbackCalls;
template <int N>
void Callback(Address block) {
    g_callbackCalls.emplace_back(N, block);
}

TEST(MemoryTables, EachBlockIsFreedThroughItsOwnCallback) {
    const gc::FreeCallback callbacks[] = {&Callback<0>, &Callback<1>, &Callback<2>};
    const struct {
        const char* name;
        std::vector<int> pattern;
    } cases[] = {
        {"one callback", {0, 0, 0, 0}},
        {"alternating", {0, 1, 0, 1, 2, 1}},
        {"a new one after many blocks of another", {2, 2, 2, 2, 2, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_callbackCalls.clear();
        gc::MemoryTables tables(2, 2.0, 0);
        std::vector<std::pair<int, Address>> expected;
        for (std::size_t i = 0; i < c.pattern.size(); ++i) {
            const Address block = 0x10000 + 0x100 * i;
            tables.AddBlock(block, 0x40, callbacks[c.pattern[i]]);
            tables.AddSptr(0x900000 + 8 * i, block);
            expected.emplace_back(c.pattern[i], block);
        }
        for (std::size_t i = 0; i < c.pattern.size(); ++i) {
            tables.RemoveSptr(0x900000 + 8 * i);
        }
        EXPECT_EQ(g_callbackCalls, expected);
    }
}

TEST(MemoryTables, RePointingToTheSameBlockChangesNothing) {
    Heap h;
    h.Block(A);
    h.Sptr(kRoot1, A);
    h.Update(kRoot1, A);
    EXPECT_EQ(h.Freed(A), 0);
    EXPECT_EQ(h.tables.FindBlock(A)->rootCount, 1u);
    h.Remove(kRoot1);
    EXPECT_EQ(h.Freed(A), 1);
}

TEST(MemoryTables, BlockReferredByAReachableBlockSurvivesItsRoot) {
    Heap h;
    h.Block(A);
    h.Block(B);
    h.Sptr(kRoot1, A);
    h.Sptr(A + 8, B);  // A holds a pointer to B
    h.Sptr(kRoot2, B);
    h.Remove(kRoot2);
    EXPECT_EQ(h.Freed(B), 0);
    // Once A goes, B follows through A's own smart pointer.
    h.Remove(kRoot1);
    EXPECT_EQ(h.Freed(A), 1);
    EXPECT_EQ(h.Freed(B), 1);
    EXPECT_EQ(h.tables.GetBlockCount(), 0u);
}

TEST(MemoryTables, CycleIsCollectedOneBlockAfterTheOther) {
    Heap h;
    h.Block(A);
    h.Block(B);
    h.Sptr(kRoot1, A);
    h.Sptr(A + 8, B);
    h.Sptr(B + 8, A);
    h.Remove(kRoot1);
    EXPECT_EQ(h.Freed(A), 1);
    EXPECT_EQ(h.Freed(B), 1);
    EXPECT_EQ(h.tables.GetBlockCount(), 0u);
    EXPECT_EQ(h.tables.FindSptr(A + 8), nullptr);
    EXPECT_EQ(h.tables.FindSptr(B + 8), nullptr);
}

TEST(MemoryTables, SelfReferencingBlockIsFreedWithItsLastRoot) {
    Heap h;
    h.Block(A);
    h.Sptr(kRoot1, A);
    h.Sptr(A + 16, A);
    h.Sptr(kRoot2, A);
    h.Remove(kRoot1);
    EXPECT_EQ(h.Freed(A), 0);
    h.Remove(kRoot2);
    EXPECT_EQ(h.Freed(A), 1);
    EXPECT_EQ(h.tables.FindSptr(A + 16), nullptr);
}

TEST(MemoryTables, TwoPointersFromOneBlockCountTwice) {
    Heap h;
    h.Block(A);
    h.Block(B);
    h.Sptr(kRoot1, A);
    h.Sptr(A + 8, B);
    h.Sptr(A + 16, B);
    EXPECT_EQ(h.tables.FindBlock(B)->referringBlocks.count(const_cast<gc::MemBlock*>(h.tables.FindBlock(A))), 2u);
    h.Sptr(kRoot2, B);
    h.Remove(kRoot2);
    h.Remove(A + 8);
    EXPECT_EQ(h.Freed(B), 0);  // A, which is rooted, still holds B once
    h.Update(A + 16, 0);
    EXPECT_EQ(h.Freed(B), 1);
    EXPECT_EQ(h.Freed(A), 0);
}

// A block referred to from more blocks than its record holds inline (and twice from some) survives
// every removal but the last, in any order.
TEST(MemoryTables, ManyReferringBlocksSpillOutOfTheRecordAndCountEachPointer) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "removed newest first" : "removed oldest first");
        Heap h;
        constexpr Address kTarget = 0x500000;
        h.Block(kTarget);
        h.Sptr(kRoot1, kTarget);
        std::vector<Address> pointers;
        for (Address i = 0; i < 12; ++i) {
            const Address holder = 0x600000 + i * 0x100;
            h.Block(holder);
            h.Sptr(kRoot2 + 8 * (i + 1), holder);  // keeps the holder alive
            for (Address j = 0; j < (i % 3 == 0 ? 2u : 1u); ++j) {
                h.Sptr(holder + 8 * (j + 1), kTarget);
                pointers.push_back(holder + 8 * (j + 1));
            }
        }
        EXPECT_EQ(h.tables.FindBlock(kTarget)->referringBlocks.size(), pointers.size());
        h.Remove(kRoot1);
        if (reverse) {
            std::reverse(pointers.begin(), pointers.end());
        }
        for (std::size_t n = 0; n < pointers.size(); ++n) {
            ASSERT_EQ(h.Freed(kTarget), 0) << n;
            h.Update(pointers[n], 0);
        }
        EXPECT_EQ(h.Freed(kTarget), 1);
    }
}

// The referring blocks move into a set at three and back into the list at two, counting duplicates
// the whole way.
// A doubling of the block index moves its chains over later registrations: while both bucket arrays
// hold records, every record registered and not erased is found (and visited once), erased ones are
// not, and housekeeping in the middle of a doubling finishes it.
TEST(BlockIndex, RecordsStayFoundWhileADoublingMovesChains) {
    constexpr std::size_t kRecords = 6000;
    std::deque<gc::MemBlock> records;
    for (std::size_t i = 0; i < kRecords; ++i) {
        records.emplace_back(0x1000000 + 0x40 * i, 0x40, 0);
    }
    gc::BlockIndex index;
    std::set<std::size_t> live;
    std::mt19937_64 random(3);
    bool sawGrowth = false;
    const auto check = [&] {
        for (std::size_t i = 0; i < kRecords; ++i) {
            const bool expected = live.count(i) != 0;
            ASSERT_EQ(index.Find(records[i].address), expected ? &records[i] : nullptr) << i;
        }
        std::size_t visited = 0;
        index.ForEach([&](gc::MemBlock* record) {
            ++visited;
            EXPECT_TRUE(live.count(static_cast<std::size_t>((record->address - 0x1000000) / 0x40)) != 0);
        });
        ASSERT_EQ(visited, live.size());
        ASSERT_EQ(index.Size(), live.size());
    };
    for (std::size_t i = 0; i < kRecords; ++i) {
        index.Reserve();
        index.Insert(&records[i]);
        live.insert(i);
        // Erasures from either array: some old records, some just moved, some new.
        if (random() % 3 == 0) {
            auto victim = live.lower_bound(static_cast<std::size_t>(random() % (i + 1)));
            if (victim != live.end()) {
                index.Erase(&records[*victim]);
                live.erase(victim);
            }
        }
        if (index.IsGrowing()) {
            sawGrowth = true;
            if (i % 7 == 0) {
                check();
                ASSERT_FALSE(HasFatalFailure());
            }
        }
    }
    EXPECT_TRUE(sawGrowth);
    check();
    // Housekeeping in the middle of a doubling: start one, then compact.
    while (!index.IsGrowing()) {
        const std::size_t i = records.size();
        records.emplace_back(0x1000000 + 0x40 * i, 0x40, 0);
        index.Reserve();
        index.Insert(&records[i]);
        live.insert(i);
    }
    for (std::size_t i = 0; i < records.size(); i += 2) {
        if (live.erase(i) != 0) {
            index.Erase(&records[i]);
        }
    }
    index.GiveBack();
    EXPECT_FALSE(index.IsGrowing());
    for (std::size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(index.Find(records[i].address), live.count(i) != 0 ? &records[i] : nullptr) << i;
    }
}

TEST(ReferrerList, SpillsAtThreeAndComesBackAtTwo) {
    gc::NodePool nodes;
    gc::ReferrerList list;
    gc::MemBlock* const x = reinterpret_cast<gc::MemBlock*>(std::uintptr_t{0x1000});
    gc::MemBlock* const y = reinterpret_cast<gc::MemBlock*>(std::uintptr_t{0x2000});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        list.insert(x, nodes);
        list.insert(y, nodes);
        EXPECT_EQ(nodes.GetNodesInUse(), 0u);
        list.insert(x, nodes);
        EXPECT_EQ(nodes.GetNodesInUse(), 3u);
        EXPECT_EQ(list.size(), 3u);
        EXPECT_EQ(list.count(x), 2u);
        EXPECT_TRUE(list.EraseOne(x));
        EXPECT_EQ(nodes.GetNodesInUse(), 0u);
        EXPECT_EQ(list.size(), 2u);
        EXPECT_EQ(list.count(x), 1u);
        EXPECT_TRUE(list.EraseOne(x));
        EXPECT_EQ(list.size(), 1u);
        EXPECT_FALSE(list.contains(x));
        EXPECT_TRUE(list.contains(y));
        std::size_t seen = 0;
        for (gc::MemBlock* element : list) {
            EXPECT_EQ(element, y);
            ++seen;
        }
        EXPECT_EQ(seen, 1u);
        EXPECT_FALSE(list.EraseOne(x));
        EXPECT_TRUE(list.EraseOne(y));
        EXPECT_TRUE(list.empty());
    }
}

TEST(MemoryTables, ContainerIsTheBlockWhoseRangeHoldsTheSmartPointer) {
    const struct {
        const char* name;
        Address sptr;
        bool inside;
    } cases[] = {
        {"at the start", A, true},
        {"at the last byte", A + 0xFF, true},
        {"at the end address", A + 0x100, false},
        {"below the start", A - 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Heap h;
        h.Block(A, 0x100);
        h.Block(B, 0x100);
        h.Sptr(c.sptr, B);
        const gc::MemBlock* b = h.tables.FindBlock(B);
        EXPECT_EQ(h.tables.FindSptr(c.sptr)->ContainerBlock(), c.inside ? h.tables.FindBlock(A) : nullptr);
        EXPECT_EQ(b->referringBlocks.size(), c.inside ? 1u : 0u);
        EXPECT_EQ(b->rootCount, c.inside ? 0u : 1u);
        // A pointer from an unrooted block does not keep B; a root does.
        h.Sptr(kRoot1, B);
        h.Remove(kRoot1);
        EXPECT_EQ(h.Freed(B), c.inside ? 1 : 0);
    }
}

// Containment found without the recent-block shortcut: blocks registered in shuffled order, some
// freed (their starts go stale and are swept), smart pointers registered in between at addresses
// inside live blocks, inside freed ones, in gaps and outside every block; each phase mixes the three
// at another ratio so that every part of the start array (tail, middle and main run) is searched.
TEST(MemoryTables, ContainerFoundAmongManyBlocksMatchesAModel) {
    gc::MemoryTables tables(64, 1.5, 8);
    std::map<Address, Address> live;  // start -> size
    std::mt19937_64 random(7);
    constexpr Address kSlot = 0x100;
    constexpr std::size_t kSlots = 20000;
    std::vector<Address> order(kSlots);
    for (std::size_t i = 0; i < kSlots; ++i) {
        order[i] = 0x1000000 + i * kSlot;
    }
    std::shuffle(order.begin(), order.end(), random);
    std::size_t nextBlock = 0;
    // A root outside the slots (and not at 0, which is no address) at either width.
    const Address root = width::kWide ? Address(0xA00000000ull) : Address(0xA0000000u);
    const struct {
        const char* name;
        int registrations;
        int frees;
        int lookups;
    } phases[] = {
        {"registrations alternating with look-ups", 1, 0, 1},
        {"bursts of registrations", 200, 0, 3},
        {"frees and look-ups", 0, 50, 20},
        {"everything mixed", 5, 3, 5},
    };
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.name);
        for (int round = 0; round < 400 && nextBlock < kSlots; ++round) {
            for (int n = 0; n < phase.registrations && nextBlock < kSlots; ++n) {
                const Address start = order[nextBlock++];
                const Address size = 0x10 + (random() % 15) * 0x10;
                tables.AddBlock(start, size, [](Address) {});
                live.emplace(start, size);
            }
            for (int n = 0; n < phase.frees && !live.empty(); ++n) {
                auto victim = live.lower_bound(0x1000000 + (random() % kSlots) * kSlot);
                if (victim == live.end()) {
                    victim = live.begin();
                }
                tables.AddSptr(root, victim->first);
                tables.RemoveSptr(root);
                ASSERT_EQ(tables.FindBlock(victim->first), nullptr);
                live.erase(victim);
            }
            for (int n = 0; n < phase.lookups; ++n) {
                // Anywhere in the slots, a little below them or above them.
                const Address sptr = 0x1000000 - 0x800 + random() % (kSlots * kSlot + 0x1000);
                tables.AddSptr(sptr, 0);
                const gc::MemBlock* want = nullptr;
                if (auto above = live.upper_bound(sptr); above != live.begin()) {
                    --above;
                    if (sptr - above->first < above->second) {
                        want = tables.FindBlock(above->first);
                    }
                }
                ASSERT_EQ(tables.FindSptr(sptr)->ContainerBlock(), want) << std::hex << sptr;
                tables.RemoveSptr(sptr);
            }
            if (round % 50 == 49) {
                tables.Shrink();
            }
        }
    }
}

TEST(MemoryTables, ContainerIsDecidedWhenTheSmartPointerIsRegistered) {
    Heap h;
    h.Block(B);
    h.Sptr(A + 8, B);  // constructed before its block was registered: a root for good
    h.Block(A);
    EXPECT_EQ(h.tables.FindSptr(A + 8)->ContainerBlock(), nullptr);
    EXPECT_EQ(h.tables.FindBlock(B)->rootCount, 1u);
}

TEST(MemoryTables, SecondRegistrationOfAStartAddressKeepsTheFirst) {
    Heap h;
    h.Block(A, 0x100);
    const gc::MemBlock* first = h.tables.FindBlock(A);
    h.Block(A, 0x1000);
    EXPECT_EQ(h.tables.FindBlock(A), first);
    EXPECT_EQ(first->size, 0x100u);
    EXPECT_EQ(h.tables.GetBlockCount(), 1u);
}

TEST(MemoryTables, UnknownSmartPointersAndTargetsAreIgnored) {
    Heap h;
    h.Block(A);
    h.Update(kRoot1, A);
    h.Remove(kRoot1);
    h.Sptr(kRoot1, A + 8);  // not a block start: no reference
    EXPECT_EQ(h.tables.FindBlock(A)->rootCount, 0u);
    h.Remove(kRoot1);
    EXPECT_EQ(h.Freed(A), 0);
    EXPECT_TRUE(h.Managed(A));
}

// p = p->next around a cycle: the re-pointed smart pointer keeps the old target reachable through the
// new one, so nothing may be freed.
TEST(MemoryTables, RePointingAlongACycleKeepsTheCycle) {
    Heap h;
    h.Block(A);
    h.Block(B);
    h.Sptr(kRoot1, A);
    h.Sptr(A + 8, B);
    h.Sptr(B + 8, A);
    h.Update(kRoot1, B);
    EXPECT_EQ(h.Freed(A), 0);
    EXPECT_EQ(h.Freed(B), 0);
    h.Update(kRoot1, A);
    EXPECT_EQ(h.Freed(A), 0);
    EXPECT_EQ(h.Freed(B), 0);
    h.Remove(kRoot1);
    EXPECT_EQ(h.Freed(A), 1);
    EXPECT_EQ(h.Freed(B), 1);
}

TEST(MemoryTables, ThrowingCallbackStillFreesTheBlockOnceAndCompletesTheMessage) {
    Heap h;
    h.Block(A);
    h.Block(B);
    h.Block(C);
    h.Sptr(kRoot1, A);
    h.Sptr(A + 8, C);  // A holds C
    h.Sptr(kRoot2, B);
    h.throwingBlock = A;

    // Re-pointing frees A (whose callback throws) and must still record the new reference to B.
    h.Update(kRoot1, B);
    EXPECT_EQ(h.caughtFailures, 1);
    EXPECT_EQ(h.Freed(A), 1);
    EXPECT_FALSE(h.Managed(A));
    EXPECT_EQ(h.Freed(C), 1);  // what the callback queued before throwing went on
    EXPECT_EQ(h.tables.FindSptr(kRoot1)->PointedAddress(), B);
    h.Remove(kRoot2);
    EXPECT_EQ(h.Freed(B), 0);  // still held by kRoot1

    // Removing frees B; the entry goes although the callback throws.
    h.throwingBlock = B;
    h.Remove(kRoot1);
    EXPECT_EQ(h.caughtFailures, 2);
    EXPECT_EQ(h.Freed(B), 1);
    EXPECT_EQ(h.tables.FindSptr(kRoot1), nullptr);
    EXPECT_EQ(h.Freed(A), 1);
    EXPECT_EQ(h.tables.GetBlockCount(), 0u);
}

// Callbacks that only count, so that a test decides itself when the removals of a freed object's
// smart pointers arrive.
std::map<Address, int> g_counted;
void CountFree(Address block) { ++g_counted[block]; }

// A freed block's address is reused by the client's allocator while a smart pointer that lay in
// another freed block still names it: the late removal of that pointer concerns the old block only,
// and must neither test nor free the new one.
TEST(MemoryTables, LateRemovalNeverFreesANewBlockAtAReusedAddress) {
    g_counted.clear();
    gc::MemoryTables tables(4, 1.5, 8);
    tables.AddBlock(A, 0x100, &CountFree);  // X
    tables.AddBlock(C, 0x100, &CountFree);
    tables.AddSptr(C + 8, A);  // C -> X
    tables.AddSptr(A + 8, C);  // X -> C
    tables.AddSptr(kRoot1, C);
    tables.RemoveSptr(kRoot1);  // the cycle goes at once; the pointers inside it are not removed yet
    EXPECT_EQ(g_counted[C], 1);
    EXPECT_EQ(g_counted[A], 1);

    tables.AddBlock(C, 0x100, &CountFree);  // Y, at C's address, not yet pointed at
    tables.RemoveSptr(C + 8);               // C's pointer to X goes
    tables.RemoveSptr(A + 8);               // the late removal of X's pointer to the old C
    EXPECT_EQ(g_counted[C], 1);
    EXPECT_EQ(g_counted[A], 1);
    ASSERT_NE(tables.FindBlock(C), nullptr);

    // A pointer registered before its target block exists records nothing; removing it later does
    // not test the block registered since.
    tables.AddSptr(kRoot1, B);
    tables.AddBlock(B, 0x100, &CountFree);
    tables.RemoveSptr(kRoot1);
    EXPECT_EQ(g_counted[B], 0);

    // Y behaves as any block.
    tables.AddSptr(kRoot2, C);
    tables.RemoveSptr(kRoot2);
    EXPECT_EQ(g_counted[C], 2);
    tables.Shrink();
}

TEST(MemoryTables, LongRingIsCollectedWithoutDeepRecursion) {
    constexpr Address kBlocks = 200000;
    Heap h(1024);
    auto block = [](Address i) { return 0x1000000 + i * 0x100; };
    for (Address i = 0; i < kBlocks; ++i) {
        h.Block(block(i));
    }
    h.Sptr(kRoot1, block(0));
    for (Address i = 0; i < kBlocks; ++i) {
        h.Sptr(block(i) + 8, block((i + 1) % kBlocks));
    }
    h.Remove(kRoot1);
    EXPECT_EQ(h.tables.GetBlockCount(), 0u);
    EXPECT_EQ(h.freeCalls.size(), kBlocks);
    EXPECT_TRUE(std::all_of(h.freeCalls.begin(), h.freeCalls.end(), [](const auto& f) { return f.second == 1; }));
}

// A ladder of levels, each block of a level pointing at both blocks of the next: 2^levels paths lead
// down to the bottom. A search that re-walks every path would never end; each block is searched once.
TEST(MemoryTables, SearchThroughManyPathsVisitsEachBlockOnce) {
    constexpr Address kLevels = 64;
    Heap h;
    auto block = [](Address level, Address side) { return 0x1000000 + (2 * level + side) * 0x100; };
    for (Address level = 0; level <= kLevels; ++level) {
        h.Block(block(level, 0));
        h.Block(block(level, 1));
    }
    for (Address level = 0; level < kLevels; ++level) {
        for (Address side = 0; side < 2; ++side) {
            h.Sptr(block(level, side) + 8, block(level + 1, 0));
            h.Sptr(block(level, side) + 16, block(level + 1, 1));
        }
    }
    const Address bottom = block(kLevels, 0);
    h.Sptr(kRoot1, bottom);
    h.Remove(kRoot1);  // nothing above is rooted: the bottom block is unreachable, and so is all above
    // It goes after what refers to it: the top level first, each level as the one above goes.
    EXPECT_EQ(h.Freed(block(0, 0)), 1);
    EXPECT_EQ(h.Freed(block(0, 1)), 1);
    EXPECT_EQ(h.Freed(bottom), 1);
    EXPECT_LT(std::find(h.freeOrder.begin(), h.freeOrder.end(), block(0, 0)) - h.freeOrder.begin(),
              std::find(h.freeOrder.begin(), h.freeOrder.end(), bottom) - h.freeOrder.begin());

    // With a root at the top, the same search finds it.
    Heap rooted;
    for (Address level = 0; level <= kLevels; ++level) {
        rooted.Block(block(level, 0));
        rooted.Block(block(level, 1));
    }
    for (Address level = 0; level < kLevels; ++level) {
        for (Address side = 0; side < 2; ++side) {
            rooted.Sptr(block(level, side) + 8, block(level + 1, 0));
            rooted.Sptr(block(level, side) + 16, block(level + 1, 1));
        }
    }
    const Address other = block(kLevels, 1);
    rooted.Sptr(kRoot2, block(0, 0));
    rooted.Sptr(kRoot1, other);
    rooted.Remove(kRoot1);
    EXPECT_EQ(rooted.Freed(other), 0);
}

TEST(MemoryTables, HousekeepingGivesBackEmptySegmentsAndPools) {
    Heap h;
    for (Address i = 0; i < 50; ++i) {
        h.Block(0x1000000 + i * 0x100);
        h.Sptr(kRoot1 + 8 * i, 0x1000000 + i * 0x100);
    }
    EXPECT_EQ(h.tables.GetSptrTable().GetSegmentCount(), 1u);
    EXPECT_GT(h.tables.GetMemBlockPool().GetPoolCount(), 1u);
    h.tables.Shrink();
    EXPECT_EQ(h.tables.GetSptrTable().GetSegmentCount(), 1u);
    for (Address i = 0; i < 50; ++i) {
        h.Remove(kRoot1 + 8 * i);
    }
    EXPECT_EQ(h.freeCalls.size(), 50u);
    h.tables.Shrink();
    EXPECT_EQ(h.tables.GetSptrTable().GetSegmentCount(), 0u);
    // Pools of 4 and 6 (46 records) then 4 of the next 6 carved: that newest pool, of which some records
    // were never handed out, is kept; every fully used one goes.
    EXPECT_EQ(h.tables.GetMemBlockPool().GetPoolCount(), 1u);
}

TEST(MemoryTables, DestructionForgetsBlocksWithoutCallingBack) {
    int calls = 0;
    {
        Heap h;
        h.Block(A);
        h.Block(B);
        h.Sptr(kRoot1, A);
        h.Sptr(A + 8, B);
        h.Sptr(B + 8, A);
        calls = static_cast<int>(h.freeCalls.size());
    }
    EXPECT_EQ(calls, 0);  // and AddressSanitizer sees nothing leaked
}

// A destructor that hands a member on (copies it into a root) while another pointer to the same
// target is cleared before the collector applies the copy: the cleared pointer's removal is queued
// ahead of the freed object's messages, and the target must survive it.
TEST(MemoryTables, TargetHandedOnByADestructorSurvivesARemovalQueuedAheadOfTheCopy) {
    constexpr Address kHandedOn = 0x900010;
    for (bool shortcuts : {true, false}) {
        SCOPED_TRACE(shortcuts ? "shortcuts" : "plain search");
        Heap h;
        h.tables.SetSearchShortcuts(shortcuts);
        h.Block(A);
        h.Block(B);
        h.Sptr(kRoot1, A);  // F
        h.Sptr(A + 8, B);   // F's member, pointing at X
        h.Sptr(kRoot2, B);  // Y
        h.onFree = [&](Address b) {
            if (b == A) {
                h.PostRoot(kHandedOn, B);
            }
        };
        h.hold = true;
        h.Remove(kRoot1);  // F goes; its copy and its member's removal wait in the queue
        ASSERT_EQ(h.Freed(A), 1);
        h.Remove(kRoot2);  // Y's removal was queued before the collector woke
        EXPECT_EQ(h.Freed(B), 0);
        h.hold = false;
        h.Drain();
        EXPECT_EQ(h.Freed(B), 0);
        EXPECT_TRUE(h.Managed(B));
        h.Remove(kHandedOn);
        EXPECT_EQ(h.Freed(B), 1);
        EXPECT_EQ(h.tables.GetBlockCount(), 0u);
    }
}

// Random graphs built and changed the way a client can (targets only among blocks it can reach),
// checked after every operation against a brute-force reachability: no reachable block is ever
// freed, no block is freed twice, and once every root is gone every block has been freed. The free
// order, step by step, is returned for comparison. With `resurrect`, some free callbacks hand a
// pointer to a block the freed one referred to on to a new root (the model then no longer counts
// freed blocks, to which such a block may still point, as reachable).
// With `interleave`, the callbacks' messages of some steps wait while later client operations are
// applied ahead of them (as when the client queued them before the collector woke); a freed block then
// keeps what it refers to alive until its removals have been applied.
void RunRandomGraphs(std::uint64_t seed, bool shortcuts, bool resurrect, std::vector<Address>& order,
                     bool interleave = false, std::uint32_t advanceMarkNumbersTo = 0) {
    constexpr Address kSlots = 3;
    std::mt19937_64 random(seed);
    {
        Heap h(3);
        h.tables.SetSearchShortcuts(shortcuts);
        std::map<Address, Address> roots;                  // root sptr -> target (0 for none)
        std::map<Address, std::vector<Address>> children;  // block -> slot targets (0 for none)
        Address nextBlock = 0x1000000;
        Address nextRoot = 0x9000000;

        // With `pending`, the blocks freed since the queue was last drained count as roots.
        auto reachable = [&](bool pending = false) {
            std::set<Address> seen;
            std::vector<Address> stack;
            // A freed block's pointer to itself, or to a block freed before it, keeps nothing.
            bool skipFreed = resurrect;
            auto reach = [&](Address t) {
                if (t != 0 && !(skipFreed && h.Freed(t) != 0) && seen.insert(t).second) {
                    stack.push_back(t);
                }
            };
            auto walk = [&] {
                while (!stack.empty()) {
                    Address b = stack.back();
                    stack.pop_back();
                    for (Address t : children[b]) {
                        reach(t);
                    }
                }
            };
            for (auto& [sptr, target] : roots) {
                reach(target);
            }
            walk();
            if (pending && !h.QueueEmpty()) {
                skipFreed = true;
                for (auto& [b, n] : h.freeCalls) {
                    if (children.count(b) != 0) {
                        for (Address t : children[b]) {
                            reach(t);
                        }
                    }
                }
                walk();
            }
            return seen;
        };
        // Roots made by callbacks: the client can use them only once their registration is applied.
        std::map<Address, Address> posted;
        auto settle = [&] {
            if (h.QueueEmpty()) {
                roots.insert(posted.begin(), posted.end());
                posted.clear();
            }
        };
        if (resurrect) {
            h.onFree = [&](Address b) {
                for (Address t : children[b]) {
                    if (t != 0 && t != b && h.Freed(t) == 0 && random() % 3 == 0) {
                        const Address r = nextRoot;
                        nextRoot += 8;
                        posted[r] = t;
                        h.PostRoot(r, t);
                        return;
                    }
                }
            };
        }
        auto pick = [&](const std::set<Address>& from) -> Address {
            if (from.empty() || random() % 5 == 0) {
                return 0;
            }
            auto it = from.begin();
            std::advance(it, static_cast<long>(random() % from.size()));
            return *it;
        };

        for (int step = 0; step < 400; ++step) {
            // Halfway, the numbers jump close to their end, with the marks of before still there.
            if (step == 200 && advanceMarkNumbersTo != 0) {
                h.tables.AdvanceMarkNumbersTo(advanceMarkNumbersTo);
            }
            h.hold = interleave && random() % 3 != 0;
            if (!h.hold) {
                h.Drain();
            }
            settle();
            const std::set<Address> live = reachable();
            switch (random() % 5) {
                case 0: {  // a new object with its slots, held by a new root
                    const Address b = nextBlock;
                    nextBlock += 0x100;
                    h.Block(b);
                    children[b] = std::vector<Address>(kSlots, 0);
                    for (Address s = 0; s < kSlots; ++s) {
                        const Address t = pick(live);
                        children[b][s] = t;
                        h.Sptr(b + 8 * (s + 1), t);
                    }
                    const Address r = nextRoot;
                    nextRoot += 8;
                    roots[r] = b;
                    h.Sptr(r, b);
                    break;
                }
                case 1:  // re-point a root
                case 2: {
                    if (roots.empty()) {
                        break;
                    }
                    auto it = roots.begin();
                    std::advance(it, static_cast<long>(random() % roots.size()));
                    it->second = pick(live);
                    h.Update(it->first, it->second);
                    break;
                }
                case 3: {  // drop a root
                    if (roots.empty()) {
                        break;
                    }
                    auto it = roots.begin();
                    std::advance(it, static_cast<long>(random() % roots.size()));
                    h.Remove(it->first);
                    roots.erase(it);
                    break;
                }
                case 4: {  // re-point a slot of a reachable block
                    const Address b = pick(live);
                    if (b == 0) {
                        break;
                    }
                    const Address s = random() % kSlots;
                    children[b][s] = pick(live);
                    h.Update(b + 8 * (s + 1), children[b][s]);
                    break;
                }
            }
            for (Address b : reachable(true)) {
                ASSERT_EQ(h.Freed(b), 0) << "reachable block freed: " << b;
            }
            for (auto& [b, n] : h.freeCalls) {
                ASSERT_EQ(n, 1) << "block freed twice: " << b;
                if (h.QueueEmpty()) {
                    children.erase(b);
                }
            }
            h.freeOrder.push_back(0);  // the end of a step
        }
        h.hold = false;
        h.Drain();
        settle();
        while (!roots.empty()) {
            h.Remove(roots.begin()->first);
            roots.erase(roots.begin());
            settle();
        }
        EXPECT_EQ(h.tables.GetBlockCount(), 0u);
        EXPECT_EQ(h.freeCalls.size(), (nextBlock - 0x1000000) / 0x100);
        for (auto& [b, n] : h.freeCalls) {
            EXPECT_EQ(n, 1);
        }
        h.tables.Shrink();
        EXPECT_EQ(h.tables.GetSptrTable().GetSegmentCount(), 0u);
        EXPECT_LE(h.tables.GetMemBlockPool().GetPoolCount(), 1u);  // at most the partly carved newest pool
        order = h.freeOrder;
    }
}

TEST(MemoryTables, RandomGraphsNeverFreeReachableBlocksAndFreeEverythingAtTheEnd) {
    constexpr int kRounds = 20;
    for (bool interleave : {false, true}) {
        for (bool resurrect : {false, true}) {
            for (int round = 0; round < kRounds; ++round) {
                SCOPED_TRACE(testing::Message() << "round " << round << (resurrect ? ", resurrecting" : "")
                                                << (interleave ? ", interleaved" : ""));
                std::vector<Address> order;
                RunRandomGraphs(12345 + static_cast<std::uint64_t>(round), true, resurrect, order, interleave);
                ASSERT_FALSE(HasFatalFailure());
            }
        }
    }
}

// The reachability test's shortcuts change no outcome: the same random messages free the same blocks
// at the same steps, in the same order, as the plain search, with and without resurrection.
TEST(MemoryTables, SearchShortcutsFreeTheSameBlocksInTheSameOrderAsThePlainSearch) {
    constexpr int kRounds = 20;
    for (bool interleave : {false, true}) {
        for (bool resurrect : {false, true}) {
            for (int round = 0; round < kRounds; ++round) {
                SCOPED_TRACE(testing::Message() << "round " << round << (resurrect ? ", resurrecting" : "")
                                                << (interleave ? ", interleaved" : ""));
                const auto seed = 777 + static_cast<std::uint64_t>(round);
                std::vector<Address> fast, plain;
                RunRandomGraphs(seed, true, resurrect, fast, interleave);
                ASSERT_FALSE(HasFatalFailure());
                RunRandomGraphs(seed, false, resurrect, plain, interleave);
                ASSERT_FALSE(HasFatalFailure());
                ASSERT_EQ(fast, plain);
                // The mark numbers run out and start again, while blocks still bear marks made with
                // the numbers used again: none of those may be believed.
                std::vector<Address> wrapped;
                RunRandomGraphs(seed, true, resurrect, wrapped, interleave, (1u << 30) - 40);
                ASSERT_FALSE(HasFatalFailure());
                ASSERT_EQ(wrapped, plain);
            }
        }
    }
}

// Builds a chain (or a doubly linked list) of n blocks the way a client appends at a tail cursor:
// each new block is held by a temporary root while it is linked in, then the cursor moves on and the
// temporary goes. kHead holds the first block. Block i has `next` at +8 and `prev` at +16.
constexpr Address kHead = 0x9100000, kTail = 0x9100008, kTemporary = 0x9100010;
Address ListBlock(Address i) { return 0x1000000 + i * 0x40; }

void BuildList(Heap& h, Address n, bool doubly) {
    for (Address i = 0; i < n; ++i) {
        const Address b = ListBlock(i);
        h.Block(b, 0x40);
        h.Sptr(b + 8, 0);
        h.Sptr(b + 16, 0);
        h.Sptr(kTemporary, b);
        if (i == 0) {
            h.Sptr(kHead, b);
            h.Sptr(kTail, b);
        } else {
            if (doubly) {
                h.Update(b + 16, ListBlock(i - 1));
            }
            h.Update(ListBlock(i - 1) + 8, b);
            h.Update(kTail, b);
        }
        h.Remove(kTemporary);
    }
    h.Remove(kTail);
}

// Cases where a reachability proof made earlier goes stale, and a cycle cut off deep in a long chain,
// each run with and without the shortcuts: the same blocks go, in the same order.
TEST(MemoryTables, StaleReachabilityProofsAndDeadMarksAreNotTrusted) {
    constexpr Address kChain = 1000;
    const struct {
        const char* name;
        std::function<void(Heap&)> run;
        std::vector<Address> freed;
    } cases[] = {
        {"cycle whose only root goes after both blocks were proved reachable",
         [](Heap& h) {
             h.Block(A);
             h.Block(B);
             h.Sptr(kRoot1, A);
             h.Sptr(A + 8, B);
             h.Sptr(B + 8, A);
             h.Sptr(kRoot2, B);
             h.Remove(kRoot2);  // B proved reachable through A, A through its root
             h.Remove(kRoot1);
         },
         {A, B}},
        {"link that proved a block reachable is cut while another root stays elsewhere",
         [](Heap& h) {
             h.Block(A);
             h.Block(B);
             h.Block(C);
             h.Sptr(kRoot1, A);
             h.Sptr(A + 8, B);
             h.Sptr(B + 8, C);
             h.Sptr(C + 8, B);
             h.Sptr(kRoot2, C);
             h.Remove(kRoot2);  // C proved through B, B through A
             h.Update(A + 8, 0);
             EXPECT_TRUE(h.Managed(A));
             h.Remove(kRoot1);
         },
         {B, C, A}},
        {"one of two links from the proving block goes: the other still proves",
         [](Heap& h) {
             h.Block(A);
             h.Block(B);
             h.Sptr(kRoot1, A);
             h.Sptr(A + 8, B);
             h.Sptr(A + 16, B);
             h.Sptr(kRoot2, B);
             h.Remove(kRoot2);
             h.Update(A + 8, 0);
             h.Remove(kRoot1);
         },
         {A, B}},
        // Ring A -> B -> C -> A with a chord C -> B, and A -> D outside it. The ring goes at once;
        // A's callback hands D on to a new root, which keeps D once A's pointer to it goes.
        {"block handed on by a free callback keeps what it reaches",
         [](Heap& h) {
             h.Block(A);
             h.Block(B);
             h.Block(C);
             h.Block(D);
             h.Sptr(A + 8, B);
             h.Sptr(B + 8, C);
             h.Sptr(C + 8, A);
             h.Sptr(C + 16, B);
             h.Sptr(A + 16, D);
             h.Sptr(kRoot1, A);
             h.onFree = [&h](Address b) {
                 if (b == A) {
                     h.PostRoot(kRoot2, D);
                 }
             };
             h.Remove(kRoot1);
             EXPECT_FALSE(h.Managed(A));
             EXPECT_FALSE(h.Managed(B));
             EXPECT_FALSE(h.Managed(C));
             EXPECT_TRUE(h.Managed(D));
             h.Remove(kRoot2);
         },
         {A, B, C, D}},
        // Blocks 500..999 of a 1000-block chain, 999 linking back to 500: cutting 499 -> 500 frees
        // that cycle and nothing above it.
        {"cycle cut off deep inside a long chain",
         [](Heap& h) {
             BuildList(h, kChain, false);
             h.Sptr(ListBlock(kChain - 1) + 8, ListBlock(kChain / 2));
             h.Update(ListBlock(kChain / 2 - 1) + 8, 0);
             for (Address i = 0; i < kChain / 2; ++i) {
                 EXPECT_TRUE(h.Managed(ListBlock(i))) << i;
             }
             h.Remove(kHead);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Address> orders[2];
        for (bool shortcuts : {true, false}) {
            Heap h;
            h.tables.SetSearchShortcuts(shortcuts);
            c.run(h);
            EXPECT_EQ(h.tables.GetBlockCount(), 0u);
            for (auto& [b, n] : h.freeCalls) {
                EXPECT_EQ(n, 1) << b;
            }
            orders[shortcuts] = h.freeOrder;
        }
        if (!c.freed.empty()) {
            EXPECT_EQ(orders[true], c.freed);
        } else {
            // The cut-off half first, from its first block on, then the chain from the head.
            std::vector<Address> expected;
            for (Address i = kChain / 2; i < kChain; ++i) {
                expected.push_back(ListBlock(i));
            }
            for (Address i = 0; i < kChain / 2; ++i) {
                expected.push_back(ListBlock(i));
            }
            EXPECT_EQ(orders[true], expected);
        }
        EXPECT_EQ(orders[true], orders[false]);
    }
}

// Long chains and doubly linked lists built at a tail cursor and dropped: each block is freed once,
// from the head on, and neither the building nor the collection searches the whole list per block.
TEST(MemoryTables, LongChainsAndDoublyLinkedListsAreBuiltAndCollected) {
    constexpr Address kBlocks = 100000;
    for (bool doubly : {false, true}) {
        SCOPED_TRACE(doubly ? "doubly linked list" : "chain");
        Heap h(1024);
        BuildList(h, kBlocks, doubly);
        EXPECT_EQ(h.tables.GetBlockCount(), kBlocks);
        EXPECT_TRUE(h.freeOrder.empty());
        h.Remove(kHead);
        EXPECT_EQ(h.tables.GetBlockCount(), 0u);
        ASSERT_EQ(h.freeOrder.size(), kBlocks);
        for (Address i = 0; i < kBlocks; ++i) {
            ASSERT_EQ(h.freeOrder[i], ListBlock(i));
        }
    }
}

}  // namespace
