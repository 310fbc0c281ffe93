#include "engine/scripting/hostseek_lua.h"

#include <cctype>
#include <cstring>
#include <new>
#include <utility>

#include "engine/scripting/binding_support.h"
#include "engine/scripting/lua_function.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"

namespace ResolverToLuaDetails {

namespace {

constexpr char kAnswerType[] = "Hostseek::IAnswerExtractor";
constexpr char kRecordType[] = "const Hostseek::IResourceRecord";

// An answer as its Lua box holds it: the record table and every text live in the box's own
// block, so an answer or a record that a handler keeps stays whole after Resolve returns (and
// after a Resolve inside the handler). Nothing here is freed by the engine: Lua frees the
// block, and the box dies with the message like the engine's other boxes.
class BoxedRecord final : public Hostseek::IResourceRecord {
 public:
  BoxedRecord(bool present, const char* type, const char* data) : present_(present), type_(type), data_(data) {}
  const char* GetType() const override { return type_; }
  const char* GetData() const override { return data_; }
  bool present() const { return present_; }

 private:
  bool present_;
  const char* type_;
  const char* data_;
};

size_t TextBytes(const char* text) { return text != nullptr ? std::strlen(text) + 1 : 0; }

// Copies the text to *at and moves past it; null stays null.
const char* CopyText(const char* text, char** at) {
  if (text == nullptr) return nullptr;
  const size_t bytes = std::strlen(text) + 1;
  std::memcpy(*at, text, bytes);
  const char* copy = *at;
  *at += bytes;
  return copy;
}

class BoxedAnswer final : public Hostseek::IAnswerExtractor {
 public:
  // The bytes of the block that holds the copy of answer.
  static size_t SizeOf(const Hostseek::IAnswerExtractor& answer) {
    const size_t count = answer.GetRecordsCount();
    size_t bytes = sizeof(BoxedAnswer) + count * sizeof(BoxedRecord) + TextBytes(answer.GetDomain()) +
                   TextBytes(answer.GetRequestType());
    for (size_t i = 0; i < count; ++i) {
      if (const Hostseek::IResourceRecord* r = answer.GetRecord(i); r != nullptr) {
        bytes += TextBytes(r->GetType()) + TextBytes(r->GetData());
      }
    }
    return bytes;
  }

  // Made at the start of a block of SizeOf(answer) bytes.
  explicit BoxedAnswer(const Hostseek::IAnswerExtractor& answer)
      : status_(answer.GetStatus()), count_(answer.GetRecordsCount()) {
    char* at = reinterpret_cast<char*>(records() + count_);
    domain_ = CopyText(answer.GetDomain(), &at);
    type_ = CopyText(answer.GetRequestType(), &at);
    for (size_t i = 0; i < count_; ++i) {
      const Hostseek::IResourceRecord* r = answer.GetRecord(i);
      const char* type = r != nullptr ? CopyText(r->GetType(), &at) : nullptr;
      const char* data = r != nullptr ? CopyText(r->GetData(), &at) : nullptr;
      new (records() + i) BoxedRecord(r != nullptr, type, data);
    }
  }

  const char* GetDomain() const override { return domain_; }
  const char* GetRequestType() const override { return type_; }
  uint32_t GetStatus() const override { return status_; }
  size_t GetRecordsCount() const override { return count_; }
  const Hostseek::IResourceRecord* GetRecord(size_t index) const override {
    if (index >= count_) return nullptr;
    const BoxedRecord& r = records()[index];
    return r.present() ? &r : nullptr;
  }
  void ParseDnsResponse(const unsigned char*, int) override {}

 private:
  BoxedRecord* records() { return reinterpret_cast<BoxedRecord*>(this + 1); }
  const BoxedRecord* records() const { return reinterpret_cast<const BoxedRecord*>(this + 1); }

