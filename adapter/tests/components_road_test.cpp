// The engine, database and list components through the module and the stand-in host, over
// the real engine and a base of the sample rules: the answers equal the engine's own, the
// last release unloads the libraries and a second load maps them again.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/database/rule_database_writer.h"
#include "failing_allocator.h"
#include "foundation/platform/utf.h"
#include "host/cli/engine_host.h"
#include "host/framework/host_services.h"
#include "host/framework/services.h"
#include "tests/doubles/plugins/double_paths.h"
#include "tests/doubles/plugins/filtration_context.h"
#include "zaq/engine_api.h"
#include "zaq/obx/engine.h"
#include "zaq/engine_results.h"
#include "zaq/obx/session.h"
#include "zaq_check_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace zaq_engine;

// Component methods such as Init, Add and GetData answer success with this non-zero code, while
// LoadDataBaseEx, QueryInterface and the plain engine functions are compared with 0. A check must
// use the right one of the two; obx::Succeeded accepts both.
constexpr obx::result_t kOk = 0x20000000;

// RTLD_NOLOAD gives a handle only if the library is already in the process, so asking doesn't load
// it. A handle that is found counts as one more reference, and without the dlclose the probe
// itself would keep the engine mapped and spoil the unload test.
bool EngineMapped() {
  void* handle = ::dlopen(ZAQ_CHECK_ENGINE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

template <typename I>
I* Query(obx::IObject* object) {
  void* out = nullptr;
  return obx::Succeeded(object->QueryInterface(I::iid, &out)) ? static_cast<I*>(out) : nullptr;
}

class ComponentsRoad : public testing::Test {
 protected:
  // Builds the sample base once per suite with a host on the adapter road and keeps a copy that
  // the tests open. SessionsRoad inherits this and runs it again for its own suite: the path
  // depends only on the process id, so the copy lands on the same name and the path cached in
  // wide_base stays right.
  static void SetUpTestSuite() {
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& s : doubles::kTestSettings) named.emplace_back(s.name, s.value);
    cli::EngineHost writer(cli::Road::kAdapter);
    std::string error;
    ASSERT_TRUE(writer.Load(ZAQ_LOG_ERROR, &error, named)) << error;
    ASSERT_TRUE(writer.LoadRuleProgram(ZAQ_CHECK_RULES_DIR, &error)) << error;
    // The process id keeps test processes that run at the same time from writing over each other's
    // base.
    base_ = (fs::temp_directory_path() / ("components_road_" + std::to_string(::getpid()) + ".fs")).string();
    fs::copy_file(writer.database_path(), base_, fs::copy_options::overwrite_existing);
    ZAQEngineDestroy();  // the components make their own process state
  }
  static void TearDownTestSuite() { fs::remove(base_); }

  // Each test gets a freshly loaded module and an engine already initialised with /tmp. A failed
  // assertion returns from here early, which is why TearDown checks engine_ for null.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(module_.Load(ZAQ_ENGINE_OBX_PATH, &error)) << error;
    engine_ = NewEngine();
    ASSERT_NE(nullptr, engine_);
    ASSERT_EQ(kOk, engine_->Init(u"/tmp"));
  }
  // Releases the engine before asking the module. CanUnload is expected to hold only when nothing
  // made by the module is left, so a test body that forgets a Release fails here.
  void TearDown() override {
    if (engine_ != nullptr) engine_->Release();
    EXPECT_TRUE(module_.CanUnload());
  }

  // Goes through the module's factory as a host would. The factory is needed for one
  // CreateInstance only and is released at once; the engine's reference passes to the caller. The
  // local pointer starts as null, so a creation that writes nothing returns null.
  IZAQEngine* NewEngine() {
    obx::IObjectFactory* factory = nullptr;
    if (obx::Failed(module_.GetFactory(services_.locator.get(), 0xFADF7FC2, &factory))) return nullptr;
    void* engine = nullptr;
    factory->CreateInstance(services_.locator.get(), IZAQEngine::iid, &engine);
    factory->Release();
    return static_cast<IZAQEngine*>(engine);
  }

  // Loads the suite's base and returns it as the 580 interface with exactly one reference, owned
  // by the caller. The query comes before the release of the loaded pointer, since the other order
  // could destroy the object while it is still needed.
  zaq_engine580::IZAQDataBase* LoadBase() {
    void* out = nullptr;
    // The location only borrows these pointers; the strings behind them are function statics and
    // outlive the call.
    const DataBaseLocation location{wide_base().c_str(), libraries().c_str()};
    // Success is the answer of the database's query.
    if (engine_->LoadDataBaseEx(nullptr, &location, &out) != 0) return nullptr;
    auto* base = Query<zaq_engine580::IZAQDataBase>(static_cast<IZAQDataBase*>(out));
    static_cast<IZAQDataBase*>(out)->Release();
    return base;
  }

  // Converted on the first call and then kept, so it must not be called before SetUpTestSuite has
  // filled base_.
  const std::u16string& wide_base() {
    static const std::u16string w = ZAQToUtf16(base_);
    return w;
  }
  const std::u16string& libraries() {
    static const std::u16string w = ZAQToUtf16(ZAQ_CHECK_LIBRARY_DIR);
    return w;
  }

  static inline std::string base_;
  // Declared ahead of the module because members are destroyed in reverse order: the module goes
  // first, while the services it was given still exist.
  host::StandardServices services_;
  host::ComponentModule module_;
  IZAQEngine* engine_ = nullptr;
};

