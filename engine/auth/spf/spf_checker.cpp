#include "engine/auth/spf/spf_checker.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/types.h>

// libspf2's headers are C without their own extern "C".
extern "C" {
#include <spf2/spf.h>
#include <spf2/spf_dns.h>
#include <spf2/spf_dns_cache.h>
#include <spf2/spf_dns_rr.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "engine/auth/spf/record_syntax.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "zaq/errors.h"

ZAQ_SOURCE_VERSION("engine/auth/spf/spf_checker.cpp", 1);

namespace Spf {
namespace {

constexpr char kLayerName[] = "resolv";
constexpr int kCacheBits = 4;
constexpr int kPtrNameLimit = 10;

// libspf2's log handlers go to the engine log. Its error handler must not return; reaching it
// means a libspf2 assertion failed, which every argument check here is there to prevent.
__attribute__((noreturn)) void ErrorHandler(const char* file, int line, const char* text) {
  ZAQLog(ZAQ_LOG_CRITICAL, u"libspf2 %hs:%d: %hs", file != nullptr ? file : "", line, text != nullptr ? text : "");
  std::abort();
}
void WarningHandler(const char* file, int line, const char* text) {
  ZAQLogWarning(u"libspf2 %hs:%d: %hs", file != nullptr ? file : "", line, text != nullptr ? text : "");
}
void InfoHandler(const char* file, int line, const char* text) {
  ZAQLogInfo(u"libspf2 %hs:%d: %hs", file != nullptr ? file : "", line, text != nullptr ? text : "");
}
void DebugHandler(const char* file, int line, const char* text) {
  ZAQLogDebug(u"libspf2 %hs:%d: %hs", file != nullptr ? file : "", line, text != nullptr ? text : "");
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    SPF_error_handler = ErrorHandler;
    SPF_warning_handler = WarningHandler;
    SPF_info_handler = InfoHandler;
    SPF_debug_handler = DebugHandler;
  });
}

const char* Describe(int code) {
  const char* text = SPF_strerror(static_cast<SPF_errcode_t>(code));
  return text != nullptr ? text : "Unknown SPF error code";
}

const char* TypeName(ns_type type) {
  switch (type) {
    case ns_t_a:
      return "A";
    case ns_t_aaaa:
      return "AAAA";
    case ns_t_ptr:
      return "PTR";
    case ns_t_mx:
      return "MX";
    case ns_t_txt:
      return "TXT";
    default:
      return nullptr;
  }
}

// The handler of one lookup: the first answer becomes the record set.
class DnsResponse final : public Hostseek::IResolverHandler {
 public:
  DnsResponse(SPF_dns_server_t* server, const char* domain, ns_type type)
      : server_(server), domain_(domain), type_(type) {}
  DnsResponse(const DnsResponse&) = delete;
  DnsResponse& operator=(const DnsResponse&) = delete;
  ~DnsResponse() override {
    if (set_ != nullptr) SPF_dns_rr_free(set_);
  }

  uint32_t OnResponse(Hostseek::IAnswerExtractor* answer) override {
    if (set_ != nullptr || answer == nullptr) return Hostseek::kContinue;
    switch (answer->GetStatus()) {
      case Hostseek::kDnsTimeoutExpired:
        set_ = Make(kDnsTryAgain);
        break;
      case Hostseek::kDnsOk:
      case Hostseek::kDnsHostNotFound:
        set_ = Make(kDnsSuccess);
        if (set_ == nullptr) break;
        FillRecordset(answer);
        // No such name outranks the no-data code of an empty set.
        if (answer->GetStatus() == Hostseek::kDnsHostNotFound) set_->herrno = static_cast<SPF_dns_stat_t>(kDnsHostNotFound);
        break;
      default:
        set_ = Make(kDnsNoData);
        break;
    }
    return Hostseek::kContinue;
  }

  // The set made, or an empty one with the given code; the caller owns it.
  SPF_dns_rr_t* Take(int code_when_none) {
    SPF_dns_rr_t* set = set_ != nullptr ? set_ : Make(code_when_none);
    set_ = nullptr;
    return set;
  }

  SPF_dns_rr_t* Make(int code) {
    SPF_dns_rr_t* set = SPF_dns_rr_new_init(server_, domain_, type_, 0, static_cast<SPF_dns_stat_t>(code));
    if (set == nullptr) ZAQLogError(u"%hs: SPF_dns_rr_new_init failed.", "DnsResponse::OnResponse");
    return set;
  }

 private:
  void FillRecordset(Hostseek::IAnswerExtractor* answer) {
    set_->num_rr = 0;
    const size_t count = answer->GetRecordsCount();
    for (size_t i = 0; i < count; ++i) {
      const Hostseek::IResourceRecord* record = answer->GetRecord(i);
      const char* text = record != nullptr ? record->GetData() : nullptr;
      if (text == nullptr) continue;
      const int index = set_->num_rr;
      if (type_ == ns_t_a) {
        if (SPF_dns_rr_buf_realloc(set_, index, 16) != SPF_E_SUCCESS) {
          ZAQLogError(u"%hs: SPF_dns_rr_buf_realloc failed.", "DnsResponse::FillRecordset");
          continue;
        }
        int b[4];
        char tail = 0;
        if (std::sscanf(text, "%i.%i.%i.%i%c", &b[0], &b[1], &b[2], &b[3], &tail) != 4 ||
            b[0] < 0 || b[0] > 255 || b[1] < 0 || b[1] > 255 || b[2] < 0 || b[2] > 255 || b[3] < 0 || b[3] > 255) {
          ZAQLogError(u"%hs: sscanf failed. domain %hs", "DnsResponse::FillRecordset", domain_);
          continue;
        }
        const uint8_t bytes[4] = {static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]),
                                  static_cast<uint8_t>(b[2]), static_cast<uint8_t>(b[3])};
        std::memcpy(&set_->rr[index]->a, bytes, 4);
      } else if (type_ == ns_t_aaaa) {
        if (SPF_dns_rr_buf_realloc(set_, index, sizeof(in6_addr)) != SPF_E_SUCCESS) {
          ZAQLogError(u"%hs: SPF_dns_rr_buf_realloc failed.", "DnsResponse::FillRecordset");
          continue;
        }
        if (::inet_pton(AF_INET6, text, &set_->rr[index]->aaaa) != 1) {
          ZAQLogError(u"%hs: inet_pton failed. domain %hs", "DnsResponse::FillRecordset", domain_);
          continue;
        }
      } else {
        const size_t size = std::strlen(text) + 1;
        if (SPF_dns_rr_buf_realloc(set_, index, size) != SPF_E_SUCCESS) {
          ZAQLogError(u"%hs: SPF_dns_rr_buf_realloc failed.", "DnsResponse::FillRecordset");
          continue;
        }
        std::memcpy(set_->rr[index]->txt, text, size);
      }
      set_->num_rr = index + 1;
    }
    if (set_->num_rr == 0) set_->herrno = static_cast<SPF_dns_stat_t>(kDnsNoData);
  }

  SPF_dns_server_t* server_;
  const char* domain_;
  ns_type type_;
  SPF_dns_rr_t* set_ = nullptr;
};

