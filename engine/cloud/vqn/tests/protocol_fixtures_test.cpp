// The composite packets of tests/data: bytes from the independent encoder, the reviewed XML
// and JSON renderings, and what the XML reader can take back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "engine/cloud/vqn/tests/protocol_samples.h"
#include "engine/cloud/vqn/tests/test_support.h"

namespace {

using namespace vqn_test;

std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(ZAQ_VQN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The reader stores element text as it stands, entities included, so a value read back
// renders each "&" of the text it was read from as "&amp;" (the writer puts "&" only in
// entities).
std::string EntitiesKeptAsText(const std::string& xml) {
  std::string out;
  for (char c : xml) out += c == '&' ? std::string("&amp;") : std::string(1, c);
  return out;
}

struct Fixture {
  const char* stem;
  std::function<std::unique_ptr<vqn::Atom>()> make_empty;
  std::function<std::unique_ptr<vqn::Atom>()> make_filled;
  // ReadXml of the atom, typed.
  std::function<vqn::CodecResult(vqn::Atom&, const std::string&)> read_xml;
  int read_status;  // what reading back the full rendering gives
};

template <typename T>
vqn::CodecResult ReadXmlAs(vqn::Atom& atom, const std::string& text) {
  std::vector<char> exact(text.begin(), text.end());
  return static_cast<T&>(atom).ReadXml(exact.data(), exact.size(), 0, nullptr);
}

template <typename T, void (*kFill)(T&)>
Fixture Make(const char* stem, int read_status) {
  return {stem, [] { return std::make_unique<T>(); },
          [] {
            auto atom = std::make_unique<T>();
            kFill(*atom);
            return atom;
          },
          ReadXmlAs<T>, read_status};
}

std::vector<Fixture> Fixtures() {
  return {
      // The digest item and the string map have no text reader.
      Make<vqn::CC_Packet, FillRequest2All>("request2_all", -1),
      Make<vqn::CC_Packet, FillResponse2All>("response2_all", -1),
      Make<vqn::CC_Packet, FillNotify2All>("notify2_all", -1),
      Make<vqn::ClientInternalItem, FillConfigAll>("config_all", 0),
      Make<vqn::AutoXSignature, FillAutoXAll>("autox_all", 0),
  };
}

TEST(ProtocolFixtures, BytesAndRenderingsEqualTheFixtures) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.stem);
    const std::string stem = f.stem;
    const std::string bytes = ReadData(stem + ".bin");
    const std::string xml = ReadData(stem + ".xml");
    auto filled = f.make_filled();
    EXPECT_EQ(Hex(Encoded(*filled)), Hex(bytes));
    EXPECT_EQ(Xml(*filled), xml);
    EXPECT_EQ(Json(*filled), ReadData(stem + ".json"));

    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      auto decoded = f.make_empty();
      ASSERT_EQ(DecodeInPieces(*decoded, bytes, {cut}), 0) << "cut " << cut;
      EXPECT_EQ(Encoded(*decoded), bytes) << "cut " << cut;
      EXPECT_EQ(Xml(*decoded), xml) << "cut " << cut;
    }
  }
}

TEST(ProtocolFixtures, XmlReadsBackUpToTheFieldsWithoutAReader) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.stem);
    const std::string stem = f.stem;
    const std::string xml = ReadData(stem + ".xml");
    auto read = f.make_empty();
    vqn::CodecResult r = f.read_xml(*read, xml);
    EXPECT_EQ(r.status, f.read_status);
    if (f.read_status == 0) {
      EXPECT_EQ(r.count, xml.size());
      EXPECT_EQ(Xml(*read), EntitiesKeptAsText(xml));
    }
  }
}

// Copies of the items whose alternatives have a text reader.
template <typename Item>
void CopyReadable(const vqn::SequenceOF<Item>& from, vqn::SequenceOF<Item>& to,
                  std::initializer_list<int32_t> unreadable) {
  for (const Item& item : from.elements()) {
    bool skip = false;
    for (int32_t index : unreadable) skip = skip || item.GetChoice() == index;
    if (!skip) to.Append(item);
  }
}

TEST(ProtocolFixtures, ReadableItemsReadBackWhole) {
  vqn::CC_Packet request;
  FillRequest2All(request);
  vqn::CC_Packet notify;
  FillNotify2All(notify);
  vqn::CC_Packet response;
  FillResponse2All(response);

  vqn::CC_Packet readable_request;
  readable_request.SetChoice(vqn::CC_Packet::kRequest2);
  CopyReadable(*request.GetAlternative<vqn::CC_Packet::kRequest2>(),
               *readable_request.GetAlternative<vqn::CC_Packet::kRequest2>(),
               {vqn::CC_Request2Item::kSenderEmailMd5,
                vqn::CC_Request2Item::kAttachmentsNamesMd5Summs,
                vqn::CC_Request2Item::kLuaStrings});
  vqn::CC_Packet readable_notify;
  readable_notify.SetChoice(vqn::CC_Packet::kNotify2);
  CopyReadable(*notify.GetAlternative<vqn::CC_Packet::kNotify2>(),
               *readable_notify.GetAlternative<vqn::CC_Packet::kNotify2>(),
               {vqn::CC_Notify2Item::kLuaNotifyStrings});
  vqn::CC_Packet readable_response;
  readable_response.SetChoice(vqn::CC_Packet::kResponse2);
  CopyReadable(*response.GetAlternative<vqn::CC_Packet::kResponse2>(),
               *readable_response.GetAlternative<vqn::CC_Packet::kResponse2>(),
               {vqn::CC_Response2Item::kAnswerStrings});

  for (const vqn::CC_Packet* packet : {&readable_request, &readable_notify, &readable_response}) {
    for (int level : {0, 2}) {
      std::string xml = Xml(*packet, level);
      std::vector<char> exact(xml.begin(), xml.end());
      vqn::CC_Packet back;
      vqn::CodecResult r = back.ReadXml(exact.data(), exact.size(), level, nullptr);
      ASSERT_EQ(r.status, 0) << xml;
      EXPECT_EQ(r.count, xml.size());
      EXPECT_EQ(back.GetChoice(), packet->GetChoice());
      EXPECT_EQ(Xml(back, level), EntitiesKeptAsText(xml));
    }
  }
  // The copies are deep: the originals may change or go.
  request.Reset();
  EXPECT_EQ(readable_request.GetAlternative<vqn::CC_Packet::kRequest2>()->size(), 8u);
}

TEST(ProtocolFixtures, EachKeyReadsBackAsItself) {
  vqn::ClientInternalItem command;
  FillConfigAll(command);
  std::string xml = Xml(command);
  std::vector<char> exact(xml.begin(), xml.end());
  vqn::ClientInternalItem back;
  ASSERT_EQ(back.ReadXml(exact.data(), exact.size(), 0, nullptr).status, 0);
  const auto& items = *back.GetAlternative<vqn::ClientInternalItem::kConfig>();
  ASSERT_EQ(items.size(), 18u);
  for (int32_t key = 1; key <= 18; ++key) EXPECT_EQ(items[key - 1].GetChoice(), key);
  EXPECT_EQ(*items[16].GetAlternative<vqn::ClientConfigItem::kEngineVersionWithBuild>(),
            vqn::VersionInfoWithBuild(5, 8, 4, 0));
  EXPECT_EQ(*items[15].GetAlternative<vqn::ClientConfigItem::kEngineVersion>(),
            vqn::VersionInfo(5, 8, 4));
  EXPECT_EQ(*items[12].GetAlternative<vqn::ClientConfigItem::kCompiler_MaxIMQ11SigsCount>(),
            10005u);
}

}  // namespace
