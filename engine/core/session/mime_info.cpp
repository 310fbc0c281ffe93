// Descriptions of a message for the host: sizes, image statistics, subject, URLs and, part by
// part, bodies, image signatures, matched terms and category hits; the entity list; the
// hash-lookup checksums of a text sample. They re-run the filtration, image and shingle steps
// of the message check context with every description step switched on.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/auth/dkim/dkim.h"
#include "engine/core/session/engine_session.h"
#include "engine/checks/shingles/shingles_builder.h"
#include "engine/mime/data_url.h"
#include "engine/mime/mime_entity.h"
#include "engine/scripting/binding_support.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "zaq/filtration.h"
#include "zaq/imq.h"

namespace engine {

namespace {

// Capacity of the stack buffer for filtration checksums: 32 records of 17 bytes, 544 bytes in all.
// The plug-in is told this number, and its answer is cut to it again before records are read.
constexpr uint32_t kFuzRecords = 32;
// One byte of type, then the checksum bytes; the records lie back to back with no padding.
constexpr uint32_t kFuzRecordSize = 17;
constexpr int kFuzSelector = 6;
// Stride of the entries the host sees. GetKWYChecksumsFromSample hands out an array with this
// spacing and SendKWYChecksums walks its input with the same one, so a change of ZAQKwyChecksum
// affects both.
constexpr uint32_t kEntrySize = sizeof(ZAQKwyChecksum);
// Stored in both cf_values of a MIME part without a filtration result, so that this differs from
// the zeros of a fresh record.
constexpr int32_t kNoFilterValue = 65535;
// Values of ImageDataItem::source. The kind argument of GetPartsInfoFromMimeEntity is compared
// with the same field, so these two numbers are part of the host interface.
constexpr uint32_t kMimePart = 0;
constexpr uint32_t kDataUrlPart = 1;

// Value initialisation turns every switch off first; a new description step needs its switch set
// here. SendKWYChecksums starts from this configuration too and adds its cloud settings.
ZAQCheckConfig MakeDescriptionConfig() {
  ZAQCheckConfig config{};
  config.use_IMQ = 1;
  config.use_content_filtration = 1;
  config.parse_plain_text = 1;
  config.parse_html = 1;
  config.parse_pdf = 1;
  config.parse_msoffice = 1;
  config.parse_rtf = 1;
  return config;
}

// Static: a context built from it copies it, and the session may point at it between checks.
const ZAQCheckConfig kDescriptionConfig = MakeDescriptionConfig();

// A NUL-terminated copy of length bytes; false without memory. Nothing (null, 0) for no bytes.
bool CopyBytes(const ZAQAllocator* allocator, const void* bytes, uint64_t length, char** out,
               uint64_t* out_length) {
  *out = nullptr;
  *out_length = 0;
  // Success with a null copy, so callers must judge by the return value: a null pointer alone does
  // not mean that memory ran out.
  if (bytes == nullptr || length == 0) return true;
  // Keeps the length + 1 below from wrapping to 0, and rejects a 64-bit length that a narrower
  // size_t could not hold.
  if (length >= SIZE_MAX) return false;
  auto* copy = static_cast<char*>(ZAQMalloc(allocator, static_cast<size_t>(length) + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, bytes, static_cast<size_t>(length));
  // The terminator is not counted in out_length: 5 bytes take a block of 6 and report 5. The bytes
  // may contain NULs of their own, so the length is what counts.
  copy[length] = '\0';
  *out = copy;
  *out_length = length;
  return true;
}

// Frees what the part owns and zeroes it. The type texts, the body text and the shingle pointers
// are borrowed from the message's objects and must not be freed here. A part abandoned halfway can
// be passed too, since its arrays are allocated zero-filled and the counts cover the entries begun
// so far.
void FreePart(const ZAQAllocator* allocator, ZAQSrvMIMEPartInfo& part) {
  for (uint64_t i = 0; part.image_signatures != nullptr && i < part.image_signature_count; ++i) {
    ZAQFree(allocator, part.image_signatures[i].text);
  }
  ZAQFree(allocator, part.image_signatures);
  ZAQFree(allocator, part.saved_cf_body);
  ZAQFree(allocator, part.body);
  for (uint64_t i = 0; part.matched_terms != nullptr && i < part.matched_term_count; ++i) {
    // Words 1 and 6 hold, as integers, the two texts that CopyTermHit duplicated; the other words
    // are plain copies and own nothing.
    ZAQFree(allocator, reinterpret_cast<void*>(part.matched_terms[i].words[1]));
    ZAQFree(allocator, reinterpret_cast<void*>(part.matched_terms[i].words[6]));
  }
  ZAQFree(allocator, part.matched_terms);
  for (uint64_t i = 0; part.category_hits != nullptr && i < part.category_hit_count; ++i) {
    ZAQFree(allocator, part.category_hits[i].category_name);
    ZAQFree(allocator, part.category_hits[i].term_text);
  }
  ZAQFree(allocator, part.category_hits);
  std::memset(static_cast<void*>(&part), 0, sizeof(part));
}

// Needs the same count the array was made with, or on a failure the number of parts begun: the
// texts inside parts beyond count would be lost.
void FreeParts(const ZAQAllocator* allocator, ZAQSrvMIMEPartInfo* parts, uint64_t count) {
  if (parts == nullptr) return;
  for (uint64_t i = 0; i < count; ++i) FreePart(allocator, parts[i]);
  ZAQFree(allocator, parts);
}

// Null when the context has no such interface. FillSignatures treats that as an error, but only
// once there are signatures to convert.
IMQLibraryInterface* ImqOf(LoaderContext* context) {
  return FindInterfaceAs<IMQLibraryInterface>(context, kInterfaceIdImq);
}
CFLibraryInterface* CfOf(LoaderContext* context) {
  return FindInterfaceAs<CFLibraryInterface>(context, kInterfaceIdFiltration);
}

// The image signatures of one image data item as texts; one the library cannot turn into
// text is left out, the others are still described.
uint32_t FillSignatures(const ZAQAllocator* allocator, LoaderContext* context, const IMQData* data,
                        ZAQSrvMIMEPartInfo& part) {
  // A part without signatures is the ordinary case and succeeds even when the image library is
  // missing.
  if (data == nullptr || data->count == 0 || data->signatures == nullptr) return ZAQ_OK;
  IMQLibraryInterface* imq = ImqOf(context);
  if (imq == nullptr) return ZAQ_ERROR_ENGINE_INIT;
  part.image_signatures =
      static_cast<ZAQImageSample*>(ZAQCalloc(allocator, sizeof(ZAQImageSample) * data->count));
  if (part.image_signatures == nullptr) return ZAQ_ERROR_NO_MEMORY;
  for (uint32_t i = 0; i < data->count; ++i) {
    const IMQSignatureItem& item = data->signatures[i];
    // The count doubles as the write position, so a skipped signature leaves no gap: if the second
    // of three has no text, slots 0 and 1 hold the first and the third and the count is 2.
    ZAQImageSample& sample = part.image_signatures[part.image_signature_count];
    sample.type = static_cast<int32_t>(item.type);
    if (const int code = imq->IMQSignature2TXT(allocator, &item, &sample.text);
        code != 0 || sample.text == nullptr) {
      ZAQLogDebug(u"%hs: signature of type %u has no text (%d)", "FillMimeInfo", item.type, code);
      // The slot is used again for the next signature, so any text the call left and the type set
      // above have to go first.
      ZAQFree(allocator, sample.text);
      sample = ZAQImageSample{};
      continue;
    }
    sample.length = std::strlen(sample.text);
    ++part.image_signature_count;
  }
  // When no signature gave a text the array is dropped, so that a count of zero goes with a null
  // pointer.
  if (part.image_signature_count == 0) {
    ZAQFree(allocator, part.image_signatures);
    part.image_signatures = nullptr;
  }
  return ZAQ_OK;
}

// The category hits of the part's filtration result, with their names and term texts.
uint32_t FillCategoryHits(const ZAQAllocator* allocator, LoaderContext* context,
                          ZAQMsgCheckContext& ctx, ContentEntity* e, ZAQSrvMIMEPartInfo& part) {
  const cf_signature_hits* hits = e->get_category_hits();
  if (hits == nullptr || hits->count == 0 || hits->items == nullptr) return ZAQ_OK;
  CFLibraryInterface* cf = CfOf(context);
  content_filter* filter = ctx.GetFilter();
  // A missing plug-in or filter means a part without category hits, not a failed description,
  // unlike the missing image library in FillSignatures.
  if (cf == nullptr || filter == nullptr) return ZAQ_OK;
  // The sample store hangs off the filter's database. Without one the hits are still listed with
  // their category names, and their term texts stay null.
  const cf_content_filter_head* head = CfFilterHead(filter);
  cf_sample_store* store =
      head != nullptr && head->database != nullptr ? CfFilterDbHead(head->database)->samples
                                                   : nullptr;
  part.category_hits =
      static_cast<ZAQWorkedTerm*>(ZAQCalloc(allocator, sizeof(ZAQWorkedTerm) * hits->count));
  if (part.category_hits == nullptr) return ZAQ_ERROR_NO_MEMORY;
  for (uint64_t i = 0; i < hits->count; ++i) {
    const cf_signature_hit& hit = hits->items[i];
    // Counted before its texts are copied, so that FreePart also reaches this hit when one of the
    // copies below fails.
    ZAQWorkedTerm& term = part.category_hits[part.category_hit_count++];
    term.category_id = static_cast<uint16_t>(hit.category_id);
    // Moves the bits of the similarity unchanged; an assignment could convert the number if the
    // two field types differ.
    std::memcpy(&term.hit_value, &hit.similarity, sizeof(term.hit_value));
    term.term_id = static_cast<uint16_t>(hit.sample_index);
    cf_category* category = cf->GetCategoryById(filter, term.category_id);
    const char* name = category != nullptr ? cf->GetCategoryName(category) : nullptr;
    // A category without a name is accepted and leaves category_name null; only a failed copy ends
    // the step. The term text below follows the same rule.
    if (name != nullptr && (term.category_name = ZAQStrdup(allocator, name)) == nullptr) {
      return ZAQ_ERROR_NO_MEMORY;
    }
    const char* text = nullptr;
    if (store != nullptr && cf->LookupById(store, term.term_id, &text) == 0 && text != nullptr &&
        (term.term_text = ZAQStrdup(allocator, text)) == nullptr) {
      return ZAQ_ERROR_NO_MEMORY;
    }
  }
  return ZAQ_OK;
}

// The worked terms are collected once for the whole message and each part picks out its own by
// entity, so later parts reuse the list the first one caused to be made.
uint32_t FillMatchedTerms(const ZAQAllocator* allocator, ZAQMsgCheckContext& ctx, ContentEntity* e,
                          ZAQSrvMIMEPartInfo& part) {
  if (!ctx.filter_called()) return ZAQ_OK;
  if (!ctx.worked_terms_ready()) ctx.CollectWorkedTerms();
  const TermRecordVector& terms = ctx.worked_terms();
  const auto mine = [e](const TermRecord& r) { return r.entity == e; };
  // Counting with the same test as the copying loop gives the array its exact size; the two passes
  // must not disagree, or the loop would write past its end.
  const auto n = static_cast<uint64_t>(std::count_if(terms.begin(), terms.end(), mine));
  if (n == 0) return ZAQ_OK;
  part.matched_terms = static_cast<ZAQTermHit*>(ZAQCalloc(allocator, sizeof(ZAQTermHit) * n));
  if (part.matched_terms == nullptr) return ZAQ_ERROR_NO_MEMORY;
  for (const TermRecord& record : terms) {
    if (!mine(record)) continue;
    // Counted first because CopyTermHit may fail with one of its two texts already made, and
    // FreePart must then find it.
    ZAQTermHit& hit = part.matched_terms[part.matched_term_count++];
    if (!CopyTermHit(allocator, record, hit)) return ZAQ_ERROR_NO_MEMORY;
  }
  return ZAQ_OK;
}

// The first built shingle request of the part.
void FillShingles(ZAQMsgCheckContext& ctx, ContentEntity* e, ZAQSrvMIMEPartInfo& part) {
  // The part gets pointers into the array the context returned, not copies. They hold only while
  // the context keeps that array, so the part must not be read after the message is replaced.
  const ShinglesArr built = ctx.GetBuiltShingles();
  for (uint64_t i = 0; built.mKwy2Shingles != nullptr && i < built.mShinglesCount; ++i) {
    KWY2_shingles& record = built.mKwy2Shingles[i];
    if (record.entity != static_cast<IContentEntity*>(e)) continue;
    part.kwy2_shingles = &record;
    part.kwy2_short_shingles = &record.shs;
    part.kwy2_reply = reinterpret_cast<uint64_t>(record.reply);
    return;
  }
}

// Fills a zeroed part from the entity. Signatures, bodies, term hits and category hits are copies
// the part owns; the type texts, the body text and the shingles stay with the message. On a
// failure the part is left half filled for MakeParts to free.
uint32_t FillMimePart(const ZAQAllocator* allocator, LoaderContext* context,
                      ZAQMsgCheckContext& ctx, const IMQCheckContext::ImageDataItem& item,
                      ZAQSrvMIMEPartInfo& part) {
  ContentEntity* e = item.entity;
  if (uint32_t code = FillSignatures(allocator, context, item.data, part); code != 0) return code;
  uint64_t length = 0;
  const char* saved = e->get_saved_cf_body(&length);
  if (!CopyBytes(allocator, saved, length, &part.saved_cf_body, &part.saved_cf_body_length)) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  // Cleared so that the length of the saved body cannot carry over to the original body.
  length = 0;
  const unsigned char* body = e->get_original_body(&length);
  if (!CopyBytes(allocator, body, length, &part.body, &part.body_length)) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  if (MimeEntity* m = e->get_mime_entity()) {
    MimeContentType* type = m->get_content_type();
    part.content_type = type->type_code;
    part.content_subtype = type->subtype_code;
    // Borrowed from the entity's content type, which is why FreePart leaves both texts alone.
    part.content_type_text = type->type_text;
    part.content_subtype_text = type->subtype_text;
  } else {
    // An entity with no MIME part behind it gets a type made from its lowest kind flag: flags 3
    // give type 2, flags 2 give type 1. The subtype is 1 either way, and the type texts stay null.
    part.content_type = (e->get_kind_flags() & 1u) != 0 ? 2 : 1;
    part.content_subtype = 1;
  }
  // Category hits are looked for only when the filter left a result for this entity. Matched
  // terms, further down, come from the context's own list and do not depend on it.
  if (const cf_check_result* result = e->get_cf_result()) {
    part.cf_values[0] = result->language;
    part.cf_values[1] = result->second_language;
    if (uint32_t code = FillCategoryHits(allocator, context, ctx, e, part); code != 0) return code;
  } else {
    part.cf_values[0] = kNoFilterValue;
    part.cf_values[1] = kNoFilterValue;
  }
  if (uint32_t code = FillMatchedTerms(allocator, ctx, e, part); code != 0) return code;
  FillShingles(ctx, e, part);
  uint64_t text_length = 0;
  part.text = e->get_body_text(&text_length);
  // A null text always goes with length 0, whatever the call wrote to text_length.
  part.text_length = part.text != nullptr ? text_length : 0;
  return ZAQ_OK;
}

// A data: URL part has just signatures, type numbers and its payload; the text, term and shingle
// fields keep their zeros, and so do cf_values, which do not get kNoFilterValue here.
uint32_t FillDataUrlPart(const ZAQAllocator* allocator, LoaderContext* context,
                         const IMQCheckContext::ImageDataItem& item, ZAQSrvMIMEPartInfo& part) {
  if (item.record == nullptr) return ZAQ_ERROR_INVALID_DATA;
  if (uint32_t code = FillSignatures(allocator, context, item.data, part); code != 0) return code;
  part.content_type = item.record->get_type();
  part.content_subtype = item.record->get_subtype();
  const wuq::DataURL_Bytes payload = item.record->get_data();
  // The payload object ends with this function, so the part needs a copy of its own.
  if (!CopyBytes(allocator, payload.data(), payload.size(), &part.body, &part.body_length)) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  return ZAQ_OK;
}

uint32_t FillPart(const ZAQAllocator* allocator, LoaderContext* context, ZAQMsgCheckContext& ctx,
                  const IMQCheckContext::ImageDataItem& item, ZAQSrvMIMEPartInfo& part) {
  // Exceptions become codes here because MakeParts holds the parts array in a raw pointer: one
  // that passed through it would skip FreeParts and leak the array with everything in it.
  try {
    return item.source == kMimePart ? FillMimePart(allocator, context, ctx, item, part)
                                    : FillDataUrlPart(allocator, context, item, part);
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", "FillPart", e.name());
    return static_cast<uint32_t>(e.code());
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
}

// The part records of the part-list entries that pass the test, allocated zero-filled; on a
// failure nothing is left.
template <typename Test>
uint32_t MakeParts(const ZAQAllocator* allocator, LoaderContext* context, ZAQMsgCheckContext& ctx,
                   Test&& wanted, ZAQSrvMIMEPartInfo** out, uint64_t* count) {
  *out = nullptr;
  *count = 0;
  const auto& list = ctx.image_data();
  // The first pass sizes the array, the second fills it in list order. FillMimeInfoSteps relies on
  // that order to find the main text part again.
  const auto n = static_cast<uint64_t>(std::count_if(list.begin(), list.end(), wanted));
  // No matching entry is a success with a null array and a count of 0.
  if (n == 0) return ZAQ_OK;
  auto* parts =
      static_cast<ZAQSrvMIMEPartInfo*>(ZAQCalloc(allocator, sizeof(ZAQSrvMIMEPartInfo) * n));
  if (parts == nullptr) return ZAQ_ERROR_NO_MEMORY;
  uint64_t filled = 0;
  for (const auto& item : list) {
    if (!wanted(item)) continue;
    if (uint32_t code = FillPart(allocator, context, ctx, item, parts[filled]); code != 0) {
      // The part that failed may already own blocks, so it is freed too: a failure in the third
      // part has filled at 2 and frees 3. The caller's pointer and count are still null and 0.
      FreeParts(allocator, parts, filled + 1);
      return code;
    }
    ++filled;
  }
  *out = parts;
  *count = n;
  return ZAQ_OK;
}

// Empties the record but keeps its block, so the session can describe the next message in the same
// place. main_text_part points into parts and is cleared together with them.
void FreeMimeInfoRecord(ZAQSrvMIMEInfo& info, const ZAQAllocator* allocator) {
  ZAQFree(allocator, info.subject);
  for (uint64_t i = 0; info.urls != nullptr && i < info.url_count; ++i) {
    ZAQFree(allocator, info.urls[i]);
  }
  ZAQFree(allocator, info.urls);
  FreeParts(allocator, info.parts, info.part_count);
  std::memset(static_cast<void*>(&info), 0, sizeof(info));
}

// Fills an emptied record and may stop or throw partway; FillMimeInfo then frees whatever is
// already in it. For that reason url_count grows only after a copy is stored.
uint32_t FillMimeInfoSteps(ZAQSrvMIMEInfo& info, Session& s, const ZAQAllocator* allocator) {
  ZAQMsgCheckContext& ctx = *s.context;
  const size_t url_count = ctx.GetMsgUrlsCountWithoutDups();
  ctx.MsgUrlsIteratorStart(true);
  if (url_count != 0) {
    info.urls = static_cast<char**>(ZAQCalloc(allocator, sizeof(char*) * url_count));
    if (info.urls == nullptr) return ZAQ_ERROR_NO_MEMORY;
    for (size_t i = 0; i < url_count; ++i) {
      size_t length = 0;
      const char* url = ctx.GetMsgUrl(&length);
      // The iterator may end before the count made above; url_count then covers just the URLs
      // copied, and the remaining slots stay null.
      if (url == nullptr) break;
      // The extra byte is already zero from the allocation and ends the string, as the URL arrives
      // with a length.
      auto* copy = static_cast<char*>(ZAQCalloc(allocator, length + 1));
      if (copy == nullptr) return ZAQ_ERROR_NO_MEMORY;
      std::memcpy(copy, url, length);
      info.urls[info.url_count++] = copy;
    }
  }
  info.body_size = static_cast<uint64_t>(s.interpreter->get_body_size());
  info.total_text_size = static_cast<uint64_t>(s.interpreter->get_total_text_size());
  // The statistics are copied as one block over the record's fields from jpg_count up to subject.
  // This catches a difference in size, but not in field order, so a new counter has to go to the
  // same place in both structures.
  static_assert(sizeof(ImageStatistics) == offsetof(ZAQSrvMIMEInfo, subject) -
                                               offsetof(ZAQSrvMIMEInfo, jpg_count));
  std::memcpy(&info.jpg_count, &ctx.image_statistics(), sizeof(ImageStatistics));

  LoaderContext* context = ctx.GetLoaderContext();
  const auto mime_parts = [](const IMQCheckContext::ImageDataItem& item) {
    return item.source == kMimePart;
  };
  // Only MIME parts go into the record; the parts of data: URLs are fetched per entity through
  // GetPartsInfoFromMimeEntity.
  if (uint32_t code = MakeParts(allocator, context, ctx, mime_parts, &info.parts, &info.part_count);
      code != 0) {
    return code;
  }
  ContentEntity* main_text = s.interpreter->get_main_text_entity();
  // Position in info.parts, not in the list: for a MIME part, a data: URL and a second MIME part,
  // the last has index 1. This holds because MakeParts used the same test on the same list.
  uint64_t index = 0;
  for (const auto& item : ctx.image_data()) {
    if (!mime_parts(item)) continue;
    // The first part of the main text entity wins if the list names that entity more than once.
    if (item.entity == main_text && info.main_text_part == nullptr) {
      info.main_text_part = &info.parts[index];
    }
    ++index;
  }
  size_t subject_length = 0;
  const char* subject = ctx.GetSubjectUTF8(&subject_length);
  if (!CopyBytes(allocator, subject, subject_length, &info.subject, &info.subject_length)) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  return ZAQ_OK;
}

// Made at the first description and reused until FreeMimeInfo, so hosts get the same address each
// time with new contents. Null without memory, and the next call tries again.
ZAQSrvMIMEInfo* SessionMimeInfo(Session& s, const ZAQAllocator* allocator) {
  if (s.mime_info == nullptr) s.mime_info = ZAQCalloc(allocator, sizeof(ZAQSrvMIMEInfo));
  return static_cast<ZAQSrvMIMEInfo*>(s.mime_info);
}

uint32_t FillMimeInfo(ZAQSrvMIMEInfo& info, Session& s, const ZAQAllocator* allocator) {
  // Ends the previous description first: every pointer a host took from it is invalid from here
  // on, even if the new description fails.
  FreeMimeInfoRecord(info, allocator);
  uint32_t code = ZAQ_OK;
  try {
    code = FillMimeInfoSteps(info, s, allocator);
  } catch (const ZAQErrorException& e) {
    code = static_cast<uint32_t>(e.code());
  } catch (const std::bad_alloc&) {
    code = ZAQ_ERROR_NO_MEMORY;
  }
  if (code != 0) {
    ZAQLogError(u"%hs: the description failed (%u)", "FillMimeInfo", code);
    // A failed description leaves an empty record rather than a partial one.
    FreeMimeInfoRecord(info, allocator);
  }
  return code;
}

// Runs the description steps over the session's message check context; the first failure's
// code.
uint32_t PrepareMimeInfo(Session& s) {
  ZAQMsgCheckContext& ctx = *s.context;
  LoaderContext* context = ctx.GetLoaderContext();
  // The context's configuration, the filter's options and the image settings are set separately;
  // all three must change before the steps below, which would otherwise run with the switches of
  // the last check.
  ctx.SetDescriptionConfig(kDescriptionConfig);
  ctx.SetFilterOptions(kDescriptionConfig);
  ctx.IMQReconfigure(kDescriptionConfig);
  uint32_t first = CfOf(context) != nullptr ? static_cast<uint32_t>(ctx.CallFilter(nullptr))
                                            : static_cast<uint32_t>(ZAQ_ERROR_ENGINE_INIT);
  // The URL list may have been made under the check's document kinds.
  if (s.interpreter != nullptr) s.interpreter->set_urls_ready(false);
  // Remembers the first failure only: results of 0, 5 and 7 give 5. The filter's own result is
  // already in first and takes precedence.
  const auto keep = [&first](int64_t code) {
    if (first == 0 && code != 0) first = static_cast<uint32_t>(code);
  };
  keep(ctx.MakeSignatures());
  keep(ctx.SetIMQAttributes());
  keep(ctx.KWYMakeShinglesFromMIME(0));
  return first;
}

// Slots 22 and 23 after their message is in place: the steps go on whatever they give.
uint32_t Describe(Session& s, const ZAQAllocator* allocator, ZAQSrvMIMEInfo** out) {
  // The code is dropped on purpose: a missing filtration plug-in, say, still leaves sizes, URLs,
  // subject and parts to describe.
  PrepareMimeInfo(s);
  ZAQSrvMIMEInfo* info = SessionMimeInfo(s, allocator);
  if (info == nullptr) return ZAQ_ERROR_NO_MEMORY;
  if (uint32_t code = FillMimeInfo(*info, s, allocator); code != 0) return code;
  *out = info;
  return ZAQ_OK;
}

// The DKIM parser takes int lengths.
bool FeedDkimParser(Session& s, const char* data, uint64_t size) {
  auto* parser = static_cast<Dkim::ISignaturesParser*>(s.dkim_parser);
  // A session without a DKIM parser has nothing to feed, and that is no error.
  if (parser == nullptr) return true;
  // A piece of 2^30 bytes fits an int, which ends just below 2^31. A message of 2.5 GiB goes in as
  // two full pieces and one half piece.
  constexpr uint64_t kPiece = 1u << 30;
  for (uint64_t at = 0; at < size; at += kPiece) {
    const auto n = static_cast<int>(std::min(kPiece, size - at));
    if (parser->Process(data + at, n) == -1) return false;
  }
  return true;
}

// Replaces the session's message by the given one and builds its check context with the
// description configuration; no rules run.
uint32_t ParseGivenMessage(LoaderContext* context, ZAQSessionImpl* handle, const char* mime,
                           uint64_t size, const char* name) {
  // The session is not tested for null here; both callers have done so before they call.
  EngineSession* engine_session = EngineSessionOf(handle);
  const ZAQAllocator* allocator = engine_session->GetAllocator();
  Session& s = *engine_session->Get();
  // The options and the old context are reset before any new bytes go in, so nothing of the
  // earlier message or its per-check options mixes with this one. From here on a failure no longer
  // leaves the earlier message to go back to.
  if (uint32_t code = ResetSessionOptions(handle, nullptr); code != 0) return code;
  if (uint32_t code = ResetContext(context, handle); code != 0) return code;
  // These came with an earlier check and say nothing about this message.
  s.envelope = nullptr;
  s.lists = nullptr;
  s.config = &kDescriptionConfig;
  s.message_started = true;
  if (int code = s.interpreter->put_data(reinterpret_cast<const unsigned char*>(mime), size, true);
      code != 0) {
    return static_cast<uint32_t>(code);
  }
  // The parser must see the same bytes as the interpreter, since both describe one message.
  if (!FeedDkimParser(s, mime, size)) {
    ZAQLogError(u"%hs dkim parser returned error", name);
    return ZAQ_ERROR_INTERNAL;
  }
  // Set only after both the interpreter and the DKIM parser took the whole message; a failure
  // above leaves it started but not complete.
  s.message_complete = true;
  // Envelope, lists, options and map path keep their null defaults, so the context is built from
  // the message and the configuration alone.
  MessageContextParams params;
  params.config = &kDescriptionConfig;
  if (uint32_t code = MakeMessageContext(s, allocator, context, params); code != 0) return code;
  // The service result now describes this message, as the verdict no longer exists.
  return BuildServiceResult(s, allocator, context);
}

// Gives a new array of borrowed pointers: the array goes back through FreeMimeEntities, while the
// entities belong to the session's message and end with it. With no MIME part it returns success
// and leaves out and count as the caller set them, null and 0.
uint32_t EntityArray(Session& s, const ZAQAllocator* allocator, ContentEntity*** out,
                     uint64_t* count) {
  const auto& list = s.context->image_data();
  const auto n = static_cast<uint64_t>(std::count_if(
      list.begin(), list.end(), [](const auto& item) { return item.source == kMimePart; }));
  if (n == 0) return ZAQ_OK;
  auto** entities = static_cast<ContentEntity**>(ZAQMalloc(allocator, sizeof(ContentEntity*) * n));
  if (entities == nullptr) return ZAQ_ERROR_NO_MEMORY;
  uint64_t i = 0;
  for (const auto& item : list) {
    if (item.source == kMimePart) entities[i++] = item.entity;
  }
  *out = entities;
  *count = n;
  return ZAQ_OK;
}

}  // namespace

bool CopyTermHit(const ZAQAllocator* allocator, const TermRecord& record, ZAQTermHit& hit) {
  // The words take in everything in the record before its allocator member, so a field added there
  // must be matched in ZAQTermHit.
  static_assert(sizeof(hit.words) == offsetof(TermRecord, allocator));
  std::memcpy(hit.words, &record, sizeof(hit.words));
  // The block copy brought along the record's own text pointers. A hit must hold only its own
  // copies or null in these two words, because FreePart frees them.
  hit.words[1] = 0;
  hit.words[6] = 0;
  char* term = record.term != nullptr ? ZAQStrdup(allocator, record.term) : nullptr;
  hit.words[1] = reinterpret_cast<uint64_t>(term);
  char* path = record.category_path != nullptr ? ZAQStrdup(allocator, record.category_path) : nullptr;
  hit.words[6] = reinterpret_cast<uint64_t>(path);
  // A text the record lacks is no failure. Both copies are tried even if the first one fails, so a
  // failed hit can still own one text.
  return (record.term == nullptr || term != nullptr) &&
         (record.category_path == nullptr || path != nullptr);
}

const ZAQCheckConfig& DescriptionConfig() { return kDescriptionConfig; }

// Unlike FreeMimeInfoRecord this gives up the block as well; the null pointer makes
// SessionMimeInfo allocate a new one for the next description.
void FreeMimeInfo(Session& s, const ZAQAllocator* allocator) {
  if (s.mime_info == nullptr) return;
  FreeMimeInfoRecord(*static_cast<ZAQSrvMIMEInfo*>(s.mime_info), allocator);
  ZAQFree(allocator, s.mime_info);
  s.mime_info = nullptr;
}

// The record handed out stays the session's: the host must not free it, and the next description
// overwrites it.
uint32_t GetMIMEInfoFromLastCheck(ZAQSessionImpl* handle, ZAQSrvMIMEInfo** out) {
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  Session& s = *engine_session->Get();
  if (s.context == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return Describe(s, engine_session->GetAllocator(), out);
}

// The given message takes the place of the last checked one, so a later GetMIMEInfoFromLastCheck
// describes this message.
uint32_t GetMIMEInfoFromMIME(LoaderContext* context, ZAQSessionImpl* handle, const char* mime,
                             uint32_t size, ZAQSrvMIMEInfo** out) {
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr || mime == nullptr || size == 0 || out == nullptr) {
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  if (uint32_t code = ParseGivenMessage(context, handle, mime, size, "GetMIMEInfoFromMIME_impl");
      code != 0) {
    return code;
  }
  Session& s = *engine_session->Get();
  return Describe(s, engine_session->GetAllocator(), out);
}

uint32_t GetMimeEntitiesFromLastCheck(ZAQSessionImpl* handle, ContentEntity*** out,
                                      uint64_t* count) {
  EngineSession* engine_session = EngineSessionOf(handle);
  if (handle == nullptr || out == nullptr || count == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  // A missing session or message is reported apart from bad arguments, and out and count are not
  // yet touched at that point.
  if (engine_session == nullptr || engine_session->Get()->context == nullptr) {
    return ZAQ_ERROR_INTERNAL;
  }
  *out = nullptr;
  *count = 0;
  Session& s = *engine_session->Get();
  // Unlike Describe, any failed step ends the call here and no list is given.
  if (uint32_t code = PrepareMimeInfo(s); code != 0) return code;
  return EntityArray(s, engine_session->GetAllocator(), out, count);
}

uint32_t GetMimeEntitiesFromMIME(LoaderContext* context, ZAQSessionImpl* handle, const char* mime,
                                 uint64_t size, ContentEntity*** out, uint64_t* count) {
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr || mime == nullptr || size == 0 || out == nullptr ||
      count == nullptr) {
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  *count = 0;
  if (uint32_t code = ParseGivenMessage(context, handle, mime, size, "PutMimeData"); code != 0) {
    return code;
  }
  Session& s = *engine_session->Get();
  if (uint32_t code = PrepareMimeInfo(s); code != 0) return code;
  return EntityArray(s, engine_session->GetAllocator(), out, count);
}

// Runs no description step itself but reads what the last check or description left in the
// context, so filtration values and signatures are as complete as that run made them.
uint32_t GetPartsInfoFromMimeEntity(ZAQSessionImpl* handle, ContentEntity* entity, uint32_t kind,
                                    ZAQSrvMIMEPartInfo** out, uint64_t* count) {
  if (handle == nullptr || entity == nullptr || out == nullptr || count == nullptr) {
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr) return ZAQ_ERROR_ENGINE_INIT;
  Session& s = *engine_session->Get();
  *out = nullptr;
  *count = 0;
  // Nothing was checked or described yet: there are no entities to describe.
  if (s.context == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  // The host's entity is only compared, never read. One that is not in the list, or a kind no
  // entry has, gives success with no parts.
  const auto wanted = [entity, kind](const IMQCheckContext::ImageDataItem& item) {
    return item.source == kind && item.entity == entity;
  };
  return MakeParts(engine_session->GetAllocator(), s.context->GetLoaderContext(), *s.context,
                   wanted, out, count);
}

uint32_t FreeMimePartsInfo(const ZAQAllocator* allocator, ZAQSrvMIMEPartInfo* parts,
                           uint64_t count) {
  // An empty result, a null array with count 0, is refused here, so a host should call this only
  // when it received parts.
  if (allocator == nullptr || parts == nullptr || count == 0) return ZAQ_ERROR_INVALID_ARGUMENT;
  FreeParts(allocator, parts, count);
  return ZAQ_OK;
}

// Releases the array alone; the entities stay with the message and can still be used until it is
// replaced.
uint32_t FreeMimeEntities(ZAQSessionImpl* handle, ContentEntity** entities, uint64_t count) {
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr || entities == nullptr || count == 0) {
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  ZAQFree(engine_session->GetAllocator(), entities);
  return ZAQ_OK;
}

uint32_t GetKWYChecksumsFromSample(LoaderContext* context, ZAQSessionImpl* handle,
                                   const char* sample, uint32_t size, const char* further,
                                   int further_length, char** out, uint64_t* count) {
  // Works on the text alone and leaves the session's message and context as they are. The
  // checksums are kept in the session's service result and out points into it, so the host must
  // not free them and loses them at the next call.
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr || sample == nullptr || out == nullptr || count == nullptr) {
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  *count = 0;
  Session& s = *engine_session->Get();
  const ZAQAllocator* allocator = engine_session->GetAllocator();
  CFLibraryInterface* cf = CfOf(context);
  if (cf == nullptr) {
    ZAQLogError(u"GetKWYChecksumsFromSample_impl: Can't query CFLibrary interface");
    return ZAQ_ERROR_ENGINE_INIT;
  }
  uint8_t area[kFuzRecords * kFuzRecordSize] = {};
  // A missing second text or a length of zero or less counts as no bytes; without the test a
  // negative int would turn into a huge unsigned length.
  const uint64_t second_length =
      further != nullptr && further_length > 0 ? static_cast<uint64_t>(further_length) : 0;
  const int made = cf->MakeFUZChecksums(s.filter, sample, size, further, second_length,
                                        kFuzSelector, area, kFuzRecords);
  // Leaves before the old list is freed, so a failed calculation keeps the checksums of the
  // previous call.
  if (made < 0) {
    ZAQLogError(u"GetKWYChecksumsFromSample_impl: couldn't calculate FUZ content checksums");
    return ZAQ_ERROR_INTERNAL;
  }
  ZAQSrvCheckResult& r = s.srv_result;
  // The pointer and the count are cleared before the new allocation, so that running out of
  // memory, or a sample without content, leaves an empty list and no pointer to a freed block.
  ZAQFree(allocator, r.checksums);
  r.checksums = nullptr;
  r.checksum_count = 0;
  if (made == 0) {
    ZAQLogDebug(u"GetKWYChecksumsFromSample_impl: empty content for calculate FUZ content "
                u"checksums");
    return ZAQ_OK;
  }
  // The area holds 32 records, so an answer of 40 is read as 32.
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(made), kFuzRecords);
  r.checksums = static_cast<ZAQKwyChecksum*>(ZAQMalloc(allocator, kEntrySize * n));
  if (r.checksums == nullptr) return ZAQ_ERROR_NO_MEMORY;
  for (uint32_t i = 0; i < n; ++i) {
    // Record 2, for instance, starts at byte 34: its type is at 34 and its checksum begins at 35.
    const uint8_t* record = area + i * kFuzRecordSize;
    r.checksums[i].type = record[0];
    std::memcpy(r.checksums[i].checksum, record + 1, sizeof(r.checksums[i].checksum));
  }
  r.checksum_count = n;
  *out = reinterpret_cast<char*>(r.checksums);
  *count = n;
  return ZAQ_OK;
}

uint32_t SendKWYChecksums(LoaderContext* context, ZAQSessionImpl* handle, const char* entries,
                          uint64_t count, uint32_t timeout_s, int kind, uint16_t* value) {
  // Only kinds 2 to 4 are accepted, and a timeout of 0 is an error rather than a wait without
  // limit.
  if (handle == nullptr || entries == nullptr || count == 0 || value == nullptr ||
      timeout_s == 0 || kind < 2 || kind > 4) {
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr) return ZAQ_ERROR_ENGINE_INIT;
  Session& s = *engine_session->Get();
  const ZAQAllocator* allocator = engine_session->GetAllocator();
  // The context of the last message serves again only if its first hash-lookup state is at most 5
  // and its verdict goes over the transport. Otherwise a new context replaces it, and later calls
  // about the last check work on that one.
  const bool reuse = s.context != nullptr && s.context->kwy1_state() <= 5 &&
                     s.context->kwy2_verdict_over_transport();
  if (!reuse) {
    // Made once, at the first call that needs it, and never changed afterwards.
    static const ZAQCheckConfig kSendConfig = [] {
      ZAQCheckConfig config = MakeDescriptionConfig();
      config.cloud_transport_type = 2;
      config.use_cloud_verdict = 1;
      return config;
    }();
    MessageContextParams params;
    params.config = &kSendConfig;
    params.map_path = context != nullptr ? context->kwy_map_file : nullptr;
    if (uint32_t code = MakeMessageContext(s, allocator, context, params); code != 0) return code;
  }
  // Never more than the host gave, never more than the context holds.
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, KWYCheckContext::kMaxChecksums));
  // Entries beyond kMaxChecksums are left out without an error, so a host with more must send them
  // in several calls.
  KwyChecksum records[KWYCheckContext::kMaxChecksums] = {};
  for (uint32_t i = 0; i < n; ++i) {
    // The entries come as plain chars with no promise of alignment, so the type and the hash are
    // copied out instead of read through a structure pointer. Only the low byte of the type is
    // kept: 0x105 becomes 5.
    const char* entry = entries + static_cast<uint64_t>(i) * kEntrySize;
    int32_t type = 0;
    std::memcpy(&type, entry, sizeof(type));
    records[i].type = static_cast<uint8_t>(type & 0xFF);
    std::memcpy(records[i].hash, entry + sizeof(type), sizeof(records[i].hash));
  }
  // Multiplied in 64 bits, then capped: 5 seconds give 5000, while 4294968 seconds would exceed 32
  // bits and become UINT32_MAX instead of wrapping to a short wait.
  const uint64_t timeout_ms = std::min<uint64_t>(static_cast<uint64_t>(timeout_s) * 1000, UINT32_MAX);
  const int32_t sent = s.context->KWYSendChecksums(records, n, value, kind,
                                                   static_cast<uint32_t>(timeout_ms));
  // Every failure of the sending becomes this one code; the original value is not reported.
  return sent == 0 ? ZAQ_OK : ZAQ_ERROR_KWY;
}

}  // namespace engine

// Overwrites the configuration m_config points at instead of redirecting the pointer, so whatever
// else reads through that pointer sees the new switches too. Does nothing for a context without
// one.
void ZAQMsgCheckContext::SetDescriptionConfig(const ZAQCheckConfig& config) {
  if (m_config != nullptr) *m_config = config;
}
