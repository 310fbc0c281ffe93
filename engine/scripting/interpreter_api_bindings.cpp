#include "engine/scripting/interpreter_api_bindings.h"

#include <cstdio>
#include <cstdlib>

#include "engine/scripting/binding_support.h"
#include "engine/scripting/kwy_shingles_bindings.h"
#include "engine/scripting/mime_bindings.h"
#include "engine/scripting/object_boxes.h"
#include "zaq/interpreter_api.h"

namespace {

// Argument forms after the receiver, one letter each: s string, n number, b Boolean (present),
// B Boolean that may be left out, N number that may be left out, p userdata.
void CheckArgs(lua_State* L, const char* method, const char* forms) {
  tolua_Error err;
  bool ok = tolua_isusertype(L, 1, "InterpreterAPI", 0, &err) != 0;
  int index = 2;
  for (const char* f = forms; ok && *f != '\0'; ++f, ++index) {
    switch (*f) {
      case 's': ok = tolua_isstring(L, index, 0, &err) != 0; break;
      case 'n': ok = tolua_isnumber(L, index, 0, &err) != 0; break;
      case 'N': ok = tolua_isnumber(L, index, 1, &err) != 0; break;
      case 'b': ok = tolua_isboolean(L, index, 0, &err) != 0; break;
      case 'B': ok = tolua_isboolean(L, index, 1, &err) != 0; break;
      case 'p': ok = tolua_isuserdata(L, index, 0, &err) != 0; break;
      default: ok = false; break;
    }
  }
  if (ok) ok = tolua_isnoobj(L, index, &err) != 0;
  if (!ok) {
    char text[96];
    std::snprintf(text, sizeof text, "#ferror in function '%s'.", method);
    tolua_error(L, text, &err);
  }
}

[[gnu::noinline, noreturn]] void SelfError(lua_State* L, const char* method) {
  char text[96];
  std::snprintf(text, sizeof text, "invalid 'self' in function '%s'", method);
  tolua_error(L, text, nullptr);
  std::abort();  // tolua_error raises
}

// Every call that is not a box of the context with plain arguments: tolua++'s tests.
[[gnu::noinline]] InterpreterAPI* CheckedSelfOf(lua_State* L, const char* method, const char* forms,
                                                const char** text) {
  CheckArgs(L, method, forms);
  auto* self = static_cast<InterpreterAPI*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) SelfError(L, method);
  for (int index = 2; *forms != '\0'; ++forms, ++index) {
    if (*forms == 's') text[index] = lua_tostring(L, index);
  }
  return self;
}

// Arguments checked (a mismatch raises) and the object taken from argument 1; each s argument
// goes to text[its index] (null for nil). The usual call, a box of the context with plain
// arguments, is decided inline without tolua++'s tests.
[[gnu::always_inline]] inline InterpreterAPI* SelfOf(lua_State* L, const char* method, const char* forms,
                                                     const char** text) {
  if (!zaq_lua::IsBoxWithMetatable(L, 1, lua_upvalueindex(1)) ||
      !zaq_lua::PlainArguments(L, 2, forms, text)) {
    return CheckedSelfOf(L, method, forms, text);
  }
  auto* self = static_cast<InterpreterAPI*>(zaq_lua::BoxedObject(L, 1));
  if (self == nullptr) SelfError(L, method);
  return self;
}

int32_t I32(lua_State* L, int i) { return zaq_lua::ToInt32(zaq_lua::NumberAt(L, i)); }
uint32_t U32(lua_State* L, int i) { return zaq_lua::ToUint32(zaq_lua::NumberAt(L, i)); }
size_t Size(lua_State* L, int i) { return static_cast<size_t>(zaq_lua::ToUint64(zaq_lua::NumberAt(L, i))); }
bool Bool(lua_State* L, int i) { return lua_toboolean(L, i) != 0; }
// A light userdata is its pointer; an engine object gives the object it carries. Any other
// full userdata (not made by the bindings) gives null rather than its box's bytes.
const void* Ptr(lua_State* L, int i) {
  if (lua_islightuserdata(L, i)) return lua_touserdata(L, i);
  if (!lua_isuserdata(L, i) || lua_getmetatable(L, i) == 0) return nullptr;
  lua_rawget(L, LUA_REGISTRYINDEX);  // tolua++ maps its metatables to their type names
  bool engine_object = lua_isstring(L, -1) != 0;
  lua_pop(L, 1);
  return engine_object ? tolua_tousertype(L, i, nullptr) : nullptr;
}

