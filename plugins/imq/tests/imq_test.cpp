#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <tuple>
#include <string>

#include "foundation/codec/md5.h"
#include "foundation/core/memory.h"
#include "foundation/tests/tracking_allocator.h"
#include "image_makers.h"
#include "plugins/imq/config/imq_config.h"
#include "plugins/imq/image/decode.h"
#include "plugins/imq/pipeline/pipeline.h"

namespace imq {
namespace {

using testing::Bytes;
using testing::GifFrame;

const std::string kData = IMQ_TEST_DATA_DIR;

// The work buffers of one session and the decoders' state of one image.
struct Workspace {
  IMQLibrary* library = CreateLibrary(ZAQDefaultAllocator());
  IMQConfig* config = CreateConfig(ZAQDefaultAllocator());
  ~Workspace() {
    DestroyLibrary(ZAQDefaultAllocator(), library);
    DestroyConfig(ZAQDefaultAllocator(), config);
  }
};

struct DataDeleter {
  void operator()(IMQData* d) const { FreeData(ZAQDefaultAllocator(), d); }
};
using DataPtr = std::unique_ptr<IMQData, DataDeleter>;

DataPtr Process(const Bytes& bytes, Workspace* ws = nullptr, int* status_out = nullptr) {
  int status = 99;
  IMQData* data = IMQDataCreate(ZAQDefaultAllocator(), bytes.data(), bytes.size(),
                                ws != nullptr ? ws->library : nullptr, ws != nullptr ? ws->config : nullptr, &status);
  if (status_out != nullptr) *status_out = status;
  EXPECT_EQ(status, 0);
  return DataPtr(data);
}

int CountType(const IMQData* d, uint32_t type) {
  int n = 0;
  for (uint32_t i = 0; i < d->count; ++i) n += d->signatures[i].type == type ? 1 : 0;
  return n;
}

std::string Frames(const IMQData* d, uint32_t type) {
  std::string s;
  for (uint32_t i = 0; i < d->count; ++i) {
    if (d->signatures[i].type == type) s += std::to_string(d->signatures[i].frame) + " ";
  }
  return s;
}

// Decodes the first frame into the workspace's raster; the decoder result and status.
struct Decoded {
  int result;
  uint32_t status;
  uint32_t width, height;
};

Decoded DecodeFirst(Workspace& ws, const Bytes& bytes) {
  IMQData data{};
  IMQDataInternal in{};
  in.library = ws.library;
  in.config = ws.config;
  in.data = &data;
  in.bytes = bytes.data();
  in.size = bytes.size();
  uint32_t status = 0;
  const int r = DecodeNextFrame(ZAQDefaultAllocator(), &in, &status);
  CloseGif(&in);
  return {r, status, data.width, data.height};
}

uint8_t Pattern(uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * 13 + y * 7) & 0xFF); }

TEST(ImqConfig, DefaultBlobByteForByte) {
  IMQConfig config;
  SetConfigDefaults(&config);
  uint8_t blob[176];
  ASSERT_EQ(SerializeIMQConfig(&config, blob, sizeof(blob)), 176u);
  const int32_t expected[42] = {0, 5, 6000, 0, 1, 90, 5, 40, 1000, 3, 17, 2, 3, 60, 0, 10, 2, 3, 3, 1, 1,
                                51200, 15, 3, 10, 3, 1, 15, 15, 1, 1, 15, 15, 1, 5, 600, 5, 600, 1, 5, 102400, 5};
  EXPECT_EQ(std::memcmp(blob, "IMQP\0\0\0\3", 8), 0);
  for (int p = 0; p < 42; ++p) {
    const uint8_t* b = blob + 8 + 4 * p;
    const auto v = static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
    EXPECT_EQ(v, expected[p]) << "position " << p;
  }
}

TEST(ImqConfig, BlobSizesVersionsAndMagic) {
  IMQConfig config;
  SetConfigDefaults(&config);
  uint8_t big[200];
  std::memset(big, 0xEE, sizeof(big));
  EXPECT_EQ(ProcessIMQConfig(&config, big, 175, 1), kConfigFailure);
  EXPECT_EQ(ProcessIMQConfig(&config, big, 200, 1), 176u);
  EXPECT_EQ(big[176], 0xEE);  // only 176 bytes used
  EXPECT_EQ(ProcessIMQConfig(&config, big, 175, 0), kConfigFailure);

  // A changed field survives the round trip; the dump fields are kept by a read.
  config.field(kImqGifMaxFrames) = 9;
  ProcessIMQConfig(&config, big, 200, 1);
  big[7] = 2;  // version 2 is read like 3
  IMQConfig read;
  SetConfigDefaults(&read);
  read.dump_switch = 1;
  read.dump_name = u"x";
  EXPECT_EQ(ProcessIMQConfig(&read, big, 200, 0), 176u);
  EXPECT_EQ(read.field(kImqGifMaxFrames), 9);
  EXPECT_EQ(read.dump_switch, 1);
  big[0] = 'X';
  EXPECT_EQ(DeserializeIMQConfig(&read, big, 200), kConfigFailure);
  EXPECT_EQ(SerializeIMQConfig(nullptr, big, 200), kConfigFailure);
}

