// The deliverable as its callers see it: loaded through the loader from a library table that
// names the code-page library too, found by its interface id, called through the shared
// interface class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/module.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "foundation/tests/temp_dir.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "plugins/filtration/signatures/sample_texts.h"
#include "zaq/filtration.h"
#include "zaq/txmorph.h"

namespace {

class FiltrationLibraryTest : public ::testing::Test {
 protected:
  LoaderContext* MakeContext(int32_t txmorph_major = kLoaderVersionMajor) {
    host::LoaderContextSettings settings;
    settings.log_level = ZAQ_LOG_FLOOD;
    settings.log_callback = ZAQLogGetCallback();  // the capture's sink
    settings.libraries.push_back({kLibraryIdFiltration, ZAQToUtf16(FILTRATION_LIBRARY_PATH)});
    host::LibraryRow txmorph{kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)};
    txmorph.major = txmorph_major;
    settings.libraries.push_back(txmorph);
    LoaderContext* context = host::MakeLoaderContext(allocator_.record(), settings);
    EXPECT_NE(nullptr, context);
    return context;
  }

  int CountLines(const std::u16string& text) {
    const auto lines = capture_.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const CapturedLine& l) { return l.text == text; }));
  }

  static bool HasRecord(const LoaderContext* context, int32_t id) {
    for (uint32_t i = 0; i < context->library_count; ++i) {
      if (context->libraries[i]->library_id == id) return true;
    }
    return false;
  }

  TrackingAllocator allocator_;
  LogCapture capture_{ZAQ_LOG_FLOOD};
};

TEST_F(FiltrationLibraryTest, LoadsTheCodePageLibraryThenRegistersItsInterface) {
  {
    host::LoaderContextOwner context{MakeContext()};
    ASSERT_TRUE(context.Load(kLibraryIdFiltration));
    // The code-page library's interface comes first: it is loaded before registration.
    ASSERT_EQ(2u, context->item_count);
    EXPECT_EQ(kInterfaceIdTxMorph, context->items[0]->interface_id);
    EXPECT_EQ(105020000u, context->items[1]->interface_id);
    EXPECT_TRUE(HasRecord(context.get(), kLibraryIdFiltration));
    EXPECT_TRUE(HasRecord(context.get(), kLibraryIdTxMorph));
    EXPECT_EQ(2, CountLines(u"Internal variables inited"));

    auto* cf = FindInterfaceAs<CFLibraryInterface>(context.get(), kFiltrationInterfaceId);
    ASSERT_NE(nullptr, cf);
    EXPECT_EQ(allocator_.record(), cf->GetAllocator());
    EXPECT_EQ(context.get(), cf->GetLoaderContext());
    EXPECT_EQ(5, cf->GetMajor());
    EXPECT_EQ(8, cf->GetMinor());
    EXPECT_EQ(4, cf->GetCrFix());
    EXPECT_EQ(0, cf->GetBuild());
    EXPECT_STREQ("5.8.4.0", cf->GetVersionText());

    // A second InitLibrary into the same context makes nothing.
    ASSERT_TRUE(context.Load(kLibraryIdFiltration));
    EXPECT_EQ(2u, context->item_count);
    EXPECT_EQ(cf, FindInterfaceAs<CFLibraryInterface>(context.get(), kFiltrationInterfaceId));
    EXPECT_EQ(2, CountLines(u"Interface already created"));  // both libraries say so
  }
  EXPECT_EQ(0u, allocator_.live());
}

TEST_F(FiltrationLibraryTest, IdentityExports) {
  host::LoaderContextOwner context{MakeContext()};
  ASSERT_TRUE(context.Load(kLibraryIdFiltration));
  LibraryRecord* record = nullptr;
  for (uint32_t i = 0; i < context->library_count; ++i) {
    if (context->libraries[i]->library_id == kLibraryIdFiltration) record = context->libraries[i];
  }
  ASSERT_NE(nullptr, record);
  LibraryTableEntry entry{};
  ASSERT_EQ(0, ResolveLoaderExports(record->module, &entry));
  EXPECT_EQ(1, entry.library_id);
  EXPECT_EQ(5, entry.major);
  EXPECT_EQ(8, entry.minor);
  EXPECT_EQ(4, entry.crfix);
}

