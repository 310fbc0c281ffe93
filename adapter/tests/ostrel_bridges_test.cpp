// The update service's host callbacks over the stand-in host's forward resolver and proxy
// providers, and the URL reader behind the older provider's request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/bridges/bridges.h"
#include "adapter/bridges/ostrel_bridges.h"
#include "host/framework/host_services.h"
#include "host/framework/services.h"

namespace {

using zaq_adapter::OBXOstrelProxyCallback;
using zaq_adapter::OBXOstrelProxyCallback2;
using zaq_adapter::OBXOstrelResolveCallback;

// What the consumer was handed; it answers `stop_at`'s item with 9.
struct Consumer {
  std::vector<std::string> items;
  size_t stop_at = SIZE_MAX;
  OstrelConsumerRecord record{&Consumer::Address, this};

  static uint32_t Address(void* self, const void* item) {
    auto* c = static_cast<Consumer*>(self);
    c->items.emplace_back(static_cast<const char*>(item));
    return c->items.size() - 1 == c->stop_at ? 9 : 0;
  }
  static uint32_t Proxy(void* self, const void* item) {
    auto* c = static_cast<Consumer*>(self);
    const auto* p = static_cast<const OstrelProxyInfo*>(item);
    c->items.push_back(std::string(p->host) + ":" + std::to_string(p->port) + " " + p->user + "/" +
                       p->password + " " + std::to_string(p->auth_type));
    return c->items.size() - 1 == c->stop_at ? 9 : 0;
  }
};

class OstrelBridges : public testing::Test {
 protected:
  void SetUp() override { zaq_adapter::SetModuleTracer(services_.tracer.get(), this); }
  void TearDown() override { zaq_adapter::ClearModuleTracer(this); }
  bool Traced(const std::u16string& text) {
    for (const host::TraceLine& line : services_.tracer->lines()) {
      if (line.text.find(text) != std::u16string::npos) return true;
    }
    return false;
  }
  host::StandardServices services_;
};

TEST(UrlSplitter, RequestsAndRefusals) {
  struct Case {
    const char* text;
    const char* host;  // null: refused with `error`
    uint16_t port;
    const char* error;
  };
  const Case cases[] = {
      {"URL:host:8080", "host", 8080, nullptr},
      {"host:8080", "host", 8080, nullptr},
      {"url:host:8080", "host", 8080, nullptr},
      {"host", "host", 0, nullptr},
      {"https://updates.test:443/path?q#f", "updates.test", 443, nullptr},
      {"http://u:p@proxy.test:3128", "proxy.test", 3128, nullptr},
      {"[::1]:8080", "::1", 8080, nullptr},
      {"10.1.2.3:80", "10.1.2.3", 80, nullptr},
      {"mailto:someone@example.test", "", 0, nullptr},
      {"[::1", nullptr, 0, "Host name is specified the IPv6 address, which is not closed by ']'"},
      {"u:p@", nullptr, 0, "URL string con not contain user information without a host name or address"},
      {":80", nullptr, 0, "URL string can not contain port without a host name or address"},
      {":p@host", nullptr, 0, "URL string can not contain password without a user name"},
      {"host:", nullptr, 0, "If URL without scheme contains a colon after host it must contain a port after colon"},
      {"http://", nullptr, 0, "No authority information or path present after URL scheme"},
      {"host:70000", nullptr, 0, "URL port is out of range"},
  };
  for (const Case& c : cases) {
    if (c.host != nullptr) {
      const zaq_adapter::ProxyQuestion q = zaq_adapter::ProxyQuestionOf(c.text);
      EXPECT_EQ(c.host, q.host) << c.text;
      EXPECT_EQ(c.port, q.port) << c.text;
    } else {
      try {
        zaq_adapter::ProxyQuestionOf(c.text);
        ADD_FAILURE() << c.text << " accepted";
      } catch (const zaq_adapter::UrlError& e) {
        EXPECT_STREQ(c.error, e.what()) << c.text;
      }
    }
  }
  // A word before the colon that is no port is a scheme: "localhost:abc" asks for no host.
  EXPECT_EQ("localhost", zaq_adapter::SplitUrl("localhost:abc").scheme);
}

TEST_F(OstrelBridges, TheHostNameCallbackHandsTheResolversAddressesInOrder) {
  auto* forward = obx::Object<host::ForwardResolver>::Create();
  forward->SetAddresses("updates.test", {"127.0.0.1", "::1", "10.0.0.1"});
  void* user = static_cast<hostseek::IForwardResolver*>(forward);
  Consumer all;
  EXPECT_EQ(0u, OBXOstrelResolveCallback(user, "updates.test", 1500, &all.record));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.1"}), all.items);
  EXPECT_EQ((std::vector<uint32_t>{1500}), forward->timeouts());
  Consumer first;
  first.stop_at = 0;
  EXPECT_EQ(9u, OBXOstrelResolveCallback(user, "updates.test", 10, &first.record));
  EXPECT_EQ(1u, first.items.size());
  // A name the host does not know is a failed host operation.
  Consumer none;
  EXPECT_EQ(33u, OBXOstrelResolveCallback(user, "unknown.test", 10, &none.record));
  EXPECT_TRUE(Traced(u"CheckResultFailedException"));
  EXPECT_EQ(1u, OBXOstrelResolveCallback(nullptr, "updates.test", 10, &none.record));
  EXPECT_EQ(1u, OBXOstrelResolveCallback(user, nullptr, 10, &none.record));
  EXPECT_EQ(1u, OBXOstrelResolveCallback(user, "updates.test", 10, nullptr));
  static_cast<hostseek::IForwardResolver*>(forward)->Release();
}

TEST_F(OstrelBridges, BothProxyCallbacksHandTheHostsProxiesWithTheirPasswords) {
  const std::vector<host::Proxy> proxies = {{"proxy.test", 3128, "user", "secret-word", 1},
                                            {"10.0.0.2", 8080, "", "", 0}};
  const std::vector<std::string> expected = {"proxy.test:3128 user/secret-word 1",
                                             "10.0.0.2:8080 / 0"};
  auto* older = obx::Object<host::ProxySettingsProvider>::Create();
  older->set_proxies(proxies);
  auto* newer = obx::Object<host::NetworkProxySettingsProvider>::Create();
  newer->set_proxies(proxies);
  void* older_user = static_cast<ps::IProxySettingsProvider*>(older);
  void* newer_user = static_cast<network_services::IProxySettingsProvider*>(newer);

  Consumer a;
  a.record.function = &Consumer::Proxy;
  EXPECT_EQ(0u, OBXOstrelProxyCallback(older_user, "URL:updates.test:443", 10, &a.record));
  EXPECT_EQ(expected, a.items);
  EXPECT_EQ((std::vector<std::string>{"updates.test:443"}), older->requests());
  Consumer b;
  b.record.function = &Consumer::Proxy;
  EXPECT_EQ(0u, OBXOstrelProxyCallback2(newer_user, "URL:updates.test:443", 10, &b.record));
  EXPECT_EQ(expected, b.items);
  EXPECT_EQ((std::vector<std::string>{"URL:updates.test:443"}), newer->servers());

  Consumer first;
  first.record.function = &Consumer::Proxy;
  first.stop_at = 0;
  EXPECT_EQ(9u, OBXOstrelProxyCallback(older_user, "updates.test:443", 10, &first.record));
  EXPECT_EQ(1u, first.items.size());

  // A server text the URL reader refuses, and a provider that fails: 33, nothing handed.
  Consumer none;
  none.record.function = &Consumer::Proxy;
  EXPECT_EQ(33u, OBXOstrelProxyCallback(older_user, "[::1", 10, &none.record));
  EXPECT_TRUE(Traced(u"Host name is specified the IPv6 address, which is not closed by ']'"));
  older->set_failure(obx::errors::kUnexpected);
  newer->set_failure(obx::errors::kUnexpected);
  EXPECT_EQ(33u, OBXOstrelProxyCallback(older_user, "updates.test:443", 10, &none.record));
  EXPECT_EQ(33u, OBXOstrelProxyCallback2(newer_user, "updates.test:443", 10, &none.record));
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(1u, OBXOstrelProxyCallback(nullptr, "x", 10, &none.record));
  EXPECT_EQ(1u, OBXOstrelProxyCallback2(newer_user, nullptr, 10, &none.record));
  // No password reaches the host's trace.
  for (const host::TraceLine& line : services_.tracer->lines()) {
    EXPECT_EQ(std::u16string::npos, line.text.find(u"secret-word"));
  }
  older->Release();
  newer->Release();
}

}  // namespace
