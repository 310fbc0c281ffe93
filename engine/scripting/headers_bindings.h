// Lua class ZAQHeaders: the header editing object of a message check.
#pragma once

#include "engine/scripting/lua_include.h"

// Members of the open class table of tolua_engine_open.
void RegisterZAQHeadersMembers(lua_State* L);
