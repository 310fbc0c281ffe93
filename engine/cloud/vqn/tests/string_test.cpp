/*
 * Checks the string atom and the text helpers that the renderings share. A string is encoded as a
 * varint length followed by its bytes. Decode remembers in m_phase and m_pending where it stopped,
 * so input may end anywhere: an unfinished length is left to the caller, while content bytes are
 * stored as they come. The XML and JSON tests pin down which bytes are escaped and how. The second
 * part runs the free writing functions through a Sink and shows what the base atom does by itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "engine/cloud/vqn/tests/test_support.h"

namespace {

using namespace vqn_test;

TEST(String, EncodesLengthThenBytes) {
  EXPECT_EQ(Hex(Encoded(vqn::String(nullptr, "abc"))), "03 61 62 63");
  EXPECT_EQ(Hex(Encoded(vqn::String())), "00");
  // The explicit 3 keeps the zero byte, at which a plain literal would end. Since the length is
  // encoded, content may hold zeros anywhere.
  std::string zeros("a\0b", 3);
  EXPECT_EQ(Hex(Encoded(vqn::OctetString(nullptr, zeros))), "03 61 00 62");
}

TEST(String, DecodeResumesInsideTheBytes) {
  vqn::String s;
  // Three bytes are announced and two arrive. Unlike an unfinished varint, content bytes are
  // consumed at once, so count covers them.
  const uint8_t first[] = {0x03, 0x61, 0x62};
  vqn::CodecResult r = s.Decode(first, sizeof(first));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 3u);
  // One byte is still owed. 0x99 belongs to whatever follows the string and must not be taken.
  const uint8_t second[] = {0x63, 0x99};
  r = s.Decode(second, sizeof(second));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(s.view(), "abc");
  // A finished decode returns to phase 0, ready to read the length of a next value.
  EXPECT_EQ(s.m_phase, 0);
  EXPECT_EQ(s.m_pending, 0u);
}

TEST(String, IncompleteLengthChangesNothing) {
  vqn::String s(nullptr, "keep");
  // The continuation bit is set and no byte follows, so there is no length yet. The old text must
  // survive until there is one.
  const uint8_t partial[] = {0x80};
  vqn::CodecResult r = s.Decode(partial, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(s.view(), "keep");
  EXPECT_EQ(s.m_phase, 0);
}

TEST(String, EmptyStringNeedsNoFurtherInput) {
  vqn::String s(nullptr, "old");
  // A zero length completes the value at once. Waiting for a content byte would stall a message
  // that ends here.
  const uint8_t zero[] = {0x00};
  vqn::CodecResult r = s.Decode(zero, 1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(s.length(), 0u);
}

// A peer may announce any length; storage follows the bytes that actually arrive.
TEST(String, DeclaredLengthDoesNotAllocateAheadOfTheBytes) {
  vqn::String s;
  // Eight groups of seven one bits announce 2^56 - 1 bytes. Two of them arrive, which leaves 2^56
  // - 3 pending.
  const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'x', 'y'};
  vqn::CodecResult r = s.Decode(huge, sizeof(huge));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, sizeof(huge));
  EXPECT_EQ(s.view(), "xy");
  EXPECT_EQ(s.m_pending, (uint64_t{1} << 56) - 3);
  s.Reset();
  EXPECT_EQ(s.m_pending, 0u);
}

TEST(String, ResetKeepsTheBytes) {
  vqn::String s(nullptr, "abc");
  // Five bytes are announced and one arrives. Without the Reset, the 0x01 below would be taken as
  // content instead of as a new length.
  const uint8_t partial[] = {0x05, 'x'};
  s.Decode(partial, sizeof(partial));
  s.Reset();
  EXPECT_EQ(s.m_phase, 0);
  const uint8_t fresh[] = {0x01, 'z'};
  EXPECT_EQ(s.Decode(fresh, sizeof(fresh)).status, 0);
  EXPECT_EQ(s.view(), "z");
}

TEST(String, CopyKeepsBytesAndProgress) {
  vqn::String s;
  const uint8_t partial[] = {0x03, 'a'};
  s.Decode(partial, sizeof(partial));
  // The length byte has already been consumed, so the copy can finish only if it takes over the
  // phase and the pending count as well as the bytes.
  vqn::String copy(s);
  const uint8_t rest[] = {'b', 'c'};
  EXPECT_EQ(copy.Decode(rest, sizeof(rest)).status, 0);
  EXPECT_EQ(copy.view(), "abc");
}

// The value is the foundation string's bytes: its own operations change what is encoded, and
// a decode lands in it.
TEST(String, IsTheFoundationStringWithAtomOperations) {
  // Checked at build time, because containers such as std::vector copy elements on growth when
  // moving them might throw.
  static_assert(std::is_nothrow_move_constructible_v<vqn::String>);
  Budget unlimited{1 << 20};
  ZAQAllocator record = unlimited.Record();
  vqn::String s(&record, "ab");
  TEString<char>& text = s;
  // With -1 the length is taken from the text itself.
  EXPECT_EQ(text.Append("cd", -1), 0u);
  EXPECT_EQ(text.Find("cd"), 2);
  EXPECT_EQ(text.Resize(6), 0u);  // added bytes are zero
  EXPECT_EQ(Hex(Encoded(s)), "06 61 62 63 64 00 00");
  vqn::String copy(s);
  // A copy keeps pointing at the same allocator record, so the record has to outlive both strings.
  EXPECT_EQ(copy.allocator(), &record);
  EXPECT_EQ(Hex(Encoded(copy)), "06 61 62 63 64 00 00");
  EXPECT_EQ(text.Set(nullptr), 0u);
  EXPECT_EQ(Hex(Encoded(s)), "00");
  // Decoding through the base reference must change the very bytes that text sees.
  vqn::Atom& atom = s;
  const uint8_t bytes[] = {0x02, 'x', 'y'};
  EXPECT_EQ(atom.Decode(bytes, sizeof(bytes)).status, 0);
  EXPECT_STREQ(text.c_str(), "xy");
}

// Bytes that cannot be stored throw code 3; those decoded before stay.
TEST(String, DecodeWithoutMemoryThrowsCodeThree) {
  Budget none{0};
  ZAQAllocator record = none.Record();
  vqn::String s(&record);
  const uint8_t bytes[] = {0x02, 'x', 'y'};
  try {
    s.Decode(bytes, sizeof(bytes));
    ADD_FAILURE() << "no exception";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(e.code(), 3);
  }
  EXPECT_EQ(s.size(), 0);
  s.Reset();
  // The refused allocation left the budget below zero, so it is set anew here. One allocation is
  // enough for two bytes.
  none.budget = 1;
  EXPECT_EQ(s.Decode(bytes, sizeof(bytes)).status, 0);
  EXPECT_EQ(s.view(), "xy");
}

TEST(String, XmlEscapesControlBytesAndMarkup) {
  // The 11 counts the final zero byte too. Control bytes become &#xNN; except tab, newline and
  // carriage return. Quotes and bytes above 0x7F pass unchanged.
  vqn::String s(nullptr, std::string("\x01\xE9&<>\"'\t\n\r\x00", 11));
  EXPECT_EQ(Xml(s, 0, "x"),
            std::string("<x>&#x01;\xE9&amp;&lt;&gt;\"'\t\n\r&#x00;</x>"));
  EXPECT_EQ(Xml(vqn::String(nullptr, "v"), 2), "\n        <String>v</String>");
  // The octet string is the same raw-bytes element under its type name.
  EXPECT_EQ(Xml(vqn::OctetString(nullptr, "\x1F"), 1), "\n    <String>&#x1F;</String>");
}

TEST(String, JsonEscapesWithBackslashX) {
  // Of the two backslashes in a row in the result, the first is the content's own, passed through,
  // and the second opens the escape \x01.
  vqn::String s(nullptr, std::string("a\"b\\\x01\xE9\t", 7));
  EXPECT_EQ(Json(s), std::string("\"a\\x22b\\\\x01\xE9\t\""));
  EXPECT_EQ(Json(s, 1, "n"), std::string("\n    \"n\":\"a\\x22b\\\\x01\xE9\t\""));
  EXPECT_EQ(Json(vqn::OctetString(nullptr, "secret")), "\"String\":\"notsupported\"");
  EXPECT_EQ(Json(vqn::OctetString(nullptr, "secret"), 1, "blob"),
            "\n    \"blob\":\"notsupported\"");
}

TEST(String, ReadXmlKeepsEntitiesAndChecksTheName) {
  vqn::String s;
  // The four characters of "tail" stay unread. Entities are not turned back, so the string holds
  // the four characters &lt; and not a single '<'.
  std::string text = "\n    <x>a&lt;b</x>tail";
  vqn::CodecResult r = s.ReadXml(text.data(), text.size(), 1, "x");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, text.size() - 4);
  EXPECT_EQ(s.view(), "a&lt;b");

  std::string other = "<y>v</y>";
  EXPECT_EQ(s.ReadXml(other.data(), other.size(), 0, "x").status, -1);

  // The closing tag is matched in full, so a longer name is not mistaken for it.
  std::string nested = "<String>a</StringX>b</String>";
  r = s.ReadXml(nested.data(), nested.size(), 0, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.view(), "a</StringX>b");
}

TEST(String, ReadXmlWantsMoreForEveryTruncation) {
  std::string text = "\n    <x>abc</x>";
  // No proper prefix may be refused or taken as complete, wherever it ends: in the indentation, a
  // tag or the content.
  for (size_t n = 1; n < text.size(); ++n) {
    vqn::String s;
    // A copy of exactly n characters, so a read past it is caught.
    std::string cut = text.substr(0, n);
    std::vector<char> exact(cut.begin(), cut.end());
    vqn::CodecResult r = s.ReadXml(exact.data(), exact.size(), 1, "x");
    EXPECT_EQ(r.status, 1) << n;
  }
}

}  // namespace

namespace {

using namespace vqn_test;

template <typename Call>
std::string Written(Call call) {
  // The helper under test gets this sink's callback and address. Its reported count must match
  // what the sink received.
  Sink sink;
  vqn::CodecResult r = call(&Sink::Write, &sink);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, sink.text.size());
  return sink.text;
}

TEST(TextHelpers, SharedPiecesOfTheRenderings) {
  using W = vqn::WriteCallback;
  EXPECT_EQ(Written([](W w, void* u) { return vqn::WriteIndent(2, w, u); }), "\n        ");
  // At level 0 or below nothing is written, not even the newline.
  EXPECT_EQ(Written([](W w, void* u) { return vqn::WriteIndent(0, w, u); }), "");
  EXPECT_EQ(Written([](W w, void* u) { return vqn::WriteIndent(-3, w, u); }), "");
  EXPECT_EQ(Written([](W w, void* u) { return vqn::WriteTextParts("</", "x", ">", w, u); }),
            "</x>");
  EXPECT_EQ(Written([](W w, void* u) { return vqn::WriteXmlUInt64(18446744073709551615u, w, u,
                                                                  0, nullptr); }),
            "<uint64-t>18446744073709551615</uint64-t>");
  EXPECT_EQ(Written([](W w, void* u) { return vqn::WriteXmlUInt32(7, w, u, 1, nullptr); }),
            "\n    <uint32-t>7</uint32-t>");
  // INT64_MIN has no positive counterpart, so code that negates the value before printing it would
  // overflow here.
  EXPECT_EQ(Written([](W w, void* u) { return vqn::WriteXmlInt64(INT64_MIN, w, u, 0, nullptr); }),
            "<int64-t>-9223372036854775808</int64-t>");
  EXPECT_EQ(Written([](W w, void* u) { return vqn::WriteXmlRaw("a\x02", 2, w, u, 0, nullptr); }),
            "<raw>a&#x02;</raw>");
  EXPECT_EQ(Written([](W w, void* u) { return vqn::WriteJsonUInt32(9, w, u, 1, nullptr); }),
            "\n    \"uint32-t\":9");
  // An empty name writes the value alone, without quotes or colon. A null name, as in the line
  // above, falls back to the kind's name.
  EXPECT_EQ(Written([](W w, void* u) { return vqn::WriteJsonMember("1", 1, w, u, 0, ""); }), "1");
}

TEST(TextHelpers, BaseAtomRendersAnEmptyElement) {
  // The base atom has no content: it encodes to nothing, and its Decode finishes at once without
  // taking the byte offered.
  vqn::Atom atom;
  EXPECT_EQ(Xml(atom), "<Atom/>");
  EXPECT_EQ(Xml(atom, 1, "x"), "\n    <x/>");
  EXPECT_EQ(Json(atom, 1, "x"), "\n    \"x\":\"\"");
  EXPECT_EQ(Encoded(atom), "");
  const uint8_t byte = 1;
  vqn::CodecResult r = atom.Decode(&byte, 1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 0u);
}

}  // namespace
