// The update service's flat functions and its component over the recording stand-in of the
// service library: what the start hands on from the base and the host, the refusals before
// the start with nothing left loaded, the stop and the restart question, and the host
// services the component turns into the service's callbacks.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adapter/bridges/bridges.h"
#include "adapter/bridges/ostrel_bridges.h"
#include "adapter/components/ostrel_component.h"
#include "adapter/flat/ostrel_functions.h"
#include "adapter/flat/process_state.h"
#include "adapter/plugins/dll_info.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "host/framework/host_services.h"
#include "host/framework/services.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "tests/doubles/ostrel_double_control.h"
#include "zaq/obx/module.h"
#include "zaq/ostrel_api.h"

namespace {

using zaq_adapter::CZAQOstrel;

bool Logged(LogCapture& log, const std::u16string& text) {
  for (const CapturedLine& line : log.lines()) {
    if (line.text.find(text) != std::u16string::npos) return true;
  }
  return false;
}

bool StandInLoaded() {
  void* handle = ::dlopen(ZAQ_OSTREL_DOUBLE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

// Sets the file's immutable flag for its life, where the file system and the capabilities
// allow it.
class ImmutableFile {
 public:
  explicit ImmutableFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ImmutableFile() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

struct BaseSections {
  std::string config;  // empty: no section 0x5F0001
  std::string stamp;   // empty: no section 0x5F0000
};

class OstrelFunctions : public testing::Test {
 protected:
  void SetUp() override {
    char address[32];
    std::snprintf(address, sizeof address, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&control_)));
    zaq_adapter::SetHostSettings({{ZAQ_OSTREL_DOUBLE_CONTROL_SETTING, address}});
  }
  void TearDown() override {
    zaq_adapter::SetHostSettings({});
    EXPECT_FALSE(StandInLoaded());
  }

  // A base whose description names the stand-in as library id 9, with the given sections.
  std::u16string Base(const BaseSections& sections, const std::string& name = "base.fs") {
    zaq_adapter::PluginDescription description;
    zaq_adapter::AppendLibrary(description, {9, ZAQ_OSTREL_DOUBLE_FILE, 5, 8, 4});
    zaq_adapter::AppendWorkingDir(description, ZAQ_LIBRARY_DIR);
    const std::u16string path = dir_.Wide(name);
    zaq_adapter::SavePluginsInformationToFStorage(nullptr, path.c_str(), description);
    fstorage* storage = fstorage_create(ZAQDefaultAllocator());
    EXPECT_EQ(FSTORAGE_OK, fstorage_connect(storage, path.c_str(), kZAQFileReadWrite, 0644, nullptr));
    const std::pair<uint32_t, const std::string*> wanted[] = {{0x5F0001, &sections.config},
                                                              {0x5F0000, &sections.stamp}};
    for (const auto& [id, bytes] : wanted) {
      if (bytes->empty()) continue;
      fstorage_section* section = fstorage_section_create(storage, id);
      EXPECT_NE(nullptr, section);
      EXPECT_EQ(FSTORAGE_OK, fstorage_section_set_data(section, bytes->data(), bytes->size()));
    }
    EXPECT_EQ(FSTORAGE_OK, fstorage_close(storage));
    fstorage_destroy(storage);
    return path;
  }

  static std::string Stamp(uint64_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
  }

  OstrelDoubleControl control_;
  TempDir dir_;
};

TEST_F(OstrelFunctions, StartHandsOnTheBasesSectionsAndTheHostsRecordsUnchanged) {
  const std::u16string base = Base({"the configuration", Stamp(0x1122334455667788ull)});
  const std::u16string data = dir_.Wide("data");
  const OstrelStartParams params{base.c_str(), data.c_str(), nullptr};
  ZAQHostSeek resolver{};
  OstrelCallback host_name{}, proxy{};
  const OstrelHostCallbacks callbacks{nullptr, &resolver, &host_name, &proxy};
  auto* locator = reinterpret_cast<obx::IServiceLocator*>(&resolver);
  LogCapture log(ZAQ_LOG_INFO);
  OstrelContext* handle = nullptr;
  ASSERT_EQ(0u, ZAQOstrelStartEx(locator, &params, &callbacks, &handle));
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(1u, control_.is_started_calls);
  EXPECT_EQ(1u, control_.starts);
  EXPECT_EQ(2u, control_.inits);  // the running check's copy, then the service's own
  EXPECT_EQ(locator, control_.locator);
  EXPECT_EQ(nullptr, control_.factory);
  EXPECT_EQ(&callbacks, control_.callbacks);
  EXPECT_EQ(&resolver, control_.callbacks_seen.resolver);
  EXPECT_EQ(&host_name, control_.callbacks_seen.host_name);
  EXPECT_EQ(&proxy, control_.callbacks_seen.proxy);
  EXPECT_EQ(data, std::u16string(control_.data_directory));
  ASSERT_TRUE(control_.had_configuration);
  EXPECT_EQ("the configuration",
            std::string(reinterpret_cast<const char*>(control_.configuration), control_.configuration_size));
  ASSERT_TRUE(control_.had_timestamp);
  EXPECT_EQ(0x1122334455667788ull, control_.timestamp);
  EXPECT_TRUE(Logged(log, u"ZAQOstrelStartEx (0)"));
  // The context is the service's: its base path and data directory.
  ASSERT_NE(nullptr, handle->context);
  EXPECT_EQ(base, std::u16string(handle->context->database_path));
  EXPECT_EQ(data, std::u16string(handle->context->service_directory));
  EXPECT_TRUE(StandInLoaded());

  for (const bool need : {true, false}) {
    control_.need = need;
    bool answer = !need;
    EXPECT_EQ(0u, ZAQOstrelNeedRestart(handle, u"/other/base.fs", &answer));
    EXPECT_EQ(need, answer);
    EXPECT_TRUE(Logged(log, need ? u"ZAQOstrelNeedRestart (0) yes" : u"ZAQOstrelNeedRestart (0) no"));
  }
  EXPECT_EQ(u"/other/base.fs", std::u16string(control_.need_restart_path));

  control_.stop_code = 7;
  EXPECT_EQ(7u, ZAQOstrelStop(handle));
  EXPECT_TRUE(Logged(log, u"ZAQOstrelStop (7)"));
  EXPECT_EQ(1u, control_.stops);
  EXPECT_FALSE(StandInLoaded());
}

TEST_F(OstrelFunctions, ABaseThatCannotBeOpenedStartsWithoutConfigurationAndTimestamp) {
  const std::u16string base = Base({"config", Stamp(5)});
  const std::u16string data = dir_.Wide("data");
  // The base cannot be opened for writing (the description still reads): the file is made
  // immutable, which needs the capability to do so.
  ImmutableFile immutable(ZAQToUtf8(base));
  if (!immutable.set()) GTEST_SKIP() << "no immutable files here";
  LogCapture log(ZAQ_LOG_INFO);
  const OstrelStartParams params{base.c_str(), data.c_str(), nullptr};
  OstrelContext* handle = nullptr;
  const uint32_t code = ZAQOstrelStartEx(nullptr, &params, nullptr, &handle);
  ASSERT_EQ(0u, code);
  EXPECT_TRUE(Logged(log, u"ZAQOstrelStartEx: can't open db with config. Error: "));
  EXPECT_FALSE(control_.had_configuration);
  EXPECT_FALSE(control_.had_timestamp);
  EXPECT_EQ(0u, ZAQOstrelStop(handle));
}

// Each refusal before the service's start returns its code, leaves *out empty and nothing
// loaded (the contexts are freed: the sanitizer's leak check sees the rest).
TEST_F(OstrelFunctions, RefusalsBeforeTheStartLeaveNoContextAndNoLibrary) {
  struct Case {
    const char* what;
    BaseSections sections;
    bool started;
    uint32_t is_started_code;
    uint32_t fail_init_at;
    uint32_t no_interface_at;
    uint32_t code;
    std::u16string line;
  };
  const Case cases[] = {
      {"running elsewhere", {"c", Stamp(1)}, true, 0, 0, 0, 38,
       u"ZAQOstrelStartEx. Ostrel already started. Only one instance of ostrel should be started"},
      {"check failed", {"c", Stamp(1)}, false, 5, 0, 0, 5,
       u"ZAQOstrelStartEx. ZAQOstrelIsStarted failed. Error code:5"},
      {"check cannot load", {"c", Stamp(1)}, false, 0, 1, 0, 32,
       u"ZAQOstrelIsStarted failed. Error code:32"},
      {"check finds no interface", {"c", Stamp(1)}, false, 0, 0, 1, 32,
       u"ZAQOstrelIsStarted: Can't query Ostrel interface"},
      {"stamp without configuration", {"", Stamp(1)}, false, 0, 0, 0, 32,
       u"ZAQOstrelStartEx: no section with ostrel config in db. Error:"},
      {"configuration without stamp", {"c", ""}, false, 0, 0, 0, 32,
       u"ZAQOstrelStartEx: no section with ostrel stamp in db. Error:"},
      {"a stamp shorter than its value", {"c", "1234"}, false, 0, 0, 0, 32,
       u"ZAQOstrelStartEx: no section with ostrel stamp in db."},
      {"service not loadable", {"c", Stamp(1)}, false, 0, 2, 0, 32, u""},
      {"no interface", {"c", Stamp(1)}, false, 0, 0, 2, 32,
       u"ZAQOstrelStartEx: Can't query Ostrel interface"},
  };
  int n = 0;
  for (const Case& c : cases) {
    control_ = OstrelDoubleControl{};
    control_.started = c.started;
    control_.is_started_code = c.is_started_code;
    control_.fail_init_at = c.fail_init_at;
    control_.no_interface_at = c.no_interface_at;
    const std::u16string base = Base(c.sections, "base" + std::to_string(n++) + ".fs");
    const std::u16string data = dir_.Wide("data");
    const OstrelStartParams params{base.c_str(), data.c_str(), nullptr};
    LogCapture log(ZAQ_LOG_INFO);
    OstrelContext* handle = nullptr;
    EXPECT_EQ(c.code, ZAQOstrelStartEx(nullptr, &params, nullptr, &handle)) << c.what;
    EXPECT_EQ(nullptr, handle) << c.what;
    EXPECT_EQ(0u, control_.starts) << c.what;
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(log, c.line)) << c.what;
    }
    EXPECT_FALSE(StandInLoaded()) << c.what;
  }
}

