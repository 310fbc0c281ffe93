// From the bytes of one image to its signatures: raw MD5, decoded frames, gray and bit-raster
// digests, the OSR's shape signatures and the text statistics of the frames.
#include "plugins/imq/pipeline/pipeline.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "foundation/codec/md5.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/fs.h"
#include "plugins/imq/config/imq_config.h"
#include "plugins/imq/image/decode.h"
#include "plugins/imq/osr/expert.h"
#include "plugins/imq/osr/osr.h"

namespace imq {
namespace {

constexpr char kPipelineSource[] = "plugins/imq/pipeline/pipeline.cpp";
constexpr uint32_t kItemGrowth = 10;

void FreeBlock(const ZAQAllocator* allocator, void* block) {
  if (block != nullptr) ZAQFree(allocator, block);
}

// Appends an item that takes over `data`; false (data left to the caller) when the list
// cannot grow.
bool AppendItem(const ZAQAllocator* allocator, IMQData* data, unsigned char* bytes, uint64_t size,
                uint32_t type, uint32_t frame) {
  if (data->count == data->capacity) {
    const uint32_t capacity = data->capacity + kItemGrowth;
    auto* grown = static_cast<IMQSignatureItem*>(
        ZAQRealloc(allocator, data->signatures, sizeof(IMQSignatureItem) * capacity));
    if (grown == nullptr) return false;
    std::memset(grown + data->capacity, 0, sizeof(IMQSignatureItem) * kItemGrowth);
    data->signatures = grown;
    data->capacity = capacity;
  }
  data->signatures[data->count++] = IMQSignatureItem{bytes, size, type, frame};
  return true;
}

// -4 when the digest block cannot be allocated; a digest the list cannot take is dropped.
int AppendMd5(const ZAQAllocator* allocator, IMQData* data, const void* bytes, uint64_t size,
              uint32_t type, uint32_t frame) {
  auto* digest = static_cast<unsigned char*>(ZAQMalloc(allocator, kMD5DigestSize));
  if (digest == nullptr) return -4;
  MD5_CTX context;
  MD5Init(&context);
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, 1u << 30));
    MD5Update(&context, p, n);
    p += n;
    size -= n;
  }
  MD5Final(digest, &context);
  if (!AppendItem(allocator, data, digest, kMD5DigestSize, type, frame)) ZAQFree(allocator, digest);
  return 0;
}

// -4 when the block cannot be allocated; a digest the list cannot take is dropped.
int AppendDigestCopy(const ZAQAllocator* allocator, IMQData* data, const unsigned char* digest, uint32_t type,
                     uint32_t frame) {
  auto* copy = static_cast<unsigned char*>(ZAQMalloc(allocator, kMD5DigestSize));
  if (copy == nullptr) return -4;
  std::memcpy(copy, digest, kMD5DigestSize);
  if (!AppendItem(allocator, data, copy, kMD5DigestSize, type, frame)) ZAQFree(allocator, copy);
  return 0;
}

// The dump name becomes part of a file name in the working folder: one component only.
bool IsSafeDumpName(const char16_t* name) {
  std::u16string_view view(name);
  if (view.empty() || view == u"." || view.find(u"..") != std::u16string_view::npos) return false;
  return view.find_first_of(u"/\\") == std::u16string_view::npos;
}

