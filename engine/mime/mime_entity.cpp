#include "engine/mime/mime_entity.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/mime/issue_list.h"
#include "engine/mime/mime_chars.h"
#include "engine/mime/transfer_decoders.h"
#include "foundation/core/errors.h"
#include "foundation/core/memory.h"
#include "zaq/errors.h"

namespace {

constexpr int kHeaderGrain = 1024;
constexpr int kBytesPerFieldGuess = 32;
constexpr int kMaxFieldRoomHint = 64 * 1024;
constexpr int kBodyGrain = 1024;
constexpr int kProseGrain = 256;
constexpr int kMinUudecodeBody = 16;
constexpr int kDumpParamLimit = 2047;
constexpr int kDumpHeaderLimit = 4095;
constexpr int kDumpProseLimit = 74;
constexpr int kDumpProseShown = 59;

// Grows b to hold `needed` bytes (NUL included). The size is the larger of the stepped size
// and twice the capacity, so appending stays linear even with tiny steps.
bool Grow(const ZAQAllocator* allocator, MimeBuffer* b, long long needed, long long stepped,
          int grain) {
  if (needed <= b->capacity) return true;
  if (needed > INT_MAX) return false;
  // Half again at least: geometric growth without holding up to three times a large body.
  long long size = stepped / grain * grain;
  const long long least = b->capacity + b->capacity / 2;
  if (size < least) size = least;
  if (size < needed) size = needed;
  if (size > INT_MAX) size = INT_MAX;
  auto* grown = static_cast<char*>(ZAQRealloc(allocator, b->data, static_cast<size_t>(size)));
  if (grown == nullptr) return false;
  b->data = grown;
  b->capacity = static_cast<int>(size);
  return true;
}

// Gives back the room past the NUL; a failed shrink keeps the buffer as it was.
void ShrinkToFit(const ZAQAllocator* allocator, MimeBuffer* b) {
  if (b->data == nullptr || b->length + 1 >= b->capacity) return;
  const size_t size = static_cast<size_t>(b->length) + 1;
  auto* shrunk = static_cast<char*>(ZAQRealloc(allocator, b->data, size));
  if (shrunk == nullptr) return;
  b->data = shrunk;
  b->capacity = static_cast<int>(size);
}

void Append(MimeBuffer* b, const char* bytes, int n) {
  if (n > 0) std::memcpy(b->data + b->length, bytes, static_cast<size_t>(n));
  b->length += n;
  b->data[b->length] = 0;
}

bool AppendProse(const ZAQAllocator* allocator, MimeBuffer* b, const char* bytes, int n) {
  if (n <= 0 || bytes == nullptr) return true;
  const long long needed = static_cast<long long>(b->length) + n + 1;
  if (!Grow(allocator, b, needed, needed - 1 + kProseGrain, kProseGrain)) return false;
  Append(b, bytes, n);
  return true;
}

const char* StateName(int state) {
  switch (state) {
    case MIME_ENTITY_NONE:
      return "NONE";
    case MIME_ENTITY_ERROR:
      return "ERROR";
    case MIME_ENTITY_HEADERS_PARSED:
      return "HEADERS_PARSED";
    case MIME_ENTITY_PARSED:
      return "PARSED";
    default:
      return "UNKNOWN";
  }
}

const char* CodeText(int code, const char* text) {
  if (code == MIME_CODE_NONE) return "NULL";
  if (code == MIME_CODE_UNKNOWN) return "UNKNOWN";
  return text;
}

bool Readable(int state) {
  return state == MIME_ENTITY_HEADERS_PARSED || state == MIME_ENTITY_PARSED;
}

void DumpWords(FILE* out, const char* rule, const char* label, int limit, const unsigned char* text,
               int length, DecWordsIterator* it) {
  std::fprintf(out, "%s\n%s: %.*s\n", rule, label, length < limit ? length : limit,
               reinterpret_cast<const char*>(text));
  int word_length = 0;
  const char* charset = nullptr;
  int n = 1;
  for (int off = it->First(&word_length, &charset); off >= 0;
       off = it->Next(&word_length, &charset)) {
    std::fprintf(out, "WORD%02d: %.*s\n", n++, word_length,
                 reinterpret_cast<const char*>(text) + off);
    std::fprintf(out, "CHARSET: %s\n", charset != nullptr ? charset : "");
  }
  std::fprintf(out, "%s\n", rule);
}

void DumpParams(FILE* out, const char* title, ParametrizedField* field) {
  std::fprintf(out, "%s\n", title);
  for (int i = 0;; ++i) {
    const char* value = nullptr;
    int entry = 0;
    const char* name = field->params().at(i, &value, &entry);
    if (name == nullptr) break;
    std::fprintf(out, "%s: %s\n", name, value);
    if (entry > 0) {
      DecWordsIterator it;
      int length = 0;
      const unsigned char* decoded = nullptr;
      field->get_param_decoded_at(&length, &decoded, &it, i);
      if (decoded != nullptr)
        DumpWords(out, "-------------", "DECODED PARAM", kDumpParamLimit, decoded, length, &it);
    }
  }
}

void DumpProse(FILE* out, const char* size_label, const char* label, const MimeBuffer& b) {
  if (b.length <= 0) return;
  std::fprintf(out, "%s%d\n", size_label, b.length);
  if (b.length > kDumpProseLimit) {
    std::fprintf(out, "%s%.*s [!!!TRUNC!!!]\n", label, kDumpProseShown, b.data);
  } else {
    std::fprintf(out, "%s%s\n", label, b.data);
  }
}

}  // namespace

