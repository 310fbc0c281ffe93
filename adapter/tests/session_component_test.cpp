// The session component over the engine double: the check requests as the engine receives
// them, the callback record for each set of host services, operations without a session, and
// the result copies' exact rules.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <string>

#include "adapter/components/session_component.h"
#include "adapter/plugins/dll_info.h"
#include "failing_allocator.h"
#include "foundation/core/log.h"
#include "host/framework/host_services.h"
#include "host/framework/services.h"
#include "temp_dir.h"
#include "tests/doubles/engine_double_control.h"
#include "zaq/obx/module.h"

namespace {

using namespace zaq_engine;
using zaq_adapter::CZAQSession;
constexpr obx::result_t kOk = 0x20000000;

struct Double {
  Double() {
    handle = ::dlopen(ZAQ_ENGINE_DOUBLE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    reset = reinterpret_cast<EngineDoubleResetFn>(::dlsym(handle, "EngineDoubleReset"));
    set_code = reinterpret_cast<EngineDoubleSetCodeFn>(::dlsym(handle, "EngineDoubleSetCode"));
    calls = reinterpret_cast<EngineDoubleCallsFn>(::dlsym(handle, "EngineDoubleCalls"));
    last = reinterpret_cast<EngineDoubleLastCheckFn>(::dlsym(handle, "EngineDoubleLastCheck"));
    make_lists =
        reinterpret_cast<EngineDoubleSetMakeListsFn>(::dlsym(handle, "EngineDoubleSetMakeLists"));
    live_lists = reinterpret_cast<EngineDoubleLiveListsFn>(::dlsym(handle, "EngineDoubleLiveLists"));
    reset();
  }
  ~Double() {
    if (handle != nullptr) ::dlclose(handle);
  }
  EngineDoubleCheckRecord Last() {
    EngineDoubleCheckRecord r{};
    last(&r);
    return r;
  }
  void* handle = nullptr;
  EngineDoubleResetFn reset = nullptr;
  EngineDoubleSetCodeFn set_code = nullptr;
  EngineDoubleCallsFn calls = nullptr;
  EngineDoubleLastCheckFn last = nullptr;
  EngineDoubleSetMakeListsFn make_lists = nullptr;
  EngineDoubleLiveListsFn live_lists = nullptr;
};

// A user list component whose solid data is fixed bytes, or a failure.
class SolidList : public IZaqObxList {
 public:
  using Interfaces = obx::InterfaceList<IZaqObxList>;
  virtual ~SolidList() = default;
  obx::result_t GetSolidData(void** data, uint64_t* size) override {
    if (obx::Failed(failure)) return failure;
    *data = bytes;
    *size = sizeof(bytes);
    return kOk;
  }
  obx::result_t failure = kOk;
  unsigned char bytes[40] = {};
};

class SessionComponent : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, double_.handle) << ::dlerror();
    zaq_adapter::PluginDescription description;
    zaq_adapter::AppendLibrary(description, {16, ZAQ_ENGINE_DOUBLE_FILE, 5, 8, 4});
    zaq_adapter::AppendWorkingDir(description, ZAQ_LIBRARY_DIR);
    base_path_ = dir_.Wide("base.fs");
    zaq_adapter::SavePluginsInformationToFStorage(nullptr, base_path_.c_str(), description);
    engine_ = NewEngine();
    ASSERT_NE(nullptr, engine_);
    ASSERT_EQ(kOk, engine_->Init(u"/tmp"));
    void* out = nullptr;
    const DataBaseLocation location{base_path_.c_str(), nullptr};
    ASSERT_EQ(0u, engine_->LoadDataBaseEx(nullptr, &location, &out));
    base_ = static_cast<zaq_engine550::IZAQDataBase*>(static_cast<IZAQDataBase*>(out));
  }
  void TearDown() override {
    if (base_ != nullptr) base_->Release();
    if (engine_ != nullptr) engine_->Release();
    EXPECT_EQ(0, obxCanUnloadModule());
  }

  IZAQEngine* NewEngine() {
    obx::IObjectFactory* factory = nullptr;
    if (obx::Failed(obxGetObjectFactory(services_.locator.get(), 0xFADF7FC2, &factory))) return nullptr;
    void* engine = nullptr;
    factory->CreateInstance(services_.locator.get(), IZAQEngine::iid, &engine);
    factory->Release();
    return static_cast<IZAQEngine*>(engine);
  }

  // A session of the newer creation; the component is this program's own.
  CZAQSession* NewSession(obx::IAllocator* allocator = nullptr, void* resolver = nullptr) {
    void* out = nullptr;
    if (obx::Failed(base_->CreateSessionEx550(allocator, resolver, &out))) return nullptr;
    return static_cast<CZAQSession*>(static_cast<IZAQSession*>(out));
  }

  size_t TraceCount(uint32_t level, const std::u16string& text) {
    size_t n = 0;
    for (const host::TraceLine& line : services_.tracer->lines()) {
      if (line.level == level && line.text == text) ++n;
    }
    return n;
  }
  bool Traced(uint32_t level, const std::u16string& text) { return TraceCount(level, text) != 0; }

  Double double_;
  TempDir dir_;
  std::u16string base_path_;
  host::StandardServices services_;
  IZAQEngine* engine_ = nullptr;
  zaq_engine550::IZAQDataBase* base_ = nullptr;
};

