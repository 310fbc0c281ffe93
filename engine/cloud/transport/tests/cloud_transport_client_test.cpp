// The transport client without a message: strings, serialisation and the size limit, the
// frames handed to the host's callbacks, and the answers read back from responses made with
// the protocol's own atoms, including empty, cut and wrong ones.
#include "engine/cloud/transport/cloud_transport_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "tests/support/cloud/cloud_test_support.h"
#include "zaq/errors.h"

namespace {

// A client whose fills add nothing: the base's own operations.
class BareClient final : public ZAQCloudTransportClientBase {
 public:
  BareClient() : ZAQCloudTransportClientBase(ZAQDefaultAllocator()) {}
  int32_t RequestFill(ZAQMsgCheckContext*) override { return 0; }
  int32_t NotifyFill(ZAQMsgCheckContext*, uint32_t, uint32_t, int32_t) override { return 0; }
  int32_t SetConfig(ZAQMsgCheckContext*) override { return 0; }
  void BeginRequest() { SwitchTo(vqn::CC_Packet::kRequest2); }
};

using cloud_test::CloudHost;
using cloud_test::Encode;

// A response2 with the answer-string maps given, in order.
std::string Answers(const std::vector<cloud_test::Strings>& maps) { return cloud_test::Response(maps); }

vqn::CC_Packet Decode(const std::string& frame) {
  vqn::CC_Packet packet(ZAQDefaultAllocator());
  EXPECT_GE(frame.size(), 4u);
  EXPECT_EQ(packet.Decode(frame.data() + 4, frame.size() - 4).status, vqn::kCodecDone);
  return packet;
}

TEST(CloudTransportClient, RequestFramesCarryTheTimeOutByte) {
  struct Case {
    uint32_t ms;
    uint8_t byte;
  };
  for (const Case& c : {Case{254, 0xFE}, Case{255, 0xFF}, Case{5000, 0xFF}, Case{0, 0x00}}) {
    BareClient client;
    CloudHost host;
    host.answers = {Answers({{{"answer1", "7"}}})};
    ASSERT_EQ(0, client.SetRequestString("k", "v"));
    ASSERT_EQ(0, client.RequestSerialize());
    const std::string packet(client.request_bytes().c_str(), static_cast<size_t>(client.request_bytes().size()));
    ASSERT_EQ(0, client.Send(&host.callbacks, c.ms));
    ASSERT_EQ(host.requests.size(), 1u);
    EXPECT_EQ(host.requests[0], std::string("\x05\x08\x04", 3) + static_cast<char>(c.byte) + packet) << c.ms;
    EXPECT_EQ(host.timeouts[0], c.ms);
  }
}

// A send that the rules repeat without a new serialisation hands the host the same frame,
// with one header, and leaves the serialised packet as it was.
TEST(CloudTransportClient, SendingAgainHandsTheHostTheSameFrame) {
  for (const bool notify : {false, true}) {
    SCOPED_TRACE(notify ? "notification" : "request");
    BareClient client;
    CloudHost host;
    host.answers = {Answers({{{"answer1", "7"}}})};
    std::string packet;
    const std::vector<std::string>* frames = nullptr;
    if (notify) {
      ASSERT_EQ(0, client.SetNotifyString("k", "v"));
      ASSERT_EQ(0, client.NotifySerialize());
      packet.assign(client.notify_bytes().c_str(), static_cast<size_t>(client.notify_bytes().size()));
      for (int i = 0; i < 2; ++i) ASSERT_EQ(0, client.SendNotify(&host.callbacks));
      EXPECT_EQ(packet, std::string(client.notify_bytes().view()));
      frames = &host.notifications;
    } else {
      ASSERT_EQ(0, client.SetRequestString("k", "v"));
      ASSERT_EQ(0, client.RequestSerialize());
      packet.assign(client.request_bytes().c_str(), static_cast<size_t>(client.request_bytes().size()));
      for (int i = 0; i < 2; ++i) ASSERT_EQ(0, client.Send(&host.callbacks, 100));
      EXPECT_EQ(packet, std::string(client.request_bytes().view()));
      frames = &host.requests;
    }
    const std::string header("\x05\x08\x04", 3);
    ASSERT_EQ(frames->size(), 2u);
    for (const std::string& frame : *frames) {
      EXPECT_EQ(frame, header + static_cast<char>(notify ? 0 : 100) + packet);
    }
  }
}

TEST(CloudTransportClient, NotificationFrameAndItsStrings) {
  BareClient client;
  CloudHost host;
  ASSERT_EQ(0, client.SetNotifyString("b", "2"));
  ASSERT_EQ(0, client.SetNotifyString("a", "1"));
  ASSERT_EQ(0, client.SetNotifyString("a", "3"));  // the last value of a key counts
  EXPECT_STREQ(client.GetNotifyString("a"), "3");
  EXPECT_EQ(client.GetNotifyString("c"), nullptr);
  ASSERT_EQ(0, client.NotifySerialize());
  ASSERT_EQ(0, client.SendNotify(&host.callbacks));
  ASSERT_EQ(host.notifications.size(), 1u);
  EXPECT_EQ(host.notifications[0].substr(0, 4), std::string("\x05\x08\x04\x00", 4));
  vqn::CC_Packet packet = Decode(host.notifications[0]);
  auto* items = packet.GetAlternative<vqn::CC_Packet::kNotify2>();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->size(), 1u);
  auto* map = (*items)[0].GetAlternative<vqn::CC_Notify2Item::kLuaNotifyStrings>();
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->Find("a")->view(), "3");
  EXPECT_EQ(map->Find("b")->view(), "2");
}

