/*
 * Keeps the attributes of one message as names and texts in two string buffers: m_names maps a
 * name to an offset, and the text lies at that offset in m_values. The setters for sizes, options,
 * SMTP flags, envelope and check configuration format their data and pass it to SetAttribute;
 * lookups go through FindAttribute. Since names hold offsets, the two buffers are cleared and
 * copied together. Expansion of "${NAME}" reads the store and the registers, and keeps its results
 * in a linked list apart from the buffers. Reset readies the object for another message, either
 * empty or filled from another store.
 */
#include "engine/core/context/message_attributes.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "engine/core/context/smtp_result.h"
#include "engine/core/version/version_helper.h"
#include "foundation/codec/ipaddr.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/os_version.h"

ZAQ_SOURCE_VERSION("engine/core/context/message_attributes.cpp", 1);

// Header and text share one allocation: text[1] only marks where the characters begin, and
// KeepText allocates as many bytes as the text needs.
struct MessageAttributes::ExpandedText {
  ExpandedText* next;
  char text[1];
};

// m_allocator must stay declared before m_names and m_values, because both are built with the
// resolved allocator and members are initialised in declaration order.
MessageAttributes::MessageAttributes(const ZAQAllocator* allocator,
                                     const MessageRegisters* registers, MessageSizeSource* sizes)
    : m_allocator(ZAQResolveAllocator(allocator)),
      m_registers(registers),
      m_sizes(sizes),
      m_names(m_allocator, nullptr, kNameHashBits, kNamePoolBytes),
      m_values(m_allocator, nullptr, UniqueStringsBuffer::kHashBits, kValuePoolBytes) {}

// The expanded texts are raw blocks outside the two buffers, so they are released by hand.
// Pointers to them end here.
MessageAttributes::~MessageAttributes() { FreeExpanded(); }

// Reads next before the block that holds it is freed, and leaves m_expanded null, so a second call
// does nothing and CopyFrom can accept the store.
void MessageAttributes::FreeExpanded() {
  while (m_expanded != nullptr) {
    ExpandedText* next = m_expanded->next;
    ZAQFree(m_allocator, m_expanded);
    m_expanded = next;
  }
}

bool MessageAttributes::Reset(const MessageRegisters* registers, MessageSizeSource* sizes) {
  m_registers = registers;
  m_sizes = sizes;
  FreeExpanded();
  // With the flag down, SetMsgAttributes reads the sizes again, this time from the new source.
  m_msg_attributes_set = false;
  std::memset(m_system_name, 0, sizeof m_system_name);
  // Each result is taken into its own variable before the two are combined: with both calls in one
  // && expression, a failure on the names would leave the values uncleared.
  const bool names = m_names.Clear() == 0;
  const bool values = m_values.Clear() == 0;
  return names && values;
}

bool MessageAttributes::Reset(const MessageRegisters* registers, MessageSizeSource* sizes,
                              const MessageAttributes& from, bool* copied) {
  *copied = false;
  m_registers = registers;
  m_sizes = sizes;
  FreeExpanded();
  // The flag is not taken over from the other store, even when its attributes are copied, so the
  // sizes of the new message are still set once it is parsed.
  m_msg_attributes_set = false;
  std::memset(m_system_name, 0, sizeof m_system_name);
  // As CopyFrom: the values first, and no name without its value when the names fail.
  bool values_copied = false;
  const bool values = m_values.ClearAndCopy(from.m_values, &values_copied) == 0;
  bool names_copied = false;
  // Copied names carry offsets into the other store's values, so they make sense only beside a
  // copy of those values. Without one the names are just emptied.
  const bool names = values_copied ? m_names.ClearAndCopy(from.m_names, &names_copied) == 0
                                   : m_names.Clear() == 0;
  // The values arrived but the names did not: the values are dropped again so that the store is
  // empty, and the result tells only whether the names buffer came through.
  if (values_copied && !names_copied) {
    m_values.Clear();
    return names;
  }
  *copied = values_copied && names_copied;
  if (*copied) std::memcpy(m_system_name, from.m_system_name, sizeof m_system_name);
  return names && values;
}

