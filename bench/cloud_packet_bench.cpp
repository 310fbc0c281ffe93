// Throughput of the cloud packet codec on the shapes of one message check: a full request2 as
// the cloud client fills it (encoded, and filled and encoded) and a response2 of eight
// hash-lookup answers decoded. Items per second are packets.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cloud/vqn/vqn.h"
#include "foundation/strings/testring.h"
#include "foundation/tests/tracking_allocator.h"

namespace {

using vqn::CC_Packet;
using Item = vqn::CC_Request2Item;

template <int32_t kIndex>
auto* Append(vqn::SequenceOF<Item>& items) {
  Item& item = items.AppendNew();
  item.SetChoice(kIndex);
  return item.GetAlternative<kIndex>();
}

void SetBytes(vqn::String& s, const std::string& bytes) {
  s.Set(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// 30 URLs, 10 image signatures, 3 attachment names, 8 hash-lookup blobs of 512 bytes and 20
// rule strings, in the cloud client's order.
void FillRequest(CC_Packet& packet) {
  packet.SetChoice(CC_Packet::kRequest2);
  auto& items = *packet.GetAlternative<CC_Packet::kRequest2>();
  for (uint64_t v : {192u, 0u, 2u, 10u}) Append<Item::kSenderIp>(items)->Append(v);
  for (uint64_t v : {198u, 51u, 100u, 7u}) Append<Item::kBSenderIp>(items)->Append(v);
  vqn::RAW_MD5Signature digest{};
  for (int i = 0; i < 16; ++i) digest.bytes[i] = static_cast<uint8_t>(i * 37);
  *Append<Item::kSenderEmailMd5>(items) = digest;
  auto* urls = Append<Item::kUrls>(items);
  for (int i = 0; i < 30; ++i) {
    SetBytes(urls->AppendNew(), "http://www.example" + std::to_string(i) + ".com/path/page?id=" +
                                    std::to_string(i * 7919));
  }
  auto* imq = Append<Item::kImqSignatures>(items);
  for (int i = 0; i < 10; ++i) {
    vqn::CC_IMQSignature2& s = imq->AppendNew();
    s.type = i % 2 == 0 ? 12 : 13;
    SetBytes(s.signature, std::string(64, static_cast<char>('a' + i)));
  }
  SetBytes(*Append<Item::kCategories>(items), "spam; phishing");
  auto* names = Append<Item::kAttachmentsNamesMd5Summs>(items);
  for (int i = 0; i < 3; ++i) names->Append(digest);
  auto* blobs = Append<Item::kKwy2RequestsAsBlobs>(items);
  for (int i = 0; i < 8; ++i) SetBytes(blobs->AppendNew(), std::string(512, static_cast<char>(i)));
  *Append<Item::kKwy2ProtocolVersion>(items) = 2;
  auto* strings = Append<Item::kLuaStrings>(items);
  for (int i = 0; i < 20; ++i) {
    strings->Set("rule_string_" + std::to_string(i), "value of rule string " + std::to_string(i));
  }
}

void BM_EncodeRequest2(benchmark::State& state) {
  CC_Packet packet;
  FillRequest(packet);
  size_t bytes = 0;
  for (auto _ : state) {
    TEString<char> buffer;
    vqn::CodecResult r = packet.Encode(&vqn::AppendToString, &buffer);
    if (r.status != 0) state.SkipWithError("encode failed");
    bytes = r.count;
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["packet_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeRequest2);

void BM_FillAndEncodeRequest2(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    CC_Packet packet;
    FillRequest(packet);
    TEString<char> buffer;
    bytes = packet.Encode(&vqn::AppendToString, &buffer).count;
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FillAndEncodeRequest2);

void BM_DecodeResponse2(benchmark::State& state) {
  CC_Packet answer;
  answer.SetChoice(CC_Packet::kResponse2);
  auto& items = *answer.GetAlternative<CC_Packet::kResponse2>();
  vqn::CC_Response2Item& item = items.AppendNew();
  item.SetChoice(vqn::CC_Response2Item::kKwy2ResponsesAsBlobs);
  auto* blobs = item.GetAlternative<vqn::CC_Response2Item::kKwy2ResponsesAsBlobs>();
  for (int i = 0; i < 8; ++i) SetBytes(blobs->AppendNew(), std::string(512, static_cast<char>(i)));
  TEString<char> encoded;
  answer.Encode(&vqn::AppendToString, &encoded);
  CC_Packet packet;
  for (auto _ : state) {
    // As the cloud client takes an answer: reset, then the whole buffer at once.
    packet.Reset();
    vqn::CodecResult r = packet.Decode(encoded.data(), static_cast<size_t>(encoded.size()));
    if (r.status != 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(packet.GetChoice());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * encoded.size());
  state.counters["packet_bytes"] = static_cast<double>(encoded.size());
}
BENCHMARK(BM_DecodeResponse2);

// Answers of about 9 MB: the 3,000,000 empty list items of a forged answer, the same as empty
// maps, and one blob of the same size as the ordinary answer to compare with. Reports the
// status, and the peak of the memory the decoded tree took (peak_bytes), per decode.
void PutVarint(std::string& out, uint64_t value) {
  do {
    uint8_t group = value & 0x7F;
    value >>= 7;
    out.push_back(static_cast<char>(group | (value != 0 ? 0x80 : 0)));
  } while (value != 0);
}

// kind 0: items that are empty blob lists; 1: items that are empty maps; 2: one blob.
std::string NineMegabyteAnswer(int kind) {
  constexpr size_t kItems = 3000000;
  std::string list;
  if (kind == 2) {
    std::string blobs;
    PutVarint(blobs, 1);
    PutVarint(blobs, 3 * kItems);
    blobs.append(3 * kItems, 'x');
    PutVarint(list, 1);
    list.push_back(static_cast<char>(vqn::CC_Response2Item::kKwy2ResponsesAsBlobs));
    PutVarint(list, blobs.size());
    list += blobs;
  } else {
    const char item[3] = {static_cast<char>(kind == 0 ? vqn::CC_Response2Item::kKwy2ResponsesAsBlobs
                                                      : vqn::CC_Response2Item::kAnswerStrings),
                          1, 0};
    PutVarint(list, kItems);
    for (size_t i = 0; i < kItems; ++i) list.append(item, 3);
  }
  std::string packet(1, static_cast<char>(CC_Packet::kResponse2));
  PutVarint(packet, list.size());
  return packet + list;
}

void BM_DecodeNineMegabyteAnswer(benchmark::State& state) {
  const std::string encoded = NineMegabyteAnswer(static_cast<int>(state.range(0)));
  PeakAllocator tally;
  const ZAQAllocator* allocator = tally.record();
  int status = 0;
  for (auto _ : state) {
    CC_Packet packet(allocator);
    status = packet.Decode(encoded.data(), encoded.size()).status;
    packet.Reset();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encoded.size()));
  state.counters["status"] = status;
  state.counters["answer_bytes"] = static_cast<double>(encoded.size());
  state.counters["peak_bytes"] = static_cast<double>(tally.peak());
}
BENCHMARK(BM_DecodeNineMegabyteAnswer)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
