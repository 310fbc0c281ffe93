// The deliverable as the engine sees it: loaded through the loader, found by its interface id,
// every fixture made into its signatures through the shared interface class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// Drives a dynamically loaded image signature library through its interface object and checks what
// it returns, logs and leaves allocated. The longer tests share one route: an image becomes
// signatures, these become text for a compiler, the compiler saves into an update storage, the
// update is compiled into a new base, and that base is reopened and searched. Smaller tests cover
// conversion, comparison, configuration and refused input. All memory goes through the fixture's
// tracking allocator, so whatever a call hands out must be given back before the test ends. Bases
// are destroyed before the storage they were created on.
const std::string kData = IMQ_TEST_DATA_DIR;

// Gives each test a freshly loaded library, its own allocator and its own log capture, so
// allocation and line counts start anew. The context is released in TearDown and not left to the
// member destructors, because the leak check has to come after the library has gone.
class ImqLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture is a member and so already exists when the callback is fetched here. Messages
    // written during loading are therefore counted too, which RegistersOnceWithItsVersion depends
    // on.
    host::LoaderContextSettings settings;
    settings.log_level = ZAQ_LOG_FLOOD;
    settings.log_callback = ZAQLogGetCallback();
    settings.libraries.push_back({kLibraryIdImq, ZAQToUtf16(IMQ_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(allocator_.record(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdImq));
    // The interface can be looked up only after Load has succeeded. The fatal assertions keep a
    // test body from running with a null imq_.
    imq_ = FindInterfaceAs<IMQLibraryInterface>(context_.get(), kInterfaceIdImq);
    ASSERT_NE(nullptr, imq_);
  }
  void TearDown() override {
    context_.reset(nullptr);
    // A test that forgets to free a signature list, a text or a search result fails here, even
    // when all its own expectations held.
    EXPECT_EQ(0u, allocator_.live());
  }

  // Counts exact matches of the whole text, so a message with a number in it has to be spelled out
  // in full by the caller. It works on a copy of the lines taken at the moment of the call.
  int CountLines(const std::u16string& text) {
    const auto lines = capture_.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const CapturedLine& l) { return l.text == text; }));
  }

  // The update storage (closed here) compiled into a new base file, which is then reopened
  // read-only.
  fstorage* CompileIntoNewBase(fstorage* update, const std::string& target_path, int keep_samples) {
    const ZAQAllocator* a = allocator_.record();
    fstorage* target = fstorage_create(a);
    EXPECT_EQ(fstorage_connect(target, ZAQToUtf16(target_path).c_str(), 770, 0644, nullptr), 0);
    IMQBase* target_base = imq_->CreateIMQBase(target, a, 3);
    IMQBase* update_base = imq_->CreateIMQBase(update, a, 3);
    EXPECT_EQ(target_base->Load(1, 1), 0);
    EXPECT_EQ(update_base->Load(0, 1), 0);
    // The compile call takes an array of bases and its length; here it is one update. Both bases
    // have to be loaded first.
    IMQBase* updates[] = {update_base};
    EXPECT_EQ(target_base->CompileUpdates(updates, 1, keep_samples), 0);
    // The bases go before their storages are closed, since each was created on top of one. The
    // target is then closed before the same path is opened again, so the second connection reads
    // what was written and not the state of the first one.
    imq_->DestroyIMQBase(update_base);
    imq_->DestroyIMQBase(target_base);
    fstorage_close(update);
    fstorage_destroy(update);
    EXPECT_EQ(fstorage_close(target), 0);
    fstorage_destroy(target);
    fstorage* reopened = fstorage_create(a);
    EXPECT_EQ(fstorage_connect_with_mode(reopened, ZAQToUtf16(target_path).c_str(), 0, 1, nullptr), 0);
    return reopened;
  }

  TrackingAllocator allocator_;
  LogCapture capture_{ZAQ_LOG_FLOOD};
  host::LoaderContextOwner context_{nullptr};
  IMQLibraryInterface* imq_ = nullptr;
};

TEST_F(ImqLibraryTest, RegistersOnceWithItsVersion) {
  EXPECT_EQ(1, CountLines(u"Internal variables inited"));
  // The library is already loaded by SetUp. A second request must succeed without adding another
  // interface item or another library record, which the counts below check.
  ASSERT_TRUE(context_.Load(kLibraryIdImq));
  EXPECT_EQ(1u, context_->item_count);
  EXPECT_EQ(205020000u, context_->items[0]->interface_id);
  EXPECT_STREQ("5.8.4.0", imq_->GetVersionText());
  EXPECT_EQ(0, imq_->GetBuild());
  EXPECT_EQ(allocator_.record(), imq_->GetAllocator());
  int records = 0;
  // Adds one for each record whose library id is 2, as the comparison yields 0 or 1. A total of 1
  // shows that the second Load reused the existing record.
  for (uint32_t i = 0; i < context_->library_count; ++i) records += context_->libraries[i]->library_id == 2;
  EXPECT_EQ(1, records);
}

