#include "engine/content/result_headers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/mime/decoded_words.h"
#include "engine/mime/mime_entity.h"
#include "foundation/charset/convert.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"

ZAQ_SOURCE_VERSION("engine/core/context/result_headers.cpp", 1);

namespace {

constexpr int32_t kCodePageKoi8r = 13;
constexpr int32_t kCodePageUtf8 = 22;
constexpr uint32_t kAllHeadersBits = 4;    // 16 buckets
constexpr uint32_t kAddedHeadersBits = 2;  // 4 buckets

int64_t AsValue(ZAQHeaderData* holder) { return reinterpret_cast<int64_t>(holder); }
ZAQHeaderData* AsHolder(int64_t value) { return reinterpret_cast<ZAQHeaderData*>(value); }

// A header the rules added; the holder owns the copy of the name that its entries use. The
// copies of the name and the value follow the record in its block.
class AddedHeaderData final : public ZAQHeaderData {
 public:
  // The bytes of the record with its texts (a name and a value of these lengths).
  static size_t BlockSize(size_t name_length, size_t value_length) {
    return sizeof(AddedHeaderData) + name_length + 1 + value_length + 1;
  }
  // Made in a block of BlockSize bytes.
  static AddedHeaderData* Make(void* block, const char* name, size_t name_length,
                               const char* value, size_t value_length) {
    char* texts = static_cast<char*>(block) + sizeof(AddedHeaderData);
    std::memcpy(texts, name, name_length);
    texts[name_length] = '\0';
    std::memcpy(texts + name_length + 1, value, value_length);
    texts[name_length + 1 + value_length] = '\0';
    return new (block) AddedHeaderData(texts, texts + name_length + 1);
  }
  const char* name() const { return m_name; }
  const char* GetValue(int32_t) override { return m_value; }
  // What the header counts against the added bytes: its line "name: value".
  size_t line_size() const { return std::strlen(m_name) + 2 + std::strlen(m_value); }

 private:
  AddedHeaderData(const char* name, const char* value) : m_name(name), m_value(value) {}

  const char* m_name;
  const char* m_value;
};

#if defined(__SSE2__)
// The sixteen bytes from p on that hold the last of the length bytes (length at least 16,
// offset below it): the block ending at the last byte, overlapping the ones before.
__m128i LastBlock(const unsigned char* p, size_t length) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + length - 16));
}
// Fewer than sixteen bytes, with fill after them to make up a block.
__m128i ShortBlock(const unsigned char* p, size_t length, char fill) {
  alignas(16) unsigned char block[16];
  std::memset(block, fill, sizeof block);
  std::memcpy(block, p, length);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(block));
}
#endif

// The length of a header name (printable ASCII without ':'); 0 for anything else. Sixteen
// bytes at a time where the processor has SSE2, within the length strlen gave.
size_t HeaderNameLength(const char* name) {
  const size_t length = std::strlen(name);
  const auto* p = reinterpret_cast<const unsigned char*>(name);
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i colon = _mm_set1_epi8(':');
  auto name_bytes = [&](__m128i b) {
    // Signed compares: bytes from 0x80 up are negative, below the space.
    const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(b, space), _mm_cmplt_epi8(b, del));
    return _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(b, colon), printable)) == 0xFFFF;
  };
  if (length < 16) return name_bytes(ShortBlock(p, length, 'a')) ? length : 0;
  for (size_t i = 0; i + 16 <= length; i += 16) {
    if (!name_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return 0;
  }
  return name_bytes(LastBlock(p, length)) ? length : 0;
#else
  for (size_t i = 0; i < length; ++i) {
    if (p[i] <= 0x20 || p[i] >= 0x7F || p[i] == ':') return 0;
  }
  return length;
#endif
}

