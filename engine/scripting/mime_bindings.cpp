#include "engine/scripting/mime_bindings.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/content/model/archive.h"
#include "engine/mime/mime_entity.h"
#include "engine/mime/mime_parser.h"
#include "engine/mime/received_field.h"
#include "engine/scripting/binding_support.h"
#include "engine/scripting/object_boxes.h"
#include "engine/scripting/sandbox/lua_sandbox.h"
#include "zaq/html_features.h"
#include "zaq/interpreter_api.h"

namespace {

using zaq_lua::BoxScope;

// Archives the bindings keep alive at once in one state; past it a collection runs, then a
// new archive is refused. The members' bytes they keep count against the state's memory
// budget, of which they leave a quarter to the rules.
constexpr size_t kMaxLiveArchives = 16;

// Checks the receiver against type and the arguments after it, one letter each: n number,
// b Boolean or nil that may be left out, o nil, string or number that may be left out.
// Raises the argument error of the method, or the self error for a null receiver.
void* Receiver(lua_State* L, const char* type, const char* method, const char* forms = "") {
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, type, 0, &err) != 0;
  int index = 2;
  for (const char* f = forms; ok && *f != '\0'; ++f, ++index) {
    switch (*f) {
      case 'n': ok = tolua_isnumber(L, index, 0, &err) != 0; break;
      case 'b': ok = tolua_isboolean(L, index, 1, &err) != 0; break;
      case 'o': ok = tolua_isstring(L, index, 1, &err) != 0; break;
      default: ok = false; break;
    }
  }
  if (ok) ok = tolua_isnoobj(L, index, &err) != 0;
  if (!ok) zaq_lua::RaiseArgumentError(L, method, &err);
  void* self = tolua_tousertype(L, 1, nullptr);
  if (self == nullptr) zaq_lua::RaiseSelfError(L, method);
  return self;
}

void PushText(lua_State* L, const std::string& text) { lua_pushlstring(L, text.data(), text.size()); }

void PushPointer(lua_State* L, const void* p) {
  if (p == nullptr) {
    lua_pushnil(L);
  } else {
    lua_pushlightuserdata(L, const_cast<void*>(p));
  }
}

// Objects of the message (readers, Received fields): their boxes end with it.
void PushMessageObject(lua_State* L, const void* object, const char* type) {
  zaq_lua::PushBorrowed(L, object, type, BoxScope::kMessage);
}

// ---- module mime

int Stream_GetData(lua_State* L) {
  auto* self = static_cast<mime::Stream*>(Receiver(L, "const mime::Stream", "GetData"));
  const void* data = nullptr;
  zaq_lua::CallEngine(L, "mime::Stream::GetData", [&] { data = self->GetData(); });
  PushPointer(L, data);
  return 1;
}

int Stream_GetSize(lua_State* L) {
  auto* self = static_cast<mime::Stream*>(Receiver(L, "const mime::Stream", "GetSize"));
  uint64_t size = 0;
  zaq_lua::CallEngine(L, "mime::Stream::GetSize", [&] { size = self->GetSize(); });
  zaq_lua::PushUint64(L, size);
  return 1;
}

int Attachment_GetName(lua_State* L) {
  auto* self = static_cast<mime::Attachment*>(Receiver(L, "const mime::Attachment", "GetName"));
  std::string name;
  zaq_lua::CallEngine(L, "mime::Attachment::GetName", [&] { name = self->GetName(); });
  PushText(L, name);
  return 1;
}

int File_GetPath(lua_State* L) {
  auto* self = static_cast<mime::File*>(Receiver(L, "const mime::File", "GetPath"));
  std::string path;
  zaq_lua::CallEngine(L, "mime::File::GetPath", [&] { path = self->GetPath(); });
  PushText(L, path);
  return 1;
}

// True when a size limit, the memory budget or a read error cut the member's data short.
int File_IsCut(lua_State* L) {
  auto* self = static_cast<mime::File*>(Receiver(L, "const mime::File", "IsCut"));
  bool cut = false;
  zaq_lua::CallEngine(L, "mime::File::IsCut", [&] { cut = self->IsCut(); });
  tolua_pushboolean(L, cut ? 1 : 0);
  return 1;
}

