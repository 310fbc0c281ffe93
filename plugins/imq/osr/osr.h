// The outline recognition's entry points as the image pipeline calls them: an expert per
// image, its parameters from the configuration, one gray raster run, then its statistics and
// shape signatures. This build's expert traces nothing: it keeps the raster's size and
// reports no lines and no shape signatures.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/imq.h"

struct osr_expert;

// Writes the 23 OSR defaults at the head of the configuration; 1 for a null pointer.
int osr_config_defaults(IMQConfig* config);

osr_expert* osr_expert_create(const ZAQAllocator* allocator);
void osr_expert_destroy(const ZAQAllocator* allocator, osr_expert* expert);
void osr_expert_set_params(osr_expert* expert, const IMQConfig* config);
// 0, 2 (no expert or raster storage), 4 (no memory), 6 (a side below 1), 7 (width above 1500),
// or the expert's own result.
int osr_process_gray_array(const ZAQAllocator* allocator, osr_expert* expert, const uint8_t* pixels,
                           uint32_t width, uint32_t height);

namespace osr {

bool HasRaster(const osr_expert* expert);
int GetCoveragePercent(const osr_expert* expert, uint32_t* percent);
int CountCharacters(const osr_expert* expert, uint32_t* outlines);
uint32_t CountLines(const osr_expert* expert);
uint32_t CountWords(const osr_expert* expert);
int GetSize(const osr_expert* expert, uint32_t* width, uint32_t* height);
// Shape signature of type 10 to 13 into an empty slot (left empty when there is none).
int MakeSignature(const ZAQAllocator* allocator, osr_expert* expert, uint32_t type,
                  IMQSignatureItem* slot);

}  // namespace osr
