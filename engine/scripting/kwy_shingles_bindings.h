// The built shingle requests of the cloud hash lookups as the rules see them: ShinglesArr,
// the descriptor of the context's array, and KWY2_shingles, one record of it. Records are
// reached only within the context's real array; a shingle set written into a record gets
// storage of its own.
#pragma once

#include "engine/scripting/lua_include.h"
#include "zaq/interpreter_api.h"

// Members of the open class tables of tolua_engine_open.
void RegisterKwy2ShinglesMembers(lua_State* L);
void RegisterShinglesArrMembers(lua_State* L);

// The descriptor that api's GetBuiltShingles gave, as a copy whose box ends with the message.
void PushBuiltShingles(lua_State* L, InterpreterAPI* api, const ShinglesArr& arr);
