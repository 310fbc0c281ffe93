// The base of every cloud protocol record, the result and writer types of the codec, the
// varints and the text helpers that every atom class shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vqn {

// status: 0 done, 1 more input needed (decoders and readers), -1 failure. count: bytes (binary)
// or characters (text) written or consumed.
struct CodecResult {
  int status;
  size_t count;
};

constexpr int kCodecDone = 0;
constexpr int kCodecMore = 1;
constexpr int kCodecFailed = -1;

// A negative result is a failure. A null writer makes the operation a dry run that counts.
using WriteCallback = int64_t (*)(const char* data, size_t length, void* user_data);

class Atom {
 public:
  Atom() = default;
  Atom(const Atom&) = default;
  Atom& operator=(const Atom&) = default;
  virtual ~Atom();

  virtual CodecResult Encode(WriteCallback writer, void* user_data) const;
  virtual CodecResult Decode(const void* data, size_t length);
  virtual CodecResult WriteXml(WriteCallback writer, void* user_data, int level,
                               const char* name) const;
  virtual CodecResult WriteJson(WriteCallback writer, void* user_data, int level,
                                const char* name) const;
  virtual void Reset();
  virtual const char* GetTypeName() const;

  // Decoding progress; all zero when no decode is in progress.
  int16_t m_phase = 0;
  uint64_t m_done = 0;
  uint64_t m_pending = 0;
  void* m_partial = nullptr;

 protected:
  void ClearProgress() {
    m_phase = 0;
    m_done = 0;
    m_pending = 0;
    m_partial = nullptr;
  }
};

// ---- Decode limits ----
// A peer's bytes must not build a tree many times their size: a few bytes per element can
// stand for hundreds of bytes of objects. One outermost Decode call, with the list, map,
// choice and record decoders below it, may make at most kMaxDecodeElements objects and take
// DecodedBytesLimit(length) bytes for them; past either the decode fails with -1 and the
// caller resets the atom as after any malformed input. The floor leaves room for ordinary
// small records whose objects are many times their bytes (a term item of 30 bytes takes
// some 400).
constexpr uint64_t kMaxDecodeElements = uint64_t{1} << 20;
constexpr uint64_t kMinDecodedBytes = uint64_t{16} << 20;
constexpr uint64_t kDecodedBytesPerInputByte = 4;
constexpr uint64_t kMaxDecodedBytes = uint64_t{256} << 20;

constexpr uint64_t DecodedBytesLimit(size_t length) {
  const uint64_t scaled = length > kMaxDecodedBytes / kDecodedBytesPerInputByte
                              ? kMaxDecodedBytes
                              : kDecodedBytesPerInputByte * length;
  return scaled < kMinDecodedBytes ? kMinDecodedBytes : scaled;
}

// Opens this thread's decode budget for the input length unless one is open already; the
// outermost one closes it. Decoders open one first thing, so whichever atom is the root
// bounds the whole tree.
class DecodeBudget {
 public:
  struct ByteLimit {
    uint64_t bytes;
  };
  explicit DecodeBudget(size_t length) : DecodeBudget(ByteLimit{DecodedBytesLimit(length)}) {}
  // A caller that decodes many records from one input bounds them together.
  explicit DecodeBudget(ByteLimit limit);
  ~DecodeBudget();
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Accounts for `elements` new objects and `bytes` of memory; false once a limit is passed,
  // and from then on for the rest of the outermost call.
  static bool Charge(uint64_t bytes, uint64_t elements = 1);

 private:
  bool m_owner;
};

// Pointer arithmetic that stays defined for a null data pointer.
inline const void* Advance(const void* data, size_t offset) {
  return data == nullptr ? nullptr : static_cast<const uint8_t*>(data) + offset;
}

// ---- Varints (unsigned LEB128) ----

constexpr size_t kVarintMaxWritten = 10;
size_t VarintLength(uint64_t value);
CodecResult WriteVarint(uint64_t value, WriteCallback writer, void* user_data);
// Never consumes an incomplete varint: status 1 with count 0 until the terminating byte is there.
CodecResult ReadVarint(uint64_t* value, const void* data, size_t length);
// The same with the 32-bit rule: more than 5 bytes is malformed; the low 32 bits are kept.
CodecResult ReadVarint32(uint32_t* value, const void* data, size_t length);

