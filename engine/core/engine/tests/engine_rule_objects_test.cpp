// The rules' attachments, archive members and Received fields on the loaded engine's road,
// and the objects of one message that the rules keep for the next: each refused with a Lua
// error that names its method, the session going on.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "engine_fixture.h"

namespace {

using namespace engine_test;
using archive_test::Entry;

std::string Base64(const std::string& bytes) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? k[v & 63] : '=';
    if (out.size() % 78 == 76) out += "\r\n";
  }
  return out;
}

struct Attachment {
  std::string name;
  std::string bytes;
};

std::string MessageWith(const std::vector<Attachment>& attachments) {
  std::string m =
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: archives\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
      "--BB\r\nContent-Type: text/plain\r\n\r\nsee the files\r\n";
  for (const Attachment& a : attachments) {
    m += "--BB\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" + a.name + "\"\r\n\r\n" + Base64(a.bytes) + "\r\n";
  }
  return m + "--BB--\r\n";
}

// Lines of the result whose name is given, in order.
std::vector<std::string> LinesNamed(ZAQCheckResult* r, const std::string& name) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < r->line_count; ++i) {
    const std::string line = r->lines[i];
    if (line.rfind(name + ": ", 0) == 0) out.push_back(line.substr(name.size() + 2));
  }
  return out;
}

class EngineRuleObjects : public EngineFixture {};

const char kAttachmentRules[] = R"(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  local h = ctx:GetHeaders(0)
  for a in mime.attachments(ctx) do
    local files = {}
    for f in mime.files(a) do files[#files + 1] = f:GetPath() .. "=" .. f:GetSize() end
    local first, err = mime.Archive(a):NextFile(false)
    h:AddHeader("X-Quorvane-Attachment", a:GetName() .. " " .. a:GetSize() .. ": " ..
                table.concat(files, " ") .. "; " .. (first and first:GetSize() or tostring(err ~= nil)))
  end
end
)";

TEST_F(EngineRuleObjects, RulesWalkTheAttachmentsAndTheirArchives) {
  OpenSession(kAttachmentRules);
  const std::vector<Entry> members = {
      {"docs/", "", true}, {"docs/a.txt", "first member\n"}, {"empty", ""}};
  const std::string zip = archive_test::Write(members, ARCHIVE_FORMAT_ZIP);
  const std::string tgz = archive_test::Write(members, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_GZIP);
  const std::string sevenz = archive_test::Write(members, ARCHIVE_FORMAT_7ZIP);
  ASSERT_EQ(0u, Stream(MessageWith({{"a.zip", zip}, {"b.tar.gz", tgz}, {"c.7z", sevenz}, {"notes.txt", "plain"}}), 4096));
  const auto seen = LinesNamed(Result(), "Attachment");
  const std::vector<std::string> expected = {
      "a.zip " + std::to_string(zip.size()) + ": docs/a.txt=0 empty=0; 13",
      "b.tar.gz " + std::to_string(tgz.size()) + ": docs/a.txt=0 empty=0; 13",
      "c.7z " + std::to_string(sevenz.size()) + ": docs/a.txt=0 empty=0; 13",
      "notes.txt 5: ; true",
  };
  EXPECT_EQ(seen, expected);
}

