#include "plugins/hostseek/async_resolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/timeofday.h"
#include "zaq/errors.h"

namespace Hostseek {

namespace {

#define ANON "`anonymous-namespace'::"
constexpr char kAddRequest[] = ANON "HostSeek::AddRequest";
constexpr char kResolve[] = ANON "HostSeek::Resolve";
constexpr char kRunResolver[] = ANON "HostSeek::RunResolver";
constexpr char kHandleWait[] = ANON "HostSeek::HandleSocketWaitResult";
constexpr char kCallback[] = ANON "HostSeek::ares_response_callback";
constexpr char kGetRecord[] = ANON "AnswerExtractor::GetRecord";
constexpr char kParseBase[] = ANON "AnswerExtractor::ParseDnsResponse";
constexpr char kAddRecord[] = ANON "AnswerExtractor::AddResourceRecord";
constexpr char kParseA[] = ANON "AnswerExtractorA::ParseDnsResponse";
constexpr char kCreate[] = "Hostseek::CreateHostSeek";
#undef ANON

constexpr int kTypeA = 1;
constexpr int kTypePtr = 12;
constexpr int kTypeMx = 15;
constexpr int kTypeTxt = 16;
constexpr int kTypeAaaa = 28;
constexpr int kClassIn = 1;
constexpr int kPerTryLimitMs = 2000;
constexpr int kNoResult = ARES_ECONNREFUSED;  // 11, reported as an error
constexpr uint16_t kEdnsPayloadField = 1;

// c-ares is started once for the process and cleaned up when the library is unloaded.
struct AresLibrary {
  std::once_flag once;
  int status = -1;
  ~AresLibrary() {
    if (status == ARES_SUCCESS) ares_library_cleanup();
  }
};
AresLibrary g_ares;

const char* TypeText(int type) {
  switch (type) {
    case kTypeA:
      return "A";
    case kTypePtr:
      return "PTR";
    case kTypeMx:
      return "MX";
    case kTypeTxt:
      return "TXT";
    case kTypeAaaa:
      return "AAAA";
    default:
      return "UNKNOWN";
  }
}

int TypeOfText(const char* text) {
  static const struct {
    const char* text;
    int type;
  } kTypes[] = {{"A", kTypeA},   {"PTR", kTypePtr},   {"MX", kTypeMx},
                {"TXT", kTypeTxt}, {"AAAA", kTypeAaaa}};
  for (const auto& t : kTypes) {
    if (strcasecmp(text, t.text) == 0) return t.type;
  }
  return 0;
}

template <typename T>
using Alloc = StdAllocator<T>;

struct AresBufferFree {
  void operator()(unsigned char* buffer) const { ares_free_string(buffer); }
};

struct AresQuery {
  AresQuery(const ZAQAllocator* allocator, int dns_type, const char* name)
      : type(dns_type), domain(name, Alloc<char>(allocator)) {}
  int type;
  int length = 0;
  int status = ARES_SUCCESS;
  uint16_t id = 0;
  EngineString domain;
  std::unique_ptr<unsigned char, AresBufferFree> query;
};

class ResourceRecordBase final : public IResourceRecord {
 public:
  ResourceRecordBase(const ZAQAllocator* allocator, const char* type, const char* data,
                     size_t length)
      : type_(type), data_(data, length, Alloc<char>(allocator)) {}
  const char* GetType() const override { return type_; }
  const char* GetData() const override { return data_.c_str(); }

 private:
  const char* type_;
  EngineString data_;
};

template <typename T, typename... Args>
std::shared_ptr<T> MakeShared(const ZAQAllocator* allocator, Args&&... args) {
  return std::allocate_shared<T>(Alloc<T>(allocator), std::forward<Args>(args)...);
}

class AnswerExtractor : public IAnswerExtractor {
 public:
  AnswerExtractor(const ZAQAllocator* allocator, std::shared_ptr<AresQuery> query)
      : allocator_(allocator), query_(std::move(query)), records_(Alloc<Record>(allocator)) {}

  const char* GetDomain() const override { return query_->domain.c_str(); }
  const char* GetRequestType() const override { return TypeText(query_->type); }
  uint32_t GetStatus() const override { return MapAresStatus(query_->status); }
  size_t GetRecordsCount() const override { return records_.size(); }
  const IResourceRecord* GetRecord(size_t index) const override {
    if (index >= records_.size()) {
      ZAQLogError(u"%hs out of index", kGetRecord);
      return nullptr;
    }
    return records_[index].get();
  }
  void ParseDnsResponse(const unsigned char*, int) override {
    ZAQLogError(u"%hs NOT IMPLEMENTED", kParseBase);
  }

