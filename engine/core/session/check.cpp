// The road of one message through a session: the streamed chunks, the rule run and the two
// result records.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <typeinfo>

#include "engine/auth/dkim/dkim.h"
#include "engine/core/session/engine_session.h"
#include "engine/scripting/binding_support.h"
#include "engine/scripting/engine_bindings.h"
#include "engine/scripting/lua_include.h"
#include "engine/scripting/sandbox/lua_sandbox.h"
#include "foundation/codec/md5.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/format.h"

ZAQ_SOURCE_VERSION("engine/session/check.cpp", 1);

namespace engine {

namespace {

constexpr uint32_t kStatusRegister = 16;
constexpr uint32_t kQuarantineRegister = 17;
constexpr uint32_t kCategoryRegister = 18;
constexpr uint32_t kRegister98 = 98;
constexpr uint32_t kLineGrowth = 20;
constexpr uint32_t kWorkedTermGrowth = 10;
constexpr int32_t kRecentTermsCategoryId = 67;
constexpr int32_t kWorkedTermsCategoryId = 68;
constexpr int32_t kOutsideTermsCategoryId = 69;
constexpr size_t kMaxLineLength = 999;
constexpr char kResultPrefix[] = "X-Quorvane-";
// Result lines of the engine's own when a limit cut what the rules read.
constexpr char kMessageCutLine[] = "Cut: message past the parse size cap, judged on its first part";
constexpr char kArchiveCutLine[] = "Cut: archive contents past a limit were not read";
constexpr char kImageCutLine[] = "Cut: image work past a limit, judged on what was read";
constexpr size_t kResultPrefixLength = sizeof(kResultPrefix) - 1;
// The message is hashed for DKIM as it streams in, before the rules run: the hashing may take
// up to this share of the check's time limit, and the rules get what it left. A message that
// makes the hashing costly then loses its DKIM verdict (a temporary failure), not its check.
constexpr uint32_t kDkimShareOfCheckLimit = 2;  // one half

// The failure reports of the result building name fixed lines of the source.
#define ZAQ_NO_MEMORY_AT(line)            \
  uint32_t NoMemoryAt##line() {            \
    ZAQ_ERROR_INDICATION_LINE(line);       \
    return ZAQ_ERROR_NO_MEMORY;            \
  }
ZAQ_NO_MEMORY_AT(590)
ZAQ_NO_MEMORY_AT(599)
ZAQ_NO_MEMORY_AT(611)
ZAQ_NO_MEMORY_AT(630)
ZAQ_NO_MEMORY_AT(642)
#undef ZAQ_NO_MEMORY_AT

// What strncmp(text, prefix, strlen(prefix)) == 0 tells, for the short literal prefixes of the
// result building, without the two calls.
template <size_t N>
bool HasPrefix(const char* text, const char (&prefix)[N]) {
  for (size_t i = 0; i + 1 < N; ++i) {
    if (text[i] != prefix[i]) return false;
  }
  return true;
}

// The verdict code of a status register value.
int32_t MapStatus(int32_t value, bool mass_mail) {
  switch (value) {
    case 1: return 5;
    case 2: return 4;
    case 3: return 1;
    case 4: return 2;
    case 5: return 3;
    case 6: return 0;
    case 7: return mass_mail ? 6 : 0;
    default: return -10;
  }
}

void FreeTextArray(const ZAQAllocator* allocator, char**& array, uint32_t& count) {
  if (array != nullptr) {
    for (uint32_t i = 0; i < count; ++i) ZAQFree(allocator, array[i]);
    ZAQFree(allocator, array);
  }
  array = nullptr;
  count = 0;
}

// The array becomes copies of the buffer's texts; false without memory (the array is empty
// then).
bool CopyFoundTexts(const ZAQAllocator* allocator, const UniqueStringsBuffer& found,
                    char**& array, uint32_t& count) {
  FreeTextArray(allocator, array, count);
  // Most checks find nothing: the table's filled map tells at once.
  if (found.hash().Empty()) return true;
  const char* text = nullptr;
  int64_t value = 0;
  uint64_t entries = 0;
  for (StringsHash::Cursor cursor; found.hash().Next(&cursor, &text, &value);) ++entries;
  if (entries == 0) return true;
  if (entries > UINT32_MAX) return false;
  array = static_cast<char**>(ZAQCalloc(allocator, sizeof(char*) * entries));
  if (array == nullptr) return false;
  StringsHash::Cursor cursor;
  while (count < entries && found.hash().Next(&cursor, &text, &value)) {
    char* copy = ZAQStrdup(allocator, text);
    if (copy == nullptr) {
      FreeTextArray(allocator, array, count);
      return false;
    }
    array[count++] = copy;
  }
  return true;
}

// The result lines' texts, one after the other in one block of the session's allocator:
// the first line starts it. While the lines are made their pointers hold offsets into the
// block, which moves as it grows.
class LineTexts {
 public:
  // The block and its capacity are the session's, kept for the next check.
  LineTexts(const ZAQAllocator* allocator, ZAQCheckResult& result, char*& block, size_t& capacity)
      : allocator_(allocator), result_(result), block_(block), capacity_(capacity) {}
  LineTexts(const LineTexts&) = delete;
  LineTexts& operator=(const LineTexts&) = delete;
  // The lines made so far point into the block, whatever way the building ends.
  ~LineTexts() {
    for (uint32_t i = 0; i < result_.line_count; ++i) {
      result_.lines[i] = block_ + reinterpret_cast<uintptr_t>(result_.lines[i]);
    }
  }

  // The parts one after the other, cut to the longest line as snprintf would cut them, as
  // the text of the next line (the array has room for it); false without memory.
  bool Add(std::initializer_list<const char*> parts) {
    size_t lengths[3] = {};
    size_t total = 0;
    size_t n = 0;
    for (const char* part : parts) {
      lengths[n] = strnlen(part, kMaxLineLength - total);
      total += lengths[n++];
    }
    if (used_ + total + 1 > capacity_) {
      const size_t grown = std::max(2 * capacity_, std::max<size_t>(used_ + total + 1, 512));
      auto* block = static_cast<char*>(ZAQRealloc(allocator_, block_, grown));
      if (block == nullptr) return false;
      block_ = block;
      capacity_ = grown;
    }
    char* line = block_ + used_;
    n = 0;
    for (const char* part : parts) {
      std::memcpy(line, part, lengths[n]);
      line += lengths[n++];
    }
    *line = '\0';
    result_.lines[result_.line_count++] = reinterpret_cast<char*>(static_cast<uintptr_t>(used_));
    used_ += total + 1;
    return true;
  }

