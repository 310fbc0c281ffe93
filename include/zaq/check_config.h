// The check configuration that the host gives with every Check and Recheck: 27 switches and
// numbers of 32 bits (non-zero = on).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct ZAQCheckConfig {
  uint32_t use_profiles;
  uint32_t use_IMQ;
  uint32_t use_content_filtration;
  uint32_t use_SPF;
  uint32_t use_DNS;
  uint32_t use_SURBL;
  uint32_t use_SURBL_default_list;
  uint32_t use_DNSBL;
  uint32_t use_DNSBL_default_list;
  uint32_t use_ostrel;
  uint32_t parse_plain_text;
  uint32_t parse_html;
  uint32_t parse_pdf;
  uint32_t parse_msoffice;
  uint32_t parse_rtf;
  uint32_t DNS_timeout_in_ms;
  uint32_t received_headers_limit;
  uint32_t ips_offset;
  uint32_t application_id;
  uint32_t application_version_maj;
  uint32_t application_version_min;
  uint32_t application_version_build;
  uint32_t check_timeout;  // milliseconds, 0: none
  int32_t cloud_transport_type;
  uint32_t use_cloud_verdict;
  uint32_t use_cloud_notification;
  uint32_t cloud_verdict_timeout_in_ms;
};

}  // extern "C"

static_assert(sizeof(ZAQCheckConfig) == 27 * 4);
static_assert(offsetof(ZAQCheckConfig, DNS_timeout_in_ms) == 15 * 4);
static_assert(offsetof(ZAQCheckConfig, check_timeout) == 22 * 4);
static_assert(offsetof(ZAQCheckConfig, cloud_verdict_timeout_in_ms) == 26 * 4);
