#include "engine/mime/transfer_decoders.h"

#include <array>
#include <cstring>

#include "engine/mime/mime_chars.h"

namespace {

constexpr unsigned char kSkip = 0xff;

constexpr std::array<unsigned char, 256> BuildBase64Ranks() {
  std::array<unsigned char, 256> r{};
  for (auto& v : r) v = kSkip;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  return r;
}

constexpr std::array<unsigned char, 256> kBase64Ranks = BuildBase64Ranks();

int QuotedPrintable(unsigned char* out, int out_capacity, const unsigned char* in,
                    int in_length, bool q_form) {
  if (out == nullptr || in == nullptr || out_capacity <= 0 || in_length <= 0) return 0;
  int o = 0;
  int i = 0;
  while (i < in_length && o < out_capacity) {
    const unsigned char c = in[i];
    if (c != '=' && !q_form) {
      // The bytes up to the next "=" go as one run; the output never overtakes the input.
      const void* at = std::memchr(in + i, '=', static_cast<size_t>(in_length - i));
      int run = at != nullptr ? static_cast<int>(static_cast<const unsigned char*>(at) - in) - i
                              : in_length - i;
      if (run > out_capacity - o) run = out_capacity - o;
      std::memmove(out + o, in + i, static_cast<size_t>(run));
      o += run;
      i += run;
      continue;
    }
    if (c != '=') {
      out[o++] = c == '_' ? ' ' : c;
      ++i;
      continue;
    }
    if (i + 1 >= in_length) break;  // a final "=" is dropped
    const unsigned char n1 = in[i + 1];
    if (MimeIsHexDigit(n1)) {
      if (i + 2 >= in_length) break;  // "=X" at the end
      const unsigned char n2 = in[i + 2];
      if (MimeIsHexDigit(n2)) {
        out[o++] = static_cast<unsigned char>(MimeHexValue(n1) * 16 + MimeHexValue(n2));
        i += 3;
        continue;
      }
    } else if (n1 == '\n') {
      i += 2;
      continue;
    } else if (n1 == '\r') {
      if (i + 2 >= in_length) break;  // "=CR" at the end
      if (in[i + 2] == '\n') {
        i += 3;
        continue;
      }
    }
    out[o++] = '=';  // not an escape: kept as written
    ++i;
  }
  return o;
}

bool IsLineEnd(unsigned char c) { return c == '\r' || c == '\n'; }
bool IsOctal(unsigned char c) { return c >= '0' && c <= '7'; }

// Position after the "end" marker, or -1: a backquote right after a line end, then LF "end"
// or CR LF "end", then one optional line end.
long FindUuEnd(const unsigned char* in, long from, long length, long* marker) {
  for (long p = from; p < length; ++p) {
    if (in[p] != '`' || p == 0 || !IsLineEnd(in[p - 1])) continue;
    long q = p + 1;
    if (q < length && in[q] == '\r') ++q;
    if (q >= length || in[q] != '\n') continue;
    ++q;
    if (length - q < 3 || std::memcmp(in + q, "end", 3) != 0) continue;
    q += 3;
    if (q < length && in[q] == '\n') {
      ++q;
    } else if (q < length && in[q] == '\r') {
      ++q;
      if (q < length && in[q] == '\n') ++q;
    }
    *marker = p;
    return q;
  }
  return -1;
}

int UuValue(unsigned char c) {
  if (c == '`') return 0;
  if (c >= ' ' && c <= '_') return c - ' ';
  return -1;
}

}  // namespace

