// ctl::TreeListCtnr: a tree in which every node holds a list of named values (its local values) and a
// list of named sub-nodes, with a browsing cursor and a selection kept per node.
//
// One class serves as the whole tree (the root) and as each node. The browsing operations are called
// on the root and act at the node the cursor stands on (the current node). They change only the cursor
// and the selections, which are not part of the tree's content, so they are const: a holder of a
// read-only reference may browse. Keys compare with their less-than (ordinal and case-sensitive for
// std::wstring); equal keys are allowed and keep their insertion order.
//
// Browsing failures are reported by false results and change nothing; only GetLocalValue raises.
// Allocation failures propagate as std::bad_alloc. Not thread-safe; not copyable or movable (sub-nodes
// hold pointers to their parent).
#ifndef QOX_X64_DBG_CTL_TREELISTCTNR_H_
#define QOX_X64_DBG_CTL_TREELISTCTNR_H_

#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "ctl_support.h"

namespace ctl {

template <class Key, class Value>
class TreeListCtnr {
    struct SubNodeTag {};

public:
    using LocalValues = std::multimap<Key, Value>;
    using SubNodes = std::multimap<Key, TreeListCtnr>;

    // An empty root: its own parent, the cursor on itself, nothing selected.
    TreeListCtnr() : parent(this), cursor(this), selectedValue(localValues.end()), selectedSubNode(subNodes.end()) {}

    // An empty sub-node of parentNode, built in its place inside the parent's list. For InsertSubNode
    // only (the tag cannot be named outside the class).
    TreeListCtnr(SubNodeTag, TreeListCtnr* parentNode)
        : parent(parentNode), cursor(this), selectedValue(localValues.end()), selectedSubNode(subNodes.end()) {}

    TreeListCtnr(const TreeListCtnr&) = delete;
    TreeListCtnr& operator=(const TreeListCtnr&) = delete;

    // Moves the cursor to the root; the selections are kept.
    void GoToRootNode() const { cursor = const_cast<TreeListCtnr*>(this); }

    // Selects the first sub-node of the current node with that key.
    bool SelectSubNode(const Key& key) const {
        auto found = cursor->subNodes.lower_bound(key);
        if (found == cursor->subNodes.end() || key < found->first) {
            return false;
        }
        cursor->selectedSubNode = found;
        return true;
    }

    // Moves the cursor to the current node's selected sub-node.
    bool GoToSelectedSubNode() const {
        if (cursor->selectedSubNode == cursor->subNodes.end()) {
            return false;
        }
        cursor = &cursor->selectedSubNode->second;
        return true;
    }

    // Moves the cursor to the current node's parent; false at the root.
    bool GoToParentNode() const {
        if (cursor->parent == cursor) {
            return false;
        }
        cursor = cursor->parent;
        return true;
    }

    // Selects the first local value of the current node with that key.
    bool SelectLocalValue(const Key& key) const {
        auto found = cursor->localValues.lower_bound(key);
        if (found == cursor->localValues.end() || key < found->first) {
            return false;
        }
        cursor->selectedValue = found;
        return true;
    }

    // The current node's selected local value. Raises the fatal exception "Code issue: trying to access
    // an unexistent local value." when none is selected.
    const Value& GetLocalValue() const {
        if (cursor->selectedValue == cursor->localValues.end()) {
            const std::wstring value = Internal::TypeText<Value>::Get();
            Internal::RaiseFatal(L"Code issue: trying to access an unexistent local value.",
                                 L"const " + value + L" &__cdecl ctl::TreeListCtnr<" + Internal::TypeText<Key>::Get() +
                                     L"," + value + L">::GetLocalValue(void) throw(classexceptions::IException) const",
                                 L"CTL/treelistctnr.h", __LINE__);
        }
        return cursor->selectedValue->second;
    }

    // Adds an empty sub-node under key to the current node, after any with the same key, and selects
    // it there. The cursor does not move: follow with GoToSelectedSubNode to descend.
    void InsertSubNode(const Key& key) {
        TreeListCtnr* current = cursor;
        current->selectedSubNode = current->subNodes.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                                                             std::forward_as_tuple(SubNodeTag{}, current));
    }

    // Adds a copy of (key, value) to the current node's local values, after any with the same key. The
    // node's value selection is kept (the multimap's elements never move, so the selected element and
    // the end position both stay valid).
    void InsertLocalValue(const Key& key, const Value& value) { cursor->localValues.emplace(key, value); }

private:
    TreeListCtnr* parent;
    mutable TreeListCtnr* cursor;
    LocalValues localValues;
    SubNodes subNodes;
    mutable typename LocalValues::iterator selectedValue;
    mutable typename SubNodes::iterator selectedSubNode;
};

}  // namespace ctl

#endif  // QOX_X64_DBG_CTL_TREELISTCTNR_H_
