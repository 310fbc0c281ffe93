/*
 * Keeps nodes in a red-black tree and walks them in order without comparing keys: the caller of
 * link picks the parent and side, and insert_fixup then restores the balance by recolouring and
 * rotating. erase_node splices a node out and lets erase_fixup repair the black count before the
 * node is freed. Leaf links and the root's parent point at m_nil, whose black colour lets the
 * fixups read colours without null checks. During an erase its parent field carries working state,
 * which the rotations must leave alone.
 */
#include "foundation/containers/rbtree.h"

namespace jusk {

rbtree::rbtree(const ZAQAllocator* allocator)
    : m_nil(this), m_root(this), m_allocator(ZAQResolveAllocator(allocator)) {
  left = right = this;
  parent = nullptr;
  color = kBlack;
}

rbtree::~rbtree() { clear(); }

size_t rbtree::size() const {
  size_t n = 0;
  for (Node* p = first(); p != nullptr; p = next(p)) ++n;
  return n;
}

Node* rbtree::minimum(Node* node) const {
  while (node->left != m_nil) node = node->left;
  return node;
}

Node* rbtree::maximum(Node* node) const {
  while (node->right != m_nil) node = node->right;
  return node;
}

Node* rbtree::first() const { return empty() ? nullptr : minimum(m_root); }
Node* rbtree::last() const { return empty() ? nullptr : maximum(m_root); }

Node* rbtree::next(const Node* node) const {
  if (node == nullptr || node == m_nil) return nullptr;
  if (node->right != m_nil) return minimum(node->right);
  Node* p = node->parent;
  // Climbing stops at the first ancestor reached from its left side. With root 2 and children 1
  // and 3, next(1) stops at 2, while next(3) climbs past 2 to m_nil and gives null.
  while (p != m_nil && node == p->right) {
    node = p;
    p = p->parent;
  }
  return p == m_nil ? nullptr : p;
}

Node* rbtree::prev(const Node* node) const {
  if (node == nullptr || node == m_nil) return nullptr;
  if (node->left != m_nil) return maximum(node->left);
  Node* p = node->parent;
  while (p != m_nil && node == p->left) {
    node = p;
    p = p->parent;
  }
  return p == m_nil ? nullptr : p;
}

void rbtree::rotate_left(Node* x) {
  Node* y = x->right;
  x->right = y->left;
  // m_nil is skipped because erase_fixup may be rotating around an x that is m_nil, and it still
  // needs that x's parent afterwards.
  if (y->left != m_nil) y->left->parent = x;
  y->parent = x->parent;
  if (x->parent == m_nil) {
    m_root = y;
  } else if (x == x->parent->left) {
    x->parent->left = y;
  } else {
    x->parent->right = y;
  }
  y->left = x;
  x->parent = y;
}

void rbtree::rotate_right(Node* x) {
  Node* y = x->left;
  x->left = y->right;
  if (y->right != m_nil) y->right->parent = x;
  y->parent = x->parent;
  if (x->parent == m_nil) {
    m_root = y;
  } else if (x == x->parent->right) {
    x->parent->right = y;
  } else {
    x->parent->left = y;
  }
  y->right = x;
  x->parent = y;
}

void rbtree::link(Node* z, Node* parent_node, bool as_left) {
  z->parent = parent_node;
  z->left = z->right = m_nil;
  // Red adds no black node to any path, so the only rule that can break here is that a red node
  // has no red parent.
  z->color = kRed;
  if (parent_node == m_nil) {
    m_root = z;
  } else if (as_left) {
    parent_node->left = z;
  } else {
    parent_node->right = z;
  }
  insert_fixup(z);
}

void rbtree::insert_fixup(Node* z) {
  while (z->parent->color == kRed) {
    // The parent is red and the root is black on entry, so the parent is not the root and g is a
    // real node.
    Node* g = z->parent->parent;
    if (z->parent == g->left) {
      Node* y = g->right;
      // With a red uncle, recolouring alone is enough, but g turns red and may clash with its own
      // parent, so the loop goes on from there.
      if (y->color == kRed) {
        z->parent->color = kBlack;
        y->color = kBlack;
        g->color = kRed;
        z = g;
      } else {
        // An inner grandchild is first turned into an outer one; otherwise the rotation at g would
        // leave the two red nodes adjacent.
        if (z == z->parent->right) {
          z = z->parent;
          rotate_left(z);
        }
        z->parent->color = kBlack;
        z->parent->parent->color = kRed;
        rotate_right(z->parent->parent);
      }
    } else {
      Node* y = g->left;
      if (y->color == kRed) {
        z->parent->color = kBlack;
        y->color = kBlack;
        g->color = kRed;
        z = g;
      } else {
        if (z == z->parent->left) {
          z = z->parent;
          rotate_right(z);
        }
        z->parent->color = kBlack;
        z->parent->parent->color = kRed;
        rotate_left(z->parent->parent);
      }
    }
  }
  // Recolouring may have reached the root; blackening it adds one black node to every path alike.
  m_root->color = kBlack;
}

void rbtree::transplant(Node* u, Node* v) {
  if (u->parent == m_nil) {
    m_root = v;
  } else if (u == u->parent->left) {
    u->parent->left = v;
  } else {
    u->parent->right = v;
  }
  // Written even when v is m_nil, since erase_fixup climbs from x through this field.
  v->parent = u->parent;
}

// The successor is relinked in the erased node's place rather than having its key and value
// copied over: nothing can fail half-way, and pointers to other nodes stay valid.
void rbtree::erase_node(Node* z) {
  if (z == nullptr || z == m_nil) return;
  Node* y = z;
  uint32_t y_color = y->color;
  Node* x;
  if (z->left == m_nil) {
    x = z->right;
    transplant(z, z->right);
  } else if (z->right == m_nil) {
    x = z->left;
    transplant(z, z->left);
  } else {
    y = minimum(z->right);
    y_color = y->color;
    x = y->right;
    if (y->parent == z) {
      // x may be m_nil, whose parent is not set by the tree links; y is about to become its
      // parent.
      x->parent = y;
    } else {
      transplant(y, y->right);
      y->right = z->right;
      y->right->parent = y;
    }
    transplant(z, y);
    y->left = z->left;
    y->left->parent = y;
    y->color = z->color;
  }
  // y_color is the colour that left its old position. Losing a red node changes no black count, so
  // only black needs the repair.
  if (y_color == kBlack) erase_fixup(x);
  m_nil->parent = nullptr;
  ZAQDelete(m_allocator, z);
}

void rbtree::erase_fixup(Node* x) {
  // Paths through x are one black node short. The loop moves that shortage up or settles it by
  // rotating; a red x settles it by turning black below.
  while (x != m_root && x->color == kBlack) {
    if (x == x->parent->left) {
      Node* w = x->parent->right;
      // A red sibling is rotated above the parent, so that the new w is black and the cases below
      // apply.
      if (w->color == kRed) {
        w->color = kBlack;
        x->parent->color = kRed;
        rotate_left(x->parent);
        w = x->parent->right;
      }
      if (w->left->color == kBlack && w->right->color == kBlack) {
        // The sibling's side gives up one black node too, so both sides agree and the shortage
        // passes to the parent.
        w->color = kRed;
        x = x->parent;
      } else {
        if (w->right->color == kBlack) {
          w->left->color = kBlack;
          w->color = kRed;
          rotate_right(w);
          w = x->parent->right;
        }
        w->color = x->parent->color;
        x->parent->color = kBlack;
        w->right->color = kBlack;
        rotate_left(x->parent);
        x = m_root;
      }
    } else {
      Node* w = x->parent->left;
      if (w->color == kRed) {
        w->color = kBlack;
        x->parent->color = kRed;
        rotate_right(x->parent);
        w = x->parent->left;
      }
      if (w->right->color == kBlack && w->left->color == kBlack) {
        w->color = kRed;
        x = x->parent;
      } else {
        if (w->left->color == kBlack) {
          w->right->color = kBlack;
          w->color = kRed;
          rotate_left(w);
          w = x->parent->left;
        }
        w->color = x->parent->color;
        x->parent->color = kBlack;
        w->left->color = kBlack;
        rotate_right(x->parent);
        x = m_root;
      }
    }
  }
  x->color = kBlack;
}

void rbtree::destroy_subtree(Node* node) {
  // The depth is at most twice the logarithm of the count.
  if (node == m_nil) return;
  // Children go first, because the node's links cannot be read once it is freed.
  destroy_subtree(node->left);
  destroy_subtree(node->right);
  ZAQDelete(m_allocator, node);
}

void rbtree::clear() {
  destroy_subtree(m_root);
  m_root = m_nil;
  m_nil->parent = nullptr;
  m_nil->color = kBlack;
}

void rbtree::retarget_leaves(Node* node, Node* old_nil) {
  // The leaves name the old tree object, so each such link must change; the cost grows with the
  // node count. The node passed in must not be a sentinel.
  if (node->left == old_nil) {
    node->left = m_nil;
  } else {
    retarget_leaves(node->left, old_nil);
  }
  if (node->right == old_nil) {
    node->right = m_nil;
  } else {
    retarget_leaves(node->right, old_nil);
  }
}

void rbtree::take(rbtree& other) noexcept {
  // Must run before the allocator is replaced: the present nodes go back through the record they
  // came from.
  clear();
  m_allocator = other.m_allocator;
  if (other.empty()) return;
  m_root = other.m_root;
  m_root->parent = m_nil;
  retarget_leaves(m_root, other.m_nil);
  other.m_root = other.m_nil;
}

}  // namespace jusk
