// Session creation and destruction.
#include "engine/core/session/engine_session.h"

#include <cstring>
#include <optional>

#include "engine/checks/dns/default_hostseek.h"
#include "engine/checks/ipanalyzer/ip_analyzer.h"
#include "engine/cloud/ostrel_proxy/provider_proxy.h"
#include "engine/cloud/session_bases/ostrel_session_context.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/obx/object.h"
#include "foundation/obx/shingles.h"
#include "foundation/platform/format.h"
#include "zaq/filtration.h"
#include "zaq/settings.h"
#include "zaq/txmorph.h"

namespace engine {

namespace {

// Where the session's searcher and locator reference live; the Session record keeps only
// the raw pointer.
struct SessionExtras {
  // Members are destroyed in reverse order, so the searcher is let go before the locator it was
  // obtained through.
  obx::Ptr<obx::IServiceLocator> locator;
  obx::Ptr<autox::ISearcher> searcher;
};

}  // namespace

Session* SessionOf(const ZAQSessionImpl* handle) {
  EngineSession* session = EngineSessionOf(handle);
  return session != nullptr ? session->Get() : nullptr;
}

// The holder stores its session as an untyped pointer, and the cast is right only while
// SessionCreate is what fills handle->object. A null or empty holder gives nullptr, which callers
// turn into ZAQ_ERROR_INVALID_ARGUMENT.
EngineSession* EngineSessionOf(const ZAQSessionImpl* handle) {
  if (handle == nullptr || handle->object == nullptr) return nullptr;
  return static_cast<EngineSession*>(handle->object);
}

database::Database* DatabaseOf(const ZAQDataBaseImpl* handle) {
  if (handle == nullptr || handle->object == nullptr) return nullptr;
  return static_cast<database::Database*>(handle->object)->Get();
}

// Builds the parts in the order they depend on each other: async resolver, extras, Lua session,
// searcher. A missing resolver or searcher is logged and lived with; a failed Lua session or
// extras allocation throws, and CreateEngineSession turns that into a code.
EngineSession::EngineSession(const ZAQAllocator* allocator, LoaderContext* context,
                             database::Database* db, void* environment, void* service_locator)
    : AbstractEngineType<Session>(allocator, context) {
  // SessionDestroy and the failure paths of SessionCreate tell a part that was never made by its
  // null pointer or false flag, so the whole record must start as zeros.
  std::memset(static_cast<void*>(&m_session), 0, sizeof(m_session));
  auto* factory =
      FindInterfaceAs<ZAQHostSeekAsyncFactory>(context, kInterfaceIdHostSeekAsyncFactory);
  if (factory == nullptr) {
    ZAQLogError(u"%hs : failed query interface for ZAQHostSeekAsyncFactory",
                "CreateResolverAsync");
  } else if (uint32_t code = factory->CreateResolver(allocator, &m_async_resolver); code != 0) {
    ZAQLogError(u"%hs : CreateResolver error code %d", "CreateResolverAsync",
                static_cast<int>(code));
    // Whatever the failed call left here is dropped, so the Lua session is given null and
    // ReleaseParts has nothing to delete.
    m_async_resolver = nullptr;
  }
  // SessionCreate passes the host's host_context here, so that untyped pointer has to be exactly
  // an obx::IServiceLocator pointer, or null.
  auto* locator = static_cast<obx::IServiceLocator*>(service_locator);
  // A constructor that throws runs no destructor: what is made so far is released here.
  SessionExtras* extras = nullptr;
  try {
    extras = new (allocator) SessionExtras{};
  } catch (...) {
    ReleaseParts();
    throw;
  }
  m_session.shingles_searcher = nullptr;
  // Stored before the Lua session is made, so that ReleaseParts finds the extras if that step
  // fails.
  m_extras = extras;
  if (locator != nullptr) extras->locator = obx::Ptr<obx::IServiceLocator>(locator);

  if (uint32_t code = LuaSession::CreateLuaSession(
          &m_lua, allocator, db, context, m_async_resolver,
          static_cast<engine::IEnvironment*>(environment));
      code != 0) {
    ReleaseParts();
    // The code travels inside the exception and comes back unchanged as the result of
    // CreateEngineSession.
    throw ZAQErrorException(static_cast<int32_t>(code));
  }
  // The record borrows these two pointers; m_lua and m_async_resolver stay the owners and are
  // released by ReleaseParts, not through the record.
  m_session.lua = m_lua.object;
  m_session.async_resolver = m_async_resolver;
  // Without a database path there is no search for shingles, and shingles_searcher keeps the null
  // set above.
  const char16_t* base_path = context != nullptr ? context->database_path : nullptr;
  if (base_path != nullptr) {
    uint32_t code = autox::helpers::GetShinglesSearcher(locator, base_path, extras->searcher);
    if (code != 0) {
      ZAQLogError(u"%hs: can't get shingles searcher,err= %d", "EngineSession::EngineSession",
                  static_cast<int>(code));
    }
    m_session.shingles_searcher = extras->searcher.get();
  }
}

EngineSession::~EngineSession() { ReleaseParts(); }

// Shared by the destructor and the constructor's failure paths, so it has to cope with a session
// made halfway. The Lua session was given the async resolver at its creation and therefore goes
// before it.
void EngineSession::ReleaseParts() {
  ZAQDelete(GetAllocator(), static_cast<SessionExtras*>(m_extras));
  m_extras = nullptr;
  ZAQDeleteHeld(m_lua);
  if (m_async_resolver != nullptr) ZAQDelete(GetAllocator(), m_async_resolver);
  m_async_resolver = nullptr;
}

// The boundary where exceptions become codes. *out is written after the constructor has finished,
// so on failure it keeps the caller's value. A ZAQErrorException gives its own code, anything else
// thrown gives ZAQ_ERROR_INTERNAL.
uint32_t EngineSession::CreateEngineSession(EngineSession** out, const ZAQAllocator* allocator,
                                            LoaderContext* context, database::Database* db,
                                            void* environment, void* service_locator) {
  try {
    *out = new (allocator) EngineSession(allocator, context, db, environment, service_locator);
    return ZAQ_OK;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", "EngineSession::CreateEngineSession", e.name());
    return static_cast<uint32_t>(e.code());
  } catch (...) {
    ZAQLogError(u"%hs unknown internal error occured", "EngineSession::CreateEngineSession");
    return ZAQ_ERROR_INTERNAL;
  }
}

namespace {

// The context first: its bases point into the proxy's storages.
void ReleaseOstrel(Session& session, const ZAQAllocator* allocator) {
  // Both pointers are cleared, because SessionDestroy calls this again for a session whose cloud
  // start had already failed and released them.
  ZAQDelete(allocator, static_cast<OstrelSessionContext*>(session.ostrel_context));
  session.ostrel_context = nullptr;
  ZAQDelete(allocator, static_cast<ostrel::ProviderProxy*>(session.provider_proxy));
  session.provider_proxy = nullptr;
}

// Cloud bases of the session: the base stamp must be there; without a running cloud update
// service the proxy and the context are made all the same and find it later.
uint32_t SessionStartOstrel(Session* session, database::Database* db, LoaderContext* context,
                            const ZAQAllocator* allocator) {
  if (session == nullptr || db == nullptr || context == nullptr || allocator == nullptr) {
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  fstorage* storage = db->GetStorage();
  fstorage_section* section =
      storage != nullptr ? fstorage_get_section(storage, database::kCloudBaseStampSectionId)
                         : nullptr;
  if (section == nullptr) {
    ZAQLogError(u"SessionCreate: no section with ostrel bases stamp. Base corrupted");
    return ZAQ_ERROR_BASE_READ;
  }
  const uint8_t* stamp = fstorage_section_data(section);
  // Null data with a size above 0 is reported here. An empty section (null data, size 0) passes
  // this test and is caught by the next one, since 0 is not 8.
  if (stamp == nullptr && fstorage_section_size(section) != 0) {
    ZAQLogError(u"SessionCreate: no ostrel bases stamp section");
    return ZAQ_ERROR_BASE_READ;
  }
  if (fstorage_section_size(section) != 8 || stamp == nullptr) {
    ZAQLogError(u"SessionCreate: ostrel bases stamp section corrupted");
    return ZAQ_ERROR_BASE_READ;
  }
  uint64_t offline_timestamp;
  // Copied bytewise because the section data need not be aligned for a 64-bit read. The size test
  // above guarantees the 8 bytes, which are taken in the machine's own byte order.
  std::memcpy(&offline_timestamp, stamp, sizeof(offline_timestamp));

  ostrel::ProviderProxy* proxy = nullptr;
  try {
    proxy = new (allocator)
        ostrel::ProviderProxy(allocator, GetLoaderSetting(context, ZAQ_SETTING_RUNTIME_FOLDER));
    // Recorded before Init, so that the handlers below can release the proxy through the session
    // if a later step throws.
    session->provider_proxy = proxy;
    if (proxy->Init(context->service_directory) != 0) {
      ZAQLogWarning(u"%hs: ostrel is unavailable", "SessionStartOstrel");
    } else {
      ZAQLogDebug(u"%hs: ostrel provider proxy inited", "SessionStartOstrel");
    }
    // The result is logged and nothing more: a refused registration still leaves a usable proxy
    // and a return of ZAQ_OK.
    const uint32_t code = proxy->RegisterOfflineDb(offline_timestamp);
    ZAQLogDebug(u"%hs: register offline db to ostrel (%d) %hs", "SessionStartOstrel",
                static_cast<int>(code), code == 0 ? "ok" : "failed");
    session->ostrel_context = new (allocator) OstrelSessionContext(context, allocator, proxy);
    return ZAQ_OK;
  } catch (const ZAQErrorException& e) {
    ReleaseOstrel(*session, allocator);
    ZAQLogError(u"%hs. ZAQErrorException caught. error code: %d(%hs)", "SessionStartOstrel",
                static_cast<int>(e.code()), e.name());
    return static_cast<uint32_t>(e.code());
  } catch (const std::exception& e) {
    ReleaseOstrel(*session, allocator);
    ZAQLogError(u"%hs. std::exception caught(%hs)", "SessionStartOstrel", e.what());
    return ZAQ_ERROR_UNSPECIFIED;
  } catch (...) {
    ReleaseOstrel(*session, allocator);
    ZAQLogError(u"%hs. Exception caught", "SessionStartOstrel");
    return ZAQ_ERROR_UNSPECIFIED;
  }
}

}  // namespace

// Works in two phases. Until the engine session exists, a failure leaves the host without a
// holder. After that, a failure returns its code with the holder still in *out, and the parts made
// so far are released when the host passes it to SessionDestroy. Each part must therefore be
// stored in the record as soon as it is made.
uint32_t SessionCreate(LoaderContext* context, const ZAQDataBaseImpl* database,
                       const ZAQCheckCallbacks* callbacks, ZAQSessionImpl** out) {
  if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  // Nothing to check against: refuse instead of answering success with nothing made.
  if (database == nullptr || database->object == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  database::Database* db = DatabaseOf(database);
  if (db == nullptr) return ZAQ_ERROR_INVALID_DATA;
  // The host's allocator wins over the database's. The session keeps the chosen one and
  // SessionDestroy frees with it, so it must outlive the session.
  const ZAQAllocator* allocator = callbacks != nullptr && callbacks->allocator != nullptr
                                      ? callbacks->allocator
                                      : db->GetAllocator();
  if (allocator == nullptr) return ZAQ_ERROR_NO_MEMORY;
  auto* handle = static_cast<ZAQSessionImpl*>(ZAQCalloc(allocator, sizeof(ZAQSessionImpl)));
  if (handle == nullptr) return ZAQ_ERROR_NO_MEMORY;
  *out = handle;

  EngineSession* engine_session = nullptr;
  if (uint32_t code = EngineSession::CreateEngineSession(
          &engine_session, allocator, context, db,
          callbacks != nullptr ? callbacks->environment : nullptr,
          callbacks != nullptr ? callbacks->host_context : nullptr);
      code != 0) {
    // A holder without a session reaches no engine through a host's call frame, so its
    // destruction would never arrive: it goes here and the host gets none.
    *out = nullptr;
    ZAQFree(allocator, handle);
    return code;
  }
  // From here on SessionDestroy accepts the holder, so the returns below no longer free anything
  // themselves.
  handle->object = engine_session;
  Session& s = *engine_session->Get();

  {
    IpAnalyzer::IIpAnalyzer* analyzer = nullptr;
    lua_State* state = s.lua != nullptr ? s.lua->state() : nullptr;
    // The rules answer whether the analyzer runs: rule code of the set-up, under its limit.
    std::optional<zaq_lua::ScopedTimeLimit> limit;
    // The guard lives to the end of this block, so it also spans the loading of the earlier
    // counts. Without a Lua state no limit is set.
    if (state != nullptr) limit.emplace(state, zaq_lua::kDefaultRuleTimeLimitMs);
    if (uint32_t code = IpAnalyzer::CreateIpAnalyzer(&analyzer, state, allocator); code != 0) {
      return code;
    }
    // Stored before the time limit is looked at: on a timeout SessionDestroy still finds the
    // analyzer and destroys it.
    s.ip_analyzer = analyzer;
    // Asked separately, since a success code from the creation does not tell whether the rules ran
    // out of time.
    if (limit.has_value() && limit->expired()) return ZAQ_ERROR_CHECK_TIMEOUT;
    // Only the real analyzer (the rules enabled it) takes the earlier sessions' counts.
    if (dynamic_cast<IpAnalyzer::IpAnalyzer*>(analyzer) != nullptr) {
      uint64_t size = 0;
      const void* data = db->GetIpAnalyzerData(&size);
      if (data != nullptr && size != 0) {
        try {
          // Counts that cannot be loaded do not stop the session; it goes on with the analyzer
          // after logging the error.
          analyzer->Deserialize(data, size);
        } catch (const ZAQErrorException& e) {
          ZAQLogError(u"%hs: the merged IP analyzer data were not loaded (%d)",
                      "EngineInterface::SessionCreate", static_cast<int>(e.code()));
        }
      }
    }
  }

  // SetSpamProbability writes into this record and refuses a session that has none.
  s.spam_probability = new (allocator) SpamProbabilityRecord(allocator);

  // A host's resolver is borrowed and SessionDestroy leaves it alone; the default one is owned and
  // destroyed there. If the default cannot be made, the session goes on with a null resolver.
  if (callbacks != nullptr && callbacks->resolver != nullptr) {
    s.resolver = callbacks->resolver;
    s.resolver_owned = false;
  } else if (uint32_t code = CreateDefaultHostSeekWrapper(context, allocator, &s.resolver);
             code == 0) {
    s.resolver_owned = true;
  } else {
    ZAQLogError(u"SessionCreate failed: CreateDefaultHostSeekWrapper returned [%d]",
                static_cast<int>(code));
    s.resolver = nullptr;
  }

  s.callbacks = static_cast<ZAQCheckCallbacks*>(ZAQCalloc(allocator, sizeof(ZAQCheckCallbacks)));
  if (s.callbacks == nullptr) return ZAQ_ERROR_NO_MEMORY;
  // The structure is copied, so the host's own need not outlive this call, though the objects its
  // pointers lead to must.
  if (callbacks != nullptr) *s.callbacks = *callbacks;
  // Set after the copy, which would otherwise overwrite them: the host may have left either null,
  // while the session's copy must name the allocator and resolver really in use.
  s.callbacks->allocator = allocator;
  s.callbacks->resolver = s.resolver;
  // The holder is borrowed. SessionDestroy reaches the database through it to queue the analyzer's
  // data, so the database must outlive the session.
  s.database = const_cast<ZAQDataBaseImpl*>(database);

  // The spoofing checker is optional: without the interface spoof_checker stays null and creation
  // continues, unlike the filtration and image interfaces below, whose absence ends it.
  if (auto* txmorph = FindInterfaceAs<txmorph_interface>(context, kInterfaceIdTxMorph)) {
    s.spoof_checker = new (allocator) uspoofing::Checker(txmorph);
    s.spoof_checker->GetChecks().value = uspoofing::kAllChecks;
    s.spoof_checker->SetRestrictionLevel(uspoofing::kHighlyRestrictive);
  } else {
    ZAQLogError(u"SessionCreate: Can't get txmorph interface");
  }

  ZAQFilterOptions options{};
  if (uint32_t code = db->GetFilterOptionsList(&options); code != 0) {
    ZAQLogError(u"SessionCreate: GetFilterOptionsList failed");
    return code;
  }
  s.session_options = ConvertOptions2CheckOptions(allocator, &options);
  // Null can only mean a failed allocation here: a database with 0 options still gives a list,
  // with count 0 and null pairs.
  if (s.session_options == nullptr) return ZAQ_ERROR_NO_MEMORY;

  auto* cf = FindInterfaceAs<CFLibraryInterface>(context, kInterfaceIdFiltration);
  if (cf == nullptr) {
    ZAQLogError(u"SessionCreate: Can't get cf interface");
    return ZAQ_ERROR_READ;
  }
  // The filter works on the session's own clone of the storage, not on the database's. The clone
  // has to stay open as long as the filter does.
  s.storage_clone = db->GetStorage() != nullptr ? fstorage_clone(db->GetStorage()) : nullptr;
  s.filter = s.storage_clone != nullptr ? cf->filter_open_fs(allocator, context, s.storage_clone)
                                        : nullptr;
  // One test for three cases: no storage in the database, a failed clone and a filter that did not
  // open. A clone already made stays in the record for SessionDestroy to close.
  if (s.filter == nullptr) {
    ZAQLogError(u"SessionCreate: Can't open fstorage");
    return ZAQ_ERROR_NO_MEMORY;
  }

  auto* imq = FindInterfaceAs<IMQLibraryInterface>(context, kInterfaceIdImq);
  if (imq == nullptr) {
    ZAQLogError(u"SessionCreate: Can't get imq interface");
    return ZAQ_ERROR_READ;
  }
  s.image_library = imq->CreateIMQLibrary(allocator);
  if (s.image_library == nullptr) {
    ZAQLogError(u"SessionCreate: Can't create imq library");
    return ZAQ_ERROR_NO_MEMORY;
  }

  s.message_arena = PoolArena::Create(allocator);
  if (s.message_arena == nullptr) return ZAQ_ERROR_NO_MEMORY;
  // Made after the filter and the image library because the interpreter uses both; SessionDestroy
  // takes them down in the opposite order.
  s.interpreter = MakeInterpreter(s, context);
  if (s.interpreter == nullptr) return ZAQ_ERROR_NO_MEMORY;

  if (context != nullptr && context->kwy2_map_file != nullptr) {
    // Just the path is noted here, limited to the size of the fixed buffer. SessionDestroy goes by
    // map_view, not by this path, to decide whether there is a client to close.
    ZAQFormatBounded(s.kwy2_client.map_path, kKwy2MapPathLength, u"%s", context->kwy2_map_file);
  }

  // Cloud bases are not required: with a missing stamp section, for example, the code is logged,
  // provider_proxy and ostrel_context stay null and the session is still returned with ZAQ_OK.
  if (uint32_t code = SessionStartOstrel(&s, db, context, allocator); code != 0) {
    ZAQLogDebug(u"%hs: ostrel initing failed.Error code:%d", "EngineInterface::SessionCreate",
                static_cast<int>(code));
  }
  s.mass_mail = false;
  return ZAQ_OK;
}

// Also takes a session whose creation stopped halfway, hence the null tests on its parts. Once
// past the two argument checks the handle is freed whatever the result, so after
// ZAQ_ERROR_HOSTSEEK it must not be passed in again.
uint32_t SessionDestroy(LoaderContext* context, ZAQSessionImpl* handle) {
  if (handle == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  EngineSession* engine_session = EngineSessionOf(handle);
  // Creation hands out no holder without a session: an empty one is not the engine's.
  if (engine_session == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  // Fetched now because the allocator is still needed to free the holder after the engine session
  // is gone. The record is part of that session, so s must not be touched after its deletion.
  const ZAQAllocator* allocator = engine_session->GetAllocator();
  Session& s = *engine_session->Get();

  if (auto* analyzer = static_cast<IpAnalyzer::IIpAnalyzer*>(s.ip_analyzer)) {
    // Null if creation stopped before s.database was set, as on an analyzer timeout; the counts
    // are then dropped rather than queued.
    database::Database* db = DatabaseOf(s.database);
    if (db != nullptr && analyzer->IsValid()) {
      // Has to come before the analyzer is destroyed, since the database takes the counts from the
      // live object.
      if (uint32_t code = db->QueueIpAnalyzerData(analyzer); code != 0) {
        ZAQLogError(u"%hs: the IP analyzer data were not queued (%d)",
                    "EngineInterface::SessionDestroy", static_cast<int>(code));
      }
    }
    IpAnalyzer::DestroyIpAnalyzer(analyzer, allocator);
    s.ip_analyzer = nullptr;
  }

  ZAQDelete(allocator, s.spam_probability);
  s.spam_probability = nullptr;
  ZAQDelete(allocator, s.spoof_checker);
  s.spoof_checker = nullptr;
  FreeCheckOptions(allocator, s.session_options);
  s.session_options = nullptr;

  // The message context and the interpreter use the filter and the image library: they go
  // first.
  EndMessageContext(s);
  // The version-2 hash-lookup client stays open from message to message of the session.
  if (s.kwy2_client.map_view != nullptr) {
    if (auto* kwy = FindInterfaceAs<KwyLibraryInterface>(context, kInterfaceIdKwy)) {
      kwy->Kwy2Close(&s.kwy2_client);
    }
  }
  DestroyInterpreter(s, allocator);
  FreeMessageBlocks(s, allocator);
  PoolArena::Destroy(s.message_arena);
  s.message_arena = nullptr;
  DestroyDkimParser(s, allocator);
  DestroyDkimKeys(s, allocator);
  DestroyConfigAttributes(s, allocator);
  // The filter was opened on the storage clone and so is closed before the clone is.
  if (s.filter != nullptr) {
    if (auto* cf = FindInterfaceAs<CFLibraryInterface>(context, kInterfaceIdFiltration)) {
      cf->filter_close(s.filter);
    }
    s.filter = nullptr;
  }
  if (s.storage_clone != nullptr) {
    fstorage_close(s.storage_clone);
    fstorage_destroy(s.storage_clone);
    s.storage_clone = nullptr;
  }
  if (s.image_library != nullptr) {
    if (auto* imq = FindInterfaceAs<IMQLibraryInterface>(context, kInterfaceIdImq)) {
      imq->DestroyIMQLibrary(allocator, s.image_library);
    }
    s.image_library = nullptr;
  }
  // A resolver that the plug-in refuses to destroy stays the plug-in's; the rest of the
  // session is released all the same.
  uint32_t result = ZAQ_OK;
  if (s.resolver_owned && s.resolver != nullptr) {
    if (uint32_t code = DestroyDefaultHostSeekWrapper(context, allocator, s.resolver);
        code != 0) {
      ZAQLogError(u"SessionDestroy failed: DestroyDefaultHostSeekWrapper returned [%d]",
                  static_cast<int>(code));
      // Remembered instead of returned, so that the releases below still run.
      result = ZAQ_ERROR_HOSTSEEK;
    }
    s.resolver = nullptr;
    s.resolver_owned = false;
  }
  // Frees the session's copy of the structure; the host's callbacks and its resolver are not
  // touched.
  ZAQFree(allocator, s.callbacks);
  s.callbacks = nullptr;
  FreeCheckResult(s, allocator);
  FreeServiceResult(s.srv_result, allocator);
  FreeMimeInfo(s, allocator);
  // The list is owned when ResetSessionOptions converted the database's defaults. A list the host
  // passed for a check belongs to the host and is merely forgotten.
  if (s.check_options_owned) FreeCheckOptions(allocator, s.check_options);
  s.check_options = nullptr;
  ReleaseOstrel(s, allocator);

  // Runs ReleaseParts, so the Lua session, the async resolver and the searcher go last, after the
  // interpreter and the analyzer that was created with the Lua state.
  ZAQDelete(allocator, engine_session);
  ZAQFree(allocator, handle);
  return result;
}

// The setting holds for the session until the next call; SessionCreate starts it as false.
uint32_t UseMassMail(ZAQSessionImpl* handle, bool on) {
  Session* s = SessionOf(handle);
  if (s == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  s->mass_mail = on;
  return ZAQ_OK;
}

// Takes a probability from 0 to 100 along with the ids that go with it, and accepts no second
// value once a nonzero one is stored.
uint32_t SetSpamProbability(ZAQSessionImpl* handle, unsigned char probability,
                            const uint32_t* ids, uint64_t count) {
  Session* s = SessionOf(handle);
  if (s == nullptr || s->spam_probability == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (probability > 100) {
    ZAQLogError(u"SetSpamProbability: probability is out of range");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  SpamProbabilityRecord& record = *s->spam_probability;
  // A value from 1 to 100 marks the record as set: after 40 is stored, a call with 70 is refused.
  // A stored 0 does not count, so a later call is accepted and its ids are appended to those
  // already there.
  if (record.probability >= 1 && record.probability <= 100) {
    ZAQLogError(u"SetSpamProbability: repeated call");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  // A null ids is fine with count 0, when the insertion below adds an empty range. Checked before
  // the record is changed, so a refused call leaves it as it was.
  if (count != 0 && ids == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  record.probability = probability;
  record.ids.insert(record.ids.end(), ids, ids + count);
  return ZAQ_OK;
}

}  // namespace engine
