/*
 * Maps charset ids to names and names back to ids, using constant tables built and checked at
 * compile time. An id is the index of its row, so the forward lookups are a range check and an
 * array access. The reverse lookup lowercases the caller's name into a stack buffer and
 * binary-searches a separate alias list, which therefore has to stay sorted, lowercase and within
 * the buffer's length. The two directions are not inverses, because several rows share a name.
 * Nothing here changes at run time, so the lookups need no setup or order of calls.
 */
#include "plugins/txmorph/charsets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace txmorph {
namespace {

// Both pointers are null in a row that has no charset, and that is how the lookups recognise a
// gap.
struct CharsetRow {
  const char* name;
  // What ICU opens; null: the name itself.
  const char* icu_name;
};

// Rows are assigned by explicit index, so a gap such as 6 to 10, 14 or 106 keeps the null pointers
// of the value-initialised array. Moving a row changes the meaning of its id and of every alias
// that carries it.
constexpr std::array<CharsetRow, TXM_CHARSET_TABLE_ROWS> MakeCharsetTable() {
  std::array<CharsetRow, TXM_CHARSET_TABLE_ROWS> t{};
  t[1] = {"us", nullptr};
  // ICU has no converter of this name; it means big-endian UTF-16.
  t[2] = {"unicodefffe", "UTF-16BE"};
  t[3] = {"iso-8859-2", nullptr};
  t[4] = {"windows-1251", nullptr};
  // Row 29 has the same name, and the alias list gives that name to 29. Id 5 thus becomes
  // "windows-1252" and comes back as 29, while "latin1" and "iso-8859-1" lead here.
  t[5] = {"windows-1252", nullptr};
  t[11] = {"x-mac-cyrillic", nullptr};
  t[12] = {"ibm866", nullptr};
  t[13] = {"koi8-r", nullptr};
  // Shares its name with row 3: "iso-8859-2" resolves to 15, but "latin2" and "iso8859-2" resolve
  // to 3. Rows 20 and 26 split "iso-8859-9" in the same way.
  t[15] = {"iso-8859-2", nullptr};
  t[16] = {"iso-8859-5", nullptr};
  t[17] = {"iso-8859-6", nullptr};
  t[18] = {"iso-8859-7", nullptr};
  t[19] = {"iso-8859-8", nullptr};
  t[20] = {"iso-8859-9", nullptr};
  t[21] = {"utf-7", nullptr};
  t[22] = {"utf-8", nullptr};
  t[23] = {"gbk", nullptr};
  t[24] = {"gb2312", nullptr};
  t[25] = {"iso-2022-jp", nullptr};
  t[26] = {"iso-8859-9", nullptr};
  t[27] = {"iso-8859-13", nullptr};
  t[28] = {"iso-8859-15", nullptr};
  t[29] = {"windows-1252", nullptr};
  t[30] = {"windows-1255", nullptr};
  t[31] = {"windows-1256", nullptr};
  // ICU opens this name as the bare 94 x 94 set (no ASCII); mail means EUC-CN by it.
  t[32] = {"gb_2312-80", "gb2312"};
  t[33] = {"big5", nullptr};
  t[34] = {"windows-1250", nullptr};
  t[35] = {"windows-1253", nullptr};
  t[36] = {"windows-1254", nullptr};
  t[37] = {"windows-1257", nullptr};
  t[38] = {"windows-932", nullptr};
  t[39] = {"windows-936", nullptr};
  t[40] = {"windows-949", nullptr};
  t[41] = {"windows-950", nullptr};
  t[101] = {"utf-16be", nullptr};
  t[102] = {"utf-16le", nullptr};
  t[103] = {"utf-32be", nullptr};
  t[104] = {"utf-32le", nullptr};
  t[105] = {"shift_jis", nullptr};
  t[107] = {"iso-2022-cn", nullptr};
  t[108] = {"iso-2022-kr", nullptr};
  t[109] = {"gb18030", nullptr};
  t[110] = {"euc-jp", nullptr};
  t[111] = {"euc-kr", nullptr};
  t[112] = {"windows-874", nullptr};
  return t;
}

constexpr auto kCharsets = MakeCharsetTable();

// Names must be written in lowercase, since the key is lowercased before the search and a row with
// a capital could not match.
struct AliasRow {
  std::string_view name;
  txmorph_charset_id id;
};

// Sorted by unsigned byte order for the binary search.
constexpr AliasRow kAliases[] = {
    {"866", 12},
    {"ansi_x3.4-1986", 1},
    {"ascii", 1},
    {"big-5", 33},
    {"big-five", 33},
    {"big5", 33},
    {"big5-hkscs", 33},
    {"chinese", 32},
    {"cn-big5", 33},
    {"cn-gb", 24},
    {"cp1250", 34},
    {"cp1251", 4},
    {"cp1252", 29},
    {"cp1253", 35},
    {"cp1254", 36},
    {"cp1255", 30},
    {"cp1256", 31},
    {"cp1257", 37},
    {"cp367", 5},
    {"cp819", 5},
    {"cp866", 12},
    {"cp932", 38},
    {"cp936", 39},
    {"cp949", 40},
    {"cp950", 41},
    {"csascii", 1},
    {"csbig5", 33},
    {"csgb2312", 24},
    {"csibm866", 12},
    {"csiso2022jp", 25},
    {"csiso58gb231280", 32},
    {"csisolatin1", 5},
    {"csisolatin2", 3},
    {"csisolatin5", 26},
    {"csisolatincyrillic", 16},
    {"cskoi8r", 13},
    {"csunicode", 2},
    {"csunicode11utf7", 21},
    {"cyrillic", 16},
    {"euc-cn", 24},
    {"euc-jp", 110},
    {"euc-kr", 111},
    {"euccn", 24},
    {"gb18030", 109},
    {"gb2312", 24},
    {"gb_2312-80", 32},
    {"gbk", 23},
    {"ibm367", 5},
    {"ibm819", 5},
    {"ibm866", 12},
    {"iso-10646-ucs-2", 2},
    {"iso-2022-cn", 107},
    {"iso-2022-jp", 25},
    {"iso-2022-kr", 108},
    {"iso-8859-1", 5},
    {"iso-8859-13", 27},
    {"iso-8859-15", 28},
    {"iso-8859-2", 15},
    {"iso-8859-5", 16},
    {"iso-8859-6", 17},
    {"iso-8859-7", 18},
    {"iso-8859-8", 19},
    {"iso-8859-9", 20},
    {"iso-8859_5", 16},
    {"iso-ir-100", 5},
    {"iso-ir-101", 3},
    {"iso-ir-144", 16},
    {"iso-ir-148", 26},
    {"iso-ir-179", 27},
    {"iso-ir-203", 28},
    {"iso-ir-58", 32},
    {"iso-ir-6", 1},
    {"iso646-us", 1},
    {"iso8859-1", 5},
    {"iso8859-13", 27},
    {"iso8859-15", 28},
    {"iso8859-2", 3},
    {"iso8859-5", 16},
    {"iso8859-9", 26},
    {"iso_646.irv:1991", 1},
    {"iso_8859-1", 5},
    {"iso_8859-13", 27},
    {"iso_8859-15", 28},
    {"iso_8859-15:1998", 28},
    {"iso_8859-1:1987", 5},
    {"iso_8859-2", 3},
    {"iso_8859-2:1987", 3},
    {"iso_8859-5", 16},
    {"iso_8859-5:1988", 16},
    {"iso_8859-9", 26},
    {"iso_8859-9:1989", 26},
    {"koi8", 13},
    {"koi8-r", 13},
    {"koi8r", 13},
    {"ks_c_5601-1987", 111},
    {"l1", 5},
    {"l2", 3},
    {"l5", 26},
    {"l7", 27},
    {"l9", 28},
    {"latin-9", 28},
    {"latin1", 5},
    {"latin2", 3},
    {"latin5", 26},
    {"latin7", 27},
    {"latin9", 28},
    {"maccyrillic", 11},
    {"macintosh", 5},
    {"ms-ansi", 29},
    {"ms-arab", 31},
    {"ms-cyrl", 4},
    {"ms-hebr", 30},
    {"shift_jis", 105},
    {"sjis", 105},
    {"ucs-2", 2},
    {"unicode", 2},
    {"unicode-1-1-utf-7", 21},
    {"unicodefffe", 2},
    {"us", 1},
    {"us-ascii", 1},
    {"utf-16be", 101},
    {"utf-16le", 102},
    {"utf-32be", 103},
    {"utf-32le", 104},
    {"utf-7", 21},
    {"utf-8", 22},
    {"utf8", 22},
    {"windows-1250", 34},
    {"windows-1251", 4},
    {"windows-1252", 29},
    {"windows-1253", 35},
    {"windows-1254", 36},
    {"windows-1255", 30},
    {"windows-1256", 31},
    {"windows-1257", 37},
    {"windows-874", 112},
    {"windows-932", 38},
    {"windows-936", 39},
    {"windows-949", 40},
    {"windows-950", 41},
    {"x-mac-ce", 3},
    {"x-mac-cyrillic", 11},
    {"x-mac-roman", 5},
};

// The strict comparison rejects duplicates as well as misplaced rows. Punctuation counts:
// "latin-9" precedes "latin1" because '-' (0x2D) is below '1' (0x31).
constexpr bool AliasesSorted() {
  for (size_t i = 1; i < std::size(kAliases); ++i) {
    if (!(kAliases[i - 1].name < kAliases[i].name)) return false;
  }
  return true;
}
// Adding or removing an alias means changing this count too.
static_assert(std::size(kAliases) == 143);
static_assert(AliasesSorted());

// A longer alias could never be found, as the lookup gives up past the limit. "csisolatincyrillic"
// uses all 18 bytes.
constexpr bool AliasesFit() {
  for (const auto& row : kAliases) {
    if (row.name.size() > kAliasMaxLength) return false;
  }
  return true;
}
static_assert(AliasesFit());

}  // namespace

