#include "plugins/imq/compilers/automaton_compiler.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/storage/fstorage.h"
#include "plugins/imq/compilers/trie_compilers.h"
#include "plugins/imq/osr/segment.h"
#include "plugins/imq/search/automaton.h"
#include "plugins/imq/search/serializable.h"
#include "plugins/imq/search/trie.h"

namespace imq {
namespace {

// One "%u" of scanf at p: white space, a sign, at least one digit.
bool ReadUnsigned(const char* p, const char** end, uint32_t* value) {
  char* stop = nullptr;
  const unsigned long read = std::strtoul(p, &stop, 10);
  if (stop == p) return false;
  *value = static_cast<uint32_t>(read);
  *end = stop;
  return true;
}

class IMQ13FiniteMachineCompiler final : public Serializable<IMQCompiler> {
 public:
  IMQ13FiniteMachineCompiler(const ZAQAllocator* allocator, IMQTrieTree<OSR::segment_info>* classifier)
      : Serializable<IMQCompiler>(allocator, kImqSection13), machine_(allocator, kImqSection13) {
    classifier_ = CompilerClassifier(allocator, classifier, &owns_classifier_);
    machine_.TolerancePercent = 5;
  }
  ~IMQ13FiniteMachineCompiler() override {
    if (owns_classifier_) delete classifier_;
  }

  // The update records that the section compiles from, after the header.
  int64_t Serialize(void* buffer) override {
    std::vector<uint8_t> payload;
    if (buffer == nullptr || !machine_.IsValid() || Payload(&payload) != 0) return 0;
    return WriteSection(payload, buffer);
  }
  int64_t Deserialize(const void*) override { return -1; }
  int64_t SerializedSize() override {
    std::vector<uint8_t> payload;
    if (Payload(&payload) != 0) return -1;
    return static_cast<int64_t>(kImqSectionHeaderSize + payload.size());
  }
  bool IsValid() override { return machine_.IsValid(); }

  int SaveToStorage(fstorage* storage) override {
    const int saved = Serializable<IMQCompiler>::SaveToStorage(storage);
    if (saved != 0 || !owns_classifier_) return saved;
    return SaveLexemSection(*classifier_, storage);
  }

  // Never throws: the callers are other libraries, which expect -1.
  int32_t Insert(const IMQSequence* text) override {
    if (text == nullptr || (text->data == nullptr && text->length != 0)) return -1;
    std::vector<TermEntry> entries;
    try {
      const int read = ReadTermEntries(static_cast<const char*>(text->data), text->length, &entries);
      if (read != 0) {
        ZAQLogError(u"IMQ13Compiler. Wrong signature text. Error code:%d", read);
        return -1;
      }
      return Add(entries);
    } catch (const std::bad_alloc&) {
      ZAQLogError(u"IMQ13Compiler. Wrong signature text. Error code:%d", ZAQ_ERROR_NO_MEMORY);
      return -1;
    } catch (const ZAQErrorException& e) {
      ZAQLogError(u"IMQ13Compiler. Wrong signature text. Error code:%d", e.code());
      return -1;
    }
  }
  int32_t Search(const IMQSequence*) override { return -1; }
  void* GetClassifier() override { return classifier_; }
  int32_t InsertInformation(const char* text) override {
    if (text == nullptr) return -1;
    const IMQSequence sequence{text, static_cast<uint32_t>(std::strlen(text))};
    return Insert(&sequence);
  }
  int32_t FindSignature(const char*) override { return -1; }

  IMQ13FiniteMachine& machine() { return machine_; }

 private:
  int Payload(std::vector<uint8_t>* out) {
    try {
      WriteSequenceRecords(machine_, out);
      return 0;
    } catch (const std::bad_alloc&) {
      return 3;
    }
  }

  int32_t Add(const std::vector<TermEntry>& entries) {
    // Every list is read before the classifier learns any of them.
    std::vector<OSR::SegmentList> lists;
    lists.reserve(entries.size());
    for (const TermEntry& entry : entries) {
      OSR::SegmentListArray read(GetAllocator());
      const int code = valFromString(GetAllocator(), entry.list.c_str(), &read);
      if (code != 0 || read.size() == 0 || read[0].size() == 0) {
        ZAQLogError(u"IMQ13Compiler. Wrong signature text. Error code:%d", code != 0 ? code : 16);
        return -1;
      }
      lists.push_back(read[0]);
    }
    TermList terms{StdAllocator<term_part_t>(GetAllocator())};
    OSRBuildTrieTreeClassifier classifier(classifier_, GetAllocator());
    for (size_t i = 0; i < entries.size(); ++i) {
      int32_t id = -1;
      try {
        classifier.LearnSegments(lists[i], &id);
      } catch (const ZAQErrorException&) {
        id = -1;
      }
      if (id == -1) {
        ZAQLogError(u"IMQ13Compiler. Error during inserting information into imq classifier");
        return -1;
      }
      terms.push_back(term_part_t(shape_t(static_cast<int32_t>(entries[i].x), static_cast<int32_t>(entries[i].y), id),
                                  distance_t()));
    }
    SortTerms(&terms);
    ComputeRingDistances(&terms);
    machine_.AddSequence(terms);
    return 0;
  }

  IMQ13FiniteMachine machine_;
  IMQTrieTree<OSR::segment_info>* classifier_ = nullptr;
  bool owns_classifier_ = false;
};

}  // namespace

int ReadTermEntries(const char* text, size_t length, std::vector<TermEntry>* out) {
  out->clear();
  if (length == 0) return 0;
  // A copy that ends with a NUL, for the number reader.
  const std::string copy(text, length);
  const char* p = copy.c_str();
  const char* end = p + copy.size();
  while (p < end) {
    const char* open = static_cast<const char*>(std::memchr(p, '[', static_cast<size_t>(end - p)));
    if (open == nullptr) break;
    const char* comma = static_cast<const char*>(std::memchr(open + 1, ',', static_cast<size_t>(end - open - 1)));
    if (comma == nullptr) break;
    // Only the entry's first segment list counts.
    const char* list_end = static_cast<const char*>(std::memchr(open + 1, ';', static_cast<size_t>(comma - open - 1)));
    TermEntry entry{std::string(open + 1, list_end != nullptr ? list_end : comma), 0, 0};
    // ",%u,%u]": the closing bracket is not required once both numbers are read.
    const char* q = comma + 1;
    if (entry.list.empty() || !ReadUnsigned(q, &q, &entry.x) || *q != ',' || !ReadUnsigned(q + 1, &q, &entry.y)) {
      out->clear();
      return ZAQ_ERROR_INTERNAL;
    }
    if (*q == ']') ++q;
    out->push_back(std::move(entry));
    p = q;
  }
  return 0;
}

IMQCompiler* CreateAutomatonCompiler(const ZAQAllocator* allocator, void* classifier) {
  if (allocator == nullptr) return nullptr;
  void* block = ZAQMalloc(allocator, sizeof(IMQ13FiniteMachineCompiler));
  if (block == nullptr) return nullptr;
  try {
    return new (block) IMQ13FiniteMachineCompiler(allocator, static_cast<IMQTrieTree<OSR::segment_info>*>(classifier));
  } catch (...) {
    ZAQFree(allocator, block);
    return nullptr;
  }
}

}  // namespace imq
