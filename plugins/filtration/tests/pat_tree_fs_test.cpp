#include "plugins/filtration/linguistic/pat_tree_fs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/tests/log_capture.h"
#include "foundation/tests/tracking_allocator.h"
#include "plugins/filtration/tests/storage_fixture.h"

namespace {

using filtration_test::Bytes;
using filtration_test::Reopen;
using filtration_test::StorageFixture;

constexpr uint32_t kSection = 0x15A0031;

struct TreeDeleter {
  void operator()(__pat_tree* tree) const { pat_tree_destroy(tree); }
};
using TreePtr = std::unique_ptr<__pat_tree, TreeDeleter>;

// A section holding the words as a tree created empty and grown saves them.
void StoreWords(fstorage* storage, uint32_t id, const std::vector<std::string>& words) {
  TreePtr tree(pat_tree_create(ZAQDefaultAllocator()));
  ASSERT_NE(nullptr, tree);
  for (const auto& w : words) ASSERT_NE(0u, pat_tree_append(tree.get(), w.c_str()));
  ASSERT_EQ(0, pat_tree_fs_save(tree.get(), storage, id));
}

class PatTreeFsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fixture_.reset();
    EXPECT_EQ(0u, allocator_.live());
  }
  TrackingAllocator allocator_;
  std::unique_ptr<StorageFixture> fixture_ = std::make_unique<StorageFixture>();
};

TEST_F(PatTreeFsTest, AMissingSectionIsCreatedEmpty) {
  fstorage* storage = fixture_->Create();
  ASSERT_NE(nullptr, storage);
  TreePtr tree(pat_tree_fs_open_ro(allocator_.record(), storage, kSection));
  ASSERT_NE(nullptr, tree);
  EXPECT_NE(nullptr, fstorage_get_section(storage, kSection));
  EXPECT_EQ(0u, pts_items_count(tree.get()));
  EXPECT_EQ(1u, pat_tree_append(tree.get(), "first"));
  EXPECT_STREQ("first", pts_find_id(tree.get(), 1));
}

TEST_F(PatTreeFsTest, StoredWordsComeFirstAndAppendedOnesFollow) {
  fstorage* storage = fixture_->Create();
  ASSERT_NE(nullptr, storage);
  StoreWords(storage, kSection, {"gamma", "alpha", "beta"});
  for (Reopen how : {Reopen::kReadWrite, Reopen::kMapped, Reopen::kMemory}) {
    SCOPED_TRACE(filtration_test::ReopenName(how));
    storage = fixture_->Reopen(how);
    ASSERT_NE(nullptr, storage);
    TreePtr tree(pat_tree_fs_open_ro(allocator_.record(), storage, kSection));
    ASSERT_NE(nullptr, tree);
    EXPECT_EQ(3u, pts_items_count(tree.get()));
    EXPECT_STREQ("gamma", pts_find_id(tree.get(), 1));
    EXPECT_STREQ("alpha", pts_find_id(tree.get(), 2));
    EXPECT_STREQ("beta", pts_find_id(tree.get(), 3));
    EXPECT_EQ(2u, pat_tree_lookup(tree.get(), "alpha"));
    EXPECT_EQ(4u, pat_tree_append(tree.get(), "delta"));
    EXPECT_EQ(2u, pat_tree_append(tree.get(), "alpha"));
    EXPECT_STREQ("delta", pts_find_id(tree.get(), 4));
    EXPECT_EQ(4u, pts_items_count(tree.get()));
    EXPECT_EQ(nullptr, pts_find_id(tree.get(), 0));
    EXPECT_EQ(nullptr, pts_find_id(tree.get(), 5));
  }
}

