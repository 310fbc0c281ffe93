// The cloud requests and notifications on the whole road: the engine loaded through the
// loader, a session whose callbacks record carries the host's cloud transport (here the test,
// which captures every frame, decodes it with the protocol's atoms and answers), and rules
// that set strings, send, and read the answers back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cloud/vqn/packet.h"
#include "foundation/codec/md5.h"
#include "engine_fixture.h"
#include "kwy_test_support.h"
#include "tests/support/cloud/cloud_test_support.h"
#include "tests/support/kwy/fake_kwy2_server.h"
#include "zaq/cloud_transport.h"
#include "zaq/kwy.h"

namespace {

using engine_test::EngineFixture;
namespace fs = std::filesystem;

const char kHelpers[] = R"(
function PreprocessDNS(ctx) end
function initKwyIpsIterator() kwy_next = 0 end
function getIpsForKwyCount() return 2 end
function nextReceivedIpForKwy()
  kwy_next = kwy_next + 1
  local ip = IpUtils.create_ip_v4()
  IpUtils.extract_ip_address("203.0.113." .. (4 + kwy_next), ip)
  return ip
end
limits = {}
function ext_GetConfigParameter(name) return limits[name] or defaults[name] end
defaults = { CloudRequestSizeLimit = 10000, CloudURLSizeLimit = 5000, CloudURLsNumberLimit = 30,
  CloudIMQ12SizeLimit = 10000, CloudIMQ13SizeLimit = 10000, CloudIMQsNumberLimit = 30,
  CloudFileNamesNumberLimit = 10, CloudKWY2RequestsNumberLimit = 8, CloudMD5TermsLimit = 10 }
function ext_SafeUrl(url) return 0, string.len(url) end
function Line(ctx, text) ctx:GetHeaders(0):AddHeader("X-Quorvane-Cloud", "cloud " .. text) end
)";

std::string Xml(const vqn::Atom& atom) {
  TEString<char> text(ZAQDefaultAllocator());
  EXPECT_EQ(atom.WriteXml(vqn::AppendToString, &text, 0, nullptr).status, vqn::kCodecDone);
  return std::string(text.c_str(), static_cast<size_t>(text.size()));
}

class EngineCloud : public EngineFixture {
 protected:
  void SetUp() override {
    maps_ = fs::temp_directory_path() /
            ("zaq_engine_cloud_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(maps_);
    kwy_map_file_ = ZAQToUtf16((maps_ / "kwy.map").string());
    kwy2_map_file_ = ZAQToUtf16((maps_ / "kwy2.map").string());
    log_level_ = 5;  // the cloud operations' refusals are info lines
    EngineFixture::SetUp();
    auto* kwy = FindInterfaceAs<KwyLibraryInterface>(context_.get(), kInterfaceIdKwy);
    ASSERT_NE(kwy, nullptr);
    // Packing needs the version-2 map; nothing is sent to its server.
    const std::string text = "Kwy2Server 127.0.0.1:7080\n";
    const ZAQAllocator* allocator = ZAQDefaultAllocator();
    ASSERT_EQ(1, kwy->ConfigureKwy2FromText(&allocator, text.data(), static_cast<int32_t>(text.size()),
                                            kwy2_map_file_.c_str()));
    config_.cloud_transport_type = 1;
    config_.use_cloud_verdict = 1;
    config_.use_cloud_notification = 1;
    config_.cloud_verdict_timeout_in_ms = 700;
    config_.received_headers_limit = 10;
    config_.use_IMQ = 1;
    envelope_.client_address = ZAQIPAddress{198, 51, 100, 9, 0};
    envelope_.mail_from = "barry@digicool.com";
  }
  void TearDown() override {
    EngineFixture::TearDown();
    std::error_code ec;
    fs::remove_all(maps_, ec);
  }

  void Open(const std::string& rules, bool with_cloud = true) {
    ASSERT_EQ(Load(WriteBase(std::string(kHelpers) + rules)), 0u);
    ZAQCheckCallbacks callbacks{};
    callbacks.cloud = with_cloud ? &host_.callbacks : nullptr;
    ASSERT_EQ(engine_->SessionCreate(&cell_, &callbacks, &session_), 0u);
  }

  std::string Run(const std::string& message) {
    EXPECT_EQ(0u, Stream(message, 1 << 16));
    ZAQCheckResult* r = Result();
    for (uint32_t i = 0; r != nullptr && i < r->line_count; ++i) {
      const std::string line = r->lines[i];
      const size_t at = line.find("cloud ");
      if (at != std::string::npos) return line.substr(at + 6);
    }
    return "";
  }

  static std::string Sample(const char* name) {
    return engine_test::Slurp(fs::path(ZAQ_TEST_SAMPLES_DIR) / name);
  }

  // The dingus-fish message with URLs added to its text.
  static std::string FishWithUrls() {
    std::string m = Sample("python-msg_07.eml");
    const std::string anchor = "This is the dingus fish.\n";
    const size_t at = m.find(anchor);
    EXPECT_NE(at, std::string::npos);
    m.insert(at + anchor.size(),
             "See http://keeper:secret@fish.example/dingus and http://fish.example:8080/tank\n"
             "and again http://fish.example:8080/tank or mail mailto:barry@fish.example\n");
    return m;
  }

  // The packet of a captured frame.
  static vqn::CC_Packet Packet(const std::string& frame) {
    vqn::CC_Packet packet(ZAQDefaultAllocator());
    EXPECT_GE(frame.size(), 4u);
    if (frame.size() >= 4) {
      EXPECT_EQ(packet.Decode(frame.data() + 4, frame.size() - 4).status, vqn::kCodecDone);
    }
    return packet;
  }

  static std::string Answer(const cloud_test::Strings& strings, const std::vector<std::string>& blobs = {}) {
    return cloud_test::Response({strings}, blobs);
  }

  fs::path maps_;
  cloud_test::CloudHost host_;
};

const char kRequestRules[] = R"(
function Interpret(ctx)
  ctx:CallIMQ()
  ctx:KWYMakeShinglesFromMIME(0)
  ctx:CloudSetRequestString("rule_key", "first")
  ctx:CloudSetRequestString("rule_key", "second")
  ctx:CloudSetRequestString("another", "value")
  local sent = ctx:SendToCloud(3)
  local again = ctx:SendToCloud(3)
  local code, answer = ctx:CloudGetAnswer1(0)
  local verdict = ctx:CloudGetAnswerString("verdict") or "nil"
  local blobs = ctx:CloudGetKWY2Result()
  local q = ctx:KWY2GetQuery(0)
  Line(ctx, sent .. ";" .. again .. ";" .. code .. ";" .. answer .. ";" .. verdict .. ";" .. blobs)
end
)";

