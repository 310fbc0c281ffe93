#include "engine/core/context/kwy_check_context.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>

#include "engine/content/shingles.h"
#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "zaq/errors.h"
#include "zaq/obx/search.h"

ZAQ_SOURCE_VERSION("engine/core/context/kwy_check_context.cpp", 1);

namespace {

constexpr size_t kFarDistance = 100000;
constexpr uint8_t kShortSetFlags = 0x20;

// 0 idle, 1 sent, 2 received, 3 done; 4 (bad answer) stays.
uint32_t Advance(uint32_t state) {
  switch (state) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    case 3: return 0;
    case 4: return 4;
    default: return 0;
  }
}

uint8_t HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

struct AddressMask {
  uint8_t bytes[16];
  AddressMask() {
    static_assert(sizeof(ZAQ_KWY_ADDRESS_MASK) == 33, "the mask is 32 hexadecimal digits");
    const char* text = ZAQ_KWY_ADDRESS_MASK;
    for (int i = 0; i < 16; ++i) {
      bytes[i] = static_cast<uint8_t>(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
    }
  }
};

// A hash set of a request from a shingle set: at most 100 hashes, the first 32 bits of each.
void FillSet(Kwy2HashSet& out, const shingles& in, uint8_t flags, uint16_t level) {
  const int n = std::clamp(in.num, 0, MAX_HASHES);
  for (int i = 0; i < n; ++i) out.hashes[i] = in.sarr[i].hv;
  out.count = static_cast<uint8_t>(n);
  out.flags = flags;
  out.id = 0;
  out.value = 0;
  out.request_id = level;
}

}  // namespace

const uint8_t* KwyAddressMask() {
  static const AddressMask mask;
  return mask.bytes;
}

// ---- the lazy clients ----

KwyClient* KWYCheckContext::SmartKwy1Client::Get() {
  if (m_created) return m_client;
  if (m_interface == nullptr || m_callbacks == nullptr || m_allocator == nullptr ||
      m_map_path == nullptr) {
    ZAQLogError(u"KWYCheckContext: bad parameters for KWYClient initialization");
    throw ZAQErrorException(ZAQ_ERROR_KWY_INIT);
  }
  m_client = m_interface->KwyClientCreate(m_callbacks, m_allocator, m_map_path);
  if (m_client == nullptr) {
    ZAQLogError(u"KWY not started: KWY1 failed. Couldn't open KWY connection with dat file %s.",
                m_map_path);
    throw ZAQErrorException(ZAQ_ERROR_KWY_INIT);
  }
  m_created = true;
  return m_client;
}

void KWYCheckContext::SmartKwy1Client::Dispose() {
  if (!m_created) return;
  if (m_interface == nullptr) {
    ZAQLogError(u"KWYCheckContext (%hs): KWY_library_interface was disposed before KWY_client",
                "KWYCheckContext::SmartKwy1Client::Dispose");
    return;
  }
  m_interface->KwyClientDestroy(m_client);
  m_client = nullptr;
  m_created = false;
}

Kwy2Client* KWYCheckContext::SmartKwy2Client::Get() {
  static const char kName[] = "KWYCheckContext::SmartKwy2Client::Get";
  if (m_created) return m_record;
  if (m_interface == nullptr) {
    ZAQLogError(u"KWYCheckContext(%hs): null KwyLibraryInterface instance", kName);
    throw ZAQErrorException(ZAQ_ERROR_KWY_INIT);
  }
  if (m_record == nullptr || m_record->map_path[0] == 0) {
    ZAQLogError(u"KWYCheckContext(%hs): mapfile error", kName);
    throw ZAQErrorException(ZAQ_ERROR_KWY_INIT);
  }
  // Open from an earlier message of the session.
  if (m_record->map_view != nullptr) {
    m_created = true;
    return m_record;
  }
  if (const int32_t code = m_interface->Kwy2Init(m_record); code != 0) {
    m_record->error[sizeof m_record->error - 1] = 0;
    ZAQLogError(u"KWYCheckContext(%hs): can't init kwy2. Error code %d(%hs)", kName, code,
                m_record->error);
    throw ZAQErrorException(ZAQ_ERROR_KWY_INIT);
  }
  m_created = true;
  return m_record;
}

void KWYCheckContext::SmartKwy2Client::Dispose() {
  if (!m_created && (m_record == nullptr || m_record->map_view == nullptr)) return;
  if (m_interface == nullptr) {
    ZAQLogError(u"KWYCheckContext (%hs): KWY_library_interface was disposed before KWY_client",
                "KWYCheckContext::SmartKwy2Client::Dispose");
    return;
  }
  m_interface->Kwy2Close(m_record);
  m_created = false;
}