void DumpInput(const IMQDataInternal* in) {
  const IMQConfig* config = in->config;
  if (config->dump_switch == 0 || in->size == 0 || config->dump_name == nullptr) return;
  if (!IsSafeDumpName(config->dump_name)) {
    ZAQLogError(u"%hs: the dump name is not a file name, no dump made", "ProcessImage");
    return;
  }
  const std::u16string path = u"imq_input_dump_" + std::u16string(config->dump_name);
  const int fd = zaq::os::OpenFileNoFollow(path.c_str(), zaq::os::Access::kReadWrite,
                                           zaq::os::Creation::kOpenAlways);
  if (fd < 0) return;
  uint64_t done = 0;
  while (done < in->size) {
    const int64_t n = zaq::os::WriteAt(fd, done, in->bytes + done,
                                       static_cast<size_t>(std::min<uint64_t>(in->size - done, 1u << 30)));
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  zaq::os::SetFileMode(fd, 0644);
  zaq::os::CloseFile(fd);
}

bool RawDigestWanted(const uint8_t* bytes, uint64_t size) {
  if (size < 5) return false;
  if (size >= 50) return true;
  uint64_t blanks = 0;
  for (uint64_t i = 0; i < size; ++i) blanks += std::isspace(bytes[i]) != 0 ? 1 : 0;
  return blanks * 2 < size;
}

// Reduction of the raster for the signatures; the overwritten head is saved in *saved.
int Downscale(const ZAQAllocator* allocator, uint8_t* raster, uint32_t w, uint32_t h, uint8_t** saved,
              uint32_t* rw, uint32_t* rh) {
  const auto factor = static_cast<int>(ReductionFactor(w, h));
  if (factor == 1) return 0;
  const float inverse = 1.0f / static_cast<float>(factor);
  const int nw = static_cast<int>(static_cast<float>(w) * inverse + 0.5f);
  const int nh = static_cast<int>(static_cast<float>(h) * inverse + 0.5f);
  if (nw < 5 || nh < 5) return kTooSmall;
  if (nw > 1500 || nh > 1500 || static_cast<uint64_t>(nw) * static_cast<uint64_t>(nh) > kImqMaxPixels ||
      w > kImqMaxSourceWidth) {
    return kTooLarge;
  }
  const uint64_t reduced = static_cast<uint64_t>(nw) * static_cast<uint64_t>(nh);
  *saved = static_cast<uint8_t*>(ZAQMalloc(allocator, reduced));
  if (*saved == nullptr) return -1;
  std::memcpy(*saved, raster, reduced);
  for (uint32_t y = 0; y < h; y += static_cast<uint32_t>(factor)) {
    for (uint32_t x = 0; x < w; x += static_cast<uint32_t>(factor)) {
      const uint64_t position = uint64_t{y / factor} * static_cast<uint64_t>(nw) + x / factor;
      if (position < reduced) raster[position] = raster[uint64_t{y} * w + x];
    }
  }
  *rw = static_cast<uint32_t>(nw);
  *rh = static_cast<uint32_t>(nh);
  return 0;
}

// Thresholds over a raster and the digests of its bit rasters (type 3 gray, 4 filtered).
// Bits of a byte in the other order.
constexpr auto kReversedBits = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned reversed = 0;
    for (int bit = 0; bit < 8; ++bit) reversed |= ((v >> bit) & 1u) << (7 - bit);
    table[v] = static_cast<uint8_t>(reversed);
  }
  return table;
}();

// One bit per pixel, set when the pixel is above the threshold, the first pixel of each
// eight in the high bit. Every image is packed at several thresholds, so sixteen pixels
// are compared at a time where the processor can.
void PackAbove(const uint8_t* r, uint64_t pixels, int threshold, uint8_t* bits) {
  std::memset(bits, 0, (pixels + 7) / 8);
  const uint64_t whole = pixels / 8;
  uint64_t byte = 0;
#if defined(__SSE2__)
  // Unsigned order through the signed comparison: both sides with the top bit flipped.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i limit = _mm_set1_epi8(static_cast<char>(threshold ^ 0x80));
  for (; byte + 2 <= whole; byte += 2) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + byte * 8));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_xor_si128(v, flip), limit)));
    bits[byte] = kReversedBits[mask & 0xFF];
    bits[byte + 1] = kReversedBits[mask >> 8];
  }
#endif
  for (; byte < whole; ++byte) {
    const uint8_t* p = r + byte * 8;
    unsigned v = 0;
    for (int bit = 0; bit < 8; ++bit) v = (v << 1) | (p[bit] > threshold ? 1u : 0u);
    bits[byte] = static_cast<uint8_t>(v);
  }
  for (uint64_t k = whole * 8; k < pixels; ++k) {
    if (r[k] > threshold) bits[k >> 3] = static_cast<uint8_t>(bits[k >> 3] | (0x80u >> (k & 7)));
  }
}

