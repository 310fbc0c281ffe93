// The linguistic processor: cuts a document into tokens, guesses its languages from stop
// words and turns every token into word ids through a chain of modules (symbols, numbers,
// one dictionary per language and a common one), so that terms match regardless of
// inflection, case and charset. Its data lives in the filtration database's storage from the
// section 0x15a0000 on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/containers/array.h"
#include "foundation/storage/fstorage.h"
#include "zaq/allocator.h"
#include "zaq/filtration.h"
#include "zaq/loader.h"

namespace filtration {
class CLingProc;
}

// The handle of cf_lingproc_create.
struct cf_lingproc {
  filtration::CLingProc* processor;
  const ZAQAllocator* allocator;
};

// Flags of the processor.
constexpr uint32_t kLpDetectLanguages = 0x100;
constexpr uint32_t kLpDocumentLanguages = 0x200;
constexpr uint32_t kLpFirstLanguageOnly = 0x400;
constexpr uint32_t kLpAlsoCommon = 0x800;
constexpr uint32_t kLpFoldScripts = 0x1000;
constexpr uint32_t kLpFoldToLatin = 0x2000;
constexpr uint32_t kLpUtf8 = 0x4000;
constexpr uint32_t kLpSplitCjk = 0x10000;

// Processor states.
constexpr int kLpClosed = 0;
constexpr int kLpCreated = 1;
constexpr int kLpReadOnly = 2;
constexpr int kLpUpdate = 3;
constexpr int kLpDictionariesOnly = 4;

constexpr uint32_t kLpSectionBase = 0x15A0000;
// An LCID list meaning all five languages.
constexpr int32_t kLpAllLanguages = -1;

// What the create step takes; zero values take the defaults.
struct lp_create_config {
  int32_t module_selection;  // 0 both modules, 2 dictionary only, 3 second only
  int32_t module_flags;
  bool module_flags_given;
  int32_t default_lcid;  // 0: 1049
  int32_t charset_options;
  uint64_t max_token_length;  // counts when 1 to 1022; else 1023
  bool utf8;
  bool cjk_split;
};

// --- Documents --------------------------------------------------------------------------------

struct lp_fragment {
  uint64_t length;
  const char* text;
};

struct lp_token {
  const char* text;
  uint64_t offset;  // from the start of the fragments laid end to end
  uint16_t length;
};

struct lp_page {
  lp_page* next;
  uint64_t usable;
  uint64_t used;
  const ZAQAllocator* allocator;
};

struct lp_page_pool {
  lp_page* first;
  uint32_t page_size;
  uint64_t usable;
  const ZAQAllocator* allocator;
};

struct lp_document {
  explicit lp_document(const ZAQAllocator* allocator = nullptr);
  lp_document(const lp_document&) = delete;
  lp_document& operator=(const lp_document&) = delete;
  ~lp_document();

  const ZAQAllocator* allocator;
  jusk::array<lp_fragment*> fragments;
  jusk::array<lp_token> tokens;
  jusk::array<cf_span> spans;
  lp_page_pool pool;
  uint32_t primary_lcid = 0;
  uint32_t secondary_lcid = 0;
  uint8_t tokenized = 0;
  uint8_t detected = 0;
};

// Empties fragments, tokens, spans and the language pair, then adds text as a copied
// fragment (none for a null text): 0 or -12.
int lp_document_reset(lp_document* document, const char* text);
// A fragment of length bytes (-1: up to its NUL), copied into the pool or referenced (the
// caller's text must then outlive the document's use): 0, -12 or -22.
int lp_document_add(lp_document* document, const char* text, int64_t length, bool copy);
// Empties the document and keeps its pages and list storage.
void lp_document_clear(lp_document* document);

// --- Results ----------------------------------------------------------------------------------

// The growable array of a result: growth rounds up to a multiple of the step, and a reset
// gives the storage back only above the release threshold.
class CLingProcArray {
 public:
  CLingProcArray(const ZAQAllocator* allocator, uint64_t element_size, uint64_t step,
                 uint64_t release_threshold);
  CLingProcArray(const CLingProcArray&) = delete;
  CLingProcArray& operator=(const CLingProcArray&) = delete;
  virtual ~CLingProcArray();

  // Room for n elements in all: false on no memory.
  bool Reserve(uint64_t n);
  // Appends n elements (null: zero-filled): false on no memory.
  bool Append(const void* elements, uint64_t n);
  void Reset();
  // Empties the array and gives its storage back.
  void Release();

