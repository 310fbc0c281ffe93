// Database compilation through the loaded engine: the sample update compiled with no
// callbacks record gives a base whose verdicts are those of the base written straight from the
// sample rule program; the AutoX compilers the engine hands out.
#include <lua.hpp>

#include <fstream>
#include <random>

#include "engine/cloud/vqn/autox.h"
#include "engine_fixture.h"
#include "foundation/storage/fstorage.h"
#include "zaq/autox.h"
#include "zaq/filtration.h"

namespace engine_test {
namespace {

class EngineCompile : public EngineFixture {
 protected:
  void SetUp() override {
    // The compiler's shingles writer keeps its index in the service folder.
    with_service_directory_ = true;
    EngineFixture::SetUp();
  }

  uint32_t CompileSampleUpdate(const std::string& target) {
    const int flags[2] = {0, 0};
    return engine_->DataBaseCompile(nullptr, ZAQToUtf16(ZAQ_TEST_SAMPLE_UPDATE_DIR).c_str(), nullptr,
                                    ZAQToUtf16((dir_ / "bases").string()).c_str(), ZAQToUtf16(target).c_str(),
                                    flags, false);
  }

  // status, rate and the result lines of every sample message (or of those given) over one
  // base; a base the engine refuses gives its code alone.
  std::vector<std::string> Verdicts(const std::string& base, const std::vector<fs::path>& messages = SampleMessages(),
                                    uint32_t* load_code = nullptr) {
    ZAQDataBaseImpl cell{};
    ZAQDataBaseImpl* handle = &cell;
    const uint32_t loaded = engine_->DataBaseLoad(nullptr, ZAQToUtf16(base).c_str(), &handle);
    if (load_code != nullptr) {
      *load_code = loaded;
      if (loaded != 0) return {};
    }
    EXPECT_EQ(0u, loaded);
    ZAQSessionImpl* session = nullptr;
    EXPECT_EQ(0u, engine_->SessionCreate(&cell, nullptr, &session));
    std::vector<std::string> out;
    for (const fs::path& file : messages) {
      const std::string message = Slurp(file);
      uint32_t code = engine_->Check(&envelope_, message.data(), static_cast<uint32_t>(message.size()), 1, session,
                                     &config_, nullptr, nullptr);
      std::string record = file.filename().string() + " " + std::to_string(code);
      ZAQCheckResult* result = nullptr;
      if (code == 0 && engine_->GetResult(session, &result) == 0) {
        record += " " + std::to_string(result->status) + " " + std::to_string(result->rate);
        for (uint32_t i = 0; i < result->line_count; ++i) record += std::string("|") + result->lines[i];
      }
      out.push_back(record);
    }
    EXPECT_EQ(0u, engine_->SessionDestroy(session));
    engine_->DataBaseFree(&cell);
    return out;
  }
};

TEST_F(EngineCompile, TheSampleUpdateChecksLikeTheWrittenBase) {
  const std::string compiled = (dir_ / "bases" / "compiled.fs").string();
  ASSERT_EQ(0u, CompileSampleUpdate(compiled));

  database::RuleDatabaseSource source;
  for (const char* name : {"config", "rules"}) {
    source.chunks.emplace_back(name, Slurp(fs::path(ZAQ_TEST_SAMPLE_RULES_DIR) / (std::string(name) + ".lua")));
  }
  source.cloud_stamp = std::string(8, '\0');
  // The filtration source the sample update carries as its "cfb " container.
  source.filtration_context = context_.get();
  source.filtration_sources = {
      {"filtration.xml", Slurp(fs::path(ZAQ_TEST_SAMPLE_RULES_DIR) / "filtration.xml")}};
  const std::string written = (dir_ / "written.fs").string();
  std::string error;
  ASSERT_EQ(0u, database::WriteRuleDatabase(written, source, &error)) << error;

  config_.parse_plain_text = 1;
  config_.parse_html = 1;
  config_.check_timeout = 10000;
  const std::vector<std::string> from_update = Verdicts(compiled);
  ASSERT_GE(from_update.size(), 30u);
  EXPECT_EQ(Verdicts(written), from_update);
  EXPECT_TRUE(std::any_of(from_update.begin(), from_update.end(),
                          [](const std::string& r) { return r.find("Status: spam") != std::string::npos; }));
}

// A compiled base with one bit flipped anywhere is refused, or checks as the base did: the
// digest covers the sections' bytes, and the connect what the headers and the table say.
TEST_F(EngineCompile, AFlippedBitIsRefusedOrChangesNoVerdict) {
  const std::string compiled = (dir_ / "bases" / "compiled.fs").string();
  ASSERT_EQ(0u, CompileSampleUpdate(compiled));
  const std::string image = Slurp(compiled);
  config_.parse_plain_text = 1;
  config_.parse_html = 1;
  config_.check_timeout = 10000;
  // A spam, the malware sample (its category comes from the configuration chunk) and a ham.
  const fs::path samples(ZAQ_TEST_SAMPLES_DIR);
  const std::vector<fs::path> messages = {samples / "own-html-only-prize.eml", samples / "own-invoice-exe.eml",
                                          samples / "own-meeting-notes.eml"};
  const std::vector<std::string> expected = Verdicts(compiled, messages);
  ASSERT_EQ(3u, expected.size());

  enum Outcome { kRefused, kAlike, kEither };
  struct Flip {
    std::string what;
    size_t offset;
    int bit;
    Outcome outcome;
  };
  std::vector<Flip> flips;
  const auto at = [&](const std::string& text) {
    const size_t found = image.find(text);
    EXPECT_NE(std::string::npos, found) << text;
    return found == std::string::npos ? 0 : found;
  };
  const auto be32 = [&](size_t offset) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<uint8_t>(image[offset + k]);
    return v;
  };
  const size_t table = be32(16);
  const size_t sections = be32(12);
  flips.push_back({"the malware category's name", at("EXECUTABLE_ATTACHMENT") + 3, 1, kRefused});
  flips.push_back({"the configuration's defaults", at("default"), 0, kRefused});
  flips.push_back({"the section count", 12 + 3, 0, kRefused});
  flips.push_back({"the section count's high bit", 12 + 3, 4, kRefused});
  flips.push_back({"the table offset", 16 + 3, 5, kRefused});
  flips.push_back({"the last section's offset", table + 8 * (sections - 1) + 3, 5, kRefused});
  flips.push_back({"a table entry's length field", table + 4 + 3, 2, kAlike});
  flips.push_back({"the first section header's reserved bytes", 32 + 20, 7, kAlike});
  std::mt19937 random(20261227);
  for (int i = 0; i < 100; ++i) {
    const size_t offset = std::uniform_int_distribution<size_t>(0, image.size() - 1)(random);
    flips.push_back({"random flip " + std::to_string(i), offset, static_cast<int>(random() % 8), kEither});
  }
  const std::string variant = (dir_ / "bases" / "variant.fs").string();
  for (const Flip& flip : flips) {
    SCOPED_TRACE(flip.what + " at " + std::to_string(flip.offset) + " bit " + std::to_string(flip.bit));
    std::string bytes = image;
    bytes[flip.offset] = static_cast<char>(bytes[flip.offset] ^ (1 << flip.bit));
    std::ofstream(variant, std::ios::binary | std::ios::trunc) << bytes;
    uint32_t code = 0;
    const std::vector<std::string> seen = Verdicts(variant, messages, &code);
    if (flip.outcome == kRefused) {
      EXPECT_NE(0u, code);
    }
    if (flip.outcome == kAlike) {
      EXPECT_EQ(0u, code);
    }
    if (code == 0) {
      EXPECT_EQ(expected, seen);
    }
  }
  EXPECT_TRUE(Logged("Database::Open: base corrupted: the contents differ from their digest"));

