// The cloud request of a message check context with the code-page, image and hash-lookup
// plug-ins loaded and the filtration stand-in marking the URLs of the text: the URLs as the
// rules' "ext_SafeUrl" cuts them, cleaned and limited; the image signatures within their size
// limits; a recheck that sends once more; hash-lookup replies carried by the answer.
#include <gtest/gtest.h>

#include <lua.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cloud/transport/cloud_transport_client.h"
#include "engine/core/context/msg_check_context.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"
#include "tests/support/cloud/cloud_test_support.h"
#include "tests/support/kwy/fake_kwy2_server.h"
#include "zaq/errors.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t CountLogged(LogCapture& log, const std::string& part) {
  auto lines = log.lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) {
    return ZAQToUtf8(l.text).find(part) != std::string::npos;
  }));
}

const char kRules[] = R"(
function initKwyIpsIterator() end
function getIpsForKwyCount() return 0 end
limits = {}
function ext_GetConfigParameter(name) return limits[name] or 10000 end
function ext_SafeUrl(url) return 0, string.len(url) end
)";

std::string Answer(const std::vector<std::string>& blobs) {
  return cloud_test::Response({{{"answer1", "1"}}}, blobs);
}

class CloudRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zaq_cloud_request_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdImq, ZAQToUtf16(IMQ_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    ASSERT_TRUE(context_.Load(kLibraryIdImq));
    ASSERT_TRUE(context_.Load(kLibraryIdKwy));
    doubles::ScriptUrlMarks(doubles::RegisterFiltrationDouble(context_.get()));
    imq_ = FindInterfaceAs<IMQLibraryInterface>(context_.get(), kInterfaceIdImq);
    ASSERT_NE(imq_, nullptr);
    image_library_ = imq_->CreateIMQLibrary(ZAQDefaultAllocator());
    kwy_ = FindInterfaceAs<KwyLibraryInterface>(context_.get(), kInterfaceIdKwy);
    const std::u16string map = ZAQToUtf16((dir_ / "kwy2.map").string());
    const std::string text = "Kwy2Server 127.0.0.1:7080\n";
    const ZAQAllocator* allocator = ZAQDefaultAllocator();
    ASSERT_EQ(1, kwy_->ConfigureKwy2FromText(&allocator, text.data(), static_cast<int32_t>(text.size()),
                                             map.c_str()));
    std::memset(&kwy2_, 0, sizeof kwy2_);
    std::memcpy(kwy2_.map_path, map.c_str(), (map.size() + 1) * sizeof(char16_t));
    lua_ = luaL_newstate();
    luaL_openlibs(lua_);
    ASSERT_EQ(0, luaL_dostring(lua_, kRules));
    callbacks_.cloud = &host_.callbacks;
    config_.received_headers_limit = 10;
    config_.cloud_transport_type = 1;
    config_.use_cloud_verdict = 1;
    config_.use_IMQ = 1;
  }
  void TearDown() override {
    object_.reset();
    if (kwy2_.map_view != nullptr) kwy_->Kwy2Close(&kwy2_);
    interpreter_.reset();
    if (image_library_ != nullptr) imq_->DestroyIMQLibrary(ZAQDefaultAllocator(), image_library_);
    lua_close(lua_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  ZAQMsgCheckContext& Build(const std::string& message) {
    object_.reset();
    interpreter_ = std::make_unique<ContentInterpreter>(nullptr, context_.get(), nullptr);
    EXPECT_EQ(0, interpreter_->put_data(reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), true));
    MsgCheckInputs in;
    in.interpreter = interpreter_.get();
    in.config = &config_;
    in.callbacks = &callbacks_;
    in.loader_context = context_.get();
    in.lua = lua_;
    in.kwy2_session = &kwy2_;
    in.image_library = image_library_;
    object_ = std::make_unique<ZAQMsgCheckContext>(in);
    EXPECT_EQ(object_->status(), 0u);
    return *object_;
  }

  void SetLimit(const char* name, int value) {
    const std::string chunk = "limits." + std::string(name) + " = " + std::to_string(value);
    ASSERT_EQ(0, luaL_dostring(lua_, chunk.c_str()));
  }

  // The request's items of one alternative, from the last request sent, decoded into packet.
  std::vector<const vqn::CC_Request2Item*> Items(vqn::CC_Packet& packet, int32_t alternative) {
    std::vector<const vqn::CC_Request2Item*> out;
    packet.Reset();
    const std::string& frame = host_.requests.back();
    EXPECT_EQ(packet.Decode(frame.data() + 4, frame.size() - 4).status, vqn::kCodecDone);
    auto* items = packet.GetAlternative<vqn::CC_Packet::kRequest2>();
    for (size_t i = 0; items != nullptr && i < items->size(); ++i) {
      if ((*items)[i].GetChoice() == alternative) out.push_back(&(*items)[i]);
    }
    return out;
  }

  fs::path dir_;
  host::LoaderContextOwner context_;
  IMQLibraryInterface* imq_ = nullptr;
  IMQLibrary* image_library_ = nullptr;
  KwyLibraryInterface* kwy_ = nullptr;
  Kwy2Client kwy2_;
  lua_State* lua_ = nullptr;
  cloud_test::CloudHost host_;
  ZAQCheckConfig config_{};
  ZAQCheckCallbacks callbacks_{};
  std::unique_ptr<ContentInterpreter> interpreter_;
  std::unique_ptr<ZAQMsgCheckContext> object_;
};

