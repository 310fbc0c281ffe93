#include "plugins/filtration/extract/word_parser.h"

#include <cstring>

#include "foundation/charset/convert.h"
#include "foundation/charset/cp_tables.h"
#include "foundation/core/errors.h"

namespace filtration {
namespace {

constexpr uint32_t kBlock = 128;
constexpr uint32_t kReadToEnd = 0xFFFFFFFF;
constexpr uint16_t kFibEncrypted = 0x0100;
constexpr uint16_t kFibWideText = 0x1000;
const unsigned char kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool IsFibBlock(const unsigned char* block) { return block[1] == 0xA5 && (block[0] & 0x80) != 0; }
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

WordParser::WordParser(const ZAQAllocator* allocator) : TExtractorProc(allocator) {}

// false when the FIB cannot be a Word document's: a text start inside the FIB's own block,
// or a text end before its start.
bool WordParser::ReadFib(const unsigned char* block) {
  fib_flags_ = U16(block + 10);
  text_length_ = 0;
  text_start_ = 0;
  if ((fib_flags_ & kFibEncrypted) != 0) return true;
  const uint32_t fc_min = U32(block + 24);
  const uint32_t fc_mac = U32(block + 28);
  if (fc_min < kBlock) return false;
  reader_ = (fib_flags_ & kFibWideText) != 0 ? Reader::k16Bit : Reader::k8Bit;
  text_start_ = fc_min;
  text_length_ = fc_mac >= fc_min ? fc_mac - fc_min : 0;
  return true;
}

bool WordParser::SkipToText() {
  if ((fib_flags_ & kFibEncrypted) != 0) return true;
  return file_.skip(text_start_ - kBlock);
}

bool WordParser::Detect() {
  cf_text_extractor* e = extractor_;
  if (!ExtractorReady(e)) return false;
  reader_ = Reader::kNone;
  text_length_ = 0;
  consumed_ = 0;
  kept_byte_ = -1;
  fib_flags_ = 0;
  const uint64_t length = static_cast<uint64_t>(e->data_end - e->position);
  if (length == 0) return false;
  file_.open(e->data_begin, length);
  unsigned char block[kBlock];
  if (file_.read(block, 4) < 4) return false;
  if (block[0] == 0x31 && block[1] == 0xBE) {
    text_length_ = kReadToEnd;
    reader_ = Reader::k8Bit;
    return true;
  }
  if (IsFibBlock(block)) {
    if (file_.read(block + 4, kBlock - 4) < kBlock - 4) return false;
    if (!ReadFib(block)) return false;
    return SkipToText();
  }
  if (file_.read(block + 4, 4) < 4 || std::memcmp(block, kCompoundSignature, 8) != 0) {
    return false;
  }
  if (file_.read(block + 8, kBlock - 8) < kBlock - 8) return false;
  for (;;) {
    if (file_.read(block, kBlock) < kBlock) return false;
    if (!IsFibBlock(block)) continue;
    if (!ReadFib(block)) return false;
    return SkipToText();
  }
}

int WordParser::ReadUnit() {
  if (reader_ == Reader::k8Bit) {
    const int c = file_.get();
    if (c < 0) return -1;
    ++run_bytes_;
    static const int* const kTable = CharsetExpatMap(TXM_CHARSET_WINDOWS_1251);
    return c < 0x80 ? c : kTable[c];
  }
  int low = kept_byte_;
  if (low < 0) {
    low = file_.get();
    if (low < 0) return -1;
    ++run_bytes_;
  }
  const int high = file_.get();
  if (high < 0) {
    kept_byte_ = low;
    return -1;
  }
  kept_byte_ = -1;
  ++run_bytes_;
  return low | (high << 8);
}

bool WordParser::HandLine(uint32_t count) {
  cf_text_extractor* e = extractor_;
  TEStringA& text = e->pending;
  text.Clear();
  TEStringA units(allocator_);
  units.Borrow(reinterpret_cast<const char*>(line_), static_cast<int64_t>(count) * 2);
  uint32_t status = 0;
  if (!ConvertCharset(e->interfaces, units, TXM_CHARSET_UTF_16LE, text, &status)) text.Clear();
  FlushPending(e);
  text.Clear();
  return Status(e) >= 0;
}

int16_t WordParser::Parse() {
  cf_text_extractor* e = extractor_;
  if (!ExtractorReady(e)) return kTeNotReady;
  if (Status(e) == kTeFinished || Status(e) == kTeAllRead) return Status(e);
  if (text_length_ == 0) return kTeNothingToRun;
  if (e->position >= e->data_end) return kTeOk;
  if (file_.at_end()) file_.open(e->data_begin, static_cast<uint64_t>(e->data_end - e->position));
  e->pending.Clear();
  e->pending.Reserve(2048);
  run_bytes_ = 0;
  bool ended = false;
  bool cell_end = false;
  while (!ended && consumed_ + run_bytes_ < text_length_) {
    uint32_t count = 0;
    for (;;) {
      int unit = ReadUnit();
      if (unit < 0) {
        ended = true;
        break;
      }
      if (cell_end) {
        cell_end = false;
        if (unit == 7) {
          line_[count++] = u'\n';
          break;
        }
        line_[count++] = u'\t';
        if (count >= kWordLineUnits - 2) break;
      }
      bool line_feed = false;
      if (unit == 7) {
        cell_end = true;
      } else if (unit == 2) {
      } else if (unit == 9) {
        line_[count++] = u'\t';
      } else if (unit == 11 || unit == 13) {
        line_[count++] = u'\n';
        line_feed = true;
      } else if (unit == 30) {
        line_[count++] = u'-';
      } else if (unit == 31) {
        line_[count++] = 0xAD;
      } else if (unit < 0x20 || unit >= 0xFEFF) {
        count = 0;  // a field or object mark: the line so far is no text
      } else {
        line_[count++] = static_cast<char16_t>(unit);
      }
      if (line_feed || count >= kWordLineUnits - 2) break;
      if (consumed_ + run_bytes_ >= text_length_) break;
    }
    if (count >= 2 && !HandLine(count)) break;
  }
  consumed_ += static_cast<uint32_t>(run_bytes_);
  if (consumed_ >= text_length_) e->status = static_cast<uint16_t>(kTeAllRead);
  e->position = e->data_end;
  return Status(e);
}

}  // namespace filtration
