/*
 * Registers the engine's classes, modules and constants with Lua through tolua++, and holds the
 * Lua callbacks of three small interfaces. tolua_engine_open registers the user types first, then
 * the classes module by module, and last runs an embedded Lua chunk that adds two iterator
 * functions to the module mime. What that chunk made is recorded in the Lua registry, so a refresh
 * can skip the run while the globals still match the record. The three openers at the end do not
 * depend on that sequence and register one class each.
 */
#include "engine/scripting/engine_bindings.h"

#include <cstdio>
#include <initializer_list>

#include "engine/scripting/binding_support.h"
#include "zaq/engine_objects.h"
#include "engine/scripting/entity_bindings.h"
#include "engine/scripting/interpreter_api_bindings.h"
#include "engine/scripting/kwy_shingles_bindings.h"
#include "engine/scripting/mime_bindings.h"
#include "engine/scripting/record_bindings.h"
#include "engine/scripting/headers_bindings.h"
#include "engine/scripting/object_boxes.h"
#include "engine/scripting/spoof_bindings.h"

// Both functions return an iterator and its state for a generic for loop, which calls the iterator
// until it gives nil. The iterators hold no position of their own: attachments restarts the walk
// on the context it is given, so a second loop over the same context started inside the first
// restarts that walk too. files makes its archive with new_local, which leaves the object to Lua's
// garbage collector. The chunk assigns into mime, so that table must exist before it runs.
const char kEngineEmbeddedChunk[] =
    "\n"
    "function mime.attachments(context)\n"
    "local function iter(context)\n"
    "return context:GetMsgPartAttachment()\n"
    "end\n"
    "context:MsgPartsIteratorStart(context.MSG_PARTS_ITERATOR_TYPE_ATTACHMENT)\n"
    "return iter, context\n"
    "end\n"
    "function mime.files(attachment)\n"
    "local function iter(archive)\n"
    "return archive:NextFile()\n"
    "end\n"
    "return iter, mime.Archive:new_local(attachment)\n"
    "end---- ";
const unsigned kEngineEmbeddedChunkSize = sizeof(kEngineEmbeddedChunk) - 1;
// The size leaves out the terminating zero but counts the blank after the final dashes. A change
// to the text must change this number as well, so an accidental edit stops the build.
static_assert(sizeof(kEngineEmbeddedChunk) - 1 == 353);

namespace {

// The user types in registration order.
const char* const kEngineUserTypes[] = {
    "query_res_t", "Features::IHtmlFeaturesReader", "mime::Attachment", "normalized_text",
    "MimeParser", "hashes_res_t", "uspoofing::Checks", "mime::Archive",
    "Features::ISpecialTextReader", "Features::HtmlTagIterator", "INonCopyable",
    "Features::IErrorInfoReader", "Features::IAttributeInfoReader", "ZAQHeaders", "mime::Stream",
    "shingles", "ContentEntityIterator", "Features::HtmlErrorIterator",
    "Features::HtmlSpecialTextIterator", "Features::ITagInfoReader", "MimeStreamReader",
    "chunk_ref", "InterpreterAPI", "IContentEntity", "ShinglesArr",
    "Features::HtmlAttributesIterator", "MimeEntity::ReceivedIterator", "MimeEntity", "shingle",
    "MimeReceivedField", "hashes_set_t", "Features::HtmlInvisibleTextIterator", "hashes_hdr_t",
    "Features::IInvisibleTextReader", "mime::File", "ZAQEnvelope", "uspoofing::Checker",
    "KWY2_shingles",
};

// A class with nothing registered in it yet; its members come with the classes themselves.
void EmptyClass(lua_State* L, const char* lua_name, const char* type, const char* base,
                lua_CFunction collector = nullptr, void (*members)(lua_State*) = nullptr) {
  // tolua_beginmodule finds the class table by its Lua name, so tolua_cclass has to create it
  // first. members then runs with that table on top of the stack and must leave the stack as it
  // found it, or tolua_endmodule pops the wrong value.
  tolua_cclass(L, lua_name, type, base, collector);
  tolua_beginmodule(L, lua_name);
  if (members != nullptr) members(L);
  tolua_endmodule(L);
}

// The three argument tests come before any value is read, and tolua_isnoobj refuses a surplus
// argument. A nil name passes tolua_isstring and reaches the engine as a null pointer.
int tolua_engine_IEnvironment_GetEnvironmentVar00(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, "engine::IEnvironment", 0, &err) || !tolua_isstring(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    tolua_error(L, "#ferror in function 'GetEnvironmentVar'.", &err);
    return 0;
  }
  auto* self = static_cast<engine::IEnvironment*>(tolua_tousertype(L, 1, nullptr));
  const char* name = tolua_tostring(L, 2, nullptr);
  // A nil receiver passes the type test above and arrives here as null, so it is stopped before
  // the call.
  if (self == nullptr) tolua_error(L, "invalid 'self' in function 'GetEnvironmentVar'", nullptr);
  const char* result = nullptr;
  zaq_lua::CallEngine(L, "engine::IEnvironment::GetEnvironmentVar",
                      [&] { result = self->GetEnvironmentVar(name); });
  // Lua copies the text, so the engine's pointer need only stay valid until here; a null result
  // becomes nil.
  tolua_pushstring(L, result);
  return 1;
}

