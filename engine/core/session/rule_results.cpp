// Results only the rule program knows, asked for after a check: the DMARC, SPF and DKIM
// verdicts, the domains the rules extracted and the rules' statistics text, turned into the
// host framework's records.
#include <cmath>
#include <stdexcept>

#include "engine/core/session/engine_session.h"
#include "engine/scripting/lua_function.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"

namespace engine {

namespace {

// A rule program that never ends its iterator cannot make the host's vector grow without
// bound.
constexpr size_t kMaxDkimResults = 4096;

constexpr int32_t kDmarcResults[] = {1, 2, -1, 0, 3, 4, -1, -1};
constexpr int32_t kSpfResults[] = {-1, 4, 1, 2, 3, 0, 5, 6};

// The rule's number truncated to an integer; false for one no table holds.
bool RuleNumber(const LuaAPI::Variant& value, int64_t* out) {
  const double n = boost::any_cast<double>(value.value());
  if (!(n > -1e9 && n < 1e9)) return false;
  *out = static_cast<int64_t>(std::trunc(n));
  return true;
}

int32_t FromTable(const LuaAPI::Variant& value, const int32_t (&table)[8]) {
  int64_t n = 0;
  if (!RuleNumber(value, &n) || n < 0 || n > 7) return -1;
  return table[n];
}

int32_t DkimResultOf(const LuaAPI::Variant& value) {
  int64_t n = 0;
  if (!RuleNumber(value, &n)) return -1;
  switch (n) {
    case 0: case 1: return 1;
    case -2: case -12: return 2;
    case -1: case -3: case -4: case -8: return 4;
    case -9: return 5;
    case -5: case -6: case -7: case -10: case -11: case -13: case -14: case -15: case -16:
      return 6;
    default: return -1;
  }
}

void Assign(obx::types::string_t& target, const EngineString& text) {
  target.assign(text.data(), text.size());
}

// The session's rule state, or null with the code and its log line.
lua_State* RuleState(ZAQSessionImpl* handle, const char* name, const ZAQAllocator** allocator,
                     uint32_t* code) {
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr) {
    ZAQLogError(u"%hs: NULL ptr to session", name);
    *code = ZAQ_ERROR_INVALID_ARGUMENT;
    return nullptr;
  }
  Session& s = *engine_session->Get();
  if (s.lua == nullptr) {
    ZAQLogError(u"%hs: NULL ptr to lua session", name);
    *code = ZAQ_ERROR_INVALID_DATA;
    return nullptr;
  }
  if (s.lua->state() == nullptr) {
    ZAQLogError(u"%hs: NULL ptr to lua state", name);
    *code = ZAQ_ERROR_INVALID_DATA;
    return nullptr;
  }
  *allocator = engine_session->GetAllocator();
  return s.lua->state();
}

// Runs the body; a standard exception is logged and answered 255 after the reset, anything
// else 16.
template <typename Body, typename Reset>
uint32_t Guarded(const char* name, Body&& body, Reset&& reset) {
  static constexpr ZAQGuardLines kLines{.error_exception = u"%hs: ZAQErrorException: %hs",
                                        .std_exception = u"Exception in (%hs), content (%hs)",
                                        .other = u"%hs: unknown exception caught"};
  return ZAQGuard(name, kLines, body, [&](ZAQCaught kind, int32_t) -> uint32_t {
    reset();
    return kind == ZAQCaught::kStdException ? ZAQ_ERROR_UNSPECIFIED : ZAQ_ERROR_INTERNAL;
  });
}

}  // namespace

namespace {

// A rule function answering a number and two texts ("->nss"); fill takes them once all three
// are what they should be.
template <typename Fill, typename Reset>
uint32_t CallNumberAndTexts(ZAQSessionImpl* handle, const char* name, const char* function,
                            const char* failure, Fill&& fill, Reset&& reset) {
  const ZAQAllocator* allocator = nullptr;
  uint32_t code = 0;
  lua_State* L = RuleState(handle, name, &allocator, &code);
  if (L == nullptr) return code;
  return Guarded(name, [&]() -> uint32_t {
    LuaAPI::LuaFunction call(L, function, allocator);
    LuaAPI::Variant number(allocator), first(allocator), second(allocator);
    if (call("->nss", &number, &first, &second) != LuaAPI::kOk) throw std::runtime_error(failure);
    if (number.kind() != LuaAPI::Variant::kNumber) throw std::runtime_error("type mismatch");
    fill(number, first.AsString(), second.AsString());
    return ZAQ_OK;
  }, reset);
}

}  // namespace