TEST_F(SessionComponent, RequestsReachTheEngineConverted) {
  CZAQSession* session = NewSession();
  ASSERT_NE(nullptr, session);
  const DataChunk chunk{"Subject: x\r\n\r\nbody\r\n", 20, 1};

  // V2 with only the first cloud protocol: type 1, both flags, seconds as milliseconds.
  CheckParamsV2 v2;
  v2.use_cloud1 = 1;
  v2.cloud1_timeout_s = 3;
  v2.cloud2_timeout_s = 9;
  v2.DNS_timeout_s = 5;
  v2.use_IMQ = 1;
  v2.check_timeout = 70;
  v2.mass_mail_disabled = 0;
  v2.options.push_back({4, 9});
  ASSERT_EQ(kOk, session->Check(static_cast<const EnvelopeV1*>(nullptr), &chunk, &v2));
  EngineDoubleCheckRecord r = double_.Last();
  EXPECT_FALSE(r.had_envelope);
  EXPECT_EQ(1u, r.config.cloud_transport_type);
  EXPECT_EQ(1u, r.config.use_cloud_verdict);
  EXPECT_EQ(1u, r.config.use_cloud_notification);
  EXPECT_EQ(3000u, r.config.cloud_verdict_timeout_in_ms);
  EXPECT_EQ(5000u, r.config.DNS_timeout_in_ms);
  EXPECT_EQ(1u, r.config.use_IMQ);
  EXPECT_EQ(70u, r.config.check_timeout);
  EXPECT_TRUE(r.mass_mail);
  ASSERT_TRUE(r.had_options);
  ASSERT_EQ(1u, r.option_count);
  EXPECT_EQ(4, r.options[0].id);
  EXPECT_EQ(9, r.options[0].value);

  // The second protocol wins over the first; its time-out is the verdict's.
  v2.use_cloud2_notification = 1;
  ASSERT_EQ(kOk, session->Check(static_cast<const EnvelopeV1*>(nullptr), &chunk, &v2));
  r = double_.Last();
  EXPECT_EQ(2u, r.config.cloud_transport_type);
  EXPECT_EQ(9000u, r.config.cloud_verdict_timeout_in_ms);

  // V1: mass mail off, no time limit; an empty options vector after options passes none.
  CheckParamsV1 v1;
  v1.use_DNS = 1;
  const EnvelopeV1 none{{0, 0, 0, 0}, 24, "client", "helo", "from@example.test", nullptr, 0,
                        nullptr, 0, nullptr};
  ASSERT_EQ(kOk, session->Check(&none, &chunk, &v1));
  r = double_.Last();
  EXPECT_FALSE(r.mass_mail);
  EXPECT_EQ(0u, r.config.check_timeout);
  EXPECT_EQ(0u, r.config.cloud_transport_type);
  EXPECT_FALSE(r.had_options);
  ASSERT_TRUE(r.had_envelope);
  EXPECT_EQ(0, r.envelope.client_address.p1);
  EXPECT_EQ(0, r.envelope.client_address.mask);
  EXPECT_STREQ("helo", r.envelope.helo_name);
  const EnvelopeV1 older{{10, 1, 2, 3}, 24, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0,
                         nullptr};
  ASSERT_EQ(kOk, session->Check(&older, &chunk, &v1));
  r = double_.Last();
  EXPECT_EQ((std::array<int, 5>{10, 1, 2, 3, 24}),
            (std::array<int, 5>{r.envelope.client_address.p1, r.envelope.client_address.p2,
                                r.envelope.client_address.p3, r.envelope.client_address.p4,
                                r.envelope.client_address.mask}));

  // The newest envelope: IPv6 and the unknown family 6, which never reaches the engine.
  CheckParams params;
  Envelope v6{};
  v6.family = 16;
  v6.mask = 64;
  v6.address[0] = 0x20;
  v6.address[15] = 1;
  ASSERT_EQ(kOk, session->Check(&v6, &chunk, &params));
  r = double_.Last();
  EXPECT_EQ(0x20, r.envelope.client_address_v6.p[0]);
  EXPECT_EQ(1, r.envelope.client_address_v6.p[15]);
  EXPECT_EQ(64, r.envelope.client_address_v6.mask);
  const uint32_t checks = double_.calls(7);
  v6.family = 6;
  EXPECT_EQ(0xA0000001u, session->Check(&v6, &chunk, &params));
  EXPECT_EQ(checks, double_.calls(7));

  // Recheck through slot 9 builds the same settings.
  v2.use_cloud2_notification = 0;
  ASSERT_EQ(kOk, session->Recheck(&v2));
  r = double_.Last();
  EXPECT_EQ(1u, r.config.cloud_transport_type);
  EXPECT_TRUE(r.had_options);
  session->Release();
}

