// The bridges to the host's services: the log callback and its tracer slot, the resolver run
// functions over both host resolver kinds, and the cloud transport callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter/bridges/bridges.h"
#include "host/framework/host_services.h"
#include "host/framework/services.h"

namespace {

using namespace zaq_adapter;

ZAQDnsRequest Request(const char* name, int32_t kind = 0) {
  ZAQDnsRequest r;
  std::memset(&r, 0, sizeof(r));
  r.kind = kind;
  std::strncpy(r.name, name, sizeof(r.name) - 1);
  return r;
}

// Answers each record with a text of its own name; refuses the call whose number is given.
class CountingResolver : public obx::IHostResolver {
 public:
  using Interfaces = obx::InterfaceList<obx::IHostResolver>;
  virtual ~CountingResolver() = default;
  obx::result_t Resolve(obx::HostResolveRecordV1* records, uint32_t count, uint32_t) override {
    ++calls;
    seen.insert(seen.end(), records, records + count);
    if (calls == refuse_call) return obx::errors::kUnexpected;
    for (uint32_t i = 0; i < count; ++i) {
      records[i].status = 0;
      std::snprintf(records[i].text, sizeof(records[i].text), "answer %s", records[i].name);
      records[i].text_length = static_cast<uint32_t>(std::strlen(records[i].text));
      const uint8_t address[4] = {10, 0, 0, static_cast<uint8_t>(calls)};
      std::memcpy(records[i].ipv4, address, 4);
      records[i].ipv4_prefix = 32;
    }
    return obx::errors::kOk;
  }
  int calls = 0;
  int refuse_call = 0;
  std::vector<obx::HostResolveRecordV1> seen;
};

class CountingResolver2 : public obx::IHostResolver2 {
 public:
  using Interfaces = obx::InterfaceList<obx::IHostResolver2>;
  virtual ~CountingResolver2() = default;
  obx::result_t Resolve(obx::HostResolveRecordV2* records, uint32_t count, uint32_t) override {
    seen.assign(records, records + count);
    if (refuse) return obx::errors::kUnexpected;
    for (uint32_t i = 0; i < count; ++i) {
      records[i].status = 0;
      records[i].family = 16;
      records[i].prefix = 64;
      for (int b = 0; b < 16; ++b) records[i].address[b] = static_cast<uint8_t>(0xF0 + b);
    }
    return obx::errors::kOk;
  }
  bool refuse = false;
  std::vector<obx::HostResolveRecordV2> seen;
};

TEST(LogBridge, LevelsMapAndOthersGiveZero) {
  const struct {
    uint32_t level;
    uint32_t host;
  } cases[] = {{0, 0}, {1, 200}, {2, 300}, {3, 500}, {4, 600}, {5, 700}, {6, 800}, {7, 900}, {8, 0},
               {0xFFFFFFFF, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.host, HostTraceLevel(c.level)) << c.level;
}

TEST(LogBridge, WholeLineReachesTheTracerOnlyWhileItsOwnerHoldsTheSlot) {
  host::StandardServices first;
  host::StandardServices second;
  const int owner_a = 0, owner_b = 0;
  const std::u16string line = u"Grüße aus Köln 😀";
  OBXLogCallback(2, line.c_str(), static_cast<uint32_t>(line.size()));  // no tracer: nothing

  SetModuleTracer(first.tracer.get(), &owner_a);
  OBXLogCallback(5, line.c_str(), static_cast<uint32_t>(line.size()));
  ASSERT_EQ(1u, first.tracer->lines().size());
  EXPECT_EQ(700u, first.tracer->lines()[0].level);
  EXPECT_EQ(line, first.tracer->lines()[0].text);

  // Another component takes the slot; the first one's end leaves it alone.
  SetModuleTracer(second.tracer.get(), &owner_b);
  ClearModuleTracer(&owner_a);
  OBXLogCallback(1, u"x", 1);
  EXPECT_EQ(1u, first.tracer->lines().size());
  ASSERT_EQ(1u, second.tracer->lines().size());
  EXPECT_EQ(200u, second.tracer->lines()[0].level);

  ClearModuleTracer(&owner_b);
  EXPECT_EQ(nullptr, AcquireModuleTracer());
  OBXLogCallback(1, u"y", 1);
  EXPECT_EQ(1u, second.tracer->lines().size());
}

TEST(LogBridge, TheSlotKeepsTheTracerAliveAfterItsHostDropsIt) {
  auto* tracer = obx::Object<host::RecordingTracer>::Create();
  const int owner = 0;
  SetModuleTracer(tracer, &owner);
  tracer->Release();  // the host's reference
  OBXLogCallback(2, u"still here", 10);
  obx::ITracer* held = AcquireModuleTracer();
  ASSERT_NE(nullptr, held);
  EXPECT_EQ(1u, static_cast<host::RecordingTracer*>(tracer)->lines().size());
  held->Release();
  ClearModuleTracer(&owner);  // the last reference goes here
}

TEST(ResolveBridge, TheOlderResolverAnswersInOrderAndStopsAtTheFirstRefusal) {
  const struct {
    int refuse_call;
    uint32_t code;
    int answered;
  } cases[] = {{0, 0, 3}, {2, 33, 1}, {1, 33, 0}, {3, 33, 2}};
  for (const auto& c : cases) {
    obx::Ptr<obx::Object<CountingResolver>> resolver =
        obx::Ptr<obx::Object<CountingResolver>>::Adopt(obx::Object<CountingResolver>::Create());
    resolver->refuse_call = c.refuse_call;
    ZAQDnsRequest requests[3] = {Request("a.test"), Request("b.test"), Request("c.test")};
    const ZAQDnsRequest before[3] = {requests[0], requests[1], requests[2]};
    EXPECT_EQ(c.code, OBXResolveCallback(static_cast<obx::IHostResolver*>(resolver.get()),
                                         requests, 3, 500))
        << c.refuse_call;
    for (int i = 0; i < 3; ++i) {
      if (i < c.answered) {
        EXPECT_EQ("answer " + std::string(before[i].name), requests[i].text) << i;
        EXPECT_EQ(i + 1, requests[i].ipv4[3]);
        EXPECT_EQ(32, requests[i].ipv4_prefix);
        EXPECT_EQ(std::strlen(requests[i].text), requests[i].text_length);
      } else {
        EXPECT_EQ(0, std::memcmp(&before[i], &requests[i], sizeof(ZAQDnsRequest))) << i;
      }
    }
  }
}

TEST(ResolveBridge, MissingResolverOrRequests) {
  ZAQDnsRequest request = Request("a.test");
  EXPECT_EQ(1u, OBXResolveCallback(nullptr, &request, 1, 10));
  EXPECT_EQ(1u, OBXResolveCallback2(nullptr, &request, 1, 10));
  auto* resolver = obx::Object<CountingResolver>::Create();
  EXPECT_EQ(0u, OBXResolveCallback(static_cast<obx::IHostResolver*>(resolver), nullptr, 0, 10));
  EXPECT_EQ(0, resolver->calls);
  resolver->Release();
}

TEST(ResolveBridge, RecordsAreFilledByteForByte) {
  ZAQDnsRequest request = Request("1.2.0.192.in-addr.arpa", 1);
  request.status = 7;
  std::strcpy(request.text, "text in");
  request.text_length = 0x100000007ull;  // only the low 32 bits cross
  const uint8_t ipv4[4] = {192, 0, 2, 1};
  std::memcpy(request.ipv4, ipv4, 4);
  request.ipv4_prefix = 24;
  for (int b = 0; b < 16; ++b) request.ipv6[b] = static_cast<uint8_t>(b + 1);
  request.ipv6_prefix = 48;

  obx::HostResolveRecordV1 v1;
  std::memset(&v1, 0, sizeof(v1));
  v1.kind = 1;
  v1.status = 7;
  std::memcpy(v1.name, request.name, sizeof(v1.name));
  std::memcpy(v1.text, request.text, sizeof(v1.text));
  v1.text_length = 7;
  std::memcpy(v1.ipv4, ipv4, 4);
  v1.ipv4_prefix = 24;

  auto* resolver = obx::Object<CountingResolver>::Create();
  resolver->refuse_call = 1;
  ZAQDnsRequest copy = request;
  EXPECT_EQ(33u, OBXResolveCallback(static_cast<obx::IHostResolver*>(resolver), &copy, 1, 10));
  ASSERT_EQ(1u, resolver->seen.size());
  EXPECT_EQ(0, std::memcmp(&v1, &resolver->seen[0], sizeof(v1)));
  resolver->Release();

  // The newer record: IPv4 wins over IPv6; without IPv4 the IPv6 address goes as family 16;
  // without either, family 0.
  obx::HostResolveRecordV2 v2;
  std::memset(&v2, 0, sizeof(v2));
  v2.kind = 1;
  v2.status = 7;
  std::memcpy(v2.name, request.name, sizeof(v2.name));
  std::memcpy(v2.text, request.text, sizeof(v2.text));
  v2.text_length = 7;
  v2.family = 4;
  v2.prefix = 24;
  std::memcpy(v2.address, ipv4, 4);
  host::StandardServices services;
  auto* resolver2 = obx::Object<CountingResolver2>::Create();
  resolver2->refuse = true;
  HostResolver2Record record{services.allocator.get(), static_cast<obx::IHostResolver2*>(resolver2)};
  ZAQDnsRequest requests[3] = {request, request, request};
  std::memset(requests[1].ipv4, 0, 4);
  std::memset(requests[2].ipv4, 0, 4);
  std::memset(requests[2].ipv6, 0, 16);
  EXPECT_EQ(33u, OBXResolveCallback2(&record, requests, 3, 10));
  ASSERT_EQ(3u, resolver2->seen.size());
  EXPECT_EQ(0, std::memcmp(&v2, &resolver2->seen[0], sizeof(v2)));
  obx::HostResolveRecordV2 v6 = v2;
  v6.family = 16;
  v6.prefix = 48;
  for (int b = 0; b < 16; ++b) v6.address[b] = static_cast<uint8_t>(b + 1);
  EXPECT_EQ(0, std::memcmp(&v6, &resolver2->seen[1], sizeof(v6)));
  obx::HostResolveRecordV2 none = v2;
  none.family = 0;
  none.prefix = 0;
  std::memset(none.address, 0, 16);
  EXPECT_EQ(0, std::memcmp(&none, &resolver2->seen[2], sizeof(none)));
  // Refused: nothing copied back.
  EXPECT_EQ(0, std::memcmp(requests[1].ipv6, request.ipv6, 16));

  resolver2->refuse = false;
  EXPECT_EQ(0u, OBXResolveCallback2(&record, requests, 3, 10));
  for (const ZAQDnsRequest& r : requests) {
    EXPECT_EQ(0xF0, r.ipv6[0]);
    EXPECT_EQ(64, r.ipv6_prefix);
  }
  EXPECT_EQ(0, services.allocator->live_blocks());
  resolver2->Release();
}

TEST(ResolveBridge, TheNewerResolverWithoutMemoryAnswersThree) {
  host::StandardServices services;
  auto* resolver2 = obx::Object<CountingResolver2>::Create();
  HostResolver2Record record{services.allocator.get(), static_cast<obx::IHostResolver2*>(resolver2)};
  services.allocator->set_refuse(true);
  ZAQDnsRequest request = Request("a.test");
  EXPECT_EQ(3u, OBXResolveCallback2(&record, &request, 1, 10));
  EXPECT_TRUE(resolver2->seen.empty());
  resolver2->Release();
}

struct CloudHost {
  CloudHost() {
    facade = obx::Ptr<obx::Object<host::CloudClientFacade>>::Adopt(
        obx::Object<host::CloudClientFacade>::Create());
    statistics = obx::Ptr<obx::Object<host::CloudStatistics>>::Adopt(
        obx::Object<host::CloudStatistics>::Create());
    services.locator->Register(obx::IVqnClientFacade::iid,
                               static_cast<obx::IVqnClientFacade*>(facade.get()));
    services.locator->Register(obx::ICloudStatistics::iid,
                               static_cast<obx::ICloudStatistics*>(statistics.get()));
    const int owner = 0;
    SetModuleTracer(services.tracer.get(), &owner);
    context.locator = services.locator.get();
    record = {[](void*, size_t n) { return std::malloc(n); },
              [](void*, void* b, size_t n) { return n == 0 && fail_zero ? nullptr : std::realloc(b, n != 0 ? n : 1); },
              [](void*, void* b) { std::free(b); }, nullptr};
  }
  ~CloudHost() { SetModuleTracer(nullptr, nullptr); }
  static inline bool fail_zero = false;
  host::StandardServices services;
  obx::Ptr<obx::Object<host::CloudClientFacade>> facade;
  obx::Ptr<obx::Object<host::CloudStatistics>> statistics;
  CloudCallbackContext context{};
  ZAQAllocator record{};
};

TEST(CloudBridge, RequestsGoToServiceZaqAndFailuresAreReported) {
  const struct {
    obx::result_t host_failure;
    std::vector<uint8_t> answer;
    uint32_t code;
  } cases[] = {
      {0, {9, 8, 7}, 0},
      {0, {}, 0},
      {0x8000004C, {1}, 33},
  };
  for (const auto& c : cases) {
    CloudHost host;
    host.facade->set_failure(c.host_failure);
    host.facade->set_answer(c.answer);
    uint8_t bytes[] = {5, 8, 4, 200, 1, 2};
    ZAQByteRange request{bytes, sizeof(bytes)};
    ZAQByteRange response{nullptr, 0};
    EXPECT_EQ(c.code, OBXCloudTransportCallback(&host.context, &host.record, 1500, &request,
                                                &response));
    ASSERT_EQ(1u, host.facade->requests().size());
    EXPECT_EQ("zaq", host.facade->requests()[0].service);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof(bytes)), host.facade->requests()[0].bytes);
    EXPECT_EQ(1500u, host.facade->requests()[0].timeout_ms);
    if (c.code == 0) {
      ASSERT_EQ(c.answer.size(), response.size);
      if (response.size != 0) {
        EXPECT_EQ(0, std::memcmp(c.answer.data(), response.data, response.size));
      }
    } else {
      EXPECT_EQ(nullptr, response.data);
      const auto lines = host.services.tracer->lines();
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ(300u, lines[0].level);
      EXPECT_EQ(u"zaq_engine::OBXCloudTransportCallback: IVqnClientFacade::"
                u"MakeSyncRequestDefaultParamsRemote returned error. Code: 8000004c, Timeout: 1500",
                lines[0].text);
    }
    std::free(response.data);
  }
}

