/*
 * Turns each decoded frame of an image into a list of recognised terms that the caller owns.
 * GetExtendedSignature checks its arguments and runs ConvertFrames, which decodes a frame, copies
 * it into a raster, filters it, runs the expert and converts the terms. ConvertFrame copies the
 * terms into plain blocks and Append adds them to the FrameList. Failed allocations here travel as
 * exceptions up to GetExtendedSignature, which frees the list, while decoding and OSR failures
 * come back as return codes and leave it intact.
 */
#include "plugins/imq/pipeline/extended.h"

#include <cstring>
#include <exception>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/imq/config/imq_config.h"
#include "plugins/imq/image/decode.h"
#include "plugins/imq/osr/expert.h"
#include "plugins/imq/osr/raster.h"
#include "plugins/imq/pipeline/pipeline.h"

namespace imq {
namespace {

constexpr char kOperation[] = "IMQLibraryInterface::GetExtendedIMQSignatureFromFile";

// ConvertFrame copies points byte for byte into uint32_t values, so a point of another size would
// break both the block size and the copy.
static_assert(sizeof(OSR::OutlinePoint) == sizeof(uint32_t));

[[noreturn]] void NoMemory() { throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY); }

// The decoder's working objects of one call, with their own work buffers and defaults.
class Decoding {
 public:
  // Both records are zero-filled, so Release can run after a failure at any step here and finds
  // null for what was not made yet.
  Decoding(const ZAQAllocator* allocator, const void* bytes, uint64_t size) : allocator_(allocator) {
    data_ = static_cast<IMQData*>(ZAQCalloc(allocator, sizeof(IMQData)));
    in_ = static_cast<IMQDataInternal*>(ZAQCalloc(allocator, sizeof(IMQDataInternal)));
    if (data_ == nullptr || in_ == nullptr) Fail();
    in_->data = data_;
    in_->bytes = static_cast<const uint8_t*>(bytes);
    in_->size = size;
    in_->library = CreateLibrary(allocator);
    in_->owns_library = true;
    in_->config = CreateConfig(allocator);
    in_->owns_config = true;
    if (in_->library == nullptr || in_->config == nullptr) Fail();
  }
  ~Decoding() { Release(); }
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;

  // Borrowed: the pointer is valid only while this object lives.
  IMQDataInternal* in() const { return in_; }

 private:
  void Release() {
    if (in_ != nullptr) {
      // Must come before in_ is freed, because the GIF state hangs off it.
      CloseGif(in_);
      DestroyLibrary(allocator_, in_->library);
      if (in_->config != nullptr) DestroyConfig(allocator_, in_->config);
      ZAQFree(allocator_, in_);
      in_ = nullptr;
    }
    // Outside the test above, since data_ may exist when allocating in_ failed; FreeData accepts
    // null.
    FreeData(allocator_, data_);
    data_ = nullptr;
  }
  // A constructor that throws runs no destructor.
  [[noreturn]] void Fail() {
    Release();
    NoMemory();
  }

