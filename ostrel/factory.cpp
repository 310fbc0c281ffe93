#include "ostrel/factory.h"

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "ostrel/compiler/ostrel_compiler.h"
#include "ostrel/data_manager.h"
#include "ostrel/heartbeat.h"
#include "ostrel/transport/transport_impl.h"

namespace ostrel {

void IOstrelFactory::OstrelStopModules(ModuleBlock& block) {
  if (block.data_manager != nullptr) {
    IRunnable* provider = nullptr;
    if (block.data_manager->GetCommandProcessor(&provider) != 0 || provider == nullptr ||
        provider->Stop() != 0) {
      ZAQLogError(u"OstrelStopModules: stopping provider failed");
    } else {
      provider->Join();
    }
  }
  auto stop = [](auto* module, const char16_t* message) {
    if (module == nullptr) return;
    IRunnable* runnable = nullptr;
    if (module->GetRunnable(&runnable) != 0 || runnable == nullptr) {
      ZAQLogError(message);
      return;
    }
    if (runnable->Stop() != 0) ZAQLogError(message);
    runnable->Join();
  };
  stop(block.compiler, u"OstrelStopModules: stopping compiler failed");
  stop(block.transport, u"OstrelStopModules: stopping transport failed");
  DestroyTransport(block.transport);
  DestroyCompiler(block.compiler);
  DestroyDataManager(block.data_manager);
  DestroyHeartBeat(block.heartbeat);
  block.transport = nullptr;
  block.compiler = nullptr;
  block.data_manager = nullptr;
  block.heartbeat = nullptr;
}

DefaultFactory::DefaultFactory(const ZAQAllocator* allocator, const char* folder,
                               TimeOfDay clock)
    : m_allocator(ZAQResolveAllocator(allocator)), m_folder(folder), m_clock(clock) {}

DefaultFactory::~DefaultFactory() = default;

IVerifier* DefaultFactory::CreateVerifier(IVerifier** out) {
  try {
    *out = new (m_allocator) MicroUpdateVerificator(m_allocator);
  } catch (const ZAQErrorException&) {
    *out = nullptr;
  }
  return *out;
}
IChannel* DefaultFactory::CreateTransport(IChannel** out) {
  try {
    *out = new (m_allocator) TransportImpl(m_allocator, m_clock);
  } catch (const ZAQErrorException&) {
    *out = nullptr;
  }
  return *out;
}
IServerBasesHandler* DefaultFactory::CreateCompiler(IServerBasesHandler** out) {
  try {
    *out = new (m_allocator) OstrelCompiler(m_allocator, m_folder);
  } catch (const ZAQErrorException&) {
    *out = nullptr;
  }
  return *out;
}

IDbHandler* DefaultFactory::CreateDataManager(IDbHandler** out) {
  try {
    *out = new (m_allocator) OstrelDataManager(m_allocator, m_folder, m_clock);
  } catch (const ZAQErrorException&) {
    *out = nullptr;
  }
  return *out;
}

IHeartBeat* DefaultFactory::CreateHeartBeat(IHeartBeat** out) {
  try {
    *out = new (m_allocator) HeartBeat(m_allocator, m_folder, m_clock);
  } catch (const ZAQErrorException&) {
    *out = nullptr;
  }
  return *out;
}

void DefaultFactory::DestroyVerifier(IVerifier* object) { ZAQDelete(m_allocator, object); }
void DefaultFactory::DestroyTransport(IChannel* object) { ZAQDelete(m_allocator, object); }
void DefaultFactory::DestroyCompiler(IServerBasesHandler* object) {
  ZAQDelete(m_allocator, object);
}
void DefaultFactory::DestroyDataManager(IDbHandler* object) { ZAQDelete(m_allocator, object); }
void DefaultFactory::DestroyHeartBeat(IHeartBeat* object) { ZAQDelete(m_allocator, object); }

}  // namespace ostrel
