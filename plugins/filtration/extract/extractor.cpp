#include "plugins/filtration/extract/extractor.h"

#include <algorithm>

#include <new>

#include "foundation/charset/double_byte.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "plugins/filtration/extract/html_parser.h"
#include "plugins/filtration/extract/plain_text_parser.h"
#include "plugins/filtration/extract/rtf_parser.h"
#include "plugins/filtration/extract/word_parser.h"

ZAQ_SOURCE_VERSION("plugins/filtration/extract/extractor.cpp", 1);

namespace filtration {
namespace {

template <typename Parser>
IDocumentParser* MakeParser(const ZAQAllocator* allocator) {
  return new (allocator) Parser(allocator);
}

void DestroyParser(const ZAQAllocator* allocator, IDocumentParser*& parser) {
  if (parser == nullptr) return;
  parser->Release();
  ZAQDelete(allocator, parser);
  parser = nullptr;
}

// The slot's features object is replaced by a new one from its factory.
void MakeHtmlFeatures(cf_html_features_slot* slot) {
  if (slot == nullptr || slot->factory == nullptr) return;
  Features::Held<Features::IHtmlFeatures> held = slot->factory->CreateHtmlFeatures(slot->argument);
  if (held.object == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  if (slot->features != nullptr && slot->features != held.object) {
    ZAQDelete(slot->allocator, slot->features);
  }
  slot->features = held.object;
  slot->allocator = held.allocator;
}

void DropCurrent(cf_text_extractor* extractor) {
  if (extractor->current == nullptr) return;
  extractor->current->End();
  extractor->current->Release();
  extractor->current = nullptr;
}

}  // namespace

int32_t UndeclaredSingleByteCharset(const char* text, uint64_t length) {
  constexpr uint64_t kExamined = 65536;
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  const uint64_t n = text == nullptr ? 0 : std::min(length, kExamined);
  auto alnum = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  uint64_t high = 0, alone = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // A0 is the no-break space in both code pages: it tells nothing.
    if (b[i] < 0x80 || b[i] == 0xA0) continue;
    ++high;
    // Alone: ASCII on both sides and a letter or digit beside it, as in "Caf\xE9 " or "\xA3200".
    if (i > 0 && i + 1 < n && b[i - 1] < 0x80 && b[i + 1] < 0x80 &&
        (alnum(b[i - 1]) || alnum(b[i + 1]))) {
      ++alone;
    }
  }
  return high > 0 && 2 * alone > high ? TXM_CHARSET_WINDOWS_1252 : TXM_CHARSET_WINDOWS_1251;
}

int32_t UndeclaredCharset(const char* text, uint64_t length) {
  const int32_t double_byte = DoubleByteCharset(text, static_cast<size_t>(length));
  return double_byte != 0 ? double_byte : UndeclaredSingleByteCharset(text, length);
}

bool ExtractorReady(const cf_text_extractor* e) {
  return e != nullptr && e->data_begin != nullptr && e->data_end != nullptr &&
         e->position != nullptr && e->data_end >= e->data_begin && e->position >= e->data_begin;
}

void AppendMark(cf_text_extractor* e, uint16_t code, uint64_t offset) {
  jusk::array<cf_extractor_mark>& list = e->mark_list;
  const cf_extractor_mark mark{code, kMarkLast, e->delivered + offset};
  if (!list.empty()) list[list.size() - 1].flags = 0;
  // A page of links makes tens of thousands of marks: the list doubles rather than grows by
  // a tenth (a failure here leaves the growth to the append).
  if (list.size() == list.capacity()) (void)list.reserve(2 * list.size());
  const uint32_t result = list.push_back(mark);
  if (result != ZAQ_OK) {
    e->mark_error = result;
    if (result != ZAQ_ERROR_NO_MEMORY) ZAQLogError(u"AppendMark: the mark list refused a mark");
  }
  if (!list.empty()) list[list.size() - 1].flags = kMarkLast;
  e->marks = list.empty() ? nullptr : list.data();
  e->mark_count = list.size();
}

int16_t FlushPending(cf_text_extractor* e) {
  const uint64_t length = static_cast<uint64_t>(e->pending.size());
  e->status = 0;
  if (e->sink != nullptr) {
    e->status = static_cast<uint16_t>(e->sink(e, e->pending.c_str(), length));
  }
  e->delivered += length;
  e->position = e->data_end;
  return Status(e);
}

cf_text_extractor* CreateTextExtractor(const ZAQAllocator* allocator, LoaderContext* context,
                                       uint32_t flags, uint32_t kinds, uint64_t user_value,
                                       cf_html_features_slot* features) {
  allocator = ZAQResolveAllocator(allocator);
  cf_text_extractor* e = new (allocator) cf_text_extractor(allocator);
  try {
    e->user_value = user_value;
    e->kinds = kinds & kKindMask;
    const uint32_t asked = e->kinds == 0 ? kKindMask : e->kinds;
    e->flags = flags;
    e->interfaces = context;
    e->txmorph = FindInterfaceAs<txmorph_interface>(context, kInterfaceIdTxMorph);
    int slot = 0;
    if ((asked & kKindText) != 0) e->parsers[slot++] = MakeParser<PlainTextParser>(allocator);
    ++slot;  // kind 0x02 has no parser
    // The HTML parser's slot: its feature records are made here for it.
    if ((asked & kKindHtml) != 0) {
      MakeHtmlFeatures(features);
      e->parsers[slot] = new (allocator) HtmlParser(allocator, e->txmorph);
    }
    e->html_features = features;
    ++slot;
    if ((asked & kKindRtf) != 0) e->parsers[slot] = MakeParser<RtfParser>(allocator);
    ++slot;
    ++slot;  // kind 0x10 has no parser
    if ((asked & kKindWord) != 0) e->parsers[slot] = MakeParser<WordParser>(allocator);
    ++slot;
    e->parser_count = static_cast<int16_t>(slot);
    for (int i = 0; i < slot; ++i) {
      if (e->parsers[i] != nullptr && e->parsers[i]->Attach(e) != 0) {
        DestroyParser(allocator, e->parsers[i]);
      }
    }
  } catch (...) {
    DestroyTextExtractor(e);
    throw;
  }
  return e;
}

int16_t RunTextExtractor(cf_text_extractor* e, const char* data, uint64_t length) {
  const bool kind_0x10 = e->current != nullptr && e->current->GetKind() == 0x10;
  if (!kind_0x10 && (data == nullptr || length == 0)) return kTeNothingToRun;
  e->data_begin = e->position = data;
  e->data_end = data + length;
  if (e->current == nullptr) {
    for (int i = e->parser_count - 1; i >= 0; --i) {
      IDocumentParser* parser = e->parsers[i];
      if (parser == nullptr) continue;
      if (HasFlag(e, CF_TE_NO_DETECTION) || parser->Detect()) {
        e->current = parser;
        parser->Begin();
        break;
      }
    }
    if (e->current == nullptr) return kTeNothingToRun;
  }
  const int16_t status = e->current->Parse();
  e->kind = e->current->GetKind();
  e->subkind = e->current->GetSubKind();
  if (HasFlag(e, CF_TE_MARK_URLS)) DropCurrent(e);
  return status;
}

void DestroyTextExtractor(cf_text_extractor* e) {
  if (e == nullptr) return;
  if (e->current != nullptr) e->current->End();
  e->current = nullptr;
  // Most of the slots are empty: they are passed over without a call each.
  for (IDocumentParser*& parser : e->parsers) {
    if (parser != nullptr) DestroyParser(e->allocator, parser);
  }
  ZAQDelete(e->allocator, e);
}

}  // namespace filtration
