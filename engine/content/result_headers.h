// The header maps of a message's MIME entities: every header an entity carries, with its
// value converted to UTF-8 on demand, plus the headers that the rules add, kept in a second
// table so that the session can put them on the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/containers/collection.h"
#include "foundation/containers/map.h"
#include "foundation/containers/shared_holder.h"
#include "foundation/containers/strings_hash.h"
#include "foundation/core/memory.h"
#include "foundation/strings/testring.h"
#include "zaq/allocator.h"
#include "zaq/loader.h"

class DecWordsIterator;
class EntityHeaderRecord;
class MimeEntity;

// One value of a header.
class ZAQHeaderData {
 public:
  // Never null.
  virtual const char* GetValue(int32_t code_page) = 0;
  virtual ~ZAQHeaderData() = default;
};

// A value given by the rules, kept as a copy.
class ZAQHeaderDataSimple : public ZAQHeaderData {
 public:
  // Throws ZAQErrorException with the string's code when the copy cannot be made.
  ZAQHeaderDataSimple(const ZAQAllocator* allocator, const char* value);
  const char* GetValue(int32_t code_page) override;

 private:
  TEStringA m_value;
};

// A header of a MIME entity: its decoded bytes (borrowed from the entity) and the words
// inside them, converted to UTF-8 once per code page.
class ZAQHeaderDataMime : public ZAQHeaderData {
 public:
  // Takes a count on words; throws ZAQErrorException(3) when it is empty. A negative length
  // means that the bytes are NUL-terminated.
  ZAQHeaderDataMime(const ZAQAllocator* allocator, LoaderContext* context,
                    const unsigned char* bytes, int32_t length,
                    jusk::SharedRef<DecWordsIterator>* words);
  ~ZAQHeaderDataMime() override;
  ZAQHeaderDataMime(const ZAQHeaderDataMime&) = delete;
  ZAQHeaderDataMime& operator=(const ZAQHeaderDataMime&) = delete;

  // Code page 0 stands for KOI8-R (13): the charset of bytes that no encoded word labels.
  // Null only when the cache cannot take the entry.
  const char* GetValue(int32_t code_page) override;

 private:
  const ZAQAllocator* m_allocator;
  LoaderContext* m_context;
  const unsigned char* m_bytes;
  int32_t m_length;
  jusk::SharedRef<DecWordsIterator>* m_words;
  jusk::map<int, TEStringA> m_cache;
};

// Appends to out the UTF-8 form of length bytes (negative: up to the NUL) whose encoded words
// the iterator gives: each word from its own charset, the rest from default_code_page.
bool ConvertWords2UTF8(LoaderContext* context, const unsigned char* bytes, int32_t length,
                       DecWordsIterator* words, TEStringA& out, int32_t default_code_page);

// The hash of the header tables: the first four bytes of the name, lower-cased (A-Z,
// windows-1251 capitals), as a little-endian number.
uint32_t HeaderNameHash(const char* name);
// 0 when the names are equal ignoring the case of A-Z only.
int HeaderNameCompare(const char* a, const char* b);

// A header the rules add is one line, "name: value", no longer than a mail server accepts.
constexpr size_t kMaxResultHeaderLine = 998;
// All headers the rules add to one message ("name: value" of each) stay within this.
constexpr size_t kMaxAddedHeaderBytes = size_t{64} << 10;

// The headers of one MIME entity and those added to it.
class ZAQHeaders {
 public:
  // Throws ZAQErrorException(3) when the tables cannot be allocated.
  ZAQHeaders(const ZAQAllocator* allocator, LoaderContext* context);
  virtual ~ZAQHeaders();
  ZAQHeaders(const ZAQHeaders&) = delete;
  ZAQHeaders& operator=(const ZAQHeaders&) = delete;

  // One more occurrence of the name. Names and values with CR or LF, names that are not a
  // header name (printable ASCII without ':'), a line past kMaxResultHeaderLine and a header
  // that would take the added ones past kMaxAddedHeaderBytes are refused. A failure changes
  // nothing.
  virtual bool AddHeader(const char* name, const char* value);
  // The header's only occurrence afterwards, the entity's own ones included. A failure
  // changes nothing.
  virtual bool SetHeader(const char* name, const char* value);
  virtual void DelHeader(const char* name);
  virtual bool HasHeader(const char* name);
  // The next occurrence: the counter is shared by all names and restarts with
  // SetIteratorStart. Null when there is no such occurrence.
  virtual const char* GetHeaderValue(const char* name, int32_t code_page);
  virtual int SetIteratorStart();

