#include "plugins/filtration/document/document_intake.h"

#include <algorithm>


namespace {

// By offset; of equal offsets the longer span first; then the smaller kind.
int CompareSpans(cf_span a, cf_span b) {
  if (a.offset != b.offset) return a.offset < b.offset ? -1 : 1;
  if (a.length != b.length) return a.length > b.length ? -1 : 1;
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  return 0;
}

// The span list reports a failed growth itself, unless it is a plain lack of memory.
bool AddSpan(lp_document& document, cf_span span) { return document.spans.push_back(span) == 0; }

// Adds the first length bytes of a text and its spans shifted by base.
bool AddPart(lp_document& document, const cf_document& part, uint64_t length, uint64_t base,
             uint16_t kind, bool copy) {
  if (lp_document_add(&document, part.text, static_cast<int64_t>(length), copy) != 0) {
    return false;
  }
  if (!AddSpan(document, cf_span{kind, 0, base, length})) return false;
  if (part.spans == nullptr) return true;
  for (uint64_t i = 0; i < part.span_count; ++i) {
    const cf_span& s = part.spans[i];
    if (!AddSpan(document, cf_span{s.kind, 0, base + s.offset, s.length})) return false;
  }
  return true;
}

bool Present(const cf_document* part) {
  return part != nullptr && part->text != nullptr && part->length != 0;
}

}  // namespace

int cf_document_intake(cf_document_store* store, const cf_document* subject,
                       const cf_document* body, bool copy_subject) {
  if (store == nullptr) return 1;
  lp_document& document = store->document;
  lp_document_clear(&document);
  const uint64_t limit = store->size_limit;
  uint64_t subject_length = 0;
  if (Present(subject)) {
    subject_length = std::min(subject->length, limit);
    if (!AddPart(document, *subject, subject_length, 0, kCfSpanSubject, copy_subject)) return 1;
  }
  if (Present(body)) {
    const uint64_t body_length = std::min(body->length, limit - subject_length);
    if (!AddPart(document, *body, body_length, subject_length, kCfSpanBody, true)) return 1;
  }
  if (document.spans.sort(CompareSpans) != 0) return 1;
  return 0;
}
