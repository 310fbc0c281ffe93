// The session component: the host's handle on one engine session. Check requests of three
// generations are converted into the engine's plain records, which live in the object until
// the message is checked; the engine's answers are copied into the host's records; parsed
// entities walk the parts of a message.
#pragma once

#include <cstdint>

#include "adapter/bridges/bridges.h"
#include "adapter/components/engine_components.h"
#include "zaq/engine_objects.h"
#include "zaq/engine_api.h"
#include "zaq/obx/services.h"
#include "zaq/obx/session.h"

namespace zaq_adapter {

// The engine's answers to the rules' environment queries over the host's IEnvironment.
class EnvironmentProxy final : public engine::IEnvironment {
 public:
  // Takes over the caller's reference to the environment.
  EnvironmentProxy(obx::IEnvironment* environment, obx::ITracer* tracer)
      : environment_(environment), tracer_(tracer) {}
  ~EnvironmentProxy() override;
  // The expanded text, valid until the next call; null when the host fails.
  const char* GetEnvironmentVar(const char* text) override;

 private:
  obx::IEnvironment* environment_;
  obx::ITracer* tracer_;
  obx::types::string_t result_;
};

// The conversions of the check requests, for the session and its tests.
zaq_engine::CheckParams ToCheckParams(const zaq_engine::CheckSettingsV1& settings,
                                      const zaq_engine::vector_t<zaq_engine::CheckOption>& options,
                                      zaq_engine::UserLists* lists, uint32_t check_timeout,
                                      uint32_t mass_mail_disabled);
zaq_engine::CheckParams ToCheckParams(const zaq_engine::CheckParamsV2& params);
zaq_engine::CheckParams ToCheckParams(const zaq_engine::CheckParamsV1& params);
void ToEnvelope(const zaq_engine::EnvelopeV1& older, zaq_engine::Envelope& out);
// 0, or 1 for an address family other than 0, 4 and 16 (out stays cleared).
uint32_t ToEngineEnvelope(const zaq_engine::Envelope& envelope, ZAQEnvelope& out);
void ToEngineConfig(const zaq_engine::CheckParams& params, ZAQCheckConfig& out);
// The result copies; they throw std::bad_alloc when the host allocator fails.
void CopyMatchedTerm(const ZAQTermHit& item, zaq_engine::MatchedTerm& out);
void ConvertPart(const ZAQSrvMIMEPartInfo& part, zaq_engine::MimePartInfo& out);
void ConvertKwy2(const ZAQSrvMIMEPartInfo& part, zaq_engine::Kwy2Info& out);

class CZAQSession : public ComponentRoot, public zaq_engine::IZAQSession {
 public:
  explicit CZAQSession(obx::IServiceLocator* locator);
  ~CZAQSession() override;

  // Slots 3, 17 (older) and 18 (newer) of the database component.
  static obx::result_t CreateSession(CZAQDataBase* database,
                                     const zaq_engine::SessionParams* params, bool newer,
                                     obx::iid_t iid, void** out);

  obx::result_t Check(const zaq_engine::EnvelopeV1* envelope, const zaq_engine::DataChunk* chunk,
                      const zaq_engine::CheckParamsV1* params) override;
  obx::result_t CheckNext(const zaq_engine::DataChunk* chunk) override;
  obx::result_t IsCheckNextNeeded(bool* out) override;
  obx::result_t Recheck(const zaq_engine::CheckParamsV1* params) override;
  obx::result_t GetResult(zaq_engine::SessionResult& out) override;
  obx::result_t Check(const zaq_engine::EnvelopeV1* envelope, const zaq_engine::DataChunk* chunk,
                      const zaq_engine::CheckParamsV2* params) override;
  obx::result_t Recheck(const zaq_engine::CheckParamsV2* params) override;
  obx::result_t SrvGetResult(zaq_engine::ServiceResult& out) override;
  obx::result_t SrvGetMIMEInfoFromLastCheck(zaq_engine::MimeInfo& out) override;
  obx::result_t SrvGetMIMEInfoFromMIME(const char* message, uint32_t size,
                                       zaq_engine::MimeInfo& out) override;
  obx::result_t SrvTermlikeLemmatizeText(const zaq_engine::LemmatizeRequestV1* request,
                                         int language, zaq_engine::ByteVector& out) override;
  obx::result_t Check(const zaq_engine::Envelope* envelope, const zaq_engine::DataChunk* chunk,
                      const zaq_engine::CheckParams* params) override;
  obx::result_t Recheck(const zaq_engine::CheckParams* params) override;
  obx::result_t SrvTermlikeLemmatizeText(const zaq_engine::LemmatizeRequest* request,
                                         int language, zaq_engine::ByteVector& out) override;
  obx::result_t GetParsedEntitiesIterator(
      const char* message, uint32_t size,
      zaq_engine::zaq_engine558::IParsedEntityIterator** out) override;
  obx::result_t GetParsedEntitiesIterator(
      zaq_engine::zaq_engine558::IParsedEntityIterator** out) override;
  obx::result_t SetSpamProbability(unsigned char probability, const uint32_t* ids,
                                   uint64_t count) override;
  obx::result_t GetLuaState(void** out) override;
  obx::result_t GetParsedDomainsFromLastCheck(
      zaq_engine::vector_t<zaq_engine::ParsedDomains>& out) override;
  obx::result_t GetAuthResultsFromLastCheck(ZaqAuthResults& results) override;
  obx::result_t GetLuaStatisticsInfoFromLastCheck(zaq_engine::string_t& out) override;