TEST(CloudBridge, MissingContextServiceOrMemory) {
  CloudHost host;
  uint8_t byte = 1;
  ZAQByteRange request{&byte, 1};
  ZAQByteRange response{nullptr, 0};
  EXPECT_EQ(1u, OBXCloudTransportCallback(nullptr, &host.record, 10, &request, &response));
  EXPECT_EQ(1u, OBXCloudTransportNotifyCallback(nullptr, &request));
  CloudHost::fail_zero = true;
  EXPECT_EQ(3u, OBXCloudTransportCallback(&host.context, &host.record, 10, &request, &response));
  CloudHost::fail_zero = false;
  host.services.locator->Unregister(obx::IVqnClientFacade::iid);
  host.services.locator->Unregister(obx::ICloudStatistics::iid);
  EXPECT_EQ(1u, OBXCloudTransportCallback(&host.context, &host.record, 10, &request, &response));
  EXPECT_EQ(1u, OBXCloudTransportNotifyCallback(&host.context, &request));
}

TEST(CloudBridge, Notifications) {
  const struct {
    bool disabled;
    obx::result_t host_failure;
    uint32_t code;
    size_t sent;
  } cases[] = {{false, 0, 0, 1}, {true, 0, 0, 0}, {false, 0x80000040, 33, 0}};
  for (const auto& c : cases) {
    CloudHost host;
    host.statistics->set_disabled(c.disabled);
    host.statistics->set_failure(c.host_failure);
    uint8_t bytes[] = {5, 8, 4, 0, 42};
    ZAQByteRange notification{bytes, sizeof(bytes)};
    EXPECT_EQ(c.code, OBXCloudTransportNotifyCallback(&host.context, &notification));
    ASSERT_EQ(c.sent, host.statistics->sent().size());
    if (c.sent != 0) {
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof(bytes)), host.statistics->sent()[0]);
    }
    if (c.code == 33) {
      ASSERT_EQ(1u, host.services.tracer->lines().size());
      EXPECT_EQ(u"Failed vqn statistics send, error code: 80000040",
                host.services.tracer->lines()[0].text);
    }
  }
}

}  // namespace
