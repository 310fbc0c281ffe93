// The message context's side of the hash lookups: the checksum records of both versions, the
// version-2 attribute record and the addresses the rules pick for it.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/core/context/msg_check_context.h"
#include "engine/scripting/lua_function.h"
#include "foundation/codec/byte_order.h"
#include "foundation/codec/md5.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"
#include "zaq/imq.h"

namespace {

constexpr uint8_t kTypeAddress = 13;
constexpr uint8_t kTypeImage1 = 7;
constexpr uint8_t kTypeImage11 = 10;
constexpr uint8_t kTypeCategory = 14;
constexpr uint8_t kTypeImageCounts = 16;
constexpr int kMaxCategoryRecords = 3;
constexpr uint32_t kMaxKwyIps = 4;

// 0.0.0.0, 255.255.255.255, 127/8, 10/8, 172.16/12 and 192.168/16.
bool IsPrivateOrSpecial(const ZAQIPAddress& ip) {
  const uint32_t a = (uint32_t{ip.p1} << 24) | (uint32_t{ip.p2} << 16) | (uint32_t{ip.p3} << 8) | ip.p4;
  return a == 0 || a == 0xFFFFFFFFu || (a >> 24) == 127 || (a >> 24) == 10 ||
         (a & 0xFFF00000u) == 0xAC100000u || (a & 0xFFFF0000u) == 0xC0A80000u;
}

const IMQSignatureItem* FirstSignature(const IMQData* data, uint32_t type) {
  if (data == nullptr) return nullptr;
  for (uint32_t i = 0; i < data->count; ++i) {
    const IMQSignatureItem& s = data->signatures[i];
    if (s.type == type && s.data != nullptr) return &s;
  }
  return nullptr;
}

void PutRecord(KwyChecksum& record, uint8_t type, const uint8_t* bytes, size_t length) {
  record.type = type;
  std::memset(record.hash, 0, sizeof record.hash);
  std::memcpy(record.hash, bytes, std::min(length, sizeof record.hash));
}

void Dotted(char out[16], uint32_t packed) {
  std::snprintf(out, 16, "%u.%u.%u.%u", packed & 0xFF, (packed >> 8) & 0xFF, (packed >> 16) & 0xFF,
                packed >> 24);
}

}  // namespace

