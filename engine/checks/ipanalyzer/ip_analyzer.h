// How often each IPv4 address has been seen by the rules, and whether an address is rare
// ("external") compared with the addresses seen often, such as the site's own relays. Each
// session has one; the database merges the sessions' counts into its store.
#pragma once

#include <cstdint>

#include "foundation/containers/map.h"
#include "zaq/envelope.h"
#include "zaq/interface.h"
#include "zaq/serialize.h"

struct lua_State;

namespace IpAnalyzer {

// a.b.c.d as a·2^24 + b·2^16 + c·2^8 + d.
inline uint32_t AddressKey(const ZAQIPAddress& a) {
  return (uint32_t{a.p1} << 24) | (uint32_t{a.p2} << 16) | (uint32_t{a.p3} << 8) | a.p4;
}

class IIpAnalyzer : public zaq_engine::ISerialize {
 public:
  ~IIpAnalyzer() override = default;
  virtual void SetStatThreshold(uint32_t percent) = 0;
  virtual bool IsExternal(const ZAQIPAddress& address) = 0;
  virtual uint32_t AddNewIp(const ZAQIPAddress& address) = 0;
  virtual void SetMaxCountThreshold(uint32_t count) = 0;
  virtual void SetMinCountThreshold(uint32_t count) = 0;
  // Merges stored counts, keeping the larger count per address; data that are not exactly
  // 4 + 8n bytes throw ZAQErrorException 2 and change nothing.
  virtual void Update(const void* data, uint64_t length) = 0;
  virtual void CheckLimits() = 0;
};

class IpAnalyzer final : public IIpAnalyzer, public INonCopyable, public AllocatorHolder {
 public:
  static constexpr uint32_t kMapSizeLimit = 10000;

  explicit IpAnalyzer(const ZAQAllocator* allocator);
  ~IpAnalyzer() override;

  int64_t Serialize(void* buffer) override;
  int64_t Deserialize(const void* buffer, uint64_t length) override;
  int64_t SerializedSize() override;
  bool IsValid() override;
  void SetStatThreshold(uint32_t percent) override { stat_threshold_ = percent; }
  bool IsExternal(const ZAQIPAddress& address) override;
  uint32_t AddNewIp(const ZAQIPAddress& address) override;
  void SetMaxCountThreshold(uint32_t count) override { max_count_threshold_ = count; }
  void SetMinCountThreshold(uint32_t count) override { min_count_threshold_ = count; }
  void Update(const void* data, uint64_t length) override;
  void CheckLimits() override;

  // The threshold IsExternal compares with: 0 means nothing is external.
  uint32_t Threshold() const;
  size_t size() const { return addresses_.size(); }
  const uint32_t* CountOf(uint32_t key) const { return addresses_.find(key); }

 private:
  using CountMap = jusk::map<uint32_t, uint32_t>;
  // Throws ZAQErrorException 3.
  void AddCountValue(uint32_t count);

  CountMap addresses_;
  uint32_t map_size_limit_ = kMapSizeLimit;
  uint32_t stat_threshold_ = 100;
  uint32_t max_count_threshold_ = 1000;  // kept for the rules; no computation reads it
  uint32_t min_count_threshold_ = 10;
  // Count value -> how often it was reached; only the keys are read.
  CountMap count_values_;
};

// Every operation does nothing: what a session gets when the rules switch the analyzer off.
class DisabledIpAnalyzer final : public IIpAnalyzer, public INonCopyable {
 public:
  int64_t Serialize(void*) override { return 0; }
  int64_t Deserialize(const void*, uint64_t) override { return 0; }
  int64_t SerializedSize() override { return 0; }
  bool IsValid() override { return false; }
  void SetStatThreshold(uint32_t) override {}
  bool IsExternal(const ZAQIPAddress&) override { return false; }
  uint32_t AddNewIp(const ZAQIPAddress&) override { return 0; }
  void SetMaxCountThreshold(uint32_t) override {}
  void SetMinCountThreshold(uint32_t) override {}
  void Update(const void*, uint64_t) override {}
  void CheckLimits() override {}
};

// The rule program's global function IsIpAnalyzerEnabled; false (logged) when it fails.
bool IsIpAnalyzerEnabled(lua_State* state);

// Makes the session's analyzer (the real one when the rules enable it, else the inert one)
// through the allocator, registers the Lua module "IpAnalyzer" and sets the global
// IpAnalyzer to it: 0, 3 on no memory, 16 on any other failure (nothing stored then).
uint32_t CreateIpAnalyzer(IIpAnalyzer** out, lua_State* state, const ZAQAllocator* allocator);

// Destroys what CreateIpAnalyzer made with the same allocator.
void DestroyIpAnalyzer(IIpAnalyzer* analyzer, const ZAQAllocator* allocator);

}  // namespace IpAnalyzer
