// The stand-in host's further services: what they answer, what they record and their
// failure switches; the component module loader over the adapter library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/platform/utf.h"
#include "host/framework/host_services.h"
#include "host/framework/services.h"

namespace {

// Adopt takes over the object that Create returns, so a test needs no Release of its own for it.
template <typename T>
obx::Ptr<obx::Object<T>> Make() {
  return obx::Ptr<obx::Object<T>>::Adopt(obx::Object<T>::Create());
}

std::string Narrow(const obx::types::wstring_t& text) {
  return ZAQToUtf8(std::u16string_view(text.c_str(), text.size()));
}

// Known names between percent signs are replaced, while unknown names and a lone percent sign pass
// through unchanged. An injected failure then overrides a name that is known.
TEST(HostServices, EnvironmentExpandsTheNamesItKnows) {
  auto environment = Make<host::Environment>();
  environment->Set("DnsPort", "5353");
  struct Case {
    const char16_t* text;
    std::string expanded;
  };
  const Case cases[] = {
      {u"%DnsPort%", "5353"},
      {u"port %DnsPort% of %Host%", "port 5353 of %Host%"},
      {u"50% off", "50% off"},
      {u"", ""},
  };
  for (const Case& c : cases) {
    obx::types::wstring_t out;
    ASSERT_EQ(0u, environment->ExpandEnvironmentVars(c.text, &out));
    EXPECT_EQ(c.expanded, Narrow(out));
  }
  // Each of the four cases was recorded as a query, including the empty text and those with
  // nothing to expand.
  EXPECT_EQ(4u, environment->queries().size());
  environment->set_failure(obx::errors::kAccessDenied);
  obx::types::wstring_t out;
  EXPECT_EQ(obx::errors::kAccessDenied, environment->ExpandEnvironmentVars(u"%DnsPort%", &out));
}

// Both fakes return their canned results until a failure code is set, and that code then comes
// back unchanged from the next call.
TEST(HostServices, CloudFacadeAndStatisticsRecordAndFail) {
  auto facade = Make<host::CloudClientFacade>();
  facade->set_answer({7, 8});
  obx::ByteVector request, answer;
  request.push_back(1);
  ASSERT_EQ(0u, facade->MakeSyncRequestDefaultParamsRemote("zaq", request, 500, &answer));
  ASSERT_EQ(2u, answer.size());
  EXPECT_EQ(7, answer[0]);
  // Checked before the failure is set, so the list holds just the one successful request with its
  // service name and timeout.
  ASSERT_EQ(1u, facade->requests().size());
  EXPECT_EQ("zaq", facade->requests()[0].service);
  EXPECT_EQ(500u, facade->requests()[0].timeout_ms);
  facade->set_failure(0x80000001);
  EXPECT_EQ(0x80000001u, facade->MakeSyncRequestDefaultParamsRemote("zaq", request, 1, &answer));

  auto statistics = Make<host::CloudStatistics>();
  EXPECT_EQ(0, statistics->IsSendingDisabled());
  EXPECT_EQ(0u, statistics->Send(request));
  statistics->set_disabled(true);
  EXPECT_NE(0, statistics->IsSendingDisabled());
  statistics->set_failure(0x80000040);
  EXPECT_EQ(0x80000040u, statistics->Send(request));
  // Two sends were made, but only the one that succeeded is kept.
  EXPECT_EQ(1u, statistics->sent().size());
}

// The same answer goes to both resolver versions to show how each lays it out in its own record
// type. The forward resolver is separate: it maps a name to a list of address texts.
TEST(HostServices, ResolversAnswerByName) {
  host::HostAnswer answer;
  answer.ipv4[0] = 127;
  answer.ipv4[3] = 2;
  answer.text = "v=spf1 -all";
  auto older = Make<host::HostResolver>();
  auto newer = Make<host::HostResolver2>();
  older->SetAnswer("example.test", answer);
  newer->SetAnswer("example.test", answer);
  obx::HostResolveRecordV1 v1[2] = {};
  std::strcpy(v1[0].name, "example.test");
  std::strcpy(v1[1].name, "other.test");
  ASSERT_EQ(0u, older->Resolve(v1, 2, 300));
  EXPECT_EQ(127, v1[0].ipv4[0]);
  // The text "v=spf1 -all" has 11 characters, so the length leaves out the terminating NUL.
  EXPECT_EQ(11u, v1[0].text_length);
  // An unknown name is marked in its own record; the call as a whole still returned 0.
  EXPECT_EQ(1, v1[1].status);
  obx::HostResolveRecordV2 v2[1] = {};
  std::strcpy(v2[0].name, "example.test");
  ASSERT_EQ(0u, newer->Resolve(v2, 1, 300));
  // The newer record states the address family, 4 here, and keeps the IPv4 bytes at the front of
  // its address, so the last byte, 2, is at index 3.
  EXPECT_EQ(4, v2[0].family);
  EXPECT_EQ(2, v2[0].address[3]);
  // One call with two records leaves two timeouts, one for each record.
  EXPECT_EQ((std::vector<uint32_t>{300, 300}), older->timeouts());
  newer->set_failure(0x80000001);
  EXPECT_EQ(0x80000001u, newer->Resolve(v2, 1, 300));

  auto forward = Make<host::ForwardResolver>();
  forward->SetAddresses("update.test", {"127.0.0.1", "127.0.0.2"});
  hostseek::IForwardResolverTimeout* timeout = nullptr;
  // The timeout is set through a second interface of the same object, and the query's reference
  // has to be released separately.
  ASSERT_EQ(0u, forward->QueryInterface(hostseek::IForwardResolverTimeout::iid, reinterpret_cast<void**>(&timeout)));
  const uint32_t ms = 2500;
  EXPECT_EQ(0u, timeout->SetTimeout(&ms));
  timeout->Release();
  obx::types::vector_t<obx::types::wstring_t> addresses;
  ASSERT_EQ(0u, forward->Resolve(obx::types::wstring_t(u"update.test"), 0, &addresses));
  ASSERT_EQ(2u, addresses.size());
  EXPECT_EQ("127.0.0.2", Narrow(addresses[1]));
  // The value set through the other interface shows up here, so both interfaces reach the same
  // object.
  EXPECT_EQ(std::vector<uint32_t>{2500}, forward->timeouts());
  // Unlike the record resolvers, this one fails the whole call for an unknown name.
  EXPECT_NE(0u, forward->Resolve(obx::types::wstring_t(u"unknown.test"), 0, &addresses));
}

// One proxy list feeds both provider generations, whose entry types and request forms differ: the
// older takes host and port records, the newer a URL text.
TEST(HostServices, ProxyProvidersGiveTheirEntries) {
  const std::vector<host::Proxy> proxies = {{"proxy.test", 3128, "user", "secret", 2}};
  auto older = Make<host::ProxySettingsProvider>();
  older->set_proxies(proxies);
  ps::ProxyRequest request{obx::types::wstring_t(u"update.test"), 443};
  obx::types::vector_t<ps::ProxyEntry> entries;
  ASSERT_EQ(0u, older->GetProxies(&request, 1, &entries));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("proxy.test", Narrow(entries[0].host));
  EXPECT_EQ(3128, entries[0].port);
  EXPECT_EQ(2, entries[0].authentication);
  // The provider records a request as host and port joined by a colon.
  EXPECT_EQ(std::vector<std::string>{"update.test:443"}, older->requests());

  auto newer = Make<host::NetworkProxySettingsProvider>();
  newer->set_proxies(proxies);
  obx::types::vector_t<network_services::ProxyEntry> newer_entries;
  ASSERT_EQ(0u, newer->GetProxies(obx::types::wstring_t(u"https://update.test/"), 1, 100, &newer_entries));
  ASSERT_EQ(1u, newer_entries.size());
  EXPECT_EQ("secret", Narrow(newer_entries[0].password));
  newer->set_failure(0x80000045);
  EXPECT_EQ(0x80000045u, newer->GetProxies(obx::types::wstring_t(u"x"), 1, 100, &newer_entries));
}

// Encoding works in place and keeps the length, so decoding the same bytes with the same size must
// bring the text back.
TEST(HostServices, QuarantineEncoderUndoesItself) {
  auto encoder = Make<host::QuarantineEncoder>();
  std::string data = "plain bytes";
  encoder->Encode(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_NE("plain bytes", data);
  encoder->Decode(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ("plain bytes", data);
  encoder->set_failure(1);
  // The failure is set as 1, but the check asks only for a negative result.
  EXPECT_LT(encoder->Encode(data.data(), static_cast<uint32_t>(data.size())), 0);
}

// Takes a module through its whole life: load, a refused factory request, setting a parent, then
// unloading. A second library that is no component module must be turned down with a message.
TEST(HostServices, ComponentModulesLoadByPathAndUnloadWhenTheyMay) {
  host::StandardServices services;
  host::ComponentModule module;
  std::string error;
  ASSERT_TRUE(module.Load(ZAQ_ADAPTER_LIBRARY_PATH, &error)) << error;
  // Starts as a non-null value that is never dereferenced, so the null check below proves that
  // GetFactory cleared it on failure.
  obx::IObjectFactory* factory = reinterpret_cast<obx::IObjectFactory*>(&module);
  EXPECT_EQ(0x80000043u, module.GetFactory(services.locator.get(), 0x12345678, &factory));
  EXPECT_EQ(nullptr, factory);
  EXPECT_EQ(0xA0000000u, module.SetParent(services.tracer.get(), nullptr));
  // Nothing obtained from the module is still held, as the only factory request failed.
  EXPECT_TRUE(module.CanUnload());
  EXPECT_TRUE(module.Unload());
  EXPECT_FALSE(module.loaded());

  host::ComponentModule not_a_module;
  EXPECT_FALSE(not_a_module.Load(ZAQ_ENGINE_LIBRARY_PATH, &error));
  // The message must give the reason, so a library that merely could not be opened would not pass.
  EXPECT_NE(std::string::npos, error.find("no component module")) << error;
}

}  // namespace
