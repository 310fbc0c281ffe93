#include "engine/auth/dkim/dkim.h"

#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <utility>

#include "foundation/codec/base64.h"
#include "foundation/core/log.h"
#include "foundation/platform/clock.h"

namespace Dkim {
namespace {

std::atomic<Clock> g_clock{nullptr};
std::atomic<TickClock> g_tick_clock{nullptr};

constexpr bool kWsp[256] = {false, false, false, false, false, false, false, false, false, true, true, false, false, true,
                            false, false, false, false, false, false, false, false, false, false, false, false, false,
                            false, false, false, false, false, true};
inline bool IsWsp(char c) { return kWsp[static_cast<unsigned char>(c)]; }

bool EqualNoCase(const char* a, size_t a_length, const char* b) {
  const size_t b_length = std::strlen(b);
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A field of the given name: the name (without case), optional blanks and ':'.
bool FieldHasName(std::string_view field, const char* name, size_t name_length) {
  if (field.size() < name_length) return false;
  for (size_t i = 0; i < name_length; ++i) {
    if (std::tolower(static_cast<unsigned char>(field[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  size_t i = name_length;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  return i < field.size() && field[i] == ':';
}

// Orders (name, field index) entries by name alone, for lookups by name.
struct NameOrder {
  template <class Key>
  bool operator()(const Key& entry, const Text& name) const { return entry.first < name; }
  template <class Key>
  bool operator()(const Text& name, const Key& entry) const { return name < entry.first; }
};

// key-type "-" hash, each a letter and then letters or digits.
bool IsAlgorithmName(const Text& value) {
  const size_t dash = value.find('-');
  if (dash == Text::npos) return false;
  auto word = [&](size_t from, size_t to) {
    if (from >= to || !std::isalpha(static_cast<unsigned char>(value[from]))) return false;
    for (size_t i = from; i < to; ++i) {
      if (!std::isalnum(static_cast<unsigned char>(value[i]))) return false;
    }
    return true;
  };
  return word(0, dash) && word(dash + 1, value.size());
}

bool AllDigits(const Text& value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits to an unsigned 32-bit value; kNoValue when it overflows.
uint32_t Decimal(const Text& value) {
  uint64_t v = 0;
  for (char c : value) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v >= kNoValue) return kNoValue;
  }
  return static_cast<uint32_t>(v);
}

// Splits at any of the separators, skipping empty items.
Vector<Text> Split(const ZAQAllocator* allocator, const Text& text, const char* separators) {
  Vector<Text> items{StdAllocator<Text>(allocator)};
  Text item{StdAllocator<char>(allocator)};
  for (char c : text) {
    if (std::strchr(separators, c) != nullptr) {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

Text WithoutWhitespace(const ZAQAllocator* allocator, const Text& text) {
  Text out{StdAllocator<char>(allocator)};
  for (char c : text) {
    if (!IsWsp(c)) out += c;
  }
  return out;
}

void LowerName(Text& text) {
  for (char& c : text) {
    if (c == ':') break;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
}

// Whitespace runs to one space (a leading run too), none at the end.
void CollapseInto(const char* data, size_t length, Text* out) {
  out->resize(length);
  char* o = out->data();
  size_t n = 0;
  bool run = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = data[i];
    if (IsWsp(c)) {
      run = true;
      continue;
    }
    if (run) o[n++] = ' ';
    run = false;
    o[n++] = c;
  }
  out->resize(n);
}

Text CollapseWhitespace(const ZAQAllocator* allocator, const char* data, size_t length) {
  Text out{StdAllocator<char>(allocator)};
  CollapseInto(data, length, &out);
  return out;
}

Text CanonicalizeHeader(const ZAQAllocator* allocator, const Text& field, int32_t canon) {
  if (canon == DKIM_CANON_NOWSP) {
    Text out = WithoutWhitespace(allocator, field);
    LowerName(out);
    return out;
  }
  if (canon != DKIM_CANON_RELAXED) return field;
  Text out = CollapseWhitespace(allocator, field.data(), field.size());
  LowerName(out);
  const size_t colon = out.find(':');
  if (colon != Text::npos) {
    if (colon + 1 < out.size() && out[colon + 1] == ' ') out.erase(colon + 1, 1);
    if (colon > 0 && out[colon - 1] == ' ') out.erase(colon - 1, 1);
  }
  return out;
}

}  // namespace

void SetClock(Clock clock) { g_clock.store(clock); }

uint64_t Now() {
  Clock clock = g_clock.load();
  return clock != nullptr ? clock() : static_cast<uint64_t>(std::time(nullptr));
}

void SetTickClock(TickClock clock) { g_tick_clock.store(clock); }

uint64_t Ticks() {
  TickClock clock = g_tick_clock.load();
  return clock != nullptr ? clock() : ZAQGetTickCount64();
}

// Every character outside the RFC 4648 alphabet (folding white space, padding) is skipped
// first; the foundation's decoder would stop at it.
Vector<uint8_t> DecodeBase64(const ZAQAllocator* allocator, const char* text, size_t length) {
  Vector<char> kept{StdAllocator<char>(allocator)};
  kept.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/') {
      kept.push_back(c);
    }
  }
  Vector<uint8_t> out(Base64DecodedSizeBound(kept.size()), 0, StdAllocator<uint8_t>(allocator));
  out.resize(static_cast<size_t>(Base64Decode(kept.data(), kept.size(), out.data())));
  return out;
}

bool ParseTagList(const char* text, size_t length, Tag* tags, size_t tag_count) {
  size_t i = 0;
  size_t order = 0;
  for (;;) {
    while (i < length && IsWsp(text[i])) ++i;
    if (i >= length) return true;
    if (!std::isalpha(static_cast<unsigned char>(text[i]))) return false;
    const size_t name_start = i;
    while (i < length && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-')) ++i;
    const size_t name_length = i - name_start;
    while (i < length && IsWsp(text[i])) ++i;
    if (i >= length || text[i] != '=') return false;
    ++i;
    while (i < length && IsWsp(text[i])) ++i;
    const size_t value_start = i;
    while (i < length && text[i] != ';') {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (!(c >= 0x20 && c <= 0x7E) && !IsWsp(text[i])) return false;
      ++i;
    }
    size_t value_end = i;
    while (value_end > value_start && IsWsp(text[value_end - 1])) --value_end;
    for (size_t t = 0; t < tag_count; ++t) {
      if (std::strlen(tags[t].name) == name_length && std::memcmp(tags[t].name, text + name_start, name_length) == 0) {
        if (tags[t].present) return false;
        tags[t].present = true;
        tags[t].order = order++;
        tags[t].value.assign(text + value_start, value_end - value_start);
        break;
      }
    }
    if (i < length) ++i;  // the ';'
  }
}

// ---- Key records ----

SelectorInfo::SelectorInfo(const ZAQAllocator* allocator)
    : allocator_(allocator),
      version_(StdAllocator<char>(allocator)),
      granularity_(StdAllocator<char>(allocator)),
      key_type_(StdAllocator<char>(allocator)),
      service_(StdAllocator<char>(allocator)),
      public_key_text_(StdAllocator<char>(allocator)) {}

SelectorInfo::~SelectorInfo() { EVP_PKEY_free(key_); }

int32_t SelectorInfo::Parse(const char* record, KeyCache* cache, const Text* domain, const Text* selector) {
  status_ = ParseRecord(record, cache, domain, selector);
  return status_;
}

int32_t SelectorInfo::ParseRecord(const char* record, KeyCache* cache, const Text* domain,
                                  const Text* selector) {
  // A record the design cannot hold, or none, is refused like a bad one.
  if (record == nullptr) return DKIM_SELECTOR_INVALID;
  const size_t length = strnlen(record, kMaxKeyRecord + 1);
  if (length > kMaxKeyRecord) return DKIM_SELECTOR_INVALID;
  const StdAllocator<char> a(allocator_);
  Tag tags[] = {{"v", Text(a)}, {"g", Text(a)}, {"h", Text(a)}, {"k", Text(a)},
                {"p", Text(a)}, {"s", Text(a)}, {"t", Text(a)}, {"n", Text(a)}};
  enum { V, G, H, K, P, S, T, N };
  if (!ParseTagList(record, length, tags, 8)) return DKIM_SELECTOR_INVALID;
  if (tags[V].present) {
    if (tags[V].value != "DKIM1" || tags[V].order != 0) return DKIM_SELECTOR_INVALID;
    version_ = tags[V].value;
  }
  if (!tags[P].present) return DKIM_SELECTOR_INVALID;
  granularity_ = tags[G].present ? tags[G].value : Text("*", a);
  if (tags[H].present) {
    sha1_ = sha256_ = false;
    for (const Text& item : Split(allocator_, tags[H].value, ":")) {
      const Text trimmed = WithoutWhitespace(allocator_, item);
      if (trimmed == "sha1") sha1_ = true;
      if (trimmed == "sha256") sha256_ = true;
    }
    if (!sha1_ && !sha256_) return DKIM_SELECTOR_INVALID;
  }
  if (tags[K].present) {
    key_type_ = tags[K].value;
    if (key_type_ != "rsa") return DKIM_SELECTOR_INVALID;
  }
  if (tags[S].present) {
    service_ = tags[S].value;
    bool ok = false;
    for (const Text& item : Split(allocator_, tags[S].value, ":")) {
      const Text trimmed = WithoutWhitespace(allocator_, item);
      ok |= trimmed == "*" || trimmed == "email";
    }
    if (!ok) return DKIM_SELECTOR_INVALID;
  }
  if (tags[T].present) {
    for (const Text& item : Split(allocator_, tags[T].value, ":")) {
      const Text trimmed = WithoutWhitespace(allocator_, item);
      if (trimmed == "y") testing_ = true;
      if (trimmed == "s") same_domain_ = true;
    }
  }
  public_key_text_ = tags[P].value;
  cache = domain != nullptr && selector != nullptr ? cache : nullptr;
  if (cache != nullptr) {
    if (EVP_PKEY* kept = cache->Find(*domain, *selector, public_key_text_)) {
      EVP_PKEY_free(key_);
      key_ = kept;
      return DKIM_SUCCESS;
    }
  }
  const Vector<uint8_t> der = DecodeBase64(allocator_, public_key_text_.data(), public_key_text_.size());
  if (der.empty()) return DKIM_SELECTOR_KEY_REVOKED;
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return DKIM_SELECTOR_PUBLIC_KEY_INVALID;
  const int type = EVP_PKEY_get_base_id(key);
  if (type != EVP_PKEY_RSA && type != 19) {
    EVP_PKEY_free(key);
    return DKIM_SELECTOR_PUBLIC_KEY_INVALID;
  }
  EVP_PKEY_free(key_);
  key_ = key;
  if (cache != nullptr) cache->Store(*domain, *selector, public_key_text_, key);
  return DKIM_SUCCESS;
}

// ---- Parsed keys of a session ----

KeyCache::KeyCache(const ZAQAllocator* allocator)
    : allocator_(allocator), entries_(StdAllocator<Entry>(allocator)) {}

KeyCache::~KeyCache() {
  for (Entry& e : entries_) EVP_PKEY_free(e.key);
}

EVP_PKEY* KeyCache::Find(const Text& domain, const Text& selector, const Text& public_key) const {
  for (const Entry& e : entries_) {
    if (e.domain == domain && e.selector == selector) {
      if (e.public_key != public_key || EVP_PKEY_up_ref(e.key) != 1) return nullptr;
      return e.key;
    }
  }
  return nullptr;
}

void KeyCache::Store(const Text& domain, const Text& selector, const Text& public_key, EVP_PKEY* key) {
  if (domain.size() > kMaxCachedNameLength || selector.size() > kMaxCachedNameLength) return;
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.domain == domain && e.selector == selector;
  });
  if (same != entries_.end()) {
    EVP_PKEY_free(same->key);
    entries_.erase(same);
  } else if (entries_.size() >= kMaxCachedKeys) {
    EVP_PKEY_free(entries_.front().key);
    entries_.erase(entries_.begin());
  }
  // An entry that cannot be made leaves the key uncached; the check goes on.
  try {
    entries_.push_back(Entry{domain, selector, public_key, nullptr});
  } catch (const std::bad_alloc&) {
    return;
  }
  if (EVP_PKEY_up_ref(key) != 1) {
    entries_.pop_back();
    return;
  }
  entries_.back().key = key;
}

// ---- Signatures ----

SignatureInfo::SignatureInfo(const ZAQAllocator* allocator, const Text& header)
    : allocator_(allocator),
      signed_headers_(StdAllocator<Text>(allocator)),
      body_hash_(StdAllocator<uint8_t>(allocator)),
      header_digest_(EVP_MD_CTX_new()),
      body_digest_(EVP_MD_CTX_new()),
      version_(StdAllocator<char>(allocator)),
      header_(header),
      domain_(StdAllocator<char>(allocator)),
      selector_(StdAllocator<char>(allocator)),
      signature_(StdAllocator<uint8_t>(allocator)),
      b_text_(StdAllocator<char>(allocator)),
      bh_text_(StdAllocator<char>(allocator)),
      identity_local_(StdAllocator<char>(allocator)),
      identity_domain_(StdAllocator<char>(allocator)),
      h_text_(StdAllocator<char>(allocator)),
      q_text_(StdAllocator<char>(allocator)),
      selector_info_(allocator),
      pending_(StdAllocator<char>(allocator)) {
  if (header_digest_ == nullptr || body_digest_ == nullptr) {
    EVP_MD_CTX_free(header_digest_);
    EVP_MD_CTX_free(body_digest_);
    throw std::bad_alloc();
  }
  parse_status_ = ParseTags();
}

SignatureInfo::~SignatureInfo() {
  EVP_MD_CTX_free(header_digest_);
  EVP_MD_CTX_free(body_digest_);
}

int32_t SignatureInfo::ParseTags() {
  const size_t colon = header_.find(':');
  if (colon == Text::npos) return DKIM_BAD_SYNTAX;
  const StdAllocator<char> a(allocator_);
  Tag tags[] = {{"v", Text(a)}, {"a", Text(a)}, {"b", Text(a)}, {"d", Text(a)}, {"h", Text(a)},
                {"s", Text(a)}, {"c", Text(a)}, {"i", Text(a)}, {"l", Text(a)}, {"q", Text(a)},
                {"t", Text(a)}, {"x", Text(a)}, {"bh", Text(a)}};
  enum { V, A, B, D, H, S, C, I, L, Q, T, X, BH };
  if (!ParseTagList(header_.data() + colon + 1, header_.size() - colon - 1, tags, 13)) return DKIM_BAD_SYNTAX;
  if (tags[V].present) {
    const Text& v = tags[V].value;
    if (v != "1" && v != "0.5" && v != "0.4" && v != "0.3" && v != "0.2") return DKIM_STAT_INCOMPAT;
    version_ = v;
    version_kind_ = 1;
  } else {
    version_kind_ = 0;
  }
  if (!tags[A].present || !tags[B].present || !tags[D].present || !tags[H].present || !tags[S].present) {
    return DKIM_BAD_SYNTAX;
  }
  if (tags[A].value == "rsa-sha1") {
    hash_ = DKIM_HASH_SHA1;
  } else if (tags[A].value == "rsa-sha256") {
    hash_ = DKIM_HASH_SHA256;
  } else {
    // A well-formed algorithm this verifier lacks (ed25519-sha256) is not a syntax error: the
    // rules see an unsupported signature, whose domain and selector are still read.
    if (!IsAlgorithmName(tags[A].value)) return DKIM_BAD_SYNTAX;
    domain_ = tags[D].value;
    selector_ = tags[S].value;
    return DKIM_STAT_INCOMPAT;
  }
  b_text_ = tags[B].value;
  signature_ = DecodeBase64(allocator_, b_text_.data(), b_text_.size());
  if (signature_.empty()) return DKIM_BAD_SYNTAX;
  if (tags[BH].present) {
    bh_text_ = tags[BH].value;
    body_hash_ = DecodeBase64(allocator_, bh_text_.data(), bh_text_.size());
    if (body_hash_.empty()) return DKIM_BAD_SYNTAX;
  } else if (version_kind_ != 0) {
    return DKIM_BAD_SYNTAX;
  }
  domain_ = tags[D].value;
  h_text_ = tags[H].value;
  selector_ = tags[S].value;
  if (domain_.empty() || h_text_.empty() || selector_.empty()) return DKIM_BAD_SYNTAX;
  header_canon_ = body_canon_ = DKIM_CANON_SIMPLE;
  if (tags[C].present) {
    const Text& c = tags[C].value;
    if (version_kind_ == 0 && c == "nowsp") {
      header_canon_ = body_canon_ = DKIM_CANON_NOWSP;
    } else {
      const size_t slash = c.find('/');
      auto canon = [](const Text& name) {
        return name == "simple" ? DKIM_CANON_SIMPLE : name == "relaxed" ? DKIM_CANON_RELAXED : DKIM_CANON_UNKNOWN;
      };
      header_canon_ = canon(c.substr(0, slash));
      body_canon_ = slash == Text::npos ? DKIM_CANON_SIMPLE : canon(c.substr(slash + 1));
      if (header_canon_ == DKIM_CANON_UNKNOWN || body_canon_ == DKIM_CANON_UNKNOWN) return DKIM_BAD_SYNTAX;
    }
  }
  if (tags[I].present) {
    Text identity(a);
    const Text& raw = tags[I].value;
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '=' && k + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[k + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[k + 2]))) {
        const char hex[3] = {raw[k + 1], raw[k + 2], 0};
        identity += static_cast<char>(std::strtol(hex, nullptr, 16));
        k += 2;
      } else {
        identity += raw[k];
      }
    }
    const size_t at = identity.find('@');
    if (at == Text::npos) return DKIM_BAD_SYNTAX;
    identity_local_ = identity.substr(0, at);
    identity_domain_ = identity.substr(at + 1);
    const Text& d = domain_;
    const Text& id = identity_domain_;
    const bool equal = EqualNoCase(id.data(), id.size(), d.c_str());
    const bool sub = id.size() > d.size() && id[id.size() - d.size() - 1] == '.' &&
                     EqualNoCase(id.data() + id.size() - d.size(), d.size(), d.c_str());
    if (!equal && !sub) return DKIM_BAD_SYNTAX;
  } else {
    identity_domain_ = domain_;
  }
  if (tags[L].present) {
    if (!AllDigits(tags[L].value)) return DKIM_BAD_SYNTAX;
    body_limit_ = Decimal(tags[L].value);
  }
  if (tags[Q].present) {
    q_text_ = tags[Q].value;
    bool dns = false;
    for (const Text& item : Split(allocator_, q_text_, ": \t")) dns |= item == "dns" || item.rfind("dns/", 0) == 0;
    if (!dns) return DKIM_BAD_SYNTAX;
  }
  if (tags[T].present) {
    if (!AllDigits(tags[T].value)) return DKIM_BAD_SYNTAX;
    signed_time_ = Decimal(tags[T].value);
  }
  if (tags[X].present) {
    if (!AllDigits(tags[X].value)) return DKIM_BAD_SYNTAX;
    expiry_ = Decimal(tags[X].value);
    if (tags[T].present && signed_time_ >= expiry_) return DKIM_BAD_SYNTAX;
    if (expiry_ < Now()) return DKIM_SIGNATURE_EXPIRED;
  }
  bool from = false;
  for (const Text& name : Split(allocator_, WithoutWhitespace(allocator_, h_text_), ":")) {
    signed_headers_.push_back(name);
    from |= EqualNoCase(name.data(), name.size(), "From");
  }
  if (!from) return DKIM_BAD_SYNTAX;
  return DKIM_SUCCESS;
}

bool SignatureInfo::Start() {
  const EVP_MD* md = hash_ == DKIM_HASH_SHA256 ? EVP_sha256() : EVP_sha1();
  started_ = EVP_DigestInit_ex(header_digest_, md, nullptr) == 1 && EVP_DigestInit_ex(body_digest_, md, nullptr) == 1;
  return started_;
}

void SignatureInfo::HashHeaderField(const Text& field) {
  const Text canonical = CanonicalizeHeader(allocator_, field, header_canon_);
  EVP_DigestUpdate(header_digest_, canonical.data(), canonical.size());
  EVP_DigestUpdate(header_digest_, "\r\n", 2);
}

void SignatureInfo::HashHeaderLine() { EVP_DigestUpdate(header_digest_, "\r\n", 2); }

// Body bytes gather in a buffer: digests are much faster over large updates than over lines.
void SignatureInfo::Hash(const char* data, size_t length) {
  if (pending_.size() + length > kPendingBytes) Flush();
  if (length >= kPendingBytes) {
    EVP_DigestUpdate(BodyTarget(), data, length);
    return;
  }
  pending_.append(data, length);
}

void SignatureInfo::Flush() {
  if (pending_.empty()) return;
  EVP_DigestUpdate(BodyTarget(), pending_.data(), pending_.size());
  pending_.clear();
}

void SignatureInfo::Write(const char* data, size_t length) {
  if (length == 0) return;
  body_written_ = true;
  if (body_limit_ == kNoValue) {
    Hash(data, length);
    return;
  }
  const uint64_t room = body_limit_ - body_hashed_;
  const size_t take = length < room ? length : static_cast<size_t>(room);
  if (take > 0) Hash(data, take);
  body_hashed_ += static_cast<uint32_t>(take);
  const uint64_t cut = uint64_t{body_cut_} + (length - take);
  body_cut_ = cut > kNoValue ? kNoValue : static_cast<uint32_t>(cut);
}

void SignatureInfo::BodyLine(const char* line, size_t length, const Text& relaxed, const Text& nowsp) {
  if (!started_) return;
  switch (body_canon_) {
    case DKIM_CANON_NOWSP:
      Write(nowsp.data(), nowsp.size());
      return;
    case DKIM_CANON_RELAXED:
      if (relaxed.empty()) {
        ++empty_lines_;
        return;
      }
      for (; empty_lines_ > 0; --empty_lines_) Write("\r\n", 2);
      Write(relaxed.data(), relaxed.size());
      Write("\r\n", 2);
      return;
    default:
      if (length == 0) {
        ++empty_lines_;
        return;
      }
      for (; empty_lines_ > 0; --empty_lines_) Write("\r\n", 2);
      Write(line, length);
      Write("\r\n", 2);
  }
}

void SignatureInfo::BodyEnd() {
  // An empty body (or one of empty lines only) is one CRLF under simple canonicalization.
  if (started_ && body_canon_ == DKIM_CANON_SIMPLE && !body_written_) Write("\r\n", 2);
  if (started_) Flush();
}

int32_t SignatureInfo::Verify(const char* key_record) {
  if (verified_) return DKIM_SIGNATURE_VERIFIED_ALREADY;
  verified_ = true;
  if (parse_status_ != DKIM_SUCCESS) return parse_status_;
  if (timed_out_) return DKIM_SELECTOR_DNS_TEMP_FAILURE;
  const int32_t key_status = selector_info_.Parse(key_record, keys_, &domain_, &selector_);
  if (key_status != DKIM_SUCCESS) return key_status;
  // Granularity against the identity's local part, with case.
  const Text g(selector_info_.GetGranularity(), StdAllocator<char>(allocator_));
  bool granted = false;
  if (!g.empty()) {
    const size_t star = g.find('*');
    if (star == Text::npos) {
      granted = g == identity_local_;
    } else {
      const Text prefix = g.substr(0, star), suffix = g.substr(star + 1);
      const Text& local = identity_local_;
      granted = local.size() >= prefix.size() + suffix.size() && local.compare(0, prefix.size(), prefix) == 0 &&
                local.compare(local.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
  }
  if (!granted) return DKIM_SELECTOR_GRANULARITY_MISMATCH;
  if ((hash_ == DKIM_HASH_SHA1 && !selector_info_.IsSHA1Allowed()) ||
      (hash_ == DKIM_HASH_SHA256 && !selector_info_.IsSHA256Allowed())) {
    return DKIM_SELECTOR_ALGORITHM_MISMATCH;
  }
  if (selector_info_.IsSameDomain() &&
      !EqualNoCase(domain_.data(), domain_.size(), identity_domain_.c_str())) {
    return DKIM_BAD_SYNTAX;
  }
  const bool testing = selector_info_.IsTesting();
  if (started_) Flush();
  if (!Combined()) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!started_ || EVP_DigestFinal_ex(body_digest_, digest, &size) != 1 || size != body_hash_.size() ||
        std::memcmp(digest, body_hash_.data(), size) != 0) {
      return testing ? DKIM_SIGNATURE_BAD_BUT_TESTING : DKIM_BODY_HASH_MISMATCH;
    }
  } else if (started_) {
    HashHeaderLine();
  }
  // The signature's own field with the value of its b= tag removed.
  Text field = header_;
  const size_t colon = field.find(':');
  for (size_t i = colon + 1; colon != Text::npos && i < field.size();) {
    while (i < field.size() && IsWsp(field[i])) ++i;
    const size_t name = i;
    while (i < field.size() && (std::isalnum(static_cast<unsigned char>(field[i])) || field[i] == '-')) ++i;
    const bool is_b = i - name == 1 && field[name] == 'b';
    while (i < field.size() && IsWsp(field[i])) ++i;
    if (i >= field.size() || field[i] != '=') break;
    ++i;
    const size_t value = i;
    while (i < field.size() && field[i] != ';') ++i;
    if (is_b) {
      field.erase(value, i - value);
      break;
    }
    if (i < field.size()) ++i;
  }
  Text canonical{StdAllocator<char>(allocator_)};
  if (header_canon_ == DKIM_CANON_NOWSP) {
    canonical = WithoutWhitespace(allocator_, field);
    if (canonical.size() >= 14) canonical.replace(0, 14, "dkim-signature");
  } else {
    canonical = CanonicalizeHeader(allocator_, field, header_canon_);
  }
  if (!started_) return testing ? DKIM_SIGNATURE_BAD_BUT_TESTING : DKIM_SIGNATURE_BAD;
  EVP_DigestUpdate(header_digest_, canonical.data(), canonical.size());
  const int ok = EVP_VerifyFinal(header_digest_, signature_.data(), static_cast<unsigned int>(signature_.size()),
                                 selector_info_.key());
  if (ok == 1) return body_cut_ > 0 ? DKIM_SUCCESS_BUT_EXTRA : DKIM_SUCCESS;
  return testing ? DKIM_SIGNATURE_BAD_BUT_TESTING : DKIM_SIGNATURE_BAD;
}

// ---- The streaming parser ----

SignaturesParser::SignaturesParser(const ZAQAllocator* allocator, KeyCache* keys)
    : allocator_(allocator),
      fields_(StdAllocator<char>(allocator)),
      field_starts_(StdAllocator<size_t>(allocator)),
      headers_(StdAllocator<Text>(allocator)),
      line_(StdAllocator<char>(allocator)),
      signatures_(StdAllocator<SignatureInfo*>(allocator)),
      keys_(keys),
      relaxed_(StdAllocator<char>(allocator)),
      nowsp_(StdAllocator<char>(allocator)) {
  signatures_.reserve(kMaxSignatures);
}

SignaturesParser::~SignaturesParser() {
  for (SignatureInfo* s : signatures_) ZAQDelete(allocator_, s);
}

void SignaturesParser::Reset() {
  // What one ordinary message needs stays allocated; what a long one grew is given back.
  constexpr size_t kKeptHeaders = 64;
  constexpr size_t kKeptLine = 4096;
  constexpr size_t kKeptFields = 16384;
  for (SignatureInfo* s : signatures_) ZAQDelete(allocator_, s);
  signatures_.clear();
  headers_.clear();
  if (headers_.capacity() > kKeptHeaders) headers_.shrink_to_fit();
  field_starts_.clear();
  if (field_starts_.capacity() > kKeptHeaders) field_starts_.shrink_to_fit();
  fields_.clear();
  if (fields_.capacity() > kKeptFields) fields_.shrink_to_fit();
  for (Text* text : {&line_, &relaxed_, &nowsp_}) {
    text->clear();
    if (text->capacity() > kKeptLine) text->shrink_to_fit();
  }
  header_phase_ = true;
  finished_ = false;
  limit_ms_ = 0;
  spent_ms_ = 0;
  reading_ms_ = 0;
  unclocked_ = 0;
  timed_out_ = false;
}

int32_t SignaturesParser::Process(const char* data, uint64_t length) {
  if (timed_out_) return 3;  // nothing more is hashed
  StartClock();
  int32_t result = -1;
  try {
    result = Feed(data, static_cast<size_t>(length), false);
  } catch (const std::bad_alloc&) {
    ZAQLogError(u"%hs out of memory", "Dkim::SignaturesParser::Process");
  } catch (...) {
    ZAQLogError(u"%hs unknown internal error occured", "Dkim::SignaturesParser::Process");
  }
  StopClock();
  return result;
}

void SignaturesParser::StartClock() {
  if (limit_ms_ == 0) return;
  reading_ms_ = Ticks();
  unclocked_ = 0;
}

void SignaturesParser::StopClock() {
  if (limit_ms_ == 0) return;
  const uint64_t now = Ticks();
  spent_ms_ += now > reading_ms_ ? now - reading_ms_ : 0;
  reading_ms_ = now;
}

bool SignaturesParser::WithinTime(uint64_t bytes) {
  if (timed_out_) return false;
  if (limit_ms_ == 0) return true;
  if (spent_ms_ < limit_ms_) {
    unclocked_ += bytes;
    if (unclocked_ < kHashBytesPerClockRead) return true;
    unclocked_ = 0;
    StopClock();
    if (spent_ms_ < limit_ms_) return true;
  }
  TimeOut();
  return false;
}

void SignaturesParser::TimeOut() {
  timed_out_ = true;
  ZAQLogInfo(u"%hs: hashing stopped at its time limit of %u ms", "Dkim::SignaturesParser", limit_ms_);
  for (SignatureInfo* s : signatures_) s->MarkTimedOut();
}

size_t SignaturesParser::TakeHeaderLines(const char* data, size_t i, size_t length) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < length) {
    const void* found = std::memchr(data + i, '\n', length - i);
    if (found == nullptr) {
      // The rest of a line that a later chunk ends.
      line_.append(data + i, length - i);
      return length;
    }
    size_t end = static_cast<size_t>(static_cast<const char*>(found) - data);
    size_t content_end = end > i && data[end - 1] == '\r' ? end - 1 : end;
    // The line that ends the block, and a folded line before any field, are left to the
    // steps of a line.
    if (content_end == i) return i;
    const bool folded = blank(data[i]);
    if (folded && field_starts_.empty()) return i;
    if (folded) {
      fields_ += "\r\n";
    } else {
      field_starts_.push_back(fields_.size());
    }
    const size_t start = i;
    i = end + 1;
    // Folded lines after a CR LF are kept as they came, so the field's lines are one run.
    while (content_end < end && i < length && blank(data[i])) {
      found = std::memchr(data + i, '\n', length - i);
      if (found == nullptr) break;
      end = static_cast<size_t>(static_cast<const char*>(found) - data);
      content_end = data[end - 1] == '\r' ? end - 1 : end;
      i = end + 1;
    }
    fields_.append(data + start, content_end - start);
  }
  return i;
}

int32_t SignaturesParser::Feed(const char* data, size_t length, bool last) {
  size_t i = 0;
  while (i < length) {
    // Lines of the header that lie whole in the chunk, a field at a time.
    if (header_phase_ && line_.empty()) {
      i = TakeHeaderLines(data, i, length);
      if (i >= length) break;
    }
    const void* found = std::memchr(data + i, '\n', length - i);
    const size_t end = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) : length;
    if (found == nullptr) {
      // The rest of a line that a later chunk ends.
      line_.append(data + i, end - i);
      break;
    }
    // A line that lies whole in the chunk is read where it is; one begun in an earlier chunk
    // is completed in line_.
    const char* line = data + i;
    size_t line_length = end - i;
    if (!line_.empty()) {
      line_.append(line, line_length);
      line = line_.data();
      line_length = line_.size();
    }
    i = end + 1;
    // A bare line feed ends a line as CRLF does: stores keep mail with LF line ends, and on
    // the wire (what was signed) each of them is CRLF.
    if (line_length != 0 && line[line_length - 1] == '\r') --line_length;
    const int32_t result = HandleLine(line, line_length, last);
    line_.clear();
    if (result != 0) return result;
  }
  return 0;
}

