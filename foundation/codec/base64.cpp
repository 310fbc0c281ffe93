#include "foundation/codec/base64.h"

namespace {

// 0..63 for the alphabet, 64 for anything else (which stops the decoding).
struct DecodeTable {
  unsigned char value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = 64;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr DecodeTable kTable;

}  // namespace

uint64_t Base64Decode(const char* text, size_t length, unsigned char* output) {
  if (text == nullptr || output == nullptr) return 0;
  uint64_t written = 0;
  uint32_t group = 0;
  unsigned filled = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char v = kTable.value[static_cast<unsigned char>(text[i])];
    if (v == 64) break;
    group = (group << 6) | v;
    if (++filled == 4) {
      output[written++] = static_cast<unsigned char>(group >> 16);
      output[written++] = static_cast<unsigned char>(group >> 8);
      output[written++] = static_cast<unsigned char>(group);
      group = 0;
      filled = 0;
    }
  }
  if (filled == 2) {
    output[written++] = static_cast<unsigned char>(group >> 4);
  } else if (filled == 3) {
    output[written++] = static_cast<unsigned char>(group >> 10);
    output[written++] = static_cast<unsigned char>(group >> 2);
  }
  return written;
}