TEST_F(FiltrationLibraryTest, CodePageRowWithAnotherVersionFailsBeforeRegistration) {
  host::LoaderContextOwner context{MakeContext(kLoaderVersionMajor + 1)};
  EXPECT_FALSE(context.Load(kLibraryIdFiltration));
  EXPECT_EQ(nullptr, FindInterface(context.get(), kFiltrationInterfaceId));
  EXPECT_EQ(nullptr, FindInterface(context.get(), kInterfaceIdTxMorph));
  EXPECT_EQ(1, CountLines(u"Ubllist description doesn't corresponds to dll: 8,5,8,4\n"));
}

TEST_F(FiltrationLibraryTest, TableWithoutTheCodePageLibraryFails) {
  host::LoaderContextSettings settings;
  settings.log_callback = ZAQLogGetCallback();
  settings.libraries.push_back({kLibraryIdFiltration, ZAQToUtf16(FILTRATION_LIBRARY_PATH)});
  settings.libraries.push_back({kLibraryIdTxMorph, u""});
  host::LoaderContextOwner context{host::MakeLoaderContext(allocator_.record(), settings)};
  ASSERT_TRUE(context);
  // A row without a path.
  context->table[kLibraryIdTxMorph].path = nullptr;
  EXPECT_FALSE(context.Load(kLibraryIdFiltration));
  EXPECT_EQ(nullptr, FindInterface(context.get(), kFiltrationInterfaceId));
  EXPECT_EQ(1, CountLines(u"Not specified path to Library with ID = 8\n"));
}

TEST_F(FiltrationLibraryTest, InitLibraryRefusesAMissingTableOrContext) {
  host::LoaderContextOwner context{MakeContext()};
  ASSERT_TRUE(context.Load(kLibraryIdFiltration));
  void* module = nullptr;
  for (uint32_t i = 0; i < context->library_count; ++i) {
    if (context->libraries[i]->library_id == kLibraryIdFiltration) {
      module = context->libraries[i]->module;
    }
  }
  auto init = reinterpret_cast<ZAQInitLibraryFn>(ZAQGetModuleSymbol(module, "InitLibrary"));
  ASSERT_NE(nullptr, init);
  EXPECT_FALSE(init(nullptr, allocator_.record(), context->table, context->table_rows));
  LoaderContext empty{};
  EXPECT_FALSE(init(&empty, allocator_.record(), context->table, context->table_rows));
  host::LoaderContextOwner fresh{MakeContext()};
  EXPECT_FALSE(init(fresh.get(), allocator_.record(), nullptr, 0));
  EXPECT_EQ(1, CountLines(u"No information about plugins location specified"));
  EXPECT_EQ(nullptr, FindInterface(fresh.get(), kFiltrationInterfaceId));
}

// Every allocation of the load failing in turn: a failed load leaves no interface behind and
// every block is released with the context.
TEST_F(FiltrationLibraryTest, NoMemoryDuringTheLoad) {
  bool loaded_once = false;
  for (int n = 0; n < 16; ++n) {
    SCOPED_TRACE(n);
    {
      host::LoaderContextOwner context{MakeContext()};
      ASSERT_TRUE(context);
      allocator_.FailAfter(n);
      const bool loaded = context.Load(kLibraryIdFiltration);
      allocator_.FailAfter(-1);
      auto* cf = FindInterfaceAs<CFLibraryInterface>(context.get(), kFiltrationInterfaceId);
      EXPECT_EQ(loaded, cf != nullptr);
      if (loaded) {
        loaded_once = true;
        EXPECT_EQ(1033u, cf->LanguageToLCID("en"));
      }
    }
    EXPECT_EQ(0u, allocator_.live());
  }
  EXPECT_TRUE(loaded_once);
}

