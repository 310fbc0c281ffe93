// The engine, database and local base components over the engine double: exact codes of the
// engine passed up, the local base's engine lookup, and a host allocator that fails at every
// call in turn over load, queries and list creation.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "adapter/bridges/bridges.h"
#include "adapter/components/engine_components.h"
#include "adapter/plugins/dll_info.h"
#include "failing_allocator.h"
#include "foundation/core/log.h"
#include "host/framework/services.h"
#include "temp_dir.h"
#include "tests/doubles/engine_double_control.h"
#include "zaq/loader.h"
#include "zaq/obx/module.h"

namespace {

using namespace zaq_engine;
constexpr obx::result_t kOk = 0x20000000;

struct EngineDouble {
  EngineDouble() {
    handle = ::dlopen(ZAQ_ENGINE_DOUBLE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    reset = reinterpret_cast<EngineDoubleResetFn>(::dlsym(handle, "EngineDoubleReset"));
    set_code = reinterpret_cast<EngineDoubleSetCodeFn>(::dlsym(handle, "EngineDoubleSetCode"));
    calls = reinterpret_cast<EngineDoubleCallsFn>(::dlsym(handle, "EngineDoubleCalls"));
    reset();
  }
  ~EngineDouble() {
    if (handle != nullptr) ::dlclose(handle);
  }
  void* handle = nullptr;
  EngineDoubleResetFn reset = nullptr;
  EngineDoubleSetCodeFn set_code = nullptr;
  EngineDoubleCallsFn calls = nullptr;
};

class EngineComponents : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, double_.handle) << ::dlerror();
    saved_callback_ = ZAQLogGetCallback();
    zaq_adapter::PluginDescription description;
    zaq_adapter::AppendLibrary(description, {16, ZAQ_ENGINE_DOUBLE_FILE, 5, 8, 4});
    zaq_adapter::AppendWorkingDir(description, ZAQ_LIBRARY_DIR);
    base_ = dir_.Wide("base.fs");
    zaq_adapter::SavePluginsInformationToFStorage(nullptr, base_.c_str(), description);
    allocator_ = obx::Object<FailingAllocator>::Create();
    services_.locator->Register(obx::IAllocator::iid, allocator_);
  }
  void TearDown() override {
    services_.locator->Register(obx::IAllocator::iid, services_.allocator.get());
    EXPECT_EQ(0, allocator_->live());
    allocator_->Release();
    EXPECT_EQ(0, obxCanUnloadModule());
    ZAQLogSetCallback(saved_callback_);
  }

  IZAQEngine* NewEngine() {
    obx::IObjectFactory* factory = nullptr;
    if (obx::Failed(obxGetObjectFactory(services_.locator.get(), 0xFADF7FC2, &factory))) return nullptr;
    void* engine = nullptr;
    factory->CreateInstance(services_.locator.get(), IZAQEngine::iid, &engine);
    factory->Release();
    return static_cast<IZAQEngine*>(engine);
  }

  bool Traced(const std::u16string& text) {
    for (const host::TraceLine& line : services_.tracer->lines()) {
      if (line.text == text) return true;
    }
    return false;
  }

  EngineDouble double_;
  TempDir dir_;
  std::u16string base_;
  host::StandardServices services_;
  FailingAllocator* allocator_ = nullptr;
  ZAQLogCallback saved_callback_ = nullptr;
};

TEST_F(EngineComponents, EngineCodesPassUpAsComponentFailures) {
  IZAQEngine* engine = NewEngine();
  ASSERT_NE(nullptr, engine);
  ASSERT_EQ(kOk, engine->Init(u"/tmp"));
  void* out = nullptr;
  const DataBaseLocation location{base_.c_str(), nullptr};
  ASSERT_EQ(0u, engine->LoadDataBaseEx(nullptr, &location, &out));
  auto* base = static_cast<IZAQDataBase*>(out);
  const struct {
    int slot;
    uint32_t code;
  } cases[] = {{18, 1}, {19, 1}, {16, 2}, {17, 28}, {3, 16}};
  for (const auto& c : cases) {
    double_.set_code(c.slot, c.code);
    obx::types::string_t zone("kept");
    uint32_t count = 0, weight = 9;
    uint64_t timestamp = 0;
    Version version;
    obx::types::vector_t<FilterOption> options;
    obx::result_t r = 0;
    switch (c.slot) {
      case 18: r = base->GetDNSBLCount(&count); break;
      case 19: r = base->GetDNSBL(0, zone, &weight); break;
      case 16: r = base->GetDBInfo(&timestamp); break;
      case 17: r = base->GetFilterOptions(options); break;
      case 3: r = base->GetVersion(&version); break;
    }
    EXPECT_EQ(0xA0000000u | c.code, r) << c.slot;
    EXPECT_STREQ("kept", zone.c_str());
    EXPECT_EQ(9u, weight);
    double_.set_code(c.slot, 0);
  }
  uint64_t timestamp = 0;
  EXPECT_EQ(kOk, base->GetDBInfo(&timestamp));
  EXPECT_EQ(1234u, timestamp);
  base->Release();

  // A base the engine refuses leaves no database behind.
  double_.set_code(14, 7);
  out = nullptr;
  EXPECT_EQ(0xA0000007u, engine->LoadDataBaseEx(nullptr, &location, &out));
  EXPECT_EQ(nullptr, out);
  double_.set_code(14, 0);
  engine->Release();
}