  const ZAQAllocator* allocator_;
  IMQData* data_ = nullptr;
  IMQDataInternal* in_ = nullptr;
};

// The frame list being handed out; it grows one entry at a time.
struct FrameList {
  const ZAQAllocator* allocator;
  // No destructor frees this: GetExtendedSignature either hands it to the caller or frees it.
  IMQExtendedFrame* frames = nullptr;
  uint64_t count = 0;
};

// Entries not filled yet must be zeroed, as a null pointer is what marks a block as absent.
void FreeTerms(const ZAQAllocator* allocator, IMQExtendedTerm* terms, uint64_t count) {
  if (terms == nullptr) return;
  for (uint64_t i = 0; i < count; ++i) {
    if (terms[i].text != nullptr) ZAQFree(allocator, terms[i].text);
    if (terms[i].values != nullptr) ZAQFree(allocator, terms[i].values);
  }
  ZAQFree(allocator, terms);
}

// One frame's terms in the caller's allocator; throws on no memory (nothing left behind).
IMQExtendedFrame ConvertFrame(const ZAQAllocator* allocator, const OSR::TermList& terms,
                              const OSR::PointListList& points) {
  IMQExtendedFrame frame{nullptr, 0};
  if (terms.empty()) return frame;
  auto* out = static_cast<IMQExtendedTerm*>(ZAQCalloc(allocator, terms.size() * sizeof(IMQExtendedTerm)));
  if (out == nullptr) NoMemory();
  for (uint64_t i = 0; i < terms.size(); ++i) {
    const OSR::Term& term = terms.data()[i];
    // The two lists run in parallel: points[i] belongs to terms[i], so points needs at least as
    // many entries as terms.
    const OSR::PointList& list = points.data()[i];
    IMQExtendedTerm& t = out[i];
    t.text = static_cast<char*>(ZAQMalloc(allocator, term.length + 1));
    // A term without points keeps null values and a count of 0. A text of 5 characters with 3
    // points takes blocks of 6 and 12 bytes.
    if (list.size() > 0) t.values = static_cast<uint32_t*>(ZAQMalloc(allocator, list.size() * sizeof(uint32_t)));
    if (t.text == nullptr || (list.size() > 0 && t.values == nullptr)) {
      // i + 1 takes in the current term, of which one block may have been allocated.
      FreeTerms(allocator, out, i + 1);
      NoMemory();
    }
    std::memcpy(t.text, term.text.c_str(), term.length);
    t.text[term.length] = '\0';
    if (list.size() > 0) std::memcpy(t.values, list.data(), list.size() * sizeof(uint32_t));
    t.value_count = list.size();
  }
  frame.terms = out;
  frame.term_count = terms.size();
  return frame;
}

// Takes over the frame's terms, also on failure: they are not in the list yet, so the caller's
// cleanup would miss them. With 3 frames it allocates room for 4, copies 3 and writes index 3; the
// old block is freed only after the copy.
void Append(FrameList& list, IMQExtendedFrame frame) {
  auto* grown = static_cast<IMQExtendedFrame*>(ZAQMalloc(list.allocator, (list.count + 1) * sizeof(IMQExtendedFrame)));
  if (grown == nullptr) {
    FreeTerms(list.allocator, frame.terms, frame.term_count);
    NoMemory();
  }
  if (list.count > 0) std::memcpy(grown, list.frames, list.count * sizeof(IMQExtendedFrame));
  grown[list.count] = frame;
  if (list.frames != nullptr) ZAQFree(list.allocator, list.frames);
  list.frames = grown;
  ++list.count;
}

// Frames one after another until the image has no more; the frames made stay in list.
uint32_t ConvertFrames(const ZAQAllocator* allocator, const void* bytes, uint64_t size, FrameList& list) {
  // Owns the decoder state, so every return or throw below releases it; the frames in list are
  // separate blocks and survive.
  Decoding decoding(allocator, bytes, size);
  IMQDataInternal* in = decoding.in();
  for (;;) {
    // Raster and expert are new for each pass, so no outlines carry over from one frame to the
    // next.
    OSR::ImageFileGray raster(allocator);
    OSR::Expert expert(allocator);
    uint32_t status = 0;
    const int r = DecodeNextFrame(allocator, in, &status);
    if (r < 0 || status == kStatusUnsupported) {
      ZAQLogError(u"%hs Error during unpacking image. Status:(%d)", kOperation, static_cast<int>(status));
      return 2;
    }
    if (status == kStatusGifFinished) return 0;
    if (status != kStatusGifSkipped) {
      // A GIF whose screen is refused is closed by the decoder: nothing follows.
      if ((r == kTooSmall || r == kTooLarge) && IsGif(in->bytes, in->size)) return 0;
      const uint32_t w = in->data->width, h = in->data->height;
      if (raster.SetSize(static_cast<int16_t>(w), static_cast<int16_t>(h)) != 0) return ZAQ_ERROR_IMQ;
      // The product is widened to size_t first. A 1500 by 1500 frame copies 2250000 bytes, the
      // whole of the library's raster buffer.
      std::memcpy(raster.GetData(), in->library->raster, size_t{w} * h);
      OSR::FilterRaster(&raster);
      if (expert.Run(&raster) != 0) return ZAQ_ERROR_IMQ;
      OSR::TermList terms(allocator);
      OSR::PointListList points(allocator);
      if (expert.MakeTerms(&terms, &points) != 0) return ZAQ_ERROR_IMQ;
      // A frame without terms still gets an entry, but a skipped GIF frame gets none, so positions
      // in the list count converted frames only.
      Append(list, ConvertFrame(allocator, terms, points));
      ++in->data->frame_index;
    }
    // Skipped frames come here too. Without an open GIF there is nothing more to decode, so a
    // still image ends after one pass.
    if (in->gif == nullptr) return 0;
  }
}

}  // namespace

void FreeExtendedFrames(const ZAQAllocator* allocator, IMQExtendedFrame* frames, uint64_t count) {
  if (frames == nullptr) return;
  // FreeTerms uses the allocator as given, so it is resolved once here.
  allocator = ZAQResolveAllocator(allocator);
  for (uint64_t i = 0; i < count; ++i) FreeTerms(allocator, frames[i].terms, frames[i].term_count);
  ZAQFree(allocator, frames);
}

uint32_t GetExtendedSignature(const ZAQAllocator* allocator, const void* bytes, uint64_t size, void** frames,
                              uint64_t* frame_count) {
  if (frames == nullptr || frame_count == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *frames = nullptr;
  *frame_count = 0;
  allocator = ZAQResolveAllocator(allocator);
  if (bytes == nullptr || size == 0) {
    ZAQLogError(u"%hs Error during unpacking image. Status:(%d)", kOperation, static_cast<int>(kStatusUnsupported));
    return ZAQ_ERROR_INVALID_DATA;
  }
  // Declared outside the try block so that the handlers can still reach the frames made before the
  // exception.
  FrameList list{allocator};
  uint32_t result = 0;
  try {
    result = ConvertFrames(allocator, bytes, size, list);
  } catch (const ZAQErrorException& e) {
    FreeExtendedFrames(allocator, list.frames, list.count);
    ZAQLogError(u"%hs. Exception caught:%hs(%d)", kOperation, e.name(), e.code());
    return static_cast<uint32_t>(e.code());
  } catch (const std::exception& e) {
    FreeExtendedFrames(allocator, list.frames, list.count);
    ZAQLogError(u"%hs. Exception caught:%hs", kOperation, e.what());
    return ZAQ_ERROR_INTERNAL;
  }
  *frames = list.frames;
  *frame_count = list.count;
  // A nonzero code can arrive here with frames, because ConvertFrames returns those failures
  // instead of throwing and so bypasses the handlers.
  return result;
}

}  // namespace imq
