#include "plugins/imq/image/decode.h"

#include <cstring>

#include "foundation/core/log.h"

namespace imq {

uint32_t ReductionFactor(uint64_t width, uint64_t height) {
  if (width > 800 && height > 800) return 8;
  if (width > 400 && height > 400) return 4;
  if (width > 200 && height > 200) return 2;
  return 1;
}

uint64_t ReducedSide(uint64_t side, uint32_t factor, SideRounding rounding) {
  switch (rounding) {
    case SideRounding::kDown: return side / factor;
    case SideRounding::kNearest: return factor == 1 ? side : (side + factor / 2) / factor;
    case SideRounding::kUp: break;
  }
  return (side + factor - 1) / factor;
}

uint32_t DecodeReduction(uint64_t width, uint64_t height, SideRounding rounding) {
  if (width <= kImqMaxSide && height <= kImqMaxSide && width * height <= kImqMaxPixels) return 1;
  const auto fits = [&](uint32_t f) {
    return ReducedSide(width, f, rounding) <= kImqMaxSide && ReducedSide(height, f, rounding) <= kImqMaxSide;
  };
  const uint32_t ladder = ReductionFactor(width, height);
  if (fits(ladder)) return ladder;
  for (uint32_t larger = ladder * 2; larger <= 8; larger *= 2) {
    if (fits(larger)) return larger;
  }
  return ladder;
}

bool IsGif(const uint8_t* bytes, uint64_t size) {
  return size >= 6 &&
         (std::memcmp(bytes, "GIF89a", 6) == 0 || std::memcmp(bytes, "GIF87a", 6) == 0);
}

// The start-of-image marker and the start of the next marker, as libjpeg reads a stream: many
// encoders write no JFIF or Exif segment at all.
bool IsJpeg(const uint8_t* bytes, uint64_t size) {
  return size >= 10 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

bool IsPng(const uint8_t* bytes, uint64_t size) {
  return size >= 4 && bytes[0] == 0x89 && bytes[1] == 0x50 && bytes[2] == 0x4E && bytes[3] == 0x47;
}

bool IsSupportedImage(const void* data, uint64_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (bytes != nullptr && size >= 10 && (IsGif(bytes, size) || IsJpeg(bytes, size) || IsPng(bytes, size))) {
    return true;
  }
  ZAQLogInfo(u"Format is not supported. No IMQ signatures will be created.");
  return false;
}

namespace {

enum class FrameDecision { kProcess, kSkip, kFinished };

FrameDecision FilterGifFrame(IMQDataInternal* in) {
  IMQData* data = in->data;
  const IMQConfig* config = in->config;
  if (in->gif_closed_by_terminator) {
    const bool decoded_since = static_cast<uint32_t>(in->images_decoded) != in->images_at_last_accepted;
    if (!decoded_since) {
      if (data->accepted_frames > 0 || data->frame_index == 0) return FrameDecision::kFinished;
      --data->frame_index;
      return FrameDecision::kProcess;
    }
    // The canvas holding the last frames is processed.
    if (data->frame_index > 0) --data->frame_index;
    return FrameDecision::kProcess;
  }
  const auto max_frames = static_cast<uint32_t>(config->field(kImqGifMaxFrames));
  const auto min_delay = static_cast<uint32_t>(config->field(kImqGifMinDelay));
  const auto skip_after = static_cast<uint64_t>(static_cast<uint32_t>(config->field(kImqGifSkipAfter)));
  const auto min_interval = static_cast<uint64_t>(static_cast<uint32_t>(config->field(kImqGifMinInterval)));
  if (data->frame_index >= max_frames) return FrameDecision::kSkip;
  if (in->running_time >= in->gif_delay + skip_after) return FrameDecision::kSkip;
  if (in->gif_delay < min_delay) return FrameDecision::kSkip;
  if (in->running_time < min_interval + in->last_accepted_time) return FrameDecision::kSkip;
  in->last_accepted_time = in->running_time;
  in->images_at_last_accepted = static_cast<uint32_t>(in->images_decoded);
  return FrameDecision::kProcess;
}

}  // namespace

int DecodeNextFrame(const ZAQAllocator* allocator, IMQDataInternal* in, uint32_t* status) {
  const uint8_t* bytes = in->bytes;
  const uint64_t size = in->size;
  if (IsGif(bytes, size)) {
    *status = kStatusBegan;
    const int result = DecodeGif(allocator, in);
    if (result < 0) return result;
    *status = kStatusGifFrame;
    switch (FilterGifFrame(in)) {
      case FrameDecision::kSkip:
        *status = kStatusGifSkipped;
        ++in->data->frame_index;
        break;
      case FrameDecision::kFinished:
        *status = kStatusGifFinished;
        break;
      case FrameDecision::kProcess:
        ++in->data->accepted_frames;
        break;
    }
    return result;
  }
  if (IsJpeg(bytes, size)) {
    *status = kStatusBegan;
    const int result = DecodeJpeg(allocator, in);
    if (result >= 0) *status = kStatusJpeg;
    return result;
  }
  if (IsPng(bytes, size)) {
    *status = kStatusBegan;
    const int result = DecodePng(allocator, in);
    if (result >= 0) *status = kStatusPng;
    return result;
  }
  *status = kStatusUnsupported;
  return 0;
}

}  // namespace imq