// ---- construction ----

KwyLibraryInterface* KWYCheckContext::CheckInputs(LoaderContext* context,
                                                  const ZAQCheckCallbacks* callbacks) {
  static const char kName[] = "KWYCheckContext::KWYCheckContext";
  const char16_t* missing = nullptr;
  if (callbacks == nullptr) {
    missing = u"%hs: null callbacks";
  } else if (ZAQResolveAllocator(callbacks->allocator) == nullptr) {
    missing = u"%hs: null allocator";
  } else if (context == nullptr) {
    missing = u"%hs: null context";
  }
  if (missing != nullptr) {
    ZAQLogError(missing, kName);
    throw ZAQErrorException(ZAQ_ERROR_KWY_INIT);
  }
  auto* kwy = FindInterfaceAs<KwyLibraryInterface>(context, kInterfaceIdKwy);
  if (kwy == nullptr) {
    ZAQLogError(u"%hs: cannot obtain KWY_library", kName);
    throw ZAQErrorException(ZAQ_ERROR_KWY_INIT);
  }
  return kwy;
}

KWYCheckContext::KWYCheckContext(LoaderContext* context, const ZAQCheckCallbacks* callbacks,
                                 ContentInterpreter* interpreter, const char16_t* first_map_path,
                                 bool transport_type_2, bool use_cloud_verdict,
                                 bool use_cloud_notification, uint32_t cloud_verdict_timeout_ms,
                                 Kwy2Client* kwy2_client, autox::ISearcher* shingles_searcher)
    : m_kwy(CheckInputs(context, callbacks)),
      m_callbacks(callbacks),
      m_map_path(first_map_path),
      m_builder(ZAQResolveAllocator(callbacks->allocator), context),
      m_timeout_ms(cloud_verdict_timeout_ms),
      m_kwy1(m_kwy, callbacks, first_map_path, ZAQResolveAllocator(callbacks->allocator)),
      m_kwy2(m_kwy, kwy2_client),
      m_notify_flag(transport_type_2 && use_cloud_notification),
      m_verdict_flag(transport_type_2 && use_cloud_verdict),
      m_searcher(shingles_searcher) {
  ProvideServices(context, ZAQResolveAllocator(callbacks->allocator), interpreter);
  std::memset(m_checksums, 0, sizeof m_checksums);
  std::memset(m_result_checksums, 0, sizeof m_result_checksums);
}

query_res_t* KWYCheckContext::Replies() const {
  if (!m_replies_zeroed) {
    std::memset(static_cast<void*>(m_replies), 0, sizeof m_replies);
    m_replies_zeroed = true;
  }
  return m_replies;
}

int32_t KWYCheckContext::budget_ms() const {
  return m_timeout_ms == 0 || m_timeout_ms > INT32_MAX ? kDefaultBudgetMs
                                                       : static_cast<int32_t>(m_timeout_ms);
}

void KWYCheckContext::KeepPreparedChecksums() {
  m_result_count = std::min<uint64_t>(m_checksum_count, kMaxChecksums);
  std::memcpy(m_result_checksums, m_checksums, sizeof(KwyChecksum) * m_result_count);
  m_prepared = true;
}

void KWYCheckContext::ResetKwyState(const ZAQCheckConfig& config) {
  m_kwy1.Dispose();
  m_kwy2.Dispose();
  m_state1 = m_state2 = 0;
  m_checksum_count = m_added_count = 0;
  m_prepared = false;
  m_result_count = 0;
  m_kwy1_time_ms = 0;
  m_kwy2_sent = 0;
  m_verdict = 0;
  m_verdict_text[0] = 0;
  m_replies_zeroed = false;
  KWY2_shingles* items = m_builder.items();
  for (uint64_t i = 0; i < m_builder.count(); ++i) items[i].reply = nullptr;
  const bool type2 = config.cloud_transport_type == 2;
  m_notify_flag = type2 && config.use_cloud_notification == 1;
  m_verdict_flag = type2 && config.use_cloud_verdict == 1;
  m_timeout_ms = config.cloud_verdict_timeout_in_ms;
}

// ---- queries ----

int32_t KWYCheckContext::CallKWY() {
  static const char kName[] = "KWYCheckContext::CallKWY";
  if (m_state1 == 3 && m_state2 == 3) return 0;
  if (m_failures > 5) {
    ZAQLogWarning(u"%hs: number of unsuccesfull sequental KWY queries greater than 5", kName);
    return ZAQ_ERROR_KWY;
  }
  if (const int32_t code = KWYPrepareChecksums(); code != 0) {
    ZAQLogError(u"%hs: KWYPrepareChecksums returned error:%d", kName, code);
    return code;
  }
  if (const int32_t code = KWYMakeShinglesFromMIME(0); code != 0) {
    ZAQLogError(u"%hs: KWYMakeShinglesFromMIME returned error:%d", kName, code);
    return code;
  }
  return KWYSendQuery();
}

