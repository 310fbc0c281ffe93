#include "engine/auth/spf/record_syntax.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "foundation/core/errors.h"

ZAQ_SOURCE_VERSION("engine/auth/spf/record_syntax.cpp", 1);

namespace Spf {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Where a macro string is read: only explanation texts may use the letters c, r and t, and
// only domains must end in a top label or a macro.
enum class Use { kDomain, kModifierValue };

struct MacroScan {
  bool valid = false;
  bool ends_with_macro = false;
  size_t literal_tail = 0;  // where the literal characters after the last macro start
};

// "%{" letter *DIGIT ["r"] *delimiter "}" at text[i], or "%%", "%_", "%-"; the length or 0.
size_t MacroExpandLength(std::string_view text, size_t i, Use use) {
  if (i + 1 >= text.size() || text[i] != '%') return 0;
  const char next = text[i + 1];
  if (next == '%' || next == '_' || next == '-') return 2;
  if (next != '{') return 0;
  size_t j = i + 2;
  if (j >= text.size()) return 0;
  const char letter = Lower(text[j]);
  static constexpr std::string_view kLetters = "slodiphv";
  static constexpr std::string_view kExplanationLetters = "crt";
  const bool known = kLetters.find(letter) != std::string_view::npos ||
                     (kExplanationLetters.find(letter) != std::string_view::npos && use != Use::kDomain);
  if (!known) return 0;
  ++j;
  bool digits = false;
  bool nonzero = false;
  while (j < text.size() && IsDigit(text[j])) {
    digits = true;
    nonzero = nonzero || text[j] != '0';
    ++j;
  }
  // A count of labels keeps at least one.
  if (digits && !nonzero) return 0;
  if (j < text.size() && Lower(text[j]) == 'r') ++j;
  static constexpr std::string_view kDelimiters = ".-+,/_=";
  while (j < text.size() && kDelimiters.find(text[j]) != std::string_view::npos) ++j;
  if (j >= text.size() || text[j] != '}') return 0;
  return j + 1 - i;
}

MacroScan ScanMacroString(std::string_view text, Use use) {
  MacroScan scan;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '%') {
      const size_t length = MacroExpandLength(text, i, use);
      if (length == 0) return scan;
      i += length;
      scan.ends_with_macro = true;
      scan.literal_tail = i;
      continue;
    }
    if (c < 0x21 || c > 0x7E) return scan;
    scan.ends_with_macro = false;
    ++i;
  }
  scan.valid = true;
  return scan;
}