MimeReceivedField* MimeEntity::ReceivedIterator::next() {
  MimeReceivedField* f = get();
  if (f != nullptr) ++index_;
  return f;
}

MimeReceivedField* MimeEntity::ReceivedIterator::get() const {
  if (fields_ == nullptr || index_ >= kMaxReceivedFields) return nullptr;
  return fields_[index_];
}

MimeEntity::MimeEntity(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)),
      fields_(allocator_),
      decoded_(allocator_),
      content_type_(allocator_),
      content_disposition_(allocator_),
      cte_(allocator_) {}

MimeEntity::~MimeEntity() {
  ZAQFree(allocator_, raw_headers_.data);
  ZAQFree(allocator_, body_.data);
  ZAQFree(allocator_, preamble_.data);
  ZAQFree(allocator_, epilogue_.data);
  if (received_ != nullptr) {
    for (int i = 0; i < received_count_; ++i) ZAQDelete(allocator_, received_[i]);
    ZAQFree(allocator_, received_);
  }
}

const char* MimeEntity::get_header(const char* name, int n) {
  if (!Readable(state_)) return nullptr;
  return fields_.find(name, nullptr, n);
}

const char* MimeEntity::get_header_at(const char** value, int index) {
  if (!Readable(state_)) return nullptr;
  return fields_.at(index, value, nullptr);
}

const unsigned char* MimeEntity::Decoded(int* length, const char* raw, int entry,
                                         DecWordsIterator* it) {
  if (entry < 1) {
    if (length != nullptr) *length = static_cast<int>(std::strlen(raw));
    return reinterpret_cast<const unsigned char*>(raw);
  }
  const unsigned char* e = decoded_.entry(entry);
  if (e == nullptr) return nullptr;
  if (length != nullptr) *length = DecodedWordsStore::EntryTextLength(e);
  if (it != nullptr)
    it->SetData(DecodedWordsStore::EntryWordCount(e) > 0 ? DecodedWordsStore::EntryWords(e)
                                                         : nullptr);
  return DecodedWordsStore::EntryText(e);
}

const unsigned char* MimeEntity::get_header_decoded(int* length, const char* name,
                                                    DecWordsIterator* it, int n) {
  if (!Readable(state_)) return nullptr;
  int entry = 0;
  const char* raw = fields_.find(name, &entry, n);
  if (raw == nullptr) return nullptr;
  return Decoded(length, raw, entry, it);
}

const char* MimeEntity::get_header_decoded_at(int* length, const unsigned char** value,
                                              DecWordsIterator* it, int index) {
  if (!Readable(state_)) return nullptr;
  const char* raw = nullptr;
  int entry = 0;
  const char* name = fields_.at(index, &raw, &entry);
  if (name == nullptr) return nullptr;
  const unsigned char* decoded = Decoded(length, raw, entry, it);
  if (value != nullptr) *value = decoded;
  return name;
}

const char* MimeEntity::get_prolog(int* length) {
  if (length != nullptr) *length = preamble_.length;
  return preamble_.data;
}

const char* MimeEntity::get_epilog(int* length) {
  if (length != nullptr) *length = epilogue_.length;
  return epilogue_.data;
}

