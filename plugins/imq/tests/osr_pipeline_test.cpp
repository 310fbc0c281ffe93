// The shape signatures and text statistics through the image pipeline, and the extended
// signatures of every frame, on rendered pages, animated GIFs made from them and the real
// pages of the fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../../foundation/tests/failing_allocator.h"
#include "foundation/codec/md5.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "image_makers.h"
#include "osr_shapes.h"
#include "plugins/imq/config/imq_config.h"
#include "plugins/imq/osr/expert.h"
#include "plugins/imq/pipeline/extended.h"
#include "plugins/imq/pipeline/pipeline.h"
#include "rendered_text.h"

namespace imq {
namespace {

using testing::Bytes;
using testing::Canvas;

const std::string kData = IMQ_TEST_DATA_DIR;

// Rows of DejaVu words of letters that trace as one outline each, and the small square
// below them that the tracing drops as the last character outline.
Canvas Page(const std::vector<std::vector<const char*>>& rows, int width = 520, int pixels = 24, int word_gap = 16) {
  Canvas canvas(width, 60 + int(rows.size()) * 50, 255);
  testing::Font font;
  for (size_t r = 0; r < rows.size(); ++r) {
    int x = 12;
    for (const char* word : rows[r]) {
      testing::DrawWord(canvas, font, word, pixels, &x, 40 + int(r) * 50);
      x += word_gap;
    }
  }
  canvas.Rect(12, canvas.height - 12, 6, 6, 0);
  return canvas;
}

const std::vector<std::vector<const char*>> kThreeRows = {
    {"sun", "turn", "mix", "zest"}, {"fun", "cut", "silk", "trust"}, {"wax", "runt", "cruz", "shuv"}};

Bytes Png(const Canvas& c) {
  return testing::MakePngGray(uint32_t(c.width), uint32_t(c.height),
                              [&](uint32_t x, uint32_t y) { return c.pixels[y * uint32_t(c.width) + x]; });
}

struct DataDeleter {
  void operator()(IMQData* d) const { FreeData(ZAQDefaultAllocator(), d); }
};
using DataPtr = std::unique_ptr<IMQData, DataDeleter>;

DataPtr Process(const Bytes& bytes, IMQConfig* config = nullptr) {
  int status = 99;
  IMQData* data = IMQDataCreate(ZAQDefaultAllocator(), bytes.data(), bytes.size(), nullptr, config, &status);
  EXPECT_EQ(status, 0);
  return DataPtr(data);
}

std::vector<const IMQSignatureItem*> Items(const IMQData* d, uint32_t type) {
  std::vector<const IMQSignatureItem*> items;
  for (uint32_t i = 0; i < d->count; ++i) {
    if (d->signatures[i].type == type) items.push_back(&d->signatures[i]);
  }
  return items;
}

std::string Text(const IMQSignatureItem* item) { return std::string(reinterpret_cast<char*>(item->data), item->size); }

std::string Hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) out += std::string{kDigits[data[i] >> 4], kDigits[data[i] & 15]};
  return out;
}

std::string Md5Hex(const IMQSignatureItem* item) {
  uint8_t digest[16];
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, item->data, static_cast<uint32_t>(item->size));
  MD5Final(digest, &context);
  return Hex(digest, 16);
}

