// Lua classes uspoofing.Checks and uspoofing.Checker.
#pragma once

#include "engine/scripting/lua_include.h"

// Members of the open class tables of tolua_engine_open.
void RegisterSpoofChecksMembers(lua_State* L);
void RegisterSpoofCheckerMembers(lua_State* L);
