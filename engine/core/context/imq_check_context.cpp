#include "engine/core/context/imq_check_context.h"

#include <cstring>
#include <new>

#include "engine/cloud/session_bases/ostrel_session_context.h"
#include "engine/content/html_features.h"
#include "engine/content/model/content_interpreter.h"
#include "engine/mime/mime_entity.h"
#include "engine/mime/mime_keywords.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/storage/fstorage.h"
#include "zaq/errors.h"

ZAQ_SOURCE_VERSION("engine/core/context/imq_check_context.cpp", 1);

namespace {

// The interpretation that splits uuencoded parts out of text bodies.
constexpr uint32_t kImageSteps = 0x401;

// Switches turned off for big images past the permitted number: fields at byte offsets 96,
// 100, 104, 108, 120 and 168 of the configuration record.
constexpr int kBigImageSwitches[] = {24, 25, 26, 27, 30, 38};

// A few kilobytes of PNG decode to the largest raster, so the byte size alone does not bound
// the outline recognition of a message: once the images signed in full have decoded to this
// many pixels (six of the largest rasters), every later image gets the reduced configuration.
constexpr uint64_t kImqMessagePixels = uint64_t{6} * 2250000;
// An image whose outline recognition ran into its own bound (outlines of a raster, pixels
// of an image) did the most work one image may: it counts this many times its pixels, so a
// message of such images goes to the reduced configuration after two of them.
constexpr uint64_t kImqCutImageWeight = 3;

// Text sections of a base's storage that name stored signatures.
constexpr uint32_t kImqText10 = 0x5B0022;
constexpr uint32_t kImqText12 = 0x5B0023;
constexpr uint32_t kImqText13 = 0x5B0024;
constexpr uint32_t kImqDictionary = 0x5B0025;
// Magic, record count and digest before the records of a kept section.
constexpr uint64_t kImqSampleHeaderSize = 24;

void FreeFound(const ZAQAllocator* allocator, ImqFoundSignature* found) {
  if (found->data != nullptr) ZAQFree(allocator, found->data);
  *found = ImqFoundSignature{};
}

const char* WhereName(int32_t where) {
  switch (where) {
    case kImqLocalBase: return "big";
    case kImqWhiteBase: return "ostrel positive";
    case kImqBlackBase: return "ostrel negative";
    default: return "unknown";
  }
}

IMQLibraryInterface* ImqOf(LoaderContext* context) {
  return context != nullptr ? FindInterfaceAs<IMQLibraryInterface>(context, kInterfaceIdImq)
                            : nullptr;
}

void PrintImqSignature(LoaderContext* context, int32_t where, IMQBase* base,
                       const IMQSignatureItem& signature, const ImqFoundSignature& stored,
                       const ZAQAllocator* allocator) {
  if (stored.size == 0 || !ZAQLogEnabled(ZAQ_LOG_DEBUG)) return;
  char* text = nullptr;
  if (FoundSignatureText(allocator, context, base, stored, &text) == 0 && text != nullptr) {
    ZAQLogDebug(u"IMQ signature found in %hs update (imq type %d ). BuildLength=%u, "
                u"FoundLength=%u, Found (%hs)",
                WhereName(where), static_cast<int>(signature.type),
                static_cast<uint32_t>(signature.size), static_cast<uint32_t>(stored.size), text);
  } else {
    ZAQLogError(u"%hs Can't print signature: (imq type %d ). BuildLength=%u", "PrintImqSignature",
                static_cast<int>(signature.type), static_cast<uint32_t>(signature.size));
  }
  if (text != nullptr) ZAQFree(allocator, text);
}

// One read-only view of a section of the base's storage; empty when it is missing.
struct SectionBytes {
  std::vector<uint8_t, StdAllocator<uint8_t>> bytes;
  bool present = false;
};

// A copy, so that a publication by another process cannot change the bytes being read.
bool ReadSection(fstorage* storage, uint32_t id, SectionBytes& out) {
  if (storage == nullptr) return false;
  fstorage_section* section = fstorage_get_section(storage, id);
  if (section == nullptr) return false;
  const uint64_t size = fstorage_section_size(section);
  const uint8_t* data = fstorage_section_data(section);
  if (size != 0 && data == nullptr && fstorage_load_section(storage, id) == 0) {
    data = fstorage_section_data(section);
  }
  if (size != 0 && data == nullptr) return false;
  out.bytes.assign(data, data + size);
  out.present = true;
  return true;
}

}  // namespace