int32_t ZAQMsgCheckContext::KWYPrepareChecksums() {
  static const char kName[] = "ZAQMsgCheckContext::KWYPrepareChecksums";
  if (checksums_prepared()) return 0;
  KwyChecksum* records = mutable_checksums();
  uint32_t count = 0;
  set_checksum_count(0);
  if (const uint32_t n = GetIPS(); n != 0) {
    ZAQLogError(u"KWYPrepareChecksums: GetIPS error (%i)", static_cast<int>(n));
  }

  // The sender: a public envelope address, else the first Received address.
  uint8_t sender[4] = {};
  if (m_envelope != nullptr && !IsPrivateOrSpecial(m_envelope->client_address)) {
    const ZAQIPAddress& a = m_envelope->client_address;
    sender[0] = a.p1;
    sender[1] = a.p2;
    sender[2] = a.p3;
    sender[3] = a.p4;
  } else if (m_ip_count > 0 && m_ips.size() >= 5) {
    std::memcpy(sender, m_ips.data(), 4);
  }
  uint8_t address[16] = {};
  std::memcpy(address, sender, 4);
  const uint64_t parsed = m_interpreter != nullptr ? m_interpreter->get_parsed_size() : 0;
  const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(parsed, UINT32_MAX));
  zaq::WriteBE32(address + 12, size);
  const uint8_t* mask = KwyAddressMask();
  for (int i = 0; i < 16; ++i) address[i] ^= mask[i];
  PutRecord(records[count++], kTypeAddress, address, sizeof address);
  ZAQLogDebug(u"KWYPrepareChecksums: KWY_CKS_IP2 (XOR of IP) checksum prepared");

  ContentEntity* main = m_interpreter != nullptr ? m_interpreter->get_main_text_entity() : nullptr;
  if (use_IMQ()) {
    size_t usable = 0;
    for (const auto& item : image_data()) usable += item.data != nullptr;
    if (signatures_made() && usable > 0) {
      const IMQSignatureItem* first = nullptr;
      for (const auto& item : image_data()) {
        if (item.data != nullptr && item.entity == main && main != nullptr) {
          first = FirstSignature(item.data, 1);
          break;
        }
      }
      if (first != nullptr) PutRecord(records[count++], kTypeImage1, first->data, first->size);
      ZAQLogDebug(u"%hs: IMQ1 checksum %hs", kName, first != nullptr ? "prepared" : "not prepared");
      const IMQSignatureItem* eleven = nullptr;
      for (const auto& item : image_data()) {
        if ((eleven = FirstSignature(item.data, 11)) != nullptr) break;
      }
      if (eleven != nullptr) PutRecord(records[count++], kTypeImage11, eleven->data, eleven->size);
      ZAQLogDebug(u"%hs: IMQ11 checksum %hs", kName, eleven != nullptr ? "prepared" : "not prepared");
    }
  } else if (main != nullptr && imq_interface() != nullptr) {
    const unsigned char* body = nullptr;
    uint64_t length = 0;
    bool allocated = false;
    if (PrepareImageBody(main, false, &body, &length, &allocated) != 0 || body == nullptr) {
      ZAQLogWarning(u"Can't decode body for imq technology");
    } else if (length > 0 && imq_interface()->IsSupportedImage(body, length)) {
      int status = 0;
      IMQData* data = imq_interface()->IMQDataCreate(m_allocator, body, length, nullptr, nullptr,
                                                     &status);
      if (data == nullptr || status != 0) {
        ZAQLogWarning(u"Can't build IMQ data for KWYCheckContext");
      } else if (const IMQSignatureItem* first = FirstSignature(data, 1); first != nullptr) {
        PutRecord(records[count++], kTypeImage1, first->data, first->size);
      }
      imq_interface()->IMQDataFree(m_allocator, data);
    }
    if (allocated) ZAQFree(m_allocator, const_cast<unsigned char*>(body));
  }

  if (MakeFUZSignatures(reinterpret_cast<uint8_t*>(records), &count) != 0) {
    ZAQLogWarning(u"KWYPrepareChecksums: couldn't make FUZ sigs");
  } else {
    ZAQLogDebug(u"KWYPrepareChecksums: FUZ checksums prepared");
  }
  set_checksum_count(count);
  if (count == 0) {
    ZAQLogInfo(u"KWYPrepareChecksums: couldn't calculate any kwy checksums.");
    return ZAQ_ERROR_KWY;
  }
  ZAQLogDebug(u"KWYPrepareChecksums: prepared %u kwy checksums.", count);
  KeepPreparedChecksums();
  return 0;
}

int32_t ZAQMsgCheckContext::KWYPrepareChecksums2() {
  InterpreterAPI& api = *this;
  if (const int32_t code = api.KWYPrepareChecksums(); code != 0) return code;
  const uint64_t first = checksum_count();
  if (first == 0) return ZAQ_ERROR_KWY;
  KwyChecksum* records = mutable_checksums();
  uint64_t added = added_checksum_count();
  auto room = [&] { return first + added < kMaxChecksums; };
  bool has_run = false;
  if (added == 0 && m_config != nullptr && m_config->use_content_filtration != 0 &&
      api.CallFilter(&has_run) == 0 && m_interpreter != nullptr) {
    int made = 0;
    for (ContentEntity* e = m_interpreter->get_root_entity(); e != nullptr && made < kMaxCategoryRecords;
         e = m_interpreter->get_next_entity(e)) {
      const cf_check_result* hits = e->get_cf_result();
      if (hits == nullptr || hits->status != 0) continue;
      for (uint64_t i = 0; i < hits->count && made < kMaxCategoryRecords && room(); ++i) {
        uint8_t prefix[8];
        uint32_t length = 0;
        if (GetCategoryPathPrefix(hits, i, prefix, &length) != 0) continue;
        ZAQLogFlood(u"KWYPrepareChecksums2: category number %i=%.*hs", static_cast<int>(i),
                    static_cast<int>(length), reinterpret_cast<const char*>(prefix));
        uint8_t digest[kMD5DigestSize];
        MD5Digest(prefix, length, digest);
        PutRecord(records[first + added++], kTypeCategory, digest, sizeof digest);
        ++made;
      }
    }
  }
  if (added == 0 && room()) {
    uint8_t digest[kMD5DigestSize];
    MD5Digest("NONE", 4, digest);
    PutRecord(records[first + added++], kTypeCategory, digest, sizeof digest);
  }
  if (signatures_made() && room()) {
    const uint32_t* counts = image_counts();
    uint8_t data[16] = {};
    for (int i = 0; i < 3; ++i) data[i] = static_cast<uint8_t>(std::min<uint32_t>(counts[i], 255));
    PutRecord(records[first + added++], kTypeImageCounts, data, sizeof data);
  }
  set_added_checksum_count(added);
  return 0;
}

