// The containers of the first generation's garbage collector:
//  - ctl::MultiLayerCtnr: elements (first layer) and cores, references to other containers of the same
//    type (second layer), answering whether an element can be reached by following cores;
//  - ctl::IPoolableObject and ctl::ObjectPool: objects constructed once in large regions and recycled
//    through a last-in first-out free list after a cheap reset.
// None of them locks: in the collector only its work thread uses them.
#ifndef QOX_X64_DBG_CTL_MULTILAYERCTNR_H_
#define QOX_X64_DBG_CTL_MULTILAYERCTNR_H_

#include <cstdint>
#include <deque>
#include <limits>
#include <new>
#include <set>
#include <unordered_set>
#include <vector>

#include "ctl_internal.h"

namespace ctl {

// Two layers: a multiset of elements and a multiset of cores (addresses of other containers, not
// owned). Destroying a container does not remove it from the cores of others: its owner removes it
// first. Not thread-safe.
template <class T>
class MultiLayerCtnr {
public:
    MultiLayerCtnr() = default;
    MultiLayerCtnr(const MultiLayerCtnr&) = delete;
    MultiLayerCtnr& operator=(const MultiLayerCtnr&) = delete;
    virtual ~MultiLayerCtnr() = default;

    // One more occurrence; duplicates are kept. Allocation failures propagate as std::bad_alloc.
    void AddToLayer(const T& element) { elements.insert(element); }
    void AddToLayer(const MultiLayerCtnr& core) { cores.insert(&core); }

    // Removes one occurrence. Raises the fatal "Code issue: trying to remove a non existent element
    // from the container." (or "... core ...") when there is none; the container is then unchanged.
    void RemoveFromLayer(const T& element) {
        const auto found = elements.find(element);
        if (found == elements.end()) {
            Internal::RaiseFatal(L"Code issue: trying to remove a non existent element from the container.",
                                 L"void __cdecl ctl::MultiLayerCtnr<" + Internal::TypeText<T>::Get() +
                                     L">::RemoveFromLayer(const " + Internal::TypeText<T>::Get() +
                                     L" &) throw(classexceptions::IException)",
                                 L"CTL/multilayerctnr", __LINE__);
        }
        elements.erase(found);
    }
    void RemoveFromLayer(const MultiLayerCtnr& core) {
        const auto found = cores.find(&core);
        if (found == cores.end()) {
            Internal::RaiseFatal(L"Code issue: trying to remove a non existent core from the container.",
                                 L"void __cdecl ctl::MultiLayerCtnr<" + Internal::TypeText<T>::Get() +
                                     L">::RemoveFromLayer(const class ctl::MultiLayerCtnr<" +
                                     Internal::TypeText<T>::Get() + L"> &) throw(classexceptions::IException)",
                                 L"CTL/multilayerctnr", __LINE__);
        }
        cores.erase(found);
    }

    void ClearLayers() noexcept {
        elements.clear();
        cores.clear();
        m_held = false;
    }

    // A held container counts as holding an element without one in its first layer: its owner keeps
    // what it refers to alive for a while (the collector holds the container of a freed block until
    // the removals of the block's own smart pointers arrive). Never allocates.
    void SetHeld(bool held) noexcept { m_held = held; }
    bool IsHeld() const noexcept { return m_held; }

    // Calls visit(const MultiLayerCtnr&) for each core, once per occurrence.
    template <class F>
    void ForEachCore(F&& visit) const {
        for (const MultiLayerCtnr* core : cores) {
            visit(*core);
        }
    }

    // True when this container, or one reachable from it through cores, holds an element.
    //
    // Depth-first, with an explicit stack of frames and the set of containers the search has reached:
    // a core reached before is skipped, whether it closes a cycle or was searched along another path,
    // so each container is searched once and the cost grows with the part of the graph reachable
    // from this container (containers and cores), whatever its shape. It stops at the first element
    // found. Allocates one frame per container on the current path and one set entry per container
    // reached.
    bool HasElementInReach() const {
        if (HoldsElement()) {
            return true;
        }
        // 1. This container is reached, and its frame is the current one.
        std::unordered_set<const MultiLayerCtnr*> reached{this};
        std::vector<VarSet> stack;
        VarSet current(*this);
        for (;;) {
            if (current.iterator != current.coresLayer->end()) {
                // 2a. Descend into the next core not reached before; skip one reached already.
                current.started = true;
                const MultiLayerCtnr* core = *current.iterator;
                if (reached.insert(core).second) {
                    // 3. A fresh frame whose container has an element ends the search.
                    if (core->HoldsElement()) {
                        return true;
                    }
                    ++current.iterator;
                    stack.push_back(current);
                    current = VarSet(*core);
                } else {
                    ++current.iterator;
                }
            } else {
                // 2b. This container's cores are exhausted: back to the frame below, which goes on
                //     with its next core (the one it descended through stays reached).
                if (stack.empty()) {
                    return false;
                }
                current = stack.back();
                stack.pop_back();
            }
        }
    }

