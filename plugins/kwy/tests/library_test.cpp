// The deliverable as the engine meets it: loaded through the loader, found by its interface id,
// configuring "kwy.map" and "kwy2.map" and exchanging with the fake servers through the shared
// interface.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/loader/loader.h"
#include "foundation/platform/fs.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "plugins/kwy/tests/kwy2_test_support.h"
#include "plugins/kwy/tests/kwy_test_support.h"
#include "tests/support/kwy/fake_kwy2_server.h"
#include "tests/support/kwy/fake_kwy_server.h"
#include "zaq/kwy.h"

namespace {

using kwy_test::Be16;
using kwy_test::Be32;
using kwy_test::Le16;
using kwy_test::Le32;

// Loads the built library into a new loader context for each test and drives it through the
// interface pointer it registers. SetUp builds the context from a counting allocator and a log
// capture; TearDown drops the context and expects no live allocation. The version-1 tests
// configure "kwy.map" and run a client on it, while Kwy2LibraryTest adds helpers for "kwy2.map".
// Configuration results are checked as raw bytes of the map files, so the tests pin offsets and
// byte order.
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
    // The context goes first so that what it holds is given back; a count above zero afterwards
    // means a leak.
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
  // Built from dir_, so it must stay declared after it.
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
  // A second load of the same id succeeds without adding another item.
  ASSERT_TRUE(context_.Load(kLibraryIdKwy));
  EXPECT_EQ(1u, context_->item_count);
}

TEST_F(KwyLibraryTest, VerdictWords) {
  // In the low 16 bits, the high byte picks the word and the low byte is the level: 0x0332 is 3
  // and 0x32, SPAM at 50. A verdict is valid if the word is known and the level lies in 1 to 100.
  // Text needs only a known word, so 0x0165 is invalid yet prints lev=101, while 0x0501 leaves the
  // buffer as it was.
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
  // Room for four letters and the terminator: the level is cut off and the text still ends
  // properly.
  char small[5];
  kwy_->VerdictToText(0x0332, small, sizeof small);
  EXPECT_STREQ("SPAM", small);
}