unsigned char* MimeEntity::decode_body(int* length) {
  if (state_ != MIME_ENTITY_PARSED) return nullptr;
  if (body_.data == nullptr || body_.length == 0) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  auto* data = reinterpret_cast<unsigned char*>(body_.data);
  if (body_decoded_ == 0) {
    orig_body_length_ = body_.length;
    body_decoded_ = 1;
    const int n = body_.length;
    switch (cte_.code) {
      case MIME_CTE_BASE64:
        body_.length = mime_base64_decode(data, n, data, n);
        break;
      case MIME_CTE_QUOTED_PRINTABLE:
        body_.length = mime_qp_decode(data, n, data, n);
        break;
      case MIME_CTE_UUENCODE:
        if (n > kMinUudecodeBody) {
          const int decoded = mime_uudecode(data, n, data, nullptr, nullptr, 0, n);
          if (decoded != 0) body_.length = decoded;
        }
        break;
      default:
        body_decoded_ = 0;
        break;
    }
    body_.data[body_.length] = 0;
    // The decoded body is kept for the message's life: when decoding freed an eighth of its
    // buffer or more (a quarter of a base64 body), the room goes back. Room a large body never
    // wrote holds no memory, so a body that decodes to about its size is left as it is.
    if (orig_body_length_ - body_.length >= body_.capacity / 8) ShrinkToFit(allocator_, &body_);
    data = reinterpret_cast<unsigned char*>(body_.data);
  }
  if (length != nullptr) *length = body_.length;
  return data;
}

int MimeEntity::get_orig_body_length() {
  return body_decoded_ != 0 ? orig_body_length_ : body_.length;
}

DecWordsIterator* MimeEntity::new_dec_words_iterator(const ZAQAllocator* allocator) {
  return new (ZAQResolveAllocator(allocator)) DecWordsIterator();
}

int MimeEntity::append_raw_headers(const char* bytes, int n) {
  if (n <= 0 || bytes == nullptr) return raw_headers_.length;
  const long long needed = static_cast<long long>(raw_headers_.length) + n + 1;
  // A block that arrives in one piece (the usual case) is held at its size, so that giving
  // back the room at its end costs nothing.
  const long long stepped = raw_headers_.capacity == 0 ? needed : needed - 1 + kHeaderGrain;
  if (!Grow(allocator_, &raw_headers_, needed, stepped, kHeaderGrain)) return 0;
  Append(&raw_headers_, bytes, n);
  return raw_headers_.length;
}

void MimeEntity::fit_raw_headers() { ShrinkToFit(allocator_, &raw_headers_); }

int MimeEntity::append_body(const char* bytes, int n) {
  if (n <= 0 || bytes == nullptr) return 1;
  const long long needed = static_cast<long long>(body_.length) + n + 1;
  // A body that arrives in one piece (most parts of a message given in large chunks) is
  // held at its size; one that grows gets room for half as much again.
  const long long stepped =
      body_.capacity == 0 ? needed : n + body_.length + body_.length / 2 + kBodyGrain;
  if (!Grow(allocator_, &body_, needed, stepped, kBodyGrain)) return 0;
  Append(&body_, bytes, n);
  return 1;
}

void MimeEntity::append_prolog(const char* bytes, int n) {
  if (!AppendProse(allocator_, &preamble_, bytes, n)) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
}

void MimeEntity::append_epilog(const char* bytes, int n) {
  if (!AppendProse(allocator_, &epilogue_, bytes, n)) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
}

void MimeEntity::add_received(MimeReceivedField* field) {
  if (field == nullptr) return;
  if (received_count_ >= kMaxReceivedFields) {
    ZAQDelete(allocator_, field);
    return;
  }
  if (received_count_ == received_capacity_) {
    // Grows by doubling up to the limit, with a null slot after the last field.
    constexpr int kFirstSlots = 8;
    int capacity = received_capacity_ == 0 ? kFirstSlots : 2 * received_capacity_;
    if (capacity > kMaxReceivedFields) capacity = kMaxReceivedFields;
    auto* grown = static_cast<MimeReceivedField**>(ZAQRealloc(
        allocator_, received_, sizeof(MimeReceivedField*) * static_cast<size_t>(capacity + 1)));
    if (grown == nullptr) {
      ZAQDelete(allocator_, field);
      return;
    }
    received_ = grown;
    received_capacity_ = capacity;
  }
  received_[received_count_++] = field;
  received_[received_count_] = nullptr;
}

