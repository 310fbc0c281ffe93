// Lua classes IContentEntity (a part's original and filtration texts and their MD5 digests)
// and ContentEntityIterator.
#pragma once

#include "engine/scripting/lua_include.h"

// Members of the open class table of tolua_engine_open.
void RegisterContentEntityMembers(lua_State* L);
void RegisterContentEntityIteratorMembers(lua_State* L);
