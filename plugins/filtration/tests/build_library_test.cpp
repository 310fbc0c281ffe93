// The builds through the loaded deliverable: a database compiled into a storage of the
// caller's and into files, checked through the library's filter, and the texts of the error
// record.
#include <gtest/gtest.h>

#include <string>

#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "foundation/tests/temp_dir.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "zaq/filtration.h"

namespace {

constexpr const char* kNs = "http://zaq.example.org/cfx/1.0/";

std::string Doc(const std::string& inner) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CFDoc xmlns=\"") + kNs +
         "\">\n" + inner + "</CFDoc>\n";
}

// Reaches the filtration code only through the interface table of the loaded library, so these
// tests cover the exported functions and not the classes behind them.
class BuildLibraryTest : public ::testing::Test {
 protected:
  // Both libraries are registered by path but only the filtration one is loaded here. The context
  // is also passed to each build and filter open, so it must know the TxMorph library too.
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdFiltration, ZAQToUtf16(FILTRATION_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(allocator_.record(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdFiltration));
    cf_ = FindInterfaceAs<CFLibraryInterface>(context_.get(), kFiltrationInterfaceId);
    ASSERT_NE(nullptr, cf_);
  }

  // The names of the positive categories of a body.
  std::string Check(content_filter* f, const std::string& body) {
    const cf_document b{body.data(), body.size(), nullptr, 0};
    cf_check_result* r = cf_->filter_check(f, nullptr, &b, nullptr, 0);
    std::string out;
    if (r == nullptr) return "failed";
    for (uint64_t i = 0; i < r->count; ++i) {
      cf_category* c = cf_->GetCategoryById(f, r->items[i].category_id);
      out += std::string(out.empty() ? "" : " ") + cf_->GetCategoryName(c);
    }
    cf_->FreeCheckResult(r);
    return out;
  }

  // Declared before the context, which is made with its record: members are destroyed in reverse
  // order, so the allocator outlives the context.
  TrackingAllocator allocator_;
  host::LoaderContextOwner context_;
  CFLibraryInterface* cf_ = nullptr;
  TempDir dir_;
};

TEST_F(BuildLibraryTest, CompileIntoAStorageAndIntoFiles) {
  const std::string xml = Doc("<Category ID=\"Money\"><Terms lang=\"en\" strict=\"true\">"
                              "<Term text=\"free money\"/></Terms></Category>\n");
  const cf_source_buffer sources[] = {{xml.data(), xml.size(), 0, nullptr}};
  const cf_build_options options{0x10 | 0x20 | 0x40, 0.0};
  cf_compile_error record{};
  {
    const std::u16string path = dir_.Wide("storage.fs");
    const uint32_t project = 2;
    fstorage* storage = fstorage_create(allocator_.record());
    ASSERT_EQ(0, fstorage_connect(storage, path.c_str(), 770, 420, &project));
    ASSERT_EQ(0u, cf_->cfdata_compile(allocator_.record(), context_.get(), storage, &options,
                                      &record, sources, 1));
    EXPECT_TRUE(cf_->IsFilterDbStorage(storage));
    // Filters over the very storage object that was just compiled into, with no reopening in
    // between.
    content_filter* f = cf_->filter_open_fs(allocator_.record(), context_.get(), storage);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("Money", Check(f, "get free money now"));
    EXPECT_EQ("", Check(f, "nothing here"));
    // Closing the filter leaves the storage to the caller, who closes and then destroys it. The
    // filter goes first because it works over that storage.
    EXPECT_EQ(0, cf_->filter_close(f));
    EXPECT_EQ(0, fstorage_close(storage));
    fstorage_destroy(storage);
  }
  const std::u16string file = dir_.Wide("buffers.fs");
  ASSERT_EQ(0u, cf_->CompileToFile(allocator_.record(), context_.get(), file.c_str(), &options,
                                   &record, nullptr, sources, 1));
  const std::u16string source_path = dir_.Wide("source.xml");
  TempDir::Write(dir_.File("source.xml"), std::vector<uint8_t>(xml.begin(), xml.end()));
  const std::u16string merged = dir_.Wide("files.fs");
  // Kind 0 is XML and kind 1 a compiled database, here the file built just above. Both hold the
  // same category and term, and the merge must accept the duplicates and report Money once.
  const cf_source_file files[] = {{source_path.c_str(), 0, nullptr}, {file.c_str(), 1, nullptr}};
  ASSERT_EQ(0u, cf_->CompileFilesToFile(allocator_.record(), context_.get(), merged.c_str(),
                                        &options, &record, nullptr, files, 2));
  content_filter* f = cf_->filter_open(allocator_.record(), context_.get(), merged.c_str());
  ASSERT_NE(nullptr, f);
  EXPECT_EQ("Money", Check(f, "free money"));
  EXPECT_EQ(0, cf_->filter_close(f));

  // A failed build: the record and its text.
  const std::string bad = Doc("<Category ID=\"A\">\n<Category/></Category>\n");
  const cf_source_buffer bad_sources[] = {{bad.data(), bad.size(), 0, nullptr}};
  record = {};
  EXPECT_EQ(9u, cf_->CompileToFile(allocator_.record(), context_.get(), file.c_str(), &options,
                                   &record, nullptr, bad_sources, 1));
  char16_t text[128];
  EXPECT_EQ(u"Missing category id (line 4)",
            std::u16string(cf_->FormatCompileError(&record.message, text, 128, 0)));
  // Build codes and message details have separate texts: 9 is the code this build returned, while
  // -6 gives the message without its line. Detail 0 has no text and yields null.
  EXPECT_STREQ("Invalid data", cf_->GetErrorText(9));
  EXPECT_STREQ("Missing category id", cf_->GetCompileMessageText(-6));
  EXPECT_EQ(nullptr, cf_->GetCompileMessageText(0));
}

}  // namespace
