// The deliverable as the engine meets it: loaded through the loader, found by its interface id,
// configuring "kwy.map" and exchanging with the fake server through the shared interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "plugins/kwy/tests/kwy_test_support.h"
#include "tests/support/kwy/fake_kwy_server.h"
#include "zaq/kwy.h"

namespace {

using kwy_test::Be16;
using kwy_test::Be32;
using kwy_test::Le16;
using kwy_test::Le32;

class KwyLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.log_level = ZAQ_LOG_FLOOD;
    settings.log_callback = ZAQLogGetCallback();  // the capture's sink
    settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(allocator_.record(), settings));
    ASSERT_TRUE(context_);
    ASSERT_TRUE(context_.Load(kLibraryIdKwy));
    kwy_ = FindInterfaceAs<KwyLibraryInterface>(context_.get(), kInterfaceIdKwy);
    ASSERT_NE(nullptr, kwy_);
  }
  void TearDown() override {
    context_.reset();
    EXPECT_EQ(0u, allocator_.live());
  }
  bool Logged(const std::u16string& text) {
    const auto lines = capture_.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const CapturedLine& l) { return l.text == text; });
  }
  int32_t Configure(const std::string& text) {
    return kwy_->ConfigureKwy1FromText(resolver_.callbacks(), text.data(), text.size(),
                                       path_.c_str());
  }

  LogCapture capture_{ZAQ_LOG_FLOOD};
  TrackingAllocator allocator_;
  host::LoaderContextOwner context_;
  KwyLibraryInterface* kwy_ = nullptr;
  TempDir dir_;
  std::u16string path_ = dir_.Wide("kwy.map");
  kwy_test::TestResolver resolver_;
};

TEST_F(KwyLibraryTest, RegistersItsInterfaceOnce) {
  EXPECT_TRUE(Logged(u"Internal variables inited"));
  EXPECT_EQ(1u, context_->item_count);
  EXPECT_EQ(305020000u, context_->items[0]->interface_id);
  EXPECT_EQ(context_.get(), kwy_->GetLoaderContext());
  EXPECT_EQ(allocator_.record(), kwy_->GetAllocator());
  EXPECT_STREQ("5.8.4.0", kwy_->GetVersionText());
  LibraryTableEntry entry{};
  ASSERT_EQ(0, ResolveLoaderExports(context_->libraries[0]->module, &entry));
  EXPECT_EQ(3, entry.library_id);
  ASSERT_TRUE(context_.Load(kLibraryIdKwy));
  EXPECT_EQ(1u, context_->item_count);
}

TEST_F(KwyLibraryTest, VerdictWords) {
  struct Case {
    uint32_t verdict;
    int32_t valid;
    const char* text;
  };
  const Case cases[] = {
      {0x0164, 1, "UNKNOWN, lev=100"}, {0x0100, 0, "UNKNOWN, lev=0"},
      {0x0165, 0, "UNKNOWN, lev=101"}, {0x0501, 0, "untouched"},
      {0x00FF, 0, "untouched"},        {0x0332, 1, "SPAM, lev=50"},
      {0x0201, 1, "NOT_SPAM, lev=1"},  {0x0464, 1, "VIRUS, lev=100"},
      {0xFF0332, 1, "SPAM, lev=50"},  // only the low 16 bits count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    EXPECT_EQ(c.valid, kwy_->IsValidVerdict(c.verdict));
    char buffer[64] = "untouched";
    EXPECT_EQ(buffer, kwy_->VerdictToText(c.verdict, buffer, sizeof buffer));
    EXPECT_STREQ(c.text, buffer);
  }
  char small[5];
  kwy_->VerdictToText(0x0332, small, sizeof small);
  EXPECT_STREQ("SPAM", small);
}

TEST_F(KwyLibraryTest, PacketSizeOfVersion2Sets) {
  int32_t size = 0;
  EXPECT_EQ(1, kwy_->Kwy2AddSetToPacketSize(&size, 100));
  EXPECT_EQ(472, size);
  EXPECT_EQ(0, kwy_->Kwy2AddSetToPacketSize(&size, 100));
  EXPECT_EQ(0, size);
  EXPECT_EQ(1, kwy_->Kwy2AddSetToPacketSize(&size, 0));
  EXPECT_EQ(72, size);
  EXPECT_EQ(2, kwy_->GetKwy2ProtocolVersion());
}

