/*
 * Puts the engine's flat functions behind reference-counted components that a host creates through
 * a service locator. An engine or compiler component sets up the process-wide engine state in
 * Init. The engine component then loads a base into a database component, which owns the base's
 * handle and hands out sessions, user lists and local bases made on it. Lists and local bases keep
 * a pointer to their database, because the handle they work on is freed by the database's
 * destructor. A list needs Init, and a local base needs SetDataBase, before its other calls can
 * work. Engine codes become component results on the way out, and exceptions caught in the guarded
 * methods are logged and turned into results too.
 */
#include "adapter/components/engine_components.h"
#include "adapter/components/session_component.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "adapter/bridges/bridges.h"
#include "adapter/flat/interface_caller.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "zaq/errors.h"

namespace zaq_adapter {
namespace {

// Engine code 0 is success; any other code goes through ComponentFailure, so a caller can test the
// result with obx::Failed.
obx::result_t FromCode(uint32_t code) { return code == 0 ? kComponentOk : ComponentFailure(code); }

// A component made through the locator and queried for one interface; the creation
// reference is dropped.
template <typename T>
obx::result_t CreateComponent(obx::IServiceLocator* locator, obx::iid_t iid, void** out) {
  // The reference count runs 1 after Create, 2 after a successful query, and 1 after Release,
  // which leaves the caller holding the sole reference. When the query fails, the same Release
  // drops the last reference and the object goes away, so no separate cleanup is needed.
  Component<T>* object = nullptr;
  const obx::result_t created = Component<T>::Create(locator, &object);
  if (obx::Failed(created)) return created;
  const obx::result_t r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}

// Shared body of the four list factories of CZAQDataBase. It creates the component, queries the
// list's own interface, and binds it to the database through Init. The name is used for the log
// line of a caught exception only.
template <typename List>
obx::result_t CreateList(CZAQDataBase* database, obx::IAllocator* allocator, void** out,
                         const char* name) {
  if (out == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  *out = nullptr;
  try {
    using Interface = typename List::ListInterface;
    // Receives the pointer of a query for Interface::iid, so it may be cast back to exactly that
    // interface and to no other; a static_cast from void* adjusts nothing.
    void* list = nullptr;
    const obx::result_t created = CreateComponent<List>(database->locator(), Interface::iid, &list);
    if (obx::Failed(created)) return created;
    auto* part = static_cast<Interface*>(list);
    // The caller's pointer is filled only after Init has succeeded. Until then it stays null, and
    // a list that could not be initialised is released here, since nobody else holds it.
    const obx::result_t r = part->Init(database, allocator);
    if (obx::Failed(r)) {
      part->Release();
      return r;
    }
    *out = list;
    return kComponentOk;
  } catch (const std::exception& e) {
    return LogComponentException(name, e);
  }
}

}  // namespace

// Sets the module's tracer first and creates the engine second, so the tracer is already in place
// while ZAQEngineCreate runs with the record's log callback. The owner pointer marks whose tracer
// it is; the component's destructor passes the same pointer to ClearModuleTracer.
obx::result_t InitGlobals(const char16_t* service_directory, const GlobalsRecord& record,
                          const void* owner) {
  try {
    SetModuleTracer(record.tracer, owner);
    return FromCode(ZAQEngineCreate(record.allocator, record.log, service_directory));
  } catch (const std::exception& e) {
    return LogComponentException("InitGlobals", e);
  } catch (...) {
    // Reached by a thrown object that is not a std::exception. There is no text to log from it, so
    // a fixed line is written and the out-of-memory code stands in for the unknown cause.
    LogThroughCallback(2, "Exception in (InitGlobals)");
    return ComponentFailure(ZAQ_ERROR_NO_MEMORY);
  }
}

EngineComponentBase::~EngineComponentBase() {
  // Ends the process-wide engine state, whichever component made it.
  ZAQEngineDestroy();
  // This must be the same address that InitEngine passed as owner. Both are taken from an
  // EngineComponentBase pointer, so they match even if a derived class lays out its bases
  // differently.
  ClearModuleTracer(this);
  ReleaseParent();
}

// Common Init of the engine and the compiler component. The record is built from the component's
// own allocator and tracer, and the component names itself as owner so that its destructor can
// clear the tracer again.
obx::result_t EngineComponentBase::InitEngine(const char16_t* service_directory, const char* name) {
  if (service_directory == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  try {
    return InitGlobals(service_directory, {allocator_record(), OBXLogCallback, tracer()}, this);
  } catch (const std::exception& e) {
    return LogComponentException(name, e);
  }
}

// --- CZAQEngine

obx::result_t CZAQEngine::Init(const char16_t* service_directory) {
  return InitEngine(service_directory, "zaq_engine::CZAQEngine::Init");
}

// The three LoadDataBaseEx variants share one Load and differ just in the interface id asked of
// the finished database, so a host built against an older interface gets the pointer it expects.
obx::result_t CZAQEngine::LoadDataBaseEx(obx::IAllocator* allocator,
                                         const zaq_engine::DataBaseLocation* location, void** out) {
  return Load(allocator, location, zaq_engine::IZAQDataBase::iid, out);
}
obx::result_t CZAQEngine::LoadDataBaseEx531(obx::IAllocator* allocator,
                                            const zaq_engine::DataBaseLocation* location,
                                            void** out) {
  return Load(allocator, location, zaq_engine::zaq_engine531::IZAQDataBase::iid, out);
}
obx::result_t CZAQEngine::LoadDataBaseEx550(obx::IAllocator* allocator,
                                            const zaq_engine::DataBaseLocation* location,
                                            void** out) {
  return Load(allocator, location, zaq_engine::zaq_engine550::IZAQDataBase::iid, out);
}

// Creates an empty database component, loads the base into it, then queries the requested
// interface. The base path is required, while a null plug-in directory is passed on for the engine
// to judge.
obx::result_t CZAQEngine::Load(obx::IAllocator* allocator,
                               const zaq_engine::DataBaseLocation* location, obx::iid_t iid,
                               void** out) {
  if (out == nullptr || location == nullptr || location->base_path == nullptr) {
    return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  }
  *out = nullptr;
  try {
    Component<CZAQDataBase>* database = nullptr;
    const obx::result_t created = Component<CZAQDataBase>::Create(locator(), &database);
    if (obx::Failed(created)) return created;
    // Passing this lets the database keep the engine component in engine_ for as long as it has a
    // base loaded from it.
    const obx::result_t loaded =
        database->Load(allocator, location->base_path, location->plugin_directory, this);
    if (obx::Failed(loaded)) {
      // Drops the creation reference, the sole one at this point, so the half-made database is
      // destroyed and its destructor cleans up whatever Load had stored.
      database->Release();
      return loaded;
    }
    // A successful query adds the caller's reference before the creation reference is dropped. If
    // the interface id is not supported, the Release below destroys the database together with the
    // base it has just loaded.
    const obx::result_t r = database->QueryInterface(iid, out);
    database->Release();
    return r;
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::CZAQEngine::LoadDataBaseEx", e);
  }
}

// Reads the timestamp from a base file by path, so no database component has to be loaded. The
// output is written only on success.
obx::result_t CZAQEngine::GetDBFileInfo(const char16_t* base_path, uint64_t* timestamp) {
  if (base_path == nullptr || timestamp == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  try {
    ZAQDataBaseInfo info{};
    const uint32_t code = ZAQGetDBFileInfo(base_path, &info);
    if (code != 0) return ComponentFailure(code);
    *timestamp = info.timestamp;
    return kComponentOk;
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::CZAQEngine::GetDBFileInfo", e);
  }
}

obx::result_t CZAQEngine::SetLogLevel(int level) {
  ZAQSetLogLevel(level);
  return kComponentOk;
}

// One pointer answers for the base interface and the three engine versions. That relies on the
// older interfaces forming the start of the newest one, because the caller treats the void pointer
// as the version it asked for. The other two parts are separate bases at other addresses, so each
// needs its own cast. The ids must all differ, or the switch does not compile.
void* CZAQEngine::FindPart(obx::iid_t iid) {
  switch (iid) {
    case obx::IObject::iid:
    case zaq_engine::IZAQEngine::iid:
    case zaq_engine::zaq_engine531::IZAQEngine::iid:
    case zaq_engine::zaq_engine550::IZAQEngine::iid:
      return static_cast<zaq_engine::zaq_engine550::IZAQEngine*>(this);
    case kParentHolderIid: return static_cast<CParentHolder*>(this);
    case kGlobalsInitializerIid: return static_cast<zaq_engine554::CGlobalsInitializer*>(this);
    default: return nullptr;
  }
}

// --- CZAQEngineCompiler

obx::result_t CZAQEngineCompiler::Init(const char16_t* service_directory) {
  return InitEngine(service_directory, "zaq_engine::CZAQEngineCompiler::Init");
}

// The preloads of the Windows build (libeay32, dnsapi) have no counterpart here.
obx::result_t CZAQEngineCompiler::CompileDataBase(const zaq_engine::CompilationServices* services,
                                                  const zaq_engine::CompilationRequest* request,
                                                  const zaq_engine::CompilationFlags* flags) {
  if (request == nullptr || flags == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  try {
    // The record and the records it points to live through the compilation, on the host's
    // allocator.
    const ZAQAllocator* memory = allocator_record();
    // One block holds the callbacks together with the allocator and resolver records they point
    // to, so a single free ends all three. The pointers lead into the block itself, so it must not
    // be copied or moved while the compiler uses it.
    struct Records {
      ZAQCheckCallbacks callbacks;
      ZAQAllocator allocator;
      ZAQHostSeek resolver;
    };
    auto* records = static_cast<Records*>(ZAQCalloc(memory, sizeof(Records)));
    if (records == nullptr) return ComponentFailure(ZAQ_ERROR_NO_MEMORY);
    // Frees the block on each way out, including a thrown exception. The deleter captures the
    // allocator record because the block has to go back to the allocator it came from.
    std::unique_ptr<Records, std::function<void(Records*)>> owner(records,
                                                                  [memory](Records* r) { ZAQFree(memory, r); });
    records->callbacks.host_context = locator();
    // Both services are optional and independent. Without one, its pointer in the callbacks keeps
    // the zero that ZAQCalloc gave it.
    if (services != nullptr && services->allocator != nullptr) {
      records->allocator = {OBXMalloc, OBXRealloc, OBXFree, services->allocator};
      records->callbacks.allocator = &records->allocator;
    }
    if (services != nullptr && services->resolver != nullptr) {
      records->resolver = {OBXResolveCallback, services->resolver};
      records->callbacks.resolver = &records->resolver;
    }
    // The compiler takes its flags as an array of two ints, where position carries the meaning:
    // first, then second.
    const int pair[2] = {static_cast<int>(flags->first), static_cast<int>(flags->second)};
    const uint32_t code =
        ZAQDataBaseCompile(&records->callbacks, request->update_directory, request->extra_directory,
                           request->work_directory, request->base_path, request->out_dll_dir_path, pair);
    if (code == 0) return kComponentOk;
    // The compiler's refusal of the update has a code of its own.
    return code == ZAQ_ERROR_DB_COMPILER ? 0xA00000CBu : ComponentFailure(code);
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::CZAQEngineCompiler::CompileDataBase", e);
  }
}

obx::result_t CZAQEngineCompiler::SetLogLevel(int level) {
  ZAQSetLogLevel(level);
  return kComponentOk;
}

// Has the same shape as the engine's lookup, but with a single version of the compiler interface.
// An unknown id yields null.
void* CZAQEngineCompiler::FindPart(obx::iid_t iid) {
  switch (iid) {
    case obx::IObject::iid:
    case zaq_engine::IZAQEngineCompiler::iid:
      return static_cast<zaq_engine::IZAQEngineCompiler*>(this);
    case kParentHolderIid: return static_cast<CParentHolder*>(this);
    case kGlobalsInitializerIid: return static_cast<zaq_engine554::CGlobalsInitializer*>(this);
    default: return nullptr;
  }
}

// --- CZAQDataBase

CZAQDataBase::CZAQDataBase(obx::IServiceLocator* locator)
    : ComponentRoot(locator), load_record_(*allocator_record()) {}

// The order matters. The handle goes first, because releasing engine_ may run the engine
// component's destructor, which ends the engine state with ZAQEngineDestroy. The allocator goes
// last, because load_record_, under which the base was loaded, has it as its context and may still
// be needed while the base is freed.
CZAQDataBase::~CZAQDataBase() {
  if (handle_ != nullptr) ZAQDataBaseFree(std::exchange(handle_, nullptr));
  // A destructor is noexcept by default, so an exception escaping the release would end the
  // process; it is logged instead.
  try {
    engine_.reset();
  } catch (const std::exception& e) {
    LogComponentException("zaq_engine::CZAQDataBase::~CZAQDataBase", e);
  }
  load_allocator_.reset();
}

// The load record starts as a copy of the component's own allocator record. A caller's allocator
// replaces just its context and the functions stay the same, so they must accept that allocator as
// their context. The record is a member and so remains valid as long as the component does.
obx::result_t CZAQDataBase::Load(obx::IAllocator* allocator, const char16_t* base_path,
                                 const char16_t* plugin_directory, zaq_engine::IZAQEngine* engine) {
  engine_ = obx::Ptr<zaq_engine::IZAQEngine>(engine);
  if (allocator != nullptr) {
    load_record_.ctx = allocator;
    load_allocator_ = obx::Ptr<obx::IAllocator>(allocator);
  }
  if (handle_ != nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  return FromCode(ZAQDataBaseLoad(&load_record_, base_path, plugin_directory, &handle_));
}

// The slots' two arguments are the two fields of the host's SessionParams.
obx::result_t CZAQDataBase::CreateSessionEx(obx::IAllocator* allocator, void* resolver,
                                            void** out) {
  // The resolver arrives as a plain void pointer and is cast without adjustment, so the host must
  // pass the address of its IObject part. The params live on the stack for the duration of the
  // call.
  const zaq_engine::SessionParams params{allocator, static_cast<obx::IObject*>(resolver)};
  return CZAQSession::CreateSession(this, &params, false, zaq_engine::IZAQSession::iid, out);
}
obx::result_t CZAQDataBase::CreateSessionEx531(obx::IAllocator* allocator, void* resolver,
                                               void** out) {
  const zaq_engine::SessionParams params{allocator, static_cast<obx::IObject*>(resolver)};
  return CZAQSession::CreateSession(this, &params, false, 0xCAE4AC73, out);
}
obx::result_t CZAQDataBase::CreateSessionEx550(obx::IAllocator* allocator, void* resolver,
                                               void** out) {
  // Unlike the other two slots, this one passes true as the third argument, along with its own
  // interface id.
  const zaq_engine::SessionParams params{allocator, static_cast<obx::IObject*>(resolver)};
  return CZAQSession::CreateSession(this, &params, true, 0xEFB03E40, out);
}

obx::result_t CZAQDataBase::GetSURBLCount(uint32_t* out) {
  return FromCode(ZAQGetSURBLCount(handle_, out));
}
obx::result_t CZAQDataBase::GetDNSBLCount(uint32_t* out) {
  return FromCode(ZAQGetDNSBLCount(handle_, out));
}

// The zone is copied into the host's string, with a null text becoming an empty one. The weight is
// optional: it goes through a local, so a caller may pass null for it. When the engine reports an
// error, neither output is touched. Checking the index is left to the engine.
obx::result_t CZAQDataBase::GetSURBL(uint32_t index, obx::types::string_t& zone, uint32_t* weight) {
  try {
    const char* text = nullptr;
    uint32_t w = 0;
    const uint32_t code = ZAQGetSURBL(handle_, index, &text, &w);
    if (code != 0) return ComponentFailure(code);
    zone = text != nullptr ? text : "";
    if (weight != nullptr) *weight = w;
    return kComponentOk;
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::CZAQDataBase::GetSURBL", e);
  }
}

// Follows the same rules as GetSURBL, applied to the DNSBL entries.
obx::result_t CZAQDataBase::GetDNSBL(uint32_t index, obx::types::string_t& zone, uint32_t* weight) {
  try {
    const char* text = nullptr;
    uint32_t w = 0;
    const uint32_t code = ZAQGetDNSBL(handle_, index, &text, &w);
    if (code != 0) return ComponentFailure(code);
    zone = text != nullptr ? text : "";
    if (weight != nullptr) *weight = w;
    return kComponentOk;
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::CZAQDataBase::GetDNSBL", e);
  }
}

obx::result_t CZAQDataBase::GetFilterOptions(obx::types::vector_t<zaq_engine::FilterOption>& out) {
  try {
    ZAQFilterOptions options{};
    const uint32_t code = ZAQGetFilterOptions(handle_, &options);
    if (code != 0) return ComponentFailure(code);
    // Cleared only after the engine has answered, so an engine error leaves the host's vector as
    // it was. Old entries do not mix with new ones on a repeated call.
    out.clear();
    for (uint32_t i = 0; i < options.count; ++i) {
      const ZAQFilterOption& from = options.entries[i];
      zaq_engine::FilterOption& to = out.emplace_back();
      to.id = static_cast<uint32_t>(from.id);
      // The strings are copied into the host's types, so the result does not depend on the
      // engine's entries. Missing texts become empty strings, because assigning a null pointer to
      // a string is not allowed.
      to.key = from.key != nullptr ? from.key : "";
      to.default_value = from.default_value;
      to.min = from.min;
      to.max = from.max;
      to.default_text = from.default_str != nullptr ? from.default_str : "";
    }
    return kComponentOk;
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::CZAQDataBase::GetFilterOptions", e);
  }
}

obx::result_t CZAQDataBase::GetDBInfo(uint64_t* timestamp) {
  if (timestamp == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  ZAQDataBaseInfo info{};
  const uint32_t code = ZAQGetDBInfo(handle_, &info);
  if (code != 0) return ComponentFailure(code);
  *timestamp = info.timestamp;
  return kComponentOk;
}

obx::result_t CZAQDataBase::GetPluginsVersion(obx::types::string_t& out) {
  try {
    const char* text = nullptr;
    const uint32_t code = ZAQEngineGetPluginsVersion(handle_, &text);
    if (code != 0) return ComponentFailure(code);
    out = text != nullptr ? text : "";
    return kComponentOk;
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::CZAQDataBase::GetPluginsVersion", e);
  }
}

obx::result_t CZAQDataBase::GetVersion(zaq_engine::Version* out) {
  if (out == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  try {
    // The engine reports unsigned numbers while the host's structure is signed, hence the locals
    // and the casts. The structure is filled only when the call succeeded.
    uint32_t major = 0, minor = 0, crfix = 0;
    const char* text = nullptr;
    const uint32_t code = ZAQEngineGetVersion(handle_, &major, &minor, &crfix, &text);
    if (code != 0) return ComponentFailure(code);
    out->major = static_cast<int32_t>(major);
    out->minor = static_cast<int32_t>(minor);
    out->crfix = static_cast<int32_t>(crfix);
    out->text = text != nullptr ? text : "";
    return kComponentOk;
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::CZAQDataBase::GetVersion", e);
  }
}

obx::result_t CZAQDataBase::CheckReputation(const char* address, int kind, int* result) {
  return FromCode(ZaqCheckReputation(handle_, address, kind, result));
}

obx::result_t CZAQDataBase::CreateEMailList(obx::IAllocator* allocator, void** out) {
  return CreateList<CZAQEMailList>(this, allocator, out, "zaq_engine::CZAQDataBase::CreateEMailList");
}
obx::result_t CZAQDataBase::CreateIPList(obx::IAllocator* allocator, void** out) {
  return CreateList<CZAQIPList>(this, allocator, out, "zaq_engine::CZAQDataBase::CreateIPList");
}
obx::result_t CZAQDataBase::CreateDNSBLList(obx::IAllocator* allocator, void** out) {
  return CreateList<CZAQDNSBLList>(this, allocator, out, "zaq_engine::CZAQDataBase::CreateDNSBLList");
}
obx::result_t CZAQDataBase::CreatePhraseList(obx::IAllocator* allocator, void** out) {
  return CreateList<CZAQPhraseList>(this, allocator, out,
                                    "zaq_engine::CZAQDataBase::CreatePhraseList");
}

// Builds a local base in a fixed order: SetDataBase supplies the handle, and Open needs that
// handle to reach the engine. If either step fails, the object is released and the caller's
// pointer stays null.
obx::result_t CZAQDataBase::GetLocalBase(const char16_t* path, void** out) {
  if (out == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  *out = nullptr;
  try {
    using zaq_engine::local_base::IZaqLocalBase;
    void* object = nullptr;
    const obx::result_t created = CreateComponent<CZaqLocalBase>(locator(), IZaqLocalBase::iid, &object);
    if (obx::Failed(created)) return created;
    auto* local = static_cast<IZaqLocalBase*>(object);
    obx::result_t r = local->SetDataBase(this);
    if (obx::Succeeded(r)) r = local->Open(path);
    if (obx::Failed(r)) {
      local->Release();
      return r;
    }
    *out = local;
    return kComponentOk;
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::CZAQDataBase::GetLocalBase", e);
  }
}

// The newest interface answers for the base interface and all four database versions, under the
// same layout rule as the engine's lookup.
void* CZAQDataBase::FindPart(obx::iid_t iid) {
  switch (iid) {
    case obx::IObject::iid:
    case zaq_engine::IZAQDataBase::iid:
    case zaq_engine::zaq_engine531::IZAQDataBase::iid:
    case zaq_engine::zaq_engine550::IZAQDataBase::iid:
    case zaq_engine::zaq_engine580::IZAQDataBase::iid:
      return static_cast<zaq_engine::zaq_engine580::IZAQDataBase*>(this);
    default: return nullptr;
  }
}

// --- The user lists

template <typename Interface, typename Handle, typename... AddArgs>
obx::result_t BaseZaqObxList<Interface, Handle, AddArgs...>::Init(zaq_engine::IZAQDataBase* database,
                                                                  obx::IAllocator* allocator) {
  // The cast finds the component behind the interface, since only CZAQDataBase can give the engine
  // handle. It yields null both for a null argument and for another implementation of the
  // interface, so one test covers both.
  auto* owner = dynamic_cast<CZAQDataBase*>(database);
  if (owner == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  database_ = obx::Ptr<zaq_engine::IZAQDataBase>(database);
  if (allocator != nullptr) {
    record_.ctx = allocator;
    allocator_ = obx::Ptr<obx::IAllocator>(allocator);
  }
  // A list object wraps a single engine list. Creating a second one would overwrite the pointer to
  // the first.
  if (list_ != nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  // Without a caller's allocator the engine gets null rather than the record. With one it gets the
  // address of a member, which stays valid as long as this list object.
  list_ = functions_.create(owner->handle(), allocator != nullptr ? &record_ : nullptr);
  return list_ != nullptr ? kComponentOk : ComponentFailure(ZAQ_ERROR_NO_MEMORY);
}

// Fetches the list's serialized data from the engine once and keeps the pointer and size for later
// calls. The first test avoids the lock once the data is there; the second, under the lock,
// catches a thread that waited while another fetched. A failed fetch leaves taken_ false, so the
// next call tries again.
template <typename Interface, typename Handle, typename... AddArgs>
uint32_t BaseZaqObxList<Interface, Handle, AddArgs...>::TakeSolidData() {
  if (taken_.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(take_mutex_);
  if (taken_.load(std::memory_order_relaxed)) return 0;
  if (list_ == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  const uint32_t code = functions_.get_data(list_, &solid_, &solid_size_);
  // The release store pairs with the acquire load at the top: a thread that sees true without
  // taking the lock also sees solid_ and solid_size_ as written above. Setting the flag earlier
  // would let it read them unset.
  if (code == 0) taken_.store(true, std::memory_order_release);
  return code;
}

// Gives the caller a copy of its own, allocated from the passed allocator or, without one, from
// the host's. For data of 300 bytes, the caller gets a new 300-byte block, and solid_ stays with
// the list.
template <typename Interface, typename Handle, typename... AddArgs>
obx::result_t BaseZaqObxList<Interface, Handle, AddArgs...>::GetData(obx::IAllocator* allocator,
                                                                     void** data, uint64_t* size) {
  if (data == nullptr || size == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  const uint32_t code = TakeSolidData();
  if (code != 0) return ComponentFailure(code);
  *size = solid_size_;
  void* block = OBXMalloc(allocator != nullptr ? allocator : host_allocator(), solid_size_);
  if (block == nullptr) return ComponentFailure(ZAQ_ERROR_NO_MEMORY);
  // Skipped for empty data, where solid_ may be null; memcpy requires valid pointers even for zero
  // bytes.
  if (solid_size_ != 0) std::memcpy(block, solid_, solid_size_);
  *data = block;
  return kComponentOk;
}

// Hands out the stored pointer without copying. Every caller receives the same block, so none may
// free or change it.
template <typename Interface, typename Handle, typename... AddArgs>
obx::result_t BaseZaqObxList<Interface, Handle, AddArgs...>::GetSolidData(void** data,
                                                                          uint64_t* size) {
  if (data == nullptr || size == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  const uint32_t code = TakeSolidData();
  if (code != 0) return ComponentFailure(code);
  *data = solid_;
  *size = solid_size_;
  return kComponentOk;
}

// The table is filled by position: create, add, get data, set data, destroy. The base class calls
// the engine through these entries alone, so a new kind of list needs just its five functions in
// this order.
CZAQDNSBLList::CZAQDNSBLList(obx::IServiceLocator* locator)
    : BaseZaqObxList(locator, {ZAQDNSBLListCreate, ZAQDNSBLListAdd, ZAQDNSBLGetData,
                               ZAQDNSBLSetData, ZAQDNSBLListDestroy}) {}
CZAQPhraseList::CZAQPhraseList(obx::IServiceLocator* locator)
    : BaseZaqObxList(locator, {ZAQPhraseListCreate, ZAQPhraseListAdd, ZAQPhraseGetData,
                               ZAQPhraseSetData, ZAQPhraseListDestroy}) {}
CZAQIPList::CZAQIPList(obx::IServiceLocator* locator)
    : BaseZaqObxList(locator, {ZAQIPListCreate, ZAQIPListAdd, ZAQIPGetData, ZAQIPSetData,
                               ZAQIPListDestroy}) {}
CZAQEMailList::CZAQEMailList(obx::IServiceLocator* locator)
    : BaseZaqObxList(locator, {ZAQEMailListCreate, ZAQEMailListAdd, ZAQEMailGetData,
                               ZAQEMailSetData, ZAQEMailListDestroy}) {}

// --- CZaqLocalBase

template <typename... P, typename... A>
obx::result_t CZaqLocalBase::CallEngine(uint32_t (EngineInterface::*operation)(ZAQDataBaseImpl*, P...),
                                        A... args) {
  // Walks from the handle to its object, to the loader context and to the engine found there. A
  // null handle, as before SetDataBase or with a database that has no base loaded, ends in the
  // engine-init error instead of a call. The operation's parameter types are deduced apart from
  // the arguments', so ordinary conversions apply at the call.
  AbstractInterfaceImpl* object = handle_ != nullptr ? handle_->object : nullptr;
  EngineInterface* engine = object != nullptr ? FindEngine(object->GetLoaderContext()) : nullptr;
  if (engine == nullptr) {
    ZAQLogError(u"Can't query Engine interface");
    return ComponentFailure(ZAQ_ERROR_ENGINE_INIT);
  }
  return FromCode((engine->*operation)(handle_, args...));
}

obx::result_t CZaqLocalBase::SetDataBase(zaq_engine::IZAQDataBase* database) {
  auto* owner = dynamic_cast<CZAQDataBase*>(database);
  if (owner == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  // The database is held because handle_ is a plain copy of its handle and would dangle once the
  // database is destroyed. The copy is taken now, so a base loaded into the database later is not
  // noticed.
  database_ = obx::Ptr<zaq_engine::IZAQDataBase>(database);
  handle_ = owner->handle();
  return kComponentOk;
}

obx::result_t CZaqLocalBase::Open(const char16_t* path) {
  return CallEngine(&EngineInterface::OpenLocalBase, path);
}

obx::result_t CZaqLocalBase::AddMime(const zaq_engine::MimeData* mime, uint64_t id) {
  try {
    // A null mime is passed on as null data of size 0, which leaves the verdict to the engine.
    const char* data = mime != nullptr ? static_cast<const char*>(mime->data) : nullptr;
    const uint32_t size = mime != nullptr ? mime->size : 0;
    return CallEngine(&EngineInterface::LocalBaseAddMime, data, size, id);
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::local_base::CZaqLocalBase::AddMime", e);
  }
}

obx::result_t CZaqLocalBase::RemoveMime(uint64_t id) {
  try {
    return CallEngine(&EngineInterface::LocalBaseRemoveMime, id);
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::local_base::CZaqLocalBase::RemoveMime", e);
  }
}

obx::result_t CZaqLocalBase::SetLimits(const zaq_engine::LocalBaseLimits* limits) {
  if (limits == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  try {
    // The engine's store counts in 32 bits; a larger limit is as good as no limit.
    auto narrow = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };
    // Clamping matters because a plain cast would keep just the low 32 bits: 4294967296 would
    // become 0, while here it becomes 4294967295. A lifetime of 3600 passes unchanged, and the
    // percentage is not narrowed.
    return CallEngine(&EngineInterface::LocalBaseSetLimits, narrow(limits->mimes_limit),
                      narrow(limits->lifetime_seconds), limits->match_threshold_percent);
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::local_base::CZaqLocalBase::SetLimits", e);
  }
}

void* CZaqLocalBase::FindPart(obx::iid_t iid) {
  if (iid == obx::IObject::iid || iid == zaq_engine::local_base::IZaqLocalBase::iid) {
    return static_cast<zaq_engine::local_base::IZaqLocalBase*>(this);
  }
  return nullptr;
}

// The template's members are defined in this source file, so other sources can link only to the
// versions instantiated here. A list with a new combination of interface, handle and add arguments
// needs its own line. The weight-based lists take a number after the text; the simple ones take
// the text alone.
template class BaseZaqObxList<zaq_engine::IWeightBasedZAQList, ZAQDNSBLListImpl_, const char*, uint32_t>;
template class BaseZaqObxList<zaq_engine::IWeightBasedZAQList, ZAQPhraseListImpl_, const char*, uint32_t>;
template class BaseZaqObxList<zaq_engine::ISimpleZAQList, ZAQIPListImpl_, const char*>;
template class BaseZaqObxList<zaq_engine::ISimpleZAQList, ZAQEMailListImpl_, const char*>;

}  // namespace zaq_adapter
