// The service's modules as the start, the stop and each other see them: the transport, the
// compiler, the data manager and the heartbeat, and the runnable part of the three threads.
// Every operation answers 0 for success.
#pragma once

#include <cstdint>

#include "engine/cloud/vqn/version_info.h"
#include "zaq/obx/interfaces.h"
#include "zaq/ostrel.h"

struct LoaderContext;

namespace vqn {
class ServerBasesOperation;
}

namespace ostrel {

namespace sys_api {
class ISysFactory;
}

// A configuration blob: the encoding of a Config command or of a ClientConfig base item.
using ConfigBlob = OstrelConfigBlob;

// A new base of one colour from the compiler; length 0: none of this colour.
struct BaseDescriptor {
  const uint8_t* data;
  uint64_t length;
  uint64_t timestamp;
};

class IRunnable {
 public:
  virtual ~IRunnable() = default;
  virtual uint32_t Start() = 0;
  virtual uint32_t Stop() = 0;
  virtual void Join() = 0;
  virtual void Run() = 0;
};

class IHeartBeat;
class IServerBasesHandler;

class IChannel {
 public:
  virtual ~IChannel() = default;
  virtual uint32_t Init(const LoaderContext* context, sys_api::ISysFactory* factory,
                        IServerBasesHandler* compiler, IHeartBeat* heartbeat) = 0;
  virtual uint32_t SetConfig(const ConfigBlob& blob) = 0;
  virtual uint32_t SetConfigPath(const char16_t* path) = 0;
  virtual uint32_t Stop() = 0;
  virtual uint32_t RegisterOfflineDb(uint64_t timestamp) = 0;
  virtual uint32_t GetRunnable(IRunnable** out) = 0;
};

class IDbHandler;

// The host's service locator (AddRef first, Release second).
using IServiceLocator = obx::IServiceLocator;

class IServerBasesHandler {
 public:
  virtual ~IServerBasesHandler() = default;
  // Every operation the transport receives, in order.
  virtual uint32_t OnServerBasesOperation(const vqn::ServerBasesOperation& operation) = 0;
  virtual uint32_t SetConfig(const ConfigBlob& blob) = 0;
  virtual uint32_t RegisterOfflineDb(uint64_t timestamp) = 0;
  virtual uint32_t Init(IServiceLocator* locator, const LoaderContext* context,
                        IDbHandler* data_manager, IHeartBeat* heartbeat) = 0;
  virtual uint32_t GetRunnable(IRunnable** out) = 0;
};

class IDbHandler {
 public:
  virtual ~IDbHandler() = default;
  virtual uint32_t OnCompileComplete(const BaseDescriptor& white, const BaseDescriptor& black) = 0;
  virtual uint32_t SetConfig(const ConfigBlob& blob) = 0;
  virtual uint32_t Init(IServiceLocator* locator, const LoaderContext* context,
                        const char16_t* data_directory, IChannel* transport,
                        IServerBasesHandler* compiler, IHeartBeat* heartbeat) = 0;
  virtual uint32_t GetCommandProcessor(IRunnable** out) = 0;
  virtual vqn::VersionInfoWithBuild GetEngineVersion() = 0;
};

// The threads' beats: 1 transport, 2 compiler, 3 command listener.
enum : uint32_t { kTransportModule = 1, kCompilerModule = 2, kProviderModule = 3 };

class IHeartBeat {
 public:
  virtual ~IHeartBeat() = default;
  virtual uint32_t Init(const char16_t* data_directory) = 0;
  virtual uint32_t SetConfig(const ConfigBlob& blob) = 0;
  virtual uint32_t Beat(uint32_t module) = 0;
  virtual bool IsDead() = 0;
  virtual bool IsStopFlagSet() = 0;
};

}  // namespace ostrel
