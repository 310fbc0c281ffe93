// The engine, compiler and database components the host reaches the engine through, and the
// user list components a database makes. Each bridges the host's services to the records of
// the flat API and turns its codes into component results.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "adapter/module/module.h"
#include "zaq/engine_api.h"
#include "zaq/errors.h"
#include "zaq/obx/engine.h"

namespace zaq_adapter {

// What both Init operations hand to InitGlobals.
struct GlobalsRecord {
  const ZAQAllocator* allocator;
  ZAQLogCallback log;
  obx::ITracer* tracer;
};

// The tracer goes into the module slot on behalf of `owner`; then the engine's process state
// is created. A component result.
obx::result_t InitGlobals(const char16_t* service_directory, const GlobalsRecord& record,
                          const void* owner);

// The common part of both engine components: Init and the end of the process state.
class EngineComponentBase : public ComponentRoot,
                            public CParentHolder,
                            public zaq_engine554::CGlobalsInitializer {
 public:
  explicit EngineComponentBase(obx::IServiceLocator* locator) : ComponentRoot(locator) {}
  ~EngineComponentBase() override;

 protected:
  obx::result_t InitEngine(const char16_t* service_directory, const char* name);
};

class CZAQEngine : public EngineComponentBase, public zaq_engine::zaq_engine550::IZAQEngine {
 public:
  explicit CZAQEngine(obx::IServiceLocator* locator) : EngineComponentBase(locator) {}

  obx::result_t Init(const char16_t* service_directory) override;
  obx::result_t LoadDataBaseEx(obx::IAllocator* allocator,
                               const zaq_engine::DataBaseLocation* location, void** out) override;
  obx::result_t GetDBFileInfo(const char16_t* base_path, uint64_t* timestamp) override;
  obx::result_t SetLogLevel(int level) override;
  obx::result_t LoadDataBaseEx531(obx::IAllocator* allocator,
                                  const zaq_engine::DataBaseLocation* location,
                                  void** out) override;
  obx::result_t LoadDataBaseEx550(obx::IAllocator* allocator,
                                  const zaq_engine::DataBaseLocation* location,
                                  void** out) override;

  void* FindPart(obx::iid_t iid);

 private:
  obx::result_t Load(obx::IAllocator* allocator, const zaq_engine::DataBaseLocation* location,
                     obx::iid_t iid, void** out);
};

class CZAQEngineCompiler : public EngineComponentBase, public zaq_engine::IZAQEngineCompiler {
 public:
  explicit CZAQEngineCompiler(obx::IServiceLocator* locator) : EngineComponentBase(locator) {}

  obx::result_t Init(const char16_t* service_directory) override;
  obx::result_t CompileDataBase(const zaq_engine::CompilationServices* services,
                                const zaq_engine::CompilationRequest* request,
                                const zaq_engine::CompilationFlags* flags) override;
  obx::result_t SetLogLevel(int level) override;

  void* FindPart(obx::iid_t iid);
};

class CZAQDataBase : public ComponentRoot, public zaq_engine::zaq_engine580::IZAQDataBase {
 public:
  explicit CZAQDataBase(obx::IServiceLocator* locator);
  ~CZAQDataBase() override;

  obx::result_t CreateSessionEx(obx::IAllocator* allocator, void* parameters, void** out) override;
  obx::result_t GetSURBL(uint32_t index, obx::types::string_t& zone, uint32_t* weight) override;
  obx::result_t GetSURBLCount(uint32_t* out) override;
  obx::result_t GetDNSBLCount(uint32_t* out) override;
  obx::result_t GetDNSBL(uint32_t index, obx::types::string_t& zone, uint32_t* weight) override;
  obx::result_t GetFilterOptions(obx::types::vector_t<zaq_engine::FilterOption>& out) override;
  obx::result_t GetDBInfo(uint64_t* timestamp) override;
  obx::result_t CreateEMailList(obx::IAllocator* allocator, void** out) override;
  obx::result_t CreateIPList(obx::IAllocator* allocator, void** out) override;
  obx::result_t CreateDNSBLList(obx::IAllocator* allocator, void** out) override;
  obx::result_t CreatePhraseList(obx::IAllocator* allocator, void** out) override;
  obx::result_t GetPluginsVersion(obx::types::string_t& out) override;
  obx::result_t GetVersion(zaq_engine::Version* out) override;
  obx::result_t GetLocalBase(const char16_t* path, void** out) override;
  obx::result_t CreateSessionEx531(obx::IAllocator* allocator, void* parameters,
                                   void** out) override;
  obx::result_t CreateSessionEx550(obx::IAllocator* allocator, void* parameters,
                                   void** out) override;
  obx::result_t CheckReputation(const char* address, int kind, int* result) override;
  obx::result_t Load(obx::IAllocator* allocator, const char16_t* base_path,
                     const char16_t* plugin_directory, zaq_engine::IZAQEngine* engine) override;

  void* FindPart(obx::iid_t iid);
  ZAQDataBaseImpl* handle() const { return handle_; }
  // The allocator record of the load (the caller's allocator, else the component's).
  const ZAQAllocator* load_record() const { return &load_record_; }