// Signature types and frames of each fixture through one session's work buffers.
TEST_F(ImqLibraryTest, FixturesGiveTheirSignatures) {
  // The last field lists the frames that carry a type-2 signature, each number followed by a
  // space. "0 " thus means frame 0 alone, also for the GIFs, and an empty text means that no such
  // signature was made.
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
  // One library object and one configuration serve all fixtures in turn, so state left over from
  // one image would show up in the next one's result. Other tests pass null for both.
  IMQLibrary* library = imq_->CreateIMQLibrary(allocator_.record());
  IMQConfig* config = imq_->CreateIMQConfig(allocator_.record());
  ASSERT_NE(library, nullptr);
  ASSERT_NE(config, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto bytes = imq::testing::ReadFile(kData + "/" + c.file);
    // A start value that is no expected result: finding 0 afterwards proves that the call wrote
    // the status.
    int status = -7;
    IMQData* data = imq_->IMQDataCreate(allocator_.record(), bytes.data(), bytes.size(), library, config, &status);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(data->image_type, c.image_type);
    // A truncated image is not a failed call. The status is still 0 and data is returned, but with
    // image type 0, the broken mark and no type-2 signature.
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
    // Exactly one type-1 signature is expected for every fixture, the broken one included,
    // whatever else was made from the image.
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
  // One byte less than the 176 that the call above reports is refused with the largest 64-bit
  // value. A caller has to test for that value before using the result as a size.
  EXPECT_EQ(imq_->ProcessIMQConfig(config, blob, 175, 0), UINT64_MAX);
  imq_->DestroyIMQConfig(allocator_.record(), config);
  imq_->DestroyIMQConfig(allocator_.record(), nullptr);
}

TEST_F(ImqLibraryTest, BaseOfAnEmptyStorageKeepsItsConfiguration) {
  fstorage* storage = fstorage_create(allocator_.record());
  ASSERT_NE(storage, nullptr);
  const std::string path = ::testing::TempDir() + "/imq_base_test.fs";
  // A file left by an interrupted run could already hold a configuration, and the HasConfig check
  // below would then fail.
  std::remove(path.c_str());
  ASSERT_EQ(fstorage_connect(storage, ZAQToUtf16(path).c_str(), 0x302, 0644, nullptr), 0);
  IMQBase* base = imq_->CreateIMQBase(storage, allocator_.record(), 3);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->Load(0, 1), 0);
  IMQConfig config{};
  EXPECT_FALSE(base->HasConfig());
  // Reading the configuration of an empty base succeeds and fills in defaults, so a return of 0
  // does not mean that one was stored. HasConfig is what tells the two cases apart.
  EXPECT_EQ(base->GetConfig(&config), 0);
  EXPECT_EQ(config.field(kImqGifSkipAfter), 6000);
  // A non-null start value, so that the null check shows that a failed lookup clears the caller's
  // pointer.
  IMQAbstractSection* section = reinterpret_cast<IMQAbstractSection*>(1);
  EXPECT_EQ(base->GetSection(0x5B0000, &section), kImqSectionNotFound);
  EXPECT_EQ(section, nullptr);
  config.field(kImqGifMaxFrames) = 2;
  EXPECT_EQ(base->SetConfig(&config), 0);
  EXPECT_TRUE(base->HasConfig());
  // Read into a fresh structure: the value 2 can only come from the base and not from the object
  // that was just saved.
  IMQConfig read{};
  EXPECT_EQ(base->GetConfig(&read), 0);
  EXPECT_EQ(read.field(kImqGifMaxFrames), 2);
  EXPECT_EQ(base->Refused(), kImqMissing);
  EXPECT_EQ(base->GetStorage(), storage);
  imq_->DestroyIMQBase(base);

  // The same storage, still connected for writing, but a base created with 1 in place of 3. The
  // refusal therefore comes from the base's own mode and not from the storage.
  IMQBase* read_only = imq_->CreateIMQBase(storage, allocator_.record(), 1);
  EXPECT_EQ(read_only->SetConfig(&config), kImqNoWriteAccess);
  imq_->DestroyIMQBase(read_only);
  imq_->DestroyIMQBase(nullptr);
  fstorage_destroy(storage);
  std::remove(path.c_str());
}

// Writes the high half of each byte first, in lower case, with two characters per byte: 0xAB gives
// "ab". A 16-byte digest becomes 32 characters, the form the MD5 compiler is fed with.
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
    // Each item is kept beside a copy of its bytes, because item.data points into memory that
    // IMQDataFree releases.
    std::vector<std::pair<IMQSignatureItem, std::vector<uint8_t>>> out;
    for (uint32_t i = 0; i < data->count; ++i) {
      const IMQSignatureItem& item = data->signatures[i];
      if (item.type > 4) continue;  // the MD5 digests only
      out.push_back({item, std::vector<uint8_t>(item.data, item.data + item.size)});
    }
    imq_->IMQDataFree(allocator_.record(), data);
    // The pointers are turned to the copies once the list is complete. Moving the list out
    // afterwards keeps them valid, since a moved vector hands over its buffer.
    for (auto& [item, bytes_copy] : out) item.data = bytes_copy.data();
    return out;
  };
  auto known = signatures("rocket.jpg");
  auto more = signatures("earth.gif");
  known.insert(known.end(), more.begin(), more.end());
  // The insert above copied the second list's entries, whose pointers still lead to the buffers in
  // more. After this pass every entry refers to its own bytes.
  for (auto& [item, bytes_copy] : known) item.data = bytes_copy.data();
  ASSERT_GE(known.size(), 6u);

  IMQCompiler* compiler = imq_->CreateIMQMD5Compiler(allocator_.record(), ImqSectionForType(1));
  ASSERT_NE(compiler, nullptr);
  for (const auto& [item, bytes_copy] : known) {
    // The compiler was created for the section of type 1. This makes sure that the other digest
    // types belong to the same section before their texts are added to it.
    ASSERT_EQ(ImqSectionForType(item.type), kImqSectionMd5);
    EXPECT_EQ(compiler->InsertInformation(Hex(item).c_str()), 0);
  }
  fstorage* update = fstorage_create(allocator_.record());
  ASSERT_EQ(fstorage_connect(update, ZAQToUtf16(update_path).c_str(), 770, 0644, nullptr), 0);
  EXPECT_EQ(compiler->SaveToStorage(update), 0);
  imq_->DestroyIMQCompiler(compiler);

  fstorage* reopened = CompileIntoNewBase(update, target_path, 0);
  IMQBase* base = imq_->CreateIMQBase(reopened, allocator_.record(), 1);
  ASSERT_EQ(base->Load(0, 1), 0);
  // A missing section counts as not found. The known digests are searched first and must hit,
  // which proves that the section exists; the misses for page.png after them then come from the
  // search itself. The result argument is null because only the hit matters here.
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

