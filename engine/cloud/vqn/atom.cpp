#include "engine/cloud/vqn/atom.h"

#include <charconv>
#include <cstring>

namespace vqn {

Atom::~Atom() = default;

CodecResult Atom::Encode(WriteCallback, void*) const { return {kCodecDone, 0}; }

CodecResult Atom::Decode(const void*, size_t) { return {kCodecDone, 0}; }

CodecResult Atom::WriteXml(WriteCallback writer, void* user_data, int level,
                           const char* name) const {
  detail::TextOut out(writer, user_data);
  out.Indent(level);
  out.Put("<");
  out.Put(name != nullptr ? name : GetTypeName());
  out.Put("/>");
  return out.Result();
}

CodecResult Atom::WriteJson(WriteCallback writer, void* user_data, int level,
                            const char* name) const {
  detail::TextOut out(writer, user_data);
  out.JsonMemberPrefix(level, name);
  out.Put("\"\"");
  return out.Result();
}

void Atom::Reset() { ClearProgress(); }

const char* Atom::GetTypeName() const { return "Atom"; }

// ---- Decode limits ----

namespace {

struct BudgetState {
  bool open = false;
  bool exceeded = false;
  uint64_t elements = 0;
  uint64_t bytes = 0;
  uint64_t byte_limit = 0;
};

thread_local BudgetState t_budget;

}  // namespace

DecodeBudget::DecodeBudget(ByteLimit limit) : m_owner(!t_budget.open) {
  if (m_owner) t_budget = {true, false, 0, 0, limit.bytes};
}

DecodeBudget::~DecodeBudget() {
  if (m_owner) t_budget = {};
}

bool DecodeBudget::Charge(uint64_t bytes, uint64_t elements) {
  BudgetState& b = t_budget;
  if (!b.open) return true;
  if (b.exceeded) return false;
  b.elements += elements;
  b.bytes += bytes;
  if (b.elements > kMaxDecodeElements || b.bytes > b.byte_limit) b.exceeded = true;
  return !b.exceeded;
}

// ---- Varints ----

size_t VarintLength(uint64_t value) {
  size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

CodecResult WriteVarint(uint64_t value, WriteCallback writer, void* user_data) {
  char buffer[16];
  size_t length = 0;
  do {
    uint8_t group = value & 0x7F;
    value >>= 7;
    if (value != 0) group |= 0x80;
    buffer[length++] = static_cast<char>(group);
  } while (value != 0);
  if (writer != nullptr && writer(buffer, length, user_data) < 0) return {kCodecFailed, 0};
  return {kCodecDone, length};
}

CodecResult ReadVarint(uint64_t* value, const void* data, size_t length) {
  if (data == nullptr || value == nullptr) return {kCodecFailed, 0};
  if (length == 0) return {kCodecMore, 0};
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Eleven bytes cover every 64-bit value with room to spare; a twelfth is malformed.
  constexpr size_t kMaxRead = 11;
  size_t count = 0;
  while (count < length && (bytes[count] & 0x80) != 0) {
    ++count;
    if (count == kMaxRead && count < length) return {kCodecFailed, kMaxRead + 1};
  }
  if (count == length) return {kCodecMore, 0};
  ++count;
  uint64_t result = 0;
  for (size_t i = count; i-- > 0;) result = result * 128 + (bytes[i] & 0x7F);
  *value = result;
  return {kCodecDone, count};
}

CodecResult ReadVarint32(uint32_t* value, const void* data, size_t length) {
  if (value == nullptr) return {kCodecFailed, 0};
  uint64_t wide = 0;
  CodecResult r = ReadVarint(&wide, data, length);
  if (r.status != kCodecDone) return r;
  if (r.count > 5) return {kCodecFailed, r.count};
  *value = static_cast<uint32_t>(wide);
  return r;
}

// ---- Text writers ----

namespace detail {

void TextOut::Put(const char* data, size_t length) {
  if (failed_ || length == 0) return;
  if (writer_ != nullptr && writer_(data, length, user_data_) < 0) {
    failed_ = true;
    return;
  }
  count_ += length;
}

void TextOut::Indent(int level) {
  if (level > 0) LineBreak(level);
}

void TextOut::LineBreak(int level) {
  static const char kLine[] = "\n                                ";  // LF and 32 blanks
  Put(kLine, 1);
  size_t blanks = level > 0 ? 4 * static_cast<size_t>(level) : 0;
  while (blanks > 0) {
    size_t n = blanks < 32 ? blanks : 32;
    Put(kLine + 1, n);
    blanks -= n;
  }
}

void TextOut::Add(CodecResult nested) {
  if (failed_) return;
  count_ += nested.count;
  if (nested.status < 0) failed_ = true;
}

void TextOut::JsonMemberPrefix(int level, const char* name) {
  Indent(level);
  if (name != nullptr && name[0] != '\0') {
    Put("\"");
    Put(name);
    Put("\":");
  }
}

namespace {
const char kHex[] = "0123456789ABCDEF";
}

void TextOut::XmlEscaped(const uint8_t* bytes, size_t length) {
  const char* text = reinterpret_cast<const char*>(bytes);
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < length && ok(); ++i) {
    uint8_t c = bytes[i];
    const char* entity = nullptr;
    char numeric[7];
    if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) {
      numeric[0] = '&';
      numeric[1] = '#';
      numeric[2] = 'x';
      numeric[3] = kHex[c >> 4];
      numeric[4] = kHex[c & 0xF];
      numeric[5] = ';';
      numeric[6] = '\0';
      entity = numeric;
    } else if (c == '<') {
      entity = "&lt;";
    } else if (c == '>') {
      entity = "&gt;";
    } else if (c == '&') {
      entity = "&amp;";
    } else {
      continue;
    }
    Put(text + run, i - run);
    Put(entity);
    run = i + 1;
  }
  Put(text + run, length - run);
}

void TextOut::JsonEscaped(const uint8_t* bytes, size_t length) {
  const char* text = reinterpret_cast<const char*>(bytes);
  size_t run = 0;
  for (size_t i = 0; i < length && ok(); ++i) {
    uint8_t c = bytes[i];
    if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == '"') {
      const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      Put(text + run, i - run);
      Put(escaped, 4);
      run = i + 1;
    }
  }
  Put(text + run, length - run);
}