  // Nor does a base load with bytes after its table.
  for (size_t extra : {1, 32}) {
    std::ofstream(variant, std::ios::binary | std::ios::trunc) << image << std::string(extra, '\0');
    uint32_t code = 0;
    Verdicts(variant, messages, &code);
    EXPECT_EQ(39u, code) << extra;  // as any file that is no storage
  }
}

// The sample filtration source, written into a base, files the bundled spam's texts under its
// categories and leaves the meeting notes alone.
TEST_F(EngineCompile, TheSampleFiltrationSourceFilesTheBundledSpam) {
  database::RuleDatabaseSource source;
  source.chunks = {{"config", kConfigChunk}};
  source.filtration_context = context_.get();
  source.filtration_sources = {
      {"filtration.xml", Slurp(fs::path(ZAQ_TEST_SAMPLE_RULES_DIR) / "filtration.xml")}};
  const std::string path = (dir_ / "filtration.fs").string();
  std::string error;
  ASSERT_EQ(0u, database::WriteRuleDatabase(path, source, &error)) << error;
  auto* cf = FindInterfaceAs<CFLibraryInterface>(context_.get(), kInterfaceIdFiltration);
  ASSERT_NE(nullptr, cf);
  fstorage* storage = fstorage_create(ZAQDefaultAllocator());
  const uint32_t project = 2;
  ASSERT_EQ(0, fstorage_connect_shared(storage, ZAQToUtf16(path).c_str(), &project));
  content_filter* filter = cf->filter_open_fs(nullptr, context_.get(), storage);
  ASSERT_NE(nullptr, filter);
  const auto categories = [&](const std::string& file) {
    const std::string message = Slurp(fs::path(ZAQ_TEST_SAMPLES_DIR) / file);
    const std::string body = message.substr(message.find("\n\n") + 2);
    const cf_document document{body.data(), body.size(), nullptr, 0};
    cf_check_result* result = cf->filter_check(filter, nullptr, &document, nullptr, 0);
    std::string names;
    for (uint64_t i = 0; result != nullptr && i < result->count; ++i) {
      if (result->items[i].reason == 0) continue;
      names += std::string(names.empty() ? "" : " ") +
               cf->GetCategoryName(cf->GetCategoryById(filter, result->items[i].category_id));
    }
    cf->FreeCheckResult(result);
    return names;
  };
  // The prize mail also asks to verify the account.
  EXPECT_EQ("Spam Lottery Phishing", categories("own-html-only-prize.eml"));
  EXPECT_EQ("Spam Phishing", categories("own-invoice-exe.eml"));
  EXPECT_EQ("Test", categories("spamassassin-sample-spam.eml"));
  EXPECT_EQ("", categories("own-meeting-notes.eml"));
  EXPECT_EQ(0, cf->filter_close(filter));
  fstorage_destroy(storage);
}

TEST_F(EngineCompile, AutoXCompilersOfTheEngine) {
  auto* compiler = static_cast<autox::IAutoXCompiler*>(engine_->CreateAutoXCompiler());
  ASSERT_NE(nullptr, compiler);
  ASSERT_EQ(0u, compiler->Init("CloudRules", {nullptr, autox::kAutoXAddShingles}));
  vqn::AutoXSignature signature;
  signature.SignatureId = 9;
  auto& part = signature.SignatureElements.AppendNew();
  part.SetChoice(vqn::AutoXSignaturePart::kLuaCode);
  part.GetAlternative<vqn::AutoXSignaturePart::kLuaCode>()->Set("{ id = 9 }");
  ASSERT_EQ(0u, compiler->AddFeature(signature));
  fstorage* storage = fstorage_create(ZAQDefaultAllocator());
  ASSERT_EQ(0, fstorage_connect(storage, ZAQToUtf16((dir_ / "cloud.fs").string()).c_str(), 0x302, 0644, nullptr));
  ASSERT_EQ(0u, compiler->CompileTo(storage));
  fstorage_section* section = fstorage_get_section(storage, 0x800000);
  ASSERT_NE(nullptr, section);
  lua_State* L = luaL_newstate();
  ASSERT_EQ(0, luaL_loadbuffer(L, reinterpret_cast<const char*>(fstorage_section_data(section)),
                               fstorage_section_size(section), "rules"));
  ASSERT_EQ(0, lua_pcall(L, 0, 0, 0));
  lua_getglobal(L, "CloudRules");
  EXPECT_TRUE(lua_istable(L, -1));
  lua_close(L);
  fstorage_destroy(storage);
  engine_->DestroyAutoXCompiler(compiler);
  engine_->DestroyAutoXCompiler(nullptr);

  // Without the image library the engine makes none.
  InterfaceItem* image = nullptr;
  for (uint32_t i = 0; i < context_->item_count; ++i) {
    if (context_->items[i] != nullptr && context_->items[i]->interface_id == kInterfaceIdImq) image = context_->items[i];
  }
  ASSERT_NE(nullptr, image);
  image->interface_id = 0;
  EXPECT_EQ(nullptr, engine_->CreateAutoXCompiler());
  image->interface_id = kInterfaceIdImq;
  EXPECT_TRUE(Logged("EngineInterface::CreateAutoXCompiler: can't create autox compiler"));
}

}  // namespace
}  // namespace engine_test