TEST(OsrPipelineTest, RenderedPage) {
  DataPtr d = Process(Png(Page(kThreeRows)));
  ASSERT_NE(d, nullptr);
  for (uint32_t type = 10; type <= 13; ++type) {
    ASSERT_EQ(Items(d.get(), type).size(), 1u) << type;
    EXPECT_EQ(Items(d.get(), type)[0]->frame, 0u);
  }
  EXPECT_EQ(Text(Items(d.get(), 10)[0]), "aa10343433453444");
  const IMQSignatureItem* s11 = Items(d.get(), 11)[0];
  ASSERT_EQ(s11->size, 16u);
  EXPECT_EQ(Hex(s11->data, 4), "aa110000");  // 12 words / 15
  EXPECT_EQ(d->text_frames, 1);
  EXPECT_EQ(std::make_tuple(d->total_lines, d->total_groups, d->total_outlines), std::make_tuple(3, 12, 44));
  EXPECT_EQ(std::make_tuple(d->best_lines, d->best_groups, d->best_outlines, d->best_coverage),
            std::make_tuple(3u, 12u, 44u, 100u));
  EXPECT_EQ(std::make_pair(d->best_width, d->best_height), std::make_pair(520u, 210u));

  // With the signatures switched off only the statistics remain.
  IMQConfig* config = CreateConfig(ZAQDefaultAllocator());
  for (int field : {kImqMakeSignature10, kImqMakeSignature11, kImqMakeSignature12, kImqMakeSignature13}) {
    config->field(field) = 0;
  }
  DataPtr off = Process(Png(Page(kThreeRows)), config);
  DestroyConfig(ZAQDefaultAllocator(), config);
  for (uint32_t type = 10; type <= 13; ++type) EXPECT_TRUE(Items(off.get(), type).empty()) << type;
  EXPECT_EQ(off->total_groups, 12);
}

// An animated GIF of pages, every frame full-screen and accepted.
Bytes Animation(const std::vector<Canvas>& pages) {
  std::vector<testing::GifFrame> frames;
  for (const Canvas& c : pages) {
    testing::GifFrame f;
    f.width = c.width, f.height = c.height, f.delay = 10;
    f.index = [&c](uint32_t x, uint32_t y) { return c.pixels[y * uint32_t(c.width) + x]; };
    frames.push_back(f);
  }
  return testing::MakeGif(pages[0].width, pages[0].height, frames, 255);
}

TEST(OsrPipelineTest, BestOfTwoFrames) {
  const std::vector<const char*> three = {"sun", "cut", "mix"}, four = {"sun", "cut", "mix", "fun"};
  const std::vector<const char*> longer = {"turn", "cut", "mix"};
  const Canvas a = Page(std::vector<std::vector<const char*>>(4, three));
  const Canvas b = Page(std::vector<std::vector<const char*>>(4, four));
  const Canvas c = Page(std::vector<std::vector<const char*>>(4, longer));
  // a with squares of its words' size that stay out of the lines: less coverage.
  Canvas lower = a;
  for (int k = 0; k < 6; ++k) lower.Rect(300 + 30 * k, 20 + 40 * k, 10, 12, 0);
  struct Case {
    const char* name;
    std::vector<Canvas> pages;
    uint32_t groups, outlines, coverage;
  };
  const Case cases[] = {
      {"more groups second", {a, b}, 16, 48, 100},
      {"more groups first", {b, a}, 16, 48, 100},
      {"more outlines", {a, c}, 12, 40, 100},
      {"higher coverage", {lower, a}, 12, 36, 100},
  };
  for (const Case& k : cases) {
    DataPtr d = Process(Animation(k.pages));
    ASSERT_NE(d, nullptr) << k.name;
    EXPECT_EQ(d->image_type, 3u) << k.name;
    EXPECT_EQ(std::make_tuple(d->best_lines, d->best_groups, d->best_outlines, d->best_coverage),
              std::make_tuple(4u, k.groups, k.outlines, k.coverage))
        << k.name;
    const auto type10 = Items(d.get(), 10);
    EXPECT_GE(type10.size(), 2u) << k.name;
    EXPECT_EQ(d->text_frames, int(type10.size())) << k.name;
    EXPECT_EQ(d->total_lines, 4 * d->text_frames) << k.name;
    for (size_t i = 0; i < type10.size(); ++i) EXPECT_EQ(type10[i]->frame, uint32_t(i)) << k.name;
  }
  // The lower-coverage page alone.
  DataPtr d = Process(Png(lower));
  EXPECT_LT(d->best_coverage, 100u);
  EXPECT_GE(d->best_coverage, 60u);
}

