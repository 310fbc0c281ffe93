// jusk::rbtree, the red-black tree under jusk::map. The tree object is itself the shared leaf
// sentinel; every node is allocated and freed through the tree's allocator record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/core/memory.h"

namespace jusk {

enum NodeColor : uint32_t { kBlack = 0, kRed = 1 };

struct Node {
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;

  Node* left = nullptr;
  Node* right = nullptr;
  Node* parent = nullptr;
  uint32_t color = kBlack;
};

class rbtree : public Node {
 public:
  explicit rbtree(const ZAQAllocator* allocator);
  rbtree(const rbtree&) = delete;
  rbtree& operator=(const rbtree&) = delete;
  ~rbtree() override;

  const ZAQAllocator* allocator() const { return m_allocator; }
  const Node* sentinel() const { return m_nil; }
  Node* root() const { return m_root; }
  bool empty() const { return m_root == m_nil; }
  // Counted by a walk: there is no stored count.
  size_t size() const;

  // Unlinks the node, then destroys it and frees it through the allocator.
  void erase_node(Node* node);
  // Destroys and frees every node.
  void clear();

  // In-order walk; null past the ends.
  Node* first() const;
  Node* last() const;
  Node* next(const Node* node) const;
  Node* prev(const Node* node) const;

 protected:
  // Links a new red node under parent (the sentinel for the root) and restores the colours.
  void link(Node* node, Node* parent, bool as_left);
  // Takes other's nodes; other ends empty. Moves the allocator record along.
  void take(rbtree& other) noexcept;

 private:
  void rotate_left(Node* x);
  void rotate_right(Node* x);
  void transplant(Node* u, Node* v);
  void insert_fixup(Node* z);
  void erase_fixup(Node* x);
  void destroy_subtree(Node* node);
  void retarget_leaves(Node* node, Node* old_nil);
  Node* minimum(Node* node) const;
  Node* maximum(Node* node) const;

  Node* m_nil;
  Node* m_root;
  const ZAQAllocator* m_allocator;
};

}  // namespace jusk