int MimeEntity::dump(FILE* out) {
  if (out == nullptr) return 0;
  std::fprintf(out, " ******* ENTITY (state %s) *******\n", StateName(state_));
  if (!Readable(state_)) return 1;
  MimeContentType& ct = content_type_;
  std::fprintf(out, "TYPE:     %s\n", CodeText(ct.type_code, ct.type_text));
  if (ct.subtype_code == MIME_CODE_UNKNOWN) {
    std::fprintf(out, "SUBTYPE:  UNKNOWN (string %s)\n", ct.subtype_text);
  } else {
    std::fprintf(out, "SUBTYPE:  %s\n", CodeText(ct.subtype_code, ct.subtype_text));
  }
  const char* boundary = ct.get_boundary();
  const char* charset = ct.get_charset();
  std::fprintf(out, "BOUNDARY: %s\n", boundary != nullptr ? boundary : "(null)");
  std::fprintf(out, "CHARSET:  %s\n", charset != nullptr ? charset : "(null)");
  std::fprintf(out, "DISPOS:   %s\n",
               CodeText(content_disposition_.code, content_disposition_.text));
  std::fprintf(out, "CTE:      %s\n\n", CodeText(cte_.code, cte_.text));
  DumpParams(out, "Context-Type parameters:", &content_type_);
  DumpParams(out, "Context-Disposition parameters:", &content_disposition_);
  DumpParams(out, "Cte parameters:", &cte_);
  std::fprintf(out, "\n");
  for (int i = 0;; ++i) {
    const char* value = nullptr;
    int entry = 0;
    const char* name = fields_.at(i, &value, &entry);
    if (name == nullptr) break;
    std::fprintf(out, "%s:%s\n", name, value);
    if (entry > 0) {
      DecWordsIterator it;
      int length = 0;
      const unsigned char* decoded = Decoded(&length, value, entry, &it);
      if (decoded != nullptr)
        DumpWords(out, "---------------------", "DECODED HDR", kDumpHeaderLimit, decoded, length,
                  &it);
    }
  }
  std::fprintf(out, "RECEIVED headers:\n");
  for (int i = 0; i < received_count_; ++i) received_[i]->dump(out);
  std::fprintf(out, "%s\n", body_decoded_ != 0 ? "Body decoded" : "Body not decoded");
  std::fprintf(out, "HEADERS SIZE:    %d\n", headers_size_);
  std::fprintf(out, "BODY LEN (ORIG): %d\n", get_orig_body_length());
  std::fprintf(out, "BODY LEN:        %d\n\n", body_.length);
  DumpProse(out, "PREAMBLE SIZE:   ", "PREAMBLE:        ", preamble_);
  DumpProse(out, "EPILOGUE SIZE:   ", "EPILOGUE:        ", epilogue_);
  return 1;
}

// Header syntax checker.

namespace {
enum CheckerState {
  kBlockStart = 0,
  kInName = 1,
  kLineEndInName = 2,
  kInValue = 3,
  kLineEndInValue = 4,
  kSkipLine = 5,
  kLineStartAfterSkip = 6,
};

bool IsNameByte(unsigned char c) { return c >= '!' && c <= '~' && c != ':'; }

// The first byte at or after i that is no name byte, or n.
inline int NameRunEnd(const char* s, int i, int n) {
#if defined(__SSE2__)
  // Biased by 0x5F, the name bytes "!" to "~" are the signed values below -34.
  const __m128i bias = _mm_set1_epi8(0x5F);
  const __m128i bound = _mm_set1_epi8(-34);
  const __m128i colon = _mm_set1_epi8(':');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i in_range = _mm_cmplt_epi8(_mm_add_epi8(v, bias), bound);
    const __m128i name = _mm_andnot_si128(_mm_cmpeq_epi8(v, colon), in_range);
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(name)) & 0xFFFFu;
    if (other != 0) return i + __builtin_ctz(other);
  }