TEST_F(KwyLibraryTest, ConfigurationTextBecomesTheMap) {
  resolver_.Add("kwy-a.test", "192.0.2.1");
  ASSERT_EQ(1, Configure("KwySenderID 305419896\nKwySenderPsw secret\nKwyRttUpdate 45\n"
                         "KwyThoroughness medium\n"
                         "KwyServers kwy-a.test:7000:5, 192.0.2.2:7001 nowhere.test:7002\n"));
  const auto b = TempDir::Read(dir_.File("kwy.map"));
  ASSERT_EQ(4096u, b.size());
  EXPECT_EQ(2, Le16(b, 0));
  EXPECT_EQ(0xFFFF, Le16(b, 2));
  EXPECT_NE(0u, Le32(b, 4));                  // seeded sequence
  EXPECT_EQ(305419896u, Be32(b, 8));
  EXPECT_EQ("secret", std::string(reinterpret_cast<const char*>(&b[12])));
  EXPECT_EQ(0, b[12 + 6]);
  EXPECT_EQ(45u, Be32(b, 52));
  EXPECT_EQ(1, b[60]);
  EXPECT_EQ(3, b[61]);                        // three names resolved
  EXPECT_EQ(0u, Le32(b, 64));
  EXPECT_EQ(0xFFFF, Le16(b, 70));
  EXPECT_EQ(3, Le16(b, 94));
  struct Row {
    uint8_t weight;
    uint16_t port;
    const char* name;
    uint32_t address;
  };
  const Row rows[] = {{5, 7000, "kwy-a.test", 0xC0000201},
                      {1, 7001, "192.0.2.2", 0xC0000202},
                      {1, 7002, "nowhere.test", 0}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const size_t r = 96 + 172 * i;
    EXPECT_EQ(rows[i].weight, b[r]);
    EXPECT_EQ(rows[i].port, Be16(b, r + 2));
    EXPECT_EQ(rows[i].name, std::string(reinterpret_cast<const char*>(&b[r + 4])));
    EXPECT_EQ(rows[i].address, Be32(b, r + 132));
  }
  EXPECT_EQ(0, b[96 + 172 * 3 + 4]);
  EXPECT_EQ(0x77777777u, Le32(b, 2504));
  EXPECT_TRUE(Logged(u"KwyClientInfoManager::resolve -- ZAQHostSeekRunWrapper failed [0,1]"));

  EXPECT_EQ(-11, Configure("KwySenderID 1\nKwySenderID 2\n"));
  const std::u16string long_path = dir_.Wide(std::string(256 - dir_.path().size() - 1, 'm'));
  EXPECT_EQ(-10, kwy_->ConfigureKwy1FromText(resolver_.callbacks(), "x", 1, long_path.c_str()));
  EXPECT_EQ(-11, kwy_->ConfigureKwy1FromFile(resolver_.callbacks(), dir_.Wide("none").c_str(),
                                             path_.c_str()));
  // Without a resolver record every name stays unresolved.
  const ZAQCheckCallbacks none{};
  EXPECT_EQ(1, kwy_->ConfigureKwy1FromText(&none, "KwyServers a:1", 14, path_.c_str()));
  EXPECT_TRUE(Logged(u"ZAQHostSeekRunWrapper failed: resolve is NULL"));
}

TEST_F(KwyLibraryTest, ClientExchangesThroughTheInterface) {
  kwy_test::FakeKwyServer server("secret");
  ASSERT_TRUE(server.Start());
  server.SetVerdict(0x0332);
  ASSERT_EQ(1, Configure("KwySenderPsw secret\nKwyThoroughness MEDIUM\nKwyServers " +
                         server.endpoint() + "\n"));
  KwyClient* client = kwy_->KwyClientCreate(resolver_.callbacks(), allocator_.record(), path_.c_str());
  ASSERT_NE(nullptr, client);
  EXPECT_TRUE(allocator_.owns(client));
  EXPECT_TRUE(Logged(u"In kwy plugin, KwyLibraryInterface::KwyClientCreate"));
  KwyChecksum record{};
  record.type = 1;
  uint16_t word = 0;
  // The first query probes the new server and asks it in the same call.
  EXPECT_EQ(1, client->SendQuery(&record, 1, &word, 2000)) << client->GetLastErrorText();
  EXPECT_EQ(0x0332, word);
  ASSERT_EQ(2u, server.count());
  EXPECT_EQ(1, server.received()[0].operation);
  EXPECT_TRUE(server.received()[1].signature_ok);
  EXPECT_EQ(-21, client->SendVersion(21720, 2000));
  EXPECT_EQ(0, kwy_->KwyClientDestroy(client));
  EXPECT_EQ(0, kwy_->KwyClientDestroy(nullptr));

  const std::u16string long_path = dir_.Wide(std::string(256 - dir_.path().size() - 1, 'm'));
  EXPECT_EQ(nullptr, kwy_->KwyClientCreate(resolver_.callbacks(), allocator_.record(), long_path.c_str()));
  EXPECT_TRUE(Logged(u"kwy_client_create: failed. ap file " + long_path + u": map file name not set"));
  TempDir::Write(dir_.File("bad.map"), std::vector<uint8_t>(5000, 0));
  EXPECT_EQ(nullptr, kwy_->KwyClientCreate(resolver_.callbacks(), allocator_.record(),
                                           dir_.Wide("bad.map").c_str()));
  EXPECT_TRUE(Logged(u"kwy_client_create: failed. ap file " + dir_.Wide("bad.map") +
                     u": wrong file size 5000, must be 4096"));
}

TEST_F(KwyLibraryTest, Version2IsNotAvailableYet) {
  auto state = std::make_unique<Kwy2Client>();
  EXPECT_EQ(-1, kwy_->Kwy2Init(state.get()));
  EXPECT_STREQ("kwy2: not available", state->error);
  EXPECT_TRUE(Logged(u"Kwy2_init returned error: kwy2: not available"));
  Kwy2QueryEntry entry{};
  Kwy2QueryBlock block{};
  EXPECT_EQ(-1, kwy_->Kwy2SendQuery(state.get(), 0, &entry, 1, &block));
  uint8_t packet[512];
  EXPECT_EQ(0, kwy_->Kwy2PackQuery(state.get(), 0, &entry, 1, &block, packet, sizeof packet));
  auto reply = std::make_unique<Kwy2Reply>();
  EXPECT_EQ(-1, kwy_->Kwy2ReceiveReply(state.get(), reply.get(), 1, 10));
  EXPECT_EQ(-1, kwy_->Kwy2ParseReply(state.get(), reply.get(), packet, 64));
  kwy_->Kwy2Close(state.get());
  EXPECT_STREQ("", state->error);
  const ZAQAllocator* allocator = allocator_.record();
  EXPECT_EQ(-1, kwy_->ConfigureKwy2FromText(&allocator, "x", 1, path_.c_str()));
  EXPECT_EQ(-1, kwy_->ConfigureKwy2FromFile(&allocator, path_.c_str(), path_.c_str()));
}

}  // namespace
