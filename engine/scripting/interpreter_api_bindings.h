// The methods and constants of the Lua class InterpreterAPI, the check context as the rules
// see it.
#pragma once

#include "engine/scripting/lua_include.h"

// Registers the 90 methods in slot order, with the part-kind constants after GetMsgUrl.
// Runs inside the open class table of tolua_engine_open.
void RegisterInterpreterAPIMethods(lua_State* L);
