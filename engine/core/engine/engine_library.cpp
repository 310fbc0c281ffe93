// The engine library's entry: the loader exports, InitLibrary and the engine interface
// object. Every slot catches every exception and answers a code; none crosses the library.
#include <cstring>
#include <tuple>

#include "engine/core/database/autox_compiler.h"
#include "engine/core/database/database.h"
#include "engine/core/database/db_compiler.h"
#include "engine/core/session/engine_session.h"
#include "engine/lists/list_interface.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "zaq/engine_interface.h"
#include "zaq/filtration.h"
#include "zaq/imq.h"

namespace engine {
namespace {

const char kBuildDate[] = __DATE__ " " __TIME__;

// The database behind a handle (null when the handle or its object is missing).
database::Database* Db(const ZAQDataBaseImpl* handle) { return DatabaseOf(handle); }

// Slots 56 and 57: a standard or any other exception is 255.
template <typename Body>
uint32_t RuleResultGuarded(const char* name, Body&& body) {
  static constexpr ZAQGuardLines kLines{.error_exception = u"%hs: ZAQErrorException: %hs",
                                        .std_exception = u"%hs: std::exception: %hs",
                                        .other = u"%hs: unkown exception"};
  return ZAQGuard(name, kLines, body, [](ZAQCaught kind, int32_t code) -> uint32_t {
    return kind == ZAQCaught::kErrorException ? static_cast<uint32_t>(code) : ZAQ_ERROR_UNSPECIFIED;
  });
}

class EngineInterfaceImpl final : public EngineInterface {
 public:
  using EngineInterface::EngineInterface;
  ~EngineInterfaceImpl() override = default;

  uint32_t GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build,
                      const char** build_date) override {
    auto best = std::make_tuple(static_cast<int32_t>(kLoaderVersionMajor),
                                static_cast<int32_t>(kLoaderVersionMinor),
                                static_cast<int32_t>(kLoaderVersionCrFix),
                                static_cast<int32_t>(kLoaderVersionBuild));
    LoaderContext* context = GetLoaderContext();
    for (uint32_t i = 0; context != nullptr && context->items != nullptr && i < context->item_count;
         ++i) {
      InterfaceItem* item = context->items[i];
      if (item == nullptr || item->object == nullptr) continue;
      const VersionInterface* v = item->object;
      auto candidate = std::make_tuple(v->GetMajor(), v->GetMinor(), v->GetCrFix(), v->GetBuild());
      if (candidate > best) best = candidate;
    }
    if (major != nullptr) *major = static_cast<uint32_t>(std::get<0>(best));
    if (minor != nullptr) *minor = static_cast<uint32_t>(std::get<1>(best));
    if (crfix != nullptr) *crfix = static_cast<uint32_t>(std::get<2>(best));
    if (build != nullptr) *build = static_cast<uint32_t>(std::get<3>(best));
    if (build_date != nullptr) *build_date = kBuildDate;
    return ZAQ_OK;
  }

  uint32_t GetPluginsVersion(const char** out) override {
    if (out == nullptr) return ZAQ_ERROR_INVALID_DATA;
    LoaderContext* context = GetLoaderContext();
    *out = context != nullptr && context->version_text != nullptr ? context->version_text : "";
    return ZAQ_OK;
  }