TEST_F(ImqLibraryTest, SearchResultsAsText) {
  const int32_t id[] = {7};
  const int32_t pairs[] = {1, 2, 3, -4, 5};  // the odd last value is no whole pair
  unsigned char md5[16];
  // Multiples of 17 have two equal hex digits: 3 * 17 = 51 = 0x33. The sixteen bytes thus read 00,
  // 11, 22 up to ff, and a swapped half or byte would be seen in the order.
  for (int i = 0; i < 16; ++i) md5[i] = static_cast<unsigned char>(i * 17);
  // Types 10 and 12 carry one 32-bit id, so 2 bytes are too few and refused. Type 13 carries pairs
  // of them: 20 bytes are five numbers, which give two pairs and a rest that is left out. A null
  // pointer with a size of 4 is refused as well.
  const struct {
    IMQSignatureItem item;
    uint32_t code;
    const char* text;
  } cases[] = {
      {{(unsigned char*)id, 4, 10, 0}, 0, "7"},
      {{(unsigned char*)id, 4, 12, 0}, 0, "7"},
      {{(unsigned char*)pairs, 20, 13, 0}, 0, "[1:2][3:-4]"},
      {{md5, 16, 1, 0}, 0, "00112233445566778899aabbccddeeff"},
      {{(unsigned char*)id, 2, 10, 0}, ZAQ_ERROR_INVALID_ARGUMENT, nullptr},
      {{nullptr, 4, 1, 0}, ZAQ_ERROR_INVALID_ARGUMENT, nullptr},
  };
  for (const auto& c : cases) {
    // Starts as a non-null value, so the null expected for the refused cases has to be written by
    // the call. On success the text belongs to the caller.
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(imq_->ConvertSearchResult2TXT(allocator_.record(), &c.item, &text), c.code) << c.item.type;
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
      continue;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    ZAQFree(allocator_.record(), text);
  }
  char* text = nullptr;
  EXPECT_EQ(imq_->ConvertSearchResult2TXT(allocator_.record(), nullptr, &text), ZAQ_ERROR_INVALID_ARGUMENT);
}

}  // namespace

