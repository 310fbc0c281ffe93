// The stored sections of a language slot made of arbitrary bytes: a charset (header and six
// tables), a stop-word list, the three script-fold tables and a word set, each read in both
// of its modes and then used, which must stay within the sections.
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/storage/fstorage.h"
#include "plugins/filtration/database/section_stream.h"
#include "plugins/filtration/linguistic/charset.h"
#include "plugins/filtration/linguistic/pat_tree_fs.h"
#include "plugins/filtration/linguistic/script_fold.h"
#include "plugins/filtration/linguistic/stop_words.h"
#include "plugins/filtration/tests/scratch_storage.h"

namespace {

constexpr uint32_t kSlot = 0x15A0100;
// The sections the input fills, in order: charset header and tables, stop words, script-fold
// tables, word set.
constexpr uint32_t kSections[] = {kSlot + 0x20, kSlot + 0x21, kSlot + 0x22, kSlot + 0x23,
                                  kSlot + 0x24, kSlot + 0x25, kSlot + 0x26, kSlot + 0x10,
                                  0x15A0001,    0x15A0002,    0x15A0003,    kSlot + 0x30};

int ReadAll(void*, fstorage_stream_reader* reader) {
  uint8_t buffer[64];
  int64_t n;
  while ((n = reader->read(reader, buffer, sizeof buffer)) > 0) {
  }
  return n < 0 ? static_cast<int>(n) : 0;
}

void Use(const filtration::CCharSet& charset, const filtration::StopWords& stop) {
  for (uint32_t n = 1; n <= stop.Count() && n < 64; ++n) {
    const char* word = stop.Word(n);
    if (word != nullptr) (void)stop.Lookup(word, std::strlen(word));
  }
  const char token[] = "\xC3\xA9t\xE9\x92s";
  (void)stop.Lookup(token, sizeof token - 1);
  for (int b = 0; b < 256; b += 17) {
    const char c = static_cast<char>(b);
    (void)charset.IsLanguageLetter(&c, 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetThreshold(ZAQ_LOG_QUIET);
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  fstorage* storage = filtration_testing::ScratchStorage(allocator);
  if (storage == nullptr) return 0;
  // Pieces of {u16 length, bytes}; a section without a piece stays missing.
  size_t pos = 0;
  for (uint32_t id : kSections) {
    if (size - pos < 2) break;
    size_t length = data[pos] | (size_t{data[pos + 1]} << 8);
    pos += 2;
    if (length > size - pos) length = size - pos;
    fstorage_section* section = fstorage_section_create(storage, id);
    if (section != nullptr) fstorage_section_set_data(section, data + pos, length);
    pos += length;
  }

  for (auto mode : {filtration::CCharSetFS::OpenMode::kUpdate,
                    filtration::CCharSetFS::OpenMode::kReadOnly}) {
    filtration::CCharSetFS charset(allocator, nullptr);
    if (charset.Open(storage, kSlot + 0x20, mode) == 0) {
      filtration::StopWords stop(allocator, &charset);
      if (stop.Load(storage, kSlot + 0x10) == 0) Use(charset, stop);
    }
  }
  for (bool copy : {false, true}) {
    filtration::ScriptFold fold(allocator);
    if (fold.Open(storage, 0x15A0000, copy) == 0) {
      char out[32];
      size_t length = 0;
      (void)fold.Fold("\xEC" "o\xEB" "0", 4, true, nullptr, out, sizeof out, &length);
    }
  }
  if (pat_tree_t tree = pat_tree_fs_open_ro(allocator, storage, kSlot + 0x30)) {
    const uint64_t count = pts_items_count(tree);
    for (uint64_t id = 0; id <= count + 1 && id < 64; ++id) (void)pts_find_id(tree, id);
    pat_tree_destroy(tree);
  }
  if (fstorage_section* section = fstorage_get_section(storage, kSlot + 0x30)) {
    fstorage_stream_callbacks callbacks{nullptr, ReadAll, nullptr, nullptr};
    (void)fstorage_section_stream(section, &callbacks);
  }
  fstorage_destroy(storage);
  return 0;
}
