// The service's resolver without a host record: the resolver library's own, made through the
// loader context, asking the in-tree DNS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "log_capture.h"
#include "ostrel/platform/zaq_sys_factory.h"
#include "temp_dir.h"
#include "tests/support/dns/dns_test_server.h"
#include "zaq/settings.h"

namespace {

TEST(ZaqResolverImplOverTheResolverLibrary, ResolvesThroughTheDefaultRecordAndReleasesIt) {
  dns_test::Server server;
  // The server has to be running before its port is read for the settings below.
  ASSERT_TRUE(server.Start());
  dns_test::Script answer;
  answer.records = {{dns_test::kA, dns_test::AData("192.0.2.5")}};
  server.Add("updates.test", dns_test::kA, answer);
  dns_test::Script missing;
  missing.action = dns_test::Action::kNxDomain;
  server.Add("missing.test", dns_test::kA, missing);

  TempDir dir;
  {
    // The inner scope closes the file, so its text is on disk before the resolver library is
    // loaded and can read it.
    std::ofstream conf(dir.File("resolv.conf"));
    conf << "nameserver 127.0.0.1\n";
  }
  host::LoaderContextSettings settings;
  settings.libraries.push_back({kLibraryIdHostSeek, ZAQToUtf16(HOSTSEEK_LIBRARY_PATH)});
  // The configuration file names only the server's address, so the port the test server got is
  // passed as a setting of its own.
  settings.named = {{ZAQ_SETTING_RESOLVER_CONFIG_FILE, dir.File("resolv.conf")},
                    {ZAQ_SETTING_DNS_PORT, std::to_string(server.port())}};
  host::LoaderContextOwner context;
  context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  ASSERT_TRUE(context);
  ASSERT_TRUE(context.Load(kLibraryIdHostSeek));

  LogCapture log;
  {
    // The null third argument means no host record, which leaves the loader context as the source
    // of the resolver.
    ostrel::ZaqSysFactoryImpl factory(nullptr, context.get(), nullptr, dir.path().c_str());
    ostrel::sys_api::IResolver* resolver = nullptr;
    factory.CreateResolver(&resolver);
    ASSERT_NE(resolver, nullptr);
    uint32_t address = 0;
    EXPECT_EQ(resolver->Resolve("updates.test", &address, 2000), 0u);
    EXPECT_EQ(address, 0xC0000205u);
    EXPECT_EQ(resolver->Resolve("missing.test", &address, 2000), 1u);
    // The address still held the earlier answer, so the failed look-up must have cleared it.
    EXPECT_EQ(address, 0u);
    factory.DestroyResolver(resolver);
  }
  EXPECT_TRUE(log.lines().empty());
  // One question for one look-up: the name was neither asked twice nor retried.
  EXPECT_EQ(server.CountQuestions("updates.test", dns_test::kA), 1u);
}

}  // namespace