size_t IndentWidth(int level) { return level > 0 ? 4 * static_cast<size_t>(level) + 1 : 0; }

OpenTag ReadOpenTag(const char* text, size_t length, int level, const char* name) {
  OpenTag tag{kCodecMore, 0, 0, 0};
  if (text == nullptr) return {kCodecFailed, 0, 0, 0};
  size_t pos = IndentWidth(level);
  if (length < pos || length - pos < 2) return tag;
  ++pos;  // the "<", as the writer put it
  const void* gt = std::memchr(text + pos, '>', length - pos);
  if (gt == nullptr) return tag;
  size_t close = static_cast<const char*>(gt) - text;
  tag.tag_begin = pos;
  tag.tag_length = close - pos;
  tag.end = close + 1;
  if (name != nullptr) {
    size_t name_length = std::strlen(name);
    if (tag.tag_length < name_length || std::memcmp(text + pos, name, name_length) != 0) {
      return {kCodecFailed, 0, 0, 0};
    }
  }
  tag.status = kCodecDone;
  return tag;
}

size_t FindClosingTag(const char* text, size_t length, size_t from, const char* name,
                      size_t name_length) {
  size_t need = name_length + 3;
  while (from < length && length - from >= need) {
    const void* lt = std::memchr(text + from, '<', length - from - need + 1);
    if (lt == nullptr) return kNotFound;
    size_t at = static_cast<const char*>(lt) - text;
    if (text[at + 1] == '/' && std::memcmp(text + at + 2, name, name_length) == 0 &&
        text[at + 2 + name_length] == '>') {
      return at;
    }
    from = at + 1;
  }
  return kNotFound;
}

CodecResult SkipClosingTag(const char* text, size_t length, size_t pos, int level) {
  size_t indent = IndentWidth(level);
  if (pos > length || length - pos < indent) return {kCodecMore, 0};
  pos += indent;
  if (length - pos < 3) return {kCodecMore, 0};
  const void* gt = std::memchr(text + pos + 2, '>', length - pos - 2);
  if (gt == nullptr) return {kCodecMore, 0};
  return {kCodecDone, static_cast<size_t>(static_cast<const char*>(gt) - text) + 1};
}

}  // namespace detail

CodecResult WriteIndent(int level, WriteCallback writer, void* user_data) {
  detail::TextOut out(writer, user_data);
  out.Indent(level);
  return out.Result();
}

CodecResult WriteTextParts(const char* first, const char* second, const char* third,
                           WriteCallback writer, void* user_data) {
  detail::TextOut out(writer, user_data);
  for (const char* part : {first, second, third}) {
    if (part != nullptr) out.Put(part);
  }
  return out.Result();
}

CodecResult WriteXmlLeaf(const char* text, size_t length, WriteCallback writer, void* user_data,
                         int level, const char* name) {
  if (name == nullptr) name = "";
  detail::TextOut out(writer, user_data);
  out.Indent(level);
  out.Put("<");
  out.Put(name);
  out.Put(">");
  out.Put(text, length);
  out.Put("</");
  out.Put(name);
  out.Put(">");
  return out.Result();
}

namespace {

template <typename Int>
std::string_view Decimal(Int value, char (&buffer)[kXmlLeafBufferSize]) {
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  (void)ec;  // 256 characters hold any 64-bit number
  return {buffer, static_cast<size_t>(end - buffer)};
}

}  // namespace

