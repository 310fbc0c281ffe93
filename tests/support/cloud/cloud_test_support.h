// The host's cloud client as the tests play it: every frame kept, each request answered with
// the next scripted response (the last one repeats), and responses made with the protocol's
// own atoms.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/cloud/vqn/packet.h"
#include "foundation/core/memory.h"
#include "zaq/cloud_transport.h"

namespace cloud_test {

inline std::string Encode(const vqn::Atom& atom) {
  TEString<char> bytes(ZAQDefaultAllocator());
  if (atom.Encode(vqn::AppendToString, &bytes).status != vqn::kCodecDone) return {};
  return std::string(bytes.c_str(), static_cast<size_t>(bytes.size()));
}

using Strings = std::vector<std::pair<std::string, std::string>>;

// A response2 packet: one answer-strings item per map, then the hash-lookup blobs, if any.
inline std::string Response(const std::vector<Strings>& maps, const std::vector<std::string>& blobs = {}) {
  vqn::CC_Packet packet(ZAQDefaultAllocator());
  packet.SetChoice(vqn::CC_Packet::kResponse2);
  auto* items = packet.GetAlternative<vqn::CC_Packet::kResponse2>();
  for (const Strings& map : maps) {
    vqn::CC_Response2Item& item = items->AppendNew();
    item.SetChoice(vqn::CC_Response2Item::kAnswerStrings);
    for (const auto& [k, v] : map) item.GetAlternative<vqn::CC_Response2Item::kAnswerStrings>()->Set(k, v);
  }
  if (!blobs.empty()) {
    vqn::CC_Response2Item& item = items->AppendNew();
    item.SetChoice(vqn::CC_Response2Item::kKwy2ResponsesAsBlobs);
    for (const std::string& b : blobs) {
      item.GetAlternative<vqn::CC_Response2Item::kKwy2ResponsesAsBlobs>()->AppendNew().Set(
          b.data(), static_cast<int64_t>(b.size()));
    }
  }
  return Encode(packet);
}

struct CloudHost {
  std::vector<std::string> requests;
  std::vector<std::string> notifications;
  std::vector<uint32_t> timeouts;
  std::vector<std::string> answers;
  bool no_answer = false;  // leave the response pair empty
  uint32_t result = 0;     // what both callbacks answer
  ZAQCloudTransportCallbacks callbacks{&Request, &Notify, this};

  static uint32_t Request(void* user, const ZAQAllocator* allocator, uint32_t timeout_ms,
                          const ZAQByteRange* request, ZAQByteRange* response) {
    auto* self = static_cast<CloudHost*>(user);
    self->requests.emplace_back(static_cast<const char*>(request->data), request->size);
    self->timeouts.push_back(timeout_ms);
    if (self->result != 0) return self->result;
    if (self->no_answer || self->answers.empty()) {
      response->size = 0;
      return 0;
    }
    const std::string& answer = self->answers[std::min(self->requests.size(), self->answers.size()) - 1];
    // The host reallocates what the pair holds, through the client's allocator.
    void* block = ZAQRealloc(allocator, response->data, answer.size() + 1);
    if (block == nullptr) return 3;
    std::memcpy(block, answer.data(), answer.size());
    response->data = block;
    response->size = answer.size();
    return 0;
  }
  static uint32_t Notify(void* user, const ZAQByteRange* notification) {
    auto* self = static_cast<CloudHost*>(user);
    self->notifications.emplace_back(static_cast<const char*>(notification->data), notification->size);
    return self->result;
  }
};

}  // namespace cloud_test
