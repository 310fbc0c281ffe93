#include "plugins/imq/base/automaton_section.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/imq/base/update_compile.h"

namespace imq {

IMQ13Section::IMQ13Section(const ZAQAllocator* allocator, fstorage* storage, uint32_t id, int access,
                           IMQAbstractClassifySection* classifier)
    : SectionFrame(allocator, storage, id, access), machine_(allocator, id), classifier_(classifier) {}

int IMQ13Section::Load(int open_structures) {
  static constexpr char kOperation[] = "IMQ13Section::Load";
  const int loaded = SectionFrame::Load(open_structures);
  if (loaded != 0) return loaded;
  if (classifier_ != nullptr && !classifier_->IsLoaded()) {
    const int classifier = classifier_->Load(open_structures);
    if (classifier != 0) return classifier;
  }
  if (open_structures == 0 || machine_.loaded() || payload_ == nullptr || payload_size_ == 0) return 0;
  try {
    if (machine_.Open(payload_, payload_size_) == 0) {
      ZAQLogError(u"Can't open IMQ13 machine");
      return kImqUnavailable;
    }
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", kOperation, e.name());
    return kImqUnavailable;
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: std::exception: %hs", kOperation, e.what());
    return kImqUnavailable;
  }
  return 0;
}

int IMQ13Section::Search(const IMQSignatureItem* query, bool* found, IMQSignatureItem* result, bool) {
  if (found == nullptr) return kImqInvalidArgument;
  *found = false;
  if (query == nullptr || (query->data == nullptr && query->size > 0)) return kImqInvalidArgument;
  if (payload_ == nullptr || payload_size_ == 0 || !machine_.loaded()) return 0;
  if (classifier_ != nullptr && !classifier_->IsLoaded()) {
    const int classifier = classifier_->Load(1);
    if (classifier != 0) return classifier;
  }
  try {
    TermList terms{StdAllocator<term_part_t>(allocator_)};
    const uint8_t* data = query->data;
    for (uint64_t at = 0; at < query->size;) {
      if (query->size - at < 4 || query->size - at - 4 < zaq::ReadLE32(data + at) ||
          query->size - at - 4 - zaq::ReadLE32(data + at) < 8) {
        ZAQLogError(u"IMQ13 signature record runs past its end");
        return kImqMissing;
      }
      const uint32_t length = zaq::ReadLE32(data + at);
      int32_t lexem = -1;
      if (classifier_ != nullptr) {
        const int classified = classifier_->Classify(data + at + 4, length, &lexem);
        if (classified != 0) return classified;
      }
      const uint64_t point = at + 4 + length;
      at = point + 8;
      // A lexem string the classifier does not know cannot match a stored term.
      if (lexem == -1) continue;
      terms.push_back(term_part_t(shape_t(static_cast<int32_t>(zaq::ReadLE32(data + point)),
                                          static_cast<int32_t>(zaq::ReadLE32(data + point + 4)), lexem),
                                  distance_t()));
    }
    SortTerms(&terms);
    MatchResult match(allocator_);
    const uint64_t total = machine_.Match(terms, &match);
    *found = total > 0;
    const int status = match.cut() ? kImqSearchCut : 0;
    if (!*found || result == nullptr) return status;
    const size_t bytes = 8 * match.hits.size();
    auto* block = static_cast<unsigned char*>(ZAQMalloc(allocator_, bytes));
    if (block == nullptr) {
      *found = false;
      return kImqNoMemory;
    }
    size_t used = 0;
    for (const auto& [id, hit] : match.hits) {
      const int32_t pair[2] = {static_cast<int32_t>(id),
                               static_cast<int32_t>(std::min<uint64_t>(hit.count, INT32_MAX))};
      std::memcpy(block + used, pair, 8);
      used += 8;
    }
    *result = IMQSignatureItem{block, bytes, query->type, query->frame};
    return status;
  } catch (const std::bad_alloc&) {
    *found = false;
    return kImqNoMemory;
  } catch (const ZAQErrorException&) {
    *found = false;
    return kImqNoMemory;
  }
}

int IMQ13Section::Compile(IMQAbstractSection* update) {
  if (dynamic_cast<IMQ13Section*>(update) == nullptr) {
    ZAQLogError(u"Wrong section specified");
    return kImqMissing;
  }
  const int compiled = CompileUpdate<IMQ13FiniteMachine>(
      section_, CanWrite(), allocator_, update,
      [](IMQ13FiniteMachine& m, const uint8_t* p, uint64_t n) { return m.AddSequencesFromBuffer(p, n); }, allocator_,
      kImqSection13);
  if (compiled != kUpdateReplaced) return compiled;
  // The automaton read from the old data is replaced by the new one.
  machine_.Reset();
  return Load(1);
}

int IMQ13Section::SetConfig(const IMQConfig* config) {
  if (config == nullptr) return 0;
  machine_.TolerancePercent = config->field(kImq13Tolerance);
  return 0;
}

}  // namespace imq