 private:
  const ZAQAllocator* allocator_;
  ZAQCheckResult& result_;
  char*& block_;
  size_t used_ = 0;
  size_t& capacity_;
};

// The method text, copied into the session's block; null without memory.
char* KeepMethod(Session& s, const ZAQAllocator* allocator, const char* text) {
  const size_t size = std::strlen(text) + 1;
  if (size > s.method_block_capacity) {
    auto* block = static_cast<char*>(ZAQMalloc(allocator, size));
    if (block == nullptr) return nullptr;
    ZAQFree(allocator, s.method_block);
    s.method_block = block;
    s.method_block_capacity = size;
  }
  std::memcpy(s.method_block, text, size);
  return s.method_block;
}

// A line block or line array past these is freed rather than kept for the next check.
constexpr size_t kKeptLineBlockBytes = 4096;
constexpr uint32_t kKeptLineCount = 4 * kLineGrowth;

void FreeTermHits(const ZAQAllocator* allocator, ZAQTermHit*& hits, uint32_t& count) {
  if (hits != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      ZAQFree(allocator, reinterpret_cast<void*>(hits[i].words[1]));
      ZAQFree(allocator, reinterpret_cast<void*>(hits[i].words[6]));
    }
    ZAQFree(allocator, hits);
  }
  hits = nullptr;
  count = 0;
}

void FreeWorkedTerms(const ZAQAllocator* allocator, ZAQSrvCheckResult& result) {
  if (result.worked_terms != nullptr) {
    for (uint32_t i = 0; i < result.worked_term_count; ++i) {
      ZAQFree(allocator, result.worked_terms[i].category_name);
      ZAQFree(allocator, result.worked_terms[i].term_text);
    }
    ZAQFree(allocator, result.worked_terms);
  }
  ZAQFree(allocator, result.worked_term_digests);
  result.worked_terms = nullptr;
  result.worked_term_digests = nullptr;
  result.worked_term_count = 0;
}

void FreeExecutedRules(const ZAQAllocator* allocator, ZAQSrvCheckResult& result) {
  ZAQFree(allocator, result.executed_rules);
  result.executed_rules = nullptr;
  result.executed_rule_count = 0;
}

// Categories whose service result carries the image sample of the message's image hit.
bool CarriesImageSample(int32_t category) {
  switch (category) {
    case 61: case 62: case 63: case 74: case 75: case 79: case 80: case 81: case 85:
      return true;
    default:
      return false;
  }
}

void FreeImageSample(const ZAQAllocator* allocator, ZAQSrvCheckResult& result) {
  if (result.image_sample != nullptr) {
    ZAQFree(allocator, result.image_sample->text);
    ZAQFree(allocator, result.image_sample);
    result.image_sample = nullptr;
  }
}

uint32_t BuildImageSample(ZAQMsgCheckContext& ctx, const ZAQAllocator* allocator,
                          ZAQSrvCheckResult& r) {
  // Without a hit there is no sample to give.
  if (!ctx.signatures_made() || !CarriesImageSample(r.category) ||
      ctx.found_signature().data == nullptr) {
    FreeImageSample(allocator, r);
    return ZAQ_OK;
  }
  if (FindInterfaceAs<IMQLibraryInterface>(ctx.GetLoaderContext(), kInterfaceIdImq) == nullptr) {
    ZAQ_ERROR_INDICATION_LINE(243);
    return ZAQ_ERROR_ENGINE_INIT;
  }
  if (r.image_sample == nullptr) {
    r.image_sample = static_cast<ZAQImageSample*>(ZAQCalloc(allocator, sizeof(ZAQImageSample)));
    if (r.image_sample == nullptr) {
      ZAQ_ERROR_INDICATION_LINE(264);
      return ZAQ_ERROR_NO_MEMORY;
    }
  }
  IMQCheckContext::FoundText found{};
  const int32_t code = ctx.GetFoundSignatureText(allocator, &found);
  r.image_sample->type = static_cast<int32_t>(found.type);
  ZAQFree(allocator, r.image_sample->text);
  r.image_sample->text = found.text;
  r.image_sample->length = found.text != nullptr ? std::strlen(found.text) : 0;
  if (code != 0) {
    ZAQ_ERROR_INDICATION_LINE(279);
    return ZAQ_ERROR_INVALID_DATA;
  }
  return ZAQ_OK;
}

// The first 64 bytes of each record, its two texts copied for the session. An array that
// cannot be had leaves the list empty; a text that cannot be copied stays null.
void CopyTermHits(const ZAQAllocator* allocator, const TermRecordVector& records,
                  ZAQTermHit*& hits, uint32_t& count) {
  if (records.empty()) return;
  hits = static_cast<ZAQTermHit*>(ZAQCalloc(allocator, sizeof(ZAQTermHit) * records.size()));
  if (hits == nullptr) return;
  for (const TermRecord& record : records) CopyTermHit(allocator, record, hits[count++]);
}

uint32_t BuildWorkedTerms(ZAQMsgCheckContext& ctx, const ZAQAllocator* allocator,
                          ZAQSrvCheckResult& r) {
  uint32_t capacity = 0;
  return ctx.ForEachSampleTerm([&](const CFLibCheckContext::SampleTerm& term) -> uint32_t {
    if (r.worked_term_count == capacity) {
      const uint32_t grown = capacity + kWorkedTermGrowth;
      auto* terms = static_cast<ZAQWorkedTerm*>(
          ZAQRealloc(allocator, r.worked_terms, sizeof(ZAQWorkedTerm) * grown));
      if (terms == nullptr) return ZAQ_ERROR_NO_MEMORY;
      r.worked_terms = terms;
      auto* digests = static_cast<uint8_t(*)[16]>(
          ZAQRealloc(allocator, r.worked_term_digests, sizeof(uint8_t[16]) * grown));
      if (digests == nullptr) return ZAQ_ERROR_NO_MEMORY;
      r.worked_term_digests = digests;
      capacity = grown;
    }
    char* name = term.category_name != nullptr ? ZAQStrdup(allocator, term.category_name)
                                               : nullptr;
    char* text = ZAQStrdup(allocator, term.text);
    if (text == nullptr || (term.category_name != nullptr && name == nullptr)) {
      ZAQFree(allocator, name);
      ZAQFree(allocator, text);
      return ZAQ_ERROR_NO_MEMORY;
    }
    r.worked_terms[r.worked_term_count] = {term.category_id, name, term.value, term.term_id, text};
    MD5Digest(text, static_cast<uint32_t>(std::strlen(text)),
              r.worked_term_digests[r.worked_term_count]);
    ++r.worked_term_count;
    return ZAQ_OK;
  });
}

