#include "plugins/filtration/extract/visible_text.h"

#include <cstring>

#include "foundation/charset/convert.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace filtration {
namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned char LowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool EqualNoCase(const char* a, size_t length, const char* word) {
  if (std::strlen(word) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (LowerAscii(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(word[i])) {
      return false;
    }
  }
  return true;
}

struct TagRow {
  const char* name;
  uint16_t code;
};

constexpr uint16_t kCodeTitle = 0x3;
constexpr uint16_t kCodeBreak = 0xB;
constexpr uint16_t kCodeList = 0x30;
constexpr uint16_t kCodeCell = 0x22;
constexpr uint16_t kCodeMeta = 0x40;
constexpr uint16_t kCodeForm = 0x50;

constexpr TagRow kTags[] = {
    {"title", kCodeTitle}, {"h1", 0x101},        {"h2", 0x102},      {"h3", 0x103},
    {"h4", 0x104},         {"h5", 0x105},        {"h6", 0x106},      {"h7", 0x107},
    {"h8", 0x108},         {"h9", 0x109},        {"p", kCodeBreak},  {"tr", kCodeBreak},
    {"li", kCodeBreak},    {"dt", kCodeBreak},   {"dd", kCodeBreak}, {"br", kCodeBreak},
    {"doctype", kCodeBreak}, {"table", kCodeList}, {"ol", kCodeList}, {"ul", kCodeList},
    {"dl", kCodeList},     {"th", kCodeCell},    {"td", kCodeCell},  {"meta", kCodeMeta},
    {"a", 0x9},            {"area", 0x9},        {"img", 0x9},       {"frame", 0x9},
    {"iframe", 0x9},       {"form", 0x9},        {"base", 0x9},      {"input", kCodeForm},
    {"select", kCodeForm}, {"textarea", kCodeForm}, {"font", 0xC},   {"span", 0xC},
    {"style", 0x0},
};
static_assert(sizeof(kTags) / sizeof(kTags[0]) == 37);

const TagRow* FindTag(const char* name, size_t length, bool ignore_case) {
  if (length == 0) return nullptr;
  const unsigned char byte = static_cast<unsigned char>(name[0]);
  const unsigned char first = ignore_case ? LowerAscii(byte) : byte;
  for (const TagRow& row : kTags) {
    if (static_cast<unsigned char>(row.name[0]) != first) continue;
    if (ignore_case ? EqualNoCase(name, length, row.name)
                    : (std::strlen(row.name) == length && std::memcmp(name, row.name, length) == 0)) {
      return &row;
    }
  }
  return nullptr;
}

bool IsHeading(uint16_t code) { return code >= 0x101 && code <= 0x109; }

struct UrlRow {
  const char* tag;
  const char* attribute;
  bool whole;
};

constexpr UrlRow kUrlAttributes[] = {
    {"a", "href", true},           {"applet", "code", false},     {"applet", "codebase", false},
    {"area", "href", true},        {"audio", "src", true},        {"base", "href", true},
    {"blockquote", "cite", true},  {"body", "background", true},  {"button", "formaction", true},
    {"command", "icon", true},     {"del", "cite", true},         {"embed", "src", true},
    {"form", "action", true},      {"frame", "longdesc", true},   {"frame", "src", true},
    {"head", "profile", true},     {"html", "manifest", true},    {"iframe", "longdesc", true},
    {"iframe", "src", true},       {"img", "longdesc", true},     {"img", "src", true},
    {"input", "formaction", true}, {"input", "src", true},        {"ins", "cite", true},
    {"layer", "background", true}, {"link", "href", true},        {"meta", "content", false},
    {"q", "cite", true},           {"script", "src", true},       {"source", "src", true},
    {"td", "background", true},    {"th", "background", true},    {"table", "background", true},
    {"video", "poster", true},     {"video", "src", true},
};
static_assert(sizeof(kUrlAttributes) / sizeof(kUrlAttributes[0]) == 35);

// Charsets whose escaped bytes are written as they are.
bool KeepsEscapedBytes(int charset) {
  switch (charset) {
    case 2: case 21: case 22: case 24: case 25: case 32: case 33:
    case 101: case 102: case 103: case 104: case 105:
    case 107: case 108: case 109: case 110: case 111:
      return true;
    default:
      return false;
  }
}

void AppendOrThrow(TEStringA& s, const char* text, size_t length) {
  if (s.Append(text, static_cast<int64_t>(length)) != ZAQ_OK) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}

// The entity look-back of detection: "&#x" and hex digits, "&#" and decimal digits, or a name
// that begins with an entity name.
int EntityPoints(const char* amp, const char* semicolon) {
  const char* p = amp + 1;
  const size_t length = static_cast<size_t>(semicolon - p);
  if (length >= 1 && p[0] == '#') {
    size_t i = 1;
    bool hex = length >= 2 && p[1] == 'x';
    if (hex) i = 2;
    if (i >= length) return -1;
    for (; i < length; ++i) {
      if (hex ? !IsHex(static_cast<unsigned char>(p[i])) : !IsDigit(static_cast<unsigned char>(p[i]))) {
        return -1;
      }
    }
    return 1;
  }
  for (size_t e = 0; e < kEntityCount; ++e) {
    const char* name = EntityName(e);
    const size_t n = std::strlen(name);
    if (n > length) continue;
    bool match = true;
    for (size_t i = 0; i < n && match; ++i) {
      match = LowerAscii(static_cast<unsigned char>(p[i])) ==
              LowerAscii(static_cast<unsigned char>(name[i]));
    }
    if (match) return 0;
  }
  return -1;
}

}  // namespace