#endif
  while (i < n && IsNameByte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Whether "=?" occurs in the n bytes at s (NULs included).
bool HasWordStart(const char* s, int n) {
  const char* end = s + n;
  for (const char* p = s; p < end;) {
    const auto* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
    if (eq == nullptr || eq + 1 >= end) return false;
    if (eq[1] == '?') return true;
    p = eq + 1;
  }
  return false;
}
// Whether a field name of length n equals keyword (lower-case letters and "-", at least eight
// bytes) without regard to case. Setting bit 5 folds a letter to lower case, and only a CR,
// never a name byte, onto "-". Eight bytes a step, the last step back from the end.
template <size_t N>
bool NameIs(const char* name, int n, const char (&keyword)[N]) {
  static_assert(N - 1 >= 8);
  constexpr int k = static_cast<int>(N - 1);
  if (n != k) return false;
  constexpr uint64_t fold = 0x2020202020202020ull;
  uint64_t a, b;
  for (int i = 0; i + 8 < k; i += 8) {
    std::memcpy(&a, name + i, 8);
    std::memcpy(&b, keyword + i, 8);
    if ((a | fold) != b) return false;
  }
  std::memcpy(&a, name + k - 8, 8);
  std::memcpy(&b, keyword + k - 8, 8);
  return (a | fold) == b;
}
bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(unsigned char c) { return c == '\r' || c == '\n'; }
}  // namespace

HeaderSyntaxChecker::HeaderSyntaxChecker(const ZAQAllocator* allocator, MimeIssueList* issues)
    : allocator_(ZAQResolveAllocator(allocator)), issues_(issues) {
  workspace_.issues = issues;
}

HeaderSyntaxChecker::~HeaderSyntaxChecker() {
  if (!Own(name_)) ZAQFree(allocator_, name_.data);
  if (!Own(value_)) ZAQFree(allocator_, value_.data);
}

void HeaderSyntaxChecker::reset() {
  name_.length = value_.length = 0;
  if (name_.data != nullptr) name_.data[0] = 0;
  if (value_.data != nullptr) value_.data[0] = 0;
  pending_ = 0;
  state_ = kBlockStart;
}

bool HeaderSyntaxChecker::GrowText(MimeBuffer* b, long long needed) {
  if (needed <= b->capacity) return true;
  if (!Own(*b)) return Grow(allocator_, b, needed, needed + kProseGrain, kProseGrain);
  MimeBuffer grown;
  if (!Grow(allocator_, &grown, needed, needed + kProseGrain, kProseGrain)) return false;
  // The text so far and its NUL; a byte past them is never read before it is written.
  std::memcpy(grown.data, b->data, static_cast<size_t>(b->length) + 1);
  b->data = grown.data;
  b->capacity = grown.capacity;
  return true;
}

void HeaderSyntaxChecker::Append(MimeBuffer* b, unsigned char c) {
  const long long needed = static_cast<long long>(b->length) + 2;
  // A byte that cannot be stored is dropped; the raw header bytes keep it.
  if (!GrowText(b, needed)) return;
  const char byte = static_cast<char>(c);
  ::Append(b, &byte, 1);
}

// Inline, with the growth apart: a run that fits is the usual case, two a field.
inline void HeaderSyntaxChecker::AppendRun(MimeBuffer* b, const char* bytes, int n) {
  const long long needed = static_cast<long long>(b->length) + n + 1;
  if (needed <= b->capacity) {
    ::Append(b, bytes, n);
    return;
  }
  AppendRunGrowing(b, bytes, n);
}

void HeaderSyntaxChecker::AppendRunGrowing(MimeBuffer* b, const char* bytes, int n) {
  const long long needed = static_cast<long long>(b->length) + n + 1;
  if (GrowText(b, needed)) {
    ::Append(b, bytes, n);
    return;
  }
  // Short of memory: byte by byte, as far as each one fits.
  for (int i = 0; i < n; ++i) Append(b, static_cast<unsigned char>(bytes[i]));
}

inline int HeaderSyntaxChecker::TakeName(const char* bytes, int i, int n) {
  int end = NameRunEnd(bytes, i + 1, n);
  AppendRun(&name_, bytes + i, end - i);
  // The colon that ends the name is taken with it, as the name's state would take it.
  if (end < n && bytes[end] == ':') {
    pending_ = 1;
    state_ = kInValue;
    return end;
  }
  return end - 1;
}

inline void HeaderSyntaxChecker::Clear() {
  name_.length = value_.length = 0;
  if (value_.data != nullptr) value_.data[0] = 0;
  pending_ = 0;
}

