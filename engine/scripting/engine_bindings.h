// Registration of the engine's Lua vocabulary. Each function returns 1 and leaves the stack
// as it found it; run them through zaq_lua::OpenProtected so that a failure is a code.
#pragma once

#include <cstdint>

#include "engine/scripting/lua_include.h"

// The engine classes, modules and constants and the embedded chunk; at every check.
int tolua_engine_open(lua_State* L);
// The embedded chunk alone, compiled at its first run in the state.
int RunEngineEmbeddedChunk(lua_State* L);
// What a check runs: tolua_engine_open and the seal the first time, then the cheap refresh
// of the same (zaq_lua::OpenAtCheck) and the chunk when the rules touched what it made. A
// code of the error table.
uint32_t OpenEngineClassesForCheck(lua_State* L);
// Module "engine", class "IEnvironment" with GetEnvironmentVar.
int tolua_IEnvironment_open(lua_State* L);
// Module "engine", class "ISurblParser" with Parse.
int tolua_ISurblParser_open(lua_State* L);
// Class "IDatabaseToLua" with GetTimestamp and CheckReputation and its two constants.
int tolua_IDatabaseToLua_open(lua_State* L);
// Class "DNSPreprocessContext" with its constants.
int tolua_DNSPreprocessContext_open(lua_State* L);

// The chunk that tolua_engine_open runs, exactly as registered.
extern const char kEngineEmbeddedChunk[];
extern const unsigned kEngineEmbeddedChunkSize;