TEST_F(OstrelFunctions, ArgumentsAndHandlesTheFunctionsRefuse) {
  const std::u16string base = Base({"c", Stamp(1)});
  OstrelContext* handle = nullptr;
  const OstrelStartParams no_data{base.c_str(), nullptr, nullptr};
  const OstrelStartParams no_base{nullptr, u"/tmp", nullptr};
  EXPECT_EQ(1u, ZAQOstrelStartEx(nullptr, &no_data, nullptr, &handle));
  EXPECT_EQ(1u, ZAQOstrelStartEx(nullptr, &no_base, nullptr, &handle));
  EXPECT_EQ(1u, ZAQOstrelStartEx(nullptr, nullptr, nullptr, &handle));
  const OstrelStartParams good{base.c_str(), u"/tmp", nullptr};
  EXPECT_EQ(1u, ZAQOstrelStartEx(nullptr, &good, nullptr, nullptr));
  EXPECT_EQ(0u, control_.inits);

  LogCapture log(ZAQ_LOG_INFO);
  EXPECT_EQ(1u, ZAQOstrelStop(nullptr));
  OstrelContext empty{};
  EXPECT_EQ(32u, ZAQOstrelStop(&empty));
  EXPECT_TRUE(Logged(log, u"ZAQOstrelStop: Invalid ostrel context. Multiple stop calling is possible"));
  bool need = false;
  EXPECT_EQ(1u, ZAQOstrelNeedRestart(nullptr, nullptr, &need));
  EXPECT_EQ(1u, ZAQOstrelNeedRestart(&empty, nullptr, nullptr));
  EXPECT_EQ(32u, ZAQOstrelNeedRestart(&empty, nullptr, &need));
  EXPECT_TRUE(Logged(log, u"Can't query Ostrel interface"));
  bool started = true;
  EXPECT_EQ(1u, zaq_adapter::ZAQOstrelIsStarted(&no_base, nullptr, &started));
  EXPECT_EQ(1u, zaq_adapter::ZAQOstrelIsStarted(&good, nullptr, nullptr));
}

