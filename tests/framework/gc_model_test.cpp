// The collector judged from outside, through the client API only: threads edit a shared graph at
// random (cycles, self-links, moves, hand-overs between threads, destructors that re-point their
// links or rescue what they own), and at points where every thread has stopped the objects alive must
// be exactly those that a walk of the real links reaches from the roots. Any collector that keeps the
// smart pointer's contract passes, whatever order it applies the threads' registrations in.
#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include <qox64/qox64.h>

#include "gc_test_environment.h"

namespace {

// The sanitizers slow every message and every free: fewer steps there, ThreadSanitizer most.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSlowdown = 10;
#elif __has_feature(address_sanitizer)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif

constexpr int kThreads = 4;
constexpr std::uint32_t kAlive = 0x600DB10C;
constexpr std::uint32_t kDead = 0xDEADB10C;

// Every object of both types counts itself here while it lives.
std::atomic<long> g_live{0};
std::atomic<std::uint32_t> g_nextId{0};

// The first fault seen, on any thread (the collector's included: a destructor never throws or aborts).
std::mutex g_failureMutex;
std::string g_failure;
std::atomic<bool> g_failed{false};
thread_local std::string t_seed;  // "seed N" on a thread of the random workload

void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(g_failureMutex);
    if (!g_failed.exchange(true)) {
        g_failure = t_seed.empty() ? what : what + " (on the thread of " + t_seed + ")";
    }
}

unsigned BaseSeed() {
    const char* text = std::getenv("QOX_GC_MODEL_SEED");
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) : 0x5EED0000u;
}