  AresQuery& query() { return *query_; }

 protected:
  void AddResourceRecord(const char* data, size_t length) {
    records_.push_back(MakeShared<ResourceRecordBase>(allocator_, allocator_, GetRequestType(),
                                                      data, length));
    if (ZAQLogEnabled(ZAQ_LOG_DEBUG)) {
      ZAQLogDebug(u"%hs %hs : (%hs)", kAddRecord, GetRequestType(), records_.back()->GetData());
    }
  }
  void SetStatus(int status) { query_->status = status; }
  // False, with the status set, when c-ares refused the answer or gave no result.
  bool Parsed(int status, const void* result) {
    if (status != ARES_SUCCESS) {
      SetStatus(status);
      return false;
    }
    if (result == nullptr) {
      SetStatus(kNoResult);
      return false;
    }
    return true;
  }

  const ZAQAllocator* allocator_;

 private:
  using Record = std::shared_ptr<ResourceRecordBase>;
  std::shared_ptr<AresQuery> query_;
  std::vector<Record, Alloc<Record>> records_;
};

struct HostentFree {
  void operator()(hostent* host) const { ares_free_hostent(host); }
};

// The address records of an A or an AAAA question.
class AnswerExtractorA final : public AnswerExtractor {
 public:
  using AnswerExtractor::AnswerExtractor;
  void ParseDnsResponse(const unsigned char* answer, int length) override {
    hostent* raw = nullptr;
    const int status = query().type == kTypeAaaa
                           ? ares_parse_aaaa_reply(answer, length, &raw, nullptr, nullptr)
                           : ares_parse_a_reply(answer, length, &raw, nullptr, nullptr);
    std::unique_ptr<hostent, HostentFree> host(raw);
    if (!Parsed(status, host.get())) return;
    for (char** address = host->h_addr_list; address != nullptr && *address != nullptr; ++address) {
      char text[66];
      bool ok = false;
      if (host->h_addrtype == AF_INET) {
        const auto* b = reinterpret_cast<const unsigned char*>(*address);
        std::snprintf(text, sizeof(text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        ok = true;
      } else if (host->h_addrtype == AF_INET6) {
        ok = ::inet_ntop(AF_INET6, *address, text, sizeof(text)) != nullptr;
      }
      if (!ok) {
        ZAQLogWarning(u"%hs zaq_inet_ntop failed for resource from domain : (%hs)", kParseA,
                      GetDomain());
        return;
      }
      AddResourceRecord(text, std::strlen(text));
    }
  }
};

class AnswerExtractorMx final : public AnswerExtractor {
 public:
  using AnswerExtractor::AnswerExtractor;
  void ParseDnsResponse(const unsigned char* answer, int length) override {
    ares_mx_reply* replies = nullptr;
    const int status = ares_parse_mx_reply(answer, length, &replies);
    std::unique_ptr<ares_mx_reply, void (*)(void*)> hold(replies, ares_free_data);
    if (!Parsed(status, replies)) return;
    for (ares_mx_reply* r = replies; r != nullptr; r = r->next) {
      if (r->host != nullptr) AddResourceRecord(r->host, std::strlen(r->host));
    }
  }
};

class AnswerExtractorTxt final : public AnswerExtractor {
 public:
  using AnswerExtractor::AnswerExtractor;
  void ParseDnsResponse(const unsigned char* answer, int length) override {
    ares_txt_ext* replies = nullptr;
    const int status = ares_parse_txt_reply_ext(answer, length, &replies);
    std::unique_ptr<ares_txt_ext, void (*)(void*)> hold(replies, ares_free_data);
    if (!Parsed(status, replies)) return;
    // The character-strings of one record are joined; a record ends where the next starts.
    EngineString joined{Alloc<char>(allocator_)};
    bool open = false;
    for (ares_txt_ext* r = replies; r != nullptr; r = r->next) {
      if (r->record_start != 0 && open) {
        AddResourceRecord(joined.data(), joined.size());
        joined.clear();
      }
      open = true;
      if (r->txt != nullptr) joined.append(reinterpret_cast<const char*>(r->txt), r->length);
    }
    if (open) AddResourceRecord(joined.data(), joined.size());
  }
};

class AnswerExtractorPtr final : public AnswerExtractor {
 public:
  using AnswerExtractor::AnswerExtractor;
  void ParseDnsResponse(const unsigned char* answer, int length) override {
    hostent* raw = nullptr;
    const int status = ares_parse_ptr_reply(answer, length, nullptr, 0, AF_INET, &raw);
    std::unique_ptr<hostent, HostentFree> host(raw);
    if (!Parsed(status, host ? host->h_name : nullptr)) return;
    // c-ares lists every pointer name of the answer among the aliases and keeps only the last
    // as the official name: each of them is a record.
    bool official_listed = false;
    for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
      official_listed = official_listed || std::strcmp(*alias, host->h_name) == 0;
      AddResourceRecord(*alias, std::strlen(*alias));
    }
    if (!official_listed) AddResourceRecord(host->h_name, std::strlen(host->h_name));
  }
};

std::shared_ptr<AnswerExtractor> MakeExtractor(const ZAQAllocator* allocator,
                                               std::shared_ptr<AresQuery> query) {
  switch (query->type) {
    case kTypeA:
    case kTypeAaaa:
      return MakeShared<AnswerExtractorA>(allocator, allocator, std::move(query));
    case kTypeMx:
      return MakeShared<AnswerExtractorMx>(allocator, allocator, std::move(query));
    case kTypeTxt:
      return MakeShared<AnswerExtractorTxt>(allocator, allocator, std::move(query));
    case kTypePtr:
      return MakeShared<AnswerExtractorPtr>(allocator, allocator, std::move(query));
    default:
      return MakeShared<AnswerExtractor>(allocator, allocator, std::move(query));
  }
}

void ResponseCallback(void* argument, int status, int timeouts, unsigned char* answer,
                      int length) {
  if (status == ARES_EDESTRUCTION) return;
  try {
    auto* extractor = static_cast<AnswerExtractor*>(argument);
    extractor->query().status = status;
    if (status == ARES_ETIMEOUT) {
      ZAQLogWarning(u"%hs request timedout : (%hs), retransmissions: %d", kCallback,
                    extractor->GetDomain(), timeouts);
    } else if (status == ARES_SUCCESS) {
      extractor->ParseDnsResponse(answer, length);
    }
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs failed, error: %hs", kCallback, e.name());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs failed, error: %hs", kCallback, e.what());
  } catch (...) {
    ZAQLogError(u"%hs failed, error: %hs", kCallback, "unknown");
  }
}

struct ChannelOwner {
  ares_channel channel = nullptr;
  ~ChannelOwner() {
    if (channel != nullptr) ares_destroy(channel);
  }
};

class HostSeek final : public IResolver {
 public:
  HostSeek(const ZAQAllocator* allocator, const AsyncConfig& config)
      : allocator_(allocator),
        config_(config),
        config_file_(config.resolver_config_file != nullptr ? config.resolver_config_file : "",
                     Alloc<char>(allocator)),
        requests_(Alloc<Queued>(allocator)) {}

