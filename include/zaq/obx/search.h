// The shingles search interfaces the engine makes through the framework: a searcher over a
// shingles index, its serialisation and a writer that builds the index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/obx/interfaces.h"
#include "zaq/obx/types.h"

namespace autox {

struct SearchResult {
  uint64_t document;
  uint32_t matches;
};

// [begin, end) of results owned by the searcher, valid until its next call.
struct SearchResultRange {
  const SearchResult* begin;
  const SearchResult* end;
};

class ISearcher : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0xE71F8945;
  virtual obx::result_t Search(const uint64_t* shingles, size_t count, SearchResultRange* out) = 0;
  virtual obx::result_t SearchNearest(const uint64_t* shingles, size_t count, uint32_t limit,
                                      SearchResultRange* out) = 0;

 protected:
  ~ISearcher() = default;
};

class ISerializable : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0x865C4B55;
  virtual obx::result_t Load(const obx::types::wstring_t& path) = 0;
  virtual obx::result_t OpenForWriting(const obx::types::wstring_t& path) = 0;
  virtual obx::result_t Save() = 0;

 protected:
  ~ISerializable() = default;
};

class ISearchWriter : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0x53346AC3;
  virtual obx::result_t AddDocument(uint64_t document, const uint64_t* shingles, size_t count) = 0;
  virtual obx::result_t Commit() = 0;
  virtual obx::result_t RemoveDocument(uint64_t document) = 0;

 protected:
  ~ISearchWriter() = default;
};

}  // namespace autox