// Adds the text to m_values first, then records its offset under the name. If the second step
// fails, the text stays in m_values but the failed call has given no name its offset.
bool MessageAttributes::SetAttribute(const char* name, const char* value) {
  if (name == nullptr) {
    ZAQLogError(u"ZAQMsgCheckContext::SetAttribute: attribute is NULL");
    return false;
  }
  if (value == nullptr) {
    // Only the name goes; the text stays in m_values until that buffer is cleared. The result of
    // Remove is ignored, so removing an absent attribute counts as success.
    m_names.Remove(name);
    ZAQLogDebug(u"ZAQMsgCheckContext::SetAttribute: attribute '%hs' removed", name);
    return true;
  }
  const int64_t offset = m_values.Add(value, 0);
  if (offset < 0) {
    ZAQLogError(u"ZAQMsgCheckContext::SetAttribute: can't add value '%hs' for attribute '%hs'",
                value, name);
    ZAQ_ERROR_INDICATION_LINE(950);
    return false;
  }
  if (m_names.Set(name, offset) < 0) {
    ZAQLogError(u"ZAQMsgCheckContext::SetAttribute: can't add attribute '%hs'", name);
    ZAQ_ERROR_INDICATION_LINE(958);
    return false;
  }
  return true;
}

// Looks up in two steps: the name gives an offset, and the offset gives the text. It sets nothing
// and logs nothing, which lets const methods and the expansion use it.
const char* MessageAttributes::FindAttribute(const char* name) const {
  if (name == nullptr) return nullptr;
  int64_t name_offset = 0;
  int64_t value_offset = 0;
  if (!m_names.Find(name, &name_offset, &value_offset)) return nullptr;
  return m_values.Item(value_offset);
}

const char* MessageAttributes::GetAttribute(const char* name) {
  if (name == nullptr) {
    ZAQLogError(u"ZAQMsgCheckContext::GetAttribute: attribute is NULL");
    return nullptr;
  }
  // The result is ignored on purpose of the lookup: other attributes can be read even when the
  // sizes are not available yet or could not be stored.
  SetMsgAttributes();
  return FindAttribute(name);
}

// Passes on a false from Remove, unlike SetAttribute with a null value, which returns true either
// way.
bool MessageAttributes::DelAttribute(const char* name) {
  if (name == nullptr) {
    ZAQLogError(u"ZAQMsgCheckContext::DelAttribute: attribute is NULL");
    return false;
  }
  if (!m_names.Remove(name)) {
    ZAQ_ERROR_INDICATION_LINE(1002);
    return false;
  }
  return true;
}

// Empties the two buffers only. The expanded texts, the system name and the flag for the size
// attributes stay as they are; Reset is the call that renews those too.
void MessageAttributes::DelAllAttributes() {
  if (m_names.Clear() != 0) ZAQ_ERROR_INDICATION();
  if (m_values.Clear() != 0) ZAQ_ERROR_INDICATION();
}

// The decimal text as %u and %d give it; to_chars spares the formatter on every attribute.
bool MessageAttributes::SetAttributeUnsigned(const char* name, uint32_t value) {
  // The longest value, 4294967295, takes 10 characters. One byte is held back from to_chars
  // because it writes no terminator.
  char text[16];
  *std::to_chars(text, text + sizeof(text) - 1, value).ptr = '\0';
  return SetAttribute(name, text);
}

bool MessageAttributes::SetAttributeSigned(const char* name, int32_t value) {
  // The longest value, -2147483648, takes 11 characters with its sign, so it fits with the
  // terminator.
  char text[16];
  *std::to_chars(text, text + sizeof(text) - 1, value).ptr = '\0';
  return SetAttribute(name, text);
}