// A line end in an added value would start a header line of its own. Only the first
// kMaxResultHeaderLine + 1 bytes are looked at: a longer value is refused for its length.
bool HasLineEnd(const char* text, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  auto line_end = [&](__m128i b) {
    return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, lf))) != 0;
  };
  if (length < 16) return line_end(ShortBlock(p, length, 'a'));
  for (size_t i = 0; i + 16 <= length; i += 16) {
    if (line_end(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return true;
  }
  return line_end(LastBlock(p, length));
#else
  for (size_t i = 0; i < length; ++i) {
    if (p[i] == '\r' || p[i] == '\n') return true;
  }
  return false;
#endif
}

// Printable ASCII and tabs; sixteen bytes at a time where the processor has SSE2.
bool IsPrintableAscii(const unsigned char* bytes, int64_t length) {
  int64_t i = 0;
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i tab = _mm_set1_epi8('\t');
  for (; i + 16 <= length; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    // Signed compares: bytes from 0x80 up are negative, below the space.
    const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(b, below_space), _mm_cmplt_epi8(b, del));
    if (_mm_movemask_epi8(_mm_or_si128(printable, _mm_cmpeq_epi8(b, tab))) != 0xFFFF) return false;
  }
#endif
  for (; i < length; ++i) {
    if ((bytes[i] < 0x20 && bytes[i] != '\t') || bytes[i] >= 0x7F) return false;
  }
  return true;
}

// Appends a piece that needs no conversion.
bool AppendAsItStands(const char* text, int64_t length, TEStringA& out, int convert_line) {
  if (out.Append(text, length) != 0) {
    ZAQLogError(u"ZAQ_ERROR_INDICATION at %s:%i", zaq_source_version_text, convert_line + 5);
    return false;
  }
  return true;
}

// Converts the piece [first, first + length) and appends it; length < 0 runs to the NUL.
bool AppendPiece(LoaderContext* context, const unsigned char* first, int64_t length,
                 int32_t code_page, TEStringA& out, int convert_line) {
  const char* text = reinterpret_cast<const char*>(first);
  if (length < 0) length = static_cast<int64_t>(std::strlen(text));
  if (length == 0) return true;
  // Most header values are printable ASCII, which these code pages give unchanged: no
  // converter.
  if (IsTableCharset(code_page) && IsPrintableAscii(first, length)) {
    return AppendAsItStands(text, length, out, convert_line);
  }
  TEStringA source(out.allocator());
  source.Borrow(text, length);
  TEStringA converted(out.allocator());
  if (!ConvertCharsetLenient(context, source, code_page, converted, kCodePageUtf8)) {
    ZAQLogError(u"ZAQ_ERROR_INDICATION at %s:%i", zaq_source_version_text, convert_line);
    return false;
  }
  if (out.Append(converted) != 0) {
    ZAQLogError(u"ZAQ_ERROR_INDICATION at %s:%i", zaq_source_version_text, convert_line + 5);
    return false;
  }
  return true;
}

int32_t Unlabelled(const unsigned char* bytes, int64_t length, int32_t fallback) {
  return UnlabelledCharset(reinterpret_cast<const char*>(bytes),
                           length > 0 ? static_cast<size_t>(length) : 0, fallback);
}

// A piece that no encoded word labels, in its charset: UTF-8 when it is valid UTF-8 with
// bytes past ASCII, else the default (printable ASCII is neither, and is looked at once).
bool AppendUnlabelled(LoaderContext* context, const unsigned char* first, int64_t length,
                      int32_t default_code_page, TEStringA& out, int convert_line) {
  if (length > 0 && IsTableCharset(default_code_page) && IsPrintableAscii(first, length)) {
    return AppendAsItStands(reinterpret_cast<const char*>(first), length, out, convert_line);
  }
  return AppendPiece(context, first, length, Unlabelled(first, length, default_code_page), out,
                     convert_line);
}

}  // namespace

namespace {

// The byte of a name as the hash takes it: A-Z and the windows-1251 capitals lower-cased.
constexpr auto kHashFold = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    int folded = c;
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDF)) {
      folded = c + 32;
    } else if (c == 0xA8) {
      folded = 0xB8;
    }
    table[static_cast<size_t>(c)] = static_cast<unsigned char>(folded);
  }
  return table;
}();

