// The deliverable as the engine sees it: loaded through the loader, found by its interface id,
// every fixture made into its signatures through the shared interface class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>
#include <vector>
#include <string>

#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "image_makers.h"
#include "rendered_text.h"
#include "zaq/imq.h"

namespace {

const std::string kData = IMQ_TEST_DATA_DIR;

class ImqLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.log_level = ZAQ_LOG_FLOOD;
    settings.log_callback = ZAQLogGetCallback();
    settings.libraries.push_back({kLibraryIdImq, ZAQToUtf16(IMQ_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(allocator_.record(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdImq));
    imq_ = FindInterfaceAs<IMQLibraryInterface>(context_.get(), kInterfaceIdImq);
    ASSERT_NE(nullptr, imq_);
  }
  void TearDown() override {
    context_.reset(nullptr);
    EXPECT_EQ(0u, allocator_.live());
  }

  int CountLines(const std::u16string& text) {
    const auto lines = capture_.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const CapturedLine& l) { return l.text == text; }));
  }

  TrackingAllocator allocator_;
  LogCapture capture_{ZAQ_LOG_FLOOD};
  host::LoaderContextOwner context_{nullptr};
  IMQLibraryInterface* imq_ = nullptr;
};

TEST_F(ImqLibraryTest, RegistersOnceWithItsVersion) {
  EXPECT_EQ(1, CountLines(u"Internal variables inited"));
  ASSERT_TRUE(context_.Load(kLibraryIdImq));
  EXPECT_EQ(1u, context_->item_count);
  EXPECT_EQ(205020000u, context_->items[0]->interface_id);
  EXPECT_STREQ("5.8.4.0", imq_->GetVersionText());
  EXPECT_EQ(0, imq_->GetBuild());
  EXPECT_EQ(allocator_.record(), imq_->GetAllocator());
  int records = 0;
  for (uint32_t i = 0; i < context_->library_count; ++i) records += context_->libraries[i]->library_id == 2;
  EXPECT_EQ(1, records);
}

// Signature types and frames of each fixture through one session's work buffers.
TEST_F(ImqLibraryTest, FixturesGiveTheirSignatures) {
  struct Case {
    const char* file;
    uint32_t image_type;
    uint8_t broken;
    std::string type2_frames;
  } cases[] = {
      {"rocket.jpg", 1, 0, "0 "},
      {"hubble_deep_field.jpg", 1, 0, "0 "},
      {"truncated.jpg", 0, 1, ""},
      {"text.png", 2, 0, "0 "},
      {"page.png", 2, 0, "0 "},
      {"palette_color.png", 2, 0, "0 "},
      {"earth.gif", 3, 0, "0 "},
      {"earthris.gif", 3, 0, "0 "},
      // 14 x 25: below the size gate, so its first frame ends the frame loop.
      {"no_time_for_that_tiny.gif", 3, 0, "0 "},
  };
  IMQLibrary* library = imq_->CreateIMQLibrary(allocator_.record());
  IMQConfig* config = imq_->CreateIMQConfig(allocator_.record());
  ASSERT_NE(library, nullptr);
  ASSERT_NE(config, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto bytes = imq::testing::ReadFile(kData + "/" + c.file);
    int status = -7;
    IMQData* data = imq_->IMQDataCreate(allocator_.record(), bytes.data(), bytes.size(), library, config, &status);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(data->image_type, c.image_type);
    EXPECT_EQ(data->broken, c.broken);
    std::string frames;
    int raw = 0;
    for (uint32_t i = 0; i < data->count; ++i) {
      const IMQSignatureItem& item = data->signatures[i];
      // MD5 digests, and the shape signatures of the outline recognition.
      EXPECT_TRUE((item.type >= 1 && item.type <= 4) || (item.type >= 10 && item.type <= 13)) << item.type;
      if (item.type <= 4) {
        EXPECT_EQ(item.size, 16u);
      }
      if (item.type == 2) frames += std::to_string(item.frame) + " ";
      raw += item.type == 1 ? 1 : 0;
    }
    EXPECT_EQ(raw, 1);
    EXPECT_EQ(frames, c.type2_frames);
    imq_->IMQDataFree(allocator_.record(), data);
  }
  imq_->DestroyIMQConfig(allocator_.record(), config);
  imq_->DestroyIMQLibrary(allocator_.record(), library);
}

TEST_F(ImqLibraryTest, ConfigurationThroughTheInterface) {
  IMQConfig* config = imq_->CreateIMQConfig(allocator_.record());
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->field(kImqBigImageSize), 102400);
  uint8_t blob[176];
  EXPECT_EQ(imq_->ProcessIMQConfig(config, blob, 176, 1), 176u);
  EXPECT_EQ(imq_->ProcessIMQConfig(config, blob, 175, 0), UINT64_MAX);
  imq_->DestroyIMQConfig(allocator_.record(), config);
  imq_->DestroyIMQConfig(allocator_.record(), nullptr);
}

