#include "plugins/filtration/extract/word_parser.h"

#include <cstring>
#include <vector>

#include "foundation/charset/convert.h"
#include "foundation/charset/cp_tables.h"
#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"

namespace filtration {
namespace {

constexpr uint32_t kBlock = 128;
constexpr uint32_t kReadToEnd = 0xFFFFFFFF;
constexpr uint16_t kFibEncrypted = 0x0100;
constexpr uint16_t kFibTableStream1 = 0x0200;
constexpr uint16_t kFibWideText = 0x1000;
constexpr uint16_t kFirstTableStreamFib = 101;  // Word 97 and later keep a table stream
const unsigned char kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool IsFibBlock(const unsigned char* block) { return block[1] == 0xA5 && (block[0] & 0x80) != 0; }

using Bytes = std::vector<unsigned char>;

// The streams of a compound file, read through its allocation tables. A chain visits each
// sector once at most, so every walk is bounded by the sectors the file (or the mini stream)
// holds: loops and far pointers end it, and no stream grows beyond the data.
class CompoundFile {
 public:
  static constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
  static constexpr uint32_t kFreeSector = 0xFFFFFFFF;

  bool Open(const unsigned char* data, uint64_t size) {
    data_ = data;
    size_ = size;
    if (size < 512 || std::memcmp(data, kCompoundSignature, 8) != 0) return false;
    const uint16_t shift = zaq::ReadLE16(data + 0x1E);
    const uint16_t mini_shift = zaq::ReadLE16(data + 0x20);
    if ((shift != 9 && shift != 12) || mini_shift != 6) return false;
    sector_ = 1u << shift;
    sectors_ = size <= sector_ ? 0 : (size - sector_ + sector_ - 1) / sector_;
    if (sectors_ == 0) return false;
    mini_cutoff_ = zaq::ReadLE32(data + 0x38);
    if (!ReadFat(zaq::ReadLE32(data + 0x2C), zaq::ReadLE32(data + 0x44), zaq::ReadLE32(data + 0x48))) return false;
    Bytes dir;
    ReadChain(fat_, zaq::ReadLE32(data + 0x30), UINT64_MAX, &dir);
    if (dir.size() < 128) return false;
    directory_.swap(dir);
    const unsigned char* root = directory_.data();
    if (root[66] != 5) return false;
    Bytes minifat;
    ReadChain(fat_, zaq::ReadLE32(data + 0x3C), static_cast<uint64_t>(zaq::ReadLE32(data + 0x40)) * sector_, &minifat);
    mini_fat_.resize(minifat.size() / 4);
    for (size_t i = 0; i < mini_fat_.size(); ++i) mini_fat_[i] = zaq::ReadLE32(minifat.data() + 4 * i);
    ReadChain(fat_, zaq::ReadLE32(root + 116), zaq::ReadLE32(root + 120), &mini_stream_);
    return true;
  }

  // The stream of that ASCII name in the directory; false when there is none.
  bool Stream(const char* name, Bytes* out) const {
    const size_t length = std::strlen(name);
    for (size_t at = 0; at + 128 <= directory_.size(); at += 128) {
      const unsigned char* entry = directory_.data() + at;
      if (entry[66] != 2 || zaq::ReadLE16(entry + 64) != (length + 1) * 2) continue;
      bool same = true;
      for (size_t i = 0; i < length && same; ++i) {
        same = zaq::ReadLE16(entry + 2 * i) == static_cast<unsigned char>(name[i]);
      }
      if (!same) continue;
      const uint32_t start = zaq::ReadLE32(entry + 116);
      const uint64_t bytes = zaq::ReadLE32(entry + 120);
      out->clear();
      if (bytes < mini_cutoff_) {
        ReadMiniChain(start, bytes, out);
      } else {
        ReadChain(fat_, start, bytes, out);
      }
      return true;
    }
    return false;
  }

 private:
  bool ReadFat(uint32_t fat_sectors, uint32_t difat_start, uint32_t difat_sectors) {
    if (fat_sectors > sectors_) return false;
    std::vector<uint32_t> where;
    for (uint32_t i = 0; i < 109 && where.size() < fat_sectors; ++i) {
      where.push_back(zaq::ReadLE32(data_ + 0x4C + 4 * i));
    }
    uint32_t next = difat_start;
    for (uint32_t n = 0; n < difat_sectors && n < sectors_ && where.size() < fat_sectors; ++n) {
      const unsigned char* s = SectorData(next);
      if (s == nullptr) break;
      const uint32_t per = sector_ / 4 - 1;
      for (uint32_t i = 0; i < per && where.size() < fat_sectors; ++i) where.push_back(zaq::ReadLE32(s + 4 * i));
      next = zaq::ReadLE32(s + 4 * per);
    }
    fat_.reserve(where.size() * (sector_ / 4));
    for (uint32_t at : where) {
      const unsigned char* s = SectorData(at);
      if (s == nullptr) return false;
      for (uint32_t i = 0; i < sector_ / 4; ++i) fat_.push_back(zaq::ReadLE32(s + 4 * i));
    }
    return !fat_.empty();
  }

