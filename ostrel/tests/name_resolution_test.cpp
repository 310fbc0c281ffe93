// The service's platform factory: numeric names without a look-up, the resolver record's
// request, and the host's name and proxy callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ostrel/platform/zaq_sys_factory.h"
#include "ostrel/transport/consumers.h"
#include "temp_dir.h"
#include "transport_support.h"

namespace {

// A resolver record that answers 192.0.2.7 and keeps what it was asked.
struct RecordingResolver {
  std::vector<std::string> names;
  std::vector<uint64_t> lengths;
  // Two separate ways to fail: answer is the result of the whole call, status that of the single
  // request in it.
  uint32_t answer = 0;
  int32_t status = 0;
  // Static because the record holds a plain function pointer; user_data brings the object back.
  // The address is written even when status or answer reports a failure, which lets the tests see
  // that the resolver drops it.
  static uint32_t Run(void* user_data, ZAQDnsRequest* requests, uint32_t count, uint32_t) {
    auto* self = static_cast<RecordingResolver*>(user_data);
    EXPECT_EQ(count, 1u);
    self->names.emplace_back(requests[0].name);
    self->lengths.push_back(requests[0].text_length);
    requests[0].status = self->status;
    const uint8_t address[4] = {192, 0, 2, 7};
    std::memcpy(requests[0].ipv4, address, 4);
    return self->answer;
  }
};

TEST(ZaqResolverImpl, DottedQuadsNeedNoLookUpOtherNamesGoToTheRecord) {
  RecordingResolver recorder;
  ZAQHostSeek record{&RecordingResolver::Run, &recorder};
  ostrel::ZaqResolverImpl resolver(nullptr, nullptr, &record);
  // Starts at 1, which none of the expected results equals, so a resolver that leaves it untouched
  // is noticed.
  uint32_t address = 1;
  EXPECT_EQ(resolver.Resolve("10.1.2.3", &address, 100), 0u);
  // The first octet becomes the highest byte: 10, 1, 2, 3 gives 0x0A, 0x01, 0x02, 0x03. The empty
  // list of names then shows that the record wasn't asked.
  EXPECT_EQ(address, 0x0A010203u);
  EXPECT_TRUE(recorder.names.empty());

  struct Case {
    const char* name;
  } cases[] = {{"10.1.2"}, {"10.1.2.256"}, {"10.1.2.3."}, {"updates.test"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    address = 1;
    EXPECT_EQ(resolver.Resolve(c.name, &address, 100), 0u);
    EXPECT_EQ(address, 0xC0000207u);
    ASSERT_FALSE(recorder.names.empty());
    EXPECT_EQ(recorder.names.back(), c.name);
  }

  // A name of 300 characters is cut to 255 and still looked up. The text and the length passed
  // beside it must agree on the cut.
  std::string long_name(300, 'a');
  EXPECT_EQ(resolver.Resolve(long_name.c_str(), &address, 100), 0u);
  EXPECT_EQ(recorder.names.back(), std::string(255, 'a'));
  EXPECT_EQ(recorder.lengths.back(), 255u);
}

TEST(ZaqResolverImpl, FailuresOfTheRecord) {
  LogCapture log;
  RecordingResolver recorder;
  ZAQHostSeek record{&RecordingResolver::Run, &recorder};
  ostrel::ZaqResolverImpl resolver(nullptr, nullptr, &record);
  uint32_t address = 1;
  // A failed request is an ordinary outcome: the call answers 1, the address is set to 0 although
  // the record wrote one, and nothing is logged.
  recorder.status = 1;
  EXPECT_EQ(resolver.Resolve("updates.test", &address, 100), 1u);
  EXPECT_EQ(address, 0u);
  EXPECT_TRUE(log.lines().empty());
  recorder.status = 0;
  // Here the request looks fine but the call itself answers 7. That also fails, and this time it
  // is logged with the number.
  recorder.answer = 7;
  EXPECT_EQ(resolver.Resolve("updates.test", &address, 100), 1u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, u"ZAQHostSeekRunWrapper failed: ResolveCb result = [7]");
}

TEST(ZaqResolverImpl, WithoutAResolverLibraryOnlyNumericNamesResolve) {
  // Made before the resolver because the constructor itself logs that no default record could be
  // created.
  LogCapture log;
  ostrel::ZaqResolverImpl resolver(nullptr, nullptr, nullptr);
  ASSERT_FALSE(log.lines().empty());
  // rfind with position 0 matches only at the start of the text, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(log.lines().back().text.rfind(u"CreateDefaultHostSeekWrapper failed: ", 0), 0u);
  uint32_t address = 0;
  EXPECT_EQ(resolver.Resolve("127.0.0.1", &address, 100), 0u);
  EXPECT_EQ(address, 0x7F000001u);
  // Without a record a name fails at once with a log line of its own, while the numeric address
  // above still worked.
  EXPECT_EQ(resolver.Resolve("updates.test", &address, 100), 1u);
  EXPECT_EQ(log.lines().back().text, u"ZaqResolver: no resolver found");
}

class Addresses : public ostrel::sys_api::IHostConsumer {
 public:
  uint32_t OnAddress(const char* address) override {
    seen.emplace_back(address);
    // Refuses from the refuse_after-th address on, and the refused address is kept too. With 2,
    // the first address answers 0 and the second answers 1, leaving two entries in seen.
    return seen.size() >= refuse_after ? 1 : 0;
  }
  std::vector<std::string> seen;
  size_t refuse_after = 100;
};

class Proxies : public ostrel::sys_api::IProxyConsumer {
 public:
  uint32_t OnProxy(const OstrelProxyInfo* proxy) override {
    hosts.emplace_back(proxy->host);
    ports.push_back(proxy->port);
    return 0;
  }
  std::vector<std::string> hosts;
  std::vector<uint16_t> ports;
};

// Missing callbacks don't mean missing resolvers: both objects are made, and their Resolve
// succeeds without calling the consumer.
TEST(ZaqSysFactoryImpl, WithoutCallbacksNothingIsReported) {
  TempDir dir;
  ostrel::ZaqSysFactoryImpl factory(nullptr, nullptr, nullptr, dir.path().c_str());
  ostrel::sys_api::IHostResolver* hosts = nullptr;
  ostrel::sys_api::IProxyResolver* proxies = nullptr;
  factory.CreateHostResolver(&hosts);
  factory.CreateProxyResolver(&proxies);
  ASSERT_NE(hosts, nullptr);
  ASSERT_NE(proxies, nullptr);
  Addresses addresses;
  Proxies found;
  EXPECT_EQ(hosts->Resolve("updates.test", 100, &addresses), 0u);
  EXPECT_EQ(proxies->Resolve("updates.test:443", 100, &found), 0u);
  EXPECT_TRUE(addresses.seen.empty());
  EXPECT_TRUE(found.hosts.empty());
  factory.DestroyHostResolver(hosts);
  factory.DestroyProxyResolver(proxies);
  // Destroy takes the pointer by reference and clears it.
  EXPECT_EQ(hosts, nullptr);
}

TEST(ZaqSysFactoryImpl, TheHostsCallbacksFeedTheConsumers) {
  TempDir dir;
  ostrel_test::HostCallbacks host;
  host.addresses["updates.test"] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  char proxy_host[] = "proxy.test";
  host.proxies.push_back({proxy_host, 3128, nullptr, nullptr, 1});
  // Each slot decides by its own entry: no proxy callback, the base's resolver.
  OstrelHostCallbacks names_only{nullptr, nullptr, &host.name_callback, nullptr};
  // Both passes share one host, so its list of calls grows across them. The host names must behave
  // alike in both, and only the proxies may differ.
  for (bool with_proxies : {true, false}) {
    ostrel::ZaqSysFactoryImpl factory(nullptr, nullptr,
                                      with_proxies ? &host.record : &names_only,
                                      dir.path().c_str());
    ostrel::sys_api::IHostResolver* hosts = nullptr;
    ostrel::sys_api::IProxyResolver* proxies = nullptr;
    factory.CreateHostResolver(&hosts);
    factory.CreateProxyResolver(&proxies);
    Addresses addresses;
    EXPECT_EQ(hosts->Resolve("updates.test", 100, &addresses), 0u);
    EXPECT_EQ(addresses.seen, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    // A consumer's refusal ends the host's walk and fails the call.
    Addresses refusing;
    refusing.refuse_after = 2;
    EXPECT_EQ(hosts->Resolve("updates.test", 100, &refusing), 1u);
    EXPECT_EQ(refusing.seen.size(), 2u);
    // A name the callback doesn't know fails with 1, unlike a missing callback, which succeeds
    // with nothing reported.
    EXPECT_EQ(hosts->Resolve("missing.test", 100, &addresses), 1u);
    Proxies found;
    EXPECT_EQ(proxies->Resolve("updates.test:443", 100, &found), 0u);
    EXPECT_EQ(found.hosts, with_proxies ? std::vector<std::string>{"proxy.test"}
                                        : std::vector<std::string>{});
    factory.DestroyHostResolver(hosts);
    factory.DestroyProxyResolver(proxies);
  }
  std::vector<std::string> calls = host.Calls();
  // One call over both passes: the pass with names_only never reached the host's proxy callback.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "proxy updates.test:443"), 1);
}

TEST(ProxyConsumer, AuthTypesBecomeLibcurlMasksAndNullTextsEmpty) {
  struct Case {
    // 4294967279 is 0xFFFFFFEF, every bit but 0x10, which is libcurl's mask for any method. 1 is
    // its Basic bit and 8 its NTLM bit. Types outside 0 to 2, such as 3 and -1, give an empty
    // mask.
    int32_t type;
    uint32_t mask;
  } cases[] = {{0, 4294967279u}, {1, 1}, {2, 8}, {3, 0}, {-1, 0}};
  for (const Case& c : cases) {
    ostrel::ProxyConsumer consumer;
    char host[] = "proxy.test";
    OstrelProxyInfo info{host, 8080, nullptr, nullptr, c.type};
    EXPECT_EQ(consumer.OnProxy(&info), 0u);
    ASSERT_EQ(consumer.proxies.size(), 1u);
    EXPECT_EQ(consumer.proxies[0].auth, c.mask) << c.type;
    EXPECT_EQ(consumer.proxies[0].user, "");
    EXPECT_EQ(consumer.proxies[0].password, "");
  }
}

TEST(HostConsumer, OnlyNumericAddressesBecomeResolveEntries) {
  LogCapture log;
  ostrel::HostConsumer consumer;
  // Three of the seven texts are plain addresses. The other four are a name with a port, two
  // addresses joined by a comma, an octet above 255 and an empty text; a colon-separated name or a
  // comma would have a meaning of its own in a libcurl resolve entry.
  for (const char* text : {"10.0.0.1", "::1", "evil.test:443:10.0.0.9", "10.0.0.1,10.0.0.2",
                           "fe80::1", "10.0.0.256", ""}) {
    // A rejected text still answers 0, so one bad address doesn't end the host's walk. It is only
    // logged, which gives the four lines counted below.
    EXPECT_EQ(consumer.OnAddress(text), 0u);
  }
  EXPECT_EQ(consumer.addresses, (std::vector<std::string>{"10.0.0.1", "::1", "fe80::1"}));
  EXPECT_EQ(log.lines().size(), 4u);
}

}  // namespace
