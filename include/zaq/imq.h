// The image signature library's interface object and the records that cross it. Callers
// index the operations by slot: 0 destructor, 1 GetAllocator, 2 SetLogLevel (from the bases),
// then 3 to 20. The library's own objects (work buffers, configurations, signature data,
// bases, sections, compilers) are declared here whole, as the engine reads some in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/interface.h"
#include "zaq/loader.h"

struct fstorage;
struct fstorage_section;
struct IMQLibrary;  // per-session work buffers, the library's own

// One signature as the operations exchange it. The data belongs to whoever made the item and
// is freed through the same allocator record.
struct IMQSignatureItem {
  unsigned char* data;
  uint64_t size;
  uint32_t type;
  uint32_t frame;
};
static_assert(sizeof(IMQSignatureItem) == 24);

// The signatures of one image, with the statistics of its frames.
struct IMQData {
  IMQSignatureItem* signatures;
  uint32_t capacity;
  uint32_t count;
  uint8_t broken;  // a supported format that could not be decoded
  // A bound of the outline recognition (outlines of a raster, pixels of the image) left part
  // of the image unread: its shape signatures come from what was read.
  uint8_t cut;
  uint32_t frame_index;
  int32_t accepted_frames;
  int32_t text_frames;
  int32_t total_outlines;
  int32_t total_groups;
  int32_t total_lines;
  uint32_t best_outlines;
  uint32_t best_groups;
  uint32_t best_lines;
  uint32_t best_coverage;
  uint32_t best_width;
  uint32_t best_height;
  uint32_t width;
  uint32_t height;
  uint32_t image_type;  // 0 unknown, 1 JPEG, 2 PNG, 3 GIF
};
static_assert(offsetof(IMQData, broken) == 16 && offsetof(IMQData, cut) == 17 && offsetof(IMQData, frame_index) == 20);
static_assert(offsetof(IMQData, image_type) == 76 && sizeof(IMQData) == 80);

// The image library's tunables: 42 numbered fields (0 to 37, then 38 to 41 after the dump
// switch and name, which are never serialised).
struct IMQConfig {
  int32_t fields[38];
  uint8_t dump_switch;
  const char16_t* dump_name;  // not owned
  int32_t fields_tail[4];     // fields 38 to 41

  int32_t& field(int index) { return index < 38 ? fields[index] : fields_tail[index - 38]; }
  int32_t field(int index) const { return index < 38 ? fields[index] : fields_tail[index - 38]; }
};
static_assert(sizeof(IMQConfig) == 184);
static_assert(offsetof(IMQConfig, dump_switch) == 152 && offsetof(IMQConfig, dump_name) == 160);
static_assert(offsetof(IMQConfig, fields_tail) == 168);

// Field numbers the library and the engine read by name.
enum IMQConfigField : int {
  kImqCoveragePercent = 13,
  // 0: no outline recognition (no shape signatures, no text statistics). The engine clears
  // it, with the shape switches, for the images past its big-image limits.
  kImqOutlineRecognition = 24,
  kImqMakeSignature11 = 26,
  kImqMakeSignature10 = 27,
  kImq10DistancePercent = 28,
  kImq10LengthPercent = 29,
  kImqMakeSignature12 = 30,
  kImq12LengthPercent = 31,
  kImq12DistancePercent = 32,
  kImqClassifierPercent = 33,
  kImqGifMaxFrames = 34,
  kImqGifMinDelay = 35,
  kImqGifSkipAfter = 36,
  kImqGifMinInterval = 37,
  kImqMakeSignature13 = 38,
  kImq13Tolerance = 39,
  kImqBigImageSize = 40,
  kImqBigImagesPermitted = 41,
};

constexpr size_t kImqConfigBlobSize = 176;  // "IMQP"

