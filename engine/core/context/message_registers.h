// The 1025 registers of one message; register 1024 is the rate.
#pragma once

#include <cstdint>

#include "zaq/interpreter_api.h"

class MessageRegisters {
 public:
  static constexpr uint32_t kCount = InterpreterAPI::kRegisterCount;
  static constexpr uint32_t kRate = InterpreterAPI::kRateRegister;
  static constexpr int32_t kRateMin = InterpreterAPI::kRateMin;
  static constexpr int32_t kRateMax = InterpreterAPI::kRateMax;

  // 0 beyond register 1024.
  int32_t GetRegister(uint32_t index) const { return index < kCount ? m_registers[index] : 0; }
  bool SetRegister(uint32_t index, int32_t value) {
    if (index >= kCount) return false;
    m_registers[index] = value;
    return true;
  }
  // Wraps around at 32 bits; register 1024 is not clamped here.
  bool AddRegister(uint32_t index, int32_t delta) {
    if (index >= kCount) return false;
    m_registers[index] = static_cast<int32_t>(static_cast<uint32_t>(m_registers[index]) +
                                              static_cast<uint32_t>(delta));
    return true;
  }

  int32_t GetRate() const { return m_registers[kRate]; }
  bool SetRate(int32_t rate) {
    if (rate < kRateMin || rate > kRateMax) return false;
    m_registers[kRate] = rate;
    return true;
  }
  // Clamped to -1000..1000; the sum is taken in 64 bits so a register set beyond int32 by
  // SetRegister cannot overflow.
  bool AddRate(int32_t delta) {
    int64_t sum = static_cast<int64_t>(m_registers[kRate]) + delta;
    if (sum < kRateMin) sum = kRateMin;
    if (sum > kRateMax) sum = kRateMax;
    m_registers[kRate] = static_cast<int32_t>(sum);
    return true;
  }

 private:
  int32_t m_registers[kCount] = {};
};
