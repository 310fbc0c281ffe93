// The processor-wide fold of words that mix Latin and Cyrillic look-alike letters into one
// script. Three windows-1251 tables of 256 bytes: the script class of each byte (1 Latin
// without a Cyrillic look-alike, 2 Cyrillic without a Latin one), the map to Latin and the
// map to Cyrillic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "zaq/allocator.h"
#include "zaq/txmorph.h"

namespace filtration {

class ScriptFold {
 public:
  static constexpr uint8_t kClassLatin = 1;
  static constexpr uint8_t kClassCyrillic = 2;
  // The rewrite buffer of one word and the room it keeps free at its end.
  static constexpr size_t kBufferSize = 5116;
  static constexpr size_t kBufferReserve = 6;

  // The results of Fold.
  static constexpr int kLeftAlone = 0;
  static constexpr int kFolded = 1;

  explicit ScriptFold(const ZAQAllocator* allocator);
  ScriptFold(const ScriptFold&) = delete;
  ScriptFold& operator=(const ScriptFold&) = delete;
  ~ScriptFold();

  // The built-in tables.
  void UseBuiltIn();
  // From the sections base + 1, + 2, + 3: copied into a block of its own, or pointed at
  // (their data must then outlive this). 0; -104 for a section missing or shorter than 256
  // bytes; -12 no memory.
  int Open(fstorage* storage, uint32_t base, bool copy);
  // 0; -104 when a section cannot be made or written.
  int Save(fstorage* storage, uint32_t base) const;
  bool IsLoaded() const { return classes_ != nullptr; }
  // Whether Fold surely leaves the word alone: each of its bytes is ASCII that the Latin table
  // keeps and that is not classed Cyrillic (so that the Cyrillic table is never taken).
  bool LeavesAlone(const char* word, size_t length) const {
    for (size_t i = 0; i < length; ++i) {
      if (!inert_[static_cast<uint8_t>(word[i])]) return false;
    }
    return true;
  }
  void Unload();

  const uint8_t* classes() const { return classes_; }
  const uint8_t* to_latin() const { return to_latin_; }
  const uint8_t* to_cyrillic() const { return to_cyrillic_; }

  // Folds one word of length bytes into out (room for out_size bytes and a NUL; at most
  // kBufferSize - kBufferReserve bytes are written). Without txmorph the word is single-byte
  // windows-1251; with it UTF-8. default_latin folds words of look-alike letters only (or of
  // both kinds) to Latin. 1 with the folded word in out and its length in out_length; 0 when
  // the word is left alone; -22 for bad arguments or tables not loaded; -12 no memory.
  int Fold(const char* word, size_t length, bool default_latin, txmorph_interface* txmorph,
           char* out, size_t out_size, size_t* out_length) const;

 private:
  int FoldChars(const char* word, size_t length, bool default_latin, txmorph_interface* txmorph,
                void* scratch, char* out, size_t out_size, size_t* out_length) const;
  // A word whose every byte is its own table byte: single-byte text, or ASCII in UTF-8; the
  // script classes of its bytes OR-ed, whether all are ASCII digits and the change bits of its
  // bytes OR-ed.
  int FoldBytes(const uint8_t* word, size_t length, uint8_t classes, bool digits_only,
                uint8_t changed, bool default_latin, txmorph_interface* txmorph, char* out,
                size_t out_size, size_t* out_length) const;
  // The table a word of these script classes folds through, null for none.
  const uint8_t* TableOf(uint8_t classes, bool default_latin) const;
  // Notes which bytes each table changes, once the tables are set.
  void NoteChanges();

  const ZAQAllocator* allocator_;
  uint8_t* block_ = nullptr;  // owned copy of the three tables
  const uint8_t* classes_ = nullptr;
  const uint8_t* to_latin_ = nullptr;
  const uint8_t* to_cyrillic_ = nullptr;
  // Per byte, kChangedToLatin and kChangedToCyrillic when that table maps it elsewhere.
  static constexpr uint8_t kChangedToLatin = 1;
  static constexpr uint8_t kChangedToCyrillic = 2;
  uint8_t changes_[256] = {};
  bool inert_[256] = {};
};

}  // namespace filtration
