// MD5 (RFC 1321): streaming context, one-shot digest and the lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5_CTX {
  uint32_t state[4];
  uint32_t count[2];  // bits processed, low word first
  unsigned char buffer[64];
};
static_assert(sizeof(MD5_CTX) == 88);

constexpr size_t kMD5DigestSize = 16;
constexpr size_t kMD5HexSize = 33;  // 32 characters and a NUL

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const void* data, uint32_t length);
// Writes the digest and clears the whole context.
void MD5Final(unsigned char digest[kMD5DigestSize], MD5_CTX* context);
void MD5Transform(uint32_t state[4], const unsigned char block[64]);

void MD5Digest(const void* data, uint32_t length, unsigned char digest[kMD5DigestSize]);
void MD5HexDigest(char hex[kMD5HexSize], const unsigned char digest[kMD5DigestSize]);
void md5_hex_of_buffer(const void* data, uint32_t length, char hex[kMD5HexSize]);