void DestroyArchive(void* object) { delete static_cast<mime::Archive*>(object); }

// The archive reads stop at the rule run's time limit.
bool RuleTimeExpired(void* context) {
  auto* limit = static_cast<zaq_lua::LuaTimeLimit*>(context);
  return limit->armed && limit->expired;
}

// Members may fill the budget up to this share, so that the rules keep room to go on.
constexpr size_t kArchiveBudgetShareDivisor = 4;  // up to 3/4

bool ChargeRuleMemory(void* context, uint64_t bytes) {
  auto* budget = static_cast<zaq_lua::LuaMemoryBudget*>(context);
  if (budget->limit != 0) {
    const size_t reserve = budget->limit / kArchiveBudgetShareDivisor;
    if (budget->used > budget->limit - reserve || bytes > budget->limit - reserve - budget->used) return false;
  }
  return bytes <= SIZE_MAX && zaq_lua::ChargeMemory(budget, static_cast<size_t>(bytes));
}

void ReleaseRuleMemory(void* context, uint64_t bytes) {
  zaq_lua::ReleaseMemory(static_cast<zaq_lua::LuaMemoryBudget*>(context), static_cast<size_t>(bytes));
}

// new (collected false), new_local and the class call (collected true).
int MakeArchive(lua_State* L, bool collected) {
  tolua_Error err;
  if (!tolua_isusertable(L, 1, "mime::Archive", 0, &err) ||
      tolua_isvaluenil(L, 2, &err) || !tolua_isusertype(L, 2, "const mime::Stream", 0, &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    zaq_lua::RaiseArgumentError(L, "new", &err);
  }
  auto* stream = static_cast<const mime::Stream*>(tolua_tousertype(L, 2, nullptr));
  if (stream == nullptr) return luaL_error(L, "invalid stream in function 'new'");
  if (zaq_lua::OwnedObjectCount(L) >= kMaxLiveArchives) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    if (zaq_lua::OwnedObjectCount(L) >= kMaxLiveArchives) {
      return luaL_error(L, "too many archives open in function 'new'");
    }
  }
  mime::ArchiveLimits limits;
  if (zaq_lua::LuaTimeLimit* limit = zaq_lua::FindTimeLimit(L); limit != nullptr) {
    limits.expired = RuleTimeExpired;
    limits.expired_context = limit;
  }
  // One budget of decompressed bytes over every archive of the run.
  limits.message_processed = zaq_lua::RunArchiveBytes(L);
  if (zaq_lua::LuaMemoryBudget* budget = zaq_lua::FindMemoryBudget(L); budget != nullptr) {
    limits.charge = ChargeRuleMemory;
    limits.release = ReleaseRuleMemory;
    limits.memory_context = budget;
  }
  mime::Archive* archive = nullptr;
  zaq_lua::CallEngine(L, "mime::Archive::Archive", [&] { archive = new mime::Archive(*stream, limits); });
  // The stream's box (and whatever keeps its bytes) lives as long as the archive's.
  zaq_lua::PushOwnedObject(L, archive, "mime::Archive", BoxScope::kMessage, DestroyArchive,
                           collected, 2);
  return 1;
}

int Archive_new(lua_State* L) { return MakeArchive(L, false); }
int Archive_new_local(lua_State* L) { return MakeArchive(L, true); }

int Archive_NextFile(lua_State* L) {
  auto* self = static_cast<mime::Archive*>(Receiver(L, "mime::Archive", "NextFile", "bo"));
  bool skip = lua_gettop(L) < 2 ? true : lua_toboolean(L, 2) != 0;
  const char* error = lua_isnoneornil(L, 3) ? nullptr : lua_tostring(L, 3);
  const mime::File* file = nullptr;
  bool cut = false;
  zaq_lua::CallEngine(L, "mime::Archive::NextFile", [&] {
    file = self->NextFile(skip, &error);
    cut = self->IsCut();
  });
  if (cut) zaq_lua::NoteLimitCut(L);
  // A member lives as long as its archive, and keeps the archive's box alive.
  zaq_lua::PushInner(L, file, "const mime::File", 1);
  if (error != nullptr) {
    lua_pushstring(L, error);
  } else {
    lua_pushnil(L);
  }
  return 2;
}