TEST_F(ImqLibraryTest, BaseOfAnEmptyStorageKeepsItsConfiguration) {
  fstorage* storage = fstorage_create(allocator_.record());
  ASSERT_NE(storage, nullptr);
  const std::string path = ::testing::TempDir() + "/imq_base_test.fs";
  std::remove(path.c_str());
  ASSERT_EQ(fstorage_connect(storage, ZAQToUtf16(path).c_str(), 0x302, 0644, nullptr), 0);
  IMQBase* base = imq_->CreateIMQBase(storage, allocator_.record(), 3);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->Load(0, 1), 0);
  IMQConfig config{};
  EXPECT_FALSE(base->HasConfig());
  EXPECT_EQ(base->GetConfig(&config), 0);
  EXPECT_EQ(config.field(kImqGifSkipAfter), 6000);
  IMQAbstractSection* section = reinterpret_cast<IMQAbstractSection*>(1);
  EXPECT_EQ(base->GetSection(0x5B0000, &section), kImqSectionNotFound);
  EXPECT_EQ(section, nullptr);
  config.field(kImqGifMaxFrames) = 2;
  EXPECT_EQ(base->SetConfig(&config), 0);
  EXPECT_TRUE(base->HasConfig());
  IMQConfig read{};
  EXPECT_EQ(base->GetConfig(&read), 0);
  EXPECT_EQ(read.field(kImqGifMaxFrames), 2);
  EXPECT_EQ(base->Refused(), kImqMissing);
  EXPECT_EQ(base->GetStorage(), storage);
  imq_->DestroyIMQBase(base);

  IMQBase* read_only = imq_->CreateIMQBase(storage, allocator_.record(), 1);
  EXPECT_EQ(read_only->SetConfig(&config), kImqNoWriteAccess);
  imq_->DestroyIMQBase(read_only);
  imq_->DestroyIMQBase(nullptr);
  fstorage_destroy(storage);
  std::remove(path.c_str());
}

std::string Hex(const IMQSignatureItem& item) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint64_t i = 0; i < item.size; ++i) {
    text += kDigits[item.data[i] >> 4];
    text += kDigits[item.data[i] & 15];
  }
  return text;
}

// From images to a searchable base the way the engine's compiler and its checks use it:
// signature texts into an MD5 compiler, an update storage, a target compiled with creation,
// then the target reopened read-only and searched.
TEST_F(ImqLibraryTest, Md5SignaturesFromTextToHit) {
  const std::string dir = ::testing::TempDir();
  const std::string update_path = dir + "/imq_road_update.fs", target_path = dir + "/imq_road_target.fs";
  std::remove(update_path.c_str());
  std::remove(target_path.c_str());
  auto signatures = [&](const char* file) {
    const auto bytes = imq::testing::ReadFile(kData + "/" + file);
    int status = 0;
    IMQData* data = imq_->IMQDataCreate(allocator_.record(), bytes.data(), bytes.size(), nullptr, nullptr, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::pair<IMQSignatureItem, std::vector<uint8_t>>> out;
    for (uint32_t i = 0; i < data->count; ++i) {
      const IMQSignatureItem& item = data->signatures[i];
      if (item.type > 4) continue;  // the MD5 digests only
      out.push_back({item, std::vector<uint8_t>(item.data, item.data + item.size)});
    }
    imq_->IMQDataFree(allocator_.record(), data);
    for (auto& [item, bytes_copy] : out) item.data = bytes_copy.data();
    return out;
  };
  auto known = signatures("rocket.jpg");
  auto more = signatures("earth.gif");
  known.insert(known.end(), more.begin(), more.end());
  for (auto& [item, bytes_copy] : known) item.data = bytes_copy.data();
  ASSERT_GE(known.size(), 6u);

  IMQCompiler* compiler = imq_->CreateIMQMD5Compiler(allocator_.record(), ImqSectionForType(1));
  ASSERT_NE(compiler, nullptr);
  for (const auto& [item, bytes_copy] : known) {
    ASSERT_EQ(ImqSectionForType(item.type), kImqSectionMd5);
    EXPECT_EQ(compiler->InsertInformation(Hex(item).c_str()), 0);
  }
  fstorage* update = fstorage_create(allocator_.record());
  ASSERT_EQ(fstorage_connect(update, ZAQToUtf16(update_path).c_str(), 770, 0644, nullptr), 0);
  EXPECT_EQ(compiler->SaveToStorage(update), 0);
  imq_->DestroyIMQCompiler(compiler);

  fstorage* target = fstorage_create(allocator_.record());
  ASSERT_EQ(fstorage_connect(target, ZAQToUtf16(target_path).c_str(), 770, 0644, nullptr), 0);
  IMQBase* target_base = imq_->CreateIMQBase(target, allocator_.record(), 3);
  IMQBase* update_base = imq_->CreateIMQBase(update, allocator_.record(), 3);
  ASSERT_EQ(target_base->Load(1, 1), 0);
  ASSERT_EQ(update_base->Load(0, 1), 0);
  IMQBase* updates[] = {update_base};
  EXPECT_EQ(target_base->CompileUpdates(updates, 1, 0), 0);
  imq_->DestroyIMQBase(update_base);
  imq_->DestroyIMQBase(target_base);
  fstorage_close(update);
  fstorage_destroy(update);
  EXPECT_EQ(fstorage_close(target), 0);
  fstorage_destroy(target);

  fstorage* reopened = fstorage_create(allocator_.record());
  ASSERT_EQ(fstorage_connect_with_mode(reopened, ZAQToUtf16(target_path).c_str(), 0, 1, nullptr), 0);
  IMQBase* base = imq_->CreateIMQBase(reopened, allocator_.record(), 1);
  ASSERT_EQ(base->Load(0, 1), 0);
  auto found = [&](const IMQSignatureItem& item) {
    IMQAbstractSection* section = nullptr;
    if (base->GetSection(ImqSectionForType(item.type), &section) != 0) return false;
    bool hit = false;
    EXPECT_EQ(section->Search(&item, &hit, nullptr, true), 0);
    return hit;
  };
  for (const auto& [item, bytes_copy] : known) EXPECT_TRUE(found(item)) << item.type << " " << Hex(item);
  for (auto& [item, bytes_copy] : signatures("page.png")) {
    item.data = bytes_copy.data();
    EXPECT_FALSE(found(item)) << item.type;
  }
  imq_->DestroyIMQBase(base);
  fstorage_destroy(reopened);
  std::remove(update_path.c_str());
  std::remove(target_path.c_str());
}

TEST_F(ImqLibraryTest, OperationsOfLaterSectionsSayTheyAreNotAvailable) {
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(imq_->IMQSignature2TXT(allocator_.record(), nullptr, &text), kImqUnavailable);
  EXPECT_EQ(text, nullptr);
  EXPECT_GE(CountLines(u"IMQSignature2TXT: the operation is not available in this image library"), 1);
}

}  // namespace

