// DKIM verification: a parser that the message streams through, which collects the header
// fields, parses up to ten DKIM-Signature fields and hashes what each signs while the body
// goes by; the rules later verify each signature with the key record they looked up.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "zaq/allocator.h"

struct lua_State;

namespace Dkim {

enum : int32_t {
  DKIM_HASH_UNKNOWN = 0,
  DKIM_HASH_SHA1 = 1,
  DKIM_HASH_SHA256 = 2,
};

enum : int32_t {
  DKIM_CANON_UNKNOWN = 0,
  DKIM_CANON_SIMPLE = 1,
  DKIM_CANON_NOWSP = 2,
  DKIM_CANON_RELAXED = 3,
};

enum : int32_t {
  DKIM_SIGNATURE_VERIFIED_ALREADY = 2,
  DKIM_SUCCESS_BUT_EXTRA = 1,
  DKIM_SUCCESS = 0,
  DKIM_BAD_SYNTAX = -1,
  DKIM_SIGNATURE_BAD = -2,
  DKIM_SIGNATURE_BAD_BUT_TESTING = -3,
  DKIM_SIGNATURE_EXPIRED = -4,
  DKIM_SELECTOR_INVALID = -5,
  DKIM_SELECTOR_GRANULARITY_MISMATCH = -6,
  DKIM_SELECTOR_KEY_REVOKED = -7,
  DKIM_SELECTOR_DOMAIN_NAME_TOO_LONG = -8,
  DKIM_SELECTOR_DNS_TEMP_FAILURE = -9,
  DKIM_SELECTOR_DNS_PERM_FAILURE = -10,
  DKIM_SELECTOR_PUBLIC_KEY_INVALID = -11,
  DKIM_BODY_HASH_MISMATCH = -12,
  DKIM_SELECTOR_ALGORITHM_MISMATCH = -13,
  DKIM_STAT_INCOMPAT = -14,
  DKIM_UNSIGNED_FROM = -15,
  DKIM_MAX_ERROR = -16,
};

constexpr uint32_t kNoValue = 0xFFFFFFFFu;
constexpr size_t kMaxSignatures = 10;
constexpr size_t kMaxKeyRecord = 1023;

using Text = std::basic_string<char, std::char_traits<char>, StdAllocator<char>>;
template <typename T>
using Vector = std::vector<T, StdAllocator<T>>;

// Seconds since 1970 for the expiry test; tests set their own.
using Clock = uint64_t (*)();
void SetClock(Clock clock);
uint64_t Now();

// Milliseconds of the monotonic clock for the hashing time limit; tests set their own.
using TickClock = uint64_t (*)();
void SetTickClock(TickClock clock);
uint64_t Ticks();

// Hashing reads the clock once this many bytes have gone through the digests since the last
// reading: often enough to stop near the limit, rarely enough to cost nothing.
constexpr uint64_t kHashBytesPerClockRead = uint64_t{1} << 20;
// The public keys a session parsed, by domain and selector: the next message signed with the
// same key does not decode it again. An entry also holds the p= text it came from and is used
// only for exactly that text, so a rotated key (or any other answer) is parsed afresh and
// replaces it; the entry is thus good for as long as the rules hand over the same record.
// Only keys that parsed are kept, at most kMaxCachedKeys, the oldest going first, and only for
// a domain and a selector that each fit a DNS name, so that the cache stays small.
constexpr size_t kMaxCachedKeys = 64;
constexpr size_t kMaxCachedNameLength = 255;

class KeyCache {
 public:
  explicit KeyCache(const ZAQAllocator* allocator);
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // A new reference to the key parsed from public_key for domain and selector, or null.
  EVP_PKEY* Find(const Text& domain, const Text& selector, const Text& public_key) const;
  // Keeps a reference of its own to key.
  void Store(const Text& domain, const Text& selector, const Text& public_key, EVP_PKEY* key);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Text domain, selector, public_key;
    EVP_PKEY* key;
  };
  const ZAQAllocator* allocator_;
  Vector<Entry> entries_;  // oldest first
};