// SetUp has already initialised engine_ with /tmp, so the second engine meets a folder that is
// set. Repeating it is accepted and /var gets 0xA000001C, which shows that the folder belongs to
// the process and not to one engine object.
TEST_F(ComponentsRoad, InitRefusesNullAndOtherFoldersAndAcceptsTheSameOne) {
  EXPECT_EQ(0xA0000001u, engine_->Init(nullptr));
  IZAQEngine* second = NewEngine();
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(kOk, second->Init(u"/tmp"));
  EXPECT_EQ(0xA000001Cu, second->Init(u"/var"));
  second->Release();  // ends the process state
  // The first engine object outlives the state that the second one ended, and it can be
  // initialised again.
  EXPECT_EQ(kOk, engine_->Init(u"/tmp"));
}

// Loads the base through the three slots of the 550 interface and asks each object for four
// database ids. Each answer must be the very same address, so a host may keep using the pointer it
// holds whichever id it asked for.
TEST_F(ComponentsRoad, ThreeLoadSlotsGiveOneObjectAnsweringEveryDatabaseId) {
  const DataBaseLocation location{wide_base().c_str(), libraries().c_str()};
  auto* engine550 = Query<zaq_engine550::IZAQEngine>(engine_);
  ASSERT_NE(nullptr, engine550);
  void* bases[3] = {};
  ASSERT_EQ(0u, engine550->LoadDataBaseEx(nullptr, &location, &bases[0]));
  ASSERT_EQ(0u, engine550->LoadDataBaseEx531(nullptr, &location, &bases[1]));
  ASSERT_EQ(0u, engine550->LoadDataBaseEx550(nullptr, &location, &bases[2]));
  for (void* base : bases) {
    auto* object = static_cast<IZAQDataBase*>(base);
    void* parts[4] = {};
    // Each id answered adds a reference, which the loop drops again; the object's own reference
    // from the load goes after the refused id below.
    const obx::iid_t ids[4] = {0xC96F951B, 0x21C93F22, 0x9E3C0AA6, 0x623278AA};
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(0u, object->QueryInterface(ids[i], &parts[i])) << std::hex << ids[i];
      EXPECT_EQ(base, parts[i]);
      static_cast<IZAQDataBase*>(parts[i])->Release();
    }
    void* none = nullptr;
    EXPECT_EQ(0x80000001u, object->QueryInterface(0xEDFDEF0B, &none));
    object->Release();
  }
  engine550->Release();

  void* out = reinterpret_cast<void*>(this);
  // Three kinds of failure follow: a location without a path and a null output pointer both give
  // 0xA0000001, while a path to a file that does not exist gives 0xA0000004 and leaves the output
  // null.
  const DataBaseLocation no_path{nullptr, nullptr};
  EXPECT_EQ(0xA0000001u, engine_->LoadDataBaseEx(nullptr, &no_path, &out));
  EXPECT_EQ(0xA0000001u, engine_->LoadDataBaseEx(nullptr, &location, nullptr));
  const std::u16string missing = u"/nonexistent/base.fs";
  const DataBaseLocation bad{missing.c_str(), nullptr};
  out = nullptr;
  EXPECT_EQ(0xA0000004u, engine_->LoadDataBaseEx(nullptr, &bad, &out));
  EXPECT_EQ(nullptr, out);
}

