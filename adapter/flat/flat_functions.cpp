// The handle-based flat functions: each runs the call frame on one EngineInterface operation.
#include <exception>

#include "adapter/flat/interface_caller.h"
#include "adapter/flat/process_state.h"
#include "zaq/engine_api.h"

namespace zaq_adapter {

void PropagateLogLevel(LoaderContext* context) {
  if (context == nullptr) return;
  const int32_t level = ZAQLogGetThreshold();
  if (context->log_level == level) return;
  for (uint32_t i = 0; context->items != nullptr && i < context->item_count; ++i) {
    InterfaceItem* item = context->items[i];
    if (item != nullptr && item->object != nullptr) item->object->SetLogLevel(level);
  }
  context->log_level = level;
}

namespace {

using E = EngineInterface;

template <typename Handle, typename... P, typename... A>
uint32_t Flat(const char* name, SuccessLog success, const Handle* source,
              uint32_t (E::*operation)(P...), A&&... args) {
  return Logged(name, CallEngine(source, operation, std::forward<A>(args)...), success);
}

// List creation: the engine interface of the database's context makes the list.
template <typename List>
List* CreateList(const char* name, const ZAQDataBaseImpl* database, const ZAQAllocator* allocator,
                 List* (E::*create)(const ZAQAllocator*)) noexcept {
  try {
    AbstractInterfaceImpl* object = CellObject(database);
    LoaderContext* context = object != nullptr ? object->GetLoaderContext() : nullptr;
    EngineInterface* engine = FindEngine(context);
    if (engine == nullptr) {
      ZAQLogError(u"Engine is not initialized correctly");
      return nullptr;
    }
    List* list = (engine->*create)(allocator);
    if (list == nullptr || CellObject(list) == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    return list;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", name, e.name());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: std::exception: %hs", name, e.what());
  } catch (...) {
    ZAQLogError(u"%hs: unknown exception caught", name);
  }
  return nullptr;
}

template <typename List>
void DestroyList(const char* name, List* list, uint32_t (E::*destroy)(List*)) noexcept {
  if (list == nullptr) return;
  try {
    AbstractInterfaceImpl* object = CellObject(list);
    LoaderContext* context = object != nullptr ? object->GetLoaderContext() : nullptr;
    if (context == nullptr) {
      ZAQLogError(u"Engine is not initialized correctly");
      return;
    }
    EngineInterface* engine = FindEngine(context);
    if (engine == nullptr) {
      ZAQLogError(u"Engine is not initialized correctly");
      throw ZAQErrorException(ZAQ_ERROR_ENGINE_INIT);
    }
    (engine->*destroy)(list);
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", name, e.name());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: std::exception: %hs", name, e.what());
  } catch (...) {
    ZAQLogError(u"%hs: unknown exception caught", name);
  }
}

constexpr SuccessLog kInfo = SuccessLog::kInfo;
constexpr SuccessLog kQuiet = SuccessLog::kNone;

}  // namespace
}  // namespace zaq_adapter

using namespace zaq_adapter;