// A failed start of the service keeps its handle: the caller's stop releases it.
TEST_F(OstrelFunctions, AFailedServiceStartLeavesTheHandleToTheStop) {
  const std::u16string base = Base({"c", Stamp(1)});
  control_.start_code = 32;
  const OstrelStartParams params{base.c_str(), u"/tmp", nullptr};
  OstrelContext* handle = nullptr;
  EXPECT_EQ(32u, ZAQOstrelStartEx(nullptr, &params, nullptr, &handle));
  ASSERT_NE(nullptr, handle);
  EXPECT_TRUE(StandInLoaded());
  EXPECT_EQ(0u, ZAQOstrelStop(handle));
}

// --- the component

class OstrelComponent : public OstrelFunctions {
 protected:
  obx::Ptr<zaq_engine::IZAQOstrel> Make() {
    obx::IObjectFactory* factory = nullptr;
    EXPECT_EQ(0u, obxGetObjectFactory(services_.locator.get(), zaq_adapter::kOstrelClassId, &factory));
    if (factory == nullptr) return {};
    void* object = nullptr;
    factory->CreateInstance(services_.locator.get(), zaq_engine::IZAQOstrel::iid, &object);
    factory->Release();
    return obx::Ptr<zaq_engine::IZAQOstrel>::Adopt(static_cast<zaq_engine::IZAQOstrel*>(object));
  }
  static const OstrelHostCallbacks& Callbacks(zaq_engine::IZAQOstrel* component) {
    return static_cast<CZAQOstrel*>(component)->callbacks();
  }
  static const OstrelContext* Handle(zaq_engine::IZAQOstrel* component) {
    return static_cast<CZAQOstrel*>(component)->handle();
  }
  bool Traced(const std::u16string& text) {
    for (const host::TraceLine& line : services_.tracer->lines()) {
      if (line.text.find(text) != std::u16string::npos) return true;
    }
    return false;
  }
  zaq_engine::OstrelStartParameters Parameters(const std::u16string& base) {
    zaq_engine::OstrelStartParameters p;
    p.base_path = base.c_str();
    p.data_directory = dir_.Wide("data").c_str();
    return p;
  }