TEST_F(FiltrationLibraryTest, LanguageCodesMatchExactly) {
  host::LoaderContextOwner context{MakeContext()};
  ASSERT_TRUE(context.Load(kLibraryIdFiltration));
  auto* cf = FindInterfaceAs<CFLibraryInterface>(context.get(), kFiltrationInterfaceId);
  ASSERT_NE(nullptr, cf);
  const struct {
    const char* code;
    uint32_t lcid;
  } cases[] = {{"ru", 1049}, {"en", 1033}, {"de", 1031}, {"fr", 1036}, {"es", 1034},
               {"EN", 0},    {"eng", 0},   {"", 0},      {"e", 0},     {"it", 0},
               {nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code != nullptr ? c.code : "(null)");
    EXPECT_EQ(c.lcid, cf->LanguageToLCID(c.code));
  }
}

// The operations that later parts of the library fill answer as an empty library does.
// An extractor lives in the caller's allocator and gives every block back when destroyed.
TEST_F(FiltrationLibraryTest, ExtractorsLiveInTheCallersAllocator) {
  {
    host::LoaderContextOwner context{MakeContext()};
    ASSERT_TRUE(context.Load(kLibraryIdFiltration));
    auto* cf = FindInterfaceAs<CFLibraryInterface>(context.get(), kFiltrationInterfaceId);
    ASSERT_NE(nullptr, cf);
    TrackingAllocator mine;
    cf_text_extractor* e = cf->CreateExtractor(mine.record(), context.get(), 0x2A0000, 0, 0,
                                               nullptr);
    ASSERT_NE(nullptr, e);
    EXPECT_GT(mine.live(), 0u);
    const char text[] = "{\\rtf1 see http://example.org/x}";
    EXPECT_EQ(0, cf->RunExtractor(e, text, sizeof(text) - 1));
    EXPECT_EQ(8u, cf->GetExtractorKind(e));
    EXPECT_EQ(0, cf->RunAndDestroyExtractor(e, nullptr, 0));
    EXPECT_EQ(0u, mine.live());
  }
  EXPECT_EQ(0u, allocator_.live());
}

