// The section of the type-13 signatures: one automaton of the stored signatures' terms, whose
// lexem strings the base's classifier section turns into lexem ids.
#pragma once

#include <cstdint>

#include "plugins/imq/base/trie_sections.h"
#include "plugins/imq/search/automaton.h"

namespace imq {

class IMQ13Section final : public SectionFrame {
 public:
  // classifier: the base's, not owned; a search without one finds nothing.
  IMQ13Section(const ZAQAllocator* allocator, fstorage* storage, uint32_t id, int access,
               IMQAbstractClassifySection* classifier);

  int Load(int open_structures) override;
  int Search(const IMQSignatureItem* query, bool* found, IMQSignatureItem* result, bool sorted) override;
  int Compile(IMQAbstractSection* update) override;
  int SetConfig(const IMQConfig* config) override;

  IMQ13FiniteMachine& machine() { return machine_; }

 private:
  IMQ13FiniteMachine machine_;
  IMQAbstractClassifySection* classifier_;
};

}  // namespace imq