int32_t KWYCheckContext::KWYSendQuery() {
  static const char kName[] = "KWYCheckContext::KWYSendQuery";
  m_kwy1_time_ms = 0;
  const bool one = m_kwy1_enabled && m_verdict_flag;
  const bool two = m_kwy2_enabled && m_verdict_flag;
  try {
    if (one) {
      Kwy1SendQuery();
    } else {
      ZAQLogDebug(u"%hs: kwy1 disabled, no query sent (flags: kwy1_enabled (%i), "
                  u"use_cloud_verdict(%i))",
                  kName, static_cast<int>(m_kwy1_enabled), static_cast<int>(m_verdict_flag));
    }
    if (two) {
      Kwy2SendQuery();
    } else {
      ZAQLogDebug(u"%hs: kwy2 disabled, no query sent (flags: kwy2_enabled (%i), "
                  u"use_cloud_verdict(%i))",
                  kName, static_cast<int>(m_kwy2_enabled), static_cast<int>(m_verdict_flag));
    }
    if (one) AnalyzeKwy1Response();
    if (two) AnalyzeKwy2Response();
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: query failed to send (exception caught, code: %d)", kName, e.code());
    return e.code();
  }
  return 0;
}

void KWYCheckContext::Kwy1SendQuery() {
  static const char kName[] = "KWYCheckContext::Kwy1SendQuery";
  const int32_t budget = budget_ms();
  m_state1 = 0;
  if (m_checksum_count == 0) {
    ZAQLogInfo(u"%hs: KWY server was unavailable (timeout = %i)", kName, budget);
    ++m_failures;
    throw ZAQErrorException(ZAQ_ERROR_KWY);
  }
  KwyClient* client = m_kwy1.Get();
  const auto start = std::chrono::steady_clock::now();
  const int32_t result = client->SendQuery(
      m_checksums, static_cast<int32_t>(std::min<uint64_t>(m_checksum_count, kMaxChecksums)),
      &m_verdict, budget);
  const auto used = std::chrono::steady_clock::now() - start;
  m_state1 = Advance(Advance(m_state1));
  const int64_t used_us = std::chrono::duration_cast<std::chrono::microseconds>(used).count();
  m_kwy1_time_ms = static_cast<uint64_t>(used_us / 1000);
  ZAQLogDebug(u"%hs: KWY1 send_query returned %i, time: %i mcs", kName, result,
              static_cast<int>(std::min<int64_t>(used_us, INT32_MAX)));
  // No answer counts a failure before the time is looked at: a silent server always takes the
  // whole budget, and counting it only otherwise would never stop the queries of a message.
  if (result == 0) {
    ZAQLogInfo(u"%hs: KWY server was unavailable (timeout = %i)", kName, budget);
    ++m_failures;
    throw ZAQErrorException(ZAQ_ERROR_KWY);
  }
  if (m_kwy1_time_ms >= static_cast<uint64_t>(budget)) {
    ZAQLogInfo(u"%hs: kwy1 timeout, no time for kwy2", kName);
    throw ZAQErrorException(ZAQ_ERROR_KWY);
  }
  if (result > 0) return;
  const char* text = client->GetLastErrorText();
  if (text == nullptr) text = "";
  if (result == KWY_E_UNAVAILABLE) {
    ZAQLogWarning(u"%hs: warning: %hs", kName, text);
    m_failures = 0;
  } else {
    ZAQLogWarning(u"%hs: KWY error: %hs (%i)", kName, text, result);
    if (result == -1 || result == -4 || result == -8 || result == -12) {
      ++m_failures;
    } else {
      m_failures = 0;
    }
    if (result == KWY_E_INVALID_MAP) {
      ZAQLogWarning(u"%hs: kwy1 disabled due to critical error", kName);
      SetKwy1Enabled(false);
    }
  }
  throw ZAQErrorException(ZAQ_ERROR_KWY);
}

