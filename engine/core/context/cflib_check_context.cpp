/*
 * Runs the content filter over a message through the interpreter and turns the results left on its
 * entities into categories, terms and digests. CallFilter makes the pass at most once until
 * SetFilterOptions sees a changed switch. CollectWorkedTerms makes its own walks, putting each
 * cloud base's filter and then the session's into the shared interpreter, and keeps the merged
 * terms in m_workedTerms. m_workedTermsReady guards that list and falls whenever the filter or the
 * switches change. FilterWorkedTerms and the digest of worked terms read the list as it stands, so
 * collection has to come before them.
 */
#include "engine/core/context/cflib_check_context.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/cloud/session_bases/ostrel_session_context.h"
#include "engine/content/model/content_interpreter.h"
#include "foundation/codec/md5.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "zaq/errors.h"

ZAQ_SOURCE_VERSION("engine/core/context/cflib_check_context.cpp", 1);

namespace {

// The interpretation that runs the filtration check of an entity.
constexpr uint32_t kFilterSteps = kStepStructure | kStepFilterCheck;

// Only these six switches decide whether earlier results still hold. A config that differs in
// other fields counts as equal, and SetFilterOptions then does not store it.
bool OptionsDiffer(const ZAQCheckConfig& a, const ZAQCheckConfig& b) {
  return a.parse_html != b.parse_html || a.parse_plain_text != b.parse_plain_text ||
         a.parse_msoffice != b.parse_msoffice || a.parse_pdf != b.parse_pdf ||
         a.parse_rtf != b.parse_rtf || a.use_content_filtration != b.use_content_filtration;
}

// The bits for the interpreter's type mask. HTML and PDF together give 0x4 | 0x40 = 0x44; the
// office switch alone sets four bits, which leave 0x40 to PDF.
int32_t DocumentKindMask(const ZAQCheckConfig& c) {
  int32_t mask = 0;
  if (c.parse_plain_text != 0) mask |= 0x1;
  if (c.parse_html != 0) mask |= 0x4;
  if (c.parse_rtf != 0) mask |= 0x8;
  if (c.parse_msoffice != 0) mask |= 0x1B0;
  if (c.parse_pdf != 0) mask |= 0x40;
  return mask;
}

// Linear search by id; a null result counts as one without hits, so callers may pass an entity's
// result unchecked.
bool HitsHold(const cf_check_result* hits, uint16_t id) {
  if (hits == nullptr) return false;
  for (uint64_t i = 0; i < hits->count; ++i) {
    if (hits->items[i].category_id == id) return true;
  }
  return false;
}

}  // namespace

// The containers take the allocator parameter directly, because the base's services are provided
// only in the body, after the members have been built. A null config leaves the zeroed settings,
// which means filtration is off and no interface is looked up.
CFLibCheckContext::CFLibCheckContext(LoaderContext* context, const ZAQAllocator* allocator,
                                     ContentInterpreter* interpreter, content_filter* filter,
                                     const ZAQCheckConfig* config, OstrelSessionContext* ostrel)
    : m_contentFilter(filter),
      m_ostrelContext(ostrel),
      m_workedTerms(StdAllocator<TermRecord>(allocator)),
      m_md5Cache(StdAllocator<std::pair<const EngineString, EngineString>>(allocator)),
      m_samplesMd5Text(StdAllocator<char>(allocator)) {
  // Has to come before FindInterface, which works from the loader context.
  ProvideServices(context, allocator, interpreter);
  // The settings live in the context: no block of their own for every message.
  if (config != nullptr) m_options_copy = *config;
  if (m_options->use_content_filtration != 0) FindInterface();
}

CFLibCheckContext::~CFLibCheckContext() = default;

// Without a loader context m_cfInterface stays null, and the methods that need the library take
// that as filtration being absent.
void CFLibCheckContext::FindInterface() {
  if (m_loader_context == nullptr) return;
  m_cfInterface = FindInterfaceAs<CFLibraryInterface>(m_loader_context, kInterfaceIdFiltration);
}

