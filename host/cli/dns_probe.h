// Whether the DNS servers the resolver would ask answer at all. A host that checks many
// messages asks once before the first: when none answers (an offline machine), the DNS
// checks of the run are left out and reported as timed out instead of each message waiting
// for the DNS time-out of each of its lookups.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

enum class DnsServers {
  kAnswer,     // at least one server answered (whatever its answer)
  kSilent,     // none answered within the time-out, or every one refused
  kNone,       // the resolver file names no IPv4 server, or cannot be read
};

// Asks each of the first three IPv4 "nameserver" lines of resolver_file on port one
// question (the root's name servers) and waits for the first reply, at most timeout_ms.
DnsServers ProbeDnsServers(const std::string& resolver_file, uint16_t port, uint32_t timeout_ms);

}  // namespace cli