void KWYCheckContext::AnalyzeKwy1Response() {
  static const char kName[] = "KWYCheckContext::AnalyzeKwy1Response";
  if (m_state1 != 2) {
    ZAQLogDebug(u"%hs: kwy1 query has a wrong state", kName);
    throw ZAQErrorException(ZAQ_ERROR_KWY);
  }
  if (m_kwy->IsValidVerdict(m_verdict) != 0) {
    char text[sizeof m_verdict_text] = {};
    m_kwy->VerdictToText(m_verdict, text, static_cast<int32_t>(sizeof text));
    text[sizeof text - 1] = 0;
    std::memcpy(m_verdict_text, text, sizeof text);
    ZAQLogDebug(u"%hs: KWY Ok, res = %08X (%hs)", kName, static_cast<uint32_t>(m_verdict),
                m_verdict_text);
    m_failures = 0;
    m_state1 = Advance(m_state1);
    return;
  }
  m_state1 = 4;
  ZAQLogWarning(u"%hs: KWY returned bad result =%08X", kName, static_cast<uint32_t>(m_verdict));
  throw ZAQErrorException(ZAQ_ERROR_KWY);
}

void KWYCheckContext::Kwy2SendQuery() {
  static const char kName[] = "KWYCheckContext::Kwy2SendQuery";
  if (m_state2 == 2) {
    ZAQLogFlood(u"%hs -- ignore KWY2 query, kwy2 flags=(%d)", kName, 2);
    throw ZAQErrorException(ZAQ_ERROR_KWY);
  }
  m_state2 = 0;
  m_kwy2_sent = Kwy2SendQueryImpl();
  m_state2 = Advance(m_state2);
  Kwy2Client* client = m_kwy2.Get();
  // What the first query left of the budget; never below 0, which the plug-in would take for
  // its own 7000 ms.
  const int64_t left = std::max<int64_t>(0, int64_t{budget_ms()} - static_cast<int64_t>(
                                                                        std::min<uint64_t>(m_kwy1_time_ms, INT32_MAX)));
  Kwy2Reply* replies = static_cast<Kwy2Reply*>(ZAQMalloc(m_allocator, sizeof(Kwy2Reply) * kReplyBlocks));
  if (replies == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  const int32_t received =
      m_kwy->Kwy2ReceiveReply(client, replies, kReplyBlocks, static_cast<int32_t>(left));
  if (received > 0 && received < m_kwy2_sent) {
    ZAQLogInfo(u"KWYSendQuery: KWY2 received not all answers");
  }
  m_state2 = Advance(m_state2);
  ZAQLogDebug(u"KWYSendQuery: KWY2_receive returned %i", received);
  if (received > 0) {
    for (int n = 0; n < kReplyBlocks; ++n) StoreKwy2Reply(n, replies[n]);
  }
  ZAQFree(m_allocator, replies);
  KWY2_shingles* items = m_builder.items();
  const uint64_t count = m_builder.count();
  if (received > 0) {
    for (uint64_t i = 0; i < count; ++i) {
      KWY2_shingles& item = items[i];
      item.reply = nullptr;
      if (item.request_query_num < 0 || item.request_query_num >= kReplyBlocks ||
          item.request_hash_num < 0 || item.request_hash_num >= MAX_HASHES_SETS) {
        continue;
      }
      item.reply = &Replies()[item.request_query_num].hres[item.request_hash_num];
    }
  } else if (count > 0) {
    ZAQLogInfo(u"%hs: KWY2 server was unavailable (timeout = %i)", kName, static_cast<int>(left));
    throw ZAQErrorException(ZAQ_ERROR_KWY);
  }
}

bool KWYCheckContext::StoreKwy2Reply(int n, const Kwy2Reply& reply) {
  if (n < 0 || n >= kReplyBlocks) return false;
  query_res_t& block = Replies()[n];
  std::memset(static_cast<void*>(&block), 0, sizeof block);
  for (int k = 0; k < MAX_HASHES_SETS; ++k) {
    const Kwy2Result& r = reply.results[k];
    hashes_res_t& out = block.hres[k];
    out.clid = r.w1;
    out.dist = r.w2;
    out.flags = r.w3;
    out.clnum = r.w4;
    out.nips[0] = r.h1;
    out.nips[1] = r.h2;
    out.nips[2] = r.h3;
    out.status = r.x1;
    out._rsv8 = r.x2;
    out._rsv32 = r.w5;
    // The plug-in keeps the hashes as they came; the context compares them in host order.
    const Kwy2HashBlock& in = reply.hashes[k];
    const int count = std::min<int>(in.n, MAX_HASHES);
    for (int i = 0; i < count; ++i) {
      block.hset[k].hashes[i] = zaq::ReadBE32(reinterpret_cast<const uint8_t*>(&in.hashes[i]));
    }
    block.hset[k].hh.nh = static_cast<uint8_t>(count);
    block.hset[k].hh.flags = in.b;
    block.hset[k].hh.nh_real = in.c;
  }
  block.status = reply.status;
  block.sh_ver = reply.request_id;
  return true;
}

int32_t KWYCheckContext::Kwy2SendQueryImpl() {
  static const char kName[] = "KWYCheckContext::Kwy2SendQueryImpl";
  Kwy2Request* requests =
      static_cast<Kwy2Request*>(ZAQCalloc(m_allocator, kReplyBlocks * sizeof(Kwy2Request)));
  if (requests == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  struct Release {
    const ZAQAllocator* allocator;
    void* block;
    ~Release() { ZAQFree(allocator, block); }
  } release{m_allocator, requests};
  const int32_t made = KWYSendQuery_PrepareKWY2Requests(requests);
  Kwy2AttrRecord attributes{};
  FillKwy2Attr(&attributes);
  ZAQLogDebug(u"%hs: sending to KWY2 %i requests", kName, made);
  if (made == 0) return 0;
  Kwy2Client* client = m_kwy2.Get();
  Kwy2QueryBlock block;
  std::memcpy(&block, &attributes, sizeof block);
  for (int32_t i = 0; i < made; ++i) {
    const int32_t result =
        m_kwy->Kwy2SendQuery(client, 1, requests[i].entries, requests[i].count, &block);
    if (result > 0 && result <= 8) {
      const Kwy2SocketAddress& server = client->slots[result - 1].server;
      const uint32_t a = ntohl(server.address);
      char dotted[16];
      std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF,
                    (a >> 8) & 0xFF, a & 0xFF);
      ZAQLogDebug(u"Use kwy2 server %hs:%d", dotted, static_cast<int>(ntohs(server.port)));
    }
    if (result < 0) {
      client->error[sizeof client->error - 1] = 0;
      ZAQLogError(u"%hs: error (%hs)", kName, client->error);
      return 0;
    }
    ZAQLogDebug(u"%hs: KWY2_send ok, %i hashes sets", kName, requests[i].count);
  }
  return made;
}

void KWYCheckContext::AnalyzeKwy2Response() {
  if (m_state2 != 2) {
    ZAQLogInfo(u"%hs: trying analyze kwy2 response, which is not in received state",
               "KWYCheckContext::AnalyzeKwy2Response");
    m_state2 = 4;
    throw ZAQErrorException(ZAQ_ERROR_KWY);
  }
  m_state2 = Advance(m_state2);
}

int32_t KWYCheckContext::KWYSendQuery_PrepareKWY2Requests(Kwy2Request* requests) {
  KWY2_shingles* items = m_builder.items();
  const uint64_t count = m_builder.count();
  const bool everything = m_spam_probability == nullptr || m_spam_probability->ids.empty();
  for (uint64_t i = 0; i < count; ++i) {
    KWY2_shingles& item = items[i];
    bool selected = everything;
    if (!selected) {
      const auto& ids = m_spam_probability->ids;
      selected = std::find(ids.begin(), ids.end(), item.sh.cks) != ids.end();
    }
    item.selected = selected ? 1 : 0;
    // Not sent until placed: position 0 of request 0 is a real place.
    item.request_query_num = -1;
    item.request_hash_num = -1;
  }
  const uint16_t level = m_builder.level();
  int32_t made = 0;
  uint64_t i = 0;
  while (i < count && made < kReplyBlocks) {
    Kwy2Request& request = requests[made];
    std::memset(static_cast<void*>(&request), 0, sizeof request);
    int32_t size = 0;
    int32_t in_request = 0;
    while (i < count && in_request < kRequestItems) {
      KWY2_shingles& item = items[i];
      if (item.selected == 0) {
        ++i;
        continue;
      }
      const uint32_t long_count = static_cast<uint32_t>(std::clamp(item.sh.num, 0, MAX_HASHES));
      const uint32_t short_count = static_cast<uint32_t>(std::clamp(item.shs.num, 0, MAX_HASHES));
      bool fits = m_kwy->Kwy2AddSetToPacketSize(&size, long_count) != 0;
      if (fits && short_count > 0) fits = m_kwy->Kwy2AddSetToPacketSize(&size, short_count) != 0;
      if (!fits) {
        if (in_request == 0) {
          ZAQLogError(u"%hs: PrepareKWY2Requests: Too much shingles for send.",
                      "KWYCheckContext::KWYSendQuery_PrepareKWY2Requests");
          return 0;
        }
        break;
      }
      Kwy2QueryEntry& entry = request.entries[in_request];
      FillSet(entry.major, item.sh, 0, level);
      if (short_count > 0) FillSet(entry.expanding, item.shs, kShortSetFlags, level);
      else entry.expanding.request_id = level;
      item.request_query_num = made;
      item.request_hash_num = in_request;
      ++in_request;
      ++i;
    }
    if (in_request == 0) break;
    request.count = in_request;
    ++made;
  }
  return made;
}

size_t KWYCheckContext::PackKwy2Request(const Kwy2Request& request,
                                        const Kwy2AttrRecord& attributes, uint8_t* packet) {
  Kwy2Client* client = m_kwy2.Get();
  Kwy2QueryBlock block;
  std::memcpy(&block, &attributes, sizeof block);
  const uint16_t length =
      m_kwy->Kwy2PackQuery(client, 1, request.entries, request.count, &block, packet, 512);
  if (length == 0 || length > 512) {
    client->error[sizeof client->error - 1] = 0;
    ZAQLogError(u"%hs: Failed preparing KWY2 req_blob:%hs",
                "KWYCheckContext::KWYSendQuery_PrepareKWY2RequestBlob", client->error);
    throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
  }
  return length;
}

void KWYCheckContext::KWYSendQuery_PrepareKWY2RequestBlob(const Kwy2Request& request,
                                                          const Kwy2AttrRecord& attributes,
                                                          TEString<char>& out) {
  uint8_t packet[512];
  const size_t length = PackKwy2Request(request, attributes, packet);
  if (const uint32_t code = out.Append(reinterpret_cast<const char*>(packet), static_cast<int64_t>(length));
      code != 0) {
    throw ZAQErrorException(static_cast<int32_t>(code));
  }
}

int32_t KWYCheckContext::ParseKwy2Reply(int n, const uint8_t* packet, size_t length) {
  if (n < 0 || n >= kReplyBlocks || length > INT32_MAX) return ZAQ_ERROR_INVALID_DATA;
  Kwy2Client* client = nullptr;
  try {
    client = m_kwy2.Get();
  } catch (const ZAQErrorException& e) {
    return e.code();
  }
  Kwy2Reply* reply = static_cast<Kwy2Reply*>(ZAQCalloc(m_allocator, sizeof(Kwy2Reply)));
  if (reply == nullptr) return ZAQ_ERROR_NO_MEMORY;
  const int32_t parsed = m_kwy->Kwy2ParseReply(client, reply, packet, static_cast<int32_t>(length));
  if (parsed == 0) StoreKwy2Reply(n, *reply);
  ZAQFree(m_allocator, reply);
  return parsed == 0 ? 0 : static_cast<int32_t>(ZAQ_ERROR_INVALID_DATA);
}

// ---- notifications ----

void KWYCheckContext::KWYSendVersion() {
  static const char kName[] = "KWYCheckContext::KWYSendVersion";
  if (!m_notify_flag) return;
  ZAQLogDebug(u"%hs: Trying to send kwy version", kName);
  KwyClient* client = nullptr;
  try {
    client = m_kwy1.Get();
  } catch (const ZAQErrorException& e) {
    ZAQLogDebug(u"%hs: Version was not sent because KWYClient failed to initialize (%hs)", kName,
                e.name());
    return;
  }
  const int32_t result = client->SendVersion(kVersionRecord, budget_ms());
  ZAQLogDebug(u"%hs: kwy version has been sent, INFO2 kwy_ret = %i", kName, result);
}

bool KWYCheckContext::KWYSendNotify(uint32_t verdict, int32_t level) {
  static const char kName[] = "KWYCheckContext::KWYSendNotify";
  try {
    if (!m_notify_flag || !(m_kwy1_enabled || m_kwy2_enabled) || m_notify_sent) return false;
    if (!m_version_sent) KWYSendVersion();
    if (KWYPrepareChecksums2() != 0) {
      ZAQLogDebug(u"%hs: notification wasn't sent because checksums weren't succesfully prepared",
                  kName);
      return false;
    }
    const int16_t level16 = static_cast<int16_t>(level);
    const uint32_t low = level16 < 0 ? 0 : level16 > 100 ? 100 : static_cast<uint32_t>(level16);
    uint16_t word = static_cast<uint16_t>((std::min<uint32_t>(verdict, 255) << 8) | low);
    KwyClient* client = m_kwy1.Get();
    const uint64_t total = std::min<uint64_t>(m_checksum_count + m_added_count, kMaxChecksums);
    const int32_t result =
        client->SendNotify(m_checksums, static_cast<int32_t>(total), &word, budget_ms());
    ZAQLogDebug(u"%hs: return code (%i)", kName, result);
    m_notify_sent = true;
    return true;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs zaq exception caught:%hs(%d)", kName, e.name(), e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs std exception caught:%hs", kName, e.what());
  }
  return false;
}