int BitRasterPass(const ZAQAllocator* allocator, IMQDataInternal* in, const uint8_t* r, uint32_t w,
                  uint32_t h, bool filtered, uint32_t type, uint32_t frame) {
  IMQLibrary* library = in->library;
  const uint64_t pixels = uint64_t{w} * h;
  if (library->raster == nullptr || library->filtered == nullptr || library->bits == nullptr ||
      pixels == 0 || pixels > kImqMaxPixels) {
    return -1;
  }
  uint32_t* histogram = in->histogram;
  std::memset(histogram, 0, sizeof(in->histogram));
  uint64_t sum = 0;
  // Four counts per value, so that runs of one value do not wait on one counter.
  uint32_t counts[4][256] = {};
  uint64_t i = 0;
  for (; i + 4 <= pixels; i += 4) {
    ++counts[0][r[i]];
    ++counts[1][r[i + 1]];
    ++counts[2][r[i + 2]];
    ++counts[3][r[i + 3]];
  }
  for (; i < pixels; ++i) ++counts[0][r[i]];
  for (int v = 0; v < 256; ++v) histogram[v] = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
  for (int v = 0; v < 256; ++v) sum += uint64_t{histogram[v]} * static_cast<uint64_t>(v);
  int32_t* t = in->thresholds;
  for (int i = 0; i < 5; ++i) t[i] = -1;
  const double total = static_cast<double>(pixels);
  t[1] = static_cast<int32_t>(sum / pixels);
  uint64_t cumulative[256];
  uint64_t running = 0;
  for (int v = 0; v < 256; ++v) cumulative[v] = (running += histogram[v]);
  const double low = total * (filtered ? 0.10 : 0.05);
  for (int v = 0; v < 256; ++v) {
    if (static_cast<double>(cumulative[v]) > low) {
      t[0] = v;
      break;
    }
  }
  for (int v = 0; v < 256; ++v) {
    if (static_cast<double>(cumulative[v]) > total * 0.90) {
      t[2] = static_cast<double>(cumulative[v]) > total * 0.99 ? v - 1 : v;
      break;
    }
  }
  for (int i = 0; i < 5; ++i) {
    if (t[i] < 0) continue;
    const double c = static_cast<double>(cumulative[t[i]]);
    if (c < total * 0.01 || c > total * 0.99) t[i] = -1;
  }
  const uint64_t bytes = (pixels + 7) / 8;
  uint8_t* bits = library->bits;
  int made = 0;
  const unsigned char* last_digest = nullptr;  // of the raster of the last threshold
  uint64_t last_below = 0;                     // pixels at or below that threshold
  for (int i = 0; i < 5; ++i) {
    if (t[i] < 0 || (i >= 1 && t[i] == t[i - 1])) continue;
    const int threshold = t[i];
    // The pixels above the threshold, as the histogram counts them.
    if (pixels == cumulative[threshold]) return -1;
    const uint32_t before = in->data->count;
    int appended = 0;
    if (last_digest != nullptr && cumulative[threshold] == last_below) {
      // No pixel lies between this threshold and the last: the same raster, the same digest
      // (images of a few gray levels have many such thresholds).
      appended = AppendDigestCopy(allocator, in->data, last_digest, type, frame);
    } else {
      PackAbove(r, pixels, threshold, bits);
      appended = AppendMd5(allocator, in->data, bits, bytes, type, frame);
    }
    if (appended != 0) return appended;
    last_below = cumulative[threshold];
    last_digest = in->data->count > before ? in->data->signatures[in->data->count - 1].data : nullptr;
    ++made;
  }
  return made;
}

