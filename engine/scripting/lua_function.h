// Calling global functions of the rule program: LuaUtils::LuaFunction, whose failures throw
// ZAQErrorException, and LuaAPI::LuaFunction, driven by a signature string, whose failures
// are LuaAPI::Err codes.
#pragma once

#include <boost/any.hpp>
#include <cstdint>
#include <vector>

#include "engine/scripting/lua_include.h"
#include "engine/scripting/object_boxes.h"
#include "foundation/core/memory.h"
#include "zaq/engine_results.h"


namespace LuaUtils {

// Lua's limit on the slots a C function may use.
constexpr int kMaxStackSlots = 8000;

// A by-name call of one global function; made for one call. Every failure is logged and
// thrown as ZAQErrorException (29; 3 when the stack has no room for the arguments); the
// results are left on the stack for the readers below.
class LuaFunction {
 public:
  LuaFunction(lua_State* state, const char* name) : state_(state), name_(name) {}

  // One user object argument (nil for null), no result.
  void CallWithObject(void* object, const char* type);
  // One user object argument, `results` results; the object's box ends with the scope.
  void CallWithObject(void* object, const char* type, int results,
                      zaq_lua::BoxScope scope = zaq_lua::BoxScope::kMessage);
  // No argument, one result.
  void Call();
  // No argument, `results` results (0 for none).
  void Call(int results);
  // As Call, but a function the rules did not define gives false, logged as Call logs it,
  // without an exception (hooks the rules may leave out are asked at every check).
  bool CallIfDefined(int results);
  // One text argument (nil for null), `results` results.
  void CallWithText(const char* text, int results);
  // One argument that push(state, context) leaves on the stack, `results` results.
  void CallWithPushed(void (*push)(lua_State* state, const void* context), const void* context, int results);

 private:
  // pushed: the function is on the stack top already (CallIfDefined looked it up).
  template <typename Push>
  void Invoke(int arguments, Push&& push, int results, bool pushed = false);

  lua_State* state_;
  const char* name_;
};

// Readers of the result on the stack top; each pops it, also when it throws 29.
int64_t GetNumberResult(lua_State* state);
bool GetBoolResult(lua_State* state);
void* GetUserdataResult(lua_State* state);

template <typename T>
struct GetResult;

// The table of {raw_domain, norm_domain} records that GetDomainListForSGet returns, over the
// host's allocator (null: the process heap).
template <>
struct GetResult<zaq_engine::ParsedDomainList> {
  static zaq_engine::ParsedDomainList Apply(lua_State* state, obx::IAllocator* allocator);
};

}  // namespace LuaUtils

namespace LuaAPI {

enum Err : int {
  kOk = 0,
  kInvalidArgument = 1,
  kUnsupportedType = 2,
  kInputTypeMismatch = 3,
  kOutputTypeMismatch = 4,
  kStdException = 5,
  kPcallFailed = 6,
  kUnknownError = 7,
};

// The text callers report for a code; null for success or an unknown code.
const char* ErrText(int code);

class Variant {
 public:
  enum Kind : int { kEmpty = 0, kBoolean = 1, kNumber = 2, kString = 3 };

  explicit Variant(const ZAQAllocator* allocator = nullptr);
  Variant(bool value, const ZAQAllocator* allocator = nullptr);
  Variant(double value, const ZAQAllocator* allocator = nullptr);
  Variant(const char* text, const ZAQAllocator* allocator = nullptr);
  Variant(const Variant& other) = default;
  Variant& operator=(const Variant& other) = default;

  int kind() const { return kind_; }
  const boost::any& value() const { return value_; }
  const ZAQAllocator* allocator() const { return allocator_; }

  // A copy of a kind-3 value; std::runtime_error "type mismatch" otherwise.
  EngineString AsString() const;

  void SetEmpty();
  void Set(bool value);
  void Set(double value);
  void Set(const char* text, size_t length);

 private:
  int kind_ = kEmpty;
  boost::any value_;
  const ZAQAllocator* allocator_;
};

// Base of call objects that must not be copied.
class INonCopyable {
 public:
  INonCopyable() = default;
  INonCopyable(const INonCopyable&) = delete;
  INonCopyable& operator=(const INonCopyable&) = delete;
  virtual ~INonCopyable() = default;
};

class LuaFunction : public INonCopyable {
 public:
  // Throws Err 1 for a null state, name or allocator; std::runtime_error when the prologue
  // fails or the global is nil. The stack is as before when it throws.
  LuaFunction(lua_State* state, const char* name, const ZAQAllocator* allocator,
              const char* prologue = nullptr, const char* epilogue = nullptr);
  // Runs the epilogue (a failure is logged) and restores the stack top.
  ~LuaFunction() override;

  // signature: argument letters of b, n, s, then optionally "->" and result letters (b, n,
  // s, or '*' to skip one); then one Variant* per argument letter and per result letter.
  int operator()(const char* signature, ...);

  // Reads the result at a negative stack index into the Variant.
  int FetchResult(char letter, int index, Variant* out);

 private:
  lua_State* state_;
  const char* name_;
  int saved_top_;
  const ZAQAllocator* allocator_;
  EngineString prologue_;
  EngineString epilogue_;
};

}  // namespace LuaAPI
