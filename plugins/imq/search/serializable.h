// Saving and loading a serialisable structure to and from a section, a storage or a file,
// shared by the compilers and the search structures; the query checksum and the hexadecimal
// text of a byte string.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/imq.h"

namespace imq {

struct SerialState {
  const ZAQAllocator* allocator;
  uint32_t section_id;
  fstorage* storage;  // opened by SaveToFile or LoadFromFile, owned
};

int SaveToSection(ISerialize& self, SerialState& state, fstorage_section* section);
int SaveToStorage(ISerialize& self, SerialState& state, fstorage* storage);
// The file's storage goes through the structure's own SaveToStorage (LoadFromFile: its own
// LoadFromStorage), which a compiler extends with its classifier.
int SaveToFile(SimpleSerializableClass& self, SerialState& state, const char* path);
int LoadFromSection(ISerialize& self, SerialState& state, fstorage_section* section);
// Both end in the structure's own LoadFromSection, which a structure read in place overrides.
int LoadFromStorage(SimpleSerializableClass& self, SerialState& state, fstorage* storage);
int LoadFromFile(SimpleSerializableClass& self, SerialState& state, const char* path);
void ReleaseStorage(SerialState& state);
// The bytes of a structure in a section: those after the 24-byte header when the section is
// one of a signature base, whose payload the structure is; else all of them.
void StructureBytes(fstorage_section* section, const uint8_t** data, uint64_t* size);

// The save and load operations over a structure's own Serialize and Deserialize.
template <typename Base>
class Serializable : public Base {
 public:
  Serializable(const ZAQAllocator* allocator, uint32_t section_id) : state_{allocator, section_id, nullptr} {}
  ~Serializable() override { ReleaseStorage(state_); }
  Serializable(const Serializable&) = delete;
  Serializable& operator=(const Serializable&) = delete;

  int SaveToSection(fstorage_section* section) override { return imq::SaveToSection(*this, state_, section); }
  int SaveToStorage(fstorage* storage) override { return imq::SaveToStorage(*this, state_, storage); }
  int SaveToFile(const char* path) override { return imq::SaveToFile(*this, state_, path); }
  int LoadFromSection(fstorage_section* section) override { return imq::LoadFromSection(*this, state_, section); }
  int LoadFromStorage(fstorage* storage) override { return imq::LoadFromStorage(*this, state_, storage); }
  int LoadFromFile(const char* path) override { return imq::LoadFromFile(*this, state_, path); }
  uint32_t GetSectionId() override { return state_.section_id; }
  const ZAQAllocator* GetAllocator() override { return state_.allocator; }

 protected:
  SerialState state_;
};

// High word: CRC-32 of the first half of the bytes; low word: of the rest.
uint64_t QueryChecksum(const void* bytes, uint64_t length);
uint32_t Crc32(const void* bytes, uint64_t length);
// 2 x length lower-case digits and a NUL from the allocator; throws ZAQErrorException(3)
// when memory is short.
char* BytesToHexText(const ZAQAllocator* allocator, const void* bytes, uint64_t length);

// The text of a search result: the found id of types 10 and 12, "[%i:%i]" per pair of type 13,
// the bytes in hexadecimal otherwise. 0, 3 without memory, 16 for any other failure.
uint32_t SearchResultText(const ZAQAllocator* allocator, const IMQSignatureItem& item, char** text);

}  // namespace imq