  const char* domain_ = nullptr;
  const char* type_ = nullptr;
  uint32_t status_;
  size_t count_;
};

static_assert(sizeof(BoxedAnswer) % alignof(BoxedRecord) == 0);
static_assert(alignof(BoxedAnswer) <= 8, "a box holds its copy at offset 8");

void PushBoxedAnswer(lua_State* L, const void* answer) {
  const auto& original = *static_cast<const Hostseek::IAnswerExtractor*>(answer);
  void* block = zaq_lua::NewOwnedBox(L, BoxedAnswer::SizeOf(original), kAnswerType, zaq_lua::BoxScope::kMessage);
  auto* copy = new (block) BoxedAnswer(original);
  *static_cast<void**>(lua_touserdata(L, -1)) = static_cast<Hostseek::IAnswerExtractor*>(copy);
}

EngineString Folded(const ZAQAllocator* allocator, const char* domain, const char* type) {
  EngineString out{StdAllocator<char>(allocator)};
  out.append(domain).append(type);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Runs body; memory and other failures become InternalError with their log line. A Lua error
// unwinding through passes on.
template <typename Body>
uint32_t Guard(const char* where, Body&& body) {
  static constexpr ZAQGuardLines kLines{.no_memory = u"%hs out of memory",
                                        .other = u"%hs unknown internal error occured",
                                        .passes_on = zaq_lua::IsLuaUnwind};
  return ZAQGuard(where, kLines, body, [](ZAQCaught, int32_t) -> uint32_t { return Hostseek::InternalError; });
}

}  // namespace

RequestKey::RequestKey(const ZAQAllocator* allocator, const char* d, const char* t)
    : domain(d, StdAllocator<char>(allocator)),
      type(t, StdAllocator<char>(allocator)),
      folded(Folded(allocator, d, t)) {}

HostseekLua::HostseekLua(Hostseek::IResolver* resolver, lua_State* state, const ZAQAllocator* allocator)
    : m_resolver(resolver),
      m_state(state),
      m_allocator(allocator),
      m_requests(StdAllocator<std::pair<const RequestKey, HandlerSet>>(allocator)) {}

uint32_t HostseekLua::AddRequest(const char* domain, const char* type, const char* handler) {
  return Guard("ResolverToLuaDetails::HostseekLua::AddRequest", [&] { return DoAddRequest(domain, type, handler); });
}

uint32_t HostseekLua::DoAddRequest(const char* domain, const char* type, const char* handler) {
  static const char kWhere[] = "ResolverToLuaDetails::HostseekLua::DoAddRequest";
  if (domain == nullptr || type == nullptr || handler == nullptr) {
    ZAQLogError(u"%hs null domain, type or handler are set", kWhere);
    return Hostseek::InvalidArgument;
  }
  auto [it, inserted] = m_requests.try_emplace(RequestKey(m_allocator, domain, type),
                                              HandlerSet(StdAllocator<EngineString>(m_allocator)));
  it->second.insert(EngineString(handler, StdAllocator<char>(m_allocator)));
  // One DNS question serves every handler of the key.
  if (!inserted) return Hostseek::Good;
  // Queued as this object's: SPF's lookups on the same resolver do not take them.
  const uint32_t code = m_resolver != nullptr ? m_resolver->AddRequestFor(this, domain, type)
                                             : static_cast<uint32_t>(Hostseek::InternalError);
  if (code != 0) {
    ZAQLogError(u"%hs failed to register request for domain (%hs) of type (%hs)", kWhere, domain, type);
    m_requests.erase(it);
    return code;
  }
  return Hostseek::Good;
}

uint32_t HostseekLua::Resolve(uint32_t timeout_ms) {
  return Guard("ResolverToLuaDetails::HostseekLua::Resolve", [&] { return DoResolve(timeout_ms); });
}

uint32_t HostseekLua::DoResolve(uint32_t timeout_ms) {
  static const char kWhere[] = "ResolverToLuaDetails::HostseekLua::DoResolve";
  if (timeout_ms == 0) {
    ZAQLogWarning(u"%hs timeout = 0  is set", kWhere);
    return Hostseek::Good;
  }
  if (m_requests.empty()) {
    ZAQLogWarning(u"%hs nothing to resolve", kWhere);
    return Hostseek::Good;
  }
  // Requests that handlers add while this runs belong to the next Resolve.
  RequestMap local(std::move(m_requests));
  m_requests.clear();
  ResponseToLuaTranslator translator(m_state, local, m_allocator);
  return m_resolver != nullptr ? m_resolver->ResolveFor(this, timeout_ms, &translator)
                              : static_cast<uint32_t>(Hostseek::InternalError);
}

uint32_t ResponseToLuaTranslator::OnResponse(Hostseek::IAnswerExtractor* answer) {
  if (answer == nullptr) return Hostseek::kContinue;
  const char* domain = answer->GetDomain();
  const char* type = answer->GetRequestType();
  auto it = m_requests.find(RequestKey(m_allocator, domain != nullptr ? domain : "", type != nullptr ? type : ""));
  if (it == m_requests.end()) {
    ZAQLogWarning(u"%hs domain,type pair not registered : (%hs),(%hs)",
                  "ResolverToLuaDetails::ResponseToLuaTranslator::OnResponse", domain, type);
    return Hostseek::kContinue;
  }
  uint32_t last = Hostseek::kContinue;
  for (const EngineString& name : it->second) {
    last = PerformHandler(answer, name.c_str());
    if (last == Hostseek::kBreak) break;
  }
  return last;
}

uint32_t ResponseToLuaTranslator::PerformHandler(Hostseek::IAnswerExtractor* answer, const char* name) {
  try {
    // Each handler gets a copy of its own, which outlives the resolver's answer.
    LuaUtils::LuaFunction(m_state, name).CallWithPushed(PushBoxedAnswer, answer, 1);
    return static_cast<uint32_t>(LuaUtils::GetNumberResult(m_state));
  } catch (...) {
    if (zaq_lua::IsLuaUnwind()) throw;
    ZAQLogError(u"%hs Lua: something happened while calling (%hs)",
                "ResolverToLuaDetails::ResponseToLuaTranslator::PerformHandler", name);
  }
  return Hostseek::kContinue;
}

}  // namespace ResolverToLuaDetails

// ---- the Lua module "Hostseek" ----

namespace {

template <typename T>
T* SelfOf(lua_State* L, const char* type, const char* const_type, const char* method, int arguments) {
  tolua_Error err;
  const bool typed = tolua_isusertype(L, 1, type, 0, &err) ||
                     (const_type != nullptr && tolua_isusertype(L, 1, const_type, 0, &err));
  if (!typed) zaq_lua::RaiseArgumentError(L, method, &err);
  if (!tolua_isnoobj(L, 2 + arguments, &err)) zaq_lua::RaiseArgumentError(L, method, &err);
  auto* self = static_cast<T*>(tolua_tousertype(L, 1, nullptr));
  if (self == nullptr) zaq_lua::RaiseSelfError(L, method);
  return self;
}

const Hostseek::IResourceRecord* Record(lua_State* L, const char* method) {
  return SelfOf<const Hostseek::IResourceRecord>(L, "Hostseek::IResourceRecord", "const Hostseek::IResourceRecord",
                                                 method, 0);
}
const Hostseek::IAnswerExtractor* Answer(lua_State* L, const char* method, int arguments = 0) {
  return SelfOf<const Hostseek::IAnswerExtractor>(L, "Hostseek::IAnswerExtractor",
                                                  "const Hostseek::IAnswerExtractor", method, arguments);
}

int RecordGetType(lua_State* L) {
  tolua_pushstring(L, Record(L, "GetType")->GetType());
  return 1;
}
int RecordGetData(lua_State* L) {
  tolua_pushstring(L, Record(L, "GetData")->GetData());
  return 1;
}
int AnswerGetDomain(lua_State* L) {
  tolua_pushstring(L, Answer(L, "GetDomain")->GetDomain());
  return 1;
}
int AnswerGetRequestType(lua_State* L) {
  tolua_pushstring(L, Answer(L, "GetRequestType")->GetRequestType());
  return 1;
}
int AnswerGetStatus(lua_State* L) {
  lua_pushnumber(L, Answer(L, "GetStatus")->GetStatus());
  return 1;
}
int AnswerGetRecordsCount(lua_State* L) {
  zaq_lua::PushUint64(L, Answer(L, "GetRecordsCount")->GetRecordsCount());
  return 1;
}
int AnswerGetRecord(lua_State* L) {
  tolua_Error err;
  const Hostseek::IAnswerExtractor* self = Answer(L, "GetRecord", 1);
  if (!tolua_isnumber(L, 2, 0, &err)) zaq_lua::RaiseArgumentError(L, "GetRecord", &err);
  const uint64_t index = zaq_lua::ToUint64(zaq_lua::NumberAt(L, 2));
  // The record's box keeps the answer's box (which holds the record) alive.
  zaq_lua::PushInner(L, self->GetRecord(static_cast<size_t>(index)), ResolverToLuaDetails::kRecordType, 1);
  return 1;
}

int ResolverAddRequest(lua_State* L) {
  tolua_Error err;
  auto* self = SelfOf<Hostseek::IResolverLua>(L, "Hostseek::IResolverLua", nullptr, "AddRequest", 3);
  if (!tolua_isstring(L, 2, 0, &err) || !tolua_isstring(L, 3, 0, &err) || !tolua_isstring(L, 4, 0, &err)) {
    zaq_lua::RaiseArgumentError(L, "AddRequest", &err);
  }
  const uint32_t result = self->AddRequest(lua_tostring(L, 2), lua_tostring(L, 3), lua_tostring(L, 4));
  lua_pushnumber(L, result);
  return 1;
}

int ResolverResolve(lua_State* L) {
  tolua_Error err;
  auto* self = SelfOf<Hostseek::IResolverLua>(L, "Hostseek::IResolverLua", nullptr, "Resolve", 1);
  if (!tolua_isnumber(L, 2, 0, &err)) zaq_lua::RaiseArgumentError(L, "Resolve", &err);
  const uint32_t result = self->Resolve(zaq_lua::ToUint32(zaq_lua::NumberAt(L, 2)));
  lua_pushnumber(L, result);
  return 1;
}

int OpenHostseek(lua_State* L) {
  tolua_open(L);
  tolua_usertype(L, "INonCopyable");
  tolua_usertype(L, "Hostseek::IResourceRecord");
  tolua_usertype(L, "Hostseek::IAnswerExtractor");
  tolua_usertype(L, "Hostseek::IResolverLua");
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_cclass(L, "INonCopyable", "INonCopyable", "", nullptr);
  tolua_module(L, "Hostseek", 0);
  tolua_beginmodule(L, "Hostseek");
  tolua_constant(L, "Good", Hostseek::Good);
  tolua_constant(L, "InternalError", Hostseek::InternalError);
  tolua_constant(L, "InvalidArgument", Hostseek::InvalidArgument);
  tolua_constant(L, "DnsOk", Hostseek::kDnsOk);
  tolua_constant(L, "DnsHostNotFound", Hostseek::kDnsHostNotFound);
  tolua_constant(L, "DnsTimeoutExpired", Hostseek::kDnsTimeoutExpired);
  tolua_constant(L, "DnsError", Hostseek::kDnsError);
  tolua_constant(L, "Continue", Hostseek::kContinue);
  tolua_constant(L, "Break", Hostseek::kBreak);
  tolua_cclass(L, "IResourceRecord", "Hostseek::IResourceRecord", "", nullptr);
  tolua_beginmodule(L, "IResourceRecord");
  tolua_function(L, "GetType", RecordGetType);
  tolua_function(L, "GetData", RecordGetData);
  tolua_endmodule(L);
  tolua_cclass(L, "IAnswerExtractor", "Hostseek::IAnswerExtractor", "", nullptr);
  tolua_beginmodule(L, "IAnswerExtractor");
  tolua_function(L, "GetDomain", AnswerGetDomain);
  tolua_function(L, "GetRequestType", AnswerGetRequestType);
  tolua_function(L, "GetStatus", AnswerGetStatus);
  tolua_function(L, "GetRecordsCount", AnswerGetRecordsCount);
  tolua_function(L, "GetRecord", AnswerGetRecord);
  tolua_endmodule(L);
  tolua_cclass(L, "IResolverLua", "Hostseek::IResolverLua", "INonCopyable", nullptr);
  tolua_beginmodule(L, "IResolverLua");
  tolua_function(L, "AddRequest", ResolverAddRequest);
  tolua_function(L, "Resolve", ResolverResolve);
  tolua_endmodule(L);
  tolua_endmodule(L);
  tolua_endmodule(L);
  return 0;
}

// Raw, so that no metatable the rules put on the globals runs here.
int SetResolverGlobal(lua_State* L) {
  auto* object = static_cast<Hostseek::IResolverLua*>(lua_touserdata(L, 1));
  lua_pushliteral(L, "Resolver");
  tolua_pushusertype(L, object, "Hostseek::IResolverLua");
  lua_rawset(L, LUA_GLOBALSINDEX);
  return 0;
}

}  // namespace

uint32_t CreateHostSeekLua(Hostseek::IResolverLua** out, Hostseek::IResolver* resolver, lua_State* state,
                           const ZAQAllocator* allocator) {
  if (out == nullptr || state == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  allocator = ZAQResolveAllocator(allocator);
  ResolverToLuaDetails::HostseekLua* object = nullptr;
  try {
    object = new (allocator) ResolverToLuaDetails::HostseekLua(resolver, state, allocator);
  } catch (const std::bad_alloc&) {
    ZAQLogError(u"%hs out of memory", "Hostseek::CreateHostSeekLua");
    return ZAQ_ERROR_NO_MEMORY;
  } catch (...) {
    ZAQLogError(u"%hs unknown internal error occured", "Hostseek::CreateHostSeekLua");
    return ZAQ_ERROR_INTERNAL;
  }
  if (uint32_t code = zaq_lua::OpenProtected(state, OpenHostseek, "Hostseek"); code != 0) {
    ZAQDelete(allocator, object);
    return code == ZAQ_ERROR_NO_MEMORY ? code : static_cast<uint32_t>(ZAQ_ERROR_INTERNAL);
  }
  if (int status = lua_cpcall(state, SetResolverGlobal, static_cast<Hostseek::IResolverLua*>(object));
      status != 0) {
    lua_pop(state, 1);
    ZAQDelete(allocator, object);
    return status == LUA_ERRMEM ? static_cast<uint32_t>(ZAQ_ERROR_NO_MEMORY) : static_cast<uint32_t>(ZAQ_ERROR_INTERNAL);
  }
  *out = object;
  return 0;
}