namespace {

// What snprintf(name, size, "<prefix>%d", number) writes, cut to size like it, without the
// formatter: these names are made for every option and flag of every message.
template <typename Number>
void NumberedName(char* name, size_t size, const char* prefix, size_t prefix_length,
                  Number number) {
  // Prefix and digits must fit in these 64 bytes together: the prefixes used here have 19
  // characters, and a 32-bit number adds at most 11.
  char whole[64];
  std::memcpy(whole, prefix, prefix_length);
  const char* end = std::to_chars(whole + prefix_length, whole + sizeof whole, number).ptr;
  const size_t length = static_cast<size_t>(end - whole);
  // Leaves one byte for the terminator, so size must be at least 1. With size 30, up to 29
  // characters are kept.
  const size_t kept = length < size - 1 ? length : size - 1;
  std::memcpy(name, whole, kept);
  name[kept] = '\0';
}

// These are arrays and not pointers so that sizeof minus 1 gives the prefix length at compile
// time; for a pointer it would give the size of the pointer.
constexpr char kOptionPrefix[] = "INTERNAL_ATTRIBUTE_";
constexpr char kSmtpFlagPrefix[] = "SMTP_ANALIZER_FLAG_";

}  // namespace

uint32_t MessageAttributes::SetOptionsAttributes(const MergedOption* options, size_t count) {
  if (options == nullptr) return 1;
  // Stops at the first option that cannot be set; those before it stay in the store. A count of 0
  // succeeds and sets nothing.
  for (size_t i = 0; i < count; ++i) {
    char name[30];
    // The id is printed as a signed number: 7 gives INTERNAL_ATTRIBUTE_7, while 4294967295 gives
    // INTERNAL_ATTRIBUTE_-1. Code that looks such an attribute up must form the name in the same
    // way.
    NumberedName(name, sizeof name, kOptionPrefix, sizeof kOptionPrefix - 1,
                 static_cast<int>(options[i].id));
    if (!SetAttributeSigned(name, options[i].value)) return 3;
  }
  return 0;
}

uint32_t MessageAttributes::SetSmtpAnalyzerFlags(const ZAQEnvelope* envelope) {
  if (envelope == nullptr || envelope->smtp_result_buffer == nullptr ||
      envelope->smtp_result_size == 0) {
    return 2;
  }
  // From a successful decode on, this function owns the result and must reach ZAQSMTPResultFree.
  ZAQSMTPResult* result = nullptr;
  if (ZAQSMTPResultDeserialize(m_allocator, envelope->smtp_result_buffer,
                               envelope->smtp_result_size, &result) != 0) {
    return 2;
  }
  uint32_t code = 0;
  for (uint32_t i = 0; i < kSMTPResultFlagCount; ++i) {
    char name[40];
    NumberedName(name, sizeof name, kSmtpFlagPrefix, sizeof kSmtpFlagPrefix - 1, i);
    if (!SetAttributeSigned(name, ZAQSMTPResultFlag(result, i) ? 1 : 0)) {
      code = 3;
      // Leaves the loop instead of returning, so that the decoded result is still freed below.
      // Flags set before the failure stay in the store.
      break;
    }
  }
  ZAQSMTPResultFree(result);
  return code;
}

// May be called any number of times, and GetAttribute does so on each lookup. Once both sizes are
// stored, or while there is no size source, it returns 0 at once.
uint32_t MessageAttributes::SetMsgAttributes() {
  if (m_msg_attributes_set || m_sizes == nullptr) return 0;
  try {
    // A message that is not parsed yet is no error: the flag stays down and a later call tries
    // again.
    if (!m_sizes->IsParsed()) return 0;
    const uint64_t size = m_sizes->GetMsgSize();
    ZAQLogFlood(u"Msg attribute message_size = %u", static_cast<uint32_t>(size));
    if (!SetAttributeSigned("message_size", static_cast<int32_t>(size))) {
      ZAQ_ERROR_INDICATION_LINE(900);
      return 3;
    }
    const uint64_t body = m_sizes->GetMsgBodySize();
    ZAQLogFlood(u"Msg attribute msg_body_size = %u", static_cast<uint32_t>(body));
    if (!SetAttributeSigned("msg_body_size", static_cast<int32_t>(body))) {
      ZAQ_ERROR_INDICATION_LINE(908);
      return 3;
    }
    // Raised only after both sizes are stored. If the second one fails, message_size is already
    // there, and the next call sets both anew.
    m_msg_attributes_set = true;
    return 0;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", "ZAQMsgCheckContext::SetMsgAttributes", e.name());
    // The exception's own code becomes the result, so callers can see values other than 0 and 3.
    // Exceptions of other types pass through.
    return static_cast<uint32_t>(e.code());
  }
}

