#include "plugins/imq/compilers/md5_compiler.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/codec/md5.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/imq/base/sections.h"
#include "plugins/imq/compilers/automaton_compiler.h"
#include "plugins/imq/compilers/trie_compilers.h"
#include "plugins/imq/search/serializable.h"

namespace imq {
namespace {

constexpr size_t kDigest = 16;
using DigestRecord = std::array<uint8_t, kDigest>;

class IMQMD5Compiler final : public Serializable<IMQCompiler> {
 public:
  IMQMD5Compiler(const ZAQAllocator* allocator, uint32_t section_id)
      : Serializable<IMQCompiler>(allocator, section_id), digests_(StdAllocator<DigestRecord>(allocator)) {}

  int64_t Serialize(void* buffer) override {
    Finalise();
    if (buffer == nullptr) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t bytes = digests_.size() * kDigest;
    if (bytes > 0) std::memcpy(out + kImqSectionHeaderSize, digests_.data(), bytes);
    WriteSectionHeader(out, static_cast<uint32_t>(digests_.size()), out + kImqSectionHeaderSize, bytes);
    return static_cast<int64_t>(kImqSectionHeaderSize + bytes);
  }
  // A compiler is not read back.
  int64_t Deserialize(const void*) override { return -1; }
  int64_t SerializedSize() override {
    Finalise();
    return digests_.empty() ? 0 : static_cast<int64_t>(kImqSectionHeaderSize + digests_.size() * kDigest);
  }
  bool IsValid() override {
    Finalise();
    return !digests_.empty();
  }

  int32_t Insert(const IMQSequence* text) override {
    if (text == nullptr || text->data == nullptr) return -1;
    const auto* chars = static_cast<const char*>(text->data);
    if (text->length != 2 * kDigest) {
      const std::string shown(chars, text->length);
      ZAQLogError(u"Ostrel: IMQMD5Compiler invalid signature: size=%d,sig=%hs", static_cast<int>(text->length),
                  shown.c_str());
      return -1;
    }
    DigestRecord digest{};
    HexTextToBytes(chars, text->length, digest.data());
    try {
      digests_.push_back(digest);
    } catch (...) {
      ZAQLogError(u"Ostrel: IMQMD5Compiler: no memory");
      return -1;
    }
    sorted_ = false;
    return 0;
  }
  int32_t Search(const IMQSequence*) override {
    ZAQLogInfo(u"Ostrel.IMQ md5 compilers FindSignature methods are not implemented");
    return -1;
  }
  void* GetClassifier() override { return nullptr; }
  int32_t InsertInformation(const char* text) override {
    if (text == nullptr) return -1;
    const IMQSequence sequence{text, static_cast<uint32_t>(std::strlen(text))};
    return Insert(&sequence);
  }
  int32_t FindSignature(const char*) override { return Search(nullptr); }

 private:
  void Finalise() {
    if (sorted_) return;
    std::sort(digests_.begin(), digests_.end());
    digests_.erase(std::unique(digests_.begin(), digests_.end()), digests_.end());
    sorted_ = true;
  }

  std::vector<DigestRecord, StdAllocator<DigestRecord>> digests_;
  bool sorted_ = true;
};

}  // namespace

void HexTextToBytes(const char* text, uint32_t length, uint8_t* out) {
  for (uint32_t i = 0; 2 * i < length; ++i) {
    // strtol after "0x": reading stops at the first character that is no hexadecimal digit.
    char pair[5] = {'0', 'x', text[2 * i], 2 * i + 1 < length ? text[2 * i + 1] : '0', '\0'};
    out[i] = static_cast<uint8_t>(std::strtol(pair, nullptr, 16));
  }
}

IMQCompiler* CreateMd5Compiler(const ZAQAllocator* allocator, uint32_t section_id) {
  if (allocator == nullptr) return nullptr;
  void* block = ZAQMalloc(allocator, sizeof(IMQMD5Compiler));
  if (block == nullptr) return nullptr;
  try {
    return new (block) IMQMD5Compiler(allocator, section_id);
  } catch (...) {
    ZAQFree(allocator, block);
    return nullptr;
  }
}

IMQCompiler* CreateCompilerForType(const ZAQAllocator* allocator, uint32_t type, void* classifier) {
  if (allocator == nullptr) return nullptr;
  switch (type) {
    case 1: return CreateMd5Compiler(allocator, kImqSectionMd5);
    case 11: return CreateMd5Compiler(allocator, kImqSectionMd5Type11);
    case 10:
    case 12: return CreateTrieCompiler(allocator, type, classifier);
    case 13: return CreateAutomatonCompiler(allocator, classifier);
    default: return nullptr;
  }
}

void DestroyCompiler(IMQCompiler* compiler) {
  if (compiler == nullptr) return;
  const ZAQAllocator* allocator = compiler->GetAllocator();
  compiler->~IMQCompiler();
  ZAQFree(allocator, compiler);
}

}  // namespace imq
