#include "plugins/imq/compilers/trie_compilers.h"

#include <cstring>
#include <new>

#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/storage/fstorage.h"
#include "plugins/imq/base/sections.h"
#include "plugins/imq/osr/contour_analyzer.h"
#include "plugins/imq/search/serializable.h"

namespace imq {
namespace {

void Append32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t le[4];
  zaq::WriteLE32(le, v);
  out->insert(out->end(), le, le + 4);
}

int Nibble(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Header and payload of an update section.
int64_t WriteSection(const std::vector<uint8_t>& payload, void* buffer) {
  if (buffer == nullptr) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  if (!payload.empty()) std::memcpy(out + kImqSectionHeaderSize, payload.data(), payload.size());
  WriteSectionHeader(out, 0, out + kImqSectionHeaderSize, payload.size());
  return static_cast<int64_t>(kImqSectionHeaderSize + payload.size());
}

namespace {

class TrieCompiler final : public Serializable<IMQCompiler> {
 public:
  TrieCompiler(const ZAQAllocator* allocator, uint32_t type, IMQTrieTree<OSR::segment_info>* classifier)
      : Serializable<IMQCompiler>(allocator, type == 10 ? kImqSection10 : kImqSection12), type_(type) {
    if (type == 10) {
      structure_ = new IMQTrieTree<char>(allocator, kImqSection10, false);
    } else {
      structure_ = new IMQTrieTree<int>(allocator, kImqSection12, false);
      classifier_ = CompilerClassifier(allocator, classifier, &owns_classifier_);
    }
  }
  ~TrieCompiler() override {
    delete structure_;
    if (owns_classifier_) delete classifier_;
  }

  int64_t Serialize(void* buffer) override {
    std::vector<uint8_t> payload;
    if (buffer == nullptr || !structure_->IsValid() || Payload(&payload) != 0) return 0;
    return WriteSection(payload, buffer);
  }
  int64_t Deserialize(const void*) override { return -1; }
  int64_t SerializedSize() override {
    std::vector<uint8_t> payload;
    if (Payload(&payload) != 0) return -1;
    return static_cast<int64_t>(kImqSectionHeaderSize + payload.size());
  }
  bool IsValid() override { return structure_->IsValid(); }

  int SaveToStorage(fstorage* storage) override {
    const int saved = Serializable<IMQCompiler>::SaveToStorage(storage);
    if (saved != 0 || !owns_classifier_) return saved;
    return SaveLexemSection(*classifier_, storage);
  }

  int32_t Insert(const IMQSequence* text) override {
    if (text == nullptr || text->data == nullptr || text->length == 0) return -1;
    try {
      return type_ == 10 ? Insert10(static_cast<const uint8_t*>(text->data), text->length)
                         : Insert12(static_cast<const char*>(text->data), text->length);
    } catch (const std::bad_alloc&) {
      return -1;
    } catch (const ZAQErrorException&) {
      return -1;
    }
  }
  int32_t Search(const IMQSequence* text) override {
    if (type_ != 10 || text == nullptr) return -1;
    return structure_->Search(text);
  }
  void* GetClassifier() override { return classifier_; }
  int32_t InsertInformation(const char* text) override {
    if (text == nullptr) return -1;
    const IMQSequence sequence{text, static_cast<uint32_t>(std::strlen(text))};
    return Insert(&sequence);
  }
  int32_t FindSignature(const char* text) override {
    if (text == nullptr) return -1;
    const IMQSequence sequence{text, static_cast<uint32_t>(std::strlen(text))};
    return Search(&sequence);
  }

 private:
  int Payload(std::vector<uint8_t>* out) {
    try {
      return type_ == 10 ? WriteHexSamples(*structure_, out) : WriteIntSamples(*structure_, out);
    } catch (const std::bad_alloc&) {
      return 3;
    }
  }

  int32_t Insert10(const uint8_t* text, uint32_t length) {
    // The update carries packed digits: a text of other characters cannot be kept.
    std::vector<uint8_t> lower(text, text + length);
    for (uint8_t& c : lower) {
      if (Nibble(c) < 0) {
        ZAQLogError(u"IMQ10 compiler: invalid signature of %u characters", length);
        return -1;
      }
      if (c >= 'A' && c <= 'F') c = static_cast<uint8_t>(c - 'A' + 'a');
    }
    const IMQSequence sequence{lower.data(), length};
    return structure_->Insert(&sequence);
  }

  int32_t Insert12(const char* text, uint32_t length) {
    const std::string copy(text, length);
    OSR::SegmentListArray lists;
    if (valFromString(GetAllocator(), copy.c_str(), &lists) != 0) return -1;
    OSRBuildTrieTreeClassifier classifier(classifier_);
    std::vector<int32_t> ids;
    for (uint64_t i = 0; i < lists.size(); ++i) {
      int32_t id = -1;
      classifier.LearnSegments(lists[i], &id);
      if (id == -1) return -1;
      ids.push_back(id);
    }
    if (ids.empty()) return -1;
    const IMQSequence sequence{ids.data(), static_cast<uint32_t>(ids.size() * 4)};
    return structure_->Insert(&sequence);
  }

  uint32_t type_;
  TrieCore* structure_ = nullptr;
  IMQTrieTree<OSR::segment_info>* classifier_ = nullptr;
  bool owns_classifier_ = false;
};

}  // namespace

int WriteHexSamples(TrieCore& trie, std::vector<uint8_t>* out) {
  std::vector<TrieCore::Stored> stored;
  const int code = trie.Sequences(&stored);
  if (code != 0) return code;
  for (const auto& s : stored) {
    const uint32_t n = static_cast<uint32_t>(s.elements.size());
    Append32(out, n);
    for (uint32_t i = 0; i < n; i += 2) {
      const int high = Nibble(s.elements[i]);
      const int low = i + 1 < n ? Nibble(s.elements[i + 1]) : 0;
      out->push_back(static_cast<uint8_t>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low)));
    }
  }
  return 0;
}