  void* data() const { return data_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t count() const { return count_; }
  void set_count(uint64_t count) { count_ = count; }

 private:
  const ZAQAllocator* allocator_;
  void* data_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t count_ = 0;
  uint64_t element_size_;
  uint64_t step_;
  uint64_t release_threshold_;
};

#pragma pack(push, 1)
struct lp_token_entry {
  uint64_t first_id;
  uint16_t id_count;
};

struct lp_mark_range {
  uint16_t kind;
  uint16_t flags;
  uint64_t first_token;
  uint64_t token_count;
};
#pragma pack(pop)

constexpr uint64_t kLpIdStep = 4096;
constexpr uint64_t kLpIdKeep = 20480;
constexpr uint64_t kLpEntryStep = 2048;
constexpr uint64_t kLpEntryKeep = 10240;

struct lp_result {
  explicit lp_result(const ZAQAllocator* allocator = nullptr);

  const ZAQAllocator* allocator;
  CLingProcArray ids;      // uint32_t word ids
  CLingProcArray entries;  // lp_token_entry per token
  jusk::array<lp_mark_range> marks;
  uint32_t primary_lcid = 0;
  uint32_t secondary_lcid = 0;

  const uint32_t* id_data() const { return static_cast<const uint32_t*>(ids.data()); }
  const lp_token_entry* entry_data() const {
    return static_cast<const lp_token_entry*>(entries.data());
  }
};

// The word list of every user: created empty (nothing allocated) in raw storage, reset at
// the start of each run (storage above the keep limits is given back), and emptied of all its
// storage by destroy, after which it is still an empty word list.
void lp_result_create(lp_result* result, const ZAQAllocator* allocator);
void lp_result_reset(lp_result* result);
void lp_result_destroy(lp_result* result);

// --- The processor ----------------------------------------------------------------------------

void lp_init_default_config(lp_settings* settings);

// Null on no memory. Takes the maximum tokens and the flags of the settings.
cf_lingproc* cf_lingproc_create(const ZAQAllocator* allocator, LoaderContext* context,
                                const lp_settings* settings);
// Mode 1 from a configuration and an LCID list (kLpAllLanguages, or zero-terminated): 0 or
// a negative code.
int lp_create(cf_lingproc* handle, const lp_create_config* config, const int32_t* lcids);
// The processor of a new database: the handle, or null after destroying it.
cf_lingproc* lp_create_from_settings(const lp_settings* settings, cf_lingproc* handle);
// Modes 2 (read-only), 3 (update) and 4 (dictionaries only) over an existing handle: 0 or
// a negative code.
int lp_open_mode(cf_lingproc* handle, fstorage* storage, int mode, const int32_t* lcids);
// A processor with the default configuration opened in a mode; null on failure, with the
// code in *error when error is given.
cf_lingproc* lp_open(const ZAQAllocator* allocator, LoaderContext* context, fstorage* storage,
                     int mode, int* error = nullptr);
cf_lingproc* lp_open_ro(const ZAQAllocator* allocator, LoaderContext* context,
                        fstorage* storage);
cf_lingproc* lp_open_update(const ZAQAllocator* allocator, LoaderContext* context,
                            fstorage* storage);
cf_lingproc* lp_open_dictionaries(const ZAQAllocator* allocator, LoaderContext* context,
                                  fstorage* storage);
int lp_save(cf_lingproc* handle, fstorage* storage, bool big_endian, bool used_only);
void lp_destroy(cf_lingproc* handle);

int lp_state(const cf_lingproc* handle);
uint32_t lp_flags(const cf_lingproc* handle);
void lp_set_flags(cf_lingproc* handle, uint32_t flags);
uint64_t lp_max_words(const cf_lingproc* handle);
void lp_set_max_words(cf_lingproc* handle, uint64_t max_words);
// Clears the used mark of every language slot.
void lp_clear_used(cf_lingproc* handle);
// The LCIDs of the language slots, in slot order; their number.
int lp_languages(const cf_lingproc* handle, uint32_t* lcids, int capacity);
// The tag of the dictionary module of an LCID (0 for LCID 0, 15 for none).
uint32_t lp_language_tag(const cf_lingproc* handle, uint32_t lcid);
// Words held by the dictionary module of a tag, -1 without one.
int64_t lp_dictionary_count(const cf_lingproc* handle, uint32_t tag);

int lp_process(cf_lingproc* handle, lp_document* document, lp_result* result);
// One text through the module chain over the slots of an LCID list (kLpAllLanguages, or
// zero-terminated): the number of ids, which may exceed the capacity.
int lp_word_lookup(cf_lingproc* handle, uint32_t* ids, uint64_t capacity, const char* text,
                   int64_t length, const int32_t* lcids);
int lp_id_to_text(cf_lingproc* handle, uint32_t id, char* out, uint64_t size);
// The kind the module of a tag reports: -1 without a module, 0 when it reports none.
int lp_module_kind(const cf_lingproc* handle, uint32_t tag);
// One module asked directly (room for 128 ids).
int lp_module_lookup(cf_lingproc* handle, uint32_t tag, uint32_t* ids, const char* text,
                     int64_t length);
