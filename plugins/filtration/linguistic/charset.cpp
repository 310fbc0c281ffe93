#include "plugins/filtration/linguistic/charset.h"

#include <cstring>

#include "foundation/codec/byte_order.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "plugins/filtration/extract/single_byte.h"
#include "plugins/filtration/library/language.h"

namespace filtration {
namespace {

#include "plugins/filtration/linguistic/charset_tables.inc"

constexpr size_t kClassOffset = 0;
constexpr size_t kUpperOffset = 1024;
constexpr size_t kLowerOffset = 1280;
constexpr size_t kFoldOffset = 1536;
constexpr size_t kLettersOffset = 1792;
constexpr size_t kOrderOffset = 2048;

// Section offsets from the base and the sizes of the six tables.
struct TableSection {
  uint32_t offset;
  size_t block_offset;
  size_t size;
};
constexpr TableSection kTables[6] = {{1, kClassOffset, 1024}, {2, kUpperOffset, 256},
                                     {3, kLowerOffset, 256},  {4, kFoldOffset, 256},
                                     {5, kLettersOffset, 256}, {6, kOrderOffset, 512}};

const uint8_t* LettersOf(uint32_t lcid) {
  switch (lcid) {
    case kLcidRussian: return kLetters1049;
    case kLcidEnglish: return kLetters1033;
    case kLcidGerman: return kLetters1031;
    case kLcidSpanish: return kLetters1034;
    case kLcidFrench: return kLetters1036;
    default: return nullptr;
  }
}

// The apostrophes are word characters and letters of the language unless the options make
// them plain punctuation.
void ApplyOptions(uint8_t* block, int32_t options) {
  uint32_t* classes = reinterpret_cast<uint32_t*>(block + kClassOffset);
  uint8_t* letters = block + kLettersOffset;
  for (uint8_t b : {uint8_t{0x27}, uint8_t{0x92}}) {
    if (options & kCsOptionApostropheIsPunct) {
      classes[b] = kCsPunct;
      letters[b] = 0;
    } else {
      classes[b] = kCsPunct | kCsWord;
      letters[b] = 1;
    }
  }
}

bool IsUtf8Apostrophe(const char* text, size_t length) {
  return (length == 1 && text[0] == '\'') ||
         (length == 2 && static_cast<uint8_t>(text[0]) == 0xC2 &&
          static_cast<uint8_t>(text[1]) == 0x92);
}

}  // namespace

CCharSet::CCharSet(const ZAQAllocator* allocator, LoaderContext* context)
    : allocator_(ZAQResolveAllocator(allocator)), context_(context) {}

CCharSet::~CCharSet() {
  if (block_ != nullptr) ZAQFree(allocator_, block_);
}

void CCharSet::Reset() {
  if (block_ != nullptr) ZAQFree(allocator_, block_);
  block_ = nullptr;
  class_ = nullptr;
  upper_ = lower_ = fold_ = letters_ = nullptr;
  order_ = nullptr;
  lcid_ = kNoLcid;
  code_page_ = 0;
  ascii_in_tables_ = false;
  options_ = 0;
  utf8_ = false;
}

void CCharSet::PointInto(uint8_t* block) {
  class_ = reinterpret_cast<const uint32_t*>(block + kClassOffset);
  upper_ = block + kUpperOffset;
  lower_ = block + kLowerOffset;
  fold_ = block + kFoldOffset;
  letters_ = block + kLettersOffset;
  order_ = reinterpret_cast<const uint16_t*>(block + kOrderOffset);
}

bool CCharSet::FindTxMorph() {
  txmorph_ = FindInterfaceAs<txmorph_interface>(context_, kInterfaceIdTxMorph);
  return txmorph_ != nullptr;
}

int CCharSet::Create(uint32_t lcid, int32_t options, bool utf8) {
  Reset();
  const uint8_t* letters = LettersOf(lcid);
  if (letters == nullptr) return -1;
  if (utf8 && !FindTxMorph()) return -1;
  auto* block = static_cast<uint8_t*>(ZAQMalloc(allocator_, kBlockSize));
  if (block == nullptr) return -1;
  const bool russian = lcid == kLcidRussian;
  std::memcpy(block + kClassOffset, russian ? kClassCp1251 : kClassCp1252, 1024);
  std::memcpy(block + kUpperOffset, russian ? kUpperCp1251 : kUpperCp1252, 256);
  std::memcpy(block + kLowerOffset, russian ? kLowerCp1251 : kLowerCp1252, 256);
  std::memcpy(block + kFoldOffset, russian ? kFoldCp1251 : kFoldCp1252, 256);
  std::memcpy(block + kLettersOffset, letters, 256);
  std::memcpy(block + kOrderOffset, russian ? kOrderCp1251 : kOrderCp1252, 512);
  ApplyOptions(block, options);
  block_ = block;
  PointInto(block);
  lcid_ = lcid;
  code_page_ = russian ? TXM_CHARSET_WINDOWS_1251 : TXM_CHARSET_WINDOWS_1252;
  ascii_in_tables_ = true;
  options_ = options;
  utf8_ = utf8;
  return 0;
}

int CCharSet::CopyFrom(const CCharSet& other) {
  Reset();
  if (!other.IsSetUp()) return -1;
  if (!OwnCopyOf(other)) return -1;
  txmorph_ = other.txmorph_;
  lcid_ = other.lcid_;
  code_page_ = other.code_page_;
  ascii_in_tables_ = other.ascii_in_tables_;
  options_ = other.options_;
  utf8_ = other.utf8_;
  return 0;
}

bool CCharSet::OwnCopyOf(const CCharSet& source) {
  auto* block = static_cast<uint8_t*>(ZAQMalloc(allocator_, kBlockSize));
  if (block == nullptr) return false;
  std::memcpy(block + kClassOffset, source.class_, 1024);
  std::memcpy(block + kUpperOffset, source.upper_, 256);
  std::memcpy(block + kLowerOffset, source.lower_, 256);
  std::memcpy(block + kFoldOffset, source.fold_, 256);
  std::memcpy(block + kLettersOffset, source.letters_, 256);
  std::memcpy(block + kOrderOffset, source.order_, 512);
  if (block_ != nullptr) ZAQFree(allocator_, block_);
  block_ = block;
  PointInto(block);
  return true;
}

size_t CCharSet::Utf8SequenceLength(const char* text, size_t length) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t lead = p[0];
  size_t n;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    n = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
  } else {
    return 0;
  }
  if (n > length) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