// A tree opened over a section and grown saves every word, so the ids stay valid for the
// next open; saving into the very section it reads from is safe.
TEST_F(PatTreeFsTest, AGrownTreeSavesAllItsWordsWithTheirIds) {
  fstorage* storage = fixture_->Create();
  ASSERT_NE(nullptr, storage);
  StoreWords(storage, kSection, {"one", "two", "three"});
  storage = fixture_->Reopen(Reopen::kReadWrite);
  ASSERT_NE(nullptr, storage);
  {
    TreePtr tree(pat_tree_fs_open_ro(allocator_.record(), storage, kSection));
    ASSERT_NE(nullptr, tree);
    ASSERT_EQ(4u, pat_tree_append(tree.get(), "four"));
    ASSERT_EQ(0, pat_tree_fs_save(tree.get(), storage, kSection));
    // The tree goes on working over the saved section.
    EXPECT_EQ(4u, pts_items_count(tree.get()));
    EXPECT_STREQ("two", pts_find_id(tree.get(), 2));
    EXPECT_STREQ("four", pts_find_id(tree.get(), 4));
    EXPECT_EQ(5u, pat_tree_append(tree.get(), "five"));
    ASSERT_EQ(0, pat_tree_fs_save(tree.get(), storage, kSection + 1));
  }
  storage = fixture_->Reopen(Reopen::kMapped);
  ASSERT_NE(nullptr, storage);
  TreePtr same(pat_tree_fs_open_ro(allocator_.record(), storage, kSection));
  TreePtr other(pat_tree_fs_open_ro(allocator_.record(), storage, kSection + 1));
  ASSERT_NE(nullptr, same);
  ASSERT_NE(nullptr, other);
  const char* words[] = {"one", "two", "three", "four", "five"};
  EXPECT_EQ(4u, pts_items_count(same.get()));
  EXPECT_EQ(5u, pts_items_count(other.get()));
  for (uint64_t id = 1; id <= 5; ++id) {
    if (id <= 4) {
      EXPECT_STREQ(words[id - 1], pts_find_id(same.get(), id));
    }
    EXPECT_STREQ(words[id - 1], pts_find_id(other.get(), id));
    EXPECT_EQ(id, pat_tree_lookup(other.get(), words[id - 1]));
  }
}

TEST_F(PatTreeFsTest, BadArgumentsAndUnwritableStorages) {
  LogCapture capture(ZAQ_LOG_ERROR);
  fstorage* storage = fixture_->Create();
  ASSERT_NE(nullptr, storage);
  EXPECT_EQ(nullptr, pat_tree_fs_open_ro(nullptr, storage, kSection));
  EXPECT_EQ(nullptr, pat_tree_fs_open_ro(allocator_.record(), nullptr, kSection));
  EXPECT_EQ(nullptr, pat_tree_fs_open_ro(allocator_.record(), storage, 0));
  TreePtr tree(pat_tree_create(allocator_.record()));
  ASSERT_NE(nullptr, tree);
  EXPECT_EQ(-1, pat_tree_fs_save(nullptr, storage, kSection));
  EXPECT_EQ(-1, pat_tree_fs_save(tree.get(), nullptr, kSection));
  EXPECT_EQ(-1, pat_tree_fs_save(tree.get(), storage, 0));
  EXPECT_EQ(0u, pts_items_count(nullptr));
  EXPECT_EQ(nullptr, pts_find_id(nullptr, 1));
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(u"pat_tree_fs_open_ro: invalid argument", lines.front().text);
  EXPECT_EQ(u"pts_find_id: invalid argument", lines.back().text);

  // A read-only storage without the section cannot make it.
  storage = fixture_->Reopen(Reopen::kMapped);
  ASSERT_NE(nullptr, storage);
  EXPECT_EQ(nullptr, pat_tree_fs_open_ro(allocator_.record(), storage, kSection));
  EXPECT_EQ(u"pat_tree_fs_open_ro: cannot get fstorage section", capture.lines().back().text);
  ASSERT_NE(0u, pat_tree_append(tree.get(), "word"));
  EXPECT_EQ(-1, pat_tree_fs_save(tree.get(), storage, kSection));
}

}  // namespace