int WriteIntSamples(TrieCore& trie, std::vector<uint8_t>* out) {
  std::vector<TrieCore::Stored> stored;
  const int code = trie.Sequences(&stored);
  if (code != 0) return code;
  for (const auto& s : stored) {
    Append32(out, static_cast<uint32_t>(s.elements.size() / 4));
    out->insert(out->end(), s.elements.begin(), s.elements.end());
  }
  return 0;
}

int WriteLexems(TrieCore& trie, std::vector<uint8_t>* out) {
  std::vector<TrieCore::Stored> stored;
  const int code = trie.Sequences(&stored);
  if (code != 0) return code;
  for (const auto& s : stored) {
    Append32(out, static_cast<uint32_t>(s.elements.size()));
    out->insert(out->end(), s.elements.begin(), s.elements.end());
  }
  return 0;
}

IMQTrieTree<OSR::segment_info>* CompilerClassifier(const ZAQAllocator* allocator, IMQTrieTree<OSR::segment_info>* given,
                                                   bool* owned) {
  *owned = given == nullptr;
  IMQTrieTree<OSR::segment_info>* trie =
      given != nullptr ? given : new IMQTrieTree<OSR::segment_info>(allocator, kImqSectionClassifier, false);
  // Lexems are learned exactly: the classifier's limits are the section's business.
  trie->DistancePercent = trie->LengthPercent = 0;
  return trie;
}

int SaveLexemSection(IMQTrieTree<OSR::segment_info>& classifier, fstorage* storage) {
  if (!classifier.IsValid()) return 0;
  std::vector<uint8_t> lexems;
  try {
    if (WriteLexems(classifier, &lexems) != 0) return 16;
    std::vector<uint8_t> section(kImqSectionHeaderSize + lexems.size());
    WriteSection(lexems, section.data());
    fstorage_section* target = fstorage_get_section(storage, kImqSectionClassifier);
    if (target == nullptr) target = fstorage_section_create(storage, kImqSectionClassifier);
    if (target == nullptr || fstorage_section_set_data(target, section.data(), section.size()) != 0) {
      ZAQLogError(u"Can't allocate space for tree serialization");
      return 3;
    }
  } catch (const std::bad_alloc&) {
    ZAQLogError(u"Can't allocate space for tree serialization");
    return 3;
  }
  return 0;
}