bool CCharSet::IsUtf8LanguageLetter(const char* text, size_t length) const {
  if (IsUtf8Apostrophe(text, length)) return !(options_ & kCsOptionApostropheIsPunct);
  const auto b = static_cast<uint8_t>(text[0]);
  if (b < 0x80 && ascii_in_tables_) return letters_[b] != 0;
  char one[5] = {};
  std::memcpy(one, text, length < 4 ? length : 4);
  // A character the code page lacks comes back as '?', which is no letter.
  return letters_[utf8_char_to_byte(one, code_page_)] != 0;
}

bool CCharSet::IsUtf8WordChar(const char* text, size_t length) const {
  if (IsUtf8Apostrophe(text, length)) return !(options_ & kCsOptionApostropheIsPunct);
  if (txmorph_ == nullptr || length > 4) return false;
  // ASCII letters and digits are what the Unicode classes call alphanumeric there.
  const auto b = static_cast<uint8_t>(text[0]);
  if (b < 0x80) {
    const auto folded = static_cast<uint8_t>(b | 0x20);
    return (b >= '0' && b <= '9') || (folded >= 'a' && folded <= 'z');
  }
  char one[5] = {};
  std::memcpy(one, text, length);
  return txmorph_->is_alnum(one) != 0;
}

void CCharSetFS::Reset() {
  CCharSet::Reset();
  std::memset(header_, 0, sizeof header_);
}