// The base version makes no pass; a derived class supplies it. CallFilter does not look at the
// returned code.
int32_t CFLibCheckContext::RunFilter() { return ZAQ_ERROR_CF; }
// Non-zero means that no base was loaded, so with this default CheckTermsByCategory keeps the
// terms it has already collected.
int32_t CFLibCheckContext::UpdateOstrelBases() { return ZAQ_ERROR_CF; }

// Keeps the interpreter on the same filter as this context. Setting the current filter again
// changes nothing and so keeps the collected terms; any other filter, null included, makes them
// stale.
void CFLibCheckContext::SetFilter(content_filter* filter) {
  if (filter == m_contentFilter) return;
  m_contentFilter = filter;
  if (m_interpreter != nullptr) m_interpreter->set_content_filter(filter);
  m_workedTermsReady = false;
}

// Runs the filtration pass unless it has already run. A return of 0 does not prove that it ran: a
// message that is not yet complete also gives 0, with *has_run false, and a later call tries
// again. *has_run is filled in before the first check, so it is also set on the error returns.
int32_t CFLibCheckContext::CallFilter(bool* has_run) {
  if (has_run != nullptr) *has_run = m_filterCalled;
  if (m_options == nullptr || m_options->use_content_filtration == 0 || m_cfInterface == nullptr ||
      m_interpreter == nullptr) {
    return ZAQ_ERROR_CF;
  }
  if (m_filterCalled) return 0;
  check_timeout().RaiseIfExpired();
  // The mask is set from the current switches before the interpreter is asked for completeness and
  // before the pass, so that both work with the document kinds now enabled.
  m_interpreter->set_type_mask(DocumentKindMask(*m_options));
  if (!m_interpreter->complete()) return 0;
  // State from an earlier pass is dropped first; if that fails, m_filterCalled stays false and the
  // pass can be tried again.
  if (int32_t code = m_interpreter->reset_cf_state(); code != 0) {
    ZAQ_ERROR_INDICATION();
    return code;
  }
  RunFilter();
  // Set only once RunFilter has returned, so an exception from it leaves the pass still to be
  // done. The timeout check below comes after the flag, so an expiry noticed there does not cause
  // a second pass.
  m_filterCalled = true;
  if (has_run != nullptr) *has_run = true;
  check_timeout().RaiseIfExpired();
  return 0;
}

// Drops both the pass and the worked terms when a switch changes. The digest cache is not touched
// here: CollectWorkedTerms empties it when the terms are next collected.
bool CFLibCheckContext::SetFilterOptions(const ZAQCheckConfig& config) {
  if (m_options == nullptr) return false;
  bool changed = false;
  if (OptionsDiffer(config, *m_options)) {
    m_filterCalled = false;
    *m_options = config;
    m_workedTermsReady = false;
    changed = true;
  }
  // Stands outside the branch above, so a lookup that found nothing is repeated on the next call
  // even with equal options. An interface once found is kept when filtration is switched off;
  // filtration_on tests the switch separately.
  if (m_options->use_content_filtration != 0 && m_cfInterface == nullptr) FindInterface();
  return changed;
}

// ---- worked terms ----

