// The tables' cut semantics against an independent model, without threads. A generator plays several
// client threads at once (each with its own log, as the queue keeps them), and a collector thread
// whose log carries the removals that a freed block's destructor sends. It tracks the true graph of
// roots and member pointers, and the causal order: a thread's own order, hand-overs of pointers, and
// the reuse of a root slot or of a block's memory, which in a real program go through the allocator.
// The tables are fed consistent cuts of those logs (every message with all that happened before it),
// each cut's messages interleaved or log after log, and must never free what the cut's state still
// reaches, and at the end, once every root is gone, free every block exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gc_tables.h"

namespace {

using Address = std::uintptr_t;
using Clock = std::vector<std::uint32_t>;

constexpr int kThreads = 4;           // client threads; the collector's log is the last one
constexpr int kLogs = kThreads + 1;   //
constexpr int kCollector = kThreads;  //
constexpr int kPlaces = 24;           // where blocks may live
constexpr int kMembers = 3;           // member smart pointers per block
constexpr int kRootSlots = 40;        // where root smart pointers may live
constexpr Address kBlockSize = kMembers * sizeof(Address);
constexpr std::size_t kPlaceStride = 2 * kBlockSize;  // a gap after each block: its end is outside it

// Fake memory: the tables never touch it, but its addresses are real and far from the roots'.
alignas(64) unsigned char g_blockMemory[kPlaces][kPlaceStride];
alignas(64) Address g_rootSlots[kRootSlots];

Address PlaceAddress(int place) { return reinterpret_cast<Address>(&g_blockMemory[place][0]); }
Address MemberAddress(int place, int member) { return PlaceAddress(place) + member * sizeof(Address); }
Address RootAddress(int slot) { return reinterpret_cast<Address>(&g_rootSlots[slot]); }

// Free callbacks may not call the tables: they only note the address.
std::vector<Address> g_freed;
void NoteFree(Address block) { g_freed.push_back(block); }

enum class Op { kAddBlock, kAddSptr, kUpdateSptr, kRemoveSptr, kMoveSptr };

// What one message does to one smart pointer of the model: its step number in that pointer's own
// history, whether it is alive after the step, and its target (a block id, or -1 for none).
struct Effect {
    int pointer = -1;
    int step = 0;
    bool alive = false;
    int target = -1;
};

struct Message {
    Op op = Op::kAddBlock;
    Address a = 0, b = 0, c = 0;
    int newBlock = -1;  // kAddBlock: the block it registers
    Effect first, second;
    Clock clock;  // messages of each log that happened before this one (its own log: itself included)
};

Message Make(Op op, Address a, Address b, Address c = 0) {
    Message message;
    message.op = op;
    message.a = a;
    message.b = b;
    message.c = c;
    return message;
}

struct Pointer {
    Address address;
    int container;  // block id, -1 for a root
    int target = -1;
    bool alive = true;
    int steps = 0;
    int owner = -1;  // roots: the thread holding it
};

struct Block {
    int place;
    int memberOwner;  // the thread that may write its members
    std::array<int, kMembers> members{-1, -1, -1};
};

// The part of the model the tables have been given: per pointer the latest step applied.
struct Applied {
    int step = -1;
    bool alive = false;
    int target = -1;
};

struct Options {
    int mode;  // 0: interleaved within a cut; 1: log after log; 2: either, cut by cut
    bool shortcuts;
};

class History {
public:
    History(std::uint32_t seed, Options options)
        : m_random(seed), m_options(options), m_tables(16, 1.5, 0), m_logs(kLogs), m_consumed(kLogs, 0) {
        m_tables.SetSearchShortcuts(options.shortcuts);
        for (int t = 0; t < kLogs; ++t) {
            m_clocks.emplace_back(kLogs, 0);
        }
        for (int slot = 0; slot < kRootSlots; ++slot) {
            m_freeRootSlots.push_back({slot, Clock(kLogs, 0)});
        }
        for (int place = 0; place < kPlaces; ++place) {
            m_freePlaces.push_back({place, Clock(kLogs, 0)});
        }
        m_roots.resize(kThreads);
        g_freed.clear();
    }