  uint32_t SessionCreate(const ZAQDataBaseImpl* database, const ZAQCheckCallbacks* callbacks,
                         ZAQSessionImpl** out) override {
    return ZAQCallGuarded("EngineInterface::SessionCreate",
                   [&] { return engine::SessionCreate(GetLoaderContext(), database, callbacks, out); });
  }
  uint32_t SessionDestroy(ZAQSessionImpl* session) override {
    return ZAQCallGuarded("EngineInterface::SessionDestroy",
                   [&] { return engine::SessionDestroy(GetLoaderContext(), session); });
  }
  uint32_t Check(const ZAQEnvelope* envelope, const char* data, uint32_t size, uint32_t is_last,
                 ZAQSessionImpl* session, const ZAQCheckConfig* config,
                 const ZAQFilterCheckOptions* options, const ZAQBWLists* lists) override {
    return ZAQCallGuarded("EngineInterface::Check", [&] {
      return engine::Check(GetLoaderContext(), envelope, data, size, is_last, session, config,
                           options, lists);
    });
  }
  uint32_t CheckNext(const char* data, uint32_t size, uint32_t is_last,
                     ZAQSessionImpl* session) override {
    return ZAQCallGuarded("EngineInterface::CheckNext", [&] {
      return engine::CheckNext(GetLoaderContext(), data, size, is_last, session);
    });
  }
  uint32_t IsCheckNextNeeded(const ZAQSessionImpl* session, uint32_t* out) override {
    return ZAQCallGuarded("EngineInterface::IsCheckNextNeeded",
                   [&] { return engine::IsCheckNextNeeded(session, out); });
  }
  uint32_t Recheck(ZAQSessionImpl* session, const ZAQCheckConfig* config,
                   const ZAQFilterCheckOptions* options, const ZAQBWLists* lists) override {
    return ZAQCallGuarded("EngineInterface::Recheck", [&] {
      return engine::Recheck(GetLoaderContext(), session, config, options, lists);
    });
  }
  uint32_t GetResult(const ZAQSessionImpl* session, ZAQCheckResult** out) override {
    return ZAQCallGuarded("EngineInterface::GetResult", [&] { return engine::GetResult(session, out); });
  }
  uint32_t GetSrvResult(const ZAQSessionImpl* session, ZAQSrvCheckResult** out) override {
    return ZAQCallGuarded("EngineInterface::GetSrvResult",
                   [&] { return engine::GetSrvResult(session, out); });
  }

  uint32_t DataBaseCompile(const ZAQCheckCallbacks* callbacks, const char16_t* update_directory,
                           const char16_t* second_directory, const char16_t* base_directory,
                           const char16_t* target_file, const int flags[2], bool flag) override {
    return database::DataBaseCompile(GetLoaderContext(), ZAQLibraryAllocator(), callbacks, update_directory,
                                     second_directory, base_directory, target_file, flags, flag);
  }

