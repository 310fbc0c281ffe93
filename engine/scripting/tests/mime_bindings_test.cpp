// Attachments, archives and their members, HTML features and Received fields as the rules see
// them: archives written at test time, feature records written with the content model's
// writer, Received chains of SpamAssassin's samples against the parser's reviewed dumps.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "engine/content/html_features.h"
#include "engine/content/model/archive.h"
#include "engine/mime/mime_parser.h"
#include "lua_test_support.h"
#include "mock_interpreter_api.h"

namespace {

using namespace scripting_test;
using archive_test::Entry;
using ::testing::Return;

const std::vector<Entry> kMembers = {
    {"docs/", "", true},
    {"docs/a.txt", "first member\n"},
    {"docs/b.bin", std::string("\x00\x01\x02\xff", 4)},
    {"empty", ""},
};

class MimeBindings : public EngineBindingsTest {
 protected:
  void SetUp() override {
    EngineBindingsTest::SetUp();
    const std::string zip = archive_test::Write(kMembers, ARCHIVE_FORMAT_ZIP);
    Attach("zip", "a.zip", zip);
    Attach("tgz", "a.tar.gz",
           archive_test::Write(kMembers, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_GZIP));
    Attach("sevenz", "a.7z", archive_test::Write(kMembers, ARCHIVE_FORMAT_7ZIP));
    // Members of bytes that do not compress, cut in the middle of their data.
    std::string noise(200000, '\0');
    uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const std::string big_zip = archive_test::Write({{"big", noise}}, ARCHIVE_FORMAT_ZIP);
    Attach("cut_zip", "cut.zip", big_zip.substr(0, big_zip.size() / 2));
    const std::string tgz = archive_test::Write({{"big", noise}}, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED,
                                                ARCHIVE_FILTER_GZIP);
    Attach("cut_tgz", "cut.tar.gz", tgz.substr(0, tgz.size() / 2));
    // An archive whose only member is the zip above.
    Attach("nested", "nested.zip", archive_test::Write({{"inner.zip", zip}}, ARCHIVE_FORMAT_ZIP));
  }

  void Attach(const char* global, const char* name, std::string bytes) {
    data_.push_back(std::make_unique<std::string>(std::move(bytes)));
    const std::string& kept = *data_.back();
    attachments_.push_back(std::make_unique<mime::Attachment>(kept.data(), kept.size(), name));
    SetGlobal(global, attachments_.back().get(), "const mime::Attachment");
  }

