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

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Pieces of text between separators outside parentheses, trimmed, empty ones dropped.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : separator;
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c != separator || (depth > 0 && i < text.size())) continue;
    const std::string_view piece = Trim(text.substr(start, i - start));
    if (!piece.empty()) out.push_back(piece);
    start = i + 1;
  }
  return out;
}

std::vector<std::string> List(std::string_view value) {
  std::vector<std::string> items;
  if (EqualsNoCase(Trim(value), "none")) return items;
  for (std::string_view item : Split(value, ',')) items.emplace_back(item);
  return items;
}

// The words of a result "method=result (comment) property=value ...", comments left out.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    if (IsSpace(text[i])) {
      ++i;
    } else if (text[i] == '(') {
      for (int depth = 0; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        if (text[i] == ')' && --depth == 0) break;
      }
      ++i;
    } else {
      const size_t start = i;
      while (i < text.size() && !IsSpace(text[i]) && text[i] != '(') ++i;
      words.push_back(text.substr(start, i - start));
    }
  }
  return words;
}

// The value of "name=value" when the word is one, else nothing.
std::optional<std::string_view> Property(std::string_view word, std::string_view name) {
  if (word.size() <= name.size() || word[name.size()] != '=' || !EqualsNoCase(word.substr(0, name.size()), name)) {
    return std::nullopt;
  }
  return word.substr(name.size() + 1);
}

void ReadAuthenticationResults(std::string_view value, CheckReport* report) {
  const std::vector<std::string_view> results = Split(value, ';');
  // The first piece names the server that made the results.
  for (size_t i = 1; i < results.size(); ++i) {
    const std::vector<std::string_view> words = Words(results[i]);
    if (words.empty()) continue;
    const size_t equals = words[0].find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view method = words[0].substr(0, equals);
    const std::string result(words[0].substr(equals + 1));
    if (EqualsNoCase(method, "spf")) {
      if (!report->spf) report->spf = result;
    } else if (EqualsNoCase(method, "dmarc")) {
      if (!report->dmarc) report->dmarc = result;
    } else if (EqualsNoCase(method, "dkim")) {
      if (!report->dkim) report->dkim.emplace();
      // dkim=none: the message has no signature.
      if (EqualsNoCase(result, "none")) continue;
      DkimSignatureResult signature{result, {}, {}};
      for (size_t k = 1; k < words.size(); ++k) {
        if (auto d = Property(words[k], "header.d")) signature.domain = std::string(*d);
        if (auto s = Property(words[k], "header.s")) signature.selector = std::string(*s);
      }
      report->dkim->push_back(std::move(signature));
    }
  }
}

}  // namespace

void CheckReport::AddTimedOut(const std::string& check) {
  if (std::find(timed_out.begin(), timed_out.end(), check) == timed_out.end()) timed_out.push_back(check);
}

CheckReport ReadCheckReport(const char* const* lines, uint32_t count) {
  CheckReport report;
  bool authentication_read = false;
  for (uint32_t i = 0; lines != nullptr && i < count; ++i) {
    if (lines[i] == nullptr) continue;
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    auto first = [](std::optional<std::vector<std::string>>* list, std::string_view text) {
      if (!*list) *list = List(text);
    };
    if (EqualsNoCase(name, kAuthenticationResultsLine)) {
      if (!authentication_read) ReadAuthenticationResults(value, &report);
      authentication_read = true;
    } else if (EqualsNoCase(name, kCategoriesLine)) {
      first(&report.categories, value);
    } else if (EqualsNoCase(name, kImageLine)) {
      first(&report.image, value);
    } else if (EqualsNoCase(name, kDnsblLine)) {
      first(&report.dnsbl, value);
    } else if (EqualsNoCase(name, kSurblLine)) {
      first(&report.surbl, value);
    } else if (EqualsNoCase(name, kIpReputationLine)) {
      if (!report.ip_reputation && !EqualsNoCase(value, "none")) report.ip_reputation = std::string(value);
    }
  }
  return report;
}

void KeepChecksThatRan(const ZAQCheckConfig& c, CheckReport* report) {
  if (c.use_SPF == 0) report->spf.reset();
  if (c.use_DNSBL == 0 && c.use_DNSBL_default_list == 0) report->dnsbl.reset();
  if (c.use_SURBL == 0 && c.use_SURBL_default_list == 0) report->surbl.reset();
  if (c.use_IMQ == 0) report->image.reset();
  if (c.use_content_filtration == 0) report->categories.reset();
}

}  // namespace cli
