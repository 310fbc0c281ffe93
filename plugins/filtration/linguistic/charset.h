// The charset of a language slot of the linguistic processor: byte by byte in the language's
// single-byte code page (windows-1251 for Russian, windows-1252 for the others), which
// characters are letters, digits, spaces, symbols and word characters, their case maps, the
// typographic fold and the language's own letters. In UTF-8 mode the character questions go
// to the code-page library and the tables serve single bytes and the language-letter test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "zaq/allocator.h"
#include "zaq/loader.h"
#include "zaq/txmorph.h"

namespace filtration {

// Class bits of a byte; the low byte follows the C character classes.
constexpr uint32_t kCsUpper = 0x01;
constexpr uint32_t kCsLower = 0x02;
constexpr uint32_t kCsDigit = 0x04;
constexpr uint32_t kCsSpace = 0x08;
constexpr uint32_t kCsPunct = 0x10;
constexpr uint32_t kCsControl = 0x20;
constexpr uint32_t kCsBlank = 0x40;
constexpr uint32_t kCsHexDigit = 0x80;
constexpr uint32_t kCsFolds = 0x10000;
constexpr uint32_t kCsLigature = 0x20000;
constexpr uint32_t kCsWord = 0x40000;
constexpr uint32_t kCsMath = 0x80000;
constexpr uint32_t kCsHyphen = 0x100000;
constexpr uint32_t kCsSoftHyphen = 0x200000;

// Charset option: the apostrophes 0x27 and 0x92 are plain punctuation.
constexpr int32_t kCsOptionApostropheIsPunct = 0x1;

// Codes of the linguistic processor.
constexpr int kLpNoMemory = -12;
constexpr int kLpInternal = -14;
constexpr int kLpBadArgument = -22;
constexpr int kLpBadMagic = -101;
constexpr int kLpNoSection = -104;

class CCharSet {
 public:
  static constexpr uint32_t kNoLcid = 0xFFFF;
  // Class (1024), upper, lower, fold, letters (256 each) and order (512) in one block.
  static constexpr size_t kBlockSize = 2560;

  CCharSet(const ZAQAllocator* allocator, LoaderContext* context);
  CCharSet(const CCharSet&) = delete;
  CCharSet& operator=(const CCharSet&) = delete;
  virtual ~CCharSet();

  // Builds the tables of 1049 (windows-1251) or 1033, 1031, 1034, 1036 (windows-1252): 0;
  // -1 for another LCID, no memory, or UTF-8 mode without the code-page library.
  int Create(uint32_t lcid, int32_t options, bool utf8);
  // Takes another charset's setting and a copy of its tables: 0 or -1.
  int CopyFrom(const CCharSet& other);

  bool IsSetUp() const { return lcid_ != kNoLcid; }
  uint32_t lcid() const { return lcid_; }
  int32_t code_page() const { return code_page_; }
  int32_t options() const { return options_; }
  bool utf8() const { return utf8_; }
  txmorph_interface* txmorph() const { return txmorph_; }

  const uint32_t* classes() const { return class_; }
  const uint8_t* upper() const { return upper_; }
  const uint8_t* lower() const { return lower_; }
  const uint8_t* fold() const { return fold_; }
  const uint8_t* letters() const { return letters_; }
  const uint16_t* order() const { return order_; }

