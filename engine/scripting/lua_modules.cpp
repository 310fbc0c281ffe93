/*
 * Exposes native helpers to Lua: an MD5 hash, the fields of the address and envelope records,
 * address comparison, parsing and formatting, the clock and CRC-32. The three openers at the end
 * fill the Lua tables; after that Lua calls the static functions directly. A binding checks its
 * stack arguments first, raises a Lua error on a mismatch, and otherwise pushes its results and
 * returns how many there are. Field accessors work on the record that the userdata at index 1
 * points to, so an assignment changes that record itself. Functions that take both address
 * families are a chained pair: the IPv6 form runs first and hands the call to the IPv4 form.
 */
#include "engine/scripting/lua_modules.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/scripting/binding_support.h"
#include "foundation/codec/ipaddr.h"
#include "foundation/codec/md5.h"
#include "foundation/platform/clock.h"
#include "zaq/envelope.h"

namespace {

using zaq_lua::NumberAt;

// ---- md5

int md5_hash(lua_State* L) {
  size_t length = 0;
  // The length comes from Lua, so zero bytes inside the text are hashed too. The string stays at
  // stack index 1 for the whole call, which keeps the pointer valid while the loop advances it.
  const char* text = luaL_checklstring(L, 1, &length);
  MD5_CTX context;
  MD5Init(&context);
  // The digest takes 32-bit lengths; longer texts go in pieces.
  while (length > 0) {
    // A text of 0xA0000000 bytes goes in as 0x40000000, 0x40000000 and 0x20000000. An empty text
    // skips the loop and gets the digest of no data.
    uint32_t piece = length > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(length);
    MD5Update(&context, text, piece);
    text += piece;
    length -= piece;
  }
  unsigned char digest[kMD5DigestSize];
  MD5Final(digest, &context);
  char hex[kMD5HexSize];
  MD5HexDigest(hex, digest);
  lua_pushlstring(L, hex, 32);
  return 1;
}

// The null pair ends the list: luaL_register walks the entries until it meets a null name.
const luaL_Reg kMd5Functions[] = {{"hash", md5_hash}, {nullptr, nullptr}};

// ---- records


template <typename Record>
Record* SelfForField(lua_State* L, const char* error) {
  auto* self = static_cast<Record*>(tolua_tousertype(L, 1, nullptr));
  // tolua_error raises a Lua error and does not return, so callers can use the result without a
  // null test. The text has no leading '#', so tolua++ prints it as it is and needs no
  // tolua_Error.
  if (self == nullptr) tolua_error(L, error, nullptr);
  return self;
}

// Setters get the record at index 1 and the assigned value at index 2. A numeric string passes as
// well, since tolua_isnumber follows lua_isnumber. The "#v" prefix makes tolua_error add the
// actual and the expected type from err.
void CheckNumberValue(lua_State* L) {
  tolua_Error err;
  if (!tolua_isnumber(L, 2, 0, &err)) tolua_error(L, "#vinvalid type in variable assignment.", &err);
}

// Generates the getter and setter of one small numeric field. The setter checks self before the
// value, so a call with both wrong reports self, and the field is written only after both checks
// have passed.
#define ZAQ_BYTE_FIELD(Record, field)                                                          \
  int get_##Record##_##field(lua_State* L) {                                                  \
    auto* self = SelfForField<Record>(L, "invalid 'self' in accessing variable '" #field "'"); \
    tolua_pushnumber(L, self->field);                                                          \
    return 1;                                                                                  \
  }                                                                                            \
  int set_##Record##_##field(lua_State* L) {                                                  \
    auto* self = SelfForField<Record>(L, "invalid 'self' in accessing variable '" #field "'"); \
    CheckNumberValue(L);                                                                       \
    self->field = zaq_lua::ToUint8(NumberAt(L, 2));                                           \
    return 0;                                                                                  \
  }

ZAQ_BYTE_FIELD(ZAQIPAddress, p1)
ZAQ_BYTE_FIELD(ZAQIPAddress, p2)
ZAQ_BYTE_FIELD(ZAQIPAddress, p3)
ZAQ_BYTE_FIELD(ZAQIPAddress, p4)
ZAQ_BYTE_FIELD(ZAQIPAddress, mask)
ZAQ_BYTE_FIELD(ZAQIP6Address, mask)

int get_ZAQIP6Address_p(lua_State* L) {
  auto* self = SelfForField<ZAQIP6Address>(L, "invalid 'self' in accessing variable 'p'");
  const char* bytes = reinterpret_cast<const char*>(self->p);
  // The array has no terminator, so strnlen bounds the scan by its size. The text stops at the
  // first zero byte: 2001:db8::1 gives the four bytes 20 01 0d b8, and ::1 gives an empty string.
  // get_ipv6_byte reads a byte at any position.
  lua_pushlstring(L, bytes, strnlen(bytes, sizeof self->p));
  return 1;
}

// The bytes cannot be set from Lua: every value is refused, a table included (a table would
// otherwise pass the type check and be copied from a null text).
int set_ZAQIP6Address_p(lua_State* L) {
  SelfForField<ZAQIP6Address>(L, "invalid 'self' in accessing variable 'p'");
  tolua_Error err;
  // tolua_istable fills err only when it refuses the value. For a table it succeeds, so err is
  // filled by hand before tolua_error reads it.
  if (tolua_istable(L, 2, 0, &err)) {
    err.index = 2;
    err.array = 0;
    err.type = "table";
  }
  tolua_error(L, "#vinvalid type in variable assignment.", &err);
  return 0;
}

// Envelope fields.

#define ZAQ_ENVELOPE_GETTER(field)                                                               \
  ZAQEnvelope* envelope_self_##field(lua_State* L) {                                             \
    return SelfForField<ZAQEnvelope>(L, "invalid 'self' in accessing variable '" #field "'");    \
  }

// Each line makes a function that fetches the envelope and names its own field in the error text;
// the accessors below start from these.
ZAQ_ENVELOPE_GETTER(client_address)
ZAQ_ENVELOPE_GETTER(smtp_result_buffer)
ZAQ_ENVELOPE_GETTER(smtp_result_size)
ZAQ_ENVELOPE_GETTER(client_name)
ZAQ_ENVELOPE_GETTER(helo_name)
ZAQ_ENVELOPE_GETTER(mail_from)
ZAQ_ENVELOPE_GETTER(recipients)
ZAQ_ENVELOPE_GETTER(recipients_count)
ZAQ_ENVELOPE_GETTER(smtp_result_serialization_key)
ZAQ_ENVELOPE_GETTER(client_address_v6)

int get_ZAQEnvelope_client_address(lua_State* L) {
  // The address passed is that of the record inside the envelope, not of a local copy.
  zaq_lua::PushInner(L, &envelope_self_client_address(L)->client_address, "ZAQIPAddress", 1);
  return 1;
}
int set_ZAQEnvelope_client_address(lua_State* L) {
  ZAQEnvelope* self = envelope_self_client_address(L);
  tolua_Error err;
  // The nil test is separate because tolua_isusertype accepts nil as a null object, which the copy
  // below would dereference. Either test fills err when it refuses the value.
  if (tolua_isvaluenil(L, 2, &err) || !tolua_isusertype(L, 2, "ZAQIPAddress", 0, &err)) {
    tolua_error(L, "#vinvalid type in variable assignment.", &err);
  }
  self->client_address = *static_cast<ZAQIPAddress*>(tolua_tousertype(L, 2, nullptr));
  return 0;
}
int get_ZAQEnvelope_smtp_result_buffer(lua_State* L) {
  const char* buffer = envelope_self_smtp_result_buffer(L)->smtp_result_buffer;
  if (buffer == nullptr) {
    lua_pushnil(L);
  } else {
    // A light userdata carries just the address: Lua can hand it on or compare it but cannot read
    // the bytes or learn their length. A null buffer becomes nil, which rules can test for.
    lua_pushlightuserdata(L, const_cast<char*>(buffer));
  }
  return 1;
}
int get_ZAQEnvelope_smtp_result_size(lua_State* L) {
  zaq_lua::PushUint64(L, envelope_self_smtp_result_size(L)->smtp_result_size);
  return 1;
}
int set_ZAQEnvelope_smtp_result_size(lua_State* L) {
  ZAQEnvelope* self = envelope_self_smtp_result_size(L);
  CheckNumberValue(L);
  self->smtp_result_size = zaq_lua::ToUint64(NumberAt(L, 2));
  return 0;
}
// tolua_pushstring turns a null pointer into nil and copies any other text into Lua, up to its
// terminator. The other text getters rely on this too.
int get_ZAQEnvelope_client_name(lua_State* L) {
  tolua_pushstring(L, envelope_self_client_name(L)->client_name);
  return 1;
}
int get_ZAQEnvelope_helo_name(lua_State* L) {
  tolua_pushstring(L, envelope_self_helo_name(L)->helo_name);
  return 1;
}
int get_ZAQEnvelope_mail_from(lua_State* L) {
  tolua_pushstring(L, envelope_self_mail_from(L)->mail_from);
  return 1;
}
// The recipients are an array of texts: a table of them in order (a null entry is skipped
// over as nil), or nil without an array.
int get_ZAQEnvelope_recipients(lua_State* L) {
  ZAQEnvelope* self = envelope_self_recipients(L);
  if (self->recipients == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  uint32_t count = self->recipients_count;
  // The size is only a preallocation hint, so capping it loses no entries: a count of 5000
  // reserves 1024 slots and the table grows for the rest. The cap also keeps a huge count from
  // overflowing int here or reserving a huge table up front.
  lua_createtable(L, static_cast<int>(count > 1024 ? 1024 : count), 0);
  for (uint32_t i = 0; i < count; ++i) {
    tolua_pushstring(L, self->recipients[i]);
    // Host entry 0 becomes Lua index 1. lua_rawseti pops the value, so the table is back on top
    // for the next round. A null entry leaves a hole, so Lua's # may differ from recipients_count.
    lua_rawseti(L, -2, static_cast<int>(i) + 1);
  }
  return 1;
}
int get_ZAQEnvelope_recipients_count(lua_State* L) {
  tolua_pushnumber(L, envelope_self_recipients_count(L)->recipients_count);
  return 1;
}
// The count bounds the walk over the host's array: the rules may read it, never set it.
int set_ZAQEnvelope_recipients_count(lua_State* L) {
  // Called for its check alone: an invalid self is reported before the read-only error.
  envelope_self_recipients_count(L);
  return luaL_error(L, "variable '%s' is read-only", "recipients_count");
}
int get_ZAQEnvelope_smtp_result_serialization_key(lua_State* L) {
  tolua_pushstring(L, envelope_self_smtp_result_serialization_key(L)->smtp_result_serialization_key);
  return 1;
}
int get_ZAQEnvelope_client_address_v6(lua_State* L) {
  zaq_lua::PushInner(L, &envelope_self_client_address_v6(L)->client_address_v6, "ZAQIP6Address", 1);
  return 1;
}
int set_ZAQEnvelope_client_address_v6(lua_State* L) {
  ZAQEnvelope* self = envelope_self_client_address_v6(L);
  tolua_Error err;
  if (tolua_isvaluenil(L, 2, &err) || !tolua_isusertype(L, 2, "ZAQIP6Address", 0, &err)) {
    tolua_error(L, "#vinvalid type in variable assignment.", &err);
  }
  self->client_address_v6 = *static_cast<ZAQIP6Address*>(tolua_tousertype(L, 2, nullptr));
  return 0;
}

// ---- IpUtils

uint32_t AsNumber(const ZAQIPAddress& a) {
  return (uint32_t{a.p1} << 24) | (uint32_t{a.p2} << 16) | (uint32_t{a.p3} << 8) | a.p4;
}

// A record taken by value: nil is refused with "value" expected.
bool IsRecord(lua_State* L, int index, const char* type, tolua_Error* err) {
  // A missing argument is refused by tolua_isusertype, whose default flag is 0. The test that
  // fails leaves its reason in err for the caller's tolua_error.
  return !tolua_isvaluenil(L, index, err) && tolua_isusertype(L, index, type, 0, err);
}

// Call only after IsRecord has accepted the same index with the matching type: the cast checks
// nothing. The reference points at the caller's record, not at a copy.
template <typename Record>
const Record& RecordAt(lua_State* L, int index) {
  return *static_cast<const Record*>(tolua_tousertype(L, index, nullptr));
}

int IpUtils_is_equal00(lua_State* L) {
  tolua_Error err;
  if (!IsRecord(L, 1, "ZAQIPAddress", &err) || !IsRecord(L, 2, "ZAQIPAddress", &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    tolua_error(L, "#ferror in function 'is_equal'.", &err);
    return 0;
  }
  const auto& a = RecordAt<ZAQIPAddress>(L, 1);
  const auto& b = RecordAt<ZAQIPAddress>(L, 2);
  unsigned shift = (a.mask > b.mask ? a.mask : b.mask) % 32;
  tolua_pushboolean(L, (AsNumber(a) >> shift) == (AsNumber(b) >> shift));
  return 1;
}

// The form Lua reaches under the name is_equal. If the arguments are not two IPv6 records, the
// untouched stack goes to the IPv4 form, which raises the error when they do not fit there either.
// A mixed pair therefore fails with the IPv4 message.
int IpUtils_is_equal01(lua_State* L) {
  tolua_Error err;
  if (!IsRecord(L, 1, "ZAQIP6Address", &err) || !IsRecord(L, 2, "ZAQIP6Address", &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    return IpUtils_is_equal00(L);
  }
  const auto& a = RecordAt<ZAQIP6Address>(L, 1);
  const auto& b = RecordAt<ZAQIP6Address>(L, 2);
  // All the address bytes must match; unlike in the IPv4 form, the masks play no part.
  tolua_pushboolean(L, std::memcmp(a.p, b.p, sizeof a.p) == 0);
  return 1;
}

int IpUtils_is_in_range00(lua_State* L) {
  tolua_Error err;
  if (!IsRecord(L, 1, "ZAQIPAddress", &err) || !IsRecord(L, 2, "ZAQIPAddress", &err) ||
      !IsRecord(L, 3, "ZAQIPAddress", &err) || !tolua_isnoobj(L, 4, &err)) {
    tolua_error(L, "#ferror in function 'is_in_range'.", &err);
    return 0;
  }
  uint32_t low = AsNumber(RecordAt<ZAQIPAddress>(L, 1));
  uint32_t high = AsNumber(RecordAt<ZAQIPAddress>(L, 2));
  uint32_t address = AsNumber(RecordAt<ZAQIPAddress>(L, 3));
  // Both ends belong to the range, and a low end above the high end gives false for every address.
  // Masks are ignored.
  tolua_pushboolean(L, low <= address && address <= high);
  return 1;
}

int IpUtils_is_in_range01(lua_State* L) {
  tolua_Error err;
  if (!IsRecord(L, 1, "ZAQIP6Address", &err) || !IsRecord(L, 2, "ZAQIP6Address", &err) ||
      !IsRecord(L, 3, "ZAQIP6Address", &err) || !tolua_isnoobj(L, 4, &err)) {
    return IpUtils_is_in_range00(L);
  }
  const uint8_t* low = RecordAt<ZAQIP6Address>(L, 1).p;
  const uint8_t* high = RecordAt<ZAQIP6Address>(L, 2).p;
  const uint8_t* address = RecordAt<ZAQIP6Address>(L, 3).p;
  // memcmp compares unsigned bytes from the first one on, which is numeric order for addresses
  // stored highest byte first. Both ends count as inside.
  tolua_pushboolean(L, std::memcmp(low, address, 16) <= 0 && std::memcmp(address, high, 16) <= 0);
  return 1;
}

int IpUtils_extract_ip_address00(lua_State* L) {
  tolua_Error err;
  if (!tolua_isstring(L, 1, 0, &err) || !IsRecord(L, 2, "ZAQIPAddress", &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    tolua_error(L, "#ferror in function 'extract_ip_address'.", &err);
    return 0;
  }
  // tolua_isstring lets nil through, so text can be null here; that gives false, not an error. The
  // record is reset before parsing, mask included, so a failed parse does not leave the previous
  // address in it.
  const char* text = tolua_tostring(L, 1, nullptr);
  auto* record = static_cast<ZAQIPAddress*>(tolua_tousertype(L, 2, nullptr));
  *record = ZAQIPAddress{};
  unsigned char bytes[4];
  bool ok = text != nullptr && inet_pton4(text, bytes) == 1;
  if (ok) {
    record->p1 = bytes[0];
    record->p2 = bytes[1];
    record->p3 = bytes[2];
    record->p4 = bytes[3];
  }
  tolua_pushboolean(L, ok);
  return 1;
}

// Chosen by the type of the record argument, not by the text: an IPv4 text with an IPv6 record is
// still parsed as IPv6. A record of another type passes on to the IPv4 form.
int IpUtils_extract_ip_address01(lua_State* L) {
  tolua_Error err;
  if (!tolua_isstring(L, 1, 0, &err) || !IsRecord(L, 2, "ZAQIP6Address", &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    return IpUtils_extract_ip_address00(L);
  }
  const char* text = tolua_tostring(L, 1, nullptr);
  auto* record = static_cast<ZAQIP6Address*>(tolua_tousertype(L, 2, nullptr));
  *record = ZAQIP6Address{};
  unsigned char bytes[16];
  bool ok = text != nullptr && inet_pton6(text, bytes) == 1;
  if (ok) std::memcpy(record->p, bytes, sizeof bytes);
  tolua_pushboolean(L, ok);
  return 1;
}

int IpUtils_determine_mask_size00(lua_State* L) {
  tolua_Error err;
  if (!IsRecord(L, 1, "ZAQIPAddress", &err) || !tolua_isnoobj(L, 2, &err)) {
    tolua_error(L, "#ferror in function 'determine_mask_size'.", &err);
    return 0;
  }
  tolua_pushnumber(L, RecordAt<ZAQIPAddress>(L, 1).p1 < 128 ? 10 : 8);
  return 1;
}

// The type name must be the one registered for Record, since the compiler cannot check that the
// two agree.
template <typename Record>
int CreateRecord(lua_State* L, const char* error, const char* type) {
  tolua_Error err;
  if (!tolua_isnoobj(L, 1, &err)) {
    tolua_error(L, error, &err);
    return 0;
  }
  zaq_lua::PushOwned(L, Record{}, type);
  return 1;
}

int IpUtils_create_ip_v400(lua_State* L) {
  return CreateRecord<ZAQIPAddress>(L, "#ferror in function 'create_ip_v4'.", "ZAQIPAddress");
}
int IpUtils_create_ip_v600(lua_State* L) {
  return CreateRecord<ZAQIP6Address>(L, "#ferror in function 'create_ip_v6'.", "ZAQIP6Address");
}

int IpUtils_get_ipv6_byte00(lua_State* L) {
  tolua_Error err;
  if (!IsRecord(L, 1, "ZAQIP6Address", &err) || !tolua_isnumber(L, 2, 0, &err) ||
      !tolua_isnoobj(L, 3, &err)) {
    tolua_error(L, "#ferror in function 'get_ipv6_byte'.", &err);
    return 0;
  }
  uint64_t index = zaq_lua::ToUint64(NumberAt(L, 2));
  const auto& address = RecordAt<ZAQIP6Address>(L, 1);
  // The index counts from 0. For 2001:db8::1, index 0 gives 32 and index 15 gives 1. An index of
  // 16 or more gives 0, which a caller cannot tell from a real zero byte.
  tolua_pushnumber(L, index < 16 ? address.p[index] : 0);
  return 1;
}

int IpUtils_format_reverse_ipv400(lua_State* L) {
  tolua_Error err;
  if (!IsRecord(L, 1, "ZAQIPAddress", &err) || !tolua_isnoobj(L, 2, &err)) {
    tolua_error(L, "#ferror in function 'format_reverse_ipv4'.", &err);
    return 0;
  }
  const auto& a = RecordAt<ZAQIPAddress>(L, 1);
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d.in-addr.arpa", a.p4, a.p3, a.p2, a.p1);
  tolua_pushstring(L, text);
  return 1;
}

int IpUtils_format_reverse_ipv600(lua_State* L) {
  tolua_Error err;
  if (!IsRecord(L, 1, "ZAQIP6Address", &err) || !tolua_isnoobj(L, 2, &err)) {
    tolua_error(L, "#ferror in function 'format_reverse_ipv6'.", &err);
    return 0;
  }
  const auto& a = RecordAt<ZAQIP6Address>(L, 1);
  // Sixteen bytes at four characters each make 64; "ip6.arpa" and the terminator bring it to 73 of
  // the 80 bytes.
  char text[16 * 4 + 16];
  size_t at = 0;
  for (int i = 15; i >= 0; --i) {
    // Walks from the last byte to the first, low half before high half, so 0xb8 is written as
    // "8.b.". Each round adds exactly four characters, which keeps the offset inside the buffer.
    at += static_cast<size_t>(std::snprintf(text + at, sizeof text - at, "%.1x.%.1x.", a.p[i] & 0xF,
                                            a.p[i] >> 4));
  }
  std::snprintf(text + at, sizeof text - at, "ip6.arpa");
  tolua_pushstring(L, text);
  return 1;
}

// ---- TimeUtils, Hashes

int TimeUtils_GetTickCount00(lua_State* L) {
  tolua_Error err;
  // The two numbers are only checked for type; the time comes back as the second and third
  // results, after a constant 0.
  if (!tolua_isnumber(L, 1, 0, &err) || !tolua_isnumber(L, 2, 0, &err) || !tolua_isnoobj(L, 3, &err)) {
    tolua_error(L, "#ferror in function 'GetTickCount'.", &err);
    return 0;
  }
  uint64_t filetime = ZAQGetSystemTimeAsFileTime();
  // The file time counts units of 100 ns, so 10000000 make a second, and the offset moves the
  // count to the later epoch. The remainder divided by 10 gives whole microseconds: 1234567 units
  // become 123456.
  uint64_t seconds = filetime / 10000000 - kZAQFileTimeEpochOffsetSeconds;
  uint64_t microseconds = filetime % 10000000 / 10;
  tolua_pushnumber(L, 0);
  tolua_pushnumber(L, static_cast<uint32_t>(seconds));
  tolua_pushnumber(L, static_cast<uint32_t>(microseconds));
  return 3;
}

int Hashes_CRC3200(lua_State* L) {
  tolua_Error err;
  if (!tolua_isnumber(L, 1, 0, &err) || !tolua_isstring(L, 2, 0, &err) || !tolua_isnoobj(L, 3, &err)) {
    tolua_error(L, "#ferror in function 'CRC32'.", &err);
    return 0;
  }
  // The first argument is the running checksum: start with 0 and pass the previous result to
  // continue, so "ab" followed by "c" gives the checksum of "abc".
  uint32_t initial = zaq_lua::ToUint32(NumberAt(L, 1));
  const char* text = tolua_tostring(L, 2, nullptr);
  // The length ends at the first zero byte, unlike in md5_hash. A nil or empty text skips the loop
  // and returns the initial value; calling zlib with a null buffer would give 0 instead.
  size_t length = text != nullptr ? std::strlen(text) : 0;
  uLong crc = initial;
  const auto* bytes = reinterpret_cast<const Bytef*>(text);
  while (length > 0) {
    uInt piece = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
    crc = crc32(crc, bytes, piece);
    bytes += piece;
    length -= piece;
  }
  tolua_pushnumber(L, static_cast<uint32_t>(crc));
  return 1;
}

}  // namespace

// luaL_register creates or reuses the global table md5 and leaves it on the stack as the result. C
// linkage keeps the plain symbol name that Lua's luaopen_ convention expects.
extern "C" int luaopen_md5(lua_State* L) {
  luaL_register(L, "md5", kMd5Functions);
  return 1;
}

int tolua_IpUtils_open(lua_State* L) {
  tolua_open(L);
  // The type names must be registered before tolua_cclass uses them, and they must match the names
  // in the type checks and pushes above.
  tolua_usertype(L, "ZAQIP6Address");
  tolua_usertype(L, "ZAQEnvelope");
  tolua_usertype(L, "ZAQIPAddress");
  tolua_module(L, nullptr, 0);
  // Each tolua_beginmodule pushes a table that its tolua_endmodule pops. An unpaired call would
  // put later registrations in the wrong table.
  tolua_beginmodule(L, nullptr);

  tolua_cclass(L, "ZAQIPAddress", "ZAQIPAddress", "", nullptr);
  tolua_beginmodule(L, "ZAQIPAddress");
  tolua_variable(L, "p1", get_ZAQIPAddress_p1, set_ZAQIPAddress_p1);
  tolua_variable(L, "p2", get_ZAQIPAddress_p2, set_ZAQIPAddress_p2);
  tolua_variable(L, "p3", get_ZAQIPAddress_p3, set_ZAQIPAddress_p3);
  tolua_variable(L, "p4", get_ZAQIPAddress_p4, set_ZAQIPAddress_p4);
  tolua_variable(L, "mask", get_ZAQIPAddress_mask, set_ZAQIPAddress_mask);
  tolua_endmodule(L);
  // Registered while the global table is the open module, so these two are Lua globals, not
  // members of a class.
  tolua_constant(L, "ZAQ_IP_V6_LEN", ZAQ_IP_V6_LEN);
  tolua_constant(L, "ZAQ_IP_V4_LEN", ZAQ_IP_V4_LEN);
  tolua_cclass(L, "ZAQIP6Address", "ZAQIP6Address", "", nullptr);
  tolua_beginmodule(L, "ZAQIP6Address");
  tolua_variable(L, "p", get_ZAQIP6Address_p, set_ZAQIP6Address_p);
  tolua_variable(L, "mask", get_ZAQIP6Address_mask, set_ZAQIP6Address_mask);
  tolua_endmodule(L);
  tolua_cclass(L, "ZAQEnvelope", "ZAQEnvelope", "", nullptr);
  tolua_beginmodule(L, "ZAQEnvelope");
  tolua_variable(L, "client_address", get_ZAQEnvelope_client_address, set_ZAQEnvelope_client_address);
  tolua_variable(L, "smtp_result_buffer", get_ZAQEnvelope_smtp_result_buffer, nullptr);
  tolua_variable(L, "smtp_result_size", get_ZAQEnvelope_smtp_result_size, set_ZAQEnvelope_smtp_result_size);
  tolua_variable(L, "client_name", get_ZAQEnvelope_client_name, nullptr);
  tolua_variable(L, "helo_name", get_ZAQEnvelope_helo_name, nullptr);
  tolua_variable(L, "mail_from", get_ZAQEnvelope_mail_from, nullptr);
  tolua_variable(L, "recipients", get_ZAQEnvelope_recipients, nullptr);
  tolua_variable(L, "recipients_count", get_ZAQEnvelope_recipients_count, set_ZAQEnvelope_recipients_count);
  tolua_variable(L, "smtp_result_serialization_key", get_ZAQEnvelope_smtp_result_serialization_key, nullptr);
  tolua_variable(L, "client_address_v6", get_ZAQEnvelope_client_address_v6, set_ZAQEnvelope_client_address_v6);
  tolua_endmodule(L);

  tolua_module(L, "IpUtils", 0);
  tolua_beginmodule(L, "IpUtils");
  tolua_constant(L, "FULLMATCH_IPV4_MASK_SIZE", 0);
  tolua_constant(L, "CLASS_A_IP_V4_MASK_SIZE", 10);
  tolua_constant(L, "CLASS_X_IP_V4_MASK_SIZE", 8);
  // A second registration under the same name replaces the first. The IPv6 form must come last in
  // each pair, as it is the one that falls back to the other; swapped, IPv6 records would be
  // refused.
  tolua_function(L, "is_equal", IpUtils_is_equal00);
  tolua_function(L, "is_equal", IpUtils_is_equal01);
  tolua_function(L, "is_in_range", IpUtils_is_in_range00);
  tolua_function(L, "is_in_range", IpUtils_is_in_range01);
  tolua_function(L, "extract_ip_address", IpUtils_extract_ip_address00);
  tolua_function(L, "extract_ip_address", IpUtils_extract_ip_address01);
  tolua_function(L, "determine_mask_size", IpUtils_determine_mask_size00);
  tolua_function(L, "create_ip_v4", IpUtils_create_ip_v400);
  tolua_function(L, "create_ip_v6", IpUtils_create_ip_v600);
  tolua_function(L, "get_ipv6_byte", IpUtils_get_ipv6_byte00);
  tolua_function(L, "format_reverse_ipv4", IpUtils_format_reverse_ipv400);
  tolua_function(L, "format_reverse_ipv6", IpUtils_format_reverse_ipv600);
  tolua_endmodule(L);

  tolua_endmodule(L);
  return 1;
}

// Opens two tables, TimeUtils and Hashes, so CRC32 is available only after this call. tolua_open
// does its setup once per state, so this opener and tolua_IpUtils_open can run in either order.
int tolua_TimeUtils_open(lua_State* L) {
  tolua_open(L);
  tolua_module(L, nullptr, 0);
  tolua_beginmodule(L, nullptr);
  tolua_module(L, "TimeUtils", 0);
  tolua_beginmodule(L, "TimeUtils");
  tolua_function(L, "GetTickCount", TimeUtils_GetTickCount00);
  tolua_endmodule(L);
  tolua_module(L, "Hashes", 0);
  tolua_beginmodule(L, "Hashes");
  tolua_function(L, "CRC32", Hashes_CRC3200);
  tolua_endmodule(L);
  tolua_endmodule(L);
  return 1;
}