// A-Z lower-cased, every other byte as it is.
constexpr auto kCompareFold = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<size_t>(c)] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return table;
}();

}  // namespace

uint32_t HeaderNameHash(const char* name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  uint32_t hash = 0;
  for (int i = 0; i < 4 && p[i] != '\0'; ++i) hash |= static_cast<uint32_t>(kHashFold[p[i]]) << (8 * i);
  return hash;
}

int HeaderNameCompare(const char* a, const char* b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(a);
  const auto* pb = reinterpret_cast<const unsigned char*>(b);
  for (;; ++pa, ++pb) {
    const unsigned char ca = kCompareFold[*pa];
    const unsigned char cb = kCompareFold[*pb];
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

namespace {

// The UTF-8 form of a header's bytes for a code page, converted on first use and kept in
// the cache.
const char* CachedValue(const ZAQAllocator* allocator, LoaderContext* context,
                        const unsigned char* bytes, int32_t length, DecWordsIterator* words,
                        jusk::map<int, TEStringA>& cache, int32_t code_page) {
  const int key = code_page == 0 ? kCodePageKoi8r : code_page;
  if (TEStringA* cached = cache.find(key)) return cached->c_str();
  if (cache.insert(key, TEStringA(allocator)) == nullptr) {
    ZAQ_ERROR_INDICATION_LINE(112);
    return nullptr;
  }
  TEStringA* text = cache.find(key);
  if (text == nullptr) {
    ZAQ_ERROR_INDICATION_LINE(118);
    return nullptr;
  }
  if (bytes == nullptr) bytes = reinterpret_cast<const unsigned char*>("");
  if (!ConvertWords2UTF8(context, bytes, length, words, *text, key)) {
    ZAQ_ERROR_INDICATION_LINE(123);
  }
  return text->c_str();
}

}  // namespace

// A header of an entity, one of the records that one block holds for all the entity's
// headers: the words iterator is the record's own, the bytes are the entity's.
class EntityHeaderRecord final : public ZAQHeaderData {
 public:
  EntityHeaderRecord(const ZAQAllocator* allocator, LoaderContext* context)
      : m_allocator(allocator), m_context(context) {}
  ~EntityHeaderRecord() override {
    if (m_cache_made) cache().~ValueCache();
  }
  EntityHeaderRecord(const EntityHeaderRecord&) = delete;
  EntityHeaderRecord& operator=(const EntityHeaderRecord&) = delete;

  DecWordsIterator* words() { return &m_words; }
  void SetBytes(const unsigned char* bytes, int32_t length) {
    m_bytes = bytes;
    m_length = length;
  }
  const char* GetValue(int32_t code_page) override {
    // Most headers of a message are never read: their cache is made at the first read.
    if (!m_cache_made) {
      new (m_cache_storage) ValueCache(m_allocator);
      m_cache_made = true;
    }
    return CachedValue(m_allocator, m_context, m_bytes, m_length, &m_words, cache(), code_page);
  }

 private:
  using ValueCache = jusk::map<int, TEStringA>;
  ValueCache& cache() { return *std::launder(reinterpret_cast<ValueCache*>(m_cache_storage)); }

  const ZAQAllocator* m_allocator;
  LoaderContext* m_context;
  const unsigned char* m_bytes = nullptr;
  int32_t m_length = 0;
  DecWordsIterator m_words;
  bool m_cache_made = false;
  alignas(ValueCache) unsigned char m_cache_storage[sizeof(ValueCache)];
};

ZAQHeaderDataSimple::ZAQHeaderDataSimple(const ZAQAllocator* allocator, const char* value)
    : m_value(allocator, value, -1) {}

const char* ZAQHeaderDataSimple::GetValue(int32_t) { return m_value.c_str(); }

ZAQHeaderDataMime::ZAQHeaderDataMime(const ZAQAllocator* allocator, LoaderContext* context,
                                     const unsigned char* bytes, int32_t length,
                                     jusk::SharedRef<DecWordsIterator>* words)
    : m_allocator(ZAQResolveAllocator(allocator)),
      m_context(context),
      m_bytes(bytes),
      m_length(length),
      m_words(words),
      m_cache(m_allocator) {
  if (m_words == nullptr || m_words->object == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  m_words->AddRef();
}

ZAQHeaderDataMime::~ZAQHeaderDataMime() { jusk::SharedRef<DecWordsIterator>::Release(&m_words); }

const char* ZAQHeaderDataMime::GetValue(int32_t code_page) {
  return CachedValue(m_allocator, m_context, m_bytes, m_length, m_words->object, m_cache,
                     code_page);
}

bool ConvertWords2UTF8(LoaderContext* context, const unsigned char* bytes, int32_t length,
                       DecWordsIterator* words, TEStringA& out, int32_t default_code_page) {
  if (bytes == nullptr) return false;
  // Word records come from the entity's store; they are clamped anyway so that a bad one
  // cannot reach outside the value.
  const int64_t total =
      length < 0 ? static_cast<int64_t>(std::strlen(reinterpret_cast<const char*>(bytes))) : length;
  int64_t end = 0;
  int word_length = 0;
  const char* charset = nullptr;
  for (int position = words != nullptr ? words->First(&word_length, &charset) : -1; position >= 0;
       position = words->Next(&word_length, &charset)) {
    int64_t first = position < total ? position : total;
    if (first < end) first = end;
    int64_t last = position + static_cast<int64_t>(word_length > 0 ? word_length : 0);
    if (last > total) last = total;
    if (last < first) last = first;
    if (first > end && !AppendUnlabelled(context, bytes + end, first - end, default_code_page, out, 32))
      return false;
    int32_t word_code_page = CPname2i(context, charset);
    if (word_code_page == 0) word_code_page = default_code_page;
    if (!AppendPiece(context, bytes + first, last - first, word_code_page, out, 48)) return false;
    end = last;
  }
  return AppendUnlabelled(context, bytes + end, total - end, default_code_page, out, 66);
}

ZAQHeaders::ZAQHeaders(const ZAQAllocator* allocator, LoaderContext* context)
    : m_allocator(ZAQResolveAllocator(allocator)),
      m_context(context),
      m_all(m_allocator, kAllHeadersBits, nullptr, &HeaderNameCompare, &HeaderNameHash),
      m_added(m_allocator, kAddedHeadersBits, nullptr, &HeaderNameCompare, &HeaderNameHash) {}

ZAQHeaders::~ZAQHeaders() {
  if (!m_records_removed && !m_loose_holders) {
    // Every holder is in one of the two blocks and every record still in the table: the
    // records are destroyed in place, the added ones (nothing to destroy) go with their block.
    for (int32_t i = 0; i < m_record_count; ++i) m_records[i].~EntityHeaderRecord();
    ZAQFree(m_allocator, m_records);
    ZAQFree(m_allocator, m_added_block);
    return;
  }
  StringsHash::Cursor cursor;
  const char* name = nullptr;
  int64_t value = 0;
  while (m_all.Next(&cursor, &name, &value)) {
    if (value == 0) {
      ZAQ_ERROR_INDICATION_LINE(170);
      continue;
    }
    // The tables only hold the names' addresses; freeing them reads no name.
    Destroy(AsHolder(value));
  }
  ZAQFree(m_allocator, m_records);
  ZAQFree(m_allocator, m_added_block);
}

void ZAQHeaders::Destroy(ZAQHeaderData* holder) {
  if (holder == nullptr) return;
  const auto* record = static_cast<const void*>(holder);
  if (m_records != nullptr && record >= static_cast<const void*>(m_records) &&
      record < static_cast<const void*>(m_records + m_record_count)) {
    m_records_removed = true;
    holder->~ZAQHeaderData();
    return;
  }
  if (auto* added = dynamic_cast<AddedHeaderData*>(holder)) {
    *m_added_bytes -= added->line_size();
    ReleaseAdded(added);
    return;
  }
  ZAQDelete(m_allocator, holder);
}

void ZAQHeaders::ReleaseAdded(ZAQHeaderData* holder) {
  const auto* address = static_cast<const void*>(holder);
  if (m_added_block != nullptr && address >= static_cast<const void*>(m_added_block) &&
      address < static_cast<const void*>(m_added_block + kAddedBlockBytes)) {
    holder->~ZAQHeaderData();
    return;
  }
  ZAQDelete(m_allocator, holder);
}

void* ZAQHeaders::AllocateAdded(size_t size) {
  // The headers of a check share one block; its room is used once (a removed header's bytes
  // stay taken), so what it holds stays bounded by its size. The rest come one by one.
  size = (size + alignof(AddedHeaderData) - 1) & ~(alignof(AddedHeaderData) - 1);
  if (m_added_block == nullptr && size <= kAddedBlockBytes) {
    m_added_block = static_cast<unsigned char*>(ZAQMalloc(m_allocator, kAddedBlockBytes));
  }
  if (m_added_block != nullptr && size <= kAddedBlockBytes - m_added_block_used) {
    void* block = m_added_block + m_added_block_used;
    m_added_block_used += size;
    return block;
  }
  m_loose_holders = true;
  return ZAQMalloc(m_allocator, size);
}

ZAQHeaderData* ZAQHeaders::InsertAdded(const char* name, size_t name_length, const char* value,
                                       size_t value_length) {
  const size_t line = std::min(name_length, kMaxResultHeaderLine) + 2 + std::min(value_length, kMaxResultHeaderLine);
  if (line > kMaxResultHeaderLine || line > kMaxAddedHeaderBytes - std::min(*m_added_bytes, kMaxAddedHeaderBytes)) {
    ZAQLogError(u"ZAQHeaders: refused %.64hs: a line past %u bytes, or added headers past %u bytes", name,
                static_cast<uint32_t>(kMaxResultHeaderLine), static_cast<uint32_t>(kMaxAddedHeaderBytes));
    return nullptr;
  }
  void* block = AllocateAdded(AddedHeaderData::BlockSize(name_length, value_length));
  if (block == nullptr) {
    ZAQ_ERROR_INDICATION_LINE(232);
    return nullptr;
  }
  AddedHeaderData* holder = AddedHeaderData::Make(block, name, name_length, value, value_length);
  const char* key = holder->name();
  // Both tables hash names alike: one hash gives the bucket of each.
  const uint32_t hash = HeaderNameHash(key);
  if (m_all.InsertIn(hash & (m_all.bucket_count() - 1), key, AsValue(holder)) == 0) {
    ReleaseAdded(holder);
    ZAQ_ERROR_INDICATION_LINE(232);
    return nullptr;
  }
  if (m_added.InsertIn(hash & (m_added.bucket_count() - 1), key, AsValue(holder)) == 0) {
    // Taken back out, so that a failure leaves the headers as they were.
    m_all.RemoveValue(key, AsValue(holder));
    ReleaseAdded(holder);
    ZAQ_ERROR_INDICATION_LINE(237);
    return nullptr;
  }
  *m_added_bytes += line;
  return holder;
}

bool ZAQHeaders::Acceptable(const char* operation, const char* name, const char* value,
                            size_t* name_length, size_t* value_length) {
  *name_length = HeaderNameLength(name);
  *value_length = strnlen(value, kMaxResultHeaderLine + 1);
  if (*name_length == 0 || HasLineEnd(value, *value_length)) {
    ZAQLogError(u"ZAQHeaders::%hs: refused %hs: not a header name, or a line end in the value",
                operation, name);
    return false;
  }
  return true;
}

bool ZAQHeaders::AddHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) {
    ZAQLogError(u"ZAQHeaders::AddHeader: invalid parameters %hs, %hs", name, value);
    return false;
  }
  size_t name_length = 0;
  size_t value_length = 0;
  if (!Acceptable("AddHeader", name, value, &name_length, &value_length)) return false;
  return InsertAdded(name, name_length, value, value_length) != nullptr;
}

bool ZAQHeaders::SetHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) {
    ZAQLogError(u"ZAQHeaders::SetHeader: invalid parameters %hs, %hs", name, value);
    return false;
  }
  size_t name_length = 0;
  size_t value_length = 0;
  if (!Acceptable("SetHeader", name, value, &name_length, &value_length)) return false;
  // The new header goes in first, so that a failure leaves the old ones in place.
  ZAQHeaderData* added = InsertAdded(name, name_length, value, value_length);
  if (added == nullptr) {
    ZAQ_ERROR_INDICATION_LINE(253);
    return false;
  }
  RemoveAll(name, added);
  return true;
}

