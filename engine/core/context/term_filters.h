// Worked terms: the matched terms of a message's filtration as records of the engine, the
// predicates that select them and the MD5 list the rules read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "zaq/allocator.h"

class ContentEntity;

using EngineString = std::basic_string<char, std::char_traits<char>, StdAllocator<char>>;

// Its first 64 bytes go to the host as they stand.
struct TermRecord {
  uint16_t attribute_word1;
  uint16_t attribute_word2;
  uint16_t category_id;
  uint8_t attribute_byte1;
  uint8_t attribute_byte2;
  char* term;
  uint32_t match1;
  uint64_t match2;
  uint64_t match3;
  uint64_t match4;
  char* category_path;
  uint32_t not_recent;
  const ZAQAllocator* allocator;
  ContentEntity* entity;
  char* category_text;
  uint8_t from_ostrel;

  TermRecord() = default;
  // Copies duplicate the texts; a failed duplicate throws the bare ZAQErrorCode 3, which
  // the builders report as an internal error.
  TermRecord(const TermRecord& other);
  TermRecord(TermRecord&& other) noexcept;
  TermRecord& operator=(const TermRecord& other);
  TermRecord& operator=(TermRecord&& other) noexcept;
  ~TermRecord();

 private:
  void Release();
  void CopyFrom(const TermRecord& other);
};
static_assert(offsetof(TermRecord, attribute_word1) == 0);
static_assert(offsetof(TermRecord, attribute_word2) == 2);
static_assert(offsetof(TermRecord, category_id) == 4);
static_assert(offsetof(TermRecord, attribute_byte1) == 6);
static_assert(offsetof(TermRecord, attribute_byte2) == 7);
static_assert(offsetof(TermRecord, term) == 8);
static_assert(offsetof(TermRecord, match1) == 16);
static_assert(offsetof(TermRecord, match2) == 24);
static_assert(offsetof(TermRecord, match3) == 32);
static_assert(offsetof(TermRecord, match4) == 40);
static_assert(offsetof(TermRecord, category_path) == 48);
static_assert(offsetof(TermRecord, not_recent) == 56);
static_assert(offsetof(TermRecord, allocator) == 64);
static_assert(offsetof(TermRecord, entity) == 72);
static_assert(offsetof(TermRecord, category_text) == 80);
static_assert(offsetof(TermRecord, from_ostrel) == 88);
static_assert(sizeof(TermRecord) == 96);

using TermRecordVector = std::vector<TermRecord, StdAllocator<TermRecord>>;

class TermFilter {
 public:
  virtual ~TermFilter() = default;
  virtual bool Accept(const TermRecord& record) const = 0;
};

// The category text contains the held text; the empty text accepts all.
class TermFilterByCategory : public TermFilter {
 public:
  explicit TermFilterByCategory(const char* category) : m_category(category != nullptr ? category : "") {}
  bool Accept(const TermRecord& record) const override;

 private:
  std::string m_category;
};

class TermFilterExceptCategory : public TermFilter {
 public:
  bool Accept(const TermRecord& record) const override;
};

// No negative term has the same first attribute word and second and third match values.
class TermFilterIsNotNegative : public TermFilter {
 public:
  explicit TermFilterIsNotNegative(const TermRecordVector& negative) : m_negative(negative) {}
  bool Accept(const TermRecord& record) const override;

 private:
  const TermRecordVector& m_negative;
};

class TermFilterTermsFromContentEntity : public TermFilter {
 public:
  explicit TermFilterTermsFromContentEntity(const ContentEntity* entity) : m_entity(entity) {}
  bool Accept(const TermRecord& record) const override { return record.entity == m_entity; }

 private:
  const ContentEntity* m_entity;
};

// Appends the digests of the records' term texts: 32 lower-case hex digits each, blank
// separated.
void MakeTermsMd5List(const TermRecordVector& records, EngineString& out);

constexpr const char* kRecentTermsCategory = "Recent Terms";