// The rank filter below, for one position p of a row: the 4th smallest of
// the eight values T(p-1) and M[1..5], M the merge of T(p) and T(p+1), or, at the second
// position of each pair, of T(p+1) and M of T(p-1) and T(p). The k-th smallest of two sorted
// runs a and b is the least of max(a's i-th, b's (k-i)-th) over the splits i, which needs
// only min and max, so sixteen positions go at a time where the processor can.
template <typename V, typename Min, typename Max>
V FilteredValue(V q0, V q1, V q2, V q3, V q4, bool second, Min mn, Max mx) {
  struct Sorted {
    V lo, mid, hi;
  };
  auto sort3 = [&](V a, V b, V c) {
    const V lo = mn(a, b), hi = mx(a, b);
    const V t = mx(lo, c);
    return Sorted{mn(lo, c), mn(hi, t), mx(hi, t)};
  };
  // q0 .. q4 are the pixels p-2 .. p+2.
  const Sorted t_left = sort3(q0, q1, q2), t_mid = sort3(q1, q2, q3), t_right = sort3(q2, q3, q4);
  const Sorted& own = second ? t_right : t_left;
  const Sorted& a = second ? t_left : t_mid;
  const Sorted& b = second ? t_mid : t_right;
  const V m1 = mn(mn(b.mid, mx(a.lo, b.lo)), a.mid);
  const V m2 = mn(mn(b.hi, mx(a.lo, b.mid)), mn(mx(a.mid, b.lo), a.hi));
  const V m3 = mn(mn(mx(a.lo, b.hi), mx(a.mid, b.mid)), mx(a.hi, b.lo));
  const V m4 = mn(mx(a.mid, b.hi), mx(a.hi, b.mid));
  return mn(mn(m4, mx(own.lo, m3)), mn(mx(own.mid, m2), mx(own.hi, m1)));
}

}  // namespace

// A rank filter along each row (its ends read the neighbouring rows); the border rows and
// the first column stay 0, and so does the last one of an even width.
void FilterRaster(const uint8_t* raster, uint8_t* out, uint32_t w, uint32_t h) {
  const uint64_t pixels = uint64_t{w} * h;
  std::memset(out, 0, pixels);
  if (w < 3 || h < 3) return;
  // Positions 1 .. last of rows 1 .. h-2, in pairs (an odd width fills its last column too);
  // they read from p-2 to p+2: all inside the raster.
  const uint32_t last = w % 2 != 0 ? w - 1 : w - 2;
  auto mn = [](uint8_t a, uint8_t b) { return std::min(a, b); };
  auto mx = [](uint8_t a, uint8_t b) { return std::max(a, b); };
  for (uint32_t y = 1; y + 1 < h; ++y) {
    const uint8_t* q = raster + uint64_t{y} * w;
    uint8_t* o = out + uint64_t{y} * w;
    uint32_t p = 1;
#if defined(__SSE2__)
    // Lanes 0, 2, .. are first positions of their pairs, lanes 1, 3, .. second ones.
    const __m128i second = _mm_set1_epi16(static_cast<short>(0xFF00));
    auto vmin = [](__m128i a, __m128i b) { return _mm_min_epu8(a, b); };
    auto vmax = [](__m128i a, __m128i b) { return _mm_max_epu8(a, b); };
    for (; p + 15 <= last; p += 16) {
      auto at = [&](int64_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + (int64_t{p} + k))); };
      const __m128i v0 = at(-2), v1 = at(-1), v2 = at(0), v3 = at(1), v4 = at(2);
      const __m128i first_values = FilteredValue(v0, v1, v2, v3, v4, false, vmin, vmax);
      const __m128i second_values = FilteredValue(v0, v1, v2, v3, v4, true, vmin, vmax);
      const __m128i both = _mm_or_si128(_mm_andnot_si128(second, first_values), _mm_and_si128(second, second_values));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + p), both);
    }
#endif
    for (; p <= last; ++p) {
      const uint8_t* c = q + p;
      o[p] = FilteredValue(c[-2], c[-1], c[0], c[1], c[2], (p - 1) % 2 != 0, mn, mx);
    }
  }
}

