// The map atom: string pairs in ascending byte-wise key order, coded as the entry count and
// then key and value of every entry. vqn::MapOF<vqn::String, vqn::String> is the one instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "engine/cloud/vqn/atom.h"
#include "engine/cloud/vqn/string_atom.h"
#include "foundation/containers/map.h"
#include "foundation/core/memory.h"

namespace vqn {

// The foundation's string order: unsigned bytes over the common length, then the shorter
// first, so a prefix sorts first and the empty key before all. Equal means same length and
// bytes, so a key holding a NUL stays apart from its prefix.
struct StringKeyLess {
  bool operator()(const String& a, const String& b) const {
    return static_cast<const ConstTEString<char>&>(a) < static_cast<const ConstTEString<char>&>(b);
  }
};

using StringMap = jusk::map<String, String, StringKeyLess>;

// The entry under construction while a map decodes (kept in m_partial).
struct MapEntry {
  explicit MapEntry(const ZAQAllocator* allocator) : key(allocator), value(allocator) {}
  String key;
  String value;
};

class BaseMapOF : public Atom {
 public:
  explicit BaseMapOF(const ZAQAllocator* allocator = nullptr);
  // Throws ZAQErrorException(3) when an entry cannot be copied.
  BaseMapOF(const BaseMapOF& other);
  // Takes the entries and the entry under construction.
  BaseMapOF(BaseMapOF&& other) noexcept;
  BaseMapOF& operator=(const BaseMapOF&) = delete;
  ~BaseMapOF() override;

  CodecResult Encode(WriteCallback writer, void* user_data) const override;
  CodecResult Decode(const void* data, size_t length) override;
  CodecResult WriteXml(WriteCallback writer, void* user_data, int level,
                       const char* name) const override;
  CodecResult WriteJson(WriteCallback writer, void* user_data, int level,
                        const char* name) const override;
  void Reset() override;
  const char* GetTypeName() const override = 0;
  // A map cannot be read back from XML: always -1.
  virtual CodecResult ReadXml(const char* text, size_t length, int level, const char* name);
  virtual const char* GetKeyName() const;
  virtual const char* GetValueName() const;

  const StringMap& entries() const { return m_entries; }
  size_t size() const { return m_entries.size(); }
  // Null when absent.
  const String* Find(std::string_view key) const;
  // Replaces an entry of an equal key; throws ZAQErrorException(3) on no memory.
  void Set(std::string_view key, std::string_view value);
  void Erase(std::string_view key);

 protected:
  const ZAQAllocator* m_allocator;
  StringMap m_entries;

 private:
  MapEntry* partial() const { return static_cast<MapEntry*>(m_partial); }
  void DestroyPartial();
  void Store(MapEntry& entry);
};

template <typename K, typename V>
class MapOF;

template <>
class MapOF<String, String> final : public BaseMapOF {
 public:
  using BaseMapOF::BaseMapOF;
  MapOF(const MapOF&) = default;
  MapOF(MapOF&&) noexcept = default;
  const char* GetTypeName() const override { return "MapOF"; }
};

}  // namespace vqn
