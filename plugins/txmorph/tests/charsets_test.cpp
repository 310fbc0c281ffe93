/*
 * Tests the charset table's look-ups, from name to id and from id to name, and the converter pool
 * built over its rows. The look-ups are checked against fixed examples and then against each
 * other; the pool tests hold references while they read converters. The last test needs the pool's
 * count to be zero when it starts, so an earlier test must not leave a reference behind.
 */
#include "plugins/txmorph/charsets.h"

#include <gtest/gtest.h>

#include <string>

#include "plugins/txmorph/converter_pool.h"

namespace {

using txmorph::CharsetId;
using txmorph::CharsetName;

struct NameCase {
  const char* name;
  txmorph_charset_id id;
};

TEST(CharsetIdTest, AliasesAndTheirIds) {
  // Letter case does not matter, and several names may lead to one row: latin1 and macintosh both
  // give 5. latin5 gives 26 although that row's name, iso-8859-9, resolves to 20.
  const NameCase cases[] = {
      {"us-ascii", 1},        {"ANSI_X3.4-1986", 1}, {"unicode", 2},       {"UnicodeFFFE", 2},
      {"ucs-2", 2},           {"x-mac-ce", 3},       {"Windows-1251", 4},  {"CP1251", 4},
      {"iso-8859-1", 5},      {"latin1", 5},         {"macintosh", 5},     {"x-mac-roman", 5},
      {"maccyrillic", 11},    {"866", 12},           {"KOI8-R", 13},       {"koi8", 13},
      {"iso-8859-2", 15},     {"iso-8859_5", 16},    {"iso-8859-9", 20},   {"latin5", 26},
      {"utf-7", 21},          {"UTF8", 22},          {"utf-8", 22},        {"euc-cn", 24},
      {"csISO2022JP", 25},    {"ISO_8859-15:1998", 28}, {"windows-1252", 29}, {"ms-ansi", 29},
      {"big5-hkscs", 33},     {"cp950", 41},         {"utf-16be", 101},    {"UTF-16LE", 102},
      {"utf-32le", 104},      {"sjis", 105},         {"ks_c_5601-1987", 111}, {"windows-874", 112},
      // 18 characters, the longest alias.
      {"csisolatincyrillic", 16},
  };
  for (const NameCase& c : cases) EXPECT_EQ(c.id, CharsetId(c.name)) << c.name;
}

TEST(CharsetIdTest, NamesThatAreNotAliases) {
  // Names are matched whole: a trailing space, a missing end or an extra letter gives 0, the
  // answer for no charset, and so does null.
  const char* names[] = {
      "",
      "utf",
      "utf-8 ",
      "windows-1251x",
      "iso-8859-16",
      // 19 characters: refused before the look-up.
      "csisolatincyrillicx",
      "averyveryverylongcharsetname",
      // A prefix of an alias and an alias with a suffix.
      "iso_8859-1:198",
      "us-ascii-",
  };
  for (const char* name : names) EXPECT_EQ(0, CharsetId(name)) << name;
  EXPECT_EQ(0, CharsetId(nullptr));
}

TEST(CharsetNameTest, RowsAndEmptyRows) {
  EXPECT_STREQ("us", CharsetName(1));
  EXPECT_STREQ("unicodefffe", CharsetName(2));
  EXPECT_STREQ("iso-8859-2", CharsetName(3));
  EXPECT_STREQ("iso-8859-2", CharsetName(15));
  EXPECT_STREQ("iso-8859-9", CharsetName(26));
  EXPECT_STREQ("windows-1252", CharsetName(5));
  EXPECT_STREQ("windows-1252", CharsetName(29));
  EXPECT_STREQ("utf-8", CharsetName(22));
  EXPECT_STREQ("windows-874", CharsetName(112));
  // Ids outside the table, such as -1 and 1000, get the same null as empty rows inside it, so an
  // id needs no range check before the call.
  for (txmorph_charset_id id : {-1, 0, 6, 10, 14, 42, 100, 106, 113, 1000}) {
    EXPECT_EQ(nullptr, CharsetName(id)) << id;
  }
}

// Every canonical name is itself an alias; rows that share a name resolve to the alias row.
TEST(CharsetNameTest, CanonicalNamesResolve) {
  int filled = 0;
  for (txmorph_charset_id id = 1; id <= TXM_CHARSET_MAX; ++id) {
    const char* name = CharsetName(id);
    if (name == nullptr) continue;
    ++filled;
    // Three rows carry the name of another row, so their way back ends there: 3 at 15, 26 at 20
    // and 5 at 29.
    const txmorph_charset_id back = CharsetId(name);
    if (id == 3) {
      EXPECT_EQ(15, back);
    } else if (id == 26) {
      EXPECT_EQ(20, back);
    } else if (id == 5) {
      EXPECT_EQ(29, back);
    } else {
      EXPECT_EQ(id, back) << name;
    }
  }
  // Pins the number of filled rows; it has to change together with the table.
  EXPECT_EQ(46, filled);
}

// ICU must be able to open every filled row, under the table's name or its substitute, into
// both template arrays; rows that share a name get converters of their own.
TEST(ConverterPoolTest, EveryRowHasConverters) {
  txmorph::ConverterPoolReference reference;
  const txmorph::ConverterPool& pool = reference.pool();
  for (txmorph_charset_id id = 0; id < TXM_CHARSET_TABLE_ROWS; ++id) {
    const bool filled = CharsetName(id) != nullptr;
    EXPECT_EQ(filled, pool.Source(id) != nullptr) << id;
    EXPECT_EQ(filled, pool.Destination(id) != nullptr) << id;
  }
  EXPECT_NE(pool.Source(3), pool.Source(15));
  EXPECT_NE(pool.Source(5), pool.Source(29));
  // Even one row has two separate converters, one for reading and one for writing.
  EXPECT_NE(pool.Source(20), pool.Destination(20));
  EXPECT_EQ(nullptr, pool.Source(113));
  EXPECT_EQ(nullptr, pool.Source(-1));
}

TEST(ConverterPoolTest, LastReferenceClosesAndNextReopens) {
  txmorph::ConverterPool& pool = txmorph::ConverterPool::Instance();
  const uint32_t before = pool.references();
  ASSERT_EQ(0u, before) << "no other reference may be held while this test runs";
  pool.AddReference();
  pool.AddReference();
  EXPECT_EQ(2u, pool.references());
  pool.Release();
  // One of the two references is still held here, so the converters must be open.
  EXPECT_NE(nullptr, pool.Source(22));
  pool.Release();
  EXPECT_EQ(0u, pool.references());
  // With the count at 0 the look-ups give null instead of a closed converter.
  EXPECT_EQ(nullptr, pool.Source(22));
  EXPECT_EQ(nullptr, pool.Destination(4));
  pool.AddReference();
  EXPECT_NE(nullptr, pool.Source(22));
  pool.Release();
  // An extra release does not wrap the count.
  pool.Release();
  EXPECT_EQ(0u, pool.references());
}

}  // namespace
