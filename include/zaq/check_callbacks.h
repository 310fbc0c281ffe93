// The record the host hands to session creation; the session keeps a copy.
#pragma once

#include "zaq/allocator.h"

struct ZAQHostSeek;
struct ZAQCloudTransportCallbacks;

extern "C" {

struct ZAQCheckCallbacks {
  const ZAQAllocator* allocator;     // null: the database's
  ZAQHostSeek* resolver;             // null: a default resolver the session owns
  ZAQCloudTransportCallbacks* cloud;  // or null
  void* environment;                 // what the rules reach as "ObxEnvironment"
  void* host_context;                // the host's service locator, or null
};

}  // extern "C"