class ISelector {
 public:
  virtual ~ISelector() = default;
  virtual const char* GetVersion() const = 0;
  virtual const char* GetGranularity() const = 0;
  virtual bool IsSHA1Allowed() const = 0;
  virtual bool IsSHA256Allowed() const = 0;
  virtual const char* GetKeyType() const = 0;
  virtual const char* GetServiceType() const = 0;
  virtual bool IsTesting() const = 0;
  virtual bool IsSameDomain() const = 0;
  virtual const char* GetPublicKey() const = 0;
  virtual int32_t GetStatus() const = 0;
};

class ISignature {
 public:
  virtual ~ISignature() = default;
  virtual const char* GetVersion() const = 0;
  virtual const char* GetDomain() const = 0;
  virtual const char* GetSelector() const = 0;
  virtual const char* GetIdentityLocal() const = 0;
  virtual const char* GetIdentityDomain() const = 0;
  virtual const char* GetSignatureSource() const = 0;
  virtual const char* GetBodyHashSource() const = 0;
  virtual const char* GetSignedHeaders() const = 0;
  virtual const char* GetQueryMethod() const = 0;
  virtual uint32_t GetBodyLength() const = 0;
  virtual int32_t GetHeaderCanonicalization() const = 0;
  virtual int32_t GetBodyCanonicalization() const = 0;
  virtual uint32_t GetSignedTime() const = 0;
  virtual uint32_t GetExpiredTime() const = 0;
  virtual int32_t GetHashAlgorithm() const = 0;
  virtual int32_t GetParseStatus() const = 0;
  virtual int32_t Verify(const char* key_record) = 0;
  virtual const ISelector* GetParsedSelector() const = 0;
};

class ISignaturesParser;

struct SignaturesIterator {
  ISignaturesParser* parser;
  uint64_t position;
};

class ISignaturesParser {
 public:
  virtual ~ISignaturesParser() = default;
  virtual int32_t Process(const char* data, uint64_t length) = 0;
  virtual SignaturesIterator GetResults() = 0;
  virtual ISignature* GetSignature(uint64_t index) = 0;
  virtual uint64_t GetSignaturesCount() = 0;
};

class SelectorInfo final : public ISelector {
 public:
  explicit SelectorInfo(const ZAQAllocator* allocator);
  ~SelectorInfo() override;
  SelectorInfo(const SelectorInfo&) = delete;
  SelectorInfo& operator=(const SelectorInfo&) = delete;

  // Parses a key record; the status (0, -5, -7 or -11) is also kept. With a cache, the key of
  // domain and selector is taken from it or, once parsed, given to it.
  int32_t Parse(const char* record, KeyCache* cache = nullptr, const Text* domain = nullptr,
                const Text* selector = nullptr);

  const char* GetVersion() const override { return version_.c_str(); }
  const char* GetGranularity() const override { return granularity_.c_str(); }
  bool IsSHA1Allowed() const override { return sha1_; }
  bool IsSHA256Allowed() const override { return sha256_; }
  const char* GetKeyType() const override { return key_type_.c_str(); }
  const char* GetServiceType() const override { return service_.c_str(); }
  bool IsTesting() const override { return testing_; }
  bool IsSameDomain() const override { return same_domain_; }
  const char* GetPublicKey() const override { return public_key_text_.c_str(); }
  int32_t GetStatus() const override { return status_; }
  EVP_PKEY* key() const { return key_; }

 private:
  int32_t ParseRecord(const char* record, KeyCache* cache, const Text* domain, const Text* selector);

  const ZAQAllocator* allocator_;
  EVP_PKEY* key_ = nullptr;
  Text version_, granularity_, key_type_, service_, public_key_text_;
  bool sha1_ = true, sha256_ = true, testing_ = false, same_domain_ = false;
  int32_t status_ = 0;
};

class SignatureInfo final : public ISignature {
 public:
  // Parses the tags of one DKIM-Signature field (its whole text).
  SignatureInfo(const ZAQAllocator* allocator, const Text& header);
  ~SignatureInfo() override;
  SignatureInfo(const SignatureInfo&) = delete;
  SignatureInfo& operator=(const SignatureInfo&) = delete;

