// Collector throughput: messages applied per second by the collector's tables, against a plain model
// of the same tables built from standard containers with the general heap (std::unordered_map for the
// smart pointers and for finding a block by its start address, as the real tables hash it, std::map
// only for finding the block that contains an address, std::multiset for the references, new/delete
// for block records) running the same algorithm on the same message stream.
//
// A stream is recorded once per size: a managed heap of objects, each holding one smart pointer of its
// own, reached from roots, is built up to the wanted number of live smart pointers (not timed) and then
// churned (timed): objects are created (AddBlock, AddSptr for the inner pointer and for a new root),
// roots and inner pointers are re-pointed (UpdateSptr) and roots destroyed (RemoveSptr), which frees
// the objects nothing reaches any more. Free callbacks queue the removal of the freed object's inner
// smart pointer, as a client's destructor does, and those messages are applied (and counted) as well.
//
// The real tables run with and without the reachability test's shortcuts; the plain model has none.
//
// Last, ListReclaim: the reclaim of a doubly linked list by the tables alone, and their peak memory.
//
// Run: gc_tables_bench --benchmark_counter_tabular=true
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "gc_tables.h"
#include "width.h"

namespace {

using Address = std::uintptr_t;

enum class Op : std::uint8_t { AddBlock, AddSptr, UpdateSptr, RemoveSptr };
struct Message {
    Op op;
    Address a;
    Address b;
};

// Object layout: 32 bytes, its one smart pointer at offset 8.
constexpr Address kObjectSize = 32;
constexpr Address kInnerOffset = 8;
// Where a process of this width has its heap and its stack: a 64-bit base cut to 32 bits would put
// both at 0, where roots and inner pointers share addresses (and 0 is no address at all).
constexpr Address kHeapBase = width::kWide ? Address(0x00005555'00000000ull) : Address(0x10000000u);  // objects
constexpr Address kRootBase = width::kWide ? Address(0x00007ffc'00000000ull) : Address(0xbf000000u);  // roots

// Removals queued by free callbacks; the driver applies them after the message that caused them.
std::vector<Address>* g_pending = nullptr;
std::vector<Address>* g_freed = nullptr;

void FreeObject(Address block) {
    g_pending->push_back(block + kInnerOffset);
    if (g_freed != nullptr) {
        g_freed->push_back(block);
    }
}

// ---------------------------------------------------------------------------------------------------
// The plain model: the same algorithm over standard containers and the general heap.

class PlainTables {
public:
    ~PlainTables() {
        for (auto& [address, block] : m_blocks) {
            delete block;
        }
    }

    void AddBlock(Address address, Address size, gc::FreeCallback callback) {
        auto position = m_blocks.lower_bound(address);
        if (position != m_blocks.end() && position->first == address) {
            return;
        }
        Block* block = new Block{address, size, callback, {}, {}, 0};
        m_byStart.emplace(address, block);
        m_blocks.emplace_hint(position, address, block);
    }
    void AddSptr(Address sptr, Address target) {
        Entry& entry = m_sptrs[sptr];
        entry = Entry{target, FindContainer(sptr)};
        if (target != 0) {
            Attach(sptr, entry, target);
        }
    }
    void UpdateSptr(Address sptr, Address target) {
        auto found = m_sptrs.find(sptr);
        if (found == m_sptrs.end() || found->second.pointed == target) {
            return;
        }
        auto old = Detach(sptr, found->second);
        if (target != 0) {
            Attach(sptr, found->second, target);
        }
        found->second.pointed = target;
        FreeIfUnreachable(old);
    }
    void RemoveSptr(Address sptr) {
        auto found = m_sptrs.find(sptr);
        if (found == m_sptrs.end()) {
            return;
        }
        auto old = Detach(sptr, found->second);
        m_sptrs.erase(found);
        FreeIfUnreachable(old);
    }

private:
    struct Block {
        Address address;
        Address size;
        gc::FreeCallback callback;
        std::multiset<Address> roots;
        std::multiset<Block*> referring;
        std::uint64_t mark;
    };
    struct Entry {
        Address pointed;
        Block* container;
    };
    using BlockMap = std::map<Address, Block*>;

    Block* FindContainer(Address a) const {
        auto above = m_blocks.upper_bound(a);
        if (above == m_blocks.begin()) {
            return nullptr;
        }
        Block* candidate = std::prev(above)->second;
        return a - candidate->address < candidate->size ? candidate : nullptr;
    }
    void Attach(Address sptr, const Entry& entry, Address target) {
        auto found = m_byStart.find(target);
        if (found == m_byStart.end()) {
            return;
        }
        if (entry.container == nullptr) {
            found->second->roots.insert(sptr);
        } else {
            found->second->referring.insert(entry.container);
        }
    }
    Block* Detach(Address sptr, const Entry& entry) {
        if (entry.pointed == 0) {
            return nullptr;
        }
        auto found = m_byStart.find(entry.pointed);
        if (found == m_byStart.end()) {
            return nullptr;
        }
        if (entry.container != nullptr) {
            if (auto it = found->second->referring.find(entry.container); it != found->second->referring.end()) {
                found->second->referring.erase(it);
            }
        } else if (auto it = found->second->roots.find(sptr); it != found->second->roots.end()) {
            found->second->roots.erase(it);
        }
        return found->second;
    }
    void FreeIfUnreachable(Block* block) {
        if (block == nullptr || !IsUnreachable(block)) {
            return;
        }
        block->callback(block->address);
        m_byStart.erase(block->address);
        m_blocks.erase(block->address);
        // The driver applies the freed object's removals before anything else, so no stale reference
        // to the record is ever followed.
        delete block;
    }
    bool IsUnreachable(Block* block) {
        if (!block->roots.empty()) {
            return false;
        }
        if (block->referring.empty()) {
            return true;
        }
        const std::uint64_t search = ++m_search;
        block->mark = search;
        m_stack.clear();
        m_stack.push_back(block);
        while (!m_stack.empty()) {
            Block* current = m_stack.back();
            m_stack.pop_back();
            for (Block* r : current->referring) {
                if (r->mark == search) {
                    continue;
                }
                r->mark = search;
                if (!r->roots.empty()) {
                    return false;
                }
                if (!r->referring.empty()) {
                    m_stack.push_back(r);
                }
            }
        }
        return true;
    }

    BlockMap m_blocks;
    std::unordered_map<Address, Block*> m_byStart;
    std::unordered_map<Address, Entry> m_sptrs;
    std::vector<Block*> m_stack;
    std::uint64_t m_search = 0;
};

// ---------------------------------------------------------------------------------------------------
// Streams

template <class Tables>
std::size_t Apply(Tables& tables, const Message& m, std::vector<Address>& pending) {
    switch (m.op) {
        case Op::AddBlock:
            tables.AddBlock(m.a, m.b, &FreeObject);
            break;
        case Op::AddSptr:
            tables.AddSptr(m.a, m.b);
            break;
        case Op::UpdateSptr:
            tables.UpdateSptr(m.a, m.b);
            break;
        case Op::RemoveSptr:
            tables.RemoveSptr(m.a);
            break;
    }
    std::size_t applied = 1;
    // What the callbacks queued, applied after the message as the collector thread would.
    while (!pending.empty()) {
        const Address sptr = pending.back();
        pending.pop_back();
        tables.RemoveSptr(sptr);
        ++applied;
    }
    return applied;
}

struct Stream {
    std::vector<Message> setup;
    std::vector<Message> churn;
    std::size_t liveObjectsAtEnd = 0;
    std::size_t rootsAtEnd = 0;
};

// Records a stream against the real tables, which tell which objects are freed (and so which ones the
// client may still point at).
Stream Record(std::size_t liveSptrs, std::size_t churnSteps, bool withFrees) {
    Stream stream;
    std::mt19937_64 random(42);
    gc::MemoryTables tables(4096, 2.0, 12);
    std::vector<Address> pending;
    std::vector<Address> freed;
    g_pending = &pending;
    g_freed = &freed;

    std::vector<Address> live;                       // live objects
    std::unordered_map<Address, std::size_t> where;  // object -> index in live
    std::vector<Address> roots;
    std::vector<Address> freeRootSlots;
    Address nextObject = kHeapBase;
    Address nextRoot = kRootBase;
    std::vector<Message>* out = &stream.setup;
    std::vector<Address> freeObjects;  // reused most recent first, as malloc's caches do

    auto emit = [&](Op op, Address a, Address b) {
        out->push_back(Message{op, a, b});
        Apply(tables, out->back(), pending);
        for (Address block : freed) {
            const std::size_t i = where[block];
            where[live.back()] = i;
            live[i] = live.back();
            live.pop_back();
            where.erase(block);
            freeObjects.push_back(block);
        }
        freed.clear();
    };
    auto anyLive = [&]() -> Address { return live.empty() ? 0 : live[random() % live.size()]; };
    auto newObject = [&] {
        Address object;
        if (!freeObjects.empty()) {
            object = freeObjects.back();
            freeObjects.pop_back();
        } else {
            object = nextObject;
            nextObject += 64;
        }
        emit(Op::AddBlock, object, kObjectSize);
        emit(Op::AddSptr, object + kInnerOffset, anyLive());
        where[object] = live.size();
        live.push_back(object);
        Address root;
        if (!freeRootSlots.empty()) {
            root = freeRootSlots.back();
            freeRootSlots.pop_back();
        } else {
            root = nextRoot;
            nextRoot += 8;
        }
        roots.push_back(root);
        emit(Op::AddSptr, root, object);
    };

    // Two smart pointers per object (its root and its inner one).
    while (live.size() * 2 < liveSptrs) {
        newObject();
    }
    out = &stream.churn;
    for (std::size_t step = 0; step < churnSteps; ++step) {
        if (withFrees) {
            newObject();
            const std::size_t r = random() % roots.size();
            emit(Op::UpdateSptr, roots[r], anyLive());
            emit(Op::UpdateSptr, anyLive() + kInnerOffset, anyLive());
            const std::size_t victim = random() % roots.size();
            emit(Op::RemoveSptr, roots[victim], 0);
            freeRootSlots.push_back(roots[victim]);
            roots[victim] = roots.back();
            roots.pop_back();
        } else {
            // Re-pointing only: every object keeps its own root, so nothing is freed.
            const Address inner = anyLive() + kInnerOffset;
            emit(Op::UpdateSptr, inner, anyLive());
            emit(Op::UpdateSptr, inner, 0);
        }
    }
    g_freed = nullptr;
    stream.liveObjectsAtEnd = live.size();
    stream.rootsAtEnd = roots.size();
    return stream;
}

const Stream& GetStream(std::size_t liveSptrs, bool withFrees) {
    static std::map<std::pair<std::size_t, bool>, Stream> streams;
    auto found = streams.find({liveSptrs, withFrees});
    if (found == streams.end()) {
        found = streams.emplace(std::make_pair(liveSptrs, withFrees), Record(liveSptrs, 300000, withFrees)).first;
    }
    return found->second;
}

template <class Tables, class MakeTables>
void Replay(benchmark::State& state, MakeTables makeTables) {
    const std::size_t liveSptrs = static_cast<std::size_t>(state.range(0));
    const bool withFrees = state.range(1) != 0;
    const Stream& stream = GetStream(liveSptrs, withFrees);
    std::vector<Address> pending;
    g_pending = &pending;
    std::size_t applied = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Tables* tables = makeTables(liveSptrs);
        for (const Message& m : stream.setup) {
            Apply(*tables, m, pending);
        }
        state.ResumeTiming();
        for (const Message& m : stream.churn) {
            applied += Apply(*tables, m, pending);
        }
        state.PauseTiming();
        delete tables;
        state.ResumeTiming();
    }
    state.counters["objects at end"] = static_cast<double>(stream.liveObjectsAtEnd);
    state.counters["messages"] = benchmark::Counter(static_cast<double>(applied), benchmark::Counter::kIsRate);
    state.counters["ns/message"] =
        benchmark::Counter(static_cast<double>(applied), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The real tables configured as for the expected load: a first record pool of 4096, later pools of
// 8192, and about one bucket per smart pointer (m = 6: 16384 buckets per segment for 10^4 pointers,
// m = 12: 2^20 for 10^6).
void BM_MemoryTables(benchmark::State& state) {
    Replay<gc::MemoryTables>(
        state, [](std::size_t liveSptrs) { return new gc::MemoryTables(4096, 2.0, liveSptrs <= 100'000 ? 6 : 12); });
}
// The same tables with the reachability test's shortcuts off: every test searches the whole graph
// above its block, as the plain model does.
void BM_MemoryTablesPlainSearch(benchmark::State& state) {
    Replay<gc::MemoryTables>(state, [](std::size_t liveSptrs) {
        auto* tables = new gc::MemoryTables(4096, 2.0, liveSptrs <= 100'000 ? 6 : 12);
        tables->SetSearchShortcuts(false);
        return tables;
    });
}
void BM_PlainModel(benchmark::State& state) {
    Replay<PlainTables>(state, [](std::size_t) { return new PlainTables; });
}

// ---------------------------------------------------------------------------------------------------
// A doubly linked list of state.range(0) nodes, built at a tail cursor and dropped, applied to the
// tables alone (no queue, no client): the collector thread's share of BM_List_Collector in gc_bench.
// Reported: the reclaim per node (timed: the head's removal and every removal the callbacks queue),
// and the tables' heap at the peak (the built list), per node: everything the tables hold then (the
// record pools, the pointer table's arrays counted whole, untouched pages included, the block index
// and the block starts, the reachability search's storage), as malloc counts it (in use plus mapped).
// The nodes themselves are synthetic and take no memory here.

std::size_t TablesHeap() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

constexpr Address kNodeStride = 64;  // a 48-byte node as malloc places them
constexpr Address kNext = 0, kPrev = 8;

void FreeListNode(Address block) {
    g_pending->push_back(block + kNext);
    g_pending->push_back(block + kPrev);
}

void BM_ListReclaim(benchmark::State& state) {
    const auto nodes = static_cast<Address>(state.range(0));
    const Address head = kRootBase, tail = kRootBase + 8, temporary = kRootBase + 16;
    const auto node = [](Address i) { return kHeapBase + i * kNodeStride; };
    std::vector<Address> pending;
    pending.reserve(64);
    g_pending = &pending;
    double peakBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::size_t before = TablesHeap();
        auto* tables = new gc::MemoryTables(4096, 2.0, 12);
        for (Address i = 0; i < nodes; ++i) {
            const Address b = node(i);
            tables->AddBlock(b, 48, &FreeListNode);
            tables->AddSptr(b + kNext, 0);
            tables->AddSptr(b + kPrev, 0);
            tables->AddSptr(temporary, b);
            if (i == 0) {
                tables->AddSptr(head, b);
                tables->AddSptr(tail, b);
            } else {
                tables->UpdateSptr(b + kPrev, node(i - 1));
                tables->UpdateSptr(node(i - 1) + kNext, b);
                tables->UpdateSptr(tail, b);
            }
            tables->RemoveSptr(temporary);
        }
        tables->RemoveSptr(tail);
        peakBytes = static_cast<double>(TablesHeap() - before);
        state.ResumeTiming();
        Apply(*tables, Message{Op::RemoveSptr, head, 0}, pending);
        state.PauseTiming();
        if (tables->GetBlockCount() != 0) {
            state.SkipWithError("the list was not reclaimed");
        }
        delete tables;
        state.ResumeTiming();
    }
    state.counters["ns_per_node"] =
        benchmark::Counter(static_cast<double>(nodes) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_table_bytes_per_node"] = peakBytes / static_cast<double>(nodes);
}

}  // namespace

// Side by side: for each load the real tables, then the plain model, so that both see the same
// machine state. Arguments: live smart pointers; 1 = create/destroy churn (all four messages, with
// frees), 0 = re-pointing only.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const bool withFrees : {true, false}) {
        for (const std::int64_t live : {10'000, 1'000'000}) {
            // Appended piece by piece: GCC 12 misreads "/" + std::to_string(...) as an overlapping copy.
            std::string suffix = "/";
            suffix += std::to_string(live);
            suffix += withFrees ? "/churn" : "/repoint";
            for (auto [name, function] : {std::pair{"MemoryTables", &BM_MemoryTables},
                                          std::pair{"MemoryTablesPlainSearch", &BM_MemoryTablesPlainSearch},
                                          std::pair{"PlainModel", &BM_PlainModel}}) {
                benchmark::RegisterBenchmark((std::string(name) + suffix).c_str(), function)
                    ->Args({live, withFrees ? 1 : 0})
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(3);
            }
        }
    }
    benchmark::RegisterBenchmark("ListReclaim", &BM_ListReclaim)
        ->Arg(1'000'000)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