// True when a limit stopped the walk or cut a member: not everything inside was given out.
int Archive_IsCut(lua_State* L) {
  auto* self = static_cast<mime::Archive*>(Receiver(L, "mime::Archive", "IsCut"));
  bool cut = false;
  zaq_lua::CallEngine(L, "mime::Archive::IsCut", [&] { cut = self->IsCut(); });
  tolua_pushboolean(L, cut ? 1 : 0);
  return 1;
}

void RegisterStreamMethods(lua_State* L) {
  tolua_function(L, "GetData", Stream_GetData);
  tolua_function(L, "GetSize", Stream_GetSize);
}

// ---- module Features

template <typename Reader>
const Reader* FeatureReader(lua_State* L, const char* type, const char* method, const char* forms = "") {
  return static_cast<const Reader*>(Receiver(L, type, method, forms));
}

int Attribute_GetName(lua_State* L) {
  auto* self = FeatureReader<Features::IAttributeInfoReader>(L, "const Features::IAttributeInfoReader", "GetName");
  const char* text = nullptr;
  zaq_lua::CallEngine(L, "Features::IAttributeInfoReader::GetName", [&] { text = self->GetName(); });
  tolua_pushstring(L, text);
  return 1;
}

int Attribute_GetValue(lua_State* L) {
  auto* self = FeatureReader<Features::IAttributeInfoReader>(L, "const Features::IAttributeInfoReader", "GetValue");
  const char* text = nullptr;
  zaq_lua::CallEngine(L, "Features::IAttributeInfoReader::GetValue", [&] { text = self->GetValue(); });
  tolua_pushstring(L, text);
  return 1;
}

int Tag_GetName(lua_State* L) {
  auto* self = FeatureReader<Features::ITagInfoReader>(L, "const Features::ITagInfoReader", "GetName");
  const char* text = nullptr;
  zaq_lua::CallEngine(L, "Features::ITagInfoReader::GetName", [&] { text = self->GetName(); });
  tolua_pushstring(L, text);
  return 1;
}

int Tag_IsClosing(lua_State* L) {
  auto* self = FeatureReader<Features::ITagInfoReader>(L, "const Features::ITagInfoReader", "IsClosing");
  bool closing = false;
  zaq_lua::CallEngine(L, "Features::ITagInfoReader::IsClosing", [&] { closing = self->IsClosing(); });
  tolua_pushboolean(L, closing ? 1 : 0);
  return 1;
}

// Iterator copies point into the message's readers: their boxes end with it.
template <typename Iterator>
void PushIterator(lua_State* L, const Iterator& it, const char* type) {
  zaq_lua::PushOwned(L, it, type, BoxScope::kMessage);
}

int Tag_GetAttributesIterator(lua_State* L) {
  auto* self = FeatureReader<Features::ITagInfoReader>(L, "const Features::ITagInfoReader", "GetAttributesIterator");
  Features::HtmlAttributesIterator it{};
  zaq_lua::CallEngine(L, "Features::ITagInfoReader::GetAttributesIterator",
                      [&] { it = self->GetAttributesIterator(); });
  PushIterator(L, it, "Features::HtmlAttributesIterator");
  return 1;
}

int Error_GetCode(lua_State* L) {
  auto* self = FeatureReader<Features::IErrorInfoReader>(L, "const Features::IErrorInfoReader", "GetCode");
  int64_t code = 0;
  zaq_lua::CallEngine(L, "Features::IErrorInfoReader::GetCode", [&] { code = self->GetCode(); });
  zaq_lua::PushUint64(L, static_cast<uint64_t>(code));
  return 1;
}

int Error_GetContext(lua_State* L) {
  auto* self = FeatureReader<Features::IErrorInfoReader>(L, "const Features::IErrorInfoReader", "GetContext");
  const char* text = nullptr;
  zaq_lua::CallEngine(L, "Features::IErrorInfoReader::GetContext", [&] { text = self->GetContext(); });
  tolua_pushstring(L, text);
  return 1;
}

