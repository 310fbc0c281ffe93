// The rules' module "Dkim": the message's parser as the global "DkimParser", its signatures
// and their key records, and the factory that asks the rules whether DKIM runs.
#include <cstring>
#include <new>
#include <typeinfo>

#include "engine/auth/dkim/dkim.h"
#include "engine/scripting/binding_support.h"
#include "engine/scripting/lua_function.h"
#include "engine/scripting/lua_include.h"
#include "engine/scripting/object_boxes.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"

namespace Dkim {
namespace {

// Lets the Lua rules reach the message's DKIM results and decides which parser a message gets.
// ResetSignaturesParser asks the rules, keeps or replaces the parser, registers the module "Dkim"
// and sets the global "DkimParser". From there a rule calls GetResults, walks the iterator with
// GetNext, calls Verify with a key record and reads the parsed record. The bindings check their
// arguments and fetch the C++ object through Self, and the calls into the engine run inside
// zaq_lua::CallEngine, which leaves their result in a local that is pushed afterwards.
constexpr char kSelector[] = "Dkim::ISelector";
constexpr char kSignature[] = "Dkim::ISignature";
constexpr char kIterator[] = "Dkim::SignaturesIterator";
constexpr char kParser[] = "Dkim::ISignaturesParser";

// Objects of the parser live as long as the message: their boxes die with it, so a rule that
// keeps one gets a Lua error at the next message instead of a freed object.
void PushMessageObject(lua_State* L, const void* object, const char* type) {
  zaq_lua::PushBorrowed(L, object, type, zaq_lua::BoxScope::kMessage);
}

// The object behind the box at 1; a box whose object is gone raises a Lua error naming the
// method. error_text is tolua's "#ferror in function 'Name'.".
template <typename T>
T* Self(lua_State* L, const char* type, const char* error_text, int arguments = 0) {
  // Index 1 is the object, and arguments says how many more values the method takes. Nothing may
  // follow them: with 0, index 2 must be empty; Verify passes 1, so index 3 must be. tolua_error
  // raises a Lua error and does not come back, so the return after it is never reached.
  tolua_Error err;
  if (!tolua_isusertype(L, 1, type, 0, &err) || !tolua_isnoobj(L, 2 + arguments, &err)) {
    tolua_error(L, error_text, &err);
    return nullptr;
  }
  auto* self = static_cast<T*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) {
    const char* name = std::strchr(error_text, '\'');
    // For "#ferror in function 'GetNext'." name points at "'GetNext'.", so the text becomes
    // "invalid 'self' in function 'GetNext'." with the full stop still on it.
    lua_pushfstring(L, "invalid 'self' in function %s", name != nullptr ? name : error_text);
    const char* text = lua_tostring(L, -1);
    // Up to the closing quote: "invalid 'self' in function 'Name'".
    const char* close = std::strrchr(text, '\'');
    // Searching from the right is needed because 'self' has quotes of its own. The + 1 keeps the
    // closing quote and drops the full stop. The longer string stays on the stack below the new
    // one, so text remains valid while it is copied.
    lua_pushlstring(L, text, close != nullptr ? static_cast<size_t>(close - text + 1) : std::strlen(text));
    // Raises the string on top of the stack, the shortened one, and does not return; callers can
    // therefore use the result of Self without a null test.
    lua_error(L);
  }
  return self;
}

// Defines the binding ISelector_GetVersion from (ISelector, kSelector, GetVersion), with
// "Dkim::ISelector::GetVersion" as the name given to CallEngine. lua_pushstring copies the text,
// so the pointer into the C++ string need not outlive the call. A null text reaches the rules as
// "", never as nil.
#define DKIM_TEXT(Class, Type, Method)                                                   \
  int Class##_##Method(lua_State* L) {                                                   \
    auto* self = Self<const Class>(L, Type, "#ferror in function '" #Method "'.");       \
    const char* text = "";                                                               \
    zaq_lua::CallEngine(L, "Dkim::" #Class "::" #Method, [&] { text = self->Method(); }); \
    lua_pushstring(L, text != nullptr ? text : "");                                      \
    return 1;                                                                            \
  }
// Pushes a real Lua boolean: the number 0 counts as true in a Lua condition, so a test such as "if
// selector:IsTesting()" would always pass with DKIM_NUMBER.
#define DKIM_BOOL(Class, Type, Method)                                                     \
  int Class##_##Method(lua_State* L) {                                                     \
    auto* self = Self<const Class>(L, Type, "#ferror in function '" #Method "'.");         \
    bool value = false;                                                                    \
    zaq_lua::CallEngine(L, "Dkim::" #Class "::" #Method, [&] { value = self->Method(); }); \
    lua_pushboolean(L, value ? 1 : 0);                                                     \
    return 1;                                                                              \
  }
// Signed and unsigned 32-bit values both fit exactly in Lua's usual double. A field still at
// kNoValue, such as a body length that was not set, arrives in the rules as 4294967295, not as nil
// or -1.
#define DKIM_NUMBER(Class, Type, Method)                                                   \
  int Class##_##Method(lua_State* L) {                                                     \
    auto* self = Self<const Class>(L, Type, "#ferror in function '" #Method "'.");         \
    lua_Number value = 0;                                                                  \
    zaq_lua::CallEngine(L, "Dkim::" #Class "::" #Method, [&] { value = self->Method(); }); \
    lua_pushnumber(L, value);                                                              \
    return 1;                                                                              \
  }

// These lines only define the functions. A new getter also needs its tolua_function line in
// tolua_Dkim_open, or the rules cannot call it.
DKIM_TEXT(ISelector, kSelector, GetVersion)
DKIM_TEXT(ISelector, kSelector, GetGranularity)
DKIM_TEXT(ISelector, kSelector, GetKeyType)
DKIM_TEXT(ISelector, kSelector, GetServiceType)
DKIM_TEXT(ISelector, kSelector, GetPublicKey)
DKIM_BOOL(ISelector, kSelector, IsSHA1Allowed)
DKIM_BOOL(ISelector, kSelector, IsSHA256Allowed)
DKIM_BOOL(ISelector, kSelector, IsTesting)
DKIM_BOOL(ISelector, kSelector, IsSameDomain)
DKIM_NUMBER(ISelector, kSelector, GetStatus)

DKIM_TEXT(ISignature, kSignature, GetVersion)
DKIM_TEXT(ISignature, kSignature, GetDomain)
DKIM_TEXT(ISignature, kSignature, GetSelector)
DKIM_TEXT(ISignature, kSignature, GetIdentityLocal)
DKIM_TEXT(ISignature, kSignature, GetIdentityDomain)
DKIM_TEXT(ISignature, kSignature, GetSignatureSource)
DKIM_TEXT(ISignature, kSignature, GetBodyHashSource)
DKIM_TEXT(ISignature, kSignature, GetSignedHeaders)
DKIM_TEXT(ISignature, kSignature, GetQueryMethod)
DKIM_NUMBER(ISignature, kSignature, GetBodyLength)
DKIM_NUMBER(ISignature, kSignature, GetSignedTime)
DKIM_NUMBER(ISignature, kSignature, GetExpiredTime)
DKIM_NUMBER(ISignature, kSignature, GetHeaderCanonicalization)
DKIM_NUMBER(ISignature, kSignature, GetBodyCanonicalization)
DKIM_NUMBER(ISignature, kSignature, GetHashAlgorithm)
DKIM_NUMBER(ISignature, kSignature, GetParseStatus)

int ISignature_Verify(lua_State* L) {
  static const char kError[] = "#ferror in function 'Verify'.";
  tolua_Error err;
  // Checks the record as well as the object, which Self does not do. The 0 makes the record a
  // required argument. tolua_isstring also accepts nil and numbers, so a rule that passes nil gets
  // this far and record is then null.
  if (!tolua_isusertype(L, 1, kSignature, 0, &err) || !tolua_isstring(L, 2, 0, &err) || !tolua_isnoobj(L, 3, &err)) {
    tolua_error(L, kError, &err);
    return 0;
  }
  // The 1 allows for the record at index 2; with the default of 0, Self would reject every correct
  // call.
  auto* self = Self<ISignature>(L, kSignature, kError, 1);
  // The characters belong to the Lua string at index 2, which stays on the stack, and so alive,
  // until Verify has returned.
  const char* record = tolua_tostring(L, 2, nullptr);
  // Starts as a failure because 0 is DKIM_SUCCESS: a status that was never filled in must not read
  // as a verified signature.
  int32_t status = DKIM_BAD_SYNTAX;
  zaq_lua::CallEngine(L, "Dkim::ISignature::Verify", [&] { status = self->Verify(record); });
  lua_pushnumber(L, status);
  return 1;
}

int ISignature_GetParsedSelector(lua_State* L) {
  auto* self = Self<const ISignature>(L, kSignature, "#ferror in function 'GetParsedSelector'.");
  const ISelector* selector = nullptr;
  // SignatureInfo gives the address of its own member, so the key record lives exactly as long as
  // its signature and must not be freed separately.
  zaq_lua::CallEngine(L, "Dkim::ISignature::GetParsedSelector", [&] { selector = self->GetParsedSelector(); });
  PushMessageObject(L, selector, kSelector);
  return 1;
}

int Iterator_GetNext(lua_State* L) {
  auto* self = Self<SignaturesIterator>(L, kIterator, "#ferror in function 'GetNext'.");
  ISignature* signature = nullptr;
  zaq_lua::CallEngine(L, "Dkim::SignaturesIterator::GetNext", [&] {
    // The position lives in the boxed iterator and moves on only when there is a signature to
    // give. With two signatures the calls give index 0, then 1, then null, and further calls keep
    // giving null with position at 2. The count is read anew at each call.
    if (self->parser != nullptr && self->position < self->parser->GetSignaturesCount()) {
      signature = self->parser->GetSignature(self->position++);
    }
  });
  PushMessageObject(L, signature, kSignature);
  return 1;
}

int Iterator_Reset(lua_State* L) {
  auto* self = Self<SignaturesIterator>(L, kIterator, "#ferror in function 'Reset'.");
  // Touches only the iterator's own field and never the parser, so it needs no CallEngine; the
  // next GetNext starts again at index 0.
  self->position = 0;
  return 0;
}

int Parser_GetResults(lua_State* L) {
  auto* self = Self<ISignaturesParser>(L, kParser, "#ferror in function 'GetResults'.");
  // The null parser is a state GetNext accepts: an iterator that was not filled in simply has no
  // signatures.
  SignaturesIterator iterator{nullptr, 0};
  zaq_lua::CallEngine(L, "Dkim::ISignaturesParser::GetResults", [&] { iterator = self->GetResults(); });
  // A copy that Lua owns, inside its box; it names the parser, so it dies with the message.
  zaq_lua::PushOwned(L, iterator, kIterator, zaq_lua::BoxScope::kMessage);
  return 1;
}

struct Constant {
  const char* name;
  int value;
};

// The names are what the rules write after "Dkim.", so a new enumerator in dkim.h needs a row here
// to be visible to them. The groups share numbers: DKIM_HASH_SHA1, DKIM_CANON_SIMPLE and
// DKIM_SUCCESS_BUT_EXTRA are all 1, so a value means something only beside the getter it came
// from.
constexpr Constant kConstants[] = {
    {"DKIM_HASH_UNKNOWN", DKIM_HASH_UNKNOWN},
    {"DKIM_HASH_SHA1", DKIM_HASH_SHA1},
    {"DKIM_HASH_SHA256", DKIM_HASH_SHA256},
    {"DKIM_CANON_UNKNOWN", DKIM_CANON_UNKNOWN},
    {"DKIM_CANON_SIMPLE", DKIM_CANON_SIMPLE},
    {"DKIM_CANON_NOWSP", DKIM_CANON_NOWSP},
    {"DKIM_CANON_RELAXED", DKIM_CANON_RELAXED},
    {"DKIM_SIGNATURE_VERIFIED_ALREADY", DKIM_SIGNATURE_VERIFIED_ALREADY},
    {"DKIM_SUCCESS_BUT_EXTRA", DKIM_SUCCESS_BUT_EXTRA},
    {"DKIM_SUCCESS", DKIM_SUCCESS},
    {"DKIM_BAD_SYNTAX", DKIM_BAD_SYNTAX},
    {"DKIM_SIGNATURE_BAD", DKIM_SIGNATURE_BAD},
    {"DKIM_SIGNATURE_BAD_BUT_TESTING", DKIM_SIGNATURE_BAD_BUT_TESTING},
    {"DKIM_SIGNATURE_EXPIRED", DKIM_SIGNATURE_EXPIRED},
    {"DKIM_SELECTOR_INVALID", DKIM_SELECTOR_INVALID},
    {"DKIM_SELECTOR_GRANULARITY_MISMATCH", DKIM_SELECTOR_GRANULARITY_MISMATCH},
    {"DKIM_SELECTOR_KEY_REVOKED", DKIM_SELECTOR_KEY_REVOKED},
    {"DKIM_SELECTOR_DOMAIN_NAME_TOO_LONG", DKIM_SELECTOR_DOMAIN_NAME_TOO_LONG},
    {"DKIM_SELECTOR_DNS_TEMP_FAILURE", DKIM_SELECTOR_DNS_TEMP_FAILURE},
    {"DKIM_SELECTOR_DNS_PERM_FAILURE", DKIM_SELECTOR_DNS_PERM_FAILURE},
    {"DKIM_SELECTOR_PUBLIC_KEY_INVALID", DKIM_SELECTOR_PUBLIC_KEY_INVALID},
    {"DKIM_BODY_HASH_MISMATCH", DKIM_BODY_HASH_MISMATCH},
    {"DKIM_SELECTOR_ALGORITHM_MISMATCH", DKIM_SELECTOR_ALGORITHM_MISMATCH},
    {"DKIM_STAT_INCOMPAT", DKIM_STAT_INCOMPAT},
    {"DKIM_UNSIGNED_FROM", DKIM_UNSIGNED_FROM},
    {"DKIM_MAX_ERROR", DKIM_MAX_ERROR},
};

}  // namespace

int tolua_Dkim_open(lua_State* L) {
  tolua_open(L);
  // The names must be the same strings that Self and the push calls use, since tolua compares
  // types by name. INonCopyable is known only to tolua here, as the base named for three of the
  // classes; the interfaces in dkim.h do not derive from it.
  zaq_lua::RegisterUserType(L, kSelector);
  zaq_lua::RegisterUserType(L, "INonCopyable");
  zaq_lua::RegisterUserType(L, kParser);
  zaq_lua::RegisterUserType(L, kIterator);
  zaq_lua::RegisterUserType(L, kSignature);
  // A null name stands for the global table, and "Dkim" becomes a table inside it. Each
  // tolua_beginmodule leaves its table on the stack for the registrations that follow, so each
  // needs its tolua_endmodule.
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_module(L, "Dkim", 0);
  tolua_beginmodule(L, "Dkim");
  for (const Constant& c : kConstants) zaq_lua::RegisterConstant(L, c.name, c.value);
  // The last argument would be a function by which Lua destroys the object; null, because the
  // parser owns its signatures and their key records.
  tolua_cclass(L, "ISelector", kSelector, "INonCopyable", nullptr);
  tolua_beginmodule(L, "ISelector");
  tolua_function(L, "GetVersion", ISelector_GetVersion);
  tolua_function(L, "GetGranularity", ISelector_GetGranularity);
  tolua_function(L, "IsSHA1Allowed", ISelector_IsSHA1Allowed);
  tolua_function(L, "IsSHA256Allowed", ISelector_IsSHA256Allowed);
  tolua_function(L, "GetKeyType", ISelector_GetKeyType);
  tolua_function(L, "GetServiceType", ISelector_GetServiceType);
  tolua_function(L, "IsTesting", ISelector_IsTesting);
  tolua_function(L, "IsSameDomain", ISelector_IsSameDomain);
  tolua_function(L, "GetPublicKey", ISelector_GetPublicKey);
  tolua_function(L, "GetStatus", ISelector_GetStatus);
  tolua_endmodule(L);
  tolua_cclass(L, "ISignature", kSignature, "INonCopyable", nullptr);
  tolua_beginmodule(L, "ISignature");
  tolua_function(L, "GetVersion", ISignature_GetVersion);
  tolua_function(L, "GetDomain", ISignature_GetDomain);
  tolua_function(L, "GetSelector", ISignature_GetSelector);
  tolua_function(L, "GetIdentityLocal", ISignature_GetIdentityLocal);
  tolua_function(L, "GetIdentityDomain", ISignature_GetIdentityDomain);
  tolua_function(L, "GetSignatureSource", ISignature_GetSignatureSource);
  tolua_function(L, "GetBodyHashSource", ISignature_GetBodyHashSource);
  tolua_function(L, "GetSignedHeaders", ISignature_GetSignedHeaders);
  tolua_function(L, "GetQueryMethod", ISignature_GetQueryMethod);
  tolua_function(L, "GetBodyLength", ISignature_GetBodyLength);
  tolua_function(L, "GetHeaderCanonicalization", ISignature_GetHeaderCanonicalization);
  tolua_function(L, "GetBodyCanonicalization", ISignature_GetBodyCanonicalization);
  tolua_function(L, "GetSignedTime", ISignature_GetSignedTime);
  tolua_function(L, "GetExpiredTime", ISignature_GetExpiredTime);
  tolua_function(L, "GetHashAlgorithm", ISignature_GetHashAlgorithm);
  tolua_function(L, "GetParseStatus", ISignature_GetParseStatus);
  tolua_function(L, "Verify", ISignature_Verify);
  tolua_function(L, "GetParsedSelector", ISignature_GetParsedSelector);
  tolua_endmodule(L);
  // No base and no destroying function: the iterator is a plain pointer and number held in the
  // box, with nothing to release.
  tolua_cclass(L, "SignaturesIterator", kIterator, "", nullptr);
  tolua_beginmodule(L, "SignaturesIterator");
  tolua_function(L, "GetNext", Iterator_GetNext);
  tolua_function(L, "Reset", Iterator_Reset);
  tolua_endmodule(L);
  tolua_cclass(L, "ISignaturesParser", kParser, "INonCopyable", nullptr);
  tolua_beginmodule(L, "ISignaturesParser");
  // The only method the rules get on the parser; feeding it data and fetching signatures by index
  // stay on the C++ side.
  tolua_function(L, "GetResults", Parser_GetResults);
  tolua_endmodule(L);
  tolua_endmodule(L);
  tolua_endmodule(L);
  return 1;
}

bool IsDkimEnabled(lua_State* L) {
  try {
    // Only a call that went through and gave true turns DKIM on. When CallIfDefined gives false or
    // something throws, control reaches the log line below and the answer is false, so a broken
    // rule costs the message its DKIM check but does not stop it.
    if (LuaUtils::LuaFunction(L, "IsDkimEnabled").CallIfDefined(1)) return LuaUtils::GetBoolResult(L);
  } catch (...) {
  }
  ZAQLogError(u"%hs. Something happened while calling lua", "Dkim::IsDkimEnabled");
  return false;
}

uint32_t CreateSignaturesParser(ISignaturesParser** out, lua_State* L, const ZAQAllocator* allocator,
                                KeyCache* keys) {
  // *out is cleared before it is passed on because ResetSignaturesParser treats a non-null value
  // as a kept parser, and would inspect and destroy whatever an uninitialised pointer named.
  if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  return ResetSignaturesParser(out, L, allocator, keys);
}

uint32_t ResetSignaturesParser(ISignaturesParser** parser, lua_State* L, const ZAQAllocator* allocator,
                               KeyCache* keys) {
  if (parser == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  // One resolved allocator serves both the destruction and the creation below. A kept parser is
  // freed with it, so a session must pass the same allocator for every message.
  allocator = ZAQResolveAllocator(allocator);
  try {
    // Without a Lua state there are no rules to ask, and DKIM counts as off.
    const bool enabled = L != nullptr && IsDkimEnabled(L);
    // The working parser's class is final: its type tells it without a cast's walk.
    auto* working = *parser != nullptr && typeid(**parser) == typeid(SignaturesParser)
                        ? static_cast<SignaturesParser*>(*parser)
                        : nullptr;
    if (enabled && working != nullptr) {
      // keys is not used on this path: the parser goes on with the cache it was constructed with,
      // so that cache must still exist.
      working->Reset();
    } else if (enabled || *parser == nullptr || working != nullptr) {
      // Reached when DKIM is on but the parser is missing or the disabled one, and when it is off
      // but the parser is missing or the working one. Off with a disabled parser falls through and
      // keeps it, as it holds no state. The pointer is nulled before the new allocation, so that
      // if this throws the caller is left with null and not with a destroyed parser.
      DestroySignaturesParser(*parser, allocator);
      *parser = nullptr;
      if (enabled) {
        *parser = new (allocator) SignaturesParser(allocator, keys);
      } else {
        *parser = new (allocator) DisabledParser();
      }
    }
    // Done for the disabled parser too, so rules that name DkimParser or the constants find them
    // whether DKIM runs or not.
    if (L != nullptr) {
      if (zaq_lua::OpenAtCheck(L, tolua_Dkim_open, "tolua_Dkim_open", nullptr,
                               zaq_lua::ViewScope::kOwnTypes) != 0) {
        // The parser chosen above stays in *parser despite the error, and the caller still has to
        // destroy it.
        return ZAQ_ERROR_NO_MEMORY;
      }
      lua_pushliteral(L, "DkimParser");
      // Needed for every message, even when the same parser was reset: the box from the previous
      // message has died with it.
      PushMessageObject(L, *parser, kParser);
      // Takes the name and the box off the stack. The raw form bypasses any metatable on the
      // globals, so a __newindex set there cannot divert or refuse the assignment.
      lua_rawset(L, LUA_GLOBALSINDEX);
    }
    return ZAQ_OK;
  } catch (const std::bad_alloc&) {
    ZAQLogError(u"%hs out of memory", "Dkim::CreateSignaturesParser");
    return ZAQ_ERROR_NO_MEMORY;
  } catch (...) {
    ZAQLogError(u"%hs unknown internal error occured", "Dkim::CreateSignaturesParser");
    return ZAQ_ERROR_INTERNAL;
  }
}

void DestroySignaturesParser(ISignaturesParser* parser, const ZAQAllocator* allocator) {
  // The interface's virtual destructor lets both kinds of parser go through here by their base
  // pointer; the allocator must be the one that made the parser.
  if (parser != nullptr) ZAQDelete(ZAQResolveAllocator(allocator), parser);
}

}  // namespace Dkim
