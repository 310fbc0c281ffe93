/*
 * Formats text in one pass over the format: each directive is parsed into flags, width, precision
 * and size, then its argument is taken from the va_list and written. Output goes through a sink
 * that either grows a string or stores into a caller's buffer while it counts every unit, so a
 * bounded call learns the full length without a second pass. The integer, string and float writers
 * do their own padding into that sink. Arguments are consumed strictly in format order: a starred
 * width, a starred precision, then the value.
 */
#include "foundation/platform/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/platform/utf.h"

namespace {

// Widths beyond this are cut to it, written or passed with *.
constexpr int64_t kWidthLimit = 999999;

// Output that counts everything and stores what fits.
template <typename Out>
class Sink {
 public:
  // A null buffer is fine with a capacity of 0: nothing is stored and only the length is counted.
  Sink(Out* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  // Unbounded, into a string.
  explicit Sink(std::basic_string<Out>* text) : text_(text) {}

  void Put(Out c) {
    if (text_ != nullptr) {
      text_->push_back(c);
    } else if (length_ < capacity_) {
      buffer_[length_] = c;
    }
    // Units that did not fit count too. With a capacity of 4 and a text of 6 units the length ends
    // at 6, which is how Bounded notices the overflow.
    ++length_;
  }
  void PutRepeated(Out c, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(c);
  }
  size_t length() const { return length_; }

 private:
  Out* buffer_ = nullptr;
  size_t capacity_ = 0;
  // Set only for the unbounded form, which leaves buffer_ and capacity_ unused.
  std::basic_string<Out>* text_ = nullptr;
  size_t length_ = 0;
};

// Appends code point cp in the sink's encoding.
void PutCodePoint(Sink<char16_t>& sink, char32_t cp) {
  char16_t units[2];
  size_t n = ZAQEncodeUtf16(cp, units);
  for (size_t i = 0; i < n; ++i) sink.Put(units[i]);
}
void PutCodePoint(Sink<char>& sink, char32_t cp) {
  char units[4];
  size_t n = ZAQEncodeUtf8(cp, units);
  for (size_t i = 0; i < n; ++i) sink.Put(units[i]);
}

// Number of code points of a text limited to max_units source units.
template <typename C>
size_t UnitLength(const C* s, size_t max_units) {
  // Counts source units, not code points. The limit is tested before the unit is read, so a text
  // printed with a precision needs no terminator within that precision.
  size_t n = 0;
  while (n < max_units && s[n] != 0) ++n;
  return n;
}

// Writes a narrow (UTF-8) or wide (UTF-16) source string into the sink, honouring width.
template <typename Out, typename Src>
void PutString(Sink<Out>& sink, const Src* s, bool left, size_t width, bool has_precision,
               size_t precision) {
  static const Src kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (s == nullptr) s = kNull;
  // The precision is in source units while the width is in code points. For a UTF-8 text whose
  // first character takes two bytes, a precision of 2 prints that one character, and a width of 3
  // then adds two spaces.
  size_t units = UnitLength(s, has_precision ? precision : SIZE_MAX);
  // Count code points for padding.
  size_t cps = 0;
  {
    size_t i = 0;
    while (i < units) {
      ZAQDecodeNext(s, units, &i);
      ++cps;
    }
  }
  if (!left && width > cps) sink.PutRepeated(' ', width - cps);
  // With equal unit sizes the text is copied as it is, so malformed sequences pass through
  // unchanged; only a change of encoding decodes and encodes again.
  if constexpr (sizeof(Out) == sizeof(Src)) {
    for (size_t i = 0; i < units; ++i) sink.Put(static_cast<Out>(s[i]));
  } else {
    size_t i = 0;
    while (i < units) PutCodePoint(sink, ZAQDecodeNext(s, units, &i));
  }
  if (left && width > cps) sink.PutRepeated(' ', width - cps);
}

// One parsed directive. has_precision is kept apart from precision because an explicit 0 and no
// precision at all print differently.
struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  size_t width = 0;
  bool has_precision = false;
  size_t precision = 0;
};

// Lays a number out as padding, prefix, zeros, digits. For 42 with plus, width 8 and precision 5
// there are 2 digits, 3 zeros and 1 prefix character, so the body is 6, the padding 2, and the
// result is two spaces followed by +00042.
template <typename Out>
void PutInteger(Sink<Out>& sink, const Directive& directive, uint64_t magnitude, bool negative, unsigned base,
                bool upper, bool is_signed) {
  // The longest case is a 64-bit value in octal, which takes 22 digits.
  char digits[32];
  size_t nd = 0;
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // As in C, a zero printed with an explicit precision of 0 has no digits; the sign and the width
  // still apply.
  if (!(directive.has_precision && directive.precision == 0 && magnitude == 0)) {
    uint64_t v = magnitude;
    do {
      // The lowest digit is stored first, so the digits are written out backwards at the end.
      digits[nd++] = alphabet[v % base];
      v /= base;
    } while (v != 0);
  }
  size_t zeros = (directive.has_precision && directive.precision > nd) ? directive.precision - nd : 0;
  char prefix[3] = {0, 0, 0};
  size_t np = 0;
  if (is_signed) {
    if (negative) {
      prefix[np++] = '-';
    } else if (directive.plus) {
      prefix[np++] = '+';
    } else if (directive.space) {
      prefix[np++] = ' ';
    }
  }
  // Zero gets no 0x. Octal needs just one leading zero, which the precision may already have
  // supplied: 8 prints as 010 both with # alone and with # and a precision of 3.
  if (directive.alt && magnitude != 0) {
    if (base == 16) {
      prefix[np++] = '0';
      prefix[np++] = upper ? 'X' : 'x';
    } else if (base == 8 && zeros == 0) {
      zeros = 1;
    }
  }
  size_t body = np + zeros + nd;
  size_t pad = directive.width > body ? directive.width - body : 0;
  // Left alignment or a precision cancels zero padding, as in C. The padding zeros come after the
  // prefix, so -5 with zero and width 4 gives -005.
  bool zero_pad = directive.zero && !directive.left && !directive.has_precision;
  if (!directive.left && !zero_pad) sink.PutRepeated(' ', pad);
  for (size_t i = 0; i < np; ++i) sink.Put(static_cast<Out>(prefix[i]));
  if (zero_pad) sink.PutRepeated('0', pad);
  sink.PutRepeated('0', zeros);
  while (nd > 0) sink.Put(static_cast<Out>(digits[--nd]));
  if (directive.left) sink.PutRepeated(' ', pad);
}

// Rebuilds the directive as a narrow C format and leaves the digits to snprintf. Width and
// precision travel as arguments, so the format stays within 11 characters including its
// terminator, even with all five flags.
template <typename Out>
void PutFloat(Sink<Out>& sink, const Directive& directive, char conv, double value) {
  char fmt[32];
  size_t n = 0;
  fmt[n++] = '%';
  if (directive.left) fmt[n++] = '-';
  if (directive.plus) fmt[n++] = '+';
  if (directive.space) fmt[n++] = ' ';
  if (directive.alt) fmt[n++] = '#';
  if (directive.zero) fmt[n++] = '0';
  fmt[n++] = '*';
  if (directive.has_precision) {
    fmt[n++] = '.';
    fmt[n++] = '*';
  }
  fmt[n++] = conv;
  fmt[n] = 0;
  // These caps are tighter than those for text and integers and bound the size of the temporary
  // string: a precision of 600 prints 512 decimals.
  int width = directive.width > 4096 ? 4096 : static_cast<int>(directive.width);
  int precision = directive.precision > 512 ? 512 : static_cast<int>(directive.precision);
  char small[128];
  int len = directive.has_precision ? std::snprintf(small, sizeof small, fmt, width, precision, value)
                               : std::snprintf(small, sizeof small, fmt, width, value);
  if (len < 0) return;
  // snprintf returns the full length even when it cut the text, so that length sizes the second
  // attempt exactly. The comparison is strict because the terminator needs a place too.
  if (static_cast<size_t>(len) < sizeof small) {
    for (int i = 0; i < len; ++i) sink.Put(static_cast<Out>(small[i]));
    return;
  }
  std::string big(static_cast<size_t>(len) + 1, '\0');
  if (directive.has_precision) {
    std::snprintf(big.data(), big.size(), fmt, width, precision, value);
  } else {
    std::snprintf(big.data(), big.size(), fmt, width, value);
  }
  for (int i = 0; i < len; ++i) sink.Put(static_cast<Out>(big[static_cast<size_t>(i)]));
}

enum class Size { kDefault, kChar, kShort, kLong32, kLong64, kPointer, kIntMax };

// The formatter. Fmt is the format's unit type, Out the output's.
template <typename Fmt, typename Out>
void FormatInto(Sink<Out>& sink, const Fmt* f, va_list args) {
  constexpr bool kWideFormat = sizeof(Fmt) == 2;
  // A null format gives an empty text, not an error.
  if (f == nullptr) return;
  while (*f != 0) {
    if (*f != '%') {
      sink.Put(static_cast<Out>(*f++));
      continue;
    }
    // Kept so that an unknown or unfinished directive can be echoed from its percent sign.
    const Fmt* start = f++;
    if (*f == '%') {
      sink.Put('%');
      ++f;
      continue;
    }
    Directive directive;
    // Flags may come in any order and repeat. A 0 met here is always a flag, so 08 means zero
    // padding with a width of 8.
    for (;; ++f) {
      if (*f == '-') {
        directive.left = true;
      } else if (*f == '+') {
        directive.plus = true;
      } else if (*f == ' ') {
        directive.space = true;
      } else if (*f == '#') {
        directive.alt = true;
      } else if (*f == '0') {
        directive.zero = true;
      } else {
        break;
      }
    }
    if (*f == '*') {
      int w = va_arg(args, int);
      // -INT_MIN does not exist: negate in 64 bits, then clamp like a written width.
      int64_t wide = w;
      if (wide < 0) {
        directive.left = true;
        wide = -wide;
      }
      directive.width = static_cast<size_t>(wide < kWidthLimit ? wide : kWidthLimit);
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') {
        // Tested before the multiplication, so the width cannot pass the limit; surplus digits are
        // still consumed.
        if (directive.width * 10 + 9 <= kWidthLimit) {
          directive.width = directive.width * 10 + static_cast<size_t>(*f - '0');
        }
        ++f;
      }
    }
    if (*f == '.') {
      // A point with no digits after it means a precision of 0.
      ++f;
      directive.has_precision = true;
      if (*f == '*') {
        int p = va_arg(args, int);
        // A negative starred precision counts as none given, as in C.
        if (p < 0) {
          directive.has_precision = false;
        } else {
          directive.precision = static_cast<size_t>(p);
        }
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') {
          // Growth stops at six digits, so a written precision stays at or below 999999.
          if (directive.precision < 100000)
            directive.precision = directive.precision * 10 + static_cast<size_t>(*f - '0');
          ++f;
        }
      }
    }
    Size size = Size::kDefault;
    int text_width = 0;  // -1 narrow, +1 wide, 0 the format's own
    if (*f == 'h') {
      ++f;
      if (*f == 'h') {
        ++f;
        size = Size::kChar;
      } else {
        size = Size::kShort;
      }
      // The same prefix serves integers and text; the conversion letter decides whether size or
      // text_width is used.
      text_width = -1;
    } else if (*f == 'l') {
      ++f;
      if (*f == 'l') {
        ++f;
        size = Size::kLong64;
      } else {
        size = Size::kLong32;
      }
      text_width = 1;
    } else if (*f == 'w') {
      ++f;
      text_width = 1;
    } else if (*f == 'L') {
      // Accepted without effect: the floating conversions below read a double.
      ++f;
    } else if (*f == 'I') {
      if (f[1] == '6' && f[2] == '4') {
        f += 3;
        size = Size::kLong64;
      } else if (f[1] == '3' && f[2] == '2') {
        f += 3;
        size = Size::kLong32;
      } else {
        ++f;
        size = Size::kPointer;
      }
    } else if (*f == 'z' || *f == 't') {
      ++f;
      size = Size::kPointer;
    } else if (*f == 'j') {
      ++f;
      size = Size::kIntMax;
    }
    Fmt conv = *f;
    if (conv == 0) {
      // A dangling directive is written as it stands.
      for (const Fmt* p = start; p < f; ++p) sink.Put(static_cast<Out>(*p));
      break;
    }
    ++f;
    switch (conv) {
      case 'd':
      case 'i': {
        int64_t v;
        switch (size) {
          // Variadic calls promote small integers to int, so the argument is fetched as an int and
          // narrowed here: 300 with hh prints as 44.
          case Size::kChar: v = static_cast<signed char>(va_arg(args, int)); break;
          case Size::kShort: v = static_cast<short>(va_arg(args, int)); break;
          case Size::kLong64: v = va_arg(args, long long); break;
          case Size::kPointer: v = va_arg(args, ptrdiff_t); break;
          case Size::kIntMax: v = va_arg(args, intmax_t); break;
          // kLong32 ends up here along with kDefault and is read as an int.
          default: v = va_arg(args, int); break;
        }
        // Negated in unsigned arithmetic because the lowest int64_t has no positive counterpart;
        // its magnitude comes out as 2 to the 63rd.
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        PutInteger(sink, directive, mag, v < 0, 10, false, true);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint64_t v;
        switch (size) {
          case Size::kChar: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
          case Size::kShort: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
          case Size::kLong64: v = va_arg(args, unsigned long long); break;
          case Size::kPointer: v = va_arg(args, size_t); break;
          case Size::kIntMax: v = va_arg(args, uintmax_t); break;
          default: v = va_arg(args, unsigned); break;
        }
        unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
        PutInteger(sink, directive, v, false, base, conv == 'X', false);
        break;
      }
      case 'p': {
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        // A fresh directive drops every flag but left alignment. The precision gives a fixed
        // number of uppercase digits, 16 with 8-byte pointers, so 0x1234 prints as
        // 0000000000001234.
        Directive p;
        p.has_precision = true;
        p.precision = sizeof(void*) * 2;
        p.width = directive.width;
        p.left = directive.left;
        PutInteger(sink, p, v, false, 16, true, false);
        break;
      }
      case 'c':
      case 'C': {
        // A size prefix decides first. Without one, the lower-case letter means the format's own
        // width and the capital the other: c in a wide format and C in a narrow one both take a
        // wide character.
        bool wide = text_width != 0 ? text_width > 0 : ((conv == 'c') == kWideFormat);
        int v = va_arg(args, int);
        char32_t cp = wide ? static_cast<char16_t>(v) : static_cast<unsigned char>(v);
        // The character counts as one column however many units its encoding takes.
        if (!directive.left && directive.width > 1) sink.PutRepeated(' ', directive.width - 1);
        PutCodePoint(sink, cp);
        if (directive.left && directive.width > 1) sink.PutRepeated(' ', directive.width - 1);
        break;
      }
      case 's':
      case 'S': {
        bool wide = text_width != 0 ? text_width > 0 : ((conv == 's') == kWideFormat);
        if (wide) {
          PutString(sink, va_arg(args, const char16_t*), directive.left, directive.width,
                    directive.has_precision, directive.precision);
        } else {
          PutString(sink, va_arg(args, const char*), directive.left, directive.width, directive.has_precision,
                    directive.precision);
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        PutFloat(sink, directive, static_cast<char>(conv), va_arg(args, double));
        break;
      case 'n':
        // Never written through: a format must not be able to store to memory.
        (void)va_arg(args, void*);
        // The argument is consumed all the same, so the directives after it stay in step.
        break;
      default:
        // An unknown conversion is echoed and takes no value, so the next directive reads the
        // argument that follows.
        for (const Fmt* p = start; p < f; ++p) sink.Put(static_cast<Out>(*p));
        break;
    }
  }
}

// With a count of 4, abc is stored with a terminator and returns 3, abcd fills the buffer without
// one and returns 4, and abcde stores abcd and returns -1.
template <typename C>
int Bounded(C* buffer, size_t count, const C* format, va_list args) {
  Sink<C> sink(buffer, count);
  FormatInto(sink, format, args);
  if (sink.length() < count && buffer != nullptr) buffer[sink.length()] = 0;
  if (sink.length() > count || sink.length() > static_cast<size_t>(INT32_MAX)) return -1;
  return static_cast<int>(sink.length());
}

}  // namespace

int ZAQFormatBoundedV(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
  return Bounded(buffer, count, format, args);
}

int ZAQFormatBoundedV(char* buffer, size_t count, const char* format, va_list args) {
  return Bounded(buffer, count, format, args);
}

int ZAQFormatBounded(char16_t* buffer, size_t count, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int r = ZAQFormatBoundedV(buffer, count, format, args);
  va_end(args);
  return r;
}

int ZAQFormatBounded(char* buffer, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = ZAQFormatBoundedV(buffer, count, format, args);
  va_end(args);
  return r;
}

std::u16string ZAQFormatV(const char16_t* format, va_list args) {
  std::u16string out;
  Sink<char16_t> sink(&out);
  FormatInto(sink, format, args);
  return out;
}

std::string ZAQFormatV(const char* format, va_list args) {
  std::string out;
  Sink<char> sink(&out);
  FormatInto(sink, format, args);
  return out;
}

std::u16string ZAQFormat(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string r = ZAQFormatV(format, args);
  va_end(args);
  return r;
}

std::string ZAQFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string r = ZAQFormatV(format, args);
  va_end(args);
  return r;
}