int tolua_engine_ISurblParser_Parse00(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, "engine::ISurblParser", 0, &err) || !tolua_isstring(L, 2, 0, &err) ||
      !tolua_isboolean(L, 3, 0, &err) || !tolua_isnoobj(L, 4, &err)) {
    tolua_error(L, "#ferror in function 'Parse'.", &err);
    return 0;
  }
  auto* self = static_cast<engine::ISurblParser*>(tolua_tousertype(L, 1, nullptr));
  const char* text = tolua_tostring(L, 2, nullptr);
  // The type test also admits an explicit nil, which reads as false; leaving the argument out is
  // an error.
  bool second = tolua_toboolean(L, 3, 0) != 0;
  if (self == nullptr) tolua_error(L, "invalid 'self' in function 'Parse'", nullptr);
  const char* result = nullptr;
  zaq_lua::CallEngine(L, "engine::ISurblParser::Parse", [&] { result = self->Parse(text, second); });
  tolua_pushstring(L, result);
  return 1;
}

int tolua_IDatabaseToLua_GetTimestamp00(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, "IDatabaseToLua", 0, &err) || !tolua_isnoobj(L, 2, &err)) {
    tolua_error(L, "#ferror in function 'GetTimestamp'.", &err);
    return 0;
  }
  auto* self = static_cast<IDatabaseToLua*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) tolua_error(L, "invalid 'self' in function 'GetTimestamp'", nullptr);
  const char* result = nullptr;
  zaq_lua::CallEngine(L, "IDatabaseToLua::GetTimestamp", [&] { result = self->GetTimestamp(); });
  // Scripts can tell a missing timestamp, which is nil, from an empty text.
  if (result != nullptr) {
    lua_pushstring(L, result);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int tolua_IDatabaseToLua_CheckReputation00(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, "IDatabaseToLua", 0, &err) || !tolua_isstring(L, 2, 0, &err) ||
      !tolua_isnumber(L, 3, 0, &err) || !tolua_isnoobj(L, 4, &err)) {
    tolua_error(L, "#ferror in function 'CheckReputation'.", &err);
    return 0;
  }
  auto* self = static_cast<IDatabaseToLua*>(tolua_tousertype(L, 1, nullptr));
  const char* address = tolua_tostring(L, 2, nullptr);
  // Truncated toward zero and saturated, so a huge number cannot wrap into a small kind: 1.9 gives
  // 1 and 3000000000 gives 2147483647.
  int kind = zaq_lua::ToInt32(zaq_lua::NumberAt(L, 3));
  if (self == nullptr) tolua_error(L, "invalid 'self' in function 'CheckReputation'", nullptr);
  bool result = false;
  zaq_lua::CallEngine(L, "IDatabaseToLua::CheckReputation",
                      [&] { result = self->CheckReputation(address, kind); });
  tolua_pushboolean(L, result ? 1 : 0);
  return 1;
}

// The compiled embedded chunk, in the registry once per state.
char g_embedded_chunk_key;
// What its last run left: {the module mime, its attachments, its files}, then the three key
// texts, so that a refresh makes no text.
char g_embedded_made_key;

// The order is part of the record's layout: entry i has its value in slot i + 1 and its key text
// in slot 4 + i, so "attachments" (i = 1) uses slots 2 and 5.
constexpr const char* kEmbeddedKeys[] = {"mime", "attachments", "files"};