// Ends the process when the case runs past its deadline, so that a collector that never frees or a
// wait that never returns fails the run instead of stalling it.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string context)
        : m_thread([this, limit, context = std::move(context)] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
                  std::unique_lock<std::mutex> failure(g_failureMutex, std::try_to_lock);
                  std::fprintf(stderr, "gc_model_test: deadline passed (%s); first fault: %s\n", context.c_str(),
                               failure.owns_lock() ? g_failure.c_str() : "(being recorded)");
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// A smart pointer and the id of the object it was given. An object freed too early whose memory a
// new object took over still looks alive through the old pointer; the id tells the two apart.
template <class T>
struct Ref {
    Ref() = default;
    explicit Ref(gc::SmartPtr<T> object) : id(object->id), ptr(std::move(object)) {}
    Ref(const Ref&) = default;
    Ref(Ref&&) = default;
    // The id first: the source may lie in the object that this assignment lets go of.
    Ref& operator=(const Ref& other) {
        const std::uint32_t otherId = other.id;
        ptr = other.ptr;
        id = otherId;
        return *this;
    }
    Ref& operator=(Ref&& other) {
        id = other.id;
        ptr = std::move(other.ptr);
        return *this;
    }
    T* operator->() const noexcept { return ptr.Get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(ptr); }
    void Reset() { ptr.Reset(); }

    std::uint32_t id = 0;
    gc::SmartPtr<T> ptr;
};

// False, and the fault recorded, when the object a reference holds is dead or is another one.
template <class T>
bool Intact(const Ref<T>& ref, const char* kind) {
    if (!ref) {
        return true;
    }
    if (ref->magic.load() == kAlive && ref->id == ref.id) {
        return true;
    }
    Fail(std::string(kind) + " " + std::to_string(ref.id) + " freed while reachable");
    return false;
}

// No members: a leaf is never part of a cycle.
struct Leaf {
    Leaf() : id(g_nextId.fetch_add(1)) { g_live.fetch_add(1); }
    ~Leaf() {
        if (magic.exchange(kDead) != kAlive) {
            Fail("leaf " + std::to_string(id) + " destroyed twice");
        }
        g_live.fetch_sub(1);
    }
    const std::uint32_t id;
    std::atomic<std::uint32_t> magic{kAlive};
};

// What a node's destructor does on the collector thread besides dying: every one of them only sends
// messages, as the smart pointer's contract allows for links that may point into a cycle.
enum class Farewell : std::uint8_t { kNone, kRepoint, kRescue, kReset };

std::mutex g_rescuedMutex;
std::vector<Ref<Leaf>> g_rescued;

struct Node {
    Node(Farewell how, bool withLeaf) : id(g_nextId.fetch_add(1)), farewell(how) {
        if (withLeaf) {
            leaf = Ref<Leaf>(gc::MakeManaged<Leaf>());
        }
        g_live.fetch_add(1);
    }
    ~Node() {
        if (magic.exchange(kDead) != kAlive) {
            Fail("node " + std::to_string(id) + " destroyed twice");
        }
        switch (farewell) {
            case Farewell::kRepoint:
                links[0] = links[1];
                links[1].Reset();
                break;
            case Farewell::kRescue:
                // A leaf has no way back to this node, so the contract keeps it alive until this node's
                // own pointer goes, even when other dying nodes shared it; the rescued list then keeps it.
                if (leaf && Intact(leaf, "leaf held by a dying node:")) {
                    std::lock_guard<std::mutex> lock(g_rescuedMutex);
                    g_rescued.push_back(leaf);
                }
                break;
            case Farewell::kReset:
                links[0].Reset();
                links[1].Reset();
                leaf.Reset();
                break;
            case Farewell::kNone:
                break;
        }
        g_live.fetch_sub(1);
    }
    const std::uint32_t id;
    std::atomic<std::uint32_t> magic{kAlive};
    const Farewell farewell;
    // Written and read by the client threads only under g_links, as two threads may reach one node.
    std::array<Ref<Node>, 2> links;
    // Shared between nodes by the client threads, under g_links too.
    Ref<Leaf> leaf;
};

std::mutex g_links;

using Rng = std::mt19937;
std::size_t Pick(Rng& random, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }

Ref<Node> MakeNode(Rng& random) {
    const auto how = static_cast<Farewell>(Pick(random, 4));
    return Ref<Node>(
        gc::MakeManaged<Node>(how, how == Farewell::kRescue ? Pick(random, 4) != 0 : Pick(random, 3) == 0));
}

struct Mailbox {
    std::mutex mutex;
    std::vector<Ref<Node>> nodes;
};

// One thread's roots, where the quiescent checks can walk them: a vector (whose reallocation and
// erasure copy and move the pointers) and two smart pointers on the thread's stack.
struct Worker {
    unsigned seed = 0;
    std::vector<Ref<Node>> roots;
    std::array<Ref<Node>*, 2> stack{};
    Mailbox mailbox;
};

// Everything a walk of the real links reaches from the roots, mailboxes and rescued leaves; a dead
// object met on the way is a fault, and its links are not followed.
struct Reachable {
    std::unordered_set<const Node*> nodes;
    std::unordered_set<const Leaf*> leaves;
    std::size_t Count() const { return nodes.size() + leaves.size(); }
};

Reachable Walk(std::vector<Worker>& workers) {
    Reachable seen;
    std::vector<const Ref<Node>*> pending;
    auto addLeaf = [&](const Ref<Leaf>& leaf) {
        if (leaf && Intact(leaf, "leaf")) {
            seen.leaves.insert(leaf.ptr.Get());
        }
    };
    for (Worker& worker : workers) {
        for (const Ref<Node>& root : worker.roots) {
            pending.push_back(&root);
        }
        for (const Ref<Node>* local : worker.stack) {
            if (local != nullptr) {
                pending.push_back(local);
            }
        }
        std::lock_guard<std::mutex> lock(worker.mailbox.mutex);
        for (const Ref<Node>& held : worker.mailbox.nodes) {
            pending.push_back(&held);
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_rescuedMutex);
        for (const Ref<Leaf>& leaf : g_rescued) {
            addLeaf(leaf);
        }
    }
    while (!pending.empty()) {
        const Ref<Node>& ref = *pending.back();
        pending.pop_back();
        if (!ref || !Intact(ref, "node") || !seen.nodes.insert(ref.ptr.Get()).second) {
            continue;
        }
        for (const Ref<Node>& link : ref->links) {
            pending.push_back(&link);
        }
        addLeaf(ref->leaf);
    }
    return seen;
}

std::size_t g_largestReachable = 0;  // for the report: how large the graph grew

// With every client thread stopped: what is reachable stays alive, and once the collector has caught
// up nothing else is (unreachable cycles included).
void CheckQuiescent(std::vector<Worker>& workers, const std::string& when) {
    const Reachable before = Walk(workers);
    if (!gc::WaitUntilCollected(10'000)) {
        Fail(when + ": WaitUntilCollected timed out");
        return;
    }
    const Reachable after = Walk(workers);  // the frees may have rescued leaves since
    for (const Node* node : before.nodes) {
        if (after.nodes.count(node) == 0) {
            Fail(when + ": a node left the reachable set with no client step");
        }
    }
    const long live = g_live.load();
    g_largestReachable = std::max(g_largestReachable, after.nodes.size());
    if (live != static_cast<long>(after.Count())) {
        Fail(when + ": " + std::to_string(live) + " objects alive, " + std::to_string(after.Count()) + " reachable (" +
             std::to_string(after.nodes.size()) + " nodes)");
    }
}

// Under g_links: a reference reached from the root by a few random link steps, or null at a dead node.
const Ref<Node>* Reach(const Ref<Node>& root, Rng& random) {
    const Ref<Node>* at = &root;
    for (std::size_t steps = Pick(random, 6); *at && steps > 0; --steps) {
        if (!Intact(*at, "node")) {
            return nullptr;
        }
        const Ref<Node>& next = (*at)->links[Pick(random, 2)];
        if (!next) {
            break;
        }
        at = &next;
    }
    return *at && Intact(*at, "node") ? at : nullptr;
}

constexpr std::size_t kMaxRoots = 64;
constexpr std::size_t kMaxMail = 8;

void Step(std::vector<Worker>& workers, Worker& self, Ref<Node> (&local)[2], Rng& random) {
    std::vector<Ref<Node>>& roots = self.roots;
    if (roots.empty()) {
        roots.push_back(MakeNode(random));
        return;
    }
    Ref<Node>& root = roots[Pick(random, roots.size())];
    switch (Pick(random, 17)) {
        case 0: {
            // A new node hung under one this thread reaches, with a link back into the structure.
            Ref<Node> made = MakeNode(random);
            std::lock_guard<std::mutex> lock(g_links);
            if (const Ref<Node>* under = Reach(root, random)) {
                made->links[0] = *under;
                (*under)->links[Pick(random, 2)] = std::move(made);
            }
            break;
        }
        case 1:
            if (roots.size() < kMaxRoots) {
                roots.push_back(MakeNode(random));
            } else {
                root = MakeNode(random);
            }
            break;
        case 2:  // let go and make another at once: the freed address comes back soon
            root.Reset();
            root = MakeNode(random);
            break;
        case 3:
            if (roots.size() < kMaxRoots) {
                roots.push_back(root);
            } else {
                roots[Pick(random, roots.size())] = root;
            }
            break;
        case 4:
            roots[Pick(random, roots.size())] = std::move(root);
            break;
        case 5:
            local[Pick(random, 2)] = root;
            break;
        case 6:
            local[Pick(random, 2)] = std::move(root);
            break;
        case 7: {
            Ref<Node>& slot = local[Pick(random, 2)];
            if (roots.size() < kMaxRoots) {
                roots.push_back(std::move(slot));
            } else {
                root = slot;
                slot.Reset();
            }
            break;
        }
        case 8:
        case 9:
        case 10: {
            // A link between two nodes this thread reaches: cycles, self-links and cuts.
            std::lock_guard<std::mutex> lock(g_links);
            const Ref<Node>* from = Reach(root, random);
            if (from == nullptr) {
                break;
            }
            Ref<Node>& link = (*from)->links[Pick(random, 2)];
            const std::size_t choice = Pick(random, 8);
            if (choice == 0) {
                link.Reset();
            } else if (choice == 1) {
                link = *from;
            } else if (const Ref<Node>* to = Reach(roots[Pick(random, roots.size())], random)) {
                link = *to;
            }
            break;
        }
        case 11: {
            // An inner node becomes a root.
            std::lock_guard<std::mutex> lock(g_links);
            if (const Ref<Node>* inner = Reach(root, random)) {
                local[Pick(random, 2)] = *inner;
            }
            break;
        }
        case 12:
            if (Pick(random, 2) == 0) {
                root.Reset();
            } else {
                roots.erase(roots.begin() + static_cast<std::ptrdiff_t>(&root - roots.data()));
            }
            break;
        case 13: {
            Worker& other =
                workers[(static_cast<std::size_t>(&self - workers.data()) + 1 + Pick(random, kThreads - 1)) % kThreads];
            const bool move = Pick(random, 2) == 0;
            {
                std::lock_guard<std::mutex> lock(other.mailbox.mutex);
                if (!root || other.mailbox.nodes.size() >= kMaxMail) {
                    break;
                }
                if (move) {
                    other.mailbox.nodes.push_back(std::move(root));
                } else {
                    other.mailbox.nodes.push_back(root);
                }
            }
            if (!move && Pick(random, 2) == 0) {
                root.Reset();
            }
            break;
        }
        case 14: {
            std::lock_guard<std::mutex> lock(self.mailbox.mutex);
            if (self.mailbox.nodes.empty()) {
                break;
            }
            Ref<Node>& mail = self.mailbox.nodes.back();
            if (!Intact(mail, "node")) {
                break;
            }
            if (Pick(random, 2) == 0) {
                root = std::move(mail);
            } else {
                root = mail;
            }
            self.mailbox.nodes.pop_back();
            break;
        }
        case 15:
            if (Pick(random, 64) == 0) {
                roots.clear();  // a burst of garbage, cycles and all
            } else if (root) {
                Intact(root, "node");
            }
            break;
        case 16: {
            // A leaf shared by two nodes, each of which may rescue it when it dies.
            std::lock_guard<std::mutex> lock(g_links);
            const Ref<Node>* from = Reach(root, random);
            const Ref<Node>* to = Reach(roots[Pick(random, roots.size())], random);
            if (from != nullptr && to != nullptr) {
                (*to)->leaf = (*from)->leaf;
            }
            break;
        }
    }
}

// The quiescent checks run between phases, on one thread while the others wait at the barrier.
constexpr int kPhases = 4;
constexpr int kStepsPerPhase = 100'000 / kSlowdown;

TEST(CollectorModel, RandomGraphEditsOnFourThreadsFreeExactlyTheUnreachable) {
    const unsigned base = BaseSeed();
    std::string seeds;
    for (int t = 0; t < kThreads; ++t) {
        seeds += (t == 0 ? "" : ", ") + std::to_string(base + static_cast<unsigned>(t));
    }
    Watchdog watchdog(std::chrono::seconds(120), "thread seeds " + seeds);
    ASSERT_FALSE(frwman::StartUsingQOX());
    std::vector<Worker> workers(kThreads);
    int phase = 0;
    std::barrier sync(kThreads, [&]() noexcept {
        ++phase;
        CheckQuiescent(workers,
                       phase <= kPhases ? "after phase " + std::to_string(phase) : "after dropping every root");
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        workers[t].seed = base + static_cast<unsigned>(t);
        threads.emplace_back([&, t] {
            Worker& self = workers[t];
            t_seed = "seed " + std::to_string(self.seed);
            const bool started = !frwman::StartUsingQOX();
            if (!started) {
                Fail("StartUsingQOX failed");
            }
            Rng random(self.seed);
            Ref<Node> local[2];
            self.stack = {&local[0], &local[1]};
            for (int p = 0; p < kPhases; ++p) {
                for (int i = 0; started && i < kStepsPerPhase && !g_failed.load(); ++i) {
                    try {
                        Step(workers, self, local, random);
                    } catch (exceptions::IException* error) {
                        Fail("a step raised: " + std::string(error->GetWhat()));
                        error->Release();
                    } catch (...) {
                        Fail("a step threw");
                    }
                }
                sync.arrive_and_wait();
            }
            // Everything of this thread's goes; what the rescued list holds stays.
            self.roots.clear();
            local[0].Reset();
            local[1].Reset();
            sync.arrive_and_wait();
            self.stack = {};
            {
                std::lock_guard<std::mutex> lock(self.mailbox.mutex);
                self.mailbox.nodes.clear();
            }
            if (started) {
                frwman::StopUsingQOX();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The last phase dropped everything but the rescued leaves, which the check above kept.
    EXPECT_TRUE(gc::WaitUntilCollected(10'000));
    std::unordered_set<const Leaf*> rescuedLeaves;  // two dying nodes may rescue one shared leaf
    {
        std::lock_guard<std::mutex> lock(g_rescuedMutex);
        for (const Ref<Leaf>& leaf : g_rescued) {
            if (Intact(leaf, "rescued leaf")) {
                rescuedLeaves.insert(leaf.ptr.Get());
            }
        }
    }
    const std::size_t rescued = rescuedLeaves.size();
    EXPECT_EQ(g_live.load(), static_cast<long>(rescued));
    {
        std::lock_guard<std::mutex> lock(g_rescuedMutex);
        g_rescued.clear();
    }
    EXPECT_TRUE(gc::WaitUntilCollected(10'000));
    EXPECT_EQ(g_live.load(), 0) << "objects left alive once nothing reaches them";
    frwman::StopUsingQOX();
    EXPECT_FALSE(g_failed.load()) << g_failure << "; thread seeds " << seeds;
    EXPECT_GT(rescued, 0u) << "no destructor rescued its leaf: the workload lost that part";
    std::printf("objects made: %u, largest reachable set at a check: %zu nodes, rescued leaves: %zu\n", g_nextId.load(),
                g_largestReachable, rescued);
}

// A leaf that dying nodes share: each of them reaches it with no way back, so it is alive in each of
// their destructors, whatever order the collector frees them in. A node's leaf pointer goes before its
// links, so the leaf loses the first node's reference while the second node, already unreachable
// but not yet freed, still holds it.
TEST(CollectorModel, ALeafSharedByDyingNodesIsAliveInEachOfTheirDestructors) {
    struct Case {
        const char* name;
        Farewell first;
        bool ring;
    };
    const Case cases[] = {
        {"the root's node links the other, both hold the leaf", Farewell::kNone, false},
        {"a ring of two, both hold the leaf and rescue it", Farewell::kRescue, true},
    };
    Watchdog watchdog(std::chrono::seconds(120), "shared-leaf case");
    ASSERT_FALSE(frwman::StartUsingQOX());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Ref<Node> first(gc::MakeManaged<Node>(c.first, true));
            Ref<Node> second(gc::MakeManaged<Node>(Farewell::kRescue, false));
            second->leaf = first->leaf;
            first->links[0] = second;
            if (c.ring) {
                second->links[0] = first;
            }
        }
        EXPECT_TRUE(gc::WaitUntilCollected(10'000));
        {
            std::lock_guard<std::mutex> lock(g_rescuedMutex);
            EXPECT_FALSE(g_rescued.empty());
            for (const Ref<Leaf>& leaf : g_rescued) {
                EXPECT_TRUE(Intact(leaf, "rescued leaf"));
            }
            g_rescued.clear();
        }
        EXPECT_TRUE(gc::WaitUntilCollected(10'000));
        EXPECT_EQ(g_live.load(), 0);
    }
    frwman::StopUsingQOX();
    EXPECT_FALSE(g_failed.load()) << g_failure;
}

// Each new object goes to another thread before its maker lets go of it, so the maker's registration
// of the block and the receiver's references to it come from two threads: the receiver's hold must
// keep it alive, however the collector orders the two threads' messages.
constexpr int kHandOvers = 20'000 / kSlowdown;

TEST(CollectorModel, ObjectsHandedOverAtBirthLiveWhileHeldAndAreAllFreed) {
    Watchdog watchdog(std::chrono::seconds(120), "hand-over case, no random choices");
    ASSERT_FALSE(frwman::StartUsingQOX());
    std::array<Mailbox, kThreads> mailboxes;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (frwman::StartUsingQOX()) {
                Fail("StartUsingQOX failed");
                return;
            }
            // The receiver's last few arrivals, each in a cycle of two with the one before it, and a
            // sample of older ones held for some milliseconds, long enough for the collector to have
            // freed a block whose references it got wrong.
            std::array<Ref<Node>, 4> kept;
            std::size_t next = 0;
            std::array<Ref<Node>, 16> sampled;
            std::size_t arrivals = 0;
            for (int i = 0; i < kHandOvers && !g_failed.load(); ++i) {
                try {
                    {
                        Ref<Node> made(gc::MakeManaged<Node>(static_cast<Farewell>(i % 4), i % 3 == 0));
                        if (i % 5 == 0) {
                            made->links[0] = made;
                        }
                        Mailbox& to = mailboxes[(t + 1) % kThreads];
                        std::lock_guard<std::mutex> lock(to.mutex);
                        if (i % 2 == 0) {
                            to.nodes.push_back(std::move(made));
                        } else {
                            to.nodes.push_back(made);  // and the maker's own copy goes at the end of the block
                        }
                    }
                    std::vector<Ref<Node>> arrived;
                    {
                        std::lock_guard<std::mutex> lock(mailboxes[t].mutex);
                        arrived.swap(mailboxes[t].nodes);
                    }
                    for (Ref<Node>& node : arrived) {
                        if (!Intact(node, "node")) {
                            break;
                        }
                        Ref<Node>& previous = kept[(next + kept.size() - 1) % kept.size()];
                        if (previous) {
                            node->links[1] = previous;
                            previous->links[1] = node;
                        }
                        if (arrivals++ % 50 == 0) {
                            sampled[arrivals / 50 % sampled.size()] = node;
                        }
                        if (i % 2 == 0) {
                            kept[next] = std::move(node);
                        } else {
                            kept[next] = node;
                        }
                        next = (next + 1) % kept.size();
                    }
                    arrived.clear();
                    for (const Ref<Node>& held : kept) {
                        Intact(held, "node");
                    }
                    for (const Ref<Node>& held : sampled) {
                        Intact(held, "node");
                    }
                } catch (exceptions::IException* error) {
                    Fail("a hand-over raised: " + std::string(error->GetWhat()));
                    error->Release();
                } catch (...) {
                    Fail("a hand-over threw");
                }
            }
            for (Ref<Node>& held : kept) {
                held.Reset();
            }
            for (Ref<Node>& held : sampled) {
                held.Reset();
            }
            frwman::StopUsingQOX();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (Mailbox& mailbox : mailboxes) {
        for (const Ref<Node>& node : mailbox.nodes) {
            Intact(node, "node");
        }
        mailbox.nodes.clear();
    }
    EXPECT_TRUE(gc::WaitUntilCollected(10'000));
    std::size_t rescued = 0;
    {
        std::lock_guard<std::mutex> lock(g_rescuedMutex);
        rescued = g_rescued.size();
        g_rescued.clear();
    }
    EXPECT_TRUE(gc::WaitUntilCollected(10'000));
    EXPECT_EQ(g_live.load(), 0) << "objects left alive once nothing reaches them (" << rescued << " were rescued)";
    frwman::StopUsingQOX();
    EXPECT_FALSE(g_failed.load()) << g_failure;
}

}  // namespace