int SegmentsToLexems(const OSR::SegmentList& segments, std::vector<uint8_t>* out) {
  try {
    out->resize(static_cast<size_t>(segments.size()));
  } catch (const std::bad_alloc&) {
    return 3;
  }
  for (uint64_t i = 0; i < segments.size(); ++i) (*out)[static_cast<size_t>(i)] = segments[i].ToByte();
  return 0;
}

int32_t OSRBuildTrieTreeClassifier::ClassifySegments(const OSR::SegmentList& segments) {
  std::vector<uint8_t> lexems;
  const int made = SegmentsToLexems(segments, &lexems);
  if (made != 0) {
    ZAQLogError(u"Error during array serialization. Error code:%d", made);
    throw ZAQErrorException(made);
  }
  const IMQSequence query{lexems.data(), static_cast<uint32_t>(lexems.size())};
  const int32_t id = trie_->Search(&query);
  if (trie_->last_code() != 0) {
    ZAQLogError(u"Error during IMQ search. Error code:%d", trie_->last_code());
    throw ZAQErrorException(trie_->last_code());
  }
  return id;
}

bool OSRBuildTrieTreeClassifier::LearnSegments(const OSR::SegmentList& segments, int32_t* id) {
  *id = -1;
  if (segments.size() == 0) return false;
  const int32_t known = ClassifySegments(segments);
  if (known != -1) {
    *id = known;
    return false;
  }
  std::vector<uint8_t> lexems;
  SegmentsToLexems(segments, &lexems);
  const IMQSequence sequence{lexems.data(), static_cast<uint32_t>(lexems.size())};
  *id = trie_->Insert(&sequence);
  if (*id == -1) {
    ZAQLogError(u"Error during IMQ search. Error code:%d", trie_->last_code());
    throw ZAQErrorException(trie_->last_code() != 0 ? trie_->last_code() : 13);
  }
  return true;
}

OSR::SegmentList OSRBuildTrieTreeClassifier::SegmentsOf(const OSR::Outline& outline) const {
  OSR::SegmentList segments(allocator_);
  if (OSR::AnalyzeContour(allocator_, &outline, &segments) != 0) throw ZAQErrorException(3);
  return segments;
}

int32_t OSRBuildTrieTreeClassifier::ClassifyContour(const OSR::Outline& outline) {
  return ClassifySegments(SegmentsOf(outline));
}

uint32_t OSRBuildTrieTreeClassifier::ClassifyContours(const OSR::OutlineList& outlines,
                                                      std::vector<int32_t>* ids) {
  ids->clear();
  ids->reserve(outlines.size());
  for (const OSR::OutlineHolder* holder : outlines) ids->push_back(ClassifyContour(*holder->object));
  return static_cast<uint32_t>(outlines.size());
}

bool OSRBuildTrieTreeClassifier::LearnContour(const OSR::Outline& outline, int32_t* id) {
  *id = -1;
  return LearnSegments(SegmentsOf(outline), id);
}

IMQCompiler* CreateTrieCompiler(const ZAQAllocator* allocator, uint32_t type, void* classifier) {
  if (allocator == nullptr || (type != 10 && type != 12)) return nullptr;
  void* block = ZAQMalloc(allocator, sizeof(TrieCompiler));
  if (block == nullptr) return nullptr;
  try {
    return new (block) TrieCompiler(allocator, type, static_cast<IMQTrieTree<OSR::segment_info>*>(classifier));
  } catch (...) {
    ZAQFree(allocator, block);
    return nullptr;
  }
}

}  // namespace imq