namespace {

// Rows of rendered DejaVu words (one outline per letter), and the square that the tracing
// drops as the last character outline.
imq::testing::Canvas RenderedPage(const std::vector<std::vector<const char*>>& rows) {
  imq::testing::Canvas canvas(420, 60 + int(rows.size()) * 50, 255);
  imq::testing::Font font;
  for (size_t r = 0; r < rows.size(); ++r) {
    int x = 12;
    for (const char* word : rows[r]) {
      imq::testing::DrawWord(canvas, font, word, 24, &x, 40 + int(r) * 50);
      x += 16;
    }
  }
  canvas.Rect(12, canvas.height - 12, 6, 6, 0);
  return canvas;
}

std::vector<uint8_t> Png(const imq::testing::Canvas& c) {
  return imq::testing::MakePngGray(uint32_t(c.width), uint32_t(c.height),
                                   [&](uint32_t x, uint32_t y) { return c.pixels[y * uint32_t(c.width) + x]; });
}

TEST_F(ImqLibraryTest, ShapeSignaturesAndExtendedTermsOfARenderedPage) {
  const auto png = Png(RenderedPage({{"sun", "turn", "mix"}, {"fun", "cut", "silk"}, {"wax", "runt", "cruz"}}));
  int status = -7;
  IMQData* data = imq_->IMQDataCreate(allocator_.record(), png.data(), png.size(), nullptr, nullptr, &status);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(status, 0);
  std::map<uint32_t, int> types;
  std::string s10;
  for (uint32_t i = 0; i < data->count; ++i) {
    const IMQSignatureItem& item = data->signatures[i];
    ++types[item.type];
    if (item.type == 10) s10.assign(reinterpret_cast<char*>(item.data), item.size);
  }
  EXPECT_EQ(types[10], 1);
  EXPECT_EQ(types[11], 1);
  EXPECT_EQ(types[12], 1);
  EXPECT_EQ(types[13], 1);
  EXPECT_EQ(s10, "aa10343334344");
  EXPECT_EQ(data->text_frames, 1);
  EXPECT_EQ(std::make_tuple(data->total_lines, data->total_groups, data->total_outlines), std::make_tuple(3, 9, 31));
  imq_->IMQDataFree(allocator_.record(), data);

  // Slot 16: the caller frees every text and value list, each frame's terms, then the list.
  void* out = nullptr;
  uint64_t count = 0;
  EXPECT_EQ(imq_->GetExtendedIMQSignatureFromFile(allocator_.record(), png.data(), png.size(), &out, &count), 0u);
  ASSERT_EQ(count, 1u);
  auto* frames = static_cast<IMQExtendedFrame*>(out);
  EXPECT_GT(frames[0].term_count, 31u);
  for (uint64_t f = 0; f < count; ++f) {
    for (uint64_t t = 0; t < frames[f].term_count; ++t) {
      EXPECT_EQ(frames[f].terms[t].text[0], '[');
      allocator_.record()->free(allocator_.record()->ctx, frames[f].terms[t].text);
      allocator_.record()->free(allocator_.record()->ctx, frames[f].terms[t].values);
    }
    allocator_.record()->free(allocator_.record()->ctx, frames[f].terms);
  }
  allocator_.record()->free(allocator_.record()->ctx, frames);
  const std::vector<uint8_t> junk(100, 'j');
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(imq_->GetExtendedIMQSignatureFromFile(allocator_.record(), junk.data(), junk.size(), &out, &count), 2u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count, 0u);
}

}  // namespace
