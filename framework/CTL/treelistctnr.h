// ctl::TreeList: a browsable tree of named values and sub-nodes. Each node holds a value or an ordered
// map of owned children, never both; keys are unique among the children of one node.
#pragma once

#include <map>
#include <memory>
#include <new>
#include <stdexcept>

#include "../exceptions_internal.h"

namespace ctl {

// The texts that name an instantiation in its "Memory allocation failed." exceptions. Users of the
// template specialise it next to their value type.
template <class Key, class Val>
struct TreeListNames {
    static constexpr const char* kInsertNode = "ctl::TreeList::InsertNode";
    static constexpr const char* kInsertValue = "ctl::TreeList::InsertValue";
};

template <class Key, class Val>
class TreeList {
public:
    enum class Kind : int { Empty = 0, Value = 1, SubNodes = 2 };
    using Map = std::map<Key, std::unique_ptr<TreeList>>;

    // A root node: no key, no parent. `rootKey` names it (the parent of the top-level children).
    explicit TreeList(const Key* rootKey = nullptr) noexcept : m_key(rootKey) {}
    TreeList(const TreeList&) = delete;
    TreeList& operator=(const TreeList&) = delete;
    ~TreeList() { Clear(); }

    // Adds an empty child under key and returns it; the node's kind becomes SubNodes. A child already
    // under that key is replaced (and destroyed), so a repeated name keeps the last occurrence. Out of
    // memory raises "Memory allocation failed." (CriticalError). On a node holding a value it raises
    // std::logic_error: a node never holds both.
    TreeList* InsertNode(const Key& key) {
        if (m_kind == Kind::Value) {
            throw std::logic_error("ctl::TreeList: a node that holds a value cannot take sub-nodes");
        }
        try {
            if (m_kind == Kind::Empty) {
                m_payload.children = new Map();
                m_kind = Kind::SubNodes;
            }
            auto child = std::make_unique<TreeList>();
            child->m_parent = this;
            auto it = m_payload.children->try_emplace(key).first;
            child->m_key = &it->first;
            it->second = std::move(child);
            return it->second.get();
        } catch (const std::bad_alloc&) {
            exceptions::RaiseException(exceptions::CriticalError, "Memory allocation failed.",
                                       TreeListNames<Key, Val>::kInsertNode, "treelistctnr.h", __LINE__, nullptr);
        }
    }

    // Stores a copy of value in an empty node (a value node gets its value replaced); the kind becomes
    // Value. Out of memory raises "Memory allocation failed." (CriticalError). On a node with
    // sub-nodes it raises std::logic_error.
    void InsertValue(const Val& value) {
        if (m_kind == Kind::SubNodes) {
            throw std::logic_error("ctl::TreeList: a node that holds sub-nodes cannot take a value");
        }
        try {
            Val* copy = new Val(value);
            if (m_kind == Kind::Value) {
                delete m_payload.value;
            }
            m_payload.value = copy;
            m_kind = Kind::Value;
        } catch (const std::bad_alloc&) {
            exceptions::RaiseException(exceptions::CriticalError, "Memory allocation failed.",
                                       TreeListNames<Key, Val>::kInsertValue, "treelistctnr.h", __LINE__, nullptr);
        }
    }

    // The child under key, or null when there is none (or the node has no sub-nodes).
    TreeList* GetSubNode(const Key& key) const {
        if (m_kind != Kind::SubNodes) {
            return nullptr;
        }
        auto it = m_payload.children->find(key);
        return it == m_payload.children->end() ? nullptr : it->second.get();
    }

    const Key* GetKey() const noexcept { return m_key; }
    Kind GetKind() const noexcept { return m_kind; }
    TreeList* GetParent() const noexcept { return m_parent; }
    // The value of a Value node, else null.
    const Val* GetValue() const noexcept { return m_kind == Kind::Value ? m_payload.value : nullptr; }
    // The children of a SubNodes node, else null.
    const Map* GetSubNodes() const noexcept { return m_kind == Kind::SubNodes ? m_payload.children : nullptr; }

private:
    void Clear() noexcept {
        if (m_kind == Kind::Value) {
            delete m_payload.value;
        } else if (m_kind == Kind::SubNodes) {
            delete m_payload.children;
        }
        m_payload.value = nullptr;
        m_kind = Kind::Empty;
    }

    union Payload {
        Val* value;
        Map* children;
    };

    const Key* m_key;
    Kind m_kind = Kind::Empty;
    Payload m_payload{nullptr};
    TreeList* m_parent = nullptr;
};

}  // namespace ctl
