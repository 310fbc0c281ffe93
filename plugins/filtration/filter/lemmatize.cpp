#include "plugins/filtration/filter/lemmatize.h"

#include <cstring>

#include "foundation/core/memory.h"
#include "plugins/filtration/database/filterdb_config.h"
#include "plugins/filtration/document/document_intake.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "plugins/filtration/terms/terms_format.h"

namespace {

namespace t = filtration::terms;

constexpr uint64_t kStartSize = 64;

// A growing output text; it doubles whenever the next piece and a terminator would not fit.
struct Output {
  const ZAQAllocator* allocator;
  char* text = nullptr;
  uint64_t size = 0;
  uint64_t length = 0;

  bool Append(const char* piece, uint64_t n) {
    while (length + n + 1 > size) {
      char* grown = static_cast<char*>(ZAQRealloc(allocator, text, size * 2));
      if (grown == nullptr) return false;
      text = grown;
      size *= 2;
    }
    std::memcpy(text + length, piece, n);
    length += n;
    text[length] = '\0';
    return true;
  }
};

struct ProcessorOwner {
  cf_lingproc* p = nullptr;
  ~ProcessorOwner() { lp_destroy(p); }
};

}  // namespace

int cf_lemmatize_text(const ZAQAllocator* allocator, LoaderContext* context, const char* text,
                      char** out_text, uint64_t* out_length, bool alternative_forms,
                      bool fold_ids, bool utf8_mode, int lcid, uint8_t option) {
  allocator = ZAQResolveAllocator(allocator);
  if (out_text != nullptr) *out_text = nullptr;
  if (out_length != nullptr) *out_length = 0;
  Output out{allocator};
  out.text = static_cast<char*>(ZAQMalloc(allocator, kStartSize));
  if (out.text == nullptr) return 1;
  out.size = kStartSize;
  out.text[0] = '\0';
  if (out_text != nullptr) *out_text = out.text;
  if (text == nullptr) return 1;

  cf_filterdb_options options;
  GetDefaultFilterDbOptions(&options);
  options.linguistic.flags = utf8_mode ? 0x7900 : 0x3900;
  ProcessorOwner processor;
  processor.p = lp_create_from_settings(
      &options.linguistic, cf_lingproc_create(allocator, context, &options.linguistic));
  if (processor.p == nullptr) return 1;

  cf_document_store store(allocator, options.document_size_limit);
  const cf_document subject{nullptr, 0, nullptr, 0};
  const cf_document body{text, std::strlen(text), nullptr, 0};
  if (cf_document_intake(&store, &subject, &body, true) != 0) return 1;
  switch (lcid) {
    case 1031:
    case 1033:
    case 1034:
    case 1036:
      store.document.primary_lcid = static_cast<uint32_t>(lcid);
      break;
    case 1049:
      store.document.primary_lcid = 1049;
      store.document.secondary_lcid = 1033;
      break;
    default:
      break;
  }
  const uint32_t saved = lp_flags(processor.p);
  lp_set_flags(processor.p,
               ((option != 0 ? 0x13E00u : 0x3E00u) | (utf8_mode ? 0x4000u : 0u)) & ~0x100u);
  lp_result result(allocator);
  const int processed = lp_process(processor.p, &store.document, &result);
  lp_set_flags(processor.p, saved);
  if (processed != 0) return 1;

  char word[512];
  auto render = [&](uint32_t id) -> uint64_t {
    if (fold_ids) id = t::LexKey(id);
    const int n = lp_id_to_text(processor.p, id, word, sizeof word);
    return n > 0 && static_cast<uint64_t>(n) < sizeof word ? std::strlen(word) : 0;
  };
  const uint32_t* ids = result.id_data();
  for (uint64_t i = 0; i < result.entries.count(); ++i) {
    const lp_token_entry& entry = result.entry_data()[i];
    if (entry.id_count == 0) continue;
    const uint32_t first = ids[entry.first_id];
    if (t::IsIgnoredToken(first, t::kSeparatorTable.flags)) continue;
    const uint64_t n = render(first);
    if ((out.length != 0 && !out.Append(" ", 1)) || !out.Append(word, n)) {
      ZAQFree(allocator, out.text);
      if (out_text != nullptr) *out_text = nullptr;
      return 1;
    }
    if (alternative_forms && entry.id_count == 2) {
      const uint64_t m = render(ids[entry.first_id + 1]);
      if (!out.Append("/", 1) || !out.Append(word, m)) {
        ZAQFree(allocator, out.text);
        if (out_text != nullptr) *out_text = nullptr;
        return 1;
      }
    }
  }
  if (out_text != nullptr) *out_text = out.text;
  if (out_length != nullptr) *out_length = out.length;
  if (out_text == nullptr) ZAQFree(allocator, out.text);
  return 0;
}