TEST_F(KwyLibraryTest, PacketSizeOfVersion2Sets) {
  int32_t size = 0;
  EXPECT_EQ(1, kwy_->Kwy2AddSetToPacketSize(&size, 100));
  EXPECT_EQ(472, size);
  // The first set took 72 + 4 * 100 = 472 bytes. A second one does not fit, which returns 0 and
  // also resets the size to 0, so the next call starts over and an empty set gives the bare 72.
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
  // Stored in network order: 305419896 is 0x12345678, so the bytes read 12 34 56 78.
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
  // A missing weight becomes 1. A name that fails to resolve keeps its record, with address 0.
  const Row rows[] = {{5, 7000, "kwy-a.test", 0xC0000201},
                      {1, 7001, "192.0.2.2", 0xC0000202},
                      {1, 7002, "nowhere.test", 0}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Records of 172 bytes start at 96, so these three lie at 96, 268 and 440. The port at +2 and
    // the address at +132 are in network order.
    const size_t r = 96 + 172 * i;
    EXPECT_EQ(rows[i].weight, b[r]);
    EXPECT_EQ(rows[i].port, Be16(b, r + 2));
    EXPECT_EQ(rows[i].name, std::string(reinterpret_cast<const char*>(&b[r + 4])));
    EXPECT_EQ(rows[i].address, Be32(b, r + 132));
  }
  EXPECT_EQ(0, b[96 + 172 * 3 + 4]);
  // This mark lies right behind room for 14 records: 96 + 14 * 172 = 2504.
  EXPECT_EQ(0x77777777u, Le32(b, 2504));
  EXPECT_TRUE(Logged(u"KwyClientInfoManager::resolve -- ZAQHostSeekRunWrapper failed [0,1]"));

  // A repeated key fails the whole text with -11, as does a configuration file that cannot be
  // opened; a refused map path gives -10.
  EXPECT_EQ(-11, Configure("KwySenderID 1\nKwySenderID 2\n"));
  // The directory, a slash and the padding come to 256 characters, a length the library refuses.
  const std::u16string long_path = dir_.Wide(std::string(256 - dir_.path().size() - 1, 'm'));
  EXPECT_EQ(-10, kwy_->ConfigureKwy1FromText(resolver_.callbacks(), "x", 1, long_path.c_str()));
  EXPECT_EQ(-11, kwy_->ConfigureKwy1FromFile(resolver_.callbacks(), dir_.Wide("none").c_str(),
                                             path_.c_str()));
  // Without a resolver record every name stays unresolved.
  const ZAQCheckCallbacks none{};
  // Returns 1 all the same: a failed resolution is logged and does not fail the configuration.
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
  // One SendQuery sent two packets: first the probe, then the query, whose signature matches
  // because client and server share the password.
  ASSERT_EQ(2u, server.count());
  EXPECT_EQ(1, server.received()[0].operation);
  EXPECT_TRUE(server.received()[1].signature_ok);
  EXPECT_EQ(-21, client->SendVersion(21720, 2000));
  // The client's memory came from the test's allocator, so it must be destroyed before TearDown
  // counts live blocks. Destroying null is accepted and also returns 0.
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

// "kwy2.map" as version-2 configurations write it.
class Kwy2LibraryTest : public KwyLibraryTest {
 protected:
  // Returns the library's result: the number of servers written, or a negative error.
  int32_t Text(const std::string& text) {
    return kwy_->ConfigureKwy2FromText(&allocator_record_, text.data(),
                                       static_cast<int32_t>(text.size()), path2_.c_str());
  }
  // Goes through a file because that form has rules of its own: it keeps blanks inside a value and
  // ignores a key without one.
  int32_t File(const std::string& text) {
    TempDir::Write(dir_.File("kwy2.conf"), std::vector<uint8_t>(text.begin(), text.end()));
    return kwy_->ConfigureKwy2FromFile(&allocator_record_, dir_.Wide("kwy2.conf").c_str(),
                                       path2_.c_str());
  }
  std::vector<uint8_t> Bytes() { return TempDir::Read(dir_.File("kwy2.map")); }
  // The field is 32 bytes long; strnlen stops at its end if no terminator is there.
  static std::string Password(const std::vector<uint8_t>& b) {
    return std::string(reinterpret_cast<const char*>(&b[16]), strnlen(reinterpret_cast<const char*>(&b[16]), 32));
  }
  // Offset of record i behind the 56-byte header: record 3 starts at 56 + 120 = 176.
  static size_t Record(int i) { return 56 + 40 * static_cast<size_t>(i); }

  const ZAQAllocator* allocator_record_ = allocator_.record();
  std::u16string path2_ = dir_.Wide("kwy2.map");
};

TEST_F(Kwy2LibraryTest, TextAndFileFormsWriteTheMap) {
  // Three of the six server lines survive: the bad name, the missing host and port 0 are dropped
  // without failing the rest. The text form also removes blanks within a value, so the password
  // becomes "secret".
  const std::string text =
      "# servers\n  Kwy2SenderID 305419896\nKwy2SenderPsw se cr et\nKwy2Flags sort_hashes\n"
      "Kwy2Server 127.0.0.1\nKwy2Server 127.0.0.2:7090\nKwy2Server bad..name\n"
      "Kwy2Server localhost:7100\nKwy2Server :7000\nKwy2Server 127.0.0.3:0\nUnknownKey 1\n";
  const size_t live = allocator_.live();
  ASSERT_EQ(3, Text(text));
  auto b = Bytes();
  ASSERT_EQ(4096u, b.size());
  EXPECT_EQ(0600, zaq::os::FileMode(path2_.c_str()) & 0777);
  EXPECT_EQ(1, Le16(b, 0));
  EXPECT_EQ(0xFFFF, Le16(b, 2));
  EXPECT_EQ(305419896u, Be32(b, 8));
  EXPECT_EQ(1u, Le32(b, 12));
  EXPECT_EQ("secret", Password(b));
  EXPECT_EQ(0x88888888u, Le32(b, 48));
  EXPECT_EQ(3u, Le32(b, 52));
  struct Row {
    uint8_t named;
    uint16_t port;
    uint32_t address;
  };
  // The first byte tells whether the line gave a port: 0 with the default 7080, 2 with a port of
  // its own.
  const Row rows[] = {{0, 7080, 0x7F000001}, {2, 7090, 0x7F000002}, {2, 7100, 0x7F000001}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].named, b[Record(i)]);
    EXPECT_EQ(rows[i].port, Be16(b, Record(i) + 2));
    EXPECT_EQ(rows[i].address, Be32(b, Record(i) + 8));
  }
  EXPECT_EQ(0u, Be32(b, Record(3) + 8));
  // The pairs are held through the caller's allocator record and given back.
  EXPECT_EQ(live, allocator_.live());
  // When allocation fails the call returns -1 and the map keeps its earlier bytes.
  allocator_.FailAfter(0);
  EXPECT_EQ(-1, Text(text));
  EXPECT_EQ(b, Bytes());

  // The file form keeps blanks inside the value; a missing sender id is 1.
  ASSERT_EQ(1, File("Kwy2SenderPsw  se cr et  \nKwy2Server 127.0.0.1:7080\n"));
  b = Bytes();
  EXPECT_EQ("se cr et", Password(b));
  EXPECT_EQ(1u, Be32(b, 8));
  // 2 because the line gives the port, even though 7080 is also the default.
  EXPECT_EQ(2, b[Record(0)]);
  EXPECT_EQ(1u, Le32(b, 12));  // without the key the flags stay
}

