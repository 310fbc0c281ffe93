// The rule database's local message store through the loaded engine: opened, filled with
// messages under the host's identifiers, searched, emptied of one, limited, written back by
// the database's release and found again after a reload.
#include "engine/core/database/database.h"
#include "engine/localdb/local_db.h"
#include "engine_fixture.h"

namespace {

using namespace engine_test;

const char kRules[] = "function PreprocessDNS(ctx) end\nfunction Interpret(ctx) end\n";

struct Limits {
  uint64_t messages;
  uint64_t lifetime_us;
  int32_t threshold;
  bool operator==(const Limits&) const = default;
};

class EngineLocalBase : public EngineFixture {
 protected:
  __attribute__((no_sanitize("vptr"))) Limits StoreLimits() {
    zaq_engine::local_db::LocalDb* store = Store();
    return {store->GetMimesLimit(), store->GetLifetime(), store->GetMatchThreshold()};
  }
  // Reached through virtual operations only: the objects are the engine library's, whose
  // type information this program does not share.
  __attribute__((no_sanitize("vptr"))) zaq_engine::local_db::LocalDb* Store() {
    return static_cast<database::Database*>(cell_.object)->GetLocalDb();
  }
  __attribute__((no_sanitize("vptr"))) uint64_t Search(const std::string& message) {
    uint64_t id = 0;
    EXPECT_EQ(0u, Store()->SearchMimeData(reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size(), &id));
    return id;
  }
};

TEST_F(EngineLocalBase, MessagesAddedUnderTheirIdsAreFoundUntilRemovedAndSurviveAReload) {
  const std::string base = WriteBase(kRules);
  ASSERT_EQ(0u, Load(base));
  const std::u16string store = ZAQToUtf16((dir_ / "local.fs").string());
  ASSERT_EQ(0u, engine_->OpenLocalBase(&cell_, store.c_str()));
  const std::vector<std::pair<uint64_t, std::string>> messages = {
      {101, Slurp(fs::path(ZAQ_TEST_SAMPLES_DIR) / "spamassassin-sample-nonspam.eml")},
      {102, Slurp(fs::path(ZAQ_TEST_SAMPLES_DIR) / "own-meeting-notes.eml")},
      {103, Slurp(fs::path(ZAQ_TEST_SAMPLES_DIR) / "python-msg_02.eml")},
  };
  for (const auto& [id, message] : messages) {
    ASSERT_FALSE(message.empty());
    ASSERT_EQ(0u, engine_->LocalBaseAddMime(&cell_, message.data(),
                                            static_cast<uint32_t>(message.size()), id));
  }
  for (const auto& [id, message] : messages) EXPECT_EQ(id, Search(message));
  EXPECT_EQ(0u, engine_->LocalBaseRemoveMime(&cell_, 102));
  EXPECT_EQ(zaq_engine::local_db::kNoMime, Search(messages[1].second));
  EXPECT_EQ(101u, Search(messages[0].second));

  ASSERT_EQ(0u, engine_->LocalBaseSetLimits(&cell_, 100, 3600, 90));
  EXPECT_EQ((Limits{100, 3600ull * 1000000u, 90}), StoreLimits());
  EXPECT_EQ(1u, engine_->LocalBaseAddMime(&cell_, nullptr, 5, 104));
  EXPECT_EQ(1u, engine_->LocalBaseAddMime(&cell_, "x", 0, 104));

  // The release writes the store; a reload finds what is left.
  engine_->DataBaseFree(&cell_);
  ASSERT_EQ(nullptr, cell_.object);
  ASSERT_EQ(0u, Load(base));
  ASSERT_EQ(0u, engine_->OpenLocalBase(&cell_, store.c_str()));
  EXPECT_EQ(101u, Search(messages[0].second));
  EXPECT_EQ(103u, Search(messages[2].second));
  EXPECT_EQ(zaq_engine::local_db::kNoMime, Search(messages[1].second));
  // Opening again keeps the store usable.
  ASSERT_EQ(0u, engine_->OpenLocalBase(&cell_, store.c_str()));
  EXPECT_EQ(103u, Search(messages[2].second));
}

TEST_F(EngineLocalBase, HandlesWithoutADatabaseAreRefused) {
  ZAQDataBaseImpl empty{};
  for (ZAQDataBaseImpl* handle : {static_cast<ZAQDataBaseImpl*>(nullptr), &empty}) {
    EXPECT_EQ(1u, engine_->OpenLocalBase(handle, u"local.fs"));
    EXPECT_EQ(1u, engine_->LocalBaseAddMime(handle, "x", 1, 1));
    EXPECT_EQ(1u, engine_->LocalBaseRemoveMime(handle, 1));
    EXPECT_EQ(1u, engine_->LocalBaseSetLimits(handle, 1, 1, 1));
  }
}

}  // namespace
