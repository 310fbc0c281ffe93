// A session's cloud bases against a publisher in another process: the stamp the session
// sends, the bases it loads and lets go, a base of another engine version, and sessions made
// without a publisher or without a stamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "session_bases_paths.h"
// After the paths: the fixture takes the engine's path from them.
#include "cloud_bases_fixture.h"
#include "engine/cloud/vqn/config.h"
#include "log_capture.h"

namespace {

using engine::OstrelSessionContext;

using session_bases_test::kRules;

const char kWhiteRules[] = "PositiveRules = 1\n";
constexpr uint64_t kStamp = 0x0102030405060708ull;

std::string StampDatagram(uint64_t stamp) {
  vqn::ClientInternalItem item;
  item.SetChoice(vqn::ClientInternalItem::kOfflineBasesTimestamp);
  *item.GetAlternative<vqn::ClientInternalItem::kOfflineBasesTimestamp>() = stamp;
  return DatagramHex(item);
}

std::string VersionDatagram(const vqn::VersionInfoWithBuild& version) {
  vqn::ClientInternalItem item;
  item.SetChoice(vqn::ClientInternalItem::kConfig);
  auto& entry = item.GetAlternative<vqn::ClientInternalItem::kConfig>()->AppendNew();
  entry.SetChoice(vqn::ClientConfigItem::kEngineVersionWithBuild);
  *entry.GetAlternative<vqn::ClientConfigItem::kEngineVersionWithBuild>() = version;
  return DatagramHex(item);
}

size_t CountLogged(LogCapture& log, const std::string& part) {
  auto lines = log.lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) {
    return ZAQToUtf8(l.text).find(part) != std::string::npos;
  }));
}

class SessionBases : public session_bases_test::CloudBasesFixture {};

TEST_F(SessionBases, BasesAreLoadedFromEachPublicationAndTheirRulesServed) {
  LogCapture log(ZAQ_LOG_FLOOD);
  ASSERT_TRUE(publisher_.Start(folder_));
  const std::string white = WriteBase("white.fs", std::nullopt, std::string(kWhiteRules));
  const std::string black = WriteBase("black.fs", std::nullopt);
  engine::Session* s = MakeSession(Stamp(kStamp));
  ASSERT_NE(s, nullptr);
  std::string pid;
  EXPECT_EQ(publisher_.NextDatagram(3000, &pid), StampDatagram(kStamp));
  EXPECT_EQ(pid, std::to_string(::getpid()));
  OstrelSessionContext* bases = Bases(s);
  ASSERT_NE(bases, nullptr);

  ASSERT_EQ(publisher_.Command("publish 1000 5 " + white + " 6 " + black), "ok");
  ASSERT_EQ(bases->Update(), 0u);
  for (unsigned kind : {0u, 1u}) {
    EXPECT_NE(bases->base(kind).image_base, nullptr) << kind;
    EXPECT_EQ(bases->base(kind).filter, nullptr) << kind;  // no filter database in it
  }
  EXPECT_EQ(CountLogged(log, "OstrelSessionContext::ostrel_base_t::Reload: no cflib"), 2u);
  EXPECT_EQ(bases->base(0).timestamp, 5u);
  EXPECT_EQ(bases->base(1).timestamp, 6u);
  EXPECT_TRUE(bases->HasLuaBuffer(0));
  EXPECT_FALSE(bases->HasLuaBuffer(1));
  LuaChunk chunk{nullptr, 0};
  ASSERT_EQ(bases->GetLuaBuffer(0, &chunk), 0u);
  ASSERT_NE(chunk.data, nullptr);
  EXPECT_GT(chunk.size, 0u);
  ASSERT_EQ(bases->GetLuaBuffer(1, &chunk), 0u);
  EXPECT_EQ(chunk.data, nullptr);
  EXPECT_EQ(chunk.size, 0u);
  chunk = {kRules, 1};
  EXPECT_EQ(bases->GetLuaBuffer(2, &chunk), 0u);
  EXPECT_EQ(chunk.data, nullptr);
  EXPECT_FALSE(bases->HasLuaBuffer(2));
  EXPECT_EQ(CountLogged(log, "Unsupported ostrel base type:2"), 2u);

  // Unchanged: the bases are loaded afresh from what the proxy holds.
  ASSERT_EQ(publisher_.Command("retire 1000"), "ok");
  ASSERT_EQ(bases->Update(), 0u);
  EXPECT_NE(bases->base(0).image_base, nullptr);
  EXPECT_TRUE(bases->HasLuaBuffer(0));

  // A newer white base without rules replaces the old one.
  ASSERT_EQ(publisher_.Command("publish 2000 8 " + black + " 6 " + black), "ok");
  ASSERT_EQ(bases->Update(), 0u);
  EXPECT_EQ(bases->base(0).timestamp, 8u);
  EXPECT_FALSE(bases->HasLuaBuffer(0));
  EXPECT_EQ(publisher_.NextDatagram(100), "");  // nothing more was sent
}