void ZAQHeaders::RemoveAll(const char* name, ZAQHeaderData* keep) {
  int64_t value = 0;
  for (uint32_t n = 0; m_added.FindNth(name, n, nullptr, &value);) {
    if (AsHolder(value) == keep) {
      ++n;
      continue;
    }
    m_added.RemoveValue(name, value);
  }
  // The name may be the copy that one of the holders owns: that holder goes last.
  ZAQHeaderData* owner_of_name = nullptr;
  for (uint32_t n = 0; m_all.FindNth(name, n, nullptr, &value);) {
    ZAQHeaderData* holder = AsHolder(value);
    if (holder == keep) {
      ++n;
      continue;
    }
    m_all.RemoveValue(name, value);
    if (holder == nullptr) continue;
    auto* added = dynamic_cast<AddedHeaderData*>(holder);
    if (added != nullptr && added->name() == name) {
      owner_of_name = holder;
    } else {
      Destroy(holder);
    }
  }
  Destroy(owner_of_name);
}

void ZAQHeaders::DelHeader(const char* name) {
  if (name == nullptr) {
    ZAQLogError(u"ZAQHeaders::DelHeader: invalid parameter %hs", name);
    return;
  }
  RemoveAll(name, nullptr);
}

bool ZAQHeaders::HasHeader(const char* name) {
  if (name == nullptr) {
    ZAQLogError(u"ZAQHeaders::HasHeader: invalid parameter %hs", name);
    return false;
  }
  int64_t value = 0;
  for (uint32_t n = 0; m_all.FindNth(name, n, nullptr, &value); ++n) {
    if (value != 0) return true;
  }
  return false;
}