 private:
  ZAQDataBaseImpl* handle_ = nullptr;
  ZAQAllocator load_record_;
  obx::Ptr<zaq_engine::IZAQEngine> engine_;
  obx::Ptr<obx::IAllocator> load_allocator_;
};

// The flat functions of one list kind.
template <typename Handle, typename... AddArgs>
struct ListFunctions {
  Handle* (*create)(const ZAQDataBaseImpl*, const ZAQAllocator*);
  uint32_t (*add)(Handle*, AddArgs...);
  uint32_t (*get_data)(Handle*, unsigned char**, uint64_t*);
  uint32_t (*set_data)(Handle*, unsigned char*, uint64_t);
  void (*destroy)(Handle*);
};

// One user list over the engine list of its kind. Interface is the list interface the
// database hands out; the session reads the list through IZaqObxList.
template <typename Interface, typename Handle, typename... AddArgs>
class BaseZaqObxList : public ComponentRoot, public Interface, public zaq_engine::IZaqObxList {
 public:
  using Functions = ListFunctions<Handle, AddArgs...>;
  using ListInterface = Interface;

  BaseZaqObxList(obx::IServiceLocator* locator, const Functions& functions)
      : ComponentRoot(locator), functions_(functions), record_(*allocator_record()) {}
  ~BaseZaqObxList() override {
    if (list_ != nullptr) functions_.destroy(list_);
  }

  obx::result_t Init(zaq_engine::IZAQDataBase* database, obx::IAllocator* allocator) override;
  obx::result_t Add(AddArgs... args) override {
    if (list_ == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
    return Result(functions_.add(list_, args...));
  }
  obx::result_t SetData(const void* data, uint64_t size) override {
    if (list_ == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
    return Result(functions_.set_data(
        list_, const_cast<unsigned char*>(static_cast<const unsigned char*>(data)), size));
  }
  obx::result_t GetData(obx::IAllocator* allocator, void** data, uint64_t* size) override;
  obx::result_t GetSolidData(void** data, uint64_t* size) override;

  void* FindPart(obx::iid_t iid) {
    if (iid == obx::IObject::iid || iid == Interface::iid) return static_cast<Interface*>(this);
    if (iid == zaq_engine::IZaqObxList::iid) return static_cast<zaq_engine::IZaqObxList*>(this);
    return nullptr;
  }

 private:
  static obx::result_t Result(uint32_t code) {
    return code == 0 ? kComponentOk : ComponentFailure(code);
  }
  // Serialises the engine list once; every later call answers the same bytes.
  uint32_t TakeSolidData();

  Functions functions_;
  Handle* list_ = nullptr;
  ZAQAllocator record_;
  obx::Ptr<zaq_engine::IZAQDataBase> database_;
  obx::Ptr<obx::IAllocator> allocator_;
  std::mutex take_mutex_;
  std::atomic<bool> taken_{false};
  unsigned char* solid_ = nullptr;
  uint64_t solid_size_ = 0;
};

class CZAQDNSBLList
    : public BaseZaqObxList<zaq_engine::IWeightBasedZAQList, ZAQDNSBLListImpl_, const char*, uint32_t> {
 public:
  explicit CZAQDNSBLList(obx::IServiceLocator* locator);
};
class CZAQPhraseList
    : public BaseZaqObxList<zaq_engine::IWeightBasedZAQList, ZAQPhraseListImpl_, const char*, uint32_t> {
 public:
  explicit CZAQPhraseList(obx::IServiceLocator* locator);
};
class CZAQIPList : public BaseZaqObxList<zaq_engine::ISimpleZAQList, ZAQIPListImpl_, const char*> {
 public:
  explicit CZAQIPList(obx::IServiceLocator* locator);
};
class CZAQEMailList
    : public BaseZaqObxList<zaq_engine::ISimpleZAQList, ZAQEMailListImpl_, const char*> {
 public:
  explicit CZAQEMailList(obx::IServiceLocator* locator);
};

// The engine's local message store of one database, reached through the engine interface of
// the database's loader context (the flat functions have no calls for it).
class CZaqLocalBase : public ComponentRoot, public zaq_engine::local_base::IZaqLocalBase {
 public:
  explicit CZaqLocalBase(obx::IServiceLocator* locator) : ComponentRoot(locator) {}

  obx::result_t AddMime(const zaq_engine::MimeData* mime, uint64_t id) override;
  obx::result_t RemoveMime(uint64_t id) override;
  obx::result_t SetLimits(const zaq_engine::LocalBaseLimits* limits) override;
  obx::result_t SetDataBase(zaq_engine::IZAQDataBase* database) override;
  obx::result_t Open(const char16_t* path) override;

  void* FindPart(obx::iid_t iid);

 private:
  template <typename... P, typename... A>
  obx::result_t CallEngine(uint32_t (EngineInterface::*operation)(ZAQDataBaseImpl*, P...),
                           A... args);

  obx::Ptr<zaq_engine::IZAQDataBase> database_;
  ZAQDataBaseImpl* handle_ = nullptr;
};

}  // namespace zaq_adapter
