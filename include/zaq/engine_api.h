// The flat function interface of the engine inside zaq_engine_obx: plain functions over
// opaque handles that load rule databases with their plug-ins into loader contexts, make
// sessions and carry every check to the engine. Each returns a code of the error table and
// lets no exception out. Wide text is UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zaq/allocator.h"
#include "zaq/engine_interface.h"
#include "zaq/log.h"

// Control runs from process set-up to a loaded database, from the database to sessions, and from a
// session to checks and their results. A message goes in whole or in pieces, and the session holds
// the state that ties the pieces together and that the result calls read afterwards. User lists
// are built separately and reach a check as handles inside ZAQBWLists. Much of what comes back is
// only lent by the session or the database, so teardown runs in the reverse order of creation.
#define ZAQ_FLAT_API extern "C" __attribute__((visibility("default")))

// Where ZaqGetAuthResults writes the three authentication results of the last check.
struct ZaqAuthResults {
  // The fields point at result objects rather than holding them. The engine interface fills each
  // kind through an operation of its own, slots 33 to 35.
  zaq_engine::DmarcResult* dmarc;
  zaq_engine::SpfResult* spf;
  zaq_engine::DkimResultList* dkim;
};

// Process functions.
ZAQ_FLAT_API uint32_t ZAQEngineCreate(const ZAQAllocator* allocator, ZAQLogCallback callback,
                                      const char16_t* service_directory);
// Takes no handle: it ends what ZAQEngineCreate set up for the process, not one database or
// session.
ZAQ_FLAT_API uint32_t ZAQEngineDestroy();
ZAQ_FLAT_API uint32_t ZAQSetLogLevel(int level);

// Databases.
ZAQ_FLAT_API uint32_t ZAQDataBaseLoad(const ZAQAllocator* allocator, const char16_t* base_path,
                                      const char16_t* plugin_directory, ZAQDataBaseImpl** out);
// Gives no code, so a caller cannot learn of a failure here. A session created with a null
// allocator in its callbacks uses the database's, so destroy sessions first.
ZAQ_FLAT_API void ZAQDataBaseFree(ZAQDataBaseImpl* database);
// Compiles an update into the base file: the update's changed plug-in libraries go into the
// plug-in output folder, the new base (with its plug-in description) over base_path. flags:
// two ints handed to the engine's compiler. The installed libraries and base stay as they were
// when the compilation fails.
ZAQ_FLAT_API uint32_t ZAQDataBaseCompile(const ZAQCheckCallbacks* callbacks, const char16_t* update_directory,
                                         const char16_t* extra_directory, const char16_t* work_directory,
                                         const char16_t* base_path, const char16_t* out_dll_dir_path,
                                         const int* flags);
// Works from a path, so no database handle is needed. ZAQGetDBInfo fills the same record for a
// loaded database.
ZAQ_FLAT_API uint32_t ZAQGetDBFileInfo(const char16_t* base_path, ZAQDataBaseInfo* info);
ZAQ_FLAT_API uint32_t ZAQEngineGetVersion(const ZAQDataBaseImpl* database, uint32_t* major,
                                          uint32_t* minor, uint32_t* crfix,
                                          const char** build_text);
ZAQ_FLAT_API uint32_t ZAQEngineGetPluginsVersion(const ZAQDataBaseImpl* database,
                                                 const char** text);
ZAQ_FLAT_API uint32_t ZAQGetDBInfo(const ZAQDataBaseImpl* database, ZAQDataBaseInfo* info);
// The caller supplies the record, but the entries and their texts stay the database's: do not free
// them or use them after ZAQDataBaseFree.
ZAQ_FLAT_API uint32_t ZAQGetFilterOptions(const ZAQDataBaseImpl* database, ZAQFilterOptions* out);
ZAQ_FLAT_API uint32_t ZAQGetDNSBLCount(const ZAQDataBaseImpl* database, uint32_t* count);
ZAQ_FLAT_API uint32_t ZAQGetDNSBL(const ZAQDataBaseImpl* database, uint32_t index,
                                  const char** zone, uint32_t* weight);
ZAQ_FLAT_API uint32_t ZAQGetSURBLCount(const ZAQDataBaseImpl* database, uint32_t* count);
ZAQ_FLAT_API uint32_t ZAQGetSURBL(const ZAQDataBaseImpl* database, uint32_t index,
                                  const char** zone, uint32_t* weight);