TEST_F(Kwy2LibraryTest, KeysAndTheirFirstPairs) {
  // The cases share one map, so their order matters. Sender id and password fall back to 1 and
  // empty at each configuration, but flags stay unless Kwy2Flags is given: sort leaves 1,
  // reshuffle adds 2 to make 3, SORT clears to 0, and the last case still sees the 2 set just
  // before it.
  struct Case {
    const char* why;
    std::string text;
    uint32_t sender;
    std::string password;
    uint32_t flags;
  };
  // A first pair counts even without a value, so the 9 is not used and the id falls back to 1. A
  // password needs its terminator within 32 bytes: 31 characters fit. Flag values ignore case,
  // keys do not.
  const Case cases[] = {
      {"the first pairs count", "Kwy2SenderID 5\nKwy2SenderID 6\nKwy2SenderPsw a\nKwy2SenderPsw b\n",
       5, "a", 0},
      {"a sender id without a value", "Kwy2SenderID\nKwy2SenderID 9\n", 1, "", 0},
      {"31 characters", "Kwy2SenderPsw " + std::string(31, 'p'), 1, std::string(31, 'p'), 0},
      {"32 characters leave it empty", "Kwy2SenderPsw " + std::string(32, 'p'), 1, "", 0},
      {"sort", "Kwy2Flags SORT_HASHES", 1, "", 1},
      {"reshuffle keeps sort", "Kwy2Flags Reshuffle_Hashes\nKwy2Flags none", 1, "", 3},
      {"anything else clears both", "Kwy2Flags SORT", 1, "", 0},
      {"reshuffle alone", "Kwy2Flags RESHUFFLE_HASHES", 1, "", 2},
      {"case matters in keys", "kwy2senderid 8", 1, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // No case lists a server, so success is a count of 0.
    ASSERT_EQ(0, Text(c.text));
    const auto b = Bytes();
    EXPECT_EQ(c.sender, Be32(b, 8));
    EXPECT_EQ(c.password, Password(b));
    EXPECT_EQ(c.flags, Le32(b, 12));
  }
  // No pair at all, and maps that cannot be written.
  EXPECT_EQ(-2, Text(""));
  EXPECT_EQ(-2, Text("\n  # only a comment\n"));
  EXPECT_EQ(-2, File("Kwy2SenderPsw\n"));  // a key alone is no pair in a file
  // A configuration file that cannot be opened ends like an empty one.
  EXPECT_EQ(-2, kwy_->ConfigureKwy2FromFile(&allocator_record_, dir_.Wide("none.conf").c_str(),
                                            path2_.c_str()));
  // One pair is enough to pass the check for pairs, even with an unknown key, so the call gets as
  // far as the map, whose directory does not exist.
  EXPECT_EQ(-3, kwy_->ConfigureKwy2FromText(&allocator_record_, "A 1", 3,
                                            dir_.Wide("missing/kwy2.map").c_str()));
}

TEST_F(Kwy2LibraryTest, ServerListsMergeByEndpoint) {
  std::string many;
  // One more than the map takes: port 65 is dropped and record 63 ends up with port 64.
  for (int port = 1; port <= 65; ++port) many += "Kwy2Server 127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_EQ(64, Text(many));
  auto b = Bytes();
  EXPECT_EQ(64u, Le32(b, 52));
  EXPECT_EQ(64, Be16(b, Record(63) + 2));

  ASSERT_EQ(3, Text("Kwy2Server 127.0.0.1\nKwy2Server 127.0.0.2\nKwy2Server 127.0.0.3:7090\n"));
  b = Bytes();
  const uint32_t sequence = Le32(b, 4);
  // Server 1 is current; each record has counters of its own.
  b[2] = 1;
  b[3] = 0;
  for (int i = 0; i < 3; ++i) {
    // Fills offsets 12 to 36 so that the same field differs by 10 between records: offset 12 holds
    // 22, 32 and 42. A record taken from the wrong server therefore shows.
    for (size_t f = 12; f < 40; f += 4) b[Record(i) + f] = static_cast<uint8_t>(10 * (i + 1) + f);
  }
  TempDir::Write(dir_.File("kwy2.map"), b);
  const std::vector<uint8_t> before = b;

  // Reordered, one new, one gone, one with another port.
  ASSERT_EQ(4, Text("Kwy2Server 127.0.0.9\nKwy2Server 127.0.0.2\nKwy2Server 127.0.0.3:7091\n"
                    "Kwy2Server 127.0.0.1\n"));
  b = Bytes();
  EXPECT_EQ(sequence, Le32(b, 4));
  EXPECT_EQ(1, Le16(b, 2));  // the old current server, found by endpoint
  EXPECT_EQ(4u, Le32(b, 52));
  auto same_record = [&](int now, int then) {
    return std::equal(b.begin() + Record(now), b.begin() + Record(now) + 40,
                      before.begin() + Record(then));
  };
  EXPECT_TRUE(same_record(1, 1));
  EXPECT_TRUE(same_record(3, 0));
  for (const int fresh : {0, 2}) {
    SCOPED_TRACE(fresh);
    EXPECT_EQ(0u, Le32(b, Record(fresh) + 20));
    EXPECT_EQ(0u, Le32(b, Record(fresh) + 12));
  }
  EXPECT_EQ(7091, Be16(b, Record(2) + 2));

  // Without the current server the index is -1.
  ASSERT_EQ(1, Text("Kwy2Server 127.0.0.1\n"));
  EXPECT_EQ(0xFFFF, Le16(Bytes(), 2));
}

TEST_F(Kwy2LibraryTest, FilesMadeAnew) {
  ASSERT_EQ(1, Text("Kwy2Server 127.0.0.1\n"));
  auto b = Bytes();
  b[Record(0) + 20] = 9;  // a counter
  TempDir::Write(dir_.File("kwy2.map"), b);
  // A reset clears the counters; so does a damaged magic.
  ASSERT_EQ(1, Text("Kwy2ConfReset 1\nKwy2Server 127.0.0.1\n"));
  // The endpoint is unchanged, so without the reset the merge would have kept the 9.
  EXPECT_EQ(0, Bytes()[Record(0) + 20]);
  // A file of 6000 bytes is cut to 4096 and written anew.
  std::vector<uint8_t> odd(6000, 0xAB);
  TempDir::Write(dir_.File("kwy2.map"), odd);
  ASSERT_EQ(0, Text("Kwy2SenderID 3\n"));
  b = Bytes();
  ASSERT_EQ(4096u, b.size());
  EXPECT_EQ(1, Le16(b, 0));
  EXPECT_EQ(0x88888888u, Le32(b, 48));
  EXPECT_EQ(0u, Le32(b, 52));
  // Everything behind the header must be zero: none of the 0xAB bytes may survive as server
  // records.
  EXPECT_TRUE(std::all_of(b.begin() + 56, b.end(), [](uint8_t c) { return c == 0; }));
  // A file made by someone else is made owner-only before the password goes in.
  ASSERT_EQ(0, ::chmod(dir_.File("kwy2.map").c_str(), 0644));
  ASSERT_EQ(0, Text("Kwy2SenderPsw secret\n"));
  EXPECT_EQ(0600, zaq::os::FileMode(path2_.c_str()) & 0777);
  // A larger valid file keeps its size.
  b.resize(8192, 0);
  // The zeros appended to the valid map leave its header as it was; only the size differs.
  TempDir::Write(dir_.File("kwy2.map"), b);
  ASSERT_EQ(0, Text("Kwy2SenderID 3\n"));
  EXPECT_EQ(8192u, Bytes().size());
}

TEST_F(Kwy2LibraryTest, TheClientChecksTheMapItOpens) {
  ASSERT_EQ(2, Text("Kwy2Server 127.0.0.1\nKwy2Server 127.0.0.2\n"));
  const std::vector<uint8_t> good = Bytes();
  using Edit = void (*)(std::vector<uint8_t>&);
  // Each row breaks one thing in a copy of a good map. Sizes give -3, the magic -4 and the layout
  // number -5; a server count or current index out of range gives -1. The 2616 in the size errors
  // is 56 + 64 * 40, the header and 64 records, yet 6000 bytes are refused too. With two servers,
  // index 2 is the first one past the end.
  struct Case {
    const char* why;
    Edit edit;  // null: no file
    std::string error;
  };
  const Case cases[] = {
      {"no file", nullptr, "status=-2, cause -- open failed: 2(No such file or directory)"},
      {"6000 bytes", [](auto& b) { b.resize(6000); },
       "status=-3, cause -- check_mapfile_size failed: -3, cause: size validation failed: 6000,2616"},
      {"empty", [](auto& b) { b.clear(); },
       "status=-3, cause -- check_mapfile_size failed: -3, cause: size validation failed: 0,2616"},
      {"the magic", [](auto& b) { b[48] = 0; }, "status=-4, cause -- "},
      {"the layout", [](auto& b) { b[0] = 2; }, "status=-5, cause -- "},
      {"65 servers", [](auto& b) { b[52] = 65; }, "status=-1, cause -- "},
      {"the current index", [](auto& b) { b[2] = 2; b[3] = 0; }, "status=-1, cause -- "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<uint8_t> b = good;
    // Removed first so that the case without an edit finds no file at all.
    std::remove(dir_.File("kwy2.map").c_str());
    if (c.edit != nullptr) {
      c.edit(b);
      TempDir::Write(dir_.File("kwy2.map"), b);
    }
    auto state = kwy_test::NewState(path2_);
    EXPECT_EQ(-1, kwy_->Kwy2Init(state.get()));
    EXPECT_EQ("cannot map configuration file, " + c.error, std::string(state->error));
    EXPECT_TRUE(Logged(u"Kwy2_init returned error: " + ZAQToUtf16(state->error)));
    // A failed Kwy2Init leaves no mapping and no descriptor behind, and Kwy2Close can still be
    // called on that state.
    EXPECT_EQ(nullptr, state->map_view);
    EXPECT_EQ(-1, state->map_fd);
    kwy_->Kwy2Close(state.get());
  }
}

TEST_F(Kwy2LibraryTest, AnExchangeThroughTheInterface) {
  kwy_test::FakeKwy2Server server("secret");
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(1, Text("Kwy2SenderPsw secret\nKwy2Server " + server.endpoint() + "\n"));
  auto state = kwy_test::NewState(path2_);
  ASSERT_EQ(0, kwy_->Kwy2Init(state.get())) << state->error;
  EXPECT_EQ(2, state->protocol_version);
  EXPECT_GE(state->socket, 0);
  const Kwy2QueryEntry entry{kwy_test::HashSet({1, 2, 3}), kwy_test::HashSet({})};
  Kwy2QueryBlock block{};
  uint8_t packet[512];
  const uint16_t length = kwy_->Kwy2PackQuery(state.get(), 0, &entry, 1, &block, packet, sizeof packet);
  // 84 bytes: 12 for the three 4-byte hashes and the 72 that an empty set already costs.
  ASSERT_EQ(48 + 8 + 12 + 16, length);
  // A packed query answered through another channel is parsed like a received one.
  const auto answer = kwy_test::BuildKwy2Reply(std::vector<uint8_t>(packet, packet + length), 0,
                                               {kwy_test::DerivedResult({}, 0, -1)}, "secret");
  auto reply = std::make_unique<Kwy2Reply>();
  EXPECT_EQ(0, kwy_->Kwy2ParseReply(state.get(), reply.get(), answer.data(),
                                    static_cast<int32_t>(answer.size())));
  EXPECT_EQ(1, reply->status);
  // The same entry now goes out over the state's own socket and is answered by the fake server.
  EXPECT_EQ(1, kwy_->Kwy2SendQuery(state.get(), 0, &entry, 1, &block));
  EXPECT_EQ(1, kwy_->Kwy2ReceiveReply(state.get(), reply.get(), 1, 3000)) << state->error;
  EXPECT_EQ(1, reply->status);
  kwy_->Kwy2Close(state.get());
  // Closing resets the socket and the mapping, so a later send on this state returns -1.
  EXPECT_EQ(-1, state->socket);
  EXPECT_EQ(nullptr, state->map_view);
  EXPECT_EQ(-1, kwy_->Kwy2SendQuery(state.get(), 0, &entry, 1, &block));
}

}  // namespace