// The request of a real message with an image and an attachment, as a reviewed golden of its
// packet; the answer read back, hash-lookup replies included.
// The golden's URLs are those the filtration plug-in marks in the text, in their order, the
// credentials of the first left out and the repeated one sent once (the stand-in marked none).
TEST_F(EngineCloud, RequestOfARealMessageAndItsAnswer) {
  // The answer's hash-lookup reply is made for the request's own blob, once it is known.
  Open(kRequestRules);
  host_.answers = {Answer({{"answer1", "0x1F"}, {"verdict", "spam"}})};
  const std::string message = FishWithUrls();
  EXPECT_EQ(Run(message), "0;0;0;31;spam;2");  // no hash-lookup replies in this answer
  ASSERT_EQ(host_.requests.size(), 1u);
  const std::string& frame = host_.requests[0];
  EXPECT_EQ(frame.substr(0, 4), std::string("\x05\x08\x04\xFF", 4));
  EXPECT_EQ(host_.timeouts[0], 3000u);

  vqn::CC_Packet packet = Packet(frame);
  auto* items = packet.GetAlternative<vqn::CC_Packet::kRequest2>();
  ASSERT_NE(items, nullptr);
  // The version-2 blobs are signed with this machine's client id: checked here, then shown by
  // their sets only.
  std::vector<std::string> blobs;
  for (size_t i = 0; i < items->size(); ++i) {
    auto* list = (*items)[i].GetAlternative<vqn::CC_Request2Item::kKwy2RequestsAsBlobs>();
    if (list == nullptr) continue;
    for (size_t k = 0; k < list->size(); ++k) {
      vqn::OctetString& blob = (*list)[k];
      const std::vector<uint8_t> bytes(blob.bytes(), blob.bytes() + blob.byte_count());
      blobs.emplace_back(blob.c_str(), blob.byte_count());
      ASSERT_GE(bytes.size(), 64u);
      EXPECT_EQ(bytes[6], 2);  // protocol version
      const uint8_t attributes[21] = {0, 0, 0, 0, 203, 0, 113, 5, 203, 0, 113, 6, 0, 0, 0, 0, 0, 0, 0, 0, 255};
      EXPECT_EQ(0, std::memcmp(bytes.data() + 20, attributes, 20));
      EXPECT_EQ(bytes[40], 0);  // 255 + 1
      std::string shown = "kwy2 query:";
      for (const auto& set : kwy_test::Kwy2QuerySets(bytes)) shown += " " + std::to_string(set.count);
      blob.Set(shown.c_str());
    }
  }
  EXPECT_FALSE(blobs.empty());
  // Image signatures are shown by kind, size and digest: the golden stays reviewable.
  size_t signatures = 0;
  for (size_t i = 0; i < items->size(); ++i) {
    auto* list = (*items)[i].GetAlternative<vqn::CC_Request2Item::kImqSignatures>();
    if (list == nullptr) continue;
    for (size_t k = 0; k < list->size(); ++k) {
      vqn::OctetString& s = (*list)[k].signature;
      char hex[kMD5HexSize];
      md5_hex_of_buffer(s.c_str(), static_cast<uint32_t>(s.byte_count()), hex);
      const std::string shown = std::to_string(s.byte_count()) + " bytes, md5 " + hex;
      s.Set(shown.c_str());
      ++signatures;
    }
  }
  EXPECT_GT(signatures, 0u);
  const std::string xml = Xml(packet);
  const std::string golden_path = std::string(ZAQ_TEST_DATA_DIR) + "/cloud_request.xml";
  std::ifstream in(golden_path);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(xml, golden.str()) << "rendered:\n" << xml << "\nend of rendering";

  // A second message: its answer carries hash-lookup replies made for its blobs.
  std::vector<std::string> replies;
  for (const std::string& b : blobs) {
    kwy_test::ScriptedResult r;
    r.w1 = 4242;
    replies.emplace_back();
    const std::vector<uint8_t> query(b.begin(), b.end());
    const auto sets = kwy_test::Kwy2QuerySets(query);
    const auto reply = kwy_test::BuildKwy2Reply(query, 0, std::vector<kwy_test::ScriptedResult>(sets.size(), r), "");
    replies.back().assign(reply.begin(), reply.end());
  }
  host_.answers = {Answer({{"answer1", "2"}}, replies)};
  // The blobs of the second message differ only where the client id and trailer stand, so
  // the same message again gets replies its own client accepts.
  EXPECT_EQ(Run(message), "0;0;0;2;nil;0");
}