const char* CharsetName(txmorph_charset_id id) {
  // The range test comes before the cast because the array index itself is unchecked. An id inside
  // the range may still hit a gap: 14 passes and yields null.
  if (id < 1 || id > TXM_CHARSET_MAX) return nullptr;
  return kCharsets[static_cast<size_t>(id)].name;
}

const char* IcuConverterName(txmorph_charset_id id) {
  if (id < 1 || id > TXM_CHARSET_MAX) return nullptr;
  const CharsetRow& row = kCharsets[static_cast<size_t>(id)];
  // Id 2 gives "UTF-16BE" here but "unicodefffe" from CharsetName. In a gap both fields are null,
  // so the fallback returns null as well.
  return row.icu_name != nullptr ? row.icu_name : row.name;
}

txmorph_charset_id CharsetId(const char* name) {
  if (name == nullptr) return 0;
  char lowered[kAliasMaxLength + 1];
  size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    // Tested before the write, so an 18-byte name fits and a 19th character ends the lookup
    // without reading further.
    if (n == kAliasMaxLength) return 0;
    // Without the unsigned cast, a byte from 0x80 up could reach tolower as a negative value,
    // which is undefined behaviour.
    lowered[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[n])));
  }
  // The buffer is never terminated; the view carries the length.
  const std::string_view key(lowered, n);
  const auto* end = std::end(kAliases);
  const auto* it = std::lower_bound(std::begin(kAliases), end, key,
                                    [](const AliasRow& row, std::string_view k) { return row.name < k; });
  // The search returns the first row not less than the key, which need not be a match: "latin3"
  // lands on "latin5" and gives 0. An empty name lands on the first row and also gives 0.
  if (it == end || it->name != key) return 0;
  return it->id;
}

}  // namespace txmorph