// ---- the verdict ----

bool KWYCheckContext::KWYMatch(uint32_t kind) {
  static const char kName[] = "KWYCheckContext::KWYMatch";
  if (m_state1 != 3) {
    ZAQLogDebug(u"%hs: KWY query wrong state: %u instead %u.", kName, m_state1, 3u);
    return false;
  }
  ZAQLogDebug(u"%hs: KWY query result is %08X (%hs).", kName, static_cast<uint32_t>(m_verdict),
              m_verdict_text);
  const uint32_t verdict = m_verdict >> 8;
  const uint32_t level = m_verdict & 0xFF;
  switch (verdict) {
    case KWY_VERDICT_UNKNOWN: return kind == 2;
    case KWY_VERDICT_NOT_SPAM: return kind == 1;
    case KWY_VERDICT_SPAM: return kind == 0 && level == 100;
    case KWY_VERDICT_VIRUS: return kind == 3;
    default: return false;
  }
}

uint32_t KWYCheckContext::KWYSpamWeight() {
  const uint32_t level = m_verdict & 0xFF;
  if (m_state1 == 3 && (m_verdict >> 8) == KWY_VERDICT_SPAM && level <= 100) return level;
  return 0;
}

namespace {

// Switches one protocol: on makes its client (its code when that fails), off disposes it.
template <typename Holder>
int32_t SwitchProtocol(Holder& holder, bool on, bool& enabled, const char* name, int version) {
  if (on) {
    try {
      holder.Get();
    } catch (const ZAQErrorException& e) {
      ZAQLogError(u"%hs: failed to enable KWY%d, catched error (%d)", name, version, e.code());
      return e.code();
    }
    enabled = true;
    ZAQLogDebug(u"%hs: KWY%d has been enabled", name, version);
  } else {
    holder.Dispose();
    enabled = false;
    ZAQLogDebug(u"%hs: KWY%d has been disabled", name, version);
  }
  return 0;
}

}  // namespace