  uint32_t AddRequest(const char* domain, const char* type) override {
    return AddRequestFor(nullptr, domain, type);
  }
  uint32_t Resolve(uint32_t timeout_ms, IResolverHandler* handler) override {
    return ResolveFor(nullptr, timeout_ms, handler);
  }

  uint32_t AddRequestFor(const void* requester, const char* domain, const char* type) override {
    if (domain == nullptr || type == nullptr) {
      ZAQLogError(u"%hs invalid parameters", kAddRequest);
      return 2;
    }
    const int dns_type = TypeOfText(type);
    if (dns_type == 0) {
      ZAQLogError(u"%hs unknown request type", kAddRequest);
      return 2;
    }
    try {
      ++counter_;
      auto query = MakeShared<AresQuery>(allocator_, allocator_, dns_type, domain);
      query->id = counter_;
      unsigned char* built = nullptr;
      int length = 0;
      query->status = ares_create_query(domain, kClassIn, dns_type, counter_, 1, &built, &length,
                                        kEdnsPayloadField);
      query->query.reset(built);
      query->length = length;
      if (query->status == ARES_EBADNAME) return 0;
      if (query->status != ARES_SUCCESS || !query->query || query->length == 0) return 2;
      requests_.push_back({requester, std::move(query)});
      return 0;
    } catch (const ZAQErrorException& e) {
      ZAQLogError(u"%hs failed, error: %hs", kAddRequest, e.name());
    } catch (const std::bad_alloc& e) {
      ZAQLogError(u"%hs out of memory, error: %hs", kAddRequest, e.what());
    } catch (const std::exception& e) {
      ZAQLogError(u"%hs failed, error: %hs", kAddRequest, e.what());
    }
    return 1;
  }

