// List blobs come back from the host's storage: any bytes, loaded into a list of any kind,
// then matched, iterated and exported. The first byte picks the kind (low two bits) and
// whether the header is repaired first (bit 2: type, version, check byte, total size and
// digest made right), so that the kinds' own checks see forged payloads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/lists/dnsbl_list.h"
#include "engine/lists/ip_list.h"
#include "engine/lists/regex_list.h"
#include "foundation/codec/byte_order.h"
#include "foundation/codec/md5.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"

namespace {

void Repair(std::vector<unsigned char>& b, uint32_t type) {
  if (b.size() < lists::kListHeaderSize) return;
  zaq::WriteBE32(b.data(), type);
  b[4] = lists::kListVersion;
  zaq::WriteBE32(b.data() + 5, static_cast<uint32_t>(b.size()));
  zaq::WriteBE32(b.data() + 9, lists::kListHeaderSize);
  b[17] = 1;
  MD5Digest(b.data() + lists::kListHeaderSize,
            static_cast<uint32_t>(b.size() - lists::kListHeaderSize), b.data() + 19);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetCallback(nullptr);
  if (size == 0 || size > (1u << 20)) return 0;
  const ZAQAllocator* a = ZAQDefaultAllocator();
  const unsigned kind = data[0] & 3;
  std::vector<unsigned char> blob(data + 1, data + size);
  std::unique_ptr<lists::ZAQListData> list;
  switch (kind) {
    case 0:
      list = std::make_unique<lists::ZAQIPListImpl>(a);
      break;
    case 1:
      list = std::make_unique<lists::ZAQDNSBLListImpl>(a);
      break;
    case 2:
      list = std::make_unique<lists::ZAQPhraseListImpl>(a);
      break;
    default:
      list = std::make_unique<lists::ZAQEMailListImpl>(a);
      break;
  }
  if ((data[0] & 4) != 0) Repair(blob, list->GetListType());
  const uint32_t loaded = list->SetData(blob.data(), blob.size());
  if (loaded != 0) {
    if (list->frozen() || list->header().total_size != 0) __builtin_trap();
    return 0;
  }
  // The payload's own bytes serve as the subjects.
  const char* text = reinterpret_cast<const char*>(blob.data() + lists::kListHeaderSize);
  const size_t length = blob.size() - lists::kListHeaderSize;
  switch (kind) {
    case 0: {
      auto& ip = static_cast<lists::ZAQIPListImpl&>(*list);
      for (size_t i = 0; i + 4 <= length && i < 64; i += 4) {
        uint32_t address;
        std::memcpy(&address, text + i, 4);
        uint8_t found = 0;
        const uint32_t code = ip.Match(address, 32, &found);
        if (code != 0 && code != 16) __builtin_trap();
      }
      break;
    }
    case 1: {
      auto& dnsbl = static_cast<lists::ZAQDNSBLListImpl&>(*list);
      lists::ZAQDNSBLListIteration it;
      uint8_t found = 0;
      size_t total = 0;
      for (uint32_t code = dnsbl.GetFirst(&it, &found); code == 0 && found != 0;
           code = dnsbl.GetNext(&it, &found)) {
        total += std::strlen(it.zone);
      }
      if (total > blob.size()) __builtin_trap();
      break;
    }
    case 2: {
      auto& phrases = static_cast<lists::ZAQPhraseListImpl&>(*list);
      UniqueStringsBuffer collector(a);
      uint8_t found = 0;
      phrases.Match(text, length, &found, 100, &collector, 0);
      phrases.Match(text, length, &found, 0, &collector, 1);
      break;
    }
    default: {
      auto& email = static_cast<lists::ZAQEMailListImpl&>(*list);
      std::string address(text, strnlen(text, length < 256 ? length : 256));
      UniqueStringsBuffer collector(a);
      uint8_t found = 0;
      email.Match(address.c_str(), &found, &collector);
      email.Match(address.c_str(), &found, nullptr);
      email.Match("someone@example.com", &found, nullptr);
      break;
    }
  }
  unsigned char* out = nullptr;
  uint64_t out_size = 0;
  if (list->GetData(&out, &out_size) != 0 || out_size != blob.size() ||
      std::memcmp(out, blob.data(), blob.size()) != 0) {
    __builtin_trap();
  }
  return 0;
}
