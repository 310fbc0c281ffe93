// The plug-ins of the library table as the engine meets them: loaded through the run-time
// loader from a library table, found by their interface ids, and their objects made and
// released in pairs through the caller's allocator.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/content/model/content_interpreter.h"
#include "engine/core/database/rule_database_writer.h"
#include "engine/core/database/sections.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq/errors.h"
#include "zaq/filtration.h"
#include "zaq/hostseek.h"
#include "zaq/imq.h"

namespace {

// A rule database file opened for reading, as the engine opens its base.
class Storage {
 public:
  Storage(const ZAQAllocator* allocator, const std::string& path)
      : storage_(fstorage_create(allocator)) {
    const uint32_t project = database::kRuleDatabaseProjectId;
    if (storage_ != nullptr &&
        fstorage_connect_shared(storage_, ZAQToUtf16(path).c_str(), &project) != 0) {
      fstorage_destroy(storage_);
      storage_ = nullptr;
    }
  }
  ~Storage() {
    if (storage_ != nullptr) fstorage_destroy(storage_);
  }
  fstorage* get() const { return storage_; }

 private:
  fstorage* storage_;
};

class PluginDoublesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    for (const auto& row : doubles::kPluginLibraryPaths) {
      settings.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
    }
    for (const auto& setting : doubles::kTestSettings) settings.named.push_back({setting.name, setting.value});
    context_.reset(host::MakeLoaderContext(allocator_.record(), settings));
    ASSERT_TRUE(context_);
    for (const auto& row : doubles::kPluginLibraryPaths) {
      ASSERT_TRUE(context_.Load(row.library_id)) << row.path;
    }
  }
  void TearDown() override {
    context_.reset();
    EXPECT_EQ(0u, allocator_.live());
  }

  template <typename T>
  T* Find(uint64_t id) {
    return FindInterfaceAs<T>(context_.get(), id);
  }

  // A rule database with only a configuration chunk, with or without the filtration
  // database the library writes; its path.
  std::string WriteBase(bool with_filtration) {
    database::RuleDatabaseSource source;
    source.chunks = {{"config", "OptionsDefault = {}\nRBLS = {}\n"}};
    if (with_filtration) source.filtration_context = context_.get();
    std::string error;
    EXPECT_EQ(0u, database::WriteRuleDatabase(dir_.File("base.fs"), source, &error)) << error;
    return dir_.File("base.fs");
  }

  TempDir dir_;
  LogCapture capture_{ZAQ_LOG_WARNING};
  TrackingAllocator allocator_;
  host::LoaderContextOwner context_;
};

TEST_F(PluginDoublesTest, EveryLibraryLoadsWithItsIdentityAndInterfaces) {
  const uint64_t ids[] = {kInterfaceIdFiltration, kInterfaceIdImq,      kInterfaceIdKwy,
                          kInterfaceIdHostSeek,   kInterfaceIdHostSeekAsyncFactory,
                          kInterfaceIdTxMorph};
  EXPECT_EQ(std::size(ids), context_->item_count);
  for (uint64_t id : ids) {
    SCOPED_TRACE(id);
    PluginInterface* found = FindInterface(context_.get(), id);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(context_.get(), found->GetLoaderContext());
    EXPECT_EQ(allocator_.record(), found->GetAllocator());
    EXPECT_STREQ("5.8.4.0", found->GetVersionText());
  }
  // Each module answers with the id of the row it was loaded for.
  ASSERT_EQ(std::size(doubles::kPluginLibraryPaths), context_->library_count);
  for (uint32_t i = 0; i < context_->library_count; ++i) {
    const LibraryRecord* record = context_->libraries[i];
    SCOPED_TRACE(record->library_id);
    LibraryTableEntry entry{};
    ASSERT_EQ(0, ResolveLoaderExports(record->module, &entry));
    EXPECT_EQ(record->library_id, entry.library_id);
    EXPECT_EQ(kLoaderVersionMajor, entry.major);
  }
  // Loading again makes no second object.
  ASSERT_TRUE(context_.Load(kLibraryIdHostSeek));
  EXPECT_EQ(std::size(ids), context_->item_count);
  EXPECT_TRUE(capture_.lines().empty());
}