void PushBool(lua_State* L, bool value) { tolua_pushboolean(L, value ? 1 : 0); }
void PushNumber(lua_State* L, lua_Number value) { lua_pushnumber(L, value); }
void PushText(lua_State* L, const char* text) { tolua_pushstring(L, text); }
void PushPointer(lua_State* L, const void* p) {
  if (p == nullptr) {
    lua_pushnil(L);
  } else {
    lua_pushlightuserdata(L, const_cast<void*>(p));
  }
}
// Objects of the check context: their boxes end with the message.
void PushObject(lua_State* L, const void* p, const char* type) {
  zaq_lua::PushBorrowed(L, p, type, zaq_lua::BoxScope::kMessage);
}
// A record returned by value: a copy inside its box. Copies that point into the message
// (iterators, shingle arrays) end with it.
template <typename T>
void PushCopy(lua_State* L, const T& value, const char* type,
              zaq_lua::BoxScope scope = zaq_lua::BoxScope::kNone) {
  zaq_lua::PushOwned(L, value, type, scope);
}

// One method: check, self, then the body converts, calls and pushes (setting pushed).
#define ZAQ_API(Name, forms, ...)                                        \
  int tolua_InterpreterAPI_##Name##00(lua_State* L) {                    \
    /* the s arguments, at their indexes 2 to 1 + the forms' length */   \
    const char* text[6];                                                 \
    static_assert(sizeof(forms) - 1 <= 4, "text holds indexes up to 5"); \
    InterpreterAPI* self = SelfOf(L, #Name, forms, text);                \
    int pushed = 0;                                                      \
    zaq_lua::CallEngine(L, "InterpreterAPI::" #Name, [&] { __VA_ARGS__ }); \
    return pushed;                                                       \
  }

// Bytes with their length, the length passed in and out.
#define ZAQ_API_BYTES(Name)                     \
  ZAQ_API(Name, "n", {                          \
    size_t length = Size(L, 2);                 \
    const char* data = self->Name(&length);     \
    zaq_lua::PushBytes(L, data, length);        \
    zaq_lua::PushUint64(L, length);             \
    pushed = 2;                                 \
  })

#define ZAQ_API_BOOL0(Name) ZAQ_API(Name, "", { PushBool(L, self->Name()); pushed = 1; })
#define ZAQ_API_NUM0(Name) ZAQ_API(Name, "", { PushNumber(L, self->Name()); pushed = 1; })
#define ZAQ_API_SIZE0(Name) ZAQ_API(Name, "", { zaq_lua::PushUint64(L, self->Name()); pushed = 1; })
#define ZAQ_API_NUM_I(Name) ZAQ_API(Name, "n", { PushNumber(L, self->Name(I32(L, 2))); pushed = 1; })
#define ZAQ_API_TEXT_I(Name) ZAQ_API(Name, "n", { PushText(L, self->Name(I32(L, 2))); pushed = 1; })
#define ZAQ_API_BOOL_S(Name) ZAQ_API(Name, "s", { PushBool(L, self->Name(text[2])); pushed = 1; })
#define ZAQ_API_NUM_SS(Name) \
  ZAQ_API(Name, "ss", { PushNumber(L, self->Name(text[2], text[3])); pushed = 1; })

ZAQ_API(SetAttribute, "ss", { PushBool(L, self->SetAttribute(text[2], text[3])); pushed = 1; })
ZAQ_API(GetAttribute, "s", { PushText(L, self->GetAttribute(text[2])); pushed = 1; })
ZAQ_API_BOOL_S(DelAttribute)
ZAQ_API(DelAllAttributes, "", { self->DelAllAttributes(); })
ZAQ_API(GetRegister, "n", { PushNumber(L, self->GetRegister(U32(L, 2))); pushed = 1; })
ZAQ_API(SetRegister, "nn", { PushBool(L, self->SetRegister(U32(L, 2), I32(L, 3))); pushed = 1; })
ZAQ_API(AddRegister, "nn", { PushBool(L, self->AddRegister(U32(L, 2), I32(L, 3))); pushed = 1; })
ZAQ_API_NUM0(GetRate)
ZAQ_API(SetRate, "n", { PushBool(L, self->SetRate(I32(L, 2))); pushed = 1; })
ZAQ_API(AddRate, "n", { PushBool(L, self->AddRate(I32(L, 2))); pushed = 1; })
ZAQ_API_BYTES(GetPrologRAW)
ZAQ_API_BYTES(GetEpilogRAW)
ZAQ_API_BYTES(GetSubjectUTF8)
ZAQ_API_BYTES(GetHeadersRAW)
ZAQ_API_SIZE0(GetMsgSize)
ZAQ_API_SIZE0(GetMsgBodySize)
ZAQ_API(MsgUrlsIteratorStart, "B", { self->MsgUrlsIteratorStart(lua_gettop(L) < 2 ? true : Bool(L, 2)); })
ZAQ_API_SIZE0(GetMsgUrlsCount)
ZAQ_API_SIZE0(GetMsgUrlsCountWithoutDups)
ZAQ_API_BYTES(GetMsgUrl)
ZAQ_API(MsgPartsIteratorStart, "n", { self->MsgPartsIteratorStart(I32(L, 2)); })
ZAQ_API_BYTES(GetMsgPartData)
ZAQ_API(GetMsgPartCFResult, "n", {
  size_t length = Size(L, 2);
  const void* result = self->GetMsgPartCFResult(&length);
  PushPointer(L, result);
  zaq_lua::PushUint64(L, length);
  pushed = 2;
})
ZAQ_API(GetMsgPartAttachment, "", { PushObject(L, self->GetMsgPartAttachment(), "const mime::Attachment"); pushed = 1; })
ZAQ_API(GetHtmlFeatures, "", { PushObject(L, self->GetHtmlFeatures(), "Features::IHtmlFeaturesReader"); pushed = 1; })
ZAQ_API(GetCEIterator, "", { PushObject(L, self->GetCEIterator(), "ContentEntityIterator"); pushed = 1; })
ZAQ_API(GetCategoryID, "s", { PushNumber(L, self->GetCategoryID(text[2])); pushed = 1; })
ZAQ_API(GetCategoryIDFromMsgPartData, "pn", {
  PushNumber(L, self->GetCategoryIDFromMsgPartData(Ptr(L, 2), I32(L, 3)));
  pushed = 1;
})
ZAQ_API(CheckRecentTerms, "B", {
  bool flag = Bool(L, 2);
  PushBool(L, self->CheckRecentTerms(&flag));
  PushBool(L, flag);
  pushed = 2;
})
ZAQ_API(CheckTermsByCategory, "sB", {
  bool flag = Bool(L, 3);
  PushBool(L, self->CheckTermsByCategory(text[2], &flag));
  PushBool(L, flag);
  pushed = 2;
})
ZAQ_API(GetMD5OfWorkedTermsByCategory, "s", { PushText(L, self->GetMD5OfWorkedTermsByCategory(text[2])); pushed = 1; })
ZAQ_API(GetMD5OfRecentSamples, "", { PushText(L, self->GetMD5OfRecentSamples()); pushed = 1; })
ZAQ_API(GetHeaders, "n", { PushObject(L, self->GetHeaders(I32(L, 2)), "ZAQHeaders"); pushed = 1; })
ZAQ_API(GetReceivedIterator, "", { PushReceivedIterator(L, self->GetReceivedIterator()); pushed = 1; })
ZAQ_API_NUM0(CallDNSChecker)
ZAQ_API(CallFilter, "B", {
  bool has_run = Bool(L, 2);
  PushNumber(L, self->CallFilter(&has_run));
  PushBool(L, has_run);
  pushed = 2;
})
ZAQ_API_NUM0(CallIMQ)
ZAQ_API(IMQCheck, "nB", {
  bool flag = Bool(L, 3);
  PushBool(L, self->IMQCheck(I32(L, 2), &flag));
  PushBool(L, flag);
  pushed = 2;
})
ZAQ_API(ImqCheckCustomSignature, "snB", {
  bool flag = Bool(L, 4);
  PushBool(L, self->ImqCheckCustomSignature(text[2], I32(L, 3), &flag));
  PushBool(L, flag);
  pushed = 2;
})
ZAQ_API_BOOL0(IsIPLocalOrZero)
ZAQ_API_NUM0(CallKWY)
ZAQ_API(KWYSendNotify, "nn", { PushBool(L, self->KWYSendNotify(U32(L, 2), I32(L, 3))); pushed = 1; })
ZAQ_API(KWYMatch, "n", { PushBool(L, self->KWYMatch(U32(L, 2))); pushed = 1; })
ZAQ_API_NUM0(KWYSpamWeight)
ZAQ_API_NUM0(KWYPrepareChecksums)
ZAQ_API(SetKwy1Enabled, "b", { PushNumber(L, self->SetKwy1Enabled(Bool(L, 2))); pushed = 1; })
ZAQ_API(SetKwy2Enabled, "b", { PushNumber(L, self->SetKwy2Enabled(Bool(L, 2))); pushed = 1; })
ZAQ_API(GetEnvelope, "", { PushObject(L, self->GetEnvelope(), "const ZAQEnvelope"); pushed = 1; })
ZAQ_API(KWY2GetQuery, "n", { PushCopy(L, self->KWY2GetQuery(U32(L, 2)), "query_res_t"); pushed = 1; })
ZAQ_API(KWYMakeShinglesFromMIME, "N", { PushNumber(L, self->KWYMakeShinglesFromMIME(U32(L, 2))); pushed = 1; })
ZAQ_API(GetBuiltShingles, "", { PushBuiltShingles(L, self, self->GetBuiltShingles()); pushed = 1; })
ZAQ_API(KWYShortShinglesDistanceForResponse, "nn", {
  zaq_lua::PushUint64(L, self->KWYShortShinglesDistanceForResponse(Size(L, 2), Size(L, 3)));
  pushed = 1;
})
ZAQ_API(KWYIndexInDBForResponse, "nn", {
  PushNumber(L, self->KWYIndexInDBForResponse(Size(L, 2), Size(L, 3)));
  pushed = 1;
})
ZAQ_API_NUM0(KWY2ProtocolVersion)
ZAQ_API(CheckQuarantineCRC, "n", { PushNumber(L, self->CheckQuarantineCRC(U32(L, 2))); pushed = 1; })
ZAQ_API_BOOL0(DNSChecker_IsMailFromRoutable)
ZAQ_API_BOOL0(DNSChecker_IPFromNotInDNS)
ZAQ_API_NUM0(DNSChecker_UserDNSBLResult)
ZAQ_API_NUM_I(DNSChecker_DNSBLResult)
ZAQ_API_NUM0(DNSChecker_UserSURBLResult)
ZAQ_API_NUM_I(DNSChecker_SURBLResult)
ZAQ_API_NUM_I(DNSChecker_ZAQSURBLResult)
ZAQ_API_NUM0(DNSChecker_SPFResult)
ZAQ_API(ResolveSpf, "sssn", {
  PushNumber(L, self->ResolveSpf(text[2], text[3], text[4], U32(L, 5)));
  pushed = 1;
})
ZAQ_API_BOOL0(IPInUserBlackIPList)
ZAQ_API_BOOL0(IPInUserWhiteIPList)
ZAQ_API_BOOL_S(EmailInUserBlackEmailList)
ZAQ_API_BOOL_S(EmailInUserWhiteEmailList)
ZAQ_API_NUM0(UserBlackPhrasesFoundInTextRate)
ZAQ_API_BOOL0(UserBlackPhrasesFoundInText)
ZAQ_API_NUM0(UserWhitePhrasesFoundInTextRate)
ZAQ_API_BOOL0(UserWhitePhrasesFoundInText)
ZAQ_API_NUM_SS(CloudSetRequestString)
ZAQ_API(SendToCloud, "N", { PushNumber(L, self->SendToCloud(U32(L, 2))); pushed = 1; })
ZAQ_API(CloudGetAnswer1, "n", {
  int32_t answer = I32(L, 2);
  PushNumber(L, self->CloudGetAnswer1(&answer));
  PushNumber(L, answer);
  pushed = 2;
})
ZAQ_API(CloudGetAnswerString, "s", { PushText(L, self->CloudGetAnswerString(text[2])); pushed = 1; })
ZAQ_API_NUM0(CloudGetKWY2Result)
ZAQ_API(CloudSendNotify, "nnn", {
  PushNumber(L, self->CloudSendNotify(U32(L, 2), U32(L, 3), I32(L, 4)));
  pushed = 1;
})
ZAQ_API_NUM_SS(CloudSetNotifyString)
ZAQ_API(Logger, "ns", { self->Logger(U32(L, 2), text[3]); })
ZAQ_API(AddExecutedRule, "sn", { PushNumber(L, self->AddExecutedRule(text[2], I32(L, 3))); pushed = 1; })
ZAQ_API_NUM0(GetDNSBLResultCount)
ZAQ_API_TEXT_I(GetDNSBLResult)
ZAQ_API_NUM0(GetDNSErrorsCount)
ZAQ_API_TEXT_I(GetDNSError)
ZAQ_API_NUM0(CheckLocalBase)
ZAQ_API_NUM0(InitVondrelRules)
ZAQ_API(MatchAtLeastShingles, "nnb", {
  bool found = Bool(L, 4);
  PushNumber(L, self->MatchAtLeastShingles(I32(L, 2), U32(L, 3), &found));
  PushBool(L, found);
  pushed = 2;
})
ZAQ_API(SaveDocumentStatistics, "s", { PushNumber(L, self->SaveDocumentStatistics(text[2])); pushed = 1; })
ZAQ_API(GetSpoofChecker, "", { PushObject(L, self->GetSpoofChecker(), "uspoofing::Checker"); pushed = 1; })

#undef ZAQ_API_NUM_SS
#undef ZAQ_API_BOOL_S
#undef ZAQ_API_TEXT_I
#undef ZAQ_API_NUM_I
#undef ZAQ_API_SIZE0
#undef ZAQ_API_NUM0
#undef ZAQ_API_BOOL0
#undef ZAQ_API_BYTES
#undef ZAQ_API

struct Method {
  const char* name;
  lua_CFunction function;
};

#define ZAQ_M(Name) {#Name, tolua_InterpreterAPI_##Name##00}
// Slot order; the null entry is where the part-kind constants go.
const Method kMethods[] = {
    ZAQ_M(SetAttribute), ZAQ_M(GetAttribute), ZAQ_M(DelAttribute), ZAQ_M(DelAllAttributes),
    ZAQ_M(GetRegister), ZAQ_M(SetRegister), ZAQ_M(AddRegister), ZAQ_M(GetRate), ZAQ_M(SetRate),
    ZAQ_M(AddRate), ZAQ_M(GetPrologRAW), ZAQ_M(GetEpilogRAW), ZAQ_M(GetSubjectUTF8),
    ZAQ_M(GetHeadersRAW), ZAQ_M(GetMsgSize), ZAQ_M(GetMsgBodySize), ZAQ_M(MsgUrlsIteratorStart),
    ZAQ_M(GetMsgUrlsCount), ZAQ_M(GetMsgUrlsCountWithoutDups), ZAQ_M(GetMsgUrl),
    {nullptr, nullptr},
    ZAQ_M(MsgPartsIteratorStart), ZAQ_M(GetMsgPartData), ZAQ_M(GetMsgPartCFResult),
    ZAQ_M(GetMsgPartAttachment), ZAQ_M(GetHtmlFeatures), ZAQ_M(GetCEIterator),
    ZAQ_M(GetCategoryID), ZAQ_M(GetCategoryIDFromMsgPartData), ZAQ_M(CheckRecentTerms),
    ZAQ_M(CheckTermsByCategory), ZAQ_M(GetMD5OfWorkedTermsByCategory),
    ZAQ_M(GetMD5OfRecentSamples), ZAQ_M(GetHeaders), ZAQ_M(GetReceivedIterator),
    ZAQ_M(CallDNSChecker), ZAQ_M(CallFilter), ZAQ_M(CallIMQ), ZAQ_M(IMQCheck),
    ZAQ_M(ImqCheckCustomSignature), ZAQ_M(IsIPLocalOrZero), ZAQ_M(CallKWY), ZAQ_M(KWYSendNotify),
    ZAQ_M(KWYMatch), ZAQ_M(KWYSpamWeight), ZAQ_M(KWYPrepareChecksums), ZAQ_M(SetKwy1Enabled),
    ZAQ_M(SetKwy2Enabled), ZAQ_M(GetEnvelope), ZAQ_M(KWY2GetQuery),
    ZAQ_M(KWYMakeShinglesFromMIME), ZAQ_M(GetBuiltShingles),
    ZAQ_M(KWYShortShinglesDistanceForResponse), ZAQ_M(KWYIndexInDBForResponse),
    ZAQ_M(KWY2ProtocolVersion), ZAQ_M(CheckQuarantineCRC), ZAQ_M(DNSChecker_IsMailFromRoutable),
    ZAQ_M(DNSChecker_IPFromNotInDNS), ZAQ_M(DNSChecker_UserDNSBLResult),
    ZAQ_M(DNSChecker_DNSBLResult), ZAQ_M(DNSChecker_UserSURBLResult),
    ZAQ_M(DNSChecker_SURBLResult), ZAQ_M(DNSChecker_ZAQSURBLResult), ZAQ_M(DNSChecker_SPFResult),
    ZAQ_M(ResolveSpf), ZAQ_M(IPInUserBlackIPList), ZAQ_M(IPInUserWhiteIPList),
    ZAQ_M(EmailInUserBlackEmailList), ZAQ_M(EmailInUserWhiteEmailList),
    ZAQ_M(UserBlackPhrasesFoundInTextRate), ZAQ_M(UserBlackPhrasesFoundInText),
    ZAQ_M(UserWhitePhrasesFoundInTextRate), ZAQ_M(UserWhitePhrasesFoundInText),
    ZAQ_M(CloudSetRequestString), ZAQ_M(SendToCloud), ZAQ_M(CloudGetAnswer1),
    ZAQ_M(CloudGetAnswerString), ZAQ_M(CloudGetKWY2Result), ZAQ_M(CloudSendNotify),
    ZAQ_M(CloudSetNotifyString), ZAQ_M(Logger), ZAQ_M(AddExecutedRule),
    ZAQ_M(GetDNSBLResultCount), ZAQ_M(GetDNSBLResult), ZAQ_M(GetDNSErrorsCount),
    ZAQ_M(GetDNSError), ZAQ_M(CheckLocalBase), ZAQ_M(InitVondrelRules),
    ZAQ_M(MatchAtLeastShingles), ZAQ_M(SaveDocumentStatistics), ZAQ_M(GetSpoofChecker),
};
#undef ZAQ_M
static_assert(sizeof(kMethods) / sizeof(kMethods[0]) == 91);

}  // namespace

void RegisterInterpreterAPIMethods(lua_State* L) {
  for (const Method& m : kMethods) {
    if (m.name != nullptr) {
      zaq_lua::RegisterMethod(L, "InterpreterAPI", m.name, m.function);
      continue;
    }
    tolua_constant(L, "MSG_PARTS_ITERATOR_TYPE_RAW", InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_RAW);
    tolua_constant(L, "MSG_PARTS_ITERATOR_TYPE_TEXT_RAW", InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_TEXT_RAW);
    tolua_constant(L, "MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8",
                   InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8);
    tolua_constant(L, "MSG_PARTS_ITERATOR_TYPE_CF_RESULT", InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_CF_RESULT);
    tolua_constant(L, "MSG_PARTS_ITERATOR_TYPE_ATTACHMENT",
                   InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_ATTACHMENT);
  }
}
