// The time limit of one rule run, kept in every message check context. It reads the monotonic
// clock; the Lua side installs the hook that raises "timeout" on a rule state.
#pragma once

#include <cstdint>

struct lua_State;

class CheckTimeout {
 public:
  // Microseconds of a monotonic clock; false (with an error number) when it cannot be read.
  using ClockFunction = bool (*)(void* context, int64_t* now_us, int32_t* error);
  // Raises a Lua error with message on state; it does not return when it raises.
  using RaiseFunction = void (*)(lua_State* state, const char* message);

  CheckTimeout();
  // A clock of its own (tests); null means the monotonic clock.
  CheckTimeout(ClockFunction clock, void* clock_context);

  // Starts a run with a limit in milliseconds (0: none); a limit of 0 does not read the clock.
  void Arm(uint32_t limit_ms, lua_State* state);
  // The rule run is over: no state to interrupt.
  void Disarm() { m_lua_state = nullptr; }

  // Once expired it stays so until the next Arm, whatever the clock does.
  bool IsExpired();
  // With a rule state and an expired limit, raises "timeout" through the raise hook.
  void RaiseIfExpired();

  void set_raise_function(RaiseFunction raise) { m_raise = raise; }
  uint32_t limit_ms() const { return m_limit_ms; }
  lua_State* lua_state() const { return m_lua_state; }

 private:
  uint32_t m_limit_ms = 0;
  int64_t m_start_us = 0;
  bool m_expired = false;
  bool m_started = false;
  lua_State* m_lua_state = nullptr;
  ClockFunction m_clock;
  void* m_clock_context;
  RaiseFunction m_raise = nullptr;
};