int32_t KWYCheckContext::SetKwy1Enabled(bool on) {
  return SwitchProtocol(m_kwy1, on, m_kwy1_enabled, "KWYCheckContext::SetKwy1Enabled", 1);
}

int32_t KWYCheckContext::SetKwy2Enabled(bool on) {
  return SwitchProtocol(m_kwy2, on, m_kwy2_enabled, "KWYCheckContext::SetKwy2Enabled", 2);
}

query_res_t KWYCheckContext::KWY2GetQuery(uint32_t index) {
  return Replies()[index < static_cast<uint32_t>(kReplyBlocks) ? index : 0];
}

uint32_t KWYCheckContext::KWY2ProtocolVersion() {
  if (m_kwy == nullptr) {
    ZAQLogError(u"%hs: no kwy library in this build configuration, cannot determine protocol "
                u"version.",
                "KWYCheckContext::KWY2ProtocolVersion");
    return 0;
  }
  return static_cast<uint32_t>(m_kwy->GetKwy2ProtocolVersion());
}

// ---- shingles ----

int32_t KWYCheckContext::KWYMakeShinglesFromMIME(uint32_t level) {
  if (m_shingles_made) return 0;
  if (m_interpreter == nullptr) {
    ZAQLogDebug(u"%hs: CI wasn't initialized", "KWYCheckContext::KWYMakeShinglesFromMIME");
    return ZAQ_ERROR_KWY;
  }
  // Raising leaves through the rules' call: nothing here may hold what it would leak.
  check_timeout().RaiseIfExpired();
  m_builder.SetContentInterpreter(m_interpreter);
  const int result = m_builder.MakeShinglesFromMIME(static_cast<uint16_t>(level), m_min_long_shingles);
  check_timeout().RaiseIfExpired();
  if (result != 0) return result;
  m_shingles_made = true;
  return 0;
}

