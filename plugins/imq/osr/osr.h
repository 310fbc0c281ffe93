// The outline recognition's entry points as the image pipeline calls them: an expert per
// image, its parameters from the configuration, one gray raster run (filtered, then analysed
// by the expert), then its statistics and shape signatures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/imq/osr/raster.h"
#include "plugins/imq/osr/raster_analyzer.h"
#include "zaq/allocator.h"
#include "zaq/imq.h"

namespace OSR {

class Expert;

// The expert's parameters; the leading bounds have the raster analyser's layout and defaults.
struct ExpertParams {
  AnalyzerParams bounds;
  uint64_t MinGroupSize = 3;
  uint64_t MaxGroupSize = 17;
  uint64_t MinGroupsPerLine = 2;
  uint64_t MinLines = 3;
  uint64_t LineBreakFactor = 10;
  uint64_t MinGoodGroupSize = 2;
  uint64_t MinGoodGroupsPerLine = 3;
  uint64_t MinGoodLines = 3;
  uint64_t CoveragePercent = 60;
  uint64_t SizeDivisor = 51200;
  uint64_t WordDivisor = 15;
  uint64_t MinNibbleSum = 3;
  uint64_t WindowDivisor = 10;
  uint64_t reserved = 3;  // filled from the configuration, read by nothing
};
static_assert(offsetof(ExpertParams, MinGroupSize) == 40 && offsetof(ExpertParams, reserved) == 144);
static_assert(sizeof(ExpertParams) == 152);

}  // namespace OSR

// Both owned; the raster is null until a gray array was processed.
struct OsrExpertHandle {
  OSR::Expert* expert;
  OSR::ImageFileGray* raster;
};
static_assert(sizeof(OsrExpertHandle) == 16 && offsetof(OsrExpertHandle, raster) == 8);

// Writes the 23 OSR defaults at the head of the configuration; 1 for a null pointer.
int osr_config_defaults(IMQConfig* config);

// Null on no memory or when the expert cannot be made (logged).
OsrExpertHandle* osr_expert_create(const ZAQAllocator* allocator);
void osr_expert_destroy(const ZAQAllocator* allocator, OsrExpertHandle* handle);
// Copies the configuration's OSR fields into the expert's parameter block.
void osr_expert_set_params(OsrExpertHandle* handle, const IMQConfig* config);
// 2 (no handle, raster storage or pixels), 4 (no memory), 6 (a side below 1), 7 (width above
// 1500), or the expert's own result. A second call on one handle replaces (and frees) the
// first raster.
int osr_process_gray_array(const ZAQAllocator* allocator, OsrExpertHandle* handle, const uint8_t* pixels,
                           uint32_t width, uint32_t height);

namespace osr {

bool HasRaster(const OsrExpertHandle* handle);
int GetCoveragePercent(const OsrExpertHandle* handle, uint32_t* percent);
int CountCharacters(const OsrExpertHandle* handle, uint32_t* outlines);
uint32_t CountLines(const OsrExpertHandle* handle);
uint32_t CountWords(const OsrExpertHandle* handle);
int GetSize(const OsrExpertHandle* handle, uint32_t* width, uint32_t* height);
// Shape signature of type 10 to 13 into an empty slot (left empty when there is none).
int MakeSignature(const ZAQAllocator* allocator, OsrExpertHandle* handle, uint32_t type,
                  IMQSignatureItem* slot);

}  // namespace osr
