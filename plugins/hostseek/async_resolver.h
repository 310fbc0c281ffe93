// The asynchronous resolver over c-ares: a queue of (name, type) requests that Resolve sends
// together and reports, one answer extractor after another, to the caller's handler.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "zaq/allocator.h"
#include "zaq/hostseek.h"

namespace Hostseek {

struct AsyncConfig {
  in_addr servers[3];
  int32_t server_count = 0;      // none: requests end as errors, unsent
  uint16_t port = 53;
  const char* resolver_config_file = nullptr;  // handed to c-ares for its other defaults
};

// 0 with *out the caller's (released with ZAQDelete(allocator, *out)), or 3, 10, 16.
uint32_t CreateHostSeek(const ZAQAllocator* allocator, const AsyncConfig& config,
                        IResolver** out);

// The extractor of a request type (1, 12, 15, 16; any other the base's), for the fuzz target
// and the tests: it parses an answer as the completion of a sent query would.
std::shared_ptr<IAnswerExtractor> MakeAnswerExtractor(const ZAQAllocator* allocator,
                                                      const char* domain, int type);

// The status an extractor reports for a c-ares status.
uint32_t MapAresStatus(int status);

}  // namespace Hostseek
