// The type-13 automaton as stored data: an arbitrary payload read as the serialised state
// tree (directly, as the machine's own saved section and through the section's Load) and as
// update records, and an arbitrary signature searched against it.
// Input: {u16 n; n payload bytes; the signature}.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "plugins/imq/base/automaton_section.h"
#include "plugins/imq/base/sections.h"
#include "plugins/imq/search/automaton.h"

namespace {

// Lexem id from the string's first byte; an empty string is unknown.
class ByteClassifier final : public imq::IMQAbstractClassifySection {
 public:
  using IMQAbstractClassifySection::IMQAbstractClassifySection;
  bool IsLoaded() override { return true; }
  int Classify(const uint8_t* lexems, uint32_t length, int32_t* id) override {
    *id = length == 0 ? -1 : lexems[0] % 8 + 1;
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::u16string path = ZAQToUtf16("/tmp/imq_automaton_fuzz_" + std::to_string(getpid()) + ".fs");
  if (size < 2) return 0;
  const ZAQAllocator* a = ZAQDefaultAllocator();
  const size_t n = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
  const std::vector<uint8_t> payload(data + 2, data + 2 + n);
  std::vector<uint8_t> signature(data + 2 + n, data + size);

  imq::TermList query{StdAllocator<imq::term_part_t>(a)};
  for (size_t at = 0; at + 12 <= signature.size() && query.size() < 64; at += 12) {
    imq::term_part_t term;
    term.shape.Deserialize(signature.data() + at);
    term.shape.lexem_id %= 8;
    query.push_back(term);
  }
  imq::SortTerms(&query);
  try {
    imq::IMQ13FiniteMachine tree(a);
    if (tree.Open(payload.data(), payload.size()) != 0) {
      tree.MatchCount(query);
      std::vector<uint8_t> again(static_cast<size_t>(tree.SerializedSize()));
      tree.Serialize(again.data());
    }
    imq::IMQ13FiniteMachine built(a);
    if (built.AddSequencesFromBuffer(payload.data(), payload.size()) == 0) {
      built.MatchCount(query);
      std::vector<uint8_t> bytes(static_cast<size_t>(built.SerializedSize()));
      built.Serialize(bytes.data());
      imq::IMQ13FiniteMachine read(a);
      if (read.Open(bytes.data(), bytes.size()) != bytes.size()) __builtin_trap();
    }
  } catch (const ZAQErrorException&) {
  }

  fstorage* storage = fstorage_create(a);
  if (fstorage_connect(storage, path.c_str(), 770, 0644, nullptr) != 0) {
    fstorage_destroy(storage);
    return 0;
  }
  std::vector<uint8_t> section_data(24 + payload.size());
  if (!payload.empty()) std::memcpy(section_data.data() + 24, payload.data(), payload.size());
  imq::WriteSectionHeader(section_data.data(), 0, section_data.data() + 24, payload.size());
  // The payload as the machine's own saved section; a machine built from it saved and loaded
  // back gives the same bytes.
  if (fstorage_section* raw = fstorage_section_create(storage, 7); raw != nullptr &&
      fstorage_section_set_data(raw, payload.data(), payload.size()) == 0) {
    try {
      imq::IMQ13FiniteMachine loaded(a, 7);
      if (loaded.LoadFromStorage(storage) == 0) loaded.MatchCount(query);
      imq::IMQ13FiniteMachine built(a, 8);
      if (built.AddSequencesFromBuffer(payload.data(), payload.size()) == 0 && built.IsValid() &&
          built.SaveToStorage(storage) == 0) {
        imq::IMQ13FiniteMachine back(a, 8);
        if (back.LoadFromStorage(storage) != 0) __builtin_trap();
        std::vector<uint8_t> one(static_cast<size_t>(built.SerializedSize()));
        std::vector<uint8_t> two(static_cast<size_t>(back.SerializedSize()));
        built.Serialize(one.data());
        back.Serialize(two.data());
        if (one != two) __builtin_trap();
      }
    } catch (const ZAQErrorException&) {
    }
  }
  fstorage_section* s = fstorage_section_create(storage, kImqSection13);
  if (s != nullptr && fstorage_section_set_data(s, section_data.data(), section_data.size()) == 0) {
    ByteClassifier classifier(a, storage, kImqSectionClassifier, 1);
    imq::IMQ13Section section(a, storage, kImqSection13, 1, &classifier);
    if (section.Load(1) == 0) {
      IMQSignatureItem item{signature.data(), signature.size(), 13, 0}, result{};
      bool found = false;
      section.Search(&item, &found, &result, true);
      if (result.data != nullptr) ZAQFree(a, result.data);
    }
  }
  fstorage_destroy(storage);
  return 0;
}
