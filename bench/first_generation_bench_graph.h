// The graph that first_generation_bench reclaims with every collector: a chain of pairs, each pair a
// two-node cycle (a.next = b, b.next = a) and each pair's first node pointing at the next pair's
// (a.other). Every node is on a cycle; dropping the one root at the first pair makes the whole graph
// unreachable.
//
// While the graph is built, each pair's first node is held by a root of its own, and those roots go
// from the last pair to the first: a reachability test then finds a root one step up instead of
// searching the whole chain above the block (both reference-tracking collectors search upwards from
// the block that lost a reference).
#pragma once

#include <cstddef>
#include <vector>

namespace bench_graph {

template <class Ptr, class Make>
void BuildPairChain(std::size_t pairs, std::vector<Ptr>& heads, Make make) {
    heads.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        Ptr a = make();
        Ptr b = make();
        a->next = b;
        b->next = a;
        if (!heads.empty()) {
            heads.back()->other = a;
        }
        heads.push_back(a);
    }
}

template <class Ptr>
void DropHeads(std::vector<Ptr>& heads) {
    while (!heads.empty()) {
        heads.pop_back();
    }
}

}  // namespace bench_graph
