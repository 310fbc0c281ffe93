#include "plugins/imq/base/trie_sections.h"

#include <cstring>
#include <new>
#include <vector>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/storage/fstorage.h"
#include "plugins/imq/base/update_compile.h"

namespace imq {

IMQClassifierSection::IMQClassifierSection(const ZAQAllocator* allocator, fstorage* storage, uint32_t id, int access)
    : IMQAbstractClassifySection(allocator, storage, id, access), trie_(allocator, id, true) {}

int IMQClassifierSection::Load(int open_structures) {
  const int loaded = SectionFrame::Load(open_structures);
  if (loaded != 0 || payload_size_ == 0) return loaded;
  const int64_t read = trie_.Open(payload_, payload_size_);
  if (read == 0 || read == -1) {
    // The frame stays loaded (an update section holds records, not a trie); nothing is found.
    ZAQLogError(u"Can't open lexems section");
    return kImqSectionNotFound;
  }
  return 0;
}

int IMQClassifierSection::Search(const IMQSignatureItem*, bool* found, IMQSignatureItem*, bool) {
  ZAQLogInfo(u"Classifier section must not be used to search IMQ signatures. Use Classify method");
  if (found != nullptr) *found = false;
  return 0;
}

int IMQClassifierSection::Classify(const uint8_t* lexems, uint32_t length, int32_t* id) {
  if (lexems == nullptr || id == nullptr) return kImqInvalidArgument;
  *id = -1;
  if (payload_ == nullptr || payload_size_ == 0 || !trie_.loaded()) return 0;
  IMQSequence query{lexems, length};
  *id = trie_.Search(&query);
  if (trie_.last_code() != 0) {
    ZAQLogError(u"Error during IMQ signature classification. Error code:%d", trie_.last_code());
    *id = -1;
    return kImqUnavailable;
  }
  return 0;
}

int IMQClassifierSection::Compile(IMQAbstractSection* update) {
  if (dynamic_cast<IMQClassifierSection*>(update) == nullptr) {
    ZAQLogError(u"Wrong section specified");
    return kImqMissing;
  }
  const int compiled = CompileUpdate<IMQTrieTree<OSR::segment_info>>(section_, CanWrite(), allocator_, update,
      [](IMQTrieTree<OSR::segment_info>& t, const uint8_t* p, uint64_t n) { return t.InsertLexems(p, n); }, allocator_, id_, false);
  // The old data is gone: the payload and a trie read from it point at the new data.
  return compiled == kUpdateReplaced ? Load(1) : compiled;
}

int IMQClassifierSection::SetConfig(const IMQConfig* config) {
  if (config == nullptr) return 0;
  trie_.DistancePercent = trie_.LengthPercent = config->field(kImqClassifierPercent);
  return 0;
}

IMQ10Section::IMQ10Section(const ZAQAllocator* allocator, fstorage* storage, uint32_t id, int access)
    : SectionFrame(allocator, storage, id, access), trie_(allocator, id, true) {}

int IMQ10Section::Load(int open_structures) {
  const int loaded = SectionFrame::Load(open_structures);
  if (loaded != 0) return loaded;
  if (open_structures != 0 && payload_size_ > 0) {
    const int64_t read = trie_.Open(payload_, payload_size_);
    if (read == 0 || read == -1) {
      ZAQLogError(u"Can't open IMQ10 tree");
      return kImqSectionNotFound;
    }
  }
  return 0;
}

namespace {

int FillResult(const ZAQAllocator* allocator, const IMQSignatureItem* query, int32_t id, bool* found,
               IMQSignatureItem* result) {
  *found = id != -1;
  if (!*found || result == nullptr) return 0;
  auto* block = static_cast<unsigned char*>(ZAQMalloc(allocator, 4));
  if (block == nullptr) return kImqNoMemory;
  std::memcpy(block, &id, 4);
  *result = IMQSignatureItem{block, 4, query->type, query->frame};
  return 0;
}

}  // namespace

int IMQ10Section::Search(const IMQSignatureItem* query, bool* found, IMQSignatureItem* result, bool) {
  if (found == nullptr) return kImqInvalidArgument;
  *found = false;
  if (query == nullptr || (query->data == nullptr && query->size > 0)) return kImqMissing;
  if (payload_ == nullptr || payload_size_ == 0 || !trie_.loaded()) return 0;
  if (query->size > UINT32_MAX) return 0;
  IMQSequence sequence{query->data, static_cast<uint32_t>(query->size)};
  const int32_t id = trie_.Search(&sequence);
  if (trie_.last_code() != 0) {
    ZAQLogError(u"Error while searching IMQ10 signature. Error code:%d", trie_.last_code());
    return kImqUnavailable;
  }
  return FillResult(allocator_, query, id, found, result);
}

int IMQ10Section::Compile(IMQAbstractSection* update) {
  if (dynamic_cast<IMQ10Section*>(update) == nullptr) {
    ZAQLogError(u"Wrong section specified");
    return kImqMissing;
  }
  const int compiled = CompileUpdate<IMQTrieTree<char>>(section_, CanWrite(), allocator_, update,
      [](IMQTrieTree<char>& t, const uint8_t* p, uint64_t n) { return t.InsertHexSamples(p, n); }, allocator_, id_, false);
  // The old data is gone: the payload and a trie read from it point at the new data.
  return compiled == kUpdateReplaced ? Load(1) : compiled;
}

int IMQ10Section::SetConfig(const IMQConfig* config) {
  if (config == nullptr) return 0;
  trie_.DistancePercent = config->field(kImq10DistancePercent);
  trie_.LengthPercent = config->field(kImq10LengthPercent);
  return 0;
}

IMQ12Section::IMQ12Section(const ZAQAllocator* allocator, fstorage* storage, uint32_t id, int access,
                           IMQAbstractClassifySection* classifier)
    : SectionFrame(allocator, storage, id, access), trie_(allocator, id, true), classifier_(classifier) {}

int IMQ12Section::Load(int open_structures) {
  const int loaded = SectionFrame::Load(open_structures);
  if (loaded != 0) return loaded;
  if (classifier_ != nullptr && !classifier_->IsLoaded()) {
    const int classifier = classifier_->Load(open_structures);
    if (classifier != 0) return classifier;
  }
  if (open_structures != 0 && payload_size_ > 0) {
    const int64_t read = trie_.Open(payload_, payload_size_);
    if (read == 0 || read == -1) {
      ZAQLogError(u"Can't open IMQ12 samples");
      return kImqSectionNotFound;
    }
  }
  return 0;
}

int IMQ12Section::Search(const IMQSignatureItem* query, bool* found, IMQSignatureItem* result, bool) {
  if (found == nullptr) return kImqInvalidArgument;
  *found = false;
  if (query == nullptr || (query->data == nullptr && query->size > 0)) return kImqInvalidArgument;
  if (payload_ == nullptr || payload_size_ == 0 || !trie_.loaded()) return 0;
  std::vector<int32_t, StdAllocator<int32_t>> ids{StdAllocator<int32_t>(allocator_)};
  try {
    uint64_t offset = 0;
    while (offset < query->size) {
      if (query->size - offset < 4) {
        ZAQLogError(u"IMQ12 signature record runs past its end");
        return kImqMissing;
      }
      const uint32_t b = zaq::ReadLE32(query->data + offset);
      if (query->size - offset - 4 < b) {
        ZAQLogError(u"IMQ12 signature record runs past its end");
        return kImqMissing;
      }
      int32_t id = -1;
      if (classifier_ != nullptr) {
        const int classified = classifier_->Classify(query->data + offset + 4, b, &id);
        if (classified != 0) return classified;
      }
      ids.push_back(id);
      offset += uint64_t{b} + 4;
    }
  } catch (const std::bad_alloc&) {
    return kImqNoMemory;
  }
  if (ids.size() > UINT32_MAX / 4) return 0;
  IMQSequence sequence{ids.data(), static_cast<uint32_t>(ids.size() * 4)};
  const int32_t id = trie_.Search(&sequence);
  if (trie_.last_code() != 0) {
    ZAQLogError(u"Error during IMQ12 signature search. Error code:%d", trie_.last_code());
    return kImqUnavailable;
  }
  return FillResult(allocator_, query, id, found, result);
}

int IMQ12Section::Compile(IMQAbstractSection* update) {
  if (dynamic_cast<IMQ12Section*>(update) == nullptr) {
    ZAQLogError(u"Wrong section specified");
    return kImqMissing;
  }
  ZAQLogDebug(u"Compiling IMQ12 section");
  const int compiled = CompileUpdate<IMQTrieTree<int>>(section_, CanWrite(), allocator_, update,
      [](IMQTrieTree<int>& t, const uint8_t* p, uint64_t n) { return t.InsertIntSamples(p, n); }, allocator_, id_, false);
  // The old data is gone: the payload and a trie read from it point at the new data.
  return compiled == kUpdateReplaced ? Load(1) : compiled;
}

int IMQ12Section::SetConfig(const IMQConfig* config) {
  if (config == nullptr) return 0;
  trie_.LengthPercent = config->field(kImq12LengthPercent);
  trie_.DistancePercent = config->field(kImq12DistancePercent);
  return 0;
}

}  // namespace imq
