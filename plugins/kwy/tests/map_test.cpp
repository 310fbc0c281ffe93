// "kwy.map": creation, refusal of damaged files, conversion of layout 1 and the merge of a new
// configuration into the state clients left there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "plugins/kwy/kwy_configure.h"
#include "plugins/kwy/kwy_map.h"
#include "plugins/kwy/tests/kwy_test_support.h"

namespace {

using kwy_test::Be32;
using kwy_test::Le16;
using kwy_test::Le32;

// Runs configurations over "kwy.map" files with known contents, then reads the raw bytes or the
// mapped struct to see what was kept. Configure merges a text into the file; Edit changes the
// mapped file under its lock, in the place of clients working between two configurations. Server
// records start at 96 and are 172 bytes long, so 96 + 172 + 136 is the round-trip time of the
// second server.
class KwyMapTest : public ::testing::Test {
 protected:
  // Returns the library's result, 1 on success; the error text is handed back only if the caller
  // passes a string.
  int32_t Configure(const std::string& text, std::string* error = nullptr) {
    std::string ignored;
    return kwy::ConfigureFromText(resolver_.callbacks(), text.data(), text.size(), path_.c_str(),
                                  error != nullptr ? error : &ignored);
  }
  std::vector<uint8_t> Bytes() { return TempDir::Read(dir_.File("kwy.map")); }
  // Edits the mapped state as clients would.
  template <typename F>
  void Edit(F f) {
    kwy::FileMapper mapper;
    ASSERT_TRUE(mapper.Open(path_.c_str())) << mapper.error();
    ASSERT_TRUE(mapper.Lock());
    f(*mapper.map());
    mapper.Unlock();
  }