TEST(CloudTransportClient, RequestAlwaysEndsWithItsStringsAndTheSizeLimitCounts) {
  BareClient client;
  ASSERT_EQ(0, client.SetRequestString("key", "first"));
  ASSERT_EQ(0, client.SetRequestString("key", "second"));
  ASSERT_EQ(0, client.RequestSerialize());
  const int64_t size = client.request_bytes().size();
  vqn::CC_Packet packet(ZAQDefaultAllocator());
  ASSERT_EQ(packet.Decode(client.request_bytes().c_str(), static_cast<size_t>(size)).status, vqn::kCodecDone);
  auto* items = packet.GetAlternative<vqn::CC_Packet::kRequest2>();
  ASSERT_NE(items, nullptr);
  auto* strings = (*items)[items->size() - 1].GetAlternative<vqn::CC_Request2Item::kLuaStrings>();
  ASSERT_NE(strings, nullptr);
  ASSERT_EQ(strings->size(), 1u);
  EXPECT_EQ(strings->Find("key")->view(), "second");

  // Exactly the limit passes; one byte less of limit refuses it and nothing is sent.
  struct Case {
    int64_t extra;
    int32_t code;
  };
  for (const Case& c : {Case{0, 0}, Case{-1, ZAQ_ERROR_CLOUD}}) {
    BareClient sized;
    ASSERT_EQ(0, sized.SetRequestString("key", "second"));
    ASSERT_EQ(0, sized.RequestSerialize());
    const int64_t one = sized.request_bytes().size();
    BareClient limited;
    limited.set_limit(ZAQCloudTransportClientBase::kRequestSizeLimit, one + c.extra);
    ASSERT_EQ(0, limited.SetRequestString("key", "second"));
    EXPECT_EQ(c.code, limited.RequestSerialize());
  }
  // With no strings the item is there, empty; without a request there is nothing to write.
  BareClient nothing;
  EXPECT_EQ(ZAQ_ERROR_INVALID_DATA, nothing.RequestSerialize());
  BareClient empty;
  empty.BeginRequest();
  ASSERT_EQ(0, empty.RequestSerialize());
  vqn::CC_Packet decoded(ZAQDefaultAllocator());
  ASSERT_EQ(decoded.Decode(empty.request_bytes().c_str(), static_cast<size_t>(empty.request_bytes().size())).status,
            vqn::kCodecDone);
  auto* only = decoded.GetAlternative<vqn::CC_Packet::kRequest2>();
  ASSERT_NE(only, nullptr);
  ASSERT_EQ(only->size(), 1u);
  ASSERT_NE((*only)[0].GetAlternative<vqn::CC_Request2Item::kLuaStrings>(), nullptr);
  EXPECT_EQ((*only)[0].GetAlternative<vqn::CC_Request2Item::kLuaStrings>()->size(), 0u);
}