uint32_t CFLibCheckContext::MakeTermRecord(const cf_matched_term& term, uint8_t from_ostrel,
                                           ContentEntity* entity, content_filter* filter,
                                           TermRecord& out) {
  // Expects m_cfInterface to be set, which CollectWorkedTerms checks before any walk.
  out.attribute_word1 = term.attributes.flags;
  out.attribute_word2 = term.attributes.lcid;
  out.category_id = term.attributes.category_id;
  out.attribute_byte1 = term.attributes.mask;
  out.attribute_byte2 = term.attributes.weight;
  out.match1 = static_cast<uint32_t>(term.occurrences);
  // Copies the bits of the weight without converting the number, so match2 must be read back the
  // same way.
  std::memcpy(&out.match2, &term.weight, sizeof out.match2);
  out.match3 = term.last_position;
  out.match4 = term.word_count;
  out.allocator = m_allocator;
  out.entity = entity;
  out.from_ostrel = from_ostrel;
  out.term = ZAQStrdup(m_allocator, term.text != nullptr ? term.text : "");
  if (out.term == nullptr) return ZAQ_ERROR_NO_MEMORY;
  // GetCategoryPath looks the id up in m_contentFilter, not in the filter argument. The two agree
  // because CollectTerms has called SetFilter before it builds records. A null path is accepted
  // and is not an error, so readers of the record must test for it.
  out.category_path = GetCategoryPath(term.attributes.category_id);
  cf_category* category =
      filter != nullptr ? m_cfInterface->GetCategoryById(filter, term.attributes.category_id)
                        : nullptr;
  const char* text = category != nullptr ? m_cfInterface->GetCategoryText(category) : nullptr;
  // Unlike the path, the text is never null in a finished record: an unknown category gives an
  // empty string, and the strstr below relies on that.
  out.category_text = ZAQStrdup(m_allocator, text != nullptr ? text : "");
  if (out.category_text == nullptr) return ZAQ_ERROR_NO_MEMORY;
  out.not_recent = std::strstr(out.category_text, kRecentTermsCategory) == nullptr ? 1 : 0;
  return 0;
}

// Leaves its own filter in the interpreter on success and on failure alike; CollectWorkedTerms
// puts the session's filter back. A null filter, such as a base that is not loaded, gives an empty
// list and 0. No exception leaves this method.
uint32_t CFLibCheckContext::CollectTerms(TermRecordVector& list, content_filter* filter,
                                         uint8_t from_ostrel) {
  if (filter == nullptr) return 0;
  try {
    SetFilter(filter);
    ContentInterpreter* ci = m_interpreter;
    // All entities are interpreted and the results finished before any terms are read, hence two
    // walks over the same entities.
    for (ContentEntity* e = ci->get_root_entity(); e != nullptr; e = ci->get_next_entity(e)) {
      if (int code = ci->interpret_entity(e, kFilterSteps); code != 0) {
        ZAQ_ERROR_INDICATION();
        return static_cast<uint32_t>(code);
      }
    }
    ci->finish_cf_results();
    for (ContentEntity* e = ci->get_root_entity(); e != nullptr; e = ci->get_next_entity(e)) {
      const cf_matched_terms* terms = e->get_matched_terms();
      if (terms == nullptr) continue;
      for (uint64_t i = 0; i < terms->count; ++i) {
        TermRecord record{};
        if (uint32_t code = MakeTermRecord(terms->items[i], from_ostrel, e, filter, record);
            code != 0) {
          // Caught at the end of this same function, which returns the code it carries.
          throw ZAQErrorException(static_cast<int32_t>(code));
        }
        list.push_back(std::move(record));
      }
    }
  } catch (const ZAQErrorException& e) {
    return static_cast<uint32_t>(e.code());
  } catch (...) {
    // An allocation failure while the list grows ends here too and is reported as an internal
    // error, not as lack of memory.
    return ZAQ_ERROR_INTERNAL;
  }
  return 0;
}

