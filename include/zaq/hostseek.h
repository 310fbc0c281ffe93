// The DNS resolver library's two interface objects and the records that cross them: the
// synchronous resolver record every library asks DNS questions through, and the factory of
// asynchronous resolvers. Slots: 0 destructor, 1 GetAllocator, 2 SetLogLevel, then their own.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/interface.h"
#include "zaq/loader.h"

extern "C" {

// One question and its answer; an array of them is one run.
struct ZAQDnsRequest {
  int32_t kind;    // 0 A, 1 PTR, 2 MX, 3 TXT
  int32_t status;  // out: 0 answered, 1 no such name or data, 2 error or time-out
  char name[256];
  char text[512];
  uint64_t text_length;
  uint8_t ipv4[4];
  uint8_t ipv4_prefix;
  uint8_t ipv6[16];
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

namespace Hostseek {

class IResourceRecord {
 public:
  virtual ~IResourceRecord() = default;
  virtual const char* GetType() = 0;  // 1
  virtual const char* GetData() = 0;  // 2
};

class IAnswerExtractor {
 public:
  virtual ~IAnswerExtractor() = default;
  virtual const char* GetQueryName() = 0;                 // 1
  virtual const char* GetType() = 0;                      // 2
  virtual int GetStatus() = 0;                            // 3: 0 found, 1 not found, 2 time-out, 3 error
  virtual uint32_t GetRecordCount() = 0;                  // 4
  virtual IResourceRecord* GetRecord(uint32_t index) = 0;  // 5
};

class IResolverHandler {
 public:
  virtual ~IResolverHandler() = default;
  virtual int OnResponse(IAnswerExtractor* answer) = 0;  // 0 go on, 1 stop
};

class IResolver {
 public:
  virtual ~IResolver() = default;
  // 0 queued, 2 for a null argument or an unknown type, 1 on failure.
  virtual int AddRequest(const char* domain, const char* type, void* unused) = 0;
  // 0 at once when nothing is queued or the time-out is 0; 1 on failure.
  virtual int Resolve(uint32_t timeout_ms, IResolverHandler* handler) = 0;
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
