// The string atoms: vqn::String (any bytes) and vqn::OctetString (the same on the wire, shown as
// raw bytes), and the 16-byte digest leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/cloud/vqn/atom.h"
#include "foundation/core/memory.h"

namespace vqn {

// The bytes live in an EngineString over the atom's allocator record.
class String : public Atom {
 public:
  explicit String(const ZAQAllocator* allocator = nullptr);
  // Throws ZAQErrorException(3) when the bytes cannot be stored.
  String(const ZAQAllocator* allocator, std::string_view value);
  String(const String& other);
  String(String&& other) noexcept = default;
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept = default;
  ~String() override;

  CodecResult Encode(WriteCallback writer, void* user_data) const override;
  CodecResult Decode(const void* data, size_t length) override;
  CodecResult WriteXml(WriteCallback writer, void* user_data, int level,
                       const char* name) const override;
  CodecResult WriteJson(WriteCallback writer, void* user_data, int level,
                        const char* name) const override;
  const char* GetTypeName() const override;
  virtual CodecResult ReadXml(const char* text, size_t length, int level, const char* name);

  const char* data() const { return m_value.data(); }
  size_t length() const { return m_value.size(); }
  std::string_view view() const { return {m_value.data(), m_value.size()}; }
  const ZAQAllocator* allocator() const { return m_value.get_allocator().record(); }

  // 0, or 3 when the bytes cannot be stored (the old value stays).
  int Set(const void* bytes, size_t length);
  int Append(const void* bytes, size_t length);
  void Clear() { m_value.clear(); }

  bool operator==(const String& other) const { return view() == other.view(); }

 private:
  EngineString m_value;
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

// The JSON value of octet strings and raw digests, which the rendering does not show.
CodecResult WriteJsonNotSupported(WriteCallback writer, void* user_data, int level,
                                  const char* name);

}  // namespace vqn