// The recognition of one image reads at most two full rasters: later full-size frames get
// their digests only.
TEST(OsrPipelineTest, FramesPastThePixelBudgetGetDigestsOnly) {
  const Canvas page = Page(std::vector<std::vector<const char*>>(4, {"sun", "cut", "mix"}));
  Canvas full(1500, 1500, 255);
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) full.at(x, y) = page.pixels[size_t(y) * size_t(page.width) + size_t(x)];
  }
  DataPtr d = Process(Animation({full, full, full}));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Items(d.get(), 2).size(), 3u);
  const auto type10 = Items(d.get(), 10);
  ASSERT_EQ(type10.size(), 2u);
  EXPECT_EQ(type10[1]->frame, 1u);
  EXPECT_EQ(d->text_frames, 2);
}

std::vector<std::u16string>& Logged() {
  static std::vector<std::u16string> lines;
  return lines;
}

void Capture(uint32_t, const char16_t* text, uint32_t length) { Logged().emplace_back(text, length); }

bool AnyLogged(const std::u16string& part) {
  return std::any_of(Logged().begin(), Logged().end(),
                     [&](const std::u16string& l) { return l.find(part) != std::u16string::npos; });
}

TEST(OsrPipelineTest, NoMemory) {
  const Bytes png = Png(Page(kThreeRows));
  const ZAQLogCallback previous = ZAQLogGetCallback();
  ZAQLogSetCallback(Capture);
  IMQLibrary* library = CreateLibrary(ZAQDefaultAllocator());
  IMQConfig* config = CreateConfig(ZAQDefaultAllocator());
  std::map<int, int> seen;
  for (uint64_t n = 1; n < 400; n += 7) {
    Logged().clear();
    FailingAllocator allocator;
    allocator.FailNth(n);
    int status = 99;
    IMQData* data = IMQDataCreate(allocator, png.data(), png.size(), library, config, &status);
    EXPECT_TRUE(status == 0 || status == -3 || status == -4) << n << ": " << status;
    ++seen[status];
    if (status == -3) {
      EXPECT_TRUE(AnyLogged(u"DoOsrExpertWork(plugins/imq/pipeline/pipeline.cpp:")) << n;
      EXPECT_TRUE(AnyLogged(u"ProcessImage: something happened while processing osr. Error code:-3")) << n;
    }
    FreeData(allocator, data);
    EXPECT_EQ(allocator.live_blocks(), 0u) << n;
  }
  ZAQLogSetCallback(previous);
  DestroyConfig(ZAQDefaultAllocator(), config);
  DestroyLibrary(ZAQDefaultAllocator(), library);
  EXPECT_GT(seen[-3], 0);
  EXPECT_GT(seen[-4], 0);
  EXPECT_GT(seen[0], 0);
}

// ---------------------------------------------------------------------------------------
// Extended signatures

struct Extended {
  uint32_t result = 99;
  IMQExtendedFrame* frames = nullptr;
  uint64_t count = 0;
  explicit Extended(const Bytes& bytes, const ZAQAllocator* allocator = ZAQDefaultAllocator()) : allocator_(allocator) {
    void* out = reinterpret_cast<void*>(1);
    count = 77;
    result = GetExtendedSignature(allocator, bytes.data(), bytes.size(), &out, &count);
    frames = static_cast<IMQExtendedFrame*>(out);
  }
  ~Extended() { FreeExtendedFrames(allocator_, frames, count); }
  const ZAQAllocator* allocator_;
};

// The terms an expert makes of the filtered canvas.
std::vector<std::string> TermsOf(const Canvas& canvas) {
  std::unique_ptr<OSR::ImageFileGray> raster(canvas.Raster());
  OSR::FilterRaster(raster.get());
  OSR::Expert expert(nullptr);
  EXPECT_EQ(expert.Run(raster.get()), 0);
  OSR::TermList terms;
  OSR::PointListList points;
  EXPECT_EQ(expert.MakeTerms(&terms, &points), 0);
  std::vector<std::string> out;
  for (const OSR::Term& t : terms) out.push_back(t.text.c_str());
  return out;
}