// Replaces the first reference only and does not expand the replacement. With register 5 holding
// 12, "id=${REG5}!" becomes "id=12!", and in "${A}${B}" the second reference stays as written.
// Text without a complete reference comes back as the same pointer, so it lives only as long as
// the caller's text does.
const char* MessageAttributes::ConvertStringForAttributes(const char* text) {
  if (text == nullptr) return nullptr;
  const char* open = std::strstr(text, "${");
  if (open == nullptr) return text;
  const char* close = std::strchr(open + 2, '}');
  if (close == nullptr) return text;

  // Counts the characters between the braces: "${REG5}" gives 4. The name is copied out because
  // the searches below need a terminated string.
  const size_t name_length = static_cast<size_t>(close - (open + 2));
  char* name = static_cast<char*>(ZAQMalloc(m_allocator, name_length + 1));
  if (name == nullptr) {
    ZAQLogError(u"No memory in ZAQMsgCheckContext::ConvertStringForAttributes");
    ZAQLogWarning(u"Error in converting %hs", text);
    return text;
  }
  std::memcpy(name, open + 2, name_length);
  name[name_length] = '\0';

  char number[16];
  const char* replacement = nullptr;
  bool failed = false;
  // The test matches REG anywhere in the name, but sscanf needs it at the start: "REG5" is read as
  // register 5, while "MYREG5" fails and the text comes back unchanged. A name containing REG or
  // RATE is therefore not looked up as an attribute.
  if (std::strstr(name, "REG") != nullptr) {
    int index = 0;
    // "%i" also takes octal and hexadecimal numbers: REG010 means register 8 and REG0x10 means
    // register 16.
    if (std::sscanf(name, "REG%i", &index) == 1) {
      // A negative index, or a store without registers, expands to 0.
      const int32_t value = (index >= 0 && m_registers != nullptr)
                                ? m_registers->GetRegister(static_cast<uint32_t>(index))
                                : 0;
      std::snprintf(number, sizeof(number), "%d", value);
      replacement = number;
    } else {
      failed = true;
    }
  } else if (std::strstr(name, "RATE") != nullptr) {
    std::snprintf(number, sizeof(number), "%d", m_registers != nullptr ? m_registers->GetRate() : 0);
    replacement = number;
  } else {
    // Uses FindAttribute and not GetAttribute, so expansion does not trigger the size attributes:
    // "${message_size}" gives an empty text until SetMsgAttributes has stored it.
    replacement = FindAttribute(name);
    // An unknown attribute is not a failure; its reference just disappears from the text.
    if (replacement == nullptr) replacement = "";
  }
  // The name can go now, since the replacement points to the local number, to the value store or
  // to a literal, but not into the name.
  ZAQFree(m_allocator, name);
  if (failed) {
    ZAQLogWarning(u"Error in converting %hs", text);
    return text;
  }

  // The replacement is copied while number and the value store are unchanged; afterwards the
  // result depends on neither. For "id=${REG5}!" the pieces are "id=" (3), "12" (2) and "!" (1).
  const char* kept = KeepText(text, static_cast<size_t>(open - text), replacement,
                              std::strlen(replacement), close + 1);
  if (kept == nullptr) {
    ZAQLogError(u"No memory in ZAQMsgCheckContext::ConvertStringForAttributes");
    ZAQLogWarning(u"Error in converting %hs", text);
    return text;
  }
  return kept;
}

// Joins the three pieces in a new block. Head and middle are taken by length and need no
// terminator; tail must be terminated, or may be null for none.
const char* MessageAttributes::KeepText(const char* head, size_t head_length, const char* middle,
                                        size_t middle_length, const char* tail) {
  const size_t tail_length = tail != nullptr ? std::strlen(tail) : 0;
  // The size starts from the offset of text, not from the size of the struct, so the one declared
  // character and any padding are not counted twice. Pieces of 3, 2 and 1 characters need 7 bytes
  // after that offset.
  auto* block = static_cast<ExpandedText*>(ZAQMalloc(
      m_allocator, offsetof(ExpandedText, text) + head_length + middle_length + tail_length + 1));
  if (block == nullptr) return nullptr;
  if (head_length != 0) std::memcpy(block->text, head, head_length);
  if (middle_length != 0) std::memcpy(block->text + head_length, middle, middle_length);
  if (tail_length != 0) std::memcpy(block->text + head_length + middle_length, tail, tail_length);
  block->text[head_length + middle_length + tail_length] = '\0';
  // The block is linked only once it is complete. Nothing is moved or reallocated, which keeps the
  // pointers handed out earlier valid until FreeExpanded.
  block->next = m_expanded;
  m_expanded = block;
  return block->text;
}