// Builds the list as session terms plus white-base terms, less those the black base rejects. If
// the session finds x and y, the black base y and the white base z, the result is x, z. A term
// found by both the session and the white base is not merged here.
uint32_t CFLibCheckContext::CollectWorkedTerms() {
  // Has to be read before the walks, since CollectTerms replaces the current filter; each way out
  // after the walks begin restores this one.
  content_filter* session = GetFilter();
  // The digests belong to the old list. Clearing them also ends the life of the pointers that
  // GetMD5OfWorkedTermsByCategory handed out.
  m_md5Cache.clear();
  if (m_interpreter == nullptr || m_cfInterface == nullptr) return ZAQ_ERROR_CF;
  content_filter* black = nullptr;
  content_filter* white = nullptr;
  if (m_ostrelContext != nullptr) {
    black = m_ostrelContext->base(OstrelSessionContext::kBlackBase).filter;
    white = m_ostrelContext->base(OstrelSessionContext::kWhiteBase).filter;
  }
  try {
    TermRecordVector b{StdAllocator<TermRecord>(m_allocator)};
    TermRecordVector w{StdAllocator<TermRecord>(m_allocator)};
    TermRecordVector s{StdAllocator<TermRecord>(m_allocator)};
    uint32_t code = CollectTerms(b, black, 1);
    if (code == 0) code = CollectTerms(w, white, 1);
    // The session's filter goes last, so the interpreter normally ends on the filter it started
    // with.
    if (code == 0) code = CollectTerms(s, session, 0);
    if (code != 0) {
      SetFilter(session);
      return code;
    }
    // The old list is given up only when all three walks have succeeded.
    m_workedTerms.clear();
    const TermFilterIsNotNegative not_black(b);
    // Session terms come before white ones. CheckTermsByCategory stops at the first match, so a
    // session term decides its found_flag when both sources have one.
    for (const TermRecordVector* from : {&s, &w}) {
      // The vectors themselves are not const, only the pointers in the list are, so the records
      // can be moved out instead of copying their strings.
      for (TermRecord& r : *const_cast<TermRecordVector*>(from)) {
        if (not_black.Accept(r)) m_workedTerms.push_back(std::move(r));
      }
    }
    // The order matters: SetFilter clears m_workedTermsReady when the filter changes, as it does
    // when the session has no filter and a base was the last one set. The flag must therefore be
    // raised after it.
    SetFilter(session);
    m_workedTermsReady = true;
    return 0;
  } catch (const std::bad_alloc&) {
    SetFilter(session);
    return ZAQ_ERROR_NO_MEMORY;
  } catch (...) {
    SetFilter(session);
    return ZAQ_ERROR_INTERNAL;
  }
}

// Returns copies in list order and leaves m_workedTerms as it is. A null filter selects nothing,
// not everything.
TermRecordVector CFLibCheckContext::FilterWorkedTerms(const TermFilter* filter) {
  TermRecordVector out{StdAllocator<TermRecord>(m_allocator)};
  if (filter == nullptr) return out;
  for (const TermRecord& r : m_workedTerms) {
    if (filter->Accept(r)) out.push_back(r);
  }
  return out;
}