TEST_F(EngineCloud, RequestTablesThroughTheRules) {
  const char rules[] = R"(
function Interpret(ctx)
  limits = {}
  local subject = ctx:GetSubjectUTF8(0) or ""
  if subject == "few names" then limits.CloudFileNamesNumberLimit = 3 end
  if subject == "too big" then limits.CloudRequestSizeLimit = 10 end
  local first = ctx:SendToCloud(0)
  limits.CloudRequestSizeLimit = nil
  local second = ctx:SendToCloud(0)
  Line(ctx, first .. ";" .. second)
end
)";
  Open(rules);
  host_.answers = {Answer({{"answer1", "1"}})};
  auto message = [](const std::string& subject, const std::string& body, int names) {
    std::string m = "From: a@example.org\nTo: b@example.org\nSubject: " + subject +
                    "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n--B\n"
                    "Content-Type: text/plain\n\n" + body + "\n";
    for (int i = 0; i < names; ++i) {
      m += "--B\nContent-Type: application/octet-stream; name=\"file" + std::to_string(i % 11) +
           ".bin\"\n\nxx\n";
    }
    return m + "--B--\n";
  };
  auto request_item = [&](size_t n, int32_t alternative) -> size_t {
    vqn::CC_Packet packet = Packet(host_.requests.at(n));
    auto* items = packet.GetAlternative<vqn::CC_Packet::kRequest2>();
    if (items == nullptr) return static_cast<size_t>(-1);
    for (size_t i = 0; i < items->size(); ++i) {
      if ((*items)[i].GetChoice() != alternative) continue;
      if (auto* u = (*items)[i].GetAlternative<vqn::CC_Request2Item::kUrls>()) return u->size();
      if (auto* d = (*items)[i].GetAlternative<vqn::CC_Request2Item::kAttachmentsNamesMd5Summs>()) return d->size();
    }
    return static_cast<size_t>(-1);
  };
  // Twelve parts of eleven names: ten digests with the default limit, three with the rules'.
  EXPECT_EQ(Run(message("few names", "text", 12)), "0;0");
  ASSERT_EQ(host_.requests.size(), 1u);
  EXPECT_EQ(request_item(0, vqn::CC_Request2Item::kAttachmentsNamesMd5Summs), 3u);
  EXPECT_EQ(Run(message("one name", "text", 1)), "0;0");
  EXPECT_EQ(request_item(1, vqn::CC_Request2Item::kAttachmentsNamesMd5Summs), 1u);
  EXPECT_EQ(Run(message("names", "text", 12)), "0;0");
  EXPECT_EQ(request_item(2, vqn::CC_Request2Item::kAttachmentsNamesMd5Summs), 10u);
  // Too big: not sent (0), and sent at the next call once the limit allows it, with every
  // item twice.
  EXPECT_EQ(Run(message("too big", "text", 0)), "0;0");
  ASSERT_EQ(host_.requests.size(), 4u);
  EXPECT_EQ(host_.timeouts[3], 700u);  // SendToCloud(0): the configuration's time-out
  vqn::CC_Packet twice = Packet(host_.requests[3]);
  size_t sender_items = 0;
  for (size_t i = 0; i < twice.GetAlternative<vqn::CC_Packet::kRequest2>()->size(); ++i) {
    sender_items += (*twice.GetAlternative<vqn::CC_Packet::kRequest2>())[i].GetChoice() == 1;
  }
  EXPECT_EQ(sender_items, 2u);
}

