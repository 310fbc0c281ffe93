// Arbitrary bytes through the conversion and the UTF-8 services: the first bytes choose the
// charsets and options, the rest is the text. Conversions that may be served without the
// converters (copies, byte tables) must give what the converters give.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/core/memory.h"
#include "plugins/txmorph/convert.h"
#include "plugins/txmorph/utf8_ops.h"

namespace {

struct Outcome {
  uint32_t error, result_flags;
  uint64_t dst_size, written, needed, consumed;
  std::string bytes;
  bool operator==(const Outcome&) const = default;
};

// One run into a fixed buffer of fixed_size bytes (0: a grown block) with no map and no
// replacement, the roads that may leave the converters out.
Outcome RunOnce(const txmorph::ConverterPool& pool, const std::string& text, txmorph_charset_id from,
                txmorph_charset_id to, uint32_t flags, size_t fixed_size,
                void (*convert)(const txmorph::ConverterPool&, txmorph_convert_request*)) {
  std::string fixed(fixed_size, '#');
  uint64_t written = 0, needed = 0, consumed = 0;
  txmorph_convert_request r;
  txmorph::InitRequest(&r);
  r.src = text.data();
  r.src_len = text.size();
  r.src_charset_id = from;
  r.dst_charset_id = to;
  r.flags = flags;
  r.written_out = &written;
  r.needed_out = &needed;
  r.consumed_out = &consumed;
  if (fixed_size != 0) {
    r.dst = fixed.data();
    r.dst_size = fixed.size();
  } else {
    r.allocator = ZAQDefaultAllocator();
  }
  convert(pool, &r);
  Outcome o{r.error, r.result_flags, r.dst_size, written, needed, consumed, {}};
  if (fixed_size != 0) {
    o.bytes = fixed;
  } else if (r.dst != nullptr) {
    const uint64_t end = written + ((flags & TXM_NO_TERMINATOR) != 0 ? 0 : 1);
    o.bytes.assign(r.dst, static_cast<size_t>(end < r.dst_size ? end : r.dst_size));
    ZAQFree(r.allocator, r.dst);
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static txmorph::ConverterPoolReference reference;
  if (size < 3) return 0;
  const txmorph_charset_id ids[] = {1, 2, 4, 5, 11, 12, 13, 16, 21, 22, 25, 33, 38, 101, 102,
                                    103, 105, 108, 109, 110};
  constexpr size_t kIds = sizeof(ids) / sizeof(ids[0]);
  const uint32_t options = data[2];
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);

  std::string source = text;
  source.push_back('\0');  // room for an in-place terminator
  txmorph_convert_request r;
  txmorph::InitRequest(&r);
  r.src = source.data();
  r.src_len = text.size();
  r.src_charset_id = ids[data[0] % kIds];
  r.dst_charset_id = ids[data[1] % kIds];
  r.flags = options & (TXM_NO_TERMINATOR | TXM_IN_PLACE_OR_MOVE | TXM_STOP_ON_BAD_INPUT);
  if ((options & 0x01) == 0) r.replacement = "?";
  char fixed[64];
  if ((options & 0x02) != 0) {
    r.dst = fixed;
    r.dst_size = sizeof(fixed);
  } else {
    r.allocator = ZAQDefaultAllocator();
  }
  uint64_t written = 0;
  uint64_t needed = 0;
  uint64_t* map = nullptr;
  r.written_out = &written;
  r.needed_out = &needed;
  if (r.allocator != nullptr && (options & 0x04) != 0) r.offset_map_out = &map;
  if (text.empty()) return 0;  // length 0 would mean NUL-terminated
  txmorph::Convert(reference.pool(), &r);
  if (map != nullptr) {
    for (uint64_t i = 1; i < r.src_len; ++i) {
      if (map[i] < map[i - 1]) __builtin_trap();
    }
  }
  txmorph::FreeRequest(&r);
  if (r.dst != fixed && r.dst != nullptr) ZAQFree(r.allocator, r.dst);

  {
    const uint32_t flags = options & (TXM_NO_TERMINATOR | TXM_STOP_ON_BAD_INPUT | TXM_DETECT);
    const size_t fixed_size = (options & 0x08) != 0 ? 1 + (options >> 4) * 97 : 0;
    const txmorph_charset_id from = ids[data[0] % kIds];
    const txmorph_charset_id to = (options & 0x04) != 0 ? TXM_CHARSET_UTF_8 : ids[data[1] % kIds];
    if (!(RunOnce(reference.pool(), text, from, to, flags, fixed_size, &txmorph::Convert) ==
          RunOnce(reference.pool(), text, from, to, flags, fixed_size,
                  &txmorph::ConvertThroughIcu))) {
      __builtin_trap();
    }
  }

  {
    // The count goes eight ASCII bytes at a time: it must be that of the sequences one by one.
    unsigned expected = 0;
    for (size_t pos = 0; pos < text.size(); ++expected) {
      const size_t n = static_cast<size_t>(txmorph::Utf8SequenceLength(static_cast<unsigned char>(text[pos])));
      if (n > text.size() - pos) break;
      pos += n;
    }
    if (txmorph::Utf8CountChars(text.data(), text.size()) != expected) abort();
  }
  txmorph::HasNonLatinLetter(text.data(), text.size());
  // Character operations read what the lead byte announces: give them a padded copy.
  std::string padded = text + std::string(6, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    txmorph::Utf8Decode(padded.data() + i);
    txmorph::IsPunctOrSymbol(padded.data() + i);
    txmorph::ToUpper(padded.data() + i);
  }
  char ascii[300];
  txmorph::IdnToAscii(nullptr, text.data(), static_cast<int>(text.size()), ascii, sizeof(ascii));
  return 0;
}
