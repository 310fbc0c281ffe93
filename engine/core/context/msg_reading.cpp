// The message reading operations of the check context.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/context/msg_check_context.h"
#include "engine/mime/mime_entity.h"
#include "engine/mime/mime_keywords.h"
#include "engine/mime/received_field.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"

ZAQ_SOURCE_VERSION("engine/core/context/msg_check_context.cpp", 1);

namespace {

const char* RootText(ContentInterpreter* ci, size_t* length, bool prolog) {
  ContentEntity* root = ci != nullptr ? ci->get_root_entity() : nullptr;
  MimeEntity* m = root != nullptr ? root->get_mime_entity() : nullptr;
  if (m == nullptr) return nullptr;
  int n = 0;
  const char* text = prolog ? m->get_prolog(&n) : m->get_epilog(&n);
  if (text == nullptr) return nullptr;
  if (length != nullptr) *length = n > 0 ? static_cast<size_t>(n) : 0;
  return text;
}

}  // namespace

const char* ZAQMsgCheckContext::GetPrologRAW(size_t* length) {
  return RootText(m_interpreter, length, true);
}
const char* ZAQMsgCheckContext::GetEpilogRAW(size_t* length) {
  return RootText(m_interpreter, length, false);
}

const char* ZAQMsgCheckContext::GetSubjectUTF8(size_t* length) {
  if (length != nullptr) *length = 0;
  ContentEntity* root = m_interpreter != nullptr ? m_interpreter->get_root_entity() : nullptr;
  if (root == nullptr || m_interpreter->interpret_entity(root, kStepFilterTextOnce) != 0) {
    return nullptr;
  }
  uint64_t n = 0;
  const char* subject = root->get_subject_text(&n);
  if (subject != nullptr && length != nullptr) *length = static_cast<size_t>(n);
  return subject;
}

const char* ZAQMsgCheckContext::GetHeadersRAW(size_t* length) {
  if (length != nullptr) *length = 0;
  ContentEntity* root = m_interpreter != nullptr ? m_interpreter->get_root_entity() : nullptr;
  if (root == nullptr) return nullptr;
  if ((root->get_done_steps() & kStepHeaders) == 0 &&
      m_interpreter->interpret_entity(root, kStepHeaders) != 0) {
    ZAQ_ERROR_INDICATION_LINE(2182);
    return nullptr;
  }
  uint64_t n = 0;
  const char* headers = root->get_original_headers(&n);
  if (headers != nullptr && length != nullptr) *length = static_cast<size_t>(n);
  return headers;
}