  std::vector<std::unique_ptr<std::string>> data_;
  std::vector<std::unique_ptr<mime::Attachment>> attachments_;
};

const char kListFiles[] = R"(
function list(a)
  local out = {}
  for f in mime.files(a) do out[#out + 1] = f:GetPath() .. "=" .. f:GetSize() end
  return table.concat(out, " ")
end
)";

TEST_F(MimeBindings, FilesOfEachFormatComeWithTheirPathsAndNoData) {
  ASSERT_EQ("", RunLua(L, kListFiles));
  for (const char* archive : {"zip", "tgz", "sevenz"}) {
    SCOPED_TRACE(archive);
    EXPECT_EQ("docs/a.txt=0 docs/b.bin=0 empty=0", Eval(L, std::string("list(") + archive + ")"));
  }
  EXPECT_EQ("a.7z", Eval(L, "sevenz:GetName()"));
  EXPECT_EQ(std::to_string(data_[0]->size()), Eval(L, "zip:GetSize()"));
}

TEST_F(MimeBindings, NextFileWithoutSkippingGivesTheContents) {
  ASSERT_EQ("", RunLua(L, R"(
    archive = mime.Archive(tgz)
    files = {}
    repeat
      local f, err = archive:NextFile(false)
      assert(err == nil)
      if f then files[#files + 1] = {path = f:GetPath(), size = f:GetSize(), data = f:GetData()} end
    until f == nil
    assert(#files == 3 and files[3].path == "empty" and files[3].size == 0)
    first, second = files[1].data, files[2].data
  )"));
  lua_getglobal(L, "first");
  ASSERT_TRUE(lua_islightuserdata(L, -1));
  EXPECT_EQ(0, std::memcmp(lua_touserdata(L, -1), "first member\n", 13));
  lua_getglobal(L, "second");
  EXPECT_EQ(0, std::memcmp(lua_touserdata(L, -1), "\x00\x01\x02\xff", 4));
  lua_pop(L, 2);
  EXPECT_EQ("13", Eval(L, "files[1].size"));
  // The same member gives the same object.
  EXPECT_EQ("true", Eval(L, "(function() local a = mime.Archive(zip) local f = a:NextFile() "
                            "return rawequal(f, f) and f:GetPath() == 'docs/a.txt' end)()"));
}

TEST_F(MimeBindings, ATruncatedArchiveEndsWithTheLibrarysText) {
  for (const char* archive : {"cut_zip", "cut_tgz"}) {
    SCOPED_TRACE(archive);
    const std::string code = std::string("local a = mime.Archive(") + archive + ")\n" +
                             "local f, err\n"
                             "for i = 1, 10 do f, err = a:NextFile(false) if f == nil then break end end\n"
                             "return tostring(f) .. ' ' .. type(err) .. ' ' .. #(err or '')";
    std::string result = Eval(L, "(function() " + code + " end)()");
    EXPECT_EQ(0u, result.rfind("nil string ", 0)) << result;
    EXPECT_NE("nil string 0", result);
  }
  // The end of a sound archive gives nil and nil.
  EXPECT_EQ("nil nil", Eval(L, "(function() local a = mime.Archive:new_local(zip) "
                               "for i = 1, 3 do a:NextFile() end local f, e = a:NextFile() "
                               "return tostring(f) .. ' ' .. tostring(e) end)()"));
}

TEST_F(MimeBindings, ConstructorsCheckTheirArguments) {
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"mime.Archive.new(zip)", "argument #1 is 'const mime::Attachment'; 'mime::Archive' expected"},
      {"mime.Archive.new_local(mime.Stream, zip)", "argument #1 is 'class mime::Stream'; 'mime::Archive' expected"},
      {"mime.Archive:new_local(nil)", "argument #2 is 'nil'; 'value' expected"},
      {"mime.Archive:new(42)", "argument #2 is 'number'; 'const mime::Stream' expected"},
      {"mime.Archive(zip, 1)", "argument #3 is 'number'; '[no object]' expected"},
      {"mime.Archive(zip):NextFile(1)", "argument #2 is 'number'; 'boolean' expected"},
      {"mime.Archive(zip):NextFile(true, nil, 3)", "argument #4 is 'number'; '[no object]' expected"},
      {"mime.Archive.NextFile(nil)", "invalid 'self' in function 'NextFile'"},
      {"zip.GetName(nil)", "invalid 'self' in function 'GetName'"},
      {"zip:GetPath()", "attempt to call method 'GetPath'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string error = RunLua(L, c.code);
    EXPECT_NE(std::string::npos, error.find(c.text)) << error;
    if (std::strstr(c.code, "new") != nullptr || std::strncmp(c.code, "mime.Archive(", 13) == 0) {
      if (std::strstr(c.code, "NextFile") == nullptr) {
        EXPECT_NE(std::string::npos, error.find("error in function 'new'")) << error;
      }
    }
  }
}

TEST_F(MimeBindings, ArchivesMadeByNewLiveUntilTheMessageEnds) {
  ASSERT_EQ("", RunLua(L, "kept = mime.Archive:new(zip)\n"
                          "mime.Archive:new(tgz)\n"
                          "mime.Archive:new_local(sevenz)\n"
                          "collectgarbage('collect') collectgarbage('collect')\n"));
  // The one new_local went with its box; both made by new wait for the message's end.
  EXPECT_EQ(2u, zaq_lua::OwnedObjectCount(L));
  EXPECT_EQ("docs/a.txt", Eval(L, "kept:NextFile():GetPath()"));
  ASSERT_EQ("", RunLua(L, "member = kept:NextFile()"));
  zaq_lua::InvalidateBoxes(L, zaq_lua::BoxScope::kMessage);
  EXPECT_EQ(0u, zaq_lua::OwnedObjectCount(L));
  EXPECT_NE(std::string::npos, RunLua(L, "kept:NextFile()").find("invalid 'self' in function 'NextFile'"));
  EXPECT_NE(std::string::npos, RunLua(L, "member:GetSize()").find("invalid 'self' in function 'GetSize'"));
  lua_gc(L, LUA_GCCOLLECT, 0);
}

TEST_F(MimeBindings, AnArchiveOverAMemberKeepsTheOuterArchive) {
  ASSERT_EQ("", RunLua(L, "inner = mime.Archive:new((mime.Archive(nested):NextFile(false)))\n"
                          "collectgarbage('collect') collectgarbage('collect')\n"));
  EXPECT_EQ("docs/a.txt 13", Eval(L, "(function() local f = inner:NextFile(false) "
                                     "return f:GetPath() .. ' ' .. f:GetSize() end)()"));
}

TEST_F(MimeBindings, LiveArchivesAreBounded) {
  std::string error = RunLua(L, "kept = {} for i = 1, 40 do kept[i] = mime.Archive:new(zip) end");
  EXPECT_NE(std::string::npos, error.find("too many archives")) << error;
  // The message's end makes room again, and archives Lua may collect leave it.
  zaq_lua::InvalidateBoxes(L, zaq_lua::BoxScope::kMessage);
  EXPECT_NE(std::string::npos, RunLua(L, "mime.Archive(zip)").find("invalid stream in function 'new'"));
  SetGlobal("zip", attachments_[0].get(), "const mime::Attachment");
  EXPECT_EQ("", RunLua(L, "kept = nil for i = 1, 40 do local a = mime.Archive:new_local(zip) end"));
}

// Member bytes count against the state's memory budget; a member cut by it ends the walk, it
// and the archive that held it say so, and the run keeps a note of it for the verdict.
TEST_F(MimeBindings, MembersCountAgainstTheBudgetAndCutsAreVisible) {
  const std::string member(100000, 'm');
  Attach("pair", "pair.zip", archive_test::Write({{"a", member}, {"b", member}}, ARCHIVE_FORMAT_ZIP));
  const char kWalk[] = "(function() local a, out = mime.Archive(pair), {} "
                       "while true do local f, e = a:NextFile(false) if not f then break end "
                       "out[#out + 1] = f:GetPath() .. '=' .. tostring(f:IsCut()) .. ':' .. tostring(e) end "
                       "return table.concat(out, ' ') .. ' archive ' .. tostring(a:IsCut()) end)()";
  zaq_lua::TakeLimitCut(L);
  EXPECT_EQ("a=false:nil b=false:nil archive false", Eval(L, kWalk));
  EXPECT_FALSE(zaq_lua::TakeLimitCut(L));
  lua_gc(L, LUA_GCCOLLECT, 0);
  zaq_lua::LuaMemoryBudget* budget = zaq_lua::FindMemoryBudget(L);
  ASSERT_NE(budget, nullptr);
  const size_t limit = budget->limit;
  // Members leave a quarter of the budget to the rules: room for one member, not two.
  budget->limit = (budget->used + 150000) * 4 / 3;
  EXPECT_EQ(std::string("a=false:nil b=true:") + mime::kArchiveMemoryBudget + " archive true", Eval(L, kWalk));
  budget->limit = limit;
  EXPECT_TRUE(zaq_lua::TakeLimitCut(L));
  EXPECT_FALSE(zaq_lua::TakeLimitCut(L));
}

TEST_F(MimeBindings, AttachmentsLoopOverTheContextsParts) {
  ::testing::StrictMock<MockInterpreterAPI> api;
  SetGlobal("ctx", static_cast<InterpreterAPI*>(&api), "InterpreterAPI");
  ASSERT_EQ("", RunLua(L, kListFiles));
  EXPECT_CALL(api, MsgPartsIteratorStart(InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_ATTACHMENT)).Times(2);
  ::testing::Sequence order;
  EXPECT_CALL(api, GetMsgPartAttachment()).InSequence(order).WillOnce(Return(nullptr));
  EXPECT_CALL(api, GetMsgPartAttachment())
      .InSequence(order)
      .WillOnce(Return(attachments_[0].get()))
      .WillOnce(Return(attachments_[2].get()))
      .WillOnce(Return(nullptr));
  EXPECT_EQ("0", Eval(L, "(function() local n = 0 for a in mime.attachments(ctx) do n = n + 1 end return n end)()"));
  EXPECT_EQ("a.zip:docs/a.txt=0 docs/b.bin=0 empty=0;a.7z:docs/a.txt=0 docs/b.bin=0 empty=0;",
            Eval(L, "(function() local s = '' for a in mime.attachments(ctx) do "
                    "s = s .. a:GetName() .. ':' .. list(a) .. ';' end return s end)()"));
}

// ---- HTML features

class FeaturesBindings : public EngineBindingsTest {
 protected:
  void SetUp() override {
    EngineBindingsTest::SetUp();
    factory_ = Features::CreateFormatFeaturesFactory(ZAQDefaultAllocator());
    ASSERT_NE(factory_.object, nullptr);
    features_ = factory_.object->CreateHtmlFeatures(ZAQDefaultAllocator());
    ASSERT_NE(features_.object, nullptr);
    Features::IHtmlFeatures* f = features_.object;
    Features::ITagInfoWriter* a = f->AddTag("a", false);
    a->AddAttribute("href", "http://example.com/");
    a->AddAttribute("title", "x");
    f->AddTag("a", true);
    f->AddError(7, "<b");
    f->AddSpecialText(" first comment ", Features::kCommentType);
    f->AddSpecialText("script text", 2);
    f->AddSpecialText("second comment", Features::kCommentType);
    Features::InvisibleTextAttributes hidden{1, 0, 0.25f, 1};
    f->AddInvisibleText("hidden words", &hidden);
    SetGlobal("html", static_cast<Features::IHtmlFeaturesReader*>(f), "Features::IHtmlFeaturesReader");
  }
  void TearDown() override {
    EngineBindingsTest::TearDown();
    Features::DestroyHeld(features_);
    Features::DestroyHeld(factory_);
  }

  Features::Held<Features::IFormatFeaturesFactory> factory_;
  Features::Held<Features::IHtmlFeatures> features_;
};

TEST_F(FeaturesBindings, ReadersGiveTheRecordsAsWritten) {
  EXPECT_EQ("", RunLua(L, R"(
    local tags = html:GetTagIterator()
    local a = tags:GetNext()
    assert(a:GetName() == "a" and a:IsClosing() == false)
    local attrs = a:GetAttributesIterator()
    local href = attrs:GetNext()
    assert(href:GetName() == "href" and href:GetValue() == "http://example.com/")
    assert(attrs:GetNext():GetValue() == "x" and attrs:GetNext() == nil)
    attrs:Reset()
    assert(attrs:GetNext():GetName() == "href")
    assert(tags:GetNext():IsClosing() == true and tags:GetNext() == nil)
    local e = html:GetErrorIterator():GetNext()
    assert(e:GetCode() == 7 and e:GetContext() == "<b")
    local inv = html:GetInvisibleTextIterator():GetNext()
    assert(inv:GetText() == "hidden words" and inv:IsCssStyleInvisible() and not inv:IsTextSizeTiny())
    assert(inv:IsTagHidden() and inv:GetColorDifference() == 0.25)
  )"));
}

TEST_F(FeaturesBindings, CommentsComeOnlyWithTheirType) {
  EXPECT_EQ(" first comment |second comment|", Eval(L, R"((function()
    local s, it = "", html:GetSpecialTextIterator(Features.CommentType)
    for t in function() return it:GetNext() end do
      assert(t:GetType() == Features.CommentType)
      s = s .. t:GetText() .. "|"
    end
    return s end)())"));
  EXPECT_EQ("script text", Eval(L, "html:GetSpecialTextIterator(2):GetNext():GetText()"));
  EXPECT_EQ("nil", Eval(L, "html:GetSpecialTextIterator(9):GetNext()"));
  EXPECT_NE(std::string::npos, RunLua(L, "html:GetSpecialTextIterator()").find("'number' expected"));
}

TEST_F(FeaturesBindings, IteratorsMoveAloneAndAskTheCountAnew) {
  ASSERT_EQ("", RunLua(L, R"(
    one, two = html:GetTagIterator(), html:GetTagIterator()
    assert(one:GetNext() and one:GetNext() and one:GetNext() == nil and one:GetNext() == nil)
    assert(two:GetNext():IsClosing() == false)
  )"));
  features_.object->AddTag("p", false);
  EXPECT_EQ("p", Eval(L, "one:GetNext():GetName()"));
  EXPECT_EQ("true", Eval(L, "two:GetNext():IsClosing()"));
  ASSERT_EQ("", RunLua(L, "one:Reset()"));
  EXPECT_EQ("false", Eval(L, "one:GetNext():IsClosing()"));
  EXPECT_NE(std::string::npos, RunLua(L, "one.GetNext(nil)").find("invalid 'self' in function 'GetNext'"));
  EXPECT_NE(std::string::npos, RunLua(L, "one:Reset(1)").find("'[no object]' expected"));
  // Kept past the message: refused, not read.
  zaq_lua::InvalidateBoxes(L, zaq_lua::BoxScope::kMessage);
  EXPECT_NE(std::string::npos, RunLua(L, "one:GetNext()").find("invalid 'self' in function 'GetNext'"));
}

// ---- Received fields

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char kDumpReceived[] = R"(
local names = {"domain", "tcp_info1", "tcp_info2", "tcp_add"}
function dump(it)
  local out = {}
  while true do
    local ahead = it:get()
    local f = it:next()
    if f == nil then assert(ahead == nil) break end
    assert(rawequal(ahead, f))
    local line = "received from"
    for _, side in ipairs({"from", "by"}) do
      if side == "by" then line = line .. " by" end
      for _, n in ipairs(names) do
        local text, al = f["get_" .. side .. "_" .. n](f, 0)
        line = line .. " [" .. (al == 1 and "al " or "") .. (text or "-") .. "]"
      end
    end
    out[#out + 1] = line
  end
  return table.concat(out, "\n")
end
)";

class ReceivedBindings : public EngineBindingsTest {};

TEST_F(ReceivedBindings, ChainsOfTheSamplesReadAsTheParserDumpsThem) {
  ASSERT_EQ("", RunLua(L, kDumpReceived));
  for (const char* name : {"sample-spam", "sample-nonspam"}) {
    SCOPED_TRACE(name);
    const std::string message = ReadFile(std::string("/usr/share/doc/spamassassin/examples/") + name + ".txt");
    ASSERT_FALSE(message.empty());
    std::string expected;
    std::istringstream golden(ReadFile(std::string(ZAQ_MIME_GOLDEN_DIR "/spamassassin_") + name + ".dump"));
    for (std::string line; std::getline(golden, line);) {
      if (line.rfind("received from", 0) != 0) continue;
      if (!expected.empty()) expected += "\n";
      expected += line.substr(0, line.rfind(" error "));
    }
    // The spam sample has no Received field at all.
    EXPECT_EQ(std::strcmp(name, "sample-nonspam") == 0, !expected.empty());
    MimeParser parser(nullptr);
    parser.put_data(reinterpret_cast<const unsigned char*>(message.data()), static_cast<int>(message.size()), 1);
    zaq_lua::PushBorrowed(L, &parser, "MimeParser", zaq_lua::BoxScope::kMessage);
    lua_setglobal(L, "parser");
    EXPECT_EQ(expected, Eval(L, "dump(parser:getReceivedIterator())"));
    // Reset starts again; the copies are independent.
    EXPECT_EQ("true", Eval(L, "(function() local it = parser:getReceivedIterator() it:next() it:next() "
                              "local other = parser:getReceivedIterator() it:reset() "
                              "return rawequal(it:get(), other:get()) end)()"));
    zaq_lua::InvalidateBoxes(L, zaq_lua::BoxScope::kMessage);
  }
}

TEST_F(ReceivedBindings, GettersNeedTheirNumberAndAParserWithoutRootGivesNil) {
  MimeParser empty(nullptr);
  SetGlobal("parser", &empty, "MimeParser");
  EXPECT_EQ("nil nil", Eval(L, "(function() local it = parser:getReceivedIterator() "
                               "return tostring(it:next()) .. ' ' .. tostring(it:get()) end)()"));
  MimeReceivedField field(nullptr);
  const char value[] =
      "from mail.example.com (helo.example.com [192.0.2.1]) by mx.example.org (Postfix) with "
      "ESMTP id 1; Mon, 1 Jan 2024";
  field.parse(value, -1);
  SetGlobal("field", &field, "MimeReceivedField");
  std::string error = RunLua(L, "field:get_by_domain()");
  EXPECT_NE(std::string::npos, error.find("error in function 'get_by_domain'")) << error;
  EXPECT_NE(std::string::npos, error.find("argument #2 is '[no object]'; 'number' expected")) << error;
  EXPECT_EQ("mx.example.org 0", Eval(L, "(function() local t, al = field:get_by_domain(5) "
                                           "return t .. ' ' .. al end)()"));
  EXPECT_EQ("192.0.2.1 1", Eval(L, "(function() local t, al = field:get_from_tcp_info2(0) "
                                   "return tostring(t) .. ' ' .. al end)()"));
  EXPECT_EQ("0 1 2 3 4 5 6",
            Eval(L, "table.concat({MimeReceivedField.UNKNOWN_TOKEN, MimeReceivedField.UNEXPECTED_FROM, "
                    "MimeReceivedField.UNEXPECTED_BY, MimeReceivedField.UNEXPECTED_OPT_INFO, "
                    "MimeReceivedField.UNEXPECTED_DATE, MimeReceivedField.UNEXPECTED_ADDRESS, "
                    "MimeReceivedField.WRONG_ADDRESS_POSITION}, ' ')"));
}

}  // namespace