uint64_t NowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

SPF_dns_rr_t* EmptySet(SPF_dns_server_t* server, const char* domain, ns_type type, int code) {
  SPF_dns_rr_t* set = SPF_dns_rr_new_init(server, domain, type, 0, static_cast<SPF_dns_stat_t>(code));
  if (set == nullptr) ZAQLogError(u"%hs: SPF_dns_rr_new_init failed.", "SPF_dns_resolv_lookup");
  return set;
}

SPF_dns_rr_t* Ask(SPF_dns_server_t* server, CheckContext* context, const char* domain, ns_type type) {
  const char* type_name = TypeName(type);
  // The lookup's own request: requests the rules queued on the same resolver stay theirs.
  if (uint32_t code = context->resolver->AddRequestFor(context, domain, type_name); code != 0) {
    ZAQLogError(u"SPF_dns_resolv_lookup AddRequest returned error code: %d.", static_cast<int>(code));
    return EmptySet(server, domain, type, kDnsNoData);
  }
  DnsResponse response(server, domain, type);
  if (uint32_t code = context->resolver->ResolveFor(context, context->budget_ms, &response); code != 0) {
    ZAQLogError(u"SPF_dns_resolv_lookup Resolve returned error code: %d.", static_cast<int>(code));
    return EmptySet(server, domain, type, kDnsNoData);
  }
  return response.Take(kDnsNoData);
}