CodecResult WriteXmlUInt64(uint64_t value, WriteCallback writer, void* user_data, int level,
                           const char* name) {
  char buffer[kXmlLeafBufferSize];
  std::string_view digits = Decimal(value, buffer);
  return WriteXmlLeaf(digits.data(), digits.size(), writer, user_data, level,
                      name != nullptr ? name : "uint64-t");
}

CodecResult WriteXmlUInt32(uint32_t value, WriteCallback writer, void* user_data, int level,
                           const char* name) {
  return WriteXmlUInt64(value, writer, user_data, level, name != nullptr ? name : "uint32-t");
}

CodecResult WriteXmlInt64(int64_t value, WriteCallback writer, void* user_data, int level,
                          const char* name) {
  char buffer[kXmlLeafBufferSize];
  std::string_view digits = Decimal(value, buffer);
  return WriteXmlLeaf(digits.data(), digits.size(), writer, user_data, level,
                      name != nullptr ? name : "int64-t");
}

CodecResult WriteXmlRaw(const void* bytes, size_t length, WriteCallback writer, void* user_data,
                        int level, const char* name) {
  if (name == nullptr) name = "raw";
  detail::TextOut out(writer, user_data);
  out.Indent(level);
  out.Put("<");
  out.Put(name);
  out.Put(">");
  out.XmlEscaped(static_cast<const uint8_t*>(bytes), length);
  out.Put("</");
  out.Put(name);
  out.Put(">");
  return out.Result();
}

CodecResult WriteJsonMember(const char* value, size_t length, WriteCallback writer,
                            void* user_data, int level, const char* name) {
  detail::TextOut out(writer, user_data);
  out.JsonMemberPrefix(level, name);
  out.Put(value, length);
  return out.Result();
}

CodecResult WriteJsonUInt32(uint32_t value, WriteCallback writer, void* user_data, int level,
                            const char* name) {
  char buffer[kXmlLeafBufferSize];
  std::string_view digits = Decimal(value, buffer);
  return WriteJsonMember(digits.data(), digits.size(), writer, user_data, level,
                         name != nullptr ? name : "uint32-t");
}

// ---- XML reading ----

CodecResult ReadXmlLeaf(const char* text, size_t length, int level,
                        char (&buffer)[kXmlLeafBufferSize], size_t* value_length,
                        const char* name) {
  detail::OpenTag tag = detail::ReadOpenTag(text, length, level, name);
  if (tag.status != kCodecDone) return {tag.status, 0};
  const void* lt = std::memchr(text + tag.end, '<', length - tag.end);
  size_t value_end = lt != nullptr ? static_cast<size_t>(static_cast<const char*>(lt) - text)
                                   : length;
  size_t n = value_end - tag.end;
  if (n >= kXmlLeafBufferSize) return {kCodecFailed, 0};
  std::memset(buffer, 0, sizeof(buffer));
  std::memcpy(buffer, text + tag.end, n);
  if (value_length != nullptr) *value_length = n;
  if (value_end == length) return {kCodecMore, 0};
  if (length - value_end < 3) return {kCodecMore, 0};
  const void* gt = std::memchr(text + value_end + 2, '>', length - value_end - 2);
  if (gt == nullptr) return {kCodecMore, 0};
  return {kCodecDone, static_cast<size_t>(static_cast<const char*>(gt) - text) + 1};
}

namespace {

// Leading blanks and a sign as scanf takes them, then digits; the rest of the value is ignored.
template <typename Int>
bool ConvertDecimal(const char* value, size_t length, Int* out) {
  size_t i = 0;
  while (i < length && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < length && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  if constexpr (std::is_unsigned_v<Int>) {
    if (negative) return false;
  }
  Int result = 0;
  const char* first = value + i;
  const char* last = value + length;
  if (negative) {
    // Parse with the sign so the most negative value converts.
    --first;
  }
  auto [end, ec] = std::from_chars(first, last, result);
  if (ec != std::errc() || end == first) return false;
  *out = result;
  return true;
}

}  // namespace

CodecResult ReadXmlUInt64(uint64_t* value, const char* text, size_t length, int level,
                          const char* name) {
  char buffer[kXmlLeafBufferSize];
  size_t n = 0;
  CodecResult r =
      ReadXmlLeaf(text, length, level, buffer, &n, name != nullptr ? name : "uint64-t");
  if (r.status != kCodecDone) return r;
  if (!ConvertDecimal(buffer, n, value)) return {kCodecFailed, 0};
  return r;
}

CodecResult ReadXmlInt64(int64_t* value, const char* text, size_t length, int level,
                         const char* name) {
  char buffer[kXmlLeafBufferSize];
  size_t n = 0;
  CodecResult r = ReadXmlLeaf(text, length, level, buffer, &n, name != nullptr ? name : "int64-t");
  if (r.status != kCodecDone) return r;
  if (!ConvertDecimal(buffer, n, value)) return {kCodecFailed, 0};
  return r;
}

}  // namespace vqn
