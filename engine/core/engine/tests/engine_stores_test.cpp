// The loaded engine over what a base keeps besides its rules: the reputation lists the rules
// and the host ask, and the IP analyzer whose counts the sessions leave behind in the service
// directory for the sessions of the next load.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/core/database/sections.h"
#include "engine/lists/reputation_address_list.h"
#include "engine_fixture.h"
#include "foundation/codec/byte_order.h"
#include "foundation/storage/fstorage.h"

namespace {

using namespace engine_test;

const char kSmallMessage[] =
    "From: a@example.test\r\nTo: b@example.test\r\nSubject: hello there\r\n\r\nbody\r\n";

std::string ListBytes(const std::vector<const char*>& entries) {
  lists::ReputationAddressList list;
  for (const char* entry : entries) EXPECT_TRUE(list.Add(entry)) << entry;
  std::string bytes(list.Finish(), '\0');
  list.Serialize(bytes.data(), bytes.size());
  return bytes;
}

// Probes, and what each list answers for them.
struct Probe {
  const char* address;
  bool white;
  bool black;
};
constexpr Probe kProbes[] = {
    {"10.1.2.3", true, false},      {"10.1.2.4", false, true},   {"10.1.2.5", false, false},
    {"192.168.7.9", true, false},   {"172.20.0.1", false, true}, {"172.16.5.0/24", false, true},
    {"192.168.0.0/20", true, false}, {"8.8.8.8", false, false},
};

const char kReputationRules[] = R"(
function PreprocessDNS(ctx) end
Probes = { "10.1.2.3", "10.1.2.4", "10.1.2.5", "192.168.7.9", "172.20.0.1", "172.16.5.0/24",
           "192.168.0.0/20", "8.8.8.8" }
function Interpret(ctx)
  local answers = {}
  for _, a in ipairs(Probes) do
    answers[#answers + 1] =
      (Database:CheckReputation(a, IDatabaseToLua.REPUTATION_WHITE) and "W" or "-") ..
      (Database:CheckReputation(a, IDatabaseToLua.REPUTATION_BLACK) and "B" or "-")
  end
  ctx:SetRegister(16, 6)
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Reputation", table.concat(answers, " "))
end
)";

class EngineReputation : public EngineFixture {};

TEST_F(EngineReputation, TheRulesAndTheHostAskTheBasesLists) {
  sections_ = {
      {database::kWhiteReputationSectionId, ListBytes({"10.1.2.3", "192.168.0.0/16"})},
      {database::kBlackReputationSectionId, ListBytes({"10.1.2.4", "172.16.0.0/12"})},
  };
  OpenSession(kReputationRules);
  ASSERT_EQ(Stream(kSmallMessage, 65536), 0u);
  std::string expected;
  for (const Probe& p : kProbes) {
    if (!expected.empty()) expected += ' ';
    expected += std::string(p.white ? "W" : "-") + (p.black ? "B" : "-");
  }
  const auto lines = Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(expected)) << lines[0];
  for (const Probe& p : kProbes) {
    int answer = -1;
    ASSERT_EQ(engine_->CheckReputation(&cell_, p.address, 0, &answer), 0u);
    EXPECT_EQ(p.white ? 1 : 0, answer) << p.address;
    ASSERT_EQ(engine_->CheckReputation(&cell_, p.address, 1, &answer), 0u);
    EXPECT_EQ(p.black ? 1 : 0, answer) << p.address;
  }
  int answer = -1;
  ASSERT_EQ(engine_->CheckReputation(&cell_, "10.1.2.3", 7, &answer), 0u);
  EXPECT_EQ(0, answer);
  EXPECT_TRUE(Logged("Database::CheckReputation: invalid type"));
}

TEST_F(EngineReputation, AMalformedListRefusesTheBase) {
  std::string one_announced(16, '\0');
  one_announced[0] = 1;
  for (const std::string& bytes : {std::string(15, '\0'), one_announced}) {
    sections_ = {{database::kBlackReputationSectionId, bytes}};
    EXPECT_EQ(Load(WriteBase(kReputationRules)), 7u) << bytes.size();
    EXPECT_EQ(cell_.object, nullptr);
  }
  EXPECT_TRUE(Logged("Database::Open: invalid data size"));
}

