/*
 * Runs the raster analysis for an expert and answers the handle's queries: GetSize reads the
 * raster, while the counts, the coverage and the signature call give fixed results. The queries
 * that return a status share HasRaster as their gate and answer 2 until Run has stored a raster.
 */
#include "foundation/core/memory.h"
#include "foundation/platform/clock.h"
#include "plugins/imq/osr/expert.h"
#include "plugins/imq/osr/osr.h"

namespace OSR {

Expert::Expert(const ZAQAllocator* allocator)
    : analyzer_(allocator), allocator_(ZAQResolveAllocator(allocator)) {}

Expert::~Expert() = default;

int Expert::Run(Raster* raster) {
  const uint32_t start = ZAQGetTickCount();
  // Stored before the analysis, so HasRaster holds even when the analyser refuses the raster.
  raster_ = raster;
  // A raster that the analyser refuses leaves its lists empty.
  analyzer_.AnalyzeRaster(raster);
  // Unsigned subtraction survives a wrap of the tick counter: from 4294967290 to 10 gives 16.
  elapsed_ = ZAQGetTickCount() - start;
  return 0;
}

}  // namespace OSR

namespace osr {

bool HasRaster(const OsrExpertHandle* handle) {
  return handle != nullptr && handle->expert != nullptr && handle->expert->raster() != nullptr;
}

int GetCoveragePercent(const OsrExpertHandle* handle, uint32_t* percent) {
  if (!HasRaster(handle)) return 2;
  *percent = 0;
  return 0;
}

int CountCharacters(const OsrExpertHandle* handle, uint32_t* outlines) {
  if (!HasRaster(handle)) return 2;
  *outlines = 0;
  return 0;
}

uint32_t CountLines(const OsrExpertHandle*) { return 0; }
uint32_t CountWords(const OsrExpertHandle*) { return 0; }

int GetSize(const OsrExpertHandle* handle, uint32_t* width, uint32_t* height) {
  if (!HasRaster(handle)) return 2;
  int16_t w = 0, h = 0;
  if (const int code = handle->expert->raster()->GetSize(&w, &h); code != 0) return code;
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
  return 0;
}

int MakeSignature(const ZAQAllocator*, OsrExpertHandle* handle, uint32_t, IMQSignatureItem*) {
  return HasRaster(handle) ? 0 : 2;
}

}  // namespace osr
