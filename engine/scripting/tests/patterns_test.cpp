// The engine's matcher of Lua patterns against the stock string library: the same results and
// the same errors on a table of patterns and subjects; and a pattern that backtracks for ever
// stops at the time limit.
#include <gtest/gtest.h>

#include <string>

#include "engine/scripting/sandbox/lua_sandbox.h"
#include "foundation/core/memory.h"

namespace {

// Every value of a call joined with '|', or "error: " and the message.
const char kDump[] = R"(
function dump(...)
  local out = {}
  for i = 1, select('#', ...) do out[#out + 1] = tostring((select(i, ...))) end
  return table.concat(out, '|')
end
function run(f)
  local ok, a, b, c, d, e = pcall(f)
  if not ok then return 'error: ' .. tostring(a) end
  return dump(a, b, c, d, e)
end
function all(iterator)
  local out = {}
  for a, b, c in iterator do out[#out + 1] = dump(a, b, c) end
  return table.concat(out, ',')
end
-- The number of matches and the last one: long texts with many matches.
function last(iterator)
  local n, seen = 0, ''
  for a, b, c in iterator do n, seen = n + 1, dump(a, b, c) end
  return n .. ':' .. seen
end
-- Where a plain search finds a needle after 0 to 40 bytes of filler (base more bytes first)
-- followed by tail ('yy' unless given), and its end.
function sweep(needle, filler, base, tail)
  local out = {}
  for i = 0, 40 do
    local a, b = string.find(string.rep(filler or 'x', (base or 0) + i) .. needle .. (tail or 'yy'), needle, 1, true)
    out[#out + 1] = tostring(a) .. '-' .. tostring(b)
  end
  return table.concat(out, ',')
end
-- A long text: filler bytes with a few of the bytes a pattern looks for far apart.
long = string.rep('x', 5000) .. 'H' .. string.rep('y', 9000) .. 'ab.h' .. string.rep('z', 300) .. 'h'
)";

class Matcher {
 public:
  explicit Matcher(bool bounded) {
    L = luaL_newstate();
    luaL_openlibs(L);
    if (bounded) {
      lua_cpcall(L, zaq_lua::OpenBoundedPatterns, nullptr);
      lua_cpcall(L, [](lua_State* s) {
        zaq_lua::InstallTimeLimit(s, static_cast<zaq_lua::LuaTimeLimit*>(lua_touserdata(s, 1)));
        return 0;
      }, &limit_);
    }
    luaL_dostring(L, kDump);
  }
  ~Matcher() { lua_close(L); }

  std::string Eval(const std::string& expression) {
    std::string code = "return run(function() return " + expression + " end)";
    if (luaL_dostring(L, code.c_str()) != 0) return std::string("load: ") + lua_tostring(L, -1);
    std::string result = lua_tostring(L, -1);
    lua_pop(L, 1);
    return result;
  }

  lua_State* L;

 private:
  zaq_lua::LuaTimeLimit limit_;
};

TEST(Patterns, AgreeWithTheStockLibrary) {
  const char* const cases[] = {
      // find: plain and patterned, starts, anchors
      "string.find('hello world', 'o w')", "string.find('hello', 'l+')", "string.find('hello', 'l', -2)",
      "string.find('hello', 'xyz')", "string.find('a.b', '.', 1, true)", "string.find('a.b', '%.')",
      "string.find('hello', '')", "string.find('hello', '', 10)", "string.find('hello', 'h', -100)",
      "string.find('hello', '^h')", "string.find('hello', '^e')", "string.find('hello', 'o$')",
      "string.find('a$b', '$b')", "string.find('abc', 'b', 0)", "string.find('a.b', '.', 1, false)",
      "string.find('a.b', '.', 1, 0)", "string.find('a.b', 'b', 1, false)", "string.find('a.b', '%.', 1, nil)",
      // classes and sets
      "string.match('key = value', '(%w+)%s*=%s*(%w+)')", "string.match('x1_y2', '[%a_]+')",
      "string.match('abc123', '[^%d]+')", "string.match('deadbeef!', '[a-f]+')",
      "string.match('A-Z', '[A%-Z]+')", "string.match('tab\\there', '%c')", "string.match('x]y', '[]]')",
      "string.match('a\\0b', '%z')", "string.match('(.)', '%p+')", "string.match('HeLLo', '%u+')",
      "string.match('  x', '%S')", "string.match('0x1F', '%x+', 3)", "string.match('a.b', '[%.]')",
      // quantifiers
      "string.match('aaab', 'a-b')", "string.match('aaab', 'a*')", "string.match('b', 'a?b')",
      "string.match('<a><b>', '<(.-)>')", "string.match('<a><b>', '<(.*)>')", "string.match('', 'a*')",
      // captures: positions, back references, balance, frontier
      "string.match('hello', '()ll()')", "string.match('abcabc', '(abc)%1')",
      "string.match('x = (a(b)c) y', '%b()')", "string.match('THE (quick) fox', '%f[%a]%a+')",
      "string.match('say \"hi\" and \"bye\"', '([\"\\'])(.-)%1')", "string.find('the cat', '%f[%w]%w+', 2)",
      "string.match('abc', '((a)(b))')", "string.match('key=', '(%w+)=(%w*)')",
      // gmatch
      "all(string.gmatch('one two  three', '%a+'))", "all(string.gmatch('k1=v1, k2=v2', '(%w+)=(%w+)'))",
      "all(string.gmatch('baaac', 'a*'))", "all(string.gmatch('abc', ''))", "all(('x,y'):gmatch('()'))",
      // searches that skip to where the first item can match
      "all(string.gmatch('xx http://a yy HTTP://b', '[hH][tT][tT][pP]://(%S+)'))",
      "string.find('abcabc', 'c%w*', 4)", "string.find('abc', 'c$')", "string.find('', '%a')",
      "string.find('abc', '[')", "string.match('ab$', '$')", "string.match('a.b', '%.(.)')",
      "all(string.gmatch('a1b22c333', '%d+'))", "all(string.gmatch('aXbX', 'X'))", "string.find('a\0b', '%z')",
      // the same searches over long texts: a literal prefix, classes of a few bytes found with
      // look-aheads that stop short of the next one, larger and negated classes, start offsets
      "string.find(long, 'ab%.h')", "string.find(long, 'ab.h', 2, true)", "string.find(long, 'yab')",
      "string.find(long, 'b*%.h')", "string.find(long, 'ab?%.')", "string.find(long, 'ab-%.')",
      "string.find(long, 'a+b')", "string.find(long, 'abc')", "string.find(long, 'x[')",
      "string.find(long, 'ab[')", "string.match(long, '(h)()', 5002)", "string.find(long, '[hH]', 5002)",
      "string.find(long, '[hH]z')", "string.find(long, '[.hH]', -400)", "string.find(long, '[^xyz]+')",
      "string.find(long, '%p')", "string.find(long, '[a-h]', 1)", "string.find(long, '%u', 5002)",
      "string.find(long, '%z')", "string.find(long, '[%z]')", "string.find(long .. 'q', '[qQ]$')",
      "last(string.gmatch(long, '[hH]()'))", "last(string.gmatch(string.rep('xh', 300) .. long, '[hH]()'))",
      "last(string.gmatch(string.rep('<a> <p>', 200) .. long, '<a>'))", "last(string.gmatch(long, '^'))",
      "last(string.gmatch(long, '%a+'))", "last(string.gmatch(long, 'y[^y]'))",
      "select(2, string.gsub(long, '[hH]', '#'))", "string.gsub(long, '[hH]', '#') == (string.gsub(long, '%f[hH].', '#'))",
      "string.gsub(long, 'ab', '%0%0', 1) == string.gsub(long, 'ab', 'abab')", "#(string.gsub(long, 'z', ''))",
      "string.gsub(long, 'q[', '')", "select(2, string.gsub(long, '%.', '', 0))",
      // plain searches: needles of every length around the sixteen-byte blocks, ends of the
      // text, absent needles, and texts where many places begin and end like the needle
      "sweep('ab')", "sweep('abc')", "sweep('ab.h')", "sweep(string.rep('q', 17))", "sweep('x1x', 'x')",
      "sweep('yz')", "sweep('ab', 'x', 120)", "sweep('x1x', 'x', 125)", "sweep(string.rep('q', 15), 'q', 110)", "string.find(long, 'zh', 1, true)", "string.find(long, 'hz', 1, true)",
      "string.find(long, 'x', -3, true)", "string.find(long .. 'ab', 'ab', 14002, true)",
      "string.find(string.rep('a', 3000) .. 'b', string.rep('a', 40) .. 'b', 1, true)",
      "string.find(string.rep('ab', 3000), 'abba', 1, true)", "string.find(string.rep('axxa', 900), 'axa', 1, true)",
      "string.find(string.rep('a', 3000) .. 'aba', 'aba', 1, true)", "string.find(string.rep('a', 3000), 'aab', 1, true)",
      // long needles in long texts: found near the end, from a start, absent, and one that
      // begins and ends like many places of the text
      "string.find(long, string.rep('y', 20) .. 'ab.h', 1, true)", "string.find(long, 'zh', -301, true)",
      "string.find(long, 'H' .. string.rep('y', 30), 4000, true)", "string.find(long, 'H' .. string.rep('y', 30), 5002, true)",
      "string.find(long, string.rep('x', 16) .. 'y', 1, true)", "string.find(string.rep('ab', 3000), string.rep('ab', 12) .. 'b', 1, true)",
      "string.find(string.rep('axxxxxxxxxxxxxxxxxa', 200), 'a' .. string.rep('x', 17) .. 'a', 1, true)",
      // texts of more than a hundred and twenty-eight starts: needles around the blocks of
      // sixty-four and a hundred and twenty-eight starts and the last starts after them,
      // repeated prefixes, needles up to sixty-four bytes and more, comparisons past the budget
      // with and without a match after them, starts past the end and from the end
      "sweep('ab', 'x', 40, string.rep('y', 300))", "sweep('ab', 'x', 100, string.rep('y', 300))",
      "sweep('ab', 'x', 230, string.rep('y', 40))", "sweep('ab.h', 'a', 180, string.rep('b', 90))",
      "sweep(string.rep('q', 20) .. 'r', 'q', 1000, string.rep('y', 100))",
      "sweep('k' .. string.rep('x', 62) .. 'k', 'k', 1100, 'k')", "sweep(string.rep('z', 64), 'y', 1024)",
      "string.find(string.rep('ab', 200) .. 'abc', 'ababc', 1, true)",
      "string.find(string.rep('abcab', 300) .. 'abcabd', 'abcabd', 1, true)",
      "string.find(string.rep('a', 3000), string.rep('a', 40) .. 'ba', 1, true)",
      "string.find(string.rep('a', 3000) .. 'ba', string.rep('a', 40) .. 'ba', 1, true)",
      "string.find(string.rep('a', 3000) .. 'ba', 'aaba', 1, true)",
      "string.find(long, '', 20000, true)", "string.find(long, '', #long + 1)", "string.find(long, 'h', #long + 1, true)",
      "string.find(long, 'yab', -200, true)", "string.find(long, 'yab', -20000, true)", "string.find(long, 'zh', #long - 1)",
      // repetitions longer than a few bytes, run over the item's byte set: each kind of item,
      // negated and escaped sets, ranges, a set with a byte past ASCII, a class escape of one
      "string.match('<' .. string.rep('ab.-', 10) .. '>x', '<([^>]+)>')", "string.match(long, '(%a+)%.')",
      "string.match('key_' .. string.rep('w1.-', 9) .. ' =', '([%w._-]+)%s*=')", "#string.match(long, 'x+')",
      "string.match(string.rep('AB12', 5) .. '!', '%A+')", "string.match('..' .. string.rep('a]b', 6), '[%]ab]+')",
      "string.match(string.rep('\\0', 12) .. 'x', '%z+()')", "string.match(string.rep('Q9', 8) .. 'q', '[^%l]+')",
      "string.match(string.rep('fe\\200', 5) .. 'g', '[a-f\\200]+')", "string.match(string.rep('%', 9) .. 'a', '%%+()')",
      "string.match(string.rep('\\200', 9) .. 'a', '%\\200+()')", "string.match(string.rep('ab', 9), '[b-a]+')",
      // and a set with an escape, run over its byte set from the first byte: runs of none, one,
      // a few and to the end of the text, negated, an escaped bracket, an escape past ASCII
      "string.match('x', '[%d]*()')", "string.match('', '[%a_]*()')", "string.match('7x', '([%d.]+)x')",
      "string.match('ab12-c', '([%w%-]+)')", "string.match('text/plain; x', '([%w%-]+)/([%w%-.+]+)')",
      "string.match('a1b2c3!', '[^%p]+')", "string.match('a]]b', '[%]a]+()')", "string.find('  x', '[%s]*x')",
      "string.match('fe\\200f\\200g', '([%\\200e-f]+)g')", "string.match('alice@example.org >', '@([%w.-]+)%s*>?%s*$')",
      // what follows a repetition looked for before a match is tried: a byte, a class, a set, a
      // byte with a quantifier, the end; none found, found at the first place tried, and runs
      // past the blocks the clock is looked at between
      "string.match('a=b=c=' .. string.rep('d', 20), '(.*)=')", "string.match(string.rep('ab', 20), '(.*)z')",
      "string.find(string.rep('x', 9000) .. 'y' .. string.rep('x', 9000), '.*y')",
      "string.find(string.rep('x', 9000) .. 'y' .. string.rep('x', 9000), '.-y')",
      "string.find(string.rep('x', 9000), 'x*y')", "string.find(string.rep('x', 9000), '.-y')",
      "string.match('abc123def456', '(%w*)%d')", "string.match('abc123def456', '(%w-)%d+')",
      "string.match('abc def', '(.*)[ %d]')", "string.match('abcdefghijk', '(.*)k+')",
      "string.match('abcdefghijk', '(.-)[hH]')", "string.match('<a title=x href=\"u\">', '^<a%s[^>]-[hH]ref=\"([^\"]+)\"')",
      "string.match('<a title=x>', '^<a%s[^>]-[hH]ref')", "string.match('abab', '(.-)b$')", "string.match('aaa', 'a-a')",
      "string.match('xaaab', '(a*).')", "string.match('aaaa', 'a*(a)')", "string.match('aaaa', '(a-)a')",
      "string.match('[[x]]', '%[(.-)%]')", "string.match('a.b.c', '(.*)%.')", "string.match('tttt', 't*%$')",
      "string.match('ab', '.-[')", "string.match('ab', 'a*%')",
      // and items that may be left out before it
      "string.match('Received: from a [x]\\r\\nX: y', ':([^\\n]*\\n?[ \\t][^\\n]*)')",
      "string.match('Received:[x]\\r\\n\\tby b\\r\\n', ':([^\\n]*\\n?[ \\t][^\\n]*)')",
      "string.match('Received:[x]\\r\\nX: y', ':([^\\n]*\\n?[ \\t][^\\n]*)')", "string.match('abcxdy', '(.*)x?y')",
      "string.match('abcdef', '(.*)x?y')", "string.match('aaxbc', '(a-)x?b')", "string.match('aabc', '(a-)x?[bc]c')",
      "string.match('12 34 5', '(%d*)%s?%d$')", "string.match('abcde', '(.*)a?b?c?d?e')", "string.match('abc', '(.*)a?b?[')",
      "string.find(string.rep('x', 9000) .. ' y', '(x*)z? y')", "string.find(string.rep('x', 9000), '.-z?y')",
      // places a search finds that the next single-byte items rule out before a match is
      // tried: after a prefix or a first class, at the end of the text, a first item with a
      // quantifier, bad syntax further on, in gmatch and gsub
      "string.match('\\nFrom: a\\nRECEIVED: x\\nreceived: y', '\\n[Rr][Ee][Cc][Ee][Ii][Vv][Ee][Dd]:%s*(%w)')",
      "string.find('a1 b2 c3x', '%a%dx')", "string.find('ab', 'b[cd]')", "string.find('xxab', '%a+b')",
      "string.find('xxab', '[%a]+b')", "string.find('q-q-qa', 'q[-a]a')", "string.find('abab', 'ab[')",
      "string.find('abac', 'ab[')", "string.find('x.y', 'x%.y%')", "all(string.gmatch('k1=a k2 k3=b', '%w%d=(%a)'))",
      "string.gsub('ab ac ad', 'a[bd]', '<%0>')", "string.find(long, 'H[yY]y')", "string.find(long, 'xH[a-x]')",
      // and where they all match, the attempt goes on after them: the end of the pattern, a
      // capture, a position, the end of the text, a repetition over every byte but one
      "string.find('xxacab', 'a[b]')", "string.match('xabcd', 'a[bc](.)')", "string.match('xabcd', 'a[bc]()')",
      "string.find('abab', 'a[bc]$')", "string.find('abx', '%a[b]x')", "string.match('k: ' .. long, 'k[:]%s*([^H]+)H()')",
      // gsub: texts with captures, tables, functions, counts, anchors
      "string.gsub('hello world', 'o', '0')", "string.gsub('hello world', '(%w+)', '<%1>')",
      "string.gsub('abc', '%w', '%0%0')", "string.gsub('abc', '', '-')", "string.gsub('abc', 'b', '%%')",
      "string.gsub('hello', 'l', 'L', 1)", "string.gsub('hello', '^h', 'H')", "string.gsub('aaa', '^a', 'b')",
      "string.gsub('$x $y', '%$(%w+)', {x = 1, y = false})",
      "string.gsub('a b', '%w', function(w) return w:upper() end)",
      "string.gsub('a b', '%w', function() return nil end)", "string.gsub('abc', '.', {a = 'x'})",
      "('x y'):gsub('(%w)', '%1%1')", "string.gsub('abc', 'b*', '-')",
      // errors
      "string.find('a', '[a')", "string.find('a', '%')", "string.match('a', '(()')",
      "string.match('a', 'a)')", "string.gsub('a', 'a', '%2')", "string.match('a', '%b')",
      "string.match('a', '%fa')", "string.gsub('a', 'a', true)", "string.gsub('abc', '(b)', '%9')",
      "string.gsub('a', '.', function() return {} end)",
      // gsub of one single-byte item by a text: counts, escapes in the replacement, a number,
      // limits, classes, sets and any byte, bytes past ASCII, texts past a clock block
      "string.gsub('HeLLo WORLD', '%u', '')", "string.gsub('a@b@@c', '@', '[%0]')", "string.gsub('a@b', '@', '%1%1')",
      "string.gsub('a@b', '@', '%%')", "string.gsub('a@b', '@', '%2')", "string.gsub('a@b', '@', 7)",
      "string.gsub('a@b@c', '@', '-', 1)", "string.gsub('a@b@c', '@', '-', 0)", "string.gsub('a@b@c', '@', '-', -1)",
      "string.gsub('ab12 c', '%A', '.')", "string.gsub('ab12 c', '[%d ]', '')", "string.gsub('abc', '.', 'x')",
      "string.gsub('', '%u', '')", "string.gsub('\\200A\\255b', '[\\200-\\255]', '?')", "string.gsub('a%b', '%%', '/')",
      "string.gsub('x.y', '%.', '%0%0')", "string.gsub('abc', '[', '')", "string.gsub('abc', '%', '')",
      "select(2, string.gsub(long, '%u', ''))", "#string.gsub(long, '[hz]', 'ab')", "string.gsub(long, 'y', '') == string.rep('x', 5000) .. 'Hab.h' .. string.rep('z', 300) .. 'h'", "string.rep('(', 40):match(string.rep('(', 40))",
      // rep
      "string.rep('ab', 3)", "string.rep('ab', 1)", "string.rep('x', 0)", "string.rep('x', -1)", "string.rep('', 5)",
      "string.rep('ab', 2.7)", "string.rep('x', 0.5)", "string.rep(5, 2)", "('xy'):rep(4)", "string.rep('x')",
      "string.rep({}, 2)",
      // lower, short and long (with bytes from 128 up), numbers, errors
      "string.lower('HeLLo W0rld!')", "string.lower('')", "string.lower(12)", "string.lower()", "string.lower({})",
      "string.lower(long .. 'X\\200\\0Y\\255') == long .. 'x\\200\\0y\\255'", "('ABC'):lower()",
      "string.lower(string.rep('AbZ@[`{', 100) .. '\\193')", "string.lower('AZ@[`{az\\200\\201QRSTUVWX' .. 'YZ[ \\255')",
      "string.lower(string.rep('Q', 16))",
  };
  Matcher stock(false);
  Matcher bounded(true);
  for (const char* expression : cases) {
    EXPECT_EQ(stock.Eval(expression), bounded.Eval(expression)) << expression;
  }
}

TEST(Patterns, APatternThatBacktracksForEverEndsAtTheLimit) {
  Matcher bounded(true);
  ASSERT_TRUE(zaq_lua::ArmTimeLimit(bounded.L, 100));
  for (const char* expression : {
           "string.find(string.rep('a', 40), string.rep('a?', 40) .. string.rep('a', 40))",
           "string.gsub(string.rep('a', 40), string.rep('a?', 40) .. string.rep('a', 40) .. 'b', '')",
           "all(string.gmatch(string.rep('a', 40), string.rep('a*', 20) .. 'b'))",
           // A replacement of empty captures writes nothing, however long it runs.
           "string.gsub(string.rep('a', 100000), '(x*)', string.rep('%1', 1000000))",
       }) {
    EXPECT_NE(std::string::npos, bounded.Eval(expression).find("timeout")) << expression;
  }
  EXPECT_TRUE(zaq_lua::TimeLimitExpired(bounded.L));
  // The bytes a search passes over count as steps: past the limit, a search of a long text
  // stops too, though it tries no match before the end. Called from C, so that no Lua
  // instruction (whose hook would stop it first) runs.
  const std::string text = std::string(100000, 'x') + "y";
  for (const char* function : {"find", "match", "gsub"}) {
    for (const char* pattern : {"y()", "yz()", "[yY]", "[%d%s]"}) {
      lua_getglobal(bounded.L, "string");
      lua_getfield(bounded.L, -1, function);
      lua_remove(bounded.L, -2);
      lua_pushlstring(bounded.L, text.data(), text.size());
      lua_pushstring(bounded.L, pattern);
      int arguments = 2;
      if (std::string(function) == "gsub") {
        lua_pushliteral(bounded.L, "");
        ++arguments;
      }
      ASSERT_NE(0, lua_pcall(bounded.L, arguments, 1, 0)) << function << " " << pattern;
      EXPECT_NE(std::string::npos, std::string(lua_tostring(bounded.L, -1)).find("timeout"));
      lua_pop(bounded.L, 1);
    }
  }
  zaq_lua::DisarmTimeLimit(bounded.L);
  // Without an armed limit ordinary matches run as before.
  EXPECT_EQ("1|3|nil|nil|nil", bounded.Eval("string.find('aaa', 'a+')"));
  // Nesting deeper than the native stack may hold is refused instead of crashing.
  EXPECT_NE(std::string::npos,
            bounded.Eval("string.find(string.rep('a', 100000), string.rep('a?', 100000))").find("pattern too complex"));
}

// Counts far past what the budget holds cost nothing: an empty text at once, anything else
// refused before any work; what fits is made whole.
TEST(Patterns, RepCostsItsResultUnderTheBudget) {
  zaq_lua::LuaMemoryBudget budget{ZAQDefaultAllocator(), 0, size_t{16} << 20};
  lua_State* L = lua_newstate(zaq_lua::BoundedLuaAlloc, &budget);
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  ASSERT_EQ(lua_cpcall(L, zaq_lua::OpenBoundedPatterns, nullptr), 0);
  ASSERT_EQ(luaL_dostring(L, kDump), 0);
  const struct {
    const char* expression;
    const char* result;
  } cases[] = {
      {"#string.rep('', 2 ^ 31 - 1)", "0|nil|nil|nil|nil"},
      {"#string.rep('', 1 / 0)", "0|nil|nil|nil|nil"},
      {"#string.rep('x', 0 / 0)", "0|nil|nil|nil|nil"},
      {"string.rep('x', 2 ^ 31 - 1)", "error: not enough memory"},
      {"string.rep('ab', 2 ^ 62)", "error: not enough memory"},
      {"string.rep('x', 1 / 0)", "error: not enough memory"},
      {"#string.rep('abc', 2 ^ 20)", "3145728|nil|nil|nil|nil"},
      {"string.rep('abc', 2 ^ 20) == string.rep('abc', 2 ^ 19) .. string.rep('abc', 2 ^ 19)", "true|nil|nil|nil|nil"},
      {"#string.lower(string.rep('AB', 2 ^ 20))", "2097152|nil|nil|nil|nil"},
      {"string.lower(string.rep('AB', 3 * 2 ^ 20))", "error: not enough memory"},
  };
  for (const auto& c : cases) {
    const std::string code = std::string("return run(function() return ") + c.expression + " end)";
    ASSERT_EQ(luaL_dostring(L, code.c_str()), 0) << c.expression;
    EXPECT_EQ(lua_tostring(L, -1), std::string(c.result)) << c.expression;
    lua_pop(L, 1);
  }
  lua_close(L);
  EXPECT_EQ(budget.used, 0u);
}

}  // namespace