const char* ZAQHeaders::GetHeaderValue(const char* name, int32_t code_page) {
  if (name == nullptr) {
    ZAQLogError(u"ZAQHeaders::GetHeaderValue: invalid parameter %hs", name);
    return nullptr;
  }
  const int32_t n = m_occurrence;
  if (m_occurrence < INT32_MAX) ++m_occurrence;
  int64_t value = 0;
  if (!m_all.FindNth(name, static_cast<uint32_t>(n), nullptr, &value) || value == 0)
    return nullptr;
  return AsHolder(value)->GetValue(code_page);
}

int ZAQHeaders::SetIteratorStart() {
  m_occurrence = 0;
  m_all_cursor = StringsHash::Cursor{};
  m_added_cursor = StringsHash::Cursor{};
  return 0;
}

bool ZAQHeaders::Step(StringsHash& table, StringsHash::Cursor& cursor, const char** name,
                      const char** value, int line) {
  const char* key = nullptr;
  int64_t data = 0;
  if (!table.Next(&cursor, &key, &data)) return false;
  if (data == 0) {
    ZAQLogError(u"ZAQ_ERROR_INDICATION at %s:%i", zaq_source_version_text, line);
    return false;
  }
  const char* text = AsHolder(data)->GetValue(0);
  if (name != nullptr) *name = key;
  if (value != nullptr) *value = text;
  return true;
}