// Every message feeds its client address to the analyzer.
const char kAnalyzerRules[] = R"(
function PreprocessDNS(ctx) end
function IsIpAnalyzerEnabled() return true end
function Interpret(ctx)
  IpAnalyzer:AddNewIp(ctx:GetEnvelope().client_address)
  ctx:SetRegister(16, 6)
end
)";

class EngineIpAnalyzer : public EngineFixture {
 protected:
  EngineIpAnalyzer() { with_service_directory_ = true; }

  ZAQSessionImpl* NewSession() {
    ZAQSessionImpl* session = nullptr;
    EXPECT_EQ(engine_->SessionCreate(&cell_, nullptr, &session), 0u);
    return session;
  }

  void CheckFrom(ZAQSessionImpl* session, ZAQIPAddress address, int times) {
    envelope_.client_address = address;
    for (int i = 0; i < times; ++i) {
      ASSERT_EQ(engine_->Check(&envelope_, kSmallMessage, sizeof(kSmallMessage) - 1, 1, session,
                               &config_, nullptr, nullptr),
                0u);
    }
  }

  // The store's counts by address; *present tells whether its section is there.
  std::map<uint32_t, uint32_t> StoredCounts(bool* present = nullptr) {
    std::map<uint32_t, uint32_t> counts;
    fstorage* storage = fstorage_create(ZAQDefaultAllocator());
    const uint32_t any = 0;
    const std::u16string path = ZAQToUtf16((ServiceDirectory() / "ipanalyzer.fs").string());
    EXPECT_EQ(0, fstorage_connect_shared(storage, path.c_str(), &any));
    fstorage_section* section = fstorage_get_section(storage, 0x700001);
    if (present != nullptr) *present = section != nullptr;
    if (section != nullptr) {
      const uint8_t* data = fstorage_section_data(section);
      const uint64_t size = fstorage_section_size(section);
      const uint32_t n = size >= 4 ? zaq::ReadLE32(data) : 0;
      EXPECT_EQ(size, 4 + 8 * uint64_t{n});
      for (uint32_t i = 0; i < n && 12 + 8 * uint64_t{i} <= size; ++i) {
        counts[zaq::ReadLE32(data + 4 + 8 * i)] = zaq::ReadLE32(data + 8 + 8 * i);
      }
    }
    fstorage_close(storage);
    fstorage_destroy(storage);
    return counts;
  }
};

TEST_F(EngineIpAnalyzer, SessionsLeaveTheirCountsForTheNextLoad) {
  const std::string base = WriteBase(kAnalyzerRules);
  const ZAQIPAddress address{192, 0, 2, 33, 0};
  const uint32_t key = 0xC0000221;
  ASSERT_EQ(Load(base), 0u);
  ZAQSessionImpl* first = NewSession();
  ZAQSessionImpl* second = NewSession();
  CheckFrom(first, address, 5);
  CheckFrom(second, address, 9);
  EXPECT_EQ(engine_->SessionDestroy(first), 0u);
  EXPECT_EQ(engine_->SessionDestroy(second), 0u);
  engine_->DataBaseFree(&cell_);
  EXPECT_EQ((std::map<uint32_t, uint32_t>{{key, 9}}), StoredCounts());

  // The next load hands the 9 to its sessions: one more message makes 10.
  ASSERT_EQ(Load(base), 0u);
  ZAQSessionImpl* third = NewSession();
  CheckFrom(third, address, 1);
  EXPECT_EQ(engine_->SessionDestroy(third), 0u);
  engine_->DataBaseFree(&cell_);
  EXPECT_EQ((std::map<uint32_t, uint32_t>{{key, 10}}), StoredCounts());
}

TEST_F(EngineIpAnalyzer, RulesThatKeepTheAnalyzerOffLeaveNothing) {
  std::string rules = kAnalyzerRules;
  rules.replace(rules.find("return true"), 11, "return false");
  ASSERT_EQ(Load(WriteBase(rules)), 0u);
  ZAQSessionImpl* session = NewSession();
  CheckFrom(session, ZAQIPAddress{192, 0, 2, 1, 0}, 3);
  EXPECT_EQ(engine_->SessionDestroy(session), 0u);
  engine_->DataBaseFree(&cell_);
  bool present = true;
  EXPECT_TRUE(StoredCounts(&present).empty());
  EXPECT_FALSE(present);  // no data and no session: the section goes
}

}  // namespace
