#include "engine/scripting/spoof_bindings.h"

#include <cstdio>
#include <string>
#include <utility>

#include "engine/content/spoof_checker.h"
#include "engine/scripting/binding_support.h"

namespace {

struct CheckName {
  const char* name;
  int32_t mask;
};

constexpr CheckName kCheckNames[] = {
    {"SingleScriptConfusable", 0x1}, {"MixedScriptConfusable", 0x2}, {"WholeScriptConfusable", 0x4},
    {"Confusable", 0x7}, {"AnyCase", 0x8}, {"RestrictionLevel", 0x10}, {"Invisible", 0x20},
    {"CharLimit", 0x40}, {"MixedNumbers", 0x80}, {"All", 0xFFFF},
};

using zaq_lua::RaiseArgumentError;
using zaq_lua::RaiseSelfError;

template <typename T>
T* Receiver(lua_State* L, const char* type, const char* method, int args_end, tolua_Error* err) {
  if (!tolua_isusertype(L, 1, type, 0, err) || !tolua_isnoobj(L, args_end, err)) RaiseArgumentError(L, method, err);
  auto* self = static_cast<T*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) RaiseSelfError(L, method);
  return self;
}

// The getter form: true when every bit of the mask is set.
template <size_t N>
int ChecksGet(lua_State* L) {
  const CheckName& c = kCheckNames[N];
  tolua_Error err;
  auto* self = Receiver<uspoofing::Checks>(L, "const uspoofing::Checks", c.name, 2, &err);
  tolua_pushboolean(L, (self->value & c.mask) == c.mask ? 1 : 0);
  return 1;
}

// The setter form, tried first; any other argument list goes to the getter.
template <size_t N>
int ChecksSet(lua_State* L) {
  const CheckName& c = kCheckNames[N];
  tolua_Error err;
  if (!tolua_isusertype(L, 1, "uspoofing::Checks", 0, &err) || !tolua_isboolean(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    return ChecksGet<N>(L);
  }
  auto* self = static_cast<uspoofing::Checks*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) RaiseSelfError(L, c.name);
  if (lua_toboolean(L, 2)) {
    self->value |= c.mask;
  } else {
    self->value &= ~c.mask;
  }
  lua_pushvalue(L, 1);
  return 1;
}

template <size_t... N>
void RegisterChecks(lua_State* L, std::index_sequence<N...>) {
  ((tolua_function(L, kCheckNames[N].name, ChecksGet<N>), tolua_function(L, kCheckNames[N].name, ChecksSet<N>)), ...);
}

int CheckerGetChecks(lua_State* L) {
  tolua_Error err;
  auto* self = Receiver<uspoofing::Checker>(L, "uspoofing::Checker", "GetChecks", 2, &err);
  // Points into the checker: changing it changes the checker.
  zaq_lua::PushInner(L, &self->GetChecks(), "uspoofing::Checks", 1);
  return 1;
}

int CheckerGetRestrictionLevel(lua_State* L) {
  tolua_Error err;
  auto* self = Receiver<uspoofing::Checker>(L, "const uspoofing::Checker", "GetRestrictionLevel", 2, &err);
  lua_pushnumber(L, self->GetRestrictionLevel());
  return 1;
}

int CheckerSetRestrictionLevel(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, "uspoofing::Checker", 0, &err) || !tolua_isnumber(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    RaiseArgumentError(L, "SetRestrictionLevel", &err);
  }
  auto* self = static_cast<uspoofing::Checker*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) RaiseSelfError(L, "SetRestrictionLevel");
  self->SetRestrictionLevel(zaq_lua::ToInt32(zaq_lua::NumberAt(L, 2)));
  return 0;
}

int CheckerCheck(lua_State* L) {
  tolua_Error err;
  if (!tolua_isusertype(L, 1, "uspoofing::Checker", 0, &err) || !tolua_isstring(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    RaiseArgumentError(L, "Check", &err);
  }
  auto* self = static_cast<uspoofing::Checker*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) RaiseSelfError(L, "Check");
  size_t length = 0;
  const char* text = lua_isnil(L, 2) ? nullptr : lua_tolstring(L, 2, &length);
  std::string copy = text != nullptr ? std::string(text, length) : std::string();
  uspoofing::Checks result;
  zaq_lua::CallEngine(L, "uspoofing::Checker::Check",
                      [&] { result = self->Check(copy.c_str(), static_cast<int32_t>(copy.size())); });
  zaq_lua::PushOwned(L, result, "uspoofing::Checks");
  lua_pushlstring(L, copy.data(), copy.size());
  return 2;
}

}  // namespace

void RegisterSpoofChecksMembers(lua_State* L) {
  RegisterChecks(L, std::make_index_sequence<sizeof kCheckNames / sizeof kCheckNames[0]>{});
}

void RegisterSpoofCheckerMembers(lua_State* L) {
  tolua_function(L, "GetChecks", CheckerGetChecks);
  tolua_function(L, "GetRestrictionLevel", CheckerGetRestrictionLevel);
  tolua_function(L, "SetRestrictionLevel", CheckerSetRestrictionLevel);
  tolua_function(L, "Check", CheckerCheck);
}