bool DetectHtml(const char* begin, const char* position, const char* end) {
  enum { kText, kLt, kName, kAttributes, kAttributeName, kAfterName, kValue, kValueText, kEntity };
  if (begin == nullptr || position == nullptr || end == nullptr) return false;
  const char* limit = end - begin > 16384 ? begin + 16384 : end;
  unsigned points = 0;
  int state = kText;
  const char* name_start = nullptr;
  const char* amp = nullptr;
  for (const char* p = position; p < limit; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (state) {
      case kText:
        if (c == '<') state = kLt;
        if (c == '&') {
          state = kEntity;
          amp = p;
        }
        break;
      case kLt:
        if (IsLetter(c) || c == '/' || c == '!') {
          state = kName;
          name_start = p;
        } else if (!IsSpace(c)) {
          state = kText;
        }
        break;
      case kName:
        if (IsSpace(c) || c == '>') {
          const char* n = name_start;
          if (n < p && (*n == '/' || *n == '!')) ++n;
          while (n < p && IsSpace(static_cast<unsigned char>(*n))) ++n;
          if (FindTag(n, static_cast<size_t>(p - n), true) != nullptr) {
            points += 3;
            state = c == '>' ? kText : kAttributes;
          } else {
            state = kText;
          }
        }
        break;
      case kAttributes:
        if (IsLetter(c)) {
          points += 1;
          state = kAttributeName;
        } else if (c == '"') {
          state = kValue;
        } else if (c == '>') {
          points += 1;
          state = kText;
        } else if (!IsSpace(c)) {
          state = kText;
        }
        break;
      case kAttributeName:
        if (c == '=') {
          points += 1;
          state = kValue;
        } else if (IsSpace(c)) {
          state = kAfterName;
        } else if (c == '>') {
          points += 1;
          state = kText;
        } else if (!IsLetter(c)) {
          state = kText;
        }
        break;
      case kAfterName:
        if (c == '=') {
          points += 1;
          state = kValue;
        } else if (c == '>') {
          points += 1;
          state = kText;
        } else if (c == '"') {
          state = kValue;
        } else if (!IsSpace(c)) {
          points += 1;
          state = kAttributeName;
        }
        break;
      case kValue:
        if (!IsSpace(c)) {
          points += (c == '"' || c == '\'') ? 2 : 1;
          state = kValueText;
        }
        break;
      case kValueText:
        if (IsSpace(c) || c == '>') {
          const unsigned char before = static_cast<unsigned char>(p[-1]);
          points += (before == '"' || before == '\'') ? 2 : 1;
          state = c == '>' ? kText : kAttributes;
        }
        break;
      case kEntity:
        if (c == '#' || IsLetter(c) || IsDigit(c)) break;
        if (c == ';') {
          const int found = EntityPoints(amp, p);
          if (found >= 0) points += 1;
          state = found == 0 ? kEntity : kText;
        } else {
          state = kText;
        }
        break;
      default:
        break;
    }
    if (points > 10) return true;
  }
  ZAQLogDebug(u"VisibleTextReader::Detect nPoints = %u", points);
  return false;
}

}  // namespace filtration