TEST_F(EngineComponents, LocalBaseOpensThroughTheEngineAndNeedsItsInterface) {
  IZAQEngine* engine = NewEngine();
  ASSERT_NE(nullptr, engine);
  ASSERT_EQ(kOk, engine->Init(u"/tmp"));
  void* out = nullptr;
  const DataBaseLocation location{base_.c_str(), nullptr};
  ASSERT_EQ(0u, engine->LoadDataBaseEx(nullptr, &location, &out));
  auto* base = static_cast<IZAQDataBase*>(out);
  EXPECT_EQ(0xA0000001u, base->GetLocalBase(u"/tmp/local.db", nullptr));

  double_.set_code(61, 39);
  out = reinterpret_cast<void*>(this);
  EXPECT_EQ(0xA0000027u, base->GetLocalBase(u"/tmp/local.db", &out));
  EXPECT_EQ(nullptr, out);
  double_.set_code(61, 0);

  ASSERT_EQ(kOk, base->GetLocalBase(u"/tmp/local.db", &out));
  auto* local = static_cast<local_base::IZaqLocalBase*>(out);
  const char message[] = "Subject: x\r\n\r\nbody";
  const MimeData mime{message, sizeof(message) - 1};
  const LocalBaseLimits limits{100, 3600, 80};
  EXPECT_EQ(kOk, local->AddMime(&mime, 1));
  EXPECT_EQ(kOk, local->RemoveMime(1));
  EXPECT_EQ(kOk, local->SetLimits(&limits));
  EXPECT_EQ(1u, double_.calls(62));
  EXPECT_EQ(1u, double_.calls(63));
  EXPECT_EQ(1u, double_.calls(64));
  double_.set_code(62, 1);
  EXPECT_EQ(0xA0000001u, local->AddMime(&mime, 2));
  double_.set_code(62, 0);
  void* none = nullptr;
  EXPECT_EQ(0x80000001u, local->QueryInterface(IZAQDataBase::iid, &none));

  // The database's context loses its engine interface.
  auto* component = dynamic_cast<zaq_adapter::CZAQDataBase*>(base);
  ASSERT_NE(nullptr, component);
  LoaderContext* context = component->handle()->object->GetLoaderContext();
  InterfaceItem* engine_item = nullptr;
  for (uint32_t i = 0; i < context->item_count; ++i) {
    if (context->items[i]->interface_id == kInterfaceIdEngine) engine_item = context->items[i];
  }
  ASSERT_NE(nullptr, engine_item);
  engine_item->interface_id = 1;
  const obx::result_t lost[] = {local->AddMime(&mime, 3), local->RemoveMime(3),
                                local->SetLimits(&limits), local->Open(u"/tmp/local.db")};
  engine_item->interface_id = kInterfaceIdEngine;
  for (obx::result_t r : lost) EXPECT_EQ(0xA000001Cu, r);
  EXPECT_TRUE(Traced(u"Can't query Engine interface"));
  for (const host::TraceLine& line : services_.tracer->lines()) {
    if (line.text == u"Can't query Engine interface") {
      EXPECT_EQ(300u, line.level);
    }
  }
  local->Release();
  base->Release();
  engine->Release();
}

TEST_F(EngineComponents, AHostAllocatorFailingAtAnyCallGivesACodeAndLeaksNothing) {
  // Count the calls of a run that succeeds, then fail each one in turn.
  long total = 0;
  for (long fail_at = 0;; ++fail_at) {
    allocator_->FailAt(fail_at);
    obx::result_t last = kOk;
    IZAQEngine* engine = NewEngine();
    if (engine != nullptr) {
      last = engine->Init(u"/tmp");
      void* out = nullptr;
      const DataBaseLocation location{base_.c_str(), nullptr};
      if (obx::Succeeded(last)) last = engine->LoadDataBaseEx(allocator_, &location, &out);
      if (obx::Succeeded(last) && out != nullptr) {
        auto* base = static_cast<IZAQDataBase*>(out);
        uint64_t timestamp = 0;
        Version version;
        obx::types::vector_t<FilterOption> options;
        obx::types::string_t plugins;
        last = base->GetDBInfo(&timestamp);
        if (obx::Succeeded(last)) last = base->GetVersion(&version);
        if (obx::Succeeded(last)) last = base->GetPluginsVersion(plugins);
        if (obx::Succeeded(last)) last = base->GetFilterOptions(options);
        void* list = nullptr;
        // The double makes no engine lists: creation ends in the no-memory code.
        const obx::result_t listed = base->CreateIPList(allocator_, &list);
        EXPECT_TRUE(obx::Failed(listed));
        EXPECT_EQ(nullptr, list);
        base->Release();
      }
      engine->Release();
    } else {
      last = 0xA0000003;
    }
    EXPECT_EQ(0, allocator_->live()) << fail_at;
    if (fail_at == 0) {
      ASSERT_TRUE(obx::Succeeded(last));
      total = allocator_->calls();
      ASSERT_GT(total, 0);
      continue;
    }
    if (fail_at > total) break;
  }
}

}  // namespace