// Needs a database but no session. The answer arrives in result; the return value only tells
// whether the call worked.
ZAQ_FLAT_API uint32_t ZaqCheckReputation(const ZAQDataBaseImpl* database, const char* value,
                                         int kind, int* result);

// Sessions and checks.
ZAQ_FLAT_API uint32_t ZAQSessionCreate(const ZAQDataBaseImpl* database,
                                       const ZAQCheckCallbacks* callbacks, ZAQSessionImpl** out);
// Ends the life of what the session lent out, such as the records from ZAQGetResult and
// ZAQSrvGetResult; copy what must outlast it.
ZAQ_FLAT_API uint32_t ZAQSessionDestroy(ZAQSessionImpl* session);
// Carries the first piece of a message, or all of it when is_last is non-zero. A 10000-byte
// message in pieces of 4096 takes this call with 4096 and is_last 0, then ZAQCheckNext with 4096
// and 0, then with 1808 and 1.
ZAQ_FLAT_API uint32_t ZAQCheck(const ZAQEnvelope* envelope, const char* data, uint32_t size,
                               uint32_t is_last, ZAQSessionImpl* session,
                               const ZAQCheckConfig* config, const ZAQFilterCheckOptions* options,
                               const ZAQBWLists* lists);
// Has no envelope, configuration or list parameters: those come only with the ZAQCheck that began
// the message.
ZAQ_FLAT_API uint32_t ZAQCheckNext(const char* data, uint32_t size, uint32_t is_last,
                                   ZAQSessionImpl* session);
ZAQ_FLAT_API uint32_t ZAQIsCheckNextNeeded(const ZAQSessionImpl* session, uint32_t* needed);
// Takes no envelope and no data, so it depends on a message the session already has from an
// earlier check; only the configuration, options and lists are given anew.
ZAQ_FLAT_API uint32_t ZAQRecheck(ZAQSessionImpl* session, const ZAQCheckConfig* config,
                                 const ZAQFilterCheckOptions* options, const ZAQBWLists* lists);
// Look at status as well as the return code: it is -1 while no verdict is built and -10 for an
// unknown register value.
ZAQ_FLAT_API uint32_t ZAQGetResult(const ZAQSessionImpl* session, ZAQCheckResult** out);
ZAQ_FLAT_API uint32_t ZAQSrvGetResult(const ZAQSessionImpl* session, ZAQSrvCheckResult** out);
// The description lives in the session until its next one, so a second call, here or to
// ZAQSrvGetMIMEInfoFromLastCheck, invalidates the earlier pointer.
ZAQ_FLAT_API uint32_t ZAQSrvGetMIMEInfoFromMIME(ZAQSessionImpl* session, const char* mime,
                                                uint32_t size, ZAQSrvMIMEInfo** out);
ZAQ_FLAT_API uint32_t ZAQSrvGetMIMEInfoFromLastCheck(ZAQSessionImpl* session,
                                                     ZAQSrvMIMEInfo** out);
ZAQ_FLAT_API uint32_t ZAQSrvGetMimeEntitiesFromLastCheck(ZAQSessionImpl* session,
                                                         ContentEntity*** entities,
                                                         uint64_t* count);
ZAQ_FLAT_API uint32_t ZAQSrvGetMimeEntitiesFromMIME(ZAQSessionImpl* session, const char* mime,
                                                    uint64_t size, ContentEntity*** entities,
                                                    uint64_t* count);
// Pass the session, array and count exactly as one of the two entity calls above gave them.
ZAQ_FLAT_API uint32_t FreeMimeEntities(ZAQSessionImpl* session, ContentEntity** entities,
                                       uint64_t count);
// Releases the image signatures, bodies, matched terms and category hits. The shingle records and
// texts in the same parts belong to the session.
ZAQ_FLAT_API uint32_t FreeMimePartsInfo(ZAQSessionImpl* session, ZAQSrvMIMEPartInfo* parts,
                                        uint64_t count);
// The engine's own operation wants an allocator and a loader context; here only the session can
// supply them.
ZAQ_FLAT_API uint32_t ZAQSrvTermlikeLemmatizeText(ZAQSessionImpl* session, const char* text,
                                                  char** result, uint64_t* result_length,
                                                  unsigned char alternative_forms,
                                                  unsigned char fold_ids,
                                                  unsigned char utf8_mode, int lcid,
                                                  unsigned char option);
