/*
 * Checks the variable-length integers that the other encodings build on. Each byte carries seven
 * bits, lowest group first, and a set top bit says that another byte follows. The write cases run
 * every value through writing, a dry run and reading back. The read cases cover what a writer
 * would not produce: missing, overlong and non-minimal input.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/cloud/vqn/tests/test_support.h"

namespace {

using namespace vqn_test;

struct WriteCase {
  uint64_t value;
  Bytes bytes;
};

TEST(Varint, WritesLeastSignificantGroupFirstInOneCall) {
  // The cases sit where the length changes. 127 is the last one-byte value. 300 is 2 * 128 + 44,
  // hence AC (0x2C with the top bit) and 02. 64 bits are nine groups of seven and one bit more, so
  // UINT64_MAX ends in 01.
  const WriteCase cases[] = {
      {0, B({0x00})},
      {127, B({0x7F})},
      {128, B({0x80, 0x01})},
      {300, B({0xAC, 0x02})},
      {UINT32_MAX, B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {UINT64_MAX, B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const WriteCase& c : cases) {
    Sink sink;
    vqn::CodecResult r = vqn::WriteVarint(c.value, &Sink::Write, &sink);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, c.bytes.size());
    EXPECT_EQ(Hex(sink.text), Hex(c.bytes)) << c.value;
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(vqn::VarintLength(c.value), c.bytes.size());
    // Without a callback nothing is written, yet the count must be the same.
    vqn::CodecResult dry = vqn::WriteVarint(c.value, nullptr, nullptr);
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.count, c.bytes.size());

    uint64_t back = 0;
    r = vqn::ReadVarint(&back, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, c.bytes.size());
    EXPECT_EQ(back, c.value);
  }
}

TEST(Varint, WriterFailureIsReported) {
  // Accepts no call at all, so the very first write fails and nothing may be counted.
  FailingSink sink{0, {}};
  vqn::CodecResult r = vqn::WriteVarint(300, &FailingSink::Write, &sink);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.count, 0u);
}

struct ReadCase {
  const char* what;
  Bytes bytes;
  int status;
  size_t count;
  uint64_t value;
};

TEST(Varint, ReadLimitsAndIncompleteInput) {
  Bytes eleven_ff(11, 0xFF);
  // Ten groups already hold 70 bits, so the eleventh byte adds nothing that fits into 64. It is
  // accepted all the same, and the value stays UINT64_MAX.
  Bytes ten_ff_01(10, 0xFF);
  ten_ff_01.push_back(0x01);
  Bytes eleven_ff_x = eleven_ff;
  eleven_ff_x.push_back(0x00);
  // Incomplete input reports count 0, so the caller has to present the same bytes again. Eleven
  // continuations are still only incomplete, and the refusal comes once a twelfth byte is there.
  const ReadCase cases[] = {
      {"empty", {}, 1, 0, 0},
      {"continuation only", B({0x80}), 1, 0, 0},
      {"stops at terminator", B({0x05, 0x99}), 0, 1, 5},
      {"eleven bytes accepted", ten_ff_01, 0, 11, UINT64_MAX},
      {"eleven continuations, no more", eleven_ff, 1, 0, 0},
      {"twelfth byte refused", eleven_ff_x, -1, 12, 0},
      {"non-minimal zero", B({0x80, 0x80, 0x00}), 0, 3, 0},
  };
  for (const ReadCase& c : cases) {
    uint64_t value = 0;
    // An empty vector may return a null data pointer, and null is refused even with length 0, so
    // this case needs a real address.
    static const uint8_t kNothing = 0;
    const uint8_t* data = c.bytes.empty() ? &kNothing : c.bytes.data();
    vqn::CodecResult r = vqn::ReadVarint(&value, data, c.bytes.size());
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.count, c.count) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(value, c.value) << c.what;
    }
  }
}

TEST(Varint, NullArgumentsFail) {
  uint64_t value = 0;
  const uint8_t byte = 1;
  EXPECT_EQ(vqn::ReadVarint(&value, nullptr, 1).status, -1);
  EXPECT_EQ(vqn::ReadVarint(nullptr, &byte, 1).status, -1);
  EXPECT_EQ(vqn::ReadVarint(&value, nullptr, 0).status, -1);
}

TEST(Varint, ThirtyTwoBitReadKeepsLowBitsAndRefusesSixBytes) {
  struct Case {
    // In the second case the fifth byte 1F sets bit 32 as well, which is dropped and leaves
    // UINT32_MAX.
    Bytes bytes;
    int status;
    size_t count;
    uint32_t value;
  } cases[] = {
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 0, 5, UINT32_MAX},
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}), 0, 5, UINT32_MAX},
      {B({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), -1, 6, 0},
      {B({0x80, 0x80, 0x80, 0x80, 0x80}), 1, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t value = 7;
    vqn::CodecResult r = vqn::ReadVarint32(&value, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.status, c.status) << Hex(c.bytes);
    EXPECT_EQ(r.count, c.count) << Hex(c.bytes);
    if (c.status == 0) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(Varint, SignedFieldUsesTwosComplementPattern) {
  Sink sink;
  // -1 is written as the unsigned value with all 64 bits set, so it takes ten bytes.
  EXPECT_EQ(vqn::Kind<int64_t>::Encode(-1, &Sink::Write, &sink).count, 10u);
  EXPECT_EQ(Hex(sink.text), "FF FF FF FF FF FF FF FF FF 01");
  int64_t back = 0;
  vqn::CodecResult r = vqn::Kind<int64_t>::Decode(back, sink.text.data(), sink.text.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(back, -1);
}

}  // namespace
