// The text extractor: one object per message part and pass. It owns the document parsers,
// picks the one that fits the data (walking the slots from the last), lets it parse and hands
// the text to the caller's sink; the parsers append position marks the caller reads afterwards.
#pragma once

#include <cstddef>

#include <cstdint>

#include "foundation/containers/array.h"
#include "foundation/strings/testring.h"
#include "zaq/allocator.h"
#include "zaq/html_features.h"
#include "zaq/interface.h"
#include "zaq/loader.h"
#include "zaq/text_extractor.h"
#include "zaq/txmorph.h"

namespace filtration {

// Parser kinds.
constexpr uint32_t kKindText = 0x01;
constexpr uint32_t kKindHtml = 0x04;
constexpr uint32_t kKindRtf = 0x08;
constexpr uint32_t kKindWord = 0x20;
constexpr uint32_t kKindMask = 0x3F;

// Flags above the charset id.
constexpr uint32_t CF_TE_DETECT_CHARSET = 0x10000;
constexpr uint32_t CF_TE_CONVERT = 0x20000;
constexpr uint32_t CF_TE_TRUST_CHARSET = 0x40000;
constexpr uint32_t CF_TE_MARK_URLS = 0x80000;
constexpr uint32_t CF_TE_TXT_TO_UTF8 = 0x200000;
constexpr uint32_t CF_TE_NO_URL_BRACES = 0x400000;
constexpr uint32_t CF_TE_NO_DETECTION = 0x800000;

// Statuses.
constexpr int16_t kTeOk = 0;
constexpr int16_t kTeFinished = -4;
constexpr int16_t kTeAllRead = -6;
constexpr int16_t kTeSinkFailed = -12;
constexpr int16_t kTeNotReady = -13;
constexpr int16_t kTeException = -14;
constexpr int16_t kTeNoExtractor = -22;
constexpr int16_t kTeNothingToRun = -35;

// Mark codes (the end of a span adds kMarkEnd).
constexpr uint16_t kMarkEnd = 0x8000;
constexpr uint16_t kMarkLast = 0x8000;
constexpr uint16_t kMarkUrl = 9;

class IDocumentParser : public INonCopyable {
 public:
  ~IDocumentParser() override = default;
  virtual uint32_t GetKind() const = 0;
  virtual uint32_t GetSubKind() const { return 0; }
  virtual int Attach(cf_text_extractor* extractor) = 0;
  virtual int Release() { return 0; }
  virtual bool Detect() = 0;
  virtual int16_t Parse() = 0;
  virtual int Begin() { return 0; }
  virtual int End() { return 0; }
};

// The parsers that read their extractor's data: they keep the extractor given to Attach.
class TExtractorProc : public IDocumentParser {
 public:
  explicit TExtractorProc(const ZAQAllocator* allocator) : allocator_(allocator) {}
  int Attach(cf_text_extractor* extractor) override {
    extractor_ = extractor;
    return 0;
  }

 protected:
  const ZAQAllocator* allocator_;
  cf_text_extractor* extractor_ = nullptr;
};

constexpr int kParserSlots = 32;

}  // namespace filtration

// The engine reads user_value and marks in place: they lead the record (cf_text_extractor_head).
struct cf_text_extractor {
  explicit cf_text_extractor(const ZAQAllocator* a) : allocator(a), pending(a), mark_list(a) {}

  uint64_t user_value = 0;
  cf_extractor_mark* marks = nullptr;
  uint64_t mark_count = 0;  // the records in marks, for the engine's bounded walk
  uint32_t kinds = 0;
  uint64_t delivered = 0;
  uint16_t status = 0;
  uint32_t kind = 0;
  uint32_t subkind = 0;
  const ZAQAllocator* allocator;
  LoaderContext* interfaces = nullptr;
  txmorph_interface* txmorph = nullptr;
  cf_text_sink sink = nullptr;
  filtration::IDocumentParser* current = nullptr;
  filtration::IDocumentParser* parsers[filtration::kParserSlots] = {};
  int16_t parser_count = 0;
  uint32_t flags = 0;
  const char* data_begin = nullptr;
  const char* data_end = nullptr;
  const char* position = nullptr;
  TEStringA pending;
  jusk::array<cf_extractor_mark> mark_list;
  uint32_t mark_error = 0;
  cf_html_features_slot* html_features = nullptr;
};
// A test checks that the head fields read through cf_text_extractor_head are these.

namespace filtration {

inline int16_t Status(const cf_text_extractor* e) { return static_cast<int16_t>(e->status); }
inline uint32_t CharsetOf(const cf_text_extractor* e) { return e->flags & 0xFFFF; }
inline bool HasFlag(const cf_text_extractor* e, uint32_t flag) { return (e->flags & flag) != 0; }
// Null extractor, missing data pointers, or pointers before the data's start.
bool ExtractorReady(const cf_text_extractor* extractor);

// The code page to read a part in that names none, when detection finds no charset either:
// windows-1252 when its high bytes stand mostly alone beside letters or digits, as accented
// letters and currency signs do in Western text; windows-1251, whose letters come in whole
// words, otherwise.
int32_t UndeclaredSingleByteCharset(const char* text, uint64_t length);
// The same for any part: the double-byte code page that its bytes pair up as, when they do
// (Chinese, Japanese and Korean text), else the single-byte answer above.
int32_t UndeclaredCharset(const char* text, uint64_t length);
// Appends {code, delivered + offset} as the new last mark.
void AppendMark(cf_text_extractor* extractor, uint16_t code, uint64_t offset);
// Hands the pending text to the sink; the sink's status (0 without one).
int16_t FlushPending(cf_text_extractor* extractor);

// The framework's operations; exceptions leave them (the interface object catches them).
cf_text_extractor* CreateTextExtractor(const ZAQAllocator* allocator, LoaderContext* context,
                                       uint32_t flags, uint32_t kinds, uint64_t user_value,
                                       cf_html_features_slot* features);
int16_t RunTextExtractor(cf_text_extractor* extractor, const char* data, uint64_t length);
void DestroyTextExtractor(cf_text_extractor* extractor);

}  // namespace filtration
