// The host's side of the engine components: the engine, compiler and database interface
// chains, the user lists and the local base, and the records they fill. Operations are in
// slot order after IObject's three; a versioned extension adds its slots after its base's.
// Results: 0x20000000 for success, 0xA0000000 | code for an error code of the engine.
#pragma once

#include <cstdint>

#include "zaq/obx/interfaces.h"
#include "zaq/obx/types.h"

namespace zaq_engine {

// A base file and the directory of its plug-ins (null: the base's own).
struct DataBaseLocation {
  const char16_t* base_path;
  const char16_t* plugin_directory;
};

// What the host lends to a compilation.
struct CompilationServices {
  obx::IAllocator* allocator;  // or null
  obx::IObject* resolver;      // an older host resolver, or null
};

struct CompilationRequest {
  const char16_t* update_directory;
  const char16_t* extra_directory;  // or null
  const char16_t* work_directory;
  const char16_t* base_path;
  const char16_t* out_dll_dir_path;
};

struct CompilationFlags {
  uint32_t first;
  uint32_t second;
};

// One option of a base, in the base's order.
struct FilterOption {
  uint32_t id = 0;
  obx::types::string_t key;
  int32_t default_value = 0;
  int32_t min = 0;
  int32_t max = 0;
  obx::types::string_t default_text;
};

struct Version {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t crfix = 0;
  obx::types::string_t text;  // the build date
};

// One raw message of the local base.
struct MimeData {
  const void* data;
  uint32_t size;
};

struct LocalBaseLimits {
  uint64_t mimes_limit;
  uint64_t lifetime_seconds;
  uint32_t match_threshold_percent;
};

class IZAQDataBase : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0xC96F951B;
  virtual obx::result_t CreateSessionEx(obx::IAllocator* allocator, void* parameters,
                                        void** out) = 0;                                   // 3
  virtual obx::result_t GetSURBL(uint32_t index, obx::types::string_t& zone,
                                 uint32_t* weight) = 0;                                    // 4
  virtual obx::result_t GetSURBLCount(uint32_t* out) = 0;                                  // 5
  virtual obx::result_t GetDNSBLCount(uint32_t* out) = 0;                                  // 6
  virtual obx::result_t GetDNSBL(uint32_t index, obx::types::string_t& zone,
                                 uint32_t* weight) = 0;                                    // 7
  virtual obx::result_t GetFilterOptions(obx::types::vector_t<FilterOption>& out) = 0;     // 8
  virtual obx::result_t GetDBInfo(uint64_t* timestamp) = 0;                                // 9
  virtual obx::result_t CreateEMailList(obx::IAllocator* allocator, void** out) = 0;       // 10
  virtual obx::result_t CreateIPList(obx::IAllocator* allocator, void** out) = 0;          // 11
  virtual obx::result_t CreateDNSBLList(obx::IAllocator* allocator, void** out) = 0;       // 12
  virtual obx::result_t CreatePhraseList(obx::IAllocator* allocator, void** out) = 0;      // 13
  virtual obx::result_t GetPluginsVersion(obx::types::string_t& out) = 0;                  // 14
  virtual obx::result_t GetVersion(Version* out) = 0;                                      // 15
  virtual obx::result_t GetLocalBase(const char16_t* path, void** out) = 0;                // 16

 protected:
  ~IZAQDataBase() = default;
};

namespace zaq_engine531 {
class IZAQDataBase : public zaq_engine::IZAQDataBase {
 public:
  static constexpr obx::iid_t iid = 0x21C93F22;
  virtual obx::result_t CreateSessionEx531(obx::IAllocator* allocator, void* parameters,
                                           void** out) = 0;  // 17

 protected:
  ~IZAQDataBase() = default;
};
}  // namespace zaq_engine531

namespace zaq_engine550 {
class IZAQDataBase : public zaq_engine531::IZAQDataBase {
 public:
  static constexpr obx::iid_t iid = 0x9E3C0AA6;
  virtual obx::result_t CreateSessionEx550(obx::IAllocator* allocator, void* parameters,
                                           void** out) = 0;  // 18

 protected:
  ~IZAQDataBase() = default;
};
}  // namespace zaq_engine550

class IZAQEngine;

namespace zaq_engine580 {
class IZAQDataBase : public zaq_engine550::IZAQDataBase {
 public:
  static constexpr obx::iid_t iid = 0x623278AA;
  virtual obx::result_t CheckReputation(const char* address, int kind, int* result) = 0;  // 19
  virtual obx::result_t Load(obx::IAllocator* allocator, const char16_t* base_path,
                             const char16_t* plugin_directory, IZAQEngine* engine) = 0;   // 20

