// The context's services over what the host and the bases hand it: the host's user lists and
// what they found, the quarantine marker, the local message store and the cloud bases' rule
// chunks.
#include <zlib.h>

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "engine/cloud/session_bases/ostrel_session_context.h"
#include "engine/core/context/msg_check_context.h"
#include "engine/lists/list_interface.h"
#include "engine/localdb/local_db.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"

namespace {

// The weight cap of a phrase match and of the rate; a rate above kPhrasesFoundRate is "found".
constexpr uint16_t kPhraseWeightCap = 100;
constexpr int32_t kPhrasesFoundRate = 99;
constexpr uint32_t kQuarantineMismatch = 2;

constexpr char kInitVondrelRules[] = "ZAQMsgCheckContext::InitVondrelRules";

}  // namespace

// ---- the user lists ----

lists::ZAQPhraseListImpl* ZAQMsgCheckContext::GetUserBlackPhraseList() const {
  return m_lists != nullptr ? lists::PhraseListOf(m_lists->black_phrase) : nullptr;
}
lists::ZAQPhraseListImpl* ZAQMsgCheckContext::GetUserWhitePhraseList() const {
  return m_lists != nullptr ? lists::PhraseListOf(m_lists->white_phrase) : nullptr;
}
lists::ZAQEMailListImpl* ZAQMsgCheckContext::GetUserBlackEmailList() const {
  return m_lists != nullptr ? lists::EMailListOf(m_lists->black_email) : nullptr;
}
lists::ZAQEMailListImpl* ZAQMsgCheckContext::GetUserWhiteEmailList() const {
  return m_lists != nullptr ? lists::EMailListOf(m_lists->white_email) : nullptr;
}
lists::ZAQIPListImpl* ZAQMsgCheckContext::GetUserBlackIPList() const {
  return m_lists != nullptr ? lists::IPListOf(m_lists->black_ip) : nullptr;
}
lists::ZAQIPListImpl* ZAQMsgCheckContext::GetUserWhiteIPList() const {
  return m_lists != nullptr ? lists::IPListOf(m_lists->white_ip) : nullptr;
}
lists::ZAQDNSBLListImpl* ZAQMsgCheckContext::GetUserDNSBLList() const {
  return m_lists != nullptr ? lists::DNSBLListOf(m_lists->dnsbl) : nullptr;
}
lists::ZAQDNSBLListImpl* ZAQMsgCheckContext::GetUserSURBLList() const {
  return m_lists != nullptr ? lists::DNSBLListOf(m_lists->surbl) : nullptr;
}

bool ZAQMsgCheckContext::IPInUserList(const lists::ZAQIPListImpl* list) {
  if (m_envelope == nullptr || list == nullptr) return false;
  // The four bytes as they are stored; the IPv6 address is not consulted. Four zero bytes are
  // no IPv4 address (an IPv6 client's envelope), which no prefix covers.
  uint32_t address = 0;
  std::memcpy(&address, &m_envelope->client_address, sizeof address);
  if (address == 0) return false;
  uint8_t found = 0;
  if (list->Match(address, 32, &found) != 0) return false;
  return found != 0;
}

bool ZAQMsgCheckContext::IPInUserBlackIPList() { return IPInUserList(GetUserBlackIPList()); }
bool ZAQMsgCheckContext::IPInUserWhiteIPList() { return IPInUserList(GetUserWhiteIPList()); }

bool ZAQMsgCheckContext::EmailInUserList(lists::ZAQEMailListImpl* list, const char* address,
                                         UniqueStringsBuffer* found, const char* operation) {
  if (address == nullptr) {
    ZAQLogError(u"ZAQMsgCheckContext::%hs: email is NULL", operation);
    return false;
  }
  if (list == nullptr) return false;
  uint8_t flag = 0;
  if (list->Match(address, &flag, found) != 0) return false;
  return flag != 0;
}

bool ZAQMsgCheckContext::EmailInUserBlackEmailList(const char* address) {
  return EmailInUserList(GetUserBlackEmailList(), address, &m_black_emails_found,
                         "EmailInUserBlackEmailList");
}
bool ZAQMsgCheckContext::EmailInUserWhiteEmailList(const char* address) {
  return EmailInUserList(GetUserWhiteEmailList(), address, &m_white_emails_found,
                         "EmailInUserWhiteEmailList");
}

int32_t ZAQMsgCheckContext::PhrasesFoundInTextRate(lists::ZAQPhraseListImpl* list,
                                                   UniqueStringsBuffer* found) {
  if (list == nullptr || found == nullptr) return 0;
  uint8_t flag = 0;
  size_t length = 0;
  if (const char* subject = GetSubjectUTF8(&length); subject != nullptr) {
    if (list->Match(subject, length, &flag, kPhraseWeightCap, found, 0) != 0) return 0;
  }
  // This takes over the rules' part iteration.
  MsgPartsIteratorStart(MSG_PARTS_ITERATOR_TYPE_TEXT_CF_UTF8);
  while (const char* text = GetMsgPartData(&length)) {
    if (list->Match(text, length, &flag, kPhraseWeightCap, found, 0) != 0) return 0;
  }
  // Each phrase counts once, with its weight, whichever text or call found it.
  int64_t sum = 0;
  StringsHash::Cursor cursor;
  const char* phrase = nullptr;
  int64_t weight = 0;
  while (sum < kPhraseWeightCap && found->hash().Next(&cursor, &phrase, &weight)) sum += weight;
  return static_cast<int32_t>(sum < kPhraseWeightCap ? sum : kPhraseWeightCap);
}