int32_t SignaturesParser::HandleLine(const char* line, size_t length, bool last) {
  if (header_phase_) {
    if (length != 0) {
      if (line[0] == ' ' || line[0] == '\t') {
        // A folded line before any field belongs to none.
        if (!field_starts_.empty()) {
          fields_ += "\r\n";
          fields_.append(line, length);
        }
      } else {
        field_starts_.push_back(fields_.size());
        fields_.append(line, length);
      }
      return 0;
    }
    header_phase_ = false;
    return OnHeadersEnd();
  }
  return OnBodyLine(length == 0 ? nullptr : line, length, last);
}

int32_t SignaturesParser::OnHeadersEnd() {
  // Most messages carry no signature: their fields are looked at by name only, never copied.
  bool signed_message = false;
  for (size_t k = 0; k < field_starts_.size() && !signed_message; ++k) {
    const size_t start = field_starts_[k];
    const size_t end = k + 1 < field_starts_.size() ? field_starts_[k + 1] : fields_.size();
    // The first letter alone passes over nearly every other field.
    signed_message = (fields_[start] | 0x20) == 'd' &&
                     FieldHasName(std::string_view(fields_).substr(start, end - start), "DKIM-Signature", 14);
  }
  if (!signed_message) return 1;
  headers_.clear();
  headers_.reserve(field_starts_.size());
  for (size_t k = 0; k < field_starts_.size(); ++k) {
    const size_t start = field_starts_[k];
    const size_t end = k + 1 < field_starts_.size() ? field_starts_[k + 1] : fields_.size();
    headers_.emplace_back(fields_.data() + start, end - start, StdAllocator<char>(allocator_));
  }
  for (const Text& field : headers_) {
    if (signatures_.size() >= kMaxSignatures) break;
    if (!FieldHasName(field, "DKIM-Signature", 14)) continue;
    void* block = ZAQMalloc(allocator_, sizeof(SignatureInfo));
    if (block == nullptr) throw std::bad_alloc();
    SignatureInfo* signature = nullptr;
    try {
      signature = new (block) SignatureInfo(allocator_, field);
      signature->UseKeyCache(keys_);
    } catch (...) {
      ZAQFree(allocator_, block);
      throw;
    }
    signatures_.push_back(signature);
  }
  if (signatures_.empty()) return 1;
  // The fields indexed once by lower-case name (in field order within a name), so that each
  // signed name costs a lookup rather than a scan of every field: a message of many fields
  // signed with a long h= list would otherwise cost names x fields.
  using Key = std::pair<Text, size_t>;
  Vector<Key> index{StdAllocator<Key>(allocator_)};
  index.reserve(headers_.size());
  for (size_t k = 0; k < headers_.size(); ++k) {
    const Text& field = headers_[k];
    const size_t colon = field.find(':');
    if (colon == Text::npos) continue;
    size_t end = colon;
    while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == '\t')) --end;
    Text name(field.data(), end, StdAllocator<char>(allocator_));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    index.emplace_back(std::move(name), k);
  }
  std::sort(index.begin(), index.end());
  auto range_of = [&index](const Text& name) {
    return std::equal_range(index.begin(), index.end(), name, NameOrder{});
  };
  Text lowered{StdAllocator<char>(allocator_)};
  bool usable = false;
  Vector<bool> used{StdAllocator<bool>(allocator_)};
  Vector<size_t> taken{StdAllocator<size_t>(allocator_)};  // per name group, at its first entry
  for (SignatureInfo* s : signatures_) {
    if (!s->Usable()) continue;
    if (!s->Start()) {
      s->MarkUnsignedFrom();
      continue;
    }
    used.assign(headers_.size(), false);
    taken.assign(index.size(), 0);
    // Each listed name takes the last field of that name not yet taken.
    for (const Text& name : s->signed_headers()) {
      lowered.assign(name.data(), name.size());
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto [lo, hi] = range_of(lowered);
      if (lo == hi) continue;  // no field of that name: its absence is signed
      const size_t group = static_cast<size_t>(lo - index.begin());
      const size_t count = static_cast<size_t>(hi - lo);
      if (taken[group] >= count) continue;
      const size_t k = (hi - 1 - static_cast<std::ptrdiff_t>(taken[group]))->second;
      ++taken[group];
      used[k] = true;
      if (!WithinTime(headers_[k].size())) return 2;
      s->HashHeaderField(headers_[k]);
    }
    if (s->Combined()) s->HashHeaderLine();
    bool from_covered = true;
    const auto [from_lo, from_hi] = range_of(Text("from", StdAllocator<char>(allocator_)));
    for (auto it = from_lo; it != from_hi; ++it) {
      if (!used[it->second]) from_covered = false;
    }
    if (!from_covered) {
      s->MarkUnsignedFrom();
    } else {
      usable = true;
    }
  }
  return usable ? 0 : 2;
}

