#include "engine/checks/ipanalyzer/ip_analyzer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"

namespace IpAnalyzer {

namespace {

using zaq::ReadLE32;
using zaq::WriteLE32;

// The entry count of stored counts that are exactly 4 + 8n bytes; false otherwise.
bool CheckedCount(const void* data, uint64_t length, uint32_t* count) {
  if (data == nullptr || length < 4) return false;
  const uint32_t n = ReadLE32(static_cast<const uint8_t*>(data));
  if (length != 4 + 8 * uint64_t{n}) return false;
  *count = n;
  return true;
}

}  // namespace

IpAnalyzer::IpAnalyzer(const ZAQAllocator* allocator)
    : AllocatorHolder(ZAQResolveAllocator(allocator)),
      addresses_(allocator_),
      count_values_(allocator_) {}

IpAnalyzer::~IpAnalyzer() {
  addresses_.clear();
  count_values_.clear();
}

bool IpAnalyzer::IsValid() { return addresses_.first_node() != nullptr; }

int64_t IpAnalyzer::SerializedSize() { return 4 + 8 * static_cast<int64_t>(addresses_.size()); }

int64_t IpAnalyzer::Serialize(void* buffer) {
  if (!IsValid() || buffer == nullptr) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t n = 0;
  uint8_t* entry = out + 4;
  for (auto* node = addresses_.first_node(); node != nullptr; node = addresses_.next_node(node)) {
    WriteLE32(entry, node->key);
    WriteLE32(entry + 4, node->value);
    entry += 8;
    ++n;
  }
  WriteLE32(out, n);
  return 4 + 8 * static_cast<int64_t>(n);
}

int64_t IpAnalyzer::Deserialize(const void* buffer, uint64_t length) {
  uint32_t n = 0;
  if (!CheckedCount(buffer, length, &n)) {
    ZAQLogError(u"Invalid data in %hs", "IpAnalyzer::IpAnalyzer::Deserialize");
    throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
  }
  // Built aside, so a failure leaves the counts as they were.
  CountMap loaded(allocator_);
  const auto* entry = static_cast<const uint8_t*>(buffer) + 4;
  for (uint32_t i = 0; i < n; ++i, entry += 8) {
    if (loaded.insert_or_replace(ReadLE32(entry), ReadLE32(entry + 4)) != ZAQ_OK) {
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
  }
  for (auto* node = loaded.first_node(); node != nullptr; node = loaded.next_node(node)) {
    AddCountValue(node->value);
  }
  addresses_ = std::move(loaded);
  return 4 + 8 * static_cast<int64_t>(n);
}

void IpAnalyzer::AddCountValue(uint32_t count) {
  auto* node = count_values_.insert(count, 0u);
  if (node == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  ++node->value;
}

uint32_t IpAnalyzer::AddNewIp(const ZAQIPAddress& address) {
  const uint32_t key = AddressKey(address);
  try {
    if (uint32_t* count = addresses_.find(key)) {
      if (*count == UINT32_MAX) {
        ZAQLogInfo(u"Integer overflow. Ip count will not be increased");
      } else {
        ++*count;
      }
    } else {
      if (addresses_.insert(key, 1u) == nullptr) return ZAQ_ERROR_NO_MEMORY;
      CheckLimits();
    }
    if (const uint32_t* count = addresses_.find(key)) {
      AddCountValue(*count);
    } else {
      ZAQLogInfo(u"Ip triggered map compression and was not added");
    }
  } catch (const ZAQErrorException& e) {
    return static_cast<uint32_t>(e.code());
  }
  return 0;
}

uint32_t IpAnalyzer::Threshold() const {
  const auto* first = addresses_.first_node();
  if (first == nullptr || addresses_.next_node(first) == nullptr) return 0;
  // g: the value at position floor(k / 2) of the k count values in ascending order.
  const size_t k = count_values_.size();
  uint32_t g = 0;
  size_t position = 0;
  for (auto* node = count_values_.first_node(); node != nullptr; node = count_values_.next_node(node)) {
    if (position++ == k / 2) {
      g = node->key;
      break;
    }
  }
  uint32_t smallest = UINT32_MAX;
  uint32_t largest = 0;
  uint32_t number = 0;
  uint32_t u = 0;
  uint32_t s = 0;
  for (auto* node = first; node != nullptr; node = addresses_.next_node(node)) {
    const uint32_t c = node->value;
    smallest = std::min(smallest, c);
    largest = std::max(largest, c);
    ++number;
    if (c >= g) {
      ++u;
      s += c;  // unsigned 32-bit, as the stored counts are
    }
  }
  if (ZAQLogEnabled(ZAQ_LOG_DEBUG)) {
    ZAQLogDebug(u"Min value in map = %d, max value in map = %d. Number of values in map = %d, "
                u"number of values used to compute mean = %d",
                smallest, largest, number, u);
  }
  if (u == 0 || largest == smallest || largest < min_count_threshold_) return 0;
  return static_cast<uint32_t>(s * stat_threshold_) / (u * 100u);
}

bool IpAnalyzer::IsExternal(const ZAQIPAddress& address) {
  const uint32_t threshold = Threshold();
  if (threshold == 0) return false;
  const uint32_t* count = addresses_.find(AddressKey(address));
  return count == nullptr || *count < threshold;
}

void IpAnalyzer::CheckLimits() {
  const size_t m = addresses_.size();
  if (m <= map_size_limit_) return;
  ZAQLogInfo(u"%hs: max map size limit was exceeded. Map will be reduced. Max map size is %d",
             "IpAnalyzer::IpAnalyzer::CheckLimits", map_size_limit_);
  uint32_t median = 0;
  try {
    std::vector<uint32_t, StdAllocator<uint32_t>> counts{StdAllocator<uint32_t>(allocator_)};
    counts.reserve(m);
    for (auto* node = addresses_.first_node(); node != nullptr; node = addresses_.next_node(node)) {
      counts.push_back(node->value);
    }
    std::sort(counts.begin(), counts.end());
    if (m % 2 == 1) {
      median = counts[(m + 1) / 2 - 1];
    } else {
      median = static_cast<uint32_t>(counts[m / 2 - 1] + counts[m / 2]) / 2;
    }
  } catch (const std::bad_alloc&) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  CountMap kept(allocator_);
  for (auto* node = addresses_.first_node(); node != nullptr; node = addresses_.next_node(node)) {
    if (node->value > median && kept.insert(node->key, node->value) == nullptr) {
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
  }
  addresses_ = std::move(kept);
}

void IpAnalyzer::Update(const void* data, uint64_t length) {
  uint32_t n = 0;
  if (!CheckedCount(data, length, &n)) {
    ZAQLogError(u"Invalid data in %hs", "IpAnalyzer::IpAnalyzer::Update");
    throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
  }
  const auto* entry = static_cast<const uint8_t*>(data) + 4;
  for (uint32_t i = 0; i < n; ++i, entry += 8) {
    const uint32_t key = ReadLE32(entry);
    const uint32_t count = ReadLE32(entry + 4);
    if (uint32_t* present = addresses_.find(key)) {
      *present = std::max(*present, count);
    } else if (addresses_.insert(key, count) == nullptr) {
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
  }
}

}  // namespace IpAnalyzer