TEST(ImqDecode, FormatRecognition) {
  struct Case {
    Bytes bytes;
    bool supported;
  } cases[] = {
      {{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I'}, false},  // 9 bytes
      {{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'}, true},
      {{0xFF, 0xD8, 0xFF, 0xE1, 0, 0x10, 'E', 'x', 'i', 'f'}, true},
      // A stream without an APPn segment, as many encoders write it: libjpeg reads it.
      {{0xFF, 0xD8, 0xFF, 0xDB, 0, 0x43, 0, 3, 2, 2}, true},
      {{0xFF, 0xD8, 0xFE, 0xDB, 0, 0x43, 0, 3, 2, 2}, false},
      {{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, true},
      {{'G', 'I', 'F', '8', '7', 'a', 0, 0, 0, 0}, true},
      {{'G', 'I', 'F', '8', '8', 'a', 0, 0, 0, 0}, false},
      {{0x89, 'P', 'N', 'G', 0, 0, 0, 0, 0, 0}, true},
      {{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSupportedImage(c.bytes.data(), c.bytes.size()), c.supported);
  EXPECT_FALSE(IsSupportedImage(nullptr, 10));

  // A PNG whose first four bytes match but whose signature does not: failure, status 1.
  Workspace ws;
  Bytes bad = {0x89, 'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0};
  const Decoded d = DecodeFirst(ws, bad);
  EXPECT_EQ(d.result, -1);
  EXPECT_EQ(d.status, kStatusBegan);
}

TEST(ImqDecode, ReductionLadder) {
  struct Case {
    uint64_t w, h;
    uint32_t ladder;
    uint32_t down, nearest, up;  // the decoders' factors
  } cases[] = {
      {1500, 1500, 8, 1, 1, 1},
      {1501, 1501, 8, 8, 8, 8},
      {801, 801, 8, 1, 1, 1},  // within the limits: not reduced
      {1600, 800, 4, 4, 4, 4},
      {1600, 401, 4, 4, 4, 4},
      {1600, 400, 2, 2, 2, 2},
      {1600, 201, 2, 2, 2, 2},
      {1600, 200, 1, 2, 2, 2},
      {16, 1776, 1, 2, 2, 2},
      {3000, 100, 1, 2, 2, 2},
      {3001, 100, 1, 2, 4, 4},  // 1500 rounded down, 1501 to the nearest and up
      {5000, 300, 2, 4, 4, 4},
      {6001, 500, 4, 4, 4, 8},
      {12000, 10, 1, 8, 8, 8},
      {12008, 10, 1, 1, 1, 1},  // beyond 1/8 too: the ladder's, too large
      {1000, 2251, 8, 8, 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(ReductionFactor(c.w, c.h), c.ladder);
    EXPECT_EQ(ReductionFactor(c.h, c.w), c.ladder);
    EXPECT_EQ(DecodeReduction(c.w, c.h, SideRounding::kDown), c.down);
    EXPECT_EQ(DecodeReduction(c.w, c.h, SideRounding::kNearest), c.nearest);
    EXPECT_EQ(DecodeReduction(c.h, c.w, SideRounding::kUp), c.up);
  }
  EXPECT_EQ(ReducedSide(1601, 2, SideRounding::kDown), 800u);
  EXPECT_EQ(ReducedSide(1601, 2, SideRounding::kNearest), 801u);
  EXPECT_EQ(ReducedSide(1601, 1, SideRounding::kNearest), 1601u);
  EXPECT_EQ(ReducedSide(1601, 8, SideRounding::kUp), 201u);
}

TEST(ImqDecode, ReductionWhileDecoding) {
  struct Case {
    const char* name;
    Bytes bytes;
    int result;
    uint32_t width, height;
  };
  auto gif = [](int w, int h) {
    GifFrame f;
    f.width = w, f.height = h, f.index = Pattern;
    return testing::MakeGif(w, h, {f});
  };
  const Case cases[] = {
      {"gif 1600x1600 at 1/8", gif(1600, 1600), kDecodedReduced, 200, 200},
      {"gif 1600x300 at 1/2", gif(1600, 300), kDecodedReduced, 800, 150},
      {"gif 300x300 kept", gif(300, 300), 0, 300, 300},
      {"jpeg 2000x1000 at 1/8", testing::MakeJpegGray(2000, 1000, Pattern), kDecodedReduced, 250, 125},
      {"jpeg 1600x500 at 1/4", testing::MakeJpegGray(1600, 500, Pattern), kDecodedReduced, 400, 125},
      // The ladder leaves a long thin image beyond the side limit: the next factors do not.
      {"jpeg 1600x150 at 1/2", testing::MakeJpegGray(1600, 150, Pattern), kDecodedReduced, 800, 75},
      {"gif 16x1776 at 1/2", gif(16, 1776), kDecodedReduced, 8, 888},
      {"gif 8x1776 at 1/2 too small", gif(8, 1776), kTooSmall, 0, 0},
      {"png 3000x100 step 2", testing::MakePngGray(3000, 100, Pattern), kDecodedReduced, 1500, 50},
      {"png 1600x1 step 2", testing::MakePngGray(1600, 1, Pattern), kDecodedReduced, 800, 1},
      {"png 5000x300 step 4", testing::MakePngGray(5000, 300, Pattern), kDecodedReduced, 1250, 75},
      {"png 12008x10 too large at 1/8", testing::MakePngFlat(12008, 10, 9, false), kTooLarge, 0, 0},
      // A progressive photo keeps its coefficients: within the pixel limit it decodes.
      {"progressive jpeg 1200x1200", testing::MakeJpegGray(1200, 1200, Pattern, true), 0, 1200, 1200},
      {"progressive jpeg 3000x700 at 1/4", testing::MakeJpegGray(3000, 700, Pattern, true), kDecodedReduced, 750, 175},
      {"jpeg without an APPn segment", [] {
         Bytes b = testing::MakeJpegGray(64, 48, Pattern);
         // SOI, then the APP0 segment of the JFIF header: cut out.
         EXPECT_TRUE(b[2] == 0xFF && b[3] == 0xE0);
         b.erase(b.begin() + 2, b.begin() + 4 + (b[4] << 8 | b[5]));
         return b;
       }(), 0, 64, 48},
      {"png 3000x3000 step 8", testing::MakePngGray(3000, 3000, Pattern), kDecodedReduced, 375, 375},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const Decoded d = DecodeFirst(ws, c.bytes);
    EXPECT_EQ(d.result, c.result);
    if (c.result != kTooLarge && c.result != kTooSmall) {
      EXPECT_EQ(d.width, c.width);
      EXPECT_EQ(d.height, c.height);
    }
  }
}

TEST(ImqDecode, PngPixelsFollowTheSamplingRule) {
  struct Case {
    const char* name;
    uint32_t w, h;
    int depth;
    bool interlace;
    uint32_t step;
  } cases[] = {
      {"8-bit", 40, 30, 8, false, 1},
      {"16-bit keeps the high byte", 40, 30, 16, false, 1},
      {"interlaced", 41, 37, 8, true, 1},
      {"reduced by 2, row by row", 1700, 300, 8, false, 2},
      {"reduced by 4, interlaced", 1700, 420, 8, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const Bytes png = testing::MakePngGray(c.w, c.h, Pattern, c.depth, c.interlace);
    const Decoded d = DecodeFirst(ws, png);
    ASSERT_GE(d.result, 0);
    ASSERT_EQ(d.width, c.w / c.step);
    for (uint32_t y = 0; y < d.height; ++y) {
      for (uint32_t x = 0; x < d.width; ++x) {
        ASSERT_EQ(ws.library->raster[y * d.width + x], Pattern(x * c.step, y * c.step)) << x << "," << y;
      }
    }
  }
}

TEST(ImqDecode, GifPixelsMatchPlainGiflibThroughTheColourMap) {
  // earth.gif read with giflib alone, the gray formula applied to the global colour map.
  const Bytes bytes = testing::ReadFile(kData + "/earth.gif");
  int error = 0;
  GifFileType* gif = DGifOpenFileName((kData + "/earth.gif").c_str(), &error);
  ASSERT_NE(gif, nullptr);
  ASSERT_EQ(DGifSlurp(gif), GIF_OK);
  ASSERT_EQ(gif->ImageCount, 1);
  const SavedImage& image = gif->SavedImages[0];
  const ColorMapObject* map = image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : gif->SColorMap;
  Workspace ws;
  const Decoded d = DecodeFirst(ws, bytes);
  ASSERT_EQ(d.result, 0);
  ASSERT_EQ(d.width, static_cast<uint32_t>(gif->SWidth));
  ASSERT_FALSE(image.ImageDesc.Interlace);
  for (int y = 0; y < image.ImageDesc.Height; ++y) {
    for (int x = 0; x < image.ImageDesc.Width; ++x) {
      const GifColorType c = map->Colors[image.RasterBits[y * image.ImageDesc.Width + x]];
      const uint32_t gray = (19595u * c.Red + 38470u * c.Green + 7471u * c.Blue + 32768u) >> 16;
      const int cx = x + image.ImageDesc.Left, cy = y + image.ImageDesc.Top;
      ASSERT_EQ(ws.library->raster[cy * gif->SWidth + cx], gray) << x << "," << y;
    }
  }
  DGifCloseFile(gif, &error);
}

TEST(ImqDecode, JpegPixelsMatchDjpegGrayscale) {
  const std::string path = kData + "/rocket.jpg";
  const std::string pgm = ::testing::TempDir() + "/rocket.pgm";
  ASSERT_EQ(std::system(("djpeg -grayscale -pnm -outfile '" + pgm + "' '" + path + "'").c_str()), 0)
      << "djpeg (libjpeg-turbo-progs) is needed";
  const Bytes out = testing::ReadFile(pgm);
  unsigned w = 0, h = 0, max = 0;
  int consumed = 0;
  ASSERT_EQ(std::sscanf(reinterpret_cast<const char*>(out.data()), "P5 %u %u %u%n", &w, &h, &max, &consumed), 3);
  const uint8_t* pixels = out.data() + consumed + 1;
  Workspace ws;
  const Decoded d = DecodeFirst(ws, testing::ReadFile(path));
  ASSERT_EQ(d.result, 0);
  ASSERT_EQ(d.width, w);
  ASSERT_EQ(d.height, h);
  EXPECT_EQ(std::memcmp(ws.library->raster, pixels, size_t{w} * h), 0);
}

GifFrame Frame(int w, int h, int delay = 0) {
  GifFrame f;
  f.width = w, f.height = h, f.delay = delay;
  f.index = Pattern;
  return f;
}

TEST(ImqPipeline, AnimatedGifFrames) {
  // Eight frames without delays: 0 to 4 processed, 5 to 7 skipped, then the final canvas once
  // more under index 7. Three frames: all three and the end.
  const Bytes eight = testing::MakeGif(40, 40, std::vector<GifFrame>(8, Frame(40, 40)));
  DataPtr d8 = Process(eight);
  EXPECT_EQ(Frames(d8.get(), 2), "0 1 2 3 4 7 ");
  EXPECT_EQ(d8->image_type, 3u);
  EXPECT_EQ(d8->accepted_frames, 6);

  const Bytes three = testing::MakeGif(40, 40, std::vector<GifFrame>(3, Frame(40, 40)));
  DataPtr d3 = Process(three);
  EXPECT_EQ(Frames(d3.get(), 2), "0 1 2 ");
  EXPECT_EQ(d3->image_type, 3u);
  EXPECT_EQ(d3->broken, 0);

  // Frames starting at or after 60 s are skipped.
  std::vector<GifFrame> slow = {Frame(40, 40, 3000), Frame(40, 40, 3000), Frame(40, 40, 3000)};
  DataPtr ds = Process(testing::MakeGif(40, 40, slow));
  EXPECT_EQ(Frames(ds.get(), 2), "0 1 2 ");
}

TEST(ImqDecode, FramesOfTheTwentyFourFrameFixture) {
  // The decoder and its frame filter alone: frames 0 to 4 processed, 5 to 22 skipped, the
  // final canvas processed as 23.
  const Bytes gif = testing::ReadFile(kData + "/no_time_for_that_tiny.gif");
  Workspace ws;
  IMQData data{};
  IMQDataInternal in{};
  in.library = ws.library, in.config = ws.config, in.data = &data, in.bytes = gif.data(), in.size = gif.size();
  std::string processed;
  int skipped = 0;
  for (int i = 0; i < 100; ++i) {
    uint32_t status = 0;
    ASSERT_GE(DecodeNextFrame(ZAQDefaultAllocator(), &in, &status), 0);
    if (status == kStatusGifSkipped) {
      ++skipped;
      continue;
    }
    if (status != kStatusGifFrame) break;
    processed += std::to_string(data.frame_index) + " ";
    ++data.frame_index;
    if (in.gif == nullptr) break;
  }
  CloseGif(&in);
  EXPECT_EQ(processed, "0 1 2 3 4 23 ");
  EXPECT_EQ(skipped, 19);
}

TEST(ImqPipeline, GifFrameBeyondItsScreenIsBroken) {
  GifFrame f = Frame(30, 30);
  f.left = 20;
  DataPtr d = Process(testing::MakeGif(40, 40, {Frame(40, 40), f}));
  EXPECT_EQ(d->broken, 1);
  EXPECT_EQ(Frames(d.get(), 2), "0 ");  // the frame done keeps its signatures
}

TEST(ImqPipeline, GifDisposalAndTransparency) {
  // Frame 1 draws index 200 with a transparent hole; frame 2 restores the previous canvas.
  GifFrame first = Frame(40, 40);
  first.index = [](uint32_t, uint32_t) -> uint8_t { return 50; };
  GifFrame second = Frame(10, 10);
  second.left = 5, second.top = 5, second.disposal = 3, second.transparent = 7;
  second.index = [](uint32_t x, uint32_t) -> uint8_t { return x < 5 ? 7 : 200; };
  GifFrame third = Frame(1, 1);
  third.index = [](uint32_t, uint32_t) -> uint8_t { return 50; };
  const Bytes gif = testing::MakeGif(40, 40, {first, second, third});
  Workspace ws;
  IMQData data{};
  IMQDataInternal in{};
  in.library = ws.library, in.config = ws.config, in.data = &data, in.bytes = gif.data(), in.size = gif.size();
  uint32_t status = 0;
  ASSERT_EQ(DecodeNextFrame(ZAQDefaultAllocator(), &in, &status), 0);
  ASSERT_EQ(DecodeNextFrame(ZAQDefaultAllocator(), &in, &status), 0);
  EXPECT_EQ(ws.library->raster[6 * 40 + 6], 50);    // transparent: canvas kept
  EXPECT_EQ(ws.library->raster[6 * 40 + 12], 200);  // drawn
  ASSERT_EQ(DecodeNextFrame(ZAQDefaultAllocator(), &in, &status), 0);
  EXPECT_EQ(ws.library->raster[6 * 40 + 12], 50);  // restored to the previous canvas
  CloseGif(&in);

  // Nothing lies under the first image: a transparent pixel keeps its own colour, not the
  // background index's (index i is gray i).
  GifFrame hole = Frame(40, 40);
  hole.transparent = 7;
  hole.index = [](uint32_t x, uint32_t) -> uint8_t { return x < 5 ? 7 : 200; };
  const Decoded d = DecodeFirst(ws, testing::MakeGif(40, 40, {hole}, 30));
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(ws.library->raster[6 * 40 + 2], 7);
  EXPECT_EQ(ws.library->raster[6 * 40 + 12], 200);
}

// Pillow's size and gray (convert('L')) of an image's first frame.
struct PillowGray {
  uint32_t width = 0, height = 0;
  Bytes gray;
};

PillowGray ReadWithPillow(const std::string& path) {
  const std::string out = ::testing::TempDir() + "/imq_pillow_" + std::to_string(getpid()) + ".gray";
  const std::string script =
      "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.seek(0); "
      "g = im.convert('L'); f = open(sys.argv[2], 'wb'); "
      "f.write(b'%d %d\\n' % g.size); f.write(g.tobytes())";
  PillowGray result;
  const int rc = std::system(("/usr/bin/python3 -c \"" + script + "\" '" + path + "' '" + out + "'").c_str());
  EXPECT_EQ(rc, 0) << "Pillow (python3-pil) is needed";
  if (rc != 0) return result;
  const Bytes reference = testing::ReadFile(out);
  std::remove(out.c_str());
  const auto newline = std::find(reference.begin(), reference.end(), '\n');
  EXPECT_NE(newline, reference.end());
  if (newline == reference.end()) return result;
  unsigned w = 0, h = 0;
  EXPECT_EQ(std::sscanf(std::string(reference.begin(), newline).c_str(), "%u %u", &w, &h), 2);
  const size_t consumed = static_cast<size_t>(newline - reference.begin()) + 1;
  EXPECT_EQ(reference.size(), consumed + size_t{w} * h);
  if (reference.size() != consumed + size_t{w} * h) return result;
  result.width = w, result.height = h;
  result.gray.assign(reference.begin() + static_cast<std::ptrdiff_t>(consumed), reference.end());
  return result;
}

// The first frame of real GIFs, one with a transparent colour, against Pillow's gray of it.
TEST(ImqDecode, GifFirstFramesMatchPillow) {
  for (const char* name : {"pwrdLogo75.gif", "earth.gif", "earthris.gif"}) {
    SCOPED_TRACE(name);
    const std::string path = kData + "/" + name;
    const PillowGray reference = ReadWithPillow(path);
    ASSERT_FALSE(reference.gray.empty());
    Workspace ws;
    const Decoded d = DecodeFirst(ws, testing::ReadFile(path));
    ASSERT_EQ(d.result, 0);
    ASSERT_EQ(std::make_pair(d.width, d.height), std::make_pair(reference.width, reference.height));
    EXPECT_EQ(std::memcmp(ws.library->raster, reference.gray.data(), reference.gray.size()), 0);
  }
}

const std::string kGoImages = "/usr/share/go-1.19/src/image/testdata";

// Ink in every combination across the image, and a paper-white corner.
std::array<uint8_t, 4> Ink(uint32_t x, uint32_t y) {
  if (x < 8 && y < 8) return {255, 255, 255, 255};
  return {static_cast<uint8_t>(x * 5), static_cast<uint8_t>(y * 3), static_cast<uint8_t>((x + y) * 2),
          static_cast<uint8_t>(255 - ((x * y) & 0x7F))};
}

// CMYK photos, stored inverted as Adobe's encoders write them, gray as Pillow makes it.
TEST(ImqDecode, InkJpegsMatchPillow) {
  struct Case {
    const char* name;
    std::string path;  // a real file, or empty for the bytes made
    Bytes made;
  };
  const Case cases[] = {
      {"cmyk photo", kGoImages + "/video-001.cmyk.jpeg", {}},
      {"cmyk", "", testing::MakeJpegCmyk(61, 47, Ink)},
      {"ycck", "", testing::MakeJpegCmyk(61, 47, Ink, true)},
      {"progressive ycck", "", testing::MakeJpegCmyk(200, 120, Ink, true, true)},
  };
  const std::string made_path = ::testing::TempDir() + "/imq_ink_" + std::to_string(getpid()) + ".jpg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.made;
    std::string path = c.path;
    if (path.empty()) {
      std::FILE* f = std::fopen(made_path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      std::fclose(f);
      path = made_path;
    } else {
      ASSERT_TRUE(std::filesystem::exists(path)) << "golang-1.19-src is needed";
      bytes = testing::ReadFile(path);
    }
    const PillowGray reference = ReadWithPillow(path);
    std::remove(made_path.c_str());
    ASSERT_FALSE(reference.gray.empty());
    Workspace ws;
    const Decoded d = DecodeFirst(ws, bytes);
    ASSERT_EQ(d.result, 0);
    ASSERT_EQ(d.status, kStatusJpeg);
    ASSERT_EQ(std::make_pair(d.width, d.height), std::make_pair(reference.width, reference.height));
    int worst = 0;
    for (size_t i = 0; i < reference.gray.size(); ++i) {
      worst = std::max(worst, std::abs(int{ws.library->raster[i]} - int{reference.gray[i]}));
    }
    EXPECT_LE(worst, 1);
  }
  // The white corner: no ink is paper white.
  Workspace ws;
  ASSERT_EQ(DecodeFirst(ws, testing::MakeJpegCmyk(61, 47, Ink)).result, 0);
  EXPECT_GE(ws.library->raster[2 * 61 + 2], 254);
}

// Real photos and drawings of every kind decode at Pillow's size (long thin ones reduced by
// their factor) and give their signatures.
TEST(ImqDecode, RealImagesDecodeAtPillowsSize) {
  struct Case {
    const char* kind;
    std::string path;
    uint32_t factor;
  };
  const Case cases[] = {
      {"progressive jpeg", kGoImages + "/video-001.progressive.jpeg", 1},
      {"progressive 4:2:0 jpeg", kGoImages + "/video-001.q50.420.progressive.jpeg", 1},
      {"gray jpeg", kGoImages + "/video-005.gray.jpeg", 1},
      {"cmyk jpeg", kGoImages + "/video-001.cmyk.jpeg", 1},
      {"interlaced gif", kGoImages + "/video-001.interlaced.gif", 1},
      {"interlaced png", "/usr/share/go-1.19/src/image/png/testdata/pngsuite/basn3p04-31i.png", 1},
      {"exif jpeg", "/usr/libexec/installed-tests/libgdata/photo.jpg", 1},
      {"jpeg without an APPn segment", "/usr/lib/python3.11/test/imghdrdata/python-raw.jpg", 1},
      {"16x1776 gif", kData + "/treeview-gray-line.gif", 2},
      {"3000x100 png", kData + "/personas_gray_footer.png", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(std::filesystem::exists(c.path)) << c.path << " is missing (scripts/setup installs it)";
    const Bytes bytes = testing::ReadFile(c.path);
    const PillowGray reference = ReadWithPillow(c.path);
    ASSERT_NE(reference.width, 0u);
    Workspace ws;
    const Decoded d = DecodeFirst(ws, bytes);
    EXPECT_EQ(d.result, c.factor == 1 ? 0 : kDecodedReduced);
    EXPECT_EQ(d.width, reference.width / c.factor);
    EXPECT_EQ(d.height, reference.height / c.factor);
    DataPtr data = Process(bytes);
    EXPECT_EQ(data->broken, 0);
    EXPECT_EQ(CountType(data.get(), 2), 1);
  }
}

// A session's work buffers are not cleared between images, nor when they are made: what an
// image yields must not depend on what lay in them before.
TEST(ImqPipeline, SignaturesDoNotDependOnWhatTheWorkBuffersHeld) {
  auto signatures = [](const IMQData* d) {
    std::vector<std::tuple<uint32_t, uint32_t, std::string>> out;
    for (uint32_t i = 0; i < d->count; ++i) {
      const IMQSignatureItem& item = d->signatures[i];
      out.emplace_back(item.type, item.frame, std::string(reinterpret_cast<const char*>(item.data), item.size));
    }
    return std::make_tuple(d->image_type, d->broken, d->cut, d->width, d->height, d->accepted_frames,
                           d->text_frames, d->total_outlines, d->best_outlines, d->best_coverage, out);
  };
  for (const char* file : {"rocket.jpg", "truncated.jpg", "text.png", "bw_text.png", "palette_color.png",
                           "personas_gray_footer.png", "earth.gif", "earthris.gif", "pwrdLogo75.gif",
                           "treeview-gray-line.gif", "no_time_for_that_tiny.gif"}) {
    SCOPED_TRACE(file);
    const Bytes bytes = testing::ReadFile(kData + "/" + file);
    Workspace fresh;
    const DataPtr expected = Process(bytes, &fresh);
    ASSERT_NE(expected, nullptr);
    for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xA5}, uint8_t{0xFF}}) {
      Workspace used;
      IMQLibrary* l = used.library;
      std::memset(l->raster, fill, kImqMaxPixels);
      std::memset(l->filtered, fill, kImqMaxPixels);
      std::memset(l->bits, fill, kImqBitRasterSize);
      std::memset(l->line, fill, kImqLineBufferSize);
      const DataPtr got = Process(bytes, &used);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(signatures(got.get()), signatures(expected.get())) << int{fill};
    }
  }
}

TEST(ImqPipeline, RawDigestAndBlankRule) {
  struct Case {
    Bytes bytes;
    int raw;
  } cases[] = {
      {Bytes(4, 'a'), 0},
      {[] { Bytes b(40, 'a'); std::fill(b.begin(), b.begin() + 20, ' '); return b; }(), 0},
      {[] { Bytes b(40, 'a'); std::fill(b.begin(), b.begin() + 19, ' '); return b; }(), 1},
      {Bytes(60, ' '), 1},
  };
  for (const auto& c : cases) {
    DataPtr d = Process(c.bytes);
    EXPECT_EQ(CountType(d.get(), 1), c.raw);
    EXPECT_EQ(d->image_type, 0u);
    EXPECT_EQ(d->broken, 0);
  }
  const Bytes text(60, 'a');
  DataPtr d = Process(text);
  unsigned char digest[16];
  MD5Digest(text.data(), 60, digest);
  ASSERT_EQ(d->count, 1u);
  EXPECT_EQ(std::memcmp(d->signatures[0].data, digest, 16), 0);
  EXPECT_EQ(d->signatures[0].frame, 0u);
}

TEST(ImqPipeline, TypeTwoDigestOfAReducedFrame) {
  // 300 x 300: the OSR sees it whole, the signatures the 150 x 150 reduction, and the type-2
  // digest covers all 90,000 bytes with the reduced image in front.
  const Bytes png = testing::MakePngGray(300, 300, Pattern);
  DataPtr d = Process(png);
  Bytes expected(90000);
  for (uint32_t y = 0; y < 300; ++y) {
    for (uint32_t x = 0; x < 300; ++x) expected[y * 300 + x] = Pattern(x, y);
  }
  for (uint32_t y = 0; y < 300; y += 2) {
    for (uint32_t x = 0; x < 300; x += 2) expected[(y / 2) * 150 + x / 2] = expected[y * 300 + x];
  }
  unsigned char digest[16];
  MD5Digest(expected.data(), 90000, digest);
  ASSERT_EQ(CountType(d.get(), 2), 1);
  for (uint32_t i = 0; i < d->count; ++i) {
    if (d->signatures[i].type == 2) {
      EXPECT_EQ(std::memcmp(d->signatures[i].data, digest, 16), 0);
    }
  }
  EXPECT_EQ(d->image_type, 2u);
}

TEST(ImqPipeline, SizeGateAndThresholds) {
  struct Case {
    const char* name;
    uint32_t w, h;
    testing::PixelFn pixel;
    int type3;
  } cases[] = {
      {"12x120 passes the gate", 12, 120, Pattern, 3},
      {"12x90 does not", 12, 90, Pattern, 0},
      // A ramp: t0, mean and t2 are distinct.
      {"ramp gives three", 64, 64, [](uint32_t x, uint32_t y) -> uint8_t { return static_cast<uint8_t>((x + 64 * y) / 16); }, 3},
      // 4 % at 0, 80 % at 100, 16 % at 125: t0 and the mean are both 100, t2 is 124.
      {"t0 equal to the mean gives two", 100, 100,
       [](uint32_t x, uint32_t y) -> uint8_t {
         const uint32_t i = x + 100 * y;
         return i < 400 ? 0 : (i < 8400 ? 100 : 125);
       },
       2},
      {"flat gives none", 64, 64, [](uint32_t, uint32_t) -> uint8_t { return 77; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPtr d = Process(testing::MakePngGray(c.w, c.h, c.pixel));
    EXPECT_EQ(CountType(d.get(), 3), c.type3);
    EXPECT_EQ(CountType(d.get(), 2), 1);
    if (c.type3 > 0) {
      EXPECT_GE(CountType(d.get(), 4), 1);
    }
  }
}

// Each bit-raster digest is the MD5 of the raster packed plainly at one threshold (first
// pixel of each eight in the high bit; a width that is no multiple of eight or sixteen), and
// thresholds with no pixel between them give the same digest.
TEST(ImqPipeline, BitRasterDigestsAreThePlainPackings) {
  const uint32_t w = 13, h = 120;
  const struct {
    const char* name;
    testing::PixelFn pixel;
    int type3;
    bool all_same;
  } cases[] = {
      {"two levels", [](uint32_t x, uint32_t y) -> uint8_t { return (x * 7 + y * 3) % 5 == 0 ? 200 : 0; }, 3, true},
      {"ramp", [](uint32_t x, uint32_t y) -> uint8_t { return static_cast<uint8_t>((x + w * y) / 7); }, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pixels(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) pixels[y * w + x] = c.pixel(x, y);
    }
    std::vector<std::string> plain(256);
    for (int t = 0; t < 256; ++t) {
      Bytes bits((pixels.size() + 7) / 8, 0);
      for (size_t k = 0; k < pixels.size(); ++k) {
        if (pixels[k] > t) bits[k / 8] = static_cast<uint8_t>(bits[k / 8] | (0x80 >> (k % 8)));
      }
      unsigned char digest[16];
      MD5Digest(bits.data(), bits.size(), digest);
      plain[t].assign(reinterpret_cast<const char*>(digest), 16);
    }
    DataPtr d = Process(testing::MakePngGray(w, h, c.pixel));
    ASSERT_EQ(CountType(d.get(), 3), c.type3);
    std::set<std::string> seen;
    for (uint32_t i = 0; i < d->count; ++i) {
      if (d->signatures[i].type != 3) continue;
      const std::string digest(reinterpret_cast<const char*>(d->signatures[i].data), 16);
      EXPECT_NE(std::find(plain.begin(), plain.end(), digest), plain.end()) << "item " << i;
      seen.insert(digest);
    }
    EXPECT_EQ(seen.size(), c.all_same ? 1u : static_cast<size_t>(c.type3));
  }
}

uint8_t Checker(uint32_t x, uint32_t y) { return ((x ^ y) & 1) != 0 ? 255 : 0; }

// The most any one image may hold through the pipeline's allocator: the session's work
// buffers (about 5.5 MB), the outline recognition's raster copies and its bounded outlines.
constexpr size_t kImagePeakBound = size_t{40} << 20;

TEST(ImqPipeline, HostileImagesEndWithTheirCodeInBoundedMemory) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint8_t broken;
    int type2;
  };
  std::vector<GifFrame> many(1001, Frame(16, 16));
  GifFrame checker = Frame(1500, 1500);
  checker.index = Checker;
  std::vector<GifFrame> checker_then_dots = {checker};
  for (int i = 0; i < 7; ++i) checker_then_dots.push_back(Frame(1, 1));
  const Case cases[] = {
      {"1001-frame gif", testing::MakeGif(16, 16, many), 1, 5},
      {"png claiming 60000x60000", testing::MakePngHeaderOnly(60000, 60000), 0, 0},
      {"progressive jpeg over the pixel limit", testing::MakeJpegGray(3000, 3000, Pattern, true), 1, 0},
      {"progressive cmyk jpeg over the pixel limit", testing::MakeJpegCmyk(2400, 2400, Ink, false, true), 1, 0},
      {"png claiming 12000x40", testing::MakePngHeaderOnly(12000, 40), 1, 0},
      {"jpeg of 600 scans", testing::MakeJpegScans(64, 64, 600), 1, 0},
      {"zTXt inflating to 64 MiB", testing::MakePngWithZtxt(64u << 20), 0, 1},
      {"truncated png", [] { Bytes b = testing::MakePngGray(64, 64, Pattern); b.resize(b.size() / 2); return b; }(), 1, 0},
      // Reading on at the end of the data must fail, not hand libpng its last bytes again.
      {"png ending before its end chunk", [] { Bytes b = testing::MakePngGray(64, 64, Pattern); b.resize(b.size() - 12); return b; }(), 1, 0},
      {"png ending after an empty unknown chunk", [] {
         Bytes b = testing::MakePngGray(64, 64, Pattern);
         b.resize(b.size() - 12);
         const uint8_t chunk[] = {0, 0, 0, 0, 'I', 'z', 'N', 'D', 1, 2, 3, 4};
         b.insert(b.end(), chunk, chunk + sizeof(chunk));
         return b;
       }(), 1, 0},
      // An outline for every cell of the board.
      {"checkerboard png 1500x1500", testing::MakePngGray(1500, 1500, Checker), 0, 1},
      // The board again in every processed frame.
      {"checker gif frame and seven 1x1 frames", testing::MakeGif(1500, 1500, checker_then_dots), 0, 6},
      // 8000 x 8000 pixels read to keep 1000 x 1000 of them.
      {"interlaced png 8000x8000", testing::MakePngFlat(8000, 8000, 128, true), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeakAllocator allocator;
    {
      int status = 99;
      DataPtr d(IMQDataCreate(allocator.record(), c.bytes.data(), c.bytes.size(), nullptr, nullptr, &status));
      EXPECT_EQ(status, 0);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->broken, c.broken);
      EXPECT_EQ(CountType(d.get(), 2), c.type2);
      FreeData(allocator.record(), d.release());
    }
    EXPECT_LT(allocator.peak(), kImagePeakBound);
    EXPECT_EQ(allocator.live(), 0u);
  }
  // Within the scan bound a progressive image decodes.
  DataPtr ok = Process(testing::MakeJpegScans(64, 64, 400));
  EXPECT_EQ(ok->broken, 0);
  EXPECT_EQ(CountType(ok.get(), 2), 1);
}

TEST(ImqPipeline, InputDumpNameIsOneFileName) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "imq_dump";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::current_path(dir / "sub");
  Workspace ws;
  ws.config->dump_switch = 1;
  const Bytes bytes(64, 'z');
  ws.config->dump_name = u"../escape";
  Process(bytes, &ws);
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "imq_input_dump_../escape"));
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
  // A link planted under the name is not followed.
  std::filesystem::create_symlink(dir / "target", dir / "sub" / "imq_input_dump_linked");
  ws.config->dump_name = u"linked";
  Process(bytes, &ws);
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  ws.config->dump_name = u"plain";
  Process(bytes, &ws);
  EXPECT_EQ(std::filesystem::file_size(dir / "sub" / "imq_input_dump_plain"), 64u);
  EXPECT_EQ(std::filesystem::status(dir / "sub" / "imq_input_dump_plain").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0644));
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

// The filter as written out plainly: T(c) the sorted pixels c-1 .. c+1 of a row (its ends
// reading the neighbouring rows), M the merge of T(x) and T(x+1).
void ReferenceFilter(const Bytes& in, Bytes& out, uint32_t w, uint32_t h) {
  out.assign(in.size(), 0);
  auto triple = [&](int64_t index) {
    std::array<uint8_t, 3> t = {in[index - 1], in[index], in[index + 1]};
    std::sort(t.begin(), t.end());
    return t;
  };
  for (uint32_t y = 1; y + 1 < h; ++y) {
    for (uint32_t x = 1; x + 1 < w; x += 2) {
      const int64_t at = int64_t{y} * w + x;
      std::vector<uint8_t> m;
      for (auto v : triple(at)) m.push_back(v);
      for (auto v : triple(at + 1)) m.push_back(v);
      std::sort(m.begin(), m.end());
      for (int side = 0; side < 2; ++side) {
        std::vector<uint8_t> eight(m.begin() + 1, m.end());
        for (auto v : triple(side == 0 ? at - 1 : at + 2)) eight.push_back(v);
        std::sort(eight.begin(), eight.end());
        out[at + side] = eight[3];
      }
    }
  }
}

TEST(ImqPipeline, FilterAgreesWithItsPlainForm) {
  uint32_t seed = 12345;
  // Widths around the sixteen positions filtered at a time; values of a few levels have ties.
  for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{
           {3, 3}, {4, 5}, {17, 9}, {18, 4}, {19, 4}, {35, 6}, {64, 33}, {1499, 3}, {1500, 3}}) {
    for (const uint8_t mask : {uint8_t{0xFF}, uint8_t{0x03}}) {
      Bytes in(size_t{w} * h);
      for (auto& v : in) v = static_cast<uint8_t>(((seed = seed * 1103515245u + 12345u) >> 16) & mask);
      Bytes expected, got(in.size(), 0xAA);
      ReferenceFilter(in, expected, w, h);
      FilterRaster(in.data(), got.data(), w, h);
      EXPECT_EQ(got, expected) << w << "x" << h << " mask " << int{mask};
    }
  }
}

TEST(ImqPipeline, MissingInputs) {
  int status = 0;
  EXPECT_EQ(IMQDataCreate(ZAQDefaultAllocator(), nullptr, 10, nullptr, nullptr, &status), nullptr);
  EXPECT_EQ(status, -1);
  uint8_t byte = 0;
  EXPECT_EQ(IMQDataCreate(ZAQDefaultAllocator(), &byte, 0, nullptr, nullptr, &status), nullptr);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(IMQDataCreate(ZAQDefaultAllocator(), &byte, 1, nullptr, nullptr, nullptr), nullptr);
  FreeData(ZAQDefaultAllocator(), nullptr);
}

}  // namespace
}  // namespace imq
