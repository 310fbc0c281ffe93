// The composite packets of tests/data (written by make_protocol_fixtures.py), built through
// the atoms' own interfaces, for the protocol tests and the fuzz target.
#pragma once

#include <cstdint>
#include <string>

#include "engine/cloud/vqn/vqn.h"

namespace vqn_test {

inline void SetBytes(vqn::String& s, const std::string& bytes) {
  s.Set(bytes.data(), static_cast<int64_t>(bytes.size()));
}

inline vqn::RAW_MD5Signature SenderDigest() {
  vqn::RAW_MD5Signature d{};
  for (int i = 0; i < 16; ++i) d.bytes[i] = static_cast<uint8_t>(i * 0x11);
  return d;
}

template <typename Item, int32_t kIndex>
auto* AppendItem(vqn::SequenceOF<Item>& list) {
  Item& item = list.AppendNew();
  item.SetChoice(kIndex);
  return item.template GetAlternative<kIndex>();
}

inline void FillHashesSet(vqn::CC_KWY2HashesSet& set, std::initializer_list<uint64_t> hashes,
                          uint64_t nh, uint64_t flags, uint64_t nh_real, uint64_t sh_ver) {
  for (uint64_t h : hashes) set.hashes.Append(h);
  set.hashes_hdr.nh = nh;
  set.hashes_hdr.flags = flags;
  set.hashes_hdr.nh_real = nh_real;
  set.sh_ver = sh_ver;
}

// A request2 packet with every alternative of the request item, in index order.
inline void FillRequest2All(vqn::CC_Packet& packet) {
  using Item = vqn::CC_Request2Item;
  packet.SetChoice(vqn::CC_Packet::kRequest2);
  auto& items = *packet.GetAlternative<vqn::CC_Packet::kRequest2>();
  auto* sender_ip = AppendItem<Item, Item::kSenderIp>(items);
  sender_ip->Append(2130706433);
  sender_ip->Append(0);
  AppendItem<Item, Item::kBSenderIp>(items)->Append(300);
  *AppendItem<Item, Item::kSenderEmailMd5>(items) = SenderDigest();
  auto* urls = AppendItem<Item, Item::kUrls>(items);
  SetBytes(urls->AppendNew(), "http://example.com/a?b=1&c=<2>");
  urls->AppendNew();
  SetBytes(urls->AppendNew(), "xn--bcher-kva.example");
  auto* imq = AppendItem<Item, Item::kImqSignatures>(items);
  vqn::CC_IMQSignature2& first = imq->AppendNew();
  first.type = 13;
  SetBytes(first.signature, "\x01\x02\x03");
  imq->AppendNew().type = 1;
  SetBytes(*AppendItem<Item, Item::kCategories>(items), "spam\x01\"q\"");
  auto* names = AppendItem<Item, Item::kAttachmentsNamesMd5Summs>(items);
  vqn::RAW_MD5Signature d{};
  for (int i = 0; i < 16; ++i) d.bytes[i] = 0xAA;
  names->Append(d);
  for (int i = 0; i < 16; ++i) d.bytes[i] = static_cast<uint8_t>(i);
  names->Append(d);
  vqn::CC_KWY2Request& lookup = AppendItem<Item, Item::kKwy2Requests>(items)->AppendNew();
  FillHashesSet(lookup.kwy2hashes_set.AppendNew(), {1, 300}, 2, 1, 2, 5);
  lookup.kwy2hashes_set.AppendNew();
  auto* strings = AppendItem<Item, Item::kLuaStrings>(items);
  strings->Set("b", "2");
  strings->Set("a", "1");
  strings->Set("", "empty");
  *AppendItem<Item, Item::kKwy2ProtocolVersion>(items) = 2;
  auto* blobs = AppendItem<Item, Item::kKwy2RequestsAsBlobs>(items);
  SetBytes(blobs->AppendNew(), std::string("\x00\xFF\x10<&>", 6));
  blobs->AppendNew();
}

inline void FillResponse2All(vqn::CC_Packet& packet) {
  using Item = vqn::CC_Response2Item;
  packet.SetChoice(vqn::CC_Packet::kResponse2);
  auto& items = *packet.GetAlternative<vqn::CC_Packet::kResponse2>();
  auto* answers = AppendItem<Item, Item::kAnswerStrings>(items);
  answers->Set("verdict", "spam");
  answers->Set("score", "-5");
  auto* blobs = AppendItem<Item, Item::kKwy2ResponsesAsBlobs>(items);
  SetBytes(blobs->AppendNew(), "ab");
  SetBytes(blobs->AppendNew(), "c");
  blobs->AppendNew();
}

inline void FillNotify2All(vqn::CC_Packet& packet) {
  using Item = vqn::CC_Notify2Item;
  packet.SetChoice(vqn::CC_Packet::kNotify2);
  auto& items = *packet.GetAlternative<vqn::CC_Packet::kNotify2>();
  AppendItem<Item, Item::kSenderIp>(items)->Append(2130706433);
  AppendItem<Item, Item::kBSenderIp>(items);
  *AppendItem<Item, Item::kStatus>(items) = 3;
  *AppendItem<Item, Item::kMethod>(items) = 1;
  *AppendItem<Item, Item::kRate>(items) = -5;
  *AppendItem<Item, Item::kApplicationId>(items) = 1000;
  *AppendItem<Item, Item::kApplicationVersionMaj>(items) = 5;
  *AppendItem<Item, Item::kApplicationVersionMin>(items) = 8;
  *AppendItem<Item, Item::kApplicationVersionBuild>(items) = 1234;
  SetBytes(*AppendItem<Item, Item::kSystemOs>(items), "Linux 6.1");
  auto* rules = AppendItem<Item, Item::kRules>(items);
  vqn::CC_ExecutedRule& r1 = rules->AppendNew();
  SetBytes(r1.rule_id, "R1");
  r1.weight_added = 7;
  vqn::CC_ExecutedRule& r2 = rules->AppendNew();
  SetBytes(r2.rule_id, "R2");
  r2.weight_added = -1;
  AppendItem<Item, Item::kLuaNotifyStrings>(items)->Set("recent_terms_md5", "abc");
}

// A configuration command with all eighteen keys in key order.
inline void FillConfigAll(vqn::ClientInternalItem& command) {
  using Item = vqn::ClientConfigItem;
  command.SetChoice(vqn::ClientInternalItem::kConfig);
  auto& items = *command.GetAlternative<vqn::ClientInternalItem::kConfig>();
  *AppendItem<Item, Item::kCompiler_CompileMinInterval>(items) = 1000;
  *AppendItem<Item, Item::kCompiler_MaxTermsCount>(items) = 10000;
  *AppendItem<Item, Item::kCompiler_MaxIMQ1SigsCount>(items) = 10001;
  *AppendItem<Item, Item::kCompiler_MaxIMQ10SigsCount>(items) = 10002;
  *AppendItem<Item, Item::kCompiler_MaxIMQ12SigsCount>(items) = 10003;
  *AppendItem<Item, Item::kCompiler_MaxIMQ13SigsCount>(items) = 10004;
  *AppendItem<Item, Item::kProvider_OldestBigUpdate>(items) = 7;
  *AppendItem<Item, Item::kProvider_StatPostInterval>(items) = 8;
  auto* servers = AppendItem<Item, Item::kTransport_Servers>(items);
  vqn::NetworkAddress& one = servers->AppendNew();
  SetBytes(one.Address, "update1.example.net");
  one.Port = 443;
  vqn::NetworkAddress& two = servers->AppendNew();
  SetBytes(two.Address, "10.0.0.1");
  two.Port = 8443;
  *AppendItem<Item, Item::kTransport_ElectionInterval>(items) = 10;
  SetBytes(*AppendItem<Item, Item::kTransport_CACert>(items),
           "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  *AppendItem<Item, Item::kCommon_AliveUpdateInterval>(items) = 60;
  *AppendItem<Item, Item::kCompiler_MaxIMQ11SigsCount>(items) = 10005;
  *AppendItem<Item, Item::kHeartBeat_Timeout>(items) = 300;
  *AppendItem<Item, Item::kTransport_Timeout>(items) = 20;
  *AppendItem<Item, Item::kEngineVersion>(items) = vqn::VersionInfo(5, 8, 4);
  *AppendItem<Item, Item::kEngineVersionWithBuild>(items) = vqn::VersionInfoWithBuild(5, 8, 4, 0);
  *AppendItem<Item, Item::kCompiler_MaxAutoXSigsCount>(items) = 4294967295u;
}

inline void FillAutoXAll(vqn::AutoXSignature& signature) {
  using Part = vqn::AutoXSignaturePart;
  signature.SignatureId = 7;
  auto& parts = signature.SignatureElements;
  SetBytes(*AppendItem<Part, Part::kLuaCode>(parts), "return 1 < 2 and 'x' or \"y\"");
  auto* shingles = AppendItem<Part, Part::kShingles>(parts);
  for (uint32_t v : {1u, 4294967295u, 128u}) shingles->Append(v);
  vqn::PlainIMQItem* imq = AppendItem<Part, Part::kIMQSignature>(parts);
  imq->IMQType = 13;
  SetBytes(imq->Value, "\x01\x02\x03");
}

// The fixed-record alternatives 1 to 3, with something in every field.
inline void FillRequestRecord(vqn::CC_Packet& packet) {
  packet.SetChoice(vqn::CC_Packet::kRequest);
  vqn::CC_Request& r = *packet.GetAlternative<vqn::CC_Packet::kRequest>();
  r.sender_ip.Append(2130706433);
  r.b_sender_ip.Append(1);
  r.sender_email_md5 = SenderDigest();
  SetBytes(r.urls.AppendNew(), "http://a.example/");
  vqn::CC_IMQSignature& imq = r.imq_signatures.AppendNew();
  imq.type = 12;
  imq.signature.Append(5);
  imq.signature.Append(128);
  SetBytes(r.categories, "c1");
  r.attachments_names_md5_summs.Append(SenderDigest());
  FillHashesSet(r.kwy2requests.AppendNew().kwy2hashes_set.AppendNew(), {7}, 1, 0, 1, 2);
  r.lua_strings.Set("k", "v");
}

inline void FillResponseRecord(vqn::CC_Packet& packet) {
  packet.SetChoice(vqn::CC_Packet::kResponse);
  vqn::CC_Response& r = *packet.GetAlternative<vqn::CC_Packet::kResponse>();
  r.answer_strings.Set("verdict", "ham");
  vqn::CC_KWY2Response& lookup = r.kwy2responses.AppendNew();
  vqn::CC_KWY2HashesRes& result = lookup.hashes_res.AppendNew();
  result.clid = 1;
  result.w = 2;
  result.flags = 3;
  result.clnum = 4;
  FillHashesSet(lookup.hashes_set.AppendNew(), {9, 10}, 2, 0, 2, 1);
  lookup.status = -2;
  lookup.sh_ver = 1;
}

inline void FillNotifyRecord(vqn::CC_Packet& packet) {
  packet.SetChoice(vqn::CC_Packet::kNotify);
  vqn::CC_Notify& n = *packet.GetAlternative<vqn::CC_Packet::kNotify>();
  n.sender_ip.Append(1);
  n.status = 3;
  n.method = 1;
  n.rate = -1;
  n.application_id = 1000;
  n.application_version_maj = 5;
  n.application_version_min = 8;
  n.application_version_build = 4;
  SetBytes(n.system_os, "Linux");
  SetBytes(n.rules.AppendNew().rule_id, "R1");
  n.lua_notify_strings.Set("a", "b");
}

}  // namespace vqn_test
