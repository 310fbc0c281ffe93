// The AutoX compiler alone: the rule table chunk, the image compilers it makes and feeds, and
// what the shingles writer is asked to do.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/cloud/vqn/autox.h"
#include "engine/core/database/autox_compiler.h"
#include "foundation/core/errors.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/temp_dir.h"
#include "recording_plugins.h"

namespace {

using database_test::ImageRecord;
using database_test::RecordingImageLibrary;
using database_test::RecordingWriter;
using Part = vqn::AutoXSignaturePart;

class AutoXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = fstorage_create(ZAQDefaultAllocator());
    const uint32_t project = 2;
    ASSERT_EQ(0, fstorage_connect(storage_, dir_.Wide("base.fs").c_str(), 0x302, 0644, &project));
    writer_ = obx::Ptr<obx::Object<RecordingWriter>>::Adopt(obx::Object<RecordingWriter>::Create());
  }
  void TearDown() override { fstorage_destroy(storage_); }

  std::unique_ptr<autox::AutoXCompiler> Make(int32_t operation = autox::kAutoXAddShingles, bool with_writer = true) {
    auto compiler = std::make_unique<autox::AutoXCompiler>(&library_, ZAQDefaultAllocator());
    EXPECT_EQ(0u, compiler->Init("VondrelRules", {with_writer ? writer_.get() : nullptr, operation}));
    return compiler;
  }

  std::optional<std::string> Section(uint32_t id) {
    fstorage_section* section = fstorage_get_section(storage_, id);
    if (section == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(fstorage_section_data(section)), fstorage_section_size(section));
  }

  bool Logged(const std::string& part) {
    const auto lines = log_.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const CapturedLine& l) {
      return ZAQToUtf8(l.text).find(part) != std::string::npos;
    });
  }

  LogCapture log_{ZAQ_LOG_FLOOD};
  TempDir dir_;
  fstorage* storage_ = nullptr;
  ImageRecord record_;
  RecordingImageLibrary library_{ZAQDefaultAllocator(), nullptr, &record_};
  obx::Ptr<obx::Object<RecordingWriter>> writer_;
};

vqn::AutoXSignature Signature(uint32_t id) {
  vqn::AutoXSignature signature;
  signature.SignatureId = id;
  return signature;
}

void AddLua(vqn::AutoXSignature& s, const char* code) {
  Part& part = s.SignatureElements.AppendNew();
  part.SetChoice(Part::kLuaCode);
  part.GetAlternative<Part::kLuaCode>()->Set(code);
}

void AddShingles(vqn::AutoXSignature& s, std::vector<uint32_t> values) {
  Part& part = s.SignatureElements.AppendNew();
  part.SetChoice(Part::kShingles);
  for (uint32_t v : values) part.GetAlternative<Part::kShingles>()->AppendNew() = v;
}

void AddImage(vqn::AutoXSignature& s, uint32_t type, const char* text) {
  Part& part = s.SignatureElements.AppendNew();
  part.SetChoice(Part::kIMQSignature);
  part.GetAlternative<Part::kIMQSignature>()->IMQType = type;
  part.GetAlternative<Part::kIMQSignature>()->Value.Set(text);
}

TEST_F(AutoXTest, AShinglesOnlyFeatureCommitsOnceAndWritesNoChunk) {
  auto compiler = Make();
  vqn::AutoXSignature s = Signature(41);
  AddShingles(s, {7, 0xFFFFFFFF});
  AddShingles(s, {9});
  ASSERT_EQ(0u, compiler->AddFeature(s));
  ASSERT_EQ(0u, compiler->CompileTo(storage_));
  EXPECT_FALSE(Section(autox::kRulesChunkSectionId).has_value());
  EXPECT_EQ(1, writer_->commits);
  ASSERT_EQ(2u, writer_->added.size());
  EXPECT_EQ(41u, writer_->added[0].first);
  EXPECT_EQ((std::vector<uint64_t>{7, 0xFFFFFFFF}), writer_->added[0].second);
  // A second compilation would close the table twice.
  EXPECT_EQ(1u, compiler->CompileTo(storage_));
  EXPECT_TRUE(Logged("autox::AutoXCompiler::CompileTo: the features were compiled already"));
  EXPECT_EQ(1, writer_->commits);
}

TEST_F(AutoXTest, OperationCodesOfShingleParts) {
  {
    auto compiler = Make(autox::kAutoXRemoveDocuments);
    vqn::AutoXSignature s = Signature(12);
    AddShingles(s, {1, 2, 3});
    ASSERT_EQ(0u, compiler->AddFeature(s));
    EXPECT_EQ(std::vector<uint64_t>{12}, writer_->removed);
    EXPECT_TRUE(writer_->added.empty());
  }
  {
    auto compiler = Make(3);
    vqn::AutoXSignature s = Signature(13);
    AddShingles(s, {1});
    EXPECT_EQ(2u, compiler->AddFeature(s));
    EXPECT_TRUE(Logged("autox::AutoXCompiler::AddShingles: unknown op code(3) provided"));
  }
  {
    writer_->result = obx::errors::kOutOfMemory;
    auto compiler = Make();
    vqn::AutoXSignature s = Signature(14);
    AddShingles(s, {1});
    EXPECT_EQ(255u, compiler->AddFeature(s));
    EXPECT_TRUE(Logged("error while adding shingled(id = 14) to shinles base,result = 80000041"));
  }
}