const char* MessageAttributes::GetOptionString(const char* blob, size_t blob_size, uint32_t id) {
  if (blob == nullptr) return nullptr;
  // The top four bits of the id are not part of the offset: 0x10000005 refers to offset 5.
  const size_t offset = id & 0x0FFFFFFFu;
  if (offset >= blob_size) return nullptr;
  // The text must end inside the blob.
  if (std::memchr(blob + offset, '\0', blob_size - offset) == nullptr) return nullptr;
  // Text without a reference comes back as a pointer into the blob, so the caller must keep the
  // blob for as long as it uses the result.
  return ConvertStringForAttributes(blob + offset);
}

namespace {

// Calls each(name, value) for the fields of the configuration, in their order, with their
// debug lines when log is set.
template <typename Each>
bool ForEachCheckConfigField(const ZAQCheckConfig& config, bool log, Each&& each) {
  // A null member marks the one field that is not read through a uint32_t member pointer.
  struct Field {
    const char* name;
    uint32_t ZAQCheckConfig::*member;
  };
  // Setting and logging share this table, so both keep the same names and order. A new uint32_t
  // field needs just one row. Only cloud_transport_type may have a null member, because the loop
  // reads that field for any null.
  static const Field kFields[] = {
      {"application_id", &ZAQCheckConfig::application_id},
      {"application_version_maj", &ZAQCheckConfig::application_version_maj},
      {"application_version_min", &ZAQCheckConfig::application_version_min},
      {"application_version_build", &ZAQCheckConfig::application_version_build},
      {"use_profiles", &ZAQCheckConfig::use_profiles},
      {"use_IMQ", &ZAQCheckConfig::use_IMQ},
      {"use_content_filtration", &ZAQCheckConfig::use_content_filtration},
      {"use_SPF", &ZAQCheckConfig::use_SPF},
      {"use_DNS", &ZAQCheckConfig::use_DNS},
      {"use_SURBL", &ZAQCheckConfig::use_SURBL},
      {"use_SURBL_default_list", &ZAQCheckConfig::use_SURBL_default_list},
      {"use_DNSBL", &ZAQCheckConfig::use_DNSBL},
      {"use_DNSBL_default_list", &ZAQCheckConfig::use_DNSBL_default_list},
      {"use_ostrel", &ZAQCheckConfig::use_ostrel},
      {"parse_plain_text", &ZAQCheckConfig::parse_plain_text},
      {"parse_html", &ZAQCheckConfig::parse_html},
      {"parse_pdf", &ZAQCheckConfig::parse_pdf},
      {"parse_msoffice", &ZAQCheckConfig::parse_msoffice},
      {"parse_rtf", &ZAQCheckConfig::parse_rtf},
      {"DNS_timeout_in_ms", &ZAQCheckConfig::DNS_timeout_in_ms},
      {"received_headers_limit", &ZAQCheckConfig::received_headers_limit},
      {"ips_offset", &ZAQCheckConfig::ips_offset},
      {"check_timeout", &ZAQCheckConfig::check_timeout},
      {"cloud_transport_type", nullptr},
      {"use_cloud_verdict", &ZAQCheckConfig::use_cloud_verdict},
      {"use_cloud_notification", &ZAQCheckConfig::use_cloud_notification},
      {"cloud_verdict_timeout_in_ms", &ZAQCheckConfig::cloud_verdict_timeout_in_ms},
  };
  bool result = false;
  for (const Field& field : kFields) {
    if (field.member == nullptr) {
      if (log) ZAQLogFlood(u"Msg attribute %hs = %li", field.name, config.cloud_transport_type);
      result = each(field.name, config.cloud_transport_type);
    } else {
      if (log) ZAQLogFlood(u"Msg attribute %hs = %lu", field.name, config.*field.member);
      result = each(field.name, config.*field.member);
    }
  }
  return result;
}

}  // namespace

