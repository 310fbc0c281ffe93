// The section ids of a rule database, shared by its reader and its writers.
#pragma once

#include <cstdint>

namespace database {

// Section ids of a rule database.
constexpr uint32_t kLuaChunkIndexSectionId = 0x15E0000;
constexpr uint32_t kFirstLuaChunkSectionId = 0x15E0010;
constexpr uint32_t kLastLuaChunkSectionId = 0x15EFFFF;
constexpr uint32_t kCloudServiceConfigSectionId = 0x5F0001;
constexpr uint32_t kCloudBaseStampSectionId = 0x5F0000;
constexpr uint32_t kRulesChunkSectionId = 0x800000;
constexpr uint32_t kWhiteReputationSectionId = 0x900000;
constexpr uint32_t kBlackReputationSectionId = 0x900001;
constexpr uint32_t kInfoTextSectionId = 0x400040;
constexpr uint32_t kCompileTimeSectionId = 0x400042;
constexpr uint32_t kDnsblTableSectionId = 0x15C0004;
constexpr uint32_t kRuleDatabaseProjectId = 2;

}  // namespace database
