// The library entry and the two interface objects, as a host sees them through the loader.
#include <cstring>

#include "plugins/hostseek/tests/hostseek_fixture.h"
#include "tracking_allocator.h"
#include "zaq/errors.h"

namespace {

using namespace hostseek_test;

using LibraryTest = LoadedHostSeek;

TEST_F(LibraryTest, SecondInitRegistersNothingNewAndBothObjectsCarryTheVersion) {
  Load({"127.0.0.1"}, -1, ZAQ_LOG_FLOOD);
  EXPECT_TRUE(Logged(ZAQ_LOG_FLOOD, "Internal variables inited"));
  const uint32_t items = context_->item_count;
  const uint32_t records = context_->library_count;
  ClearLog();
  ASSERT_TRUE(context_.Load(kLibraryIdHostSeek));
  EXPECT_EQ(items, context_->item_count);
  EXPECT_EQ(records, context_->library_count);
  size_t already = 0;
  for (const LogLine& line : Log()) already += line.text == "Interface already created" ? 1 : 0;
  EXPECT_EQ(2u, already);
  EXPECT_EQ(sync_, FindInterface(context_.get(), kInterfaceIdHostSeek));

  for (PluginInterface* object : {static_cast<PluginInterface*>(sync_), static_cast<PluginInterface*>(async_)}) {
    EXPECT_EQ(5, object->GetMajor());
    EXPECT_EQ(8, object->GetMinor());
    EXPECT_EQ(4, object->GetCrFix());
    EXPECT_EQ(0, object->GetBuild());
    EXPECT_STREQ("5.8.4.0", object->GetVersionText());
    EXPECT_EQ(ZAQDefaultAllocator(), object->GetAllocator());
  }
}

TEST_F(LibraryTest, CreationRefusalsAndTheRecordOfTheDefaultResolver) {
  Load({"127.0.0.1"});
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  void* resolver = reinterpret_cast<void*>(1);
  EXPECT_EQ(uint32_t{ZAQ_ERROR_INVALID_ARGUMENT}, sync_->ZAQHostSeekCreate(allocator, nullptr));
  EXPECT_EQ(uint32_t{ZAQ_ERROR_INVALID_ARGUMENT}, sync_->ZAQHostSeekCreate(nullptr, &resolver));
  EXPECT_EQ(0u, sync_->ZAQHostSeekDestroy(nullptr));

  ZAQHostSeek* record = sync_->GetZAQHostSeek(allocator);
  ASSERT_NE(nullptr, record);
  ASSERT_NE(nullptr, record->run);
  EXPECT_EQ(nullptr, record->user_data);
  ASSERT_EQ(0u, sync_->ZAQHostSeekCreate(allocator, &record->user_data));
  ASSERT_NE(nullptr, record->user_data);

  ZAQDnsRequest request = {};
  EXPECT_EQ(uint32_t{ZAQ_ERROR_DNS_INIT}, record->run(nullptr, &request, 1, 1000));
  EXPECT_EQ(uint32_t{ZAQ_ERROR_DNS_INIT}, record->run(record->user_data, nullptr, 1, 1000));
  EXPECT_EQ(0, request.status) << "untouched";

  // A time-out of 0 (or one that is negative as a signed number) runs nothing.
  for (uint32_t timeout : {0u, 0x80000000u}) {
    ZAQDnsRequest two[2] = {};
    std::strcpy(two[0].name, "a.test");
    std::strcpy(two[1].name, "b.test");
    ClearLog();
    EXPECT_EQ(uint32_t{ZAQ_ERROR_DNS_INIT}, record->run(record->user_data, two, 2, timeout));
    EXPECT_EQ(2, two[0].status);
    EXPECT_EQ(2, two[1].status);
    EXPECT_TRUE(Logged(ZAQ_LOG_ERROR, "ZAQDefaultResolverRun: rsv_settimeout returned (-22)"));
  }
  EXPECT_TRUE(server_.questions().empty());
  EXPECT_EQ(0u, sync_->ZAQHostSeekDestroy(record->user_data));
  ZAQFree(allocator, record);
}

TEST_F(LibraryTest, AConfigurationWithoutServersMakesNoResolver) {
  Load({});
  void* resolver = reinterpret_cast<void*>(1);
  EXPECT_EQ(uint32_t{ZAQ_ERROR_DNS_INIT}, sync_->ZAQHostSeekCreate(ZAQDefaultAllocator(), &resolver));
  EXPECT_EQ(nullptr, resolver);
  EXPECT_TRUE(Logged(ZAQ_LOG_ERROR, "ZAQHostSeekCreate: rsv_init returned (-4)"));
}

TEST_F(LibraryTest, AMissingConfigurationFileMakesNoResolver) {
  Load({"127.0.0.1"});
  std::filesystem::remove(dir_ / "resolv.conf");
  void* resolver = nullptr;
  EXPECT_EQ(uint32_t{ZAQ_ERROR_DNS_INIT}, sync_->ZAQHostSeekCreate(ZAQDefaultAllocator(), &resolver));
  EXPECT_EQ(nullptr, resolver);
}

TEST_F(LibraryTest, EveryBlockGoesThroughTheCallersAllocatorAndNoMemoryIsAnError) {
  Load({"127.0.0.1"});
  dns_test::Script answer;
  answer.records = {{dns_test::kA, dns_test::AData("192.0.2.1")}};
  server_.Add("a.test", dns_test::kA, answer);
  TrackingAllocator allocator;
  void* resolver = reinterpret_cast<void*>(1);
  allocator.FailAfter(0);
  EXPECT_EQ(uint32_t{ZAQ_ERROR_NO_MEMORY}, sync_->ZAQHostSeekCreate(allocator.record(), &resolver));
  EXPECT_EQ(nullptr, resolver);
  allocator.FailAfter(-1);
  ASSERT_EQ(0u, sync_->ZAQHostSeekCreate(allocator.record(), &resolver));
  const size_t made = allocator.live();
  ZAQDnsRequest requests[2] = {};
  std::strcpy(requests[0].name, "a.test");
  std::strcpy(requests[1].name, "b.test");
  // A run that cannot get its blocks did not run: no request may read "no such name".
  for (int countdown = 0; countdown < 3; ++countdown) {
    allocator.FailAfter(countdown);
    EXPECT_EQ(uint32_t{ZAQ_ERROR_NO_MEMORY}, sync_->ZAQDefaultResolverRun(resolver, requests, 2, 1000))
        << countdown;
    EXPECT_EQ(2, requests[0].status);
    EXPECT_EQ(2, requests[1].status);
    EXPECT_EQ(made, allocator.live());
  }
  allocator.FailAfter(-1);
  EXPECT_EQ(0u, sync_->ZAQDefaultResolverRun(resolver, requests, 2, 1000));
  EXPECT_EQ(0, requests[0].status);
  EXPECT_EQ(1, requests[1].status);
  EXPECT_EQ(made, allocator.live());
  EXPECT_EQ(0u, sync_->ZAQHostSeekDestroy(resolver));
  EXPECT_EQ(0u, allocator.live());

  Hostseek::IResolver* async = reinterpret_cast<Hostseek::IResolver*>(1);
  EXPECT_EQ(uint32_t{ZAQ_ERROR_INVALID_ARGUMENT}, async_->CreateResolver(allocator.record(), nullptr));
  allocator.FailAfter(0);
  EXPECT_EQ(uint32_t{ZAQ_ERROR_NO_MEMORY}, async_->CreateResolver(allocator.record(), &async));
  EXPECT_EQ(nullptr, async);
  allocator.FailAfter(-1);
  ASSERT_EQ(0u, async_->CreateResolver(allocator.record(), &async));
  allocator.FailAfter(0, true);
  EXPECT_EQ(1u, async->AddRequest("a.test", "A"));
  allocator.FailAfter(-1);
  // Queued requests go with the resolver, through the allocator it was made with.
  EXPECT_EQ(0u, async->AddRequest("a.test", "A"));
  EXPECT_EQ(0u, async->AddRequest("b.test", "MX"));
  ZAQDelete(allocator.record(), async);
  EXPECT_EQ(0u, allocator.live());
}

}  // namespace
