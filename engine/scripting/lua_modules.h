// The small modules every session gets: md5, IpUtils (with the address and envelope records),
// TimeUtils and Hashes.
#pragma once

#include "engine/scripting/lua_include.h"

// Module "md5" with hash(text): the lower-case hex MD5 of the text's bytes.
extern "C" int luaopen_md5(lua_State* L);
// Classes ZAQIPAddress, ZAQIP6Address, ZAQEnvelope, their constants and module "IpUtils".
int tolua_IpUtils_open(lua_State* L);
// Modules "TimeUtils" (GetTickCount) and "Hashes" (CRC32).
int tolua_TimeUtils_open(lua_State* L);