ZAQ_FLAT_API uint32_t ZAQSessionCreate(const ZAQDataBaseImpl* database,
                                       const ZAQCheckCallbacks* callbacks, ZAQSessionImpl** out) {
  static const char kName[] = "ZAQSessionCreate";
  if (database == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  ZAQSessionImpl* local = nullptr;
  const uint32_t result = CallEngine(database, &E::SessionCreate, database, callbacks, &local);
  if (result == 0) {
    *out = local;
    ZAQLogInfo(u"%hs: result %d", kName, 0);
    return 0;
  }
  ZAQLogError(u"%hs: error %d", kName, static_cast<int>(result));
  if (local != nullptr) ZAQSessionDestroy(local);
  return result;
}

ZAQ_FLAT_API uint32_t ZAQSessionDestroy(ZAQSessionImpl* session) {
  if (session == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return Flat("ZAQSessionDestroy", kInfo, session, &E::SessionDestroy, session);
}

ZAQ_FLAT_API uint32_t ZAQCheck(const ZAQEnvelope* envelope, const char* data, uint32_t size,
                               uint32_t is_last, ZAQSessionImpl* session,
                               const ZAQCheckConfig* config, const ZAQFilterCheckOptions* options,
                               const ZAQBWLists* lists) {
  return Flat("ZAQCheck", kInfo, session, &E::Check, envelope, data, size, is_last, session,
              config, options, lists);
}

ZAQ_FLAT_API uint32_t ZAQCheckNext(const char* data, uint32_t size, uint32_t is_last,
                                   ZAQSessionImpl* session) {
  return Flat("ZAQCheckNext", kInfo, session, &E::CheckNext, data, size, is_last, session);
}

ZAQ_FLAT_API uint32_t ZAQIsCheckNextNeeded(const ZAQSessionImpl* session, uint32_t* needed) {
  if (needed == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return Flat("ZAQIsCheckNextNeeded", kInfo, session, &E::IsCheckNextNeeded, session, needed);
}

ZAQ_FLAT_API uint32_t ZAQRecheck(ZAQSessionImpl* session, const ZAQCheckConfig* config,
                                 const ZAQFilterCheckOptions* options, const ZAQBWLists* lists) {
  return Flat("ZAQRecheck", kInfo, session, &E::Recheck, session, config, options, lists);
}

ZAQ_FLAT_API uint32_t ZAQGetResult(const ZAQSessionImpl* session, ZAQCheckResult** out) {
  return Flat("ZAQGetResult", kInfo, session, &E::GetResult, session, out);
}

ZAQ_FLAT_API uint32_t ZAQSrvGetResult(const ZAQSessionImpl* session, ZAQSrvCheckResult** out) {
  return Flat("ZAQSrvGetResult", kInfo, session, &E::GetSrvResult, session, out);
}

ZAQ_FLAT_API uint32_t ZAQSrvGetMIMEInfoFromMIME(ZAQSessionImpl* session, const char* mime,
                                                uint32_t size, ZAQSrvMIMEInfo** out) {
  return Flat("ZAQSrvGetMIMEInfoFromMIME", kInfo, session, &E::GetMIMEInfoFromMIME, session, mime,
              size, out);
}

ZAQ_FLAT_API uint32_t ZAQSrvGetMIMEInfoFromLastCheck(ZAQSessionImpl* session,
                                                     ZAQSrvMIMEInfo** out) {
  return Flat("ZAQSrvGetMIMEInfoFromLastCheck", kInfo, session, &E::GetMIMEInfoFromLastCheck,
              session, out);
}

ZAQ_FLAT_API uint32_t ZAQSrvGetMimeEntitiesFromLastCheck(ZAQSessionImpl* session,
                                                         ContentEntity*** entities,
                                                         uint64_t* count) {
  return Flat("ZAQSrvGetMimeEntitiesFromLastCheck", kInfo, session,
              &E::GetMimeEntitiesFromLastCheck, session, entities, count);
}

ZAQ_FLAT_API uint32_t ZAQSrvGetMimeEntitiesFromMIME(ZAQSessionImpl* session, const char* mime,
                                                    uint64_t size, ContentEntity*** entities,
                                                    uint64_t* count) {
  return Flat("ZAQSrvGetMimeEntitiesFromMIME", kInfo, session, &E::GetMimeEntitiesFromMIME,
              session, mime, size, entities, count);
}

ZAQ_FLAT_API uint32_t FreeMimeEntities(ZAQSessionImpl* session, ContentEntity** entities,
                                       uint64_t count) {
  return Flat("FreeMimeEntities", kInfo, session, &E::FreeMimeEntities, session, entities, count);
}

ZAQ_FLAT_API uint32_t FreeMimePartsInfo(ZAQSessionImpl* session, ZAQSrvMIMEPartInfo* parts,
                                        uint64_t count) {
  if (session == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  AbstractInterfaceImpl* object = CellObject(session);
  const ZAQAllocator* allocator = object != nullptr ? object->GetAllocator() : nullptr;
  return Flat("FreeMimePartsInfo", kInfo, session, &E::FreeMimePartsInfo, allocator, parts, count);
}

ZAQ_FLAT_API uint32_t ZAQSrvTermlikeLemmatizeText(ZAQSessionImpl* session, const char* text,
                                                  char** result, uint64_t* result_length,
                                                  unsigned char alternative_forms,
                                                  unsigned char fold_ids,
                                                  unsigned char utf8_mode, int lcid,
                                                  unsigned char option) {
  static const char kName[] = "ZAQSrvTermlikeLemmatizeText";
  try {
    if (session == nullptr) {
      ZAQLogError(u"Cannot lemmatize text without initialized session");
      return ZAQ_ERROR_ENGINE_INIT;
    }
    AbstractInterfaceImpl* object = CellObject(session);
    LoaderContext* context = object != nullptr ? object->GetLoaderContext() : nullptr;
    EngineInterface* engine = FindEngine(context);
    if (engine == nullptr) return ZAQ_ERROR_READ;
    return engine->TermlikeLemmatizeText(object->GetAllocator(), context, text, result,
                                         result_length, alternative_forms != 0, fold_ids != 0,
                                         utf8_mode != 0, lcid, option);
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", kName, e.name());
    return static_cast<uint32_t>(e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: std::exception: %hs", kName, e.what());
    return ZAQ_ERROR_INTERNAL;
  } catch (...) {
    ZAQLogError(u"%hs: unknown exception caught", kName);
    return ZAQ_ERROR_INTERNAL;
  }
}

ZAQ_FLAT_API uint32_t ZaqUseMassMail(ZAQSessionImpl* session, bool on) {
  return Flat("ZaqUseMassMail", kQuiet, session, &E::UseMassMail, session, on);
}

ZAQ_FLAT_API uint32_t ZaqSetSpamProbability(ZAQSessionImpl* session, unsigned char probability,
                                            const uint32_t* ids, uint64_t count) {
  return Flat("ZaqSetSpamProbability", kQuiet, session, &E::SetSpamProbability, session,
              probability, ids, count);
}

ZAQ_FLAT_API uint32_t ZaqGetExtractedDomains(ZAQSessionImpl* session,
                                             zaq_engine::ParsedDomainList& out) {
  return Flat("ZaqGetExtractedDomains", kQuiet, session, &E::GetParsedDomains, session, out);
}

ZAQ_FLAT_API uint32_t ZaqGetLuaStatisticsInfo(ZAQSessionImpl* session,
                                              obx::types::string_t& out) {
  return Flat("ZaqGetLuaStatisticsInfo", kQuiet, session, &E::GetLuaStatisticsInfo, session, out);
}

ZAQ_FLAT_API uint32_t ZaqGetAuthResults(ZAQSessionImpl* session, ZaqAuthResults& out) {
  static const char kName[] = "ZaqGetAuthResults";
  if (session == nullptr) {
    ZAQLogError(u"%hs: NULL ptr to session", kName);
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  // Each part is asked even when an earlier one failed.
  bool failed = false;
  const uint32_t codes[] = {
      out.dmarc != nullptr ? CallEngine(session, &E::GetDmarcAuthResult, session, *out.dmarc)
                           : ZAQ_ERROR_INVALID_ARGUMENT,
      out.spf != nullptr ? CallEngine(session, &E::GetSpfAuthResult, session, *out.spf)
                         : ZAQ_ERROR_INVALID_ARGUMENT,
      out.dkim != nullptr ? CallEngine(session, &E::GetDkimAuthResults, session, *out.dkim)
                          : ZAQ_ERROR_INVALID_ARGUMENT};
  for (uint32_t code : codes) {
    if (code != 0) {
      ZAQLogError(u"%hs: error %d", kName, static_cast<int>(code));
      failed = true;
    }
  }
  return failed ? static_cast<uint32_t>(ZAQ_ERROR_INTERNAL) : 0u;
}

ZAQ_FLAT_API uint32_t ZAQGetDBInfo(const ZAQDataBaseImpl* database, ZAQDataBaseInfo* info) {
  return Flat("ZAQGetDBInfo", kInfo, database, &E::GetDBInfo, database, info);
}

ZAQ_FLAT_API uint32_t ZAQGetFilterOptions(const ZAQDataBaseImpl* database, ZAQFilterOptions* out) {
  return Flat("ZAQGetFilterOptions", kInfo, database, &E::GetFilterOptions, database, out);
}

ZAQ_FLAT_API uint32_t ZAQGetDNSBLCount(const ZAQDataBaseImpl* database, uint32_t* count) {
  return Flat("ZAQGetDNSBLCount", kInfo, database, &E::GetDNSBLCount, database, count);
}

ZAQ_FLAT_API uint32_t ZAQGetDNSBL(const ZAQDataBaseImpl* database, uint32_t index,
                                  const char** zone, uint32_t* weight) {
  return Flat("ZAQGetDNSBL", kInfo, database, &E::GetDNSBL, database, index, zone, weight);
}

ZAQ_FLAT_API uint32_t ZAQGetSURBLCount(const ZAQDataBaseImpl* database, uint32_t* count) {
  return Flat("ZAQGetSURBLCount", kInfo, database, &E::GetSURBLCount, database, count);
}

ZAQ_FLAT_API uint32_t ZAQGetSURBL(const ZAQDataBaseImpl* database, uint32_t index,
                                  const char** zone, uint32_t* weight) {
  return Flat("ZAQGetSURBL", kInfo, database, &E::GetSURBL, database, index, zone, weight);
}

ZAQ_FLAT_API uint32_t ZaqCheckReputation(const ZAQDataBaseImpl* database, const char* value,
                                         int kind, int* result) {
  return Flat("ZaqCheckReputation", kQuiet, database, &E::CheckReputation, database, value, kind,
              result);
}

// The four user lists share one shape.
#define ZAQ_ADAPTER_LIST_FUNCTIONS(Flat_, Engine_, Handle, AddArgs, AddCall)                      \
  ZAQ_FLAT_API Handle* ZAQ##Flat_##ListCreate(const ZAQDataBaseImpl* database,                    \
                                              const ZAQAllocator* allocator) {                    \
    return CreateList<Handle>("ZAQ" #Flat_ "ListCreate", database, allocator,                     \
                              &E::Engine_##ListCreate);                                           \
  }                                                                                               \
  ZAQ_FLAT_API uint32_t ZAQ##Flat_##ListAdd(Handle* list AddArgs) {                               \
    return Flat("ZAQ" #Flat_ "ListAdd", kInfo, list, &E::Engine_##ListAdd, list AddCall);         \
  }                                                                                               \
  ZAQ_FLAT_API uint32_t ZAQ##Flat_##GetData(Handle* list, unsigned char** data, uint64_t* size) { \
    return Flat("ZAQ" #Flat_ "GetData", kInfo, list, &E::Engine_##GetData, list, data, size);     \
  }                                                                                               \
  ZAQ_FLAT_API uint32_t ZAQ##Flat_##SetData(Handle* list, unsigned char* data, uint64_t size) {   \
    return Flat("ZAQ" #Flat_ "SetData", kInfo, list, &E::Engine_##SetData, list, data, size);     \
  }                                                                                               \
  ZAQ_FLAT_API void ZAQ##Flat_##ListDestroy(Handle* list) {                                       \
    DestroyList<Handle>("ZAQ" #Flat_ "ListDestroy", list, &E::Engine_##ListDestroy);              \
  }

#define ZAQ_COMMA ,
ZAQ_ADAPTER_LIST_FUNCTIONS(DNSBL, DNSBL, ZAQDNSBLListImpl_,
                           ZAQ_COMMA const char* zone ZAQ_COMMA uint32_t weight,
                           ZAQ_COMMA zone ZAQ_COMMA weight)
ZAQ_ADAPTER_LIST_FUNCTIONS(Phrase, Phrase, ZAQPhraseListImpl_,
                           ZAQ_COMMA const char* phrase ZAQ_COMMA uint32_t weight,
                           ZAQ_COMMA phrase ZAQ_COMMA weight)
ZAQ_ADAPTER_LIST_FUNCTIONS(IP, IP, ZAQIPListImpl_, ZAQ_COMMA const char* address,
                           ZAQ_COMMA address)
ZAQ_ADAPTER_LIST_FUNCTIONS(EMail, EMail, ZAQEMailListImpl_, ZAQ_COMMA const char* pattern,
                           ZAQ_COMMA pattern)
#undef ZAQ_COMMA
#undef ZAQ_ADAPTER_LIST_FUNCTIONS