// Pushes rawget(globals, "mime") and the chunk's functions in it (nil where absent); the key
// texts come from the record at index keys (4 to 6), or are made when keys is 0.
void PushEmbeddedResults(lua_State* L, int keys) {
  // keys must be an absolute stack index, since values are pushed on top of the record while it is
  // in use.
  auto push_key = [&](int i) {
    if (keys != 0) {
      lua_rawgeti(L, keys, 4 + i);
    } else {
      lua_pushstring(L, kEmbeddedKeys[i]);
    }
  };
  push_key(0);
  // lua_rawget replaces the key with the value, and raw access keeps a metatable on the globals
  // from running script code here.
  lua_rawget(L, LUA_GLOBALSINDEX);
  const int mime = lua_gettop(L);
  for (int i = 1; i <= 2; ++i) {
    if (lua_istable(L, mime)) {
      push_key(i);
      lua_rawget(L, mime);
    } else {
      // Pushed even when mime is no table, so that exactly three values are added in every case
      // and the callers can count on their positions.
      lua_pushnil(L);
    }
  }
}

void NoteEmbeddedResults(lua_State* L) {
  lua_pushlightuserdata(L, &g_embedded_made_key);
  lua_createtable(L, 6, 0);
  PushEmbeddedResults(L, 0);
  // lua_rawseti pops the value, so the record comes one place nearer with each step: with three
  // values above it, it is at -4 for i = 3, then at -3 and at -2. Going down from 3 matches the
  // order in which the values come off the stack.
  for (int i = 3; i >= 1; --i) lua_rawseti(L, -1 - i, i);
  for (int i = 0; i < 3; ++i) {
    lua_pushstring(L, kEmbeddedKeys[i]);
    lua_rawseti(L, -2, 4 + i);
  }
  // Takes the record and the key pushed at the start, which leaves the stack as it was on entry.
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// True when the module and the chunk's functions are still the ones its last run left: a new
// run would only put equal functions under keys that exist, which no metamethod sees.
bool EmbeddedResultsInPlace(lua_State* L) {
  const int top = lua_gettop(L);
  lua_pushlightuserdata(L, &g_embedded_made_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  // There is no record before the first successful run, nor after a failed one, which clears it;
  // either way the chunk has to run.
  if (!lua_istable(L, -1)) {
    lua_settop(L, top);
    return false;
  }
  // The record is at top + 1, so the current values land at top + 2 to top + 4. For i = 2, slot 2
  // of the record is compared with top + 3, the current attachments.
  PushEmbeddedResults(L, top + 1);
  bool same = true;
  for (int i = 1; i <= 3 && same; ++i) {
    lua_rawgeti(L, top + 1, i);
    // A nil in the record counts as changed, or a function missing both then and now would compare
    // equal and the chunk would never be run again.
    same = !lua_isnil(L, -1) && lua_rawequal(L, -1, top + 1 + i) != 0;
    lua_pop(L, 1);
  }
  lua_settop(L, top);
  return same;
}

// The chunk again at a refresh, unless what it made is untouched.
int RefreshEngineEmbeddedChunk(lua_State* L) {
  // A script that replaced mime.files, or the whole mime table, fails the comparison, and the run
  // puts the chunk's functions back. If mime is no longer a table, the run fails quietly and the
  // next refresh tries again.
  if (!EmbeddedResultsInPlace(L)) RunEngineEmbeddedChunk(L);
  return 1;
}

}  // namespace

// Compiles the chunk on the first call in a Lua state and keeps the function in the registry, so
// later calls only run it.
int RunEngineEmbeddedChunk(lua_State* L) {
  // A failure of the chunk is ignored; the stack goes back to where it was.
  int top = lua_gettop(L);
  // The address of a static variable serves as the key, which no text key in the registry can
  // collide with.
  lua_pushlightuserdata(L, &g_embedded_chunk_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    if (luaL_loadbuffer(L, kEngineEmbeddedChunk, kEngineEmbeddedChunkSize,
                        "tolua: embedded Lua code 1") != 0) {
      lua_settop(L, top);
      return 1;
    }
    lua_pushlightuserdata(L, &g_embedded_chunk_key);
    // lua_rawset consumes the key and this copy; the original function stays on the stack for the
    // call below.
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  // As a chunk loaded now would: the globals of this moment.
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  // The kept function would otherwise hold on to the globals table it was compiled under. In Lua
  // 5.1 the functions a chunk creates inherit its environment, so this also decides where the two
  // iterator functions look up mime.
  lua_setfenv(L, -2);
  if (lua_pcall(L, 0, 0, 0) == 0) {
    NoteEmbeddedResults(L);
  } else {
    // The chunk may have stopped halfway, with attachments replaced and files not, so the old
    // record is dropped and the next refresh cannot take that state for a complete one.
    lua_pushlightuserdata(L, &g_embedded_made_key);
    lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  // Also drops the error message that a failed lua_pcall leaves.
  lua_settop(L, top);
  return 1;
}

// Hands over the full opener together with the chunk's refresh, which registers no class and only
// looks after the two iterator functions.
uint32_t OpenEngineClassesForCheck(lua_State* L) {
  return zaq_lua::OpenAtCheck(L, tolua_engine_open, "tolua_engine_open", RefreshEngineEmbeddedChunk);
}

int tolua_engine_open(lua_State* L) {
  tolua_open(L);
  // All types come before the classes because tolua_cclass links a class to its base through their
  // metatables; INonCopyable, for one, is used below only as a base. A class added below needs its
  // type name in kEngineUserTypes, spelled the same.
  for (const char* type : kEngineUserTypes) zaq_lua::RegisterUserType(L, type);
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);

  EmptyClass(L, "IContentEntity", "IContentEntity", "", nullptr, RegisterContentEntityMembers);
  EmptyClass(L, "ContentEntityIterator", "ContentEntityIterator", "", nullptr,
             RegisterContentEntityIteratorMembers);
  zaq_lua::RegisterConstant(L, "MAX_HASHES", 100);
  zaq_lua::RegisterConstant(L, "MAX_HASHES_SETS", 10);
  EmptyClass(L, "hashes_hdr_t", "hashes_hdr_t", "", nullptr, RegisterHashesHdrMembers);
  EmptyClass(L, "hashes_set_t", "hashes_set_t", "", nullptr, RegisterHashesSetMembers);
  zaq_lua::RegisterConstant(L, "FL_CLUST_MANUAL", 1);
  zaq_lua::RegisterConstant(L, "FL_CLUST_EXP_HASHES", 2);
  zaq_lua::RegisterConstant(L, "CL_STAT_NOT_DEFINED", 0);
  zaq_lua::RegisterConstant(L, "CL_STAT_NOT_SPAM", 1);
  zaq_lua::RegisterConstant(L, "CL_STAT_SPAM", 2);
  zaq_lua::RegisterConstant(L, "CL_STAT_PROBABLE_SPAM", 3);
  zaq_lua::RegisterConstant(L, "CL_STAT_SHINGLES", 4);
  zaq_lua::RegisterConstant(L, "CL_STAT_CLEAN", 5);
  EmptyClass(L, "hashes_res_t", "hashes_res_t", "", nullptr, RegisterHashesResMembers);
  EmptyClass(L, "chunk_ref", "chunk_ref", "", nullptr, RegisterChunkRefMembers);
  EmptyClass(L, "shingle", "shingle", "", nullptr, RegisterShingleMembers);
  EmptyClass(L, "normalized_text", "normalized_text", "", nullptr, RegisterNormalizedTextMembers);
  zaq_lua::RegisterConstant(L, "NORMAL_CHUNKS", 1);
  zaq_lua::RegisterConstant(L, "SHORT_CHUNKS", 2);
  EmptyClass(L, "shingles", "shingles", "", nullptr, RegisterShinglesMembers);
  zaq_lua::RegisterConstant(L, "MAX_QUERIES", 8);
  EmptyClass(L, "query_res_t", "query_res_t", "", nullptr, RegisterQueryResMembers);
  EmptyClass(L, "ZAQHeaders", "ZAQHeaders", "", nullptr, RegisterZAQHeadersMembers);

  tolua_module(L, "uspoofing", 0);
  tolua_beginmodule(L, "uspoofing");
  // The Lua name is the short one inside the module, while the type name carries the full path and
  // is what the argument tests compare.
  EmptyClass(L, "Checks", "uspoofing::Checks", "", nullptr, RegisterSpoofChecksMembers);
  zaq_lua::RegisterConstant(L, "CHECK_ASCII", 0x10000000);
  zaq_lua::RegisterConstant(L, "SINGLE_SCRIPT_RESTRICTIVE", 0x20000000);
  zaq_lua::RegisterConstant(L, "HIGHLY_RESTRICTIVE", 0x30000000);
  zaq_lua::RegisterConstant(L, "MODERATELY_RESTRICTIVE", 0x40000000);
  zaq_lua::RegisterConstant(L, "MINIMALLY_RESTRICTIVE", 0x50000000);
  zaq_lua::RegisterConstant(L, "UNRESTRICTIVE", 0x60000000);
  EmptyClass(L, "Checker", "uspoofing::Checker", "INonCopyable", nullptr, RegisterSpoofCheckerMembers);
  tolua_endmodule(L);

  tolua_module(L, "mime", 0);
  tolua_beginmodule(L, "mime");
  // Runs with the mime table open, the same table the embedded chunk later extends.
  RegisterMimeModule(L);
  tolua_endmodule(L);

  tolua_module(L, "Features", 0);
  tolua_beginmodule(L, "Features");
  RegisterFeaturesModule(L);
  tolua_endmodule(L);

  RegisterReceivedClasses(L);

  zaq_lua::RegisterConstant(L, "SPF_RESULT_INVALID", 0);
  zaq_lua::RegisterConstant(L, "SPF_RESULT_NEUTRAL", 1);
  zaq_lua::RegisterConstant(L, "SPF_RESULT_PASS", 2);
  zaq_lua::RegisterConstant(L, "SPF_RESULT_FAIL", 3);
  zaq_lua::RegisterConstant(L, "SPF_RESULT_SOFTFAIL", 4);
  zaq_lua::RegisterConstant(L, "SPF_RESULT_NONE", 5);
  zaq_lua::RegisterConstant(L, "SPF_RESULT_TEMPERROR", 6);
  zaq_lua::RegisterConstant(L, "SPF_RESULT_PERMERROR", 7);

  EmptyClass(L, "KWY2_shingles", "KWY2_shingles", "", nullptr, RegisterKwy2ShinglesMembers);
  EmptyClass(L, "ShinglesArr", "ShinglesArr", "", nullptr, RegisterShinglesArrMembers);

  tolua_cclass(L, "InterpreterAPI", "InterpreterAPI", "", nullptr);
  tolua_beginmodule(L, "InterpreterAPI");
  RegisterInterpreterAPIMethods(L);
  tolua_endmodule(L);

  // Must follow the mime module: the chunk's failure is ignored, so an earlier run would leave
  // mime without its iterators and report nothing. The call restores the stack, so the global
  // table is still on top for tolua_endmodule.
  RunEngineEmbeddedChunk(L);

  tolua_endmodule(L);
  return 1;
}

// Three tables are opened, the globals, engine and the class, and closed in reverse order.
// tolua_module reuses a table that already exists, so this opener and the one for ISurblParser can
// run in either order and both classes stay in engine.
int tolua_IEnvironment_open(lua_State* L) {
  tolua_open(L);
  tolua_usertype(L, "INonCopyable");
  tolua_usertype(L, "engine::IEnvironment");
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_module(L, "engine", 0);
  tolua_beginmodule(L, "engine");
  tolua_cclass(L, "IEnvironment", "engine::IEnvironment", "INonCopyable", nullptr);
  tolua_beginmodule(L, "IEnvironment");
  tolua_function(L, "GetEnvironmentVar", tolua_engine_IEnvironment_GetEnvironmentVar00);
  tolua_endmodule(L);
  tolua_endmodule(L);
  tolua_endmodule(L);
  return 1;
}

int tolua_ISurblParser_open(lua_State* L) {
  tolua_open(L);
  // Registered again here so that the opener also works alone; a type name that is already known
  // keeps its metatable.
  tolua_usertype(L, "INonCopyable");
  tolua_usertype(L, "engine::ISurblParser");
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_module(L, "engine", 0);
  tolua_beginmodule(L, "engine");
  tolua_cclass(L, "ISurblParser", "engine::ISurblParser", "INonCopyable", nullptr);
  tolua_beginmodule(L, "ISurblParser");
  tolua_function(L, "Parse", tolua_engine_ISurblParser_Parse00);
  tolua_endmodule(L);
  tolua_endmodule(L);
  tolua_endmodule(L);
  return 1;
}

int tolua_IDatabaseToLua_open(lua_State* L) {
  tolua_open(L);
  tolua_usertype(L, "INonCopyable");
  tolua_usertype(L, "IDatabaseToLua");
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  // Opened directly under the globals, with no engine module, so scripts reach the class and its
  // constants as IDatabaseToLua.
  tolua_cclass(L, "IDatabaseToLua", "IDatabaseToLua", "INonCopyable", nullptr);
  tolua_beginmodule(L, "IDatabaseToLua");
  tolua_function(L, "GetTimestamp", tolua_IDatabaseToLua_GetTimestamp00);
  tolua_function(L, "CheckReputation", tolua_IDatabaseToLua_CheckReputation00);
  tolua_constant(L, "REPUTATION_WHITE", 0);
  tolua_constant(L, "REPUTATION_BLACK", 1);
  tolua_endmodule(L);
  tolua_endmodule(L);
  return 1;
}