// The message context goes before the interpreter it reads; the service result's rule ids
// are the context's texts, so they go with it.
}  // namespace

ContentInterpreter* MakeInterpreter(Session& s, LoaderContext* context) {
  if (s.message_arena == nullptr) return nullptr;
  if (s.interpreter_block == nullptr) {
    s.interpreter_block = ZAQMalloc(s.message_arena->backing(), sizeof(ContentInterpreter));
    if (s.interpreter_block == nullptr) return nullptr;
  }
  try {
    return new (s.interpreter_block) ContentInterpreter(s.message_arena->allocator(), context, s.filter);
  } catch (...) {
    return nullptr;
  }
}

void EndMessageContext(Session& s) {
  if (s.context == nullptr) return;
  s.context->~ZAQMsgCheckContext();
  s.context = nullptr;
}

void DestroyInterpreter(Session& s, const ZAQAllocator* allocator) {
  if (s.context != nullptr) {
    EndMessageContext(s);
    FreeExecutedRules(allocator, s.srv_result);
  }
  if (s.interpreter != nullptr) {
    s.interpreter->~ContentInterpreter();
    s.interpreter = nullptr;
  }
  if (s.message_arena != nullptr) s.message_arena->Reset();
}

void FreeMessageBlocks(Session& s, const ZAQAllocator* allocator) {
  ZAQDelete(allocator, s.user_list_finds);
  s.user_list_finds = nullptr;
  ZAQDelete(allocator, s.message_attributes);
  s.message_attributes = nullptr;
  ZAQFree(allocator, s.context_block);
  s.context_block = nullptr;
  ZAQFree(allocator, s.interpreter_block);
  s.interpreter_block = nullptr;
}

void DestroyDkimParser(Session& s, const ZAQAllocator* allocator) {
  Dkim::DestroySignaturesParser(static_cast<Dkim::ISignaturesParser*>(s.dkim_parser), allocator);
  s.dkim_parser = nullptr;
}

void DestroyDkimKeys(Session& s, const ZAQAllocator* allocator) {
  if (s.dkim_keys != nullptr) ZAQDelete(allocator, static_cast<Dkim::KeyCache*>(s.dkim_keys));
  s.dkim_keys = nullptr;
}

namespace {

Dkim::SignaturesParser* HashingDkimParser(Session& s) {
  // The class is final: the type test answers as dynamic_cast would, without its walk.
  static_assert(std::is_final_v<Dkim::SignaturesParser>);
  auto* parser = static_cast<Dkim::ISignaturesParser*>(s.dkim_parser);
  if (parser == nullptr || typeid(*parser) != typeid(Dkim::SignaturesParser)) return nullptr;
  return static_cast<Dkim::SignaturesParser*>(parser);
}

void DestroyMessage(Session& s, const ZAQAllocator* allocator) {
  // Boxes the rules kept of this message's objects end before the objects.
  if (s.lua != nullptr) zaq_lua::InvalidateBoxes(s.lua->state(), zaq_lua::BoxScope::kMessage);
  DestroyInterpreter(s, allocator);
  // The DKIM parser stays for the next message, without anything of this one.
  if (Dkim::SignaturesParser* dkim = HashingDkimParser(s); dkim != nullptr) dkim->Reset();
  s.message_started = false;
  s.message_complete = false;
}

// The checks that consult the time limit end the rule run through this.
void RaiseLuaError(lua_State* state, const char* message) { luaL_error(state, "%s", message); }

uint32_t PutChunk(Session& s, const char* data, uint32_t size, uint32_t is_last) {
  int code = s.interpreter->put_data(reinterpret_cast<const unsigned char*>(data), size,
                                     is_last != 0);
  if (code != 0) return static_cast<uint32_t>(code);
  // The same bytes are hashed for DKIM while they stream; only -1 is a failure.
  if (auto* parser = static_cast<Dkim::ISignaturesParser*>(s.dkim_parser);
      parser != nullptr && parser->Process(data, size) == -1) {
    ZAQLogError(u"%hs dkim parser returned error", "EngineInterface::Check");
    return ZAQ_ERROR_INTERNAL;
  }
  if (is_last != 0) s.message_complete = true;
  return ZAQ_OK;
}

}  // namespace

void FreeCheckResult(Session& s, const ZAQAllocator* allocator) {
  ZAQCheckResult& result = s.result;
  result.line_count = 0;
  ZAQFree(allocator, s.result_line_block);
  s.result_line_block = nullptr;
  s.result_line_block_capacity = 0;
  ZAQFree(allocator, result.lines);
  result.lines = nullptr;
  s.result_line_capacity = 0;
  result.method = nullptr;
  ZAQFree(allocator, s.method_block);
  s.method_block = nullptr;
  s.method_block_capacity = 0;
  FreeTextArray(allocator, result.white_phrases, result.white_phrase_count);
  FreeTextArray(allocator, result.black_phrases, result.black_phrase_count);
  FreeTextArray(allocator, result.white_emails, result.white_email_count);
  FreeTextArray(allocator, result.black_emails, result.black_email_count);
  ZAQFree(allocator, result.option_results);
  result.option_results = nullptr;
  result.option_result_count = 0;
}

void FreeServiceResult(ZAQSrvCheckResult& result, const ZAQAllocator* allocator) {
  FreeImageSample(allocator, result);
  FreeExecutedRules(allocator, result);
  ZAQFree(allocator, result.checksums);
  result.checksums = nullptr;
  result.checksum_count = 0;
  ZAQFree(allocator, result.category_text);
  result.category_text = nullptr;
  FreeTermHits(allocator, result.recent_terms, result.recent_term_count);
  FreeTermHits(allocator, result.outside_terms, result.outside_term_count);
  FreeWorkedTerms(allocator, result);
}

uint32_t ResetContext(LoaderContext* context, ZAQSessionImpl* handle) {
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  const ZAQAllocator* allocator = engine_session->GetAllocator();
  Session& s = *engine_session->Get();
  DestroyMessage(s, allocator);
  s.interpreter = MakeInterpreter(s, context);
  if (s.interpreter == nullptr) return ZAQ_ERROR_NO_MEMORY;
  s.result.line_count = 0;  // the blocks and the array stay for the next result
  s.result.method = nullptr;
  s.result.rate = 0;
  s.result.status = -1;
  if (s.dkim_keys == nullptr) {
    try {
      s.dkim_keys = new (allocator) Dkim::KeyCache(allocator);
    } catch (const std::bad_alloc&) {
      return ZAQ_ERROR_NO_MEMORY;
    }
  }
  auto* parser = static_cast<Dkim::ISignaturesParser*>(s.dkim_parser);
  const uint32_t code =
      Dkim::ResetSignaturesParser(&parser, s.lua != nullptr ? s.lua->state() : nullptr, allocator,
                                  static_cast<Dkim::KeyCache*>(s.dkim_keys));
  s.dkim_parser = parser;
  if (code != 0) {
    ZAQLogError(u"%hs: Dkim::CreateSignaturesParser returned [%d]", "ResetContext", static_cast<int>(code));
    return code;
  }
  return ZAQ_OK;
}

