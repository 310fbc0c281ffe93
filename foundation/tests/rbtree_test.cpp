/*
 * Tests jusk::map as a red-black tree. CheckTree looks at the shared sentinel and the root, then
 * CheckSubtree walks down and tests key order, colours, parent links and black height. Contents
 * are compared with a std::map model or with literal expectations, and FailingAllocator supplies
 * live-block counts and failures on request. Where the final block count must be zero, the maps
 * sit in an inner scope, since the count is only right once they are destroyed.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "failing_allocator.h"
#include "foundation/containers/map.h"
#include "foundation/strings/testring.h"

namespace {

using IntMap = jusk::map<int, int>;

// Checks the red-black and search-tree properties below node; returns the black height.
template <typename M>
int CheckSubtree(const M& m, const jusk::Node* node, const typename M::node_type* low,
                 const typename M::node_type* high, size_t* count) {
  const jusk::Node* nil = m.sentinel();
  // The sentinel stands in for a missing child and counts as one black node.
  if (node == nil) return 1;
  ++*count;
  auto* n = static_cast<const typename M::node_type*>(node);
  // The bounds come from the whole path, not just the parent: going right from 50 and then left
  // from 75 gives low 50 and high 75, so a 40 there is caught although it is below 75.
  if (low != nullptr) {
    EXPECT_TRUE(low->key < n->key);
  }
  if (high != nullptr) {
    EXPECT_TRUE(n->key < high->key);
  }
  EXPECT_TRUE(node->color == jusk::kRed || node->color == jusk::kBlack);
  if (node->color == jusk::kRed) {
    // No test for a missing child is needed, because the sentinel has a colour too and CheckTree
    // expects it to be black.
    EXPECT_EQ(jusk::kBlack, node->left->color) << "red node with a red child";
    EXPECT_EQ(jusk::kBlack, node->right->color) << "red node with a red child";
  }
  // The sentinel's parent is left out: many nodes share the sentinel, so it cannot point back at
  // each of them.
  if (node->left != nil) {
    EXPECT_EQ(node, node->left->parent);
  }
  if (node->right != nil) {
    EXPECT_EQ(node, node->right->parent);
  }
  int lh = CheckSubtree(m, node->left, low, n, count);
  int rh = CheckSubtree(m, node->right, n, high, count);
  EXPECT_EQ(lh, rh) << "black heights differ";
  // A red node over two sentinels returns 1, a black one 2.
  return lh + (node->color == jusk::kBlack ? 1 : 0);
}

template <typename M>
void CheckTree(const M& m, size_t expected_count) {
  const jusk::Node* nil = m.sentinel();
  EXPECT_EQ(nil, nil->left);
  EXPECT_EQ(nil, nil->right);
  EXPECT_EQ(jusk::kBlack, nil->color);
  EXPECT_EQ(jusk::kBlack, m.root()->color);
  if (m.root() != nil) {
    EXPECT_EQ(nil, m.root()->parent);
  }
  // Counting the nodes reached catches a subtree that a bad relink cut off, which the map's own
  // size would not show.
  size_t count = 0;
  CheckSubtree(m, m.root(), nullptr, nullptr, &count);
  EXPECT_EQ(expected_count, count);
  EXPECT_EQ(expected_count, m.size());
}

TEST(RbTree, RandomOperationsAgainstStdMap) {
  FailingAllocator a;
  {
    IntMap m(a);
    std::map<int, int> model;
    std::mt19937 rng(20261221);
    // With 301 possible keys and 6000 steps, inserts often meet a key that is already there and
    // erases often find theirs.
    std::uniform_int_distribution<int> key(0, 300), op(0, 9);
    for (int step = 0; step < 6000; ++step) {
      const int k = key(rng), v = step;
      switch (op(rng)) {
        case 0:
        case 1:
        case 2:
        case 3: {  // insert keeps an existing value
          auto* n = m.insert(k, v);
          ASSERT_NE(nullptr, n);
          auto [it, inserted] = model.emplace(k, v);
          EXPECT_EQ(it->second, n->value);
          EXPECT_EQ(k, n->key);
          break;
        }
        case 4: {
          ASSERT_EQ(0u, m.insert_or_replace(k, v));
          model[k] = v;
          break;
        }
        case 5:
        case 6: {
          EXPECT_EQ(model.erase(k) == 1, m.erase(k));
          break;
        }
        case 7: {  // erase through a node picked by its position
          // An empty model has no position to pick, and the modulo below would divide by zero.
          if (model.empty()) break;
          auto it = model.begin();
          // With k = 250 and 40 entries the position is 10, the eleventh key in order.
          std::advance(it, static_cast<long>(static_cast<size_t>(k) % model.size()));
          auto* n = m.find_node(it->first);
          ASSERT_NE(nullptr, n);
          m.erase_node(n);
          model.erase(it);
          // The sentinel outlives the erase, so no parent link may stay behind in it.
          EXPECT_EQ(nullptr, m.sentinel()->parent);
          break;
        }
        default: {
          int* found = m.find(k);
          auto it = model.find(k);
          if (it == model.end()) {
            EXPECT_EQ(nullptr, found);
          } else {
            ASSERT_NE(nullptr, found);
            EXPECT_EQ(it->second, *found);
          }
        }
      }
      CheckTree(m, model.size());
      // One live block per entry: a node with int key and value takes a single allocation, and the
      // sentinel takes none.
      ASSERT_EQ(model.size(), a.live_blocks());
      // CheckTree reports with EXPECT and returns normally, so this is what stops the run at the
      // first bad step.
      if (HasFailure()) FAIL() << "at step " << step;
    }
    std::vector<std::pair<int, int>> walked, expected(model.begin(), model.end());
    for (auto& n : m) walked.emplace_back(n.key, n.value);
    EXPECT_EQ(expected, walked);
    // Backwards too.
    walked.clear();
    // Stepping back from the first node gives null, whereas child links end at the sentinel.
    for (auto* n = m.last(); n != nullptr; n = m.prev(n)) {
      auto* d = static_cast<IntMap::node_type*>(n);
      walked.emplace_back(d->key, d->value);
    }
    std::vector<std::pair<int, int>> backwards(model.rbegin(), model.rend());
    EXPECT_EQ(backwards, walked);
    m.clear();
    CheckTree(m, 0);
    EXPECT_EQ(0u, a.live_blocks());
  }
  EXPECT_EQ(0u, a.foreign_frees());
}

TEST(RbTree, AscendingAndDescendingRunsStayBalanced) {
  for (bool ascending : {true, false}) {
    IntMap m;
    for (int i = 0; i < 1024; ++i) {
      ASSERT_NE(nullptr, m.insert(ascending ? i : 1023 - i, i));
    }
    CheckTree(m, 1024);
    int height = 0;
    // The left spine is where a descending run would pile up without balancing. A red-black tree
    // of n nodes is at most 2*log2(n+1) high, here 2*log2(1025), just over 20.
    for (const jusk::Node* n = m.root(); n != m.sentinel(); n = n->left) ++height;
    EXPECT_LE(height, 20);
    for (int i = 0; i < 1024; i += 2) ASSERT_TRUE(m.erase(i));
    CheckTree(m, 512);
  }
}

TEST(RbTree, ErasingANodeLeavesTheOtherNodesWhereTheyAre) {
  IntMap m;
  std::vector<IntMap::node_type*> nodes;
  for (int k : {50, 25, 75, 10, 30, 60, 90, 5, 27, 65}) nodes.push_back(m.insert(k, k * 10));
  // Key 25 has 10 and 30 below it, and its successor 27 sits under 30. The erase has to relink
  // nodes; moving the successor's key and value into the node of 25 would make a held pointer name
  // another entry.
  IntMap::node_type* with_two_children = m.find_node(25);
  ASSERT_NE(m.sentinel(), with_two_children->left);
  ASSERT_NE(m.sentinel(), with_two_children->right);
  m.erase_node(with_two_children);
  CheckTree(m, 9);
  for (auto* n : nodes) {
    // The erased node's pointer is only compared here, not read.
    if (n == with_two_children) continue;
    EXPECT_EQ(n->key * 10, n->value);
    EXPECT_EQ(n, m.find_node(n->key));
  }
}

TEST(RbTree, StringKeysInKeyOrder) {
  FailingAllocator a;
  {
    jusk::map<TEStringA, TEStringA> m(a);
    for (const char* k : {"b", "", "ab", "a", "abc", "B"}) {
      ASSERT_NE(nullptr, m.insert(TEStringA(a, k), TEStringA(a, "v")));
    }
    std::vector<std::string> keys;
    for (auto& n : m) keys.emplace_back(n.key.c_str());
    // Keys sort by byte value: the empty string first, B (0x42) before a (0x61), and a prefix
    // before the longer string.
    EXPECT_EQ((std::vector<std::string>{"", "B", "a", "ab", "abc", "b"}), keys);
    CheckTree(m, 6);
    auto* existing = m.insert(TEStringA(a, "ab"), TEStringA(a, "other"));
    EXPECT_STREQ("v", existing->value.c_str());
    EXPECT_EQ(0u, m.insert_or_replace(TEStringA(a, "ab"), TEStringA(a, "other")));
    EXPECT_STREQ("other", m.find(TEStringA(a, "ab"))->c_str());
    CheckTree(m, 6);
  }
  EXPECT_EQ(0u, a.live_blocks());
}

// Node allocation, key copy and value copy each fail in turn: nothing changes, nothing leaks.
TEST(RbTree, FailedInsertionsLeaveTheMapAsItWas) {
  FailingAllocator a;
  jusk::map<TEStringA, TEStringA> m(a);
  const std::string long_key(40, 'k'), long_value(40, 'v');
  TEStringA key(a, long_key.c_str()), value(a, long_value.c_str());
  TEStringA old_value(a, "old");
  ASSERT_NE(nullptr, m.insert(key, old_value));
  TEStringA other_key(a, "other");
  const size_t blocks = a.live_blocks();
  for (uint64_t n = 1; n <= 3; ++n) {
    a.FailNth(n);
    EXPECT_EQ(nullptr, m.insert(other_key, value)) << "request " << n;
    a.FailNth(n);
    // The key is present here, yet each of the three failures must return 3 and keep "old", so the
    // old value may only go once the new allocations have succeeded.
    EXPECT_EQ(3u, m.insert_or_replace(key, value)) << "request " << n;
    a.Disarm();
    EXPECT_EQ(1u, m.size());
    EXPECT_STREQ("old", m.find(key)->c_str());
    EXPECT_EQ(blocks, a.live_blocks());
    CheckTree(m, 1);
  }
  // The whole copy or nothing.
  ASSERT_NE(nullptr, m.insert(other_key, value));
  const size_t full = a.live_blocks();
  // The loop needs no limit: n grows until a copy completes before its nth request, and that round
  // breaks out.
  for (uint64_t n = 1;; ++n) {
    a.FailNth(n);
    try {
      jusk::map<TEStringA, TEStringA> copy(m);
      a.Disarm();
      EXPECT_EQ(2u, copy.size());
      break;
    } catch (const ZAQErrorException& e) {
      // A constructor has no return value, so the failure arrives as an exception, with the same 3
      // that insert_or_replace returns.
      EXPECT_EQ(3, e.code());
    }
    a.Disarm();
    EXPECT_EQ(full, a.live_blocks()) << "request " << n;
  }
}

TEST(RbTree, MovingAMapKeepsItsNodes) {
  FailingAllocator a;
  {
    IntMap m(a);
    for (int i = 0; i < 50; ++i) m.insert(i, -i);
    IntMap moved(std::move(m));
    EXPECT_TRUE(m.empty());
    CheckTree(moved, 50);
    EXPECT_EQ(-7, *moved.find(7));
    IntMap assigned;
    assigned = std::move(moved);
    CheckTree(assigned, 50);
    // The nodes came from a, so the allocator must move along with them for later frees to go back
    // to it.
    EXPECT_EQ(a.record(), assigned.allocator());
    assigned.insert(100, 1);
    CheckTree(assigned, 51);
    IntMap copied(assigned);
    CheckTree(copied, 51);
  }
  EXPECT_EQ(0u, a.live_blocks());
}

}  // namespace
