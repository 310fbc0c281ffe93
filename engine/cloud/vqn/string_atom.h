// The string atoms: vqn::String (any bytes) and vqn::OctetString (the same on the wire, shown as
// raw bytes), and the 16-byte digest leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/cloud/vqn/atom.h"
#include "foundation/core/memory.h"
#include "foundation/strings/testring.h"

namespace vqn {

// The foundation's owned string with the atom operations on top: its bytes and length are the
// value (zero bytes included); the string operations (Set, Append, Clear, Resize, Reserve,
// Find, ...) are TEString's. The atom's Reset leaves the bytes in place.
class String : public TEString<char>, public Atom {
 public:
  explicit String(const ZAQAllocator* allocator = nullptr);
  // Throws ZAQErrorException(3) when the bytes cannot be stored.
  String(const ZAQAllocator* allocator, std::string_view value);
  // Copies the bytes and the progress fields; throws ZAQErrorException(3).
  String(const String& other);
  // noexcept, so that strings can be jusk::array elements.
  String(String&& other) noexcept;
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  ~String() override;

  CodecResult Encode(WriteCallback writer, void* user_data) const override;
  CodecResult Decode(const void* data, size_t length) override;
  CodecResult WriteXml(WriteCallback writer, void* user_data, int level,
                       const char* name) const override;
  CodecResult WriteJson(WriteCallback writer, void* user_data, int level,
                        const char* name) const override;
  const char* GetTypeName() const override;
  virtual CodecResult ReadXml(const char* text, size_t length, int level, const char* name);

  // The bytes as unsigned; never null.
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(c_str()); }
  size_t byte_count() const { return static_cast<size_t>(size()); }

  bool operator==(const String& other) const { return view() == other.view(); }
};

class OctetString : public String {
 public:
  using String::String;

  CodecResult WriteXml(WriteCallback writer, void* user_data, int level,
                       const char* name) const override;
  CodecResult WriteJson(WriteCallback writer, void* user_data, int level,
                        const char* name) const override;
  const char* GetTypeName() const override;
};

struct RAW_MD5Signature {
  uint8_t bytes[16];

  bool operator==(const RAW_MD5Signature& other) const = default;
};
static_assert(sizeof(RAW_MD5Signature) == 16);

// The writer that encodes into the TEString<char> given as user data: appends each piece and
// answers its length; a failed append throws ZAQErrorException with the append's code.
int64_t AppendToString(const char* data, size_t length, void* user_data);

// The JSON value of octet strings and raw digests, which the rendering does not show.
CodecResult WriteJsonNotSupported(WriteCallback writer, void* user_data, int level,
                                  const char* name);

}  // namespace vqn