TEST_F(FiltrationLibraryTest, OtherOperationsAnswerAsAnEmptyLibrary) {
  host::LoaderContextOwner context{MakeContext()};
  ASSERT_TRUE(context.Load(kLibraryIdFiltration));
  auto* cf = FindInterfaceAs<CFLibraryInterface>(context.get(), kFiltrationInterfaceId);
  ASSERT_NE(nullptr, cf);
  EXPECT_EQ(nullptr, cf->filter_open_fs(allocator_.record(), context.get(), nullptr));
  EXPECT_FALSE(cf->HasFilterOption4000(nullptr));
  EXPECT_FALSE(cf->IsFilterDbStorage(nullptr));
  EXPECT_EQ(nullptr, cf->filter_check(nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(0, cf->filter_close(nullptr));
  cf->FreeCheckResult(nullptr);
  EXPECT_EQ(2u, cf->cfdata_compile(allocator_.record(), context.get(), nullptr, nullptr, nullptr,
                                   nullptr, 0));
  EXPECT_EQ(-22, cf->RunAndDestroyExtractor(nullptr, nullptr, 0));
  EXPECT_EQ(nullptr, cf->GetMatchedTerms(nullptr));
  cf->FreeMatchedTerms(nullptr);
  cf->FreeSignatureHits(nullptr);
  EXPECT_EQ(-1, cf->GetCategoryFlag(nullptr));
  EXPECT_EQ(0, cf->GetCategoryId(nullptr));
  EXPECT_EQ(-22, cf->AddTerm(nullptr, nullptr, "term"));
  char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(buffer, cf->FormatCompileError(nullptr, buffer, 4, 1));
  EXPECT_EQ(u'\0', buffer[0]);
  // The lemmatised text: allocated through the caller's allocator, "" at least.
  char* text = reinterpret_cast<char*>(1);
  uint64_t length = 99;
  EXPECT_EQ(1, cf->LemmatizeText(allocator_.record(), context.get(), nullptr, &text, &length,
                                 false, false, false, 1033, 0));
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("", text);
  EXPECT_EQ(0u, length);
  ZAQFree(allocator_.record(), text);
  EXPECT_EQ(0, cf->LemmatizeText(allocator_.record(), context.get(), "Hello, world!", &text,
                                 &length, false, true, true, 1049, 0));
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("hello world !", text);
  EXPECT_EQ(13u, length);
  ZAQFree(allocator_.record(), text);
}

// Hit lists copied and freed through the caller's allocator; sample texts by key.
TEST_F(FiltrationLibraryTest, SignatureHitsAndSampleTexts) {
  host::LoaderContextOwner context{MakeContext()};
  ASSERT_TRUE(context.Load(kLibraryIdFiltration));
  auto* cf = FindInterfaceAs<CFLibraryInterface>(context.get(), kFiltrationInterfaceId);
  ASSERT_NE(nullptr, cf);
  TrackingAllocator mine;
  const uint8_t id[16] = {1, 2, 3};
  cf_signature_hit items[5] = {{3, 0.5, 7, id}, {9, 0.75, 2, id}};
  cf_signature_hits hits{5, 2, items, mine.record()};
  cf_signature_hits* copy = cf->CopySignatureHits(&hits);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(2u, copy->capacity);
  ASSERT_EQ(2u, copy->count);
  EXPECT_EQ(9u, copy->items[1].category_id);
  EXPECT_DOUBLE_EQ(0.75, copy->items[1].similarity);
  EXPECT_EQ(id, copy->items[0].sample_id);
  EXPECT_EQ(2u, mine.live());
  cf->FreeSignatureHits(copy);
  EXPECT_EQ(0u, mine.live());
  EXPECT_EQ(nullptr, cf->CopySignatureHits(nullptr));

  // Keys 7 and 23 share bucket 7.
  cf_sample_text_entry twenty_three{23, "twenty-three", 12, false, nullptr};
  cf_sample_text_entry seven{7, "seven", 5, false, &twenty_three};
  cf_sample_store store{};
  store.buckets[7] = &seven;
  store.count = 2;
  const char* text = nullptr;
  EXPECT_EQ(0, cf->LookupById(&store, 7, &text));
  EXPECT_STREQ("seven", text);
  EXPECT_EQ(0, cf->LookupById(&store, 23, &text));
  EXPECT_STREQ("twenty-three", text);
  EXPECT_EQ(2, cf->LookupById(&store, 8, &text));
  EXPECT_EQ(1, cf->LookupById(nullptr, 7, &text));
  EXPECT_EQ(1, cf->LookupById(&store, 7, nullptr));
  cf_sample_store empty{};
  EXPECT_EQ(2, cf->LookupById(&empty, 7, &text));
}


// A database built through the operations the cloud update service uses, in a storage this
// test's copy of the foundation makes, then checked through the filter operations over a
// storage made the same way: the handles cross from one library's code to the other's.
TEST_F(FiltrationLibraryTest, ADatabaseBuiltAndCheckedThroughTheOperations) {
  host::LoaderContextOwner context{MakeContext()};
  ASSERT_TRUE(context.Load(kLibraryIdFiltration));
  auto* cf = FindInterfaceAs<CFLibraryInterface>(context.get(), kFiltrationInterfaceId);
  ASSERT_NE(nullptr, cf);
  TempDir dir;
  const std::u16string path = dir.Wide("cloud.fs");
  const uint32_t project = 2;
  {
    fstorage* storage = fstorage_create(allocator_.record());
    ASSERT_EQ(0, fstorage_connect(storage, path.c_str(), 770, 420, &project));
    cf_filterdb_options options;
    cf->GetDefaultFilterDbOptions(&options);
    options.linguistic.flags |= 0x4000;
    filterdb* db = cf->filterdb_create(allocator_.record(), context.get(), &options, storage);
    ASSERT_NE(nullptr, db);
    const cf_filterdb_head* head = CfFilterDbHead(db);
    cf_category_attrs attrs;
    cf->GetDefaultCategoryAttrs(&attrs);
    attrs.name = "Spam";
    cf_category* spam = cf->AddTopCategory(head->catalogue, &attrs);
    ASSERT_NE(nullptr, spam);
    attrs.name = "Money";
    cf_category* money = cf->AddChildCategory(spam, &attrs);
    ASSERT_NE(nullptr, money);
    EXPECT_EQ(0, cf->SetCategoryText(money, "Spam/Money"));
    const uint16_t id = cf->GetCategoryId(money);
    const cf_term_attributes bank{id, 0x0F30, 1033, 0, 50};
    const cf_term_attributes favor{id, 0x0F30, 1033, 0, 30};
    EXPECT_EQ(0, cf->AddTerm(head->terms, &bank, "bank error"));
    EXPECT_EQ(0, cf->AddTerm(head->terms, &favor, "your favor"));
    EXPECT_EQ(0, cf->filterdb_save(db, 1));
    EXPECT_EQ(0, cf->filterdb_close(db));
    EXPECT_EQ(0, fstorage_close(storage));
    fstorage_destroy(storage);
  }
  fstorage* storage = fstorage_create(allocator_.record());
  ASSERT_EQ(0, fstorage_connect_shared(storage, path.c_str(), &project));
  EXPECT_TRUE(cf->IsFilterDbStorage(storage));
  content_filter* f = cf->filter_open_fs(allocator_.record(), context.get(), storage);
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(cf->HasFilterOption4000(f));
  EXPECT_STREQ("Spam", cf->GetCategoryName(cf->GetRootCategory(f)));
  const char* text = "Bank error in your favor.  Collect $200.";
  const cf_document body{text, std::strlen(text), nullptr, 0};
  cf_check_result* r = cf->filter_check(f, nullptr, &body, nullptr, 0);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, r->status);
  ASSERT_EQ(2u, r->count);
  EXPECT_EQ(3, r->items[1].reason);
  EXPECT_EQ(85, r->items[1].rate);
  EXPECT_DOUBLE_EQ(120.0, r->items[1].score);
  EXPECT_STREQ("Money", cf->GetCategoryName(cf->GetCategoryById(f, r->items[1].category_id)));
  // What the engine reads after the check: the work list, the matched terms.
  const cf_content_filter_head* head = CfFilterHead(f);
  cf_matched_terms* matched = cf->GetMatchedTerms(CfFilterDbHead(head->database)->terms);
  ASSERT_NE(nullptr, matched);
  cf->SortMatchedTerms(matched);
  ASSERT_EQ(2u, matched->count);
  EXPECT_STREQ("bank error", matched->items[0].text);
  cf->FreeMatchedTerms(matched);
  cf_check_result message{};
  message.allocator = allocator_.record();
  EXPECT_EQ(0, cf->MergeCheckResult(head->work_list, &message, 0));
  EXPECT_EQ(2u, message.count);
  cf->SortCategoryHits(f, &message);
  EXPECT_EQ(f, message.items[0].stamp);
  EXPECT_STREQ("Spam", cf->GetCategoryName(cf->GetCategoryById(f, message.items[0].category_id)));
  ZAQFree(allocator_.record(), message.items);
  const cf_category_weight weight{r->items[1].category_id, 0.96};
  EXPECT_EQ(1, cf->CheckCategoryWeight(f, &weight));
  cf->FreeCheckResult(r);
  EXPECT_EQ(0, cf->filter_close(f));

  // The engine's sessions open their filters over clones of the base's storage.
  fstorage* clone = fstorage_clone(storage);
  ASSERT_NE(nullptr, clone);
  EXPECT_TRUE(cf->IsFilterDbStorage(clone));
  content_filter* g = cf->filter_open_fs(allocator_.record(), context.get(), clone);
  ASSERT_NE(nullptr, g);
  cf_check_result* again = cf->filter_check(g, nullptr, &body, nullptr, 0);
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(2u, again->count);
  cf->FreeCheckResult(again);
  EXPECT_EQ(0, cf->filter_close(g));
  fstorage_destroy(clone);
  fstorage_destroy(storage);
}

}  // namespace