// Opens the same file twice, once as a component and once through the engine's plain functions,
// and compares them query by query. Expected values come from the direct handle, so the test does
// not depend on what the sample rules contain.
TEST_F(ComponentsRoad, QueriesAnswerWhatTheEngineAnswers) {
  zaq_engine580::IZAQDataBase* base = LoadBase();
  ASSERT_NE(nullptr, base);
  ZAQDataBaseImpl* direct = nullptr;
  ASSERT_EQ(0u, ZAQDataBaseLoad(nullptr, wide_base().c_str(), libraries().c_str(), &direct));

  uint32_t count = 0, direct_count = 0;
  ASSERT_EQ(kOk, base->GetDNSBLCount(&count));
  ASSERT_EQ(0u, ZAQGetDNSBLCount(direct, &direct_count));
  EXPECT_EQ(direct_count, count);
  for (uint32_t i = 0; i < count; ++i) {
    obx::types::string_t zone;
    uint32_t weight = 0, direct_weight = 0;
    const char* direct_zone = nullptr;
    ASSERT_EQ(kOk, base->GetDNSBL(i, zone, &weight));
    ASSERT_EQ(0u, ZAQGetDNSBL(direct, i, &direct_zone, &direct_weight));
    EXPECT_STREQ(direct_zone, zone.c_str());
    EXPECT_EQ(direct_weight, weight);
  }
  // The valid indexes end at count - 1, so count is the first one out of range. The preset values
  // show that a refused call leaves both outputs as they were.
  obx::types::string_t kept("kept");
  uint32_t weight = 77;
  EXPECT_EQ(0xA0000001u, base->GetDNSBL(count, kept, &weight));
  EXPECT_STREQ("kept", kept.c_str());
  EXPECT_EQ(77u, weight);
  uint32_t surbl = 0, direct_surbl = 0;
  ASSERT_EQ(kOk, base->GetSURBLCount(&surbl));
  ASSERT_EQ(0u, ZAQGetSURBLCount(direct, &direct_surbl));
  EXPECT_EQ(direct_surbl, surbl);

  obx::types::vector_t<FilterOption> options;
  ZAQFilterOptions direct_options{};
  ASSERT_EQ(kOk, base->GetFilterOptions(options));
  ASSERT_EQ(0u, ZAQGetFilterOptions(direct, &direct_options));
  ASSERT_EQ(direct_options.count, options.size());
  // The engine may give null for a key or a default text, where the component's record has an
  // empty string; the comparison maps null to "" for that reason.
  for (uint32_t i = 0; i < direct_options.count; ++i) {
    const ZAQFilterOption& d = direct_options.entries[i];
    EXPECT_EQ(static_cast<uint32_t>(d.id), options[i].id);
    EXPECT_STREQ(d.key != nullptr ? d.key : "", options[i].key.c_str());
    EXPECT_EQ(d.default_value, options[i].default_value);
    EXPECT_EQ(d.min, options[i].min);
    EXPECT_EQ(d.max, options[i].max);
    EXPECT_STREQ(d.default_str != nullptr ? d.default_str : "", options[i].default_text.c_str());
  }

  // The value read from the file alone must match that of the loaded base. The check against 0
  // stops two empty answers from passing as agreement.
  uint64_t info = 0, file_info = 0;
  ASSERT_EQ(kOk, base->GetDBInfo(&info));
  ASSERT_EQ(kOk, engine_->GetDBFileInfo(wide_base().c_str(), &file_info));
  EXPECT_EQ(file_info, info);
  EXPECT_NE(0u, info);
  EXPECT_EQ(0xA0000001u, engine_->GetDBFileInfo(nullptr, &file_info));

  Version version;
  uint32_t major = 0, minor = 0, crfix = 0;
  const char* build = nullptr;
  ASSERT_EQ(kOk, base->GetVersion(&version));
  ASSERT_EQ(0u, ZAQEngineGetVersion(direct, &major, &minor, &crfix, &build));
  EXPECT_EQ(static_cast<int32_t>(major), version.major);
  EXPECT_EQ(static_cast<int32_t>(minor), version.minor);
  EXPECT_EQ(static_cast<int32_t>(crfix), version.crfix);
  EXPECT_STREQ(build != nullptr ? build : "", version.text.c_str());
  obx::types::string_t plugins;
  const char* direct_plugins = nullptr;
  ASSERT_EQ(kOk, base->GetPluginsVersion(plugins));
  ASSERT_EQ(0u, ZAQEngineGetPluginsVersion(direct, &direct_plugins));
  EXPECT_STREQ(direct_plugins, plugins.c_str());
  EXPECT_FALSE(plugins.empty());

  // The local base opens the engine's store and takes messages under the host's ids.
  const std::filesystem::path store =
      std::filesystem::temp_directory_path() /
      ("components_road_local_" + std::to_string(::getpid()) + ".db");
  void* local = nullptr;
  ASSERT_EQ(kOk, base->GetLocalBase(store.u16string().c_str(), &local));
  ASSERT_NE(nullptr, local);
  auto* local_base = static_cast<zaq_engine::local_base::IZaqLocalBase*>(local);
  static const char kMessage[] = "Subject: kept\r\n\r\nsome words for the local store\r\n";
  // Taking 1 off sizeof leaves out the terminating zero, which is not part of the message.
  const zaq_engine::MimeData mime{kMessage, sizeof(kMessage) - 1};
  EXPECT_EQ(kOk, local_base->AddMime(&mime, 7));
  EXPECT_EQ(kOk, local_base->RemoveMime(7));
  local_base->Release();

  ZAQDataBaseFree(direct);
  base->Release();
  // With an error code the removal reports trouble instead of throwing, so a store that can't be
  // deleted does not fail the test.
  std::error_code ec;
  std::filesystem::remove(store, ec);
}