  // The length of the character at text (at most length bytes): 1 in single-byte mode; in
  // UTF-8 mode 1 to 4, or 0 for a malformed or cut sequence.
  size_t CharLength(const char* text, size_t length) const {
    if (text == nullptr || length == 0) return 0;
    if (!utf8_ || static_cast<uint8_t>(text[0]) < 0x80) return 1;
    return Utf8SequenceLength(text, length);
  }
  // Tests of the character at text, of the length CharLength gave. Every character of every
  // token is asked, most of them ASCII: those are answered here, the others out of line.
  bool IsLanguageLetter(const char* text, size_t length) const {
    if (!IsSetUp() || text == nullptr || length == 0) return false;
    const auto b = static_cast<uint8_t>(text[0]);
    if (!utf8_) return letters_[b] != 0;
    // Both code pages the tables are built for keep ASCII where it is.
    if (b < 0x80 && b != '\'' && ascii_in_tables_) return letters_[b] != 0;
    return IsUtf8LanguageLetter(text, length);
  }
  bool IsWordChar(const char* text, size_t length) const {
    if (!IsSetUp() || text == nullptr || length == 0) return false;
    const auto b = static_cast<uint8_t>(text[0]);
    if (!utf8_) return (class_[b] & kCsWord) != 0;
    // ASCII letters and digits are what the Unicode classes call alphanumeric there.
    if (b < 0x80 && b != '\'' && length == 1) {
      const auto folded = static_cast<uint8_t>(b | 0x20);
      return txmorph_ != nullptr && ((b >= '0' && b <= '9') || (folded >= 'a' && folded <= 'z'));
    }
    return IsUtf8WordChar(text, length);
  }
  bool IsSoftHyphen(const char* text, size_t length) const {
    if (!IsSetUp() || text == nullptr || length == 0) return false;
    if (!utf8_) return (class_[static_cast<uint8_t>(text[0])] & kCsSoftHyphen) != 0;
    return length == 2 && static_cast<uint8_t>(text[0]) == 0xC2 &&
           static_cast<uint8_t>(text[1]) == 0xAD;
  }

 protected:
  // Forgets the setting and the tables.
  virtual void Reset();
  // Points the tables into a block laid out as kBlockSize describes.
  void PointInto(uint8_t* block);
  // Copies the source's tables into a new block of its own: false on no memory.
  bool OwnCopyOf(const CCharSet& source);
  bool FindTxMorph();
  // The UTF-8 sequence at text within length bytes: 2 to 4, 0 when malformed or cut.
  static size_t Utf8SequenceLength(const char* text, size_t length);
  bool IsUtf8LanguageLetter(const char* text, size_t length) const;
  bool IsUtf8WordChar(const char* text, size_t length) const;
  // Whether the code page keeps ASCII where it is (windows-1251 and windows-1252 do).
  static bool KeepsAscii(int32_t code_page) {
    return code_page == TXM_CHARSET_WINDOWS_1251 || code_page == TXM_CHARSET_WINDOWS_1252;
  }

  const ZAQAllocator* allocator_;
  LoaderContext* context_;
  txmorph_interface* txmorph_ = nullptr;
  uint32_t lcid_ = kNoLcid;
  int32_t code_page_ = 0;
  bool ascii_in_tables_ = false;  // KeepsAscii(code_page_)
  int32_t options_ = 0;
  bool utf8_ = false;
  uint8_t* block_ = nullptr;  // owned; null when the tables point into storage
  const uint32_t* class_ = nullptr;
  const uint8_t* upper_ = nullptr;
  const uint8_t* lower_ = nullptr;
  const uint8_t* fold_ = nullptr;
  const uint8_t* letters_ = nullptr;
  const uint16_t* order_ = nullptr;
};

// A charset kept in seven storage sections from a base id C: C the 36-byte big-endian header
// {magic, 1, 1, 1, 1, flags (0x4000 UTF-8, 0x8000 tables big-endian), LCID, code page,
// options}; C + 1 the class table (u32), C + 2 upper, C + 3 lower, C + 4 fold, C + 5 language
// letters, C + 6 the order table (u16).
class CCharSetFS : public CCharSet {
 public:
  static constexpr uint32_t kMagic = 0x0F032A12;
  static constexpr uint32_t kFlagUtf8 = 0x4000;
  static constexpr uint32_t kFlagBigEndian = 0x8000;
  static constexpr size_t kHeaderSize = 36;

  // Update mode copies the tables into a block of its own; read-only mode points into the
  // sections (whose data must then outlive the charset) unless they need turning into host
  // order.
  enum class OpenMode { kUpdate, kReadOnly };

  using CCharSet::CCharSet;

  // 0; -101 for a foreign magic or version; -104 for a header or table section that is
  // missing or shorter than its size; -1 when memory runs out or a UTF-8 charset finds no
  // code-page library.
  int Open(fstorage* storage, uint32_t section, OpenMode mode);
  // 0; -22 for a charset that is not set up; -104 when a section cannot be made or written.
  int Save(fstorage* storage, uint32_t section, bool big_endian);

  // The stored header's nine values in host order: filled by Open and Save.
  const uint32_t* header() const { return header_; }

 protected:
  void Reset() override;

 private:
  uint32_t header_[9] = {};
};

}  // namespace filtration