bool MessageAttributes::SetCheckConfigAttributes(const ZAQCheckConfig* config, bool log) {
  if (config == nullptr) return false;
  return ForEachCheckConfigField(*config, log, [this](const char* name, auto value) {
    // The callback is compiled once per value type. A signed field keeps its sign: -1 is stored as
    // "-1", where the unsigned path would store "4294967295".
    if constexpr (std::is_signed_v<decltype(value)>) {
      return SetAttributeSigned(name, value);
    } else {
      return SetAttributeUnsigned(name, value);
    }
  });
}

void MessageAttributes::LogCheckConfigAttributes(const ZAQCheckConfig* config) {
  // The level is checked first so that the table is not walked when these lines would not be
  // written.
  if (config == nullptr || !ZAQLogEnabled(ZAQ_LOG_FLOOD)) return;
  ForEachCheckConfigField(*config, true, [](const char*, auto) { return true; });
}

// Unlike the Reset that copies, this refuses a store in use instead of emptying it. The flag for
// the size attributes is not copied.
bool MessageAttributes::CopyFrom(const MessageAttributes& other) {
  // A store that holds only its sentinels; the names go last, so that a failure leaves no
  // name without its value.
  if (m_names.string_count() != 1 || m_values.string_count() != 1 || m_expanded != nullptr) {
    return false;
  }
  if (!m_values.CopyFrom(other.m_values)) return false;
  if (!m_names.CopyFrom(other.m_names)) {
    m_values.Clear();
    return false;
  }
  std::memcpy(m_system_name, other.m_system_name, sizeof m_system_name);
  return true;
}

uint32_t MessageAttributes::SetEnvelopeAttributes(const ZAQEnvelope* envelope,
                                                  const LoaderContext* context, bool log,
                                                  bool versions_copied) {
  // A failed attribute does not stop the others; it is remembered here and turns the final result
  // into 3.
  bool all_stored = true;
  auto set = [&](const char* name, const char* value) {
    if (!SetAttribute(name, value)) all_stored = false;
  };
  if (envelope != nullptr) {
    if (envelope->helo_name != nullptr) {
      if (log) ZAQLogFlood(u"Msg attribute helo_name = %hs", envelope->helo_name);
      set("helo_name", envelope->helo_name);
    }
    if (envelope->mail_from != nullptr) {
      if (log) ZAQLogFlood(u"Msg attribute mail_from = %hs", envelope->mail_from);
      set("mail_from", envelope->mail_from);
      if (log) ZAQLogFlood(u"Msg attribute FROM = %hs", envelope->mail_from);
      set("FROM", envelope->mail_from);
    }
    // An envelope without a client name still gets the attribute, as "unknown"; absent helo_name
    // and mail_from are skipped.
    if (envelope->client_name != nullptr) {
      if (log) ZAQLogFlood(u"Msg attribute client_name = %hs", envelope->client_name);
      set("client_name", envelope->client_name);
    } else {
      if (log) ZAQLogFlood(u"Msg attribute client_name = unknown");
      set("client_name", "unknown");
    }

    const ZAQIPAddress& v4 = envelope->client_address;
    const ZAQIP6Address& v6 = envelope->client_address_v6;
    bool v6_set = false;
    for (uint8_t byte : v6.p) v6_set = v6_set || byte != 0;
    // The longest IPv6 text, with an embedded IPv4 part, has 45 characters, so it fits with its
    // terminator.
    char address[47] = {};
    if ((v4.p1 | v4.p2 | v4.p3 | v4.p4 | v4.mask) != 0) {
      // "%d.%d.%d.%d" without the formatter.
      char* end = address;
      for (uint8_t part : {v4.p1, v4.p2, v4.p3, v4.p4}) {
        if (end != address) *end++ = '.';
        // to_chars treats the uint8_t as a number, so 10 gives "10" and not the character with
        // that code.
        end = std::to_chars(end, address + sizeof(address) - 1, part).ptr;
      }
      *end = '\0';
    } else if (v6_set) {
      inet_ntop6(v6.p, address, sizeof(address));
    }
    if (address[0] != '\0') {
      if (log) ZAQLogFlood(u"Msg attribute client_address = %hs", address);
      set("client_address", address);
    } else {
      if (log) ZAQLogFlood(u"No ip address set in envelope");
    }

    if (envelope->recipients != nullptr && envelope->recipients_count != 0) {
      // First pass: each recipient is counted with one byte for a separator. "a@x" and "b@y" give
      // 8, plus 1 for the terminator, and "a@x;b@y" then fits. The second pass must skip the same
      // null entries.
      size_t length = 0;
      for (uint32_t i = 0; i < envelope->recipients_count; ++i) {
        if (envelope->recipients[i] != nullptr) length += std::strlen(envelope->recipients[i]) + 1;
      }
      char* joined = static_cast<char*>(ZAQMalloc(m_allocator, length + 1));
      if (joined == nullptr) {
        // As when they are set: none of the attributes after these is there.
        if (versions_copied) DropVersionAttributes();
        return 3;
      }
      size_t used = 0;
      for (uint32_t i = 0; i < envelope->recipients_count; ++i) {
        const char* recipient = envelope->recipients[i];
        if (recipient == nullptr) continue;  // a hole in the host's array is skipped
        // The separator depends on what is already written, not on the index, so a null entry
        // leaves no double semicolon: "a@x", null, "b@y" gives "a@x;b@y".
        if (used != 0) joined[used++] = ';';
        const size_t n = std::strlen(recipient);
        std::memcpy(joined + used, recipient, n);
        used += n;
      }
      joined[used] = '\0';
      // When the array holds only null or empty entries, rcpts_to is not set.
      if (used != 0) {
        if (log) ZAQLogFlood(u"Msg attribute rcpts_to = %hs", joined);
        set("rcpts_to", joined);
      }
      // The store keeps a copy of its own.
      ZAQFree(m_allocator, joined);
    }
  }
  if (versions_copied) {
    if (log) LogVersionAttributes(context);
    return all_stored ? 0 : 3;
  }
  const uint32_t code = SetVersionAttributes(context, log);
  // A missing engine version outranks a failed store: 28 is returned even if an envelope attribute
  // could not be stored either.
  if (code == 28) return code;
  return all_stored && code == 0 ? 0 : 3;
}