// libspf2 compiles some records that the grammar refuses into a verdict; such a record, once
// fetched for the check, makes the check a permanent error. A valid record goes to libspf2 in
// the form it can compile with the same meaning.
void ScreenRecords(CheckContext* context, const char* domain, SPF_dns_rr_t* set) {
  if (set == nullptr || set->herrno != static_cast<SPF_dns_stat_t>(kDnsSuccess)) return;
  for (int i = 0; i < set->num_rr; ++i) {
    const char* text = set->rr[i] != nullptr ? set->rr[i]->txt : nullptr;
    if (text == nullptr || !IsSpfRecord(text)) continue;
    if (!IsValidSpfRecord(text)) {
      ZAQLogInfo(u"%hs: the SPF record of %hs is malformed: %hs", "SPF_dns_resolv_lookup", domain, text);
      context->bad_record = true;
      continue;
    }
    const std::string form = LibspfForm(text, context->ip6_client);
    if (form == text) continue;
    if (SPF_dns_rr_buf_realloc(set, i, form.size() + 1) != SPF_E_SUCCESS) {
      ZAQLogError(u"%hs: SPF_dns_rr_buf_realloc failed.", "SPF_dns_resolv_lookup");
      context->bad_record = true;  // the record libspf2 would read means something else
      continue;
    }
    std::memcpy(set->rr[i]->txt, form.c_str(), form.size() + 1);
  }
}

SPF_dns_rr_t* ResolvLookup(SPF_dns_server_t* server, const char* domain, ns_type type, int /*should_cache*/) {
  // libspf2 asserts on a null record set, so every path answers one (null only without memory).
  if (server == nullptr) return nullptr;
  const char* asked = domain != nullptr ? domain : "";
  auto* context = static_cast<CheckContext*>(server->hook);
  if (TypeName(type) == nullptr) {
    ZAQLogInfo(u"SPF_dns_resolv_lookup get illegal request type: %d.", static_cast<int>(type));
    return EmptySet(server, asked, type, kDnsNoData);
  }
  if (context == nullptr || context->resolver == nullptr || domain == nullptr || *domain == '\0') {
    return EmptySet(server, asked, type, kDnsNoData);
  }
  if (context->budget_ms == 0) {
    ZAQLogWarning(u"SPF_dns_resolv_lookup timeout expired to lookup dns query.");
    return EmptySet(server, asked, type, kDnsTryAgain);
  }
  const uint64_t start = NowMicros();
  SPF_dns_rr_t* set = Ask(server, context, domain, type);
  const uint64_t spent_ms = (NowMicros() - start) / 1000;
  context->budget_ms = spent_ms >= context->budget_ms ? 0 : context->budget_ms - static_cast<uint32_t>(spent_ms);
  if (type == ns_t_txt) ScreenRecords(context, domain, set);
  // Only the first names of a PTR answer are looked at; libspf2 would fail the check instead.
  if (type == ns_t_ptr && set != nullptr && set->num_rr > kPtrNameLimit) set->num_rr = kPtrNameLimit;
  return set;
}

void ResolvDestroy(SPF_dns_server_t* server) { std::free(server); }

