// Arbitrary bytes through the conversion and the UTF-8 services: the first bytes choose the
// charsets and options, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/core/memory.h"
#include "plugins/txmorph/convert.h"
#include "plugins/txmorph/utf8_ops.h"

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

  txmorph::Utf8CountChars(text.data(), text.size());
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
