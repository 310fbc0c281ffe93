// jusk::map: an ordered map on jusk::rbtree. Inserting a key that is present returns the
// existing node unchanged; a failed operation leaves the map as it was.
#pragma once

#include <functional>
#include <new>
#include <utility>

#include "foundation/containers/rbtree.h"
#include "foundation/core/errors.h"

namespace jusk {

template <typename K, typename V>
struct DataNode : Node {
  template <typename KA, typename VA>
  DataNode(KA&& k, VA&& v) : key(std::forward<KA>(k)), value(std::forward<VA>(v)) {}

  K key;
  V value;
};

template <typename K, typename V, typename Less = std::less<K>>
class map : public rbtree {
 public:
  using node_type = DataNode<K, V>;

  explicit map(const ZAQAllocator* allocator = nullptr) : rbtree(allocator) {}
  // Throws ZAQErrorException(3) when a node cannot be made.
  map(const map& other) : rbtree(other.allocator()) {
    for (const node_type* n = other.first_node(); n != nullptr; n = other.next_node(n)) {
      if (insert(n->key, n->value) == nullptr) {
        clear();
        throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
      }
    }
  }
  map(map&& other) noexcept : rbtree(other.allocator()) { take(other); }
  map& operator=(const map& other) {
    if (this != &other) {
      map copy(other);
      take(copy);
    }
    return *this;
  }
  map& operator=(map&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  node_type* find_node(const K& key) const {
    Node* x = root();
    while (x != sentinel()) {
      node_type* n = static_cast<node_type*>(x);
      if (m_less(key, n->key)) {
        x = x->left;
      } else if (m_less(n->key, key)) {
        x = x->right;
      } else {
        return n;
      }
    }
    return nullptr;
  }

  // The mapped value, or null.
  V* find(const K& key) const {
    node_type* n = find_node(key);
    return n != nullptr ? &n->value : nullptr;
  }

  // The new node, the existing node of an equal key (unchanged), or null when no node can
  // be made (the failure is in the allocation ring).
  template <typename KA, typename VA>
  node_type* insert(KA&& key, VA&& value) {
    Node* parent_node = const_cast<Node*>(sentinel());
    bool as_left = false;
    for (Node* x = root(); x != sentinel();) {
      node_type* n = static_cast<node_type*>(x);
      parent_node = x;
      if (m_less(key, n->key)) {
        as_left = true;
        x = x->left;
      } else if (m_less(n->key, key)) {
        as_left = false;
        x = x->right;
      } else {
        return n;
      }
    }
    node_type* node = make_node(std::forward<KA>(key), std::forward<VA>(value));
    if (node == nullptr) return nullptr;
    link(node, parent_node, as_left);
    return node;
  }

  // Replaces the entry of an equal key: 0, or 3 with the map unchanged.
  template <typename KA, typename VA>
  uint32_t insert_or_replace(KA&& key, VA&& value) {
    // The new node is made before the old one goes, so a failure loses nothing.
    node_type* node = make_node(std::forward<KA>(key), std::forward<VA>(value));
    if (node == nullptr) return ZAQ_ERROR_NO_MEMORY;
    if (node_type* old = find_node(node->key)) erase_node(old);
    Node* parent_node = const_cast<Node*>(sentinel());
    bool as_left = false;
    for (Node* x = root(); x != sentinel();) {
      parent_node = x;
      as_left = m_less(node->key, static_cast<node_type*>(x)->key);
      x = as_left ? x->left : x->right;
    }
    link(node, parent_node, as_left);
    return ZAQ_OK;
  }

  // True when an entry was removed.
  bool erase(const K& key) {
    node_type* n = find_node(key);
    if (n == nullptr) return false;
    erase_node(n);
    return true;
  }

  node_type* first_node() const { return static_cast<node_type*>(first()); }
  node_type* next_node(const node_type* n) const { return static_cast<node_type*>(next(n)); }

  class iterator {
   public:
    iterator(const map* m, node_type* n) : m_(m), n_(n) {}
    node_type& operator*() const { return *n_; }
    node_type* operator->() const { return n_; }
    iterator& operator++() {
      n_ = m_->next_node(n_);
      return *this;
    }
    bool operator==(const iterator& o) const { return n_ == o.n_; }

   private:
    const map* m_;
    node_type* n_;
  };
  iterator begin() const { return iterator(this, first_node()); }
  iterator end() const { return iterator(this, nullptr); }

 private:
  template <typename KA, typename VA>
  node_type* make_node(KA&& key, VA&& value) {
    void* block = ZAQMalloc(allocator(), sizeof(node_type));
    if (block == nullptr) return nullptr;
    try {
      return new (block) node_type(std::forward<KA>(key), std::forward<VA>(value));
    } catch (...) {
      // A key or value copy that cannot get its memory.
      ZAQFree(allocator(), block);
      return nullptr;
    }
  }

  [[no_unique_address]] Less m_less;
};

}  // namespace jusk
