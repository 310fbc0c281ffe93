#include "engine/content/url_domain.h"

#include <climits>
#include <cstring>
#include <iterator>
#include <string_view>

#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"

namespace url_domain {
namespace {

#include "engine/content/url_suffix_tables.inc"

static_assert(std::size(kTopLevelDomains) == kTopLevelDomainCount);
static_assert(std::size(kSecondLevelSuffixes) == kSecondLevelSuffixCount);

// Only known from unknown matters; the numbers are not used.
constexpr const char* kSchemes[] = {"HTTP",   "FTP",  "HTTPS", "FTPS", "GOPHER", "MAILTO",
                                    "NEWS",   "NNTP", "TELNET", "WAIS", "FILE",  "PROSPERO"};

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EndsWith(const char* name, size_t length, const char* tail) {
  const size_t n = strlen(tail);
  return n <= length && memcmp(name + length - n, tail, n) == 0;
}

bool IsKnownScheme(const char* text, size_t length) {
  char upper[16];
  const size_t n = length < 15 ? length : 15;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  upper[n] = '\0';
  for (const char* scheme : kSchemes) {
    if (strcmp(upper, scheme) == 0) return true;
  }
  return false;
}

}  // namespace

bool is_known_tld(const char* name, size_t length) {
  for (const char* tld : kTopLevelDomains) {
    if (strlen(tld) < length && EndsWith(name, length, tld)) return true;
  }
  return false;
}

int count_suffix_dots(const char* name) {
  const size_t length = strlen(name);
  for (const char* suffix : kSecondLevelSuffixes) {
    if (EndsWith(name, length, suffix)) {
      int dots = 0;
      for (const char* p = suffix; *p != '\0'; ++p) dots += *p == '.';
      return dots;
    }
  }
  return 1;
}

size_t percent_decode(const char* text, size_t length, char* out, size_t capacity) {
  size_t count = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '%' && length - i > 2) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        c = static_cast<char>(high * 16 + low);
        i += 2;
      }
    }
    if (count < capacity) out[count] = c;
    ++count;
  }
  if (count < capacity) out[count] = '\0';
  return count;
}

}  // namespace url_domain

namespace {

using namespace url_domain;

enum class State { kScheme, kSeparator, kHost, kPort, kFinalHost };

struct Span {
  const char* start = nullptr;  // null: not set
  size_t length = 0;
};

// The last "@" of the authority that starts at p (which ends at a path, query or fragment),
// or null.
const char* LastUserInfoEnd(const char* p, const char* end) {
  const char* at = nullptr;
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '?' ||
        c == '#' || c == '\\')
      break;
    if (c == '@') at = p;
  }
  return at;
}

// Finds the host span of the URL (steps of the reading states); false for an unknown scheme.
bool FindHost(const char* p, const char* end, Span& host) {
  host.start = p;
  host.length = 0;
  Span second;
  bool authority_read = false;
  State state = State::kScheme;
  while (p < end) {
    const char c = *p;
    switch (state) {
      case State::kScheme:
        if (IsAsciiLetter(c)) {
          ++host.length;
          ++p;
        } else if (c == '/' && end - p > 1 && p[1] == '/') {
          host = Span{};
          state = State::kSeparator;
          p += 2;
        } else if (c == ':') {
          if (!IsKnownScheme(host.start, host.length)) return false;
          host = Span{};
          state = State::kSeparator;
          ++p;
        } else {
          state = State::kHost;  // read again
        }
        continue;
      case State::kSeparator:
        if (c == '/' || c == '\\' || c == ':') {
          ++p;
        } else {
          state = State::kHost;
        }
        continue;
      case State::kHost:
        if (host.start == nullptr) host.start = p;
        if (!authority_read) {
          // RFC 3986: everything up to the last "@" of the authority is user information,
          // whatever it holds (";" included), so the host is what a browser would visit.
          authority_read = true;
          const char* at = LastUserInfoEnd(host.start, end);
          if (at != nullptr) {
            host = Span{};
            state = State::kFinalHost;
            p = at + 1;
            continue;
          }
        }
        if (c == '\0' || c == ' ' || c == '#' || c == ';' || c == '?' || c == '\\' ||
            c == '/') {
          return true;
        }
        if (c == ':') {
          state = State::kPort;
          second = Span{};
          ++p;
        } else if (c == '@') {
          state = State::kPort;
          second = Span{};
        } else {
          ++host.length;
          ++p;
        }
        continue;
      case State::kPort:
        if (second.start == nullptr) second.start = p;
        if (c == '\0' || c == ' ' || c == '/' || c == ';' || c == '\\') return true;
        if (c == '@') {
          if (host.length == 0 && second.length == 0) return true;
          // Everything before was user information.
          host = Span{};
          second = Span{};
          state = State::kFinalHost;
        } else {
          ++second.length;
        }
        ++p;
        continue;
      case State::kFinalHost:
        if (host.start == nullptr) host.start = p;
        if (c == '\0' || c == ' ' || c == '#' || c == '/' || c == ':' || c == ';' || c == '?' ||
            c == '\\') {
          return true;
        }
        ++host.length;
        ++p;
        continue;
    }
  }
  return true;
}

void Clear(char* text, uint64_t capacity) {
  if (capacity > 0) text[0] = '\0';
}