  uint32_t ResolveFor(const void* requester, uint32_t timeout_ms, IResolverHandler* handler) override {
    if (!HasRequests(requester) || timeout_ms == 0) return 0;
    if (handler == nullptr) {
      ZAQLogError(u"%hs invalid parameters", kResolve);
      return 1;
    }
    uint32_t result = 1;
    try {
      result = RunResolver(requester, timeout_ms, handler);
    } catch (const ZAQErrorException& e) {
      ZAQLogError(u"%hs failed, error: %hs", kResolve, e.name());
    } catch (const std::bad_alloc& e) {
      ZAQLogError(u"%hs out of memory, error: %hs", kResolve, e.what());
    } catch (const std::exception& e) {
      ZAQLogError(u"%hs failed, error: %hs", kResolve, e.what());
    }
    // A named requester does not come back for requests its failed batch left: the rules
    // forget their keys at every Resolve, an SPF lookup ends, and a later requester at the
    // same address must not receive their answers. The null requester keeps them queued.
    if (result != 0 && requester != nullptr) DropRequests(requester);
    return result;
  }

 private:
  using QueryPtr = std::shared_ptr<AresQuery>;
  using ExtractorPtr = std::shared_ptr<AnswerExtractor>;
  struct Queued {
    const void* requester;
    QueryPtr query;
  };

  bool HasRequests(const void* requester) const {
    for (const Queued& q : requests_) {
      if (q.requester == requester) return true;
    }
    return false;
  }
  void DropRequests(const void* requester) {
    for (auto it = requests_.begin(); it != requests_.end();) {
      it = it->requester == requester ? requests_.erase(it) : it + 1;
    }
  }

  int MakeChannel(uint32_t timeout_ms, ChannelOwner* owner) {
    ares_options options = {};
    options.flags = ARES_FLAG_EDNS;
    options.timeout = static_cast<int>(timeout_ms < kPerTryLimitMs ? timeout_ms : kPerTryLimitMs);
    options.tries = timeout_ms <= 2 * kPerTryLimitMs ? 1 : 2;
    int mask = ARES_OPT_FLAGS | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS | ARES_OPT_ROTATE;
    // c-ares reads its other defaults from the same file as the stub resolver.
    if (!config_file_.empty()) {
      options.resolvconf_path = config_file_.data();
      mask |= ARES_OPT_RESOLVCONF;
    }
    int status = ares_init_options(&owner->channel, &options, mask);
    if (status != ARES_SUCCESS) return status;
    ares_addr_port_node nodes[3] = {};
    for (int32_t i = 0; i < config_.server_count && i < 3; ++i) {
      nodes[i].next = i + 1 < config_.server_count ? &nodes[i + 1] : nullptr;
      nodes[i].family = AF_INET;
      nodes[i].addr.addr4 = config_.servers[i];
      nodes[i].udp_port = config_.port;
      nodes[i].tcp_port = config_.port;
    }
    if (config_.server_count > 0) status = ares_set_servers_ports(owner->channel, nodes);
    return status;
  }

  // Waits for the channel's sockets until its next time-out or the end of the run; false
  // when the wait failed.
  bool WaitAndProcess(ares_channel channel, int64_t left_ms) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = {sockets[i], events, 0};
    }
    timeval max_wait = {static_cast<time_t>(left_ms / 1000),
                        static_cast<suseconds_t>((left_ms % 1000) * 1000)};
    timeval next;
    timeval* wait = ares_timeout(channel, &max_wait, &next);
    int wait_ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    if (wait_ms < 0) wait_ms = 0;
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      const int error = errno;
      if (error == EINTR) return true;
      ZAQLogError(u"%hs failed waiting for sockets, error: %d", kHandleWait, error);
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      return false;
    }
    if (ready == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      return true;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      if (!readable && !writable) continue;
      ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    return true;
  }