  const char* GetVersion() const override { return version_.c_str(); }
  const char* GetDomain() const override { return domain_.c_str(); }
  const char* GetSelector() const override { return selector_.c_str(); }
  const char* GetIdentityLocal() const override { return identity_local_.c_str(); }
  const char* GetIdentityDomain() const override { return identity_domain_.c_str(); }
  const char* GetSignatureSource() const override { return b_text_.c_str(); }
  const char* GetBodyHashSource() const override { return bh_text_.c_str(); }
  const char* GetSignedHeaders() const override { return h_text_.c_str(); }
  const char* GetQueryMethod() const override { return q_text_.c_str(); }
  uint32_t GetBodyLength() const override { return body_limit_; }
  int32_t GetHeaderCanonicalization() const override { return header_canon_; }
  int32_t GetBodyCanonicalization() const override { return body_canon_; }
  uint32_t GetSignedTime() const override { return signed_time_; }
  uint32_t GetExpiredTime() const override { return expiry_; }
  int32_t GetHashAlgorithm() const override { return hash_; }
  int32_t GetParseStatus() const override { return parse_status_; }
  int32_t Verify(const char* key_record) override;
  const ISelector* GetParsedSelector() const override { return &selector_info_; }
  // The session's parsed keys for Verify (null: every key is parsed).
  void UseKeyCache(KeyCache* keys) { keys_ = keys; }

  // Used by the parser while the message streams.
  bool Start();
  void HashHeaderField(const Text& field);
  void HashHeaderLine();  // CRLF into the header digest
  // The line and its relaxed and nowsp forms.
  void BodyLine(const char* line, size_t length, const Text& relaxed, const Text& nowsp);
  void BodyEnd();
  bool Usable() const { return parse_status_ == DKIM_SUCCESS; }
  bool CutBytes() const { return body_cut_ > 0; }
  // The hashing time limit stopped the hashing: Verify answers a temporary failure.
  void MarkTimedOut() { timed_out_ = true; }
  bool Combined() const { return body_hash_.empty(); }
  const Vector<Text>& signed_headers() const { return signed_headers_; }
  void MarkUnsignedFrom() { parse_status_ = DKIM_UNSIGNED_FROM; }

 private:
  int32_t ParseTags();
  void Write(const char* data, size_t length);
  void Hash(const char* data, size_t length);
  void Flush();
  static constexpr size_t kPendingBytes = 16384;
  EVP_MD_CTX* BodyTarget() { return Combined() ? header_digest_ : body_digest_; }

  const ZAQAllocator* allocator_;
  Vector<Text> signed_headers_;
  Vector<uint8_t> body_hash_;
  EVP_MD_CTX* header_digest_;
  EVP_MD_CTX* body_digest_;
  Text version_;
  Text header_;
  int32_t version_kind_ = -1;
  Text domain_, selector_;
  Vector<uint8_t> signature_;
  Text b_text_, bh_text_, identity_local_, identity_domain_, h_text_, q_text_;
  uint32_t body_limit_ = kNoValue;
  int32_t header_canon_ = DKIM_CANON_UNKNOWN;
  int32_t body_canon_ = DKIM_CANON_UNKNOWN;
  uint32_t signed_time_ = kNoValue;
  uint32_t expiry_ = kNoValue;
  uint32_t body_hashed_ = 0;
  uint32_t body_cut_ = 0;
  SelectorInfo selector_info_;
  int32_t parse_status_ = DKIM_MAX_ERROR;
  bool verified_ = false;
  int32_t hash_ = DKIM_HASH_UNKNOWN;
  uint32_t empty_lines_ = 0;
  Text pending_;  // body bytes not yet given to the digest
  bool body_written_ = false;
  bool started_ = false;
  bool timed_out_ = false;
  KeyCache* keys_ = nullptr;
};

class ParserBase {
 public:
  virtual ~ParserBase() = default;
  virtual int32_t OnHeadersEnd() = 0;
  virtual int32_t OnBodyLine(const char* line, size_t length, bool last) = 0;
};

class SignaturesParser final : public ISignaturesParser, public ParserBase {
 public:
  // keys (may be null) is the session's, and outlives the parser.
  explicit SignaturesParser(const ZAQAllocator* allocator, KeyCache* keys = nullptr);
  ~SignaturesParser() override;

  int32_t Process(const char* data, uint64_t length) override;
  SignaturesIterator GetResults() override;
  ISignature* GetSignature(uint64_t index) override;
  uint64_t GetSignaturesCount() override { return signatures_.size(); }

