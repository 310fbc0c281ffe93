// The module glue with test components: factories, creation through the host allocator, the
// module lock, interface queries, the parent link and reference counting across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "adapter/module/module.h"
#include "host/framework/services.h"
#include "zaq/obx/module.h"

namespace {

using zaq_adapter::ModuleLockCount;

std::atomic<int> g_destroyed{0};

class ITestEngine : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0xEDFDEF0B;
  virtual int Answer() = 0;

 protected:
  ~ITestEngine() = default;
};

class TestEngine : public zaq_adapter::ComponentRoot,
                   public ITestEngine,
                   public zaq_adapter::CParentHolder,
                   public zaq_adapter::zaq_engine554::CGlobalsInitializer {
 public:
  explicit TestEngine(obx::IServiceLocator* locator) : ComponentRoot(locator) {}
  ~TestEngine() override { ++g_destroyed; }
  int Answer() override { return 42; }
  void* FindPart(obx::iid_t iid) {
    switch (iid) {
      case obx::IObject::iid:
      case ITestEngine::iid: return static_cast<ITestEngine*>(this);
      case zaq_adapter::kParentHolderIid: return static_cast<zaq_adapter::CParentHolder*>(this);
      case zaq_adapter::kGlobalsInitializerIid:
        return static_cast<zaq_adapter::zaq_engine554::CGlobalsInitializer*>(this);
      default: return nullptr;
    }
  }
};

class ThrowingEngine : public zaq_adapter::ComponentRoot, public ITestEngine {
 public:
  explicit ThrowingEngine(obx::IServiceLocator* locator) : ComponentRoot(locator) {
    throw std::bad_alloc();
  }
  int Answer() override { return 0; }
  void* FindPart(obx::iid_t) { return nullptr; }
};

class ModuleGlue : public testing::Test {
 protected:
  void SetUp() override { g_destroyed = 0; }
  host::StandardServices services_;
  obx::IServiceLocator* locator() { return services_.locator.get(); }
};

TEST_F(ModuleGlue, UnknownClassIdGivesNoFactoryAndLeavesTheLock) {
  const long before = ModuleLockCount();
  for (uint32_t id : {0x12345678u, 0u}) {
    obx::IObjectFactory* factory = reinterpret_cast<obx::IObjectFactory*>(this);
    EXPECT_EQ(0x80000043u, obxGetObjectFactory(locator(), id, &factory)) << std::hex << id;
    EXPECT_EQ(nullptr, factory);
  }
  EXPECT_EQ(before, ModuleLockCount());
}

TEST_F(ModuleGlue, TheModuleMayUnloadOnlyWithoutFactoriesAndComponents) {
  ASSERT_EQ(0, obxCanUnloadModule());
  obx::IObjectFactory* factory = nullptr;
  ASSERT_EQ(0u, zaq_adapter::MakeFactory<TestEngine>(locator(), &factory));
  EXPECT_EQ(1, obxCanUnloadModule());
  ITestEngine* engine = nullptr;
  ASSERT_EQ(0u, factory->CreateInstance(locator(), ITestEngine::iid, reinterpret_cast<void**>(&engine)));
  EXPECT_EQ(2, ModuleLockCount());
  EXPECT_EQ(0u, factory->Release());
  EXPECT_EQ(1, obxCanUnloadModule());
  EXPECT_EQ(42, engine->Answer());
  EXPECT_EQ(0u, engine->Release());
  EXPECT_EQ(1, g_destroyed.load());
  EXPECT_EQ(0, obxCanUnloadModule());
  EXPECT_EQ(0, services_.allocator->live_blocks());
}

TEST_F(ModuleGlue, PartsAreDistinctPointersThatCountOnTheObject) {
  obx::IObjectFactory* factory = nullptr;
  ASSERT_EQ(0u, zaq_adapter::MakeFactory<TestEngine>(locator(), &factory));
  obx::IObject* object = nullptr;
  ASSERT_EQ(0u, factory->CreateInstance(locator(), 0, reinterpret_cast<void**>(&object)));
  factory->Release();
  void* part = nullptr;
  ASSERT_EQ(0u, object->QueryInterface(zaq_adapter::kParentHolderIid, &part));
  EXPECT_NE(static_cast<void*>(object), part);
  EXPECT_EQ(3u, object->AddRef());  // the creation's, the query's and this one
  object->Release();
  void* none = this;
  EXPECT_EQ(0x80000001u, object->QueryInterface(0xC96F951B, &none));
  EXPECT_EQ(nullptr, none);
  // The parent link: held with a reference, refused on an object that has none.
  auto parent = obx::Ptr<obx::Object<host::RecordingTracer>>::Adopt(obx::Object<host::RecordingTracer>::Create());
  EXPECT_EQ(0x20000000u, setParentObject(object, parent.get()));
  EXPECT_EQ(3u, parent->AddRef());
  parent->Release();
  EXPECT_EQ(0xA0000000u, setParentObject(parent.get(), object));
  EXPECT_EQ(1u, object->Release());
  EXPECT_EQ(0u, object->Release());
  // Only the test's own reference is left on the parent.
  EXPECT_EQ(2u, parent->AddRef());
  parent->Release();
  EXPECT_EQ(1, g_destroyed.load());
}

