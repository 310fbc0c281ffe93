#include "ostrel/library/ostrel_interface.h"

#include <cstring>
#include <string>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "ostrel/atoms/ostrel_packet.h"
#include "ostrel/factory.h"
#include "ostrel/platform/zaq_sys_factory.h"
#include "ostrel/restart_rule.h"
#include "ostrel/transport/exceptions.h"
#include "zaq/named_objects.h"
#include "zaq/settings.h"

namespace ostrel {

namespace {

std::string g_folder;

template <typename Body>
uint32_t Guarded(const char* where, Body&& body) {
  try {
    return body();
  } catch (const OstrelException& e) {
    ZAQLogError(u"%hs: OstrelException: %hs", where, e.what());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs. Std exception %hs", where, e.what());
  } catch (...) {
    ZAQLogError(u"%hs. unknown exception", where);
  }
  return 31;
}

}  // namespace

void SetLibraryFolder(const char* folder) { g_folder = folder != nullptr ? folder : ""; }
const char* LibraryFolder() { return g_folder.empty() ? nullptr : g_folder.c_str(); }

void OstrelInterfaceImpl::Release(OstrelContext* c) {
  ModuleBlock& m = c->modules;
  if (c->factory != nullptr &&
      (m.transport != nullptr || m.compiler != nullptr || m.data_manager != nullptr ||
       m.heartbeat != nullptr)) {
    c->factory->OstrelStopModules(m);
  }
  if (c->factory != nullptr && c->factory_given == 0) ZAQDelete(allocator_, c->factory);
  c->factory = nullptr;
  if (c->platform != nullptr) ZAQDelete(allocator_, c->platform);
  c->platform = nullptr;
  if (c->config != nullptr) ZAQFree(allocator_, const_cast<uint8_t*>(c->config));
  c->config = nullptr;
  c->config_size = 0;
}

uint32_t OstrelInterfaceImpl::OstrelStart(obx::IServiceLocator* locator, IOstrelFactory* factory,
                                          OstrelContext** out,
                                          const OstrelHostCallbacks* callbacks,
                                          const char16_t* data_directory,
                                          const OstrelConfigBlob* configuration,
                                          const uint64_t* offline_timestamp) {
  if (out == nullptr) return 1;
  *out = nullptr;
  auto* c = static_cast<OstrelContext*>(ZAQCalloc(allocator_, sizeof(OstrelContext)));
  if (c == nullptr) return 3;
  *out = c;
  c->context = context_;
  c->allocator = allocator_;
  uint32_t r = Guarded("OstrelInterface::OstrelStart", [&] {
    return Start(locator, factory, c, callbacks, data_directory, configuration,
                 offline_timestamp);
  });
  if (r != 0) {
    Guarded("OstrelInterface::OstrelStart", [&] {
      Release(c);
      return 0u;
    });
  }
  return r;
}

uint32_t OstrelInterfaceImpl::Start(obx::IServiceLocator* locator, IOstrelFactory* factory,
                                    OstrelContext* c, const OstrelHostCallbacks* callbacks,
                                    const char16_t* data_directory,
                                    const OstrelConfigBlob* configuration,
                                    const uint64_t* offline_timestamp) {
  if (configuration != nullptr && configuration->size != 0 && configuration->data != nullptr) {
    auto* copy = static_cast<uint8_t*>(ZAQMalloc(allocator_, configuration->size));
    if (copy == nullptr) return 3;
    std::memcpy(copy, configuration->data, configuration->size);
    c->config = copy;
    c->config_size = configuration->size;
  }
  c->callbacks = {};
  if (callbacks != nullptr) c->callbacks = *callbacks;
  if (factory != nullptr) {
    c->factory = factory;
    c->factory_given = 1;
  } else {
    try {
      c->factory = new (allocator_) DefaultFactory(allocator_, LibraryFolder());
    } catch (const ZAQErrorException&) {
      return 3;
    }
    c->factory_given = 0;
  }
  ModuleBlock& m = c->modules;
  c->factory->CreateTransport(&m.transport);
  c->factory->CreateCompiler(&m.compiler);
  c->factory->CreateDataManager(&m.data_manager);
  c->factory->CreateHeartBeat(&m.heartbeat);
  if (m.transport == nullptr || m.compiler == nullptr || m.data_manager == nullptr ||
      m.heartbeat == nullptr) {
    return 3;
  }
  const bool with_config = c->config != nullptr;
  const ConfigBlob config{c->config, c->config_size};
  auto failed = [](const char16_t* line) {
    ZAQLogError(u"%s", line);
    return 32u;
  };
  if (m.heartbeat->Init(data_directory) != 0) return failed(u"OstrelStart: initing heartbeat failed");
  if (with_config && m.heartbeat->SetConfig(config) != 0) {
    return failed(u"OstrelStart: setting config to heartbeat failed");
  }
  try {
    c->platform = new (allocator_)
        ZaqSysFactoryImpl(allocator_, context_, callbacks != nullptr ? &c->callbacks : nullptr,
                          LibraryFolder());
  } catch (const ZAQErrorException&) {
    return 3;
  }
  if (m.transport->Init(context_, c->platform, m.compiler, m.heartbeat) != 0) {
    return failed(u"OstrelStart: initing transport failed");
  }
  if (with_config && m.transport->SetConfig(config) != 0) {
    return failed(u"OstrelStart: setting config to transport failed");
  }
  if (offline_timestamp != nullptr && m.transport->RegisterOfflineDb(*offline_timestamp) != 0) {
    return failed(u"OstrelStart: setting timestamp to transport failed");
  }
  std::u16string path = data_directory != nullptr ? data_directory : u"";
  path += u"/ostrel_config.xml";
  if (m.transport->SetConfigPath(path.c_str()) != 0) {
    ZAQLogDebug(u"OstrelStart: setting xml config to transport failed");
  }
  if (m.compiler->Init(locator, context_, m.data_manager, m.heartbeat) != 0) {
    return failed(u"OstrelStart: initing compiler failed");
  }
  if (with_config && m.compiler->SetConfig(config) != 0) {
    return failed(u"OstrelStart: setting config to compiler failed");
  }
  if (m.data_manager->Init(locator, context_, data_directory, m.transport, m.compiler,
                           m.heartbeat) != 0) {
    return failed(u"OstrelStart: initing provider failed");
  }
  if (with_config && m.data_manager->SetConfig(config) != 0) {
    return failed(u"OstrelStart: setting config to provider failed");
  }
  m.allocator = allocator_;
  IRunnable* runnable = nullptr;
  if (m.transport->GetRunnable(&runnable) != 0 || runnable == nullptr || runnable->Start() != 0) {
    return failed(u"OstrelStart: starting transport failed");
  }
  runnable = nullptr;
  if (m.compiler->GetRunnable(&runnable) != 0 || runnable == nullptr || runnable->Start() != 0) {
    return failed(u"OstrelStart: starting compiler failed");
  }
  runnable = nullptr;
  if (m.data_manager->GetCommandProcessor(&runnable) != 0 || runnable == nullptr ||
      runnable->Start() != 0) {
    return failed(u"OstrelStart: starting provider failed");
  }
  return 0;
}

uint32_t OstrelInterfaceImpl::OstrelStop(OstrelContext* c) {
  return Guarded("OstrelInterface::OstrelStop", [&]() -> uint32_t {
    if (c == nullptr || c->factory == nullptr) {
      ZAQLogError(u"OstrelStop: no context or no factory, internal error");
      // The handle of a failed start holds nothing else.
      if (c != nullptr) ZAQFree(allocator_, c);
      return 31;
    }
    const ModuleBlock& m = c->modules;
    if (m.transport == nullptr || m.compiler == nullptr || m.data_manager == nullptr ||
        m.heartbeat == nullptr) {
      ZAQLogError(u"OstrelStop: no modules, internal error");
      return 31;
    }
    Release(c);
    ZAQFree(allocator_, c);
    return 0;
  });
}

uint32_t OstrelInterfaceImpl::OstrelNeedRestart(OstrelContext* c, const char16_t* database_path,
                                                bool* need) {
  return Guarded("OstrelInterface::OstrelNeedRestart", [&]() -> uint32_t {
    if (need != nullptr) *need = false;
    if (c == nullptr || c->factory == nullptr || c->modules.heartbeat == nullptr) return 31;
    return NeedRestart(c->modules.heartbeat, c->modules.data_manager, context_, allocator_,
                       database_path, need);
  });
}

uint32_t OstrelInterfaceImpl::OstrelIsStarted(const void*, bool* started) {
  try {
    if (started == nullptr) return 1;
    *started = false;
    ZaqSysFactoryImpl factory(allocator_, context_, nullptr, LibraryFolder());
    sys_api::IInterprocessLock* lock = nullptr;
    factory.CreateInterprocessLock(zaq::named::kTimestampsLockName, &lock);
    if (lock == nullptr) return 3;
    *started = lock->Open() == 0;
    factory.DestroyInterprocessLock(lock);
    return 0;
  } catch (const OstrelException& e) {
    ZAQLogError(u"%hs: OstrelException: %hs. Code: %d", "OstrelInterface::OstrelIsStarted",
                e.what(), e.code());
    return static_cast<uint32_t>(e.code());
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: OstrelException: %hs. Code: %d", "OstrelInterface::OstrelIsStarted",
                e.name(), e.code());
    return static_cast<uint32_t>(e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs. Std exception %hs", "OstrelInterface::OstrelIsStarted", e.what());
  } catch (...) {
    ZAQLogError(u"%hs. unknown exception", "OstrelInterface::OstrelIsStarted");
  }
  return 31;
}

uint32_t OstrelInterfaceImpl::OstrelVerifyData(const uint8_t* data, uint64_t size, bool* valid) {
  static const char kWhere[] = "OstrelInterface::OstrelVerifyData";
  if (data == nullptr || size == 0 || valid == nullptr) return 1;
  DefaultFactory* factory = nullptr;
  IVerifier* verifier = nullptr;
  uint32_t result = 0;
  try {
    factory = new (allocator_) DefaultFactory(allocator_, LibraryFolder());
    factory->CreateVerifier(&verifier);
    if (verifier == nullptr) throw ZAQErrorException(3);
    vqn::ServerBasesOperation operation(allocator_);
    vqn::CodecResult r = operation.Decode(data, static_cast<size_t>(size));
    if (r.status != vqn::kCodecDone) throw ZAQErrorException(1);
    *valid = verifier->Verify(context_, operation) == 0;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", kWhere, e.name());
    result = static_cast<uint32_t>(e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: std::exception: %hs", kWhere, e.what());
    result = 16;
  } catch (...) {
    ZAQLogError(u"%hs. unknown exception", kWhere);
    result = 16;
  }
  if (factory != nullptr) {
    factory->DestroyVerifier(verifier);
    ZAQDelete(allocator_, factory);
  }
  return result;
}

bool InitOstrelLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                       const LibraryTableEntry* table, uint32_t rows) {
  if (context == nullptr || context->allocator == nullptr) return false;
  ApplyLoaderContextSettings(context, allocator);
  ZAQLogFlood(u"Internal variables inited");
  for (int32_t id : {kLibraryIdEngine, kLibraryIdTxMorph, kLibraryIdFiltration, kLibraryIdImq,
                     kLibraryIdHostSeek}) {
    if (!LoadDependency(context, allocator, id, table, rows)) return false;
  }
  // The factories of the library's objects use the context's folder of the named objects.
  SetLibraryFolder(GetLoaderSetting(context, ZAQ_SETTING_RUNTIME_FOLDER));
  if (GetOrAddLibraryRecord(context, kLibraryIdOstrel) == nullptr) return false;
  if (FindInterface(context, kInterfaceIdOstrel) != nullptr) {
    ZAQLogFlood(u"Interface already created");
    return true;
  }
  return RegisterInterface<OstrelInterfaceImpl>(context, kLibraryIdOstrel, kInterfaceIdOstrel);
}

}  // namespace ostrel
