// The DNS resolver library's two interface objects and the records that cross them: the
// synchronous resolver record every library asks DNS questions through, and the factory of
// asynchronous resolvers. Slots: 0 destructor, 1 GetAllocator, 2 SetLogLevel, then their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/interface.h"
#include "zaq/loader.h"

extern "C" {

// One question and its answer; an array of them is one run.
struct ZAQDnsRequest {
  int32_t kind;    // 0 A, 1 PTR, 2 MX, 3 TXT
  int32_t status;  // out: 0 answered, 1 no such name or data, 2 error or time-out
  char name[256];  // in: the name (cut to 255); out (PTR, MX): the names, each NUL-ended
  char text[512];  // out (TXT): the SPF text
  uint64_t text_length;
  uint8_t ipv4[4];  // out (A); in (PTR)
  uint8_t ipv4_prefix;
  uint8_t ipv6[16];  // in (PTR): used when any byte is non-zero
  uint8_t ipv6_prefix;
};

typedef uint32_t (*ZAQHostSeekRun)(void* user_data, ZAQDnsRequest* requests, uint32_t count,
                                   uint32_t timeout_ms);

// The resolver record: the host's, or made by GetZAQHostSeek.
struct ZAQHostSeek {
  ZAQHostSeekRun run;
  void* user_data;
};

}  // extern "C"

static_assert(sizeof(ZAQDnsRequest) == 808);
static_assert(offsetof(ZAQDnsRequest, status) == 4);
static_assert(offsetof(ZAQDnsRequest, name) == 8);
static_assert(offsetof(ZAQDnsRequest, text) == 264);
static_assert(offsetof(ZAQDnsRequest, text_length) == 776);
static_assert(offsetof(ZAQDnsRequest, ipv4) == 784);
static_assert(offsetof(ZAQDnsRequest, ipv4_prefix) == 788);
static_assert(offsetof(ZAQDnsRequest, ipv6) == 789);
static_assert(offsetof(ZAQDnsRequest, ipv6_prefix) == 805);
static_assert(sizeof(ZAQHostSeek) == 16);

namespace Hostseek {

// Values of IAnswerExtractor::GetStatus.
enum : uint32_t { kDnsOk = 0, kDnsHostNotFound = 1, kDnsTimeoutExpired = 2, kDnsError = 3 };
// Results of IResolverHandler::OnResponse.
enum : uint32_t { kContinue = 0, kBreak = 1 };

class IResourceRecord {
 public:
  virtual ~IResourceRecord() = default;
  virtual const char* GetType() const = 0;  // 1
  virtual const char* GetData() const = 0;  // 2: A records as "%d.%d.%d.%d", AAAA as inet_ntop
};

class IAnswerExtractor {
 public:
  virtual ~IAnswerExtractor() = default;
  virtual const char* GetDomain() const = 0;                       // 1
  virtual const char* GetRequestType() const = 0;                  // 2: "A", "AAAA", "PTR", "MX", "TXT"
  virtual uint32_t GetStatus() const = 0;                          // 3: kDnsOk ...
  virtual size_t GetRecordsCount() const = 0;                      // 4
  virtual const IResourceRecord* GetRecord(size_t index) const = 0;  // 5: null past the end
  // 6: takes the records of a whole DNS answer; errors become the status.
  virtual void ParseDnsResponse(const unsigned char* answer, int length) = 0;
};

class IResolverHandler {
 public:
  virtual ~IResolverHandler() = default;
  virtual uint32_t OnResponse(IAnswerExtractor* answer) = 0;  // 1: kContinue or kBreak
};

class IResolver {
 public:
  virtual ~IResolver() = default;
  // 1: 0 queued (a name that cannot be asked is dropped with 0), 2 for a null argument or an
  // unknown type ("A", "AAAA", "PTR", "MX", "TXT" in any case), 1 on failure.
  virtual uint32_t AddRequest(const char* domain, const char* type) = 0;
  // 2: 0 at once when nothing is queued or the time-out is 0 (no handler call); 1 on failure.
  virtual uint32_t Resolve(uint32_t timeout_ms, IResolverHandler* handler) = 0;
  // 3, 4: the same for one of several callers sharing the resolver (the rules and SPF): a
  // requester's Resolve sends and reports only the requests that requester queued, and the
  // others stay queued for their own Resolve; a failed Resolve (1) drops what it could not
  // send. The requester is any address the caller owns; slots 1 and 2 are those of the
  // requester null, whose requests a failed Resolve keeps. A resolver with one caller may keep
  // these defaults, which share one queue.
  virtual uint32_t AddRequestFor(const void* requester, const char* domain, const char* type) {
    (void)requester;
    return AddRequest(domain, type);
  }
  virtual uint32_t ResolveFor(const void* requester, uint32_t timeout_ms, IResolverHandler* handler) {
    (void)requester;
    return Resolve(timeout_ms, handler);
  }
};

}  // namespace Hostseek

class ZAQHostSeekInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
  ~ZAQHostSeekInterface() override = default;

  virtual ZAQHostSeek* GetZAQHostSeek(const ZAQAllocator* allocator) = 0;               // 3
  virtual uint32_t ZAQHostSeekCreate(const ZAQAllocator* allocator, void** out) = 0;     // 4
  virtual uint32_t ZAQDefaultResolverRun(void* resolver, ZAQDnsRequest* requests,
                                         uint32_t count, uint32_t timeout_ms) = 0;       // 5
  virtual uint32_t ZAQHostSeekDestroy(void* resolver) = 0;                               // 6
};

class ZAQHostSeekAsyncFactory : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
  ~ZAQHostSeekAsyncFactory() override = default;

  // The resolver is the caller's: it is released with ZAQDelete(allocator, resolver), the
  // virtual destructor and then the block freed through the same allocator.
  virtual uint32_t CreateResolver(const ZAQAllocator* allocator,
                                  Hostseek::IResolver** out) = 0;  // 3
};
