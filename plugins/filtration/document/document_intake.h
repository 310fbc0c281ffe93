// The intake of a document's subject and body into the store the linguistic processor reads:
// cut to the database's document size limit, laid end to end, with their typed spans in one
// canonical order.
#pragma once

#include <cstdint>

#include "plugins/filtration/linguistic/lingproc.h"
#include "zaq/filtration.h"

constexpr uint64_t kCfDefaultDocumentSizeLimit = 32768;
// Span kinds of the whole subject and the whole body.
constexpr uint16_t kCfSpanBody = 1;
constexpr uint16_t kCfSpanSubject = 2;

struct cf_document_store {
  explicit cf_document_store(const ZAQAllocator* allocator = nullptr,
                             uint64_t limit = kCfDefaultDocumentSizeLimit)
      : document(allocator), size_limit(limit) {}

  lp_document document;
  uint64_t size_limit;
};

// 0, or 1 when a text or a span could not be added (the store then holds what came before).
// The subject is copied with copy_subject, else referenced; the body is always copied.
int cf_document_intake(cf_document_store* store, const cf_document* subject,
                       const cf_document* body, bool copy_subject);
