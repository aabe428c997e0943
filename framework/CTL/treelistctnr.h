// ctl::TreeList: a browsable tree of named values and sub-nodes. Each node holds a value or an ordered
// map of owned children, never both; keys are unique among the children of one node.
#ifndef QOX64_CTL_TREELISTCTNR_H
#define QOX64_CTL_TREELISTCTNR_H

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

namespace ctl {

enum class TreeListOperation { InsertNode, InsertValue };

// What an insertion does when memory runs out, called inside the handler of the std::bad_alloc with
// the container's file text and line. The container knows no error road of its own: the default
// lets the std::bad_alloc go on, and a user of the template specialises this next to its value type
// to turn the failure into its own error. The tree is left as it was either way.
template <class Key, class Val>
struct TreeListErrors {
    [[noreturn]] static void OutOfMemory(TreeListOperation, const char*, std::uint32_t) { throw; }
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
    // memory goes to TreeListErrors. On a node holding a value it raises std::logic_error: a node never
    // holds both.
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
            TreeListErrors<Key, Val>::OutOfMemory(TreeListOperation::InsertNode, kSourceFile, __LINE__);
        }
    }

    // Stores a copy of value in an empty node (a value node gets its value replaced); the kind becomes
    // Value. Out of memory goes to TreeListErrors. On a node with sub-nodes it raises
    // std::logic_error.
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
            TreeListErrors<Key, Val>::OutOfMemory(TreeListOperation::InsertValue, kSourceFile, __LINE__);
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
    static constexpr const char* kSourceFile = "treelistctnr.h";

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

#endif  // QOX64_CTL_TREELISTCTNR_H
