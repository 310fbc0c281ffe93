// What each check of a message found, as the host prints it. The engine's result records
// carry the verdict, the category and the executed rules, but no record of the single
// checks: the rule program reports them through result headers, which the engine gives the
// host as result lines without the "X-Quorvane-" prefix. The lines read, as the sample
// rule program writes them:
//
//   Authentication-Results: <authserv-id>; spf=<result> [smtp.mailfrom=...];
//       dkim=<result> header.d=<domain> header.s=<selector> (one per signature, or
//       dkim=none); dmarc=<result> [(p=<policy>)] header.from=<domain>
//   Categories: <name>, <name>      the content-filtration categories found
//   Image: <type>, <type>           the image signature types that matched
//   Dnsbl: <zone>, <zone>           the block-list zones that list the client address
//   Surbl: <zone>, <zone>           the zones that list a domain of the message's URLs
//   Ip-Reputation: <answer>         the IP analyzer's answer (external, internal)
//
// "none" stands for an empty list (Ip-Reputation: none, for no answer). Names and methods
// are compared without regard to case; a check without its line or method did not run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zaq/check_config.h"

namespace cli {

inline constexpr char kAuthenticationResultsLine[] = "Authentication-Results";
inline constexpr char kCategoriesLine[] = "Categories";
inline constexpr char kImageLine[] = "Image";
inline constexpr char kDnsblLine[] = "Dnsbl";
inline constexpr char kSurblLine[] = "Surbl";
inline constexpr char kIpReputationLine[] = "Ip-Reputation";

struct DkimSignatureResult {
  std::string result;
  std::string domain;    // header.d, empty when not named
  std::string selector;  // header.s
};

struct CheckReport {
  std::optional<std::string> spf;
  std::optional<std::vector<DkimSignatureResult>> dkim;  // empty: no signature
  std::optional<std::string> dmarc;
  std::optional<std::vector<std::string>> dnsbl;
  std::optional<std::vector<std::string>> surbl;
  std::optional<std::vector<std::string>> categories;
  std::optional<std::vector<std::string>> image;
  std::optional<std::string> ip_reputation;
  // The checks the host left out because no DNS server answered, each once.
  std::vector<std::string> timed_out;

  void AddTimedOut(const std::string& check);
};

// The report of the result lines; lines of other names are passed over, and a line or a
// method named twice keeps its first value.
CheckReport ReadCheckReport(const char* const* lines, uint32_t count);

// Drops what the configuration of the check had switched off (SPF, DNSBL, SURBL, images,
// content filtration): the rules may still write a line for them, but they did not run.
void KeepChecksThatRan(const ZAQCheckConfig& config, CheckReport* report);

}  // namespace cli
