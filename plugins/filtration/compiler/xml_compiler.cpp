#include "plugins/filtration/compiler/xml_compiler.h"

#include <expat.h>
#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/codec/base64.h"
#include "foundation/charset/cp_tables.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/fs.h"
#include "foundation/platform/utf.h"
#include "plugins/filtration/document/document_intake.h"
#include "plugins/filtration/library/language.h"
#include "zaq/txmorph.h"

namespace {

using namespace filtration;

// Element ids; 0 is the document level and 1 the skip mark on the stack.
enum Element : int {
  kDocument = 0,
  kSkip = 1,
  kCFDoc = 2,
  kCategory = 3,
  kTerms = 4,
  kSamples = 5,
  kTerm = 6,
  kSample = 7,
  kSubject = 8,
  kBody = 9,
  kTermsText = 10,
  kSampleFile = 11,
  kUrls = 12,
  kUrl = 13,
  kIgnored = 14,  // a known element inside text-only content, skipped with what it holds
};

constexpr const char* kElementNames[] = {nullptr,  nullptr,     "CFDoc",      "Category", "Terms",
                                         "Samples", "Term",     "Sample",     "Subject",  "Body",
                                         "TermsText", "SampleFile", "Urls",   "Url"};

// Attribute names per element.
const std::vector<std::vector<const char*>>& AttributeLists() {
  static const std::vector<std::vector<const char*>> lists = {
      {},
      {},
      {"version", "title", "exported", "xmlns"},
      {"ID", "hidden", "title", "rellimit", "difflimit", "ref", "swallow"},
      {"lang", "strict", "suppl", "morph", "caps", "weight", "where", "ref"},
      {"ref", "encoding", "type", "compressed", "lang", "lang_secondary", "transfer_encoding"},
      {"text", "lang", "strict", "suppl", "morph", "caps", "weight", "where", "ref", "active"},
      {"ref", "compressed", "lang", "lang_secondary", "transfer_encoding", "id"},
      {"ref", "transfer_encoding"},
      {"ref", "transfer_encoding"},
      {"text", "lang", "strict", "suppl", "morph", "caps", "weight", "where", "encoding"},
      {"ref", "encoding", "type", "fname", "fmask", "compressed", "lang", "lang_secondary",
       "transfer_encoding", "id"},
      {"ref"},
      {"address", "description", "active", "ref"},
  };
  return lists;
}

constexpr uint32_t kFeedSize = 40960;
constexpr size_t kMaxPath = 1024;
constexpr size_t kStackStep = 1024;
constexpr size_t kTermLineSize = 4095;
constexpr size_t kMessageTextSize = 512;

// The default term attributes of a category the compiler creates.
constexpr cf_term_attributes kDefaultTermBlock{0, 0x0F30, kLcidRussian, 0, 10};

struct PendingReference {
  int element;
  int parent;
  cf_category* category;
  std::u16string path;
  std::vector<std::u16string> chain;  // the files that led here, the referring one last
};

struct Attributes {
  const XML_Char** list;
  const char* Get(const char* name) const {
    for (const XML_Char** a = list; a != nullptr && *a != nullptr; a += 2) {
      if (std::strcmp(a[0], name) == 0) return a[1];
    }
    return nullptr;
  }
};

struct State {
  const cf_compile_target* db = nullptr;
  XML_Parser parser = nullptr;
  cf_category* current = nullptr;
  bool utf8 = false;
  bool keep_texts = false;
  int expected_root = 0;
  bool reference_pending = false;
  int32_t document_charset = 0;
  uint32_t saved_lp_flags = 0;
  bool exported = false;
  std::vector<int> stack;
  cf_compile_error* record = nullptr;
  bool error = false;
  std::vector<PendingReference> pending;
  std::string subject;
  std::string body;
  cf_sample_attrs sample{};
  cf_signature_hits* hits = nullptr;
  std::u16string base;                // folder of the file being parsed; empty for a text
  bool has_folder = false;            // false for a text in memory
  std::u16string file;                // the file being parsed, for messages
  std::vector<std::u16string> chain;  // the file being parsed and those that led to it
  uint64_t document_offset = 0;       // bytes of the document fed before this parser's
  int last_percent = -1;
  txmorph_interface* txmorph = nullptr;
};

// --- Records ----------------------------------------------------------------------------------

void CopyName(cf_compile_message* m, const std::u16string& name) {
  const size_t n = std::min<size_t>(name.size(), 511);
  std::memcpy(m->file_name, name.data(), n * sizeof(char16_t));
  m->file_name[n] = 0;
}

void CopyText(char* out, const char* text, size_t length) {
  const size_t n = std::min<size_t>(length, kMessageTextSize - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

uint32_t Line(const State& s) {
  return s.parser != nullptr ? static_cast<uint32_t>(XML_GetCurrentLineNumber(s.parser)) : 0;
}
uint32_t Column(const State& s) {
  return s.parser != nullptr ? static_cast<uint32_t>(XML_GetCurrentColumnNumber(s.parser)) : 0;
}

// Writes an error into a record that has none yet, and marks the source failed.
void SetError(State& s, uint32_t code, uint32_t kind, int32_t detail, bool position,
              bool name) {
  s.error = true;
  if (s.record == nullptr || s.record->message.code != 0) return;
  cf_compile_message& m = s.record->message;
  m.code = code;
  m.kind = kind;
  m.detail = detail;
  if (position) {
    m.line = Line(s);
    m.column = Column(s);
  }
  if (name) CopyName(&m, s.file);
}

void CompileError(State& s, int32_t sub) {
  SetError(s, kBuildInvalidData, kKindXmlCompiler, sub, true, true);
}

// Hands a warning to the message callback; true when the callback made it an error.
bool Warn(State& s, int32_t sub, const char* text = nullptr, size_t length = 0) {
  if (s.record == nullptr || s.record->on_message == nullptr) return false;
  cf_compile_message m{};
  m.code = kBuildInvalidData;
  m.kind = kKindXmlCompiler;
  m.detail = sub;
  m.line = Line(s);
  m.column = Column(s);
  CopyName(&m, s.file);
  if (text != nullptr) CopyText(m.text, text, length);
  if (s.record->on_message(s.record, &m) == 0) return false;
  if (s.record->message.code == 0) s.record->message = m;
  s.error = true;
  return true;
}

void Progress(State& s) {
  if (s.record == nullptr) return;
  if (s.parser != nullptr) {
    const XML_Index index = XML_GetCurrentByteIndex(s.parser);
    if (index >= 0) s.record->position = static_cast<uint64_t>(index);
  }
  const uint64_t size = s.record->size;
  const int percent =
      size == 0 ? 0 : static_cast<int>(std::min<uint64_t>(s.record->position, size) * 100 / size);
  if (percent != s.last_percent) {
    s.last_percent = percent;
    if (s.record->on_progress != nullptr) s.record->on_progress(s.record, percent);
  }
}

void ReportProgress(State& s, int percent) {
  s.last_percent = percent;
  if (s.record != nullptr && s.record->on_progress != nullptr) {
    s.record->on_progress(s.record, percent);
  }
}

void FileStart(State& s, const char16_t* path) {
  if (s.record != nullptr && s.record->on_file_start != nullptr) {
    s.record->on_file_start(s.record, path);
  }
}

// --- Compile records of the categories --------------------------------------------------------

uint64_t CreateRecord(cf_category* category, void*) {
  void* r = ZAQCalloc(category->allocator, sizeof(cf_category_compile_record));
  return reinterpret_cast<uintptr_t>(r);
}

void DestroyRecord(cf_category* category, uint64_t word, void*) {
  ZAQFree(category->allocator, reinterpret_cast<void*>(static_cast<uintptr_t>(word)));
}

// The category's record, made now for a category from before the hooks; null on no memory.
cf_category_compile_record* RecordOf(cf_category* category) {
  if (category == nullptr) return nullptr;
  if (category->user_word == 0) category->user_word = CreateRecord(category, nullptr);
  return reinterpret_cast<cf_category_compile_record*>(
      static_cast<uintptr_t>(category->user_word));
}

void ClearMarks(cf_catalogue* catalogue) {
  if (catalogue == nullptr) return;
  for (uint64_t i = 0; i < catalogue->count; ++i) {
    cf_category* c = catalogue->items[i];
    if (c == nullptr || c->user_word == 0) continue;
    cf_category_compile_record* r = RecordOf(c);
    r->terms_mark = 0;
    r->id_mark = 0;
    r->content_mark = 0;
  }
}

void MarkContent(State& s) {
  if (cf_category_compile_record* r = RecordOf(s.current)) r->content_mark = 1;
}

// --- Text conversion --------------------------------------------------------------------------

bool Convert(State& s, int32_t from, int32_t to, const char* text, size_t length,
             std::string* out) {
  out->clear();
  if (length == 0) return true;
  if (from == to) {
    out->assign(text, length);
    return true;
  }
  if (s.txmorph == nullptr) return false;
  txmorph_convert_request r;
  s.txmorph->init_request(&r);
  r.flags = TXM_NO_TERMINATOR;
  r.src = text;
  r.src_len = length;
  r.src_charset_id = from;
  r.dst_charset_id = to;
  r.allocator = s.db->allocator;
  uint64_t written = 0;
  r.written_out = &written;
  s.txmorph->convert(&r);
  const bool ok = r.error == TXM_OK && r.dst != nullptr;
  if (ok) out->assign(r.dst, static_cast<size_t>(written));
  if (r.dst != nullptr) ZAQFree(s.db->allocator, r.dst);
  s.txmorph->free_request(&r);
  return ok;
}

bool HasNonLatinLetter(State& s, const std::string& text) {
  return s.txmorph != nullptr && !text.empty() &&
         s.txmorph->has_non_latin_letter(text.data(), text.size()) != 0;
}

bool CyrillicSingleByte(int32_t id) {
  return id == TXM_CHARSET_WINDOWS_1251 || id == TXM_CHARSET_X_MAC_CYRILLIC ||
         id == TXM_CHARSET_IBM866 || id == TXM_CHARSET_KOI8_R || id == TXM_CHARSET_ISO_8859_5;
}

bool EnglishOrRussian(uint16_t lcid) { return lcid == kLcidEnglish || lcid == kLcidRussian; }

// Titles and sample texts.
bool ConvertTitle(State& s, const std::string& text, std::string* out) {
  if (s.utf8) {
    *out = text;
    return true;
  }
  return Convert(s, TXM_CHARSET_UTF_8, TXM_CHARSET_WINDOWS_1251, text.data(), text.size(), out);
}

enum class Converted { kOk, kDropped, kFailed };

// A term's text from the document; kDropped for a term the rules leave out.
Converted ConvertTerm(State& s, const std::string& text, uint16_t lcid, std::string* out) {
  if (s.utf8) {
    *out = text;
    return Converted::kOk;
  }
  if (s.document_charset == TXM_CHARSET_UTF_8 && !EnglishOrRussian(lcid) &&
      HasNonLatinLetter(s, text)) {
    return Converted::kDropped;
  }
  const int32_t to = EnglishOrRussian(lcid) || CyrillicSingleByte(s.document_charset)
                         ? TXM_CHARSET_WINDOWS_1251
                         : TXM_CHARSET_WINDOWS_1252;
  if (!Convert(s, TXM_CHARSET_UTF_8, to, text.data(), text.size(), out)) return Converted::kFailed;
  return !text.empty() && out->empty() ? Converted::kFailed : Converted::kOk;
}

// A line of a terms file in the charset `from`.
Converted ConvertTermLine(State& s, int32_t from, const std::string& line, uint16_t lcid,
                          std::string* out) {
  int32_t to = TXM_CHARSET_UTF_8;
  if (!s.utf8) {
    if (from == TXM_CHARSET_UTF_8 && !EnglishOrRussian(lcid) && HasNonLatinLetter(s, line)) {
      return Converted::kDropped;
    }
    to = EnglishOrRussian(lcid) || CyrillicSingleByte(s.document_charset)
             ? TXM_CHARSET_WINDOWS_1251
             : TXM_CHARSET_WINDOWS_1252;
  }
  if (!Convert(s, from, to, line.data(), line.size(), out) || out->empty()) {
    return Converted::kFailed;
  }
  return Converted::kOk;
}

// --- Attribute values -------------------------------------------------------------------------

bool ReadUnsigned(const char* value, unsigned long max, uint32_t* out) {
  if (value == nullptr || *value < '0' || *value > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(value, &end, 10);
  if (errno != 0 || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// C "%i": decimal, 0x hexadecimal or 0 octal, with an optional sign.
bool ReadInteger(const char* value, long* out) {
  if (value == nullptr) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(value, &end, 0);
  if (end == value || errno != 0) return false;
  *out = v;
  return true;
}

// Reads the term attributes given into the block; 0 or a sub-code.
int32_t ReadTermAttributes(const Attributes& a, cf_term_attributes* block) {
  if (const char* v = a.Get("lang")) {
    const uint32_t lcid = LanguageToLcid(v);
    if (lcid == 0) return kCompileInvalidValue;
    block->lcid = static_cast<uint16_t>(lcid);
    block->mask |= 0x01;
  }
  if (const char* v = a.Get("strict")) {
    if (std::strcmp(v, "true") == 0) {
      block->flags |= kCfTermStrict;
    } else if (std::strcmp(v, "false") == 0) {
      block->flags &= static_cast<uint16_t>(~kCfTermStrict);
    } else {
      return kCompileInvalidValue;
    }
    block->mask |= 0x02;
  }
  if ((block->flags & kCfTermStrict) == 0) {
    if (const char* v = a.Get("suppl")) {
      if (std::strcmp(v, "true") == 0) {
        block->flags |= kCfTermSupplementary;
      } else if (std::strcmp(v, "false") == 0) {
        block->flags &= static_cast<uint16_t>(~kCfTermSupplementary);
      } else {
        return kCompileInvalidValue;
      }
      block->mask |= 0x04;
    }
  }
  if (const char* v = a.Get("morph")) {
    uint16_t morph;
    if (std::strcmp(v, "none") == 0) {
      morph = 0;
    } else if (std::strcmp(v, "fuzzy") == 0) {
      morph = 0x10;
    } else if (std::strcmp(v, "dict") == 0) {
      morph = 0x20;
    } else if (std::strcmp(v, "any") == 0) {
      morph = 0x30;
    } else {
      return kCompileInvalidValue;
    }
    block->flags = static_cast<uint16_t>((block->flags & ~kCfTermMorphMask) | morph);
    block->mask |= 0x08;
  }
  if (const char* v = a.Get("weight")) {
    long w = 0;
    if (!ReadInteger(v, &w) || w < 1 || w > 255) return kCompileInvalidValue;
    block->weight = static_cast<uint8_t>(w);
    block->mask |= 0x40;
  }
  if (const char* v = a.Get("where")) {
    if (std::strcmp(v, "all") == 0 || std::strcmp(v, "subject,body") == 0 ||
        std::strcmp(v, "body,subject") == 0) {
      block->flags |= kCfTermWhereEverywhere;
    } else {
      uint16_t where;
      if (std::strcmp(v, "url") == 0) {
        where = kCfTermWhereUrl;
      } else if (std::strcmp(v, "subject") == 0) {
        where = kCfTermWhereSubject;
      } else if (std::strcmp(v, "body") == 0) {
        where = kCfTermWhereBody;
      } else {
        return kCompileInvalidValue;
      }
      block->flags = static_cast<uint16_t>((block->flags & ~kCfTermWhereEverywhere) | where);
    }
    block->mask |= 0x10;
  }
  if (const char* v = a.Get("caps")) {
    static const char* const kCaps[] = {"any", "native", "first", "word", "all", "no"};
    int caps = -1;
    for (int i = 0; i < 6; ++i) {
      if (std::strcmp(v, kCaps[i]) == 0) caps = i;
    }
    if (caps < 0) return kCompileInvalidValue;
    block->flags = static_cast<uint16_t>((block->flags & ~kCfTermCapsMask) | caps);
    block->mask |= 0x20;
  }
  return 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the sample attributes given; which ones depends on the element. 0 or a sub-code.
int32_t ReadSampleAttributes(State& s, const Attributes& a, cf_sample_attrs* out, bool with_type,
                             bool with_encoding, bool with_id) {
  if (with_type) {
    if (const char* v = a.Get("type")) {
      if (std::strcmp(v, "text/plain") == 0) {
        out->type = 5;
      } else if (std::strcmp(v, "text/xml") == 0) {
        out->type = 3;
      } else if (std::strcmp(v, "text/x-outlook-plain") == 0) {
        out->type = 0;
      } else {
        return kCompileInvalidValue;
      }
    }
  }
  if (with_encoding) {
    if (const char* v = a.Get("encoding")) {
      if (s.txmorph == nullptr || s.txmorph->charset_id(v) == 0 ||
          std::strlen(v) >= sizeof out->encoding) {
        return kCompileInvalidValue;
      }
      std::strcpy(out->encoding, v);
    }
  }
  if (const char* v = a.Get("transfer_encoding")) out->base64 = std::strcmp(v, "base64") == 0;
  if (const char* v = a.Get("compressed")) out->compressed = std::strcmp(v, "yes") == 0;
  if (const char* v = a.Get("lang")) {
    const uint32_t lcid = LanguageToLcid(v);
    if (lcid == 0) return kCompileInvalidValue;
    out->language = static_cast<int32_t>(lcid);
  }
  if (const char* v = a.Get("lang_secondary")) {
    const uint32_t lcid = LanguageToLcid(v);
    if (lcid == 0) return kCompileInvalidValue;
    out->secondary_language = static_cast<int32_t>(lcid);
  }
  if (with_id) {
    if (const char* v = a.Get("id")) {
      if (std::strlen(v) != 32) return kCompileInvalidValue;
      for (int i = 0; i < 16; ++i) {
        const int hi = HexDigit(v[2 * i]);
        const int lo = HexDigit(v[2 * i + 1]);
        if (hi < 0 || lo < 0) return kCompileInvalidValue;
        out->id[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
    }
  }
  return 0;
}

// --- References and paths ---------------------------------------------------------------------

// Drops "." components and doubled separators, and turns '\' into '/'.
std::u16string NormalisePath(const std::u16string& path) {
  std::u16string out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && path[j] != u'/' && path[j] != u'\\') ++j;
    const std::u16string part = path.substr(i, j - i);
    if (i == 0 && part.empty() && j < path.size()) {
      // assign(count, char): GCC 12 warns -Wrestrict (a false positive) on a literal here.
      out.assign(1, u'/');
    } else if (!part.empty() && part != u".") {
      if (!out.empty() && out.back() != u'/') out += u'/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

// A reference of a source: relative, without "..", inside a file's folder. False when refused.
bool ResolveReference(const State& s, const char* value, std::u16string* out) {
  if (!s.has_folder || value == nullptr || *value == '\0') return false;
  const std::u16string v = ZAQToUtf16(value);
  if (v[0] == u'/' || v[0] == u'\\') return false;
  if (v.size() >= 2 && v[1] == u':' &&
      ((v[0] >= u'a' && v[0] <= u'z') || (v[0] >= u'A' && v[0] <= u'Z'))) {
    return false;
  }
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = i;
    while (j < v.size() && v[j] != u'/' && v[j] != u'\\') ++j;
    if (j - i == 2 && v[i] == u'.' && v[i + 1] == u'.') return false;
    i = j + 1;
  }
  *out = NormalisePath(s.base.empty() ? v : s.base + u"/" + v);
  return !out->empty();
}

std::u16string FolderOf(const std::u16string& path) {
  std::u16string p = path;
  std::replace(p.begin(), p.end(), u'\\', u'/');
  const size_t cut = p.rfind(u'/');
  return cut == std::u16string::npos ? std::u16string() : p.substr(0, cut);
}

bool InChain(const State& s, const std::u16string& path) {
  return std::find(s.chain.begin(), s.chain.end(), path) != s.chain.end();
}

// Starts the reference of an element: false (and the error set) when it is refused.
bool StartReference(State& s, int element, int parent, const char* value) {
  std::u16string path;
  if (!ResolveReference(s, value, &path) || InChain(s, path)) {
    CompileError(s, kCompileInvalidReference);
    return false;
  }
  s.reference_pending = true;
  s.pending.push_back({element, parent, s.current, path, s.chain});
  return true;
}

// Windows' name matching of a listing: '*' and '?', case ignored.
bool MatchMask(const char16_t* mask, const char16_t* name) {
  return fnmatch(ZAQToUtf8(mask).c_str(), ZAQToUtf8(name).c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

// --- Files ------------------------------------------------------------------------------------

// The whole file, or false with errno.
bool ReadWholeFile(const std::u16string& path, std::string* out) {
  const int fd = zaq::os::OpenFile(path.c_str(), zaq::os::Access::kRead,
                                   zaq::os::Creation::kOpenExisting);
  if (fd < 0) return false;
  out->clear();
  char buffer[65536];
  for (;;) {
    const int64_t n = zaq::os::ReadSome(fd, buffer, sizeof buffer);
    if (n < 0) {
      const int e = errno;
      zaq::os::CloseFile(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  zaq::os::CloseFile(fd);
  return true;
}

// --- Adding -----------------------------------------------------------------------------------

void AddTermText(State& s, const cf_term_attributes& block, const std::string& text) {
  const int r = wuq_terms_base_add(s.db->terms, &block, text.c_str());
  if (r == 0) return;
  const std::string name = ZAQToUtf8(s.file);
  if (r < 0) {
    ZAQLogError(u"add term error: %hs, ln: %d col: %d in %hs", cf_terms_result_text(r),
                static_cast<int>(Line(s)), static_cast<int>(Column(s)), name.c_str());
    return;
  }
  ZAQLogFlood(u"add term warning: %hs, ln: %d col: %d in %hs", cf_terms_result_text(r),
              static_cast<int>(Line(s)), static_cast<int>(Column(s)), name.c_str());
  int32_t sub = kCompileOtherTermWarning;
  switch (r) {
    case 1: sub = kCompileEmptyTerm; break;
    case 2: sub = kCompileInvalidTermText; break;
    case 3:
    case 4: sub = kCompileDuplicatedTerms; break;
    case 5: sub = kCompileConflictingTerm; break;
    default: break;
  }
  if (s.record == nullptr || s.record->on_message == nullptr) return;
  cf_compile_message m{};
  m.code = kBuildInvalidData;
  m.kind = kKindXmlCompiler;
  m.detail = sub;
  m.line = Line(s);
  m.column = Column(s);
  CopyName(&m, s.file);
  CopyText(m.text, text.data(), text.size());
  if (s.record->on_message(s.record, &m) != 0) {
    if (s.record->message.code == 0) s.record->message = m;
    ZAQLogError(u"add term error: %hs, ln: %d col: %d in %hs", cf_terms_result_text(r),
                static_cast<int>(Line(s)), static_cast<int>(Column(s)), name.c_str());
  }
}

struct ProcessorFlags {
  cf_lingproc* processor;
  uint32_t saved;
  ~ProcessorFlags() { lp_set_flags(processor, saved); }
};

// True when the sample was added; *number is its index in the signature database.
bool AddSample(State& s, const std::string& subject, const std::string& body,
               const cf_sample_attrs& attrs, uint64_t* number) {
  const cf_compile_target* db = s.db;
  if (db->linguistic == nullptr || db->signatures == nullptr) return false;
  cf_document_store store(db->allocator, db->document_size_limit);
  const cf_document subject_doc{subject.data(), subject.size(), nullptr, 0};
  const cf_document body_doc{body.data(), body.size(), nullptr, 0};
  if (cf_document_intake(&store, &subject_doc, &body_doc, true) != 0) return false;
  lp_result words(db->allocator);
  {
    ProcessorFlags flags{db->linguistic, lp_flags(db->linguistic)};
    if (attrs.language != 0) {
      lp_set_flags(db->linguistic, kLpDocumentLanguages);
      store.document.primary_lcid = static_cast<uint32_t>(attrs.language);
      store.document.secondary_lcid =
          attrs.secondary_language != 0 ? static_cast<uint32_t>(attrs.secondary_language)
          : attrs.language == static_cast<int32_t>(kLcidRussian) ? kLcidEnglish
                                                                 : 0;
    } else {
      uint32_t f = flags.saved | kLpDetectLanguages;
      if (attrs.compressed) f &= ~0x3000u;
      lp_set_flags(db->linguistic, f);
    }
    if (lp_process(db->linguistic, &store.document, &words) != 0) return false;
  }
  cf_fingerprint* print =
      sigdb_fingerprint(db->signatures, &words, attrs.compressed ? kFingerprintSerialised : 0);
  if (print == nullptr) return false;
  bool added = false;
  bool duplicate = false;
  if ((db->flags & kDbFlagCheckDuplicates) != 0) {
    s.hits = sigdb_lookup(db->signatures, print, s.hits);
    if (s.hits == nullptr) {
      sigdb_free_fingerprint(db->signatures, print);
      return false;
    }
    for (uint64_t i = 0; i < s.hits->count; ++i) {
      if (s.hits->items[i].similarity > db->duplicate_threshold) duplicate = true;
    }
  }
  if (!duplicate) {
    const uint64_t category = s.current != nullptr ? cf_category_id(s.current) : 0;
    added = sigdb_add_sample(db->signatures, print, category, attrs.id, number) == 0;
  }
  sigdb_free_fingerprint(db->signatures, print);
  return added;
}

void StoreSampleText(State& s, bool added, uint64_t number, const std::string& body) {
  if (!added || !s.keep_texts || s.db->samples == nullptr) return;
  samples_db_add(s.db->samples, static_cast<uint16_t>(number), body.data(), body.size());
}

// RFC 4648 alphabet; other characters are skipped, '=' ends the text.
// The element text may be folded over lines: only the alphabet and "=" are read.
void DecodeBase64(std::string* text) {
  std::string kept;
  kept.reserve(text->size());
  for (char c : *text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '/' || c == '=') {
      kept.push_back(c);
    }
  }
  std::string out(Base64DecodedSizeBound(kept.size()), '\0');
  out.resize(Base64Decode(kept.data(), kept.size(), reinterpret_cast<unsigned char*>(out.data())));
  *text = std::move(out);
}

void SkipLeadingSpace(std::string* text) {
  size_t i = 0;
  while (i < text->size() && (static_cast<unsigned char>((*text)[i]) <= ' ')) ++i;
  text->erase(0, i);
}

void EndSample(State& s) {
  if (s.subject.empty() && s.body.empty()) return;
  std::string subject;
  std::string body;
  subject.swap(s.subject);
  body.swap(s.body);
  SkipLeadingSpace(&subject);
  SkipLeadingSpace(&body);
  if (s.sample.base64 || s.sample.subject_base64) DecodeBase64(&subject);
  if (s.sample.base64 || s.sample.body_base64) DecodeBase64(&body);
  if (!s.utf8 && s.document_charset == TXM_CHARSET_UTF_8 &&
      (HasNonLatinLetter(s, subject) || HasNonLatinLetter(s, body))) {
    return;
  }
  std::string subject_text;
  std::string body_text;
  if (!ConvertTitle(s, subject, &subject_text)) subject_text.clear();
  if (body.empty() || !ConvertTitle(s, body, &body_text) || body_text.empty()) return;
  uint64_t number = 0;
  const bool added = AddSample(s, subject_text, body_text, s.sample, &number);
  StoreSampleText(s, added, number, body_text);
}

// --- Elements ---------------------------------------------------------------------------------

int ElementOf(const char* name) {
  const size_t n = sizeof kCompileNamespace - 1;
  if (std::strncmp(name, kCompileNamespace, n) != 0 || name[n] != '$') return -1;
  const char* local = name + n + 1;
  for (int i = kCFDoc; i <= kUrl; ++i) {
    if (std::strcmp(local, kElementNames[i]) == 0) return i;
  }
  return -1;
}

bool CheckAttributeNames(State& s, int element, const Attributes& a) {
  const std::vector<const char*>& allowed = AttributeLists()[static_cast<size_t>(element)];
  for (const XML_Char** p = a.list; p != nullptr && *p != nullptr; p += 2) {
    bool known = false;
    for (const char* name : allowed) {
      if (std::strcmp(name, p[0]) == 0) known = true;
    }
    if (!known) {
      ZAQLogError(u"Unknown XML attr: %hs", p[0]);
      CompileError(s, kCompileInvalidAttribute);
      return false;
    }
  }
  return true;
}

bool AllowedUnder(int element, int parent) {
  switch (element) {
    case kCFDoc: return parent == kDocument;
    case kCategory: return parent == kCFDoc || parent == kCategory;
    case kTerms:
    case kSamples:
    case kUrls: return parent == kCategory;
    case kTerm:
    case kTermsText: return parent == kTerms;
    case kSample:
    case kSampleFile: return parent == kSamples;
    case kSubject:
    case kBody: return parent == kSample;
    case kUrl: return parent == kUrls;
    default: return false;
  }
}

// Each handler: true when the element is to be pushed, false after an error or a reference.
bool StartCFDoc(State& s, const Attributes& a) {
  const char* exported = a.Get("exported");
  if (exported != nullptr && std::strcmp(exported, "yes") == 0 && !s.exported &&
      s.db->linguistic != nullptr) {
    s.saved_lp_flags = lp_flags(s.db->linguistic);
    lp_set_flags(s.db->linguistic, s.saved_lp_flags & ~0x3000u);
    s.exported = true;
  }
  return true;
}

bool StartCategory(State& s, int parent, const Attributes& a) {
  if (parent == kCategory) MarkContent(s);
  const char* id = a.Get("ID");
  const char* title = a.Get("title");
  const char* hidden = a.Get("hidden");
  if (const char* ref = a.Get("ref")) {
    if (id != nullptr || title != nullptr || hidden != nullptr) {
      CompileError(s, kCompileInvalidReference);
      return false;
    }
    StartReference(s, kCategory, parent, ref);
    return false;
  }
  if (id == nullptr) {
    CompileError(s, kCompileMissingCategoryId);
    return false;
  }
  cf_category_attrs attrs;
  cf_category_default_attrs(&attrs);
  attrs.name = id;
  cf_category* found = nullptr;
  cf_category* added = nullptr;
  cf_category* under = parent == kCategory ? s.current : nullptr;
  if (under == nullptr) {
    if (cf_category* root = cf_catalogue_root(s.db->catalogue)) {
      found = cf_category_find_by_name(root, id);
    }
    if (found == nullptr) found = added = cf_catalogue_add_top(s.db->catalogue, &attrs);
  } else {
    if (cf_category* first = cf_category_first_child(under)) {
      found = cf_category_find_by_name(first, id);
    }
    if (found == nullptr) found = added = cf_category_add_child(under, &attrs);
  }
  cf_category_compile_record* record = RecordOf(found);
  if (found == nullptr || record == nullptr) {
    SetError(s, kBuildInternal, kKindXmlCompiler, 0, true, true);
    return false;
  }
  (void)added;
  if (under != nullptr && (under->flags & 0x1) != 0) found->flags |= 0x1;
  s.current = found;
  if (record->id_mark != 0) {
    CompileError(s, kCompileRepeatedCategory);
    return false;
  }
  record->id_mark = 1;
  if (title != nullptr && cf_category_text(found) == nullptr) {
    std::string text;
    if (ConvertTitle(s, title, &text) && !text.empty()) cf_category_set_text(found, text.c_str());
  }
  if (hidden != nullptr && (found->flags & 0x1) == 0) {
    found->flags |= 0x2;
    if (std::strcmp(hidden, "true") == 0) {
      found->flags |= 0x1;
    } else if (std::strcmp(hidden, "false") != 0) {
      CompileError(s, kCompileInvalidValue);
      return false;
    }
  }
  if (const char* v = a.Get("difflimit")) {
    uint32_t percent = 0;
    if (!ReadUnsigned(v, 100, &percent)) {
      CompileError(s, kCompileInvalidValue);
      return false;
    }
    found->flags |= 0x8;
    found->threshold_percent = percent;
  }
  if (const char* v = a.Get("rellimit")) {
    uint32_t limit = 0;
    if (!ReadUnsigned(v, 0xFFFFFFFFul, &limit)) {
      CompileError(s, kCompileInvalidValue);
      return false;
    }
    found->flags |= 0x4;
    found->limit = limit;
  }
  if (const char* v = a.Get("swallow")) {
    found->flags |= 0x20;
    if (std::strcmp(v, "true") == 0) {
      found->flags |= 0x10;
    } else if (std::strcmp(v, "false") == 0) {
      found->flags &= ~0x10u;
    } else {
      CompileError(s, kCompileInvalidValue);
      return false;
    }
  } else {
    found->flags |= 0x10;
  }
  return true;
}

bool StartTerms(State& s, int parent, const Attributes& a) {
  cf_category_compile_record* record = RecordOf(s.current);
  if (record == nullptr || record->terms_mark != 0) {
    CompileError(s, kCompileUnexpectedTag);
    return false;
  }
  if (const char* ref = a.Get("ref")) {
    StartReference(s, kTerms, parent, ref);
    return false;
  }
  record->terms_mark = 1;
  s.current->default_terms.category_id = cf_category_id(s.current);
  if (const int32_t r = ReadTermAttributes(a, &s.current->default_terms); r != 0) {
    CompileError(s, r);
    return false;
  }
  return true;
}

bool StartTerm(State& s, const Attributes& a) {
  MarkContent(s);
  cf_term_attributes block = s.current->default_terms;
  const char* active = a.Get("active");
  if (active != nullptr && std::strcmp(active, "no") != 0) return true;
  if (const int32_t r = ReadTermAttributes(a, &block); r != 0) {
    CompileError(s, r);
    return false;
  }
  const char* text = a.Get("text");
  if (text == nullptr) {
    CompileError(s, kCompileMissingText);
    return false;
  }
  std::string converted;
  switch (ConvertTerm(s, text, block.lcid, &converted)) {
    case Converted::kDropped: return true;
    case Converted::kFailed: CompileError(s, kCompileEncodingError); return false;
    case Converted::kOk: break;
  }
  AddTermText(s, block, converted);
  return !s.error;
}

bool StartTermsText(State& s, const Attributes& a) {
  MarkContent(s);
  cf_term_attributes block = s.current->default_terms;
  if (const int32_t r = ReadTermAttributes(a, &block); r != 0) {
    CompileError(s, r);
    return false;
  }
  const char* name = a.Get("text");
  if (name == nullptr) return true;
  const char* encoding = a.Get("encoding");
  const int32_t from =
      s.txmorph != nullptr ? s.txmorph->charset_id(encoding != nullptr ? encoding : "windows-1251")
                           : 0;
  if (from == 0) {
    CompileError(s, kCompileInvalidValue);
    return false;
  }
  std::u16string path;
  if (!ResolveReference(s, name, &path)) {
    CompileError(s, kCompileInvalidReference);
    return false;
  }
  std::string content;
  if (!ReadWholeFile(path, &content)) {
    const int e = errno;
    s.error = true;
    if (s.record != nullptr && s.record->message.code == 0) {
      SetError(s, kBuildCannotOpen, kKindSystem, e, true, false);
      CopyName(&s.record->message, path);
    }
    return false;
  }
  // Lines as the text mode reads them: CR LF as LF, at most 4094 bytes each.
  size_t at = 0;
  while (at < content.size()) {
    std::string line;
    while (at < content.size() && line.size() < kTermLineSize - 1) {
      char c = content[at++];
      if (c == '\r' && at < content.size() && content[at] == '\n') c = content[at++];
      line.push_back(c);
      if (c == '\n') break;
    }
    std::string converted;
    switch (ConvertTermLine(s, from, line, block.lcid, &converted)) {
      case Converted::kDropped: continue;
      case Converted::kFailed: CompileError(s, kCompileEncodingError); return false;
      case Converted::kOk: break;
    }
    AddTermText(s, block, converted);
    if (s.error) return false;
  }
  return true;
}

void SetSampleDefaults(cf_sample_attrs* d) {
  d->type = 3;
  std::memset(d->encoding, 0, sizeof d->encoding);
  std::strcpy(d->encoding, "windows-1251");
  d->base64 = d->subject_base64 = d->body_base64 = d->compressed = 0;
}

bool StartSamples(State& s, int parent, const Attributes& a) {
  if (const char* ref = a.Get("ref")) {
    StartReference(s, kSamples, parent, ref);
    return false;
  }
  cf_category_compile_record* record = RecordOf(s.current);
  if (record == nullptr) {
    SetError(s, kBuildNoMemory, kKindXmlCompiler, 0, false, false);
    return false;
  }
  SetSampleDefaults(&record->sample_defaults);
  if (const int32_t r = ReadSampleAttributes(s, a, &record->sample_defaults, true, true, false);
      r != 0) {
    CompileError(s, r);
    return false;
  }
  return true;
}

bool StartSample(State& s, int parent, const Attributes& a) {
  MarkContent(s);
  cf_category_compile_record* record = RecordOf(s.current);
  if (record == nullptr) {
    SetError(s, kBuildNoMemory, kKindXmlCompiler, 0, false, false);
    return false;
  }
  s.sample = record->sample_defaults;
  if (const int32_t r = ReadSampleAttributes(s, a, &s.sample, false, false, true); r != 0) {
    CompileError(s, r);
    return false;
  }
  if (const char* ref = a.Get("ref")) {
    StartReference(s, kSample, parent, ref);
    return false;
  }
  s.subject.clear();
  s.body.clear();
  return true;
}

// One sample file of a type other than XML.
bool AddSampleFile(State& s, const std::u16string& path, const cf_sample_attrs& attrs) {
  std::string content;
  if (!ReadWholeFile(path, &content)) {
    const int e = errno;
    s.error = true;
    if (s.record != nullptr && s.record->message.code == 0) {
      SetError(s, kBuildCannotOpen, kKindSystem, e, false, false);
      CopyName(&s.record->message, path);
    }
    return false;
  }
  const int32_t from = s.txmorph != nullptr ? s.txmorph->charset_id(attrs.encoding) : 0;
  if (from == 0) {
    CompileError(s, kCompileEncodingError);
    return false;
  }
  if (!s.utf8 && from == TXM_CHARSET_UTF_8 && HasNonLatinLetter(s, content)) return true;
  const int32_t to = s.utf8 ? TXM_CHARSET_UTF_8
                     : CyrillicSingleByte(from) || from == TXM_CHARSET_UTF_8
                         ? TXM_CHARSET_WINDOWS_1251
                         : TXM_CHARSET_WINDOWS_1252;
  std::string text;
  if (!Convert(s, from, to, content.data(), content.size(), &text) || text.empty()) {
    CompileError(s, kCompileEncodingError);
    return false;
  }
  cf_sample_text_split split{};
  if (cf_split_sample_text(text.data(), text.size(), attrs.type, &split) == nullptr) {
    return !Warn(s, kCompileUnsupportedFormat);
  }
  const std::string subject(split.subject != nullptr ? split.subject : "",
                            split.subject != nullptr ? split.subject_length : 0);
  const std::string body(split.body != nullptr ? split.body : "",
                         split.body != nullptr ? split.body_length : 0);
  uint64_t number = 0;
  const bool added = !body.empty() && AddSample(s, subject, body, attrs, &number);
  StoreSampleText(s, added, number, body);
  return true;
}

bool StartSampleFile(State& s, int parent, const Attributes& a) {
  MarkContent(s);
  if (const char* ref = a.Get("ref")) {
    StartReference(s, kSampleFile, parent, ref);
    return false;
  }
  cf_category_compile_record* record = RecordOf(s.current);
  if (record == nullptr) {
    SetError(s, kBuildNoMemory, kKindXmlCompiler, 0, false, false);
    return false;
  }
  cf_sample_attrs attrs = record->sample_defaults;
  if (const int32_t r = ReadSampleAttributes(s, a, &attrs, true, true, false); r != 0) {
    CompileError(s, r);
    return false;
  }
  const char* fname = a.Get("fname");
  const char* fmask = a.Get("fmask");
  if ((fname == nullptr) == (fmask == nullptr)) {
    CompileError(s, kCompileInvalidValue);
    return false;
  }
  std::u16string resolved;
  if (!ResolveReference(s, fname != nullptr ? fname : fmask, &resolved)) {
    CompileError(s, kCompileInvalidReference);
    return false;
  }
  const std::u16string folder = FolderOf(resolved);
  const std::u16string mask = resolved.substr(folder.empty() ? 0 : folder.size() + 1);
  std::vector<std::u16string> names;
  std::vector<std::u16string> matches;
  if (zaq::os::ListDirectory(folder.empty() ? u"." : folder.c_str(), &names) == 0) {
    std::sort(names.begin(), names.end());
    for (const std::u16string& name : names) {
      if (name == u"." || name == u".." || !MatchMask(mask.c_str(), name.c_str())) continue;
      const std::u16string path = folder.empty() ? name : folder + u"/" + name;
      if (zaq::os::GetEntryKind(path.c_str()) == zaq::os::EntryKind::kFile) {
        matches.push_back(path);
      }
    }
  }
  if (matches.empty()) {
    const int e = errno != 0 ? errno : ENOENT;
    s.error = true;
    if (s.record != nullptr && s.record->message.code == 0) {
      SetError(s, kBuildCannotOpen, kKindSystem, e, false, false);
      CopyName(&s.record->message, resolved);
    }
    return false;
  }
  for (const std::u16string& path : matches) {
    if (attrs.type == 3) {
      if (InChain(s, path)) {
        CompileError(s, kCompileInvalidReference);
        return false;
      }
      s.pending.push_back({kSample, kSamples, s.current, path, s.chain});
    } else if (!AddSampleFile(s, path, attrs)) {
      return false;
    }
  }
  return true;
}

bool StartSubjectOrBody(State& s, int element, const Attributes& a) {
  MarkContent(s);
  if (const char* v = a.Get("transfer_encoding")) {
    const uint8_t on = std::strcmp(v, "base64") == 0;
    if (element == kSubject) {
      s.sample.subject_base64 = on;
    } else {
      s.sample.body_base64 = on;
    }
  }
  return true;
}

void Push(State& s, int element) {
  if (s.stack.size() == s.stack.capacity()) s.stack.reserve(s.stack.size() + kStackStep);
  s.stack.push_back(element);
}

void StartElementUnsafe(State& s, const XML_Char* name, const XML_Char** atts) {
  Progress(s);
  if (s.stack.empty() || s.stack.back() == kSkip) return;
  if (s.reference_pending) {
    SetError(s, kBuildInternal, kKindXmlCompiler, 0, true, true);
    Push(s, kSkip);
    return;
  }
  const int element = ElementOf(name);
  if (element < 0) {
    CompileError(s, kCompileUnknownTag);
    Push(s, kSkip);
    return;
  }
  int parent = s.stack.back();
  if (parent == kSubject || parent == kBody || parent == kTermsText || parent == kSampleFile ||
      parent == kUrl || parent == kIgnored) {
    Push(s, kIgnored);
    return;
  }
  if (s.expected_root != 0) {
    if (element != s.expected_root) {
      CompileError(s, kCompileUnexpectedTag);
      Push(s, kSkip);
      return;
    }
    s.expected_root = 0;
  }
  if (!AllowedUnder(element, parent) ||
      (parent == kCategory && s.current == nullptr && element != kCategory)) {
    CompileError(s, kCompileUnexpectedTag);
    Push(s, kSkip);
    return;
  }
  const Attributes a{atts};
  if (!CheckAttributeNames(s, element, a)) {
    Push(s, kSkip);
    return;
  }
  bool push = true;
  switch (element) {
    case kCFDoc: push = StartCFDoc(s, a); break;
    case kCategory: push = StartCategory(s, parent, a); break;
    case kTerms: push = StartTerms(s, parent, a); break;
    case kSamples: push = StartSamples(s, parent, a); break;
    case kTerm: push = StartTerm(s, a); break;
    case kTermsText: push = StartTermsText(s, a); break;
    case kSample: push = StartSample(s, parent, a); break;
    case kSampleFile: push = StartSampleFile(s, parent, a); break;
    case kSubject:
    case kBody: push = StartSubjectOrBody(s, element, a); break;
    default: break;
  }
  if (s.error) {
    Push(s, kSkip);
  } else if (push) {
    Push(s, element);
  }
}

void EndElementUnsafe(State& s) {
  Progress(s);
  if (s.stack.empty() || s.stack.back() == kSkip) return;
  if (s.reference_pending) {
    s.reference_pending = false;
    return;
  }
  const int element = s.stack.back();
  s.stack.pop_back();
  switch (element) {
    case kCFDoc:
      if (s.exported) {
        lp_set_flags(s.db->linguistic, s.saved_lp_flags);
        s.exported = false;
      }
      s.current = nullptr;
      break;
    case kCategory: {
      cf_category_compile_record* record = RecordOf(s.current);
      if (record != nullptr && record->content_mark == 0 && Warn(s, kCompileEmptyCategory)) {
        Push(s, kSkip);
        return;
      }
      s.current = s.current != nullptr ? cf_category_parent(s.current) : nullptr;
      break;
    }
    case kSample:
      EndSample(s);
      if (s.error) Push(s, kSkip);
      break;
    default:
      break;
  }
}

void CharacterDataUnsafe(State& s, const XML_Char* text, int length) {
  Progress(s);
  if (s.stack.empty() || length <= 0) return;
  if (s.stack.back() == kSubject) s.subject.append(text, static_cast<size_t>(length));
  if (s.stack.back() == kBody) s.body.append(text, static_cast<size_t>(length));
}

// A failure to allocate inside a handler ends the document.
void NoMemory(State& s) {
  SetError(s, kBuildNoMemory, kKindXmlCompiler, 0, false, false);
  s.stack.clear();
  s.stack.shrink_to_fit();
  if (s.parser != nullptr) XML_StopParser(s.parser, XML_FALSE);
}

extern "C" void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
  State& s = *static_cast<State*>(data);
  try {
    StartElementUnsafe(s, name, atts);
  } catch (const std::bad_alloc&) {
    NoMemory(s);
  }
}

extern "C" void XMLCALL OnEnd(void* data, const XML_Char*) {
  State& s = *static_cast<State*>(data);
  try {
    EndElementUnsafe(s);
  } catch (const std::bad_alloc&) {
    NoMemory(s);
  }
}

extern "C" void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  State& s = *static_cast<State*>(data);
  try {
    CharacterDataUnsafe(s, text, length);
  } catch (const std::bad_alloc&) {
    NoMemory(s);
  }
}

extern "C" void XMLCALL OnDefault(void* data, const XML_Char*, int) {
  Progress(*static_cast<State*>(data));
}

extern "C" void XMLCALL OnXmlDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
  State& s = *static_cast<State*>(data);
  s.document_charset =
      encoding != nullptr && s.txmorph != nullptr ? s.txmorph->charset_id(encoding) : 0;
}

extern "C" int XMLCALL OnUnknownEncoding(void* data, const XML_Char* name, XML_Encoding* info) {
  State& s = *static_cast<State*>(data);
  if (name == nullptr || s.txmorph == nullptr) return XML_STATUS_ERROR;
  const int* map = CharsetExpatMap(s.txmorph->charset_id(name));
  if (map == nullptr) return XML_STATUS_ERROR;
  std::memcpy(info->map, map, sizeof info->map);
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

XML_Parser NewParser(State& s) {
  XML_Parser p = XML_ParserCreateNS(nullptr, '$');
  if (p == nullptr) return nullptr;
  XML_SetUserData(p, &s);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_SetDefaultHandlerExpand(p, OnDefault);
  XML_SetUnknownEncodingHandler(p, OnUnknownEncoding, &s);
  XML_SetXmlDeclHandler(p, OnXmlDecl);
  return p;
}

// After a parse: expat's error, or the handlers' error without a record entry.
void FinishParse(State& s, XML_Status status) {
  if (status != XML_STATUS_OK && XML_GetErrorCode(s.parser) != XML_ERROR_ABORTED) {
    s.error = true;
    if (s.record != nullptr) {
      cf_compile_message& m = s.record->message;
      m.code = kBuildInvalidData;
      m.kind = kKindXmlParser;
      m.detail = static_cast<int32_t>(XML_GetErrorCode(s.parser));
      m.line = static_cast<uint32_t>(XML_GetCurrentLineNumber(s.parser));
      m.column = static_cast<uint32_t>(XML_GetCurrentColumnNumber(s.parser));
      std::memset(m.text, 0, sizeof m.text);
      CopyName(&m, s.file);
    }
  }
  if (s.error && s.record != nullptr && s.record->message.code == 0) {
    s.record->message.code = kBuildFailed;
    s.record->message.kind = kKindXmlCompiler;
    CopyName(&s.record->message, s.file);
  }
}

// Parses one file with a new parser; false when the source failed.
bool ParseFile(State& s, const std::u16string& path) {
  const int fd =
      zaq::os::OpenFile(path.c_str(), zaq::os::Access::kRead, zaq::os::Creation::kOpenExisting);
  if (fd < 0) {
    const int e = errno;
    s.error = true;
    if (s.record != nullptr && s.record->message.code == 0) {
      s.record->message.code = kBuildCannotOpen;
      s.record->message.kind = kKindSystem;
      s.record->message.detail = e;
      CopyName(&s.record->message, path);
    }
    return false;
  }
  const int64_t size = zaq::os::FileSize(fd);
  if (s.record != nullptr) {
    s.record->size = size > 0 ? static_cast<uint64_t>(size) : 0;
    s.record->position = 0;
  }
  ReportProgress(s, 0);
  s.parser = NewParser(s);
  if (s.parser == nullptr) {
    zaq::os::CloseFile(fd);
    SetError(s, kBuildNoMemory, kKindNone, 0, false, false);
    return false;
  }
  std::vector<char> buffer(kFeedSize);
  XML_Status status = XML_STATUS_OK;
  for (;;) {
    const int64_t n = zaq::os::ReadSome(fd, buffer.data(), buffer.size());
    if (n < 0) {
      const int e = errno;
      s.error = true;
      if (s.record != nullptr && s.record->message.code == 0) {
        s.record->message.code = kBuildCannotRead;
        s.record->message.kind = kKindSystem;
        s.record->message.detail = e;
        CopyName(&s.record->message, path);
      }
      break;
    }
    status = XML_Parse(s.parser, buffer.data(), static_cast<int>(n), n == 0);
    if (status != XML_STATUS_OK || n == 0) break;
  }
  zaq::os::CloseFile(fd);
  FinishParse(s, status);
  XML_ParserFree(s.parser);
  s.parser = nullptr;
  return !s.error;
}

void ResetStack(State& s, int parent) {
  s.stack.clear();
  s.stack.push_back(kDocument);
  if (parent != kDocument) s.stack.push_back(parent);
}

// The pending references, in list order, each with a fresh parser.
void RunPending(State& s) {
  for (size_t i = 0; i < s.pending.size() && !s.error; ++i) {
    const PendingReference ref = s.pending[i];
    if (s.record != nullptr) ReportProgress(s, 100);
    FileStart(s, ref.path.c_str());
    s.file = ref.path;
    s.base = FolderOf(ref.path);
    s.has_folder = true;
    s.chain = ref.chain;
    s.chain.push_back(ref.path);
    ResetStack(s, ref.parent);
    s.expected_root = ref.element;
    s.reference_pending = false;
    s.current = ref.category;
    if (!ParseFile(s, ref.path)) return;
  }
}

struct StateOwner {
  State* s;
  ~StateOwner() {
    if (s->parser != nullptr) XML_ParserFree(s->parser);
    if (s->exported && s->db->linguistic != nullptr) lp_set_flags(s->db->linguistic, s->saved_lp_flags);
    cf_signature_hits_free(s->hits);
  }
};

bool Begin(State& s, const cf_compile_target* target, cf_compile_error* record, bool utf8) {
  s.db = target;
  s.record = record;
  s.utf8 = utf8;
  s.keep_texts = (target->flags & kDbFlagKeepSampleTexts) != 0;
  s.txmorph = FindInterfaceAs<txmorph_interface>(target->context, kInterfaceIdTxMorph);
  if (record != nullptr) {
    cf_compile_message& m = record->message;
    std::memset(&m, 0, sizeof m);
  }
  ClearMarks(target->catalogue);
  s.stack.reserve(kStackStep);
  s.stack.push_back(kDocument);
  return true;
}

uint32_t Result(const State& s) {
  if (!s.error) return kBuildOk;
  if (s.record == nullptr || s.record->message.code == 0) return kBuildFailed;
  return s.record->message.code;
}

}  // namespace

void cf_compile_install_hooks(cf_catalogue* catalogue) {
  cf_catalogue_set_hooks(catalogue, CreateRecord, DestroyRecord, nullptr);
}

uint32_t cf_compile_xml_file(const cf_compile_target* target, const char16_t* path,
                             cf_compile_error* record, bool utf8) {
  if (target == nullptr || path == nullptr) return kBuildBadArgument;
  try {
    State s;
    StateOwner owner{&s};
    Begin(s, target, record, utf8);
    const std::u16string name(path);
    if (name.size() > kMaxPath) {
      s.file = name;
      SetError(s, kBuildBadArgument, kKindNone, 0, false, true);
      return Result(s);
    }
    s.file = name;
    s.base = FolderOf(name);
    s.has_folder = true;
    s.chain.push_back(NormalisePath(name));
    FileStart(s, path);
    if (ParseFile(s, name) && !s.error) {
      ReportProgress(s, 100);
      RunPending(s);
      if (!s.error && !s.pending.empty()) ReportProgress(s, 100);
    }
    return Result(s);
  } catch (const std::bad_alloc&) {
    if (record != nullptr && record->message.code == 0) {
      record->message.code = kBuildNoMemory;
      record->message.kind = kKindXmlCompiler;
    }
    return kBuildNoMemory;
  }
}

uint32_t cf_compile_xml_text(const cf_compile_target* target, const cf_source_buffer* source,
                             cf_compile_error* record, bool utf8) {
  if (target == nullptr || source == nullptr || (source->data == nullptr && source->length != 0) ||
      source->length > static_cast<uint64_t>(INT32_MAX)) {
    return kBuildBadArgument;
  }
  try {
    State s;
    StateOwner owner{&s};
    Begin(s, target, record, utf8);
    if (record != nullptr && record->on_file_start != nullptr) {
      record->on_file_start(record, static_cast<const char16_t*>(source->data));
    }
    if (record != nullptr) {
      record->size = source->length;
      record->position = 0;
    }
    ReportProgress(s, 0);
    s.parser = NewParser(s);
    if (s.parser == nullptr) {
      SetError(s, kBuildNoMemory, kKindNone, 0, false, false);
      return Result(s);
    }
    const XML_Status status = XML_Parse(s.parser, static_cast<const char*>(source->data),
                                        static_cast<int>(source->length), XML_TRUE);
    FinishParse(s, status);
    XML_ParserFree(s.parser);
    s.parser = nullptr;
    if (!s.error) {
      ReportProgress(s, 100);
      RunPending(s);
    }
    return Result(s);
  } catch (const std::bad_alloc&) {
    if (record != nullptr && record->message.code == 0) {
      record->message.code = kBuildNoMemory;
      record->message.kind = kKindXmlCompiler;
    }
    return kBuildNoMemory;
  }
}

const char* cf_terms_result_text(int result) {
  switch (result) {
    case 1: return "term is empty";
    case 2: return "invalid morph results";
    case 3:
    case 4: return "duplicate term";
    case 5: return "conflict";
    case -4: return "break iteration";
    case -12: return "not enough memory";
    case -13: return "permission denied";
    case -22: return "invalid argument";
    case -34: return "data is out of range";
    case -35: return "dataset is empty";
    case -100: return "invalid operation for current mode";
    case -101: return "invalid data format";
    case -102: return "invalid morph results";
    case -103: return "error using lingproc";
    case -104: return "error using fstorage";
    default: return "unknown";
  }
}
