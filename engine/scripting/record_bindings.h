// Fields of the cloud hash records and the shingle records as the rules see them. Pointer and
// text fields and the allocation sizes are read-only, and counts are clamped to what was
// allocated, so that rules can read these records but not aim the engine's reads or writes.
#pragma once

#include "engine/scripting/lua_include.h"

// Members of the open class tables of tolua_engine_open.
void RegisterHashesHdrMembers(lua_State* L);
void RegisterHashesSetMembers(lua_State* L);
void RegisterHashesResMembers(lua_State* L);
void RegisterQueryResMembers(lua_State* L);
void RegisterChunkRefMembers(lua_State* L);
void RegisterShingleMembers(lua_State* L);
void RegisterNormalizedTextMembers(lua_State* L);
void RegisterShinglesMembers(lua_State* L);
