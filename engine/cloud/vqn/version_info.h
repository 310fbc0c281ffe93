// The engine version record with build number, as it travels in configuration lists and is
// stored beside a rule database.
#pragma once

#include <cstdint>
#include <tuple>

#include "engine/cloud/vqn/record.h"

namespace vqn {

class VersionInfoWithBuild : public Record<VersionInfoWithBuild> {
 public:
  explicit VersionInfoWithBuild(const ZAQAllocator* allocator = nullptr) { (void)allocator; }
  VersionInfoWithBuild(uint32_t major, uint32_t minor, uint32_t cr_fix, uint32_t build)
      : VersionMajor(major), VersionMinor(minor), VersionCrFix(cr_fix), VersionBuild(build) {}

  const char* GetTypeName() const override { return "VersionInfoWithBuild"; }

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("VersionMajor", self.VersionMajor),
                           MakeField("VersionMinor", self.VersionMinor),
                           MakeField("VersionCrFix", self.VersionCrFix),
                           MakeField("VersionBuild", self.VersionBuild));
  }

  bool operator==(const VersionInfoWithBuild& other) const {
    return VersionMajor == other.VersionMajor && VersionMinor == other.VersionMinor &&
           VersionCrFix == other.VersionCrFix && VersionBuild == other.VersionBuild;
  }

  uint32_t VersionMajor = 0;
  uint32_t VersionMinor = 0;
  uint32_t VersionCrFix = 0;
  uint32_t VersionBuild = 0;
};

}  // namespace vqn