// LoadBase hands over a single reference, so the Release here is the last one on the database.
// engine_ stays alive throughout, which shows that an engine object alone does not hold the
// library. The second round starts from the unmapped state that the first one left.
TEST_F(ComponentsRoad, TheLastReleaseUnloadsTheLibrariesAndALaterLoadMapsThemAgain) {
  for (int round = 0; round < 2; ++round) {
    zaq_engine580::IZAQDataBase* base = LoadBase();
    ASSERT_NE(nullptr, base) << round;
    EXPECT_TRUE(EngineMapped());
    base->Release();
    EXPECT_FALSE(EngineMapped()) << round;
  }
}

// Follows a list from adding to serialised bytes. GetData closes the list for good: entries must
// be added before it, and a later Add gets 0xA0000005.
TEST_F(ComponentsRoad, ListsCopyTheirSolidDataAndRefuseAddsAfterwards) {
  zaq_engine580::IZAQDataBase* base = LoadBase();
  ASSERT_NE(nullptr, base);
  EXPECT_EQ(0xA0000001u, base->CreateIPList(nullptr, nullptr));

  void* out = nullptr;
  ASSERT_EQ(kOk, base->CreateIPList(nullptr, &out));
  auto* ip = static_cast<ISimpleZAQList*>(out);
  ASSERT_EQ(kOk, ip->Add("192.0.2.1"));
  ASSERT_EQ(kOk, ip->Add("198.51.100.0/24"));
  void* first = nullptr;
  void* second = nullptr;
  uint64_t first_size = 0, second_size = 0;
  ASSERT_EQ(kOk, ip->GetData(nullptr, &first, &first_size));
  EXPECT_EQ(0xA0000005u, ip->Add("203.0.113.9"));
  ASSERT_EQ(kOk, ip->GetData(nullptr, &second, &second_size));
  ASSERT_EQ(first_size, second_size);
  // Each GetData call hands out a block of its own with equal bytes, so the caller has to free
  // both.
  EXPECT_NE(first, second);
  EXPECT_EQ(0, std::memcmp(first, second, first_size));
  EXPECT_EQ(0xA0000001u, ip->GetData(nullptr, nullptr, &first_size));

  // Another IP list takes the bytes; a DNSBL list's bytes are refused.
  ASSERT_EQ(kOk, base->CreateIPList(nullptr, &out));
  auto* other = static_cast<ISimpleZAQList*>(out);
  EXPECT_EQ(kOk, other->SetData(first, first_size));
  // Taking bytes through SetData closes a list just as GetData does.
  EXPECT_EQ(0xA0000005u, other->Add("192.0.2.2"));
  ASSERT_EQ(kOk, base->CreateDNSBLList(nullptr, &out));
  auto* dnsbl = static_cast<IWeightBasedZAQList*>(out);
  ASSERT_EQ(kOk, dnsbl->Add("zen.example.org", 40));
  void* zones = nullptr;
  uint64_t zones_size = 0;
  ASSERT_EQ(kOk, dnsbl->GetData(nullptr, &zones, &zones_size));
  ASSERT_EQ(kOk, base->CreateIPList(nullptr, &out));
  auto* third = static_cast<ISimpleZAQList*>(out);
  // Bytes of the wrong kind have their own code, 0xA0000002, apart from the 0xA0000005 of a closed
  // list.
  EXPECT_EQ(0xA0000002u, third->SetData(zones, zones_size));

  // A copy from the given allocator.
  auto counting = obx::Ptr<obx::Object<host::HeapAllocatorService>>::Adopt(
      obx::Object<host::HeapAllocatorService>::Create());
  void* given = nullptr;
  uint64_t given_size = 0;
  // Counting before and after shows that exactly one block stays with the caller and that it came
  // from the allocator passed in. It must go back to that same allocator.
  const long before = counting->live_blocks();
  ASSERT_EQ(kOk, ip->GetData(counting.get(), &given, &given_size));
  EXPECT_EQ(before + 1, counting->live_blocks());
  counting->Free(given);

  // These three were asked for with a null allocator, so they are returned to the allocator of the
  // host's services.
  for (void* block : {first, second, zones}) services_.allocator->Free(block);
  for (obx::IObject* list : std::initializer_list<obx::IObject*>{ip, other, dnsbl, third}) {
    list->Release();
  }
  base->Release();
}

