// The check time limit over the monotonic clock.
#include "zaq/check_timeout.h"

#include "foundation/core/log.h"
#include "foundation/platform/clock.h"

namespace {

bool MonotonicClock(void*, int64_t* now_us, int32_t*) {
  *now_us = static_cast<int64_t>(ZAQGetTickCount64()) * 1000;
  return true;
}

}  // namespace

CheckTimeout::CheckTimeout() : CheckTimeout(nullptr, nullptr) {}

CheckTimeout::CheckTimeout(ClockFunction clock, void* clock_context)
    : m_clock(clock != nullptr ? clock : &MonotonicClock), m_clock_context(clock_context) {}

void CheckTimeout::Arm(uint32_t limit_ms, lua_State* state) {
  m_limit_ms = limit_ms;
  m_expired = false;
  m_lua_state = state;
  m_start_us = 0;
  m_started = false;
  if (limit_ms == 0) return;
  int32_t error = 0;
  if (m_clock(m_clock_context, &m_start_us, &error)) {
    m_started = true;
  } else {
    ZAQLogError(u"CFLibCheckContext: gettimeofday error (%d)", error);
  }
}

bool CheckTimeout::IsExpired() {
  if (m_limit_ms == 0) return false;
  if (m_expired) return true;
  int64_t now = 0;
  int32_t error = 0;
  if (!m_clock(m_clock_context, &now, &error)) {
    ZAQLogError(u"CFLibCheckContext: gettimeofday error (%d)", error);
    return true;
  }
  // A start that could not be read is taken at the first good reading.
  if (!m_started) {
    m_start_us = now;
    m_started = true;
    return false;
  }
  if (now - m_start_us > static_cast<int64_t>(m_limit_ms) * 1000) m_expired = true;
  return m_expired;
}

void CheckTimeout::RaiseIfExpired() {
  if (m_lua_state == nullptr || !IsExpired()) return;
  if (m_raise != nullptr) m_raise(m_lua_state, "timeout");
}