  host::StandardServices services_;
};

// What the service finds through a host callback, as texts.
struct Found {
  std::vector<std::string> items;
  OstrelConsumerRecord record{&Found::Address, this};
  static uint32_t Address(void* self, const void* item) {
    static_cast<Found*>(self)->items.emplace_back(static_cast<const char*>(item));
    return 0;
  }
  static uint32_t Proxy(void* self, const void* item) {
    const auto* p = static_cast<const OstrelProxyInfo*>(item);
    static_cast<Found*>(self)->items.push_back(std::string(p->host) + ":" + std::to_string(p->port));
    return 0;
  }
};

TEST_F(OstrelComponent, StartStopAndTheSecondInstance) {
  const std::u16string base = Base({"c", Stamp(1)});
  const zaq_engine::OstrelStartParameters params = Parameters(base);
  // Host services that only the locator and, once started, the component hold.
  auto* forward = obx::Object<host::ForwardResolver>::Create();
  forward->SetAddresses("updates.test", {"127.0.0.1"});
  auto* proxies = obx::Object<host::ProxySettingsProvider>::Create();
  proxies->set_proxies({{"proxy.test", 3128, "", "", 0}});
  services_.locator->Register(hostseek::IForwardResolver::iid, static_cast<hostseek::IForwardResolver*>(forward));
  services_.locator->Register(ps::IProxySettingsProvider::iid, static_cast<ps::IProxySettingsProvider*>(proxies));
  static_cast<hostseek::IForwardResolver*>(forward)->Release();
  proxies->Release();
  auto first = Make();
  ASSERT_TRUE(first);
  bool need = false;
  EXPECT_EQ(zaq_adapter::kComponentOk, first->NeedRestart(&need));
  EXPECT_TRUE(need);
  EXPECT_TRUE(Traced(u"zaq_engine::CZAQOstrel::NeedRestart: ostrel is not started"));
  EXPECT_EQ(zaq_adapter::kComponentOk, first->Stop());

  EXPECT_EQ(zaq_adapter::kComponentOk, first->Start(&params, nullptr));
  ASSERT_NE(nullptr, Handle(first.get()));
  EXPECT_EQ(u"data", std::u16string(control_.data_directory).substr(dir_.Wide("").size()));
  control_.need = false;
  need = true;
  EXPECT_EQ(zaq_adapter::kComponentOk, first->NeedRestart(&need));
  EXPECT_FALSE(need);
  EXPECT_EQ(base, std::u16string(control_.need_restart_path));
  control_.need_restart_code = 5;
  EXPECT_EQ(zaq_adapter::kComponentOk, first->NeedRestart(&need));
  EXPECT_TRUE(need);
  EXPECT_TRUE(Traced(u"zaq_engine::CZAQOstrel::NeedRestart: ZAQOstrelNeedRestart returned error 5"));

  // The service runs: a second component and a second start of the first are refused. The
  // second start of the first leaves the host objects the running service calls, also when
  // the host offers them no more and the component holds their last references.
  control_.started = true;
  const OstrelHostCallbacks running = control_.callbacks_seen;
  services_.locator->Unregister(hostseek::IForwardResolver::iid);
  services_.locator->Unregister(ps::IProxySettingsProvider::iid);
  auto second = Make();
  EXPECT_EQ(zaq_adapter::kOstrelOtherInstance, second->Start(&params, nullptr));
  EXPECT_EQ(nullptr, Handle(second.get()));
  EXPECT_TRUE(Traced(u"Other instance of ostrel already started"));
  const OstrelContext* held = Handle(first.get());
  EXPECT_EQ(zaq_adapter::kOstrelOtherInstance, first->Start(&params, nullptr));
  EXPECT_EQ(held, Handle(first.get()));
  EXPECT_EQ(1u, control_.starts);
  ASSERT_NE(nullptr, running.host_name);
  ASSERT_NE(nullptr, running.proxy);
  Found addresses;
  EXPECT_EQ(0u, running.host_name->function(running.host_name->user_data, "updates.test", 10,
                                            &addresses.record));
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, addresses.items);
  Found found_proxies;
  found_proxies.record.function = &Found::Proxy;
  EXPECT_EQ(0u, running.proxy->function(running.proxy->user_data, "https://updates.test:443", 10,
                                        &found_proxies.record));
  EXPECT_EQ(std::vector<std::string>{"proxy.test:3128"}, found_proxies.items);

  EXPECT_EQ(zaq_adapter::kComponentOk, first->Stop());
  EXPECT_EQ(nullptr, Handle(first.get()));
  EXPECT_FALSE(StandInLoaded());
  control_.started = false;
  control_.stop_code = 4;
  EXPECT_EQ(zaq_adapter::kComponentOk, first->Start(&params, nullptr));
  EXPECT_EQ(zaq_adapter::ComponentFailure(4), first->Stop());
  // A failed service start keeps the handle; a retried start stops it first, the
  // destruction stops the last one.
  control_.start_code = 32;
  EXPECT_EQ(zaq_adapter::ComponentFailure(32), first->Start(&params, nullptr));
  EXPECT_NE(nullptr, Handle(first.get()));
  EXPECT_EQ(zaq_adapter::kComponentOk, first->NeedRestart(&need));
  EXPECT_TRUE(need);
  const uint32_t stops = control_.stops;
  control_.start_code = 0;
  control_.stop_code = 0;
  EXPECT_EQ(zaq_adapter::kComponentOk, first->Start(&params, nullptr));
  EXPECT_EQ(stops + 1, control_.stops);
  EXPECT_EQ(zaq_adapter::kComponentOk, first->Stop());
  EXPECT_FALSE(StandInLoaded());
  control_.start_code = 32;
  EXPECT_EQ(zaq_adapter::ComponentFailure(32), first->Start(&params, nullptr));
  first.reset();
  EXPECT_FALSE(StandInLoaded());
}