// Checks which interfaces a list answers by its kind, then lets eight threads ask one phrase list
// for its solid data at once.
TEST_F(ComponentsRoad, ListInterfacesByKindAndOneSerialisationForManyReaders) {
  zaq_engine580::IZAQDataBase* base = LoadBase();
  ASSERT_NE(nullptr, base);
  void* out = nullptr;
  ASSERT_EQ(kOk, base->CreateEMailList(nullptr, &out));
  auto* email = static_cast<ISimpleZAQList*>(out);
  // Starts as a non-null pointer so that the null check below proves the refused query cleared it.
  void* none = reinterpret_cast<void*>(this);
  EXPECT_EQ(0x80000001u, email->QueryInterface(0x8072FAE0, &none));
  EXPECT_EQ(nullptr, none);
  auto* reader = Query<IZaqObxList>(email);
  ASSERT_NE(nullptr, reader);
  reader->Release();
  email->Release();

  ASSERT_EQ(kOk, base->CreatePhraseList(nullptr, &out));
  auto* phrases = static_cast<IWeightBasedZAQList*>(out);
  ASSERT_EQ(kOk, phrases->Add("cheap watches", 10));
  // A second reference to the same phrase list, seen as a reader; both references are released at
  // the end.
  IZaqObxList* solid = Query<IZaqObxList>(phrases);
  ASSERT_NE(nullptr, solid);
  // The vectors get their full size before any thread starts, and each thread writes only its own
  // index, so they need no lock.
  std::vector<void*> pointers(8);
  std::vector<uint64_t> sizes(8);
  std::vector<obx::result_t> codes(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference, which holds because all threads are joined before those variables go.
    threads.emplace_back([&, i] { codes[i] = solid->GetSolidData(&pointers[i], &sizes[i]); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(kOk, codes[i]);
    // Equal addresses mean the list was serialised once and the readers share that block. Unlike a
    // copy from GetData it stays with the list, so nobody frees it here.
    EXPECT_EQ(pointers[0], pointers[i]);
    EXPECT_EQ(sizes[0], sizes[i]);
  }
  EXPECT_NE(nullptr, pointers[0]);
  // Serialising for a reader closes the list too.
  EXPECT_EQ(0xA0000005u, phrases->Add("more", 1));
  solid->Release();
  phrases->Release();
  base->Release();
}

// Runs the same list work again and again, failing a different allocation each time. Round 0 runs
// without a failure and counts the allocations; round n then fails the nth. With a total of 5
// there would be six rounds, 0 to 5.
TEST_F(ComponentsRoad, ListsOverAFailingAllocatorGiveACodeAndLeakNothing) {
  zaq_engine580::IZAQDataBase* base = LoadBase();
  ASSERT_NE(nullptr, base);
  auto* allocator = obx::Object<FailingAllocator>::Create();
  long total = 0;
  // The first half of the condition lets round 0 in while total is still 0.
  for (long fail_at = 0; fail_at == 0 || fail_at <= total; ++fail_at) {
    allocator->FailAt(fail_at);
    void* out = nullptr;
    obx::result_t r = base->CreateDNSBLList(allocator, &out);
    if (obx::Succeeded(r)) {
      auto* list = static_cast<IWeightBasedZAQList*>(out);
      // r keeps the first failure and the steps after it are skipped, but the list is released on
      // each path that created it.
      r = list->Add("zen.example.org", 40);
      if (obx::Succeeded(r)) r = list->Add("bl.example.net", 10);
      void* data = nullptr;
      uint64_t size = 0;
      if (obx::Succeeded(r)) r = list->GetData(allocator, &data, &size);
      if (obx::Succeeded(r)) allocator->Free(data);
      list->Release();
    } else {
      // A failed creation must leave the output null, since the test then has nothing to release.
      EXPECT_EQ(nullptr, out);
    }
    // By now the data and the list have been given back, so a block still live was lost on the
    // path that this round took.
    EXPECT_EQ(0, allocator->live()) << fail_at;
    if (fail_at == 0) {
      ASSERT_EQ(kOk, r);
      total = allocator->calls();
      ASSERT_GT(total, 0);
    } else {
      // Each allocation counted in round 0 has to matter: if its failure were swallowed, the round
      // would end in success and fail here.
      EXPECT_TRUE(obx::Failed(r)) << fail_at;
    }
  }
  allocator->Release();
  base->Release();
}

}  // namespace

namespace {

std::vector<std::string> Lines(const SessionResult& result) {
  std::vector<std::string> lines;
  for (const auto& line : result.header_lines) lines.emplace_back(line.c_str());
  return lines;
}

std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The session tests rely on this message having exactly three parts, on its subject and on the
// text of the parts, so a change here changes what they expect.
const char kThreeParts[] =
    "From: a@example.test\r\nTo: b@example.test\r\nSubject: three parts\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain\r\n\r\nthe first part\r\n"
    "--b1\r\nContent-Type: text/plain\r\n\r\nthe second part\r\n"
    "--b1\r\nContent-Type: application/octet-stream\r\n\r\nthird\r\n"
    "--b1--\r\n";

// Adds a loaded base and one session to the parent's engine, so a test may run many checks on the
// same session.
class SessionsRoad : public ComponentsRoad {
 protected:
  void SetUp() override {
    ComponentsRoad::SetUp();
    // A failed assertion in the parent's SetUp returns only from that function, so this one has to
    // stop by itself before it uses engine_.
    if (HasFatalFailure()) return;
    base_component_ = LoadBase();
    ASSERT_NE(nullptr, base_component_);
    void* out = nullptr;
    ASSERT_TRUE(obx::Succeeded(base_component_->CreateSessionEx550(nullptr, nullptr, &out)));
    session_ = static_cast<IZAQSession*>(out);
  }
  // Goes backwards through what SetUp made: session, base, then the engine and the unload check in
  // the parent.
  void TearDown() override {
    if (session_ != nullptr) session_->Release();
    if (base_component_ != nullptr) base_component_->Release();
    ComponentsRoad::TearDown();
  }

  // Streams through the slot's Check, then CheckNext; the verdict's status, rate and lines.
  std::string Stream(int slot, const std::string& message, size_t chunk) {
    // The third field of a chunk marks the last one. Ten bytes in chunks of 7 give a head of 7,
    // not last, then 3 bytes that are last because 7 + 3 = 10. A message that fits in one chunk,
    // or an empty one, is last at once and the loop does not run.
    const size_t first = std::min(chunk, message.size());
    const DataChunk head{message.data(), static_cast<uint32_t>(first), first == message.size()};
    obx::result_t r = 0;
    // The type of the parameters picks the overload of Check; the null envelope is cast because a
    // bare nullptr would not say which envelope type is meant. Any slot other than 14 and 8 takes
    // the V1 parameters.
    if (slot == 14) {
      CheckParams params;
      r = session_->Check(static_cast<const Envelope*>(nullptr), &head, &params);
    } else if (slot == 8) {
      CheckParamsV2 params;
      r = session_->Check(static_cast<const EnvelopeV1*>(nullptr), &head, &params);
    } else {
      CheckParamsV1 params;
      r = session_->Check(static_cast<const EnvelopeV1*>(nullptr), &head, &params);
    }
    // Failures come back as text that starts with a letter, so a caller can tell them from a
    // verdict, which starts with the status number.
    if (r != kOk) return "check failed " + std::to_string(r);
    for (size_t at = first; at < message.size(); at += chunk) {
      const size_t n = std::min(chunk, message.size() - at);
      const DataChunk next{message.data() + at, static_cast<uint32_t>(n), at + n == message.size()};
      if (session_->CheckNext(&next) != kOk) return "next failed";
    }
    // Starts as true so that a call which writes nothing counts as no verdict.
    bool needed = true;
    if (session_->IsCheckNextNeeded(&needed) != kOk || needed) return "no verdict";
    SessionResult result;
    if (session_->GetResult(result) != kOk) return "no result";
    std::string out = std::to_string(result.status) + " " + std::to_string(result.rate);
    for (const std::string& line : Lines(result)) out += "\n" + line;
    return out;
  }

  zaq_engine580::IZAQDataBase* base_component_ = nullptr;
  IZAQSession* session_ = nullptr;
};

// Takes one verdict per sample as the reference, then repeats the message for three slots and
// three chunk sizes. All nine runs use the same session, so state left over from an earlier
// message would show as a difference.
TEST_F(SessionsRoad, EveryBundledMessageGetsOneVerdictThroughEachSlotAndChunking) {
  std::vector<fs::path> samples;
  for (const auto& entry : fs::directory_iterator(ZAQ_CHECK_SAMPLES_DIR)) {
    if (entry.path().extension() == ".eml") samples.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the sequence of messages on the shared session
  // repeatable.
  std::sort(samples.begin(), samples.end());
  // Without a minimum, an empty or wrong folder would let the test pass with nothing checked.
  ASSERT_GT(samples.size(), 30u);
  for (const fs::path& path : samples) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    const std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string expected = Stream(14, message, 65536);
    // A leading minus would be a negative status and a letter a failure text. Without these two
    // checks, ten equal failures would look like agreement.
    ASSERT_NE(expected.rfind("-", 0), 0u) << expected;
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(expected[0]))) << expected;
    for (int slot : {14, 8, 3}) {
      for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
        EXPECT_EQ(expected, Stream(slot, message, chunk)) << slot << " " << chunk;
      }
    }
  }
}

