/*
 * Strings become paths of one-byte nodes whose children are sorted by byte, and the node where a
 * string ends holds the number that indexes an array of copied texts. Insert looks the string up
 * first, then secures the array room and the copy, and only then hangs the missing nodes, so that
 * a failure can be undone. Lookups go down the same nodes, with a binary search at each step.
 * Build flattens a finished tree into arrays of its own, which do not follow later changes to the
 * tree. Nodes, child arrays and texts share the tree's pool, so Clear and Destroy end them
 * together.
 */
#include "plugins/filtration/linguistic/string_tree.h"

#include <cstring>
#include <new>
#include <vector>

#include "foundation/core/memory.h"

namespace filtration {
namespace {

constexpr size_t kFirstChunk = 4096;

// The first child whose character is not below c.
uint32_t LowerBound(const StringTree::Node* node, uint8_t c) {
  // With children a, c and e, c gives 1, where it stands, and d gives 2, where it would be
  // inserted. Callers therefore check both the count and the character.
  uint32_t low = 0, high = node->child_count;
  while (low < high) {
    const uint32_t mid = (low + high) / 2;
    if (node->children[mid]->character < c) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// Find over the half-open byte range [begin, end) of text. A node other than the root stands
// for the character that led to it, the one at the walk's start of the range.
int FindRange(const StringTree::Node* node, const uint8_t* text, size_t begin, size_t end,
              bool backward, bool exact, bool is_root) {
  if (end <= begin) return node->number;
  // A start node below the root already stands for the first character taken, so that one is
  // skipped without being compared: from node a, the forward text "ab" goes on with b.
  if (!is_root) {
    if (backward) {
      --end;
    } else {
      ++begin;
    }
    if (end <= begin) return node->number;
  }
  // The number of the deepest node met that has one: the longest prefix or suffix.
  int longest = node->number;
  for (;;) {
    const uint8_t c = backward ? text[end - 1] : text[begin];
    const uint32_t i = LowerBound(node, c);
    // With "ab" and "abcd" inserted forward, "abcx" stops at x: exact gives 0, otherwise the
    // number of "ab" is still in longest.
    if (i == node->child_count || node->children[i]->character != c) return exact ? 0 : longest;
    node = node->children[i];
    if (backward) {
      --end;
    } else {
      ++begin;
    }
    if (node->number != 0) longest = node->number;
    if (end <= begin) return exact ? node->number : longest;
  }
}

}  // namespace

StringTree* StringTree::Create(const ZAQAllocator* allocator) {
  allocator = ZAQResolveAllocator(allocator);
  mpool* pool = mpool_create(allocator, kFirstChunk, "StringTree::mpool");
  if (pool == nullptr) return nullptr;
  void* block = ZAQMalloc(allocator, sizeof(StringTree));
  if (block == nullptr) {
    mpool_destroy(pool);
    return nullptr;
  }
  return new (block) StringTree(allocator, pool);
}

void StringTree::Destroy(StringTree* tree) {
  if (tree == nullptr) return;
  // The allocator pointer lives in the tree, so it is read before the destructor ends the object.
  const ZAQAllocator* allocator = tree->allocator_;
  mpool_destroy(tree->pool_);
  tree->~StringTree();
  ZAQFree(allocator, tree);
}

StringTree::Node* StringTree::NewNode(uint8_t character) {
  auto* node = static_cast<Node*>(mpool_alloc(pool_, sizeof(Node)));
  if (node == nullptr) return nullptr;
  *node = Node{character, 0, 0, 0, nullptr};
  return node;
}

// Children go before the array that holds their pointers. The caller must already have unlinked
// the node from its parent, and the recursion goes as deep as the longest branch below it.
void StringTree::ReleaseSubtree(Node* node) {
  for (uint32_t i = 0; i < node->child_count; ++i) ReleaseSubtree(node->children[i]);
  if (node->children != nullptr) mpool_free(pool_, node->children);
  mpool_free(pool_, node);
}

// The position must come from LowerBound for the child's character, or the ascending order that
// the binary search needs is lost. On failure the parent is as before and the child still belongs
// to the caller.
bool StringTree::AddChild(Node* parent, uint32_t position, Node* child) {
  if (parent->child_count == parent->child_capacity) {
    const uint32_t capacity = parent->child_capacity == 0 ? 4 : parent->child_capacity * 2;
    void* grown = parent->children == nullptr
                      ? mpool_alloc(pool_, capacity * sizeof(Node*))
                      : mpool_realloc(pool_, parent->children, capacity * sizeof(Node*));
    if (grown == nullptr) return false;
    parent->children = static_cast<Node**>(grown);
    parent->child_capacity = capacity;
  }
  // The ranges overlap, hence memmove: with three children and position 1, two pointers move up by
  // one.
  std::memmove(parent->children + position + 1, parent->children + position,
               (parent->child_count - position) * sizeof(Node*));
  parent->children[position] = child;
  ++parent->child_count;
  return true;
}

int StringTree::Insert(const char* s, int direction) {
  if (s == nullptr) return kNoRoom;
  const size_t length = std::strlen(s);
  const bool backward = direction != kForward;
  if (root_ == nullptr && (root_ = NewNode(0)) == nullptr) return kNoRoom;
  // Both directions share one root, and "ab" forward ends at the same node as "ba" backward, so a
  // tree should be filled and searched in a single direction. An empty string ends at the root
  // itself.
  if (Find(s, length, direction, true) != 0) return 0;
  // Entry 0 is a null entry that comes in with the first string, so the first string gets 1 while
  // the count is 0, and the second gets 2 because the count is then 2.
  const uint32_t number = entry_count_ == 0 ? 1 : entry_count_;
  if (number > kMaxStrings) return kNoRoom;

  // The entries array gets its room first, so that a failure after the walk cannot happen.
  const uint32_t needed = number + 1;
  if (needed > entry_capacity_) {
    const uint32_t capacity = entry_capacity_ == 0 ? 16 : entry_capacity_ * 2;
    void* grown = entries_ == nullptr ? mpool_alloc(pool_, capacity * sizeof(Entry))
                                      : mpool_realloc(pool_, entries_, capacity * sizeof(Entry));
    if (grown == nullptr) return kNoRoom;
    entries_ = static_cast<Entry*>(grown);
    entry_capacity_ = capacity;
  }
  char* copy = mpool_strdup(pool_, s);
  if (copy == nullptr) return kNoRoom;

  const auto* text = reinterpret_cast<const uint8_t*>(s);
  Node* node = root_;
  Node* created_parent = nullptr;  // where the nodes of this call hang
  uint32_t created_position = 0;
  for (size_t k = 0; k < length; ++k) {
    const uint8_t c = backward ? text[length - 1 - k] : text[k];
    const uint32_t i = LowerBound(node, c);
    if (i < node->child_count && node->children[i]->character == c) {
      node = node->children[i];
      continue;
    }
    Node* child = NewNode(c);
    if (child == nullptr || !AddChild(node, i, child)) {
      if (child != nullptr) mpool_free(pool_, child);
      // Only the first node made by this call hangs on an older one, so unlinking it and releasing
      // its subtree takes away all that the call added. If "abcd" joins a tree holding "ab" and
      // fails at d, c is removed and b keeps its number.
      if (created_parent != nullptr) {
        Node* first = created_parent->children[created_position];
        std::memmove(created_parent->children + created_position,
                     created_parent->children + created_position + 1,
                     (created_parent->child_count - created_position - 1) * sizeof(Node*));
        --created_parent->child_count;
        ReleaseSubtree(first);
      }
      mpool_free(pool_, copy);
      return kNoRoom;
    }
    if (created_parent == nullptr) {
      created_parent = node;
      created_position = i;
    }
    node = child;
  }
  node->number = static_cast<int16_t>(number);
  if (length > longest_) longest_ = length;
  if (entry_count_ == 0) entries_[entry_count_++] = Entry{nullptr, 0};
  entries_[entry_count_++] = Entry{copy, length};
  return 0;
}

int StringTree::Find(const Node* node, const char* first, const char* last, int direction,
                     bool exact) {
  if (node == nullptr) return 0;
  if (first == nullptr || last < first) return node->number;
  const size_t length = static_cast<size_t>(last - first) + 1;
  return FindRange(node, reinterpret_cast<const uint8_t*>(first), 0, length,
                   direction != kForward, exact, node->character == 0);
}

int StringTree::Find(const char* text, size_t length, int direction, bool exact) const {
  if (root_ == nullptr) return 0;
  if (text == nullptr || length == 0) return root_->number;
  return FindRange(root_, reinterpret_cast<const uint8_t*>(text), 0, length,
                   direction != kForward, exact, true);
}

const char* StringTree::String(uint32_t number) const {
  // The count includes the null entry: with two strings it is 3, and the numbers 1 and 2 pass.
  if (number == 0 || number >= entry_count_) return nullptr;
  return entries_[number].text;
}

bool SuffixTable::Build(const StringTree& tree, uint64_t max_entries) {
  Release();
  // The nodes in breadth-first order: a node's state is its place in the list.
  using NodeList = std::vector<const StringTree::Node*, StdAllocator<const StringTree::Node*>>;
  NodeList nodes{StdAllocator<const StringTree::Node*>(allocator_)};
  bool used[256] = {};
  const StringTree::Node* root = tree.Root();
  // A tree without a root is built from this empty node and gets a table of one state, in which a
  // search gives 0.
  const StringTree::Node empty{0, 0, 0, 0, nullptr};
  try {
    nodes.push_back(root != nullptr ? root : &empty);
    for (size_t i = 0; i < nodes.size(); ++i) {
      const StringTree::Node* node = nodes[i];
      for (uint32_t k = 0; k < node->child_count; ++k) {
        used[node->children[k]->character] = true;
        nodes.push_back(node->children[k]);
      }
      // States are 16-bit, and 0 is the root.
      if (nodes.size() > UINT16_MAX) return false;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint32_t classes = 1;
  uint8_t byte_class[256] = {};
  for (int b = 0; b < 256; ++b) {
    // Class 0 is left for bytes that occur in no string, so a tree using a, b and c has four
    // classes.
    if (used[b]) byte_class[b] = static_cast<uint8_t>(classes++);
  }
  // Strings hold no NUL, so the classes fit a byte.
  if (classes > 256) return false;
  const uint64_t entries = static_cast<uint64_t>(nodes.size()) * classes;
  if (entries > max_entries || entries > SIZE_MAX / sizeof(uint16_t)) return false;
  auto* next = static_cast<uint16_t*>(ZAQCalloc(allocator_, entries * sizeof(uint16_t)));
  auto* number = static_cast<int16_t*>(ZAQCalloc(allocator_, nodes.size() * sizeof(int16_t)));
  if (next == nullptr || number == nullptr) {
    ZAQFree(allocator_, next);
    ZAQFree(allocator_, number);
    return false;
  }
  // Children follow their parents in the order walked: the first child of node i is met
  // right after the children of the nodes before it.
  size_t child_state = 1;
  // Say the root has children a and b, and a has child c: the states are root 0, a 1, b 2, c 3.
  // With four classes, next[1] is 1, next[2] is 2, and c under a sets next[1 * 4 + 3] to 3.
  for (size_t i = 0; i < nodes.size(); ++i) {
    const StringTree::Node* node = nodes[i];
    number[i] = node->number;
    for (uint32_t k = 0; k < node->child_count; ++k) {
      next[i * classes + byte_class[node->children[k]->character]] =
          static_cast<uint16_t>(child_state++);
    }
  }
  // The members are set only after the last step that can fail, so an earlier return leaves the
  // table released and built() false.
  std::memcpy(byte_class_, byte_class, sizeof byte_class_);
  classes_ = classes;
  next_ = next;
  number_ = number;
  return true;
}

void SuffixTable::Release() {
  ZAQFree(allocator_, next_);
  ZAQFree(allocator_, number_);
  next_ = nullptr;
  number_ = nullptr;
  classes_ = 0;
}

void StringTree::Clear() {
  // The root and the entries point into the pool, so they must be dropped with the reset, and
  // nodes or texts handed out earlier are no longer valid.
  mpool_reset(pool_);
  root_ = nullptr;
  entries_ = nullptr;
  entry_count_ = 0;
  entry_capacity_ = 0;
  longest_ = 0;
}

}  // namespace filtration