namespace wuq {

using filtration::AppendOrThrow;
using filtration::kMarkEnd;

void CommentTextReader::Add(const char* text, size_t length) {
  AppendOrThrow(text_, text, length);
}

void CommentTextReader::Flush() {
  if (text_.empty()) return;
  if (writer_ != nullptr) writer_->AddSpecialText(text_.c_str(), Features::kCommentType);
  text_.Clear();
}

VisibleTextReader::VisibleTextReader(const ZAQAllocator* allocator, cf_text_extractor* extractor,
                                     int16_t charset, Features::IHtmlFeaturesWriter* writer,
                                     EventHandler* errors, uint32_t mode)
    : allocator_(allocator),
      extractor_(extractor),
      charset_(charset),
      css_(allocator),
      stack_(allocator),
      errors_(errors),
      mode_(mode),
      deferred_(allocator),
      deferred_marks_(allocator),
      style_text_(allocator),
      lowered_(allocator),
      invisible_(allocator, writer),
      comments_(allocator, writer),
      urls_(allocator, 0) {
  // The deferred text gets its room as a table defers some: most documents defer none.
  if (deferred_marks_.reserve(256) != ZAQ_OK) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}

VisibleTextReader::~VisibleTextReader() {
  if (closed_) return;
  try {
    Close();
  } catch (...) {
    // The parse has already failed and logged; what could not be written is dropped.
  }
}

void VisibleTextReader::Close() {
  closed_ = true;
  Finish();
  comments_.Flush();
  invisible_.Flush();
}

void VisibleTextReader::Lower(const char* name) {
  filtration::Empty(lowered_);
  AppendOrThrow(lowered_, name, std::strlen(name));
  char* text = lowered_.data();
  for (int64_t i = 0; i < lowered_.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDF)) text[i] = static_cast<char>(c + 0x20);
  }
}