    bool IsEmpty() const noexcept { return elements.empty() && cores.empty() && !m_held; }

private:
    bool HoldsElement() const noexcept { return m_held || !elements.empty(); }

    using Elements = std::multiset<T>;
    using Cores = std::multiset<const MultiLayerCtnr*>;

    // One frame of the reachability search.
    struct VarSet {
        explicit VarSet(const MultiLayerCtnr& container)
            : elementsLayer(&container.elements), coresLayer(&container.cores), iterator(container.cores.begin()) {}
        const Elements* elementsLayer;
        const Cores* coresLayer;
        typename Cores::const_iterator iterator;
        bool started = false;
    };

    Elements elements;
    Cores cores;
    bool m_held = false;
};

// An object that ctl::ObjectPool keeps: released objects are reset, not destroyed.
class IPoolableObject {
public:
    virtual ~IPoolableObject() = default;
    // Brings the object back to the state of a fresh object. Must not throw.
    virtual void ResetForReuse() = 0;
};

// A pool of T (derived from IPoolableObject). The first region holds initialSize objects, every later
// one initialSize × increasingFactor (computed in single precision, truncated; at least one). Regions
// are never released before the pool; released objects come back most recent first. Not thread-safe;
// not copyable.
template <class T>
class ObjectPool {
public:
    ObjectPool(std::uint64_t firstRegionSize, float growthFactor)
        : initialSize(firstRegionSize), increasingFactor(growthFactor) {}
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    // Destroys every object ever constructed, in region order.
    virtual ~ObjectPool() {
        freeObjects.clear();
        while (!memoryPools.empty()) {
            memoryPools.pop_front();
        }
    }

    // A released object (reset) or a new one. Raises "Runtime error: Memory allocation failed." when a
    // new region cannot be allocated; T's construction failures propagate. The pool is unchanged then.
    T* AcquireObject() {
        // 1. The most recently released object.
        if (!freeObjects.empty()) {
            T* object = static_cast<T*>(freeObjects.back());
            freeObjects.pop_back();
            return object;
        }
        // 2. The first region.
        if (memoryPools.empty()) {
            memoryPools.emplace_back(initialSize);
        }
        // 3. The last region's next slot, or the first slot of a new, later-sized region.
        void* slot = memoryPools.back().GetNextFree();
        if (slot == nullptr) {
            memoryPools.emplace_back(LaterRegionSize());
            slot = memoryPools.back().GetNextFree();
        }
        // 4. A new object in the slot.
        try {
            return ::new (slot) T();
        } catch (...) {
            memoryPools.back().ReturnLastSlot();
            throw;
        }
    }

    // Resets the object and keeps it for reuse; it is not destroyed. Allocation failures of the free
    // list propagate as std::bad_alloc (the object then stays with its region until the pool ends).
    void ReleaseObject(T* object) {
        object->ResetForReuse();
        freeObjects.push_back(object);
    }

    std::size_t GetRegionCount() const noexcept { return memoryPools.size(); }
    std::uint64_t GetRegionCapacity(std::size_t index) const noexcept { return memoryPools[index].GetCapacity(); }

private:
    std::uint64_t LaterRegionSize() const noexcept {
        const float size = static_cast<float>(initialSize) * increasingFactor;
        // Out-of-range floats would make the conversion undefined.
        if (!(size >= 1.0f)) {
            return 1;
        }
        if (size >= static_cast<float>(std::numeric_limits<std::uint64_t>::max())) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        return static_cast<std::uint64_t>(size);
    }

    std::uint64_t initialSize;
    float increasingFactor;
    std::deque<Internal::MemoryPool<T>> memoryPools;
    std::deque<IPoolableObject*> freeObjects;
};

}  // namespace ctl

#endif  // QOX_X64_DBG_CTL_MULTILAYERCTNR_H_