int mime_base64_decode(unsigned char* out, int out_capacity, const unsigned char* in,
                       int in_length) {
  if (out == nullptr || in == nullptr || out_capacity <= 0 || in_length <= 0) return 0;
  int o = 0;
  unsigned bits = 0;
  int held = 0;
  for (int i = 0; i < in_length; ++i) {
    // Four alphabet characters at a group's start, with room for their three bytes, go at
    // once; anything else ('=', a line end, a stray byte) takes the step below.
    while (held == 0 && in_length - i >= 4 && out_capacity - o >= 3) {
      const unsigned r0 = kBase64Ranks[in[i]];
      const unsigned r1 = kBase64Ranks[in[i + 1]];
      const unsigned r2 = kBase64Ranks[in[i + 2]];
      const unsigned r3 = kBase64Ranks[in[i + 3]];
      if ((r0 | r1 | r2 | r3) >= 64) break;
      const unsigned group = (r0 << 18) | (r1 << 12) | (r2 << 6) | r3;
      out[o++] = static_cast<unsigned char>(group >> 16);
      out[o++] = static_cast<unsigned char>(group >> 8);
      out[o++] = static_cast<unsigned char>(group);
      i += 4;
    }
    if (i >= in_length) break;
    const unsigned char c = in[i];
    if (c == '=') break;
    const unsigned char rank = kBase64Ranks[c];
    if (rank == kSkip) continue;
    bits = (bits << 6) | rank;
    if (++held < 4) continue;
    const unsigned char group[3] = {static_cast<unsigned char>(bits >> 16),
                                    static_cast<unsigned char>(bits >> 8),
                                    static_cast<unsigned char>(bits)};
    const int room = out_capacity - o;
    if (room < 3) {
      for (int k = 0; k < room; ++k) out[o++] = group[k];
      return o;
    }
    out[o++] = group[0];
    out[o++] = group[1];
    out[o++] = group[2];
    bits = 0;
    held = 0;
  }
  // Two characters give one byte, three give two; one alone gives nothing.
  if (held >= 2) {
    const int bit_count = 6 * held;
    for (int k = 0; k < held - 1 && o < out_capacity; ++k) {
      out[o++] = static_cast<unsigned char>(bits >> (bit_count - 8 * (k + 1)));
    }
  }
  return o;
}

int mime_qp_decode(unsigned char* out, int out_capacity, const unsigned char* in,
                   int in_length) {
  return QuotedPrintable(out, out_capacity, in, in_length, false);
}

int mime_q_decode(unsigned char* out, const unsigned char* in, int in_length) {
  return QuotedPrintable(out, kMimeQDecodeLimit, in, in_length, true);
}

int mime_uudecode(unsigned char* out, int out_capacity, const unsigned char* in,
                  const unsigned char** end, char* name, int name_capacity, int in_length) {
  if (out == nullptr || in == nullptr || in_length <= 0) return 0;
  const long n = in_length;
  long p = 0;
  if (n < 6 || std::memcmp(in, "begin ", 6) != 0) return 0;
  p = 6;
  if (p < n && in[p] == ' ') ++p;
  for (int k = 0; k < 3; ++k, ++p) {
    if (p >= n || !IsOctal(in[p])) return 0;
  }
  if (p < n && IsOctal(in[p])) ++p;
  if (p >= n || in[p] != ' ') return 0;
  ++p;
  const long name_start = p;
  while (p < n && !IsLineEnd(in[p])) ++p;
  if (p >= n) return 0;  // no line end after the name
  const long name_length = p - name_start;
  if (name_length == 0 || name_length >= 255) return 0;
  // Copied now: decoding in place overwrites the name line.
  if (name != nullptr && name_capacity > name_length) {
    std::memcpy(name, in + name_start, static_cast<size_t>(name_length));
    name[name_length] = 0;
  }
  if (p < n && in[p] == '\r') ++p;
  if (p < n && in[p] == '\n') ++p;
  if (p >= n) return 0;
  const long data_start = p;

  // The data lines come first, the "end" marker is looked for only after them: a bogus
  // candidate costs its own lines, never a search to a marker far away.
  long o = 0;
  p = data_start;
  for (;;) {
    if (p >= n) return 0;
    const unsigned char count_byte = in[p];
    if (count_byte == '`') break;
    if (count_byte < '!' || count_byte > 'M') return 0;
    long due = count_byte - ' ';
    ++p;
    while (due > 0 && p < n && !IsLineEnd(in[p])) {
      if (n - p < 4) return 0;
      int v[4];
      for (int k = 0; k < 4; ++k) {
        v[k] = UuValue(in[p + k]);
        if (v[k] < 0) return 0;
      }
      if (out_capacity - o < 4) return 0;
      const long produce = due < 3 ? due : 3;
      out[o] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
      out[o + 1] = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
      out[o + 2] = static_cast<unsigned char>((v[2] << 6) | v[3]);
      out[o + 3] = 0;
      o += produce;
      due -= produce;
      p += 4;
    }
    if (p >= n) return 0;
    if (in[p] == '\r') {
      ++p;
      if (p < n && in[p] == '\n') ++p;
    } else if (in[p] == '\n') {
      ++p;
    } else {
      return 0;
    }
  }
  // The first backquote after a line end is at or after this line start, so the marker is
  // the same one a search from the data start finds.
  long marker = -1;
  const long after_end = FindUuEnd(in, p, n, &marker);
  if (after_end < 0) return 0;
  if (end != nullptr) *end = in + after_end;
  return static_cast<int>(o);
}