    // Empty when the tables behaved; else what went wrong.
    std::string Go(int steps) {
        int untilCut = Uniform(1, 40);
        for (int step = 0; step < steps && m_fault.empty(); ++step) {
            Generate(Uniform(0, kThreads - 1));
            if (--untilCut == 0) {
                Cut(false);
                untilCut = Uniform(1, 40);
            }
        }
        // Every thread lets go of everything it holds; then cuts until nothing is left to do.
        for (int t = 0; t < kThreads && m_fault.empty(); ++t) {
            while (!m_roots[t].empty()) {
                Drop(t, 0);
            }
        }
        for (int round = 0; m_fault.empty(); ++round) {
            if (round == 1000) {
                return Fault("the tables did not settle after the last drop");
            }
            const bool pending = Pending();
            const std::size_t freed = Cut(true);
            if (!pending && freed == 0) {
                break;
            }
        }
        if (!m_fault.empty()) {
            return m_fault;
        }
        for (std::size_t id = 0; id < m_blocks.size(); ++id) {
            if (m_freeCount[id] != 1) {
                return Fault("block " + std::to_string(id) + " at place " + std::to_string(m_blocks[id].place) +
                             " freed " + std::to_string(m_freeCount[id]) + " times by the end");
            }
        }
        if (m_tables.GetBlockCount() != 0) {
            return Fault(std::to_string(m_tables.GetBlockCount()) + " blocks still managed at the end");
        }
        for (int slot = 0; slot < kRootSlots; ++slot) {
            if (m_tables.FindSptr(RootAddress(slot)) != nullptr) {
                return Fault("an entry left at root slot " + std::to_string(slot));
            }
        }
        for (int place = 0; place < kPlaces; ++place) {
            for (int member = 0; member < kMembers; ++member) {
                if (m_tables.FindSptr(MemberAddress(place, member)) != nullptr) {
                    return Fault("an entry left at member " + std::to_string(member) + " of place " +
                                 std::to_string(place));
                }
            }
        }
        if (m_tables.GetOrphanRemovals() != 0) {
            return Fault(std::to_string(m_tables.GetOrphanRemovals()) + " removals never met their registration");
        }
        return {};
    }

    std::size_t BlockCount() const { return m_blocks.size(); }
    std::size_t CutCount() const { return m_cuts; }

private:
    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    bool Chance(int percent) { return Uniform(0, 99) < percent; }
    std::string Fault(const std::string& what) {
        if (m_fault.empty()) {
            m_fault = "cut " + std::to_string(m_cuts) + ": " + what;
        }
        return m_fault;
    }

    static void Merge(Clock& into, const Clock& from) {
        for (int t = 0; t < kLogs; ++t) {
            into[t] = std::max(into[t], from[t]);
        }
    }
    Address TargetAddress(int block) const { return block < 0 ? 0 : PlaceAddress(m_blocks[block].place); }

    void Send(int t, Message message) {
        ++m_clocks[t][t];
        message.clock = m_clocks[t];
        m_logs[t].push_back(std::move(message));
    }
    Effect Step(int pointer, bool alive, int target) {
        Pointer& p = m_pointers[pointer];
        p.alive = alive;
        p.target = target;
        return Effect{pointer, p.steps++, alive, target};
    }
    int NewPointer(Address address, int container, int target, int owner) {
        m_pointers.push_back(Pointer{address, container, target, true, 0, owner});
        return static_cast<int>(m_pointers.size()) - 1;
    }
    // A root slot no live smart pointer uses; whoever let go of it last happened before its reuse.
    int TakeRootSlot(int t) {
        const int pick = Uniform(0, static_cast<int>(m_freeRootSlots.size()) - 1);
        std::swap(m_freeRootSlots[pick], m_freeRootSlots.back());
        auto [slot, released] = std::move(m_freeRootSlots.back());
        m_freeRootSlots.pop_back();
        Merge(m_clocks[t], released);
        return slot;
    }
    int SlotOf(Address address) const { return static_cast<int>((address - RootAddress(0)) / sizeof(Address)); }

