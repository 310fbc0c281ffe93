// The default resolver record: made and released through the resolver plug-in, every failure
// logged and answered with 10, nothing left allocated by a failed creation.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/checks/dns/default_hostseek.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/plugins/double_paths.h"
#include "tests/support/dns/dns_test_server.h"
#include "zaq/errors.h"

namespace {

// A resolver interface whose answers the test chooses.
class ScriptedHostSeek final : public ZAQHostSeekInterface {
 public:
  using ZAQHostSeekInterface::ZAQHostSeekInterface;

  ZAQHostSeek* GetZAQHostSeek(const ZAQAllocator* allocator) override {
    if (!make_record) return nullptr;
    return static_cast<ZAQHostSeek*>(ZAQCalloc(allocator, sizeof(ZAQHostSeek)));
  }
  uint32_t ZAQHostSeekCreate(const ZAQAllocator*, void** out) override {
    *out = create_code == 0 ? &resolver_ : nullptr;
    return create_code;
  }
  uint32_t ZAQDefaultResolverRun(void*, ZAQDnsRequest*, uint32_t, uint32_t) override {
    return 0;
  }
  uint32_t ZAQHostSeekDestroy(void* resolver) override {
    destroyed = resolver;
    return destroy_code;
  }

  bool make_record = true;
  uint32_t create_code = 0;
  uint32_t destroy_code = 0;
  void* destroyed = nullptr;
  int resolver_ = 0;
};

class DefaultHostSeekTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FreshContext()); }
  // A context whose table names the resolver library, not loaded yet.
  bool FreshContext() {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdHostSeek, ZAQToUtf16(ZAQ_HOSTSEEK_LIBRARY_PATH)});
    // The in-tree server at 127.0.0.1 answers every name "no such name".
    if (!server_.Start()) return false;
    settings.named = {{ZAQ_SETTING_RESOLVER_CONFIG_FILE, ZAQ_TEST_RESOLVER_CONFIG_FILE},
                      {ZAQ_SETTING_DNS_PORT, std::to_string(server_.port())}};
    context_.reset(host::MakeLoaderContext(allocator_.record(), settings));
    return static_cast<bool>(context_);
  }
  void TearDown() override {
    context_.reset();
    EXPECT_EQ(0u, allocator_.live());
  }

  ScriptedHostSeek* RegisterScripted() {
    EXPECT_TRUE(RegisterInterface<ScriptedHostSeek>(context_.get(), kLibraryIdHostSeek,
                                                    kInterfaceIdHostSeek));
    return dynamic_cast<ScriptedHostSeek*>(FindInterface(context_.get(), kInterfaceIdHostSeek));
  }
  std::u16string LastError() {
    const auto lines = capture_.lines();
    return lines.empty() ? u"" : lines.back().text;
  }

  LogCapture capture_{ZAQ_LOG_WARNING};
  dns_test::Server server_;
  TrackingAllocator allocator_;
  host::LoaderContextOwner context_;
};

TEST_F(DefaultHostSeekTest, RecordFromTheLibraryResolvesAndIsReleased) {
  ASSERT_TRUE(context_.Load(kLibraryIdHostSeek));
  const size_t before = allocator_.live();
  ZAQHostSeek* record = nullptr;
  ASSERT_EQ(0u, CreateDefaultHostSeekWrapper(context_.get(), allocator_.record(), &record));
  ASSERT_NE(nullptr, record);
  EXPECT_TRUE(allocator_.owns(record));
  EXPECT_TRUE(allocator_.owns(record->user_data));
  ZAQDnsRequest request{};
  std::snprintf(request.name, sizeof request.name, "mail.example");
  EXPECT_EQ(0u, record->run(record->user_data, &request, 1, 500));
  EXPECT_EQ(1, request.status);
  EXPECT_EQ(0u, DestroyDefaultHostSeekWrapper(context_.get(), allocator_.record(), record));
  EXPECT_EQ(before, allocator_.live());
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(DefaultHostSeekTest, CreationFailures) {
  const struct {
    const char* name;
    bool no_interface;
    bool make_record;
    uint32_t create_code;
    const char16_t* log;
  } cases[] = {
      {"no interface", true, true, 0,
       u"InitDefaultHostSeek failed: QueryInterface<ZAQHostSeekInterface> returned NULL"},
      {"no record", false, false, 0, u"InitDefaultHostSeek failed: GetZAQHostSeek returned NULL"},
      {"create fails", false, true, 23,
       u"InitDefaultHostSeek failed: ZAQHostSeekCreate returned [23]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(FreshContext());
    if (!c.no_interface) {
      ScriptedHostSeek* scripted = RegisterScripted();
      ASSERT_NE(nullptr, scripted);
      scripted->make_record = c.make_record;
      scripted->create_code = c.create_code;
    }
    const size_t before = allocator_.live();
    auto* record = reinterpret_cast<ZAQHostSeek*>(1);
    EXPECT_EQ(ZAQ_ERROR_HOSTSEEK,
              CreateDefaultHostSeekWrapper(context_.get(), allocator_.record(), &record));
    EXPECT_EQ(nullptr, record);
    EXPECT_EQ(c.log, LastError());
    // The record GetZAQHostSeek made is gone again.
    EXPECT_EQ(before, allocator_.live());
  }
}

TEST_F(DefaultHostSeekTest, DestructionFailures) {
  auto* record = static_cast<ZAQHostSeek*>(ZAQCalloc(allocator_.record(), sizeof(ZAQHostSeek)));
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(ZAQ_ERROR_HOSTSEEK,
            DestroyDefaultHostSeekWrapper(context_.get(), allocator_.record(), record));
  EXPECT_EQ(u"DestroyDefaultHostSeek failed: QueryInterface<ZAQHostSeekInterface> returned NULL",
            LastError());

  ScriptedHostSeek* scripted = RegisterScripted();
  ASSERT_NE(nullptr, scripted);
  int resolver = 0;
  record->user_data = &resolver;
  scripted->destroy_code = 5;
  EXPECT_EQ(ZAQ_ERROR_HOSTSEEK,
            DestroyDefaultHostSeekWrapper(context_.get(), allocator_.record(), record));
  EXPECT_EQ(&resolver, scripted->destroyed);
  EXPECT_EQ(u"DestroyDefaultHostSeek failed: ZAQHostSeekDestroy returned [5]", LastError());
  // The record is kept for the caller.
  EXPECT_TRUE(allocator_.owns(record));

  scripted->destroy_code = 0;
  EXPECT_EQ(0u, DestroyDefaultHostSeekWrapper(context_.get(), allocator_.record(), record));
  EXPECT_FALSE(allocator_.owns(record));
}

}  // namespace