TEST_F(EngineCloud, FailuresGiveThirtyWithTheirLines) {
  const char rules[] = R"(
function Interpret(ctx)
  local subject = ctx:GetSubjectUTF8(0) or ""
  local sent = ctx:SendToCloud(1)
  local code, answer = ctx:CloudGetAnswer1(0)
  Line(ctx, sent .. ";" .. code .. ";" .. ctx:CloudSetNotifyString("k", "v") .. ";" ..
       ctx:CloudSendNotify(1, 2, 3))
end
)";
  Open(rules);
  const std::string plain =
      "From: a@example.org\nSubject: plain\n\nsee http://example.org/ now\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string subject;
    std::string expected;
    std::string logged;
  };
  const std::string whole = Answer({{"answer1", "9"}});
  const Case cases[] = {
      {"zero bytes", "", "plain", "30;2;0;0", "SendToCloud: sending error (2)"},
      {"truncated", whole.substr(0, whole.size() - 1), "plain", "30;2;0;0",
       "SendToCloud: response deserializing error (16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.answers = {c.answer};
    std::string message = plain;
    message.replace(message.find("plain"), 5, c.subject);
    EXPECT_EQ(Run(message), c.expected);
    EXPECT_TRUE(engine_test::Logged(c.logged));
  }
  EXPECT_EQ(host_.notifications.size(), std::size(cases));
}

TEST_F(EngineCloud, PreconditionsOfTheCloudOperations) {
  const char rules[] = R"(
function Interpret(ctx)
  local sent = ctx:SendToCloud(0)
  local code = ctx:CloudGetAnswer1(0)
  local text = tostring(ctx:CloudGetAnswerString("answer1"))
  local blobs = ctx:CloudGetKWY2Result()
  local set = ctx:CloudSetRequestString("k", "v")
  local notify = ctx:CloudSendNotify(1, 1, 1)
  local notify_string = ctx:CloudSetNotifyString("k", "v")
  Line(ctx, sent .. ";" .. code .. ";" .. text .. ";" .. blobs .. ";" .. set .. ";" .. notify .. ";" ..
       notify_string)
end
)";
  struct Case {
    const char* name;
    bool with_cloud;
    int32_t transport;
    uint32_t verdict;
    uint32_t notification;
    std::string expected;
    std::string logged;
  };
  const Case cases[] = {
      {"no callbacks", false, 1, 1, 1, "30;30;nil;30;30;30;0", "ZAQMsgCheckContext::SendToCloud: no cloud transport"},
      {"verdict off", true, 1, 0, 1, "30;30;nil;30;30;0;0",
       "ZAQMsgCheckContext::SendToCloud: cloud verdict is disabled"},
      // A response without hash-lookup replies gives 2.
      {"notification off", true, 1, 1, 0, "0;0;1;2;0;30;0",
       "ZAQMsgCheckContext::CloudSendNotify: cloud notification is disabled"},
      // No client: the notification string is not kept, and that is no failure.
      {"transport type 2", true, 2, 1, 1, "30;30;nil;30;30;30;0",
       "ZAQMsgCheckContext::SendToCloud: VQN transport protocol is not in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (session_ != nullptr) {
      engine_->SessionDestroy(session_);
      session_ = nullptr;
      engine_->DataBaseFree(&cell_);
      cell_ = ZAQDataBaseImpl{};
    }
    Open(rules, c.with_cloud);
    host_.answers = {Answer({{"answer1", "1"}})};
    config_.cloud_transport_type = c.transport;
    config_.use_cloud_verdict = c.verdict;
    config_.use_cloud_notification = c.notification;
    EXPECT_EQ(Run("From: a@example.org\nSubject: s\n\nbody\n"), c.expected);
    EXPECT_TRUE(engine_test::Logged(c.logged));
  }
}

}  // namespace
