// Sessions made over a loader context that lacks some plug-ins: creation stops with the
// missing one's code and destruction releases whatever was made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "tests/doubles/plugins/double_paths.h"
#include "engine/auth/dkim/dkim.h"
#include "engine/core/database/rule_database_writer.h"
#include "engine/core/session/engine_session.h"
#include "foundation/core/errors.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"

namespace {

namespace fs = std::filesystem;

const char kConfig[] = "OptionsDefault = { { id = 1, key = 'a', default = 3, min = 0, max = 9, default_str = '' } }\n"
                       "RBLS = {}\n";
const char kRules[] = "function PreprocessDNS(ctx) end\nfunction Interpret(ctx) ctx:SetRegister(16, 3) end\n";

class SessionLifecycle : public ::testing::Test {
 protected:
  // A context that loads the given plug-ins only.
  void MakeContext(std::initializer_list<int32_t> ids) {
    host::LoaderContextSettings settings;
    for (const auto& row : doubles::kPluginLibraryPaths) {
      settings.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
    }
    for (const auto& setting : doubles::kTestSettings) settings.named.push_back({setting.name, setting.value});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_);
    for (int32_t id : ids) ASSERT_TRUE(context_.Load(id)) << id;
  }

  void OpenDatabase(const std::string& rules = kRules) {
    path_ = (fs::temp_directory_path() / ("zaq_session_" + std::to_string(::getpid()) + ".fs")).string();
    database::RuleDatabaseSource source;
    source.chunks = {{"config", kConfig}, {"rules", rules}};
    // The base's filtration database, when the context can write one.
    if (FindInterface(context_.get(), kInterfaceIdFiltration) != nullptr) {
      source.filtration_context = context_.get();
    }
    std::string error;
    ASSERT_EQ(database::WriteRuleDatabase(path_, source, &error), 0u) << error;
    db_ = new (ZAQDefaultAllocator()) database::Database(context_.get(), ZAQDefaultAllocator());
    ASSERT_EQ(db_->OpenFile(ZAQToUtf16(path_).c_str()), 0u);
    cell_.object = db_;
  }

  void TearDown() override {
    if (db_ != nullptr) {
      db_->Close();
      ZAQDelete(ZAQDefaultAllocator(), db_);
    }
    context_.reset();
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }

  host::LoaderContextOwner context_;
  database::Database* db_ = nullptr;
  ZAQDataBaseImpl cell_{};
  std::string path_;
};

TEST_F(SessionLifecycle, MissingPluginsStopCreationAndDestroyReleasesTheRest) {
  // The image plug-in opens the base; no filtration, no resolver, no code pages.
  MakeContext({2});
  OpenDatabase();
  ZAQSessionImpl* session = nullptr;
  EXPECT_EQ(engine::SessionCreate(context_.get(), &cell_, nullptr, &session), 4u);
  ASSERT_NE(session, nullptr);
  engine::Session* s = engine::SessionOf(session);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->spoof_checker, nullptr);
  EXPECT_EQ(s->resolver, nullptr);
  EXPECT_NE(s->session_options, nullptr);
  EXPECT_EQ(engine::SessionDestroy(context_.get(), session), 0u);
}

TEST_F(SessionLifecycle, CompleteSessionChecksWithoutTheEngineLibrary) {
  MakeContext({8, 1, 2, 4, 3});
  OpenDatabase();
  ZAQSessionImpl* session = nullptr;
  ASSERT_EQ(engine::SessionCreate(context_.get(), &cell_, nullptr, &session), 0u);
  engine::Session* s = engine::SessionOf(session);
  EXPECT_NE(s->spoof_checker, nullptr);
  EXPECT_TRUE(s->resolver_owned);
  EXPECT_NE(s->async_resolver, nullptr);
  ZAQCheckConfig config{};
  const char message[] = "Subject: x\r\n\r\nbody\r\n";
  ASSERT_EQ(engine::Check(context_.get(), nullptr, message, sizeof(message) - 1, 1, session,
                          &config, nullptr, nullptr),
            0u);
  EXPECT_EQ(s->result.status, 1);
  // A new message replaces the context and the interpreter; destroying mid-message is fine.
  ASSERT_EQ(engine::Check(context_.get(), nullptr, message, 5, 0, session, &config, nullptr,
                          nullptr),
            0u);
  EXPECT_EQ(s->context, nullptr);
  EXPECT_EQ(engine::SessionDestroy(context_.get(), session), 0u);
  EXPECT_EQ(engine::SessionDestroy(context_.get(), nullptr), 1u);
  // A holder without a session is never the engine's: it is refused, not freed.
  ZAQSessionImpl empty{};
  EXPECT_EQ(engine::SessionDestroy(context_.get(), &empty), 1u);
}