    // A target thread t can reach: one of its roots, a member of a block whose members it owns, the
    // block itself, or none.
    int ReachableTarget(int t) {
        const auto& roots = m_roots[t];
        if (roots.empty() || Chance(10)) {
            return -1;
        }
        const int target = m_pointers[roots[Uniform(0, static_cast<int>(roots.size()) - 1)]].target;
        if (target >= 0 && m_blocks[target].memberOwner == t && Chance(30)) {
            const int member = m_blocks[target].members[Uniform(0, kMembers - 1)];
            if (member >= 0) {
                return m_pointers[member].target;
            }
        }
        return target;
    }

    void Generate(int t) {
        const int choice = Uniform(0, 99);
        auto& roots = m_roots[t];
        const bool haveRoot = !roots.empty();
        const bool haveSlot = !m_freeRootSlots.empty();
        if (choice < 14 || !haveRoot) {
            if (haveSlot && !m_freePlaces.empty()) {
                MakeBlock(t);
            }
        } else if (choice < 28) {
            if (haveSlot) {
                const int target = ReachableTarget(t);
                const int slot = TakeRootSlot(t);
                const int pointer = NewPointer(RootAddress(slot), -1, target, t);
                Message message = Make(Op::kAddSptr, RootAddress(slot), TargetAddress(target));
                message.first = Step(pointer, true, target);
                Send(t, message);
                roots.push_back(pointer);
            }
        } else if (choice < 42) {
            const int pointer = roots[Uniform(0, static_cast<int>(roots.size()) - 1)];
            const int target = ReachableTarget(t);
            Message message = Make(Op::kUpdateSptr, m_pointers[pointer].address,
                                   TargetAddress(m_pointers[pointer].target), TargetAddress(target));
            message.first = Step(pointer, true, target);
            Send(t, message);
        } else if (choice < 58) {
            Drop(t, Uniform(0, static_cast<int>(roots.size()) - 1));
        } else if (choice < 66) {
            if (haveSlot) {
                const int index = Uniform(0, static_cast<int>(roots.size()) - 1);
                const int from = roots[index];
                const int target = m_pointers[from].target;
                const int slot = TakeRootSlot(t);
                const int to = NewPointer(RootAddress(slot), -1, target, t);
                Message message =
                    Make(Op::kMoveSptr, m_pointers[from].address, RootAddress(slot), TargetAddress(target));
                message.first = Step(to, true, target);
                message.second = Step(from, false, target);
                Send(t, message);
                m_freeRootSlots.push_back({SlotOf(m_pointers[from].address), m_clocks[t]});
                roots[index] = to;
            }
        } else if (choice < 88) {
            SetMember(t);
        } else {
            HandOver(t);
        }
    }

    void MakeBlock(int t) {
        const int pick = Uniform(0, static_cast<int>(m_freePlaces.size()) - 1);
        std::swap(m_freePlaces[pick], m_freePlaces.back());
        auto [place, released] = std::move(m_freePlaces.back());
        m_freePlaces.pop_back();
        Merge(m_clocks[t], released);
        const int id = static_cast<int>(m_blocks.size());
        m_blocks.push_back(Block{place, t, {-1, -1, -1}});
        m_freeCount.push_back(0);
        m_blockOfPlace[place] = id;
        Message add = Make(Op::kAddBlock, PlaceAddress(place), kBlockSize, reinterpret_cast<Address>(&NoteFree));
        add.newBlock = id;
        Send(t, add);
        // Members constructed empty with the object, or registered only once first given a target.
        for (int member = 0; member < kMembers; ++member) {
            if (Chance(50)) {
                const int pointer = NewPointer(MemberAddress(place, member), id, -1, -1);
                m_blocks[id].members[member] = pointer;
                Message message = Make(Op::kAddSptr, MemberAddress(place, member), 0);
                message.first = Step(pointer, true, -1);
                Send(t, message);
            }
        }
        const int slot = TakeRootSlot(t);
        const int root = NewPointer(RootAddress(slot), -1, id, t);
        Message message = Make(Op::kAddSptr, RootAddress(slot), PlaceAddress(place));
        message.first = Step(root, true, id);
        Send(t, message);
        m_roots[t].push_back(root);
    }

