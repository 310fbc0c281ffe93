// The rules' view of attachments, archive members and archives (module mime), of a part's
// HTML features (module Features) and of the parsed Received fields.
#pragma once

#include "engine/scripting/lua_include.h"

struct ReceivedIterator;

// Members of the open modules and classes of tolua_engine_open, in registration order.
void RegisterMimeModule(lua_State* L);
void RegisterFeaturesModule(lua_State* L);
// MimeReceivedField, MimeEntity with MimeEntity.ReceivedIterator, and MimeParser.
void RegisterReceivedClasses(lua_State* L);

// A Received iterator copy, whose box ends with the message.
void PushReceivedIterator(lua_State* L, const ReceivedIterator& it);
