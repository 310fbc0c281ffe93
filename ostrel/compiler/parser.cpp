/*
 * Turns received base items into queued items and files the terms among them into a filtration
 * database. ParseSignature fills a queued item: a term gets a small entry of packed flags,
 * language and weight, an AutoX blob is decoded into a signature, and an IMQ item is kept as it
 * came. InsertTerm later takes that queued item, finds or builds the category path its title
 * names, and adds the term under the resulting id. The parser needs Init before it can parse a
 * term. The database comes into being on the first category lookup and must go through
 * SaveAndClose, since destruction closes it without saving.
 */
#include "ostrel/compiler/parser.h"

#include <cstring>
#include <string>
#include <vector>

#include "foundation/codec/base64.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"

namespace ostrel {

namespace {

// The first test makes the rest valid: once the choices match, b's getter for a's alternative can
// be dereferenced. An alternative not listed here equals nothing but the very same object.
bool SameAttribute(const vqn::TermAttributeItem& a, const vqn::TermAttributeItem& b) {
  if (a.GetChoice() != b.GetChoice()) return false;
  switch (a.GetChoice()) {
    case vqn::TermAttributeItem::kEncoding: return a.GetEncoding()->view() == b.GetEncoding()->view();
    case vqn::TermAttributeItem::kLang: return a.GetLang()->view() == b.GetLang()->view();
    case vqn::TermAttributeItem::kStrict: return *a.GetStrict() == *b.GetStrict();
    case vqn::TermAttributeItem::kSuppl: return *a.GetSuppl() == *b.GetSuppl();
    case vqn::TermAttributeItem::kMorph: return *a.GetMorph() == *b.GetMorph();
    case vqn::TermAttributeItem::kCaps: return *a.GetCaps() == *b.GetCaps();
    case vqn::TermAttributeItem::kWeight: return *a.GetWeight() == *b.GetWeight();
    case vqn::TermAttributeItem::kWhere: return *a.GetWhere() == *b.GetWhere();
    case vqn::TermAttributeItem::kCategoryTextId:
      return a.GetCategoryTextId()->view() == b.GetCategoryTextId()->view();
    case vqn::TermAttributeItem::kCategoryTitle:
      return a.GetCategoryTitle()->view() == b.GetCategoryTitle()->view();
    default: return &a == &b;
  }
}

}  // namespace

// TTL counts as content, so the same term with another TTL is a different item. Attributes are
// compared position by position, so the same set in another order is different too.
bool SameBaseItem(const vqn::BaseItem& a, const vqn::BaseItem& b) {
  if (a.GetChoice() != b.GetChoice()) return false;
  switch (a.GetChoice()) {
    case vqn::BaseItem::kPlainTerm: {
      const vqn::PlainTermItem& x = *a.GetPlainTerm();
      const vqn::PlainTermItem& y = *b.GetPlainTerm();
      // Equal sizes are settled here, which keeps the index into y's attributes in range in the
      // loop below.
      if (x.TermValue.view() != y.TermValue.view() || x.TTL != y.TTL ||
          x.TermAttributes.size() != y.TermAttributes.size()) {
        return false;
      }
      for (size_t i = 0; i < x.TermAttributes.size(); ++i) {
        if (!SameAttribute(x.TermAttributes[i], y.TermAttributes[i])) return false;
      }
      return true;
    }
    case vqn::BaseItem::kPlainIMQ:
      return a.GetPlainIMQ()->IMQType == b.GetPlainIMQ()->IMQType &&
             a.GetPlainIMQ()->Value.view() == b.GetPlainIMQ()->Value.view();
    case vqn::BaseItem::kAutoX:
      return a.GetAutoX()->Blob.view() == b.GetAutoX()->Blob.view();
    default:
      return &a == &b;
  }
}

ServerBasesParser::ServerBasesParser(const ZAQAllocator* allocator)
    : m_allocator(ZAQResolveAllocator(allocator)) {}

// The item and timestamp are copied before anything is checked, so after a return of 1 the output
// is partly filled and must not be queued. Only the term branch depends on Init; IMQ and AutoX
// items parse without it.
uint32_t ServerBasesParser::ParseSignature(uint64_t timestamp, const vqn::BaseItem& item,
                                           QueuedItem* out) {
  out->item = item;
  out->timestamp = timestamp;
  switch (item.GetChoice()) {
    case vqn::BaseItem::kPlainTerm:
      return ParseTerm(*item.GetPlainTerm(), &out->term);
    case vqn::BaseItem::kPlainIMQ:
      return 0;
    case vqn::BaseItem::kAutoX: {
      const vqn::OctetString& blob = item.GetAutoX()->Blob;
      if (blob.byte_count() == 0) {
        ZAQLogWarning(u"%hs:Can't parse empty autox item.", "ostrel::ServerBasesParser::ParseSignature");
        return 1;
      }
      const size_t bound = Base64DecodedSizeBound(blob.byte_count());
      auto* buffer = static_cast<unsigned char*>(ZAQMalloc(m_allocator, bound));
      if (buffer == nullptr) {
        ZAQLogError(u"%hs: no memory", "ostrel::ServerBasesParser::ParseSignature");
        return 1;
      }
      // The buffer has the size of the upper bound; the decoder's returned length, not that bound,
      // says how many bytes are handed on to Decode.
      const uint64_t length =
          Base64Decode(reinterpret_cast<const char*>(blob.bytes()), blob.byte_count(), buffer);
      auto signature = std::make_shared<vqn::AutoXSignature>(m_allocator);
      // Starts as failed, and a codec exception is turned back into a failed result, so that both
      // ways out of the decode reach the ZAQFree below.
      vqn::CodecResult r{vqn::kCodecFailed, 0};
      try {
        r = signature->Decode(buffer, static_cast<size_t>(length));
      } catch (const ZAQErrorException&) {
        r = {vqn::kCodecFailed, 0};
      }
      ZAQFree(m_allocator, buffer);
      if (r.status != vqn::kCodecDone) {
        ZAQLogWarning(u"%hs:Can't parse autox item. Parse result = %d, consumed = %llu",
                      "ostrel::ServerBasesParser::ParseSignature", r.status,
                      static_cast<unsigned long long>(r.count));
        return 1;
      }
      out->autox = std::move(signature);
      return 0;
    }
    default:
      ZAQLog(6, u"%hs.Parsing item of this type(%d) not supported",
             "ostrel::ServerBasesParser::ParseSignature", item.GetChoice());
      return 1;
  }
}

// Builds the entry without a category, because category ids come from a database that CFCompiler
// makes later. The output is assigned only on success.
uint32_t ServerBasesParser::ParseTerm(const vqn::PlainTermItem& term,
                                      std::shared_ptr<TermEntry>* out) {
  if (!initialised()) {
    ZAQLogError(u"Class is not correctly initialized. %hs", "ostrel::ServerBasesParser::ParseTerm");
    return 1;
  }
  const std::string text(term.TermValue.view());
  // The library takes the term as a C string: a NUL inside would file another term.
  if (text.empty() || text.find('\0') != std::string::npos) {
    ZAQLogWarning(u"Ostrel: term refused: empty or holding a NUL byte");
    return 1;
  }
  const size_t count = term.TermAttributes.size();
  if (count != 0) {
    ZAQLog(7, u"Ostrel Termin attributes number - (%d)", static_cast<int>(count));
  } else {
    ZAQLogWarning(u"Ostrel Termin not have attributes - (%hs)", text.c_str());
  }
  // A term without attributes is accepted with this value-initialised entry.
  TermEntry entry{};
  // Attributes are applied in order and each case replaces just its own bits, so a later attribute
  // of the same kind wins. For example strict 2, morph 3, caps 2 and where 4 give 0x1000 | 0x0010
  // | 0x0004 | 0x0400 = 0x1414.
  for (size_t i = 0; i < count; ++i) {
    const vqn::TermAttributeItem& a = term.TermAttributes[i];
    switch (a.GetChoice()) {
      case vqn::TermAttributeItem::kLang: {
        std::string language(a.GetLang()->view());
        entry.lcid = static_cast<uint16_t>(m_filtration->LanguageToLCID(language.c_str()));
        break;
      }
      case vqn::TermAttributeItem::kStrict:
        // The value 2 sets the bit and every other value clears it; the suppl case works the same
        // way with its own bit.
        entry.flags = *a.GetStrict() == 2 ? entry.flags | 0x1000 : entry.flags & ~0x1000;
        break;
      case vqn::TermAttributeItem::kSuppl:
        entry.flags = *a.GetSuppl() == 2 ? entry.flags | 0x2000 : entry.flags & ~0x2000;
        break;
      // The received value is remapped and stored in bits 4 and 5: 1 becomes 0x30, 3 becomes 0x10,
      // 4 becomes 0x20. Any other value clears both bits.
      case vqn::TermAttributeItem::kMorph: {
        uint16_t bits = 0;
        switch (*a.GetMorph()) {
          case 1: bits = 3; break;
          case 3: bits = 1; break;
          case 4: bits = 2; break;
          default: bits = 0; break;
        }
        entry.flags = static_cast<uint16_t>((entry.flags & ~0x0030) | bits << 4);
        break;
      }
      case vqn::TermAttributeItem::kCaps: {
        // Indexed by the received value, with the result in the low three bits: 3 gives 5. The -1
        // at index 0 must never be used, as OR-ing it in would set every flag; the range test
        // keeps it out, and a value outside 1 to 6 leaves the flags untouched.
        static constexpr int kCaps[] = {-1, 0, 4, 5, 1, 2, 3};
        uint32_t value = *a.GetCaps();
        if (value >= 1 && value <= 6) {
          entry.flags = static_cast<uint16_t>((entry.flags & ~0x0007) | kCaps[value]);
        }
        break;
      }
      case vqn::TermAttributeItem::kWeight:
        entry.weight = static_cast<uint8_t>(*a.GetWeight() & 0xFF);
        break;
      case vqn::TermAttributeItem::kWhere: {
        // Same scheme for bits 8 to 11: 1 gives 0x0F00, which is all four bits, and 4 gives
        // 0x0400. Values outside 1 to 4 change nothing.
        static constexpr int kWhere[] = {-1, 0xF, 1, 2, 4};
        uint32_t value = *a.GetWhere();
        if (value >= 1 && value <= 4) {
          entry.flags = static_cast<uint16_t>((entry.flags & ~0x0F00) | kWhere[value] << 8);
        }
        break;
      }
      default:
        break;  // the encoding changes nothing; InsertTerm reads the category
    }
  }
  // The entry is allocated through the parser's allocator, and exhaustion, reported by an
  // exception, becomes the return code 1.
  try {
    *out = std::allocate_shared<TermEntry>(StdAllocator<TermEntry>(m_allocator), entry);
  } catch (const std::bad_alloc&) {
    ZAQLogError(u"%hs: no memory", "ostrel::ServerBasesParser::ParseTerm");
    return 1;
  }
  return 0;
}

// ---- CFCompiler ----

CFCompiler::CFCompiler(const ZAQAllocator* allocator, LoaderContext* context,
                       CFLibraryInterface* filtration, fstorage* storage)
    : m_context(context),
      m_allocator(ZAQResolveAllocator(allocator)),
      m_filtration(filtration),
      m_storage(storage) {}

// Closes without saving and leaves the storage alone, which this class does not own.
CFCompiler::~CFCompiler() { Reset(); }

void CFCompiler::Reset() {
  if (m_database != nullptr) {
    m_filtration->filterdb_close(m_database);
    m_database = nullptr;
  }
}

// With no database, as when no term was inserted, this succeeds and writes nothing. The database
// is closed even if the save fails, so the save cannot be repeated.
int CFCompiler::SaveAndClose() {
  if (m_database == nullptr) return 0;
  int r = m_filtration->filterdb_save(m_database, 1);
  Reset();
  return r;
}

// An already open database is an error here, so callers test m_database first, as GetCategoryId
// does.
uint32_t CFCompiler::CreateFilterDb(fstorage* storage) {
  if (m_database != nullptr) {
    ZAQLogInfo(u"FilterDB already created");
    return 1;
  }
  if (storage == nullptr) {
    ZAQLogError(u"NULL fstorage pointer specified. Cannot create filter db");
    return 1;
  }
  // The defaults have to be fetched before the flag is OR-ed in, so that it adds to them instead
  // of being overwritten.
  cf_filterdb_options options{};
  m_filtration->GetDefaultFilterDbOptions(&options);
  options.linguistic.flags |= 0x4000;
  m_database = m_filtration->filterdb_create(m_allocator, m_context, &options, storage);
  if (m_database == nullptr) {
    ZAQLogError(u"Error during FilterDB creation");
    return 1;
  }
  return 0;
}

// kNoCategory also means "not looked up yet": a found id is cached, while a failed lookup is tried
// again for the next term.
uint16_t CFCompiler::GetRecentTermsCategoryId() {
  if (m_recent_terms == kNoCategory) {
    m_recent_terms = GetCategoryId("Recent Terms", "Spam/Recent Terms");
  }
  return m_recent_terms;
}

// Walks the catalogue along the title's names as far as they exist, then adds the rest. A path
// that exists in full returns its id and is not modified.
uint16_t CFCompiler::GetCategoryId(const char*, const char* title) {
  static const char kWhere[] = "ostrel::CFCompiler::GetCategoryId";
  if (m_database == nullptr && CreateFilterDb(m_storage) != 0) {
    ZAQLogError(u"Error during filterdb creation");
    return kNoCategory;
  }
  std::vector<std::string> path;
  try {
    std::string copy(title != nullptr ? title : "");
    size_t start = 0;
    // Empty pieces are dropped, so "/Spam//Recent Terms/" gives the same two names as "Spam/Recent
    // Terms".
    while (start <= copy.size()) {
      size_t slash = copy.find('/', start);
      if (slash == std::string::npos) slash = copy.size();
      if (slash > start) path.push_back(copy.substr(start, slash - start));
      start = slash + 1;
    }
  } catch (const std::bad_alloc&) {
    ZAQLogError(u"No memory in %hs", kWhere);
    return kNoCategory;
  }
  if (path.empty()) return kNoCategory;
  cf_catalogue* catalogue = CfFilterDbHead(m_database)->catalogue;
  // The attributes point into the given string, so it must outlive the Add call; the elements of
  // path do.
  auto attrs_of = [this](const std::string& name) {
    cf_category_attrs attrs{};
    m_filtration->GetDefaultCategoryAttrs(&attrs);
    attrs.name = name.c_str();
    attrs.text = name.c_str();
    return attrs;
  };

  cf_category* created = nullptr;
  size_t next = 0;
  cf_category* level = m_filtration->GetCatalogueRoot(catalogue);
  if (level == nullptr) {
    cf_category_attrs attrs = attrs_of(path[0]);
    created = m_filtration->AddTopCategory(catalogue, &attrs);
    if (created == nullptr) {
      ZAQLogError(u"Error in %hs", kWhere);
      return kNoCategory;
    }
    next = 1;
  } else {
    cf_category* parent = nullptr;
    // Here level is the node where a search by name starts, and parent is the last match. The loop
    // can only be left by break, with next on the first missing name, because a match on the last
    // name returns.
    for (; next < path.size(); ++next) {
      cf_category* found =
          level != nullptr ? m_filtration->FindCategoryByName(level, path[next].c_str()) : nullptr;
      if (found == nullptr) break;
      if (next + 1 == path.size()) return m_filtration->GetCategoryId(found);
      parent = found;
      level = m_filtration->GetFirstChildCategory2(found);
    }
    cf_category_attrs attrs = attrs_of(path[next]);
    // If Spam exists without children, level is null and "Recent Terms" becomes its first child;
    // if it has some, the new category joins them as a sibling. A null level implies a non-null
    // parent, since the root was not null.
    created = level != nullptr ? m_filtration->AddSiblingCategory(level, &attrs)
                               : m_filtration->AddChildCategory(parent, &attrs);
    if (created == nullptr) {
      ZAQLogError(u"Error in %hs", kWhere);
      return kNoCategory;
    }
    ++next;
  }
  for (; next < path.size(); ++next) {
    cf_category_attrs attrs = attrs_of(path[next]);
    created = m_filtration->AddChildCategory(created, &attrs);
    if (created == nullptr) {
      ZAQLogError(u"Error in %hs", kWhere);
      return kNoCategory;
    }
  }
  // Only the last category gets the whole title as its text; those created on the way keep their
  // own name.
  if (m_filtration->SetCategoryText(created, title) != 0) {
    ZAQLogError(u"Error in %hs", kWhere);
    return kNoCategory;
  }
  return m_filtration->GetCategoryId(created);
}

// Expects a PlainTerm item that ParseTerm has already given an entry. Without both category
// attributes and a usable title, the term goes under the recent terms category.
uint32_t CFCompiler::InsertTerm(const QueuedItem& term) {
  const vqn::PlainTermItem& item = *term.item.GetPlainTerm();
  const std::string text(item.TermValue.view());
  const vqn::OctetString* text_id = nullptr;
  const vqn::OctetString* title = nullptr;
  for (size_t i = 0; i < item.TermAttributes.size(); ++i) {
    const vqn::TermAttributeItem& a = item.TermAttributes[i];
    if (a.GetChoice() == vqn::TermAttributeItem::kCategoryTextId) text_id = a.GetCategoryTextId();
    if (a.GetChoice() == vqn::TermAttributeItem::kCategoryTitle) title = a.GetCategoryTitle();
  }
  uint16_t id = kNoCategory;
  const std::string title_text = title != nullptr ? std::string(title->view()) : std::string();
  // A title without a name in it files the term as an untitled one.
  const bool named = title_text.find_first_not_of('/') != std::string::npos &&
                     title_text.find('\0') == std::string::npos;
  if (text_id != nullptr && title != nullptr && named) {
    const std::string text_id_text(text_id->view());
    id = GetCategoryId(text_id_text.c_str(), title_text.c_str());
  } else {
    id = GetRecentTermsCategoryId();
  }
  // The id alone is not enough: a cached recent terms id can be returned after the database was
  // closed, without a new one being made.
  if (id == kNoCategory || m_database == nullptr || term.term == nullptr) {
    ZAQLogError(u"%hs. Can't get category for term:%hs", "ostrel::CFCompiler::InsertTerm",
                text.c_str());
    return 1;
  }
  // The entry is shared by the copies of the queued item, so the category id, which belongs to
  // this database, is written to a local copy.
  TermEntry entry = *term.term;
  entry.category_id = id;
  if (m_filtration->AddTerm(CfFilterDbHead(m_database)->terms, &entry, text.c_str()) < 0) {
    ZAQLogError(u"Error during term(%hs) add", text.c_str());
    return 1;
  }
  return 0;
}

}  // namespace ostrel
