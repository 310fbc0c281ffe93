#include "plugins/hostseek/default_resolver.h"

#include <cstdio>
#include <cstring>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "zaq/errors.h"

namespace hostseek {

namespace {

constexpr char kRun[] = "ZAQDefaultResolverRun";
constexpr int32_t kStatusFound = 0;
constexpr int32_t kStatusNoName = 1;
constexpr int32_t kStatusError = 2;
constexpr int32_t kPerTryLimitMs = 2000;

int32_t DnsTypeOf(int32_t kind) {
  switch (kind) {
    case 1:
      return 12;  // PTR
    case 2:
      return 15;  // MX
    case 3:
      return 16;  // TXT
    default:
      return 1;  // A, and the kinds that are answered with an error
  }
}

void SetAll(ZAQDnsRequest* requests, uint32_t count, int32_t status) {
  for (uint32_t i = 0; i < count; ++i) requests[i].status = status;
}

bool AnyByte(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return true;
  }
  return false;
}

}  // namespace

void QuestionName(const ZAQDnsRequest& request, char* out, size_t size) {
  if (request.kind == 1 && AnyByte(request.ipv6, sizeof(request.ipv6))) {
    size_t at = 0;
    for (int i = 15; i >= 0; --i) {
      at += static_cast<size_t>(std::snprintf(out + at, size - at, "%.1x.%.1x.",
                                              request.ipv6[i] & 0xF, request.ipv6[i] >> 4));
    }
    std::snprintf(out + at, size - at, "ip6.arpa");
  } else if (request.kind == 1) {
    std::snprintf(out, size, "%d.%d.%d.%d.in-addr.arpa", request.ipv4[3], request.ipv4[2],
                  request.ipv4[1], request.ipv4[0]);
  } else {
    const size_t length = strnlen(request.name, 255);
    const size_t copied = length < size ? length : size - 1;
    std::memcpy(out, request.name, copied);
    out[copied] = '\0';
  }
}

int32_t DecodeA(ZAQDnsRequest* request, int32_t status, const uint8_t* answer, int32_t length) {
  if (status == RSV_ERR_NAME) return kStatusNoName;
  std::memset(request->ipv4, 0, sizeof(request->ipv4));
  if (status < 0) return kStatusError;
  rsv_parse parse;
  if (rsv_initparse(&parse, answer, static_cast<size_t>(length)) != 0) return kStatusError;
  for (uint32_t i = 0; i < parse.counts[1]; ++i) {
    rsv_record record;
    if (rsv_parserr(&parse, 1, i, &record) != 0) return kStatusError;
    if (record.type != 1) continue;
    if (record.rdata_length != 4) return kStatusError;
    std::memcpy(request->ipv4, record.rdata, 4);
    return kStatusFound;
  }
  return kStatusError;
}

int32_t DecodeNames(ZAQDnsRequest* request, uint16_t type, int32_t status, const uint8_t* answer,
                    int32_t length) {
  if (status == RSV_ERR_NAME) return kStatusNoName;
  if (status < 0) return kStatusError;
  rsv_parse parse;
  if (rsv_initparse(&parse, answer, static_cast<size_t>(length)) != 0) return kStatusError;
  size_t at = 0;
  int names = 0;
  for (uint32_t i = 0; i < parse.counts[1]; ++i) {
    rsv_record record;
    if (rsv_parserr(&parse, 1, i, &record) != 0) return kStatusError;
    if (record.type != type) continue;
    const size_t skip = type == 15 ? 2 : 0;
    if (record.rdata_length <= skip) return kStatusError;
    char name[256];
    const int32_t used = rsv_expand_name(answer, answer + length, record.rdata + skip, name, 255);
    // The name's own bytes stay inside the record's data.
    if (used < 0 || static_cast<size_t>(used) > record.rdata_length - skip) return kStatusError;
    const size_t name_length = std::strlen(name);
    if (at + name_length + 2 > sizeof(request->name)) break;
    std::memcpy(request->name + at, name, name_length);
    request->name[at + name_length] = '\0';
    request->name[at + name_length + 1] = '\0';
    at += name_length + 1;
    ++names;
  }
  return names > 0 ? kStatusFound : kStatusError;
}

int32_t DecodeTxt(ZAQDnsRequest* request, int32_t status, const uint8_t* answer, int32_t length) {
  if (status == RSV_ERR_SERVER_FAILURE || status == RSV_ERR_NAME || status == RSV_ERR_BAD_LABEL) {
    return kStatusNoName;
  }
  if (status < 0) return kStatusError;
  rsv_parse parse;
  if (rsv_initparse(&parse, answer, static_cast<size_t>(length)) != 0) return kStatusError;
  std::memset(request->text, 0, sizeof(request->text));
  request->text_length = 0;
  for (uint32_t i = 0; i < parse.counts[1]; ++i) {
    rsv_record record;
    if (rsv_parserr(&parse, 1, i, &record) != 0) return kStatusError;
    if (record.type != 16 || record.rdata_length <= 7 ||
        std::memcmp(record.rdata + 1, "v=spf1", 6) != 0) {
      continue;
    }
    size_t text = 0;
    size_t at = 0;
    while (at < record.rdata_length) {
      const size_t piece = record.rdata[at];
      if (piece == 0 || at + 1 + piece > record.rdata_length) break;
      const size_t room = sizeof(request->text) - 1 - text;
      const size_t copied = piece < room ? piece : room;
      std::memcpy(request->text + text, record.rdata + at + 1, copied);
      text += copied;
      at += 1 + piece;
    }
    request->text[text] = '\0';
    request->text_length = text;
    break;
  }
  return kStatusFound;
}