TEST_F(AutoXTest, WithoutAWriterShinglesAreSkipped) {
  auto compiler = Make(autox::kAutoXAddShingles, false);
  vqn::AutoXSignature s = Signature(1);
  AddShingles(s, {1});
  ASSERT_EQ(0u, compiler->AddFeature(s));
  EXPECT_TRUE(Logged("no search writer interface provided. Can't perform AddShingles method"));
  EXPECT_EQ(0u, compiler->CompileTo(storage_));

  // A writer taken away after shingles were added leaves nothing to commit to.
  auto second = Make();
  ASSERT_EQ(0u, second->AddFeature(s));
  ASSERT_EQ(0u, second->Init("VondrelRules", {nullptr, autox::kAutoXAddShingles}));
  EXPECT_EQ(28u, second->CompileTo(storage_));
  EXPECT_TRUE(Logged("No search writer interface provided. Can't compile shingles"));
}

TEST_F(AutoXTest, ImagePartsShareTheCompilerOfTheirSection) {
  auto compiler = Make();
  vqn::AutoXSignature s = Signature(2);
  AddImage(s, 12, "first");
  AddImage(s, 12, "second");
  AddImage(s, 3, "three");
  AddImage(s, 7, "seven");
  AddImage(s, 22, "extra");
  ASSERT_EQ(0u, compiler->AddFeature(s));
  EXPECT_EQ(std::vector<uint32_t>{12}, record_.typed);
  EXPECT_EQ((std::vector<uint32_t>{kImqSectionMd5, 0x5B0031}), record_.md5_sections);
  ASSERT_EQ(0u, compiler->CompileTo(storage_));
  EXPECT_EQ("first\nsecond\n", Section(kImqSection12).value_or(""));
  EXPECT_EQ("three\nseven\n", Section(kImqSectionMd5).value_or(""));
  EXPECT_EQ("extra\n", Section(0x5B0031).value_or(""));
  EXPECT_EQ(0, writer_->commits);
}

TEST_F(AutoXTest, RefusedImageParts) {
  auto compiler = Make();
  vqn::AutoXSignature no_section = Signature(3);
  AddLua(no_section, "{ kept = true }");
  AddImage(no_section, 5, "five");
  EXPECT_EQ(13u, compiler->AddFeature(no_section));
  EXPECT_TRUE(Logged("autox::AutoXCompiler::AddImqSignature: error while calling IMQCompiler::InsertInformation"));
  vqn::AutoXSignature refused = Signature(4);
  AddImage(refused, 1, "refused");
  EXPECT_EQ(13u, compiler->AddFeature(refused));
  // The Lua piece added before the failure stays.
  ASSERT_EQ(0u, compiler->CompileTo(storage_));
  EXPECT_TRUE(Section(autox::kRulesChunkSectionId).has_value());

  record_.save_result = -9;
  auto saving = Make();
  vqn::AutoXSignature one = Signature(5);
  AddImage(one, 1, "one");
  ASSERT_EQ(0u, saving->AddFeature(one));
  EXPECT_EQ(13u, saving->CompileTo(storage_));
}

TEST_F(AutoXTest, AnUnknownPartIsSkippedAndTheOthersAdded) {
  auto compiler = Make();
  vqn::AutoXSignature s = Signature(6);
  AddLua(s, "{ name = 'p' }");
  s.SignatureElements.AppendNew().SetChoice(9);
  AddLua(s, "{ name = 'q' }");
  ASSERT_EQ(0u, compiler->AddFeature(s));
  EXPECT_TRUE(Logged("autox::AutoXCompiler::AddFeature: unknown element type(9),skipping"));
  ASSERT_EQ(0u, compiler->CompileTo(storage_));
  const auto chunk = Section(autox::kRulesChunkSectionId);
  ASSERT_TRUE(chunk.has_value());
  lua_State* L = luaL_newstate();
  ASSERT_EQ(0, luaL_loadbuffer(L, chunk->data(), chunk->size(), "rules"));
  ASSERT_EQ(0, lua_pcall(L, 0, 0, 0));
  lua_getglobal(L, "VondrelRules");
  ASSERT_TRUE(lua_istable(L, -1));
  EXPECT_EQ(2u, lua_objlen(L, -1));
  lua_rawgeti(L, -1, 2);
  lua_getfield(L, -1, "name");
  EXPECT_STREQ("q", lua_tostring(L, -1));
  lua_close(L);
}

TEST_F(AutoXTest, ConstructionNeedsTheImageLibraryAndAnAllocator) {
  for (auto make : {+[](IMQLibraryInterface* l) { autox::AutoXCompiler c(l, nullptr); },
                    +[](IMQLibraryInterface*) { autox::AutoXCompiler c(nullptr, ZAQDefaultAllocator()); }}) {
    try {
      make(&library_);
      ADD_FAILURE() << "made";
    } catch (const ZAQErrorException& e) {
      EXPECT_EQ(28, e.code());
    }
  }
  autox::AutoXCompiler compiler(&library_, ZAQDefaultAllocator());
  EXPECT_EQ(1u, compiler.Init(nullptr, {nullptr, 1}));
}

}  // namespace
