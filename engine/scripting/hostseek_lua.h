// The rules' own DNS requests: the global "Resolver" of the Lua module "Hostseek" queues
// (domain, type, handler) requests on the session's asynchronous resolver and, for each
// answer, calls the Lua handlers registered for its domain and type.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "engine/scripting/lua_include.h"
#include "engine/scripting/lua_session.h"
#include "foundation/core/memory.h"
#include "zaq/hostseek.h"

namespace Hostseek {
enum DNSResult : uint32_t { Good = 0, InternalError = 1, InvalidArgument = 2 };
}  // namespace Hostseek

namespace ResolverToLuaDetails {

using EngineString = std::basic_string<char, std::char_traits<char>, StdAllocator<char>>;

// Equal when the lower-cased domain + type texts are equal; ordered byte-wise by them.
struct RequestKey {
  RequestKey(const ZAQAllocator* allocator, const char* domain, const char* type);
  bool operator<(const RequestKey& other) const { return folded < other.folded; }

  EngineString domain;
  EngineString type;
  EngineString folded;
};

using HandlerSet = std::set<EngineString, std::less<EngineString>, StdAllocator<EngineString>>;
using RequestMap = std::map<RequestKey, HandlerSet, std::less<RequestKey>,
                            StdAllocator<std::pair<const RequestKey, HandlerSet>>>;

class HostseekLua final : public Hostseek::IResolverLua {
 public:
  HostseekLua(Hostseek::IResolver* resolver, lua_State* state, const ZAQAllocator* allocator);
  HostseekLua(const HostseekLua&) = delete;
  HostseekLua& operator=(const HostseekLua&) = delete;

  uint32_t AddRequest(const char* domain, const char* type, const char* handler) override;
  uint32_t Resolve(uint32_t timeout_ms) override;
  size_t queued() const { return m_requests.size(); }

 private:
  uint32_t DoAddRequest(const char* domain, const char* type, const char* handler);
  uint32_t DoResolve(uint32_t timeout_ms);

  Hostseek::IResolver* m_resolver;
  lua_State* m_state;
  const ZAQAllocator* m_allocator;
  RequestMap m_requests;
};

class ResponseToLuaTranslator final : public Hostseek::IResolverHandler {
 public:
  ResponseToLuaTranslator(lua_State* state, const RequestMap& requests, const ZAQAllocator* allocator)
      : m_state(state), m_requests(requests), m_allocator(allocator) {}
  uint32_t OnResponse(Hostseek::IAnswerExtractor* answer) override;

 private:
  uint32_t PerformHandler(Hostseek::IAnswerExtractor* answer, const char* name);

  lua_State* m_state;
  const RequestMap& m_requests;
  const ZAQAllocator* m_allocator;
};

}  // namespace ResolverToLuaDetails

// 0, 1 for a null argument, 3 without memory, 16 for another failure.
uint32_t CreateHostSeekLua(Hostseek::IResolverLua** out, Hostseek::IResolver* resolver, lua_State* state,
                           const ZAQAllocator* allocator);
