// The four check contexts that a message check context is made of. Each derives virtually
// from InterpreterAPIEx so that the message context holds one InterpreterAPI and one time
// limit. Here they keep their inputs and switches and answer as their check does when it is
// switched off; the checks themselves plug in behind the same operations.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/check_callbacks.h"
#include "zaq/check_config.h"
#include "zaq/envelope.h"
#include "zaq/interpreter_api.h"
#include "zaq/loader.h"
#include "engine/core/context/cflib_check_context.h"
#include "engine/core/context/imq_check_context.h"

class ContentInterpreter;
struct content_filter;
struct ZAQHostSeek;
struct ZAQCloudTransportCallbacks;
struct dns_checker;
class IMQBase;
namespace Hostseek {
class IResolver;
}

// Cloud hash lookups.
class KWYCheckContext : public virtual InterpreterAPIEx {
 public:
  static constexpr uint32_t kMaxChecksums = 32;

  // Throws ZAQErrorException 20 without callbacks, allocator or content interpreter.
  KWYCheckContext(LoaderContext* context, const ZAQCheckCallbacks* callbacks,
                  ContentInterpreter* interpreter, const char* first_map_path,
                  bool transport_type_2, bool use_cloud_verdict, bool use_cloud_notification,
                  uint32_t cloud_verdict_timeout_ms, void* kwy2_session, void* shingles_searcher);

  int32_t CallKWY() override;
  bool KWYSendNotify(uint32_t a, int32_t b) override;
  bool KWYMatch(uint32_t kind) override;
  uint32_t KWYSpamWeight() override;
  int32_t SetKwy1Enabled(bool on) override;
  int32_t SetKwy2Enabled(bool on) override;
  query_res_t KWY2GetQuery(uint32_t index) override;
  int32_t KWYMakeShinglesFromMIME(uint32_t limit = 0) override;
  ShinglesArr GetBuiltShingles() override;
  size_t KWYShortShinglesDistanceForResponse(size_t query_number, size_t hash_number) override;
  int32_t KWYIndexInDBForResponse(size_t query_number, size_t hash_number) override;
  uint32_t KWY2ProtocolVersion() override;
  int32_t MatchAtLeastShingles(int32_t count, uint32_t document_id, bool* found) override;

  // Hooks 0 and 1.
  virtual int32_t KWYPrepareChecksums2();
  virtual int32_t FillKwy2Attr(void* attributes);

  // Clears the per-message state and takes the switches of a new configuration.
  void ResetKwyState(const ZAQCheckConfig& config);

  uint64_t min_long_shingles_count() const { return m_min_long_shingles; }
  void set_min_long_shingles_count(uint64_t n) { m_min_long_shingles = n; }
  void set_spam_probability(void* record) { m_spam_probability = record; }
  bool kwy2_notify_over_transport() const { return m_kwy2_notify; }
  bool kwy2_verdict_over_transport() const { return m_kwy2_verdict; }
  uint32_t cloud_verdict_timeout_ms() const { return m_cloud_verdict_timeout_ms; }
  uint32_t state() const { return m_state; }

 protected:
  ~KWYCheckContext() override = default;

  LoaderContext* m_kwy_loader_context;
  const ZAQCheckCallbacks* m_callbacks;
  ContentInterpreter* m_kwy_interpreter;

 private:
  uint32_t m_state = 0;
  uint64_t m_min_long_shingles = 0;
  bool m_kwy2_notify;
  bool m_kwy2_verdict;
  uint32_t m_cloud_verdict_timeout_ms;
  void* m_kwy2_session;
  void* m_shingles_searcher;
  void* m_spam_probability = nullptr;
};

// DNS block lists, SURBL and SPF.
class DNSCheckContext : public virtual InterpreterAPIEx {
 public:
  struct Switches {
    bool use_DNS, use_SPF, use_SURBL, use_SURBL_default_list, use_DNSBL, use_DNSBL_default_list;
    uint32_t timeout_ms;  // 0 means 10000
  };
  static Switches SwitchesOf(const ZAQCheckConfig& config);

  DNSCheckContext(LoaderContext* context, const ZAQAllocator* allocator, ZAQHostSeek* resolver,
                  Hostseek::IResolver* async_resolver, dns_checker* source_checker,
                  const ZAQEnvelope* envelope, const Switches& switches);

  int32_t CallDNSChecker() override;
  bool DNSChecker_IsMailFromRoutable() override;
  bool DNSChecker_IPFromNotInDNS() override;
  int32_t DNSChecker_UserDNSBLResult() override;
  int32_t DNSChecker_DNSBLResult(int32_t zone_index) override;
  int32_t DNSChecker_UserSURBLResult() override;
  int32_t DNSChecker_SURBLResult(int32_t zone_index) override;
  int32_t DNSChecker_ZAQSURBLResult(int32_t zone_index) override;
  uint32_t ResolveSpf(const char* client_address, const char* mail_from, const char* helo_name,
                      uint32_t flags) override;
  int32_t GetDNSBLResultCount() override;
  const char* GetDNSBLResult(int32_t index) override;
  int32_t GetDNSErrorsCount() override;
  const char* GetDNSError(int32_t index) override;

  // Hooks 0 to 3.
  virtual int32_t SetIpFromResolvedName(const char* name);
  virtual int32_t FillDNSCheckerRuntimeInfo();
  virtual int32_t SetDNSCheckerRuntimeInfo(dns_checker* checker);
  virtual bool HasDNSWork();

  void DNSReconfigure(const ZAQCheckConfig& config);
  // The next CallDNSChecker repeats the DNS work.
  void MarkDNSNotRun();
  bool use_DNS() const { return m_switches.use_DNS && m_dns_source != nullptr; }
  const Switches& switches() const { return m_switches; }
  bool runtime_filled() const { return m_runtime_filled; }

 protected:
  ~DNSCheckContext() override = default;

  const ZAQEnvelope* m_dns_envelope;

 private:
  LoaderContext* m_dns_loader_context;
  const ZAQAllocator* m_dns_allocator;
  ZAQHostSeek* m_resolver;
  Hostseek::IResolver* m_async_resolver;
  dns_checker* m_dns_source;
  Switches m_switches;
  bool m_default_done = false;
  bool m_user_done = false;
  bool m_runtime_filled = false;
};
