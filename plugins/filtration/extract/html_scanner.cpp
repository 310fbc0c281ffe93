#include "plugins/filtration/extract/html_scanner.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/core/errors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace filtration {
namespace {

struct EntityRow {
  const char* name;
  const char* replacement;
};

constexpr EntityRow kEntityRows[] = {
#include "plugins/filtration/extract/html_entities.inc"
};

// What isspace accepts in the C locale.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAlnum(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

unsigned char LowerByte(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDF) return c + 32;
  return c;
}

void Append(TEStringA& s, const char* text, size_t length) {
  if (s.Append(text, static_cast<int64_t>(length)) != ZAQ_OK) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}
void Append(TEStringA& s, char c) { Append(s, &c, 1); }

}  // namespace

const size_t kEntityCount = sizeof(kEntityRows) / sizeof(kEntityRows[0]);
static_assert(sizeof(kEntityRows) / sizeof(kEntityRows[0]) == 191);

const char* EntityName(size_t index) { return index < kEntityCount ? kEntityRows[index].name : nullptr; }

EntityTable::EntityTable() {
  for (const EntityRow& row : kEntityRows) {
    rows_[count_++] = {row.name, std::strlen(row.name), row.replacement};
  }
  std::sort(rows_, rows_ + count_, [](const Row& a, const Row& b) {
    return std::strcmp(a.name, b.name) < 0;
  });
}

const EntityTable& EntityTable::Shared() {
  static const EntityTable table;
  return table;
}

const char* EntityTable::Find(const char* name, size_t length) const {
  size_t low = 0;
  size_t high = count_;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const Row& row = rows_[middle];
    const size_t common = std::min(length, row.length);
    int c = std::memcmp(name, row.name, common);
    if (c == 0) c = length < row.length ? -1 : (length > row.length ? 1 : 0);
    if (c == 0) return row.replacement;
    if (c < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return nullptr;
}

bool DecodeEntity(const EntityTable& table, txmorph_interface* txmorph, const char* text,
                  size_t length, TEStringA* out) {
  Empty(*out);
  if (length >= 3 && text[0] == '&' && text[1] == '#') {
    char digits[16];
    const bool hex = length > 3 && text[2] == 'x';
    const size_t from = hex ? 3 : 2;
    const size_t count = std::min(length - from, sizeof(digits) - 1);
    std::memcpy(digits, text + from, count);
    digits[count] = '\0';
    const unsigned long value = std::strtoul(digits, nullptr, hex ? 16 : 10);
    if (value == 0 || value == 0xFFFFFFFFul || txmorph == nullptr) return false;
    // One 16-bit unit, as the digests of other installations were made.
    char buffer[8] = {};
    const int n = txmorph->utf8_encode(buffer, static_cast<char16_t>(value));
    if (n <= 0 || n > 4) return false;
    Append(*out, buffer, static_cast<size_t>(n));
    return true;
  }
  if (length < 2 || text[0] != '&') return false;
  const char* found = table.Find(text + 1, length - 1);
  if (found == nullptr) {
    char lowered[kEntityLimit + 2];
    if (length - 1 > sizeof(lowered)) return false;
    for (size_t i = 1; i < length; ++i) {
      lowered[i - 1] = static_cast<char>(LowerByte(static_cast<unsigned char>(text[i])));
    }
    found = table.Find(lowered, length - 1);
  }
  if (found == nullptr) return false;
  Append(*out, found, std::strlen(found));
  return true;
}

}  // namespace filtration