int Special_GetType(lua_State* L) {
  auto* self = FeatureReader<Features::ISpecialTextReader>(L, "const Features::ISpecialTextReader", "GetType");
  int type = 0;
  zaq_lua::CallEngine(L, "Features::ISpecialTextReader::GetType", [&] { type = self->GetType(); });
  lua_pushnumber(L, type);
  return 1;
}

int Special_GetText(lua_State* L) {
  auto* self = FeatureReader<Features::ISpecialTextReader>(L, "const Features::ISpecialTextReader", "GetText");
  const char* text = nullptr;
  zaq_lua::CallEngine(L, "Features::ISpecialTextReader::GetText", [&] { text = self->GetText(); });
  tolua_pushstring(L, text);
  return 1;
}

using InvisibleFlag = bool (Features::IInvisibleTextReader::*)() const;

template <InvisibleFlag Flag>
int InvisibleFlagMethod(lua_State* L, const char* method) {
  auto* self = FeatureReader<Features::IInvisibleTextReader>(L, "const Features::IInvisibleTextReader", method);
  bool value = false;
  zaq_lua::CallEngine(L, method, [&] { value = (self->*Flag)(); });
  tolua_pushboolean(L, value ? 1 : 0);
  return 1;
}

int Invisible_IsTextSizeTiny(lua_State* L) {
  return InvisibleFlagMethod<&Features::IInvisibleTextReader::IsTextSizeTiny>(L, "IsTextSizeTiny");
}
int Invisible_IsCssStyleInvisible(lua_State* L) {
  return InvisibleFlagMethod<&Features::IInvisibleTextReader::IsCssStyleInvisible>(L, "IsCssStyleInvisible");
}
int Invisible_IsTagHidden(lua_State* L) {
  return InvisibleFlagMethod<&Features::IInvisibleTextReader::IsTagHidden>(L, "IsTagHidden");
}

int Invisible_GetColorDifference(lua_State* L) {
  auto* self = FeatureReader<Features::IInvisibleTextReader>(L, "const Features::IInvisibleTextReader", "GetColorDifference");
  float value = 0;
  zaq_lua::CallEngine(L, "Features::IInvisibleTextReader::GetColorDifference",
                      [&] { value = self->GetColorDifference(); });
  lua_pushnumber(L, static_cast<lua_Number>(value));
  return 1;
}

int Invisible_GetText(lua_State* L) {
  auto* self = FeatureReader<Features::IInvisibleTextReader>(L, "const Features::IInvisibleTextReader", "GetText");
  const char* text = nullptr;
  zaq_lua::CallEngine(L, "Features::IInvisibleTextReader::GetText", [&] { text = self->GetText(); });
  tolua_pushstring(L, text);
  return 1;
}

// GetNext and Reset of an iterator copy; the item is pushed as item_type.
template <typename Iterator>
int IteratorGetNext(lua_State* L, const char* type, const char* item_type, const char* operation) {
  auto* self = static_cast<Iterator*>(Receiver(L, type, "GetNext"));
  const void* item = nullptr;
  // A copy made by the engine always has its reader; a null one ends at once.
  if (self->reader != nullptr) zaq_lua::CallEngine(L, operation, [&] { item = self->GetNext(); });
  PushMessageObject(L, item, item_type);
  return 1;
}

template <typename Iterator>
int IteratorReset(lua_State* L, const char* type) {
  static_cast<Iterator*>(Receiver(L, type, "Reset"))->Reset();
  return 0;
}

#define ZAQ_ITERATOR(Name, Item)                                                             \
  int Name##_GetNext(lua_State* L) {                                                         \
    return IteratorGetNext<Features::Name>(L, "Features::" #Name, "const Features::" #Item,  \
                                           "Features::" #Name "::GetNext");                  \
  }                                                                                          \
  int Name##_Reset(lua_State* L) { return IteratorReset<Features::Name>(L, "Features::" #Name); }

ZAQ_ITERATOR(HtmlAttributesIterator, IAttributeInfoReader)
ZAQ_ITERATOR(HtmlTagIterator, ITagInfoReader)
ZAQ_ITERATOR(HtmlErrorIterator, IErrorInfoReader)
ZAQ_ITERATOR(HtmlSpecialTextIterator, ISpecialTextReader)
ZAQ_ITERATOR(HtmlInvisibleTextIterator, IInvisibleTextReader)
#undef ZAQ_ITERATOR