TEST_F(OstrelComponent, TheHostsServicesBecomeTheServicesCallbacks) {
  const std::u16string base = Base({"c", Stamp(1)});
  const zaq_engine::OstrelStartParameters params = Parameters(base);
  auto forward = obx::Object<host::ForwardResolver>::Create();
  auto ps_provider = obx::Object<host::ProxySettingsProvider>::Create();
  auto ns_provider = obx::Object<host::NetworkProxySettingsProvider>::Create();
  auto resolver = obx::Object<host::HostResolver>::Create();
  struct Case {
    const char* what;
    bool forward, ps, ns, resolver;
    void* host_name_function;
    void* proxy_function;
    obx::IObject* proxy_user_data;
  };
  const Case cases[] = {
      {"none", false, false, false, false, nullptr, nullptr, nullptr},
      {"forward resolver", true, false, false, false,
       reinterpret_cast<void*>(&zaq_adapter::OBXOstrelResolveCallback), nullptr, nullptr},
      {"both providers", false, true, true, true, nullptr,
       reinterpret_cast<void*>(&zaq_adapter::OBXOstrelProxyCallback),
       static_cast<ps::IProxySettingsProvider*>(ps_provider)},
      {"the newer provider", false, false, true, false, nullptr,
       reinterpret_cast<void*>(&zaq_adapter::OBXOstrelProxyCallback2),
       static_cast<network_services::IProxySettingsProvider*>(ns_provider)},
  };
  for (const Case& c : cases) {
    services_.locator->Unregister(hostseek::IForwardResolver::iid);
    services_.locator->Unregister(ps::IProxySettingsProvider::iid);
    services_.locator->Unregister(network_services::IProxySettingsProvider::iid);
    if (c.forward) services_.locator->Register(hostseek::IForwardResolver::iid, static_cast<hostseek::IForwardResolver*>(forward));
    if (c.ps) services_.locator->Register(ps::IProxySettingsProvider::iid, static_cast<ps::IProxySettingsProvider*>(ps_provider));
    if (c.ns) {
      services_.locator->Register(network_services::IProxySettingsProvider::iid,
                                  static_cast<network_services::IProxySettingsProvider*>(ns_provider));
    }
    auto component = Make();
    obx::IObject* given = static_cast<obx::IHostResolver*>(resolver);
    ASSERT_EQ(zaq_adapter::kComponentOk, component->Start(&params, c.resolver ? &given : nullptr)) << c.what;
    const OstrelHostCallbacks& seen = control_.callbacks_seen;
    EXPECT_EQ(reinterpret_cast<void*>(&zaq_adapter::OBXLogCallback), seen.log_callback) << c.what;
    if (c.resolver) {
      ASSERT_NE(nullptr, seen.resolver) << c.what;
      EXPECT_EQ(given, seen.resolver->user_data) << c.what;
    } else {
      EXPECT_EQ(nullptr, seen.resolver) << c.what;
    }
    if (c.host_name_function != nullptr) {
      ASSERT_NE(nullptr, seen.host_name) << c.what;
      EXPECT_EQ(c.host_name_function, reinterpret_cast<void*>(seen.host_name->function)) << c.what;
      EXPECT_TRUE(Traced(u"zaq_engine::CZAQOstrel::Start: using hostseek::IForwardResolver"));
    } else {
      EXPECT_EQ(nullptr, seen.host_name) << c.what;
    }
    if (c.proxy_function != nullptr) {
      ASSERT_NE(nullptr, seen.proxy) << c.what;
      EXPECT_EQ(c.proxy_function, reinterpret_cast<void*>(seen.proxy->function)) << c.what;
      EXPECT_EQ(static_cast<void*>(c.proxy_user_data), seen.proxy->user_data) << c.what;
    } else {
      EXPECT_EQ(nullptr, seen.proxy) << c.what;
    }
    EXPECT_EQ(zaq_adapter::kComponentOk, component->Stop()) << c.what;
  }
  static_cast<hostseek::IForwardResolver*>(forward)->Release();
  ps_provider->Release();
  ns_provider->Release();
  resolver->Release();
}

}  // namespace
