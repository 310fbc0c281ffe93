/*
 * Connects the image pipeline to the expert through a handle that owns both the expert and its
 * raster. Configuration fields are copied by position into the expert's parameter block. A gray
 * array is then copied into a new raster, filtered in place and handed to the expert, which keeps
 * a pointer to it. Construction failures that Logged catches reach the callers as null.
 */
#include <cstring>
#include <exception>
#include <new>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/imq/osr/expert.h"
#include "plugins/imq/osr/osr.h"

namespace {

// Runs make() and logs what it throws under the operation's name; null then.
template <typename T, typename Make>
T* Logged(const char* operation, Make&& make) {
  try {
    return make();
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs. ZAQErrorException:%hs(%d)", operation, e.name(), e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs. std exception:%hs", operation, e.what());
  }
  return nullptr;
}

}  // namespace

int osr_config_defaults(IMQConfig* config) {
  if (config == nullptr) return 1;
  // The position is the field index that osr_expert_set_params reads: entry 5, the value 3,
  // becomes MinGroupSize. Field 4 and fields 19 to 22 are not copied there.
  static constexpr int32_t kDefaults[23] = {1, 90, 5, 40, 1000, 3, 17, 10, 2, 3, 2, 3,
                                            3, 60, 51200, 15, 3, 10, 3, 5, 600, 5, 600};
  for (int i = 0; i < 23; ++i) config->fields[i] = kDefaults[i];
  return 0;
}

OsrExpertHandle* osr_expert_create(const ZAQAllocator* allocator) {
  // Zeroed memory makes both pointers null, so osr_expert_destroy can take a half-built handle.
  auto* handle = static_cast<OsrExpertHandle*>(ZAQCalloc(allocator, sizeof(OsrExpertHandle)));
  if (handle == nullptr) return nullptr;
  handle->expert = Logged<OSR::Expert>("osr_expert_create", [&] { return new (allocator) OSR::Expert(allocator); });
  if (handle->expert == nullptr) {
    osr_expert_destroy(allocator, handle);
    return nullptr;
  }
  return handle;
}

void osr_expert_destroy(const ZAQAllocator* allocator, OsrExpertHandle* handle) {
  if (handle == nullptr) return;
  // The expert goes first because it holds an unowned pointer to the raster.
  ZAQDelete(allocator, handle->expert);
  ZAQDelete(allocator, handle->raster);
  ZAQFree(allocator, handle);
}

void osr_expert_set_params(OsrExpertHandle* handle, const IMQConfig* config) {
  if (handle == nullptr || handle->expert == nullptr || config == nullptr) return;
  OSR::ExpertParams& p = handle->expert->params();
  auto bound = [&](int field) { return static_cast<int16_t>(config->fields[field]); };
  // Passing through uint32_t keeps the widening unsigned: a field of -1 becomes 4294967295, not
  // 2^64 - 1.
  auto count = [&](int field) { return uint64_t{static_cast<uint32_t>(config->fields[field])}; };
  p.bounds.char_width_min = bound(0);
  p.bounds.char_width_max = bound(1);
  p.bounds.char_height_min = bound(2);
  p.bounds.char_height_max = bound(3);
  p.MinGroupSize = count(5);
  p.MaxGroupSize = count(6);
  p.LineBreakFactor = count(7);
  p.MinGroupsPerLine = count(8);
  p.MinLines = count(9);
  p.MinGoodGroupSize = count(10);
  p.MinGoodGroupsPerLine = count(11);
  p.MinGoodLines = count(12);
  p.CoveragePercent = count(13);
  p.SizeDivisor = count(14);
  p.WordDivisor = count(15);
  p.MinNibbleSum = count(16);
  p.WindowDivisor = count(17);
  p.reserved = count(18);
}

int osr_process_gray_array(const ZAQAllocator* allocator, OsrExpertHandle* handle, const uint8_t* pixels,
                           uint32_t width, uint32_t height) {
  if (handle == nullptr || handle->expert == nullptr) return 2;
  // Built before the old raster goes, so a failure here leaves the handle as it was.
  OSR::ImageFileGray* raster = Logged<OSR::ImageFileGray>(
      "osr_process_gray_array", [&] { return new (allocator) OSR::ImageFileGray(allocator); });
  if (raster == nullptr) return 4;
  // One handle serves one image; a second run must not leak the first raster.
  ZAQDelete(allocator, handle->raster);
  // From here the handle owns the raster, so the early returns below need no cleanup.
  handle->raster = raster;
  const int16_t w = static_cast<int16_t>(width), h = static_cast<int16_t>(height);
  if (const int code = raster->SetSize(w, h); code != 0) return code;
  uint8_t* data = raster->GetData();
  if (data == nullptr || pixels == nullptr) return 2;
  // Rows are packed without padding: 640 by 480 reads 307200 bytes from pixels.
  std::memcpy(data, pixels, size_t(w) * size_t(h));
  OSR::FilterRaster(raster);
  return handle->expert->Run(raster);
}