namespace {

// The engine clears the switch for the images past its big-image limits: the outline
// recognition's cost is what those limits bound, so those images get the digests only.
bool OsrWanted(const IMQConfig* config) { return config->field(kImqOutlineRecognition) != 0; }

void FreeSlots(const ZAQAllocator* allocator, IMQSignatureItem slots[4]) {
  for (int i = 0; i < 4; ++i) {
    FreeBlock(allocator, slots[i].data);
    slots[i] = IMQSignatureItem{};
  }
}

}  // namespace

IMQLibrary* CreateLibrary(const ZAQAllocator* allocator) {
  auto* library = static_cast<IMQLibrary*>(ZAQCalloc(allocator, sizeof(IMQLibrary)));
  if (library == nullptr) return nullptr;
  library->colour_tables = static_cast<uint32_t*>(ZAQMalloc(allocator, 8 * 256 * sizeof(uint32_t)));
  library->raster = static_cast<uint8_t*>(ZAQMalloc(allocator, kImqMaxPixels));
  library->filtered = static_cast<uint8_t*>(ZAQMalloc(allocator, kImqMaxPixels));
  library->bits = static_cast<uint8_t*>(ZAQMalloc(allocator, kImqBitRasterSize));
  library->line = static_cast<uint8_t*>(ZAQMalloc(allocator, kImqLineBufferSize));
  if (library->colour_tables == nullptr || library->raster == nullptr ||
      library->filtered == nullptr || library->bits == nullptr || library->line == nullptr) {
    DestroyLibrary(allocator, library);
    return nullptr;
  }
  uint32_t* t = library->colour_tables;
  for (uint32_t i = 0; i < 256; ++i) {
    t[i] = 19595 * i;
    t[256 + i] = 38470 * i;
    t[512 + i] = 7471 * i + 32768;
    t[768 + i] = static_cast<uint32_t>(-11059 * static_cast<int32_t>(i));
    t[1024 + i] = static_cast<uint32_t>(-21709 * static_cast<int32_t>(i));
    t[1280 + i] = 32768 * i + 8421375;
    t[1536 + i] = static_cast<uint32_t>(-27439 * static_cast<int32_t>(i));
    t[1792 + i] = static_cast<uint32_t>(-5329 * static_cast<int32_t>(i));
  }
  return library;
}

void DestroyLibrary(const ZAQAllocator* allocator, IMQLibrary* library) {
  if (library == nullptr) return;
  FreeBlock(allocator, library->colour_tables);
  FreeBlock(allocator, library->raster);
  FreeBlock(allocator, library->filtered);
  FreeBlock(allocator, library->bits);
  FreeBlock(allocator, library->line);
  FreeBlock(allocator, library->previous);
  ZAQFree(allocator, library);
}