namespace {
// Must list each name that SetVersionAttributes stores; one left out would survive
// DropVersionAttributes.
constexpr const char* kVersionAttributes[] = {"os", "ZAQ_VERSION", "system_name", "ZAQ_PLGS_VERSION"};
}  // namespace

void MessageAttributes::DropVersionAttributes() {
  for (const char* name : kVersionAttributes) m_names.Remove(name);
  // SetVersionAttributes appends to this buffer, so it has to be empty before the name is formed
  // again.
  std::memset(m_system_name, 0, sizeof m_system_name);
}

// The order matters on failure: without the engine's version, os is already stored, but the three
// attributes after it are not touched.
uint32_t MessageAttributes::SetVersionAttributes(const LoaderContext* context, bool log) {
  bool all_stored = true;
  auto set = [&](const char* name, const char* value) {
    if (!SetAttribute(name, value)) all_stored = false;
  };
  if (log) ZAQLogFlood(u"Msg attribute os = linux");
  set("os", "linux");

  vqn::VersionInfoWithBuild version{};
  if (database::VersionHelper::GetZAQEngineVersion(context, &version) != 0) {
    if (log) ZAQLogError(u"%hs: can't get ke version", "ZAQMsgCheckContext::SetEnvelopeAttributes");
    return 28;
  }
  // "%u.%u.%u.%u" without the formatter, which costs more than the rest of this for every
  // message.
  char version_text[48];
  char* end = version_text;
  for (unsigned part : {static_cast<unsigned>(version.VersionMajor), static_cast<unsigned>(version.VersionMinor),
                        static_cast<unsigned>(version.VersionCrFix), static_cast<unsigned>(version.VersionBuild)}) {
    if (end != version_text) *end++ = '.';
    end = std::to_chars(end, version_text + sizeof(version_text) - 1, part).ptr;
  }
  *end = '\0';
  if (log) ZAQLogFlood(u"Msg attribute ZAQ_VERSION = %hs", version_text);
  set("ZAQ_VERSION", version_text);

  // The running kernel does not change under the process: its text is made once.
  struct OsText {
    char text[100];
    bool made;
  };
  // Initialising a local static is thread-safe in C++ and happens once, so a failed attempt is
  // kept too and not repeated for later messages.
  static const OsText os = [] {
    OsText made{};
    made.made = ZAQOsVersionText(made.text, sizeof(made.text));
    return made;
  }();
  if (os.made) {
    // As snprintf's "%s" would: what fits, always ended.
    const size_t used = std::strlen(m_system_name);
    if (used + 1 < sizeof(m_system_name)) {
      // With an empty buffer of 100 bytes the room is 99, one byte being held for the terminator;
      // longer text is cut.
      const size_t room = sizeof(m_system_name) - used - 1;
      const size_t length = strnlen(os.text, sizeof(os.text));
      const size_t kept = length < room ? length : room;
      std::memcpy(m_system_name + used, os.text, kept);
      m_system_name[used + kept] = '\0';
    }
  }
  if (log) ZAQLogFlood(u"Msg attribute MAIL_ATTR_SYSTEM_NAME = %hs", m_system_name);
  set("system_name", m_system_name);

  // Without a context or its version text, ZAQ_PLGS_VERSION is simply not set, and the result is
  // not affected.
  if (context != nullptr && context->version_text != nullptr) {
    if (log) ZAQLogFlood(u"Msg attribute MAIL_ATTR_ZAQ_PLUGINS_VERSION = %hs", context->version_text);
    if (log) ZAQLogInfo(u"Plugins versions: %hs", context->version_text);
    set("ZAQ_PLGS_VERSION", context->version_text);
  }
  return all_stored ? 0 : 3;
}

