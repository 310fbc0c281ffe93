// The real update service through the component, in the default folder of named objects
// (one such test at a time): started from a base the test writes, it asks the host for the
// update server's address and for proxies and polls the loopback HTTPS server; a second
// instance is refused, the stop unloads every library, and a running lock held by another
// process refuses the start until that process is gone.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/components/ostrel_component.h"
#include "adapter/flat/process_state.h"
#include "adapter/plugins/dll_info.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "host/framework/host_services.h"
#include "host/framework/services.h"
#include "log_capture.h"
#include "support/tls_fixtures.h"
#include "temp_dir.h"
#include "transport_support.h"
#include "zaq/obx/module.h"

namespace {

namespace fs = std::filesystem;

using zaq_adapter::CZAQOstrel;
using zaq_adapter::kComponentOk;
using zaq_adapter::kOstrelOtherInstance;

struct Library {
  int32_t id;
  const char* file;
  const char* path;
};
const Library kLibraries[] = {
    {9, OSTREL_FILE, OSTREL_PATH},         {16, ENGINE_FILE, ENGINE_PATH},
    {8, TXMORPH_FILE, TXMORPH_PATH},       {1, FILTRATION_FILE, FILTRATION_PATH},
    {2, IMQ_FILE, IMQ_PATH},               {4, HOSTSEEK_FILE, HOSTSEEK_PATH},
    {3, KWY_FILE, KWY_PATH},
};

// The libraries that stay mapped. The code-page library stays loaded with ICU by design.
std::vector<std::string> StillMapped() {
  std::vector<std::string> mapped;
  for (const Library& library : kLibraries) {
    if (library.id == 8) continue;
    if (void* handle = ::dlopen(library.path, RTLD_NOW | RTLD_NOLOAD)) {
      ::dlclose(handle);
      mapped.emplace_back(library.path);
    }
  }
  return mapped;
}

// The host's forward resolver that also notes the threads it is called on.
class ThreadNotingResolver : public host::ForwardResolver {
 public:
  obx::result_t Resolve(const obx::types::wstring_t& name, uint32_t options,
                        obx::types::vector_t<obx::types::wstring_t>* addresses) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
    }
    return host::ForwardResolver::Resolve(name, options, addresses);
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

bool Logged(LogCapture& log, const std::u16string& text) {
  for (const CapturedLine& line : log.lines()) {
    if (line.text.find(text) != std::u16string::npos) return true;
  }
  return false;
}

class OstrelService : public testing::Test {
 protected:
  void SetUp() override {
    folder_existed_ = fs::exists(kFolder);
    zaq_adapter::SetHostSettings({{ZAQ_SETTING_RESOLVER_CONFIG_FILE, "/nonexistent/resolv.conf"}});
    forward_ = obx::Object<ThreadNotingResolver>::Create();
    forward_->SetAddresses("updates.test", {"127.0.0.1"});
    proxies_ = obx::Object<host::ProxySettingsProvider>::Create();
    services_.locator->Register(hostseek::IForwardResolver::iid,
                                static_cast<hostseek::IForwardResolver*>(forward_));
    services_.locator->Register(ps::IProxySettingsProvider::iid,
                                static_cast<ps::IProxySettingsProvider*>(proxies_));
  }
  void TearDown() override {
    services_.locator->Unregister(hostseek::IForwardResolver::iid);
    services_.locator->Unregister(ps::IProxySettingsProvider::iid);
    static_cast<hostseek::IForwardResolver*>(forward_)->Release();
    proxies_->Release();
    zaq_adapter::SetHostSettings({});
    // The service's named objects outlive it; only a folder this test made is removed.
    std::error_code ignored;
    if (!folder_existed_) fs::remove_all(kFolder, ignored);
  }

  obx::Ptr<zaq_engine::IZAQOstrel> Make() {
    obx::IObjectFactory* factory = nullptr;
    EXPECT_EQ(0u, obxGetObjectFactory(services_.locator.get(), zaq_adapter::kOstrelClassId, &factory));
    if (factory == nullptr) return {};
    void* object = nullptr;
    factory->CreateInstance(services_.locator.get(), zaq_engine::IZAQOstrel::iid, &object);
    factory->Release();
    return obx::Ptr<zaq_engine::IZAQOstrel>::Adopt(static_cast<zaq_engine::IZAQOstrel*>(object));
  }
  static const OstrelContext* Handle(zaq_engine::IZAQOstrel* component) {
    return static_cast<CZAQOstrel*>(component)->handle();
  }