// Uses the current filter, so the same id may give another path while a cloud base's filter is
// set. Null also stands for lack of memory.
char* CFLibCheckContext::GetCategoryPath(uint16_t id) {
  if (m_cfInterface == nullptr || m_contentFilter == nullptr) return nullptr;
  cf_category* category = m_cfInterface->GetCategoryById(m_contentFilter, id);
  if (category == nullptr) return nullptr;
  try {
    EngineString path{StdAllocator<char>(m_allocator)};
    // Names from the category up, each reversed; the whole is reversed at the end.
    for (cf_category* c = category; c != nullptr;) {
      const char* name = m_cfInterface->GetCategoryName(c);
      EngineString part(name != nullptr ? name : "", StdAllocator<char>(m_allocator));
      std::reverse(part.begin(), part.end());
      path += part;
      c = m_cfInterface->GetParentCategory(c);
      if (c != nullptr) path += '/';
    }
    // For a category "ab" under "root" the loop builds "ba/toor", and this turns it into
    // "root/ab". The slash is added only when a parent follows, so the path has none at its start.
    std::reverse(path.begin(), path.end());
    return ZAQStrdup(m_allocator, path.c_str());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The return value says whether a term fits the category; found_flag says whether that term came
// from a cloud base. A session term therefore gives true with *found_flag false.
bool CFLibCheckContext::CheckTermsByCategory(const char* category, bool* found_flag) {
  if (found_flag != nullptr) *found_flag = false;
  // Freshly loaded bases may add or remove terms, so the list is collected again even if it was
  // ready.
  if (UpdateOstrelBases() == 0) m_workedTermsReady = false;
  if (!m_workedTermsReady) CollectWorkedTerms();
  const TermFilterByCategory filter(category);
  for (const TermRecord& r : m_workedTerms) {
    if (!filter.Accept(r)) continue;
    ZAQLogDebug(u"%hs: Found term with rubric: %hs", "CFLibCheckContext::CheckTermsByCategory",
                r.category_path != nullptr ? r.category_path : "");
    if (found_flag != nullptr) *found_flag = r.from_ostrel != 0;
    return true;
  }
  return false;
}

bool CFLibCheckContext::CheckRecentTerms(bool* found_flag) {
  InterpreterAPI& api = *this;
  // A virtual call, so a derived class that overrides CheckTermsByCategory also changes this
  // answer.
  return api.CheckTermsByCategory(kRecentTermsCategory, found_flag);
}

// The digest text for one category, or for all worked terms when the category is null or empty.
// The pointer belongs to the cache and lasts until the next CollectWorkedTerms; later insertions
// do not move it, because map nodes stay in place. Any exception gives null.
const char* CFLibCheckContext::GetMD5OfWorkedTermsByCategory(const char* category) {
  static constexpr ZAQGuardLines kLines{.error_exception = u"%hs: ZAQ exception caugh: %hs.",
                                        .no_memory = u"%hs: Memory allocation error.",
                                        .other = u"%hs: Unknown exception caught."};
  return ZAQGuard("CFLibCheckContext::GetMD5OfWorkedTermsByCategory", kLines, [&]() -> const char* {
    EngineString key(category != nullptr ? category : "", StdAllocator<char>(m_allocator));
    auto found = m_md5Cache.find(key);
    if (found != m_md5Cache.end()) return found->second.c_str();
    EngineString text{StdAllocator<char>(m_allocator)};
    if (key.empty()) {
      MakeTermsMd5List(m_workedTerms, text);
    } else {
      const TermFilterByCategory filter(key.c_str());
      MakeTermsMd5List(FilterWorkedTerms(&filter), text);
    }
    // The key is moved only here, after the filter has finished with its characters.
    auto inserted = m_md5Cache.emplace(std::move(key), std::move(text));
    return inserted.first->second.c_str();
  }, [](ZAQCaught, int32_t) -> const char* { return nullptr; });
}

// The text lives in a member that is rewritten by each call, so the returned pointer is good until
// the next one. Without the library or the interpreter it is an empty string, not null.
const char* CFLibCheckContext::GetMD5OfRecentSamples() {
  m_samplesMd5Text.clear();
  if (m_cfInterface == nullptr || m_interpreter == nullptr) return m_samplesMd5Text.c_str();
  try {
    ContentInterpreter* ci = m_interpreter;
    for (ContentEntity* e = ci->get_root_entity(); e != nullptr; e = ci->get_next_entity(e)) {
      const cf_signature_hits* hits = e->get_category_hits();
      if (hits == nullptr) continue;
      for (uint64_t i = 0; i < hits->count; ++i) {
        const cf_signature_hit& hit = hits->items[i];
        const cf_category_weight weight{static_cast<uint16_t>(hit.category_id), hit.similarity};
        // Hits without a sample id have nothing to digest, and hits that fail the weight check for
        // their category do not count.
        if (hit.sample_id == nullptr ||
            m_cfInterface->CheckCategoryWeight(m_contentFilter, &weight) == 0) {
          continue;
        }
        // 32 hexadecimal digits and the NUL; only the digits are appended. Two samples give 32 + 1
        // + 32 = 65 characters.
        char hex[33];
        MD5HexDigest(hex, hit.sample_id);
        if (!m_samplesMd5Text.empty()) m_samplesMd5Text += ' ';
        m_samplesMd5Text.append(hex, 32);
      }
    }
  } catch (const std::bad_alloc&) {
    // The digests gathered before the failure are kept and returned.
    ZAQLogError(u"%hs: Memory allocation error.", "CFLibCheckContext::GetMD5OfRecentSamples");
  }
  return m_samplesMd5Text.c_str();
}

uint32_t CFLibCheckContext::ForEachSampleTerm(
    const std::function<uint32_t(const SampleTerm&)>& visit) {
  if (m_cfInterface == nullptr || m_interpreter == nullptr || m_contentFilter == nullptr) {
    return 0;
  }
  const cf_content_filter_head* head = CfFilterHead(m_contentFilter);
  cf_sample_store* store =
      head->database != nullptr ? CfFilterDbHead(head->database)->samples : nullptr;
  ContentInterpreter* ci = m_interpreter;
  for (ContentEntity* e = ci->get_root_entity(); e != nullptr; e = ci->get_next_entity(e)) {
    const cf_signature_hits* hits = e->get_category_hits();
    // Hits alone are not enough: an entity without a filtration result is passed over.
    if (e->get_cf_result() == nullptr || hits == nullptr) continue;
    for (uint64_t i = 0; i < hits->count; ++i) {
      const cf_signature_hit& hit = hits->items[i];
      const auto category_id = static_cast<uint16_t>(hit.category_id);
      const cf_category_weight weight{category_id, hit.similarity};
      if (m_cfInterface->CheckCategoryWeight(m_contentFilter, &weight) == 0) continue;
      const char* text = nullptr;
      // The index is cut to 16 bits for the lookup, and visit gets the same shortened value as
      // term_id.
      const auto term_id = static_cast<uint16_t>(hit.sample_index);
      if (m_cfInterface->LookupById(store, term_id, &text) != 0 || text == nullptr) continue;
      cf_category* category = m_cfInterface->GetCategoryById(m_contentFilter, category_id);
      SampleTerm term{category_id,
                      category != nullptr ? m_cfInterface->GetCategoryName(category) : nullptr,
                      0, term_id, text};
      // The similarity travels as raw bits; a visitor has to copy them back into the original type
      // to get the number.
      std::memcpy(&term.value, &hit.similarity, sizeof term.value);
      if (uint32_t code = visit(term); code != 0) return code;
    }
  }
  return 0;
}

// ---- categories ----

int32_t CFLibCheckContext::GetCategoryID(const char* category_path) {
  if (category_path == nullptr) {
    ZAQLogError(u"CFLibCheckContext::GetCategoryID: category is NULL");
    return 0;
  }
  if (!filtration_on()) {
    ZAQLogError(u"CFLibCheckContext::GetCategoryID: m_cfInterface or m_contentFilter is absent");
    return 0;
  }
  cf_category* cur = m_cfInterface->GetRootCategory(m_contentFilter);
  const char* part = category_path;
  for (;;) {
    const char* slash = std::strchr(part, '/');
    const size_t length = slash != nullptr ? static_cast<size_t>(slash - part) : std::strlen(part);
    if (slash == nullptr) {
      for (cf_category* c = cur; c != nullptr; c = m_cfInterface->GetNextCategory(c)) {
        const char* name = m_cfInterface->GetCategoryName(c);
        if (name != nullptr && std::strcmp(name, part) == 0) {
          return m_cfInterface->GetCategoryId(c);
        }
      }
      break;
    }
    // An inner part that names no category is skipped.
    for (cf_category* c = cur; c != nullptr; c = m_cfInterface->GetNextCategory(c)) {
      const char* name = m_cfInterface->GetCategoryName(c);
      // The part ends at a slash, not at a NUL, so the lengths are compared first: for "AB/C" the
      // part is "AB", which must not match a category "ABC".
      if (name != nullptr && std::strlen(name) == length && std::memcmp(name, part, length) == 0) {
        // Becomes null when the category has no children; the remaining parts then find nothing
        // and the answer is 0.
        cur = m_cfInterface->GetFirstChildCategory(c);
        break;
      }
    }
    part = slash + 1;
  }
  ZAQLogInfo(u"GetCategoryID: unknown category \"%hs\"", category_path);
  return 0;
}

uint32_t CFLibCheckContext::AppendCategoryNames(TEString<char>& text) {
  if (m_cfInterface == nullptr) return ZAQ_ERROR_INVALID_DATA;
  // The collection also interprets the entities, which fills the results read below, and it
  // returns an error for a null interpreter, so the walk can use m_interpreter unchecked.
  if (!m_workedTermsReady) {
    if (uint32_t code = CollectWorkedTerms(); code != 0) return code;
  }
  bool first = true;
  ContentInterpreter* ci = m_interpreter;
  for (ContentEntity* e = ci->get_root_entity(); e != nullptr; e = ci->get_next_entity(e)) {
    const cf_check_result* hits = e->get_cf_result();
    if (hits == nullptr) continue;
    for (uint64_t i = 0; i < hits->count; ++i) {
      const uint16_t id = hits->items[i].category_id;
      cf_category* category = m_cfInterface->GetCategoryById(m_contentFilter, id);
      if (category == nullptr) {
        ZAQLogError(u"CFLib returned unknown category id %u", static_cast<uint32_t>(id));
        continue;
      }
      bool child_hit = false;
      for (cf_category* c = m_cfInterface->GetFirstChildCategory(category); c != nullptr;
           c = m_cfInterface->GetNextCategory(c)) {
        // A category gives way to its direct children found in the same entity. With hits 5 and 9,
        // where 9 is a child of 5, only the text of 9 is added.
        if (HitsHold(hits, m_cfInterface->GetCategoryId(c))) child_hit = true;
      }
      if (child_hit) continue;
      const char* name = m_cfInterface->GetCategoryText(category);
      // The test is for a substring, so it drops repeats from other entities, but also a text
      // contained in a longer one already there: "Loans" is left out after "Quick Loans".
      if (name == nullptr || *name == 0 || std::strstr(text.c_str(), name) != nullptr) continue;
      if ((!first && text.Append("; ", 2) != 0) || text.Append(name) != 0) {
        ZAQ_ERROR_INDICATION();
        return ZAQ_ERROR_NO_MEMORY;
      }
      first = false;
    }
  }
  return 0;
}

uint32_t CFLibCheckContext::FindCategoryIdByName(const char* pattern, uint16_t* id) {
  // The id stays 0 when nothing fits. As the return value is 0 in every case, the caller has to
  // test the id.
  if (id != nullptr) *id = 0;
  if (m_contentFilter == nullptr || m_cfInterface == nullptr || pattern == nullptr ||
      id == nullptr) {
    return 0;
  }
  ContentInterpreter* ci = m_interpreter;
  for (ContentEntity* e = ci->get_root_entity(); e != nullptr; e = ci->get_next_entity(e)) {
    const cf_matched_terms* terms = e->get_matched_terms();
    if (terms == nullptr) continue;
    for (uint64_t i = 0; i < terms->count; ++i) {
      cf_category* c =
          m_cfInterface->GetCategoryById(m_contentFilter, terms->items[i].attributes.category_id);
      const char* text = c != nullptr ? m_cfInterface->GetCategoryText(c) : nullptr;
      if (text != nullptr && std::strstr(text, pattern) != nullptr) {
        *id = terms->items[i].attributes.category_id;
        return 0;
      }
    }
  }
  return 0;
}

// The buffer must have room for 8 bytes, and no NUL is written after them. When 2 is returned,
// *length is 0 and the buffer is untouched.
uint32_t CFLibCheckContext::GetCategoryPathPrefix(const cf_check_result* hits, uint64_t index,
                                                  uint8_t* buffer, uint32_t* length) {
  *length = 0;
  if (m_cfInterface == nullptr || hits == nullptr || index >= hits->count) return 2;
  cf_category* category =
      m_cfInterface->GetCategoryById(m_contentFilter, hits->items[index].category_id);
  if (category == nullptr) return 2;
  for (cf_category* c = m_cfInterface->GetFirstChildCategory(category); c != nullptr;
       c = m_cfInterface->GetNextCategory(c)) {
    if (HitsHold(hits, m_cfInterface->GetCategoryId(c))) return 2;
  }
  // Filled from the category upwards and read backwards below, so the outermost name comes first.
  // The bound also ends the climb; ancestors beyond 128 levels are left out.
  cf_category* levels[128];
  int count = 0;
  for (cf_category* c = category; c != nullptr && count < 128;
       c = m_cfInterface->GetParentCategory(c)) {
    levels[count++] = c;
  }
  uint32_t n = 0;
  for (int i = count - 1; i >= 0 && n < 8; --i) {
    const char* name = m_cfInterface->GetCategoryName(levels[i]);
    for (const char* p = name != nullptr ? name : ""; *p != 0 && n < 8; ++p) buffer[n++] = *p;
    // Every name but the category's own is followed by a backslash if there is room. "Root" and
    // "Spammy" give "Root\Spa": 4 + 1 + 3 = 8 bytes.
    if (i > 0 && n < 8) buffer[n++] = '\\';
  }
  *length = n;
  return 0;
}

// *count is the number of records already in the buffer on entry and the new total on return. A
// full buffer of 32 is accepted and gains nothing.
uint32_t CFLibCheckContext::MakeFUZSignatures(uint8_t* buffer, uint32_t* count) {
  constexpr uint32_t kRecords = 32;
  constexpr uint32_t kRecordSize = 17;
  // Two kinds of content checksum, so at most two records.
  constexpr int kSelector = 6;
  if (buffer == nullptr || count == nullptr || *count > kRecords) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (filtration_on()) {
    ZAQLogFlood(u"MakeFUZSignatures: call cf...");
    InterpreterAPI& api = *this;
    if (int32_t code = api.CallFilter(nullptr); code != 0) {
      ZAQLogError(u"MakeFUZSignatures: CallFilter error (%i)", code);
      return static_cast<uint32_t>(code);
    }
  }
  // After a successful CallFilter the pass may still not have run, for an incomplete message. The
  // filter is tested again because m_filterCalled can be true from an earlier pass although
  // SetFilter has since removed the filter. *count is then left alone.
  if (!m_filterCalled || !filtration_on()) return 0;
  ContentInterpreter* ci = m_interpreter;
  ContentEntity* e = ci->get_main_text_entity();
  if (e == nullptr) e = ci->get_root_entity();
  if (e == nullptr) return 0;
  // Has to run before the subject and body are fetched below, as the checksums are made from this
  // one entity's text.
  if (int code = ci->interpret_entity(e, kStepFilterTextOnce); code != 0) {
    ZAQ_ERROR_INDICATION();
    return static_cast<uint32_t>(code);
  }
  uint64_t subject_length = 0;
  uint64_t body_length = 0;
  const char* subject = e->get_subject_text(&subject_length);
  const char* body = e->get_cf_body(&body_length);
  // New records go behind the existing ones: with *count = 3 writing starts at byte 3 * 17 = 51,
  // and 29 records are free.
  const int made = m_cfInterface->MakeFUZChecksums(
      m_contentFilter, subject, subject_length, body, body_length, kSelector,
      buffer + static_cast<uint64_t>(*count) * kRecordSize, kRecords - *count);
  // Missing checksums do not fail the call; the buffer's count stays as it was.
  if (made < 0) {
    ZAQLogDebug(u"KWYPrepareChecksums: couldn't calculate kwy content checksums.");
    return 0;
  }
  // Limited both by the two kinds of checksum and by the free space: with *count = 31 at most
  // min(2, 1) = 1 record is counted, so the total cannot exceed 32.
  const uint32_t added = std::min<uint32_t>(static_cast<uint32_t>(made), std::min(2u, kRecords - *count));
  ZAQLogDebug(u"KWYPrepareChecksums: %u kwy content checksums prepared", added);
  *count += added;
  return 0;
}