void VisibleTextReader::Mark(uint16_t code) {
  if ((flags_ & 0x2) != 0) return;
  if ((flags_ & 0x4) != 0) {
    if (deferred_marks_.push_back({code, static_cast<uint64_t>(deferred_.size())}) != ZAQ_OK) {
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
    return;
  }
  filtration::AppendMark(extractor_, code, static_cast<uint64_t>(extractor_->pending.size()));
}

void VisibleTextReader::Direct(char c) { AppendOrThrow(extractor_->pending, &c, 1); }

void VisibleTextReader::Defer(char c) {
  if (!deferred_.empty()) AppendOrThrow(deferred_, &c, 1);
}

void VisibleTextReader::Chars(const char* text, size_t length) {
  OnText(text, length, filtration::kCharText);
}

void VisibleTextReader::OnChar(char byte, int kind) { OnText(&byte, 1, kind); }

void VisibleTextReader::OnText(const char* text, size_t length, int kind) {
  if (length == 0) return;
  if ((flags_ & 0x2) != 0) {
    // The dashes of a "<!--" around the style sheet are dropped.
    size_t from = 0;
    if (style_text_.empty()) {
      while (from < length && (text[from] == '-' || text[from] == ' ')) ++from;
    }
    AppendOrThrow(style_text_, text + from, length - from);
    return;
  }
  if (kind == filtration::kCharComment) {
    comments_.Add(text, length);
    return;
  }
  comments_.Flush();
  Visible(text, length);
}

// Control bytes read as spaces, hidden bytes are gathered (and read as spaces outside links),
// runs of spaces collapse to one; the bytes go out a block at a time.
void VisibleTextReader::Visible(const char* text, size_t length) {
  const bool hidden = invisible_.Enter(stack_.top());
  const bool keep_hidden = (flags_ & 0x8) != 0;
  const bool deferring = (flags_ & 0x4) != 0;
  TEStringA& target = deferring ? deferred_ : extractor_->pending;
  bool space = (flags_ & 0x1) != 0;
  bool empty = target.empty();
  constexpr size_t kBlock = 256;
  char out[kBlock];
  char gathered[kBlock];
  size_t i = 0;
  while (i < length) {
    const size_t stop = length - i < kBlock ? length : i + kBlock;
    size_t n = 0;
    size_t g = 0;
    if (!hidden) {
      // Visible text, the common case: bytes above the blank go as they are.
      while (i < stop) {
        size_t upto = stop;
#if defined(__SSE2__)
        // Sixteen bytes without a control byte, two blanks in a row or a blank after a blank
        // written go out as they are; else the bytes up to the first such one go one by one.
        if (stop - i >= 16 && length - i >= 17 && !(deferring && empty && n == 0)) {
          const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
          const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 1));
          const __m128i blank = _mm_set1_epi8(' ');
          const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(a, _mm_set1_epi8(0x1F)), a);
          const __m128i blank_a = _mm_cmpeq_epi8(a, blank);
          unsigned bad = static_cast<unsigned>(_mm_movemask_epi8(control)) |
                         (static_cast<unsigned>(_mm_movemask_epi8(
                              _mm_and_si128(blank_a, _mm_cmpeq_epi8(b, blank)))) & 0x7FFF);
          if (space) bad |= static_cast<unsigned>(_mm_movemask_epi8(blank_a)) & 1;
          if (bad == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), a);
            n += 16;
            i += 16;
            space = text[i - 1] == ' ';
            continue;
          }
          upto = i + static_cast<size_t>(__builtin_ctz(bad)) + 2;
          if (upto > stop) upto = stop;
        }
#endif
        for (; i < upto; ++i) {
          const unsigned char u = static_cast<unsigned char>(text[i]);
          if (u > 0x20) {
            out[n++] = static_cast<char>(u);
            space = false;
            continue;
          }
          if (space) continue;
          space = true;
          // A table's deferred text does not begin with a space.
          if (deferring && empty && n == 0) continue;
          out[n++] = ' ';
        }
      }
    }
    for (; i < stop; ++i) {
      char c = static_cast<unsigned char>(text[i]) < 0x20 ? ' ' : text[i];
      gathered[g++] = c;
      if (!keep_hidden) c = ' ';
      if (c == ' ') {
        if (space) continue;
        space = true;
        if (deferring && empty && n == 0) continue;
      } else {
        space = false;
      }
      out[n++] = c;
    }
    if (g != 0) invisible_.Gather(gathered, g);
    if (n != 0) {
      AppendOrThrow(target, out, n);
      empty = false;
    }
  }
  if (space) {
    flags_ |= 0x1;
  } else {
    flags_ &= ~0x1u;
  }
}

namespace {

// Elements that never have content or a closing tag: they take no place on the stack, or
// pages full of them would fill it.
bool IsVoidElement(const char* lowered) {
  static constexpr const char* kVoid[] = {"area",  "base",   "br",   "col",  "command",
                                          "embed", "hr",     "img",  "input", "keygen",
                                          "link",  "meta",   "param", "source", "track",
                                          "wbr"};
  for (const char* name : kVoid) {
    if (lowered[0] == name[0] && std::strcmp(lowered, name) == 0) return true;
  }
  return false;
}

}  // namespace