uint32_t GetDmarcAuthResult(ZAQSessionImpl* handle, zaq_engine::DmarcResult& out) {
  return CallNumberAndTexts(
      handle, "EngineInterface::GetDmarcAuthResult", "GetDmarcAuthResult",
      "GetDmarcAuthResults returned error status",
      [&out](const LuaAPI::Variant& number, const EngineString& policy, const EngineString& text) {
        out.result = FromTable(number, kDmarcResults);
        out.policy = policy == "reject" ? 1 : policy == "quarantine" ? 2 : 0;
        Assign(out.text, text);
      },
      [&out] {
        out.result = 0;
        out.policy = 0;
        out.text.clear();
      });
}

uint32_t GetSpfAuthResult(ZAQSessionImpl* handle, zaq_engine::SpfResult& out) {
  return CallNumberAndTexts(
      handle, "EngineInterface::GetSpfAuthResult", "GetSpfAuthResult",
      "GetSpfAuthResult returned error status",
      [&out](const LuaAPI::Variant& number, const EngineString& first, const EngineString& second) {
        out.result = FromTable(number, kSpfResults);
        Assign(out.first, first);
        Assign(out.second, second);
      },
      [&out] {
        out.result = 0;
        out.first.clear();
        out.second.clear();
      });
}

uint32_t GetDkimAuthResults(ZAQSessionImpl* handle, zaq_engine::DkimResultList& out) {
  static const char kName[] = "EngineInterface::GetDkimAuthResults";
  const ZAQAllocator* allocator = nullptr;
  uint32_t code = 0;
  lua_State* L = RuleState(handle, kName, &allocator, &code);
  if (L == nullptr) return code;
  out.clear();
  return Guarded(kName, [&]() -> uint32_t {
    LuaAPI::LuaFunction call(L, "next_dkim_info", allocator,
                             "next_dkim_info = GetDkimAuthResults()\n", "next_dkim_info = nil\n");
    while (out.size() < kMaxDkimResults) {
      LuaAPI::Variant number(allocator), text(allocator);
      if (int err = call("->ns", &number, &text); err != LuaAPI::kOk) {
        const char* message = LuaAPI::ErrText(err);
        throw std::runtime_error(message != nullptr ? message : "Unknown error occured");
      }
      if (number.kind() != LuaAPI::Variant::kNumber || text.kind() != LuaAPI::Variant::kString) {
        return ZAQ_OK;
      }
      const EngineString value = text.AsString();
      zaq_engine::DkimResult& record = out.emplace_back();
      record.result = DkimResultOf(number);
      record.text = obx::types::string_t(value.data(), value.size(), out.get_allocator());
    }
    ZAQLogWarning(u"%hs: more than %u results, the rest is left out", kName,
                  static_cast<uint32_t>(kMaxDkimResults));
    return ZAQ_OK;
  }, [&out] { out.clear(); });
}

uint32_t GetParsedDomains(ZAQSessionImpl* handle, zaq_engine::ParsedDomainList& out) {
  if (handle == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr || engine_session->Get()->lua == nullptr) {
    return ZAQ_ERROR_ENGINE_INIT;
  }
  engine_session->Get()->lua->GetDomainListForSGet(out);
  return ZAQ_OK;
}

uint32_t GetLuaStatisticsInfo(ZAQSessionImpl* handle, obx::types::string_t& out) {
  if (handle == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  EngineSession* engine_session = EngineSessionOf(handle);
  if (engine_session == nullptr) return ZAQ_ERROR_ENGINE_INIT;
  const ZAQMsgCheckContext* context = engine_session->Get()->context;
  if (context == nullptr) throw std::runtime_error("NULL check_context pointer in Session obj");
  out.assign(context->document_statistics() != nullptr ? context->document_statistics() : "");
  return ZAQ_OK;
}

}  // namespace engine
