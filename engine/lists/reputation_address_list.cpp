#include "engine/lists/reputation_address_list.h"

#include <algorithm>
#include <stdexcept>

#include "engine/lists/ip_list.h"
#include "foundation/codec/byte_order.h"

namespace lists {

namespace {

uint32_t Mask(uint8_t length) {
  return length == 0 ? 0 : length >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> length);
}
uint32_t Low(const ReputationAddress& p) { return p.address & Mask(p.length); }
uint32_t High(const ReputationAddress& p) { return Low(p) | ~Mask(p.length); }

ReputationAddress PrefixAt(const ReputationAddressList::View& view, uint64_t i) {
  const unsigned char* p = view.prefixes + 5 * i;
  return {zaq::ReadLE32(p), p[4]};
}

}  // namespace

bool ParseReputationAddress(const char* text, ReputationAddress* out) {
  if (text == nullptr || out == nullptr) return false;
  const char* p = text;
  int numbers[5];
  int read = 0;
  for (; read < 5; ++read) {
    if (read > 0 && *p++ != (read == 4 ? '/' : '.')) break;
    if (!ScanDecimal(&p, &numbers[read])) break;
  }
  if (read < 4) return false;
  const int length = read == 5 ? numbers[4] : 32;
  uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    if (numbers[i] < 0 || numbers[i] > 255) return false;
    address = (address << 8) | static_cast<uint32_t>(numbers[i]);
  }
  if (length < 0 || length > 32) return false;
  *out = {address, static_cast<uint8_t>(length)};
  return true;
}

bool ReputationAddressList::Add(const char* text) {
  ReputationAddress a;
  if (!ParseReputationAddress(text, &a)) return false;
  if (a.length == 32) {
    exact_.push_back(a.address);
  } else {
    prefixes_.push_back(a);
  }
  return true;
}

uint64_t ReputationAddressList::Finish() {
  std::sort(exact_.begin(), exact_.end());
  exact_.erase(std::unique(exact_.begin(), exact_.end()), exact_.end());
  // Containers before what they contain; prefixes either nest or are disjoint.
  std::sort(prefixes_.begin(), prefixes_.end(), [](const auto& a, const auto& b) {
    if (Low(a) != Low(b)) return Low(a) < Low(b);
    if (a.length != b.length) return a.length < b.length;
    return a.address < b.address;
  });
  std::vector<ReputationAddress> kept;
  kept.reserve(prefixes_.size());
  for (const auto& p : prefixes_) {
    if (!kept.empty() && Low(p) <= High(kept.back())) continue;
    kept.push_back(p);
  }
  prefixes_.swap(kept);
  return StoredSize();
}

void ReputationAddressList::Serialize(void* buffer, uint64_t size) const {
  if (buffer == nullptr) throw std::invalid_argument("invalid data");
  if (size < 16 || size != StoredSize()) throw std::invalid_argument("invalid data size");
  auto* p = static_cast<unsigned char*>(buffer);
  zaq::WriteLE64(p, exact_.size());
  zaq::WriteLE64(p + 8, prefixes_.size());
  p += 16;
  for (uint32_t a : exact_) {
    zaq::WriteLE32(p, a);
    p += 4;
  }
  for (const auto& prefix : prefixes_) {
    zaq::WriteLE32(p, prefix.address);
    p[4] = prefix.length;
    p += 5;
  }
}

ReputationAddressList::View ReputationAddressList::Attach(const void* bytes, uint64_t size) {
  if (bytes == nullptr) throw std::invalid_argument("invalid data");
  if (size < 16) throw std::invalid_argument("invalid data size");
  const auto* p = static_cast<const unsigned char*>(bytes);
  const uint64_t n = zaq::ReadLE64(p), m = zaq::ReadLE64(p + 8);
  // The counts come from stored bytes: compared without overflow.
  const uint64_t room = size - 16;
  if (n > room / 4 || m > (room - 4 * n) / 5 || room != 4 * n + 5 * m) {
    throw std::invalid_argument("invalid data size");
  }
  return {p + 16, n, p + 16 + 4 * n, m};
}

bool ReputationAddressList::Contains(const View& view, const char* text) {
  ReputationAddress query;
  if (!ParseReputationAddress(text, &query)) return false;
  const uint32_t low = Low(query), high = High(query);
  // The first prefix whose high end is not below the query's low end.
  uint64_t first = 0, count = view.prefix_count;
  while (count > 0) {
    const uint64_t half = count / 2;
    if (High(PrefixAt(view, first + half)) < low) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  if (first < view.prefix_count && high >= Low(PrefixAt(view, first))) return true;
  first = 0;
  count = view.exact_count;
  while (count > 0) {
    const uint64_t half = count / 2;
    if (zaq::ReadLE32(view.exact + 4 * (first + half)) < query.address) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first < view.exact_count && zaq::ReadLE32(view.exact + 4 * first) == query.address;
}

}  // namespace lists