ShinglesArr KWYCheckContext::GetBuiltShingles() {
  return ShinglesArr{m_builder.items(), m_builder.count()};
}

int32_t KWYCheckContext::KWYIndexInDBForResponse(size_t query_number, size_t hash_number) {
  const KWY2_shingles* items = m_builder.items();
  for (uint64_t i = 0; i < m_builder.count(); ++i) {
    const KWY2_shingles& item = items[i];
    if (item.selected == 0 || item.request_query_num < 0 || item.request_hash_num < 0) continue;
    if (static_cast<uint64_t>(item.request_query_num) != query_number ||
        static_cast<uint64_t>(item.request_hash_num) != hash_number) {
      continue;
    }
    return item.entity != nullptr && i <= INT32_MAX ? static_cast<int32_t>(i) : -1;
  }
  return -1;
}

size_t KWYCheckContext::KWYShortShinglesDistanceForResponse(size_t query_number,
                                                            size_t hash_number) {
  const int32_t i = KWYIndexInDBForResponse(query_number, hash_number);
  if (i < 0 || query_number >= static_cast<size_t>(kReplyBlocks) ||
      hash_number >= static_cast<size_t>(MAX_HASHES_SETS)) {
    return kFarDistance;
  }
  KWY2_shingles& item = m_builder.items()[i];
  uint64_t length = 0;
  const char* text = item.entity->get_saved_cf_body(&length);
  if (text == nullptr || length == 0) return kFarDistance;
  shingles fresh{};
  fresh.num_max = MAX_HASHES;
  fresh.type = 2;
  fresh.version = 0;
  const int made = shingles_make(m_allocator, m_loader_context, text,
                                 static_cast<int>(std::min<uint64_t>(length, INT32_MAX)), &fresh);
  if (made < 1 || made > MAX_HASHES) {
    shingles_free(m_allocator, &fresh);
    return kFarDistance;
  }
  shingles_free(m_allocator, &item.shs);
  item.shs = fresh;
  if (item.shs.num <= 0) return kFarDistance;
  const hashes_set_t& set = Replies()[query_number].hset[hash_number];
  // A count the peer claimed beyond the set is cut to it.
  const int count = std::min<int>(set.hh.nh, MAX_HASHES);
  return static_cast<size_t>(
      shingles_distance(&item.shs, reinterpret_cast<const int*>(set.hashes), count));
}

