// The expert that a handle owns: traces the outlines of one filtered raster, builds its text
// lines, and answers the statistics and the shape signatures of the raster.
#pragma once

#include <cstdint>

#include "foundation/containers/array.h"
#include "foundation/strings/testring.h"
#include "plugins/imq/osr/osr.h"
#include "plugins/imq/osr/raster.h"
#include "plugins/imq/osr/raster_analyzer.h"
#include "plugins/imq/osr/text_analyzer.h"

namespace OSR {

// A signature block from the expert's allocator, owned by the caller after a successful
// call; size 0 and null mean "no signature".
struct SignatureBuffer {
  uint32_t size = 0;
  uint8_t* data = nullptr;
};

// One outline as text: "[segments,x,y]" with its integer centroid.
struct Term {
  TEString<char> text;
  uint64_t length = 0;
};
using TermList = jusk::array<Term, Term&, jusk::ResizeTraits<16>>;
using PointList = jusk::array<OutlinePoint>;
using PointListList = jusk::array<PointList, PointList&, jusk::ResizeTraits<16>>;

struct Centroid {
  double x, y;
};
// Of the outline's point sums over its point count.
Centroid CentroidOf(const Outline& o);
// Truncated toward zero.
int32_t IntegerCentroidX(const Outline& o);
int32_t IntegerCentroidY(const Outline& o);

// Orders the outer shapes as the type-12 signature lists them: a sort by the distance from
// a reference point, then one by barycentric coordinates over three of the centroids. 0, or
// 3 on no memory.
uint32_t OrderShapes(const ZAQAllocator* allocator, OutlineList& shapes);

class Expert {
 public:
  explicit Expert(const ZAQAllocator* allocator);
  virtual ~Expert();
  Expert(const Expert&) = delete;
  Expert& operator=(const Expert&) = delete;

  // Analyses a filtered raster (not owned; it must outlive the expert's answers): 0, or the
  // line building's code.
  int Run(Raster* raster);

  // The statistics; 2 when no raster was analysed.
  uint64_t CountLines() const { return text_.lines().size(); }
  int CountWords(uint32_t* out) const;
  int CountCharacters(uint32_t* out) const;
  // Share of the character outlines' area that lies in text lines, in percent.
  int GetCoveragePercent(uint32_t* out) const;
  int GetSize(int16_t* width, int16_t* height) const;

  // Each empties (and frees) the buffer first. 0 also when there is no signature.
  int MakeSignature10(SignatureBuffer* buffer);
  int MakeSignature11(SignatureBuffer* buffer);
  int MakeSignature12(SignatureBuffer* buffer);
  int MakeSignature13(SignatureBuffer* buffer);
  // One term and one copy of the point list per described shape.
  int MakeTerms(TermList* terms, PointListList* points);

  ExpertParams& params() { return params_; }
  const ExpertParams& params() const { return params_; }
  Raster* raster() const { return raster_; }
  RasterAnalyzer& analyzer() { return analyzer_; }
  const RasterAnalyzer& analyzer() const { return analyzer_; }
  TextAnalyzer& text() { return text_; }
  const TextAnalyzer& text() const { return text_; }
  // Milliseconds of the last run.
  uint32_t elapsed() const { return elapsed_; }

 private:
  void Empty(SignatureBuffer* buffer);
  // Copies bytes into a fresh block of size + extra zeroed bytes.
  int Fill(SignatureBuffer* buffer, const jusk::array<uint8_t>& bytes, uint32_t extra);

  ExpertParams params_;
  RasterAnalyzer analyzer_;
  Raster* raster_ = nullptr;
  TextAnalyzer text_;
  [[maybe_unused]] uint64_t constructed_ = 1;  // read by nothing
  uint32_t elapsed_ = 0;
  const ZAQAllocator* allocator_;
};

}  // namespace OSR