const Features::IHtmlFeaturesReader* FeaturesSelf(lua_State* L, const char* method, const char* forms = "") {
  return FeatureReader<Features::IHtmlFeaturesReader>(L, "const Features::IHtmlFeaturesReader", method, forms);
}

int Features_GetTagIterator(lua_State* L) {
  auto* self = FeaturesSelf(L, "GetTagIterator");
  Features::HtmlTagIterator it{};
  zaq_lua::CallEngine(L, "Features::IHtmlFeaturesReader::GetTagIterator", [&] { it = self->GetTagIterator(); });
  PushIterator(L, it, "Features::HtmlTagIterator");
  return 1;
}

int Features_GetErrorIterator(lua_State* L) {
  auto* self = FeaturesSelf(L, "GetErrorIterator");
  Features::HtmlErrorIterator it{};
  zaq_lua::CallEngine(L, "Features::IHtmlFeaturesReader::GetErrorIterator", [&] { it = self->GetErrorIterator(); });
  PushIterator(L, it, "Features::HtmlErrorIterator");
  return 1;
}

int Features_GetSpecialTextIterator(lua_State* L) {
  auto* self = FeaturesSelf(L, "GetSpecialTextIterator", "n");
  int type = zaq_lua::ToInt32(zaq_lua::NumberAt(L, 2));
  Features::HtmlSpecialTextIterator it{};
  zaq_lua::CallEngine(L, "Features::IHtmlFeaturesReader::GetSpecialTextIterator",
                      [&] { it = self->GetSpecialTextIterator(type); });
  PushIterator(L, it, "Features::HtmlSpecialTextIterator");
  return 1;
}

int Features_GetInvisibleTextIterator(lua_State* L) {
  auto* self = FeaturesSelf(L, "GetInvisibleTextIterator");
  Features::HtmlInvisibleTextIterator it{};
  zaq_lua::CallEngine(L, "Features::IHtmlFeaturesReader::GetInvisibleTextIterator",
                      [&] { it = self->GetInvisibleTextIterator(); });
  PushIterator(L, it, "Features::HtmlInvisibleTextIterator");
  return 1;
}

void Class(lua_State* L, const char* lua_name, const char* type, const char* base,
           lua_CFunction collector, void (*members)(lua_State*)) {
  tolua_cclass(L, lua_name, type, base, collector);
  tolua_beginmodule(L, lua_name);
  members(L);
  tolua_endmodule(L);
}

// ---- Received fields

using ReceivedGetter = const char* (MimeReceivedField::*)(int*) const;

template <ReceivedGetter Get>
int ReceivedPart(lua_State* L, const char* method) {
  auto* self = static_cast<const MimeReceivedField*>(Receiver(L, "const MimeReceivedField", method, "n"));
  int al = 0;
  const char* text = nullptr;
  zaq_lua::CallEngine(L, method, [&] { text = (self->*Get)(&al); });
  tolua_pushstring(L, text);
  lua_pushnumber(L, al);
  return 2;
}

#define ZAQ_RECEIVED(name) \
  int Received_##name(lua_State* L) { return ReceivedPart<&MimeReceivedField::name>(L, #name); }
ZAQ_RECEIVED(get_from_domain)
ZAQ_RECEIVED(get_from_tcp_info1)
ZAQ_RECEIVED(get_from_tcp_info2)
ZAQ_RECEIVED(get_from_tcp_add)
ZAQ_RECEIVED(get_by_domain)
ZAQ_RECEIVED(get_by_tcp_info1)
ZAQ_RECEIVED(get_by_tcp_info2)
ZAQ_RECEIVED(get_by_tcp_add)
#undef ZAQ_RECEIVED

constexpr const char* kReceivedIteratorType = "MimeEntity::ReceivedIterator";

int ReceivedIterator_next(lua_State* L) {
  auto* self = static_cast<ReceivedIterator*>(Receiver(L, kReceivedIteratorType, "next"));
  PushMessageObject(L, self->next(), "MimeReceivedField");
  return 1;
}

int ReceivedIterator_get(lua_State* L) {
  auto* self = static_cast<ReceivedIterator*>(Receiver(L, kReceivedIteratorType, "get"));
  PushMessageObject(L, self->get(), "MimeReceivedField");
  return 1;
}