const char kCutRules[] = R"lua(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  local out = {}
  for a in mime.attachments(ctx) do
    local archive = mime.Archive(a)
    while true do
      local f = archive:NextFile(false)
      if not f then break end
      out[#out + 1] = f:GetPath() .. (f:IsCut() and "(cut)" or "")
    end
    out[#out + 1] = archive:IsCut() and "archive cut;" or "archive whole;"
  end
  out[#out + 1] = "message " .. tostring(ctx:GetAttribute("message_cut"))
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Walk", table.concat(out, " "))
end
)lua";

// A limit that leaves part of a message or of an archive unread shows to the rules, and the
// verdict carries a line that says so.
TEST_F(EngineRuleObjects, LimitsThatCutAMessageOrAnArchiveShowInTheRulesAndTheVerdict) {
  OpenSession(kCutRules);
  const std::string small = archive_test::Write({{"after.txt", "HIDDEN"}}, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED,
                                                ARCHIVE_FILTER_GZIP);
  // A member past the size limit of one member, then a small one.
  const std::string big = archive_test::Write({{"zeros", std::string(33u << 20, '\0')}, {"after.txt", "HIDDEN"}},
                                              ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_GZIP);
  std::string past_cap = MessageWith({{"a.tgz", small}});
  past_cap.insert(past_cap.find("see the files"), std::string(51u << 20, 'x') + "\r\n");
  const struct {
    const char* name;
    std::string message;
    std::string walk;
    std::vector<std::string> cut_lines;
  } cases[] = {
      {"whole", MessageWith({{"a.tgz", small}}), "after.txt archive whole; message nil", {}},
      {"member past its limit", MessageWith({{"a.tgz", big}}), "zeros(cut) after.txt archive cut; message nil",
       {"archive contents past a limit were not read"}},
      {"message past the parse cap", past_cap, "message 1", {"message past the parse size cap, judged on its first part"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0u, Stream(c.message, 1u << 20));
    EXPECT_EQ(LinesNamed(Result(), "Walk"), std::vector<std::string>{c.walk});
    EXPECT_EQ(LinesNamed(Result(), "Cut"), c.cut_lines);
  }
}

const char kRepeatedWalkRules[] = R"lua(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  local out = {}
  for a in mime.attachments(ctx) do
    for i = 1, 3 do
      local archive = mime.Archive(a)
      while archive:NextFile(true) do end
      out[#out + 1] = archive:IsCut() and "cut" or "whole"
    end
  end
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Walk", table.concat(out, " "))
end
)lua";

// The archives of one rule run share one budget of decompressed bytes: walking one archive
// again and again ends cut once the walks together pass it, and the next run starts afresh.
TEST_F(EngineRuleObjects, ArchiveWalksOfARunShareOneDecompressedBudget) {
  OpenSession(kRepeatedWalkRules);
  const std::string zeros = archive_test::Write({{"zeros", std::string(200u << 20, '\0')}},
                                                ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_GZIP);
  const std::string message = MessageWith({{"z.tgz", zeros}});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(0u, Stream(message, 1u << 20));
    EXPECT_EQ(LinesNamed(Result(), "Walk"), std::vector<std::string>{"whole whole cut"});
    EXPECT_EQ(LinesNamed(Result(), "Cut"), std::vector<std::string>{"archive contents past a limit were not read"});
  }
}

TEST_F(EngineRuleObjects, RulesWalkTheAttachmentsOfTheBundledMessages) {
  OpenSession(kAttachmentRules);
  std::vector<std::string> all;
  for (const fs::path& path : SampleMessages()) {
    ASSERT_EQ(0u, Stream(Slurp(path), 65536)) << path;
    for (const std::string& line : LinesNamed(Result(), "Attachment")) {
      all.push_back(path.filename().string() + " " + line.substr(0, line.find(' ')));
    }
  }
  for (const char* wanted : {"own-invoice-exe.eml invoice_2026.pdf.exe", "python-msg_07.eml dingusfish.gif",
                             "python-msg_22.eml wibble.JPG", "python-msg_22.eml wibble2.JPG"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), wanted), all.end()) << wanted;
  }
}

TEST_F(EngineRuleObjects, RulesReadTheReceivedChainAsTheParserDumpsIt) {
  OpenSession(R"(
function PreprocessDNS(ctx) end
local names = {"domain", "tcp_info1", "tcp_info2", "tcp_add"}
function Interpret(ctx)
  local it = ctx:GetReceivedIterator()
  for f in function() return it:next() end do
    local line = "from"
    for _, side in ipairs({"from", "by"}) do
      if side == "by" then line = line .. " by" end
      for _, n in ipairs(names) do
        local text, al = f["get_" .. side .. "_" .. n](f, 0)
        line = line .. " [" .. (al == 1 and "al " or "") .. (text or "-") .. "]"
      end
    end
    ctx:GetHeaders(0):AddHeader("X-Quorvane-Received", line)
  end
end
)");
  config_.received_headers_limit = 256;
  std::ifstream golden(ZAQ_MIME_GOLDEN_DIR "/spamassassin_sample-nonspam.dump");
  std::vector<std::string> expected;
  for (std::string line; std::getline(golden, line);) {
    if (line.rfind("received ", 0) == 0) expected.push_back(line.substr(9, line.rfind(" error ") - 9));
  }
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(0u, Stream(Slurp("/usr/share/doc/spamassassin/examples/sample-nonspam.txt"), 65536));
  EXPECT_EQ(LinesNamed(Result(), "Received"), expected);
}