std::string TextMessage(const std::string& body) {
  return "From: a@example.org\nTo: b@example.org\nSubject: links\nContent-Type: text/plain\n\n" +
         body + "\n";
}

TEST_F(CloudRequest, UrlsCleanedDeduplicatedAndLimited) {
  std::string body =
      "http://user:secret@a.example/x http://a.example:8080/y http://a.example:8080/y "
      "http://a.example:8080/y\n";
  for (int i = 0; i < 40; ++i) body += "http://h" + std::to_string(i) + ".example/ ";
  host_.answers = {Answer({})};
  struct Case {
    int limit;
    size_t sent;
  };
  for (const Case& c : {Case{30, 30}, Case{100, 42}}) {
    SetLimit("CloudURLsNumberLimit", c.limit);
    InterpreterAPI& api = Build(TextMessage(body));
    ASSERT_EQ(0, api.SendToCloud(1));
    vqn::CC_Packet packet(ZAQDefaultAllocator());
    auto items = Items(packet, vqn::CC_Request2Item::kUrls);
    ASSERT_EQ(items.size(), 1u);
    const auto* urls = items[0]->GetAlternative<vqn::CC_Request2Item::kUrls>();
    ASSERT_EQ(urls->size(), c.sent) << c.limit;
    if (c.sent == 42) {
      std::vector<std::string> texts;
      for (size_t i = 0; i < urls->size(); ++i) texts.emplace_back((*urls)[i].view());
      EXPECT_NE(std::find(texts.begin(), texts.end(), "http://a.example/x"), texts.end());
      EXPECT_NE(std::find(texts.begin(), texts.end(), "http://a.example:8080/y"), texts.end());
      for (const std::string& t : texts) EXPECT_EQ(t.find("secret"), std::string::npos) << t;
    }
  }
  // A URL is cut at the size limit; the rules choose the part.
  SetLimit("CloudURLSizeLimit", 5000);
  ASSERT_EQ(0, luaL_dostring(lua_, "function ext_SafeUrl(url) return 7, 5 end"));
  InterpreterAPI& api = Build(TextMessage("http://long.example/" + std::string(6000, 'x')));
  ASSERT_EQ(0, api.SendToCloud(1));
  vqn::CC_Packet packet(ZAQDefaultAllocator());
  auto items = Items(packet, vqn::CC_Request2Item::kUrls);
  ASSERT_EQ(items.size(), 1u);
  const auto* urls = items[0]->GetAlternative<vqn::CC_Request2Item::kUrls>();
  ASSERT_EQ(urls->size(), 1u);
  EXPECT_EQ((*urls)[0].size(), 5000);
  EXPECT_EQ((*urls)[0].view().substr(0, 13), "long.example/");

  // The rules' function failing ends the fill.
  ASSERT_EQ(0, luaL_dostring(lua_, "function ext_SafeUrl(url) error('no') end"));
  LogCapture log(ZAQ_LOG_ERROR);
  const size_t before = host_.requests.size();
  InterpreterAPI& failing = Build(TextMessage("http://a.example/"));
  EXPECT_EQ(ZAQ_ERROR_CLOUD, failing.SendToCloud(1));
  EXPECT_EQ(host_.requests.size(), before);
  EXPECT_EQ(1u, CountLogged(log, "SendToCloud: filling data error (29)"));
  EXPECT_EQ(1u, CountLogged(log, "ZAQMsgCheckContext::LUA_SafeUrl. Something happened while calling lua"));
}

TEST_F(CloudRequest, ImageSignaturesWithinTheirSizeLimits) {
  host_.answers = {Answer({})};
  const std::string message = ReadFile(ZAQ_SAMPLES_DIR "/python-msg_07.eml");
  // The kind-12 signature of the image, by its size.
  uint64_t size12 = 0;
  {
    ZAQMsgCheckContext& c = Build(message);
    ASSERT_EQ(0, static_cast<InterpreterAPI&>(c).CallIMQ());
    for (const auto& item : c.image_data()) {
      for (uint32_t i = 0; item.data != nullptr && i < item.data->count; ++i) {
        if (item.data->signatures[i].type == 12) size12 = item.data->signatures[i].size;
      }
    }
  }
  ASSERT_GT(size12, 0u);
  struct Case {
    int64_t limit;
    bool sent;
  };
  for (const Case& c : {Case{static_cast<int64_t>(size12), true}, Case{static_cast<int64_t>(size12) - 1, false}}) {
    SetLimit("CloudIMQ12SizeLimit", static_cast<int>(c.limit));
    ZAQMsgCheckContext& ctx = Build(message);
    InterpreterAPI& api = ctx;
    ASSERT_EQ(0, api.CallIMQ());
    ASSERT_EQ(0, api.SendToCloud(1));
    vqn::CC_Packet packet(ZAQDefaultAllocator());
    auto items = Items(packet, vqn::CC_Request2Item::kImqSignatures);
    ASSERT_EQ(items.size(), 1u);
    const auto* list = items[0]->GetAlternative<vqn::CC_Request2Item::kImqSignatures>();
    bool found = false;
    for (size_t i = 0; i < list->size(); ++i) found |= (*list)[i].type == 12;
    EXPECT_EQ(found, c.sent) << c.limit;
  }
  // Without the image check's signatures there is no item.
  InterpreterAPI& api = Build(message);
  ASSERT_EQ(0, api.SendToCloud(1));
  vqn::CC_Packet packet(ZAQDefaultAllocator());
  EXPECT_TRUE(Items(packet, vqn::CC_Request2Item::kImqSignatures).empty());
}