int DoOsrExpertWork(OsrExpertHandle* expert, const ZAQAllocator* allocator, IMQDataInternal* in,
                    IMQSignatureItem slots[4]) {
  auto fail = [](const char* id, int code) {
    ZAQLogError(u"%hs(%hs:%hs):error code:%d", "DoOsrExpertWork", kPipelineSource, id, code);
    return -3;
  };
  IMQData* data = in->data;
  osr_expert_set_params(expert, in->config);
  int result = osr_process_gray_array(allocator, expert, in->library->raster, data->width, data->height);
  if (result != 0) return fail("299", result);
  if (!osr::HasRaster(expert)) return fail("301", 2);
  if (expert->expert->analyzer().truncated()) data->cut = 1;
  uint32_t coverage = 0;
  if ((result = osr::GetCoveragePercent(expert, &coverage)) != 0) return fail("301", result);
  const uint32_t lines = osr::CountLines(expert);
  const bool text_frame =
      lines >= 1 && coverage >= static_cast<uint32_t>(in->config->field(kImqCoveragePercent));
  uint32_t outlines = 0;
  if ((result = osr::CountCharacters(expert, &outlines)) != 0) return fail("303", result);
  if (!osr::HasRaster(expert)) return fail("305", 2);
  const uint32_t groups = osr::CountWords(expert);
  struct Wanted {
    uint32_t type;
    int field;
    const char* id;
  };
  static constexpr Wanted kSignatures[4] = {{10, kImqMakeSignature10, "311"},
                                            {11, kImqMakeSignature11, "316"},
                                            {12, kImqMakeSignature12, "321"},
                                            {13, kImqMakeSignature13, "326"}};
  for (int i = 0; i < 4; ++i) {
    if (in->config->field(kSignatures[i].field) == 0) continue;
    if ((result = osr::MakeSignature(allocator, expert, kSignatures[i].type, &slots[i])) != 0) {
      return fail(kSignatures[i].id, result);
    }
  }
  if (!osr::HasRaster(expert)) return fail("329", 2);
  if ((result = osr::GetCoveragePercent(expert, &coverage)) != 0) return fail("329", result);
  uint32_t width = 0, height = 0;
  if ((result = osr::GetSize(expert, &width, &height)) != 0) return fail("331", result);
  if (text_frame) ++data->text_frames;
  data->total_outlines += static_cast<int32_t>(outlines);
  data->total_groups += static_cast<int32_t>(groups);
  data->total_lines += static_cast<int32_t>(lines);
  const uint32_t candidate[4] = {lines, groups, outlines, coverage};
  const uint32_t best[4] = {data->best_lines, data->best_groups, data->best_outlines, data->best_coverage};
  if (std::lexicographical_compare(best, best + 4, candidate, candidate + 4)) {
    data->best_lines = lines;
    data->best_groups = groups;
    data->best_outlines = outlines;
    data->best_coverage = coverage;
    data->best_width = width;
    data->best_height = height;
  }
  return 0;
}

int ProcessImage(const ZAQAllocator* allocator, IMQDataInternal* in) {
  if (in == nullptr || in->library == nullptr || in->config == nullptr || in->data == nullptr ||
      in->bytes == nullptr) {
    return -1;
  }
  IMQLibrary* library = in->library;
  IMQData* data = in->data;
  DumpInput(in);
  if (RawDigestWanted(in->bytes, in->size)) {
    if (AppendMd5(allocator, data, in->bytes, in->size, 1, 0) != 0) return -4;
  }
  in->gif = nullptr;
  IMQSignatureItem slots[4] = {};
  uint32_t status = 0;
  int outcome = 0;
  for (;;) {
    if (in->size <= 6) break;
    int r = DecodeNextFrame(allocator, in, &status);
    if (r < 0 || status == kStatusUnsupported || status == kStatusGifFinished) break;
    if (status == kStatusGifSkipped) {
      if (in->gif == nullptr) break;
      continue;
    }
    if (r == kTooSmall || r == kTooLarge) break;
    const uint32_t frame = data->frame_index;
    const uint32_t fw = data->width, fh = data->height;
    uint8_t* saved = nullptr;
    uint32_t w = fw, h = fh;
    if (r != kDecodedReduced) {
      const uint64_t pixels = uint64_t{fw} * fh;
      const bool osr_wanted = OsrWanted(in->config);
      if (osr_wanted && in->osr_pixels + pixels > kImqOsrMaxPixels) data->cut = 1;
      if (osr_wanted && in->osr_pixels + pixels <= kImqOsrMaxPixels) {
        in->osr_pixels += pixels;
        OsrExpertHandle* expert = osr_expert_create(allocator);
        if (expert == nullptr) {
          ZAQLogError(u"%hs: no memory", "ProcessImage");
          outcome = -4;
          break;
        }
        const int osr = DoOsrExpertWork(expert, allocator, in, slots);
        osr_expert_destroy(allocator, expert);
        if (osr != 0) {
          ZAQLogError(u"%hs: something happened while processing osr. Error code:%d", "ProcessImage", osr);
          outcome = osr;
          break;
        }
      }
      if (status == kStatusJpeg || status == kStatusPng || status == kStatusGifFrame) {
        if (Downscale(allocator, library->raster, fw, fh, &saved, &w, &h) != 0) break;
      }
    }
    if (AppendMd5(allocator, data, library->raster, uint64_t{fw} * fh, 2, frame) != 0) {
      FreeBlock(allocator, saved);
      outcome = -4;
      break;
    }
    const bool gated = w < 8 || (w < 16 && h < 100) || h < 8 || (h < 16 && w < 100);
    if (!gated) {
      int n = BitRasterPass(allocator, in, library->raster, fw, fh, false, 3, frame);
      if (n > 0 && library->filtered != nullptr) {
        FilterRaster(library->raster, library->filtered, fw, fh);
        n = BitRasterPass(allocator, in, library->filtered, fw, fh, true, 4, frame);
      }
      if (n == -4) {
        FreeBlock(allocator, saved);
        outcome = -4;
        break;
      }
    }
    if (saved != nullptr) {
      std::memcpy(library->raster, saved, uint64_t{w} * h);
      ZAQFree(allocator, saved);
    }
    if (gated) break;
    bool lost = false;
    for (uint32_t i = 0; i < 4; ++i) {
      if (slots[i].size == 0) continue;
      if (!AppendItem(allocator, data, slots[i].data, slots[i].size, 10 + i, frame)) {
        lost = true;
        break;
      }
      slots[i] = IMQSignatureItem{};
    }
    if (lost) {
      outcome = -4;
      break;
    }
    ++data->frame_index;
    FreeSlots(allocator, slots);
    if (in->gif == nullptr) break;
  }
  FreeSlots(allocator, slots);
  data->image_type = 0;
  switch (status) {
    case kStatusBegan: data->broken = 1; break;
    case kStatusJpeg: data->image_type = 1; break;
    case kStatusPng: data->image_type = 2; break;
    case kStatusGifFrame:
    case kStatusGifFinished:
      data->image_type = 3;
      CloseGif(in);
      break;
    default: break;
  }
  CloseGif(in);
  return outcome;
}

