// What the compilers hand to the image library and to the shingles writer, recorded: an image
// library whose bases and compilers write down their calls (a compiler saves the texts it got
// into its section, one per line), and a shingles writer that keeps its documents.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fake_image_library.h"
#include "foundation/obx/object.h"
#include "foundation/storage/fstorage.h"
#include "zaq/obx/search.h"

namespace database_test {

// One record is shared by the library and the bases and compilers it makes. It belongs to the test
// and has to outlive them, and it still holds the inserted texts after the compilers are
// destroyed.
struct ImageRecord {
  // CreateIMQBase: the storage and access of each base, in order.
  std::vector<std::pair<fstorage*, int>> bases;
  // Load of each base: (create missing, open structures).
  std::vector<std::pair<int, int>> loads;
  // CompileUpdates of each base: (update count, keep-samples flag).
  std::vector<std::pair<uint32_t, int>> compiles;
  int destroyed_bases = 0;
  std::vector<uint32_t> md5_sections;  // CreateIMQMD5Compiler
  std::vector<uint32_t> typed;         // CreateIMQ13Compiler
  std::map<uint32_t, std::vector<std::string>> inserted;  // by section
  int destroyed_compilers = 0;
  // These three are set by the test and returned by Load, CompileUpdates and SaveToStorage; 0 lets
  // a save go ahead.
  int load_result = 0;
  int compile_result = 0;
  int save_result = 0;
};

// Records a call before returning the chosen result, so a load or compile that is made to fail
// still shows up in the record.
class RecordingBase : public IMQBase {
 public:
  explicit RecordingBase(ImageRecord* record) : record_(record) {}
  int Load(int create_missing, int open_structures) override {
    record_->loads.emplace_back(create_missing, open_structures);
    return record_->load_result;
  }
  int GetConfig(IMQConfig*) override { return 0; }
  int SetConfig(const IMQConfig*) override { return 0; }
  bool HasConfig() override { return false; }
  int Refused() override { return -2; }
  int CompileUpdates(IMQBase**, uint32_t count, int keep_samples) override {
    record_->compiles.emplace_back(count, keep_samples);
    return record_->compile_result;
  }
  int GetSection(uint32_t, IMQAbstractSection**) override { return -12; }
  const ZAQAllocator* GetAllocator() override { return nullptr; }
  fstorage* GetStorage() override { return nullptr; }

 private:
  ImageRecord* record_;
};

// Holds no texts itself: they go into the record under the section id, so two compilers for the
// same section add to one list and save the same content.
class RecordingCompiler : public IMQCompiler {
 public:
  RecordingCompiler(ImageRecord* record, uint32_t section) : record_(record), section_(section) {}
  int64_t Serialize(void*) override { return 0; }
  int64_t Deserialize(const void*) override { return -1; }
  int64_t SerializedSize() override { return 0; }
  // Looking up with operator[] adds an empty list for a section that has none, so after this call
  // the section is a key of inserted even if no text ever came.
  bool IsValid() override { return !record_->inserted[section_].empty(); }
  int SaveToSection(fstorage_section*) override { return -1; }
  int SaveToStorage(fstorage* storage) override {
    // Checked first, so a save that is made to fail leaves the storage untouched.
    if (record_->save_result != 0) return record_->save_result;
    std::string text;
    // The texts "a" and "b" become "a\nb\n"; with no texts, the section is still created or
    // replaced, with empty data.
    for (const std::string& line : record_->inserted[section_]) text += line + "\n";
    fstorage_section* section = fstorage_get_section(storage, section_);
    if (section == nullptr) section = fstorage_section_create(storage, section_);
    return section != nullptr && fstorage_section_set_data(section, text.data(), text.size()) == 0 ? 0 : -9;
  }
  int SaveToFile(const char*) override { return -1; }
  int LoadFromSection(fstorage_section*) override { return -1; }
  int LoadFromStorage(fstorage*) override { return -1; }
  int LoadFromFile(const char*) override { return -1; }
  uint32_t GetSectionId() override { return section_; }
  const ZAQAllocator* GetAllocator() override { return nullptr; }
  // The text "refused" stands for one the compiler turns down: it gives -1 and is not recorded.
  // The length comes from the sequence, so the data needs no terminating zero.
  int32_t Insert(const IMQSequence* sequence) override {
    std::string text(static_cast<const char*>(sequence->data), sequence->length);
    if (text == "refused") return -1;
    record_->inserted[section_].push_back(text);
    return 0;
  }
  int32_t Search(const IMQSequence*) override { return -1; }
  void* GetClassifier() override { return nullptr; }
  // Goes through Insert, so these texts land in the same list and "refused" is turned down here as
  // well.
  int32_t InsertInformation(const char* text) override {
    const IMQSequence sequence{text, static_cast<uint32_t>(std::strlen(text))};
    return Insert(&sequence);
  }
  int32_t FindSignature(const char*) override { return -1; }