// Looks at the session before and after its first check. Before it, the service result and the Lua
// state are refused with 0xA0000001 and the host's record keeps its 77.
TEST_F(SessionsRoad, ResultsAreCopiedIntoTheHostsRecords) {
  ServiceResult service;
  service.category = 77;
  EXPECT_EQ(0xA0000001u, session_->SrvGetResult(service));
  EXPECT_EQ(77u, service.category);
  void* lua = nullptr;
  EXPECT_EQ(0xA0000001u, session_->GetLuaState(&lua));

  ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(Stream(14, kThreeParts, 4096)[0])));
  SessionResult result;
  // Old entries show whether the copy replaces the list or appends to it: any "stale" line left,
  // or 50 lines and more, fails.
  for (int i = 0; i < 50; ++i) result.header_lines.emplace_back("stale");
  ASSERT_EQ(kOk, session_->GetResult(result));
  EXPECT_LT(result.header_lines.size(), 50u);
  for (const auto& line : result.header_lines) EXPECT_FALSE(line == "stale");

  service.image_sample.push_back(1);
  service.image_sample_type = 5;
  ASSERT_EQ(kOk, session_->SrvGetResult(service));
  EXPECT_TRUE(service.image_sample.empty());
  EXPECT_EQ(0u, service.image_sample_type);
  ASSERT_EQ(kOk, session_->GetLuaState(&lua));
  EXPECT_NE(nullptr, lua);

  MimeInfo info;
  ASSERT_EQ(kOk, session_->SrvGetMIMEInfoFromLastCheck(info));
  EXPECT_EQ("three parts", Text(info.subject));
  ASSERT_EQ(3u, info.parts.size());
  // Only the 14 characters of the expected text are compared, so a line end kept in the body does
  // not matter.
  EXPECT_EQ("the first part", Text(info.parts[0].body).substr(0, 14));
  EXPECT_EQ(info.parts[0].content_type_text, "text");
  EXPECT_EQ(info.parts[2].content_subtype_text, "octet-stream");
  MimeInfo given;
  const std::string two =
      "Subject: two\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"x\"\r\n\r\n"
      "--x\r\nContent-Type: text/plain\r\n\r\none\r\n--x\r\nContent-Type: text/plain\r\n\r\ntwo\r\n"
      "--x--\r\n";
  // Parses the text passed in, so the two parts and the subject come from it and not from the
  // three-part message checked before.
  ASSERT_EQ(kOk, session_->SrvGetMIMEInfoFromMIME(two.data(), static_cast<uint32_t>(two.size()),
                                                  given));
  EXPECT_EQ(2u, given.parts.size());
  EXPECT_EQ("two", Text(given.subject));

  // A host allocator that fails inside a copy: 0xA0000003, the record partly filled.
  auto* failing = obx::Object<FailingAllocator>::Create();
  {
    MimeInfo refused;
    // Binds the record's vector to the failing allocator, so the engine's copy has to allocate
    // there. The inner scope destroys the record before that allocator is released.
    refused.parts = vector_t<MimePartInfo>(failing);
    failing->FailAt(1);
    EXPECT_EQ(0xA0000003u, session_->SrvGetMIMEInfoFromLastCheck(refused));
  }
  failing->Release();
}