// A folded field whose lines end in the chunk, the last one followed there by a name byte,
// with at most kMaxPieces lines: its value is the pieces of its lines, each continuation
// with its first blank, as the steps of the loop would join them. The first line's value
// ends at line_end and the first continuation starts at next. False, with nothing put,
// when the field is not one such; *resume is where the next field starts.
bool HeaderSyntaxChecker::TakeFolded(const char* bytes, int i, int name_end, int line_end,
                                     int next, int n, MimeEntity* entity, int* resume) {
  MimeFieldList::Piece pieces[kMaxPieces];
  pieces[0] = {bytes + name_end + 1, line_end - name_end - 1};
  int count = 1;
  for (int at = next; count < kMaxPieces;) {
    // bytes[at] is a blank.
    const int end = MimeFindLineEnd(bytes, at + 1, n);
    int after = end + 1;
    if (after < n && bytes[end] == '\r' && bytes[after] == '\n') ++after;
    if (after >= n) return false;
    pieces[count++] = {bytes + at, end - at};
    const auto c = static_cast<unsigned char>(bytes[after]);
    if (IsNameByte(c)) {
      entity->fields().add_pieces(bytes + i, name_end - i, pieces, count);
      *resume = after;
      return true;
    }
    if (!IsBlank(c)) return false;
    at = after;
  }
  return false;
}

// A line that ends in the chunk and is followed there by a name byte is a whole field: it is
// put in the list straight from the chunk, as the steps of the loop would put it, without
// passing through name_ and value_; so is a folded field that ends so. A field that may go
// on past the chunk, or whose line ends otherwise, is taken up by the loop where its bytes
// end.
int HeaderSyntaxChecker::Start(const char* bytes, int i, int n, MimeEntity* entity) {
  pending_ = 0;
  for (;;) {
    const int name_end = NameRunEnd(bytes, i + 1, n);
    if (name_end >= n || bytes[name_end] != ':') {
      Clear();
      state_ = kInName;
      AppendRun(&name_, bytes + i, name_end - i);
      return name_end - 1;
    }
    const int line_end = MimeFindLineEnd(bytes, name_end + 1, n);
    // The bytes of a CR LF after a value change nothing more than the first.
    int next = line_end + 1;
    if (next < n && bytes[line_end] == '\r' && bytes[next] == '\n') ++next;
    if (next < n && IsNameByte(static_cast<unsigned char>(bytes[next]))) {
      entity->fields().add_line(bytes + i, name_end - i, line_end - i);
      i = next;
      continue;
    }
    if (next < n && IsBlank(static_cast<unsigned char>(bytes[next])) &&
        TakeFolded(bytes, i, name_end, line_end, next, n, entity, &i))
      continue;
    Clear();
    AppendRun(&name_, bytes + i, name_end - i);
    pending_ = 1;
    AppendRun(&value_, bytes + name_end + 1, line_end - name_end - 1);
    if (line_end >= n) {
      state_ = kInValue;
      return n - 1;
    }
    state_ = kLineEndInValue;
    return next - 1;
  }
}

void HeaderSyntaxChecker::Commit(MimeEntity* entity) {
  entity->fields().add_pair(Text(name_), name_.length, Text(value_), value_.length);
  pending_ = 0;
}

