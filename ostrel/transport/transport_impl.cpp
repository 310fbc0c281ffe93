#include "ostrel/transport/transport_impl.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/core/log.h"
#include "ostrel/config_list.h"
#include "ostrel/transport/names.h"

namespace ostrel {

namespace {

constexpr char kPemBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kPemEnd[] = "-----END CERTIFICATE-----";
constexpr size_t kPemBeginLength = sizeof(kPemBegin) - 1;  // 27
constexpr size_t kPemEndLength = sizeof(kPemEnd) - 1;      // 25

void Check(CURLcode code) {
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

template <typename T>
void SetOption(CURL* curl, CURLoption option, T value) {
  Check(curl_easy_setopt(curl, option, value));
}

CURLcode SslContextEntry(CURL* curl, void* ssl_ctx, void* pem) {
  return static_cast<CURLcode>(ostrel::TransportImpl::SslContextCallback(curl, ssl_ctx, pem));
}

// The request body and the read position in it.
struct RequestStream {
  const std::string* bytes;
  size_t position;
};

}  // namespace

// ---- consumers ----

uint32_t ProxyAuthMask(int32_t auth_type) {
  switch (auth_type) {
    case 0: return kProxyAuthAny;
    case 1: return kProxyAuthBasic;
    case 2: return kProxyAuthNtlm;
    default: return kProxyAuthNone;
  }
}

uint32_t HostConsumer::OnAddress(const char* address) {
  // The address becomes a resolve entry: only numeric addresses are taken.
  if (address == nullptr || !IsNumericAddress(address)) {
    ZAQLogWarning(u"Ostrel: host address refused: not a numeric address");
    return 0;
  }
  addresses.emplace_back(address);
  return 0;
}

uint32_t ProxyConsumer::OnProxy(const OstrelProxyInfo* proxy) {
  if (proxy == nullptr) return 0;
  ProxyEntry entry;
  entry.host = proxy->host != nullptr ? proxy->host : "";
  entry.port = proxy->port;
  entry.user = proxy->user != nullptr ? proxy->user : "";
  entry.password = proxy->password != nullptr ? proxy->password : "";
  entry.auth = ProxyAuthMask(proxy->auth_type);
  if (!entry.host.empty() && !IsServerName(entry.host.c_str()) &&
      !IsNumericAddress(entry.host.c_str())) {
    ZAQLogWarning(u"Ostrel: proxy refused: not a host name or numeric address");
    return 0;
  }
  proxies.push_back(std::move(entry));
  return 0;
}

// ---- CurlHandle ----

CurlHandle::CurlHandle() {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) Check(CURLE_FAILED_INIT);
  m_handle.reset(curl, &curl_easy_cleanup);
}

void CurlHandle::FreeList(curl_slist* list) { curl_slist_free_all(list); }

// ---- TransportImpl ----

struct TransportImpl::Transfer {
  std::string* response;
  uint64_t limit;
};

TransportImpl::TransportImpl(const ZAQAllocator* allocator, TimeOfDay clock)
    : RunnableThread(allocator), m_clock(clock) {}

TransportImpl::~TransportImpl() {
  // The thread uses every member below.
  Stop();
  Join();
  m_settings.reset();
  m_lock.reset();
  m_event.reset();
  m_sleep.reset();
  m_proxy_resolver.reset();
  m_host_resolver.reset();
}

uint32_t TransportImpl::Init(const LoaderContext*, sys_api::ISysFactory* factory,
                             IServerBasesHandler* handler, IHeartBeat* heartbeat) {
  if (handler == nullptr) {
    ZAQLog(1, u"Ostrel: Invalid argument: base handler is NULL");
    return 1;
  }
  if (heartbeat == nullptr) {
    ZAQLog(1, u"Ostrel: Invalid argument: heartbeat handler is NULL");
    return 1;
  }
  if (factory == nullptr) {
    ZAQLog(1, u"Ostrel: Invalid argument: factory is NULL");
    return 1;
  }
  m_factory = factory;
  m_handler = handler;
  m_heartbeat = heartbeat;
  auto make = [factory](auto create, auto destroy, auto& held) {
    using T = typename std::remove_reference_t<decltype(held)>::element_type;
    T* object = nullptr;
    (factory->*create)(&object);
    if (object == nullptr) return false;
    held.reset(object, [factory, destroy](T* o) { (factory->*destroy)(o); });
    return true;
  };
  bool made = make(&sys_api::ISysFactory::CreateHostResolver,
                   &sys_api::ISysFactory::DestroyHostResolver, m_host_resolver) &&
              make(&sys_api::ISysFactory::CreateProxyResolver,
                   &sys_api::ISysFactory::DestroyProxyResolver, m_proxy_resolver) &&
              make(&sys_api::ISysFactory::CreateSleep, &sys_api::ISysFactory::DestroySleep,
                   m_sleep) &&
              make(&sys_api::ISysFactory::CreateEvent, &sys_api::ISysFactory::DestroyEvent,
                   m_event) &&
              make(&sys_api::ISysFactory::CreateLock, &sys_api::ISysFactory::DestroyLock,
                   m_lock);
  if (!made) {
    ZAQLogError(u"Ostrel: Init: platform objects could not be made");
    return 1;
  }
  try {
    const ZAQAllocator* allocator = m_allocator;
    Settings* settings = new (allocator) Settings(allocator, factory, m_clock);
    m_settings.reset(settings, [allocator](Settings* s) { ZAQDelete(allocator, s); });
  } catch (const OstrelException& e) {
    ZAQLogError(u"Ostrel: Init: %hs", e.what());
    return 1;
  } catch (const ZAQErrorException&) {
    return 1;
  }
  return 0;
}

uint32_t TransportImpl::SetConfig(const ConfigBlob& blob) {
  ZAQLog(7, u"Ostrel:SetConfig cfg");
  if (m_settings == nullptr) return 1;
  try {
    bool changed = false;
    uint32_t r = m_settings->ApplyBin(blob, &changed);
    if (changed) m_settings_changed = true;
    return r;
  } catch (const ZAQErrorException&) {
    return 1;
  }
}

uint32_t TransportImpl::SetConfigList(const vqn::SequenceOF<vqn::ClientConfigItem>& list) {
  ZAQLog(7, u"Ostrel:SetConfig list");
  if (m_settings == nullptr) return 1;
  bool changed = false;
  uint32_t r = m_settings->ApplyList(list, &changed);
  if (changed) m_settings_changed = true;
  return r;
}

uint32_t TransportImpl::SetConfigPath(const char16_t* path) {
  ZAQLog(7, u"Ostrel:SetConfigPath");
  m_config_path = path != nullptr ? path : u"";
  return 0;
}

std::shared_ptr<Settings> TransportImpl::GetSettings() { return m_settings; }

uint32_t TransportImpl::GetRunnable(IRunnable** out) {
  *out = static_cast<IRunnable*>(this);
  return 0;
}

uint64_t TransportImpl::OfflineTimestamp() {
  sys_api::ScopedLock lock(m_lock.get());
  return m_offline_timestamp;
}

uint32_t TransportImpl::RegisterOfflineDb(uint64_t timestamp) {
  ZAQLog(5, u"Ostrel: Register new offline Db #%I64u, current offline Db is #%I64u", timestamp,
         m_lock != nullptr ? OfflineTimestamp() : 0);
  if (m_lock == nullptr) return 1;
  bool changed = false;
  {
    sys_api::ScopedLock lock(m_lock.get());
    changed = m_offline_timestamp != timestamp;
    m_offline_timestamp = timestamp;
  }
  if (changed) m_event->Set();
  return 0;
}

uint32_t TransportImpl::Stop() {
  if (m_state.exchange(kStopAsked) == kStopAsked) return 0;
  ZAQLog(5, u"Ostrel::Stop called.");
  if (m_sleep != nullptr && m_sleep->Interrupt() != 0) {
    ZAQLogError(u"Ostrel: Sleep interrupt failed in Stop()");
  }
  if (m_event != nullptr && m_event->Interrupt() != 0) {
    ZAQLogError(u"Ostrel: Event interrupt failed in Stop()");
  }
  ZAQLog(6, u"Ostrel Transport Stop: TransportImpl stopped");
  return 0;
}

uint32_t TransportImpl::BeatAndReloadSettings() {
  if (m_heartbeat->Beat(kTransportModule) != 0) return 1;
  // Without a settings path there is no file to reload.
  if (m_config_path.empty()) return 0;
  bool changed = false;
  uint32_t r = m_settings->ReloadXml(m_config_path.c_str(), &changed);
  if (changed) m_settings_changed = true;
  return r;
}

void TransportImpl::WaitForNewOfflineTimestamp() {
  ZAQLog(5, u"Ostrel: waiting offline timestamp.");
  while (!StopSet()) {
    m_heartbeat->Beat(kTransportModule);
    uint32_t r = m_event->Wait(kOfflineWaitMs);
    if (r == sys_api::CodeTimeout) {
      ZAQLog(7, u"Ostrel: waiting offline timestamp, current offline ts=%I64u",
             OfflineTimestamp());
      continue;
    }
    if (r == sys_api::CodeOk) {
      ZAQLog(5, u"Ostrel: New offline timestamp received: %I64u", OfflineTimestamp());
      return;
    }
    throw OstrelException("Error in WaitForNewOfflineTimestamp");
  }
}

uint32_t TransportImpl::OnPacket(const vqn::ServerBasesOperation& operation) {
  for (size_t i = 0; i < operation.BaseItems.size(); ++i) {
    const vqn::BaseItem& item = operation.BaseItems[i];
    if (item.GetChoice() == vqn::BaseItem::kClientConfig) SetConfigList(*item.GetClientConfig());
  }
  uint64_t last = m_last_server_timestamp;
  m_last_server_timestamp = std::max(last, operation.OstrelTimestamp);
  return m_handler->OnServerBasesOperation(operation);
}

void TransportImpl::SleepKeepAlive() {
  uint64_t ms = static_cast<uint64_t>(m_settings->Read().keep_alive) * 1000;
  m_sleep->Sleep(static_cast<uint32_t>(std::min<uint64_t>(ms, sys_api::kInfinite - 1)));
}

void TransportImpl::Run() {
  ZAQLog(6, u"Ostrel: TransportImpl::Run...");
  int expected = kNotStarted;
  m_state.compare_exchange_strong(expected, kRunning);
  SignalStarted();
  try {
    CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs", e.what());
    return;
  }
  // A lasting fault must not poll nonstop: after two failed cycles in a row the next one
  // waits the keep-alive interval.
  int failed_cycles = 0;
  for (;;) {
    if (StopSet()) {
      ZAQLog(4, u"Ostrel: force finishing transport thread.");
      curl_global_cleanup();
      return;
    }
    try {
      BeatAndReloadSettings();
      uint64_t timestamp = std::max(OfflineTimestamp(), m_last_server_timestamp.load());
      std::string path = "/updates?ts=" + std::to_string(timestamp);
      std::vector<std::unique_ptr<vqn::OstrelPacket>> response;
      Request("GET", path, {}, response);
      bool more_follows = false;
      for (const auto& packet : response) {
        switch (packet->GetChoice()) {
          case vqn::OstrelPacket::kServerBasesTooOld:
            WaitForNewOfflineTimestamp();
            break;
          case vqn::OstrelPacket::kServerBasesOperation: {
            const vqn::ServerBasesOperation& operation = *packet->Getp_ServerBasesOperation();
            OnPacket(operation);
            more_follows = operation.WillContinueUpdating != 0;
            break;
          }
          default:
            ZAQLogWarning(u"Ostrel: Received an unknown packet type: %d", packet->GetChoice());
            break;
        }
      }
      failed_cycles = 0;
      if (!more_follows) SleepKeepAlive();
    } catch (const OstrelException& e) {
      ZAQLogError(u"%hs", e.what());
      if (++failed_cycles >= 2 && !StopSet()) SleepKeepAlive();
    } catch (const std::exception& e) {
      ZAQLogError(u"%hs", e.what());
      if (++failed_cycles >= 2 && !StopSet()) SleepKeepAlive();
    } catch (const ZAQErrorException& e) {
      // Exhausted memory in the codec or a container: this cycle fails, the next one runs.
      ZAQLogError(u"Ostrel: poll cycle failed, error code %d", e.code());
      if (++failed_cycles >= 2 && !StopSet()) SleepKeepAlive();
    }
  }
}

void TransportImpl::Request(const char* method, const std::string& path,
                            const std::vector<const vqn::OstrelPacket*>& request,
                            std::vector<std::unique_ptr<vqn::OstrelPacket>>& response) {
  std::string request_bytes;
  for (const vqn::OstrelPacket* packet : request) {
    vqn::CodecResult r = packet->Encode(
        [](const char* data, size_t length, void* out) -> int64_t {
          static_cast<std::string*>(out)->append(data, length);
          return static_cast<int64_t>(length);
        },
        &request_bytes);
    if (r.status != vqn::kCodecDone) {
      ZAQLogError(u"Ostrel: Failed to encode a packet");
      return;
    }
  }
  std::string body;
  PerformRequest(method, path, request_bytes, body);
  size_t offset = 0;
  // One budget for the whole answer: packets of a few bytes each must not add up to a tree
  // far larger than the answer.
  vqn::DecodeBudget budget(vqn::DecodeBudget::ByteLimit{vqn::kMaxDecodedBytes});
  while (offset < body.size()) {
    if (response.size() == kMaxAnswerPackets ||
        !vqn::DecodeBudget::Charge(sizeof(vqn::OstrelPacket))) {
      ZAQLogWarning(u"Ostrel: answer cut at %Iu packets, %Iu of %Iu bytes", response.size(),
                    offset, body.size());
      return;
    }
    auto packet = std::make_unique<vqn::OstrelPacket>(m_allocator);
    vqn::CodecResult r = packet->Decode(body.data() + offset, body.size() - offset);
    if (r.status != vqn::kCodecDone || r.count == 0) {
      ZAQLogError(u"Ostrel: Failed to decode a packet");
      return;
    }
    offset += r.count;
    response.push_back(std::move(packet));
  }
}

size_t TransportImpl::ReadCallback(char* buffer, size_t size, size_t count, void* stream) {
  auto* in = static_cast<RequestStream*>(stream);
  if (in == nullptr || in->bytes == nullptr) return 0;
  size_t wanted = size * count;
  size_t left = in->bytes->size() - in->position;
  size_t n = std::min(wanted, left);
  if (n != 0) std::memcpy(buffer, in->bytes->data() + in->position, n);
  in->position += n;
  return n;
}

size_t TransportImpl::WriteCallback(char* buffer, size_t size, size_t count, void* transfer) {
  auto* out = static_cast<Transfer*>(transfer);
  size_t n = size * count;
  if (out == nullptr || out->response->size() + n > out->limit) return 0;
  try {
    out->response->append(buffer, n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

int TransportImpl::ProgressCallback(void* transport, int64_t, int64_t, int64_t, int64_t) {
  return static_cast<TransportImpl*>(transport)->StopSet() ? 1 : 0;
}

std::string TransportImpl::RebuildPemCertificate(const std::string& text) {
  if (!(text.length() > kPemBeginLength + kPemEndLength)) {
    ThrowAssertion("base64_der.length() > preamble_len + postamble_len",
                   "ostrel\\transport\\transport_impl:206");
  }
  if (text.compare(0, kPemBeginLength, kPemBegin) != 0) {
    ThrowAssertion("std::equal(preamble_begin, preamble_end, preamble_template)",
                   "ostrel\\transport\\transport_impl:210");
  }
  if (text.compare(text.size() - kPemEndLength, kPemEndLength, kPemEnd) != 0) {
    ThrowAssertion("std::equal(postamble_begin, postamble_end, postamble_template)",
                   "ostrel\\transport\\transport_impl:214");
  }
  std::string body = text.substr(kPemBeginLength, text.size() - kPemBeginLength - kPemEndLength);
  std::string pem = std::string(kPemBegin) + "\n";
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  pem += kPemEnd;
  return pem;
}

int TransportImpl::SslContextCallback(CURL*, void* ssl_ctx, void* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  int result = CURLE_SSL_CACERT_BADFILE;
  if (certificate != nullptr) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store != nullptr && X509_STORE_add_cert(store, certificate) == 1) result = CURLE_OK;
  }
  X509_free(certificate);
  BIO_free(bio);
  return result;
}

void TransportImpl::PerformRequest(const char* method, const std::string& path,
                                   const std::string& request, std::string& response) {
  const Settings::Snapshot settings = m_settings->Read();
  for (const auto& server : settings.servers) {
    try {
      const std::string& ca_cert = settings.ca_cert;
      const int32_t timeout = settings.timeout;
      const uint32_t timeout_ms = static_cast<uint32_t>(timeout) * 1000u;
      const std::string& host = server->host;
      const std::string endpoint = host + ":" + std::to_string(server->port);
      if (StopSet()) throw OstrelInterrupt("Ostrel interrupted: ostrel\\transport\\transport_impl:472");

      HostConsumer host_consumer;
      if (m_host_resolver->Resolve(host.c_str(), timeout_ms, &host_consumer) !=
          sys_api::CodeOk) {
        ThrowAssertion(
            "m_hostResolver->Resolve(host.c_str(), 1000*timeout, hostConsumer) == CodeOk",
            "ostrel\\transport\\transport_impl:475");
      }
      std::vector<std::string>& addresses = host_consumer.addresses;
      std::stable_partition(addresses.begin(), addresses.end(),
                            [](const std::string& a) { return IsDottedQuad(a.c_str()); });
      std::string resolved = "Ostrel: '" + host + "' is resolved to '";
      for (const auto& address : addresses) resolved += address + ", ";
      resolved += "'";
      ZAQLog(6, u"%hs", resolved.c_str());

      CurlHandle handle;
      curl_slist* resolve = nullptr;
      for (const auto& address : addresses) {
        std::string entry = endpoint + ":" +
                            (IsDottedQuad(address.c_str()) ? address : "[" + address + "]");
        curl_slist* grown = curl_slist_append(resolve, entry.c_str());
        if (grown == nullptr) {
          curl_slist_free_all(resolve);
          Check(CURLE_OUT_OF_MEMORY);
        }
        resolve = grown;
      }
      handle.SetResolve(resolve);

      if (StopSet()) throw OstrelInterrupt("Ostrel interrupted: ostrel\\transport\\transport_impl:485");
      ProxyConsumer proxy_consumer;
      if (m_proxy_resolver->Resolve(endpoint.c_str(), timeout_ms, &proxy_consumer) !=
          sys_api::CodeOk) {
        ThrowAssertion(
            "m_proxyResolver->Resolve(endpoint.str().c_str(), 1000*timeout, proxyConsumer) == "
            "CodeOk",
            "ostrel\\transport\\transport_impl:488");
      }
      std::vector<ProxyEntry>& proxies = proxy_consumer.proxies;
      proxies.emplace_back();  // the direct connection

      CURL* curl = handle.get();
      // No verbose output: it would print the proxy's credentials.
      SetOption(curl, CURLOPT_VERBOSE, 0L);
      SetOption(curl, CURLOPT_NOSIGNAL, 1L);
      SetOption(curl, CURLOPT_READFUNCTION, &ReadCallback);
      SetOption(curl, CURLOPT_WRITEFUNCTION, &WriteCallback);
      SetOption(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout));
      // A stall ends by itself; a stop ends the transfer through the progress callback.
      SetOption(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      SetOption(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(timeout, 1)));
      SetOption(curl, CURLOPT_NOPROGRESS, 0L);
      SetOption(curl, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
      SetOption(curl, CURLOPT_XFERINFODATA, static_cast<void*>(this));
      SetOption(curl, CURLOPT_RESOLVE, resolve);
      // The bodies carry rules every engine runs: the configured CA is the only trust
      // anchor, both checks stay on, https only, no redirect.
      SetOption(curl, CURLOPT_PROTOCOLS_STR, "https");
      SetOption(curl, CURLOPT_FOLLOWLOCATION, 0L);
      SetOption(curl, CURLOPT_SSL_VERIFYPEER, 1L);
      SetOption(curl, CURLOPT_SSL_VERIFYHOST, 2L);
      SetOption(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      SetOption(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      SetOption(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      SetOption(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_max_body_size));
      if (!ca_cert.empty()) {
        handle.pem() = RebuildPemCertificate(ca_cert);
        SetOption(curl, CURLOPT_SSL_CTX_FUNCTION, &SslContextEntry);
        SetOption(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(handle.pem().data()));
      }
      const std::string url = "https://" + endpoint + path;
      ZAQLog(6, u"Ostrel: %hs %hs", method, url.c_str());

      for (const ProxyEntry& proxy : proxies) {
        try {
          if (StopSet()) {
            throw OstrelInterrupt("Ostrel interrupted: ostrel\\transport\\transport_impl:506");
          }
          if (!proxy.host.empty()) {
            ZAQLog(6,
                   u"Ostrel: using proxy {host='%hs', port='%u', user='%hs', password='%hs', "
                   u"authType='%u'}",
                   proxy.host.c_str(), static_cast<uint32_t>(proxy.port),
                   proxy.user.empty() ? "" : "***", proxy.password.empty() ? "" : "***",
                   proxy.auth);
          }
          // An empty proxy text, not null, for the direct way: null would let libcurl take
          // a proxy from the environment.
          SetOption(curl, CURLOPT_PROXY, proxy.host.c_str());
          SetOption(curl, CURLOPT_NOPROXY, "");
          SetOption(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
          SetOption(curl, CURLOPT_PROXYUSERNAME,
                    proxy.user.empty() ? static_cast<const char*>(nullptr) : proxy.user.c_str());
          SetOption(curl, CURLOPT_PROXYPASSWORD,
                    proxy.password.empty() ? static_cast<const char*>(nullptr)
                                           : proxy.password.c_str());
          SetOption(curl, CURLOPT_PROXYAUTH, static_cast<unsigned long>(proxy.auth));
          SetOption(curl, CURLOPT_CUSTOMREQUEST, method);
          SetOption(curl, CURLOPT_URL, url.c_str());
          RequestStream in{&request, 0};
          // What a failed attempt left must not spoil the next answer.
          response.clear();
          Transfer out{&response, m_max_body_size};
          SetOption(curl, CURLOPT_READDATA, static_cast<void*>(&in));
          SetOption(curl, CURLOPT_WRITEDATA, static_cast<void*>(&out));
          CURLcode code = curl_easy_perform(curl);
          if (code == CURLE_ABORTED_BY_CALLBACK && StopSet()) {
            response.clear();
            throw OstrelInterrupt("Ostrel interrupted: ostrel\\transport\\transport_impl:506");
          }
          if (code != CURLE_OK) {
            response.clear();
            Check(code);
          }
          return;
        } catch (const OstrelInterrupt&) {
          throw;
        } catch (const OstrelException& e) {
          ZAQLogError(u"%hs", e.what());
        } catch (const std::exception& e) {
          ZAQLogError(u"%hs", e.what());
        }
      }
    } catch (const OstrelInterrupt&) {
      throw;
    } catch (const OstrelException& e) {
      ZAQLogError(u"%hs", e.what());
    } catch (const std::exception& e) {
      ZAQLogError(u"%hs", e.what());
    }
  }
  response.clear();
}

}  // namespace ostrel
