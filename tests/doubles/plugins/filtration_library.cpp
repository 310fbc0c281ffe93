// The filtration stand-in as a loadable library (id 1): the in-process double's answers for
// an empty filter, except where the engine would take them for a failure of every message.
// Opening gives a dummy filter whose head reads "no database, no work list, no signature
// hits"; a check gives an empty result and the matched terms an empty list, each freed by its
// own operation; a text extractor hands its input to the sink unchanged (no charset
// conversion, no marks), so the engine's text passes go through, and gives the src="data:..."
// attributes of its input as image tags of the HTML features, so that data: URLs reach the
// entities.
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "tests/doubles/filtration_double.h"
#include "zaq/filtration.h"
#include "zaq/html_features.h"

namespace {

// Tells a filter of this library from any other pointer handed back.
constexpr uint32_t kDummyFilterTag = 0x46445531u;
constexpr int16_t kInvalidArgument = -22;

struct PassThroughExtractor {
  cf_text_extractor_head head;  // first: the engine reads it
  cf_text_sink sink;
  const ZAQAllocator* allocator;
  cf_html_features_slot* features;
};

// The data: URLs of src="..." attributes as img tags; nothing without one.
void AddDataUrlFeatures(cf_html_features_slot* slot, const char* data, uint64_t length) {
  if (slot == nullptr || slot->factory == nullptr || slot->features != nullptr) return;
  static const char kSource[] = "src=\"data:";
  const std::string_view text(data, length);
  Features::IHtmlFeatures* features = nullptr;
  for (size_t at = text.find(kSource); at != std::string_view::npos; at = text.find(kSource, at)) {
    const size_t begin = at + 5;
    const size_t end = text.find('"', begin);
    if (end == std::string_view::npos) break;
    if (features == nullptr) {
      features = slot->factory->CreateHtmlFeatures(slot->argument).object;
      if (features == nullptr) return;
      slot->features = features;
    }
    const std::string value(text.substr(begin, end - begin));
    features->AddTag("img", false)->AddAttribute("src", value.c_str());
    at = end;
  }
}

class EmptyFiltrationLibrary final : public doubles::FiltrationDouble {
 public:
  using FiltrationDouble::FiltrationDouble;

  content_filter* filter_open(const ZAQAllocator* allocator, LoaderContext* context,
                              const char16_t*) override {
    return MakeFilter(allocator, context);
  }
  content_filter* filter_open_fs(const ZAQAllocator* allocator, LoaderContext* context,
                                 fstorage*) override {
    return MakeFilter(allocator, context);
  }
  int filter_close(content_filter* filter) override {
    if (filter == nullptr) return 0;
    auto* head = reinterpret_cast<cf_content_filter_head*>(filter);
    // Not one of ours: freeing it through a guessed allocator would corrupt the heap.
    if (head->live_tag != kDummyFilterTag) return -1;
    head->live_tag = 0;
    ZAQFree(head->allocator, head);
    return 0;
  }

  cf_check_result* filter_check(content_filter* filter, const cf_document*, const cf_document*,
                                cf_check_result*, int) override {
    return MakeResult(filter != nullptr ? CfFilterHead(filter)->allocator : GetAllocator());
  }

  cf_matched_terms* GetMatchedTerms(cf_terms_base*) override {
    auto* list =
        static_cast<cf_matched_terms*>(ZAQCalloc(GetAllocator(), sizeof(cf_matched_terms)));
    if (list == nullptr) return nullptr;
    list->allocator = GetAllocator();
    return list;
  }
  void SortMatchedTerms(cf_matched_terms*) override {}
  void FreeMatchedTerms(cf_matched_terms* list) override {
    if (list == nullptr) return;
    ZAQFree(list->allocator, list);
  }

  cf_text_extractor* CreateExtractor(const ZAQAllocator* allocator, LoaderContext*, uint32_t,
                                     uint32_t, uint64_t user_value,
                                     cf_html_features_slot* features) override {
    allocator = ZAQResolveAllocator(allocator);
    auto* x =
        static_cast<PassThroughExtractor*>(ZAQCalloc(allocator, sizeof(PassThroughExtractor)));
    if (x == nullptr) return nullptr;
    x->head.user_value = user_value;
    x->allocator = allocator;
    x->features = features;
    return reinterpret_cast<cf_text_extractor*>(x);
  }
  void SetExtractorOption(cf_text_extractor* extractor, cf_text_sink sink) override {
    if (extractor != nullptr) reinterpret_cast<PassThroughExtractor*>(extractor)->sink = sink;
  }
  int16_t RunExtractor(cf_text_extractor* extractor, const char* data,
                       uint64_t length) override {
    if (extractor == nullptr || (data == nullptr && length != 0)) return kInvalidArgument;
    auto* x = reinterpret_cast<PassThroughExtractor*>(extractor);
    if (x->sink == nullptr || length == 0) return kCfExtractorNothingToRun;
    try {
      AddDataUrlFeatures(x->features, data, length);
    } catch (const std::bad_alloc&) {
      return -12;
    }
    // The sink is promised a terminating NUL after the text; the input need not have one.
    auto* copy = static_cast<char*>(ZAQMalloc(x->allocator, length + 1));
    if (copy == nullptr) return -12;
    std::memcpy(copy, data, length);
    copy[length] = '\0';
    const int16_t status = x->sink(extractor, copy, length);
    ZAQFree(x->allocator, copy);
    return status < 0 ? status : 0;
  }
  int16_t RunAndDestroyExtractor(cf_text_extractor* extractor, const char* data,
                                 uint64_t length) override {
    if (extractor == nullptr) return kInvalidArgument;
    const int16_t status = data != nullptr ? RunExtractor(extractor, data, length) : 0;
    auto* x = reinterpret_cast<PassThroughExtractor*>(extractor);
    ZAQFree(x->allocator, x);
    return status;
  }
  uint32_t GetExtractorKind(cf_text_extractor*) override { return 0; }

 private:
  content_filter* MakeFilter(const ZAQAllocator* allocator, LoaderContext* context) {
    allocator = allocator != nullptr ? allocator : GetAllocator();
    auto* head = static_cast<cf_content_filter_head*>(
        ZAQCalloc(allocator, sizeof(cf_content_filter_head)));
    if (head == nullptr) return nullptr;
    head->allocator = allocator;
    head->context = context;
    head->live_tag = kDummyFilterTag;
    return reinterpret_cast<content_filter*>(head);
  }
};

}  // namespace

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdFiltration)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry*, uint32_t) {
  if (context == nullptr || context->allocator == nullptr) return false;
  ApplyLoaderContextSettings(context, allocator);
  ZAQLogFlood(u"Internal variables inited");
  if (GetOrAddLibraryRecord(context, kLibraryIdFiltration) == nullptr) return false;
  return RegisterInterface<EmptyFiltrationLibrary>(context, kLibraryIdFiltration,
                                                   kInterfaceIdFiltration);
}