bool ZAQHeaders::GetHeaderFull(const char** name, const char** value) {
  return Step(m_all, m_all_cursor, name, value, 342);
}

bool ZAQHeaders::GetNewHeader(const char** name, const char** value) {
  return Step(m_added, m_added_cursor, name, value, 320);
}

bool ZAQHeaders::AddEntityHeader(const char* name, ZAQHeaderData* holder) {
  if (name == nullptr || holder == nullptr) return false;
  m_loose_holders = true;
  return m_all.Insert(name, AsValue(holder)) != 0;
}

bool ZAQHeaders::AddEntityHeaders(MimeEntity* entity) {
  if (entity == nullptr || m_records != nullptr) return false;
  // The entity gives every field of its list or none: the first tells which.
  const int32_t count =
      entity->get_header_decoded_at(nullptr, nullptr, nullptr, 0) != nullptr ? entity->fields().pair_count() : 0;
  if (count <= 0) return true;
  if (static_cast<uint64_t>(count) > SIZE_MAX / sizeof(EntityHeaderRecord)) return false;
  auto* records = static_cast<EntityHeaderRecord*>(
      ZAQMalloc(m_allocator, static_cast<size_t>(count) * sizeof(EntityHeaderRecord)));
  if (records == nullptr) {
    ZAQ_ERROR_INDICATION_LINE(186);
    return false;
  }
  for (int32_t i = 0; i < count; ++i) new (&records[i]) EntityHeaderRecord(m_allocator, m_context);
  int32_t added = 0;
  for (; added < count; ++added) {
    EntityHeaderRecord& record = records[added];
    int length = 0;
    const unsigned char* value = nullptr;
    const char* name = entity->get_header_decoded_at(&length, &value, record.words(), added);
    if (name == nullptr) break;
    if (value == nullptr) {  // a decoded entry outside the entity's store
      value = reinterpret_cast<const unsigned char*>("");
      length = 0;
    }
    record.SetBytes(value, length);
    if (m_all.Insert(name, AsValue(&record)) == 0) {
      ZAQ_ERROR_INDICATION_LINE(197);
      // Taken back out, so that a failure leaves the headers as they were.
      for (int32_t i = added - 1; i >= 0; --i) {
        const char* taken = entity->get_header_decoded_at(nullptr, nullptr, nullptr, i);
        if (taken != nullptr) m_all.RemoveValue(taken, AsValue(&records[i]));
      }
      for (int32_t i = 0; i < count; ++i) records[i].~EntityHeaderRecord();
      ZAQFree(m_allocator, records);
      return false;
    }
  }
  // Records past a header that went away meanwhile are never in the tables.
  for (int32_t i = added; i < count; ++i) records[i].~EntityHeaderRecord();
  m_records = records;
  m_record_count = added;
  return true;
}