  uint32_t DataBaseLoad(const ZAQAllocator* allocator, const char16_t* path,
                        ZAQDataBaseImpl** out) override {
    if (out == nullptr || *out == nullptr || path == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    ZAQDataBaseImpl* handle = *out;
    handle->object = nullptr;
    const ZAQAllocator* a = allocator != nullptr ? allocator : GetAllocator();
    database::Database* db = nullptr;
    uint32_t code = ZAQCallGuarded(
        "EngineInterface::DataBaseLoad",
        [&]() -> uint32_t {
          db = new (a) database::Database(GetLoaderContext(), a);
          if (uint32_t opened = db->OpenFile(path); opened != 0) {
            ZAQLogError(u"Error during database opening");
            return opened;
          }
          vqn::VersionInfoWithBuild stored;
          if (db->GetCompilerVersion(&stored) != 0) {
            ZAQLogError(u"Can't get compiler version from base");
            return ZAQ_ERROR_INVALID_DATA;
          }
          uint32_t major = 0, minor = 0, crfix = 0, build = 0;
          if (GetVersion(&major, &minor, &crfix, &build, nullptr) != 0) {
            ZAQLogError(u"Can't get engine version");
            return ZAQ_ERROR_INTERNAL;
          }
          if (stored.VersionMajor != major || stored.VersionMinor != minor ||
              stored.VersionCrFix != crfix || stored.VersionBuild != build) {
            ZAQLogError(
                u"Incompatible versions: database compiler version:%u.%u.%u.%u, current engine "
                u"version: %u.%u.%u.%u",
                static_cast<uint32_t>(stored.VersionMajor), static_cast<uint32_t>(stored.VersionMinor),
                static_cast<uint32_t>(stored.VersionCrFix), static_cast<uint32_t>(stored.VersionBuild),
                major, minor, crfix, build);
            return ZAQ_ERROR_INVALID_DATA;
          }
          return ZAQ_OK;
        },
        ZAQ_ERROR_UNSPECIFIED);
    if (code != 0) {
      if (db != nullptr) {
        ZAQCallGuarded("EngineInterface::DataBaseLoad", [&] {
          db->Close();
          return 0;
        });
        ZAQDelete(a, db);
      }
      return code;
    }
    handle->object = db;
    return ZAQ_OK;
  }

  void DataBaseFree(ZAQDataBaseImpl* handle) override {
    database::Database* db = Db(handle);
    if (db == nullptr) return;
    ZAQCallGuarded("EngineInterface::DataBaseFree", [&] {
      db->Close();
      ZAQDelete(db->GetAllocator(), db);
      return 0;
    });
    handle->object = nullptr;
  }

  uint32_t GetDBInfo(const ZAQDataBaseImpl* handle, ZAQDataBaseInfo* out) override {
    database::Database* db = Db(handle);
    if (db == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    return ZAQCallGuarded("EngineInterface::GetDBInfo",
                   [&] { return db->GetBaseTimestamp(&out->timestamp); });
  }
  uint32_t GetFilterOptions(const ZAQDataBaseImpl* handle, ZAQFilterOptions* out) override {
    database::Database* db = Db(handle);
    if (db == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    return ZAQCallGuarded("EngineInterface::GetFilterOptions",
                   [&] { return db->GetFilterOptionsList(out); });
  }
  uint32_t GetDNSBLCount(const ZAQDataBaseImpl* handle, uint32_t* out) override {
    database::Database* db = Db(handle);
    if (db == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    return ZAQCallGuarded("EngineInterface::GetDNSBLCount", [&] { return db->GetDNSBLCount(out); });
  }
  uint32_t GetDNSBL(const ZAQDataBaseImpl* handle, uint32_t index, const char** zone,
                    uint32_t* weight) override {
    database::Database* db = Db(handle);
    if (db == nullptr || weight == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    return ZAQCallGuarded("EngineInterface::GetDNSBL", [&] {
      return db->GetDNSBL(index, zone, reinterpret_cast<int32_t*>(weight));
    });
  }
  uint32_t GetSURBLCount(const ZAQDataBaseImpl* handle, uint32_t* out) override {
    database::Database* db = Db(handle);
    if (db == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    return ZAQCallGuarded("EngineInterface::GetSURBLCount", [&] { return db->GetSURBLCount(out); });
  }
  uint32_t GetSURBL(const ZAQDataBaseImpl* handle, uint32_t index, const char** zone,
                    uint32_t* weight) override {
    database::Database* db = Db(handle);
    if (db == nullptr || weight == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    return ZAQCallGuarded("EngineInterface::GetSURBL", [&] {
      return db->GetSURBL(index, zone, reinterpret_cast<int32_t*>(weight));
    });
  }

  // MIME descriptions of a message and the hash-lookup checksums of a sample.
  uint32_t GetMIMEInfoFromLastCheck(ZAQSessionImpl* session, ZAQSrvMIMEInfo** out) override {
    return ZAQCallGuarded("EngineInterface::GetMIMEInfoFromLastCheck",
                          [&] { return engine::GetMIMEInfoFromLastCheck(session, out); });
  }
  uint32_t GetMIMEInfoFromMIME(ZAQSessionImpl* session, const char* mime, uint32_t size,
                               ZAQSrvMIMEInfo** out) override {
    return ZAQCallGuarded("EngineInterface::GetMIMEInfoFromMIME", [&] {
      return engine::GetMIMEInfoFromMIME(GetLoaderContext(), session, mime, size, out);
    });
  }
  uint32_t GetKWYChecksumsFromSample(ZAQSessionImpl* session, const char* sample, uint32_t size,
                                     const char* further, int kind, char** out,
                                     uint64_t* count) override {
    return ZAQCallGuarded("EngineInterface::GetKWYChecksumsFromSample", [&] {
      return engine::GetKWYChecksumsFromSample(GetLoaderContext(), session, sample, size, further,
                                               kind, out, count);
    });
  }
  uint32_t SendKWYChecksums(ZAQSessionImpl* session, const char* entries, uint64_t count,
                            uint32_t timeout_s, int kind, uint16_t* value) override {
    return ZAQCallGuarded("EngineInterface::SendKWYChecksums", [&] {
      return engine::SendKWYChecksums(GetLoaderContext(), session, entries, count, timeout_s, kind,
                                      value);
    });
  }
  uint32_t GetMimeEntitiesFromLastCheck(ZAQSessionImpl* session, ContentEntity*** out,
                                        uint64_t* count) override {
    return ZAQCallGuarded("EngineInterface::GetMimeEntitiesFromLastCheck",
                          [&] { return engine::GetMimeEntitiesFromLastCheck(session, out, count); });
  }
  uint32_t GetMimeEntitiesFromMIME(ZAQSessionImpl* session, const char* mime, uint64_t size,
                                   ContentEntity*** out, uint64_t* count) override {
    return ZAQCallGuarded("EngineInterface::GetMimeEntitiesFromMIME", [&] {
      return engine::GetMimeEntitiesFromMIME(GetLoaderContext(), session, mime, size, out, count);
    });
  }
  uint32_t GetMIMEInfoFromMimeEntity(ZAQSessionImpl* session, ContentEntity* entity,
                                     ZAQSrvMIMEPartInfo** out, uint64_t* count) override {
    return ZAQCallGuarded("EngineInterface::GetMIMEInfoFromMimeEntity", [&] {
      return engine::GetPartsInfoFromMimeEntity(session, entity, 0, out, count);
    });
  }
  uint32_t GetDataUrlInfoFromMimeEntity(ZAQSessionImpl* session, ContentEntity* entity,
                                        ZAQSrvMIMEPartInfo** out, uint64_t* count) override {
    return ZAQCallGuarded("EngineInterface::GetDataUrlInfoFromMimeEntity", [&] {
      return engine::GetPartsInfoFromMimeEntity(session, entity, 1, out, count);
    });
  }
  uint32_t GetKwy2InfoFromMimeEntity(ZAQSessionImpl* session, ContentEntity* entity,
                                     ZAQSrvMIMEPartInfo** out, uint64_t* count) override {
    return ZAQCallGuarded("EngineInterface::GetKwy2InfoFromMimeEntity", [&] {
      return engine::GetPartsInfoFromMimeEntity(session, entity, 0, out, count);
    });
  }
  uint32_t FreeMimePartsInfo(const ZAQAllocator* allocator, ZAQSrvMIMEPartInfo* parts,
                             uint64_t count) override {
    return ZAQCallGuarded("EngineInterface::FreeMimePartsInfo",
                          [&] { return engine::FreeMimePartsInfo(allocator, parts, count); });
  }
  uint32_t FreeMimeEntities(ZAQSessionImpl* session, ContentEntity** entities,
                            uint64_t count) override {
    return ZAQCallGuarded("EngineInterface::FreeMimeEntities",
                          [&] { return engine::FreeMimeEntities(session, entities, count); });
  }

  // Results of the rule program; their functions answer standard exceptions themselves.
  uint32_t GetDmarcAuthResult(ZAQSessionImpl* session, zaq_engine::DmarcResult& out) override {
    return ZAQCallGuarded("EngineInterface::GetDmarcAuthResult",
                          [&] { return engine::GetDmarcAuthResult(session, out); });
  }
  uint32_t GetSpfAuthResult(ZAQSessionImpl* session, zaq_engine::SpfResult& out) override {
    return ZAQCallGuarded("EngineInterface::GetSpfAuthResult",
                          [&] { return engine::GetSpfAuthResult(session, out); });
  }
  uint32_t GetDkimAuthResults(ZAQSessionImpl* session, zaq_engine::DkimResultList& out) override {
    return ZAQCallGuarded("EngineInterface::GetDkimAuthResults",
                          [&] { return engine::GetDkimAuthResults(session, out); });
  }

  // The user lists: the flat list operations, with this interface's context for the lists
  // it creates.
  ZAQDNSBLListImpl_* DNSBLListCreate(const ZAQAllocator* allocator) override {
    return ::DNSBLListCreate(allocator, GetLoaderContext());
  }
  uint32_t DNSBLListAdd(ZAQDNSBLListImpl_* list, const char* zone, uint32_t weight) override {
    return ::DNSBLListAdd(list, zone, weight);
  }
  uint32_t DNSBLGetData(ZAQDNSBLListImpl_* list, unsigned char** data, uint64_t* size) override {
    return ::DNSBLGetData(list, data, size);
  }
  uint32_t DNSBLSetData(ZAQDNSBLListImpl_* list, unsigned char* data, uint64_t size) override {
    return ::DNSBLSetData(list, data, size);
  }
  uint32_t DNSBLListDestroy(ZAQDNSBLListImpl_* list) override {
    ::DNSBLListDestroy(list);
    return ZAQ_OK;
  }
  ZAQPhraseListImpl_* PhraseListCreate(const ZAQAllocator* allocator) override {
    return ::PhraseListCreate(allocator, GetLoaderContext());
  }
  uint32_t PhraseListAdd(ZAQPhraseListImpl_* list, const char* phrase, uint32_t weight) override {
    return ::PhraseListAdd(list, phrase, weight);
  }
  uint32_t PhraseGetData(ZAQPhraseListImpl_* list, unsigned char** data, uint64_t* size) override {
    return ::PhraseGetData(list, data, size);
  }
  uint32_t PhraseSetData(ZAQPhraseListImpl_* list, unsigned char* data, uint64_t size) override {
    return ::PhraseSetData(list, data, size);
  }
  uint32_t PhraseListDestroy(ZAQPhraseListImpl_* list) override {
    ::PhraseListDestroy(list);
    return ZAQ_OK;
  }
  ZAQIPListImpl_* IPListCreate(const ZAQAllocator* allocator) override {
    return ::IPListCreate(allocator, GetLoaderContext());
  }
  uint32_t IPListAdd(ZAQIPListImpl_* list, const char* address) override {
    return ::IPListAdd(list, address);
  }
  uint32_t IPGetData(ZAQIPListImpl_* list, unsigned char** data, uint64_t* size) override {
    return ::IPGetData(list, data, size);
  }
  uint32_t IPSetData(ZAQIPListImpl_* list, unsigned char* data, uint64_t size) override {
    return ::IPSetData(list, data, size);
  }
  uint32_t IPListDestroy(ZAQIPListImpl_* list) override {
    ::IPListDestroy(list);
    return ZAQ_OK;
  }
  ZAQEMailListImpl_* EMailListCreate(const ZAQAllocator* allocator) override {
    return ::EMailListCreate(allocator, GetLoaderContext());
  }
  uint32_t EMailListAdd(ZAQEMailListImpl_* list, const char* pattern) override {
    return ::EMailListAdd(list, pattern);
  }
  uint32_t EMailGetData(ZAQEMailListImpl_* list, unsigned char** data, uint64_t* size) override {
    return ::EMailGetData(list, data, size);
  }
  uint32_t EMailSetData(ZAQEMailListImpl_* list, unsigned char* data, uint64_t size) override {
    return ::EMailSetData(list, data, size);
  }
  uint32_t EMailListDestroy(ZAQEMailListImpl_* list) override {
    ::EMailListDestroy(list);
    return ZAQ_OK;
  }
  uint32_t GetParsedDomains(ZAQSessionImpl* session, zaq_engine::ParsedDomainList& out) override {
    return RuleResultGuarded("EngineInterface::GetParsedDomains",
                             [&] { return engine::GetParsedDomains(session, out); });
  }
  uint32_t GetLuaStatisticsInfo(ZAQSessionImpl* session, obx::types::string_t& out) override {
    return RuleResultGuarded("EngineInterface::GetLuaStatisticsInfo",
                             [&] { return engine::GetLuaStatisticsInfo(session, out); });
  }

  uint32_t CompareSignatures(const ZAQImageSample* a, const ZAQImageSample* b,
                             int* out) override {
    return ZAQCallGuarded("EngineInterface::CompareSignatures", [&]() -> uint32_t {
      auto* imq = FindInterfaceAs<IMQLibraryInterface>(GetLoaderContext(), kInterfaceIdImq);
      if (imq == nullptr) {
        ZAQLogError(u"Engine was not initialized correctly");
        return ZAQ_ERROR_ENGINE_INIT;
      }
      if (a == nullptr || b == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
      if (a->type != b->type) {
        ZAQLogInfo(u"Trying to compare signatures of different types. Type1:%i, type2:%i",
                   a->type, b->type);
      }
      int answer = imq->CompareIMQSignatures(a->text, b->text, a->type, out);
      if (answer == 0) return ZAQ_OK;
      ZAQLogError(
          u"Error during comparison IMQ signatures. Signature1:%hs, signature2:%hs,signatures "
          u"type:%i,imq error code:%i",
          a->text != nullptr ? a->text : "", b->text != nullptr ? b->text : "", a->type, answer);
      return ZAQ_ERROR_IMQ;
    });
  }
  uint32_t GetExtendedImqSignature(const ZAQAllocator* allocator, const void* data,
                                   uint64_t size, void** frames, uint64_t* count) override {
    return ZAQCallGuarded("EngineInterface::GetExtendedImqSignature", [&]() -> uint32_t {
      auto* imq = FindInterfaceAs<IMQLibraryInterface>(GetLoaderContext(), kInterfaceIdImq);
      if (imq == nullptr) return ZAQ_ERROR_ENGINE_INIT;
      return imq->GetExtendedIMQSignatureFromFile(allocator, data, size, frames, count);
    });
  }
  uint32_t TermlikeLemmatizeText(const ZAQAllocator* allocator, LoaderContext* context,
                                 const char* text, char** out_text, uint64_t* out_length,
                                 bool alternative_forms, bool fold_ids, bool utf8_mode, int lcid,
                                 uint8_t option) override {
    return ZAQCallGuarded("EngineInterface::TermlikeLemmatizeText", [&]() -> uint32_t {
      auto* cf = FindInterfaceAs<CFLibraryInterface>(GetLoaderContext(), kInterfaceIdFiltration);
      if (cf == nullptr || context == nullptr) return ZAQ_ERROR_READ;
      int answer = cf->LemmatizeText(allocator, context, text, out_text, out_length,
                                     alternative_forms, fold_ids, utf8_mode, lcid, option);
      return answer == 0 ? ZAQ_OK : ZAQ_ERROR_INTERNAL;
    });
  }

  // The rule database's local message store. A handle without its database is refused:
  // answering success would tell the host something was stored.
  uint32_t OpenLocalBase(ZAQDataBaseImpl* handle, const char16_t* path) override {
    database::Database* db = Db(handle);
    if (db == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    return ZAQCallGuarded("EngineInterface::OpenLocalBase", [&]() -> uint32_t {
      zaq_engine::local_db::LocalDb* store = db->GetLocalDb();
      if (store == nullptr) return ZAQ_ERROR_INVALID_DATA;
      if (uint32_t code = store->Open(path); code != 0) return code;
      return AttachLocalBaseFilter(db, store);
    });
  }
  uint32_t LocalBaseAddMime(ZAQDataBaseImpl* handle, const char* data, uint32_t size,
                            uint64_t id) override {
    database::Database* db = Db(handle);
    if (db == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    if (data == nullptr || size == 0) return ZAQ_ERROR_INVALID_ARGUMENT;
    return ZAQCallGuarded("EngineInterface::LocalBaseAddMime", [&]() -> uint32_t {
      zaq_engine::local_db::LocalDb* store = db->GetLocalDb();
      if (store == nullptr) return ZAQ_ERROR_INVALID_DATA;
      return store->AddMimeAs(reinterpret_cast<const unsigned char*>(data), size, id);
    });
  }
  uint32_t LocalBaseRemoveMime(ZAQDataBaseImpl* handle, uint64_t id) override {
    database::Database* db = Db(handle);
    if (db == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    return ZAQCallGuarded("EngineInterface::LocalBaseRemoveMime", [&]() -> uint32_t {
      zaq_engine::local_db::LocalDb* store = db->GetLocalDb();
      return store != nullptr ? store->RemoveMime(id) : ZAQ_ERROR_INVALID_DATA;
    });
  }
  uint32_t LocalBaseSetLimits(ZAQDataBaseImpl* handle, uint32_t messages_limit, uint32_t lifetime_s,
                              uint32_t match_threshold) override {
    database::Database* db = Db(handle);
    if (db == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    return ZAQCallGuarded("EngineInterface::LocalBaseSetLimits", [&]() -> uint32_t {
      zaq_engine::local_db::LocalDb* store = db->GetLocalDb();
      if (store == nullptr) return ZAQ_ERROR_INVALID_DATA;
      store->SetMimesLimit(messages_limit);
      store->SetLifetime(lifetime_s);
      store->SetMatchThreshold(static_cast<int32_t>(match_threshold));
      return ZAQ_OK;
    });
  }

  uint32_t UseMassMail(ZAQSessionImpl* session, bool on) override {
    return ZAQCallGuarded("EngineInterface::UseMassMail", [&] { return engine::UseMassMail(session, on); });
  }
  uint32_t SetSpamProbability(ZAQSessionImpl* session, unsigned char probability,
                              const uint32_t* ids, uint64_t count) override {
    return ZAQCallGuarded("EngineInterface::SetSpamProbability",
                   [&] { return engine::SetSpamProbability(session, probability, ids, count); });
  }
  // The object is an autox::IAutoXCompiler.
  void* CreateAutoXCompiler() override {
    const ZAQAllocator* allocator = GetAllocator();
    void* block = ZAQMalloc(allocator, sizeof(autox::AutoXCompiler));
    if (block == nullptr) {
      ZAQLogError(u"%hs: can't create autox compiler", "EngineInterface::CreateAutoXCompiler");
      return nullptr;
    }
    try {
      auto* imq = FindInterfaceAs<IMQLibraryInterface>(GetLoaderContext(), kInterfaceIdImq);
      autox::IAutoXCompiler* compiler = new (block) autox::AutoXCompiler(imq, allocator);
      return compiler;
    } catch (...) {
      ZAQLogError(u"%hs: can't create autox compiler", "EngineInterface::CreateAutoXCompiler");
      ZAQFree(allocator, block);
      return nullptr;
    }
  }
  void DestroyAutoXCompiler(void* compiler) override {
    if (compiler == nullptr) return;
    ZAQDelete(GetAllocator(), static_cast<autox::IAutoXCompiler*>(compiler));
  }

  // The store parses messages with a content filter of its own over a clone of the base's
  // storage; the clone and the filter live until the database goes.
  uint32_t AttachLocalBaseFilter(database::Database* db, zaq_engine::local_db::LocalDb* store) {
    LoaderContext* context = GetLoaderContext();
    auto* cf = FindInterfaceAs<CFLibraryInterface>(context, kInterfaceIdFiltration);
    if (cf == nullptr) {
      ZAQLogError(u"OpenLocalBase: Can't get cf interface");
      return ZAQ_ERROR_READ;
    }
    if (store->HasContentFilter()) return ZAQ_OK;
    fstorage* clone = db->GetStorage() != nullptr ? fstorage_clone(db->GetStorage()) : nullptr;
    if (clone == nullptr) {
      ZAQLogError(u"OpenLocalBase: Can't get fstorage clone");
      return ZAQ_ERROR_NO_MEMORY;
    }
    content_filter* filter = cf->filter_open_fs(GetAllocator(), context, clone);
    if (filter == nullptr) {
      ZAQLogError(u"OpenLocalBase: Can't open content filter object");
      fstorage_close(clone);
      fstorage_destroy(clone);
      return ZAQ_ERROR_NO_MEMORY;
    }
    store->AttachContentFilter(filter, clone, cf);
    return ZAQ_OK;
  }

  uint32_t CheckReputation(const ZAQDataBaseImpl* handle, const char* value, int kind,
                           int* out) override {
    if (handle == nullptr || value == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    database::Database* db = Db(handle);
    if (db == nullptr) return ZAQ_ERROR_INVALID_DATA;
    try {
      *out = db->CheckReputation(value, kind) ? 1 : 0;
      return ZAQ_OK;
    } catch (const std::exception& e) {
      ZAQLogError(u"Exception in (%hs), content (%hs)", "EngineInterface::CheckReputation",
                  e.what());
      return ZAQ_ERROR_UNSPECIFIED;
    } catch (const ZAQErrorException& e) {
      ZAQLogError(u"%hs: ZAQErrorException: %hs", "EngineInterface::CheckReputation", e.name());
      return static_cast<uint32_t>(e.code());
    } catch (...) {
      return ZAQ_ERROR_INTERNAL;
    }
  }
};

// Registers the engine interface; a second call on the same context registers nothing new.
bool CreateEngineInterface(LoaderContext* context) {
  if (context == nullptr || context->allocator == nullptr) return false;
  return RegisterInterface<EngineInterfaceImpl>(context, kLibraryIdEngine, kInterfaceIdEngine);
}

}  // namespace
}  // namespace engine

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdEngine)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry* table, uint32_t rows) {
  try {
    if (context == nullptr || context->allocator == nullptr) return false;
    ApplyLoaderContextSettings(context, allocator);
    ZAQLogFlood(u"Internal variables inited");
    for (int32_t id : {kLibraryIdTxMorph, kLibraryIdFiltration, kLibraryIdImq,
                       kLibraryIdHostSeek, kLibraryIdKwy}) {
      if (!LoadDependency(context, allocator, id, table, rows)) return false;
    }
    if (GetOrAddLibraryRecord(context, kLibraryIdEngine) == nullptr) return false;
    return engine::CreateEngineInterface(context);
  } catch (...) {
    ZAQLogError(u"InitLibrary: unknown exception caught");
    return false;
  }
}