int32_t ZAQMsgCheckContext::UserBlackPhrasesFoundInTextRate() {
  return PhrasesFoundInTextRate(GetUserBlackPhraseList(), &m_black_phrases_found);
}
bool ZAQMsgCheckContext::UserBlackPhrasesFoundInText() {
  return UserBlackPhrasesFoundInTextRate() > kPhrasesFoundRate;
}
int32_t ZAQMsgCheckContext::UserWhitePhrasesFoundInTextRate() {
  return PhrasesFoundInTextRate(GetUserWhitePhraseList(), &m_white_phrases_found);
}
bool ZAQMsgCheckContext::UserWhitePhrasesFoundInText() {
  return UserWhitePhrasesFoundInTextRate() > kPhrasesFoundRate;
}

// ---- the quarantine marker ----

// The marker the quarantine store writes into a held message's header line: zlib's CRC-32 of
// the system-name text followed by the envelope's MAIL FROM.
int32_t ZAQMsgCheckContext::CheckQuarantineCRC(uint32_t crc) {
  static constexpr ZAQGuardLines kLines{.error_exception = u"Exception in %hs. %hs",
                                        .std_exception = u"Exception in %hs. %hs",
                                        .other = u"Unkown exception in %hs"};
  if (m_envelope == nullptr) return kQuarantineMismatch;
  return ZAQGuard("ZAQMsgCheckContext::CheckQuarantineCRC", kLines, [&]() -> int32_t {
    EngineString text(m_attributes.system_name(), StdAllocator<char>(m_allocator));
    if (m_envelope->mail_from != nullptr) text += m_envelope->mail_from;
    uLong value = crc32(0L, Z_NULL, 0);
    value = crc32(value, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    return value == crc ? 0 : static_cast<int32_t>(kQuarantineMismatch);
  }, [](ZAQCaught kind, int32_t code) -> int32_t {
    return kind == ZAQCaught::kErrorException ? code : static_cast<int32_t>(ZAQ_ERROR_UNSPECIFIED);
  });
}

// ---- the local message store ----

double ZAQMsgCheckContext::CheckLocalBase() {
  using zaq_engine::local_db::LocalDb;
  auto* store = static_cast<LocalDb*>(m_local_store);
  if (store == nullptr) return 0;
  uint64_t id = zaq_engine::local_db::kNoMime;
  uint32_t code = 0;
  try {
    code = store->SearchMime(m_interpreter, &id);
  } catch (const ZAQErrorException& e) {
    code = static_cast<uint32_t>(e.code());
  } catch (const std::bad_alloc&) {
    code = ZAQ_ERROR_NO_MEMORY;
  }
  if (code != 0) {
    ZAQLogError(u"Error while searching in local database. Error code:%d", static_cast<int>(code));
    return 0;
  }
  return id != zaq_engine::local_db::kNoMime ? static_cast<double>(id) : 0;
}

// ---- the cloud bases' rule chunks ----

uint32_t ZAQMsgCheckContext::AddOstrelRules(unsigned kind, const char* chunk_name) {
  if (!m_ostrel->HasLuaBuffer(kind)) return 0;
  LuaChunk chunk{nullptr, 0};
  if (uint32_t n = m_ostrel->GetLuaBuffer(kind, &chunk); n != 0) {
    ZAQLogError(u"%hs: can't get lua from ostrel,err=%d", kInitVondrelRules, static_cast<int>(n));
    return n;
  }
  if (chunk.data == nullptr || chunk.size == 0) return 0;
  const uint32_t n = m_add_buffer_to_lua != nullptr
                         ? m_add_buffer_to_lua(m_lua_session, chunk, chunk_name)
                         : static_cast<uint32_t>(ZAQ_ERROR_LUA);
  if (n != 0) {
    ZAQLogError(u"%hs: can't add buffer to lua from ostrel,err=%d", kInitVondrelRules,
                static_cast<int>(n));
  }
  return n;
}

int32_t ZAQMsgCheckContext::InitVondrelRules() {
  // Bases that cannot be had leave the rules as they are.
  if (UpdateOstrelBases() != 0) {
    ZAQLogWarning(u"%hs: can't get new ostrel base", kInitVondrelRules);
    return 0;
  }
  if (uint32_t n = AddOstrelRules(engine::OstrelSessionContext::kWhiteBase, "positive_ostrel.lua");
      n != 0) {
    ZAQLogError(u"%hs can't init positive vondrel rules,err = %d", kInitVondrelRules,
                static_cast<int>(n));
    return static_cast<int32_t>(n);
  }
  if (uint32_t n = AddOstrelRules(engine::OstrelSessionContext::kBlackBase, "negative_ostrel.lua");
      n != 0) {
    ZAQLogError(u"%hs can't init negative vondrel rules,err = %d", kInitVondrelRules,
                static_cast<int>(n));
    return static_cast<int32_t>(n);
  }
  return 0;
}