size_t ZAQMsgCheckContext::GetMsgSize() {
  if (m_interpreter == nullptr) return 0;
  const int64_t n = m_interpreter->get_parsed_size();
  return n > 0 ? static_cast<size_t>(n) : 0;
}
size_t ZAQMsgCheckContext::GetMsgBodySize() {
  if (m_interpreter == nullptr) return 0;
  const int64_t n = m_interpreter->get_body_size();
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void ZAQMsgCheckContext::MsgUrlsIteratorStart(bool distinct) {
  if (m_interpreter != nullptr) m_interpreter->set_unique_urls_mode(distinct);
}
size_t ZAQMsgCheckContext::GetMsgUrlsCount() {
  return m_interpreter != nullptr ? m_interpreter->get_url_count() : 0;
}
size_t ZAQMsgCheckContext::GetMsgUrlsCountWithoutDups() {
  return m_interpreter != nullptr ? m_interpreter->get_unique_url_count() : 0;
}
const char* ZAQMsgCheckContext::GetMsgUrl(size_t* length) {
  if (length != nullptr) *length = 0;
  if (m_interpreter == nullptr) return nullptr;
  uint64_t n = 0;
  const char* url = m_interpreter->get_next_url(&n);
  if (length != nullptr) *length = static_cast<size_t>(n);
  return url;
}

void ZAQMsgCheckContext::MsgPartsIteratorStart(int32_t type) {
  m_current_part = nullptr;
  m_next_part = nullptr;
  m_part_kind = type;
  if (m_interpreter == nullptr) return;
  ContentEntity* root = m_interpreter->get_root_entity();
  for (ContentEntity* e = root; e != nullptr; e = m_interpreter->get_next_entity(e)) {
    if (m_interpreter->interpret_entity(e, kStepStructure) != 0) return;
  }
  m_next_part = root;
}

const char* ZAQMsgCheckContext::GetMsgPartData(size_t* length) {
  if (length != nullptr) *length = 0;
  while (m_next_part != nullptr) {
    ContentEntity* e = m_next_part;
    const char* data = nullptr;
    uint64_t n = 0;
    auto step = [&](uint32_t steps) { return m_interpreter->interpret_entity(e, steps) == 0; };
    bool failed = false;
    switch (m_part_kind) {
      case MSG_PARTS_ITERATOR_TYPE_RAW:
        data = reinterpret_cast<const char*>(e->get_original_body(&n));
        break;
      case MSG_PARTS_ITERATOR_TYPE_TEXT_RAW:
        if (m_interpreter->is_entity_processable(e) && *e->get_type_code() != MIME_TYPE_APPLICATION) {
          if (!(failed = !step(kStepBodyText))) data = e->get_body_text(&n);
        }
        break;
      case MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8:
        if (m_interpreter->is_entity_processable(e)) {
          if (!(failed = !step(kStepSavedFilterText))) data = e->get_saved_cf_body(&n);
        }
        break;
      case MSG_PARTS_ITERATOR_TYPE_CF_RESULT:
        if (m_interpreter->is_entity_processable(e)) {
          if (!(failed = !step(kStepFilterCheck))) {
            if (cf_check_result* r = e->get_cf_result(); r != nullptr) {
              data = reinterpret_cast<const char*>(r);
              n = r->count;
              NoteCFResultGiven(r);
            }
          }
        }
        break;
      case MSG_PARTS_ITERATOR_TYPE_ATTACHMENT:
        if (!(failed = !step(kStepSubject))) {
          if (mime::Attachment* a = e->get_attachment(); a != nullptr) {
            data = static_cast<const char*>(a->GetData());
            n = a->GetSize();
          }
        }
        break;
      default:
        failed = true;
        break;
    }
    if (failed) {
      m_next_part = nullptr;
      return nullptr;
    }
    m_current_part = e;
    m_next_part = m_interpreter->get_next_entity(e);
    if (data != nullptr) {
      if (length != nullptr) *length = static_cast<size_t>(n);
      return data;
    }
  }
  return nullptr;
}

void ZAQMsgCheckContext::NoteCFResultGiven(const void* result) {
  if (std::find(m_cf_results_given.begin(), m_cf_results_given.end(), result) != m_cf_results_given.end()) {
    return;
  }
  try {
    m_cf_results_given.push_back(result);
  } catch (const std::bad_alloc&) {
    // Not noted: the rules' later question about it answers 0.
  }
}

const void* ZAQMsgCheckContext::GetMsgPartCFResult(size_t* length) {
  return GetMsgPartData(length);
}

const mime::Attachment* ZAQMsgCheckContext::GetMsgPartAttachment() {
  size_t n = 0;
  if (GetMsgPartData(&n) == nullptr || m_current_part == nullptr) return nullptr;
  return m_current_part->get_attachment();
}

Features::IHtmlFeaturesReader* ZAQMsgCheckContext::GetHtmlFeatures() {
  return m_current_part != nullptr ? m_current_part->html_features() : nullptr;
}

ContentEntityIterator* ZAQMsgCheckContext::GetCEIterator() {
  if (m_ce_iterator == nullptr) {
    m_ce_iterator = new (m_arena) ContentEntityIteratorImpl(m_arena, m_interpreter);
  }
  m_ce_iterator->Reset();
  return m_ce_iterator;
}

int32_t ZAQMsgCheckContext::GetCategoryIDFromMsgPartData(const void* cf_result, int32_t index) {
  if (cf_result == nullptr) {
    ZAQLogError(u"ZAQMsgCheckContext::GetCategoryIDFromMsgPartData: cf_result is NULL");
    return 0;
  }
  if (std::find(m_cf_results_given.begin(), m_cf_results_given.end(), cf_result) ==
      m_cf_results_given.end()) {
    ZAQLogError(u"ZAQMsgCheckContext::GetCategoryIDFromMsgPartData: not a filtration result of this message");
    return 0;
  }
  const auto* r = static_cast<const cf_check_result*>(cf_result);
  if (static_cast<uint64_t>(static_cast<uint32_t>(index)) >= r->count || r->items == nullptr) return 0;
  return r->items[static_cast<uint32_t>(index)].category_id;
}

ZAQHeaders* ZAQMsgCheckContext::GetHeaders(int32_t entity_index) {
  return m_headers.GetHeader(entity_index);
}

ReceivedIterator ZAQMsgCheckContext::GetReceivedIterator() {
  MimeEntity* root = m_interpreter != nullptr ? m_interpreter->parser().get_root_entity() : nullptr;
  if (root == nullptr) return ReceivedIterator{nullptr, 0};
  return ReceivedIterator{root->received_fields(), 0};
}

bool ZAQMsgCheckContext::IsIPLocalOrZero() {
  if (m_envelope == nullptr) return true;
  const ZAQIPAddress& v4 = m_envelope->client_address;
  const uint8_t* v4_bytes = reinterpret_cast<const uint8_t*>(&v4);
  const uint8_t* v6 = m_envelope->client_address_v6.p;
  bool v4_set = false;
  for (int i = 0; i < 5; ++i) v4_set = v4_set || v4_bytes[i] != 0;
  bool v6_set = false;
  for (int i = 0; i < 16; ++i) v6_set = v6_set || v6[i] != 0;
  if (!v4_set && !v6_set) return true;
  if (v4_set) {
    const uint32_t a = (uint32_t{v4.p1} << 24) | (uint32_t{v4.p2} << 16) | (uint32_t{v4.p3} << 8) | v4.p4;
    if (a == 0 || a == 0xFFFFFFFFu || (a >> 24) == 127 || (a >> 24) == 10 ||
        (a & 0xFFF00000u) == 0xAC100000u || (a & 0xFFFF0000u) == 0xC0A80000u) {
      return true;
    }
  }
  return v6_set && is_special_ipv6(v6);
}

const char* ZAQMsgCheckContext::GetAttachmentFileName(int32_t n) {
  if (n < 0 || static_cast<size_t>(n) >= m_name_offsets.size()) return nullptr;
  const uint32_t offset = m_name_offsets[static_cast<size_t>(n)];
  if (offset >= m_name_pool.size()) return nullptr;
  return m_name_pool.data() + offset;
}

int32_t ZAQMsgCheckContext::GetPartBodyOffset(int32_t n) {
  if (n < 0 || static_cast<size_t>(n) >= m_body_offsets.size()) return -1;
  return m_body_offsets[static_cast<size_t>(n)];
}