bool ImqSectionRecord(const uint8_t* section, uint64_t size, uint32_t n, uint32_t unit_bits,
                      const uint8_t** data, uint64_t* bytes, uint32_t* units) {
  uint64_t at = 0;
  for (uint32_t i = 1; n != 0; ++i) {
    uint32_t count = 0;
    if (at > size || size - at < 4) return false;
    std::memcpy(&count, section + at, 4);
    const uint64_t length = (static_cast<uint64_t>(count) * unit_bits + 7) / 8;
    if (length > size - at - 4) return false;
    if (i == n) {
      *data = section + at + 4;
      *bytes = length;
      *units = count;
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// A dictionary term as the library's text forms take it: its unit count, then its bytes.
static bool AppendDictionaryTerm(const uint8_t* dictionary, uint64_t dictionary_size,
                                 uint32_t index, std::vector<uint8_t, StdAllocator<uint8_t>>& out) {
  const uint8_t* term = nullptr;
  uint64_t term_bytes = 0;
  uint32_t term_units = 0;
  if (!ImqSectionRecord(dictionary, dictionary_size, index, 8, &term, &term_bytes, &term_units)) {
    return false;
  }
  const uint32_t length = term_units;
  const auto* p = reinterpret_cast<const uint8_t*>(&length);
  out.insert(out.end(), p, p + 4);
  out.insert(out.end(), term, term + term_bytes);
  return true;
}

bool ImqGatherTerms(const uint8_t* text, uint64_t text_size, const uint8_t* dictionary,
                    uint64_t dictionary_size, uint32_t n,
                    std::vector<uint8_t, StdAllocator<uint8_t>>& out) {
  const uint8_t* data = nullptr;
  uint64_t bytes = 0;
  uint32_t units = 0;
  if (!ImqSectionRecord(text, text_size, n, 32, &data, &bytes, &units)) return false;
  for (uint32_t i = 0; i < units; ++i) {
    uint32_t index = 0;
    std::memcpy(&index, data + 4 * static_cast<uint64_t>(i), 4);
    if (!AppendDictionaryTerm(dictionary, dictionary_size, index, out)) return false;
  }
  return true;
}

bool ImqGatherShapes(const uint8_t* text, uint64_t text_size, const uint8_t* dictionary,
                     uint64_t dictionary_size, uint32_t n,
                     std::vector<uint8_t, StdAllocator<uint8_t>>& out) {
  const uint8_t* data = nullptr;
  uint64_t bytes = 0;
  uint32_t units = 0;
  if (!ImqSectionRecord(text, text_size, n, 96, &data, &bytes, &units)) return false;
  for (uint32_t i = 0; i < units; ++i) {
    const uint8_t* shape = data + 12 * static_cast<uint64_t>(i);
    uint32_t index = 0;
    std::memcpy(&index, shape + 8, 4);
    if (!AppendDictionaryTerm(dictionary, dictionary_size, index, out)) return false;
    out.insert(out.end(), shape, shape + 8);  // x and y
  }
  return true;
}

namespace {

// A kept sample section is a copy of the update section it was compiled from: the section
// header, then the records.
bool SampleRecords(const SectionBytes& section, const uint8_t** records, uint64_t* size) {
  if (section.bytes.size() < kImqSampleHeaderSize) return false;
  *records = section.bytes.data() + kImqSampleHeaderSize;
  *size = section.bytes.size() - kImqSampleHeaderSize;
  return true;
}

// The digits of a type-10 record, two to a byte with the high one first, as the characters
// the pipeline makes and the section searches.
void HexDigits(const uint8_t* data, uint32_t units, std::vector<uint8_t, StdAllocator<uint8_t>>& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < units; ++i) {
    const uint8_t byte = data[i / 2];
    out.push_back(static_cast<uint8_t>(kDigits[i % 2 == 0 ? byte >> 4 : byte & 15]));
  }
  out.push_back('\0');
}

int32_t TextOfItem(IMQLibraryInterface* imq, const ZAQAllocator* allocator, uint32_t type,
                   const uint8_t* data, uint64_t size, char** text) {
  IMQSignatureItem item{const_cast<unsigned char*>(data), size, type, 0};
  return imq->IMQSignature2TXT(allocator, &item, text);
}

}  // namespace

int32_t GetIMQSectionId(int32_t type) {
  if (type < 0) return -1;
  const uint32_t id = ImqSectionForType(static_cast<uint32_t>(type));
  return id == 0 ? -1 : static_cast<int32_t>(id);
}

int32_t FoundSignatureText(const ZAQAllocator* allocator, LoaderContext* context, IMQBase* base,
                           const ImqFoundSignature& found, char** text) {
  *text = nullptr;
  IMQLibraryInterface* imq = ImqOf(context);
  if (imq == nullptr) {
    ZAQ_ERROR_INDICATION();
    return ZAQ_ERROR_IMQ;
  }
  IMQSignatureItem stored{found.data, found.size, found.type, found.value};
  const uint32_t type = found.type;
  const uint32_t text_id = type == 10 ? kImqText10 : type == 12 ? kImqText12 : kImqText13;
  fstorage* storage = base != nullptr ? base->GetStorage() : nullptr;
  SectionBytes text_section{std::vector<uint8_t, StdAllocator<uint8_t>>(StdAllocator<uint8_t>(allocator))};
  SectionBytes dictionary{std::vector<uint8_t, StdAllocator<uint8_t>>(StdAllocator<uint8_t>(allocator))};
  const bool sections = (type == 10 || type == 12 || type == 13) &&
                        ReadSection(storage, text_id, text_section) &&
                        (type == 10 || ReadSection(storage, kImqDictionary, dictionary));
  if (!sections) {
    return static_cast<int32_t>(imq->ConvertSearchResult2TXT(allocator, &stored, text));
  }
  auto outside = [&](uint32_t n) {
    ZAQLogError(u"%hs: record %u is outside section 0x%X", "FoundSignatureText", n, text_id);
    return ZAQ_ERROR_INVALID_DATA;
  };
  const uint8_t* records = nullptr;
  uint64_t records_size = 0;
  const uint8_t* terms_data = nullptr;
  uint64_t terms_size = 0;
  if (!SampleRecords(text_section, &records, &records_size) ||
      (type != 10 && !SampleRecords(dictionary, &terms_data, &terms_size))) {
    return outside(0);
  }
  std::vector<uint8_t, StdAllocator<uint8_t>> gathered{StdAllocator<uint8_t>(allocator)};
  if (type == 10 || type == 12) {
    if (found.size < 4 || found.data == nullptr) return outside(0);
    uint32_t n = 0;
    std::memcpy(&n, found.data, 4);
    if (type == 10) {
      const uint8_t* data = nullptr;
      uint64_t bytes = 0;
      uint32_t units = 0;
      if (!ImqSectionRecord(records, records_size, n, 4, &data, &bytes, &units)) return outside(n);
      HexDigits(data, units, gathered);
      return TextOfItem(imq, allocator, type, gathered.data(), gathered.size(), text);
    }
    if (!ImqGatherTerms(records, records_size, terms_data, terms_size, n, gathered)) return outside(n);
    return TextOfItem(imq, allocator, type, gathered.data(), gathered.size(), text);
  }
  // Type 13: pairs {record number, value}.
  std::basic_string<char, std::char_traits<char>, StdAllocator<char>> out{StdAllocator<char>(allocator)};
  for (uint64_t at = 0; at + 8 <= found.size; at += 8) {
    uint32_t n = 0;
    int32_t value = 0;
    std::memcpy(&n, found.data + at, 4);
    std::memcpy(&value, found.data + at + 4, 4);
    gathered.clear();
    if (!ImqGatherShapes(records, records_size, terms_data, terms_size, n, gathered)) return outside(n);
    char* part = nullptr;
    if (int32_t code = TextOfItem(imq, allocator, type, gathered.data(), gathered.size(), &part);
        code != 0) {
      return code;
    }
    out += "{";
    out += part != nullptr ? part : "";
    // Appended piece by piece: GCC 12 warns -Wrestrict (a false positive) on a literal
    // joined in front of a temporary string.
    out += ',';
    out += std::to_string(value);
    out += '}';
    if (part != nullptr) ZAQFree(allocator, part);
  }
  *text = ZAQStrdup(allocator, out.c_str());
  return *text != nullptr ? 0 : static_cast<int32_t>(ZAQ_ERROR_NO_MEMORY);
}

// ---- checkers ----

bool IMQChecker::FindSignature(const IMQSignatureItem& signature, const ZAQAllocator* allocator,
                               ImqFoundSignature* hit) {
  if (m_base == nullptr) {
    ZAQLogDebug(u"%hs: no base(where=%d)", "IMQChecker::FindSignature", m_where);
    return false;
  }
  const int32_t id = GetIMQSectionId(static_cast<int32_t>(signature.type));
  if (id < 0) {
    ZAQLogError(u"%hs. Unknown imq type specified:%d", "IMQChecker::FindSignature",
                static_cast<int>(signature.type));
    return false;
  }
  IMQAbstractSection* section = nullptr;
  const int got = m_base->GetSection(static_cast<uint32_t>(id), &section);
  if (got != 0 || section == nullptr) {
    ZAQLogDebug(u"%hs. Error while getting section with id=%u(signature type:%d) Error code:%d",
                "IMQChecker::FindSignature", static_cast<uint32_t>(id),
                static_cast<int>(signature.type), got);
    return false;
  }
  bool found = false;
  IMQSignatureItem stored{nullptr, 0, 0, 0};
  const int searched = section->Search(&signature, &found, &stored, true);
  const ZAQAllocator* base_allocator = m_base->GetAllocator();
  if (searched == kImqSearchCut) m_cut = true;
  if (searched != 0 && searched != kImqSearchCut) {
    ZAQLogError(u"%hs. Error while searching imq signature. Type=%d. Section id=%u. Error code:%d",
                "IMQChecker::FindSignature", static_cast<int>(signature.type),
                static_cast<uint32_t>(id), searched);
    if (stored.data != nullptr) ZAQFree(base_allocator, stored.data);
    return false;
  }
  if (found) {
    ImqFoundSignature view{stored.data, stored.size, stored.type, stored.frame};
    if (stored.data != nullptr) {
      PrintImqSignature(m_context, m_where, m_base, signature, view, allocator);
    }
    if (hit != nullptr) {
      FreeFound(allocator, hit);
      hit->size = stored.size;
      hit->type = stored.type;
      hit->value = stored.frame;
      if (stored.data != nullptr && stored.size != 0) {
        hit->data = static_cast<unsigned char*>(ZAQMalloc(allocator, stored.size));
        if (hit->data != nullptr) {
          std::memcpy(hit->data, stored.data, stored.size);
        } else {
          hit->size = 0;
        }
      }
    }
  }
  if (stored.data != nullptr) ZAQFree(base_allocator, stored.data);
  return found;
}

bool OstrelIMQChecker::FindSignature(const IMQSignatureItem& signature,
                                     const ZAQAllocator* allocator, ImqFoundSignature* hit) {
  const bool found = IMQChecker::FindSignature(signature, allocator, hit);
  if (found && m_from_cloud != nullptr) *m_from_cloud = true;
  return found;
}

int32_t IMQCheckerSet::Add(std::shared_ptr<IMQChecker> checker, bool negative) {
  try {
    (negative ? m_negative : m_positive).push_back(std::move(checker));
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  return 0;
}

bool IMQCheckerSet::Find(const IMQSignatureItem& signature, const ZAQAllocator* allocator,
                         ImqFoundSignature* hit) {
  for (auto& checker : m_negative) {
    if (checker->FindSignature(signature, allocator, nullptr)) return false;
  }
  for (auto& checker : m_positive) {
    if (checker->FindSignature(signature, allocator, hit)) return true;
  }
  return false;
}

bool IMQCheckerSet::cut() const {
  for (const auto* list : {&m_negative, &m_positive}) {
    for (const auto& checker : *list) {
      if (checker->cut()) return true;
    }
  }
  return false;
}

// ---- the context ----

IMQCheckContext::IMQCheckContext(IMQBase* base, ContentInterpreter* interpreter,
                                 LoaderContext* context, const ZAQAllocator* allocator,
                                 bool use_IMQ, OstrelSessionContext* ostrel, void* image_library)
    : m_enabled(use_IMQ),
      m_imageData(StdAllocator<ImageDataItem>(allocator)),
      m_imageLibrary(image_library),
      m_imqBase(base),
      m_imq_ostrel(ostrel) {
  ProvideServices(context, allocator, interpreter);
  m_imqInterface = ImqOf(context);
  if (m_imqInterface == nullptr) {
    ZAQLogError(u"IMQCheckContext: No imq library");
    m_state = kImqUnavailable;
    return;
  }
  if (!m_enabled) return;
  m_imqConfig = m_imqInterface->CreateIMQConfig(m_allocator);
  if (m_imqConfig == nullptr) {
    ZAQLogError(u"IMQ_config: No memory 1");
    m_state = kImqNoMemory;
  } else if (!ReadBaseConfig()) {
    ZAQLogError(u"IMQCheckContext: Can't create imq config");
    m_state = kImqUnavailable;
  }
}

IMQCheckContext::~IMQCheckContext() {
  FreeFound(m_allocator, &m_foundSignature);
  if (m_imqInterface != nullptr) {
    if (m_imqConfig != nullptr) m_imqInterface->DestroyIMQConfig(m_allocator, m_imqConfig);
    for (const ImageDataItem& item : m_imageData) {
      m_imqInterface->IMQDataFree(m_allocator, item.data);
    }
  }
}

// A base without a stored configuration leaves the library's defaults in place.
bool IMQCheckContext::ReadBaseConfig() {
  if (m_imqBase == nullptr || !m_imqBase->HasConfig()) return true;
  return m_imqBase->GetConfig(m_imqConfig) == 0;
}

int32_t IMQCheckContext::UpdateOstrelBases() { return ZAQ_ERROR_IMQ; }

void IMQCheckContext::IMQReconfigure(const ZAQCheckConfig& config) {
  m_state = 0;
  m_enabled = config.use_IMQ != 0;
  if (!m_enabled) return;
  if (m_imqInterface == nullptr) m_imqInterface = ImqOf(m_loader_context);
  if (m_imqInterface == nullptr) {
    ZAQLogError(u"IMQReconfigure: No imq library");
    m_state = kImqUnavailable;
    return;
  }
  if (m_imqConfig == nullptr) m_imqConfig = m_imqInterface->CreateIMQConfig(m_allocator);
  if (m_imqConfig == nullptr) {
    ZAQLogError(u"IMQReconfigure: No memory 2");
    m_state = kImqNoMemory;
    return;
  }
  if (!ReadBaseConfig()) {
    ZAQLogError(u"IMQReconfigure: Can't create imq config");
    m_state = kImqUnavailable;
  }
}

int32_t IMQCheckContext::MakeSignatures(bool no_limit) {
  if (m_signaturesMade) return 0;
  if (!m_enabled || m_state != 0 || m_interpreter == nullptr) return ZAQ_ERROR_IMQ;
  ContentInterpreter* ci = m_interpreter;
  ContentEntity* root = ci->get_root_entity();
  if (root != nullptr) ci->interpret_entity(root, kImageSteps);
  for (ContentEntity* e = root; e != nullptr; e = ci->get_next_entity(e)) {
    const int type = *e->get_type_code();
    const int subtype = *e->get_subtype_code();
    const bool text = type == MIME_TYPE_TEXT &&
                      (subtype == MIME_SUBTYPE_PLAIN || subtype == MIME_SUBTYPE_HTML);
    if (!text && type != 0) continue;
    MimeEntity* m = e->get_mime_entity();
    const int cte = m != nullptr ? m->get_cte()->code : 0;
    if (m == nullptr || cte == MIME_CODE_NONE || cte == MIME_CODE_UNKNOWN ||
        cte == MIME_CTE_7BIT || cte == MIME_CTE_8BIT) {
      ci->interpret_entity(e, kImageSteps);
    }
    if (type == MIME_TYPE_TEXT && subtype == MIME_SUBTYPE_HTML) ci->interpret_entity(e, kImageSteps);
  }
  for (ContentEntity* e = ci->get_root_entity(); e != nullptr; e = ci->get_next_entity(e)) {
    if (*e->get_type_code() == MIME_TYPE_MULTIPART || *e->get_type_code() == kTypeSplitText ||
        (e->get_kind_flags() & (kEntityPreamble | kEntityEpilogue)) != 0) {
      continue;
    }
    MimeEntity* m = e->get_mime_entity();
    const bool join = m != nullptr && m->get_cte()->code != MIME_CTE_QUOTED_PRINTABLE;
    if (IMQMakeSignaturesFromMIMEPart(e, join, no_limit) != 0) return ZAQ_ERROR_IMQ;
    if (IMQMakeSignaturesFromDataUrls(e, no_limit) != 0) return ZAQ_ERROR_IMQ;
  }
  if (m_state == 0) m_signaturesMade = true;
  if (m_imageCut) SetAttribute(kImageCutAttribute, "1");
  return 0;
}

int32_t IMQCheckContext::PrepareImageBody(ContentEntity* entity, bool join,
                                          const unsigned char** out, uint64_t* length,
                                          bool* allocated) {
  *out = nullptr;
  *length = 0;
  *allocated = false;
  uint64_t size = 0;
  const unsigned char* body = entity->get_original_body(&size);
  if (body == nullptr || size == 0) return 0;
  MimeEntity* m = entity->get_mime_entity();
  bool drop_cr = true;
  bool put_lf = false;
  if (m == nullptr && (entity->get_kind_flags() & kEntityUudecoded) != 0) {
    *out = body;
    *length = size;
    return 0;
  }
  if (m != nullptr) {
    const int cte = m->get_cte()->code;
    if (cte == MIME_CTE_BASE64 || cte == MIME_CTE_UUENCODE) {
      *out = body;
      *length = size;
      return 0;
    }
    drop_cr = cte != MIME_CTE_QUOTED_PRINTABLE;
    put_lf = !join;
  }
  auto* buffer = static_cast<unsigned char*>(ZAQMalloc(m_allocator, size));
  if (buffer == nullptr) {
    ZAQLogError(u"IMQMakeSignaturesFromMIMEPart: No memory");
    m_state = kImqNoMemory;
    return ZAQ_ERROR_IMQ;
  }
  uint64_t written = 0;
  uint64_t start = 0;
  for (uint64_t i = 0; i < size; ++i) {
    if (body[i] != '\n') continue;
    if (i == 0) {
      start = 1;
      continue;
    }
    uint64_t end = i;
    if (drop_cr && end > start && body[end - 1] == '\r') --end;
    if (end > start) {
      std::memcpy(buffer + written, body + start, end - start);
      written += end - start;
      if (put_lf && i + 1 != size) buffer[written++] = '\n';
    }
    start = i + 1;
  }
  if (start < size) {
    std::memcpy(buffer + written, body + start, size - start);
    written += size - start;
  }
  if (written == 0) {
    ZAQFree(m_allocator, buffer);
    return 0;
  }
  *out = buffer;
  *length = written;
  *allocated = true;
  return 0;
}

int32_t IMQCheckContext::IMQMakeSignaturesFromMIMEPart(ContentEntity* entity, bool join,
                                                       bool no_limit) {
  const unsigned char* body = nullptr;
  uint64_t length = 0;
  bool allocated = false;
  if (int32_t code = PrepareImageBody(entity, join, &body, &length, &allocated); code != 0) {
    return code;
  }
  if (body == nullptr || length == 0) {
    ZAQLogDebug(u"No body was decoded");
    return 0;
  }
  IMQData* data = IMQMakeData(body, length, no_limit);
  if (allocated) ZAQFree(m_allocator, const_cast<unsigned char*>(body));
  if (data == nullptr) {
    ZAQLogError(u"%hs: cant' create imq data", "IMQCheckContext::IMQMakeSignaturesFromMIMEPart");
    return ZAQ_ERROR_IMQ;
  }
  try {
    m_imageData.push_back(ImageDataItem{entity, data, 0, nullptr});
  } catch (const std::bad_alloc&) {
    m_imqInterface->IMQDataFree(m_allocator, data);
    m_state = kImqNoMemory;
    return ZAQ_ERROR_IMQ;
  }
  return 0;
}

int32_t IMQCheckContext::IMQMakeSignaturesFromDataUrls(ContentEntity* entity, bool no_limit) {
  if (entity == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  Features::IDataUrlFeatures* urls = entity->data_url_features();
  if (urls == nullptr) return 0;
  const uint64_t count = urls->GetDataUrlsCount();
  for (uint64_t i = 0; i < count; ++i) {
    const wuq::DataURL_Record* record = urls->GetDataUrl(i);
    if (record == nullptr) break;
    // An empty URL is message-controlled input: skipped, the other images still count.
    if (record->data.empty()) {
      ZAQLogDebug(u"%hs: empty data url %u skipped", "IMQCheckContext::IMQMakeSignaturesFromDataUrls",
                  static_cast<uint32_t>(i));
      continue;
    }
    // The image is the decoded payload; the signatures are made while IMQMakeData runs.
    wuq::DataURL_Bytes payload{StdAllocator<char>(m_allocator)};
    try {
      payload = record->get_data();
    } catch (const std::bad_alloc&) {
      m_state = kImqNoMemory;
      return ZAQ_ERROR_IMQ;
    }
    if (payload.empty()) continue;
    IMQData* data = IMQMakeData(payload.data(), payload.size(), no_limit);
    if (data == nullptr) {
      ZAQLogError(u"%hs: cant' create imq data", "IMQCheckContext::IMQMakeSignaturesFromDataUrls");
      return ZAQ_ERROR_IMQ;
    }
    try {
      m_imageData.push_back(ImageDataItem{entity, data, 1, record});
    } catch (const std::bad_alloc&) {
      m_imqInterface->IMQDataFree(m_allocator, data);
      m_state = kImqNoMemory;
      return ZAQ_ERROR_IMQ;
    }
  }
  return 0;
}

IMQData* IMQCheckContext::IMQMakeData(const void* buffer, uint64_t length, bool no_limit) {
  if (buffer == nullptr || length == 0) {
    ZAQLogError(u"%hs. Null or emtpy buf passed", "IMQCheckContext::IMQMakeData");
    return nullptr;
  }
  if (m_imqInterface == nullptr || m_imqConfig == nullptr) return nullptr;
  IMQConfig reduced = *m_imqConfig;
  for (int field : kBigImageSwitches) reduced.field(field) = 0;
  IMQConfig* config = m_imqConfig;
  const uint32_t big_size = static_cast<uint32_t>(m_imqConfig->field(kImqBigImageSize));
  const uint32_t permitted = static_cast<uint32_t>(m_imqConfig->field(kImqBigImagesPermitted));
  if (length >= big_size && !no_limit && m_imqInterface->IsSupportedImage(buffer, length)) {
    const uint32_t old = m_bigImages++;
    if (old > permitted) {
      ZAQLogInfo(u"Number of big images(size >= %u) in mime exceeds permitted limit of files(%u). "
                 u"No IMQ data will be extracted from this part of mime",
                 big_size, permitted);
      config = &reduced;
    }
  }
  if (!no_limit && config != &reduced && m_imagePixels >= kImqMessagePixels) {
    ZAQLogInfo(u"Images in mime decoded to more than %u pixels. No IMQ shape data will be extracted "
               u"from this part of mime",
               static_cast<uint32_t>(kImqMessagePixels));
    config = &reduced;
    m_imageCut = true;
  }
  int status = 0;
  IMQData* data = m_imqInterface->IMQDataCreate(
      m_allocator, buffer, length, static_cast<IMQLibrary*>(m_imageLibrary), config, &status);
  if (data != nullptr && !no_limit && config != &reduced) {
    const uint64_t pixels = uint64_t{data->width} * data->height;
    m_imagePixels += data->cut != 0 ? kImqCutImageWeight * pixels : pixels;
  }
  if (data != nullptr && data->cut != 0) m_imageCut = true;
  m_state = status;
  if (m_state != 0) {
    ZAQLogError(u"%hs. Something happened in IMQDataCreate. Error code = %d",
                "IMQCheckContext::IMQMakeData", m_state);
    m_imqInterface->IMQDataFree(m_allocator, data);
    return nullptr;
  }
  return data;
}

int32_t IMQCheckContext::InitChecker(IMQCheckerSet& set, int32_t type, bool* from_cloud) {
  auto make = [&](auto&& checker) -> std::shared_ptr<IMQChecker> {
    using T = std::decay_t<decltype(checker)>;
    return std::allocate_shared<T>(StdAllocator<T>(m_allocator), std::move(checker));
  };
  int32_t code = 0;
  try {
    code = set.Add(make(IMQChecker(m_loader_context, m_imqBase, type, kImqLocalBase)), false);
    if (code == 0 && m_imq_ostrel != nullptr && UpdateOstrelBases() == 0) {
      IMQBase* white = m_imq_ostrel->base(OstrelSessionContext::kWhiteBase).image_base;
      IMQBase* black = m_imq_ostrel->base(OstrelSessionContext::kBlackBase).image_base;
      code = set.Add(make(OstrelIMQChecker(m_loader_context, white, type, kImqWhiteBase,
                                           from_cloud)),
                     false);
      if (code == 0) {
        code = set.Add(make(OstrelIMQChecker(m_loader_context, black, type, kImqBlackBase,
                                             from_cloud)),
                       true);
      }
    }
  } catch (const std::bad_alloc&) {
    code = ZAQ_ERROR_NO_MEMORY;
  }
  if (code != 0) ZAQLogError(u"%hs:error(%d)", "IMQCheckContext::InitChecker", code);
  return code;
}

bool IMQCheckContext::IMQCheck(int32_t type, bool* found) {
  if (found != nullptr) *found = false;
  if (!m_enabled) return false;
  if (!m_signaturesMade && MakeSignatures(false) != 0) return false;
  IMQCheckerSet set(m_allocator);
  if (int32_t code = InitChecker(set, type, found); code != 0) {
    ZAQLogError(u"%hs: can't init imq checkers(%d)", "IMQCheckContext::IMQCheck", code);
    return false;
  }
  for (const ImageDataItem& item : m_imageData) {
    for (uint32_t i = 0; i < item.data->count; ++i) {
      const IMQSignatureItem& signature = item.data->signatures[i];
      if (static_cast<int32_t>(signature.type) != type) continue;
      const bool hit = set.Find(signature, m_allocator, &m_foundSignature);
      if (set.cut()) MarkImageCut();
      if (hit) return true;
    }
  }
  return false;
}

void IMQCheckContext::MarkImageCut() {
  m_imageCut = true;
  SetAttribute(kImageCutAttribute, "1");
}

bool IMQCheckContext::ImqCheckCustomSignature(const char* signature, int32_t type, bool* found) {
  if (found != nullptr) *found = false;
  if (!m_enabled || m_imqInterface == nullptr || signature == nullptr) return false;
  IMQCheckerSet set(m_allocator);
  if (int32_t code = InitChecker(set, type, found); code != 0) {
    ZAQLogError(u"%hs: can't init imq checkers(%d)", "IMQCheckContext::ImqCheckCustomSignature",
                code);
    return false;
  }
  IMQSignatureItem parsed{nullptr, 0, 0, 0};
  const uint32_t code = m_imqInterface->MakeIMQSignatureFromString(
      m_allocator, signature, static_cast<uint32_t>(type), &parsed);
  if (code != 0) {
    ZAQLogError(u"%hs: can't convert str to imq sig. Error code = %d",
                "IMQCheckContext::ImqCheckCustomSignature", static_cast<int>(code));
    if (parsed.data != nullptr) ZAQFree(m_allocator, parsed.data);
    return false;
  }
  ImqFoundSignature hit;
  const bool answer = set.Find(parsed, m_allocator, &hit);
  if (set.cut()) MarkImageCut();
  FreeFound(m_allocator, &hit);
  if (parsed.data != nullptr) ZAQFree(m_allocator, parsed.data);
  return answer;
}

int32_t IMQCheckContext::GetFoundSignatureText(const ZAQAllocator* allocator, FoundText* out) {
  if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *out = FoundText{nullptr, 0, m_foundSignature.type};
  const int32_t code =
      FoundSignatureText(allocator, m_loader_context, m_imqBase, m_foundSignature, &out->text);
  if (code == 0 && out->text != nullptr) out->length = std::strlen(out->text);
  return code;
}
