// Named text settings carried by the loader context: what the system would otherwise take
// from the machine (the DNS server list and port, ...). The host fills them when it makes the
// context; each library reads the ones it needs where it needs them and uses the system's
// value when a setting is absent. The system's own code reads no environment variable.
#pragma once

#include <cstdint>

extern "C" {

// Name and value are NUL-terminated UTF-8, owned by the context's allocator.
struct ZAQSetting {
  char* name;
  char* value;
};

struct ZAQSettingList {
  ZAQSetting* items;
  uint32_t count;
};

}  // extern "C"

static_assert(sizeof(ZAQSetting) == 16);
static_assert(sizeof(ZAQSettingList) == 16);

// The resolver configuration file whose "nameserver" lines list the DNS servers
// (default /etc/resolv.conf).
#define ZAQ_SETTING_RESOLVER_CONFIG_FILE "ResolverConfigFile"
// The UDP and TCP port of those servers (default 53).
#define ZAQ_SETTING_DNS_PORT "DnsPort"
// The per-user folder of the named objects shared by the engine, the cloud update service and
// the adapter (default /dev/shm/zaq-<euid>); see zaq/named_objects.h.
#define ZAQ_SETTING_RUNTIME_FOLDER "RuntimeFolder"

// How long a writer waits for the lock of a shared storage file (the local message store, the
// IP analyzer's counts) before it gives up, in milliseconds (default 10000).
#define ZAQ_SETTING_STORAGE_LOCK_WAIT "StorageLockWait"
