#include "engine/lists/regex_list.h"

#include <pcre.h>

#include <climits>
#include <cstring>

#include "foundation/charset/convert.h"
#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"

namespace lists {

namespace {

bool IsMeta(char c) { return std::strchr("\\|()[]{}+^$.", c) != nullptr && c != '\0'; }

struct WildcardForms {
  const char* star;
  const char* question;
  const char* at_prefix;  // null: a leading at sign is not special
  bool lower;
};

EngineString ConvertWildcards(const char* pattern, const WildcardForms& forms,
                              const ZAQAllocator* allocator) {
  EngineString out{StdAllocator<char>(allocator)};
  if (pattern == nullptr) return out;
  if (forms.at_prefix != nullptr && pattern[0] == '@') out += forms.at_prefix;
  for (const char* p = pattern; *p != '\0'; ++p) {
    const char c = *p;
    if (c == '\\') {
      const char next = p[1];
      if (next == '*' || next == '?' || next == '\\') {
        out += '\\';
        out += next;
        ++p;
      } else {
        out += "\\\\";
      }
    } else if (c == '*') {
      out += forms.star;
    } else if (c == '?') {
      out += forms.question;
    } else if (IsMeta(c)) {
      out += '\\';
      out += c;
    } else if (forms.lower && c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Compiles and studies an expression; 0, 2 (does not compile, logged) or 16 (study).
uint32_t CompileExpression(const char* expression, pcre** code, pcre_extra** extra) {
  const char* error = nullptr;
  int error_offset = 0;
  *code = pcre_compile(expression, kRegexListOptions, &error, &error_offset, nullptr);
  *extra = nullptr;
  if (*code == nullptr) {
    const size_t length = std::strlen(expression);
    const char* near =
        expression +
        (error_offset >= 0 && static_cast<size_t>(error_offset) <= length ? error_offset : length);
    ZAQLogError(
        u"ZAQRegexListImpl::Add: regexp \"%hs\" compilation failed with error \"%hs\" at "
        u"pos. %d (near the \"%.20hs...\")",
        expression, error != nullptr ? error : "", error_offset, near);
    return ZAQ_ERROR_INVALID_DATA;
  }
  error = nullptr;
  *extra = pcre_study(*code, 0, &error);
  if (error != nullptr) {
    ZAQLogError(u"ZAQRegexListImpl::Add: regexp \"%hs\" studying failed with error \"%hs\"",
                expression, error);
    pcre_free(*code);
    *code = nullptr;
    return ZAQ_ERROR_INTERNAL;
  }
  return ZAQ_OK;
}

void FreeExpression(pcre* code, pcre_extra* extra) {
  if (extra != nullptr) pcre_free_study(extra);
  if (code != nullptr) pcre_free(code);
}

}  // namespace

EngineString PhraseToRegex(const char* phrase, const ZAQAllocator* allocator) {
  return ConvertWildcards(phrase, {".*", ".", nullptr, false}, allocator);
}

EngineString WildcardToRegex(const char* pattern, bool non_space, bool lower,
                             const ZAQAllocator* allocator) {
  const char* star = non_space ? "\\S*" : ".*";
  return ConvertWildcards(pattern, {star, non_space ? "\\S" : ".", lower ? star : nullptr, lower},
                          allocator);
}

ZAQRegexListImpl::ZAQRegexListImpl(const ZAQAllocator* allocator)
    : ZAQListData(allocator), compiled_(StdAllocator<Compiled>(allocator)) {}

ZAQRegexListImpl::~ZAQRegexListImpl() { DropCompiled(); }

void ZAQRegexListImpl::DropCompiled() {
  for (const Compiled& c : compiled_) FreeExpression(c.code, c.extra);
  compiled_.clear();
}

uint32_t ZAQRegexListImpl::MakeEndSlot() {
  if (!PayloadEmpty()) return ZAQ_OK;
  uint32_t slot = 0;
  if (uint32_t code = Reserve(4, &slot); code != 0) return code;
  WriteU32(slot, slot + 4);
  return ZAQ_OK;
}

bool ZAQRegexListImpl::EndOffsetValid() const {
  const uint64_t slot = header().payload_offset;
  if (!InBounds(slot, 4)) return false;
  const uint64_t end = EndOffset();
  return end >= slot + 4 && end <= TotalSize();
}

template <typename Visit>
uint32_t ZAQRegexListImpl::ForEachRecord(Visit&& visit) const {
  const uint64_t end = EndOffset();
  uint64_t at = header().payload_offset + 4ull;
  while (at < end) {
    Record r{};
    r.offset = static_cast<uint32_t>(at);
    auto take = [&](uint64_t length) {
      if (length > end - at) return false;
      at += length;
      return true;
    };
    if (!take(4)) return ZAQ_ERROR_INVALID_DATA;
    r.compiled_size = ReadU32(at - 4);
    if (!take(r.compiled_size) || !take(4)) return ZAQ_ERROR_INVALID_DATA;
    r.study_size = ReadU32(at - 4);
    if (!take(r.study_size) || !take(2)) return ZAQ_ERROR_INVALID_DATA;
    r.weight = static_cast<uint16_t>(Data()[at - 2] | (Data()[at - 1] << 8));
    if (!take(4)) return ZAQ_ERROR_INVALID_DATA;
    r.text_length = ReadU32(at - 4);
    r.text = static_cast<uint32_t>(at);
    if (!take(r.text_length)) return ZAQ_ERROR_INVALID_DATA;
    if (!visit(r)) break;
  }
  return ZAQ_OK;
}

uint32_t ZAQRegexListImpl::Add(const char* expression, uint16_t weight) {
  if (frozen()) return ZAQ_ERROR_WRITE;
  if (expression == nullptr || *expression == '\0') {
    ZAQLogError(u"RegexList Add method is ignoring empty pattern");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  if (uint32_t code = MakeEndSlot(); code != 0) return code;
  pcre* code = nullptr;
  pcre_extra* extra = nullptr;
  if (uint32_t result = CompileExpression(expression, &code, &extra); result != 0) return result;
  uint32_t result = ZAQ_OK;
  size_t compiled_size = 0;
  size_t study_size = 0;
  if (pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &compiled_size) != 0 ||
      (extra != nullptr && pcre_fullinfo(code, extra, PCRE_INFO_STUDYSIZE, &study_size) != 0)) {
    result = ZAQ_ERROR_INTERNAL;
  }
  const uint64_t text_length = std::strlen(expression);
  if (result == 0 && !EndOffsetValid()) result = ZAQ_ERROR_INVALID_DATA;
  bool present = false;
  if (result == 0) {
    result = ForEachRecord([&](const Record& r) {
      present = r.compiled_size == compiled_size &&
                std::memcmp(Data() + r.offset + 4, code, compiled_size) == 0;
      return !present;
    });
  }
  if (result == 0 && !present) {
    const uint64_t length = compiled_size + study_size + text_length + 14;
    try {
      compiled_.reserve(compiled_.size() + 1);
    } catch (...) {
      result = ZAQ_ERROR_NO_MEMORY;
    }
    uint32_t at = 0;
    if (result == 0) result = Reserve(length, &at);
    if (result == 0) {
      unsigned char* p = Data() + at;
      zaq::WriteLE32(p, static_cast<uint32_t>(compiled_size));
      std::memcpy(p + 4, code, compiled_size);
      p += 4 + compiled_size;
      zaq::WriteLE32(p, static_cast<uint32_t>(study_size));
      if (study_size != 0) std::memcpy(p + 4, extra->study_data, study_size);
      p += 4 + study_size;
      p[0] = static_cast<unsigned char>(weight);
      p[1] = static_cast<unsigned char>(weight >> 8);
      zaq::WriteLE32(p + 2, static_cast<uint32_t>(text_length));
      std::memcpy(p + 6, expression, text_length);
      WriteU32(header().payload_offset, static_cast<uint32_t>(at + length));
      compiled_.push_back({code, extra, static_cast<uint32_t>(at + length - text_length),
                           static_cast<uint32_t>(text_length), weight,
                           static_cast<uint32_t>(compiled_size),
                           static_cast<uint32_t>(study_size)});
      code = nullptr;
      extra = nullptr;
      ZAQLogFlood(u"ZAQRegexListImpl: added regexp = %hs, weight = %u, size = %u, study_size = %u",
                  expression, static_cast<uint32_t>(weight), static_cast<uint32_t>(compiled_size),
                  static_cast<uint32_t>(study_size));
    }
  }
  FreeExpression(code, extra);
  return result;
}

uint32_t ZAQRegexListImpl::AfterSetSolidData() {
  DropCompiled();
  if (PayloadEmpty()) return ZAQ_OK;
  if (!EndOffsetValid()) return ZAQ_ERROR_INVALID_DATA;
  uint32_t result = ZAQ_OK;
  EngineString text{StdAllocator<char>(allocator())};
  const uint32_t walked = ForEachRecord([&](const Record& r) {
    const char* stored = reinterpret_cast<const char*>(Data() + r.text);
    if (r.text_length == 0 || std::memchr(stored, 0, r.text_length) != nullptr) {
      result = ZAQ_ERROR_INVALID_DATA;
      return false;
    }
    text.assign(stored, r.text_length);
    pcre* code = nullptr;
    pcre_extra* extra = nullptr;
    if (CompileExpression(text.c_str(), &code, &extra) != 0) {
      result = ZAQ_ERROR_INVALID_DATA;
      return false;
    }
    try {
      compiled_.push_back(
          {code, extra, r.text, r.text_length, r.weight, r.compiled_size, r.study_size});
    } catch (...) {
      FreeExpression(code, extra);
      result = ZAQ_ERROR_NO_MEMORY;
      return false;
    }
    return true;
  });
  if (result == 0) result = walked;
  if (result != 0) DropCompiled();
  return result;
}

uint32_t ZAQRegexListImpl::Match(const char* text, uint64_t length, uint8_t* found,
                                 uint16_t threshold, UniqueStringsBuffer* collector,
                                 uint8_t record_text) {
  if (text == nullptr || found == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *found = 0;
  if (PayloadEmpty()) return ZAQ_OK;
  if (!EndOffsetValid()) return ZAQ_ERROR_INVALID_DATA;
  if (length > INT_MAX) return ZAQ_ERROR_INVALID_ARGUMENT;
  uint16_t sum = 0;
  int options = 0;
  EngineString hit{StdAllocator<char>(allocator())};
  for (size_t i = 0; i < compiled_.size(); ++i) {
    const Compiled& c = compiled_[i];
    pcre_extra extra{};
    if (c.extra != nullptr) extra = *c.extra;
    extra.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra.match_limit_recursion = kRegexRecursionLimit;
    const int rc =
        pcre_exec(c.code, &extra, text, static_cast<int>(length), 0, options, nullptr, 0);
    if (rc == PCRE_ERROR_BADUTF8 || rc == PCRE_ERROR_BADUTF8_OFFSET) return ZAQ_OK;
    // Checked once; the other expressions run over the same bytes.
    options = PCRE_NO_UTF8_CHECK;
    if (rc < 0) continue;
    ZAQLogFlood(
        u"ZAQRegexListImpl: matched regexp, num = %u, weight = %u, size = %u, "
        u"study_size = %u",
        static_cast<uint32_t>(i), static_cast<uint32_t>(c.weight), c.compiled_size, c.study_size);
    if (collector != nullptr) {
      if (record_text != 0) {
        hit.assign(text, length);
        *found = 1;
      } else {
        hit.assign(reinterpret_cast<const char*>(Data() + c.text), c.text_length);
      }
      if (collector->Add(hit.c_str(), c.weight) < 0) return ZAQ_ERROR_NO_MEMORY;
    }
    sum = static_cast<uint16_t>(sum + c.weight);
    if (threshold != 0 && sum >= threshold) {
      *found = 1;
      break;
    }
  }
  return ZAQ_OK;
}

uint32_t ZAQPhraseListImpl::BeforeGetSolidData() {
  // A frozen list exports its bytes as they are.
  if (frozen()) return ZAQ_OK;
  return MakeEndSlot();
}

uint32_t ZAQPhraseListImpl::Add(const char* phrase, uint32_t weight) {
  const uint16_t low = static_cast<uint16_t>(weight);
  if (phrase == nullptr || low == 0) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (*phrase == '\0') {
    ZAQLogError(u"PhraseList Add method is ignoring empty phrase");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  EngineString expression = PhraseToRegex(phrase, allocator());
  return ZAQRegexListImpl::Add(expression.c_str(), low);
}

ZAQEMailListImpl::ZAQEMailListImpl(const ZAQAllocator* allocator)
    : ZAQRegexListImpl(allocator), pending_(StdAllocator<char>(allocator)), taken_(allocator) {}

ZAQEMailListImpl::~ZAQEMailListImpl() { DropTree(); }

void ZAQEMailListImpl::DropTree() {
  pat_tree_destroy(tree_);
  tree_ = nullptr;
}

uint32_t ZAQEMailListImpl::Flush() {
  pending_ += ")$";
  const uint32_t code = ZAQRegexListImpl::Add(pending_.c_str(), kAlternationWeight);
  pending_.clear();
  has_pending_.store(false, std::memory_order_release);
  return code;
}

uint32_t ZAQEMailListImpl::FlushPending() {
  if (!has_pending_.load(std::memory_order_acquire)) return ZAQ_OK;
  std::lock_guard<std::mutex> lock(flush_lock_);
  if (pending_.empty() || frozen()) return ZAQ_OK;
  return Flush();
}

uint32_t ZAQEMailListImpl::Add(const char* pattern) {
  if (frozen()) return ZAQ_ERROR_WRITE;
  if (pattern == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (*pattern == '\0') {
    ZAQLogError(u"EMailList Add method is ignoring empty pattern");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  ZAQLogDebug(u"Adding new pattern for email lists: %hs", pattern);
  if (std::strpbrk(pattern, "*?") == nullptr) {
    if (tree_ == nullptr) {
      tree_ = pat_tree_create(allocator());
      if (tree_ == nullptr) return ZAQ_ERROR_NO_MEMORY;
    }
    EngineString lowered(pattern, StdAllocator<char>(allocator()));
    LowerCaseCp1251(lowered.data());
    if (pat_tree_lookup(tree_, lowered.c_str()) != 0) return ZAQ_OK;
    return pat_tree_append(tree_, lowered.c_str()) != 0 ? ZAQ_OK : ZAQ_ERROR_NO_MEMORY;
  }
  EngineString converted = WildcardToRegex(pattern, true, true, allocator());
  if (taken_.Find(pattern, nullptr, nullptr)) return ZAQ_OK;
  if (taken_.Add(pattern, 0) < 0) return ZAQ_ERROR_NO_MEMORY;
  pending_ += pending_.empty() ? "^(" : "|";
  pending_ += converted;
  has_pending_.store(true, std::memory_order_release);
  if (pending_.size() >= limit_) return Flush();
  return ZAQ_OK;
}

uint32_t ZAQEMailListImpl::Match(const char* address, uint8_t* found,
                                 UniqueStringsBuffer* collector) {
  if (address == nullptr || found == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *found = 0;
  if (*address == '\0') return ZAQ_OK;
  if (tree_ != nullptr) {
    EngineString lowered(address, StdAllocator<char>(allocator()));
    LowerCaseCp1251(lowered.data());
    const char* at = std::strchr(lowered.c_str(), '@');
    if (at != nullptr && pat_tree_lookup(tree_, at) != 0) {
      *found = 1;
      if (collector != nullptr && collector->Add(at, 0) < 0) return ZAQ_ERROR_NO_MEMORY;
      ZAQLogDebug(u"ZAQEMailListImpl::Match: domain from email (%hs) contain in list", address);
      return ZAQ_OK;
    }
    if (pat_tree_lookup(tree_, lowered.c_str()) != 0) {
      *found = 1;
      if (collector != nullptr && collector->Add(lowered.c_str(), 0) < 0) {
        return ZAQ_ERROR_NO_MEMORY;
      }
      ZAQLogDebug(u"ZAQEMailListImpl::Match: email (%hs) contain in list", address);
      return ZAQ_OK;
    }
  }
  if (uint32_t code = FlushPending(); code != 0) return code;
  const bool collect = collector != nullptr;
  return ZAQRegexListImpl::Match(address, std::strlen(address), found,
                                 collect ? 0 : kAlternationWeight, collector, collect ? 1 : 0);
}

uint32_t ZAQEMailListImpl::BeforeGetSolidData() {
  if (frozen()) return ZAQ_OK;
  ZAQLogDebug(u"Email list data serialization started");
  if (uint32_t code = FlushPending(); code != 0) return code;
  if (uint32_t code = MakeEndSlot(); code != 0) return code;
  const uint64_t tree_size = tree_ != nullptr ? pat_tree_data_size(tree_) : 0;
  uint32_t at = 0;
  if (uint32_t code = Reserve(tree_size + 4, &at); code != 0) return code;
  WriteU32(at, static_cast<uint32_t>(tree_size));
  if (tree_size != 0 && pat_tree_save(tree_, Data() + at + 4, tree_size) != 0) {
    ZAQLogError(u"%hs: can't save pat tree: error code:%d", "ZAQEMailListImpl::BeforeGetSolidData",
                -1);
    return ZAQ_ERROR_NO_MEMORY;
  }
  return ZAQ_OK;
}

uint32_t ZAQEMailListImpl::AfterSetSolidData() {
  DropTree();
  if (PayloadEmpty()) return ZAQ_OK;
  if (uint32_t code = ZAQRegexListImpl::AfterSetSolidData(); code != 0) return code;
  const uint64_t end = EndOffset();
  bool ok = InBounds(end, 4);
  const uint64_t tree_size = ok ? ReadU32(end) : 0;
  ok = ok && InBounds(end + 4, tree_size);
  if (ok && tree_size == 0) {
    ok = end + 4 == TotalSize();
  } else if (ok) {
    tree_ = pat_tree_create_ro(allocator(), Data() + end + 4, tree_size);
    ok = tree_ != nullptr;
  }
  if (!ok) {
    DropCompiled();
    return ZAQ_ERROR_INVALID_DATA;
  }
  return ZAQ_OK;
}

}  // namespace lists
