#include "host/cli/check_report.h"

#include <algorithm>
#include <string_view>

namespace cli {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::vector<std::string> Items(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    const size_t end = value.find(';');
    const std::string_view item = Trim(value.substr(0, end));
    if (!item.empty()) items.emplace_back(item);
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return items;
}

void Append(std::optional<std::vector<std::string>>* list, std::string_view value) {
  if (!*list) list->emplace();
  for (std::string& item : Items(value)) (*list)->push_back(std::move(item));
}

}  // namespace

void CheckReport::AddTimedOut(const std::string& check) {
  if (std::find(timed_out.begin(), timed_out.end(), check) == timed_out.end()) timed_out.push_back(check);
}

CheckReport ReadCheckReport(const char* const* lines, uint32_t count) {
  CheckReport report;
  const std::string_view prefix = kCheckLinePrefix;
  for (uint32_t i = 0; i < count; ++i) {
    if (lines == nullptr || lines[i] == nullptr) continue;
    const std::string_view line = lines[i];
    if (line.size() <= prefix.size() || !EqualsNoCase(line.substr(0, prefix.size()), prefix)) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(prefix.size(), colon - prefix.size()));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, kCheckSpf)) {
      if (!report.spf) report.spf = std::string(value);
    } else if (EqualsNoCase(name, kCheckDmarc)) {
      if (!report.dmarc) report.dmarc = std::string(value);
    } else if (EqualsNoCase(name, kCheckIpReputation)) {
      if (!report.ip_reputation) report.ip_reputation = std::string(value);
    } else if (EqualsNoCase(name, kCheckDkim)) {
      if (!report.dkim) report.dkim.emplace();
      for (const std::string& item : Items(value)) {
        const size_t space = item.find_first_of(" \t");
        DkimSignatureResult signature;
        signature.result = item.substr(0, space);
        if (space != std::string::npos) signature.domain = std::string(Trim(std::string_view(item).substr(space)));
        report.dkim->push_back(std::move(signature));
      }
    } else if (EqualsNoCase(name, kCheckDnsbl)) {
      Append(&report.dnsbl, value);
    } else if (EqualsNoCase(name, kCheckSurbl)) {
      Append(&report.surbl, value);
    } else if (EqualsNoCase(name, kCheckCategories)) {
      Append(&report.categories, value);
    } else if (EqualsNoCase(name, kCheckImage)) {
      Append(&report.image, value);
    } else if (EqualsNoCase(name, kCheckTimedOut)) {
      for (const std::string& item : Items(value)) report.AddTimedOut(item);
    }
  }
  return report;
}

}  // namespace cli