  void* FindPart(obx::iid_t iid);
  ZAQSessionImpl* handle() const { return session_; }
  // The engine's part list of the last iterator request.
  ContentEntity** entities() const { return entities_; }
  uint64_t entity_count() const { return entity_count_; }
  // What the engine session was given (tests).
  const ZAQCheckCallbacks* callbacks() const { return callbacks_; }
  const ZAQBWLists& engine_lists() const { return lists_; }

 private:
  obx::result_t InitCallbacks(const zaq_engine::SessionParams* params, bool newer);
  obx::result_t CreateEngineSession(CZAQDataBase* database);
  engine::IEnvironment* InitEnvironmentCallback();
  // A negative framework code or 0.
  obx::result_t ConvertUserLists(const zaq_engine::UserLists* lists, bool* converted);
  void DestroyEngineLists();
  obx::result_t DoCheck(const zaq_engine::Envelope* envelope, const zaq_engine::DataChunk* chunk,
                        const zaq_engine::CheckParams& params);
  obx::result_t DoRecheck(const zaq_engine::CheckParams& params);
  obx::result_t FetchEntities(const char* message, uint32_t size, bool given,
                              zaq_engine::zaq_engine558::IParsedEntityIterator** out);
  obx::result_t CopyMimeInfo(uint32_t code, const ZAQSrvMIMEInfo* info, zaq_engine::MimeInfo& out);
  bool NoSession(const char* operation);

  obx::Ptr<zaq_engine::IZAQDataBase> database_component_;
  ZAQDataBaseImpl* database_ = nullptr;
  ZAQSessionImpl* session_ = nullptr;
  ZAQCheckCallbacks* callbacks_ = nullptr;
  ZAQAllocator record_;
  ZAQBWLists lists_{};
  ZAQFilterCheckOptions options_{};
  ZAQCheckConfig config_{};
  ZAQEnvelope envelope_{};
  zaq_engine::Envelope older_envelope_{};
  // The user data of the cloud callbacks: the locator, then the database component.
  struct CloudUserData {
    obx::IServiceLocator* locator;
    void* database;
  } cloud_user_data_{};
  obx::Ptr<obx::IAllocator> params_allocator_;
  obx::Ptr<obx::IObject> params_resolver_;
  HostResolver2Record resolver_pair_{};
  EnvironmentProxy* environment_ = nullptr;
  const ZAQAllocator* environment_record_ = nullptr;
  ContentEntity** entities_ = nullptr;
  uint64_t entity_count_ = 0;
};

namespace zaq_engine558 {

class ParsedEntityIterator : public ComponentRoot,
                             public zaq_engine::zaq_engine558::IParsedEntityIterator {
 public:
  explicit ParsedEntityIterator(obx::IServiceLocator* locator) : ComponentRoot(locator) {}
  obx::result_t Next(zaq_engine::zaq_engine558::IParsedEntity** out) override;
  obx::result_t Reset() override {
    index_ = 0;
    return kComponentOk;
  }
  void SetSession(CZAQSession* session);
  void* FindPart(obx::iid_t iid);

 private:
  obx::result_t CreateParsedEntity(zaq_engine::zaq_engine558::IParsedEntity** out);
  obx::Ptr<zaq_engine::IZAQSession> session_object_;
  CZAQSession* session_ = nullptr;
  uint64_t index_ = 0;
};

class ParsedEntity : public ComponentRoot, public zaq_engine::zaq_engine558::IParsedEntity {
 public:
  explicit ParsedEntity(obx::IServiceLocator* locator) : ComponentRoot(locator) {}
  obx::result_t Init(zaq_engine::zaq_engine558::IParsedEntityIterator* iterator,
                     ZAQSessionImpl* session, ContentEntity* part);
  obx::result_t GetParsedDataUrlInfo(
      zaq_engine::vector_t<zaq_engine::MimePartInfo>& out) override;
  obx::result_t GetParsedMimeInfo(zaq_engine::vector_t<zaq_engine::MimePartInfo>& out) override;
  obx::result_t GetKWY2Info(zaq_engine::vector_t<zaq_engine::Kwy2Info>& out) override;
  void* FindPart(obx::iid_t iid);

 private:
  template <typename Element, typename Convert>
  obx::result_t DoGetInfo(uint32_t (EngineInterface::*operation)(ZAQSessionImpl*, ContentEntity*,
                                                                  ZAQSrvMIMEPartInfo**, uint64_t*),
                          const char* log_name, zaq_engine::vector_t<Element>& into,
                          Convert&& convert);

  obx::Ptr<zaq_engine::zaq_engine558::IParsedEntityIterator> iterator_;
  ZAQSessionImpl* session_ = nullptr;
  ContentEntity* part_ = nullptr;
  zaq_engine::vector_t<zaq_engine::MimePartInfo> mime_;
  zaq_engine::vector_t<zaq_engine::MimePartInfo> data_urls_;
  zaq_engine::vector_t<zaq_engine::Kwy2Info> kwy2_;
};

}  // namespace zaq_engine558

}  // namespace zaq_adapter
