// The SMTP envelope of one message and its address records, as the host hands them to a
// check and the rules read them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct ZAQIPAddress {
  uint8_t p1, p2, p3, p4;  // network order, p1 first
  uint8_t mask;            // low-order bits that comparisons ignore
};

struct ZAQIP6Address {
  uint8_t p[16];  // network order
  uint8_t mask;
};

struct ZAQEnvelope {
  ZAQIPAddress client_address;
  const char* smtp_result_buffer;
  uint64_t smtp_result_size;
  const char* client_name;
  const char* helo_name;
  const char* mail_from;
  const char* const* recipients;
  uint32_t recipients_count;
  const char* smtp_result_serialization_key;
  ZAQIP6Address client_address_v6;
};

}  // extern "C"

constexpr int ZAQ_IP_V4_LEN = 4;
constexpr int ZAQ_IP_V6_LEN = 16;

static_assert(sizeof(ZAQIPAddress) == 5);
static_assert(sizeof(ZAQIP6Address) == 17);
static_assert(offsetof(ZAQEnvelope, smtp_result_buffer) == 8);
static_assert(offsetof(ZAQEnvelope, smtp_result_size) == 16);
static_assert(offsetof(ZAQEnvelope, recipients) == 48);
static_assert(offsetof(ZAQEnvelope, recipients_count) == 56);
static_assert(offsetof(ZAQEnvelope, smtp_result_serialization_key) == 64);
static_assert(offsetof(ZAQEnvelope, client_address_v6) == 72);