  // The base: the service's library table, its configuration and the offline timestamp.
  std::u16string Base(const std::string& config, uint64_t stamp) {
    zaq_adapter::PluginDescription description;
    for (const Library& library : kLibraries) {
      zaq_adapter::AppendLibrary(description, {library.id, library.file, 5, 8, 4});
    }
    zaq_adapter::AppendWorkingDir(description, ZAQ_LIBRARY_DIR);
    const std::u16string path = dir_.Wide("base.fs");
    zaq_adapter::SavePluginsInformationToFStorage(nullptr, path.c_str(), description);
    fstorage* storage = fstorage_create(ZAQDefaultAllocator());
    EXPECT_EQ(FSTORAGE_OK, fstorage_connect(storage, path.c_str(), 2, 0644, nullptr));
    fstorage_section* section = fstorage_section_create(storage, 0x5F0001);
    EXPECT_EQ(FSTORAGE_OK, fstorage_section_set_data(section, config.data(), config.size()));
    section = fstorage_section_create(storage, 0x5F0000);
    EXPECT_EQ(FSTORAGE_OK, fstorage_section_set_data(section, &stamp, sizeof stamp));
    EXPECT_EQ(FSTORAGE_OK, fstorage_close(storage));
    fstorage_destroy(storage);
    return path;
  }

  host::StandardServices services_;
  ThreadNotingResolver* forward_ = nullptr;
  host::ProxySettingsProvider* proxies_ = nullptr;
  TempDir dir_;
  const std::string kFolder = "/dev/shm/zaq-" + std::to_string(::geteuid());
  bool folder_existed_ = false;
};

TEST_F(OstrelService, StartsPollsThroughTheHostsCallbacksAndIsTheOnlyInstance) {
  ASSERT_TRUE(StillMapped().empty());
  const ostrel_test::Pki pki = ostrel_test::MakePki(dir_.path(), "main", {"updates.test"});
  ostrel_test::HttpsServer server;
  ASSERT_TRUE(server.Start(dir_.path(), pki, {"stall"}));
  const std::string config =
      ostrel_test::ConfigCommand({{{"updates.test", server.port()}}, pki.ca_one_line, 30, 0});
  const std::u16string base = Base(config, 3);
  zaq_engine::OstrelStartParameters params;
  params.base_path = base.c_str();
  params.data_directory = ZAQToUtf16(dir_.path()).c_str();

  LogCapture log(ZAQ_LOG_INFO);
  auto first = Make();
  ASSERT_TRUE(first);
  ASSERT_EQ(kComponentOk, first->Start(&params, nullptr));
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ("GET /updates?ts=3 HTTP/1.1", server.Requests()[0]);
  // The service asked the host for the server's address and for its proxies.
  const std::vector<std::string> names = forward_->names_asked();
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "updates.test"));
  EXPECT_FALSE(proxies_->requests().empty());
  // On the service's own thread, not the caller's.
  for (const std::thread::id& thread : forward_->threads()) {
    EXPECT_NE(std::this_thread::get_id(), thread);
  }

  bool need = false;
  EXPECT_EQ(kComponentOk, first->NeedRestart(&need));
  EXPECT_TRUE(need);  // the configuration names no engine version
  EXPECT_TRUE(Logged(log, u"ZAQOstrelNeedRestart (0) yes"));

  auto second = Make();
  EXPECT_EQ(kOstrelOtherInstance, second->Start(&params, nullptr));
  EXPECT_EQ(nullptr, Handle(second.get()));
  const OstrelContext* held = Handle(first.get());
  EXPECT_EQ(kOstrelOtherInstance, first->Start(&params, nullptr));
  EXPECT_EQ(held, Handle(first.get()));

  EXPECT_EQ(kComponentOk, first->Stop());
  EXPECT_EQ(nullptr, Handle(first.get()));
  EXPECT_TRUE(StillMapped().empty());
  EXPECT_EQ(kComponentOk, first->Stop());

  // Another process holds the running lock: refused, nothing stays loaded.
  {
    ostrel_test::ChildProcess holder;
    std::string line;
    ASSERT_TRUE(holder.Start({RUNNING_LOCK_HOLDER}, true, &line));
    ASSERT_EQ("ready", line);
    EXPECT_EQ(kOstrelOtherInstance, second->Start(&params, nullptr));
    EXPECT_EQ(nullptr, Handle(second.get()));
    EXPECT_TRUE(StillMapped().empty());
    holder.Kill();
  }
  ASSERT_EQ(kComponentOk, second->Start(&params, nullptr));
  EXPECT_NE(nullptr, Handle(second.get()));
  EXPECT_EQ(kComponentOk, second->Stop());
  EXPECT_TRUE(StillMapped().empty());
  server.Stop();
}

}  // namespace