// Sections of a signature base.
constexpr uint32_t kImqSectionMd5 = 0x5B0000;
constexpr uint32_t kImqSectionConfig = 0x5B0003;
constexpr uint32_t kImqSectionMd5Type8 = 0x5B0004;
constexpr uint32_t kImqSectionMd5Type9 = 0x5B0007;
constexpr uint32_t kImqSectionMd5Type11 = 0x5B0011;
constexpr uint32_t kImqSection13 = 0x5B0017;
constexpr uint32_t kImqSection10 = 0x5B0019;
constexpr uint32_t kImqSection12 = 0x5B0020;
constexpr uint32_t kImqSectionClassifier = 0x5B0021;
constexpr uint32_t kImqSectionExtraFirst = 0x5B0030;
constexpr uint32_t kImqSectionExtraLast = 0x5B003E;
constexpr uint32_t kImqSectionMagic = 0xAF761419;
constexpr size_t kImqSectionHeaderSize = 24;

// The section that keeps signatures of a type; 0 for a type without one.
constexpr uint32_t ImqSectionForType(uint32_t type) {
  switch (type) {
    case 1: case 2: case 3: case 4: case 7: return kImqSectionMd5;
    case 8: return kImqSectionMd5Type8;
    case 9: return kImqSectionMd5Type9;
    case 10: return kImqSection10;
    case 11: return kImqSectionMd5Type11;
    case 12: return kImqSection12;
    case 13: return kImqSection13;
    default: return type >= 21 && type <= 29 ? 0x5B001B + type : 0;
  }
}

// One sequence handed to a search structure: elements and their length in bytes.
struct IMQSequence {
  const void* data;
  uint32_t length;
};

class ISerialize {
 public:
  virtual ~ISerialize() = default;
  virtual int64_t Serialize(void* buffer) = 0;
  virtual int64_t Deserialize(const void* buffer) = 0;
  virtual int64_t SerializedSize() = 0;
  virtual bool IsValid() = 0;
};

class ISearch {
 public:
  virtual ~ISearch() = default;
  virtual int32_t Insert(const IMQSequence* sequence) = 0;
  virtual int32_t Search(const IMQSequence* sequence) = 0;
};

class ISerializableSearch : public ISearch, public ISerialize {};

// A structure saved to and loaded from a section, a storage or a file.
class SimpleSerializableClass : public ISerialize {
 public:
  virtual int SaveToSection(fstorage_section* section) = 0;
  virtual int SaveToStorage(fstorage* storage) = 0;
  virtual int SaveToFile(const char* path) = 0;
  virtual int LoadFromSection(fstorage_section* section) = 0;
  virtual int LoadFromStorage(fstorage* storage) = 0;
  virtual int LoadFromFile(const char* path) = 0;
  virtual uint32_t GetSectionId() = 0;
  virtual const ZAQAllocator* GetAllocator() = 0;
};

// A compiler of one signature kind into an update section. Through ISearch, Insert takes one
// signature text {characters, length} and answers 0 or an id, -1 on failure; Search answers -1.
class IMQCompiler : public SimpleSerializableClass, public ISearch {
 public:
  virtual void* GetClassifier() = 0;  // null but for the classifier compilers
  // The same from a NUL-terminated text.
  virtual int32_t InsertInformation(const char* text) = 0;
  virtual int32_t FindSignature(const char* text) = 0;
};

// The frame every section kind of a signature base shares.
class IMQAbstractSection {
 public:
  virtual ~IMQAbstractSection() = default;
  virtual int Load(int open_structures) = 0;
  virtual int UpdateHeader() = 0;
  virtual int CreateEmpty() = 0;
  virtual int Search(const IMQSignatureItem* query, bool* found, IMQSignatureItem* result,
                     bool sorted) = 0;
  virtual int Compile(IMQAbstractSection* update) = 0;
  virtual bool IsLoaded() = 0;
  virtual int GetId(uint32_t* out) = 0;
  virtual int SetConfig(const IMQConfig* config) = 0;
};

