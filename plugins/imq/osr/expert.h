// The expert that a handle owns. This build's expert traces the outlines of its raster and
// keeps its size; it builds no text lines and no shape signatures yet.
#pragma once

#include <cstdint>

#include "plugins/imq/osr/osr.h"
#include "plugins/imq/osr/raster.h"
#include "plugins/imq/osr/raster_analyzer.h"

namespace OSR {

class Expert {
 public:
  explicit Expert(const ZAQAllocator* allocator);
  virtual ~Expert();
  Expert(const Expert&) = delete;
  Expert& operator=(const Expert&) = delete;

  // Analyses a filtered raster (not owned; it must outlive the expert's answers).
  int Run(Raster* raster);

  ExpertParams& params() { return params_; }
  const ExpertParams& params() const { return params_; }
  Raster* raster() const { return raster_; }
  const RasterAnalyzer& analyzer() const { return analyzer_; }
  // Milliseconds of the last run.
  uint32_t elapsed() const { return elapsed_; }

 private:
  ExpertParams params_;
  RasterAnalyzer analyzer_;
  Raster* raster_ = nullptr;
  uint32_t elapsed_ = 0;
  const ZAQAllocator* allocator_;
};

}  // namespace OSR