int32_t ZAQMsgCheckContext::GetKwyIps(ZAQIPAddress* records, uint32_t* count) {
  if (records == nullptr || count == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *count = 0;
  for (uint32_t i = 0; i < kMaxKwyIps; ++i) records[i] = ZAQIPAddress{};
  if (m_lua == nullptr) return ZAQ_ERROR_LUA;
  try {
    LuaUtils::LuaFunction(m_lua, "initKwyIpsIterator").Call(0);
    for (uint32_t i = 0; i < kMaxKwyIps; ++i) {
      LuaUtils::LuaFunction(m_lua, "getIpsForKwyCount").Call(1);
      const int64_t reported = LuaUtils::GetNumberResult(m_lua);
      if (reported <= static_cast<int64_t>(i)) break;
      LuaUtils::LuaFunction(m_lua, "nextReceivedIpForKwy").Call(1);
      const void* record = LuaUtils::GetUserdataResult(m_lua);
      if (record == nullptr) {
        ZAQLogError(u"LuaFunction: result has wrong type, userdata expected");
        return ZAQ_ERROR_LUA;
      }
      std::memcpy(&records[i], record, sizeof(ZAQIPAddress));
      *count = i + 1;
    }
  } catch (const ZAQErrorException& e) {
    return e.code();
  } catch (const std::exception&) {
    return ZAQ_ERROR_LUA;
  }
  return 0;
}

int32_t ZAQMsgCheckContext::GetKwyIp(ZAQIPAddress* record) {
  if (record == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  ZAQIPAddress all[kMaxKwyIps];
  uint32_t count = 0;
  const int32_t code = GetKwyIps(all, &count);
  *record = count > 0 ? all[0] : ZAQIPAddress{};
  return code;
}

int32_t ZAQMsgCheckContext::FillKwy2Attr(Kwy2AttrRecord* attributes) {
  if (attributes == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  ZAQIPAddress ips[kMaxKwyIps];
  uint32_t count = 0;
  if (const int32_t code = GetKwyIps(ips, &count); code != 0) return code;
  *attributes = Kwy2AttrRecord{};
  for (uint32_t i = 0; i < kMaxKwyIps; ++i) {
    attributes->route_ip[i] = uint32_t{ips[i].p1} | (uint32_t{ips[i].p2} << 8) |
                              (uint32_t{ips[i].p3} << 16) | (uint32_t{ips[i].p4} << 24);
  }
  engine::SpamProbabilityRecord* probability = spam_probability();
  attributes->prob = probability != nullptr ? probability->probability : 255;
  if (ZAQLogEnabled(ZAQ_LOG_DEBUG)) {
    char text[160];
    char dotted[16];
    Dotted(dotted, attributes->src_ip);
    int n = std::snprintf(text, sizeof text, "src_ip=%s", dotted);
    for (uint32_t i = 0; i < kMaxKwyIps && n > 0 && static_cast<size_t>(n) < sizeof text; ++i) {
      Dotted(dotted, attributes->route_ip[i]);
      n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", route_ip[%u]= %s", i, dotted);
    }
    ZAQLogDebug(u"FillKwy2Attr: %hs, prob=%d", text, static_cast<int>(attributes->prob));
  }
  return 0;
}