ZAQFullHeaders::ZAQFullHeaders(const ZAQAllocator* allocator, LoaderContext* context)
    : m_allocator(ZAQResolveAllocator(allocator)), m_context(context), m_headers(m_allocator, 16) {}

ZAQFullHeaders::~ZAQFullHeaders() = default;

ZAQHeaders* ZAQFullHeaders::GetHeader(int32_t index) { return m_headers.Get(index); }

bool ZAQFullHeaders::AddOldHeaders(MimeEntity* root) {
  const int32_t before = m_headers.Count();
  bool ok = true;
  try {
    EntityWalkStack stack(m_allocator);
    stack.Push(root);
    while (ok && !stack.Empty()) {
      MimeEntity* entity = stack.Pop();
      if (entity == nullptr) continue;
      ok = AddEntity(entity);
      if (!ok) break;
      stack.Push(entity->get_first_child());
      stack.Push(entity->get_next_sibling());
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    while (m_headers.Count() > before) m_headers.Remove(m_headers.Count() - 1);
  }
  return ok;
}

bool ZAQFullHeaders::AddEntity(MimeEntity* entity) {
  if (entity == nullptr) return true;
  ZAQHeaders* headers = nullptr;
  try {
    headers = new (m_allocator) ZAQHeaders(m_allocator, m_context);
  } catch (...) {
    return false;
  }
  headers->ShareAddedBytes(&m_added_bytes);
  if (!headers->AddEntityHeaders(entity) || m_headers.Add(headers) != ZAQ_OK) {
    ZAQDelete(m_allocator, headers);
    return false;
  }
  return true;
}