// Scoped owners of libspf2's objects.
class CachingServer {
 public:
  explicit CachingServer(CheckContext* context) {
    SPF_dns_server_t* resolv = SPF_dns_resolv_new(context);
    layers_ = resolv != nullptr ? SPF_dns_cache_new(resolv, "cache", 0, kCacheBits) : nullptr;
    if (layers_ == nullptr) {
      if (resolv != nullptr) ResolvDestroy(resolv);
    } else {
      server_ = SPF_server_new_dns(layers_, 0);
    }
    if (server_ == nullptr) {
      if (layers_ != nullptr) SPF_dns_free(layers_);
      ZAQLogError(u"%hs SPF_server_new returned null", "Spf::CachingServer::CachingServer");
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
  }
  CachingServer(const CachingServer&) = delete;
  CachingServer& operator=(const CachingServer&) = delete;
  // A server made over given layers leaves them to their maker.
  ~CachingServer() {
    SPF_server_free(server_);
    SPF_dns_free(layers_);
  }
  SPF_server_t* get() const { return server_; }

 private:
  SPF_dns_server_t* layers_ = nullptr;
  SPF_server_t* server_ = nullptr;
};

bool ParsesAs(int family, const char* text, void* out) { return ::inet_pton(family, text, out) == 1; }

class SpfRequest {
 public:
  explicit SpfRequest(SPF_server_t* server) : request_(SPF_request_new(server)) {
    if (request_ == nullptr) {
      ZAQLogError(u"%hs SPF_request_new returned null", "Spf::SpfRequest::SpfRequest");
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
  }
  SpfRequest(const SpfRequest&) = delete;
  SpfRequest& operator=(const SpfRequest&) = delete;
  ~SpfRequest() { SPF_request_free(request_); }
  SPF_request_t* get() const { return request_; }

  void SetDomains(const char* mail_from, const char* helo) {
    const bool has_from = mail_from != nullptr && *mail_from != '\0';
    const bool has_helo = helo != nullptr && *helo != '\0';
    if (!has_from && !has_helo) {
      ZAQLogError(u"%hs either mailFrom or helo should be set", "Spf::SpfRequest::SetDomains");
      throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
    }
    if (has_from) {
      if (int code = SPF_request_set_env_from(request_, mail_from); code != 0) {
        ZAQLogError(u"%hs SPF_request_set_env_from returned code : %d description : %hs", "Spf::SpfRequest::SetFrom",
                    code, Describe(code));
        throw ZAQErrorException(ZAQ_ERROR_INTERNAL);
      }
    }
    if (has_helo) {
      if (int code = SPF_request_set_helo_dom(request_, helo); code != 0) {
        ZAQLogError(u"%hs SPF_request_set_helo_dom returned code : %d description : %hs", "Spf::SpfRequest::SetHelo",
                    code, Describe(code));
        throw ZAQErrorException(ZAQ_ERROR_INTERNAL);
      }
    }
  }

  // True for an IPv6 client. An IPv4-mapped IPv6 address is the IPv4 client it stands for.
  bool SetIp(const char* ip) {
    if (ip == nullptr) {
      ZAQLogError(u"%hs ip should be set", "Spf::SpfRequest::SetIp");
      throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
    }
    in_addr v4{};
    in6_addr v6{};
    SPF_errcode_t code = SPF_E_INVALID_IP6;
    bool ip6 = false;
    if (ParsesAs(AF_INET, ip, &v4)) {
      code = SPF_request_set_ipv4(request_, v4);
    } else if (ParsesAs(AF_INET6, ip, &v6)) {
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
        code = SPF_request_set_ipv4(request_, v4);
      } else {
        ip6 = true;
        code = SPF_request_set_ipv6(request_, v6);
      }
    }
    if (code != SPF_E_SUCCESS) {
      ZAQLogError(u"%hs Ip set returned code : %d description : %hs", "Spf::SpfRequest::SetIp",
                  static_cast<int>(code), Describe(code));
      throw ZAQErrorException(ZAQ_ERROR_INTERNAL);
    }
    return ip6;
  }

 private:
  SPF_request_t* request_;
};

class SpfResponse {
 public:
  SpfResponse() = default;
  SpfResponse(const SpfResponse&) = delete;
  SpfResponse& operator=(const SpfResponse&) = delete;
  ~SpfResponse() {
    if (response_ != nullptr) SPF_response_free(response_);
  }
  SPF_response_t** out() { return &response_; }
  // libspf2's verdict; where it has none (invalid), the verdict its error code stands for.
  uint32_t GetResult(SPF_errcode_t query_code) const {
    if (response_ == nullptr) {
      ZAQLogError(u"%hs m_Response is null", "Spf::SpfResponse::GetResult");
      throw ZAQErrorException(ZAQ_ERROR_INTERNAL);
    }
    const auto result = static_cast<uint32_t>(SPF_response_result(response_));
    if (result != kResultInvalid) return result;
    return ResultOfError(query_code != SPF_E_SUCCESS ? query_code : SPF_response_errcode(response_));
  }