ZAQ_FLAT_API uint32_t ZaqUseMassMail(ZAQSessionImpl* session, bool on);
ZAQ_FLAT_API uint32_t ZaqSetSpamProbability(ZAQSessionImpl* session, unsigned char probability,
                                            const uint32_t* ids, uint64_t count);
// A C++ type passes by reference here. extern "C" fixes only the symbol name, so caller and engine
// must be built with the same layout for it.
ZAQ_FLAT_API uint32_t ZaqGetExtractedDomains(ZAQSessionImpl* session,
                                             zaq_engine::ParsedDomainList& out);
ZAQ_FLAT_API uint32_t ZaqGetLuaStatisticsInfo(ZAQSessionImpl* session,
                                              obx::types::string_t& out);
ZAQ_FLAT_API uint32_t ZaqGetAuthResults(ZAQSessionImpl* session, ZaqAuthResults& out);

// User lists.
ZAQ_FLAT_API ZAQDNSBLListImpl_* ZAQDNSBLListCreate(const ZAQDataBaseImpl* database,
                                                   const ZAQAllocator* allocator);
// The same list type serves two fields of ZAQBWLists, dnsbl and surbl; the field it is put in
// decides its use.
ZAQ_FLAT_API uint32_t ZAQDNSBLListAdd(ZAQDNSBLListImpl_* list, const char* zone, uint32_t weight);
ZAQ_FLAT_API uint32_t ZAQDNSBLGetData(ZAQDNSBLListImpl_* list, unsigned char** data,
                                      uint64_t* size);
ZAQ_FLAT_API uint32_t ZAQDNSBLSetData(ZAQDNSBLListImpl_* list, unsigned char* data, uint64_t size);
ZAQ_FLAT_API void ZAQDNSBLListDestroy(ZAQDNSBLListImpl_* list);
// Returns the handle itself, so there is no error code to explain a failed creation.
ZAQ_FLAT_API ZAQPhraseListImpl_* ZAQPhraseListCreate(const ZAQDataBaseImpl* database,
                                                     const ZAQAllocator* allocator);
ZAQ_FLAT_API uint32_t ZAQPhraseListAdd(ZAQPhraseListImpl_* list, const char* phrase,
                                       uint32_t weight);
ZAQ_FLAT_API uint32_t ZAQPhraseGetData(ZAQPhraseListImpl_* list, unsigned char** data,
                                       uint64_t* size);
ZAQ_FLAT_API uint32_t ZAQPhraseSetData(ZAQPhraseListImpl_* list, unsigned char* data,
                                       uint64_t size);
ZAQ_FLAT_API void ZAQPhraseListDestroy(ZAQPhraseListImpl_* list);
ZAQ_FLAT_API ZAQIPListImpl_* ZAQIPListCreate(const ZAQDataBaseImpl* database,
                                             const ZAQAllocator* allocator);
// Takes no weight, unlike the zone and phrase lists. Whether an address counts as black or white
// depends on the ZAQBWLists field that holds the list.
ZAQ_FLAT_API uint32_t ZAQIPListAdd(ZAQIPListImpl_* list, const char* address);
ZAQ_FLAT_API uint32_t ZAQIPGetData(ZAQIPListImpl_* list, unsigned char** data, uint64_t* size);
ZAQ_FLAT_API uint32_t ZAQIPSetData(ZAQIPListImpl_* list, unsigned char* data, uint64_t size);
ZAQ_FLAT_API void ZAQIPListDestroy(ZAQIPListImpl_* list);
ZAQ_FLAT_API ZAQEMailListImpl_* ZAQEMailListCreate(const ZAQDataBaseImpl* database,
                                                   const ZAQAllocator* allocator);
ZAQ_FLAT_API uint32_t ZAQEMailListAdd(ZAQEMailListImpl_* list, const char* pattern);
ZAQ_FLAT_API uint32_t ZAQEMailGetData(ZAQEMailListImpl_* list, unsigned char** data,
                                      uint64_t* size);
ZAQ_FLAT_API uint32_t ZAQEMailSetData(ZAQEMailListImpl_* list, unsigned char* data,
                                      uint64_t size);
// ZAQBWLists holds bare handles, so clear any field that still names this list before passing the
// record to another check.
ZAQ_FLAT_API void ZAQEMailListDestroy(ZAQEMailListImpl_* list);