// Walks the entities of a message, one per part here, and checks that they stay usable after the
// session is asked for another iterator.
TEST_F(SessionsRoad, ParsedEntitiesWalkTheMessagesParts) {
  zaq_engine558::IParsedEntityIterator* iterator = nullptr;
  EXPECT_EQ(0xA0000001u, session_->GetParsedEntitiesIterator(nullptr, 10, &iterator));
  ASSERT_TRUE(obx::Succeeded(session_->GetParsedEntitiesIterator(
      kThreeParts, static_cast<uint32_t>(sizeof(kThreeParts) - 1), &iterator)));
  std::vector<zaq_engine558::IParsedEntity*> entities;
  for (;;) {
    zaq_engine558::IParsedEntity* entity = nullptr;
    ASSERT_TRUE(obx::Succeeded(iterator->Next(&entity)));
    // The end of the walk is a success with a null entity, not an error code.
    if (entity == nullptr) break;
    entities.push_back(entity);
    // Stops a walk that would never reach its end.
    ASSERT_LT(entities.size(), 10u);
  }
  ASSERT_EQ(3u, entities.size());
  ASSERT_EQ(kOk, iterator->Reset());
  // After Reset the walk hands out an entity again, with a reference of its own to release.
  zaq_engine558::IParsedEntity* again = nullptr;
  ASSERT_TRUE(obx::Succeeded(iterator->Next(&again)));
  ASSERT_NE(nullptr, again);
  again->Release();

  // A second request frees the first list; the entities keep what they fetched.
  zaq_engine558::IParsedEntityIterator* second = nullptr;
  ASSERT_TRUE(obx::Succeeded(session_->GetParsedEntitiesIterator(&second)));
  vector_t<MimePartInfo> parts;
  // Two blank entries go in and one part comes out, so the call replaces the vector's content;
  // appending would give three.
  parts.emplace_back();
  parts.emplace_back();
  ASSERT_EQ(kOk, entities[1]->GetParsedMimeInfo(parts));
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ("the second part", Text(parts[0].body).substr(0, 15));
  vector_t<MimePartInfo> urls;
  ASSERT_EQ(kOk, entities[1]->GetParsedDataUrlInfo(urls));
  EXPECT_TRUE(urls.empty());
  vector_t<Kwy2Info> kwy2;
  ASSERT_EQ(kOk, entities[1]->GetKWY2Info(kwy2));
  EXPECT_EQ(1u, kwy2.size());
  for (auto* entity : entities) entity->Release();
  second->Release();
  iterator->Release();
}

}  // namespace

namespace {

// Interpret puts the variable's value in brackets, so a variable that is set but empty gives "[]"
// while a failed lookup gives "none". The statistics text and the single domain are what the test
// later copies into records over a refusing allocator.
const char kEnvironmentRules[] = R"(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  local v = ObxEnvironment ~= nil and ObxEnvironment:GetEnvironmentVar("%ZAQ_GREETING%") or nil
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Env", v == nil and "none" or ("[" .. v .. "]"))
  ctx:SetRegister(16, 6)
  ctx:SaveDocumentStatistics(string.rep("s", 100))
end
function GetDomainListForSGet()
  return {{raw_domain = "WWW.Example.com", norm_domain = "example.com"}}
end
)";

