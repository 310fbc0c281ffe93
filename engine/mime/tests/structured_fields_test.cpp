/*
 * Checks how the header values for content type, disposition and transfer encoding are split into
 * a code, a text and a list of parameters. The tests feed a value to parse and compare the
 * outcome, often row by row from a table, with Params reading the parameters back in order.
 * Decoded parameters also fill a DecWordsIterator, whose charset DecodedUtf8 uses to bring the
 * bytes to UTF-8. Several tests parse into one object repeatedly, because what stays from the
 * earlier value depends on whether the next one is null, blank or lacks a part.
 */
#include "engine/mime/structured_fields.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

namespace {

struct Param {
  std::string name;
  std::string value;
  bool operator==(const Param& o) const { return name == o.name && value == o.value; }
};
std::ostream& operator<<(std::ostream& os, const Param& p) { return os << p.name << "=" << p.value; }

std::vector<Param> Params(ParametrizedField& f) {
  std::vector<Param> out;
  const char* value = nullptr;
  // Walks by index until get_param_at returns null for the name, and copies the texts, so the
  // result stays good when the field is parsed again.
  for (int i = 0; const char* name = f.get_param_at(&value, i); ++i) out.push_back({name, value});
  return out;
}

// Code 0 stands for a missing type and 1 for an unknown one, whose text is still kept, as for
// x-weird/y-thing. Words between the subtype and the ";" are passed over. A parameter whose name
// has a blank inside ("foo bar=1") is dropped whole, an empty value is kept, and a ";" inside
// quotes does not split.
TEST(MimeContentType, TypeSubtypeAndParameters) {
  struct Case {
    const char* value;
    int type_code;
    const char* type_text;
    int subtype_code;
    const char* subtype_text;
    std::vector<Param> params;
  } cases[] = {
      {"TEXT/HTML; CHARSET=\"utf-8\"", 2, "TEXT", 5, "HTML", {{"CHARSET", "utf-8"}}},
      {" text/plain (a comment) ; charset=us-ascii", 2, "text", 2, "plain", {{"charset", "us-ascii"}}},
      {"text/plain; charset = \"koi8-r\" ; format=flowed", 2, "text", 2, "plain",
       {{"charset", "koi8-r"}, {"format", "flowed"}}},
      {"text/plain; foo bar=1; charset=x", 2, "text", 2, "plain", {{"charset", "x"}}},
      {"image/x-icon", 6, "image", 1, "x-icon", {}},
      {"multipart/mixed;\r\n\tboundary=\"----=_Part_0_1.2\"", 3, "multipart", 6, "mixed",
       {{"boundary", "----=_Part_0_1.2"}}},
      {"application/octet-stream; name=\"a b.pdf\"", 5, "application", 14, "octet-stream", {{"name", "a b.pdf"}}},
      {"text/html;;;charset=utf-8", 2, "text", 5, "html", {{"charset", "utf-8"}}},
      {"text/html; charset=", 2, "text", 5, "html", {{"charset", ""}}},
      {"; charset=utf-8", 0, "", 0, "", {{"charset", "utf-8"}}},
      {"x-weird/y-thing", 1, "x-weird", 1, "y-thing", {}},
      {"text/html extra words; a=b", 2, "text", 5, "html", {{"a", "b"}}},
      {"text/html\r\n extra", 2, "text", 5, "html", {}},
      {"text/plain; name=\"a;b\"; c=d", 2, "text", 2, "plain", {{"name", "a;b"}, {"c", "d"}}},
  };
  for (const Case& c : cases) {
    MimeContentType ct(nullptr);
    ct.parse(c.value, -1);
    EXPECT_EQ(c.type_code, ct.type_code) << c.value;
    EXPECT_STREQ(c.type_text, ct.type_text) << c.value;
    EXPECT_EQ(c.subtype_code, ct.subtype_code) << c.value;
    EXPECT_STREQ(c.subtype_text, ct.subtype_text) << c.value;
    EXPECT_EQ(c.params, Params(ct)) << c.value;
  }
}

TEST(MimeContentType, CharsetBoundaryAndCase) {
  MimeContentType ct(nullptr);
  ct.parse("multipart/alternative; BOUNDARY=b1; Charset=latin1; boundary=b2", -1);
  EXPECT_STREQ("b1", ct.get_boundary()) << "the first one, without regard to case";
  EXPECT_STREQ("latin1", ct.get_charset());
  EXPECT_EQ(nullptr, ct.get_param("format"));
  const char* value = nullptr;
  EXPECT_EQ(nullptr, ct.get_param_at(&value, 3));
}

TEST(MimeContentType, ReparsingKeepsTheSubtypeWhenNoneIsGiven) {
  MimeContentType ct(nullptr);
  ct.parse("image/png; name=a", -1);
  // With no slash the second value sets only the type, so the subtype code of the first stays. A
  // null value is what clears the field, as the last parse shows.
  ct.parse("text", -1);
  EXPECT_EQ(MIME_TYPE_TEXT, ct.type_code);
  EXPECT_EQ(MIME_SUBTYPE_PNG, ct.subtype_code);
  EXPECT_TRUE(Params(ct).empty()) << "parameters are read afresh";
  ct.parse(nullptr, 0);
  EXPECT_EQ(0, ct.type_code);
  EXPECT_EQ(0, ct.subtype_code);
  EXPECT_STREQ("", ct.subtype_text);
}

TEST(MimeContentType, LengthBoundsTheText) {
  MimeContentType ct(nullptr);
  const char text[] = "text/html; charset=utf-8";
  ct.parse(text, 9);
  EXPECT_STREQ("html", ct.subtype_text);
  EXPECT_TRUE(Params(ct).empty());
}

TEST(MimeContentType, LongTextsAreCut) {
  MimeContentType ct(nullptr);
  const std::string type(400, 't');
  const std::string value(1200, 'v');
  const std::string name(300, 'n');
  // Type, subtype and name are cut at 255 characters and a value at 999. The rest of the long name
  // is skipped and not read as something else, so the "=" after it still leads to the value.
  ct.parse((type + "/" + type + "; " + name + "=" + value).c_str(), -1);
  EXPECT_EQ(255u, std::string(ct.type_text).size());
  EXPECT_EQ(255u, std::string(ct.subtype_text).size());
  EXPECT_EQ(1, ct.type_code);
  const std::vector<Param> params = Params(ct);
  ASSERT_EQ(1u, params.size());
  EXPECT_EQ(std::string(255, 'n'), params[0].name);
  // A value holds as much as a header line can carry.
  EXPECT_EQ(std::string(999, 'v'), params[0].value);
}

TEST(MimeContentType, ValueText) {
  MimeContentType ct(nullptr);
  ct.parse("Text/Plain", -1);
  char buffer[16];
  ct.get_value_text(buffer, sizeof buffer);
  EXPECT_STREQ("Text/Plain", buffer);
  // The slash and the terminating null need 2 bytes: 4 + 5 + 2 = 11. With one byte less the result
  // is empty, not a cut text.
  ct.get_value_text(buffer, 11);
  EXPECT_STREQ("Text/Plain", buffer) << "both lengths + 2 fit";
  ct.get_value_text(buffer, 10);
  EXPECT_STREQ("", buffer);
  // Clears "Plain" first, since a bare "text" would keep the old subtype. Without a subtype there
  // is no slash, and 4 + 1 = 5 bytes are enough.
  ct.parse(nullptr, 0);
  ct.parse("text", -1);
  ct.get_value_text(buffer, 5);
  EXPECT_STREQ("text", buffer);
  ct.get_value_text(buffer, 4);
  EXPECT_STREQ("", buffer);
}

TEST(MimeContentType, EncodedWordParameters) {
  MimeContentType ct(nullptr);
  ct.parse("application/pdf; name=\"=?utf-8?B?0L/RgNC40LLQtdGC?=.pdf\"; x=plain", -1);
  EXPECT_STREQ("=?utf-8?B?0L/RgNC40LLQtdGC?=.pdf", ct.get_param("name")) << "raw";
  int length = 0;
  DecWordsIterator it;
  const unsigned char* decoded = ct.get_param_decoded(&length, "NAME", &it);
  ASSERT_NE(nullptr, decoded);
  EXPECT_EQ("\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.pdf",
            std::string(reinterpret_cast<const char*>(decoded), static_cast<size_t>(length)));
  ASSERT_EQ(1, it.GetCount());
  const char* charset = nullptr;
  int word_length = 0;
  EXPECT_EQ(0, it.First(&word_length, &charset));
  // Only the encoded word counts: the ".pdf" behind it makes the decoded value 16 bytes, but is
  // not part of the word.
  EXPECT_EQ(12, word_length);
  EXPECT_STREQ("utf-8", charset);

  // A value without encoded words comes back raw and leaves the iterator alone.
  decoded = ct.get_param_decoded(&length, "x", &it);
  EXPECT_EQ("plain", std::string(reinterpret_cast<const char*>(decoded), static_cast<size_t>(length)));
  // Still the word of the earlier call, so a caller must pass a fresh iterator to learn whether
  // this value had one.
  EXPECT_EQ(1, it.GetCount());
  const unsigned char* value = nullptr;
  EXPECT_STREQ("x", ct.get_param_decoded_at(&length, &value, nullptr, 1));
  EXPECT_EQ(nullptr, ct.get_param_decoded_at(&length, &value, nullptr, 2));
  EXPECT_EQ(nullptr, ct.get_param_decoded(&length, "missing", nullptr));
}

// An unknown disposition gets code 1 but, unlike an unknown content type, no text. Quotes around
// the word and a comment after it are removed before the match.
TEST(MimeContentDisposition, CodesTextsAndParameters) {
  struct Case {
    const char* value;
    int code;
    const char* text;
    std::vector<Param> params;
  } cases[] = {
      {"attachment; filename=\"report.pdf\"", 3, "attachment", {{"filename", "report.pdf"}}},
      {"INLINE", 2, "INLINE", {}},
      {"x-unknown; filename=a.txt", 1, "", {{"filename", "a.txt"}}},
      {"\"attachment\"; size=10", 3, "attachment", {{"size", "10"}}},
      {"attachment (note); filename=a", 3, "attachment", {{"filename", "a"}}},
  };
  for (const Case& c : cases) {
    MimeContentDisposition cd(nullptr);
    cd.parse(c.value, -1);
    EXPECT_EQ(c.code, cd.code) << c.value;
    EXPECT_STREQ(c.text, cd.text) << c.value;
    EXPECT_EQ(c.params, Params(cd)) << c.value;
  }
  MimeContentDisposition cd(nullptr);
  cd.parse("attachment", -1);
  cd.parse("   ", -1);
  EXPECT_EQ(3, cd.code) << "no value leaves the field as it was";
  cd.parse(nullptr, 0);
  EXPECT_EQ(0, cd.code);
  // A parameter value of this field is cut at 255 characters, where a content type's holds 999.
  cd.parse(("attachment; filename=" + std::string(400, 'f')).c_str(), -1);
  EXPECT_EQ(255u, std::string(cd.get_param("filename")).size());
}

TEST(MimeContentDisposition, EncodedWordFileName) {
  MimeContentDisposition cd(nullptr);
  cd.parse("attachment; filename=\"=?ISO-8859-1?Q?Andr=E9.txt?=\"", -1);
  int length = 0;
  const unsigned char* decoded = cd.get_param_decoded(&length, "filename", nullptr);
  // The bytes stay in the word's own charset: =E9 gives the single byte 0xE9, not the two bytes
  // that UTF-8 needs.
  EXPECT_EQ("Andr\xe9.txt", std::string(reinterpret_cast<const char*>(decoded), static_cast<size_t>(length)));
  EXPECT_STREQ("=?ISO-8859-1?Q?Andr=E9.txt?=", cd.get_param("filename"));
}

// The bytes of a decoded parameter value in UTF-8, by the charset of its word (none: as is).
std::string DecodedUtf8(ParametrizedField& f, const char* name, std::string* charset_out) {
  DecWordsIterator it;
  int length = 0;
  const unsigned char* value = f.get_param_decoded(&length, name, &it);
  if (value == nullptr) return "<none>";
  const std::string bytes(reinterpret_cast<const char*>(value), static_cast<size_t>(length));
  int word_length = 0;
  const char* charset = nullptr;
  // charset_out is not written on this path, so the caller's empty string stays and matches a row
  // with no charset.
  if (it.First(&word_length, &charset) < 0 || charset == nullptr) return bytes;
  *charset_out = charset;
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no converter for " + *charset_out + ">";
  // UTF-8 takes at most 4 bytes a character and a character comes from at least one input byte, so
  // 4 times the input is enough; the 4 more keep the buffer from being empty.
  std::string out(4 * bytes.size() + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* o = out.data();
  size_t out_left = out.size();
  const size_t r = iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return "<bad " + *charset_out + ">";
  // out_left is the unused room, so the difference is what iconv wrote.
  out.resize(out.size() - out_left);
  return out;
}

// RFC 2231 parameters; the expected values are those Python's email (policy default) gives.
TEST(ParametrizedField, Rfc2231Parameters) {
  // Numbered pieces are joined by number, not by place: *2, *0 and *1 with c.txt, a and b give
  // abc.txt. Percent escapes are undone where the name ends in "*", and a broken one such as %zz
  // stays as it is. The charset is what stands before the first quote, if there is one. An encoded
  // word inside an extended value is not decoded again.
  const struct {
    bool content_type;
    const char* header;
    const char* name;
    const char* expected;  // UTF-8
    const char* charset;   // of the value's word; "" for none
  } cases[] = {
      {true, "multipart/signed; boundary*=\"us-ascii''EeQf%20Gw\"; protocol=x", "boundary",
       "EeQf Gw", "us-ascii"},
      {true, "text/plain; charset*=us-ascii'en'utf-8", "charset", "utf-8", "us-ascii"},
      {false, "attachment; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf", "filename",
       "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf", "UTF-8"},  // отчёт.pdf
      {false, "attachment; filename*0=\"long name \"; filename*1=\"part two.txt\"", "filename",
       "long name part two.txt", ""},
      {false, "attachment; filename*0*=UTF-8''%D0%B0%D0%B1; filename*1*=%D0%B2; filename*2=\".doc\"",
       "filename", "\xD0\xB0\xD0\xB1\xD0\xB2.doc", "UTF-8"},  // абв.doc
      {false, "attachment; filename*2=c.txt; filename*0=a; filename*1=b", "filename", "abc.txt", ""},
      {false, "attachment; filename*=UTF-8''100%zz%4.txt", "filename", "100%zz%4.txt", "UTF-8"},
      {false, "attachment; filename*=iso-8859-1'de'M%FCller.txt", "filename", "M\xC3\xBCller.txt",
       "iso-8859-1"},
      {false, "attachment; filename*=''no%20charset.txt", "filename", "no charset.txt", ""},
      {false, "attachment; filename*=noquotes%20here.txt", "filename", "noquotes here.txt", ""},
      {false, "attachment; FileName*=UTF-8''Upper.txt", "filename", "Upper.txt", "UTF-8"},
      {true, "application/octet-stream; name*=koi8-r''%F0%D2%C9%D7%C5%D4.txt", "name",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt", "koi8-r"},  // Привет.txt
      {false, "attachment; filename*=UTF-8''ext%C3%A9.txt; filename=\"plain.txt\"", "filename",
       "ext\xC3\xA9.txt", "UTF-8"},
      // Python keeps the first of the two; the extended form is the one meant for readers
      // that know it, so it wins here wherever it stands.
      {false, "attachment; filename=\"plain.txt\"; filename*=UTF-8''ext%C3%A9.txt", "filename",
       "ext\xC3\xA9.txt", "UTF-8"},
      {false, "attachment; filename*=UTF-8''=?utf-8?q?x?=", "filename", "=?utf-8?q?x?=", "UTF-8"},
  };
  for (const auto& c : cases) {
    MimeContentType type(nullptr);
    MimeContentDisposition disposition(nullptr);
    ParametrizedField& f = c.content_type ? static_cast<ParametrizedField&>(type) : disposition;
    f.parse(c.header, -1);
    std::string charset;
    EXPECT_EQ(c.expected, DecodedUtf8(f, c.name, &charset)) << c.header;
    EXPECT_EQ(c.charset, charset) << c.header;
    // The one row with a protocol parameter has a second entry, which is taken off. For the others
    // the count shows that numbered pieces, or a plain and an extended form together, end as one
    // parameter.
    EXPECT_EQ(1, static_cast<int>(Params(f).size()) - (c.content_type && std::string(c.header).find("protocol") != std::string::npos ? 1 : 0))
        << c.header << ": one parameter of the name, under the plain name";
  }
  MimeContentType signed_type(nullptr);
  signed_type.parse("multipart/signed; boundary*=\"us-ascii''EeQf%20Gw\"; protocol=x", -1);
  // The getters must see the decoded value too, since a boundary that still held %20 would not
  // match the delimiter lines of the body.
  EXPECT_STREQ("EeQf Gw", signed_type.get_boundary());
  EXPECT_STREQ("x", signed_type.get_param("protocol"));
  MimeContentType text(nullptr);
  text.parse("text/plain; charset*=us-ascii'en'utf-8", -1);
  EXPECT_STREQ("utf-8", text.get_charset());
}

// Names that only look like the RFC 2231 forms stay as they are.
TEST(ParametrizedField, Rfc2231LookAlikes) {
  MimeContentDisposition d(nullptr);
  // No number after the star, no name before it, a letter after the digit, and two stars: none is
  // a numbered or extended form, so the names keep their stars and the order stays.
  d.parse("attachment; a*b=1; *=2; c*1x=3; e**=4", -1);
  EXPECT_EQ((std::vector<Param>{{"a*b", "1"}, {"*", "2"}, {"c*1x", "3"}, {"e**", "4"}}), Params(d));
}

// This field takes no parameters, so "base64; more" is an unknown value as a whole and not base64
// with something behind it. Comments and quotes are removed first. Code 1 comes with an empty
// text.
TEST(MimeCte, Codes) {
  struct Case {
    const char* value;
    int code;
    const char* text;
  } cases[] = {
      {"Base64 (comment)", 6, "Base64"},
      {" base64; more", 1, ""},
      {"quoted-printable", 5, "quoted-printable"},
      {"\"7bit\"", 2, "7bit"},
      {"x-uuencode", 7, "x-uuencode"},
      {"8 bit", 1, ""},
  };
  for (const Case& c : cases) {
    MimeCte cte(nullptr);
    cte.parse(c.value, -1);
    EXPECT_EQ(c.code, cte.code) << c.value;
    EXPECT_STREQ(c.text, cte.text) << c.value;
    EXPECT_TRUE(Params(cte).empty());
  }
  MimeCte cte(nullptr);
  cte.parse("base64", -1);
  // Nothing is left once the comment is removed, so this counts as an empty value; only the null
  // below clears the code.
  cte.parse(" (only a comment) ", -1);
  EXPECT_EQ(6, cte.code) << "an empty value leaves the field as it was";
  cte.parse(nullptr, 0);
  EXPECT_EQ(0, cte.code);
  EXPECT_STREQ("", cte.text);
}

}  // namespace