 private:
  SPF_response_t* response_ = nullptr;
};

class SpfCallWrapper final : public SpfChecker {
 public:
  explicit SpfCallWrapper(Hostseek::IResolver* resolver) : resolver_(resolver) {}

  uint32_t Check(const char* ip, const char* mail_from, const char* helo, uint32_t budget_ms) override {
    // Other exceptions pass on to the caller's guard.
    static constexpr ZAQGuardLines kLines{.error_exception = u"%hs: failed to CallSPF catched error (%d)",
                                          .no_memory = u"%hs out of memory",
                                          .error_code_only = true};
    return ZAQGuard(
        "Spf::SpfCallWrapper::CallSPF", kLines, [&] { return DoCallSPF(ip, mail_from, helo, budget_ms); },
        [](ZAQCaught, int32_t) -> uint32_t { return kResultInvalid; });
  }

 private:
  uint32_t DoCallSPF(const char* ip, const char* mail_from, const char* helo, uint32_t budget_ms) {
    CheckContext context{resolver_, budget_ms};
    CachingServer server(&context);
    SpfRequest request(server.get());
    request.SetDomains(mail_from, helo);
    context.ip6_client = request.SetIp(ip);
    SpfResponse response;
    const SPF_errcode_t code = SPF_request_query_mailfrom(request.get(), response.out());
    if (code != SPF_E_SUCCESS && code != SPF_E_NOT_SPF) {
      ZAQLogError(u"%hs SPF_request_query_mailfrom returned code : %d description : %hs",
                  "Spf::SpfCallWrapper::DoCallSPF", static_cast<int>(code), Describe(code));
    }
    if (context.bad_record) return kResultPermerror;
    return response.GetResult(code);
  }

  Hostseek::IResolver* resolver_;
};

}  // namespace

uint32_t ResultOfError(int code) {
  switch (code) {
    case SPF_E_SUCCESS:
    case SPF_E_NO_MEMORY:
    case SPF_E_INTERNAL_ERROR:
    case SPF_E_NOT_CONFIG:
      return kResultInvalid;  // no verdict: the check itself failed
    case SPF_E_DNS_ERROR:
      return kResultTemperror;
    default:
      return kResultPermerror;  // the record or a macro of it is at fault
  }
}

SPF_dns_server_struct* SPF_dns_resolv_new(CheckContext* context) {
  // libspf2 frees its layers with free().
  auto* layer = static_cast<SPF_dns_server_t*>(std::calloc(1, sizeof(SPF_dns_server_t)));
  if (layer == nullptr) return nullptr;
  layer->destroy = ResolvDestroy;
  layer->lookup = ResolvLookup;
  layer->get_spf = nullptr;
  layer->get_exp = nullptr;
  layer->add_cache = nullptr;
  layer->layer_below = nullptr;
  layer->name = kLayerName;
  layer->debug = 0;
  layer->hook = context;
  return layer;
}

uint32_t CreateSpfChecker(SpfChecker** out, Hostseek::IResolver* resolver, const ZAQAllocator* allocator) {
  if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  if (resolver == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  static constexpr ZAQGuardLines kLines{.no_memory = u"%hs out of memory",
                                        .other = u"%hs unknown internal error occured"};
  return ZAQGuard("Spf::CreateSpfChecker", kLines, [&]() -> uint32_t {
    InstallHandlers();
    *out = new (ZAQResolveAllocator(allocator)) SpfCallWrapper(resolver);
    return 0;
  }, [](ZAQCaught kind, int32_t code) -> uint32_t {
    return kind == ZAQCaught::kNoMemory ? static_cast<uint32_t>(code) : ZAQ_ERROR_INTERNAL;
  });
}

}  // namespace Spf