int ReceivedIterator_reset(lua_State* L) {
  static_cast<ReceivedIterator*>(Receiver(L, kReceivedIteratorType, "reset"))->reset();
  return 0;
}

int Parser_getReceivedIterator(lua_State* L) {
  auto* self = static_cast<MimeParser*>(Receiver(L, "MimeParser", "getReceivedIterator"));
  ReceivedIterator it{nullptr, 0};
  zaq_lua::CallEngine(L, "MimeParser::getReceivedIterator", [&] {
    if (MimeEntity* root = self->get_root_entity(); root != nullptr) it.fields = root->received_fields();
  });
  PushReceivedIterator(L, it);
  return 1;
}

}  // namespace

void PushReceivedIterator(lua_State* L, const ReceivedIterator& it) {
  // The copy points into the message's entity: its box ends with the message.
  zaq_lua::PushOwned(L, it, kReceivedIteratorType, BoxScope::kMessage);
}

void RegisterMimeModule(lua_State* L) {
  Class(L, "Stream", "mime::Stream", "INonCopyable", nullptr, RegisterStreamMethods);
  Class(L, "Attachment", "mime::Attachment", "mime::Stream", nullptr, [](lua_State* S) {
    RegisterStreamMethods(S);
    tolua_function(S, "GetName", Attachment_GetName);
  });
  Class(L, "File", "mime::File", "mime::Stream", nullptr, [](lua_State* S) {
    RegisterStreamMethods(S);
    tolua_function(S, "GetPath", File_GetPath);
    tolua_function(S, "IsCut", File_IsCut);
  });
  Class(L, "Archive", "mime::Archive", "INonCopyable", zaq_lua::CollectOwnedObject, [](lua_State* S) {
    tolua_function(S, "new", Archive_new);
    tolua_function(S, "new_local", Archive_new_local);
    tolua_function(S, ".call", Archive_new_local);
    tolua_function(S, "NextFile", Archive_NextFile);
    tolua_function(S, "IsCut", Archive_IsCut);
  });
}

void RegisterFeaturesModule(lua_State* L) {
  zaq_lua::RegisterConstant(L, "CommentType", Features::kCommentType);
  Class(L, "IAttributeInfoReader", "Features::IAttributeInfoReader", "", nullptr, [](lua_State* S) {
    tolua_function(S, "GetName", Attribute_GetName);
    tolua_function(S, "GetValue", Attribute_GetValue);
  });
  Class(L, "HtmlAttributesIterator", "Features::HtmlAttributesIterator", "", nullptr, [](lua_State* S) {
    tolua_function(S, "GetNext", HtmlAttributesIterator_GetNext);
    tolua_function(S, "Reset", HtmlAttributesIterator_Reset);
  });
  Class(L, "ITagInfoReader", "Features::ITagInfoReader", "", nullptr, [](lua_State* S) {
    tolua_function(S, "GetName", Tag_GetName);
    tolua_function(S, "IsClosing", Tag_IsClosing);
    tolua_function(S, "GetAttributesIterator", Tag_GetAttributesIterator);
  });
  Class(L, "IErrorInfoReader", "Features::IErrorInfoReader", "", nullptr, [](lua_State* S) {
    tolua_function(S, "GetCode", Error_GetCode);
    tolua_function(S, "GetContext", Error_GetContext);
  });
  Class(L, "ISpecialTextReader", "Features::ISpecialTextReader", "", nullptr, [](lua_State* S) {
    tolua_function(S, "GetType", Special_GetType);
    tolua_function(S, "GetText", Special_GetText);
  });
  Class(L, "IInvisibleTextReader", "Features::IInvisibleTextReader", "", nullptr, [](lua_State* S) {
    tolua_function(S, "IsTextSizeTiny", Invisible_IsTextSizeTiny);
    tolua_function(S, "IsCssStyleInvisible", Invisible_IsCssStyleInvisible);
    tolua_function(S, "GetColorDifference", Invisible_GetColorDifference);
    tolua_function(S, "IsTagHidden", Invisible_IsTagHidden);
    tolua_function(S, "GetText", Invisible_GetText);
  });
  Class(L, "HtmlTagIterator", "Features::HtmlTagIterator", "", nullptr, [](lua_State* S) {
    tolua_function(S, "GetNext", HtmlTagIterator_GetNext);
    tolua_function(S, "Reset", HtmlTagIterator_Reset);
  });
  Class(L, "HtmlErrorIterator", "Features::HtmlErrorIterator", "", nullptr, [](lua_State* S) {
    tolua_function(S, "GetNext", HtmlErrorIterator_GetNext);
    tolua_function(S, "Reset", HtmlErrorIterator_Reset);
  });
  Class(L, "HtmlSpecialTextIterator", "Features::HtmlSpecialTextIterator", "", nullptr, [](lua_State* S) {
    tolua_function(S, "GetNext", HtmlSpecialTextIterator_GetNext);
    tolua_function(S, "Reset", HtmlSpecialTextIterator_Reset);
  });
  Class(L, "HtmlInvisibleTextIterator", "Features::HtmlInvisibleTextIterator", "", nullptr, [](lua_State* S) {
    tolua_function(S, "GetNext", HtmlInvisibleTextIterator_GetNext);
    tolua_function(S, "Reset", HtmlInvisibleTextIterator_Reset);
  });
  Class(L, "IHtmlFeaturesReader", "Features::IHtmlFeaturesReader", "INonCopyable", nullptr, [](lua_State* S) {
    tolua_function(S, "GetTagIterator", Features_GetTagIterator);
    tolua_function(S, "GetErrorIterator", Features_GetErrorIterator);
    tolua_function(S, "GetSpecialTextIterator", Features_GetSpecialTextIterator);
    tolua_function(S, "GetInvisibleTextIterator", Features_GetInvisibleTextIterator);
  });
}