TEST_F(SessionBases, ABaseOfAnotherEngineVersionIsRefusedAndTheVersionSent) {
  LogCapture log(ZAQ_LOG_FLOOD);
  ASSERT_TRUE(publisher_.Start(folder_));
  vqn::VersionInfoWithBuild other(running_.VersionMajor, running_.VersionMinor,
                                  running_.VersionCrFix + 1, running_.VersionBuild);
  const std::string good = WriteBase("good.fs", std::nullopt, std::string(kWhiteRules));
  const std::string white = WriteBase("white.fs", std::nullopt, std::string(kWhiteRules), other);
  engine::Session* s = MakeSession(Stamp(kStamp));
  ASSERT_EQ(publisher_.NextDatagram(), StampDatagram(kStamp));
  OstrelSessionContext* bases = Bases(s);
  ASSERT_EQ(publisher_.Command("publish 1000 5 " + good + " 0 -"), "ok");
  ASSERT_EQ(bases->Update(), 0u);
  ASSERT_TRUE(bases->HasLuaBuffer(0));

  // The next white base is another engine's: refused however often it is offered, and its
  // rules never served although the proxy's handle now holds it.
  ASSERT_EQ(publisher_.Command("publish 2000 9 " + white + " 0 -"), "ok");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bases->Update(), 2u) << i;
    EXPECT_EQ(publisher_.NextDatagram(), VersionDatagram(running_)) << i;
  }
  EXPECT_EQ(CountLogged(log, "inconsistent ostrel bases"), 1u);
  EXPECT_TRUE(bases->base(0).inconsistent);
  EXPECT_EQ(bases->base(0).image_base, nullptr);
  EXPECT_FALSE(bases->HasLuaBuffer(0));
  LuaChunk chunk{kRules, 1};
  EXPECT_EQ(bases->GetLuaBuffer(0, &chunk), 0u);
  EXPECT_EQ(chunk.data, nullptr);
  // Its key is 17, the version with its build.
  EXPECT_EQ(VersionDatagram(running_).substr(4, 4), "0111");

  // A base of this engine again: consistent and served.
  ASSERT_EQ(publisher_.Command("publish 3000 10 " + good + " 0 -"), "ok");
  ASSERT_EQ(bases->Update(), 0u);
  EXPECT_FALSE(bases->base(0).inconsistent);
  EXPECT_TRUE(bases->HasLuaBuffer(0));
}

TEST_F(SessionBases, WithoutAPublisherTheSessionIsMadeAndFindsNoBase) {
  engine::Session* s = MakeSession(Stamp(kStamp));
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->provider_proxy, nullptr);
  ASSERT_NE(Bases(s), nullptr);
  EXPECT_EQ(Bases(s)->Update(), engine::kOstrelNoBase);
  EXPECT_EQ(Bases(s)->base(0).storage, nullptr);
}

TEST_F(SessionBases, WithoutAGoodStampThereAreNoCloudBases) {
  LogCapture log(ZAQ_LOG_FLOOD);
  struct Case {
    const char* what;
    std::optional<std::string> stamp;
    const char* text;
  } cases[] = {
      {"no stamp section", std::nullopt, "no section with ostrel bases stamp"},
      {"seven bytes", std::string(7, '\1'), "ostrel bases stamp section corrupted"},
  };
  for (const Case& c : cases) {
    engine::Session* s = MakeSession(c.stamp);
    ASSERT_NE(s, nullptr) << c.what;
    EXPECT_EQ(s->provider_proxy, nullptr) << c.what;
    EXPECT_EQ(s->ostrel_context, nullptr) << c.what;
    EXPECT_EQ(CountLogged(log, c.text), 1u) << c.what;
    EXPECT_EQ(CountLogged(log, "ostrel initing failed.Error code:7"), static_cast<size_t>(&c - cases + 1));
    EXPECT_EQ(engine::SessionDestroy(context_.get(), session_), 0u);
    session_ = nullptr;
    db_->Close();
    ZAQDelete(ZAQDefaultAllocator(), db_);
    db_ = nullptr;
  }
}

TEST_F(SessionBases, ASessionOfTheLoadedEngineSendsItsStamp) {
  ASSERT_TRUE(publisher_.Start(folder_));
  auto* loaded = FindInterfaceAs<EngineInterface>(context_.get(), kInterfaceIdEngine);
  ASSERT_NE(loaded, nullptr);
  ZAQDataBaseImpl handle{};
  ZAQDataBaseImpl* out = &handle;
  ASSERT_EQ(loaded->DataBaseLoad(nullptr, ZAQToUtf16(WriteRuleBase("rules.fs", Stamp(kStamp))).c_str(),
                                 &out),
            0u);
  ZAQSessionImpl* session = nullptr;
  ASSERT_EQ(loaded->SessionCreate(&handle, nullptr, &session), 0u);
  std::string pid;
  EXPECT_EQ(publisher_.NextDatagram(3000, &pid), StampDatagram(kStamp));
  EXPECT_EQ(pid, std::to_string(::getpid()));
  EXPECT_EQ(loaded->SessionDestroy(session), 0u);
  loaded->DataBaseFree(&handle);
}

}  // namespace