int32_t KWYCheckContext::MatchAtLeastShingles(int32_t count, uint32_t document_id, bool* found) {
  static const char kName[] = "KWYCheckContext::MatchAtLeastShingles";
  bool ignored = false;
  if (found == nullptr) found = &ignored;
  *found = false;
  if (m_searcher == nullptr) {
    ZAQLogInfo(u"%hs: no shingles request interface provided", kName);
    return 0;
  }
  // Outside the handlers below: a time limit that passed ends the rules' call from here.
  if (const int32_t code = KWYMakeShinglesFromMIME(0); code != 0) {
    ZAQLogError(u"%hs: can't make shingles from mime,error code =%d", kName, code);
    return code;
  }
  try {
    return MatchAtLeastShinglesImpl(count, document_id, found);
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: zaq exception caught(%hs)", kName, e.name());
    return e.code();
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: std exception caught(%hs)", kName, e.what());
    return ZAQ_ERROR_UNSPECIFIED;
  }
}

int32_t KWYCheckContext::MatchAtLeastShinglesImpl(int32_t count, uint32_t document_id,
                                                  bool* found) {
  const KWY2_shingles* items = m_builder.items();
  uint64_t hashes[MAX_HASHES];
  for (uint64_t i = 0; i < m_builder.count(); ++i) {
    const shingles& set = items[i].sh;
    const int n = std::clamp(set.num, 0, MAX_HASHES);
    for (int k = 0; k < n; ++k) hashes[k] = set.sarr[k].hv;
    autox::SearchResultRange range{nullptr, nullptr};
    const obx::result_t result = m_searcher->Search(hashes, static_cast<size_t>(n), &range);
    if (obx::Failed(result)) {
      ZAQLogWarning(u"%hs: can't perform search request", "KWYCheckContext::MatchAtLeastShingles");
      continue;
    }
    for (const autox::SearchResult* r = range.begin; r != nullptr && r != range.end; ++r) {
      if (r->document == document_id && count >= 0 && r->matches >= static_cast<uint32_t>(count)) {
        *found = true;
        return 0;
      }
    }
  }
  return 0;
}

// ---- hooks and the engine's checksums ----

int32_t KWYCheckContext::KWYPrepareChecksums2() { return ZAQ_ERROR_KWY; }
int32_t KWYCheckContext::FillKwy2Attr(Kwy2AttrRecord*) { return ZAQ_ERROR_KWY; }

int32_t KWYCheckContext::KWYSendChecksums(const KwyChecksum* records, uint64_t count,
                                          uint16_t* verdict, int32_t kind, uint32_t timeout_ms) {
  KwyClient* client = nullptr;
  try {
    client = m_kwy1.Get();
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: query failed to send (exception caught, code: %d)",
                "KWYCheckContext::KWYSendQuery", e.code());
    return e.code();
  }
  // Clears the client's last error text: the plug-in sets it at every operation.
  const int32_t n = static_cast<int32_t>(std::min<uint64_t>(count, kMaxChecksums));
  const int32_t timeout = timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(timeout_ms);
  int32_t result = 0;
  switch (kind) {
    case 2: result = client->SendQuery(records, n, verdict, timeout); break;
    case 3: result = client->SendReport(records, n, verdict, timeout); break;
    case 4: result = client->SendQueryPacked(records, n, verdict, timeout); break;
    default: result = 0; break;
  }
  if (result > 0) return 0;
  const char* text = client->GetLastErrorText();
  if (text != nullptr && text[0] != 0) ZAQLogError(u"%hs", text);
  return ZAQ_ERROR_KWY;
}