int CCharSetFS::Open(fstorage* storage, uint32_t section, OpenMode mode) {
  Reset();
  if (storage == nullptr) return kLpNoSection;
  fstorage_section* head = fstorage_get_section(storage, section);
  const uint8_t* data = head != nullptr ? fstorage_section_data(head) : nullptr;
  if (data == nullptr || fstorage_section_size(head) < kHeaderSize) return kLpNoSection;
  uint32_t header[9];
  for (int i = 0; i < 9; ++i) header[i] = zaq::ReadBE32(data + 4 * i);
  const bool big_endian = (header[5] & kFlagBigEndian) != 0;
  if (header[0] != kMagic || header[big_endian ? 3 : 1] != 1) return kLpBadMagic;

  const uint8_t* tables[6];
  for (int t = 0; t < 6; ++t) {
    fstorage_section* s = fstorage_get_section(storage, section + kTables[t].offset);
    tables[t] = s != nullptr ? fstorage_section_data(s) : nullptr;
    if (tables[t] == nullptr || fstorage_section_size(s) < kTables[t].size) return kLpNoSection;
  }
  const bool utf8 = (header[5] & kFlagUtf8) != 0;
  if (utf8 && !FindTxMorph()) return -1;

  // The class and order tables are read in place only when they are in host order and
  // aligned for their values; otherwise they are copied like in update mode.
  const bool in_place = mode == OpenMode::kReadOnly && !big_endian &&
                        reinterpret_cast<uintptr_t>(tables[0]) % alignof(uint32_t) == 0 &&
                        reinterpret_cast<uintptr_t>(tables[5]) % alignof(uint16_t) == 0;
  if (in_place) {
    class_ = reinterpret_cast<const uint32_t*>(tables[0]);
    upper_ = tables[1];
    lower_ = tables[2];
    fold_ = tables[3];
    letters_ = tables[4];
    order_ = reinterpret_cast<const uint16_t*>(tables[5]);
  } else {
    auto* block = static_cast<uint8_t*>(ZAQMalloc(allocator_, kBlockSize));
    if (block == nullptr) return -1;
    for (int t = 0; t < 6; ++t) {
      std::memcpy(block + kTables[t].block_offset, tables[t], kTables[t].size);
    }
    if (big_endian) {
      auto* classes = reinterpret_cast<uint32_t*>(block + kClassOffset);
      for (int i = 0; i < 256; ++i) classes[i] = zaq::ReadBE32(tables[0] + 4 * i);
      auto* order = reinterpret_cast<uint16_t*>(block + kOrderOffset);
      for (int i = 0; i < 256; ++i) {
        order[i] = zaq::ReadBE16(tables[5] + 2 * i);
      }
    }
    block_ = block;
    PointInto(block);
  }
  std::memcpy(header_, header, sizeof header_);
  lcid_ = header[6];
  code_page_ = static_cast<int32_t>(header[7]);
  ascii_in_tables_ = KeepsAscii(code_page_);
  options_ = static_cast<int32_t>(header[8]);
  utf8_ = utf8;
  return 0;
}

int CCharSetFS::Save(fstorage* storage, uint32_t section, bool big_endian) {
  if (!IsSetUp()) return kLpBadArgument;
  if (storage == nullptr) return kLpNoSection;
  // Tables read in place may live in the very sections written below.
  if (block_ == nullptr && !OwnCopyOf(*this)) return -1;
  const uint32_t header[9] = {kMagic,
                              1,
                              1,
                              1,
                              1,
                              (utf8_ ? kFlagUtf8 : 0u) | (big_endian ? kFlagBigEndian : 0u),
                              lcid_,
                              static_cast<uint32_t>(code_page_),
                              static_cast<uint32_t>(options_)};
  uint8_t head[kHeaderSize];
  for (int i = 0; i < 9; ++i) zaq::WriteBE32(head + 4 * i, header[i]);
  uint8_t classes[1024];
  uint8_t order[512];
  if (big_endian) {
    for (int i = 0; i < 256; ++i) {
      zaq::WriteBE32(classes + 4 * i, class_[i]);
      zaq::WriteBE16(order + 2 * i, order_[i]);
    }
  } else {
    std::memcpy(classes, class_, sizeof classes);
    std::memcpy(order, order_, sizeof order);
  }
  const struct {
    uint32_t id;
    const void* data;
    size_t size;
  } parts[7] = {{section, head, kHeaderSize},
                {section + 1, classes, 1024},
                {section + 2, upper_, 256},
                {section + 3, lower_, 256},
                {section + 4, fold_, 256},
                {section + 5, letters_, 256},
                {section + 6, order, 512}};
  for (const auto& part : parts) {
    fstorage_section* s = fstorage_get_section(storage, part.id);
    if (s == nullptr) s = fstorage_section_create(storage, part.id);
    if (s == nullptr || fstorage_section_set_data(s, part.data, part.size) != FSTORAGE_OK) {
      return kLpNoSection;
    }
  }
  std::memcpy(header_, header, sizeof header_);
  return 0;
}

}  // namespace filtration
