// The callbacks through which the engine's cloud client sends its requests and notifications
// to the host's cloud client. Any non-zero result counts as a failed send; a response is
// allocated through the given allocator record and belongs to the engine afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"

extern "C" {

// An empty range points at an empty text, never at null.
struct ZAQByteRange {
  void* data;
  size_t size;
};

typedef uint32_t (*ZAQCloudRequestFn)(void* user_data, const ZAQAllocator* allocator,
                                      uint32_t timeout_ms, const ZAQByteRange* request,
                                      ZAQByteRange* response);
typedef uint32_t (*ZAQCloudNotifyFn)(void* user_data, const ZAQByteRange* notification);

// The third field of ZAQCheckCallbacks points at this record.
struct ZAQCloudTransportCallbacks {
  ZAQCloudRequestFn request_callback;
  ZAQCloudNotifyFn notify_callback;
  void* user_data;
};

}  // extern "C"