  // Next entry of all headers / of the added headers, with its value for code page 0.
  bool GetHeaderFull(const char** name, const char** value);
  bool GetNewHeader(const char** name, const char** value);

  // An entity's own header; takes the holder on success. The name must outlive the object.
  bool AddEntityHeader(const char* name, ZAQHeaderData* holder);
  // Every header of the entity, its records in one block; on failure nothing is added. The
  // entity must outlive the object.
  bool AddEntityHeaders(MimeEntity* entity);
  // The added headers' bytes are counted in counter (shared by the message's entities; it
  // must outlive the object) instead of in the object's own.
  void ShareAddedBytes(size_t* counter) { m_added_bytes = counter; }

 private:
  bool Step(StringsHash& table, StringsHash::Cursor& cursor, const char** name,
            const char** value, int line);
  // The name and value tests of AddHeader and SetHeader (a refusal is logged under
  // operation), with the name's length and the value's up to kMaxResultHeaderLine + 1.
  static bool Acceptable(const char* operation, const char* name, const char* value,
                         size_t* name_length, size_t* value_length);
  // Inserts a new added header; the entry's holder owns the copy of the name. The lengths are
  // the name's and the value's (the value's counted up to kMaxResultHeaderLine + 1).
  ZAQHeaderData* InsertAdded(const char* name, size_t name_length, const char* value,
                             size_t value_length);
  void* AllocateAdded(size_t size);
  // Frees an added header's holder made by AllocateAdded.
  void ReleaseAdded(ZAQHeaderData* holder);
  // Removes and destroys every occurrence of the name except keep.
  void RemoveAll(const char* name, ZAQHeaderData* keep);
  // A record of the entity's block is destroyed in place, any other holder freed.
  void Destroy(ZAQHeaderData* holder);

  const ZAQAllocator* m_allocator;
  LoaderContext* m_context;
  StringsHash m_all;
  StringsHash m_added;
  int32_t m_occurrence = 0;
  StringsHash::Cursor m_all_cursor;
  StringsHash::Cursor m_added_cursor;
  EntityHeaderRecord* m_records = nullptr;
  int32_t m_record_count = 0;
  static constexpr size_t kAddedBlockBytes = 2048;
  unsigned char* m_added_block = nullptr;  // the first added headers, see AllocateAdded
  size_t m_added_block_used = 0;
  size_t m_own_added_bytes = 0;
  size_t* m_added_bytes = &m_own_added_bytes;
  // Set when a record was destroyed before the object, or a holder lives outside both
  // blocks: the destructor then walks the table instead of the blocks.
  bool m_records_removed = false;
  bool m_loose_holders = false;
};

// The stack of a walk over a message's entity tree: the first entries in place, which most
// trees never pass, the rest in a vector (whose entries are always the latest ones).
class EntityWalkStack {
 public:
  explicit EntityWalkStack(const ZAQAllocator* allocator) : m_more(StdAllocator<MimeEntity*>(allocator)) {}
  bool Empty() const { return m_used == 0 && m_more.empty(); }
  // Throws std::bad_alloc when the vector cannot grow.
  void Push(MimeEntity* entity) {
    if (m_used < kInPlace) {
      m_first[m_used++] = entity;
    } else {
      m_more.push_back(entity);
    }
  }
  MimeEntity* Pop() {
    if (!m_more.empty()) {
      MimeEntity* entity = m_more.back();
      m_more.pop_back();
      return entity;
    }
    return m_first[--m_used];
  }

 private:
  static constexpr size_t kInPlace = 16;
  MimeEntity* m_first[kInPlace];
  size_t m_used = 0;
  std::vector<MimeEntity*, StdAllocator<MimeEntity*>> m_more;
};

// One ZAQHeaders per MIME entity of the message, the message itself first.
class ZAQFullHeaders {
 public:
  ZAQFullHeaders(const ZAQAllocator* allocator, LoaderContext* context);
  virtual ~ZAQFullHeaders();
  ZAQFullHeaders(const ZAQFullHeaders&) = delete;
  ZAQFullHeaders& operator=(const ZAQFullHeaders&) = delete;

  // Null outside 0 <= index < Count().
  virtual ZAQHeaders* GetHeader(int32_t index);

  // Adds the entities of the tree: an entity, then its next sibling's subtree, then its own
  // children. On failure nothing is added.
  bool AddOldHeaders(MimeEntity* root);
  int32_t Count() const { return m_headers.Count(); }

 private:
  bool AddEntity(MimeEntity* entity);

  const ZAQAllocator* m_allocator;
  LoaderContext* m_context;
  size_t m_added_bytes = 0;  // of every entity's added headers; outlives them
  jusk::collection<ZAQHeaders> m_headers;
};