void RegisterReceivedClasses(lua_State* L) {
  Class(L, "MimeReceivedField", "MimeReceivedField", "", nullptr, [](lua_State* S) {
    tolua_constant(S, "UNKNOWN_TOKEN", MimeReceivedField::UNKNOWN_TOKEN);
    tolua_constant(S, "UNEXPECTED_FROM", MimeReceivedField::UNEXPECTED_FROM);
    tolua_constant(S, "UNEXPECTED_BY", MimeReceivedField::UNEXPECTED_BY);
    tolua_constant(S, "UNEXPECTED_OPT_INFO", MimeReceivedField::UNEXPECTED_OPT_INFO);
    tolua_constant(S, "UNEXPECTED_DATE", MimeReceivedField::UNEXPECTED_DATE);
    tolua_constant(S, "UNEXPECTED_ADDRESS", MimeReceivedField::UNEXPECTED_ADDRESS);
    tolua_constant(S, "WRONG_ADDRESS_POSITION", MimeReceivedField::WRONG_ADDRESS_POSITION);
    tolua_function(S, "get_from_domain", Received_get_from_domain);
    tolua_function(S, "get_from_tcp_info1", Received_get_from_tcp_info1);
    tolua_function(S, "get_from_tcp_info2", Received_get_from_tcp_info2);
    tolua_function(S, "get_from_tcp_add", Received_get_from_tcp_add);
    tolua_function(S, "get_by_domain", Received_get_by_domain);
    tolua_function(S, "get_by_tcp_info1", Received_get_by_tcp_info1);
    tolua_function(S, "get_by_tcp_info2", Received_get_by_tcp_info2);
    tolua_function(S, "get_by_tcp_add", Received_get_by_tcp_add);
  });
  tolua_cclass(L, "MimeEntity", "MimeEntity", "", nullptr);
  tolua_beginmodule(L, "MimeEntity");
  Class(L, "ReceivedIterator", kReceivedIteratorType, "", nullptr, [](lua_State* S) {
    tolua_function(S, "next", ReceivedIterator_next);
    tolua_function(S, "get", ReceivedIterator_get);
    tolua_function(S, "reset", ReceivedIterator_reset);
  });
  tolua_endmodule(L);
  Class(L, "MimeParser", "MimeParser", "MimeStreamReader", nullptr, [](lua_State* S) {
    tolua_function(S, "getReceivedIterator", Parser_getReceivedIterator);
  });
}
