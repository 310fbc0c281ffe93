/*
 * Gives term records value semantics over three texts they own, selects records through filters
 * and writes the MD5 list of their terms. Copies duplicate the texts through the record's
 * allocator, while moves hand the pointers over. The other fields, the entity pointer among them,
 * are copied as plain bytes.
 */
#include "engine/core/context/term_filters.h"

#include <cstring>

#include "foundation/codec/md5.h"
#include "zaq/errors.h"

namespace {

char* DupOrThrow(const ZAQAllocator* allocator, const char* text) {
  if (text == nullptr) return nullptr;
  char* copy = ZAQStrdup(allocator, text);
  if (copy == nullptr) throw ZAQ_ERROR_NO_MEMORY;
  return copy;
}

bool Contains(const char* text, const std::string& part) {
  // A null text counts as empty, so TermFilterExceptCategory accepts a record without a category
  // text.
  return std::strstr(text != nullptr ? text : "", part.c_str()) != nullptr;
}

}  // namespace

TermRecord::TermRecord(const TermRecord& other) { CopyFrom(other); }

TermRecord::TermRecord(TermRecord&& other) noexcept {
  // Both records hold the same pointers after this, so the source's are cleared to keep its
  // destructor from freeing them.
  std::memcpy(static_cast<void*>(this), &other, sizeof *this);
  other.term = other.category_path = other.category_text = nullptr;
}

TermRecord& TermRecord::operator=(const TermRecord& other) {
  if (this != &other) {
    // The copy is made before anything is released, so a failed duplicate leaves this record
    // unchanged.
    TermRecord copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TermRecord& TermRecord::operator=(TermRecord&& other) noexcept {
  if (this != &other) {
    // Must come before the bytes are overwritten, as it needs the old pointers and the old
    // allocator.
    Release();
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    other.term = other.category_path = other.category_text = nullptr;
  }
  return *this;
}

TermRecord::~TermRecord() { Release(); }

void TermRecord::Release() {
  for (char** text : {&term, &category_path, &category_text}) {
    if (*text != nullptr) ZAQFree(allocator, *text);
    *text = nullptr;
  }
}

void TermRecord::CopyFrom(const TermRecord& other) {
  // Brings over the allocator that the duplicates need. The borrowed pointers are then cleared, so
  // a Release after a failure frees only texts made here.
  std::memcpy(static_cast<void*>(this), &other, sizeof *this);
  term = category_path = category_text = nullptr;
  try {
    term = DupOrThrow(allocator, other.term);
    category_path = DupOrThrow(allocator, other.category_path);
    category_text = DupOrThrow(allocator, other.category_text);
  } catch (...) {
    // A throwing constructor gets no destructor call, so the texts already duplicated are freed
    // here.
    Release();
    throw;
  }
}

bool TermFilterByCategory::Accept(const TermRecord& record) const {
  return m_category.empty() || Contains(record.category_text, m_category);
}

bool TermFilterExceptCategory::Accept(const TermRecord& record) const {
  static const std::string recent(kRecentTermsCategory);
  return !Contains(record.category_text, recent);
}

bool TermFilterIsNotNegative::Accept(const TermRecord& record) const {
  for (const TermRecord& n : m_negative) {
    if (n.attribute_word1 == record.attribute_word1 && n.match2 == record.match2 &&
        n.match3 == record.match3) {
      return false;
    }
  }
  return true;
}

void MakeTermsMd5List(const TermRecordVector& records, EngineString& out) {
  bool first = true;
  for (const TermRecord& r : records) {
    const char* text = r.term != nullptr ? r.term : "";
    unsigned char digest[kMD5DigestSize];
    MD5Digest(text, static_cast<uint32_t>(std::strlen(text)), digest);
    char hex[kMD5HexSize];
    MD5HexDigest(hex, digest);
    // A blank goes between digests only, so two records append 32 + 1 + 32 = 65 characters; text
    // already in out gets no separator.
    if (!first) out += ' ';
    out.append(hex, 32);
    first = false;
  }
}
