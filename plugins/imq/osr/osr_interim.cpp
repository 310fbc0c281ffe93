#include <new>

#include "foundation/core/memory.h"
#include "plugins/imq/osr/osr.h"

struct osr_expert {
  bool has_raster = false;
  uint32_t width = 0, height = 0;
  IMQConfig params{};
};

int osr_config_defaults(IMQConfig* config) {
  if (config == nullptr) return 1;
  static constexpr int32_t kDefaults[23] = {1, 90, 5, 40, 1000, 3, 17, 10, 2, 3, 2, 3,
                                            3, 60, 51200, 15, 3, 10, 3, 5, 600, 5, 600};
  for (int i = 0; i < 23; ++i) config->fields[i] = kDefaults[i];
  return 0;
}

osr_expert* osr_expert_create(const ZAQAllocator* allocator) {
  void* block = ZAQCalloc(allocator, sizeof(osr_expert));
  return block != nullptr ? new (block) osr_expert() : nullptr;
}

void osr_expert_destroy(const ZAQAllocator* allocator, osr_expert* expert) {
  if (expert == nullptr) return;
  expert->~osr_expert();
  ZAQFree(allocator, expert);
}

void osr_expert_set_params(osr_expert* expert, const IMQConfig* config) {
  if (expert != nullptr && config != nullptr) expert->params = *config;
}

int osr_process_gray_array(const ZAQAllocator*, osr_expert* expert, const uint8_t* pixels,
                           uint32_t width, uint32_t height) {
  if (expert == nullptr) return 2;
  if (width < 1 || height < 1 || (width & 0xFFFF) < 1 || (height & 0xFFFF) < 1) return 6;
  if (width > 1500) return 7;
  if (pixels == nullptr) return 2;
  expert->has_raster = true;
  expert->width = width;
  expert->height = height;
  return 0;
}

namespace osr {

bool HasRaster(const osr_expert* expert) { return expert != nullptr && expert->has_raster; }

int GetCoveragePercent(const osr_expert* expert, uint32_t* percent) {
  if (!HasRaster(expert)) return 2;
  *percent = 0;
  return 0;
}

int CountCharacters(const osr_expert* expert, uint32_t* outlines) {
  if (!HasRaster(expert)) return 2;
  *outlines = 0;
  return 0;
}

uint32_t CountLines(const osr_expert*) { return 0; }
uint32_t CountWords(const osr_expert*) { return 0; }

int GetSize(const osr_expert* expert, uint32_t* width, uint32_t* height) {
  if (!HasRaster(expert)) return 2;
  *width = expert->width;
  *height = expert->height;
  return 0;
}

int MakeSignature(const ZAQAllocator*, osr_expert* expert, uint32_t, IMQSignatureItem*) {
  return HasRaster(expert) ? 0 : 2;
}

}  // namespace osr