int HeaderSyntaxChecker::feed(const char* bytes, int n, MimeEntity* entity) {
  if (bytes == nullptr || entity == nullptr) return 0;
  // The fields of a block take about as many bytes as the block: room for them at once
  // spares the list its steps of growth. A large block grows as it comes, so that a guess
  // never holds much more than its fields need.
  const int hint = n < kMaxFieldRoomHint ? n : kMaxFieldRoomHint;
  entity->fields().reserve(hint, hint / kBytesPerFieldGuess + 4);
  for (int i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
      case kBlockStart:
        if (IsNameByte(c)) {
          i = Start(bytes, i, n, entity);
        } else {
          const char byte = static_cast<char>(c);  // as "%c" prints it, a NUL included
          issues_->add_pieces('E', {"invalid symbol in field name [", {&byte, 1}, "], at begin"});
          // A line end here already ends the bad line: the next line is a field.
          state_ = IsLineEnd(c) ? kLineStartAfterSkip : kSkipLine;
        }
        break;
      case kInName:
        if (IsNameByte(c)) {
          i = TakeName(bytes, i, n);
        } else if (c == ':') {
          pending_ = 1;
          state_ = kInValue;
        } else {
          const char byte = static_cast<char>(c);
          issues_->add_pieces('E', {"invalid symbol in field name [", {&byte, 1},
                                    "], current name: [", Text(name_), "]"});
          state_ = IsLineEnd(c) ? kLineEndInName : kSkipLine;
        }
        break;
      case kLineEndInName:
        if (IsBlank(c)) {
          issues_->add('E', "prohibited name folding in header, current name: [%s]", Text(name_));
          state_ = kSkipLine;
        } else {
          issues_->add_pieces(
              'E', {"not a name-value format in header, current name: [", Text(name_), "]"});
          if (IsNameByte(c)) {
            i = Start(bytes, i, n, entity);
          } else {
            state_ = kSkipLine;
          }
        }
        break;
      case kInValue: {
        if (IsLineEnd(c)) {
          state_ = kLineEndInValue;
          break;
        }
        // The rest of the line's bytes in one step, and its line end with them: the bytes of
        // a CR LF after a value change nothing more than the first.
        const int end = MimeFindLineEnd(bytes, i + 1, n);
        AppendRun(&value_, bytes + i, end - i);
        i = end - 1;
        if (end < n) {
          state_ = kLineEndInValue;
          i = end + 1 < n && bytes[end] == '\r' && bytes[end + 1] == '\n' ? end + 1 : end;
        }
        break;
      }
      case kLineEndInValue:
        if (IsNameByte(c)) {
          Commit(entity);
          i = Start(bytes, i, n, entity);
        } else if (IsLineEnd(c)) {
        } else if (IsBlank(c)) {
          Append(&value_, c);
          state_ = kInValue;
        } else {
          issues_->add('E',
                       "invalid symbol in field value [%c], current name: [%s], current value: "
                       "[%s]",
                       c, Text(name_), Text(value_));
          state_ = kSkipLine;
        }
        break;
      case kSkipLine:
        // A pending name keeps an empty value.
        if (pending_ != 0) {
          entity->fields().add_pair(Text(name_), name_.length, "", 0);
          pending_ = 0;
          name_.length = value_.length = 0;
        }
        // The rest of the line is passed over in one step.
        i = MimeFindLineEnd(bytes, i, n);
        if (i < n) state_ = kLineStartAfterSkip;
        break;
      case kLineStartAfterSkip:
        if (IsNameByte(c)) {
          i = Start(bytes, i, n, entity);
        } else if (!IsLineEnd(c)) {
          state_ = kSkipLine;
        }
        break;
    }
  }
  entity->append_raw_headers(bytes, n);
  entity->add_headers_size(n);
  return 1;
}

int HeaderSyntaxChecker::finish_block(MimeEntity* entity) {
  if (entity == nullptr) return 0;
  if (pending_ != 0) {
    // A name whose line went bad right at the end of the block keeps an empty value.
    if (state_ == kSkipLine) value_.length = 0;
    Commit(entity);
  }
  MimeFieldList& fields = entity->fields();
  for (int i = 0;; ++i) {
    const char* value = nullptr;
    const char* name = fields.at(i, &value, nullptr);
    if (name == nullptr) break;
    const int n = fields.name_length(i);
    if (NameIs(name, n, "content-type")) {
      entity->get_content_type()->parse(value, -1);
    } else if (NameIs(name, n, "content-disposition")) {
      entity->get_content_disposition()->parse(value, -1);
    } else if (NameIs(name, n, "content-transfer-encoding")) {
      entity->get_cte()->parse(value, -1);
    } else if (NameIs(name, n, "received")) {
      auto* field = new (allocator_) MimeReceivedField(allocator_);
      try {
        field->parse(value, -1);
      } catch (...) {
        ZAQDelete(allocator_, field);
        throw;
      }
      entity->add_received(field);
    }
  }
  // A value's bytes are runs of the block's own bytes joined by a blank, so a block that
  // holds every byte it was fed and no "=?" has no encoded word in any value.
  const MimeBuffer& raw = entity->raw_headers();
  const bool whole = raw.data != nullptr && raw.length == entity->get_headers_size();
  if (whole && !HasWordStart(raw.data, raw.length)) {
    entity->fit_raw_headers();
    return 1;
  }
  for (int i = 0;; ++i) {
    const char* value = nullptr;
    if (fields.at(i, &value, nullptr) == nullptr) break;
    if (std::strstr(value, "=?") == nullptr) continue;
    workspace_.reset();
    workspace_.issues = issues_;
    const int entry = decode_encoded_words(&workspace_, &entity->decoded(), value);
    if (entry > 0) fields.set_decoded(i, entry);
  }
  entity->fit_raw_headers();
  return 1;
}
