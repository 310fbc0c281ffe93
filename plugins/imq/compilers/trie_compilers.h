// The compilers of type-10 and type-12 signature texts into update sections, and the
// classifier of outlines over a lexem trie.
#pragma once

#include <cstdint>
#include <vector>

#include "plugins/imq/osr/raster_analyzer.h"
#include "plugins/imq/osr/segment.h"
#include "plugins/imq/search/trie.h"
#include "zaq/imq.h"

namespace imq {

// Type 10 (section 0x5B0019) and 12 (0x5B0020, with the given lexem trie or one of its own);
// null otherwise.
IMQCompiler* CreateTrieCompiler(const ZAQAllocator* allocator, uint32_t type, void* classifier);

// Update payloads: the records the sections compile from.
int WriteHexSamples(TrieCore& trie, std::vector<uint8_t>* out);
int WriteIntSamples(TrieCore& trie, std::vector<uint8_t>* out);
int WriteLexems(TrieCore& trie, std::vector<uint8_t>* out);

// Header and payload of an update section: its size, 0 without a buffer.
int64_t WriteSection(const std::vector<uint8_t>& payload, void* buffer);
// The given lexem trie, or a new one that the caller owns (*owned set); either learns exactly.
IMQTrieTree<OSR::segment_info>* CompilerClassifier(const ZAQAllocator* allocator, IMQTrieTree<OSR::segment_info>* given,
                                                   bool* owned);
// The lexem trie's strings as the classifier update section of the storage: 0, 3, 16.
int SaveLexemSection(IMQTrieTree<OSR::segment_info>& classifier, fstorage* storage);

// One byte per segment; 0, or 3 without memory.
int SegmentsToLexems(const OSR::SegmentList& segments, std::vector<uint8_t>* out);

// Outlines into lexem ids over a lexem trie it does not own; failures throw ZAQErrorException.
class OSRBuildTrieTreeClassifier {
 public:
  explicit OSRBuildTrieTreeClassifier(IMQTrieTree<OSR::segment_info>* trie,
                                      const ZAQAllocator* allocator = nullptr)
      : trie_(trie), allocator_(allocator) {}
  // true when the lexem string was added; false when it was known or the list is empty.
  bool LearnSegments(const OSR::SegmentList& segments, int32_t* id);
  int32_t ClassifySegments(const OSR::SegmentList& segments);
  // The same over an outline's segment list (AnalyzeContour); a failed analysis throws 3.
  int32_t ClassifyContour(const OSR::Outline& outline);
  // One id per outline, in list order; returns the number of outlines.
  uint32_t ClassifyContours(const OSR::OutlineList& outlines, std::vector<int32_t>* ids);
  bool LearnContour(const OSR::Outline& outline, int32_t* id);

 private:
  OSR::SegmentList SegmentsOf(const OSR::Outline& outline) const;

  IMQTrieTree<OSR::segment_info>* trie_;
  const ZAQAllocator* allocator_;
};

}  // namespace imq