 private:
  ImageRecord* record_;
  uint32_t section_;
};

// Replaces only the creation and release of bases and compilers; the remaining calls get
// FakeImageLibrary's fixed answers.
class RecordingImageLibrary : public FakeImageLibrary {
 public:
  // calls_ is not yet constructed when its address is passed on, which works because the base
  // constructor only stores the pointer. The overrides below write to record_ instead.
  RecordingImageLibrary(const ZAQAllocator* allocator, LoaderContext* context, ImageRecord* record)
      : FakeImageLibrary(allocator, context, &calls_), record_(record) {}

  IMQBase* CreateIMQBase(fstorage* storage, const ZAQAllocator*, int access) override {
    record_->bases.emplace_back(storage, access);
    return new RecordingBase(record_);
  }
  void DestroyIMQBase(IMQBase* base) override {
    ++record_->destroyed_bases;
    delete base;
  }
  // Records the type as it was asked for, while the compiler files its texts under the section
  // that ImqSectionForType gives for it. CreateIMQMD5Compiler gets the section directly.
  IMQCompiler* CreateIMQ13Compiler(const ZAQAllocator*, uint32_t type, void*) override {
    record_->typed.push_back(type);
    return new RecordingCompiler(record_, ImqSectionForType(type));
  }
  IMQCompiler* CreateIMQMD5Compiler(const ZAQAllocator*, uint32_t section) override {
    record_->md5_sections.push_back(section);
    return new RecordingCompiler(record_, section);
  }
  void DestroyIMQCompiler(IMQCompiler* compiler) override {
    ++record_->destroyed_compilers;
    delete compiler;
  }

 private:
  ImageCalls calls_;
  ImageRecord* record_;
};

// The untyped pointer must be an ImageRecord, not the ImageCalls that MakeFakeImageLibrary takes,
// since the cast is not checked.
inline PluginInterface* MakeRecordingImageLibrary(LoaderContext* context, void* record) {
  return new (context->allocator)
      RecordingImageLibrary(context->allocator, context, static_cast<ImageRecord*>(record));
}

// A shingles index writer that keeps what it is asked to do.
class RecordingWriter : public autox::ISearchWriter {
 public:
  using Interfaces = obx::InterfaceList<autox::ISearchWriter>;
  virtual ~RecordingWriter() = default;

  obx::result_t AddDocument(uint64_t document, const uint64_t* shingles, size_t count) override {
    // Copies the shingles, so the caller may reuse its array after the call. The document is
    // recorded even when result is set to an error.
    added.emplace_back(document, std::vector<uint64_t>(shingles, shingles + count));
    return result;
  }
  obx::result_t RemoveDocument(uint64_t document) override {
    removed.push_back(document);
    return result;
  }
  obx::result_t Commit() override {
    ++commits;
    return commit_result;
  }

  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> added;
  std::vector<uint64_t> removed;
  int commits = 0;
  // Separate from commit_result, so a test can let documents through and fail only the commit, or
  // the other way round.
  obx::result_t result = obx::errors::kOk;
  obx::result_t commit_result = obx::errors::kOk;
};

}  // namespace database_test