    void Drop(int t, int index) {
        auto& roots = m_roots[t];
        const int pointer = roots[index];
        Message message = Make(Op::kRemoveSptr, m_pointers[pointer].address, TargetAddress(m_pointers[pointer].target));
        message.first = Step(pointer, false, m_pointers[pointer].target);
        Send(t, message);
        m_freeRootSlots.push_back({SlotOf(m_pointers[pointer].address), m_clocks[t]});
        roots.erase(roots.begin() + index);
    }

    // Writes a member of a block whose members this thread owns and that it holds a root to: a new
    // target (possibly the block itself, or none), or the member's end.
    void SetMember(int t) {
        const auto& roots = m_roots[t];
        const int holder = m_pointers[roots[Uniform(0, static_cast<int>(roots.size()) - 1)]].target;
        if (holder < 0 || m_blocks[holder].memberOwner != t) {
            return;
        }
        const int index = Uniform(0, kMembers - 1);
        int& member = m_blocks[holder].members[index];
        const Address address = MemberAddress(m_blocks[holder].place, index);
        const int target = Chance(15) ? holder : ReachableTarget(t);
        if (member < 0) {
            member = NewPointer(address, holder, target, -1);
            Message message = Make(Op::kAddSptr, address, TargetAddress(target));
            message.first = Step(member, true, target);
            Send(t, message);
        } else if (Chance(15)) {
            Message message = Make(Op::kRemoveSptr, address, TargetAddress(m_pointers[member].target));
            message.first = Step(member, false, m_pointers[member].target);
            Send(t, message);
            member = -1;
        } else {
            Message message =
                Make(Op::kUpdateSptr, address, TargetAddress(m_pointers[member].target), TargetAddress(target));
            message.first = Step(member, true, target);
            Send(t, message);
        }
    }

    // Hands one of its roots, or a copy of it, to another thread; the members of its target may go
    // with it. The receiver's later messages come after everything the sender sent so far.
    void HandOver(int t) {
        auto& roots = m_roots[t];
        const int index = Uniform(0, static_cast<int>(roots.size()) - 1);
        const int pointer = roots[index];
        int to = Uniform(0, kThreads - 2);
        to += to >= t ? 1 : 0;
        Merge(m_clocks[to], m_clocks[t]);
        const int target = m_pointers[pointer].target;
        if (target >= 0 && m_blocks[target].memberOwner == t && Chance(50)) {
            m_blocks[target].memberOwner = to;
        }
        if (Chance(50) || m_freeRootSlots.empty()) {
            m_pointers[pointer].owner = to;
            m_roots[to].push_back(pointer);
            roots.erase(roots.begin() + index);
            return;
        }
        const int slot = TakeRootSlot(to);
        const int copy = NewPointer(RootAddress(slot), -1, target, to);
        Message message = Make(Op::kAddSptr, RootAddress(slot), TargetAddress(target));
        message.first = Step(copy, true, target);
        Send(to, message);
        m_roots[to].push_back(copy);
        // The sender goes on only once the receiver holds its own copy, as a program must see to (a
        // bare address handed over while the sender lets go could meet a freed block).
        Merge(m_clocks[t], m_clocks[to]);
    }

    bool Pending() const {
        for (int t = 0; t < kLogs; ++t) {
            if (m_consumed[t] < m_logs[t].size()) {
                return true;
            }
        }
        return false;
    }

    void ApplyEffect(const Effect& effect) {
        if (effect.pointer < 0) {
            return;
        }
        if (effect.pointer >= static_cast<int>(m_applied.size())) {
            m_applied.resize(m_pointers.size());
        }
        Applied& applied = m_applied[effect.pointer];
        if (effect.step > applied.step) {
            applied = Applied{effect.step, effect.alive, effect.target};
        }
    }