  LogCapture capture_;  // resolution failures are logged
  TempDir dir_;
  std::u16string path_ = dir_.Wide("kwy.map");
  kwy_test::TestResolver resolver_;
};

TEST_F(KwyMapTest, NewFileIsOwnerOnlyAndFullSize) {
  ASSERT_EQ(1, Configure("KwyServers 192.0.2.1:7000\n"));
  struct stat st {};
  ASSERT_EQ(0, ::stat(dir_.File("kwy.map").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(4096, st.st_size);
  const auto b = Bytes();
  EXPECT_EQ(2, Le16(b, 0));
  EXPECT_EQ(0xFFFFu, Le16(b, 2));      // no current server
  EXPECT_EQ(0x77777777u, Le32(b, 2504));
  EXPECT_EQ(1, Le16(b, 94));
  EXPECT_EQ(0u, Le32(b, 96 + 136));    // never measured
}

TEST_F(KwyMapTest, RefusedAndRepairedFiles) {
  // The rows run in order on one file. The empty one comes last because it is made again, which
  // leaves the 4096 bytes checked after the loop.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t result;
    const char* error;
  };
  // The first byte says layout 1, but the file is too short to convert, so the error names the
  // conversion and not the size check that 5000 bytes run into.
  std::vector<uint8_t> layout1_short(2000, 0);
  layout1_short[0] = 1;
  const Case cases[] = {
      {"5000 bytes", std::vector<uint8_t>(5000, 0), -10, "wrong file size 5000, must be 4096"},
      {"short layout 1", layout1_short, -10, "cannot convert map file, map size: 2000"},
      {"empty, made again", {}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir::Write(dir_.File("kwy.map"), c.bytes);
    std::string error;
    EXPECT_EQ(c.result, Configure("KwyServers a:1\n", &error));
    EXPECT_EQ(c.error, error);
  }
  EXPECT_EQ(4096u, Bytes().size());
  std::string error;
  const std::u16string long_path = dir_.Wide(std::string(256 - dir_.path().size() - 1, 'm'));
  ASSERT_EQ(256u, long_path.size());
  EXPECT_EQ(-10, kwy::ConfigureFromText(resolver_.callbacks(), "KwyServers a:1", 14,
                                        long_path.c_str(), &error));
  EXPECT_EQ("map file name not set", error);
  // -11 covers both a file that cannot be opened, here with errno 2 for a missing file, and a text
  // that breaks the rules.
  EXPECT_EQ(-11, kwy::ConfigureFromFile(resolver_.callbacks(), dir_.Wide("missing.cfg").c_str(),
                                        path_.c_str(), &error));
  EXPECT_EQ("failed to parse file: failed to open file: " + dir_.File("missing.cfg") + ", err=2",
            error);
  EXPECT_EQ(-11, Configure("KwySenderID 1\nKwySenderID 2\n", &error));
  EXPECT_EQ("failed to parse file: duplicate KwySenderID parameter found", error);
}

TEST_F(KwyMapTest, FromFileReadsTheText) {
  TempDir::Write(dir_.File("kwy.cfg"), {'K', 'w', 'y', 'S', 'e', 'r', 'v', 'e', 'r', 's', ' ',
                                        'a', ':', '9', '\n'});
  std::string error;
  ASSERT_EQ(1, kwy::ConfigureFromFile(resolver_.callbacks(), dir_.Wide("kwy.cfg").c_str(),
                                      path_.c_str(), &error))
      << error;
  EXPECT_EQ(9, kwy_test::Be16(Bytes(), 96 + 2));
}

TEST_F(KwyMapTest, ConvertsLayout1) {
  // Layout 1 has its records at 56, not 96, with the same 172-byte stride. The sample values are
  // sender id 12345, refresh 900, and ports 7000 and 7001, as 0x1B58 is 7000.
  std::vector<uint8_t> old(4096, 0);
  old[0] = 1;
  const uint8_t sender[] = {0, 0, 0x30, 0x39};
  std::memcpy(&old[8], sender, 4);
  std::memcpy(&old[12], "oldpass", 7);
  const uint8_t refresh[] = {0, 0, 0x03, 0x84};
  std::memcpy(&old[44], refresh, 4);
  for (int i = 0; i < 2; ++i) {
    uint8_t* r = &old[56 + i * 172];
    r[0] = static_cast<uint8_t>(3 + i);
    r[2] = 0x1B;
    r[3] = static_cast<uint8_t>(0x58 + i);
    // Copies 11 letters without a terminator; the zero-filled buffer supplies it.
    std::memcpy(r + 4, i == 0 ? "one.example" : "two.example", 11);
    r[132] = 10;
    r[135] = static_cast<uint8_t>(i + 1);
  }
  TempDir::Write(dir_.File("kwy.map"), old);
  kwy::FileMapper mapper;
  // Open does the conversion itself: no configuration has run here.
  ASSERT_TRUE(mapper.Open(path_.c_str())) << mapper.error();
  const kwy::KwyMap& m = *mapper.map();
  EXPECT_TRUE(kwy::MapIsValid(m));
  EXPECT_EQ(-1, m.current);
  EXPECT_EQ(0, m.server_count);  // usable only after the next configuration
  EXPECT_EQ(0, std::memcmp(&m.sender_id_be, sender, 4));
  EXPECT_STREQ("oldpass", m.password);
  EXPECT_EQ(0, std::memcmp(&m.refresh_be, refresh, 4));
  EXPECT_STREQ("two.example", m.servers[1].name);
  EXPECT_EQ(4, m.servers[1].weight);
  EXPECT_EQ(htons(7001), m.servers[1].port_be);
  EXPECT_EQ(htonl(0x0A000002), m.servers[1].address);
  EXPECT_EQ('\0', m.servers[2].name[0]);
}

TEST_F(KwyMapTest, MergeKeepsStateOfServersThatStay) {
  resolver_.Add("a.test", "192.0.2.1");
  resolver_.Add("b.test", "192.0.2.2");
  ASSERT_EQ(1, Configure("KwyServers a.test:1 b.test:2 c.test:3\n"));
  // Gives each server its own figures, so a record that lands in the wrong place shows: the second
  // has 2000, 11 and 21.
  Edit([](kwy::KwyMap& m) {
    m.current = 1;
    m.next_probe = 2;
    m.flags = kwy::kFlagProbing;
    m.probe_left = 3;
    for (int i = 0; i < 3; ++i) {
      m.servers[i].round_trip_us = 1000u * (i + 1);
      m.servers[i].requests = 10u + i;
      m.servers[i].timeouts = 20u + i;
      m.servers[i].first_exchange = 99;
    }
    m.sequence = 4242;
  });
  // Same order, one server fewer, names in another case.
  ASSERT_EQ(1, Configure("KwyServers a.test:1 B.TEST:2\n"));
  auto b = Bytes();
  EXPECT_EQ(1, Le16(b, 2));                 // current kept
  EXPECT_EQ(0xFFFFu, Le16(b, 70));          // next probe gone with c.test
  EXPECT_EQ(0u, Le32(b, 64));               // so probing stopped
  EXPECT_EQ(4242u, Le32(b, 4));             // sequence kept
  // The second server kept its 1000 * 2, so B.TEST was matched to b.test regardless of case.
  EXPECT_EQ(2000u, Le32(b, 96 + 172 + 136));
  EXPECT_EQ(11u, Le32(b, 96 + 172 + 152));
  EXPECT_EQ(21u, Le32(b, 96 + 172 + 168));
  EXPECT_EQ(0u, Le32(b, 96 + 172 + 148));   // the first-exchange time is not carried
  EXPECT_EQ(0u, Le32(b, 96 + 172 + 132));   // nor the address: B.TEST resolves to nothing
  // Le32 reads the raw bytes C0 00 02 01 as a little-endian host would, hence htonl on the other
  // side.
  EXPECT_EQ(htonl(0xC0000201), Le32(b, 96 + 132));
  EXPECT_EQ(2, Le16(b, 94));
  EXPECT_EQ(0, b[96 + 2 * 172 + 4]);        // the dropped record is cleared

  Edit([](kwy::KwyMap& m) {
    m.next_probe = 1;
    m.flags = kwy::kFlagProbing;
    m.probe_left = 2;
  });
  // Same servers in the same order, so the probe under way goes on with its flag, next index and
  // remaining count.
  ASSERT_EQ(1, Configure("KwyServers a.test:1 b.test:2\n"));
  b = Bytes();
  EXPECT_EQ(1u, Le32(b, 64));
  EXPECT_EQ(1, Le16(b, 70));
  EXPECT_EQ(2, Le16(b, 68));
  // Swapped: probing stops, the current server follows its record.
  ASSERT_EQ(1, Configure("KwyServers b.test:2 a.test:1\n"));
  // b.test moved from index 1 to 0; current moved with it, and so did its round-trip time of 2000.
  b = Bytes();
  EXPECT_EQ(0, Le16(b, 2));
  EXPECT_EQ(0u, Le32(b, 64));
  EXPECT_EQ(0xFFFFu, Le16(b, 70));
  // Masked to the low half, the remaining probe count at 68; the upper half is the next-probe
  // index checked just above.
  EXPECT_EQ(0u, Le32(b, 68) & 0xFFFF);
  EXPECT_EQ(2000u, Le32(b, 96 + 136));
  // Another port is another server.
  ASSERT_EQ(1, Configure("KwyServers b.test:5\n"));
  b = Bytes();
  EXPECT_EQ(0u, Le32(b, 96 + 136));
  EXPECT_EQ(0xFFFFu, Le16(b, 2));
}

TEST_F(KwyMapTest, DamagedStateStartsAfresh) {
  ASSERT_EQ(1, Configure("KwyServers a:1 b:2\n"));
  Edit([](kwy::KwyMap& m) {
    // Far more than the 14 records that fit before the mark: 96 + 14 * 172 = 2504.
    m.server_count = 200;
    m.servers[0].round_trip_us = 5;
    m.current = 0;
  });
  kwy::FileMapper mapper;
  ASSERT_TRUE(mapper.Open(path_.c_str()));
  // Open accepts this file all the same; the bad count is caught by MapIsValid.
  EXPECT_FALSE(kwy::MapIsValid(*mapper.map()));
  mapper.Close();
  // The endpoint a:1 is unchanged, yet its time of 5 and the current index 0 are not carried over,
  // because the old map was not valid.
  ASSERT_EQ(1, Configure("KwyServers a:1\n"));
  const auto b = Bytes();
  EXPECT_EQ(1, Le16(b, 94));
  EXPECT_EQ(0u, Le32(b, 96 + 136));
  EXPECT_EQ(0xFFFFu, Le16(b, 2));
}

}  // namespace