TEST_F(SessionLifecycle, RuleResultsNeedTheSessionsLuaState) {
  MakeContext({8, 1, 2, 4, 3});
  OpenDatabase();
  ZAQSessionImpl* session = nullptr;
  ASSERT_EQ(engine::SessionCreate(context_.get(), &cell_, nullptr, &session), 0u);
  engine::Session* s = engine::SessionOf(session);
  LuaSession* lua = s->lua;
  s->lua = nullptr;
  zaq_engine::DmarcResult dmarc;
  zaq_engine::SpfResult spf;
  zaq_engine::DkimResultList dkim;
  EXPECT_EQ(2u, engine::GetDmarcAuthResult(session, dmarc));
  EXPECT_EQ(2u, engine::GetSpfAuthResult(session, spf));
  EXPECT_EQ(2u, engine::GetDkimAuthResults(session, dkim));
  zaq_engine::ParsedDomainList domains;
  EXPECT_EQ(28u, engine::GetParsedDomains(session, domains));
  s->lua = lua;
  // The rules of this database define none of the functions.
  EXPECT_EQ(255u, ZAQCallGuarded("test", [&] { return engine::GetDmarcAuthResult(session, dmarc); }));
  EXPECT_EQ(engine::SessionDestroy(context_.get(), session), 0u);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each reading of the DKIM hashing clock takes 250 ms: a few MiB of body pass a second.
uint64_t g_ticks = 0;
uint64_t SlowTicks() { return g_ticks += 250; }

// The DKIM hashing runs as the message streams in, before the rules: it keeps to half the
// check's limit. A body too costly for it leaves its signature a temporary failure and the
// rules still give their verdict; without a limit the same signature is verified in full.
TEST_F(SessionLifecycle, DkimHashingPastItsShareOfTheLimitLeavesTheVerdict) {
  std::string key = Slurp("/usr/lib/python3/dist-packages/dkim/tests/data/test.txt");
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  // Status 3 (result 1) for a temporary failure, 6 (result 0) for anything else; the rate is
  // the negated Verify answer.
  const std::string rules = "function PreprocessDNS(ctx) end\nfunction IsDkimEnabled() return true end\n"
                            "function Interpret(ctx)\n"
                            "  local sig = DkimParser:GetResults():GetNext()\n"
                            "  local status = sig:Verify([[" + key + "]])\n"
                            "  ctx:SetRate(-status)\n"
                            "  ctx:SetRegister(16, status == Dkim.DKIM_SELECTOR_DNS_TEMP_FAILURE and 3 or 6)\n"
                            "end\n";
  MakeContext({8, 1, 2, 4, 3});
  OpenDatabase(rules);
  ZAQSessionImpl* session = nullptr;
  ASSERT_EQ(engine::SessionCreate(context_.get(), &cell_, nullptr, &session), 0u);
  engine::Session* s = engine::SessionOf(session);
  std::string message = Slurp(std::string(ZAQ_TEST_DKIM_MATRIX_DIR) + "/python-msg_01_relaxed_relaxed_sha256.eml");
  while (message.size() < (8u << 20)) message += std::string(998, 'x') + "\r\n";
  Dkim::SetTickClock(SlowTicks);
  const struct {
    uint32_t check_timeout;
    int32_t status;
    int32_t rate;
  } cases[] = {{2000, 1, -Dkim::DKIM_SELECTOR_DNS_TEMP_FAILURE}, {0, 0, -Dkim::DKIM_BODY_HASH_MISMATCH}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check_timeout);
    ZAQCheckConfig config{};
    config.check_timeout = c.check_timeout;
    ASSERT_EQ(engine::Check(context_.get(), nullptr, message.data(), static_cast<uint32_t>(message.size()), 1,
                            session, &config, nullptr, nullptr),
              0u);
    EXPECT_EQ(s->result.status, c.status);
    EXPECT_EQ(s->result.rate, c.rate);
  }
  Dkim::SetTickClock(nullptr);
  EXPECT_EQ(engine::SessionDestroy(context_.get(), session), 0u);
}

}  // namespace
