// The envelope a message's header tells, and the check report of result lines: any bytes
// go through both without a fault, and what they give holds together.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli/check_report.h"
#include "host/cli/message_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const cli::MessageEnvelope envelope = cli::EnvelopeFromMessage(text);
  if (envelope.client_ip) {
    uint8_t family = 0, address[16];
    if (!cli::ParseClientAddress(*envelope.client_ip, &family, address)) std::abort();
  }
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::vector<const char*> views;
  for (const std::string& line : lines) views.push_back(line.c_str());
  const cli::CheckReport report = cli::ReadCheckReport(views.data(), static_cast<uint32_t>(views.size()));
  // List items are trimmed and never empty.
  for (const auto* list : {&report.categories, &report.image, &report.dnsbl, &report.surbl}) {
    if (!*list) continue;
    for (const std::string& item : **list) {
      if (item.empty() || item.front() == ' ' || item.back() == ' ') std::abort();
    }
  }
  return 0;
}