int32_t SignaturesParser::OnBodyLine(const char* line, size_t length, bool) {
  if (signatures_.empty()) return 3;
  // Each canonical form of the line is made once for all signatures that use it.
  bool relaxed_made = false, nowsp_made = false;
  bool going_on = false;
  for (SignatureInfo* s : signatures_) {
    if (!s->Usable()) continue;
    const int32_t canon = s->GetBodyCanonicalization();
    if (canon == DKIM_CANON_RELAXED && !relaxed_made) {
      CollapseInto(line, length, &relaxed_);
      relaxed_made = true;
    } else if (canon == DKIM_CANON_NOWSP && !nowsp_made) {
      nowsp_.clear();
      for (size_t i = 0; i < length; ++i) {
        if (!IsWsp(line[i])) nowsp_ += line[i];
      }
      nowsp_made = true;
    }
    if (!WithinTime(length + 2)) return 3;
    s->BodyLine(line, length, relaxed_, nowsp_);
    going_on |= !s->CutBytes();
  }
  return going_on ? 0 : 3;
}

void SignaturesParser::Finish() {
  if (finished_) return;
  finished_ = true;
  if (timed_out_) return;
  StartClock();
  try {
    if (!line_.empty()) {
      line_ += '\r';
      Feed("\n", 1, true);
    }
    if (header_phase_) {
      header_phase_ = false;
      OnHeadersEnd();
      OnBodyLine(nullptr, 0, true);
    }
    for (SignatureInfo* s : signatures_) {
      if (s->Usable()) s->BodyEnd();
    }
  } catch (...) {
    ZAQLogError(u"%hs out of memory", "Dkim::SignaturesParser::GetResults");
  }
  StopClock();
}

SignaturesIterator SignaturesParser::GetResults() {
  Finish();
  return SignaturesIterator{this, 0};
}

ISignature* SignaturesParser::GetSignature(uint64_t index) {
  if (index >= signatures_.size()) {
    ZAQLogError(u"%hs out of index", "Dkim::SignaturesParser::GetSignature");
    return nullptr;
  }
  return signatures_[index];
}

int32_t DisabledParser::Process(const char*, uint64_t) {
  ZAQLogDebug(u"%hs dkim is disabled or removed", "Dkim::DisabledParser::Process");
  return 0;
}

SignaturesIterator DisabledParser::GetResults() {
  ZAQLogDebug(u"%hs dkim is disabled or removed", "Dkim::DisabledParser::GetResults");
  return SignaturesIterator{this, 0};
}

ISignature* DisabledParser::GetSignature(uint64_t) {
  ZAQLogDebug(u"%hs dkim is disabled or removed", "Dkim::DisabledParser::GetSignature");
  return nullptr;
}

uint64_t DisabledParser::GetSignaturesCount() {
  ZAQLogDebug(u"%hs dkim is disabled or removed", "Dkim::DisabledParser::GetSignaturesCount");
  return 0;
}

}  // namespace Dkim