    void Apply(const Message& message) {
        switch (message.op) {
            case Op::kAddBlock:
                m_tables.AddBlock(message.a, message.b, reinterpret_cast<gc::FreeCallback>(message.c));
                if (message.newBlock >= static_cast<int>(m_registered.size())) {
                    m_registered.resize(m_blocks.size(), false);
                }
                m_registered[message.newBlock] = true;
                break;
            case Op::kAddSptr:
                m_tables.AddSptr(message.a, message.b);
                break;
            case Op::kUpdateSptr:
                m_tables.UpdateSptr(message.a, message.b, message.c);
                break;
            case Op::kRemoveSptr:
                m_tables.RemoveSptr(message.a, message.b);
                break;
            case Op::kMoveSptr:
                m_tables.MoveSptr(message.a, message.b, message.c);
                break;
        }
        ApplyEffect(message.first);
        ApplyEffect(message.second);
    }

    // Blocks reachable in the state the applied messages describe.
    std::vector<bool> Reachable() const {
        std::vector<std::vector<int>> edges(m_blocks.size());
        std::vector<int> stack;
        for (std::size_t pointer = 0; pointer < m_applied.size(); ++pointer) {
            const Applied& applied = m_applied[pointer];
            if (!applied.alive || applied.target < 0) {
                continue;
            }
            const int container = m_pointers[pointer].container;
            if (container < 0) {
                stack.push_back(applied.target);
            } else {
                edges[container].push_back(applied.target);
            }
        }
        std::vector<bool> reached(m_blocks.size(), false);
        while (!stack.empty()) {
            const int block = stack.back();
            stack.pop_back();
            if (reached[block]) {
                continue;
            }
            reached[block] = true;
            stack.insert(stack.end(), edges[block].begin(), edges[block].end());
        }
        return reached;
    }

    // One consistent cut: of each log a prefix, shortened until every message in it has what happened
    // before it in the cut too. `all`: every log to its end.
    std::size_t Cut(bool all) {
        ++m_cuts;
        std::vector<std::size_t> end(kLogs);
        for (int t = 0; t < kLogs; ++t) {
            end[t] = all ? m_logs[t].size()
                         : m_consumed[t] +
                               static_cast<std::size_t>(Uniform(0, static_cast<int>(m_logs[t].size() - m_consumed[t])));
        }
        for (bool changed = true; changed;) {
            changed = false;
            for (int t = 0; t < kLogs; ++t) {
                while (end[t] > m_consumed[t]) {
                    const Clock& clock = m_logs[t][end[t] - 1].clock;
                    bool ready = true;
                    for (int u = 0; u < kLogs; ++u) {
                        ready = ready && clock[u] <= end[u];
                    }
                    if (ready) {
                        break;
                    }
                    --end[t];
                    changed = true;
                }
            }
        }
        // The messages, each log in its own order: interleaved at random, or log after log in a random
        // order of the logs.
        const bool interleave = m_options.mode == 0 || (m_options.mode == 2 && Chance(50));
        std::vector<int> order;
        if (interleave) {
            for (int t = 0; t < kLogs; ++t) {
                order.insert(order.end(), end[t] - m_consumed[t], t);
            }
            std::shuffle(order.begin(), order.end(), m_random);
        } else {
            std::vector<int> logs(kLogs);
            for (int t = 0; t < kLogs; ++t) {
                logs[t] = t;
            }
            std::shuffle(logs.begin(), logs.end(), m_random);
            for (int t : logs) {
                order.insert(order.end(), end[t] - m_consumed[t], t);
            }
        }
        m_tables.BeginCut();
        int source = -1;
        for (int t : order) {
            if (t != source) {
                m_tables.SetSource(static_cast<std::uint32_t>(t + 1), 0, 0, t == kCollector);
                source = t;
            }
            Apply(m_logs[t][m_consumed[t]++]);
        }
        m_tables.SetSource(0, 0, 0);
        g_freed.clear();
        m_tables.EndCut();
        const std::vector<Address> freed = std::move(g_freed);
        g_freed.clear();

        // What the cut's state still reaches must not have been freed.
        const std::vector<bool> reached = Reachable();
        Clock seen(kLogs, 0);
        for (int t = 0; t < kLogs; ++t) {
            seen[t] = static_cast<std::uint32_t>(m_consumed[t]);
        }
        Merge(m_clocks[kCollector], seen);
        for (Address address : freed) {
            const int place = static_cast<int>((address - PlaceAddress(0)) / kPlaceStride);
            if (address < PlaceAddress(0) || place >= kPlaces || PlaceAddress(place) != address) {
                Fault("a callback for an address that is no block: " + std::to_string(address));
                return freed.size();
            }
            const int id = m_blockOfPlace[place];
            if (id < 0 || id >= static_cast<int>(m_registered.size()) || !m_registered[id]) {
                Fault("freed place " + std::to_string(place) + " whose block is not registered");
                return freed.size();
            }
            if (++m_freeCount[id] != 1) {
                Fault("block " + std::to_string(id) + " at place " + std::to_string(place) + " freed twice");
                return freed.size();
            }
            if (reached[id]) {
                Fault("block " + std::to_string(id) + " at place " + std::to_string(place) +
                      " freed while the cut still reaches it");
                return freed.size();
            }
            // Its destructor: the collector's log removes its members, and then its memory may be reused.
            for (int& member : m_blocks[id].members) {
                if (member >= 0) {
                    Message message =
                        Make(Op::kRemoveSptr, m_pointers[member].address, TargetAddress(m_pointers[member].target));
                    message.first = Step(member, false, m_pointers[member].target);
                    Send(kCollector, message);
                    member = -1;
                }
            }
            m_blockOfPlace[place] = -1;
            m_freePlaces.push_back({place, m_clocks[kCollector]});
        }
        // The tables manage exactly the blocks registered in the cuts so far and not freed.
        std::size_t managed = 0;
        for (std::size_t id = 0; id < m_registered.size(); ++id) {
            managed += m_registered[id] && m_freeCount[id] == 0 ? 1 : 0;
        }
        if (managed != m_tables.GetBlockCount()) {
            Fault("the tables manage " + std::to_string(m_tables.GetBlockCount()) + " blocks, the model " +
                  std::to_string(managed));
        }
        return freed.size();
    }