  // A whole sector inside the data, or null.
  const unsigned char* SectorData(uint32_t sector) const {
    if (sector >= sectors_) return nullptr;
    const uint64_t at = (static_cast<uint64_t>(sector) + 1) * sector_;
    if (at + sector_ > size_) return nullptr;
    return data_ + at;
  }

  void ReadChain(const std::vector<uint32_t>& fat, uint32_t start, uint64_t bytes, Bytes* out) const {
    uint32_t sector = start;
    for (uint64_t steps = 0; steps < sectors_ && out->size() < bytes; ++steps) {
      const unsigned char* s = SectorData(sector);
      if (s == nullptr) {
        // The last sector of a file may be short.
        if (sector < sectors_) {
          const uint64_t at = (static_cast<uint64_t>(sector) + 1) * sector_;
          out->insert(out->end(), data_ + at, data_ + size_);
        }
        break;
      }
      const uint64_t take = bytes - out->size() < sector_ ? bytes - out->size() : sector_;
      out->insert(out->end(), s, s + take);
      if (sector >= fat.size()) break;
      sector = fat[sector];
    }
    if (out->size() > bytes) out->resize(bytes);
  }

  void ReadMiniChain(uint32_t start, uint64_t bytes, Bytes* out) const {
    uint32_t sector = start;
    const uint64_t sectors = mini_stream_.size() / 64;
    for (uint64_t steps = 0; steps < sectors && out->size() < bytes; ++steps) {
      const uint64_t at = static_cast<uint64_t>(sector) * 64;
      if (sector >= mini_fat_.size() || at + 64 > mini_stream_.size()) break;
      const uint64_t take = bytes - out->size() < 64 ? bytes - out->size() : 64;
      out->insert(out->end(), mini_stream_.begin() + at, mini_stream_.begin() + at + take);
      sector = mini_fat_[sector];
    }
  }