namespace {

// Rows of rendered DejaVu words (one outline per letter), and the square that the tracing
// drops as the last character outline.
// dx, dy and pixels move and resize the words.
imq::testing::Canvas RenderedPage(const std::vector<std::vector<const char*>>& rows, int dx = 0, int dy = 0,
                                  int pixels = 24) {
  imq::testing::Canvas canvas(420, 60 + int(rows.size()) * 50, 255);
  imq::testing::Font font;
  for (size_t r = 0; r < rows.size(); ++r) {
    int x = 12 + dx;
    for (const char* word : rows[r]) {
      imq::testing::DrawWord(canvas, font, word, pixels, &x, 40 + dy + int(r) * 50);
      x += 16;
    }
  }
  canvas.Rect(12 + dx, canvas.height - 12 + dy, 6, 6, 0);
  return canvas;
}

std::vector<uint8_t> Png(const imq::testing::Canvas& c) {
  return imq::testing::MakePngGray(uint32_t(c.width), uint32_t(c.height),
                                   [&](uint32_t x, uint32_t y) { return c.pixels[y * uint32_t(c.width) + x]; });
}

// The type-12 text of a signature: its records' lexem strings in letters, ";" between them.
std::string LexemText(const IMQSignatureItem& item) {
  std::string text;
  uint64_t at = 0;
  while (at + 4 <= item.size) {
    uint32_t n = 0;
    // Copied and not read through a cast pointer, as records follow each other without padding and
    // a count may start at an odd address.
    std::memcpy(&n, item.data + at, 4);
    if (!text.empty()) text += ';';
    for (uint32_t i = 0; i < n && at + 4 + i < item.size; ++i) {
      const uint8_t b = item.data[at + 4 + i];
      if (b & 0x80) text += "A" + std::to_string((b & 0x7F) * 15 - 180);
      else if (b == 1) text += "S";
      else if (b == 2) text += "E";
      else if (b == 3) text += "C";
    }
    at += 4 + uint64_t{n};
  }
  return text;
}

// Rendered pages' shape signatures as texts into the two trie compilers (one lexem set), saved
// as an update, compiled into a base with creation, reopened read-only and searched.
TEST_F(ImqLibraryTest, ShapeSignaturesFromTextToHit) {
  const std::string dir = ::testing::TempDir();
  const std::string update_path = dir + "/imq_shape_update.fs", target_path = dir + "/imq_shape_target.fs";
  std::remove(update_path.c_str());
  std::remove(target_path.c_str());
  // The items point into the vectors beside them. Moving a Shapes keeps that intact, while a
  // copy's items would still refer to the buffers of the object it was copied from.
  struct Shapes {
    IMQSignatureItem s10{}, s12{};
    std::vector<uint8_t> b10, b12;
  };
  auto shapes = [&](const std::vector<std::vector<const char*>>& rows) {
    const auto png = Png(RenderedPage(rows));
    int status = 0;
    IMQData* data = imq_->IMQDataCreate(allocator_.record(), png.data(), png.size(), nullptr, nullptr, &status);
    Shapes out;
    for (uint32_t i = 0; data != nullptr && i < data->count; ++i) {
      const IMQSignatureItem& item = data->signatures[i];
      if (item.type == 10) out.s10 = item, out.b10.assign(item.data, item.data + item.size);
      if (item.type == 12) out.s12 = item, out.b12.assign(item.data, item.data + item.size);
    }
    if (data != nullptr) imq_->IMQDataFree(allocator_.record(), data);
    // Replaces the pointers into the freed signature data. For a type the image did not give, the
    // item keeps size 0 and its vector stays empty, which the assertions on b10 and b12 catch.
    out.s10.data = out.b10.data();
    out.s12.data = out.b12.data();
    return out;
  };
  const std::vector<std::vector<const char*>> page = {{"sun", "turn", "mix"}, {"fun", "cut", "silk"}, {"wax", "runt", "cruz"}};
  // One word differs from the first page, "mint" for "mix". Its type-10 bytes change, yet the
  // search is expected to return the first page's id.
  const std::vector<std::vector<const char*>> changed = {{"sun", "turn", "mint"}, {"fun", "cut", "silk"}, {"wax", "runt", "cruz"}};
  const std::vector<std::vector<const char*>> other = {{"mica", "tux", "lurk"}, {"scum", "wilt", "fax"}, {"snit", "crux", "malt"}};
  Shapes first = shapes(page), second = shapes(other), edited = shapes(changed);
  ASSERT_FALSE(first.b10.empty());
  ASSERT_FALSE(first.b12.empty());
  ASSERT_FALSE(second.b10.empty());

  IMQCompiler* c12 = imq_->CreateIMQ13Compiler(allocator_.record(), 12, nullptr);
  IMQCompiler* c10 = imq_->CreateIMQ13Compiler(allocator_.record(), 10, nullptr);
  ASSERT_NE(c12, nullptr);
  ASSERT_NE(c10, nullptr);
  ASSERT_NE(c12->GetClassifier(), nullptr);
  // Type-10 bytes are already characters and need no conversion, but they carry no promised end
  // mark. Going through std::string adds the terminator that InsertInformation reads up to.
  const std::string t10a(first.b10.begin(), first.b10.end()), t10b(second.b10.begin(), second.b10.end());
  // The compiler answers with the id of the new entry, counted from 1 in each compiler separately.
  // These are the numbers the searches further down must return.
  EXPECT_EQ(c10->InsertInformation(t10a.c_str()), 1);
  EXPECT_EQ(c10->InsertInformation(t10b.c_str()), 2);
  EXPECT_EQ(c12->InsertInformation(LexemText(first.s12).c_str()), 1);
  EXPECT_EQ(c12->InsertInformation(LexemText(second.s12).c_str()), 2);
  fstorage* update = fstorage_create(allocator_.record());
  ASSERT_EQ(fstorage_connect(update, ZAQToUtf16(update_path).c_str(), 770, 0644, nullptr), 0);
  EXPECT_EQ(c10->SaveToStorage(update), 0);
  EXPECT_EQ(c12->SaveToStorage(update), 0);
  imq_->DestroyIMQCompiler(c10);
  imq_->DestroyIMQCompiler(c12);

  fstorage* reopened = CompileIntoNewBase(update, target_path, 0);
  IMQBase* base = imq_->CreateIMQBase(reopened, allocator_.record(), 1);
  ASSERT_EQ(base->Load(0, 1), 0);
  // Gives -2 when the base lacks the section, -1 when nothing matched and otherwise the stored id,
  // so that a failure tells which of these happened. On a hit the result's bytes belong to the
  // caller and are freed here.
  auto id_of = [&](const IMQSignatureItem& item) {
    IMQAbstractSection* section = nullptr;
    if (base->GetSection(ImqSectionForType(item.type), &section) != 0) return -2;
    bool hit = false;
    IMQSignatureItem result{};
    EXPECT_EQ(section->Search(&item, &hit, &result, true), 0);
    if (!hit) return -1;
    int32_t id = 0;
    std::memcpy(&id, result.data, 4);
    allocator_.record()->free(allocator_.record()->ctx, result.data);
    return id;
  };
  EXPECT_EQ(id_of(first.s10), 1);
  EXPECT_EQ(id_of(second.s10), 2);
  EXPECT_EQ(id_of(first.s12), 1);
  EXPECT_EQ(id_of(second.s12), 2);
  // Guards the next check: with equal bytes, finding id 1 would say nothing about tolerance for a
  // changed word.
  EXPECT_NE(edited.b10, first.b10);
  EXPECT_EQ(id_of(edited.s10), 1) << std::string(edited.b10.begin(), edited.b10.end());
  // The nine words of the second page in another order. A miss is expected, so having the same
  // words is not enough for type 10; their arrangement counts.
  Shapes unknown = shapes({{"lurk", "fax", "mica"}, {"tux", "scum", "malt"}, {"wilt", "snit", "crux"}});
  EXPECT_EQ(id_of(unknown.s10), -1) << std::string(unknown.b10.begin(), unknown.b10.end());
  imq_->DestroyIMQBase(base);
  fstorage_destroy(reopened);
  std::remove(update_path.c_str());
  std::remove(target_path.c_str());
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
  // Three rows of three words are the 9 groups. The letters by row are 10, 10 and 11, together 31
  // outlines, so neither the dots of the i's nor the closing square are in the count.
  EXPECT_EQ(std::make_tuple(data->total_lines, data->total_groups, data->total_outlines), std::make_tuple(3, 9, 31));
  imq_->IMQDataFree(allocator_.record(), data);

  // Slot 16: the caller frees every text and value list, each frame's terms, then the list.
  void* out = nullptr;
  uint64_t count = 0;
  EXPECT_EQ(imq_->GetExtendedIMQSignatureFromFile(allocator_.record(), png.data(), png.size(), &out, &count), 0u);
  ASSERT_EQ(count, 1u);
  auto* frames = static_cast<IMQExtendedFrame*>(out);
  // There are more terms than the page has outlines, so a term does not simply stand for one
  // letter.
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
  // Both outputs hold values from before, a made-up pointer here and the count of 1 from the page.
  // The refused input must reset both, or a caller freeing the list would walk through stale data.
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(imq_->GetExtendedIMQSignatureFromFile(allocator_.record(), junk.data(), junk.size(), &out, &count), 2u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count, 0u);
}


// An image's signatures by type, their bytes copied.
std::map<uint32_t, std::vector<uint8_t>> ImageSignatures(IMQLibraryInterface* imq, const ZAQAllocator* a,
                                                         const std::vector<uint8_t>& image) {
  int status = 0;
  IMQData* data = imq->IMQDataCreate(a, image.data(), image.size(), nullptr, nullptr, &status);
  std::map<uint32_t, std::vector<uint8_t>> out;
  for (uint32_t i = 0; data != nullptr && i < data->count; ++i) {
    const IMQSignatureItem& item = data->signatures[i];
    out[item.type].assign(item.data, item.data + item.size);
  }
  if (data != nullptr) imq->IMQDataFree(a, data);
  return out;
}

std::map<uint32_t, std::vector<uint8_t>> PageSignatures(IMQLibraryInterface* imq, const ZAQAllocator* a,
                                                        const imq::testing::Canvas& page) {
  return ImageSignatures(imq, a, Png(page));
}

std::map<uint32_t, std::vector<uint8_t>> FileSignatures(IMQLibraryInterface* imq, const ZAQAllocator* a,
                                                        const std::string& name) {
  return ImageSignatures(imq, a, imq::testing::ReadFile(kData + "/" + name));
}

// The item borrows the vector's memory and is valid as long as the vector is neither resized nor
// destroyed. The non-const reference keeps a temporary from being passed.
IMQSignatureItem Item(std::vector<uint8_t>& bytes, uint32_t type) { return {bytes.data(), bytes.size(), type, 0}; }

// A signature's text through the interface, "" when it has none.
std::string Text(IMQLibraryInterface* imq, const ZAQAllocator* a, std::vector<uint8_t>& bytes, uint32_t type) {
  const IMQSignatureItem item = Item(bytes, type);
  char* t = nullptr;
  EXPECT_EQ(imq->IMQSignature2TXT(a, &item, &t), 0);
  std::string out = t != nullptr ? t : "";
  ZAQFree(a, t);
  return out;
}

// The two pages have no word in common, so a match between them cannot come from a shared word.
const std::vector<std::vector<const char*>> kPage = {{"sun", "turn", "mix"}, {"fun", "cut", "silk"}, {"wax", "runt", "cruz"}};
const std::vector<std::vector<const char*>> kOtherPage = {{"mica", "tux", "lurk"}, {"scum", "wilt", "fax"}, {"snit", "crux", "malt"}};

TEST_F(ImqLibraryTest, SignaturesAsTexts) {
  const ZAQAllocator* a = allocator_.record();
  // s12 holds two records: count 3 with the codes S, 0x92 and S, then count 2 with E and C,
  // together "SA90S;EC;". s13 holds one record whose codes are followed by two 32-bit numbers, 10
  // and 20. s10 has a zero byte before its end, and the text stops there.
  std::vector<uint8_t> md5(16), s12 = {3, 0, 0, 0, 0x01, 0x92, 0x01, 2, 0, 0, 0, 0x02, 0x03},
                                s13 = {3, 0, 0, 0, 0x01, 0x92, 0x01, 10, 0, 0, 0, 20, 0, 0, 0},
                                wide = {1, 0, 0, 0, 0x01, 0x39, 0x30, 0, 0, 0x39, 0x30, 0, 0},  // 12345 twice
                                s10 = {'a', 'a', '1', 0, 'x'}, none;
  for (int i = 0; i < 16; ++i) md5[i] = static_cast<uint8_t>(i * 17);
  // Two damaged lengths: cut lacks the last byte of its second number, and long_list announces two
  // codes but brings one. Both must be refused and not read past their end.
  std::vector<uint8_t> cut(s13.begin(), s13.end() - 1), long_list = {2, 0, 0, 0, 0x01};
  std::vector<uint8_t> corner = {1, 0, 0, 0, 0xFF, 1, 0, 0, 0, 2, 0, 0, 0};  // a corner of 1725 degrees
  const struct {
    IMQSignatureItem item;
    int code;
    const char* text;
  } cases[] = {
      {Item(md5, 1), 0, "00112233445566778899aabbccddeeff"},
      {Item(s12, 12), 0, "SA90S;EC;"},
      {Item(none, 12), 0, ""},
      {Item(s13, 13), 0, "[SA90S,10,20]"},
      {Item(none, 13), 0, ""},
      {Item(s10, 10), 0, "aa1"},
      {Item(wide, 13), kImqUnavailable, nullptr},
      {Item(cut, 13), kImqUnavailable, nullptr},
      {Item(corner, 13), kImqUnavailable, nullptr},
      {Item(long_list, 12), kImqUnavailable, nullptr},
  };
  // An empty signature gives an empty text and code 0, while a damaged one gives kImqUnavailable
  // and a null text. The caller can therefore tell nothing to show from not convertible.
  for (const auto& c : cases) {
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(imq_->IMQSignature2TXT(a, &c.item, &text), c.code) << c.item.type;
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
      continue;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    ZAQFree(a, text);
  }
  char* text = nullptr;
  EXPECT_EQ(imq_->IMQSignature2TXT(a, nullptr, &text), kImqInvalidArgument);
  EXPECT_EQ(imq_->IMQSignature2TXT(nullptr, &cases[0].item, &text), kImqInvalidArgument);
  EXPECT_GE(CountLines(u"ConvertIMQ13TXT. OSR error:2"), 1);
  EXPECT_GE(CountLines(u"IMQSignature2TXT. Exception caught:ZAQ_ERROR_INVALID_DATA(2)"), 1);

  // Hexadecimal text into bytes; the shape types have no text form to read.
  IMQSignatureItem item{};
  // With an odd number of digits the last one fills the upper half of a final byte: "ABC" becomes
  // AB C0. The caller frees the bytes.
  EXPECT_EQ(imq_->MakeIMQSignatureFromString(a, "ABC", 3, &item), 0u);
  ASSERT_EQ(item.size, 2u);
  EXPECT_EQ(item.data[0], 0xAB);
  EXPECT_EQ(item.data[1], 0xC0);
  EXPECT_EQ(item.type, 3u);
  ZAQFree(a, item.data);
  // Type 10 keeps its digit characters, as the IMQ10 section searches them.
  EXPECT_EQ(imq_->MakeIMQSignatureFromString(a, "AA10f3", 10, &item), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.data), item.size), "aa10f3");
  EXPECT_EQ(item.type, 10u);
  ZAQFree(a, item.data);
  EXPECT_EQ(imq_->MakeIMQSignatureFromString(a, "", 1, &item), 0u);
  EXPECT_EQ(item.size, 0u);
  ZAQFree(a, item.data);
  // A stale size, so the zero below shows that a refused type clears the item and does not leave
  // old values in it.
  item.size = 9;
  EXPECT_EQ(imq_->MakeIMQSignatureFromString(a, "ABC", 13, &item), 37u);
  EXPECT_EQ(item.data, nullptr);
  EXPECT_EQ(item.size, 0u);
  EXPECT_EQ(CountLines(u"IMQLibraryInterface::MakeIMQSignatureFromString: conversion of signature of this type(13) is not supported yet"), 1);
  EXPECT_EQ(imq_->MakeIMQSignatureFromString(a, nullptr, 1, &item), 1u);
  EXPECT_EQ(imq_->MakeIMQSignatureFromString(nullptr, "AB", 1, &item), 1u);
}

