// The signature database: one fingerprint summary per sample document with its category and
// sample id, an inverted index from word ids to the samples holding them, and a stop
// dictionary of word ids that never count. The check looks documents up in it, the compiler
// adds samples, the database file saves it (native form used in place, or portable form) and
// the database merge joins two of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "plugins/filtration/catalogue/catalogue.h"
#include "plugins/filtration/linguistic/lingproc.h"
#include "zaq/allocator.h"
#include "zaq/filtration.h"
#include "zaq/loader.h"

struct sigdb;

namespace filtration {

// Sections of the signature database in the filtration database file.
constexpr uint32_t kSigConfigSection = 0x1400000;
constexpr uint32_t kSigPostingsSection = 0x1400001;
constexpr uint32_t kSigIndexSection = 0x1400002;
constexpr uint32_t kSigStreamedIndexSection = 0x1400003;
constexpr uint32_t kSigStopSection = 0x1400004;
constexpr uint32_t kSigSamplesSection = 0x1400005;

constexpr int kSigReadOnly = 1;
constexpr int kSigWritable = 2;

constexpr int kSigFormNative = 0;
constexpr int kSigFormPortable = 1;

// Configuration flag: compare word ids exactly instead of folded.
constexpr uint32_t kSigExactIds = 0x1;
// Junk mask values: 0 runs every test, this one none.
constexpr uint32_t kSigNoJunkTests = 0x80000000u;

constexpr uint32_t kSigMaxMergedSamples = 65535;

// Fingerprint flags.
constexpr uint32_t kFingerprintKeepAll = 0x1;
constexpr uint32_t kFingerprintSerialised = 0x2;

// Bits 26 and 27 never count; for ids of tag 3 and above neither do bits 18 to 25.
inline uint32_t FoldWordId(uint32_t id) {
  return (id >= 0x30000000u ? id & 0xFC03FFFFu : id) & 0xF3FFFFFFu;
}
constexpr uint32_t kWordIdMask = 0xF3FFFFFFu;
constexpr uint32_t WordTag(uint32_t id) { return id >> 28; }

}  // namespace filtration

// One sample: 64 bytes, as stored in the native samples section.
struct sigdb_docinfo {
  uint64_t words;
  uint64_t distinct;
  uint64_t placeholders;
  uint64_t category_id;
  double norm;
  uint8_t sample_id[16];
  uint32_t language;
  uint32_t second_language;
};
static_assert(sizeof(sigdb_docinfo) == 64 && offsetof(sigdb_docinfo, norm) == 32 &&
              offsetof(sigdb_docinfo, sample_id) == 40 && offsetof(sigdb_docinfo, language) == 56);

// One word of a fingerprint.
struct cf_fingerprint_entry {
  uint32_t id;
  uint64_t occurrences;
};

// A document's fingerprint; sigdb_free_fingerprint releases it.
struct cf_fingerprint {
  uint64_t words;
  uint64_t distinct;
  uint64_t placeholders;
  uint32_t language;
  uint32_t second_language;
  double norm;
  uint64_t number_count;
  cf_fingerprint_entry* numbers;
  uint64_t word_count;
  cf_fingerprint_entry* word_entries;
};

// --- The database ----------------------------------------------------------------------------

// A new, writable database: the configuration (null: the defaults) with zero fields taking the
// defaults, the default stop words looked up through the processor (none without one).
sigdb* sigdb_create(const ZAQAllocator* allocator, LoaderContext* context,
                    const sigdb_config* config, cf_lingproc* processor);
// The database stored in a storage, in mode kSigReadOnly or kSigWritable; null when a section
// is missing or damaged (the storage's last error tells -2 or -3 for a missing one). The
// native sections are used in place: the storage must stay open as long as the database.
sigdb* sigdb_open(const ZAQAllocator* allocator, LoaderContext* context, fstorage* storage,
                  int mode, cf_lingproc* processor);
// Writes the database into a writable storage in form 0 (native) or 1 (portable): 0 or -1.
int sigdb_save(sigdb* db, fstorage* storage, int form);
// Null is accepted: 0.
int sigdb_destroy(sigdb* db);
// Appends the samples and postings of src to the writable dst, categories renumbered through
// the map (null: kept) and words re-identified through dst's processor: 0 or -1.
int sigdb_merge(sigdb* dst, sigdb* src, const cf_category_id_map* map);

const sigdb_config* sigdb_configuration(const sigdb* db);
uint64_t sigdb_sample_count(const sigdb* db);
// The sample at an index (false past the end).
bool sigdb_sample(const sigdb* db, uint64_t index, sigdb_docinfo* out);
// Postings of a word id: calls visit(sample index, occurrences) for the stored index, then the
// samples added since the open; the number of postings.
uint64_t sigdb_postings(const sigdb* db, uint32_t id,
                        void (*visit)(uint64_t sample, uint64_t occurrences, void* user),
                        void* user);
// True when the stop dictionary holds the id.
bool sigdb_is_stop_word(const sigdb* db, uint32_t id);
uint64_t sigdb_stop_word_count(const sigdb* db);
// Adds ids to the stop dictionary: 0, or -1 (no memory, a borrowed dictionary).
int sigdb_add_stop_words(sigdb* db, const uint32_t* ids, uint64_t count);
// Whether the samples array is the loaded section's (nothing copied) and its capacity.
bool sigdb_samples_in_place(const sigdb* db);
uint64_t sigdb_samples_capacity(const sigdb* db);

// --- Fingerprints and lookup -----------------------------------------------------------------

// The fingerprint of a word list (flags kFingerprintKeepAll, kFingerprintSerialised); null
// when the document has too few words, the written form is malformed or memory runs out.
cf_fingerprint* sigdb_fingerprint(sigdb* db, const lp_result* words, uint32_t flags);
void sigdb_free_fingerprint(sigdb* db, cf_fingerprint* fingerprint);
// The best sample match per category, into hits (null: a new list of capacity 100); null on
// no memory, the given list then released.
cf_signature_hits* sigdb_lookup(sigdb* db, const cf_fingerprint* fingerprint,
                                cf_signature_hits* hits);
// Appends a fingerprint as a sample: 0, or -1 (read-only, no memory). *out_index is set
// always (the new index, or the count on failure).
int sigdb_add_sample(sigdb* db, const cf_fingerprint* fingerprint, uint64_t category_id,
                     const uint8_t sample_id[16], uint64_t* out_index);

// Hit lists.
cf_signature_hits* cf_signature_hits_create(const ZAQAllocator* allocator, uint64_t capacity);
cf_signature_hits* cf_signature_hits_copy(const cf_signature_hits* hits);
void cf_signature_hits_free(cf_signature_hits* hits);

// --- Sample texts ----------------------------------------------------------------------------

struct cf_sample_text_split {
  const char* subject;
  uint64_t subject_length;
  const char* body;
  uint64_t body_length;
};
// Type 5: all body; type 0: header lines (From, Sent, To, Subject, CC, MsgID, Categories,
// CatTitles), then the body. Null for any other type.
cf_sample_text_split* cf_split_sample_text(const char* text, uint64_t length, int type,
                                           cf_sample_text_split* out);