TEST_F(SessionComponent, UserListsAreEngineCopiesRebuiltPerCheck) {
  double_.make_lists(true);
  CZAQSession* session = NewSession();
  ASSERT_NE(nullptr, session);
  const DataChunk chunk{"Subject: x\r\n\r\nbody\r\n", 20, 1};
  auto* black_ip = obx::Object<SolidList>::Create();
  auto* white_phrase = obx::Object<SolidList>::Create();
  UserLists lists{};
  lists.lists[2] = black_ip;
  lists.lists[7] = white_phrase;
  CheckParams params;
  params.user_lists = &lists;
  ASSERT_EQ(kOk, session->Check(static_cast<const Envelope*>(nullptr), &chunk, &params));
  EngineDoubleCheckRecord r = double_.Last();
  ASSERT_TRUE(r.had_lists);
  EXPECT_NE(nullptr, r.lists.black_ip);
  EXPECT_NE(nullptr, r.lists.white_phrase);
  EXPECT_EQ(nullptr, r.lists.dnsbl);
  EXPECT_EQ(2u, double_.live_lists());
  EXPECT_EQ(1u, double_.calls(49));  // IP set-data
  EXPECT_EQ(1u, double_.calls(44));  // phrase set-data

  // The components may go: the engine's copies stay for the check.
  black_ip->Release();
  EXPECT_EQ(2u, double_.live_lists());
  EXPECT_NE(nullptr, session->engine_lists().black_ip);

  // Eight none lists: the previous ones are kept, none is handed over.
  UserLists empty{};
  params.user_lists = &empty;
  ASSERT_EQ(kOk, session->Check(static_cast<const Envelope*>(nullptr), &chunk, &params));
  EXPECT_FALSE(double_.Last().had_lists);
  EXPECT_EQ(2u, double_.live_lists());

  // A list the engine refuses ends the request with its code; the engine is not called.
  lists.lists[2] = nullptr;
  params.user_lists = &lists;
  double_.set_code(44, 2);
  const uint32_t checks = double_.calls(7);
  EXPECT_EQ(0xA0000002u, session->Check(static_cast<const Envelope*>(nullptr), &chunk, &params));
  EXPECT_EQ(checks, double_.calls(7));
  double_.set_code(44, 0);
  // A component without solid data: its framework code.
  white_phrase->failure = 0x80000046;
  EXPECT_EQ(0x80000046u, session->Check(static_cast<const Envelope*>(nullptr), &chunk, &params));
  EXPECT_EQ(checks, double_.calls(7));
  white_phrase->Release();
  session->Release();
  EXPECT_EQ(0u, double_.live_lists());
}

