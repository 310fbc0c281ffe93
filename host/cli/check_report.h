// What each check of a message found, as the host prints it. The engine's result records
// carry the verdict, the category and the executed rules, but no record of the single
// checks: the rule program reports them through result headers, which the engine gives the
// host as result lines (a header "X-Quorvane-Check-SPF: pass" becomes the line
// "Check-SPF: pass"). The names and the form of their values:
//
//   Check-SPF: <result>                  the SPF result (pass, fail, softfail, neutral, none,
//                                        temperror, permerror)
//   Check-DKIM: <result> <domain>        one line per signature (an empty value: the message
//                                        carries none)
//   Check-DMARC: <result>                the DMARC result of the From domain
//   Check-DNSBL: <zone>; <zone>          the block-list zones that list the client address
//   Check-SURBL: <zone>; <zone>          the zones that list a domain of the message's URLs
//   Check-Categories: <name>; <name>     the content-filtration category names found
//   Check-Image: <type>; <type>          the image signature types that matched
//   Check-IP-Reputation: <answer>        the IP analyzer's answer for the client address
//   Check-Timed-Out: <check>; <check>    the checks whose DNS questions went unanswered
//                                        (spf, dkim, dmarc, dnsbl, surbl, dns)
//
// Lists are separated by ";" (spaces around the items do not count); an empty list says
// that the check ran and found nothing. Names are compared without regard to case. A check
// without its line did not run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

inline constexpr char kCheckLinePrefix[] = "Check-";
inline constexpr char kCheckSpf[] = "SPF";
inline constexpr char kCheckDkim[] = "DKIM";
inline constexpr char kCheckDmarc[] = "DMARC";
inline constexpr char kCheckDnsbl[] = "DNSBL";
inline constexpr char kCheckSurbl[] = "SURBL";
inline constexpr char kCheckCategories[] = "Categories";
inline constexpr char kCheckImage[] = "Image";
inline constexpr char kCheckIpReputation[] = "IP-Reputation";
inline constexpr char kCheckTimedOut[] = "Timed-Out";

struct DkimSignatureResult {
  std::string result;
  std::string domain;
};

struct CheckReport {
  std::optional<std::string> spf;
  std::optional<std::vector<DkimSignatureResult>> dkim;
  std::optional<std::string> dmarc;
  std::optional<std::vector<std::string>> dnsbl;
  std::optional<std::vector<std::string>> surbl;
  std::optional<std::vector<std::string>> categories;
  std::optional<std::vector<std::string>> image;
  std::optional<std::string> ip_reputation;
  std::vector<std::string> timed_out;  // in the order first named, each once

  // A check named as timed out (by the rules or by the host); each name once.
  void AddTimedOut(const std::string& check);
};

// The report of the result lines: lines of other names are passed over; a single-valued
// check named twice keeps its first value.
CheckReport ReadCheckReport(const char* const* lines, uint32_t count);

}  // namespace cli