TEST(CloudTransportClient, AnswersFromTheResponse) {
  struct Case {
    const char* name;
    std::string answer;
    int32_t code;
    int32_t value;
  };
  const Case cases[] = {
      {"hexadecimal", Answers({{{"answer1", "0x1F"}}}), 0, 31},
      {"octal", Answers({{{"answer1", "010"}}}), 0, 8},
      {"letters only", Answers({{{"answer1", "abc"}}}), 0, 0},
      {"missing", Answers({{{"other", "1"}}}), ZAQ_ERROR_INVALID_DATA, -1},
      {"the last answer-strings item", Answers({{{"answer1", "1"}}, {{"answer1", "2"}, {"k", "v"}}}), 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareClient client;
    CloudHost host;
    host.answers = {c.answer};
    ASSERT_EQ(0, client.SetRequestString("k", "v"));
    ASSERT_EQ(0, client.RequestSerialize());
    ASSERT_EQ(0, client.Send(&host.callbacks, 100));
    ASSERT_EQ(0, client.ResponseDeserialize());
    int32_t value = -1;
    EXPECT_EQ(c.code, client.GetAnswer1(&value));
    EXPECT_EQ(c.value, value);
  }
  // Keys of an earlier answer-strings item are not looked at.
  BareClient client;
  CloudHost host;
  host.answers = {Answers({{{"early", "1"}}, {{"late", "2"}}})};
  ASSERT_EQ(0, client.SetRequestString("k", "v"));
  ASSERT_EQ(0, client.RequestSerialize());
  ASSERT_EQ(0, client.Send(&host.callbacks, 100));
  ASSERT_EQ(0, client.ResponseDeserialize());
  EXPECT_EQ(client.GetAnswerString("early"), nullptr);
  EXPECT_STREQ(client.GetAnswerString("late"), "2");
  EXPECT_EQ(client.GetAnswerString(nullptr), nullptr);
  // A notification string switches the packet: the answers are gone.
  ASSERT_EQ(0, client.SetNotifyString("n", "1"));
  EXPECT_EQ(client.GetAnswerString("late"), nullptr);
  int32_t value = 0;
  EXPECT_EQ(ZAQ_ERROR_INVALID_DATA, client.GetAnswer1(&value));
}

// A response2 packet of `items` items that are each an empty list: three bytes per item.
std::string DenseAnswer(size_t items) {
  auto varint = [](std::string& out, uint64_t v) {
    do {
      out.push_back(static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
      v >>= 7;
    } while (v != 0);
  };
  std::string list;
  varint(list, items);
  for (size_t i = 0; i < items; ++i) list.append("\x02\x01\x00", 3);
  std::string packet(1, static_cast<char>(vqn::CC_Packet::kResponse2));
  varint(packet, list.size());
  return packet + list;
}

TEST(CloudTransportClient, BadAnswersAndFailingHosts) {
  const std::string whole = Answers({{{"answer1", "5"}}});
  vqn::CC_Packet request(ZAQDefaultAllocator());
  request.SetChoice(vqn::CC_Packet::kRequest2);
  struct Case {
    const char* name;
    std::string answer;
    bool no_answer;
    uint32_t host_result;
    int32_t send;
    int32_t decode;
    int32_t answer1;
  };
  const Case cases[] = {
      {"zero bytes", "", true, 0, ZAQ_ERROR_INVALID_DATA, ZAQ_ERROR_INVALID_DATA, ZAQ_ERROR_INVALID_DATA},
      {"truncated", whole.substr(0, whole.size() - 2), false, 0, 0, ZAQ_ERROR_INTERNAL, ZAQ_ERROR_INVALID_DATA},
      {"another alternative", Encode(request), false, 0, 0, 0, ZAQ_ERROR_INVALID_DATA},
      {"the host fails", whole, false, 7, 7, ZAQ_ERROR_INVALID_DATA, ZAQ_ERROR_INVALID_DATA},
      {"a million empty items", DenseAnswer(1000000), false, 0, 0, ZAQ_ERROR_INTERNAL,
       ZAQ_ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareClient client;
    CloudHost host;
    host.answers = {c.answer};
    host.no_answer = c.no_answer;
    host.result = c.host_result;
    ASSERT_EQ(0, client.SetRequestString("k", "v"));
    ASSERT_EQ(0, client.RequestSerialize());
    EXPECT_EQ(c.send, client.Send(&host.callbacks, 100));
    EXPECT_EQ(c.decode, client.ResponseDeserialize());
    int32_t value = 0;
    EXPECT_EQ(c.answer1, client.GetAnswer1(&value));
  }
  // No callbacks: nothing can be sent.
  BareClient client;
  ZAQCloudTransportCallbacks none{};
  ASSERT_EQ(0, client.SetRequestString("k", "v"));
  ASSERT_EQ(0, client.RequestSerialize());
  EXPECT_EQ(ZAQ_ERROR_INVALID_ARGUMENT, client.Send(nullptr, 1));
  EXPECT_EQ(ZAQ_ERROR_INVALID_ARGUMENT, client.Send(&none, 1));
  EXPECT_EQ(ZAQ_ERROR_INVALID_ARGUMENT, client.SendNotify(&none));
  EXPECT_EQ(ZAQ_ERROR_INVALID_ARGUMENT, client.SetRequestString(nullptr, "v"));
  EXPECT_EQ(ZAQ_ERROR_INVALID_DATA, client.NotifySerialize());
}

TEST(CloudTransportClient, UrlPartsAndAddresses) {
  struct Case {
    const char* url;
    int32_t start;
    int32_t end;
    int64_t limit;
    const char* expected;
  };
  const Case cases[] = {
      {"http://user:secret@example.com/a", 0, 100, 5000, "http://example.com/a"},
      {"http://user@example.com/a", 0, 100, 5000, "http://example.com/a"},
      {"http://example.com:8080/a", 0, 100, 5000, "http://example.com:8080/a"},
      {"http://example.com:8080@evil.test/", 0, 100, 5000, "http://evil.test/"},
      {"mailto:user@example.com", 0, 100, 5000, "mailto:user@example.com"},
      {"http://example.com/a@b", 0, 100, 5000, "http://example.com/a@b"},
      {"http://host@", 0, 100, 5000, "http://host@"},
      {"xxhttp://example.com/", 2, 100, 5000, "http://example.com/"},
      {"http://example.com/abc", -4, 11, 5000, "http://exam"},
      {"http://example.com/abc", 7, 3, 5000, "example.com/abc"},  // end below start: to the end
      {"http://example.com/abc", 0, 100, 10, "http://exa"},
  };
  TEString<char> out(ZAQDefaultAllocator());
  for (const Case& c : cases) {
    ASSERT_TRUE(CloudUrlPart(c.url, std::strlen(c.url), c.start, c.end, c.limit, out)) << c.url;
    EXPECT_EQ(std::string(out.c_str(), static_cast<size_t>(out.size())), c.expected) << c.url;
  }
  EXPECT_FALSE(CloudUrlPart("http://a", 8, 9, 20, 5000, out));
  // A long URL is cut at the limit after its start.
  const std::string longer = "http://example.com/" + std::string(6000, 'x');
  ASSERT_TRUE(CloudUrlPart(longer.c_str(), longer.size(), 0, 7000, 5000, out));
  EXPECT_EQ(out.size(), 5000);

  struct Address {
    uint8_t bytes[4];
    uint64_t sent[4];
  };
  const Address addresses[] = {
      {{192, 168, 1, 1}, {0, 0, 0, 0}},     {{172, 32, 0, 1}, {172, 32, 0, 1}},
      {{172, 16, 5, 5}, {0, 0, 0, 0}},      {{10, 1, 2, 3}, {0, 0, 0, 0}},
      {{127, 0, 0, 1}, {0, 0, 0, 0}},       {{255, 255, 255, 255}, {0, 0, 0, 0}},
      {{198, 51, 100, 9}, {198, 51, 100, 9}}, {{0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Address& a : addresses) {
    uint64_t out_bytes[4];
    CloudSenderAddress(a.bytes, out_bytes);
    EXPECT_EQ(0, std::memcmp(out_bytes, a.sent, sizeof out_bytes)) << int(a.bytes[0]) << "." << int(a.bytes[1]);
  }
}

}  // namespace