TEST_F(SessionComponent, TheCallbackRecordFollowsTheHostsServices) {
  auto* facade = obx::Object<host::CloudClientFacade>::Create();
  auto* statistics = obx::Object<host::CloudStatistics>::Create();
  auto* environment = obx::Object<host::Environment>::Create();
  auto* resolver = obx::Object<host::HostResolver2>::Create();
  struct Case {
    const char* name;
    bool facade, statistics, environment;
    bool with_params;
  } cases[] = {
      {"none at all", false, false, false, false},
      {"statistics only", false, true, true, false},
      {"both and the parameters", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.locator->Unregister(obx::IVqnClientFacade::iid);
    services_.locator->Unregister(obx::ICloudStatistics::iid);
    services_.locator->Unregister(obx::IEnvironment::iid);
    if (c.facade) services_.locator->Register(obx::IVqnClientFacade::iid, facade);
    if (c.statistics) services_.locator->Register(obx::ICloudStatistics::iid, statistics);
    if (c.environment) services_.locator->Register(obx::IEnvironment::iid, environment);
    const std::u16string kNoEnvironment =
        u"CZAQSession::CZAQSession() GetInterface IEnvironment failed";
    const size_t traced_before = TraceCount(700, kNoEnvironment);
    CZAQSession* session = c.with_params ? NewSession(services_.allocator.get(), resolver)
                                         : NewSession();
    ASSERT_NE(nullptr, session);
    const EngineDoubleCheckRecord r = double_.Last();
    ASSERT_TRUE(r.had_callbacks);
    EXPECT_EQ(c.with_params, r.callbacks.allocator != nullptr);
    EXPECT_EQ(c.with_params, r.callbacks.resolver != nullptr);
    if (c.with_params) {
      EXPECT_EQ(services_.allocator.get(), r.callbacks.allocator->ctx);
      EXPECT_EQ(&zaq_adapter::OBXResolveCallback2, r.callbacks.resolver->run);
    }
    EXPECT_EQ(c.facade || c.statistics, r.callbacks.cloud != nullptr);
    EXPECT_EQ(c.facade, r.cloud.request_callback != nullptr);
    EXPECT_EQ(c.statistics, r.cloud.notify_callback != nullptr);
    EXPECT_EQ(c.environment, r.callbacks.environment != nullptr);
    EXPECT_EQ(c.environment ? 0u : 1u, TraceCount(700, kNoEnvironment) - traced_before);
    EXPECT_EQ(services_.locator.get(), r.callbacks.host_context);
    session->Release();
  }
  // The older creation (slots 3 and 17) hands the resolver object itself to the older bridge.
  for (bool slot17 : {false, true}) {
    void* out = nullptr;
    const obx::result_t r = slot17 ? base_->CreateSessionEx531(nullptr, resolver, &out)
                                   : base_->CreateSessionEx(nullptr, resolver, &out);
    ASSERT_TRUE(obx::Succeeded(r));
    const EngineDoubleCheckRecord older = double_.Last();
    ASSERT_NE(nullptr, older.callbacks.resolver);
    EXPECT_EQ(&zaq_adapter::OBXResolveCallback, older.callbacks.resolver->run);
    EXPECT_EQ(static_cast<obx::IObject*>(resolver), older.callbacks.resolver->user_data);
    EXPECT_EQ(nullptr, older.callbacks.allocator);
    static_cast<IZAQSession*>(out)->Release();
  }
  services_.locator->Unregister(obx::IVqnClientFacade::iid);
  services_.locator->Unregister(obx::ICloudStatistics::iid);
  services_.locator->Unregister(obx::IEnvironment::iid);
  facade->Release();
  statistics->Release();
  environment->Release();
  resolver->Release();
}

TEST_F(SessionComponent, EnvironmentQueriesExpandThroughTheHost) {
  auto* environment = obx::Object<host::Environment>::Create();
  environment->Set("HOME_DIR", "/home/zaq");
  environment->Set("EMPTY", "");
  environment->AddRef();
  zaq_adapter::EnvironmentProxy proxy(environment, services_.tracer.get());
  const char* first = proxy.GetEnvironmentVar("%HOME_DIR%/x");
  ASSERT_NE(nullptr, first);
  EXPECT_STREQ("/home/zaq/x", first);
  const char* empty = proxy.GetEnvironmentVar("%EMPTY%");
  ASSERT_NE(nullptr, empty);
  EXPECT_STREQ("", empty);
  environment->set_failure(0x80000040);
  EXPECT_EQ(nullptr, proxy.GetEnvironmentVar("%HOME_DIR%"));
  EXPECT_TRUE(Traced(300, u"GetEnvironmentVar error during ExpandEnvironmentVars"));
  environment->Release();
}

TEST_F(SessionComponent, OperationsWithoutASessionAndEngineCodes) {
  zaq_adapter::Component<CZAQSession>* bare = nullptr;
  ASSERT_EQ(0u, zaq_adapter::Component<CZAQSession>::Create(services_.locator.get(), &bare));
  void* state = nullptr;
  vector_t<ParsedDomains> domains;
  string_t statistics;
  EXPECT_EQ(0xA000001Cu, bare->GetLuaState(&state));
  EXPECT_EQ(0xA000001Cu, bare->GetParsedDomainsFromLastCheck(domains));
  EXPECT_EQ(0xA000001Cu, bare->GetLuaStatisticsInfoFromLastCheck(statistics));
  EXPECT_TRUE(Traced(300, u"Session is not properly initialized"));
  bool needed = true;
  EXPECT_EQ(0xA0000001u, bare->IsCheckNextNeeded(&needed));
  EXPECT_TRUE(needed);
  bare->Release();

  // A failed engine session leaves no object with the host.
  double_.set_code(5, 3);
  void* out = reinterpret_cast<void*>(this);
  EXPECT_EQ(0xA0000003u, base_->CreateSessionEx550(nullptr, nullptr, &out));
  EXPECT_EQ(nullptr, out);
  double_.set_code(5, 0);
  EXPECT_EQ(0xA0000001u, base_->CreateSessionEx(nullptr, nullptr, nullptr));

  // Engine codes pass up; the record stays as it was.
  CZAQSession* session = NewSession();
  ASSERT_NE(nullptr, session);
  double_.set_code(12, 1);
  ServiceResult result;
  result.category = 77;
  EXPECT_EQ(0xA0000001u, session->SrvGetResult(result));
  EXPECT_EQ(77u, result.category);
  double_.set_code(11, 29);
  SessionResult verdict;
  EXPECT_EQ(0xA000001Du, session->GetResult(verdict));
  zaq_engine558::IParsedEntityIterator* iterator = nullptr;
  EXPECT_EQ(0xA0000001u, session->GetParsedEntitiesIterator(nullptr, 10, &iterator));
  EXPECT_EQ(0xA0000001u, session->GetParsedEntitiesIterator(nullptr));
  session->Release();
}

TEST(ResultCopies, MatchedTermTextsAreCutToTheirFieldAndNumbersKeepTheirPlaces) {
  const std::string long_text(600, 'x');
  ZAQTermHit item{};
  auto* bytes = reinterpret_cast<uint8_t*>(item.words);
  const uint16_t first = 0x1234, second = 0x5678, category = 0x9ABC;
  std::memcpy(bytes, &first, 2);
  std::memcpy(bytes + 2, &second, 2);
  std::memcpy(bytes + 4, &category, 2);
  bytes[6] = 7;
  bytes[7] = 8;
  item.words[1] = reinterpret_cast<uint64_t>(long_text.c_str());
  item.words[2] = 11;
  item.words[3] = 12;
  item.words[4] = 13;
  item.words[5] = 14;
  item.words[6] = reinterpret_cast<uint64_t>("short");
  item.words[7] = 15;
  MatchedTerm out;
  std::memset(out.first_text, 'y', sizeof(out.first_text));
  zaq_adapter::CopyMatchedTerm(item, out);
  EXPECT_EQ(511u, std::strlen(out.first_text));
  EXPECT_EQ(std::string(511, 'x'), out.first_text);
  EXPECT_STREQ("short", out.second_text);
  EXPECT_EQ(first, out.first_number);
  EXPECT_EQ(second, out.second_number);
  EXPECT_EQ(7, out.first_flag);
  EXPECT_EQ(8, out.second_flag);
  EXPECT_EQ((std::array<uint64_t, 5>{11, 12, 13, 14, 15}),
            (std::array<uint64_t, 5>{out.first_value, out.second_value, out.third_value,
                                     out.fourth_value, out.fifth_value}));
}

TEST(ResultCopies, APartRecordBecomesAHostPart) {
  char body[] = "body bytes";
  char saved[] = "saved";
  ZAQImageSample signatures[1] = {{const_cast<char*>("sig-text"), 8, 12}};
  ZAQWorkedTerm hits[1] = {{5, const_cast<char*>("Spam"), 0x0000000200000001ull, 9, nullptr}};
  ZAQSrvMIMEPartInfo part{};
  part.image_signatures = signatures;
  part.image_signature_count = 1;
  part.body = body;
  part.body_length = 10;
  part.saved_cf_body = saved;
  part.saved_cf_body_length = 5;
  part.category_hits = hits;
  part.category_hit_count = 1;
  part.content_type = 2;
  part.content_subtype = 3;
  part.content_type_text = "text";
  part.content_subtype_text = "plain";
  part.text = "text of the part";
  part.text_length = 4;
  part.cf_values[0] = 65535;
  part.cf_values[1] = 65535;
  MimePartInfo out;
  zaq_adapter::ConvertPart(part, out);
  EXPECT_EQ("body bytes", std::string(out.body.begin(), out.body.end()));
  EXPECT_EQ("saved", std::string(out.filtration_text.begin(), out.filtration_text.end()));
  ASSERT_EQ(1u, out.image_signatures.size());
  EXPECT_EQ("sig-text", std::string(out.image_signatures[0].text.begin(),
                                    out.image_signatures[0].text.end()));
  EXPECT_EQ(12u, out.image_signatures[0].type);
  ASSERT_EQ(1u, out.category_terms.size());
  EXPECT_EQ(out.category_terms[0].category_name, "Spam");
  EXPECT_TRUE(out.category_terms[0].term_text.empty());
  EXPECT_EQ(1u, out.category_terms[0].value[0]);
  EXPECT_EQ(2u, out.category_terms[0].value[1]);
  EXPECT_EQ(out.file_name, "text");
  EXPECT_EQ(out.content_type_text, "text");
  EXPECT_EQ(65535u, out.first_filtration_value);
  EXPECT_TRUE(out.matched_terms.empty());
  Kwy2Info kwy2;
  zaq_adapter::ConvertKwy2(part, kwy2);
  EXPECT_TRUE(kwy2.first_values.empty());
  EXPECT_EQ(0u, kwy2.summary_value);
}

}  // namespace
