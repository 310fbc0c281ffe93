// The factory of the service's modules and the stop of the modules in their fixed order.
#pragma once

#include <cstdint>

#include "ostrel/data_provider.h"
#include "ostrel/modules.h"
#include "zaq/ostrel.h"

namespace ostrel {

// The check of one downloaded operation without applying it (IServerBasesVerifier).
class IVerifier {
 public:
  virtual ~IVerifier() = default;
  // 0 when every item parses and compiles alone, else 1.
  virtual uint32_t Verify(LoaderContext* context, const vqn::ServerBasesOperation& operation) = 0;
};

// The modules of a running service; the allocator is set once all four are configured.
using ModuleBlock = OstrelModuleBlock;

class IOstrelFactory {
 public:
  virtual ~IOstrelFactory() = default;
  virtual IVerifier* CreateVerifier(IVerifier** out) = 0;
  virtual IChannel* CreateTransport(IChannel** out) = 0;
  virtual IServerBasesHandler* CreateCompiler(IServerBasesHandler** out) = 0;
  virtual IDbHandler* CreateDataManager(IDbHandler** out) = 0;
  virtual IHeartBeat* CreateHeartBeat(IHeartBeat** out) = 0;
  virtual void DestroyVerifier(IVerifier* object) = 0;
  virtual void DestroyTransport(IChannel* object) = 0;
  virtual void DestroyCompiler(IServerBasesHandler* object) = 0;
  virtual void DestroyDataManager(IDbHandler* object) = 0;
  virtual void DestroyHeartBeat(IHeartBeat* object) = 0;

  // Stops the command listener, the compiler and the transport, each joined before the
  // next, then destroys the four modules and clears the block.
  void OstrelStopModules(ModuleBlock& block);
};

class DefaultFactory : public IOstrelFactory {
 public:
  // folder: the per-user folder of the named objects; clock: of publications and beats.
  explicit DefaultFactory(const ZAQAllocator* allocator, const char* folder = nullptr,
                          TimeOfDay clock = nullptr);
  ~DefaultFactory() override;
  DefaultFactory(const DefaultFactory&) = delete;
  DefaultFactory& operator=(const DefaultFactory&) = delete;

  IVerifier* CreateVerifier(IVerifier** out) override;
  IChannel* CreateTransport(IChannel** out) override;
  IServerBasesHandler* CreateCompiler(IServerBasesHandler** out) override;
  IDbHandler* CreateDataManager(IDbHandler** out) override;
  IHeartBeat* CreateHeartBeat(IHeartBeat** out) override;
  void DestroyVerifier(IVerifier* object) override;
  void DestroyTransport(IChannel* object) override;
  void DestroyCompiler(IServerBasesHandler* object) override;
  void DestroyDataManager(IDbHandler* object) override;
  void DestroyHeartBeat(IHeartBeat* object) override;

 private:
  const ZAQAllocator* m_allocator;
  const char* m_folder;
  TimeOfDay m_clock;
};

}  // namespace ostrel
