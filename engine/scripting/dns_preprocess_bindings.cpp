// Class "DNSPreprocessContext": the rules' PreprocessDNS registers the envelope questions and
// the zone groups of the session.
#include <cmath>
#include <cstdint>

#include "engine/checks/dns/dns_preprocess.h"
#include "engine/scripting/binding_support.h"
#include "engine/scripting/engine_bindings.h"
#include "engine/scripting/lua_include.h"

namespace {

// Both failures raise through tolua_error, so the callers use the result without a null test. The
// second test is needed because tolua_isusertype lets nil pass, for which tolua_tousertype then
// gives null.
DNSPreprocessContext* Self(lua_State* L, const char* method) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, "DNSPreprocessContext", 0, &err)) {
    tolua_error(L, method, &err);
    return nullptr;
  }
  auto* self = static_cast<DNSPreprocessContext*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) tolua_error(L, "invalid 'self'", nullptr);
  return self;
}

// The Lua number as an unsigned 32-bit value: negative numbers wrap, the rest saturate.
uint32_t ToWeight(lua_Number v) {
  // NaN fails every comparison below and would reach a cast that is undefined for it.
  if (std::isnan(v)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  if (v <= -2147483648.0) return 0x80000000u;
  // A negative number goes through int64_t because a direct cast to an unsigned type is undefined
  // for it: -1 becomes 4294967295, and -1.5 is first cut to -1 and gives the same.
  return v >= 0 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(static_cast<int64_t>(v));
}

// The shared body of the methods without arguments or results. The member function is a template
// argument, so each entry below stays a plain lua_CFunction and needs no upvalue. Index 2 must lie
// past the top of the stack: an extra argument is an error, not ignored.
template <void (DNSPreprocessContext::*Flag)()>
int FlagMethod(lua_State* L, const char* error_text) {
  tolua_Error err;
  DNSPreprocessContext* self = Self(L, error_text);
  if (!tolua_isnoobj(L, 2, &err)) {
    tolua_error(L, error_text, &err);
    return 0;
  }
  zaq_lua::CallEngine(L, "DNSPreprocessContext", [&] { (self->*Flag)(); });
  return 0;
}

int AddIPFrom(lua_State* L) {
  return FlagMethod<&DNSPreprocessContext::DNSChecker_AddIPFrom>(L, "#ferror in function 'DNSChecker_AddIPFrom'.");
}
int AddHELO(lua_State* L) {
  return FlagMethod<&DNSPreprocessContext::DNSChecker_AddHELO>(L, "#ferror in function 'DNSChecker_AddHELO'.");
}
int AddMailFrom(lua_State* L) {
  return FlagMethod<&DNSPreprocessContext::DNSChecker_AddMailFrom>(L, "#ferror in function 'DNSChecker_AddMailFrom'.");
}
int AddSPF(lua_State* L) {
  return FlagMethod<&DNSPreprocessContext::DNSChecker_AddSPF>(L, "#ferror in function 'DNSChecker_AddSPF'.");
}

int AddRBL(lua_State* L) {
  static const char kError[] = "#ferror in function 'DNSChecker_AddRBL'.";
  tolua_Error err;
  DNSPreprocessContext* self = Self(L, kError);
  // The tests run left to right and stop at the first that fails, so err describes that argument
  // when the error is raised. An explicit nil is a valid zone and reaches the engine as a null
  // pointer; leaving the argument out is not the same and fails.
  if (!(lua_isnil(L, 2) || tolua_isstring(L, 2, 0, &err)) || !tolua_isnumber(L, 3, 0, &err) ||
      !tolua_isnoobj(L, 4, &err)) {
    tolua_error(L, kError, &err);
    return 0;
  }
  const char* zone = lua_isnil(L, 2) ? nullptr : lua_tostring(L, 2);
  const uint32_t weight = ToWeight(zaq_lua::NumberAt(L, 3));
  int result = 0;
  // If the engine throws, CallEngine raises a Lua error and the push below is not reached, so the
  // initial 0 is never returned in place of a failure.
  zaq_lua::CallEngine(L, "DNSPreprocessContext::DNSChecker_AddRBL", [&] { result = self->DNSChecker_AddRBL(zone, weight); });
  lua_pushnumber(L, result);
  return 1;
}

int EndOfRBLs(lua_State* L) {
  static const char kError[] = "#ferror in function 'DNSChecker_EndOfRBLs'.";
  tolua_Error err;
  DNSPreprocessContext* self = Self(L, kError);
  if (!tolua_isnumber(L, 2, 0, &err) || !tolua_isnoobj(L, 3, &err)) {
    tolua_error(L, kError, &err);
    return 0;
  }
  // The number is truncated and saturated before the call: 2.7 gives 2, NaN gives 0.
  const int type = zaq_lua::ToInt32(zaq_lua::NumberAt(L, 2));
  int result = 0;
  zaq_lua::CallEngine(L, "DNSPreprocessContext::DNSChecker_EndOfRBLs", [&] { result = self->DNSChecker_EndOfRBLs(type); });
  lua_pushnumber(L, result);
  return 1;
}

}  // namespace

// Each tolua_beginmodule leaves its table on the stack and the next registrations go into it, so
// the constants become fields of the class, not globals. The two tolua_endmodule calls must match
// the two openings.
int tolua_DNSPreprocessContext_open(lua_State* L) {
  tolua_open(L);
  tolua_usertype(L, "DNSPreprocessContext");
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_cclass(L, "DNSPreprocessContext", "DNSPreprocessContext", "", nullptr);
  tolua_beginmodule(L, "DNSPreprocessContext");
  tolua_constant(L, "DNSCHECKER_RBL_TYPE_RBL", 1);
  tolua_constant(L, "DNSCHECKER_RBL_TYPE_SURBL", 2);
  tolua_constant(L, "DNSCHECKER_RBL_TYPE_ZAQ_SURBL", 3);
  tolua_function(L, "DNSChecker_AddIPFrom", AddIPFrom);
  tolua_function(L, "DNSChecker_AddHELO", AddHELO);
  tolua_function(L, "DNSChecker_AddMailFrom", AddMailFrom);
  tolua_function(L, "DNSChecker_AddSPF", AddSPF);
  tolua_function(L, "DNSChecker_AddRBL", AddRBL);
  tolua_function(L, "DNSChecker_EndOfRBLs", EndOfRBLs);
  tolua_endmodule(L);
  tolua_endmodule(L);
  return 1;
}