  int32_t OnHeadersEnd() override;
  int32_t OnBodyLine(const char* line, size_t length, bool last) override;

  // The message streams in before the check's time limit is armed, so the hashing keeps a
  // limit of its own: at most limit_ms of the clock in all over the Process calls (0: none).
  // Past it nothing more is hashed and the signatures verify as
  // DKIM_SELECTOR_DNS_TEMP_FAILURE, as with a key that cannot be had now: the message is
  // judged without them.
  void SetTimeLimit(uint32_t limit_ms) { limit_ms_ = limit_ms; }
  bool TimedOut() const { return timed_out_; }
  // Milliseconds the hashing has taken so far.
  uint64_t TimeSpent() const { return spent_ms_; }
  // Back to the state of a new parser for the next message of the session; the key cache
  // stays. Large buffers a long message left are released.
  void Reset();

 private:
  // Counts bytes that went through the digests; false once the time limit has passed.
  bool WithinTime(uint64_t bytes);
  void TimeOut();
  // Around each entry that hashes, so that only its own time counts, never the host's
  // between chunks.
  void StartClock();
  void StopClock();
  int32_t Feed(const char* data, size_t length, bool last);
  // Takes the header lines from i that end in the chunk, up to the one that ends the block
  // or one that the steps of a line must see, and keeps a line that the chunk cuts; gives
  // where it stopped.
  size_t TakeHeaderLines(const char* data, size_t i, size_t length);
  // One line without its line end.
  int32_t HandleLine(const char* line, size_t length, bool last);
  void Finish();

  const ZAQAllocator* allocator_;
  // The header fields as they came, unfolded lines joined by CRLF, one after another; each
  // starts at its offset. Copied into headers_ only when one of them is a signature.
  Text fields_;
  Vector<size_t> field_starts_;
  Vector<Text> headers_;
  Text line_;
  bool header_phase_ = true;
  bool finished_ = false;
  Vector<SignatureInfo*> signatures_;
  KeyCache* keys_;
  Text relaxed_, nowsp_;  // the current body line's canonical forms
  uint32_t limit_ms_ = 0;
  uint64_t spent_ms_ = 0;     // in earlier Process calls and up to the last clock reading
  uint64_t reading_ms_ = 0;   // the last clock reading of this call
  uint64_t unclocked_ = 0;    // bytes hashed since that reading
  bool timed_out_ = false;
};

// Does nothing: the rules turned DKIM off.
class DisabledParser final : public ISignaturesParser {
 public:
  int32_t Process(const char*, uint64_t) override;
  SignaturesIterator GetResults() override;
  ISignature* GetSignature(uint64_t) override;
  uint64_t GetSignaturesCount() override;
};

// The message's parser: the working one when the rules' IsDkimEnabled says true. Registers
// the module "Dkim" and sets the global "DkimParser". 0, 3 or 16.
// keys (may be null): the session's parsed keys, for the working parser.
uint32_t CreateSignaturesParser(ISignaturesParser** out, lua_State* state, const ZAQAllocator* allocator,
                                KeyCache* keys = nullptr);
// As CreateSignaturesParser for the next message of a session that keeps its parser in
// *parser: a kept parser of the kind the rules ask for is reset rather than made again,
// one of the other kind is destroyed. On a failure *parser is a usable parser or null.
uint32_t ResetSignaturesParser(ISignaturesParser** parser, lua_State* state,
                               const ZAQAllocator* allocator, KeyCache* keys = nullptr);
void DestroySignaturesParser(ISignaturesParser* parser, const ZAQAllocator* allocator);
bool IsDkimEnabled(lua_State* state);

// Registers the module "Dkim" (constants and the four classes).
int tolua_Dkim_open(lua_State* state);

// Base64 (RFC 4648) ignoring every other character; leftover bits are dropped.
Vector<uint8_t> DecodeBase64(const ZAQAllocator* allocator, const char* text, size_t length);

// A tag list: known names to values; false when the list is invalid.
struct Tag {
  const char* name;
  Text value;
  bool present = false;
  size_t order = 0;  // position among the present known tags
};
bool ParseTagList(const char* text, size_t length, Tag* tags, size_t tag_count);

}  // namespace Dkim