// ---- Text writers ----
// Every helper reports a failing writer call as status -1 with the characters written before it.

// A line feed and four blanks per level; nothing for level 0 or less.
CodecResult WriteIndent(int level, WriteCallback writer, void* user_data);
CodecResult WriteTextParts(const char* first, const char* second, const char* third,
                           WriteCallback writer, void* user_data);
CodecResult WriteXmlLeaf(const char* text, size_t length, WriteCallback writer, void* user_data,
                         int level, const char* name);
CodecResult WriteXmlUInt64(uint64_t value, WriteCallback writer, void* user_data, int level,
                           const char* name);
CodecResult WriteXmlUInt32(uint32_t value, WriteCallback writer, void* user_data, int level,
                           const char* name);
CodecResult WriteXmlInt64(int64_t value, WriteCallback writer, void* user_data, int level,
                          const char* name);
// Bytes with XML escaping; default name "raw".
CodecResult WriteXmlRaw(const void* bytes, size_t length, WriteCallback writer, void* user_data,
                        int level, const char* name);
CodecResult WriteJsonMember(const char* value, size_t length, WriteCallback writer,
                            void* user_data, int level, const char* name);
CodecResult WriteJsonUInt32(uint32_t value, WriteCallback writer, void* user_data, int level,
                            const char* name);

// ---- Positional XML reading ----
// Reads what WriteXml wrote at the same level and name; every search stays inside length.

constexpr size_t kXmlLeafBufferSize = 256;
CodecResult ReadXmlLeaf(const char* text, size_t length, int level,
                        char (&buffer)[kXmlLeafBufferSize], size_t* value_length,
                        const char* name);
CodecResult ReadXmlUInt64(uint64_t* value, const char* text, size_t length, int level,
                          const char* name);
CodecResult ReadXmlInt64(int64_t* value, const char* text, size_t length, int level,
                         const char* name);

namespace detail {

// Collects the count of a text rendering and stops writing at the first failing call.
class TextOut {
 public:
  TextOut(WriteCallback writer, void* user_data) : writer_(writer), user_data_(user_data) {}

  bool ok() const { return !failed_; }
  WriteCallback writer() const { return writer_; }
  void* user_data() const { return user_data_; }
  CodecResult Result() const { return {failed_ ? kCodecFailed : kCodecDone, count_}; }

  void Put(const char* data, size_t length);
  void Put(std::string_view text) { Put(text.data(), text.size()); }
  // The indentation of an element: nothing at level 0 or less.
  void Indent(int level);
  // The line before a closing tag: a line feed even at level 0.
  void LineBreak(int level);
  void Add(CodecResult nested);
  // The JSON member start: indentation when level > 0, "name": when name is non-empty.
  void JsonMemberPrefix(int level, const char* name);
  void XmlEscaped(const uint8_t* bytes, size_t length);
  void JsonEscaped(const uint8_t* bytes, size_t length);

 private:
  WriteCallback writer_;
  void* user_data_;
  size_t count_ = 0;
  bool failed_ = false;
};

constexpr size_t kNotFound = static_cast<size_t>(-1);

// 4·level + 1 for level > 0, else 0.
size_t IndentWidth(int level);

// The element's opening tag. With a name, the tag text must start with it.
struct OpenTag {
  int status;
  size_t tag_begin;   // first character after "<"
  size_t tag_length;  // up to the ">"
  size_t end;         // just after the ">"
};
OpenTag ReadOpenTag(const char* text, size_t length, int level, const char* name);

// Offset of "</" name ">" at or after from, or kNotFound.
size_t FindClosingTag(const char* text, size_t length, size_t from, const char* name,
                      size_t name_length);

// Skips the level's indentation at pos, then a closing tag up to its ">" (searched from its
// third character). Count: the offset just after it.
CodecResult SkipClosingTag(const char* text, size_t length, size_t pos, int level);

}  // namespace detail

}  // namespace vqn
