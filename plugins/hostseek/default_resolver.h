// The synchronous resolver behind ZAQHostSeekInterface: the resolver made by
// ZAQHostSeekCreate and the run that answers an array of ZAQDnsRequest records over rsv.
#pragma once

#include <cstdint>

#include "plugins/hostseek/rsv.h"
#include "zaq/allocator.h"
#include "zaq/hostseek.h"

namespace hostseek {

struct DefaultResolver {
  const ZAQAllocator* allocator;
  rsv_state rsv;
};

// ZAQHostSeekCreate's work: 0, 1 (null argument), 3 (no memory) or 23 (rsv_init failed).
uint32_t CreateDefaultResolver(const ZAQAllocator* allocator, const rsv_config& config,
                               void** out);
uint32_t DestroyDefaultResolver(void* resolver);

// The run function of every record GetZAQHostSeek makes.
uint32_t DefaultResolverRun(void* resolver, ZAQDnsRequest* requests, uint32_t count,
                            uint32_t timeout_ms);

// The question name of a request; false when it does not fit the buffer.
void QuestionName(const ZAQDnsRequest& request, char* out, size_t size);

// The decoders: a request's status from an rsv outcome and the answer it received.
int32_t DecodeA(ZAQDnsRequest* request, int32_t status, const uint8_t* answer, int32_t length);
int32_t DecodeNames(ZAQDnsRequest* request, uint16_t type, int32_t status, const uint8_t* answer,
                    int32_t length);
int32_t DecodeTxt(ZAQDnsRequest* request, int32_t status, const uint8_t* answer, int32_t length);

}  // namespace hostseek
