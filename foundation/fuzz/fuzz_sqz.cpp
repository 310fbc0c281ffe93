// Squeezed containers from bytes: once as they come, and once with the bytes as the packed
// stream of a container whose CRC and sizes are right, so decoding and records are reached.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/sqz/sqz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  try {
    zaq_sqz::FileEntry raw(allocator);
    raw.name.Set("\\fuzz.sqz");
    if (raw.data.append(data, size) != 0) return 0;
    zaq_sqz::FileList files(allocator);
    (void)zaq_sqz::Unsqueeze(allocator, raw, files, nullptr);

    // The first four bytes choose the unpacked size; the rest is the packed stream.
    if (size < 4) return 0;
    uint32_t unpacked = (data[0] | data[1] << 8 | data[2] << 16) & 0xFFFFF;
    const uint8_t* packed = data + 4;
    uint32_t packed_size = static_cast<uint32_t>(size - 4);
    std::vector<uint8_t> c = {'S', 'Q', 'Z', 'E', 1, 0, 0, 0, 0, 0, 0, 0};
    auto put = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(unpacked);
    put(packed_size);
    put(zaq_sqz::Crc32(packed, packed_size));
    c.insert(c.end(), packed, packed + packed_size);
    zaq_sqz::FileEntry sealed(allocator);
    sealed.name.Set("\\sealed.sqz");
    if (sealed.data.append(c.data(), c.size()) != 0) return 0;
    zaq_sqz::FileList more(allocator);
    (void)zaq_sqz::Unsqueeze(allocator, sealed, more, nullptr);
  } catch (const ZAQErrorException&) {
    // No memory.
  }
  return 0;
}
