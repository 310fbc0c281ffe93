// The engine's matcher of Lua patterns against the stock string library on hostile patterns
// and texts: find, match, gmatch, gsub and lower must give the same values and errors. The
// first byte picks the function and how often the text is repeated (long texts take the
// searches' table and look-ahead paths); the pattern runs to the first NUL, the text is the
// rest. A case the engine's matcher stops (time limit, nesting) is not given to the stock one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/scripting/sandbox/lua_sandbox.h"

namespace {

const char kRun[] = R"(
local function dump(...)
  local out = {}
  for i = 1, select('#', ...) do out[#out + 1] = tostring((select(i, ...))) end
  return table.concat(out, '|')
end
function run(op, s, p)
  local ok, a, b, c, d = pcall(function()
    if op == 0 then return string.find(s, p) end
    if op == 1 then return string.find(s, p, 3) end
    if op == 2 then return string.match(s, p) end
    if op == 3 then
      local out, n = {}, 0
      for x, y in string.gmatch(s, p) do
        n = n + 1
        if n > 1000 then break end
        out[#out + 1] = dump(x, y)
      end
      return table.concat(out, ',')
    end
    if op == 4 then return string.gsub(s, p, '<%0>') end
    if op == 5 then return string.gsub(s, p, '-', 3) end
    return string.lower(s) .. string.lower(p)
  end)
  return tostring(ok) .. ':' .. dump(a, b, c, d)
end
)";

struct State {
  explicit State(bool bounded) {
    L = luaL_newstate();
    luaL_openlibs(L);
    if (bounded) {
      lua_cpcall(L, zaq_lua::OpenBoundedPatterns, nullptr);
      lua_cpcall(L, [](lua_State* s) {
        zaq_lua::InstallTimeLimit(s, static_cast<zaq_lua::LuaTimeLimit*>(lua_touserdata(s, 1)));
        return 0;
      }, &limit);
    }
    if (luaL_dostring(L, kRun) != 0) std::abort();
  }
  ~State() { lua_close(L); }

  std::string Run(int op, const std::string& text, const std::string& pattern) {
    lua_getglobal(L, "run");
    lua_pushinteger(L, op);
    lua_pushlstring(L, text.data(), text.size());
    lua_pushlstring(L, pattern.data(), pattern.size());
    if (lua_pcall(L, 3, 1, 0) != 0) return std::string("raised: ") + lua_tostring(L, -1);
    std::string result = lua_tostring(L, -1);
    lua_pop(L, 1);
    return result;
  }

  lua_State* L;
  zaq_lua::LuaTimeLimit limit;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const int op = data[0] % 7;
  const size_t repeat = 1 + (data[0] >> 3) * 9;  // up to 280 times
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  const std::string pattern = rest.substr(0, nul);
  if (pattern.size() > 48) return 0;  // the stock matcher recurses without a bound
  std::string text;
  if (nul != std::string::npos) {
    const std::string piece = rest.substr(nul + 1);
    for (size_t i = 0; i < repeat && text.size() < 65536; ++i) text += piece;
  }
  static State bounded(true);
  static State stock(false);
  zaq_lua::ScopedTimeLimit limit(bounded.L, 500);
  const std::string ours = bounded.Run(op, text, pattern);
  if (ours.find("timeout") != std::string::npos || ours.find("pattern too complex") != std::string::npos) {
    return 0;
  }
  if (stock.Run(op, text, pattern) != ours) std::abort();
  return 0;
}
