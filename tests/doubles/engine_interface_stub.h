// An engine interface whose every operation answers as a missing engine does (28, null,
// nothing); tests override the few they need.
#pragma once

#include "zaq/engine_interface.h"

namespace doubles {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
class EngineInterfaceStub : public EngineInterface {
 public:
  using EngineInterface::EngineInterface;
  uint32_t GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build, const char** build_date) override { return 28; }
  uint32_t GetPluginsVersion(const char** out) override { return 28; }
  uint32_t SessionCreate(const ZAQDataBaseImpl* database, const ZAQCheckCallbacks* callbacks, ZAQSessionImpl** out) override { return 28; }
  uint32_t SessionDestroy(ZAQSessionImpl* session) override { return 28; }
  uint32_t Check(const ZAQEnvelope* envelope, const char* data, uint32_t size, uint32_t is_last, ZAQSessionImpl* session, const ZAQCheckConfig* config, const ZAQFilterCheckOptions* options, const ZAQBWLists* lists) override { return 28; }
  uint32_t CheckNext(const char* data, uint32_t size, uint32_t is_last, ZAQSessionImpl* session) override { return 28; }
  uint32_t IsCheckNextNeeded(const ZAQSessionImpl* session, uint32_t* out) override { return 28; }
  uint32_t Recheck(ZAQSessionImpl* session, const ZAQCheckConfig* config, const ZAQFilterCheckOptions* options, const ZAQBWLists* lists) override { return 28; }
  uint32_t GetResult(const ZAQSessionImpl* session, ZAQCheckResult** out) override { return 28; }
  uint32_t GetSrvResult(const ZAQSessionImpl* session, ZAQSrvCheckResult** out) override { return 28; }
  uint32_t DataBaseCompile(const ZAQCheckCallbacks* callbacks, const char16_t* update_directory, const char16_t* second_directory, const char16_t* base_directory, const char16_t* working_file, const int flags[2], bool flag) override { return 28; }
  uint32_t DataBaseLoad(const ZAQAllocator* allocator, const char16_t* path, ZAQDataBaseImpl** out) override { return 28; }
  void DataBaseFree(ZAQDataBaseImpl* database) override { }
  uint32_t GetDBInfo(const ZAQDataBaseImpl* database, ZAQDataBaseInfo* out) override { return 28; }
  uint32_t GetFilterOptions(const ZAQDataBaseImpl* database, ZAQFilterOptions* out) override { return 28; }
  uint32_t GetDNSBLCount(const ZAQDataBaseImpl* database, uint32_t* out) override { return 28; }
  uint32_t GetDNSBL(const ZAQDataBaseImpl* database, uint32_t index, const char** zone, uint32_t* weight) override { return 28; }
  uint32_t GetSURBLCount(const ZAQDataBaseImpl* database, uint32_t* out) override { return 28; }
  uint32_t GetSURBL(const ZAQDataBaseImpl* database, uint32_t index, const char** zone, uint32_t* weight) override { return 28; }
  uint32_t GetMIMEInfoFromLastCheck(ZAQSessionImpl* session, ZAQSrvMIMEInfo** out) override { return 28; }
  uint32_t GetMIMEInfoFromMIME(ZAQSessionImpl* session, const char* mime, uint32_t size, ZAQSrvMIMEInfo** out) override { return 28; }
  uint32_t GetKWYChecksumsFromSample(ZAQSessionImpl* session, const char* sample, uint32_t size, const char* further, int kind, char** out, uint64_t* count) override { return 28; }
  uint32_t SendKWYChecksums(ZAQSessionImpl* session, const char* entries, uint64_t count, uint32_t timeout_s, int kind, uint16_t* value) override { return 28; }
  uint32_t GetMimeEntitiesFromLastCheck(ZAQSessionImpl* session, ContentEntity*** out, uint64_t* count) override { return 28; }
  uint32_t GetMimeEntitiesFromMIME(ZAQSessionImpl* session, const char* mime, uint64_t size, ContentEntity*** out, uint64_t* count) override { return 28; }
  uint32_t GetMIMEInfoFromMimeEntity(ZAQSessionImpl* session, ContentEntity* entity, ZAQSrvMIMEPartInfo** out, uint64_t* count) override { return 28; }
  uint32_t GetDataUrlInfoFromMimeEntity(ZAQSessionImpl* session, ContentEntity* entity, ZAQSrvMIMEPartInfo** out, uint64_t* count) override { return 28; }
  uint32_t GetKwy2InfoFromMimeEntity(ZAQSessionImpl* session, ContentEntity* entity, ZAQSrvMIMEPartInfo** out, uint64_t* count) override { return 28; }
  uint32_t FreeMimePartsInfo(const ZAQAllocator* allocator, ZAQSrvMIMEPartInfo* info, uint64_t count) override { return 28; }
  uint32_t FreeMimeEntities(ZAQSessionImpl* session, ContentEntity** entities, uint64_t count) override { return 28; }
  uint32_t GetDmarcAuthResult(ZAQSessionImpl* session, zaq_engine::DmarcResult& out) override { return 28; }
  uint32_t GetSpfAuthResult(ZAQSessionImpl* session, zaq_engine::SpfResult& out) override { return 28; }
  uint32_t GetDkimAuthResults(ZAQSessionImpl* session, zaq_engine::DkimResultList& out) override { return 28; }
  ZAQDNSBLListImpl_* DNSBLListCreate(const ZAQAllocator* allocator) override { return nullptr; }
  uint32_t DNSBLListAdd(ZAQDNSBLListImpl_* list, const char* zone, uint32_t weight) override { return 28; }
  uint32_t DNSBLGetData(ZAQDNSBLListImpl_* list, unsigned char** data, uint64_t* size) override { return 28; }
  uint32_t DNSBLSetData(ZAQDNSBLListImpl_* list, unsigned char* data, uint64_t size) override { return 28; }
  uint32_t DNSBLListDestroy(ZAQDNSBLListImpl_* list) override { return 28; }
  ZAQPhraseListImpl_* PhraseListCreate(const ZAQAllocator* allocator) override { return nullptr; }
  uint32_t PhraseListAdd(ZAQPhraseListImpl_* list, const char* phrase, uint32_t weight) override { return 28; }
  uint32_t PhraseGetData(ZAQPhraseListImpl_* list, unsigned char** data, uint64_t* size) override { return 28; }
  uint32_t PhraseSetData(ZAQPhraseListImpl_* list, unsigned char* data, uint64_t size) override { return 28; }
  uint32_t PhraseListDestroy(ZAQPhraseListImpl_* list) override { return 28; }
  ZAQIPListImpl_* IPListCreate(const ZAQAllocator* allocator) override { return nullptr; }
  uint32_t IPListAdd(ZAQIPListImpl_* list, const char* address) override { return 28; }
  uint32_t IPGetData(ZAQIPListImpl_* list, unsigned char** data, uint64_t* size) override { return 28; }
  uint32_t IPSetData(ZAQIPListImpl_* list, unsigned char* data, uint64_t size) override { return 28; }
  uint32_t IPListDestroy(ZAQIPListImpl_* list) override { return 28; }
  ZAQEMailListImpl_* EMailListCreate(const ZAQAllocator* allocator) override { return nullptr; }
  uint32_t EMailListAdd(ZAQEMailListImpl_* list, const char* pattern) override { return 28; }
  uint32_t EMailGetData(ZAQEMailListImpl_* list, unsigned char** data, uint64_t* size) override { return 28; }
  uint32_t EMailSetData(ZAQEMailListImpl_* list, unsigned char* data, uint64_t size) override { return 28; }
  uint32_t EMailListDestroy(ZAQEMailListImpl_* list) override { return 28; }
  uint32_t GetParsedDomains(ZAQSessionImpl* session, zaq_engine::ParsedDomainList& out) override { return 28; }
  uint32_t GetLuaStatisticsInfo(ZAQSessionImpl* session, obx::types::string_t& out) override { return 28; }
  uint32_t CompareSignatures(const ZAQImageSample* a, const ZAQImageSample* b, int* out) override { return 28; }
  uint32_t GetExtendedImqSignature(const ZAQAllocator* allocator, const void* data, uint64_t size, void** frames, uint64_t* frame_count) override { return 28; }
  uint32_t TermlikeLemmatizeText(const ZAQAllocator* allocator, LoaderContext* context, const char* text, char** out_text, uint64_t* out_length, bool alternative_forms, bool fold_ids, bool utf8_mode, int lcid, uint8_t option) override { return 28; }
  uint32_t OpenLocalBase(ZAQDataBaseImpl* database, const char16_t* path) override { return 28; }
  uint32_t LocalBaseAddMime(ZAQDataBaseImpl* database, const char* data, uint32_t size, uint64_t id) override { return 28; }
  uint32_t LocalBaseRemoveMime(ZAQDataBaseImpl* database, uint64_t id) override { return 28; }
  uint32_t LocalBaseSetLimits(ZAQDataBaseImpl* database, uint32_t messages_limit, uint32_t lifetime_s, uint32_t match_threshold) override { return 28; }
  uint32_t UseMassMail(ZAQSessionImpl* session, bool on) override { return 28; }
  uint32_t SetSpamProbability(ZAQSessionImpl* session, unsigned char probability, const uint32_t* ids, uint64_t count) override { return 28; }
  void* CreateAutoXCompiler() override { return nullptr; }
  void DestroyAutoXCompiler(void* compiler) override { }
  uint32_t CheckReputation(const ZAQDataBaseImpl* database, const char* value, int kind, int* out) override { return 28; }
};
#pragma GCC diagnostic pop

// An engine that answers its version only: 5.8.4.kBuild (the compilers store it in what they
// write). Make registers one in a loader context.
template <uint32_t kBuild>
class VersionedEngineStub : public EngineInterfaceStub {
 public:
  using EngineInterfaceStub::EngineInterfaceStub;
  uint32_t GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build, const char**) override {
    *major = 5;
    *minor = 8;
    *crfix = 4;
    *build = kBuild;
    return 0;
  }
  static PluginInterface* Make(LoaderContext* context, void*) {
    return new (context->allocator) VersionedEngineStub(context->allocator, context);
  }
};

}  // namespace doubles
