// The sections whose payload is a serialised trie: type-10 texts, type-12 lexem id sequences
// and the dictionary of lexem strings that the type-12 signatures are classified with.
#pragma once

#include <cstdint>

#include "plugins/imq/base/sections.h"
#include "plugins/imq/search/trie.h"

namespace imq {

class IMQAbstractClassifySection : public SectionFrame {
 public:
  using SectionFrame::SectionFrame;
  // The id of a known lexem string within the tolerance, or -1.
  virtual int Classify(const uint8_t* lexems, uint32_t length, int32_t* id) = 0;
};

class IMQClassifierSection final : public IMQAbstractClassifySection {
 public:
  IMQClassifierSection(const ZAQAllocator* allocator, fstorage* storage, uint32_t id, int access);

  // Reads the lexem trie here, so that no two first classifications race to read it.
  int Load(int open_structures) override;
  int Search(const IMQSignatureItem* query, bool* found, IMQSignatureItem* result, bool sorted) override;
  int Compile(IMQAbstractSection* update) override;
  int SetConfig(const IMQConfig* config) override;
  int Classify(const uint8_t* lexems, uint32_t length, int32_t* id) override;

  IMQTrieTree<OSR::segment_info>& trie() { return trie_; }

 private:
  IMQTrieTree<OSR::segment_info> trie_;
};

class IMQ10Section final : public SectionFrame {
 public:
  IMQ10Section(const ZAQAllocator* allocator, fstorage* storage, uint32_t id, int access);

  int Load(int open_structures) override;
  int Search(const IMQSignatureItem* query, bool* found, IMQSignatureItem* result, bool sorted) override;
  int Compile(IMQAbstractSection* update) override;
  int SetConfig(const IMQConfig* config) override;

  IMQTrieTree<char>& trie() { return trie_; }

 private:
  IMQTrieTree<char> trie_;
};

class IMQ12Section final : public SectionFrame {
 public:
  // classifier: the base's, not owned; null when the base has none.
  IMQ12Section(const ZAQAllocator* allocator, fstorage* storage, uint32_t id, int access,
               IMQAbstractClassifySection* classifier);

  int Load(int open_structures) override;
  int Search(const IMQSignatureItem* query, bool* found, IMQSignatureItem* result, bool sorted) override;
  int Compile(IMQAbstractSection* update) override;
  int SetConfig(const IMQConfig* config) override;

  IMQTrieTree<int>& trie() { return trie_; }

 private:
  IMQTrieTree<int> trie_;
  IMQAbstractClassifySection* classifier_;
};

}  // namespace imq