  const unsigned char* data_ = nullptr;
  uint64_t size_ = 0;
  uint32_t sector_ = 512;
  uint64_t sectors_ = 0;
  uint32_t mini_cutoff_ = 4096;
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> mini_fat_;
  Bytes directory_;
  Bytes mini_stream_;
};

// Appends the characters from byte offset `fc` of the document stream, 8-bit through `table`
// or UTF-16LE, up to `count` characters and never beyond the stream.
void AppendText(const Bytes& stream, uint64_t fc, uint64_t count, bool compressed, const int* table,
                std::vector<char16_t>* out) {
  if (fc >= stream.size()) return;
  const uint64_t left = stream.size() - fc;
  const unsigned char* p = stream.data() + fc;
  if (compressed) {
    const uint64_t n = count < left ? count : left;
    for (uint64_t i = 0; i < n; ++i) {
      out->push_back(static_cast<char16_t>(p[i] < 0x80 ? p[i] : table[p[i]]));
    }
    return;
  }
  const uint64_t n = count < left / 2 ? count : left / 2;
  for (uint64_t i = 0; i < n; ++i) out->push_back(static_cast<char16_t>(zaq::ReadLE16(p + 2 * i)));
}

}  // namespace

WordParser::WordParser(const ZAQAllocator* allocator) : TExtractorProc(allocator) {}

// false when the FIB cannot be a Word document's: a text start inside the FIB's own block,
// or a text end before its start.
bool WordParser::ReadFib(const unsigned char* block) {
  fib_flags_ = zaq::ReadLE16(block + 10);
  text_length_ = 0;
  text_start_ = 0;
  if ((fib_flags_ & kFibEncrypted) != 0) return true;
  const uint32_t fc_min = zaq::ReadLE32(block + 24);
  const uint32_t fc_mac = zaq::ReadLE32(block + 28);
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

// The text of a compound file's WordDocument stream in character order: the pieces of the
// piece table (main text, then footnotes, headers, comments, endnotes and text boxes), each in
// 16-bit units or compressed to windows-1252 bytes. Without a usable piece table, the range
// from fcMin to fcMac. False when the file has no Word document stream.
bool WordParser::ReadDocumentText(const unsigned char* data, uint64_t size) {
  CompoundFile compound;
  if (!compound.Open(data, size)) return false;
  Bytes document;
  if (!compound.Stream("WordDocument", &document) || document.size() < kBlock ||
      !IsFibBlock(document.data())) {
    return false;
  }
  const unsigned char* fib = document.data();
  fib_flags_ = zaq::ReadLE16(fib + 10);
  text_.clear();
  if ((fib_flags_ & kFibEncrypted) != 0) {
    reader_ = Reader::kBuffer;
    text_length_ = 0;
    return true;
  }
  const uint16_t n_fib = zaq::ReadLE16(fib + 2);
  static const int* const k1252 = CharsetExpatMap(TXM_CHARSET_WINDOWS_1252);
  static const int* const k1251 = CharsetExpatMap(TXM_CHARSET_WINDOWS_1251);
  // The document's character count bounds the work: no more characters than stream bytes.
  const uint64_t most = document.size();
  bool pieces = false;
  if (n_fib >= kFirstTableStreamFib) {
    // FibBase, then the counted arrays of 16-bit and 32-bit values, then the offset pairs.
    uint64_t at = 32;
    const uint16_t csw = zaq::ReadLE16(fib + at);
    at += 2 + 2ull * csw;
    uint64_t characters = 0;
    uint64_t clx_fc = 0;
    uint64_t clx_lcb = 0;
    if (at + 2 <= document.size()) {
      const uint16_t cslw = zaq::ReadLE16(fib + at);
      const uint64_t longs = at + 2;
      // ccpText, ccpFtn, ccpHdd, (reserved), ccpAtn, ccpEdn, ccpTxbx, ccpHdrTxbx
      if (cslw >= 11 && longs + 44 <= document.size()) {
        for (int i = 3; i <= 10; ++i) {
          if (i != 6) characters += zaq::ReadLE32(fib + longs + 4 * i);
        }
      }
      at = longs + 4ull * cslw;
      if (at + 2 <= document.size()) {
        const uint16_t pairs = zaq::ReadLE16(fib + at);
        const uint64_t clx = at + 2 + 33 * 8;
        if (pairs > 33 && clx + 8 <= document.size()) {
          clx_fc = zaq::ReadLE32(fib + clx);
          clx_lcb = zaq::ReadLE32(fib + clx + 4);
        }
      }
    }
    Bytes table;
    const char* table_name = (fib_flags_ & kFibTableStream1) != 0 ? "1Table" : "0Table";
    if (clx_lcb != 0 && compound.Stream(table_name, &table) && clx_fc < table.size() &&
        clx_lcb <= table.size() - clx_fc) {
      pieces = ReadPieces(table.data() + clx_fc, clx_lcb, document, characters, most, k1252);
    }
  }
  if (!pieces) {
    text_.clear();
    const uint32_t fc_min = zaq::ReadLE32(fib + 24);
    const uint32_t fc_mac = zaq::ReadLE32(fib + 28);
    if (fc_mac > fc_min) {
      const bool wide = (fib_flags_ & kFibWideText) != 0;
      const uint64_t count = (fc_mac - fc_min) / (wide ? 2 : 1);
      AppendText(document, fc_min, count < most ? count : most, !wide, k1251, &text_);
    }
  }
  reader_ = Reader::kBuffer;
  buffer_at_ = 0;
  if (text_.size() >= kReadToEnd) text_.resize(kReadToEnd - 1);
  text_length_ = static_cast<uint32_t>(text_.size());
  return true;
}

// Reads the piece table of a CLX: property runs are skipped, then the character positions and
// the piece descriptors. Pieces must follow each other in character order; each is cut to the
// stream and to the document's character count. False when no piece table is found.
bool WordParser::ReadPieces(const unsigned char* clx, uint64_t size, const Bytes& document,
                            uint64_t characters, uint64_t most, const int* table) {
  uint64_t at = 0;
  while (at < size && clx[at] == 0x01) {
    if (at + 3 > size) return false;
    at += 3 + zaq::ReadLE16(clx + at + 1);
  }
  if (at + 5 > size || clx[at] != 0x02) return false;
  const uint64_t lcb = zaq::ReadLE32(clx + at + 1);
  at += 5;
  if (lcb < 16 || lcb > size - at) return false;
  const unsigned char* plc = clx + at;
  const uint64_t count = (lcb - 4) / 12;
  const unsigned char* descriptors = plc + 4 * (count + 1);
  const uint64_t end_cp = characters != 0 ? characters : UINT32_MAX;
  uint64_t previous = 0;
  for (uint64_t i = 0; i < count && text_.size() < most; ++i) {
    const uint64_t cp = zaq::ReadLE32(plc + 4 * i);
    const uint64_t next = zaq::ReadLE32(plc + 4 * (i + 1));
    if (cp < previous || next <= cp) break;
    previous = next;
    if (cp >= end_cp) break;
    uint64_t length = (next < end_cp ? next : end_cp) - cp;
    if (length > most - text_.size()) length = most - text_.size();
    const uint32_t fc = zaq::ReadLE32(descriptors + 8 * i + 2);
    const bool compressed = (fc & 0x40000000) != 0;
    const uint64_t offset = compressed ? (fc & 0x3FFFFFFF) / 2 : fc;
    AppendText(document, offset, length, compressed, table, &text_);
  }
  return true;
}

bool WordParser::Detect() {
  cf_text_extractor* e = extractor_;
  if (!ExtractorReady(e)) return false;
  reader_ = Reader::kNone;
  text_length_ = 0;
  consumed_ = 0;
  kept_byte_ = -1;
  fib_flags_ = 0;
  field_depth_ = 0;
  codes_open_ = 0;
  text_.clear();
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
  if (ReadDocumentText(reinterpret_cast<const unsigned char*>(e->data_begin), length)) {
    file_.open(e->data_begin, length);
    return true;
  }
  // No readable directory: look for the FIB block by block and read the text from there.
  if (file_.read(block + 8, kBlock - 8) < kBlock - 8) return false;
  for (;;) {
    if (file_.read(block, kBlock) < kBlock) return false;
    if (!IsFibBlock(block)) continue;
    if (!ReadFib(block)) return false;
    return SkipToText();
  }
}

int WordParser::ReadUnit() {
  if (reader_ == Reader::kBuffer) {
    if (buffer_at_ >= text_.size()) return -1;
    ++run_bytes_;
    return text_[buffer_at_++];
  }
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
  // A surrogate without its partner would fail the whole line's conversion.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char16_t c = line_[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < count && line_[i + 1] >= 0xDC00 && line_[i + 1] <= 0xDFFF) {
        line_[kept++] = c;
        line_[kept++] = line_[++i];
      }
      continue;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) continue;
    line_[kept++] = c;
  }
  if (kept == 0 || (kept == 1 && line_[0] == u'\n')) return true;
  TEStringA units(allocator_);
  units.Borrow(reinterpret_cast<const char*>(line_), static_cast<int64_t>(kept) * 2);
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
  if (reader_ != Reader::kBuffer && file_.at_end()) {
    file_.open(e->data_begin, static_cast<uint64_t>(e->data_end - e->position));
  }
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
      // Field codes are instructions, not text: only a field's result (after its separator)
      // is shown. Nested fields count as one level each, bounded by the text read.
      if (unit == 0x13) {
        ++field_depth_;
        if (field_depth_ <= kFieldLevels) field_in_code_[field_depth_ - 1] = true;
        if (field_depth_ <= kFieldLevels) ++codes_open_;
        if (consumed_ + run_bytes_ >= text_length_) break;
        continue;
      }
      if (unit == 0x14 && field_depth_ > 0) {
        if (field_depth_ <= kFieldLevels && field_in_code_[field_depth_ - 1]) {
          field_in_code_[field_depth_ - 1] = false;
          --codes_open_;
        }
        if (consumed_ + run_bytes_ >= text_length_) break;
        continue;
      }
      if (unit == 0x15 && field_depth_ > 0) {
        if (field_depth_ <= kFieldLevels && field_in_code_[field_depth_ - 1]) --codes_open_;
        --field_depth_;
        if (consumed_ + run_bytes_ >= text_length_) break;
        continue;
      }
      if (codes_open_ > 0) {
        if (unit != 13 && unit != 7) {
          if (consumed_ + run_bytes_ >= text_length_) break;
          continue;
        }
        // a code never spans paragraphs: an unterminated field hides no more than its own
        field_depth_ = 0;
        codes_open_ = 0;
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
      } else if (unit == 9) {
        line_[count++] = u'\t';
      } else if (unit == 11 || unit == 12 || unit == 13 || unit == 14) {
        // line, page, section and column breaks and paragraph marks end the line
        line_[count++] = u'\n';
        line_feed = true;
      } else if (unit == 30) {
        line_[count++] = u'-';
      } else if (unit == 31) {
        line_[count++] = 0xAD;
      } else if (unit < 0x20 || unit >= 0xFFFE || unit == 0xFEFF) {
        // anchors of pictures, objects, notes and comments: no text of their own
      } else {
        line_[count++] = static_cast<char16_t>(unit);
      }
      if (line_feed || count >= kWordLineUnits - 2) break;
      if (consumed_ + run_bytes_ >= text_length_) break;
    }
    if (count >= 1 && !HandLine(count)) break;
  }
  consumed_ += static_cast<uint32_t>(run_bytes_);
  if (consumed_ >= text_length_) e->status = static_cast<uint16_t>(kTeAllRead);
  e->position = e->data_end;
  return Status(e);
}

}  // namespace filtration