TEST_F(CloudRequest, SentOncePerContextAndOnceMoreAfterARecheck) {
  host_.answers = {Answer({})};
  ZAQMsgCheckContext& c = Build(TextMessage("hello"));
  InterpreterAPI& api = c;
  ASSERT_EQ(0, api.SendToCloud(1));
  ASSERT_EQ(0, api.SendToCloud(1));
  EXPECT_EQ(host_.requests.size(), 1u);
  ZAQCloudTransportClient* first = c.cloud_client();
  ASSERT_EQ(0u, c.ResetForRecheck(nullptr, 0, &config_, nullptr));
  EXPECT_NE(c.cloud_client(), nullptr);
  ASSERT_EQ(0, api.SendToCloud(1));
  EXPECT_EQ(host_.requests.size(), 2u);
  // Another transport type: no client, and the notification string is not kept.
  ZAQCheckConfig other = config_;
  other.cloud_transport_type = 2;
  ASSERT_EQ(0u, c.ResetForRecheck(nullptr, 0, &other, nullptr));
  EXPECT_EQ(c.cloud_client(), nullptr);
  EXPECT_EQ(0, api.CloudSetNotifyString("k", "v"));
  EXPECT_EQ(ZAQ_ERROR_CLOUD, api.SendToCloud(1));
  (void)first;
  // The rules' configuration answering nil is a failure the client takes as no setting.
  ASSERT_EQ(0, luaL_dostring(lua_, "function ext_GetConfigParameter(name) return nil end"));
  int32_t value = 5;
  EXPECT_EQ(ZAQ_ERROR_LUA, c.LUA_GetConfigParameter("CloudURLSizeLimit", &value));
  EXPECT_EQ(value, 5);
  ASSERT_EQ(0, luaL_dostring(lua_, "function ext_GetConfigParameter(name) return 77 end"));
  EXPECT_EQ(0, c.LUA_GetConfigParameter("CloudURLSizeLimit", &value));
  EXPECT_EQ(value, 77);
}

TEST_F(CloudRequest, HashLookupRepliesOfTheAnswerFillEightBlocks) {
  // The request's own version-2 query, answered ten times over.
  ZAQMsgCheckContext& probe = Build(TextMessage("The quarterly report is attached below with every number the "
                                                "board asked for and the notes from the meeting."));
  ASSERT_EQ(0, probe.KWYMakeShinglesFromMIME(0));
  std::vector<KWYCheckContext::Kwy2Request> requests(8);
  ASSERT_EQ(1, probe.KWYSendQuery_PrepareKWY2Requests(requests.data()));
  TEString<char> blob(ZAQDefaultAllocator());
  probe.KWYSendQuery_PrepareKWY2RequestBlob(requests[0], Kwy2AttrRecord{}, blob);
  const std::vector<uint8_t> query(blob.c_str(), blob.c_str() + blob.size());
  std::vector<std::string> replies;
  for (uint32_t k = 0; k < 10; ++k) {
    kwy_test::ScriptedResult r;
    r.w1 = 100 + k;
    const auto reply = kwy_test::BuildKwy2Reply(query, 0, {r}, "");
    replies.emplace_back(reply.begin(), reply.end());
  }
  host_.answers = {Answer(replies)};
  ZAQMsgCheckContext& c = Build(TextMessage("hello"));
  InterpreterAPI& api = c;
  ASSERT_EQ(0, api.SendToCloud(1));
  ASSERT_EQ(0, api.CloudGetKWY2Result());
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(api.KWY2GetQuery(k).hres[0].clid, 100 + k) << k;
  // A reply the plug-in refuses ends the copy with 2.
  replies[1][20] ^= 0x01;  // breaks its trailer
  host_.answers = {Answer(replies)};
  InterpreterAPI& broken = Build(TextMessage("hello"));
  ASSERT_EQ(0, broken.SendToCloud(1));
  EXPECT_EQ(ZAQ_ERROR_INVALID_DATA, broken.CloudGetKWY2Result());
  EXPECT_EQ(broken.KWY2GetQuery(0).hres[0].clid, 100u);
}

}  // namespace