// Writes a base of its own from the sample config and the rules above, then changes the host's
// environment between checks on one session to see each change reach the rules.
TEST_F(ComponentsRoad, RulesReachTheHostsEnvironmentThroughTheSession) {
  database::RuleDatabaseSource source;
  std::ifstream config_file(std::string(ZAQ_CHECK_RULES_DIR) + "/config.lua", std::ios::binary);
  const std::string config((std::istreambuf_iterator<char>(config_file)),
                           std::istreambuf_iterator<char>());
  source.chunks = {{"config", config}, {"rules", kEnvironmentRules}};
  source.version = {5, 8, 4, 0};
  source.cloud_stamp = std::string(8, '\0');
  const std::string path =
      (fs::temp_directory_path() / ("components_env_" + std::to_string(::getpid()) + ".fs")).string();
  host::LoaderContextOwner filtration;
  ASSERT_TRUE(doubles::LoadFiltrationContext(&filtration));
  // The source only borrows this pointer, so the owner has to live until the base is written.
  source.filtration_context = filtration.get();
  std::string error;
  ASSERT_EQ(0u, database::WriteRuleDatabase(path, source, &error)) << error;
  ASSERT_EQ(0u, cli::WriteBuildPluginDescription(path, &error)) << error;
  auto* environment = obx::Object<host::Environment>::Create();
  environment->Set("ZAQ_GREETING", "hello");
  // Registered after SetUp made the engine but before the base and the session exist, so both are
  // created with the environment already in the locator.
  services_.locator->Register(obx::IEnvironment::iid, environment);

  const std::u16string wide = ZAQToUtf16(path);
  const DataBaseLocation location{wide.c_str(), libraries().c_str()};
  void* out = nullptr;
  ASSERT_EQ(0u, engine_->LoadDataBaseEx(nullptr, &location, &out));
  auto* base = Query<zaq_engine580::IZAQDataBase>(static_cast<IZAQDataBase*>(out));
  static_cast<IZAQDataBase*>(out)->Release();
  ASSERT_NE(nullptr, base);
  void* made = nullptr;
  ASSERT_TRUE(obx::Succeeded(base->CreateSessionEx550(nullptr, nullptr, &made)));
  auto* session = static_cast<IZAQSession*>(made);
  // Checks a small message in a single last chunk and returns the first header line. Each call
  // runs the rules anew, so it sees the environment as it is at that moment.
  const auto line = [&]() -> std::string {
    static const char kMessage[] = "Subject: env\r\n\r\nbody\r\n";
    const DataChunk chunk{kMessage, sizeof(kMessage) - 1, 1};
    CheckParams params;
    if (session->Check(static_cast<const Envelope*>(nullptr), &chunk, &params) != kOk) return "failed";
    SessionResult result;
    if (session->GetResult(result) != kOk || result.header_lines.empty()) return "no line";
    return result.header_lines[0].c_str();
  };
  EXPECT_EQ("Env: [hello]", line());
  environment->Set("ZAQ_GREETING", "");
  EXPECT_EQ("Env: []", line());
  // From here the host's lookup itself fails; the rules see nil, and the message check still
  // succeeds.
  environment->set_failure(0x80000040);
  EXPECT_EQ("Env: none", line());
  // The host's records over an allocator that refuses: the engine's copy fails with 255.
  auto* failing = obx::Object<FailingAllocator>::Create();
  // Set once for both copies below, and each of them is expected to fail.
  failing->FailAt(1);
  {
    vector_t<ParsedDomains> domains(failing);
    EXPECT_EQ(0xA00000FFu, session->GetParsedDomainsFromLastCheck(domains));
    string_t statistics(failing);
    EXPECT_EQ(0xA00000FFu, session->GetLuaStatisticsInfoFromLastCheck(statistics));
    // A record with its default allocator still gets the domain, so the failed copies did not
    // spoil the session's last result.
    vector_t<ParsedDomains> fine;
    ASSERT_EQ(kOk, session->GetParsedDomainsFromLastCheck(fine));
    ASSERT_EQ(1u, fine.size());
    EXPECT_EQ(fine[0].norm_domain, "example.com");
  }
  failing->Release();
  bool traced = false;
  for (const host::TraceLine& t : services_.tracer->lines()) {
    // The lookup that failed above must also have reached the host's tracer, at level 300.
    traced = traced || (t.level == 300 && t.text == u"GetEnvironmentVar error during ExpandEnvironmentVars");
  }
  EXPECT_TRUE(traced);
  session->Release();
  base->Release();
  // Taken out of the locator while the test's own reference still keeps the object alive, and only
  // after the session and the base are gone.
  services_.locator->Unregister(obx::IEnvironment::iid);
  environment->Release();
  fs::remove(path);
}

}  // namespace