uint32_t Check(LoaderContext* context, const ZAQEnvelope* envelope, const char* data,
               uint32_t size, uint32_t is_last, ZAQSessionImpl* handle,
               const ZAQCheckConfig* config, const ZAQFilterCheckOptions* options,
               const ZAQBWLists* lists) {
  Session* s = SessionOf(handle);
  if (s == nullptr || data == nullptr || config == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (envelope != nullptr) {
    bool v6 = false;
    for (uint8_t b : envelope->client_address_v6.p) v6 = v6 || b != 0;
    const ZAQIPAddress& v4 = envelope->client_address;
    if (v6 && (v4.p1 != 0 || v4.p2 != 0 || v4.p3 != 0 || v4.p4 != 0 || v4.mask != 0)) {
      ZAQLogError(
          u"Wrong arguments. If ipv6 adress is provided - ip v4 address must be empty.");
      return ZAQ_ERROR_INVALID_ARGUMENT;
    }
  }
  if (options != nullptr) {
    for (uint32_t i = 0; i < options->count; ++i) {
      ZAQLogDebug(u"Option passed to check: %u = %i",
                  static_cast<uint32_t>(options->pairs[i].id), options->pairs[i].value);
    }
  }
  if (uint32_t code = ResetSessionOptions(handle, options); code != 0) {
    ZAQLogError(u"%hs -- ResetSessionOptions returned code [%d]", "EngineInterface::Check",
                static_cast<int>(code));
    return code;
  }
  if (uint32_t code = ResetContext(context, handle); code != 0) {
    ZAQLogError(u"Check failed -- ResetContext returned [%d]", static_cast<int>(code));
    return code;
  }
  s->envelope = envelope;
  s->config = config;
  s->lists = lists;
  s->message_started = true;
  if (Dkim::SignaturesParser* dkim = HashingDkimParser(*s); dkim != nullptr && config->check_timeout != 0) {
    dkim->SetTimeLimit(std::max<uint32_t>(1, config->check_timeout / kDkimShareOfCheckLimit));
  }
  if (uint32_t code = PutChunk(*s, data, size, is_last); code != 0) return code;
  return is_last != 0 ? RunCheck(context, handle, true) : ZAQ_OK;
}

uint32_t CheckNext(LoaderContext* context, const char* data, uint32_t size, uint32_t is_last,
                   ZAQSessionImpl* handle) {
  Session* s = SessionOf(handle);
  if (s == nullptr || (data == nullptr && size != 0)) return ZAQ_ERROR_INVALID_ARGUMENT;
  // A chunk belongs to a message that a Check began and no last chunk has ended.
  if (!s->message_started || s->message_complete || s->interpreter == nullptr) {
    ZAQLogError(u"%hs: no message is being received", "EngineInterface::CheckNext");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  static const char kEmpty[1] = {0};
  if (uint32_t code = PutChunk(*s, data != nullptr ? data : kEmpty, size, is_last); code != 0) {
    return code;
  }
  return is_last != 0 ? RunCheck(context, handle, true) : ZAQ_OK;
}

uint32_t IsCheckNextNeeded(const ZAQSessionImpl* handle, uint32_t* out) {
  Session* s = SessionOf(handle);
  if (s == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *out = s->result.status == -1 ? 1 : 0;
  return ZAQ_OK;
}

uint32_t Recheck(LoaderContext* context, ZAQSessionImpl* handle, const ZAQCheckConfig* config,
                 const ZAQFilterCheckOptions* options, const ZAQBWLists* lists) {
  Session* s = SessionOf(handle);
  if (s == nullptr || config == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (s->context == nullptr || !s->message_complete) {
    ZAQLogError(u"%hs: no checked message to check again", "EngineInterface::Recheck");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  // A context that could not be built answers its code, never a verdict.
  if (uint32_t status = s->context->status(); status != 0) return status;
  if (uint32_t code = ResetSessionOptions(handle, options); code != 0) {
    ZAQLogError(u"%hs -- ResetSessionOptions returned [%d]", "EngineInterface::Recheck",
                static_cast<int>(code));
    return code;
  }
  // The context's executed rules are cleared for the new run and the service result points at
  // their texts; the verdict belongs to the last run. Both are reset as for a new message, so
  // a failed recheck leaves no stale verdict and no freed rule id behind.
  s->result.status = -1;
  if (EngineSession* engine_session = EngineSessionOf(handle); engine_session != nullptr) {
    FreeExecutedRules(engine_session->GetAllocator(), s->srv_result);
  }
  // The working options reach the context in RunCheck.
  if (uint32_t code = s->context->ResetForRecheck(nullptr, 0, config, const_cast<ZAQBWLists*>(lists));
      code != 0) {
    return code;
  }
  return RunCheck(context, handle, false);
}

void DestroyConfigAttributes(Session& s, const ZAQAllocator* allocator) {
  ZAQDelete(allocator, s.version_attributes);
  s.version_attributes = nullptr;
  ZAQFree(allocator, s.version_key);
  s.version_key = nullptr;
  s.version_key_size = 0;
  ZAQDelete(allocator, s.envelope_attributes);
  s.envelope_attributes = nullptr;
  ZAQFree(allocator, s.envelope_key);
  s.envelope_key = nullptr;
  s.envelope_key_size = 0;
  ZAQDelete(allocator, s.config_attributes);
  s.config_attributes = nullptr;
  ZAQFree(allocator, s.config_attributes_options);
  s.config_attributes_options = nullptr;
  s.config_attributes_option_count = 0;
  s.config_attributes_have_options = false;
}

namespace {

bool SameOptions(const Session& s, const MergedOption* options, size_t count) {
  if (s.config_attributes_have_options != (options != nullptr)) return false;
  if (options == nullptr) return true;
  return s.config_attributes_option_count == count &&
         (count == 0 || std::memcmp(s.config_attributes_options, options, sizeof(MergedOption) * count) == 0);
}

// The attributes of the configuration and of the merged options, made when either differs
// from the last ones; null when they cannot be made (the context then sets them itself). A
// session checks message after message with one configuration and the same options.
const MessageAttributes* ConfigAttributesFor(Session& s, const ZAQAllocator* allocator,
                                             const ZAQCheckConfig& config,
                                             const MergedOption* options, size_t option_count) {
  if (s.config_attributes != nullptr &&
      std::memcmp(&s.config_attributes_of, &config, sizeof config) == 0 &&
      SameOptions(s, options, option_count)) {
    return s.config_attributes;
  }
  DestroyConfigAttributes(s, allocator);
  MessageAttributes* made = nullptr;
  try {
    made = new (allocator) MessageAttributes(allocator, nullptr);
  } catch (const ZAQErrorException&) {
    return nullptr;
  }
  MergedOption* kept = nullptr;
  if (options != nullptr && option_count != 0) {
    kept = static_cast<MergedOption*>(ZAQMalloc(allocator, sizeof(MergedOption) * option_count));
    if (kept == nullptr) {
      ZAQDelete(allocator, made);
      return nullptr;
    }
    std::memcpy(kept, options, sizeof(MergedOption) * option_count);
  }
  // The debug lines are the context's, when it copies them. The names of the two sets differ,
  // and the options' are set by nothing else in the context: copied first, the store ends as
  // if each were set in its turn.
  if (!made->SetCheckConfigAttributes(&config, false) ||
      (options != nullptr && made->SetOptionsAttributes(options, option_count) != 0)) {
    ZAQFree(allocator, kept);
    ZAQDelete(allocator, made);
    return nullptr;
  }
  s.config_attributes = made;
  s.config_attributes_of = config;
  s.config_attributes_options = kept;
  s.config_attributes_option_count = options != nullptr ? option_count : 0;
  s.config_attributes_have_options = options != nullptr;
  return made;
}

// What the envelope attributes of a message are made from, as bytes: the client addresses,
// each text with a byte telling whether it is there, the recipients one by one, and the loader
// context with its version text. Two envelopes with the same bytes give the same attributes.
// One walk hands the bytes to step(data, n) in order, for the key's size, its writing and its
// comparison alike; it stops when step answers false.
template <class Step>
bool WalkEnvelopeKey(const ZAQEnvelope* envelope, const LoaderContext* context, Step step) {
  auto text = [&](const char* t) {
    const unsigned char there = t != nullptr ? 1 : 0;
    return step(&there, 1) && (t == nullptr || step(t, std::strlen(t) + 1));
  };
  const unsigned char there = envelope != nullptr ? 1 : 0;
  if (!step(&there, 1)) return false;
  if (envelope != nullptr) {
    const uint32_t count = envelope->recipients != nullptr ? envelope->recipients_count : 0;
    if (!step(&envelope->client_address, sizeof envelope->client_address) ||
        !step(&envelope->client_address_v6, sizeof envelope->client_address_v6) ||
        !text(envelope->helo_name) || !text(envelope->mail_from) || !text(envelope->client_name) ||
        !step(&count, sizeof count)) {
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (!text(envelope->recipients[i])) return false;
    }
  }
  return step(&context, sizeof context) && text(context != nullptr ? context->version_text : nullptr);
}

struct EnvelopeKey {
  static size_t Size(const ZAQEnvelope* envelope, const LoaderContext* context) {
    size_t size = 0;
    WalkEnvelopeKey(envelope, context, [&](const void*, size_t n) {
      size += n;
      return true;
    });
    return size;
  }
  // Writes the key into out, of Size bytes.
  static void Write(unsigned char* out, const ZAQEnvelope* envelope, const LoaderContext* context) {
    WalkEnvelopeKey(envelope, context, [&](const void* data, size_t n) {
      std::memcpy(out, data, n);
      out += n;
      return true;
    });
  }
  static bool Matches(const unsigned char* key, size_t size, const ZAQEnvelope* envelope,
                      const LoaderContext* context) {
    const unsigned char* const end = key + size;
    return WalkEnvelopeKey(envelope, context,
                           [&](const void* data, size_t n) {
                             if (static_cast<size_t>(end - key) < n || std::memcmp(key, data, n) != 0) {
                               return false;
                             }
                             key += n;
                             return true;
                           }) &&
           key == end;
  }
};

// The configuration's attributes with those of the envelope after them, while the envelope
// (and what else its attributes come from) stays the same: made when a message comes with the
// envelope of the message before, which was checked with its attributes set. Null otherwise,
// or when they cannot be made (the context then sets them itself).
const MessageAttributes* EnvelopeAttributesFor(Session& s, const ZAQAllocator* allocator,
                                               const MessageAttributes& config_attributes,
                                               const ZAQEnvelope* envelope,
                                               const LoaderContext* context) {
  if (s.envelope_key == nullptr || !EnvelopeKey::Matches(s.envelope_key, s.envelope_key_size, envelope, context)) {
    return nullptr;
  }
  if (s.envelope_attributes != nullptr) return s.envelope_attributes;
  MessageAttributes* made = nullptr;
  try {
    made = new (allocator) MessageAttributes(allocator, nullptr);
  } catch (const ZAQErrorException&) {
    return nullptr;
  }
  // The lines are the context's, which writes them as it copies the attributes. The version
  // attributes come from their store when it is there: the engine is not asked again.
  const bool versions = s.version_attributes != nullptr &&
                        EnvelopeKey::Matches(s.version_key, s.version_key_size, nullptr, context);
  if (!made->CopyFrom(versions ? *s.version_attributes : config_attributes) ||
      made->SetEnvelopeAttributes(envelope, context, false, versions) != 0) {
    ZAQDelete(allocator, made);
    return nullptr;
  }
  s.envelope_attributes = made;
  return made;
}

// The configuration's attributes with the four version ones after them, for this loader
// context; null when they were not made for it.
const MessageAttributes* VersionAttributesFor(const Session& s, const LoaderContext* context) {
  if (s.version_attributes == nullptr ||
      !EnvelopeKey::Matches(s.version_key, s.version_key_size, nullptr, context)) {
    return nullptr;
  }
  return s.version_attributes;
}

// Makes the store of the configuration's attributes with the four version ones after them for
// a loader context that just gave a context its version (asked again, it gives it again
// without a line); nothing is made when memory is short.
void MakeVersionAttributes(Session& s, const ZAQAllocator* allocator, const LoaderContext* context) {
  if (s.config_attributes == nullptr || VersionAttributesFor(s, context) != nullptr) return;
  ZAQDelete(allocator, s.version_attributes);
  s.version_attributes = nullptr;
  ZAQFree(allocator, s.version_key);
  s.version_key = nullptr;
  s.version_key_size = 0;
  MessageAttributes* made = nullptr;
  try {
    made = new (allocator) MessageAttributes(allocator, nullptr);
  } catch (const ZAQErrorException&) {
    return;
  }
  const size_t size = EnvelopeKey::Size(nullptr, context);
  auto* key = static_cast<unsigned char*>(ZAQMalloc(allocator, size));
  if (key == nullptr || !made->CopyFrom(*s.config_attributes) || made->SetVersionAttributes(context, false) != 0) {
    ZAQFree(allocator, key);
    ZAQDelete(allocator, made);
    return;
  }
  EnvelopeKey::Write(key, nullptr, context);
  s.version_attributes = made;
  s.version_key = key;
  s.version_key_size = size;
}

// Keeps the key of an envelope whose attributes the new context set itself (with the engine's
// version: else the next message would only try again), for the next message to compare.
void NoteEnvelope(Session& s, const ZAQAllocator* allocator, const ZAQEnvelope* envelope,
                  const LoaderContext* context) {
  ZAQDelete(allocator, s.envelope_attributes);
  s.envelope_attributes = nullptr;
  if (s.context == nullptr || s.context->attributes().FindAttribute("ZAQ_VERSION") == nullptr) {
    ZAQFree(allocator, s.envelope_key);
    s.envelope_key = nullptr;
    s.envelope_key_size = 0;
    return;
  }
  MakeVersionAttributes(s, allocator, context);
  const size_t size = EnvelopeKey::Size(envelope, context);
  if (size > s.envelope_key_size || s.envelope_key == nullptr) {
    ZAQFree(allocator, s.envelope_key);
    s.envelope_key_size = 0;
    s.envelope_key = static_cast<unsigned char*>(ZAQMalloc(allocator, size));
    if (s.envelope_key == nullptr) return;
  }
  EnvelopeKey::Write(s.envelope_key, envelope, context);
  s.envelope_key_size = size;
}

}  // namespace

uint32_t MakeMessageContext(Session& s, const ZAQAllocator* allocator, LoaderContext* context,
                            const MessageContextParams& params) {
  if (s.context != nullptr) {
    if (s.lua != nullptr) zaq_lua::InvalidateBoxes(s.lua->state(), zaq_lua::BoxScope::kMessage);
    EndMessageContext(s);
    FreeExecutedRules(allocator, s.srv_result);
  }
  if (s.context_block == nullptr) {
    s.context_block = ZAQMalloc(allocator, sizeof(ZAQMsgCheckContext));
    if (s.context_block == nullptr) return ZAQ_ERROR_NO_MEMORY;
  }
  try {
    if (s.user_list_finds == nullptr) s.user_list_finds = new (allocator) UserListFinds(allocator);
    if (s.message_attributes == nullptr) {
      s.message_attributes = new (allocator) MessageAttributes(allocator, nullptr);
    }
  } catch (const ZAQErrorException& e) {
    return static_cast<uint32_t>(e.code());
  }
  database::Database* db = DatabaseOf(s.database);
  MsgCheckInputs in;
  in.interpreter = s.interpreter;
  in.option_strings = db != nullptr ? db->GetOptionsProvider() : nullptr;
  in.database_aux = db != nullptr ? db->GetAuxObject() : nullptr;
  in.envelope = params.envelope;
  in.config = params.config;
  in.lists = const_cast<ZAQBWLists*>(params.lists);
  in.options = params.options;
  in.option_count = params.option_count;
  in.first_map_path = params.map_path;
  in.kwy2_session = &s.kwy2_client;
  in.filter = s.filter;
  in.image_base = db != nullptr ? db->GetIMQBase() : nullptr;
  in.callbacks = s.callbacks;
  in.lua = s.lua != nullptr ? s.lua->state() : nullptr;
  in.loader_context = context;
  in.local_store = db != nullptr ? db->GetLocalDb() : nullptr;
  in.image_library = s.image_library;
  in.ostrel = static_cast<OstrelSessionContext*>(s.ostrel_context);
  in.async_resolver = s.async_resolver;
  in.dns_source = s.lua != nullptr ? s.lua->dns_preprocess().source_checker() : nullptr;
  in.shingles_searcher = static_cast<autox::ISearcher*>(s.shingles_searcher);
  in.spoof_checker = s.spoof_checker;
  in.config_attributes = params.config_attributes;
  in.options_in_config_attributes = params.options_in_config_attributes;
  in.envelope_in_config_attributes = params.envelope_in_config_attributes;
  in.versions_in_config_attributes = params.versions_in_config_attributes;
  // The context goes before the arena is dropped (DestroyInterpreter).
  in.arena = s.message_arena != nullptr ? s.message_arena->allocator() : nullptr;
  in.finds = s.user_list_finds;
  in.attributes = s.message_attributes;
  if (s.lua != nullptr) {
    in.add_buffer_to_lua = [](void* lua, const LuaChunk& buffer, const char* name) {
      return static_cast<LuaSession*>(lua)->AddBufferToLua(buffer, name);
    };
    in.lua_session = s.lua;
  }
  try {
    s.context = new (s.context_block) ZAQMsgCheckContext(in);
  } catch (const ZAQErrorException& e) {
    return static_cast<uint32_t>(e.code());
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  if (uint32_t status = s.context->status(); status != 0) return status;
  s.context->set_spam_probability(s.spam_probability);
  return ZAQ_OK;
}

uint32_t RunCheck(LoaderContext* context, ZAQSessionImpl* handle, bool new_message) {
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  const ZAQAllocator* allocator = engine_session->GetAllocator();
  Session& s = *engine_session->Get();
  std::vector<MergedOption, StdAllocator<MergedOption>> merged{
      StdAllocator<MergedOption>(allocator)};
  if (uint32_t code = MergeCheckOptions(s.session_options, s.check_options, merged); code != 0) {
    return code;
  }
  if (new_message) {
    MessageContextParams params;
    params.envelope = s.envelope;
    params.config = s.config;
    params.lists = s.lists;
    params.options = merged.data();
    params.option_count = merged.size();
    params.map_path = context != nullptr ? context->kwy_map_file : nullptr;
    // A session checks message after message with one configuration.
    const MessageAttributes* config_attributes = nullptr;
    if (s.config != nullptr) {
      config_attributes = ConfigAttributesFor(s, allocator, *s.config, params.options, params.option_count);
      params.config_attributes = config_attributes;
      params.options_in_config_attributes = config_attributes != nullptr;
    }
    // And most messages of a session come with the same envelope.
    if (config_attributes != nullptr) {
      if (const MessageAttributes* with_envelope =
              EnvelopeAttributesFor(s, allocator, *config_attributes, s.envelope, context)) {
        params.config_attributes = with_envelope;
        params.envelope_in_config_attributes = true;
      } else if (const MessageAttributes* with_versions = VersionAttributesFor(s, context)) {
        params.config_attributes = with_versions;
        params.versions_in_config_attributes = true;
      }
    }
    const uint32_t made = MakeMessageContext(s, allocator, context, params);
    if (config_attributes != nullptr && !params.envelope_in_config_attributes) {
      NoteEnvelope(s, allocator, s.envelope, context);
    }
    if (made != 0) return made;
  } else if (uint32_t code = s.context->SetOptionsAttributes(merged.data(), merged.size());
             code != 0) {
    return code;
  }
  // The DKIM hashing of a new message took its time from the check's limit.
  uint64_t hashing_ms = 0;
  if (Dkim::SignaturesParser* dkim = HashingDkimParser(s); new_message && dkim != nullptr) {
    hashing_ms = dkim->TimeSpent();
  }
  uint32_t code = PerformCheck(s, allocator, s.lua != nullptr ? s.lua->state() : nullptr, hashing_ms);
  if (code != 0) return code;
  if (s.spam_probability != nullptr) s.spam_probability->Reset();
  return ZAQ_OK;
}

uint32_t PerformCheck(Session& s, const ZAQAllocator* allocator, lua_State* state, uint64_t spent_ms) {
  ZAQLogDebug(u"Check started");
  if (state == nullptr || s.lua == nullptr || s.context == nullptr) {
    ZAQLogError(u"LUA: no Lua to check");
    return ZAQ_ERROR_LUA;
  }
  const ZAQCheckConfig* config = s.context->config();
  uint32_t limit_ms = config != nullptr ? config->check_timeout : 0;
  // What the DKIM hashing took, up to its share; the rules always keep the rest.
  if (limit_ms != 0) limit_ms -= static_cast<uint32_t>(std::min<uint64_t>(spent_ms, limit_ms / kDkimShareOfCheckLimit));
  // The registration runs the embedded chunk, which reaches tables the rules may have given
  // metatables: it runs under the check's limit too.
  s.lua->holder().ArmTimeLimit(limit_ms);
  uint32_t opened = OpenEngineClassesForCheck(state);
  bool registration_expired = s.lua->holder().TimeLimitExpired();
  s.lua->holder().DisarmTimeLimit();
  if (opened != 0 || registration_expired) {
    ZAQLogError(u"%hs. Error while calling lua", "Session::PerformCheck");
    if (registration_expired) return ZAQ_ERROR_CHECK_TIMEOUT;
    return opened == ZAQ_ERROR_NO_MEMORY ? ZAQ_ERROR_NO_MEMORY : ZAQ_ERROR_LUA;
  }
  zaq_lua::TakeLimitCut(state);  // a note left by an earlier run
  zaq_lua::ResetRunArchiveBytes(state);
  CheckTimeout& timeout = s.context->check_timeout();
  timeout.set_raise_function(RaiseLuaError);
  timeout.Arm(limit_ms, state);
  InterpreterAPI* api = s.context;
  uint32_t code = CallRuleWithTimeLimit(s.lua->holder(), "Interpret", api, "InterpreterAPI",
                                        limit_ms);
  timeout.Disarm();
  bool expired = code == ZAQ_ERROR_CHECK_TIMEOUT || timeout.IsExpired();
  if (code != 0) {
    ZAQLogError(u"%hs. Error while calling lua", "Session::PerformCheck");
    // Running out of memory is the cause even when it took the run past its limit.
    if (code == ZAQ_ERROR_NO_MEMORY) return ZAQ_ERROR_NO_MEMORY;
    return expired ? ZAQ_ERROR_CHECK_TIMEOUT : ZAQ_ERROR_LUA;
  }
  if (expired) return ZAQ_ERROR_CHECK_TIMEOUT;
  const bool archive_cut = zaq_lua::TakeLimitCut(state);
  if (uint32_t built = BuildCheckResult(s, allocator, archive_cut); built != 0) return built;
  return BuildServiceResult(s, allocator, s.context->GetLoaderContext());
}

uint32_t BuildCheckResult(Session& s, const ZAQAllocator* allocator, bool archive_cut) {
  ZAQCheckResult& r = s.result;
  ZAQMsgCheckContext& ctx = *s.context;
  r.status = -10;
  int32_t status_register = ctx.GetRegister(kStatusRegister);
  r.quarantine = ctx.GetRegister(kQuarantineRegister);
  ZAQLogDebug(u"Quarantine recommended: %hs", r.quarantine != 0 ? "yes" : "no");
  r.status = MapStatus(status_register, s.mass_mail);
  ZAQLogDebug(u"Result of checking %i", r.status);

  // The last check's block and array are used again while they are small.
  r.line_count = 0;
  if (s.result_line_block_capacity > kKeptLineBlockBytes) {
    ZAQFree(allocator, s.result_line_block);
    s.result_line_block = nullptr;
    s.result_line_block_capacity = 0;
  }
  if (s.result_line_capacity > kKeptLineCount) {
    ZAQFree(allocator, r.lines);
    r.lines = nullptr;
    s.result_line_capacity = 0;
  }
  r.method = nullptr;
  uint32_t& capacity = s.result_line_capacity;
  LineTexts texts(allocator, r, s.result_line_block, s.result_line_block_capacity);

  if (ZAQHeaders* headers = ctx.GetHeaders(0)) {
    headers->SetIteratorStart();
    const char* name = nullptr;
    const char* value = nullptr;
    while (headers->GetNewHeader(&name, &value)) {
      if (name == nullptr || value == nullptr) {
        ZAQ_ERROR_INDICATION_LINE(320);
        break;
      }
      if (r.method == nullptr) {
        if (HasPrefix(name, "X-Quorvane-Method")) {
          r.method = KeepMethod(s, allocator, value);
          if (r.method == nullptr) return NoMemoryAt590();
        } else if (HasPrefix(value, "Method: ")) {
          r.method = KeepMethod(s, allocator, value + 8);
          if (r.method == nullptr) return NoMemoryAt599();
        }
      }
      // Only the engine's own result headers become lines.
      if (!HasPrefix(name, kResultPrefix)) continue;
      if (r.line_count == capacity) {
        auto* grown = static_cast<char**>(
            ZAQRealloc(allocator, r.lines, sizeof(char*) * (capacity + kLineGrowth)));
        if (grown == nullptr) return NoMemoryAt611();
        r.lines = grown;
        capacity += kLineGrowth;
      }
      const bool made = HasPrefix(name + kResultPrefixLength, "Info")
                            ? texts.Add({value})
                            : texts.Add({name + kResultPrefixLength, ": ", value});
      if (!made) return NoMemoryAt630();
    }
  }
  if (r.method == nullptr) {
    r.method = KeepMethod(s, allocator, "none");
    if (r.method == nullptr) return NoMemoryAt642();
  }
  // The verdict says when a limit left part of the message unread.
  for (const char* line : {ctx.message_cut() ? kMessageCutLine : nullptr, archive_cut ? kArchiveCutLine : nullptr,
                           ctx.image_cut() ? kImageCutLine : nullptr}) {
    if (line == nullptr) continue;
    if (r.line_count == capacity) {
      auto* grown = static_cast<char**>(ZAQRealloc(allocator, r.lines, sizeof(char*) * (capacity + kLineGrowth)));
      if (grown == nullptr) return ZAQ_ERROR_NO_MEMORY;
      r.lines = grown;
      capacity += kLineGrowth;
    }
    if (!texts.Add({line})) return ZAQ_ERROR_NO_MEMORY;
  }

  // What the user-list operations found in this run.
  if (!CopyFoundTexts(allocator, ctx.user_white_phrases(), r.white_phrases, r.white_phrase_count) ||
      !CopyFoundTexts(allocator, ctx.user_black_phrases(), r.black_phrases, r.black_phrase_count) ||
      !CopyFoundTexts(allocator, ctx.user_white_emails(), r.white_emails, r.white_email_count) ||
      !CopyFoundTexts(allocator, ctx.user_black_emails(), r.black_emails, r.black_email_count)) {
    return ZAQ_ERROR_NO_MEMORY;
  }

  const char* options_result = ctx.GetAttribute("options_result");
  uint32_t count = 0;
  if (options_result != nullptr) {
    for (const char* p = options_result; *p != '\0'; ++p) count += *p == ' ' ? 1 : 0;
  }
  if (count != 0) {
    auto* values = static_cast<uint32_t*>(ZAQCalloc(allocator, sizeof(uint32_t) * count));
    if (values == nullptr) return ZAQ_ERROR_NO_MEMORY;
    ZAQFree(allocator, r.option_results);
    r.option_results = values;
    // Each value is read from the next space on, the first from the start of the text.
    const char* p = options_result;
    for (uint32_t i = 0; i < count && p != nullptr; ++i) {
      unsigned value = 0;
      if (std::sscanf(p, " %u", &value) == 1) values[i] = value;
      p = std::strchr(i == 0 ? p : p + 1, ' ');
    }
  }
  r.option_result_count = count;
  r.rate = ctx.GetRate();
  ZAQLogDebug(u"Rate of checking %i", r.rate);
  return ZAQ_OK;
}

uint32_t BuildServiceResult(Session& s, const ZAQAllocator* allocator, LoaderContext*) {
  ZAQSrvCheckResult& r = s.srv_result;
  ZAQMsgCheckContext& ctx = *s.context;
  r.category = ctx.GetRegister(kCategoryRegister);
  r.register98 = ctx.GetRegister(kRegister98);
  r.lua = s.lua != nullptr ? s.lua->state() : nullptr;

  if (uint32_t code = BuildImageSample(ctx, allocator, r); code != 0) return code;

  FreeExecutedRules(allocator, r);
  const ServiceCheckContext& executed = ctx.executed_rules();
  if (executed.count() != 0) {
    r.executed_rules = static_cast<ZAQExecutedRule*>(
        ZAQMalloc(allocator, sizeof(ZAQExecutedRule) * executed.count()));
    if (r.executed_rules == nullptr) {
      ZAQ_ERROR_INDICATION_LINE(317);
      return ZAQ_ERROR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < executed.count(); ++i) {
      r.executed_rules[i] = {executed.rules()[i].rule_id, executed.rules()[i].weight};
    }
    r.executed_rule_count = executed.count();
  }

  // The version-1 hash-lookup records, once the rules had them prepared.
  ZAQFree(allocator, r.checksums);
  r.checksums = nullptr;
  r.checksum_count = 0;
  if (const uint64_t n = ctx.result_checksum_count(); n != 0) {
    r.checksums = static_cast<ZAQKwyChecksum*>(ZAQMalloc(allocator, sizeof(ZAQKwyChecksum) * n));
    if (r.checksums == nullptr) {
      ZAQ_ERROR_INDICATION_LINE(340);
      return ZAQ_ERROR_NO_MEMORY;
    }
    for (uint64_t i = 0; i < n; ++i) {
      r.checksums[i].type = ctx.result_checksums()[i].type;
      std::memcpy(r.checksums[i].checksum, ctx.result_checksums()[i].hash, 16);
    }
    r.checksum_count = static_cast<uint32_t>(n);
  }

  ZAQFree(allocator, r.category_text);
  r.category_text = nullptr;
  if (const char* category = ctx.GetAttribute("CATEGORY")) {
    r.category_text = ZAQStrdup(allocator, category);
    if (r.category_text == nullptr) {
      ZAQ_ERROR_INDICATION_LINE(363);
      return ZAQ_ERROR_NO_MEMORY;
    }
  }
  FreeTermHits(allocator, r.recent_terms, r.recent_term_count);
  FreeTermHits(allocator, r.outside_terms, r.outside_term_count);
  FreeWorkedTerms(allocator, r);
  // The term lists need the message's filtration result.
  if (!ctx.filter_called()) return ZAQ_OK;
  if (r.category == kRecentTermsCategoryId || r.category == kOutsideTermsCategoryId) {
    if (!ctx.worked_terms_ready()) ctx.CollectWorkedTerms();
    try {
      if (r.category == kRecentTermsCategoryId) {
        const TermFilterByCategory filter(kRecentTermsCategory);
        CopyTermHits(allocator, ctx.FilterWorkedTerms(&filter), r.recent_terms,
                     r.recent_term_count);
      } else {
        const TermFilterExceptCategory filter;
        CopyTermHits(allocator, ctx.FilterWorkedTerms(&filter), r.outside_terms,
                     r.outside_term_count);
      }
    } catch (...) {
      // The selection could not be made: no memory for its copies.
      return ZAQ_ERROR_NO_MEMORY;
    }
  } else if (r.category == kWorkedTermsCategoryId) {
    if (uint32_t code = BuildWorkedTerms(ctx, allocator, r); code != 0) return code;
  }
  return ZAQ_OK;
}

uint32_t GetResult(const ZAQSessionImpl* handle, ZAQCheckResult** out) {
  Session* s = SessionOf(handle);
  if (s == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *out = &s->result;
  return ZAQ_OK;
}

uint32_t GetSrvResult(const ZAQSessionImpl* handle, ZAQSrvCheckResult** out) {
  Session* s = SessionOf(handle);
  if (s == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (s->context == nullptr) {
    *out = nullptr;
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  *out = &s->srv_result;
  return ZAQ_OK;
}

}  // namespace engine