TEST_F(ModuleGlue, AThrowingConstructorIsTracedMappedAndLeavesNothing) {
  obx::IObjectFactory* factory = nullptr;
  ASSERT_EQ(0u, zaq_adapter::MakeFactory<ThrowingEngine>(locator(), &factory));
  const long before = ModuleLockCount();
  void* out = this;
  EXPECT_EQ(0x80000041u, factory->CreateInstance(locator(), ITestEngine::iid, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(before, ModuleLockCount());
  EXPECT_EQ(0, services_.allocator->live_blocks());
  bool traced = false;
  for (const host::TraceLine& line : services_.tracer->lines()) {
    traced = traced || (line.level == 300 &&
                        line.text.rfind(u"Exception during object construction: ", 0) == 0);
  }
  EXPECT_TRUE(traced);
  factory->Release();

  // A refusing allocator is the same failure.
  ASSERT_EQ(0u, zaq_adapter::MakeFactory<TestEngine>(locator(), &factory));
  services_.allocator->set_refuse(true);
  EXPECT_EQ(0x80000041u, factory->CreateInstance(locator(), ITestEngine::iid, &out));
  services_.allocator->set_refuse(false);
  factory->Release();
  EXPECT_EQ(0, ModuleLockCount());
}

TEST_F(ModuleGlue, ReferencesFromManyThreadsDestroyOnce) {
  obx::IObjectFactory* factory = nullptr;
  ASSERT_EQ(0u, zaq_adapter::MakeFactory<TestEngine>(locator(), &factory));
  ITestEngine* engine = nullptr;
  ASSERT_EQ(0u, factory->CreateInstance(locator(), ITestEngine::iid, reinterpret_cast<void**>(&engine)));
  factory->Release();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([engine] {
      for (int i = 0; i < 20000; ++i) {
        engine->AddRef();
        engine->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, g_destroyed.load());
  EXPECT_EQ(0u, engine->Release());
  EXPECT_EQ(1, g_destroyed.load());
  EXPECT_EQ(0, ModuleLockCount());
}

}  // namespace

#include "adapter/flat/process_state.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "host/framework/host_services.h"

namespace {

TEST_F(ModuleGlue, ContextsCarryTheSettingsTheHostsEnvironmentNames) {
  auto environment = obx::Ptr<obx::Object<host::Environment>>::Adopt(obx::Object<host::Environment>::Create());
  environment->Set(ZAQ_SETTING_RESOLVER_CONFIG_FILE, "/tmp/resolv.test");
  environment->Set(ZAQ_SETTING_DNS_PORT, "5353");
  services_.locator->Register(obx::IEnvironment::iid, environment.get());
  obx::IObjectFactory* factory = nullptr;
  obxGetObjectFactory(locator(), 0xFADF7FC2, &factory);
  if (factory != nullptr) factory->Release();
  LoaderContext* context = zaq_adapter::CreateDynamicContext(ZAQDefaultAllocator());
  ASSERT_NE(nullptr, context);
  EXPECT_STREQ("/tmp/resolv.test", GetLoaderSetting(context, ZAQ_SETTING_RESOLVER_CONFIG_FILE));
  EXPECT_STREQ("5353", GetLoaderSetting(context, ZAQ_SETTING_DNS_PORT));
  // A name the host does not know keeps the system's value.
  EXPECT_EQ(nullptr, GetLoaderSetting(context, ZAQ_SETTING_RUNTIME_FOLDER));
  zaq_adapter::DestroyDynamicContext(context);
  zaq_adapter::SetHostSettings({});
}

}  // namespace

#include "log_capture.h"

namespace {

TEST(ComponentExceptionLine, NamesTheOperationAndCutsLongTexts) {
  struct Case {
    std::string what;
    size_t length;
  };
  const Case cases[] = {{"bad allocation", 69}, {std::string(2000, 'x'), 999}};
  for (const Case& c : cases) {
    LogCapture log;
    const std::runtime_error e(c.what);
    EXPECT_EQ(0xA0000003u, zaq_adapter::LogComponentException("zaq_engine::CZAQEngine::Init", e));
    ASSERT_EQ(1u, log.lines().size());
    const CapturedLine line = log.lines()[0];
    EXPECT_EQ(static_cast<uint32_t>(ZAQ_LOG_ERROR), line.level);
    EXPECT_EQ(0u, line.text.rfind(u"Exception in (zaq_engine::CZAQEngine::Init), content (", 0));
    EXPECT_EQ(c.length, line.text.size());
  }
}

}  // namespace