void MessageAttributes::LogEnvelopeAttributes(const ZAQEnvelope* envelope,
                                              const LoaderContext* context) const {
  // The lines SetEnvelopeAttributes writes, in their order, with the texts it stored.
  if (envelope != nullptr) {
    if (envelope->helo_name != nullptr) ZAQLogFlood(u"Msg attribute helo_name = %hs", envelope->helo_name);
    if (envelope->mail_from != nullptr) {
      ZAQLogFlood(u"Msg attribute mail_from = %hs", envelope->mail_from);
      ZAQLogFlood(u"Msg attribute FROM = %hs", envelope->mail_from);
    }
    if (envelope->client_name != nullptr) {
      ZAQLogFlood(u"Msg attribute client_name = %hs", envelope->client_name);
    } else {
      ZAQLogFlood(u"Msg attribute client_name = unknown");
    }
    // The address and the joined recipients are read back from the store, which spares formatting
    // them again. The lines are right only if the store holds the attributes of this same
    // envelope.
    if (const char* address = FindAttribute("client_address"); address != nullptr) {
      ZAQLogFlood(u"Msg attribute client_address = %hs", address);
    } else {
      ZAQLogFlood(u"No ip address set in envelope");
    }
    if (const char* joined = FindAttribute("rcpts_to"); joined != nullptr) {
      ZAQLogFlood(u"Msg attribute rcpts_to = %hs", joined);
    }
  }
  LogVersionAttributes(context);
}

void MessageAttributes::LogVersionAttributes(const LoaderContext* context) const {
  ZAQLogFlood(u"Msg attribute os = linux");
  // The engine version is not asked for again; if the store has none, the line shows an empty
  // text. The plugins' version below comes from the context, so it must be the one the attributes
  // were set from.
  const char* version = FindAttribute("ZAQ_VERSION");
  ZAQLogFlood(u"Msg attribute ZAQ_VERSION = %hs", version != nullptr ? version : "");
  ZAQLogFlood(u"Msg attribute MAIL_ATTR_SYSTEM_NAME = %hs", m_system_name);
  if (context != nullptr && context->version_text != nullptr) {
    ZAQLogFlood(u"Msg attribute MAIL_ATTR_ZAQ_PLUGINS_VERSION = %hs", context->version_text);
    ZAQLogInfo(u"Plugins versions: %hs", context->version_text);
  }
}