TEST_F(ImqLibraryTest, SignatureTextsCompared) {
  const std::string digest(32, 'a');
  int result = 42;
  // The texts differ only in their 33rd character and still compare equal, so a digest comparison
  // looks at the first 32 characters.
  EXPECT_EQ(imq_->CompareIMQSignatures((digest + "x").c_str(), (digest + "y").c_str(), 1, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(imq_->CompareIMQSignatures(digest.c_str(), ("b" + digest.substr(1)).c_str(), 11, &result), 0);
  EXPECT_EQ(result, -1);
  // An unsupported type returns 0 like a real comparison but leaves the result as it was. Only the
  // untouched 42 and the log line reveal it, so a caller should set the result beforehand.
  for (int type : {0, 5, 6, 13, 40}) {
    result = 42;
    EXPECT_EQ(imq_->CompareIMQSignatures("a", "b", type, &result), 0);
    EXPECT_EQ(result, 42);
  }
  EXPECT_GE(CountLines(u"Comparison signatures of this type is not supported"), 5);
  EXPECT_EQ(imq_->CompareIMQSignatures(nullptr, "b", 1, &result), kImqInvalidArgument);
  EXPECT_EQ(imq_->CompareIMQSignatures("a", "b", 1, nullptr), kImqInvalidArgument);
  EXPECT_EQ(imq_->CompareIMQSignatures("", "SA90S", 12, &result), kImqUnavailable);

  // The shape signatures of one page compare equal, of two pages not.
  const ZAQAllocator* a = allocator_.record();
  auto page = PageSignatures(imq_, a, RenderedPage(kPage));
  auto other = PageSignatures(imq_, a, RenderedPage(kOtherPage));
  ASSERT_FALSE(page[12].empty());
  const std::string p10 = Text(imq_, a, page[10], 10), o10 = Text(imq_, a, other[10], 10);
  const std::string p12 = Text(imq_, a, page[12], 12), o12 = Text(imq_, a, other[12], 12);
  EXPECT_EQ(imq_->CompareIMQSignatures(p10.c_str(), p10.c_str(), 10, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(imq_->CompareIMQSignatures(p10.c_str(), o10.c_str(), 10, &result), 0);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(imq_->CompareIMQSignatures(p12.c_str(), p12.c_str(), 12, &result), 0);
  // For type 12 a match is reported as 1, where types 1 and 10 report 0. A difference is -1 in all
  // three, so the result cannot be read without knowing the type.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(imq_->CompareIMQSignatures(p12.c_str(), o12.c_str(), 12, &result), 0);
  EXPECT_EQ(result, -1);
}

// Rendered pages' and a real page's type-13 signatures as texts into the automaton compiler,
// with the lexems of the type-12 compiler, saved as an update, compiled into a base, reopened read-only and
// searched.
TEST_F(ImqLibraryTest, AutomatonSignaturesFromTextToHit) {
  const std::string dir = ::testing::TempDir();
  const std::string update_path = dir + "/imq_automaton_update.fs", target_path = dir + "/imq_automaton_target.fs";
  std::remove(update_path.c_str());
  std::remove(target_path.c_str());
  const ZAQAllocator* a = allocator_.record();
  auto page = PageSignatures(imq_, a, RenderedPage(kPage));
  auto other = PageSignatures(imq_, a, RenderedPage(kOtherPage));
  // Moved by a few pixels: here every centroid moves alike, so every edge and turn is kept.
  auto shifted = PageSignatures(imq_, a, RenderedPage(kPage, 3, 2));
  auto unknown = PageSignatures(imq_, a, RenderedPage({{"lurk", "fax", "mica"}, {"tux", "scum", "malt"}, {"wilt", "snit", "crux"}}));
  ASSERT_FALSE(page[13].empty());
  // The shift must change the stored bytes. Otherwise finding the shifted page would only repeat
  // the search for the original.
  ASSERT_NE(page[13], shifted[13]);
  IMQCompiler* c12 = imq_->CreateIMQ13Compiler(a, 12, nullptr);
  ASSERT_NE(c12, nullptr);
  // This compiler works with the lexems of c12, so c12 is created first and destroyed last.
  IMQCompiler* c13 = imq_->CreateIMQ13Compiler(a, 13, c12->GetClassifier());
  ASSERT_NE(c13, nullptr);
  EXPECT_EQ(c12->InsertInformation(Text(imq_, a, page[12], 12).c_str()), 1);
  EXPECT_EQ(c12->InsertInformation(Text(imq_, a, other[12], 12).c_str()), 2);
  const std::string t13 = Text(imq_, a, page[13], 13);
  EXPECT_EQ(t13.front(), '[');
  // Unlike the type-12 compiler, this one answers 0 for an accepted text and not an id. The ids
  // seen in the searches follow the order of insertion: page 1, other 2, page.png 3.
  EXPECT_EQ(c13->InsertInformation(t13.c_str()), 0);
  EXPECT_EQ(c13->InsertInformation(Text(imq_, a, other[13], 13).c_str()), 0);
  std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>> real;
  for (const char* name : {"page.png", "text.png", "bw_text.png"}) real[name] = FileSignatures(imq_, a, name);
  EXPECT_EQ(c12->InsertInformation(Text(imq_, a, real["page.png"][12], 12).c_str()), 3);
  EXPECT_EQ(c13->InsertInformation(Text(imq_, a, real["page.png"][13], 13).c_str()), 0);
  // An entry needs two numbers after its lexem, as in "[SA90S,10,20]". With one number it is
  // refused, and the entries inserted before it are still saved and found.
  EXPECT_EQ(c13->InsertInformation("[SA90S,10]"), -1);
  fstorage* update = fstorage_create(a);
  ASSERT_EQ(fstorage_connect(update, ZAQToUtf16(update_path).c_str(), 770, 0644, nullptr), 0);
  EXPECT_EQ(c13->SaveToStorage(update), 0);
  EXPECT_EQ(c12->SaveToStorage(update), 0);
  imq_->DestroyIMQCompiler(c13);
  imq_->DestroyIMQCompiler(c12);

  // Here the last argument is 1, and the base keeps the update as a section of its own, checked on
  // the next line.
  fstorage* reopened = CompileIntoNewBase(update, target_path, 1);
  EXPECT_NE(fstorage_get_section(reopened, 0x5B0024), nullptr);  // the kept update
  IMQBase* base = imq_->CreateIMQBase(reopened, a, 1);
  ASSERT_EQ(base->Load(0, 1), 0);
  IMQAbstractSection* section = nullptr;
  ASSERT_EQ(base->GetSection(kImqSection13, &section), 0);
  IMQConfig config{};
  ASSERT_EQ(base->GetConfig(&config), 0);
  EXPECT_EQ(config.field(kImq13Tolerance), 5);
  // The ids found, each with its completions, as text.
  auto found = [&](std::vector<uint8_t>& bytes) {
    const IMQSignatureItem item = Item(bytes, 13);
    bool hit = false;
    IMQSignatureItem result{};
    EXPECT_EQ(section->Search(&item, &hit, &result, true), 0);
    if (!hit) return std::string("-");
    char* t = nullptr;
    EXPECT_EQ(imq_->ConvertSearchResult2TXT(a, &result, &t), 0u);
    std::string out = t;
    ZAQFree(a, t);
    ZAQFree(a, result.data);
    return out;
  };
  const std::string own = found(page[13]);
  // Searching backwards from position 0 can only match at the start, so this tests that the text
  // begins with id 1. The line after it makes sure that the second page is not reported along with
  // it.
  EXPECT_EQ(own.rfind("[1:", 0), 0u) << own;
  EXPECT_EQ(own.find("[2:"), std::string::npos) << own;
  EXPECT_EQ(found(shifted[13]), own);
  EXPECT_EQ(found(other[13]).rfind("[2:", 0), 0u);
  EXPECT_EQ(found(unknown[13]), "-");
  // A real page stored as id 3, and two real pages that are not stored.
  EXPECT_EQ(found(real["page.png"][13]), "[3:1]");
  EXPECT_EQ(found(real["text.png"][13]), "-");
  EXPECT_EQ(found(real["bw_text.png"][13]), "-");
  // None of the searches above may have been cut short at the path bound; otherwise a "-" could
  // mean an unfinished search and not a page that is missing.
  EXPECT_EQ(CountLines(u"IMQ13 search holds 10000 paths: no more paths are followed"), 0);
  imq_->DestroyIMQBase(base);
  fstorage_close(reopened);
  fstorage_destroy(reopened);
  std::remove(update_path.c_str());
  std::remove(target_path.c_str());
}


// A page of hundreds of alike glyphs against sequences of them: the search stops adding paths
// at its bound, says so once, ends, and tells the caller it was cut.
TEST_F(ImqLibraryTest, AlikeGlyphsReachThePathBound) {
  const std::string dir = ::testing::TempDir();
  const std::string update_path = dir + "/imq_alike_update.fs", target_path = dir + "/imq_alike_target.fs";
  std::remove(update_path.c_str());
  std::remove(target_path.c_str());
  const ZAQAllocator* a = allocator_.record();
  // Four words of eight letters in six rows make 4 * 8 * 6 = 192 equal glyphs. The smaller size of
  // 16 pixels is used to draw these longer rows.
  const std::vector<const char*> row(4, "oooooooo");
  auto page = PageSignatures(imq_, a, RenderedPage({row, row, row, row, row, row}, 0, 0, 16));
  const std::string text = Text(imq_, a, page[13], 13);
  // More than 150 entries also guarantee that the loop below finds its 80th closing bracket;
  // without it the search would run off the end of the text.
  ASSERT_GT(std::count(text.begin(), text.end(), '['), 150);
  IMQCompiler* c13 = imq_->CreateIMQ13Compiler(a, 13, nullptr);
  ASSERT_NE(c13, nullptr);
  // The page, and runs of its first entries.
  EXPECT_EQ(c13->InsertInformation(text.c_str()), 0);
  // Position just behind the first entry. Each round moves it behind the next bracket, so the
  // inserted prefixes have 2, 3 and so on up to 80 entries. With the whole page that makes 80
  // stored sequences sharing one beginning, which lets many paths stay open at once.
  size_t end = text.find(']') + 1;
  for (int entries = 2; entries <= 80; ++entries) {
    end = text.find(']', end) + 1;
    EXPECT_EQ(c13->InsertInformation(text.substr(0, end).c_str()), 0);
  }
  fstorage* update = fstorage_create(a);
  ASSERT_EQ(fstorage_connect(update, ZAQToUtf16(update_path).c_str(), 770, 0644, nullptr), 0);
  EXPECT_EQ(c13->SaveToStorage(update), 0);
  imq_->DestroyIMQCompiler(c13);
  fstorage* reopened = CompileIntoNewBase(update, target_path, 0);
  IMQBase* base = imq_->CreateIMQBase(reopened, a, 1);
  ASSERT_EQ(base->Load(0, 1), 0);
  IMQAbstractSection* section = nullptr;
  ASSERT_EQ(base->GetSection(kImqSection13, &section), 0);
  const IMQSignatureItem item = Item(page[13], 13);
  bool hit = false;
  IMQSignatureItem result{};
  // The cut search has a return code of its own and does not pass for a complete one with 0. It
  // may still have found something before the bound, so the result is freed only on a hit, and the
  // test does not demand either outcome.
  EXPECT_EQ(section->Search(&item, &hit, &result, true), kImqSearchCut);
  if (hit) ZAQFree(a, result.data);
  // Reaching the bound is logged once for the search and not again for each path that is dropped.
  EXPECT_EQ(CountLines(u"IMQ13 search holds 10000 paths: no more paths are followed"), 1);
  imq_->DestroyIMQBase(base);
  fstorage_close(reopened);
  fstorage_destroy(reopened);
  std::remove(update_path.c_str());
  std::remove(target_path.c_str());
}

}  // namespace
