// The configuration of the cloud update service and the commands the engine sends it: update
// server addresses, the keyed configuration entries and the command item itself.
#pragma once

#include <cstdint>
#include <tuple>

#include "engine/cloud/vqn/choice.h"
#include "engine/cloud/vqn/record.h"
#include "engine/cloud/vqn/sequence.h"
#include "engine/cloud/vqn/string_atom.h"
#include "engine/cloud/vqn/version_info.h"

namespace vqn {

class NetworkAddress : public Record<NetworkAddress> {
 public:
  explicit NetworkAddress(const ZAQAllocator* allocator = nullptr) : Address(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("Address", self.Address), MakeField("Port", self.Port));
  }

  String Address;
  uint32_t Port = 0;
};

extern template class SequenceOF<NetworkAddress>;

// One configuration entry; the alternative index is the key number on the wire.
class ClientConfigItem
    : public ChoiceOf<ClientConfigItem, PayloadCheck::kRejectOverrun, uint32_t, uint32_t,
                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                      SequenceOF<NetworkAddress>, uint32_t, String, uint32_t, uint32_t,
                      uint32_t, uint32_t, VersionInfo, VersionInfoWithBuild, uint32_t> {
 public:
  // Numbered as the service knows them, not grouped by prefix.
  enum : int32_t {
    kCompiler_CompileMinInterval = 1,
    kCompiler_MaxTermsCount = 2,
    kCompiler_MaxIMQ1SigsCount = 3,
    kCompiler_MaxIMQ10SigsCount = 4,
    kCompiler_MaxIMQ12SigsCount = 5,
    kCompiler_MaxIMQ13SigsCount = 6,
    kProvider_OldestBigUpdate = 7,
    kProvider_StatPostInterval = 8,
    kTransport_Servers = 9,
    kTransport_ElectionInterval = 10,
    kTransport_CACert = 11,
    kCommon_AliveUpdateInterval = 12,
    kCompiler_MaxIMQ11SigsCount = 13,
    kHeartBeat_Timeout = 14,
    kTransport_Timeout = 15,
    kEngineVersion = 16,
    kEngineVersionWithBuild = 17,
    kCompiler_MaxAutoXSigsCount = 18,
  };
  static constexpr Alternative kAlternatives[] = {
      {kCompiler_CompileMinInterval, "Compiler_CompileMinInterval"},
      {kCompiler_MaxTermsCount, "Compiler_MaxTermsCount"},
      {kCompiler_MaxIMQ1SigsCount, "Compiler_MaxIMQ1SigsCount"},
      {kCompiler_MaxIMQ10SigsCount, "Compiler_MaxIMQ10SigsCount"},
      {kCompiler_MaxIMQ12SigsCount, "Compiler_MaxIMQ12SigsCount"},
      {kCompiler_MaxIMQ13SigsCount, "Compiler_MaxIMQ13SigsCount"},
      {kProvider_OldestBigUpdate, "Provider_OldestBigUpdate"},
      {kProvider_StatPostInterval, "Provider_StatPostInterval"},
      {kTransport_Servers, "Transport_Servers"},
      {kTransport_ElectionInterval, "Transport_ElectionInterval"},
      {kTransport_CACert, "Transport_CACert"},
      {kCommon_AliveUpdateInterval, "Common_AliveUpdateInterval"},
      {kCompiler_MaxIMQ11SigsCount, "Compiler_MaxIMQ11SigsCount"},
      {kHeartBeat_Timeout, "HeartBeat_Timeout"},
      {kTransport_Timeout, "Transport_Timeout"},
      {kEngineVersion, "EngineVersion"},
      {kEngineVersionWithBuild, "EngineVersionWithBuild"},
      {kCompiler_MaxAutoXSigsCount, "Compiler_MaxAutoXSigsCount"},
  };
  // Keys are unsigned 32-bit numbers on the wire.
  static constexpr bool kUInt32Keys = true;

  explicit ClientConfigItem(const ZAQAllocator* allocator = nullptr) : ChoiceOf(allocator) {}

  const char* GetTypeName() const override;
};

extern template class SequenceOF<ClientConfigItem>;

// The command datagram to the cloud update service. Index 2 is not used.
class ClientInternalItem
    : public ChoiceOf<ClientInternalItem, PayloadCheck::kRejectOverrun,
                      SequenceOF<ClientConfigItem>, uint64_t> {
 public:
  enum : int32_t {
    kConfig = 1,
    kOfflineBasesTimestamp = 3,
  };
  static constexpr Alternative kAlternatives[] = {
      {kConfig, "Config"},
      {kOfflineBasesTimestamp, "OfflineBasesTimestamp"},
  };

  explicit ClientInternalItem(const ZAQAllocator* allocator = nullptr) : ChoiceOf(allocator) {}

  const char* GetTypeName() const override;
};

}  // namespace vqn