  // The batch of one requester: its own extractors, so that a handler may queue and resolve
  // again (a batch inside this one) while this batch's answers wait for their turn.
  uint32_t RunResolver(const void* requester, uint32_t timeout_ms, IResolverHandler* handler) {
    std::deque<ExtractorPtr, Alloc<ExtractorPtr>> extractors{Alloc<ExtractorPtr>(allocator_)};
    // Destroyed first: the channel's last callbacks come while the extractors exist.
    ChannelOwner owner;
    const int made = MakeChannel(timeout_ms, &owner);
    if (made != ARES_SUCCESS) {
      ZAQLogError(u"%hs failed to create ares options, error: %d", kRunResolver, made);
      return 1;
    }
    ares_channel channel = owner.channel;
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (it->requester != requester) {
        ++it;
        continue;
      }
      QueryPtr query = std::move(it->query);
      it = requests_.erase(it);
      ExtractorPtr extractor = MakeExtractor(allocator_, query);
      extractors.push_back(extractor);
      if (query->status != ARES_SUCCESS) continue;
      if (config_.server_count <= 0) {
        query->status = kNoResult;  // nowhere to send it
        continue;
      }
      ares_send(channel, query->query.get(), query->length, ResponseCallback, extractor.get());
    }
    const uint64_t start = ZAQGetTickCount64();
    bool failed = false;
    while (true) {
      ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
      if (ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM) == 0) break;
      const uint64_t elapsed = ZAQGetTickCount64() - start;
      if (elapsed >= timeout_ms) break;
      if (!WaitAndProcess(channel, static_cast<int64_t>(timeout_ms - elapsed))) {
        failed = true;
        break;
      }
    }
    ares_cancel(channel);
    while (!extractors.empty()) {
      ExtractorPtr extractor = extractors.front();
      extractors.pop_front();
      AresQuery& query = extractor->query();
      if (query.status == ARES_ECANCELLED) query.status = failed ? kNoResult : ARES_ETIMEOUT;
      const uint32_t status = extractor->GetStatus();
      if (status == kDnsHostNotFound) {
        ZAQLogInfo(u"%hs host not found for query (%hs) type (%hs)", kRunResolver,
                   extractor->GetDomain(), extractor->GetRequestType());
      } else if (status == kDnsTimeoutExpired || status == kDnsError) {
        ZAQLogError(u"%hs dns error for query (%hs) type (%hs) code: (%d)", kRunResolver,
                    extractor->GetDomain(), extractor->GetRequestType(), status);
      }
      if (handler->OnResponse(extractor.get()) == kBreak) break;
    }
    return 0;
  }

  const ZAQAllocator* allocator_;
  AsyncConfig config_;
  EngineString config_file_;
  std::deque<Queued, Alloc<Queued>> requests_;
  uint16_t counter_ = 0;
};

}  // namespace

uint32_t MapAresStatus(int status) {
  switch (status) {
    case ARES_SUCCESS:
      return kDnsOk;
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
    case ARES_EBADQUERY:
    case ARES_EBADNAME:
    case ARES_EBADFAMILY:
      return kDnsHostNotFound;
    case ARES_ETIMEOUT:
      return kDnsTimeoutExpired;
    default:
      return kDnsError;
  }
}

std::shared_ptr<IAnswerExtractor> MakeAnswerExtractor(const ZAQAllocator* allocator,
                                                      const char* domain, int type) {
  auto query = MakeShared<AresQuery>(allocator, allocator, type, domain);
  return MakeExtractor(allocator, std::move(query));
}

uint32_t CreateHostSeek(const ZAQAllocator* allocator, const AsyncConfig& config,
                        IResolver** out) {
  if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  allocator = ZAQResolveAllocator(allocator);
  try {
    std::call_once(g_ares.once, [] { g_ares.status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (g_ares.status != ARES_SUCCESS) throw ZAQErrorException(ZAQ_ERROR_HOSTSEEK);
    *out = new (allocator) HostSeek(allocator, config);
    return 0;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs ZAQErrorException:%hs", kCreate, e.name());
    return static_cast<uint32_t>(e.code());
  } catch (const std::bad_alloc&) {
    ZAQLogError(u"%hs out of memory", kCreate);
    return ZAQ_ERROR_NO_MEMORY;
  } catch (...) {
    ZAQLogError(u"%hs unknown internal error occured", kCreate);
    return ZAQ_ERROR_INTERNAL;
  }
}

}  // namespace Hostseek