uint32_t CreateDefaultResolver(const ZAQAllocator* allocator, const rsv_config& config,
                               void** out) {
  if (allocator == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  auto* resolver = static_cast<DefaultResolver*>(ZAQCalloc(allocator, sizeof(DefaultResolver)));
  *out = nullptr;
  if (resolver == nullptr) return ZAQ_ERROR_NO_MEMORY;
  resolver->allocator = allocator;
  const int32_t code = rsv_init(&resolver->rsv, &config);
  if (code != 0) {
    ZAQLogError(u"ZAQHostSeekCreate: rsv_init returned (%i)", code);
    rsv_close(&resolver->rsv);
    ZAQFree(allocator, resolver);
    return ZAQ_ERROR_DNS_INIT;
  }
  *out = resolver;
  return 0;
}

uint32_t DestroyDefaultResolver(void* resolver) {
  if (resolver == nullptr) return 0;
  auto* own = static_cast<DefaultResolver*>(resolver);
  rsv_close(&own->rsv);
  ZAQFree(own->allocator, own);
  return 0;
}

uint32_t DefaultResolverRun(void* resolver, ZAQDnsRequest* requests, uint32_t count,
                            uint32_t timeout_ms) {
  if (resolver == nullptr || requests == nullptr) return ZAQ_ERROR_DNS_INIT;
  auto* own = static_cast<DefaultResolver*>(resolver);
  rsv_state& rsv = own->rsv;
  const int32_t timeout = static_cast<int32_t>(timeout_ms);
  SetAll(requests, count, kStatusNoName);
  rsv.total = timeout;
  if (timeout <= 0 || (rsv.options & RSV_INITIALISED) == 0) {
    ZAQLogError(u"ZAQDefaultResolverRun: rsv_settimeout returned (%i)",
                timeout <= 0 ? RSV_ERR_TIMEOUT : RSV_ERR_NOT_INITIALISED);
    SetAll(requests, count, kStatusError);
    return ZAQ_ERROR_DNS_INIT;
  }
  if (rsv.server_count <= 0) {
    ZAQLogError(u"ZAQDefaultResolverRun: no DNS servers are available now");
    SetAll(requests, count, kStatusError);
    return ZAQ_ERROR_DNS_INIT;
  }
  rsv.retrans = timeout < kPerTryLimitMs ? timeout : kPerTryLimitMs;
  rsv.retry = 2 * rsv.retrans < timeout ? 2 : 1;
  if (count == 0) return 0;

  const ZAQAllocator* allocator = own->allocator;
  auto* queries = static_cast<rsv_query*>(ZAQCalloc(allocator, count * sizeof(rsv_query)));
  auto* names = static_cast<char**>(ZAQCalloc(allocator, count * sizeof(char*)));
  bool ok = queries != nullptr && names != nullptr;
  for (uint32_t i = 0; ok && i < count; ++i) {
    names[i] = static_cast<char*>(ZAQMalloc(allocator, 256));
    ok = names[i] != nullptr;
    if (!ok) break;
    QuestionName(requests[i], names[i], 256);
    queries[i].name = names[i];
    queries[i].type = DnsTypeOf(requests[i].kind);
  }
  auto release = [&]() {
    if (names != nullptr) {
      for (uint32_t i = 0; i < count; ++i) {
        if (names[i] != nullptr) ZAQFree(allocator, names[i]);
      }
      ZAQFree(allocator, names);
    }
    if (queries != nullptr) ZAQFree(allocator, queries);
  };
  if (!ok) {
    // The run did not run: "no such name" would be a false answer.
    release();
    SetAll(requests, count, kStatusError);
    return ZAQ_ERROR_NO_MEMORY;
  }

  const int32_t listed = rsv_query_list(&rsv, queries, static_cast<int32_t>(count));
  if (listed < 0) {
    if (listed == RSV_ERR_NO_SERVERS || listed == -28) {
      ZAQLogError(u"ZAQDefaultResolverRun: no DNS servers are available now");
    } else {
      ZAQLogError(u"ZAQDefaultResolverRun: rsv_query_list returned (%i)", listed);
    }
    release();
    SetAll(requests, count, kStatusError);
    return ZAQ_ERROR_HOSTSEEK;
  }
  uint32_t failed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const rsv_query& q = queries[i];
    if (q.status >= 0 || q.status == RSV_ERR_NAME) continue;
    ++failed;
    if (q.status == RSV_WAITING) {
      ZAQLogWarning(u"%hs: timeout expired for (query=%hs) (type=%d) (timeout=%d ms)", kRun,
                    q.name, q.type, timeout);
    }
  }
  if (failed == count) {
    ZAQLogInfo(u"ZAQDefaultResolverRun: no DNS answers (timeout=%d ms)", timeout);
    release();
    SetAll(requests, count, kStatusError);
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    ZAQDnsRequest& request = requests[i];
    const rsv_query& q = queries[i];
    switch (request.kind) {
      case 0:
        request.status = DecodeA(&request, q.status, q.answer, q.answer_length);
        break;
      case 1:
      case 2:
        request.status = DecodeNames(&request, static_cast<uint16_t>(q.type), q.status, q.answer,
                                     q.answer_length);
        break;
      case 3:
        request.status = DecodeTxt(&request, q.status, q.answer, q.answer_length);
        break;
      default:
        request.status = kStatusError;
        break;
    }
  }
  release();
  return 0;
}

}  // namespace hostseek