// The signature base over a storage file.
class IMQBase {
 public:
  virtual ~IMQBase() = default;
  virtual int Load(int create_missing, int open_structures) = 0;             // 1
  virtual int GetConfig(IMQConfig* out) = 0;                                 // 2
  virtual int SetConfig(const IMQConfig* config) = 0;                        // 3
  virtual bool HasConfig() = 0;                                              // 4
  virtual int Refused() = 0;                                                 // 5: -2
  virtual int CompileUpdates(IMQBase** updates, uint32_t count, int keep_samples) = 0;  // 6
  virtual int GetSection(uint32_t id, IMQAbstractSection** out) = 0;         // 7
  virtual const ZAQAllocator* GetAllocator() = 0;                            // 8
  virtual fstorage* GetStorage() = 0;                                        // 9
};

// Codes of the bases and sections.
enum : int {
  // A search bound ended the search early: the found flag and result hold what it found.
  kImqSearchCut = 1,
  kImqInvalidArgument = -1,
  kImqMissing = -2,
  kImqNoMemory = -4,
  kImqStorageSection = -9,
  kImqNoReadAccess = -10,
  kImqNoWriteAccess = -11,
  kImqSectionNotFound = -12,
  kImqSectionAbsent = -14,
  kImqUnavailable = -120,
};

// The OSR terms of one frame in text form (GetExtendedIMQSignatureFromFile); the caller frees
// every text and value array, each frame's term array, then the frame list.
struct IMQExtendedTerm {
  char* text;
  uint32_t* values;
  uint64_t value_count;
};
struct IMQExtendedFrame {
  IMQExtendedTerm* terms;
  uint64_t term_count;
};

class IMQLibraryInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
  ~IMQLibraryInterface() override = default;

  virtual IMQLibrary* CreateIMQLibrary(const ZAQAllocator* allocator) = 0;                  // 3
  virtual void DestroyIMQLibrary(const ZAQAllocator* allocator, IMQLibrary* library) = 0;   // 4
  virtual IMQConfig* CreateIMQConfig(const ZAQAllocator* allocator) = 0;                    // 5
  virtual void DestroyIMQConfig(const ZAQAllocator* allocator, IMQConfig* config) = 0;      // 6
  virtual uint64_t ProcessIMQConfig(IMQConfig* config, void* buffer, uint64_t size,
                                    int direction) = 0;                                     // 7
  virtual IMQData* IMQDataCreate(const ZAQAllocator* allocator, const void* bytes,
                                 uint64_t size, IMQLibrary* library, IMQConfig* config,
                                 int* status) = 0;                                          // 8
  virtual void IMQDataFree(const ZAQAllocator* allocator, IMQData* data) = 0;               // 9
  virtual IMQBase* CreateIMQBase(fstorage* storage, const ZAQAllocator* allocator,
                                 int access) = 0;                                           // 10
  virtual void DestroyIMQBase(IMQBase* base) = 0;                                           // 11
  virtual IMQCompiler* CreateIMQ13Compiler(const ZAQAllocator* allocator, uint32_t type,
                                           void* classifier) = 0;                           // 12
  virtual void DestroyIMQCompiler(IMQCompiler* compiler) = 0;                               // 13
  virtual int IMQSignature2TXT(const ZAQAllocator* allocator, const IMQSignatureItem* item,
                               char** text) = 0;                                            // 14
  virtual int CompareIMQSignatures(const char* a, const char* b, int type, int* out) = 0;  // 15
  virtual uint32_t GetExtendedIMQSignatureFromFile(const ZAQAllocator* allocator,
                                                   const void* data, uint64_t size,
                                                   void** frames,
                                                   uint64_t* frame_count) = 0;              // 16
  virtual uint32_t ConvertSearchResult2TXT(const ZAQAllocator* allocator,
                                           const IMQSignatureItem* item, char** text) = 0;  // 17
  virtual bool IsSupportedImage(const void* bytes, uint64_t size) = 0;                      // 18
  virtual uint32_t MakeIMQSignatureFromString(const ZAQAllocator* allocator, const char* text,
                                              uint32_t type, IMQSignatureItem* out) = 0;    // 19
  virtual IMQCompiler* CreateIMQMD5Compiler(const ZAQAllocator* allocator,
                                            uint32_t section_id) = 0;                       // 20
};
