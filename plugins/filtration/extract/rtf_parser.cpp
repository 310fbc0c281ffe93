#include "plugins/filtration/extract/rtf_parser.h"

#include <cstdio>
#include <cstring>

#include "foundation/charset/convert.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"

ZAQ_SOURCE_VERSION("plugins/filtration/extract/rtf_parser.cpp", 1);

namespace filtration {
namespace {

bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualsIgnoringCase(const char* a, int length, const char* b) {
  if (static_cast<size_t>(length) != std::strlen(b)) return false;
  for (int i = 0; i < length; ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A control word's parameter as a number; an absent one is 0, a long one clamped.
int64_t ParamValue(const char* param) {
  int64_t value = 0;
  const bool negative = param[0] == '-';
  for (const char* d = param + (negative ? 1 : 0); *d != '\0'; ++d) {
    value = value * 10 + (*d - '0');
    if (value > 1000000) break;
  }
  return negative ? -value : value;
}

// The Windows code page of a font's \fcharset; 0 for the document's own (ANSI, default,
// symbol) and for sets without a code page the converter has.
int64_t FontCodePage(int64_t fcharset) {
  switch (fcharset) {
    case 128: return 932;
    case 129: return 949;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    default: return 0;
  }
}

const char* const kHeadingNames[7] = {"",          "heading 1", "heading 2", "heading 3",
                                      "heading 4", "heading 5", "heading 6"};

}  // namespace

RtfParser::RtfParser(const ZAQAllocator* allocator)
    : TExtractorProc(allocator), runs_(allocator), units_(allocator) {
  ResetState();
}

void RtfParser::ResetState() {
  depth_ = 0;
  skip_level_ = -1;
  skipping_ = false;
  active_heading_ = 0;
  style_sheet_depth_ = 0;
  name_length_ = 0;
  style_number_seen_ = false;
  style_number_[0] = '\0';
  fallback_left_ = 0;
  std::memset(fallback_, 1, sizeof fallback_);
  units_.clear();
  ansi_charset_ = 0;
  std::memset(font_charset_, 0, sizeof font_charset_);
  default_font_ = 0;
  runs_.clear();
  undeclared_high_ = false;
  font_table_depth_ = 0;
  defining_font_ = -1;
  font_count_ = 0;
  headings_[0].number[0] = '\0';
  for (int row = 1; row <= 6; ++row) {
    const int value = 256 - row;
    headings_[row].number[0] = static_cast<char>('0' + value / 100);
    headings_[row].number[1] = static_cast<char>('0' + value / 10 % 10);
    headings_[row].number[2] = static_cast<char>('0' + value % 10);
    headings_[row].number[3] = '\0';
  }
}

bool RtfParser::Detect() {
  cf_text_extractor* e = extractor_;
  if (!ExtractorReady(e)) return false;
  const char* end = e->data_end;
  if (e->data_begin + kRtfDetectRange < end) end = e->data_begin + kRtfDetectRange;
  const char* p = e->position;
  while (p + 5 <= end) {
    p = static_cast<const char*>(std::memchr(p, '{', static_cast<size_t>(end - p)));
    if (p == nullptr || p + 5 > end) return false;
    if (std::memcmp(p, "{\\rtf", 5) == 0) {
      e->position = p;
      return true;
    }
    ++p;
  }
  return false;
}

int RtfParser::NextByte() {
  for (;;) {
    const int c = file_.get();
    if (c != '\r' && c != '\n') return c;
  }
}

void RtfParser::Skip(bool keep_lower) {
  const int16_t level = static_cast<int16_t>(depth_ - 1);
  if (keep_lower && skipping_ && skip_level_ >= 0 && skip_level_ < level) return;
  skip_level_ = level;
  skipping_ = true;
}

void RtfParser::StyleNameByte(int c) {
  if (name_length_ < kNameBytes) name_[name_length_++] = static_cast<char>(c);
}

void RtfParser::CloseGroup() {
  if (depth_ <= 0) return;
  if (style_sheet_depth_ != 0 && depth_ == style_sheet_depth_ + 1 && style_number_seen_) {
    int length = name_length_;
    if (length > 0 && name_[length - 1] == ';') --length;
    for (int row = 1; row <= 6; ++row) {
      if (EqualsIgnoringCase(name_, length, kHeadingNames[row])) {
        std::memcpy(headings_[row].number, style_number_, sizeof(style_number_));
        break;
      }
    }
  }
  if (style_sheet_depth_ != 0 && depth_ > style_sheet_depth_) {
    name_length_ = 0;
    if (depth_ == style_sheet_depth_ + 1) style_number_seen_ = false;
  }
  if (depth_ == style_sheet_depth_) style_sheet_depth_ = 0;
  if (depth_ == font_table_depth_) font_table_depth_ = 0;
  --depth_;
  if (skipping_ && depth_ == skip_level_) {
    skipping_ = false;
    skip_level_ = -1;
  }
}

void RtfParser::ActOnWord(const char* word, const char* param, char*& out) {
  if (style_sheet_depth_ != 0) {
    name_length_ = 0;
    if (word[0] == 's' && word[1] == '\0' && depth_ > style_sheet_depth_) {
      std::memcpy(style_number_, param, std::strlen(param) + 1);
      style_number_seen_ = true;
    }
  }
  if (font_table_depth_ != 0 && depth_ >= font_table_depth_) {
    // Entries stand in groups of their own or, in some writers, one after another.
    if (word[0] == 'f' && word[1] == '\0') {
      defining_font_ = ParamValue(param);
    } else if (std::strcmp(word, "fcharset") == 0 && defining_font_ >= 0 &&
               font_count_ < kMaxFonts) {
      const int32_t charset = CodePageCharset(FontCodePage(ParamValue(param)));
      fonts_[font_count_++] = Font{defining_font_, charset};
    }
  }
  if (skipping_) return;
  switch (word[0]) {
    case 'a':
      // \ansi is windows-1252 unless an \ansicpg after it names the code page.
      if (std::strcmp(word, "ansi") == 0) ansi_charset_ = CodePageCharset(1252);
      if (std::strcmp(word, "ansicpg") == 0) ansi_charset_ = CodePageCharset(ParamValue(param));
      return;
    case 'd':
      if (std::strcmp(word, "deff") == 0) default_font_ = ParamValue(param);
      return;
    case 'b':
      if (std::strcmp(word, "bullet") == 0) *out++ = static_cast<char>(0xB7);
      return;
    case 'c':
      if (std::strcmp(word, "colortbl") == 0) Skip(false);
      if (std::strcmp(word, "cell") == 0) *out++ = '\t';
      return;
    case 'e':
      if (std::strcmp(word, "endash") == 0 || std::strcmp(word, "emdash") == 0) *out++ = '-';
      return;
    case 'f':
      if (std::strcmp(word, "fonttbl") == 0) {
        Skip(false);
        font_table_depth_ = depth_;
        defining_font_ = -1;
      } else if (word[1] == '\0') {
        font_charset_[depth_] = FontCharset(ParamValue(param));
      }
      return;
    case 'i':
      if (std::strcmp(word, "info") == 0) Skip(false);
      return;
    case 'l':
      if (std::strcmp(word, "line") == 0) *out++ = '\n';
      return;
    case 'p':
      if (std::strcmp(word, "par") == 0) {
        *out++ = '\n';
        active_heading_ = 0;
      } else if (std::strcmp(word, "pict") == 0) {
        Skip(true);
      } else if (std::strcmp(word, "plain") == 0) {
        font_charset_[depth_] = FontCharset(default_font_);
      }
      return;
    case 'r':
      if (std::strcmp(word, "row") == 0) *out++ = '\n';
      return;
    case 's':
      if (word[1] == '\0') {
        if (active_heading_ != 0) return;
        for (int row = 1; row <= 6; ++row) {
          if (std::strcmp(param, headings_[row].number) == 0) {
            active_heading_ = row;
            *out++ = '\n';
            return;
          }
        }
      } else if (std::strcmp(word, "stylesheet") == 0) {
        Skip(false);
        style_sheet_depth_ = depth_;
        name_length_ = 0;
        style_number_seen_ = false;
      }
      return;
    case 't':
      if (std::strcmp(word, "tab") == 0) *out++ = '\t';
      return;
    default:
      return;
  }
}

void RtfParser::ReadControl(char*& out) {
  const int c = NextByte();
  if (c == '\'') {
    const int high = HexValue(NextByte());
    const int low = HexValue(NextByte());
    if (fallback_left_ > 0) {
      --fallback_left_;
      return;
    }
    if (high < 0 || low < 0) return;
    const int value = high * 16 + low;
    if (style_sheet_depth_ != 0 && depth_ > style_sheet_depth_) StyleNameByte(value);
    if (!skipping_ && value != 0) Write(value, out);
    return;
  }
  if (c == '*') {
    Skip(true);
    return;
  }
  if (c == '\\' || c == '{' || c == '}') {
    if (fallback_left_ > 0) {
      --fallback_left_;
      return;
    }
    if (style_sheet_depth_ != 0 && depth_ > style_sheet_depth_) StyleNameByte(c);
    if (!skipping_) *out++ = static_cast<char>(c);
    return;
  }
  if (!IsLetter(c)) return;
  char word[kWordLetters + 1];
  char param[kParamDigits + 2];
  int letters = 0;
  bool too_long = false;
  // A line break ends the word like any delimiter (and is dropped as everywhere); skipping it
  // inside the word would glue the next line's first word onto it and lose both.
  int next = c;
  while (IsLetter(next)) {
    if (letters < kWordLetters) {
      word[letters++] = static_cast<char>(next);
    } else {
      too_long = true;
    }
    next = file_.get();
  }
  word[letters] = '\0';
  int digits = 0;
  if (next == '-') {
    param[digits++] = '-';
    next = file_.get();
  }
  int counted = 0;
  while (IsDigit(next)) {
    if (counted < kParamDigits) param[digits++] = static_cast<char>(next);
    ++counted;
    next = file_.get();
  }
  param[digits] = '\0';
  if (next != ' ' && next != '\r' && next != '\n' && next >= 0) file_.unget(next);
  if (too_long) return;
  if (word[0] == 'u' && (word[1] == '\0' || (word[1] == 'c' && word[2] == '\0'))) {
    // A number of up to kParamDigits digits: clamped, never overflowing.
    const int64_t value = ParamValue(param);
    if (word[1] == 'c') {
      fallback_[depth_] = static_cast<uint8_t>(value < 0 ? 0 : value > kMaxFallback ? kMaxFallback : value);
    } else if (param[0] != '\0' && param[digits - 1] != '-') {
      Unicode(value, out);
    }
    return;
  }
  if (fallback_left_ > 0) {
    --fallback_left_;
    return;
  }
  ActOnWord(word, param, out);
}

void RtfParser::Write(int c, char*& out) {
  if (c >= 0x80) {
    const int32_t charset = font_charset_[depth_] != 0 ? font_charset_[depth_] : ansi_charset_;
    if (charset == 0) undeclared_high_ = true;
    const int32_t last = runs_.empty() ? 0 : runs_[runs_.size() - 1].charset;
    if (charset != last &&
        runs_.push_back(CharsetRun{static_cast<uint64_t>(out - out_start_), charset}) != ZAQ_OK) {
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
  }
  *out++ = static_cast<char>(c);
}

int32_t RtfParser::CodePageCharset(int64_t code_page) const {
  txmorph_interface* txmorph = extractor_ != nullptr ? extractor_->txmorph : nullptr;
  if (txmorph == nullptr || code_page <= 0 || code_page > 99999) return 0;
  char name[24];
  std::snprintf(name, sizeof name, "cp%d", static_cast<int>(code_page));
  int32_t id = txmorph->charset_id(name);
  if (id == 0) {
    std::snprintf(name, sizeof name, "windows-%d", static_cast<int>(code_page));
    id = txmorph->charset_id(name);
  }
  return id;
}

int32_t RtfParser::FontCharset(int64_t font) const {
  for (int i = 0; i < font_count_; ++i) {
    if (fonts_[i].number == font) return fonts_[i].charset;
  }
  return 0;
}

void RtfParser::Unicode(int64_t value, char*& out) {
  // Words write units above 32767 as negative numbers.
  if (value < 0) value += 65536;
  if (skipping_ || value <= 0 || value > 0xFFFF) return;
  if (units_.push_back(static_cast<char16_t>(value)) != ZAQ_OK) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  *out++ = '\0';
  fallback_left_ = fallback_[depth_];
}

namespace {

// UTF-16 units to UTF-8; a unit of a broken pair becomes U+FFFD.
void AppendUtf8(const char16_t* units, uint64_t count, TEStringA& out) {
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    char bytes[4];
    int n = 0;
    if (cp < 0x80) {
      bytes[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      bytes[n++] = static_cast<char>(0xC0 | (cp >> 6));
      bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      bytes[n++] = static_cast<char>(0xE0 | (cp >> 12));
      bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      bytes[n++] = static_cast<char>(0xF0 | (cp >> 18));
      bytes[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    if (out.Append(bytes, n) != ZAQ_OK) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}

}  // namespace

bool RtfParser::ConvertWithUnicode(TEStringA& text) {
  cf_text_extractor* e = extractor_;
  // The charset of the byte text as a whole, as without Unicode characters; not needed when
  // every 8-bit byte is in a code page the document named.
  int32_t charset = TXM_CHARSET_WINDOWS_1251;
  if (e->txmorph != nullptr && (runs_.empty() || undeclared_high_)) {
    TEStringA bytes(allocator_);
    for (int64_t i = 0; i < text.size(); ++i) {
      if (text.data()[i] != '\0' && bytes.Append(text.data() + i, 1) != ZAQ_OK) {
        throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
      }
    }
    if (bytes.size() > 0) {
      txmorph_convert_request request;
      e->txmorph->init_request(&request);
      ConvertRequestGuard guard(e->txmorph, &request);
      txmorph_charset_id detected = 0;
      request.flags |= TXM_DETECT | TXM_DETECT_ONLY;
      request.src = bytes.c_str();
      request.src_len = static_cast<uint64_t>(bytes.size());
      request.src_charset_id_out = &detected;
      e->txmorph->convert(&request);
      if (detected != 0) charset = detected;
    }
  }
  TEStringA out(allocator_), piece(allocator_);
  uint64_t unit = 0;
  uint64_t run = 0;  // the runs before this one have ended
  const char* p = text.data();
  const int64_t n = text.size();
  for (int64_t i = 0; i < n;) {
    while (run < runs_.size() && runs_[run].offset <= static_cast<uint64_t>(i)) ++run;
    // Up to the next Unicode character or the next run, in the charset of the run it is in.
    const int64_t run_end = run < runs_.size() ? static_cast<int64_t>(runs_[run].offset) : n;
    const int32_t run_charset = run > 0 ? runs_[run - 1].charset : 0;
    int64_t j = i;
    while (j < n && j < run_end && p[j] != '\0') ++j;
    if (j > i) {
      uint32_t status = 0;
      if (piece.Set(p + i, j - i) != ZAQ_OK) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
      if (!ConvertCharset(e->interfaces, piece, run_charset != 0 ? run_charset : charset, piece,
                          &status)) {
        return false;
      }
      if (out.Append(piece.c_str(), piece.size()) != ZAQ_OK) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
    int64_t k = j;
    while (k < n && p[k] == '\0') ++k;
    const uint64_t count = static_cast<uint64_t>(k - j);
    if (count > 0 && unit + count <= units_.count()) AppendUtf8(units_.data() + unit, count, out);
    unit += count;
    i = k;
  }
  text.Swap(out);
  return true;
}

uint64_t RtfParser::Read(const char* text, uint64_t length, char* out) {
  file_.open(text, length);
  char* const start = out;
  out_start_ = start;
  for (;;) {
    const int c = NextByte();
    if (c < 0) break;
    if (c == '\\') {
      ReadControl(out);
    } else if (c == '{') {
      fallback_left_ = 0;
      if (depth_ < kRtfMaxGroups) {
        ++depth_;
        fallback_[depth_] = fallback_[depth_ - 1];
        font_charset_[depth_] = font_charset_[depth_ - 1];
        if (style_sheet_depth_ != 0) name_length_ = 0;
      }
    } else if (c == '}') {
      fallback_left_ = 0;
      CloseGroup();
    } else if (fallback_left_ > 0) {
      --fallback_left_;
    } else {
      if (style_sheet_depth_ != 0 && depth_ > style_sheet_depth_) StyleNameByte(c);
      // NUL stands for a Unicode character in the byte text: a NUL of the document is nothing.
      if (!skipping_ && c != 0) Write(c, out);
    }
  }
  return static_cast<uint64_t>(out - start);
}

int16_t RtfParser::Parse() {
  cf_text_extractor* e = extractor_;
  if (!ExtractorReady(e)) return kTeNotReady;
  if (Status(e) == kTeFinished || Status(e) == kTeAllRead) return Status(e);
  if (e->position >= e->data_end) return kTeOk;
  const uint64_t length = static_cast<uint64_t>(e->data_end - e->position);
  TEStringA& text = e->pending;
  text.Clear();
  const uint64_t room = length > 10240 ? length : 10240;
  if (text.Resize(static_cast<int64_t>(room)) != ZAQ_OK) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  const uint64_t written = Read(e->position, length, text.data());
  if (text.Resize(static_cast<int64_t>(written)) != ZAQ_OK) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  // Detected first; windows-1251 when detection fails. Empty when both fail.
  uint32_t status = 0;
  if (units_.count() > 0 || !runs_.empty()) {
    if (!ConvertWithUnicode(text)) text.Clear();
  } else if (!ConvertCharset(e->interfaces, text, TXM_CHARSET_UNKNOWN, text, &status) &&
             !ConvertCharset(e->interfaces, text, TXM_CHARSET_WINDOWS_1251, text, &status)) {
    text.Clear();
  }
  units_.clear();
  runs_.clear();
  undeclared_high_ = false;
  return FlushPending(e);
}

}  // namespace filtration