IMQData* IMQDataCreate(const ZAQAllocator* allocator, const void* bytes, uint64_t size, IMQLibrary* library,
                       IMQConfig* config, int* status) {
  if (status == nullptr) return nullptr;
  if (bytes == nullptr || size == 0) {
    *status = -1;
    return nullptr;
  }
  allocator = ZAQResolveAllocator(allocator);
  auto* data = static_cast<IMQData*>(ZAQCalloc(allocator, sizeof(IMQData)));
  auto* in = static_cast<IMQDataInternal*>(ZAQCalloc(allocator, sizeof(IMQDataInternal)));
  bool ok = data != nullptr && in != nullptr;
  if (ok) {
    in->data = data;
    in->bytes = static_cast<const uint8_t*>(bytes);
    in->size = size;
    in->library = library;
    in->config = config;
    if (library == nullptr) {
      in->library = CreateLibrary(allocator);
      in->owns_library = true;
      ok = in->library != nullptr;
    }
    if (ok && config == nullptr) {
      in->config = CreateConfig(allocator);
      in->owns_config = true;
      ok = in->config != nullptr;
    }
  }
  int result = -4;
  if (ok) result = ProcessImage(allocator, in);
  if (in != nullptr) {
    if (in->owns_library) DestroyLibrary(allocator, in->library);
    if (in->owns_config) DestroyConfig(allocator, in->config);
    ZAQFree(allocator, in);
  }
  if (!ok) {
    FreeData(allocator, data);
    *status = -4;
    return nullptr;
  }
  *status = result;
  return data;
}

void FreeData(const ZAQAllocator* allocator, IMQData* data) {
  if (data == nullptr) return;
  allocator = ZAQResolveAllocator(allocator);
  for (uint32_t i = 0; i < data->count; ++i) FreeBlock(allocator, data->signatures[i].data);
  FreeBlock(allocator, data->signatures);
  ZAQFree(allocator, data);
}

}  // namespace imq
