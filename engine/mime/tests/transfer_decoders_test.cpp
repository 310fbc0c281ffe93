#include "engine/mime/transfer_decoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture_rows.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const unsigned char* p, int n) {
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Base64(const std::string& in, int capacity) {
  Bytes out(static_cast<size_t>(capacity) + 1, 0xAA);
  const int n = mime_base64_decode(out.data(), capacity, reinterpret_cast<const unsigned char*>(in.data()),
                                   static_cast<int>(in.size()));
  EXPECT_EQ(0xAA, out[static_cast<size_t>(capacity)]) << "wrote past the room";
  return ToString(out.data(), n);
}

std::string Qp(const std::string& in) {
  Bytes out(in.size() + 1);
  const int n = mime_qp_decode(out.data(), static_cast<int>(in.size()),
                               reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  return ToString(out.data(), n);
}

std::string InPlace(const std::string& in, int (*decode)(unsigned char*, int, const unsigned char*, int)) {
  Bytes buffer = ToBytes(in);
  const int n = decode(buffer.data(), static_cast<int>(buffer.size()), buffer.data(),
                       static_cast<int>(buffer.size()));
  return ToString(buffer.data(), n);
}

TEST(Base64Decode, MatchesTheIndependentEncoder) {
  const auto rows = ReadFixtureRows("base64.txt");
  ASSERT_GT(rows.size(), 50u) << "fixture missing";
  for (const FixtureRow& row : rows) {
    EXPECT_EQ(row.expected, Base64(row.input, static_cast<int>(row.input.size()) + 3)) << row.name;
    EXPECT_EQ(row.expected, InPlace(row.input, mime_base64_decode)) << row.name << " in place";
  }
}

TEST(Base64Decode, RulesForDamagedInput) {
  struct Case {
    const char* in;
    const char* expected;
    const char* why;
  } cases[] = {
      {"QQ", "A", "two characters without padding give one byte"},
      {"QUI", "AB", "three characters give two bytes"},
      {"Q", "", "one character alone gives nothing"},
      {"QUJD\r\nREVG", "ABCDEF", "line breaks are skipped"},
      {"Q U\tJ D", "ABC", "blanks are skipped"},
      {"QQ==QUJD", "A", "\"=\" ends the input"},
      {"=QUJD", "", "\"=\" first ends at once"},
      {"\xc3\xa9QUJD", "ABC", "bytes from 128 up are skipped"},
      {"QU-JD", "ABC", "URL-safe \"-\" is not in the alphabet"},
      {"QUJ\r\nDREVGRw", "ABCDEFG", "a line break inside a group"},
      {"QUJDRE\r\nVGR0hJ\nSktM", "ABCDEFGHIJKL", "groups after a break that split one"},
      {"QUJDREVG=QUJD", "ABCDEF", "\"=\" after whole groups ends the input"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Base64(c.in, 64)) << c.why;
}

TEST(Base64Decode, StopsAtTheOutputEnd) {
  // One row per room size across a group boundary: the bytes that fit, then stop.
  const std::string in = "QUJDREVG";  // ABCDEF
  const char* expected[] = {"", "A", "AB", "ABC", "ABCD", "ABCDE", "ABCDEF", "ABCDEF"};
  for (int room = 0; room < 8; ++room) EXPECT_EQ(expected[room], Base64(in, room)) << room;
  EXPECT_EQ("A", Base64("QUI=", 1)) << "the final partial group also respects the room";
}

TEST(QuotedPrintableDecode, MatchesTheIndependentEncoder) {
  const auto rows = ReadFixtureRows("quoted_printable.txt");
  ASSERT_GT(rows.size(), 30u) << "fixture missing";
  for (const FixtureRow& row : rows) {
    EXPECT_EQ(row.expected, Qp(row.input)) << row.name;
    EXPECT_EQ(row.expected, InPlace(row.input, mime_qp_decode)) << row.name << " in place";
  }
}

TEST(QuotedPrintableDecode, RulesForDamagedInput) {
  struct Case {
    std::string in;
    std::string expected;
    const char* why;
  } cases[] = {
      {"a=3Db", "a=b", "an escape gives its byte"},
      {"=3d=c3=A9", "=\xc3\xa9", "hexadecimal digits in either case"},
      {"ab=\r\ncd", "abcd", "soft line break with CR LF"},
      {"ab=\ncd", "abcd", "soft line break with LF"},
      {"a=G1", "a=G1", "a non-hexadecimal byte keeps the \"=\""},
      {"a=4G", "a=4G", "one digit and a non-digit keep the \"=\""},
      {"a=\rb", "a=\rb", "\"=\" CR without LF stays as written"},
      {"ab=", "ab", "a final \"=\" is dropped"},
      {"ab=\r", "ab", "\"=\" CR at the end is dropped"},
      {"ab=4", "ab", "\"=\" and one digit at the end are dropped"},
      {"a_b", "a_b", "\"_\" is only a blank in the Q form"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "NUL bytes pass"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Qp(c.in)) << c.why;
}

TEST(QuotedPrintableDecode, StopsAtTheOutputEnd) {
  unsigned char out[4] = {0, 0, 0, 0x55};
  const char in[] = "=41=42=43=44";
  EXPECT_EQ(3, mime_qp_decode(out, 3, reinterpret_cast<const unsigned char*>(in), 12));
  EXPECT_EQ("ABC", ToString(out, 3));
  EXPECT_EQ(0x55, out[3]);
}

TEST(QDecode, UnderscoreIsBlankAndOutputIsCapped) {
  unsigned char out[1100];
  const std::string in = "a_b=5F=3D";
  int n = mime_q_decode(out, reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EXPECT_EQ("a b_=", ToString(out, n));
  const std::string long_in(1050, 'x');
  n = mime_q_decode(out, reinterpret_cast<const unsigned char*>(long_in.data()), static_cast<int>(long_in.size()));
  EXPECT_EQ(kMimeQDecodeLimit, n);
}

struct UuResult {
  int length;
  std::string data;
  std::string name;
  long end_offset;
};

UuResult Uudecode(const std::string& in, int room = -1, int name_capacity = 256) {
  Bytes out(room < 0 ? in.size() + 4 : static_cast<size_t>(room));
  char name[300] = "untouched";
  const unsigned char* end = nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  const int n = mime_uudecode(out.data(), static_cast<int>(out.size()), bytes, &end, name, name_capacity,
                              static_cast<int>(in.size()));
  return {n, ToString(out.data(), n), name, end == nullptr ? -1 : static_cast<long>(end - bytes)};
}

TEST(Uudecode, MatchesTheIndependentEncoder) {
  const auto rows = ReadFixtureRows("uuencode.txt");
  ASSERT_GT(rows.size(), 10u) << "fixture missing";
  for (const FixtureRow& row : rows) {
    const UuResult r = Uudecode(row.input);
    EXPECT_EQ(row.expected, r.data) << row.name;
    EXPECT_EQ("file.bin", r.name) << row.name;
    EXPECT_EQ(static_cast<long>(row.input.size()), r.end_offset) << row.name;
    // In place, as the entity decodes its body.
    Bytes buffer(row.input.begin(), row.input.end());
    const int n = mime_uudecode(buffer.data(), static_cast<int>(buffer.size()), buffer.data(), nullptr,
                                nullptr, 0, static_cast<int>(buffer.size()));
    EXPECT_EQ(row.expected, ToString(buffer.data(), n)) << row.name << " in place";
  }
}

TEST(Uudecode, HeaderLineAndEndMarker) {
  // "abc" encodes as the line #86)C.
  const std::string body = "#86)C\n`\nend\n";
  EXPECT_EQ("abc", Uudecode("begin 644 a.txt\n" + body).data);
  EXPECT_EQ("a.txt", Uudecode("begin 644 a.txt\n" + body).name);
  EXPECT_EQ("a.txt", Uudecode("begin 0644 a.txt\n" + body).name) << "a fourth octal digit";
  EXPECT_EQ("abc", Uudecode("begin  644 a.txt\n" + body).data) << "a second blank after begin";
  EXPECT_EQ("my file", Uudecode("begin 644 my file\r\n#86)C\r\n`\r\nend\r\n").name);
  EXPECT_EQ("untouched", Uudecode("begin 644 a.txt\n" + body, -1, 5).name)
      << "a name that does not fit is not copied";
  const std::string tail = "begin 644 a.txt\n#86)C\n`\nend\nmore";
  EXPECT_EQ(static_cast<long>(tail.size() - 4), Uudecode(tail).end_offset) << "end points after \"end\"";
  EXPECT_EQ(3, Uudecode("begin 644 a.txt\n#86)C\n`\nend").length) << "no line end after end";
}

TEST(Uudecode, FormatErrorsGiveZero) {
  struct Case {
    std::string in;
    const char* why;
  } cases[] = {
      {"begin 644 a.txt\n#86)C\n \nend\n", "a blank line in place of the backquote"},
      {"begin 644 a.txt\n#86)C\n`\n", "no end line"},
      {"begin 644 a.txt\n#86)C\n", "no end marker at all"},
      {"Begin 644 a.txt\n#86)C\n`\nend\n", "begin is case-sensitive"},
      {"begin 64 a.txt\n#86)C\n`\nend\n", "two mode digits"},
      {"begin 648 a.txt\n#86)C\n`\nend\n", "a mode digit that is not octal"},
      {"begin 644\n#86)C\n`\nend\n", "no file name"},
      {"begin 644 \n#86)C\n`\nend\n", "empty file name"},
      {"begin 644 " + std::string(255, 'n') + "\n#86)C\n`\nend\n", "file name of 255 bytes"},
      {"begin 644 a.txt", "input ends in the name line"},
      {"begin 644 a.txt\n", "nothing after the name line"},
      {"begin 644 a.txt\na86)C\n`\nend\n", "length byte out of range"},
      {"begin 644 a.txt\n#86)\x7f\n`\nend\n", "a byte outside the alphabet"},
      {"begin 644 a.txt\n#86)Cx\n`\nend\n", "junk after the last group"},
      {"begin 644 a.txt\n#86\n`\nend\n", "a group cut by the line end"},
      {"", "empty input"},
  };
  for (const Case& c : cases) EXPECT_EQ(0, Uudecode(c.in).length) << c.why;
  EXPECT_EQ(0, Uudecode("begin 644 a.txt\n#86)C\n`\nend\n", 3).length) << "four bytes of room needed";
  EXPECT_EQ(3, Uudecode("begin 644 a.txt\n#86)C\n`\nend\n", 4).length);
}

TEST(Uudecode, FirstMarkerEndsDecodingAndLaterLinesStay) {
  const std::string in = "begin 644 a.txt\n#86)C\n`\nend\n#86)C\n`\nend\n";
  const UuResult r = Uudecode(in);
  EXPECT_EQ("abc", r.data);
  EXPECT_EQ(28, r.end_offset);
}

}  // namespace