// A rule database written with a filtration context carries an empty filtration database,
// which the library opens and checks against: no categories, no hits, no terms.
TEST_F(PluginDoublesTest, FiltrationChecksAgainstTheWritersEmptyDatabase) {
  auto* cf = Find<CFLibraryInterface>(kInterfaceIdFiltration);
  ASSERT_NE(nullptr, cf);
  Storage storage(allocator_.record(), WriteBase(true));
  ASSERT_NE(nullptr, storage.get());
  EXPECT_TRUE(cf->IsFilterDbStorage(storage.get()));
  content_filter* filter = cf->filter_open_fs(allocator_.record(), context_.get(), storage.get());
  ASSERT_NE(nullptr, filter);
  EXPECT_TRUE(allocator_.owns(filter));
  EXPECT_TRUE(cf->HasFilterOption4000(filter));
  EXPECT_EQ(nullptr, cf->GetRootCategory(filter));
  const cf_document subject{"Hi", 2, nullptr, 0};
  const cf_document body{"Bank error in your favor", 24, nullptr, 0};
  cf_check_result* result = cf->filter_check(filter, &subject, &body, nullptr, 0);
  ASSERT_NE(nullptr, result);
  EXPECT_EQ(0, result->status);
  EXPECT_EQ(0u, result->count);
  cf->FreeCheckResult(result);
  cf_matched_terms* terms = cf->GetMatchedTerms(CfFilterDbHead(CfFilterHead(filter)->database)->terms);
  ASSERT_NE(nullptr, terms);
  EXPECT_EQ(0u, terms->count);
  cf->FreeMatchedTerms(terms);
  EXPECT_EQ(0, cf->filter_close(filter));
}

// Without a filtration context the base has no filtration data: the library opens no filter.
TEST_F(PluginDoublesTest, FiltrationOpensNoFilterOverABaseWithoutItsData) {
  auto* cf = Find<CFLibraryInterface>(kInterfaceIdFiltration);
  ASSERT_NE(nullptr, cf);
  Storage storage(allocator_.record(), WriteBase(false));
  ASSERT_NE(nullptr, storage.get());
  EXPECT_FALSE(cf->IsFilterDbStorage(storage.get()));
  EXPECT_EQ(nullptr, cf->filter_open_fs(allocator_.record(), context_.get(), storage.get()));
}

TEST_F(PluginDoublesTest, PlainTextExtractorHandsItsTextToTheSink) {
  auto* cf = Find<CFLibraryInterface>(kInterfaceIdFiltration);
  ASSERT_NE(nullptr, cf);
  std::string seen;
  cf_text_extractor* x = cf->CreateExtractor(allocator_.record(), context_.get(), 0, 1,
                                             reinterpret_cast<uintptr_t>(&seen), nullptr);
  ASSERT_NE(nullptr, x);
  cf->SetExtractorOption(x, [](cf_text_extractor* e, const char* text, uint64_t length) {
    auto* out = reinterpret_cast<std::string*>(static_cast<uintptr_t>(CfExtractorHead(e)->user_value));
    EXPECT_EQ('\0', text[length]);
    out->append(text, length);
    return int16_t{0};
  });
  EXPECT_EQ(0, cf->RunExtractor(x, "one two|not this", 7));
  EXPECT_EQ("one two", seen);
  EXPECT_EQ(0, cf->RunAndDestroyExtractor(x, nullptr, 0));
  EXPECT_EQ(-22, cf->RunAndDestroyExtractor(nullptr, nullptr, 0));
}

// The engine's check of a message part through the library over an empty database: the text
// extracted, an empty result, an empty terms list, all released with the interpreter.
TEST_F(PluginDoublesTest, ContentInterpreterChecksAPartThroughTheLibrary) {
  auto* cf = Find<CFLibraryInterface>(kInterfaceIdFiltration);
  ASSERT_NE(nullptr, cf);
  Storage storage(allocator_.record(), WriteBase(true));
  ASSERT_NE(nullptr, storage.get());
  content_filter* filter = cf->filter_open_fs(allocator_.record(), context_.get(), storage.get());
  ASSERT_NE(nullptr, filter);
  {
    auto interpreter =
        std::make_unique<ContentInterpreter>(allocator_.record(), context_.get(), filter);
    const std::string message = "Subject: hello\nContent-Type: text/plain\n\nbody text\n";
    ASSERT_EQ(0, interpreter->put_data(reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), true));
    ContentEntity* root = interpreter->get_root_entity();
    ASSERT_NE(nullptr, root);
    ASSERT_EQ(0, interpreter->interpret_entity(root, kStepFilterCheck));
    uint64_t length = 0;
    const char* text = root->get_cf_body(&length);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ("body text\n", std::string(text, length));
    ASSERT_NE(nullptr, root->get_cf_result());
    EXPECT_EQ(0u, root->get_cf_result()->count);
    EXPECT_NE(nullptr, root->get_matched_terms());
    EXPECT_EQ(nullptr, root->get_matched_term_items());
    interpreter->finish_cf_results();
  }
  EXPECT_EQ(0, cf->filter_close(filter));
}

}  // namespace