// Every object of the first message the rules can keep, used at the second: each use must
// fail with the method's name, and nothing the engine frees is read.
const char kKeptObjectsRules[] = R"(
function PreprocessDNS(ctx) end
message_number = 0
function Interpret(ctx)
  message_number = message_number + 1
  local h = ctx:GetHeaders(0)
  if message_number == 1 then
    kept = {ctx = ctx, received = ctx:GetReceivedIterator()}
    kept.field = kept.received:get()
    for a in mime.attachments(ctx) do
      kept.attachment = a
      kept.archive = mime.Archive:new(a)
      kept.local_archive = mime.Archive:new_local(a)
      kept.member = kept.archive:NextFile(false)
    end
    ctx:CallFilter()
    ctx:MsgPartsIteratorStart(ctx.MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8)
    while ctx:GetMsgPartData(0) do
      local html = ctx:GetHtmlFeatures()
      if html then
        kept.html = html
        kept.tags = html:GetTagIterator()
        kept.tag = kept.tags:GetNext()
      end
    end
    ctx:KWYMakeShinglesFromMIME()
    kept.built = ctx:GetBuiltShingles()
    kept.record = kept.built:GetShingle(0)
    local missing = {}
    for _, name in ipairs({"field", "attachment", "archive", "member", "record"}) do
      if kept[name] == nil then missing[#missing + 1] = name end
    end
    h:AddHeader("X-Quorvane-Missing", table.concat(missing, " "))
  else
    local uses = {
      {"GetRate", function() return kept.ctx:GetRate() end},
      {"next", function() return kept.received:next() end},
      {"get_by_domain", function() return kept.field:get_by_domain(0) end},
      {"GetName", function() return kept.attachment:GetName() end},
      {"NextFile", function() return kept.archive:NextFile() end},
      {"NextFile", function() return kept.local_archive:NextFile() end},
      {"GetPath", function() return kept.member:GetPath() end},
      {"new", function() return mime.Archive(kept.member) end},
      {"GetShingle", function() return kept.built:GetShingle(0) end},
      {"'visible'", function() return kept.record.visible end},
    }
    -- The part's HTML features come from the filtration library's HTML parse.
    if kept.html then
      uses[#uses + 1] = {"GetTagIterator", function() return kept.html:GetTagIterator() end}
      uses[#uses + 1] = {"GetNext", function() return kept.tags:GetNext() end}
      uses[#uses + 1] = {"GetName", function() return kept.tag:GetName() end}
    end
    local outcome = {}
    for _, use in ipairs(uses) do
      local ok, err = pcall(use[2])
      outcome[#outcome + 1] = (not ok and tostring(err):find(use[1], 1, true)) and "refused" or ("used: " .. tostring(err))
    end
    h:AddHeader("X-Quorvane-Kept", table.concat(outcome, ","))
  end
end
)";

TEST_F(EngineRuleObjects, ObjectsKeptPastTheirMessageAreRefused) {
  OpenSession(kKeptObjectsRules);
  config_.use_content_filtration = 1;
  config_.parse_plain_text = 1;
  config_.parse_html = 1;
  const std::string zip = archive_test::Write({{"a.txt", "first member\n"}}, ARCHIVE_FORMAT_ZIP);
  std::string message = MessageWith({{"a.zip", zip}});
  // An HTML part and a Received field as well.
  message.insert(0, "Received: from relay.example.org ([192.0.2.1]) by mx.example.org; Mon, 1 Jan 2024\r\n");
  const std::string html = "--BB\r\nContent-Type: text/html\r\n\r\n<p><a href=\"http://example.com/\">see</a></p>\r\n";
  message.insert(message.find("--BB\r\nContent-Type: application"), html);
  ASSERT_EQ(0u, Stream(message, 65536));
  EXPECT_EQ(LinesNamed(Result(), "Missing"), std::vector<std::string>{""});
  ASSERT_EQ(0u, Stream("From: a@example.org\r\nSubject: next\r\n\r\nbody\r\n", 65536));
  const auto kept = LinesNamed(Result(), "Kept");
  ASSERT_EQ(kept.size(), 1u);
  std::string all_refused = "refused";
  while (all_refused.size() < kept[0].size()) all_refused += ",refused";
  EXPECT_EQ(kept[0], all_refused);
  EXPECT_GE(std::count(kept[0].begin(), kept[0].end(), ','), 9);
}

// Native work that takes the rules past their limit between two looks of the count hook: the
// filtration check is the first to see the time, and its error ends the check with 36.
TEST_F(EngineRuleObjects, TheFiltrationCheckPastTheTimeLimitEndsTheCheckWithTimeout) {
  OpenSession(R"(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  local text, started = string.rep("x", 2 ^ 23), os.clock()
  while os.clock() - started < 0.2 do text:upper() end
  local ok, err = pcall(ctx.CallFilter, ctx)
  ctx:Logger(0, "CallFilter said: " .. tostring(err))
  error(err, 0)
end
)");
  config_.check_timeout = 50;
  config_.use_content_filtration = 1;
  config_.parse_plain_text = 1;
  EXPECT_EQ(36u, Stream("From: a@example.org\r\nSubject: slow\r\n\r\nbody\r\n", 65536));
  EXPECT_TRUE(Logged("CallFilter said: timeout"));
  EXPECT_EQ(Result()->status, -1);
}

}  // namespace
