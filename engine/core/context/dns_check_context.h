// The DNS part of a message check context: the default checker (a copy of the zones the rules
// registered for the session), the user checker (the host's user DNSBL and SURBL lists), one
// batch of requests through the session's resolver record, the weights, result and error
// lines the rules read, and the SPF checker over the asynchronous resolver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/context/check_services.h"
#include "engine/checks/dns/dns_checker.h"
#include "foundation/core/memory.h"
#include "zaq/allocator.h"
#include "zaq/check_config.h"
#include "zaq/envelope.h"
#include "zaq/hostseek.h"
#include "zaq/interpreter_api.h"
#include "zaq/loader.h"

struct ZAQDNSBLListImpl_;
namespace Spf {
class SpfChecker;
}

class DNSCheckContext : public virtual InterpreterAPIEx, protected virtual CheckServices {
 public:
  struct Switches {
    bool use_DNS, use_SPF, use_SURBL, use_SURBL_default_list, use_DNSBL, use_DNSBL_default_list;
    uint32_t timeout_ms;  // 0 means 10000
  };
  static Switches SwitchesOf(const ZAQCheckConfig& config);

  DNSCheckContext(LoaderContext* context, const ZAQAllocator* allocator, ZAQHostSeek* resolver,
                  Hostseek::IResolver* async_resolver, dns_checker* source_checker,
                  const ZAQEnvelope* envelope, const Switches& switches);
  DNSCheckContext(const DNSCheckContext&) = delete;
  DNSCheckContext& operator=(const DNSCheckContext&) = delete;

  int32_t CallDNSChecker() override;
  bool DNSChecker_IsMailFromRoutable() override;
  bool DNSChecker_IPFromNotInDNS() override;
  int32_t DNSChecker_UserDNSBLResult() override;
  int32_t DNSChecker_DNSBLResult(int32_t zone_index) override;
  int32_t DNSChecker_UserSURBLResult() override;
  int32_t DNSChecker_SURBLResult(int32_t zone_index) override;
  int32_t DNSChecker_ZAQSURBLResult(int32_t zone_index) override;
  uint32_t ResolveSpf(const char* client_address, const char* mail_from, const char* helo_name,
                      uint32_t budget_ms) override;
  int32_t GetDNSBLResultCount() override;
  const char* GetDNSBLResult(int32_t index) override;
  int32_t GetDNSErrorsCount() override;
  const char* GetDNSError(int32_t index) override;

  // Hooks 0 to 3; the message check context overrides them.
  virtual int32_t SetIpFromResolvedName(const char* name);
  virtual int32_t FillDNSCheckerRuntimeInfo();
  virtual int32_t SetDNSCheckerRuntimeInfo(dns_checker* checker);
  virtual bool HasDNSWork();

  void DNSReconfigure(const ZAQCheckConfig& config);
  // The next CallDNSChecker repeats the DNS work.
  void MarkDNSNotRun();
  bool use_DNS() const { return m_switches.use_DNS; }
  const Switches& switches() const { return m_switches; }
  bool runtime_filled() const { return m_runtime_filled; }

  // Copy a user list's zones into the checker as one user group; 0, 1 without list or
  // checker, or the list's or checker's error.
  uint32_t AddZAQDNSBLList(const ZAQDNSBLListImpl_* list, dns_checker* checker, int32_t* out_index);
  uint32_t AddZAQSURBLList(const ZAQDNSBLListImpl_* list, dns_checker* checker, int32_t* out_index);
  int32_t CallDNSCheckerFini(dns_checker* checker, const dns_request_set* set);
  uint32_t ZAQHostSeekRunWrapper(dns_checker* checker, ZAQHostSeek* resolver, uint64_t timeout_ms,
                                 ZAQDnsRequest* requests, uint32_t count);

  const dns_checker* default_checker() const { return m_default; }
  const dns_checker* user_checker() const { return m_user; }
  const Spf::SpfChecker* spf_checker() const { return m_spf; }

 protected:
  ~DNSCheckContext() override;

  // Replaces the user checker (null: none) and forgets its indexes and answers.
  void ReplaceUserChecker(dns_checker* checker);
  int32_t* user_dnsbl_index() { return &m_user_dnsbl_index; }
  int32_t* user_surbl_index() { return &m_user_surbl_index; }
  const ZAQAllocator* dns_allocator() const { return m_allocator; }
  // Zeroed at the first use: 21 KB that a message without DNS work never touches.
  DNSCheckerRuntimeInfo& runtime_info() {
    if (!m_runtime_zeroed) {
      m_runtime = DNSCheckerRuntimeInfo{};
      m_runtime_zeroed = true;
    }
    return m_runtime;
  }
  void set_runtime_filled() { m_runtime_filled = true; }

  const ZAQEnvelope* m_dns_envelope;

 private:
  using Line = std::basic_string<char, std::char_traits<char>, StdAllocator<char>>;
  using Lines = std::vector<Line, StdAllocator<Line>>;

  void UpdateSpfChecker();
  void DestroySpfChecker();
  bool CloneSource(const char16_t* failure);
  int32_t Prepare(dns_checker* checker, uint32_t mask, dns_request_set* set);
  uint32_t AddUserList(const ZAQDNSBLListImpl_* list, dns_checker* checker, int32_t* out_index, bool surbl);
  void LogRequests(const ZAQDnsRequest* requests, uint32_t count) const;
  void BuildLines(const ZAQDnsRequest* requests, const dns_request_origin* origins, uint32_t count,
                  uint32_t default_count);
  int32_t Weight(const dns_checker* checker, uint32_t list, int32_t index, const char16_t* message) const;
  const char* LineAt(const Lines& lines, int32_t index) const;

  ZAQHostSeek* m_resolver;
  Hostseek::IResolver* m_async_resolver;
  dns_checker* m_dns_source;
  Switches m_switches;
  dns_checker* m_default = nullptr;
  dns_checker* m_user = nullptr;
  int32_t m_user_dnsbl_index = -1;
  int32_t m_user_surbl_index = -1;
  DNSCheckerRuntimeInfo m_runtime;
  bool m_runtime_zeroed = false;
  bool m_default_done = false;
  bool m_user_done = false;
  bool m_runtime_filled = false;
  Lines m_result_lines;
  Lines m_error_lines;
  Spf::SpfChecker* m_spf = nullptr;
};