std::vector<std::string> TermsOf(const IMQExtendedFrame& frame) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < frame.term_count; ++i) out.push_back(frame.terms[i].text);
  return out;
}

TEST(OsrExtendedTest, FramesOfImages) {
  const Canvas page = Page(kThreeRows);
  {
    // A PNG: the terms of the page as an expert makes them, with the point lists.
    Extended e(Png(page));
    EXPECT_EQ(e.result, 0u);
    ASSERT_EQ(e.count, 1u);
    const std::vector<std::string> expected = TermsOf(page);
    EXPECT_GT(expected.size(), 44u);
    EXPECT_EQ(TermsOf(e.frames[0]), expected);
    for (uint64_t i = 0; i < e.frames[0].term_count; ++i) {
      const IMQExtendedTerm& t = e.frames[0].terms[i];
      EXPECT_GT(t.value_count, 0u);
      EXPECT_EQ(t.text[0], '[');
    }
    // The first value is the seed of the first shape: its top-left pixel.
    const uint32_t seed = e.frames[0].terms[0].values[0];
    EXPECT_LT(seed & 0xFFFF, uint32_t(page.width));
    EXPECT_LT(seed >> 16, uint32_t(page.height));
  }
  {
    Extended e(testing::MakeJpegGray(uint32_t(page.width), uint32_t(page.height),
                                     [&](uint32_t x, uint32_t y) { return page.pixels[y * uint32_t(page.width) + x]; }));
    EXPECT_EQ(e.result, 0u);
    EXPECT_EQ(e.count, 1u);
  }
  {
    const Canvas other = Page({{"wax", "runt"}, {"silk", "fun"}});
    Canvas third = other;
    third.Rect(300, 20, 30, 30, 0);
    Extended e(Animation({page, Page(std::vector<std::vector<const char*>>(kThreeRows.rbegin(), kThreeRows.rend())),
                          Page(std::vector<std::vector<const char*>>(2, kThreeRows[0]))}));
    EXPECT_EQ(e.result, 0u);
    ASSERT_EQ(e.count, 3u);
    EXPECT_EQ(TermsOf(e.frames[0]), TermsOf(page));
  }
}

TEST(OsrExtendedTest, RefusedImages) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t result;
  };
  auto pattern = [](uint32_t x, uint32_t y) { return uint8_t((x / 7 + y / 5) % 2 ? 0 : 255); };
  testing::GifFrame wide;
  wide.width = 12008, wide.height = 10, wide.index = pattern;
  // Too long for the side limit even at 1/8.
  const Case cases[] = {
      {"not an image", Bytes(64, 'x'), 2},
      {"truncated jpeg", testing::ReadFile(kData + "/truncated.jpg"), 2},
      {"jpeg too large", testing::MakeJpegGray(13000, 150, pattern), 13},
      {"png too large", testing::MakePngGray(12008, 1, pattern), 13},
      {"gif too large", testing::MakeGif(12008, 10, {wide}), 0},
  };
  for (const Case& c : cases) {
    Extended e(c.bytes);
    EXPECT_EQ(e.result, c.result) << c.name;
    EXPECT_EQ(e.count, 0u) << c.name;
    EXPECT_EQ(e.frames, nullptr) << c.name;
  }
  // A long thin image is read reduced, like any large one.
  Extended thin(testing::MakeJpegGray(1600, 150, pattern));
  EXPECT_EQ(thin.result, 0u);
  EXPECT_EQ(thin.count, 1u);
  void* frames = nullptr;
  uint64_t count = 0;
  EXPECT_EQ(GetExtendedSignature(nullptr, nullptr, 0, &frames, &count), 2u);
  EXPECT_EQ(GetExtendedSignature(nullptr, "x", 1, nullptr, &count), 1u);
}