int ClampToInt(uint64_t value) {
  return value > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

// Steps 7 to 9 on host (NUL-terminated, length n): the normalised name stays in host.
size_t NormaliseHost(char* host, size_t n) {
  if (n > 0 && host[n - 1] == '.') host[--n] = '\0';
  for (size_t i = 0; i < n; ++i) {
    if (host[i] >= 'A' && host[i] <= 'Z') host[i] = static_cast<char>(host[i] - 'A' + 'a');
  }
  // Keep the valid tail; the last byte is not examined.
  size_t cut = 0;
  for (size_t i = n >= 2 ? n - 1 : 0; i-- > 0;) {
    const char c = host[i];
    bool passes;
    if (i == 0) {
      passes = IsLowerAlnum(c);
    } else {
      passes = IsLowerAlnum(c) || c == '-' || (c == '.' && host[i - 1] != '.');
    }
    if (!passes) {
      cut = i + 1;
      break;
    }
  }
  if (cut > 0) {
    memmove(host, host + cut, n - cut + 1);
    n -= cut;
  }
  if (n >= 4 && memcmp(host, "www.", 4) == 0) {
    memmove(host, host + 4, n - 4 + 1);
    n -= 4;
  }
  return n;
}

bool IsIpv4(const char* host, size_t n) {
  int dots = 0;
  for (size_t i = n; i-- > 1;) {
    if (host[i] == '.') {
      ++dots;
    } else if (!IsDigit(host[i])) {
      return false;
    }
  }
  return dots == 3;
}

bool IsRefused(const char* domain, size_t n) {
  const std::string_view text(domain, n);
  if (text.find("..") != std::string_view::npos) return true;
  if (n >= 2 && domain[n - 2] == '.' && domain[n - 1] >= 'a' && domain[n - 1] <= 'z') return true;
  if (n == 0 || domain[0] == '.') return true;
  if (text.find('.') == std::string_view::npos) return true;
  for (const char* image : {".jpg", ".jpeg", ".png", ".gif"}) {
    if (EndsWith(domain, n, image)) return true;
  }
  if (IsDigit(domain[n - 1])) return true;
  return !is_known_tld(domain, n);
}

}  // namespace

uint64_t ExtractDomainFromUrl(const ZAQAllocator* allocator, const LoaderContext* context,
                              const char* url, uint64_t url_length, char* domain,
                              uint64_t domain_capacity, char* host, uint64_t host_capacity) {
  if (url == nullptr || url_length == 0 || domain == nullptr || host == nullptr) return 0;
  txmorph_interface* txmorph = nullptr;
  if (context != nullptr) {
    txmorph = FindInterfaceAs<txmorph_interface>(context, kInterfaceIdTxMorph);
    if (txmorph == nullptr) return 0;
  }
  return ExtractDomainFromUrl(allocator, txmorph, url, url_length, domain, domain_capacity, host,
                              host_capacity);
}

uint64_t ExtractDomainFromUrl(const ZAQAllocator* allocator, txmorph_interface* txmorph,
                              const char* url, uint64_t url_length, char* domain,
                              uint64_t domain_capacity, char* host, uint64_t host_capacity) {
  if (url == nullptr || url_length == 0 || domain == nullptr || host == nullptr) return 0;
  const char* p = url;
  const char* const end = url + url_length;
  // What remains of quoting and of a quoted-printable "=" before the URL.
  while (p < end) {
    if (*p == ' ' || *p == '"') {
      ++p;
    } else if (*p == '3' && end - p > 1 && (p[1] == 'd' || p[1] == 'D')) {
      p += 2;
    } else {
      break;
    }
  }
  Span span;
  if (!FindHost(p, end, span) || span.length == 0) {
    Clear(domain, domain_capacity);
    return 0;
  }

  auto fail = [&]() -> uint64_t {
    Clear(domain, domain_capacity);
    Clear(host, host_capacity);
    return 0;
  };
  allocator = ZAQResolveAllocator(allocator);
  if (host_capacity == 0) return fail();
  char* work = static_cast<char*>(ZAQMalloc(allocator, host_capacity));
  if (work == nullptr) return fail();
  scope_free work_owner(work, allocator);
  const size_t decoded = percent_decode(span.start, span.length, work, host_capacity);
  if (decoded >= host_capacity || decoded > static_cast<size_t>(INT_MAX)) return fail();
  size_t length;
  if (txmorph != nullptr) {
    const int ascii = txmorph->idn_to_ascii(allocator, work, static_cast<int>(decoded), host,
                                        ClampToInt(host_capacity));
    if (ascii <= 0 || static_cast<uint64_t>(ascii) >= host_capacity) return fail();
    host[ascii] = '\0';
    length = static_cast<size_t>(ascii);
  } else {
    memcpy(host, work, decoded);
    host[decoded] = '\0';
    length = decoded;
  }

  // By length, so that a decoded NUL is refused like any other bad byte.
  const size_t n = NormaliseHost(host, length);
  if (n == 0) {
    Clear(domain, domain_capacity);
    return 0;
  }
  const bool ipv4 = IsIpv4(host, n);
  const int keep = ipv4 ? 4 : count_suffix_dots(host) + 1;
  const char* registered = host;
  int dots = 0;
  for (size_t i = n; i-- > 0;) {
    if (host[i] == '.' && ++dots == keep) {
      registered = host + i + 1;
      break;
    }
  }
  const size_t domain_length = n - static_cast<size_t>(registered - host);
  if (domain_length >= domain_capacity) return fail();
  memcpy(domain, registered, domain_length);
  domain[domain_length] = '\0';
  if (ipv4) return domain_length;
  if (IsRefused(domain, domain_length)) return fail();
  return domain_length;
}
