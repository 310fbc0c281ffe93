// Binary word-processor files: the FIB at the start, in a 128-byte block of a compound file,
// or files beginning 31 BE. The text stream is read linearly from the FIB's text start (the
// piece table is not read, so fragmented files give partial text), cut into lines, and each
// line is handed to the sink in UTF-8.
#pragma once

#include "plugins/filtration/extract/extractor.h"
#include "plugins/filtration/extract/sfile.h"

namespace filtration {

constexpr uint32_t kWordLineUnits = 262144;

class WordParser final : public TExtractorProc {
 public:
  explicit WordParser(const ZAQAllocator* allocator);
  uint32_t GetKind() const override { return kKindWord; }
  bool Detect() override;
  int16_t Parse() override;

 private:
  enum class Reader { kNone, k8Bit, k16Bit };

  bool ReadFib(const unsigned char* block);
  bool SkipToText();
  int ReadUnit();
  bool HandLine(uint32_t count);

  SFILE file_;
  char16_t line_[kWordLineUnits];
  uint32_t text_length_ = 0;
  uint32_t consumed_ = 0;
  uint32_t text_start_ = 0;
  uint16_t fib_flags_ = 0;
  Reader reader_ = Reader::kNone;
  int kept_byte_ = -1;
  uint64_t run_bytes_ = 0;
};

}  // namespace filtration