// Letters, digits and hyphens, starting and ending with a letter or digit, not all digits
// unless a hyphen is in it.
bool IsTopLabel(std::string_view label) {
  if (label.empty() || !IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
  bool letter = false;
  bool hyphen = false;
  for (char c : label) {
    if (c == '-') {
      hyphen = true;
    } else if (IsAlpha(c)) {
      letter = true;
    } else if (!IsDigit(c)) {
      return false;
    }
  }
  return letter || hyphen;
}

// macro-string, then "." toplabel ["."] or a macro at the end.
bool IsDomainSpec(std::string_view text) {
  const MacroScan scan = ScanMacroString(text, Use::kDomain);
  if (!scan.valid || text.empty()) return false;
  if (scan.ends_with_macro) return true;
  std::string_view tail = text.substr(scan.literal_tail);
  if (!tail.empty() && tail.back() == '.') tail.remove_suffix(1);
  const size_t dot = tail.rfind('.');
  return dot != std::string_view::npos && IsTopLabel(tail.substr(dot + 1));
}

// "/" and a length up to the maximum, without a leading zero.
bool IsCidrLength(std::string_view text, unsigned max) {
  if (text.size() < 2 || text[0] != '/') return false;
  const std::string_view digits = text.substr(1);
  if (digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= max;
}

// [ "/" ip4-length ] [ "//" ip6-length ], not empty.
bool IsDualCidrLength(std::string_view text) {
  if (text.size() < 2 || text[0] != '/') return false;
  if (text[1] == '/') return IsCidrLength(text.substr(1), 128);
  const size_t split = text.find("//");
  if (split == std::string_view::npos) return IsCidrLength(text, 32);
  return IsCidrLength(text.substr(0, split), 32) && IsCidrLength(text.substr(split + 1), 128);
}

// Four decimal numbers below 256 without leading zeros.
bool IsIp4Network(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned value = 0;
    while (i < text.size() && IsDigit(text[i]) && i - start < 3) value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    const size_t length = i - start;
    if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool IsIp6Network(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  in6_addr address;
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// An address with an optional length: the address runs to the first "/".
bool IsNetwork(std::string_view text, bool ip6) {
  const size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  if (!(ip6 ? IsIp6Network(address) : IsIp4Network(address))) return false;
  return slash == std::string_view::npos || IsCidrLength(text.substr(slash), ip6 ? 128 : 32);
}

struct DomainAndLengths {
  bool valid = false;
  bool has_domain = false;
  std::string_view domain;
  std::string_view lengths;  // dual-cidr-length, or empty
};

// [ ":" domain ] [ dual-cidr-length ] after "a" or "mx". A domain may hold "/" itself, so
// the lengths are the first "/" whose remainder reads as lengths.
DomainAndLengths SplitDomainAndLengths(std::string_view rest) {
  DomainAndLengths out;
  if (rest.empty()) {
    out.valid = true;
  } else if (rest[0] == '/') {
    out.valid = IsDualCidrLength(rest);
    out.lengths = rest;
  } else if (rest[0] == ':') {
    out.has_domain = true;
    const std::string_view argument = rest.substr(1);
    for (size_t slash = argument.find('/'); slash != std::string_view::npos; slash = argument.find('/', slash + 1)) {
      if (IsDualCidrLength(argument.substr(slash)) && IsDomainSpec(argument.substr(0, slash))) {
        out.valid = true;
        out.domain = argument.substr(0, slash);
        out.lengths = argument.substr(slash);
        return out;
      }
    }
    out.valid = IsDomainSpec(argument);
    out.domain = argument;
  }
  return out;
}

bool IsDomainAndLengths(std::string_view rest) { return SplitDomainAndLengths(rest).valid; }

// The IPv4 and IPv6 lengths of a valid dual-cidr-length; empty where absent.
void SplitLengths(std::string_view lengths, std::string_view* ip4, std::string_view* ip6) {
  *ip4 = {};
  *ip6 = {};
  if (lengths.empty()) return;
  const size_t split = lengths.find("//");
  if (split == std::string_view::npos) {
    *ip4 = lengths;
  } else {
    *ip4 = lengths.substr(0, split);
    *ip6 = lengths.substr(split + 1);
  }
}

bool IsZeroLength(std::string_view length) { return length == "/0"; }

bool IsDirective(std::string_view term) {
  if (!term.empty() && (term[0] == '+' || term[0] == '-' || term[0] == '?' || term[0] == '~')) term.remove_prefix(1);
  size_t name_end = 0;
  while (name_end < term.size() && IsAlnum(term[name_end])) ++name_end;
  const std::string_view name = term.substr(0, name_end);
  const std::string_view rest = term.substr(name_end);
  const bool with_domain = !rest.empty() && rest[0] == ':';
  if (EqualsNoCase(name, "all")) return rest.empty();
  if (EqualsNoCase(name, "include") || EqualsNoCase(name, "exists")) {
    return with_domain && IsDomainSpec(rest.substr(1));
  }
  if (EqualsNoCase(name, "ptr")) return rest.empty() || (with_domain && IsDomainSpec(rest.substr(1)));
  if (EqualsNoCase(name, "a") || EqualsNoCase(name, "mx")) return IsDomainAndLengths(rest);
  if (EqualsNoCase(name, "ip4")) return with_domain && IsNetwork(rest.substr(1), false);
  if (EqualsNoCase(name, "ip6")) return with_domain && IsNetwork(rest.substr(1), true);
  return false;
}

struct Seen {
  bool redirect = false;
  bool explanation = false;
};

// name "=" value, name = ALPHA *( ALPHA / DIGIT / "-" / "_" / "." ); false when not one.
bool IsModifier(std::string_view term, size_t equals, Seen* seen) {
  const std::string_view name = term.substr(0, equals);
  const std::string_view value = term.substr(equals + 1);
  if (name.empty() || !IsAlpha(name[0])) return false;
  if (EqualsNoCase(name, "redirect") || EqualsNoCase(name, "exp")) {
    bool& once = EqualsNoCase(name, "redirect") ? seen->redirect : seen->explanation;
    if (once) return false;
    once = true;
    return IsDomainSpec(value);
  }
  return ScanMacroString(value, Use::kModifierValue).valid;
}

// Where a term's modifier name ends at its "=", or npos for a directive.
size_t ModifierEquals(std::string_view term) {
  size_t name_end = 0;
  while (name_end < term.size() &&
         (IsAlnum(term[name_end]) || term[name_end] == '-' || term[name_end] == '_' || term[name_end] == '.')) {
    ++name_end;
  }
  return name_end < term.size() && term[name_end] == '=' ? name_end : std::string_view::npos;
}

bool IsTerm(std::string_view term, Seen* seen) {
  const size_t equals = ModifierEquals(term);
  if (equals != std::string_view::npos) return IsModifier(term, equals, seen);
  return IsDirective(term);
}

template <typename Visit>
void ForEachTerm(std::string_view record, Visit visit) {
  size_t i = 6;
  while (i < record.size()) {
    while (i < record.size() && record[i] == ' ') ++i;
    const size_t start = i;
    while (i < record.size() && record[i] != ' ') ++i;
    if (i > start && !visit(record.substr(start, i - start))) return;
  }
}

// A directive of a valid record as libspf2 can hold it, for a client of the family.
std::string LibspfTerm(std::string_view term, bool ip6_client) {
  std::string_view qualifier;
  std::string_view body = term;
  if (!body.empty() && (body[0] == '+' || body[0] == '-' || body[0] == '?' || body[0] == '~')) {
    qualifier = body.substr(0, 1);
    body.remove_prefix(1);
  }
  size_t name_end = 0;
  while (name_end < body.size() && IsAlnum(body[name_end])) ++name_end;
  const std::string_view name = body.substr(0, name_end);
  const std::string_view rest = body.substr(name_end);
  const std::string q(qualifier);
  if (EqualsNoCase(name, "ip4") || EqualsNoCase(name, "ip6")) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || !IsZeroLength(rest.substr(slash))) return std::string(term);
    // Every address of the family: the network's two halves.
    return EqualsNoCase(name, "ip4") ? q + "ip4:0.0.0.0/1 " + q + "ip4:128.0.0.0/1" : q + "ip6:::/1 " + q + "ip6:8000::/1";
  }
  if (!EqualsNoCase(name, "a") && !EqualsNoCase(name, "mx")) return std::string(term);
  const DomainAndLengths parts = SplitDomainAndLengths(rest);
  std::string_view ip4;
  std::string_view ip6;
  SplitLengths(parts.lengths, &ip4, &ip6);
  if (!IsZeroLength(ip4) && !IsZeroLength(ip6)) return std::string(term);
  const std::string_view length = ip6_client ? ip6 : ip4;
  std::string domain;
  if (parts.has_domain) {
    domain.reserve(parts.domain.size() + 1);
    domain.push_back(':');
    domain.append(parts.domain);
  }
  if (IsZeroLength(length)) {
    // Any address of the domain matches: for "a" that an address record exists. For "mx" no
    // term says so; libspf2 refuses the length and the record is an error.
    if (EqualsNoCase(name, "a") && !ip6_client) return q + "exists" + (parts.has_domain ? domain : ":%{d}");
    return std::string(term);
  }
  // The other family's length does not apply to this client.
  std::string kept;
  if (!length.empty()) {
    if (ip6_client) kept.push_back('/');
    kept.append(length);
  }
  return q + std::string(name) + domain + kept;
}

}  // namespace

bool IsSpfRecord(std::string_view text) {
  return text.size() >= 6 && EqualsNoCase(text.substr(0, 6), "v=spf1") && (text.size() == 6 || text[6] == ' ');
}

bool IsValidSpfRecord(std::string_view record) {
  if (!IsSpfRecord(record)) return false;
  Seen seen;
  bool valid = true;
  ForEachTerm(record, [&](std::string_view term) {
    valid = IsTerm(term, &seen);
    return valid;
  });
  return valid;
}

std::string LibspfForm(std::string_view record, bool ip6_client) {
  bool has_all = false;
  ForEachTerm(record, [&](std::string_view term) {
    if (!term.empty() && (term[0] == '+' || term[0] == '-' || term[0] == '?' || term[0] == '~')) term.remove_prefix(1);
    has_all = has_all || EqualsNoCase(term, "all");
    return true;
  });
  std::string out = "v=spf1";
  ForEachTerm(record, [&](std::string_view term) {
    const size_t equals = ModifierEquals(term);
    if (equals != std::string_view::npos) {
      const std::string_view name = term.substr(0, equals);
      // A redirect is ignored where the record has an "all".
      const bool kept = EqualsNoCase(name, "exp") || (EqualsNoCase(name, "redirect") && !has_all);
      if (!kept) return true;
      out += ' ';
      out += term;
      return true;
    }
    out += ' ';
    out += LibspfTerm(term, ip6_client);
    return true;
  });
  return out;
}

}  // namespace Spf
