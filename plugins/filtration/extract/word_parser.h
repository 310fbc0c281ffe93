// Binary word-processor files: the FIB at the start, in a compound file, or files beginning
// 31 BE. In a compound file the WordDocument stream is found through the directory and its text
// gathered piece by piece from the piece table (fast-saved files keep their text out of order);
// other files, and compound files whose directory cannot be read, are read linearly from the
// FIB's text start. The text is cut into lines, field codes are left out (their results stay),
// and each line is handed to the sink in UTF-8.
#pragma once

#include <vector>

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
  enum class Reader { kNone, k8Bit, k16Bit, kBuffer };
  static constexpr uint32_t kFieldLevels = 64;

  bool ReadFib(const unsigned char* block);
  bool ReadDocumentText(const unsigned char* data, uint64_t size);
  bool ReadPieces(const unsigned char* clx, uint64_t size, const std::vector<unsigned char>& document,
                  uint64_t characters, uint64_t most, const int* table);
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
  // The text of a compound file, gathered from its pieces; read_unit walks it.
  std::vector<char16_t> text_;
  uint64_t buffer_at_ = 0;
  // Open fields, and those of them still in their code part.
  uint64_t field_depth_ = 0;
  uint32_t codes_open_ = 0;
  bool field_in_code_[kFieldLevels] = {};
};

}  // namespace filtration