    std::mt19937 m_random;
    Options m_options;
    gc::MemoryTables m_tables;
    std::vector<std::vector<Message>> m_logs;
    std::vector<std::size_t> m_consumed;
    std::vector<Clock> m_clocks;
    std::vector<Pointer> m_pointers;
    std::vector<Applied> m_applied;
    std::vector<Block> m_blocks;
    std::vector<int> m_freeCount;
    std::vector<bool> m_registered;
    std::array<int, kPlaces> m_blockOfPlace = [] {
        std::array<int, kPlaces> places{};
        places.fill(-1);
        return places;
    }();
    std::vector<std::vector<int>> m_roots;
    std::vector<std::pair<int, Clock>> m_freeRootSlots;
    std::vector<std::pair<int, Clock>> m_freePlaces;
    std::size_t m_cuts = 0;
    std::string m_fault;
};

// Runs every seed (QOX_CUT_MODEL_SEED=n runs that one alone) and reports the first few that fail.
TEST(CutModel, ConsistentCutsNeverFreeWhatTheirStateReachesAndFreeEverythingOnceAtTheEnd) {
    constexpr std::uint32_t kSeeds = 300;
    constexpr int kSteps = 1000;
    const char* only = std::getenv("QOX_CUT_MODEL_SEED");
    const std::uint32_t first = only != nullptr ? static_cast<std::uint32_t>(std::strtoul(only, nullptr, 10)) : 1;
    const std::uint32_t last = only != nullptr ? first : kSeeds;
    std::vector<std::uint32_t> failed;
    std::size_t blocks = 0;
    std::size_t cuts = 0;
    for (std::uint32_t seed = first; seed <= last; ++seed) {
        const Options options{static_cast<int>(seed % 3), seed % 4 != 3};
        History history(seed, options);
        const std::string fault = history.Go(kSteps);
        if (!fault.empty()) {
            if (failed.size() < 5) {
                ADD_FAILURE() << "seed " << seed << " (mode " << options.mode << ", shortcuts "
                              << (options.shortcuts ? "on" : "off") << "): " << fault;
            }
            failed.push_back(seed);
        }
        blocks += history.BlockCount();
        cuts += history.CutCount();
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << (last - first + 1) << " seeds failed, the first "
                                << (failed.empty() ? 0 : failed.front());
    // The histories must be worth their name: many blocks, many cuts.
    EXPECT_GT(blocks, (last - first + 1) * 20u);
    EXPECT_GT(cuts, (last - first + 1) * 10u);
}

// The two histories the model found first, reduced to their core.
std::vector<Address> g_directFreed;
void CountDirectFree(Address block) { g_directFreed.push_back(block); }

int FreedTimes(Address block) {
    return static_cast<int>(std::count(g_directFreed.begin(), g_directFreed.end(), block));
}

// Thread 1 makes a block and a root to it and hands the root over; thread 2 lets go of it. Both in
// one cut, thread 2's log applied first: the removal waits for its registration, which cancels it.
// The block lost its only reference in the cut and must be tested at its end, with or without a
// member pointer of its own to itself.
TEST(CutModel, ARegistrationThatCancelsAnEarlierRemovalStillLetsItsTargetGo) {
    for (const bool selfReference : {false, true}) {
        SCOPED_TRACE(selfReference ? "with a member pointing at the block itself" : "a plain block");
        g_directFreed.clear();
        gc::MemoryTables tables(16, 1.5, 0);
        const Address block = PlaceAddress(0);
        const Address root = RootAddress(0);
        tables.BeginCut();
        tables.SetSource(2, 0, 0);
        tables.RemoveSptr(root, block);
        tables.SetSource(1, 0, 0);
        tables.AddBlock(block, kBlockSize, &CountDirectFree);
        if (selfReference) {
            tables.AddSptr(MemberAddress(0, 1), block);
        }
        tables.AddSptr(root, block);
        tables.SetSource(0, 0, 0);
        tables.EndCut();
        EXPECT_EQ(FreedTimes(block), 1);
        EXPECT_EQ(tables.GetBlockCount(), 0u);
        EXPECT_EQ(tables.FindSptr(root), nullptr);
    }
}

// A block with a null member is freed; its destructor's removal of that member (the collector's log)
// and a new block that a client registers in the same memory (the memory was handed back, so the
// removal happened first) meet in one cut, the client's log first. The client's new member is
// re-pointed at its own block: that is the new member, not the freed block's, which only its removal
// may name. Taken for the old one, the new block is held by a freed block's reference that no removal
// will ever take away.
TEST(CutModel, AMemberRePointedInReusedMemoryIsNotTakenForTheFreedBlocksMember) {
    g_directFreed.clear();
    gc::MemoryTables tables(16, 1.5, 0);
    const Address block = PlaceAddress(0);
    const Address member = MemberAddress(0, 0);
    const Address root = RootAddress(0);
    const Address secondRoot = RootAddress(1);
    tables.AddBlock(block, kBlockSize, &CountDirectFree);
    tables.AddSptr(member, 0);
    tables.AddSptr(root, block);
    tables.RemoveSptr(root, block);
    ASSERT_EQ(FreedTimes(block), 1);

    tables.BeginCut();
    tables.SetSource(1, 0, 0);
    tables.AddBlock(block, kBlockSize, &CountDirectFree);
    tables.AddSptr(member, 0);
    tables.AddSptr(secondRoot, block);
    tables.UpdateSptr(member, 0, block);
    tables.SetSource(2, 0, 0, true);
    tables.RemoveSptr(member, 0);  // the first block's destructor
    tables.SetSource(0, 0, 0);
    tables.EndCut();
    EXPECT_EQ(FreedTimes(block), 1);

    // The second block's last root goes: only its own member refers to it.
    tables.RemoveSptr(secondRoot, block);
    EXPECT_EQ(FreedTimes(block), 2);
    tables.RemoveSptr(member, block);  // the second block's destructor
    EXPECT_EQ(tables.GetBlockCount(), 0u);
    EXPECT_EQ(tables.FindSptr(member), nullptr);
}

}  // namespace