namespace wuq {

using filtration::Append;
using filtration::IsAlnum;
using filtration::IsDigit;
using filtration::IsHex;
using filtration::IsSpace;

void CompositeReader::Add(HtmlReader* reader) {
  if (readers_.push_back(reader) != ZAQ_OK) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
}

void CompositeReader::OnTag(const char* name, const HtmlAttribute* attributes, size_t count) {
  for (HtmlReader* reader : readers_) reader->OnTag(name, attributes, count);
}

void CompositeReader::OnCloseTag(const char* name) {
  for (HtmlReader* reader : readers_) reader->OnCloseTag(name);
}

void CompositeReader::OnChar(char byte, int kind) {
  for (HtmlReader* reader : readers_) reader->OnChar(byte, kind);
}

void CompositeReader::OnText(const char* text, size_t length, int kind) {
  for (HtmlReader* reader : readers_) reader->OnText(text, length, kind);
}

void TagsReader::OnTag(const char* name, const HtmlAttribute* attributes, size_t count) {
  if (writer_ == nullptr) return;
  Features::ITagInfoWriter* tag = writer_->AddTag(name, false);
  if (tag == nullptr) return;
  for (size_t i = 0; i < count; ++i) tag->AddAttribute(attributes[i].name, attributes[i].value);
}

void TagsReader::OnCloseTag(const char* name) {
  if (writer_ != nullptr) writer_->AddTag(name, true);
}

void ErrorsReader::OnMarkupError(int code, const char* name, const HtmlAttribute* attributes,
                                 size_t count) {
  if (writer_ == nullptr) return;
  context_.Clear();
  Append(context_, name, std::strlen(name));
  for (size_t i = 0; i < count; ++i) {
    Append(context_, ' ');
    Append(context_, attributes[i].name, std::strlen(attributes[i].name));
    Append(context_, ' ');
    Append(context_, attributes[i].value, std::strlen(attributes[i].value));
  }
  writer_->AddError(code, context_.c_str());
}

void ErrorsReader::OnTextError(int code, const char* text) {
  if (writer_ != nullptr) writer_->AddError(code, text);
}

void ErrorsReader::OnError(int code) {
  if (writer_ != nullptr) writer_->AddError(code, "");
}

HtmlScanner::HtmlScanner(const ZAQAllocator* allocator, const filtration::EntityTable& entities,
                         txmorph_interface* txmorph, HtmlReader* handler, EventHandler* errors)
    : allocator_(allocator),
      entities_(entities),
      txmorph_(txmorph),
      handler_(handler),
      errors_(errors),
      name_(allocator),
      pool_(allocator),
      offsets_(allocator),
      resolved_(allocator),
      decoded_(allocator),
      attribute_name_(allocator),
      attribute_value_(allocator),
      entity_(allocator) {}

void HtmlScanner::AppendAttribute(const TEStringA& name, const TEStringA& value) {
  const uint64_t at = static_cast<uint64_t>(pool_.size());
  Append(pool_, name.c_str(), static_cast<size_t>(name.size()));
  Append(pool_, '\0');
  Append(pool_, value.c_str(), static_cast<size_t>(value.size()));
  Append(pool_, '\0');
  if (offsets_.push_back(at) != ZAQ_OK) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
}

// The attribute pointers into the pool, valid until the next attribute is appended.
static void Resolve(const TEStringA& pool, const jusk::array<uint64_t>& offsets,
                    jusk::array<HtmlAttribute>& out) {
  out.clear();
  for (uint64_t offset : offsets) {
    const char* name = pool.c_str() + offset;
    const char* value = name + std::strlen(name) + 1;
    if (out.push_back({name, value}) != ZAQ_OK) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}

void HtmlScanner::EmitTag() {
  Resolve(pool_, offsets_, resolved_);
  handler_->OnTag(name_.c_str(), resolved_.data(), static_cast<size_t>(resolved_.size()));
}

void HtmlScanner::MarkupError(int code) {
  Resolve(pool_, offsets_, resolved_);
  errors_->OnMarkupError(code, name_.c_str(), resolved_.data(),
                         static_cast<size_t>(resolved_.size()));
}

namespace {

// The bytes that end a run of text: markup, entities, NUL bytes and a stray ">".
bool IsTextStop(unsigned char c) { return c == '<' || c == '&' || c == '>' || c == '\0'; }

// The first stop byte at or after from, or end; sixteen bytes at a time where SSE2 is there.
size_t TextStop(const char* text, size_t from, size_t end) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i nul = _mm_setzero_si128();
  while (end - i >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, lt), _mm_cmpeq_epi8(bytes, gt)),
        _mm_or_si128(_mm_cmpeq_epi8(bytes, amp), _mm_cmpeq_epi8(bytes, nul)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < end && !IsTextStop(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

bool IsScript(const TEStringA& name) {
  if (name.size() != 6) return false;
  const char* n = name.c_str();
  static const char kScript[] = "script";
  for (int i = 0; i < 6; ++i) {
    const unsigned char c = static_cast<unsigned char>(n[i]);
    if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<unsigned char>(kScript[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

void HtmlScanner::Run(const char* text, size_t length) {
  int state = 0;
  filtration::Empty(name_);
  filtration::Empty(pool_);
  offsets_.clear();
  size_t i = 0;
  while (i < length) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\0') {
      errors_->OnError(filtration::kHtmlNulByte);
      ++i;
      continue;
    }
    bool rescan = false;
    switch (state) {
      case 0:
        if (c == '<') {
          filtration::Empty(name_);
          filtration::Empty(pool_);
          offsets_.clear();
          state = 2;
        } else if (c == '&') {
          i = Entity(text, i + 1, length);
          continue;
        } else if (c == '>') {
          errors_->OnError(filtration::kHtmlGtInText);
          handler_->OnChar(static_cast<char>(c), filtration::kCharText);
        } else {
          // The readers take the run of plain text up to the next byte the scanner must see.
          const size_t j = TextStop(text, i + 1, length);
          handler_->OnText(text + i, j - i, filtration::kCharText);
          i = j;
          continue;
        }
        break;
      case 2:
        if (IsSpace(c)) {
        } else if (c == '!') {
          i = Comment(text, i + 1, length);
          state = 0;
          continue;
        } else if (c == '/') {
          state = 5;
        } else if (c == '<') {
          MarkupError(filtration::kHtmlLtInTag);
          rescan = true;
        } else if (c == '>') {
          errors_->OnError(filtration::kHtmlEmptyTag);
          state = 0;
        } else {
          filtration::Empty(name_);
          Append(name_, static_cast<char>(c));
          state = 3;
        }
        break;
      case 3:
      case 7:
        if (IsSpace(c)) {
          state = 7;
        } else if (c == '>') {
          EmitTag();
          state = 0;
          if (IsScript(name_)) {
            i = SkipScript(text, i + 1, length);
            continue;
          }
        } else if (c == '<') {
          if (state == 7) EmitTag();
          MarkupError(filtration::kHtmlLtInTag);
          rescan = true;
        } else if (c == '/') {
          // A slash ends the name: "<br/>" is a br.
          state = 4;
        } else if (state == 3) {
          Append(name_, static_cast<char>(c));
        } else {
          i = Attributes(text, i, length);
          state = 7;
          continue;
        }
        break;
      case 4:
        if (c == '>') {
          EmitTag();
          state = 0;
        } else if (c == '<') {
          MarkupError(filtration::kHtmlLtInTag);
          rescan = true;
        } else if (IsSpace(c) || c == '/') {
          state = IsSpace(c) ? 7 : 4;
        } else {
          // A slash not before ">" separates attributes, as browsers read "<a/href=x>".
          i = Attributes(text, i, length);
          state = 7;
          continue;
        }
        break;
      case 5:
      case 6:
        if (c == '>') {
          if (name_.empty()) {
            errors_->OnError(filtration::kHtmlEmptyTag);
          } else {
            handler_->OnCloseTag(name_.c_str());
          }
          state = 0;
        } else if (c == '<') {
          MarkupError(filtration::kHtmlLtInTag);
          rescan = true;
        } else if (state == 6) {
        } else if (IsSpace(c)) {
          if (name_.empty()) errors_->OnError(filtration::kHtmlSpaceAfterLtSlash);
          state = 6;
        } else if (c == '/') {
          errors_->OnTextError(filtration::kHtmlSlashInClosingName, name_.c_str());
        } else {
          Append(name_, static_cast<char>(c));
        }
        break;
      default:
        break;
    }
    if (rescan) {
      state = 0;
      continue;  // the same byte again, in text
    }
    ++i;
  }
  if (state != 0) MarkupError(filtration::kHtmlOpenTagAtEnd);
}

// From the first byte of an attribute name to the "<", ">" or "/" that ends the list.
size_t HtmlScanner::Attributes(const char* text, size_t i, size_t end) {
  TEStringA& name = attribute_name_;
  TEStringA& value = attribute_value_;
  TEStringA& entity = entity_;
  filtration::Empty(name);
  filtration::Empty(value);
  int state = 0;
  unsigned char quote = 0;
  auto finish = [&]() {
    AppendAttribute(name, value);
    filtration::Empty(name);
    filtration::Empty(value);
    state = 0;
  };
  while (i < end) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c == '<' || c == '>') && state != 6) {
      if (!name.empty()) finish();
      return i;
    }
    if (c == '&' && (state == 4 || state == 5 || state == 6)) {
      // An entity in a value: the byte that ends it goes back to the value's state.
      const int before = state == 4 ? 5 : state;
      filtration::Empty(entity);
      Append(entity, '&');
      size_t j = i + 1;
      int form = 0;  // 0 not yet known, 1 named, 2 decimal, 3 hexadecimal
      while (j < end) {
        const unsigned char e = static_cast<unsigned char>(text[j]);
        if (e == ';') {
          ++j;
          break;
        }
        if (form == 0) {
          if (e == '#') {
            form = 2;
          } else if (IsAlnum(e)) {
            form = 1;
          } else {
            break;
          }
        } else if (form == 2 && entity.size() == 2 && e == 'x') {
          form = 3;
        } else if ((form == 1 && !(IsAlnum(e) || e == '#')) || (form == 2 && !IsDigit(e)) ||
                   (form == 3 && !IsHex(e))) {
          break;
        }
        if (entity.size() > static_cast<int64_t>(filtration::kEntityLimit)) break;
        Append(entity, static_cast<char>(e));
        ++j;
      }
      if (filtration::DecodeEntity(entities_, txmorph_, entity.c_str(),
                                   static_cast<size_t>(entity.size()), &decoded_)) {
        Append(value, decoded_.c_str(), static_cast<size_t>(decoded_.size()));
      } else {
        Append(value, entity.c_str(), static_cast<size_t>(entity.size()));
      }
      state = before;
      i = j;
      continue;
    }
    switch (state) {
      case 0:
        if (c == '/') return i;
        if (!IsSpace(c)) {
          Append(name, static_cast<char>(c));
          state = 2;
        }
        break;
      case 2:
        if (IsAlnum(c) || c == '-' || c == '_') {
          size_t j = i + 1;
          while (j < end && (IsAlnum(static_cast<unsigned char>(text[j])) || text[j] == '-' ||
                             text[j] == '_')) {
            ++j;
          }
          Append(name, text + i, j - i);
          i = j;
          continue;
        } else if (c == '=') {
          state = 4;
        } else {
          state = 3;
        }
        break;
      case 3:
        if (c == '=') {
          state = 4;
        } else if (c == '/') {
          finish();
          return i;
        } else if (!IsSpace(c)) {
          finish();
          Append(name, static_cast<char>(c));
          state = 2;
        }
        break;
      case 4:
        if (IsSpace(c)) {
        } else if (c == '"' || c == '\'') {
          quote = c;
          state = 6;
        } else {
          Append(value, static_cast<char>(c));
          state = 5;
        }
        break;
      case 5:
        if (IsSpace(c)) {
          finish();
        } else {
          // The value runs to a space or a byte the loop must see.
          size_t j = i + 1;
          while (j < end) {
            const unsigned char d = static_cast<unsigned char>(text[j]);
            if (IsSpace(d) || d == '<' || d == '>' || d == '&') break;
            ++j;
          }
          Append(value, text + i, j - i);
          i = j;
          continue;
        }
        break;
      case 6:
        if (c == quote) {
          finish();
        } else if (c != '\r' && c != '\n') {
          size_t j = i + 1;
          while (j < end) {
            const unsigned char d = static_cast<unsigned char>(text[j]);
            if (d == quote || d == '\r' || d == '\n' || d == '&') break;
            ++j;
          }
          Append(value, text + i, j - i);
          i = j;
          continue;
        }
        break;
      default:
        break;
    }
    ++i;
  }
  if (state == 6) errors_->OnError(filtration::kHtmlOpenQuoteAtEnd);
  if (!name.empty()) finish();
  return i;
}

// After "<!": a comment ends only at "-->", "--!>" or "<!-->"; a declaration at ">".
size_t HtmlScanner::Comment(const char* text, size_t i, size_t end) {
  enum { kStart, kDeclaration, kOneDash, kTwoDashes, kDashDashBang, kText, kTextDash };
  int state = kStart;
  auto write = [&](char c) { handler_->OnChar(c, filtration::kCharComment); };
  while (i < end) {
    const char c = text[i++];
    switch (state) {
      case kStart:
        state = c == '-' ? kOneDash : kDeclaration;
        if (state == kDeclaration && c == '>') return i;
        break;
      case kDeclaration:
        if (c == '>') return i;
        break;
      case kOneDash:
        if (c != '-') return i;
        state = kTwoDashes;
        break;
      case kTwoDashes:
        if (c == '>') return i;
        if (c == '!') {
          state = kDashDashBang;
        } else if (c == '-') {
          write('-');
        } else {
          write('-');
          write('-');
          write(c);
          state = kText;
        }
        break;
      case kDashDashBang:
        if (c == '>') return i;
        write('-');
        write('-');
        write('!');
        write(c);
        state = kText;
        break;
      case kText:
        if (c == '-') {
          state = kTextDash;
        } else {
          const char* dash = static_cast<const char*>(std::memchr(text + i, '-', end - i));
          const size_t stop = dash != nullptr ? static_cast<size_t>(dash - text) : end;
          handler_->OnText(text + i - 1, stop - i + 1, filtration::kCharComment);
          i = stop;
        }
        break;
      case kTextDash:
        if (c == '-') {
          state = kTwoDashes;
        } else {
          write('-');
          write(c);
          state = kText;
        }
        break;
      default:
        break;
    }
  }
  return i;
}

// After "&" in text; returns where the scan goes on in text.
size_t HtmlScanner::Entity(const char* text, size_t i, size_t end) {
  char collected[filtration::kEntityLimit + 2];
  size_t length = 0;
  collected[length++] = '&';
  int form = 0;  // 0 not yet known, 1 named, 2 decimal, 3 hexadecimal
  bool complete = false;
  while (true) {
    if (i >= end) return end;  // cut by the end: dropped
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '<' || c == '>' || c == '&' || IsSpace(c)) break;
    if (length > filtration::kEntityLimit) break;
    if (c == ';') {
      ++i;
      complete = true;
      break;
    }
    if (form == 0) {
      form = (c == '#' || IsDigit(c)) ? 2 : 1;
    } else if (form == 2 && length == 2 && collected[1] == '#' && c == 'x') {
      form = 3;
    } else if ((form == 2 && !IsDigit(c)) || (form == 3 && !IsHex(c))) {
      break;
    }
    collected[length++] = static_cast<char>(c);
    ++i;
  }
  (void)complete;
  if (filtration::DecodeEntity(entities_, txmorph_, collected, length, &decoded_)) {
    handler_->OnText(decoded_.c_str(), static_cast<size_t>(decoded_.size()),
                     filtration::kCharEntity);
  } else {
    handler_->OnText(collected, length, filtration::kCharText);
  }
  return i;
}

// After an opening script tag: up to and including the ">" of its closing tag.
size_t HtmlScanner::SkipScript(const char* text, size_t i, size_t end) {
  static const char kScript[] = "script";
  while (i < end) {
    const char* lt = static_cast<const char*>(std::memchr(text + i, '<', end - i));
    if (lt == nullptr) return end;
    size_t j = static_cast<size_t>(lt - text) + 1;
    i = j;
    while (j < end && IsSpace(static_cast<unsigned char>(text[j]))) ++j;
    if (j >= end || text[j] != '/') continue;
    ++j;
    while (j < end && IsSpace(static_cast<unsigned char>(text[j]))) ++j;
    size_t k = 0;
    while (k < 6 && j + k < end) {
      const unsigned char c = static_cast<unsigned char>(text[j + k]);
      if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<unsigned char>(kScript[k])) break;
      ++k;
    }
    if (k < 6) continue;
    j += 6;
    if (j >= end) return end;
    const unsigned char after = static_cast<unsigned char>(text[j]);
    if (after == '>') {
      handler_->OnCloseTag("script");
      return j + 1;
    }
    if (!IsSpace(after)) continue;
    const char* gt = static_cast<const char*>(std::memchr(text + j, '>', end - j));
    if (gt == nullptr) return end;
    handler_->OnCloseTag("script");
    return static_cast<size_t>(gt - text) + 1;
  }
  return end;
}

}  // namespace wuq