void VisibleTextReader::OnTag(const char* name, const HtmlAttribute* attributes, size_t count) {
  Lower(name);
  const char* tag = lowered_.c_str();
  const size_t length = static_cast<size_t>(lowered_.size());
  auto is = [&](const char* word) { return tag[0] == word[0] && std::strcmp(tag, word) == 0; };
  const filtration::css_style style =
      css_.Compute(tag, filtration::FindAttribute(attributes, count, "class"),
                   filtration::FindAttribute(attributes, count, "style"),
                   filtration::FindAttribute(attributes, count, "id"));
  // A rule ends the line as a break does: words on either side stay apart.
  if (is("p") || is("br") || is("hr") || is("div") || is("option")) OnChar('\n', filtration::kCharText);
  if (is("td")) Direct(' ');
  if (is("tr") || is("table")) Direct('\n');

  if (!stack_.full()) {
    if (is("style")) {
      if ((flags_ & 0x2) == 0) {
        style_text_.Clear();
        if (!style_text_.Reserve(16384)) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
      }
      flags_ |= 0x2;
    } else if (is("table")) {
      flags_ |= 0x4;
      Defer('\n');
    } else if (is("tr")) {
      const int table = stack_.Find("table");
      if (table == 0) {
        errors_->OnError(filtration::kHtmlTableStructure);
        return;
      }
      stack_.CutBack(table);
      flags_ |= 0x4;
      Defer('\n');
    } else if (is("td")) {
      const int table = stack_.Find("table");
      const int row = stack_.Find("tr");
      if (table == 0 || row == 0) {
        errors_->OnError(filtration::kHtmlTableStructure);
        return;
      }
      stack_.CutBack(table > row ? table : row);
      flags_ &= ~0x4u;
      Defer('\n');
    }
    // The stack is only asked for the lowered name, which stays in lowered_.
    if (!IsVoidElement(tag) && length != 0) {
      stack_.Push(tag, attributes, count, style, false);
    }
  }

  const filtration::TagRow* row = filtration::FindTag(tag, length, false);
  if (row != nullptr) {
    const uint16_t code = row->code;
    if (code == filtration::kCodeBreak || code == filtration::kCodeList) {
      OnChar('\n', filtration::kCharText);
    } else if (code == filtration::kCodeCell) {
      OnChar('\t', filtration::kCharText);
    } else if (code == filtration::kCodeMeta) {
      const char* meta_name = filtration::FindAttribute(attributes, count, "name");
      const char* content = filtration::FindAttribute(attributes, count, "content");
      if (meta_name != nullptr && content != nullptr) {
        const size_t n = std::strlen(meta_name);
        uint16_t mark = 0;
        if (filtration::EqualNoCase(meta_name, n, "description")) mark = filtration::kMarkDescription;
        if (filtration::EqualNoCase(meta_name, n, "keywords")) mark = filtration::kMarkKeywords;
        if (filtration::EqualNoCase(meta_name, n, "author")) mark = filtration::kMarkAuthor;
        if (mark != 0) {
          Mark(mark);
          Chars(content, std::strlen(content));
          Mark(mark | kMarkEnd);
        }
      }
    } else if (code == filtration::kCodeForm) {
      FormField(code, style, attributes, count);
    } else if (filtration::IsHeading(code)) {
      OnChar('\n', filtration::kCharText);
      OnChar('\n', filtration::kCharText);
      Mark(code);
    } else if (code == filtration::kCodeTitle) {
      Mark(filtration::kMarkTitle);
    }
  }
  Links(attributes, count);
}

void VisibleTextReader::FormField(uint16_t code, const filtration::css_style& style,
                                  const HtmlAttribute* attributes, size_t count) {
  if (std::strcmp(lowered_.c_str(), "input") != 0) {
    OnChar('\n', filtration::kCharText);
    Mark(code);
    return;
  }
  OnChar(' ', filtration::kCharText);
  const char* type = filtration::FindAttribute(attributes, count, "type");
  const bool hidden = type != nullptr && std::strcmp(type, "hidden") == 0;
  const bool pushed = !stack_.full();
  if (pushed) stack_.Push("input", attributes, count, style, hidden);
  const char* value = filtration::FindAttribute(attributes, count, "value");
  if (value != nullptr) {
    Mark(code);
    Chars(value, std::strlen(value));
    Mark(code | kMarkEnd);
    OnChar(' ', filtration::kCharText);
  }
  if (pushed) stack_.PopTo("input");
}