 protected:
  ~IZAQDataBase() = default;
};
}  // namespace zaq_engine580

class IZAQEngine : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0xEDFDEF0B;
  virtual obx::result_t Init(const char16_t* service_directory) = 0;                     // 3
  // Gives an IZAQDataBase.
  virtual obx::result_t LoadDataBaseEx(obx::IAllocator* allocator,
                                       const DataBaseLocation* location, void** out) = 0;  // 4
  virtual obx::result_t GetDBFileInfo(const char16_t* base_path, uint64_t* timestamp) = 0;  // 5
  virtual obx::result_t SetLogLevel(int level) = 0;                                      // 6

 protected:
  ~IZAQEngine() = default;
};

namespace zaq_engine531 {
class IZAQEngine : public zaq_engine::IZAQEngine {
 public:
  static constexpr obx::iid_t iid = 0x9205C099;
  // Gives a zaq_engine531::IZAQDataBase.
  virtual obx::result_t LoadDataBaseEx531(obx::IAllocator* allocator,
                                          const DataBaseLocation* location, void** out) = 0;  // 7

 protected:
  ~IZAQEngine() = default;
};
}  // namespace zaq_engine531

namespace zaq_engine550 {
class IZAQEngine : public zaq_engine531::IZAQEngine {
 public:
  static constexpr obx::iid_t iid = 0xA945532B;
  // Gives a zaq_engine550::IZAQDataBase.
  virtual obx::result_t LoadDataBaseEx550(obx::IAllocator* allocator,
                                          const DataBaseLocation* location, void** out) = 0;  // 8

 protected:
  ~IZAQEngine() = default;
};
}  // namespace zaq_engine550

class IZAQEngineCompiler : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0xC96ADDA8;
  virtual obx::result_t Init(const char16_t* service_directory) = 0;  // 3
  virtual obx::result_t CompileDataBase(const CompilationServices* services,
                                        const CompilationRequest* request,
                                        const CompilationFlags* flags) = 0;  // 4
  virtual obx::result_t SetLogLevel(int level) = 0;                          // 5

 protected:
  ~IZAQEngineCompiler() = default;
};

// The user lists. Init is the database component's, right after creation.
class IZAQList : public obx::IObject {
 public:
  // The solid form, copied into a block of the given allocator (null: the list's own).
  virtual obx::result_t GetData(obx::IAllocator* allocator, void** data, uint64_t* size) = 0;  // 3
  virtual obx::result_t SetData(const void* data, uint64_t size) = 0;                          // 4

 protected:
  ~IZAQList() = default;
};

class ISimpleZAQList : public IZAQList {
 public:
  static constexpr obx::iid_t iid = 0x06794AD3;
  virtual obx::result_t Add(const char* text) = 0;                                          // 5
  virtual obx::result_t Init(IZAQDataBase* database, obx::IAllocator* allocator) = 0;      // 6

 protected:
  ~ISimpleZAQList() = default;
};

class IWeightBasedZAQList : public IZAQList {
 public:
  static constexpr obx::iid_t iid = 0x8072FAE0;
  virtual obx::result_t Add(const char* text, uint32_t weight) = 0;                        // 5
  virtual obx::result_t Init(IZAQDataBase* database, obx::IAllocator* allocator) = 0;      // 6

 protected:
  ~IWeightBasedZAQList() = default;
};

// How a session reads a list: the engine list's own bytes, valid while the list lives.
class IZaqObxList : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0x38640677;
  virtual obx::result_t GetSolidData(void** data, uint64_t* size) = 0;  // 3

 protected:
  ~IZaqObxList() = default;
};

namespace local_base {
class IZaqLocalBase : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0xE2C88002;
  virtual obx::result_t AddMime(const MimeData* mime, uint64_t id) = 0;        // 3
  virtual obx::result_t RemoveMime(uint64_t id) = 0;                           // 4
  virtual obx::result_t SetLimits(const LocalBaseLimits* limits) = 0;          // 5
  virtual obx::result_t SetDataBase(IZAQDataBase* database) = 0;               // 6
  virtual obx::result_t Open(const char16_t* path) = 0;                        // 7

 protected:
  ~IZaqLocalBase() = default;
};
}  // namespace local_base

}  // namespace zaq_engine
