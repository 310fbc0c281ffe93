// The engine version records of the configuration lists; the one with build number is also
// stored beside a rule database.
#pragma once

#include <cstdint>
#include <tuple>

#include "engine/cloud/vqn/record.h"

namespace vqn {

// The engine version without build number, as older configuration lists carry it.
class VersionInfo : public Record<VersionInfo> {
 public:
  // The fields are plain integers, so the allocator is accepted only to let this type be
  // constructed like the other atoms, and it is ignored.
  explicit VersionInfo(const ZAQAllocator* allocator = nullptr) { (void)allocator; }
  VersionInfo(uint32_t major, uint32_t minor, uint32_t cr_fix)
      : VersionMajor(major), VersionMinor(minor), VersionCrFix(cr_fix) {}

  const char* GetTypeName() const override { return "VersionInfo"; }

  // Works for const and non-const objects alike, as Self is deduced. The base learns of the fields
  // here, so a new field has to be added to this list as well as to the comparison below.
  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("VersionMajor", self.VersionMajor),
                           MakeField("VersionMinor", self.VersionMinor),
                           MakeField("VersionCrFix", self.VersionCrFix));
  }

  bool operator==(const VersionInfo& other) const {
    return VersionMajor == other.VersionMajor && VersionMinor == other.VersionMinor &&
           VersionCrFix == other.VersionCrFix;
  }

  uint32_t VersionMajor = 0;
  uint32_t VersionMinor = 0;
  uint32_t VersionCrFix = 0;
};

// Stands beside VersionInfo and does not derive from it, so the two do not compare or convert. A
// change to the shared fields has to be made in both.
class VersionInfoWithBuild : public Record<VersionInfoWithBuild> {
 public:
  explicit VersionInfoWithBuild(const ZAQAllocator* allocator = nullptr) { (void)allocator; }
  VersionInfoWithBuild(uint32_t major, uint32_t minor, uint32_t cr_fix, uint32_t build)
      : VersionMajor(major), VersionMinor(minor), VersionCrFix(cr_fix), VersionBuild(build) {}

  const char* GetTypeName() const override { return "VersionInfoWithBuild"; }

  // The JSON rendering shows the fields under these names and in this order, so version 1, 2, 3, 4
  // begins with "VersionMajor":1 and ends with "VersionBuild":4.
  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("VersionMajor", self.VersionMajor),
                           MakeField("VersionMinor", self.VersionMinor),
                           MakeField("VersionCrFix", self.VersionCrFix),
                           MakeField("VersionBuild", self.VersionBuild));
  }

  // Versions that differ only in the build number are unequal.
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