void VisibleTextReader::Links(const HtmlAttribute* attributes, size_t count) {
  const char* tag = lowered_.c_str();
  for (const filtration::UrlRow& row : filtration::kUrlAttributes) {
    if (row.tag[0] != tag[0] || std::strcmp(row.tag, tag) != 0) continue;
    const char* value = filtration::FindAttribute(attributes, count, row.attribute);
    if (value == nullptr) continue;
    const char* start = value;
    while (*start == ' ') ++start;
    if (*start == '#' || std::strncmp(start, "data:image", 10) == 0) continue;
    const size_t length = std::strlen(value);
    if (row.whole) {
      WriteLink(value, length);
      continue;
    }
    urls_.ClearSpans();
    urls_.Find(value, length);
    // The spans are copied first: writing a link may run the finder for nothing else, but the
    // list must not change under the walk.
    const UrlSpanArray& spans = urls_.spans();
    for (uint64_t i = 0; i < spans.size(); ++i) {
      const UrlSpan span = spans[i];
      if (span.start < 0 || span.end < span.start || static_cast<size_t>(span.end) > length) {
        continue;
      }
      WriteLink(value + span.start, static_cast<size_t>(span.end - span.start));
    }
    urls_.ClearSpans();
  }
}

void VisibleTextReader::WriteDecoded(unsigned value) {
  const char byte = static_cast<char>(value);
  txmorph_interface* txmorph = extractor_->txmorph;
  if (filtration::KeepsEscapedBytes(charset_) || txmorph == nullptr || static_cast<unsigned char>(byte) < 0x80) {
    OnChar(byte, filtration::kCharText);
    return;
  }
  txmorph_convert_request request;
  txmorph->init_request(&request);
  ConvertRequestGuard guard(txmorph, &request);
  uint64_t written = 0;
  request.src = &byte;
  request.src_len = 1;
  request.allocator = allocator_;
  request.src_charset_id = charset_;
  request.dst_charset_id = TXM_CHARSET_UTF_8;
  request.written_out = &written;
  txmorph->convert(&request);
  if (request.error == TXM_OK && request.dst != nullptr) {
    Chars(request.dst, static_cast<size_t>(written));
  } else {
    OnChar(byte, filtration::kCharText);
  }
  if (request.dst != nullptr) {
    ZAQFree(allocator_, request.dst);
    request.dst = nullptr;
  }
}

void VisibleTextReader::WriteLink(const char* url, size_t length) {
  flags_ |= 0x8;
  if ((mode_ & filtration::kModeNoBraces) == 0) {
    Mark(filtration::kMarkBrace);
    OnChar('{', filtration::kCharText);
    Mark(filtration::kMarkBrace | kMarkEnd);
  }
  Mark(filtration::kMarkUrl);
  const bool decode = (mode_ & filtration::kModeDecodePercent) != 0;
  // The bytes between escapes go out as one run each.
  size_t run = 0;
  auto flush = [&](size_t to) {
    if (to > run) OnText(url + run, to - run, filtration::kCharText);
  };
  for (size_t i = 0; i < length; ++i) {
    if (!decode) break;
    const char* percent = static_cast<const char*>(std::memchr(url + i, '%', length - i));
    if (percent == nullptr) break;
    i = static_cast<size_t>(percent - url);
    flush(i);
    run = i + 1;
    auto hex = [](unsigned char h) -> unsigned {
      return filtration::IsDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10;
    };
    if (i + 1 >= length) break;  // cut by the end
    const unsigned char first = static_cast<unsigned char>(url[i + 1]);
    if (!filtration::IsHex(first)) {
      continue;  // the "%" is dropped; the byte goes on as text
    }
    run = length;
    if (i + 2 >= length) break;
    const unsigned char second = static_cast<unsigned char>(url[i + 2]);
    if (!filtration::IsHex(second)) {
      if (hex(first) != 0) OnChar(static_cast<char>(hex(first)), filtration::kCharText);
      i += 1;  // the byte after the digit goes on as text
      run = i + 1;
      continue;
    }
    WriteDecoded(hex(first) * 16 + hex(second));
    i += 2;
    run = i + 1;
  }
  flush(length);
  Mark(filtration::kMarkUrl | kMarkEnd);
  if ((mode_ & filtration::kModeNoBraces) == 0) {
    Mark(filtration::kMarkBrace);
    OnChar('}', filtration::kCharText);
    Mark(filtration::kMarkBrace | kMarkEnd);
  }
  flags_ &= ~0x8u;
}