TEST(OsrExtendedTest, NoMemory) {
  const Bytes png = Png(Page({{"sun", "cut"}, {"mix", "fun"}}, 200));
  const ZAQLogCallback previous = ZAQLogGetCallback();
  ZAQLogSetCallback(nullptr);
  std::map<uint32_t, int> seen;
  for (uint64_t n = 1; n < 300; n += 5) {
    FailingAllocator allocator;
    {
      allocator.FailNth(n);
      Extended e(png, allocator);
      // The decoders report a shortage as a failed decoding.
      EXPECT_TRUE(e.result == 0 || e.result == 2 || e.result == 3 || e.result == 13) << n << ": " << e.result;
      if (e.result == 3) {
        EXPECT_EQ(e.count, 0u);
      }
      ++seen[e.result];
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << n;
  }
  ZAQLogSetCallback(previous);
  EXPECT_GT(seen[3], 0);
  EXPECT_GT(seen[0], 0);
}

// ---------------------------------------------------------------------------------------
// Real pages

TEST(OsrPipelineTest, RealPages) {
  // Reviewed goldens. text.png, words over a photograph, has character outlines but no text
  // lines; page.png, a scanned page, and bw_text.png, black text on white, have theirs.
  struct Golden {
    const char* file;
    uint32_t lines, groups, outlines, coverage;
    const char* s10;
    const char* s11;
    uint64_t size12;
    const char* md5_12;
    uint64_t size13;
    const char* md5_13;
  };
  const Golden goldens[] = {
      {"text.png", 0, 0, 0, 0, "", "", 2946, "9b328c5014b37317da45d2f47c4d4e4e", 5527,
       "8c691e775bab6955a0dbe52fef717cfb"},
      {"page.png", 5, 28, 128, 63, "aa103739863533363543535645634643", "aa110001233322111222222122222222", 1707,
       "036b9512cab042cec885c5a8f59c268c", 6213, "493d8b341a2b088d6c76bd159885e2e7"},
      {"bw_text.png", 10, 50, 235, 83, "aa10334a5535387636533334433644365354435944397333765585",
       "aa110003222222211122222222222232", 3610, "fa210b0c72aa3e728d76eae4a35388a8", 12068,
       "59bfb4fbb2f058ff6c21199c5c9bd970"},
  };
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.file);
    const Bytes bytes = testing::ReadFile(kData + "/" + g.file);
    for (int run = 0; run < 2; ++run) {
      DataPtr d = Process(bytes);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(std::make_tuple(d->best_lines, d->best_groups, d->best_outlines, d->best_coverage),
                std::make_tuple(g.lines, g.groups, g.outlines, g.coverage));
      EXPECT_EQ(std::make_tuple(d->total_lines, d->total_groups, d->total_outlines),
                std::make_tuple(int(g.lines), int(g.groups), int(g.outlines)));
      EXPECT_EQ(d->text_frames, g.lines > 0 ? 1 : 0);
      const auto s10 = Items(d.get(), 10), s11 = Items(d.get(), 11), s12 = Items(d.get(), 12),
                 s13 = Items(d.get(), 13);
      EXPECT_EQ(s10.empty() ? "" : Text(s10[0]), g.s10);
      EXPECT_EQ(s11.empty() ? "" : Hex(s11[0]->data, s11[0]->size), g.s11);
      ASSERT_EQ(s12.size(), 1u);
      ASSERT_EQ(s13.size(), 1u);
      EXPECT_EQ(std::make_pair(s12[0]->size, Md5Hex(s12[0])), std::make_pair(g.size12, std::string(g.md5_12)));
      EXPECT_EQ(std::make_pair(s13[0]->size, Md5Hex(s13[0])), std::make_pair(g.size13, std::string(g.md5_13)));
    }
  }
}

}  // namespace
}  // namespace imq