void VisibleTextReader::OnCloseTag(const char* name) {
  Lower(name);
  const char* tag = lowered_.c_str();
  const size_t length = static_cast<size_t>(lowered_.size());
  auto is = [&](const char* word) { return tag[0] == word[0] && std::strcmp(tag, word) == 0; };
  if (is("p") || is("div")) Direct('\n');
  if (is("table")) {
    flags_ &= ~0x4u;
    Direct('\n');
    Finish();
  } else if (is("td") || is("tr")) {
    const bool open = stack_.Find("table") != 0 && stack_.Find("tr") != 0 &&
                      (is("tr") || stack_.Find("td") != 0);
    if (open) {
      flags_ |= 0x4;
      Defer('\n');
      Direct(is("td") ? ' ' : '\n');
    } else {
      errors_->OnError(filtration::kHtmlTableStructure);
    }
  }
  if (!IsVoidElement(tag)) stack_.PopTo(tag);
  if ((flags_ & 0x2) != 0) {
    css_.Parse(style_text_.c_str(), static_cast<size_t>(style_text_.size()));
    style_text_.Clear();
    flags_ &= ~0x2u;
  }
  const filtration::TagRow* row = filtration::FindTag(tag, length, false);
  if (row == nullptr) return;
  if (row->code == filtration::kCodeTitle) {
    Mark(filtration::kMarkTitle | kMarkEnd);
    OnChar('\n', filtration::kCharText);
    OnChar('\n', filtration::kCharText);
  } else if (row->code == filtration::kCodeList) {
    OnChar('\n', filtration::kCharText);
  } else if ((row->code == filtration::kCodeForm && !is("input")) ||
             filtration::IsHeading(row->code)) {
    Mark(row->code | kMarkEnd);
    OnChar('\n', filtration::kCharText);
  }
}

// The deferred marks are in offset order, so one cursor walks them with the bytes.
void VisibleTextReader::Finish() {
  if (deferred_.empty()) return;
  OnChar('\n', filtration::kCharText);
  flags_ &= ~0x5u;
  TEStringA text(allocator_);
  jusk::array<DeferredMark> marks(allocator_);
  std::swap(text, deferred_);
  std::swap(marks, deferred_marks_);
  // The text between two marks goes out as one run.
  const uint64_t size = static_cast<uint64_t>(text.size());
  uint64_t written = 0;
  for (uint64_t cursor = 0; cursor < marks.size() && marks[cursor].offset < size; ++cursor) {
    const uint64_t offset = marks[cursor].offset;
    if (offset < written) continue;
    if (offset > written) {
      OnText(text.c_str() + written, static_cast<size_t>(offset - written), filtration::kCharText);
      written = offset;
    }
    filtration::AppendMark(extractor_, static_cast<uint16_t>(marks[cursor].code),
                           static_cast<uint64_t>(extractor_->pending.size()));
  }
  OnText(text.c_str() + written, static_cast<size_t>(size - written), filtration::kCharText);
}

}  // namespace wuq
