// The service library: its interface object's start and stop over recording modules, the
// whole service over the tools' fakes and the scripted update server, and InitLibrary through
// the loader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "compiler_items.h"
#include "compiler_support.h"
#include "engine/cloud/ostrel_proxy/provider_proxy.h"
#include "engine/core/version/version_helper.h"
#include "ostrel/factory.h"
#include "fakes.h"
#include "foundation/platform/utf.h"
#include "log_capture.h"
#include "ostrel/library/ostrel_interface.h"
#include "support/tls_fixtures.h"
#include "temp_dir.h"
#include "transport_support.h"

namespace {

using ostrel_test::Journal;

// Modules that record their calls and fail the one named.
struct Script {
  // The exact journal text of the call to fail, such as "compiler Init". Answer compares the whole
  // string, so a prefix like "compiler" fails nothing.
  std::string fail;
  Journal journal;
  // Raised by the destructors of the four step modules. A test compares it with the number of
  // modules its StepFactory made, to show that none was left behind.
  int destroyed = 0;
  // A copy of the path handed to the transport, so a test can read it after OstrelStart has
  // returned.
  std::u16string config_path;
  // Records before it decides, so the failing call is in the journal as well. The result is 1 for
  // the call named in fail and 0 for the others.
  uint32_t Answer(const std::string& call) {
    journal.Add(call);
    return call == fail ? 1 : 0;
  }
};

// The runnable part of a step module. It prefixes its journal entries with the module's name, so a
// StepRunnable named "transport" writes "transport Start", "transport Stop" and "transport Join"
// to the journal shared through Script.
class StepRunnable : public ostrel::IRunnable {
 public:
  StepRunnable(Script* script, std::string name) : script_(script), name_(std::move(name)) {}
  // Turns a scripted failure into 2 where the other calls give 1. OstrelStart is still expected to
  // answer 32, so the caller's code doesn't depend on the module's own.
  uint32_t Start() override { return script_->Answer(name_ + " Start") != 0 ? 2 : 0; }
  uint32_t Stop() override { return script_->Answer(name_ + " Stop"); }
  void Join() override { script_->journal.Add(name_ + " Join"); }
  // Empty and not journaled, so nothing appears in the journal if a thread gets as far as running
  // it.
  void Run() override {}

 private:
  Script* script_;
  std::string name_;
};

// A channel that does no networking. It holds its runnable by value, so the pointer given out by
// GetRunnable stays good until the transport is destroyed and must not be deleted by the caller.
// The compiler and provider below follow the same pattern.
class StepTransport : public ostrel::IChannel {
 public:
  explicit StepTransport(Script* s) : s_(s), runnable_(s, "transport") {}
  ~StepTransport() override { ++s_->destroyed; }
  uint32_t Init(const LoaderContext*, ostrel::sys_api::ISysFactory*, ostrel::IServerBasesHandler*,
                ostrel::IHeartBeat*) override {
    return s_->Answer("transport Init");
  }
  uint32_t SetConfig(const ostrel::ConfigBlob&) override { return s_->Answer("transport SetConfig"); }
  uint32_t SetConfigPath(const char16_t* path) override {
    // Assigning to a u16string copies the text and needs a non-null, terminated path.
    s_->config_path = path;
    return s_->Answer("transport SetConfigPath");
  }
  // Succeeds without a journal entry, so the channel's own Stop can't be seen in a journal. The
  // "transport Stop" entry comes from the runnable.
  uint32_t Stop() override { return 0; }
  uint32_t RegisterOfflineDb(uint64_t) override { return s_->Answer("transport RegisterOfflineDb"); }
  uint32_t GetRunnable(ostrel::IRunnable** out) override {
    *out = &runnable_;
    return 0;
  }

 private:
  Script* s_;
  StepRunnable runnable_;
};

class StepCompiler : public ostrel::IServerBasesHandler {
 public:
  explicit StepCompiler(Script* s) : s_(s), runnable_(s, "compiler") {}
  ~StepCompiler() override { ++s_->destroyed; }
  uint32_t OnServerBasesOperation(const vqn::ServerBasesOperation&) override { return 0; }
  uint32_t SetConfig(const ostrel::ConfigBlob&) override { return s_->Answer("compiler SetConfig"); }
  // Unlike the transport's method of the same name, this one neither records nor can be made to
  // fail, so offline timestamps show up in the journal through the transport alone.
  uint32_t RegisterOfflineDb(uint64_t) override { return 0; }
  uint32_t Init(ostrel::IServiceLocator*, const LoaderContext*, ostrel::IDbHandler*,
                ostrel::IHeartBeat*) override {
    return s_->Answer("compiler Init");
  }
  uint32_t GetRunnable(ostrel::IRunnable** out) override {
    *out = &runnable_;
    return 0;
  }

 private:
  Script* s_;
  StepRunnable runnable_;
};

class StepProvider : public ostrel::IDbHandler {
 public:
  explicit StepProvider(Script* s) : s_(s), runnable_(s, "provider") {}
  ~StepProvider() override { ++s_->destroyed; }
  uint32_t OnCompileComplete(const ostrel::BaseDescriptor&, const ostrel::BaseDescriptor&) override {
    return 0;
  }
  uint32_t SetConfig(const ostrel::ConfigBlob&) override { return s_->Answer("provider SetConfig"); }
  uint32_t Init(ostrel::IServiceLocator*, const LoaderContext*, const char16_t*, ostrel::IChannel*,
                ostrel::IServerBasesHandler*, ostrel::IHeartBeat*) override {
    return s_->Answer("provider Init");
  }
  // The provider hands out its runnable under this name instead of GetRunnable. The entries still
  // read "provider Start", "provider Stop" and "provider Join".
  uint32_t GetCommandProcessor(ostrel::IRunnable** out) override {
    *out = &runnable_;
    return 0;
  }
  vqn::VersionInfoWithBuild GetEngineVersion() override { return vqn::VersionInfoWithBuild(); }

 private:
  Script* s_;
  StepRunnable runnable_;
};

// The one step module without a runnable. It contributes Init and SetConfig to the journal, but no
// Start, Stop or Join.
class StepHeartBeat : public ostrel::IHeartBeat {
 public:
  explicit StepHeartBeat(Script* s) : s_(s) {}
  ~StepHeartBeat() override { ++s_->destroyed; }
  uint32_t Init(const char16_t*) override { return s_->Answer("heartbeat Init"); }
  uint32_t SetConfig(const ostrel::ConfigBlob&) override { return s_->Answer("heartbeat SetConfig"); }
  uint32_t Beat(uint32_t) override { return 0; }
  // Together with IsStopFlagSet below, reports a healthy service that nobody asked to stop, so
  // neither answer ends a test's service early.
  bool IsDead() override { return false; }
  bool IsStopFlagSet() override { return false; }

 private:
  Script* s_;
};

// Makes the recording modules and deletes them again. The modules share the test's Script, which
// therefore has to outlive both the factory and the handle's last use of it.
class StepFactory : public ostrel::IOstrelFactory {
 public:
  explicit StepFactory(Script* s) : s_(s) {}
  // Sets the out parameter and returns the same null, so a service over this factory works without
  // a verifier.
  ostrel::IVerifier* CreateVerifier(ostrel::IVerifier** out) override { return *out = nullptr; }
  ostrel::IChannel* CreateTransport(ostrel::IChannel** out) override {
    // "create transport" is a name of the factory's own and never reaches the journal. With it the
    // transport comes back null while the other three modules can still be made, which is why that
    // row of the failure table expects three destructions.
    return *out = s_->fail == "create transport" ? nullptr : new StepTransport(s_);
  }
  ostrel::IServerBasesHandler* CreateCompiler(ostrel::IServerBasesHandler** out) override {
    return *out = new StepCompiler(s_);
  }
  ostrel::IDbHandler* CreateDataManager(ostrel::IDbHandler** out) override {
    return *out = new StepProvider(s_);
  }
  ostrel::IHeartBeat* CreateHeartBeat(ostrel::IHeartBeat** out) override {
    return *out = new StepHeartBeat(s_);
  }
  void DestroyVerifier(ostrel::IVerifier* o) override { delete o; }
  // The deletes go through the interface's virtual destructor to the step class, whose destructor
  // raises Script::destroyed.
  void DestroyTransport(ostrel::IChannel* o) override { delete o; }
  void DestroyCompiler(ostrel::IServerBasesHandler* o) override { delete o; }
  void DestroyDataManager(ostrel::IDbHandler* o) override { delete o; }
  void DestroyHeartBeat(ostrel::IHeartBeat* o) override { delete o; }

 private:
  Script* s_;
};

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.named = {{ZAQ_SETTING_RUNTIME_FOLDER, dir_.path()}};
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_);
    // The folder is set by a free function, not on one interface object, so it would outlast the
    // test. TearDown puts it back to null before dir_ is destroyed.
    ostrel::SetLibraryFolder(dir_.path().c_str());
    interface_ = std::make_unique<ostrel::OstrelInterfaceImpl>(ZAQDefaultAllocator(), context_.get());
  }
  void TearDown() override { ostrel::SetLibraryFolder(nullptr); }
  // Compares whole lines, so the expected text must match exactly. LoadedLogHas further down looks
  // for a part of a line instead.
  static bool Has(LogCapture& log, const std::u16string& text) {
    for (const auto& line : log.lines()) {
      if (line.text == text) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order: the interface goes first, then the context it was
  // given as a raw pointer, then the folder the context names. Reordering these fields would break
  // that.
  TempDir dir_;
  host::LoaderContextOwner context_;
  std::unique_ptr<ostrel::OstrelInterfaceImpl> interface_;
};

// Runs one start per row, with the named step failing, and checks the answer, the log line and the
// cleanup. Failing steps are expected to answer 32, and a module that could not be created answers
// 3.
TEST_F(LibraryTest, EachFailingStartStepHasItsLineAndCode) {
  struct Case {
    const char* fail;
    const char16_t* line;
    uint32_t code;
  } cases[] = {
      {"heartbeat Init", u"OstrelStart: initing heartbeat failed", 32},
      {"heartbeat SetConfig", u"OstrelStart: setting config to heartbeat failed", 32},
      {"transport Init", u"OstrelStart: initing transport failed", 32},
      {"transport SetConfig", u"OstrelStart: setting config to transport failed", 32},
      {"transport RegisterOfflineDb", u"OstrelStart: setting timestamp to transport failed", 32},
      {"compiler Init", u"OstrelStart: initing compiler failed", 32},
      {"compiler SetConfig", u"OstrelStart: setting config to compiler failed", 32},
      {"provider Init", u"OstrelStart: initing provider failed", 32},
      {"provider SetConfig", u"OstrelStart: setting config to provider failed", 32},
      {"transport Start", u"OstrelStart: starting transport failed", 32},
      {"compiler Start", u"OstrelStart: starting compiler failed", 32},
      {"provider Start", u"OstrelStart: starting provider failed", 32},
      {"create transport", nullptr, 3},
  };
  // Both a configuration and a timestamp are passed, because the SetConfig and RegisterOfflineDb
  // steps are skipped when these are null and their rows could then not fail. The next test checks
  // that skipping.
  const uint8_t config[] = {1, 2, 3};
  const OstrelConfigBlob blob{config, sizeof(config)};
  const uint64_t timestamp = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    // Made anew for each row, so a line logged by an earlier row can't satisfy this one.
    LogCapture log;
    Script script;
    script.fail = c.fail;
    StepFactory factory(&script);
    OstrelContext* handle = nullptr;
    EXPECT_EQ(interface_->OstrelStart(nullptr, &factory, &handle, nullptr, u"dir", &blob, &timestamp),
              c.code);
    // A failed start still hands out a handle with its context set. It has to be given to
    // OstrelStop, which the end of the loop does.
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->context, context_.get());
    if (c.line != nullptr) {
      EXPECT_TRUE(Has(log, c.line));
    }
    // Everything made is gone: modules stopped (the started ones joined) and destroyed.
    EXPECT_EQ(script.destroyed, c.code == 3 ? 3 : 4);
    // The cleared factory is what makes the later OstrelStop answer 31, since the context in the
    // handle is still set.
    EXPECT_EQ(handle->factory, nullptr);
    EXPECT_EQ(handle->modules.transport, nullptr);
    std::vector<std::string> calls = script.journal.Get();
    // When the compiler's Start fails, the transport is already running, so the cleanup has to
    // wait for it. This row looks for that Join in the journal.
    if (std::string(c.fail) == "compiler Start") {
      EXPECT_NE(std::find(calls.begin(), calls.end(), "transport Join"), calls.end());
    }
    // The adapter's later stop on the handle answers 31 and frees it.
    EXPECT_EQ(interface_->OstrelStop(handle), 31u);
    EXPECT_TRUE(Has(log, u"OstrelStop: no context or no factory, internal error"));
  }
}

// A successful start without configuration and timestamp, compared with the complete journal so
// that an extra, missing or reordered call fails the test.
TEST_F(LibraryTest, TheStartsOrderThePathAndTheSkippedSteps) {
  Script script;
  StepFactory factory(&script);
  OstrelContext* handle = nullptr;
  ASSERT_EQ(interface_->OstrelStart(nullptr, &factory, &handle, nullptr, u"dir\\", nullptr, nullptr),
            0u);
  // The file name is appended with a slash to the directory as given. A trailing backslash is not
  // trimmed: "dir\" becomes "dir\/ostrel_config.xml".
  EXPECT_EQ(script.config_path, u"dir\\/ostrel_config.xml");
  // Modules are initialised first and started afterwards, in the order transport, compiler,
  // provider. No SetConfig or RegisterOfflineDb entry appears, because the blob and the timestamp
  // were null, while the configuration path is still passed on.
  EXPECT_EQ(script.journal.Get(),
            (std::vector<std::string>{"heartbeat Init", "transport Init", "transport SetConfigPath",
                                      "compiler Init", "provider Init", "transport Start",
                                      "compiler Start", "provider Start"}));
  EXPECT_EQ(handle->modules.allocator, ZAQDefaultAllocator());
  EXPECT_EQ(handle->factory_given, 1);
  EXPECT_EQ(handle->config, nullptr);
  // Starts as true, so the false below shows that OstrelNeedRestart writes its output even when it
  // answers 31 for a null handle.
  bool need = true;
  EXPECT_EQ(interface_->OstrelNeedRestart(nullptr, u"x", &need), 31u);
  EXPECT_FALSE(need);
  EXPECT_EQ(interface_->OstrelStop(handle), 0u);
  EXPECT_EQ(script.destroyed, 4);
  // The transport is joined last on the way down, although it was started first.
  EXPECT_EQ(script.journal.Get().back(), "transport Join");
  EXPECT_EQ(interface_->OstrelStop(nullptr), 31u);
}

// The return value and the flag say different things. The call answers 0 when the bytes could be
// judged, with the verdict in the flag, and 1 when they could not be decoded, with the flag left
// as it was.
TEST_F(LibraryTest, VerifyDataChecksOneWholeOperation) {
  ostrel_test::Tools tools;
  host::LoaderContextOwner tools_context;
  tools_context.reset(ostrel_test::MakeToolsContext(&tools));
  ostrel::OstrelInterfaceImpl with_tools(ZAQDefaultAllocator(), tools_context.get());
  vqn::ServerBasesOperation good = ostrel_test::Operation(2, 1);
  ostrel_test::AddTerm(good.BaseItems, "fine");
  std::string good_bytes = vqn_test::Encoded(good);
  vqn::ServerBasesOperation bad = ostrel_test::Operation(2, 1);
  // An image item of type 9 is one the tools refuse, and this single item is enough to make the
  // whole operation invalid.
  ostrel_test::AddImage(bad.BaseItems, 9, "nine");
  std::string bad_bytes = vqn_test::Encoded(bad);
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  bool valid = true;
  // One byte short of a whole operation, so decoding fails. The following calls then move the flag
  // to false and back to true, so each verdict is seen to be written and not left over.
  EXPECT_EQ(with_tools.OstrelVerifyData(bytes(good_bytes), good_bytes.size() - 1, &valid), 1u);
  EXPECT_TRUE(valid);  // untouched
  EXPECT_EQ(with_tools.OstrelVerifyData(bytes(bad_bytes), bad_bytes.size(), &valid), 0u);
  EXPECT_FALSE(valid);
  EXPECT_EQ(with_tools.OstrelVerifyData(bytes(good_bytes), good_bytes.size(), &valid), 0u);
  EXPECT_TRUE(valid);
  // Null data with a length, and real data with length 0, are both answered with 1.
  EXPECT_EQ(with_tools.OstrelVerifyData(nullptr, 4, &valid), 1u);
  EXPECT_EQ(with_tools.OstrelVerifyData(bytes(good_bytes), 0, &valid), 1u);
}

// The whole service over the tools' fakes: the start configuration names the scripted server,
// which serves a white and a black operation and then stalls.
TEST_F(LibraryTest, TheServicePollsCompilesAndPublishesBothBasesAndStopsWhileTheServerStalls) {
  ostrel_test::Tools tools;
  host::LoaderContextOwner context;
  context.reset(ostrel_test::MakeToolsContext(&tools));
  ASSERT_TRUE(context);
  ostrel::OstrelInterfaceImpl service(ZAQDefaultAllocator(), context.get());

  // The certificate is issued for "updates.test", a name that host.addresses below resolves to
  // 127.0.0.1. The configuration carries the matching CA and the server's port.
  ostrel_test::Pki pki = ostrel_test::MakePki(dir_.path(), "main", {"updates.test"});
  vqn::OstrelPacket white_packet;
  white_packet.SetChoice(vqn::OstrelPacket::kServerBasesOperation);
  vqn::ServerBasesOperation& white = *white_packet.Getp_ServerBasesOperation();
  // Operation type 1 goes to the white base and type 2 to the black one. The timestamps 40 and 41
  // are what the published bases must report later, so they also tell the two apart.
  white.OperationType = 1;
  white.OstrelTimestamp = 40;
  ostrel_test::AddTerm(white.BaseItems, "cloudterm",
                       {{vqn::TermAttributeItem::kCategoryTextId, 0, "c"},
                        {vqn::TermAttributeItem::kCategoryTitle, 0, "Spam/Cloud/Offers"}});
  ostrel_test::AddTerm(white.BaseItems, "untitled");
  for (uint32_t type : {1, 10, 11, 12, 13}) {
    ostrel_test::AddImage(white.BaseItems, type, "image" + std::to_string(type));
  }
  ostrel_test::AddAutoX(white.BaseItems, ostrel_test::AutoXBlob(91));
  vqn::OstrelPacket black_packet;
  black_packet.SetChoice(vqn::OstrelPacket::kServerBasesOperation);
  vqn::ServerBasesOperation& black = *black_packet.Getp_ServerBasesOperation();
  black.OperationType = 2;
  black.OstrelTimestamp = 41;
  ostrel_test::AddTerm(black.BaseItems, "blackterm");
  std::string body_path = dir_.File("body");
  // Both packets are encoded back to back into one response body, so the service has to split them
  // itself.
  ostrel_test::WriteFile(body_path, vqn_test::Encoded(white_packet) + vqn_test::Encoded(black_packet));
  ostrel_test::HttpsServer server;
  // The script is used in request order: the first request gets the file, the second is held open.
  // That leaves the service inside a request when it is stopped.
  ASSERT_TRUE(server.Start(dir_.path(), pki, {"body " + body_path, "stall"}));

  vqn::ClientInternalItem command;
  command.SetChoice(vqn::ClientInternalItem::kConfig);
  ostrel_test::FillConfig(*command.Get<0>(), {{{"updates.test", server.port()}}, pki.ca_one_line, 30, 0});
  vqn::ClientConfigItem& interval = command.Get<0>()->AppendNew();
  interval.SetChoice(vqn::ClientConfigItem::kCompiler_CompileMinInterval);
  *interval.Get<0>() = 20;
  const std::string config = vqn_test::Encoded(command);
  // The blob only points into config, so the string has to stay alive and unchanged while the blob
  // is in use.
  const OstrelConfigBlob blob{reinterpret_cast<const uint8_t*>(config.data()), config.size()};
  ostrel_test::HostCallbacks host;
  host.addresses["updates.test"] = {"127.0.0.1"};

  OstrelContext* handle = nullptr;
  const std::u16string directory = ZAQToUtf16(dir_.path());
  // No factory is passed here, so none of the recording modules above take part. The null at the
  // end means there is no offline timestamp.
  ASSERT_EQ(service.OstrelStart(nullptr, nullptr, &handle, &host.record, directory.c_str(), &blob,
                                nullptr),
            0u);
  // Reads the published bases through the runtime folder, as a client of the service would, and
  // not through the service object.
  ostrel::ProviderProxy proxy(ZAQDefaultAllocator(), dir_.path().c_str());
  ASSERT_EQ(proxy.Init(), 0u);
  ostrel::OnlineDb w{}, b{};
  // Up to 1000 rounds of 10 ms, about ten seconds. The timestamps already held are passed back in,
  // so once one base has arrived the loop goes on asking for a newer one and for the base still
  // missing.
  for (int i = 0; i < 1000 && (w.storage == nullptr || b.storage == nullptr); ++i) {
    proxy.GetNewOnlineDb(&w, &b, w.timestamp, b.timestamp);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(w.storage, nullptr);
  ASSERT_NE(b.storage, nullptr);
  EXPECT_EQ(w.timestamp, 40u);
  EXPECT_EQ(b.timestamp, 41u);
  EXPECT_NE(fstorage_get_section(w.storage, ostrel_test::kTermsSection), nullptr);
  EXPECT_NE(fstorage_get_section(w.storage, ostrel_test::kAutoXSection), nullptr);
  EXPECT_NE(fstorage_get_section(w.storage, 0x400041), nullptr);
  for (uint32_t type : {1, 10, 11, 12, 13}) {
    EXPECT_NE(fstorage_get_section(w.storage, ostrel_test::ImageSection(type)), nullptr) << type;
  }
  vqn::VersionInfoWithBuild version;
  ASSERT_EQ(database::VersionHelper::GetZAQEngineVersion(w.storage, &version), 0);
  // The version is read out of the compiled storage itself and is the fixed one of this setup. The
  // loaded-library test below compares with the running engine instead.
  EXPECT_EQ(version, vqn::VersionInfoWithBuild(5, 8, 4, 0x41));

  // Another process sees the running service.
  auto started_elsewhere = [this] {
    // The probe runs in a child process, so its answer can't come from state held by this
    // process's service object. It needs no context, just the same library folder.
    pid_t child = fork();
    if (child == 0) {
      ostrel::OstrelInterfaceImpl probe(ZAQDefaultAllocator(), nullptr);
      ostrel::SetLibraryFolder(dir_.path().c_str());
      bool started = false;
      // The result travels as the exit code: 2 when the call failed, 1 for started, 0 for not
      // started. _exit skips destructors and exit handlers, which in the child would act on copies
      // of the parent's server, service and test state.
      _exit(probe.OstrelIsStarted(nullptr, &started) != 0 ? 2 : started ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child that did not exit by itself, for example one killed by a signal, gives -1 and so
    // matches neither expected answer.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(started_elsewhere(), 1);

  // The second request is the stalled one. Waiting for it makes sure that the stop below meets a
  // transport in the middle of a request.
  ASSERT_TRUE(server.WaitForRequests(2));
  // Run on another thread so that a stop which hangs on the stalled server shows up as a missed
  // ten-second bound.
  auto stopped = std::async(std::launch::async, [&] { return service.OstrelStop(handle); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 0u);
  EXPECT_EQ(started_elsewhere(), 0);
  // Compares the first 23 characters, the length of the expected name, so whatever follows it in
  // the recorded text doesn't matter.
  EXPECT_EQ(tools.autox_inits.back().substr(0, 23), "OstrelVondrelWhiteRules");
}

// The service library and the real libraries it loads.
std::vector<host::LibraryRow> AllLibraries() {
  // Maps library ids to the files the loader opens for them. The tests load the service library by
  // its id, and the others are reached from there.
  return {{kLibraryIdOstrel, ZAQToUtf16(OSTREL_LIBRARY_PATH)},
          {kLibraryIdEngine, ZAQToUtf16(ENGINE_LIBRARY_PATH)},
          {kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)},
          {kLibraryIdFiltration, ZAQToUtf16(FILTRATION_LIBRARY_PATH)},
          {kLibraryIdImq, ZAQToUtf16(IMQ_LIBRARY_PATH)},
          {kLibraryIdHostSeek, ZAQToUtf16(HOSTSEEK_LIBRARY_PATH)},
          {kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)}};
}

// The service and TxMorph rows have usable paths and the engine's does not. The missing TxMorph
// interface at the end therefore follows from the engine's failure, and a failed load leaves no
// service interface either.
TEST(OstrelLibraryLoad, TheEngineNotLoadingEndsInitLibrary) {
  host::LoaderContextSettings settings;
  settings.libraries = {{kLibraryIdOstrel, ZAQToUtf16(OSTREL_LIBRARY_PATH)},
                        {kLibraryIdEngine, u"/nonexistent/engine-5-8-4-0.so"},
                        {kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)}};
  host::LoaderContextOwner context;
  context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  ASSERT_TRUE(context);
  EXPECT_FALSE(context.Load(kLibraryIdOstrel));
  EXPECT_EQ(FindInterface(context.get(), kInterfaceIdOstrel), nullptr);
  EXPECT_EQ(FindInterface(context.get(), kInterfaceIdTxMorph), nullptr);
}

TEST(OstrelLibraryLoad, AnInterfaceAlreadyThereIsKept) {
  host::LoaderContextSettings settings;
  settings.libraries = AllLibraries();
  host::LoaderContextOwner context;
  context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  ASSERT_TRUE(context);
  ASSERT_TRUE(RegisterInterfaceObject(
      context.get(), kLibraryIdOstrel, kInterfaceIdOstrel,
      [](LoaderContext* c, void*) -> PluginInterface* {
        // Registered under the service's interface id, though it is a stub of another interface.
        // That works because the test compares its address and calls no service method on it.
        return new (c->allocator) doubles::TxMorphStub(c->allocator);
      },
      nullptr));
  PluginInterface* before = FindInterface(context.get(), kInterfaceIdOstrel);
  EXPECT_TRUE(context.Load(kLibraryIdOstrel));
  EXPECT_EQ(FindInterface(context.get(), kInterfaceIdOstrel), before);
  uint32_t items = 0;
  for (uint32_t i = 0; i < context->item_count; ++i) {
    // Adds 1 for a slot holding the service's interface id and 0 for the others, skipping null
    // slots. A total of 1 shows that loading did not register a second object beside the first.
    items += context->items[i] != nullptr && context->items[i]->interface_id == kInterfaceIdOstrel;
  }
  EXPECT_EQ(items, 1u);
  // Load was called for the service library alone, so finding this interface shows that
  // initialisation went on to the other libraries even though the service's own object was already
  // there.
  EXPECT_NE(FindInterface(context.get(), kInterfaceIdHostSeek), nullptr);

  // Without the stand-in the library registers its own object.
  host::LoaderContextOwner fresh;
  fresh.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  ASSERT_TRUE(fresh.Load(kLibraryIdOstrel));
  auto* service = FindInterfaceAs<OstrelInterface>(fresh.get(), kInterfaceIdOstrel);
  ASSERT_NE(service, nullptr);
  EXPECT_STREQ(service->GetVersionText(), "5.8.4.0");
  bool valid = true;
  EXPECT_EQ(service->OstrelVerifyData(nullptr, 0, &valid), 1u);
}

// What the loaded libraries log, through the context's callback.
std::mutex g_loaded_log_mutex;
// Shared by the tests that install CaptureLoadedLog and not cleared between them. A check should
// look for text that its own test alone can produce, such as a line with that test's timestamp.
std::vector<std::u16string> g_loaded_log;
// Copies exactly length characters, so the text need not be terminated or outlive the call. The
// lock is needed because the service logs while the test thread may be reading.
void CaptureLoadedLog(uint32_t, const char16_t* text, uint32_t length) {
  std::lock_guard<std::mutex> lock(g_loaded_log_mutex);
  g_loaded_log.emplace_back(text, length);
}
bool LoadedLogHas(const std::u16string& part) {
  std::lock_guard<std::mutex> lock(g_loaded_log_mutex);
  for (const std::u16string& line : g_loaded_log) {
    if (line.find(part) != std::u16string::npos) return true;
  }
  return false;
}

// The loaded service started on a server that serves `body` and then stalls, and the bases it
// publishes as the engine's client takes them.
struct LoadedService {
  // Returns false if the interface is missing, the server does not start or OstrelStart answers
  // other than 0. After success the handle is set and Stop has to end the service before the
  // context goes, so tests declare the context first.
  bool Start(LoaderContext* context, const TempDir& dir, const std::string& body) {
    service = FindInterfaceAs<OstrelInterface>(context, kInterfaceIdOstrel);
    if (service == nullptr) return false;
    ostrel_test::WriteFile(dir.File("body"), body);
    pki = ostrel_test::MakePki(dir.path(), "main", {"updates.test"});
    if (!server.Start(dir.path(), pki, {"body " + dir.File("body"), "stall"})) return false;
    vqn::ClientInternalItem command;
    command.SetChoice(vqn::ClientInternalItem::kConfig);
    ostrel_test::FillConfig(*command.Get<0>(),
                            {{{"updates.test", server.port()}}, pki.ca_one_line, 30, 0});
    vqn::ClientConfigItem& interval = command.Get<0>()->AppendNew();
    interval.SetChoice(vqn::ClientConfigItem::kCompiler_CompileMinInterval);
    *interval.Get<0>() = 20;
    const std::string config = vqn_test::Encoded(command);
    // Both config and directory are locals of Start, while the service runs on after it returns.
    // OstrelStart must therefore have finished with their bytes by then. The host record is
    // different: it lives in a member and lasts as long as this object.
    const OstrelConfigBlob blob{reinterpret_cast<const uint8_t*>(config.data()), config.size()};
    host.addresses["updates.test"] = {"127.0.0.1"};
    const std::u16string directory = ZAQToUtf16(dir.path());
    return service->OstrelStart(nullptr, nullptr, &handle, &host.record, directory.c_str(), &blob,
                                nullptr) == 0;
  }
  // Both bases, or false after about ten seconds.
  bool WaitForBases(const std::string& folder, ostrel::OnlineDb* white, ostrel::OnlineDb* black) {
    // Kept as a member and not as a local, because callers go on reading the storages it handed
    // out after this function returns.
    proxy = std::make_unique<ostrel::ProviderProxy>(ZAQDefaultAllocator(), folder.c_str());
    if (proxy->Init() != 0) return false;
    *white = {};
    *black = {};
    for (int i = 0; i < 1000 && (white->storage == nullptr || black->storage == nullptr); ++i) {
      // Passes the timestamps already held, so a round can fill in the missing base without
      // fetching the other again.
      proxy->GetNewOnlineDb(white, black, white->timestamp, black->timestamp);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return white->storage != nullptr && black->storage != nullptr;
  }
  // Runs before the members are destroyed, so a test that leaves early through an ASSERT still
  // ends the service while its server and host callbacks exist.
  ~LoadedService() { Stop(); }
  // The stop's answer, ended within the bound while the server stalls.
  void Stop() {
    // Covers a service that was not started and one already stopped. The destructor can thus
    // follow an explicit Stop, which has set the handle to null.
    if (handle == nullptr) return;
    auto stopped = std::async(std::launch::async, [&] { return service->OstrelStop(handle); });
    // On a missed bound this leaves Stop alone, not the calling test, and the handle stays set.
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0u);
    handle = nullptr;
  }

  OstrelInterface* service = nullptr;
  ostrel_test::Pki pki;
  ostrel_test::HttpsServer server;
  ostrel_test::HostCallbacks host;
  OstrelContext* handle = nullptr;
  std::unique_ptr<ostrel::ProviderProxy> proxy;
};

// Builds an operation without items: type 1 for white, 2 for black. The choice has to be made
// before the operation inside the packet can be reached. Callers add the items to BaseItems.
vqn::OstrelPacket OperationPacket(uint32_t type, uint64_t timestamp) {
  vqn::OstrelPacket packet;
  packet.SetChoice(vqn::OstrelPacket::kServerBasesOperation);
  packet.Getp_ServerBasesOperation()->OperationType = type;
  packet.Getp_ServerBasesOperation()->OstrelTimestamp = timestamp;
  return packet;
}

// The loaded library over the real ones: it starts, polls the server, refuses what the real
// tools cannot compile, and stops while the server stalls.
TEST(OstrelLibraryLoad, TheLoadedServiceStartsPollsAndStops) {
  TempDir dir;
  host::LoaderContextSettings settings;
  settings.log_level = 6;
  settings.log_callback = &CaptureLoadedLog;
  settings.libraries = AllLibraries();
  settings.named = {{ZAQ_SETTING_RUNTIME_FOLDER, dir.path()}};
  host::LoaderContextOwner context;
  context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  ASSERT_TRUE(context);
  ASSERT_TRUE(context.Load(kLibraryIdOstrel));
  auto* service = FindInterfaceAs<OstrelInterface>(context.get(), kInterfaceIdOstrel);
  ASSERT_NE(service, nullptr);

  ostrel_test::Pki pki = ostrel_test::MakePki(dir.path(), "main", {"updates.test"});
  vqn::OstrelPacket packet;
  packet.SetChoice(vqn::OstrelPacket::kServerBasesOperation);
  vqn::ServerBasesOperation& operation = *packet.Getp_ServerBasesOperation();
  operation.OperationType = 2;
  operation.OstrelTimestamp = 12;
  // The operation's one item, of the type the tools refuse. Nothing can be compiled from it, so
  // this test looks at requests and log lines and waits for no base.
  ostrel_test::AddImage(operation.BaseItems, 9, "nine");
  ostrel_test::WriteFile(dir.File("body"), vqn_test::Encoded(packet));
  ostrel_test::HttpsServer server;
  ASSERT_TRUE(server.Start(dir.path(), pki, {"body " + dir.File("body"), "stall"}));
  std::string config = ostrel_test::ConfigCommand(
      {{{"updates.test", server.port()}}, pki.ca_one_line, 30, 0});
  const OstrelConfigBlob blob{reinterpret_cast<const uint8_t*>(config.data()), config.size()};
  ostrel_test::HostCallbacks host;
  host.addresses["updates.test"] = {"127.0.0.1"};
  const std::u16string directory = ZAQToUtf16(dir.path());
  // Given to OstrelStart as the offline timestamp, where the other loaded tests pass null. It has
  // to come back in the first request, as ts=3.
  const uint64_t offline = 3;

  // Starts as true, so the false after the call is known to have been written by it.
  bool started = true;
  ASSERT_EQ(service->OstrelIsStarted(nullptr, &started), 0u);
  EXPECT_FALSE(started);
  OstrelContext* handle = nullptr;
  ASSERT_EQ(service->OstrelStart(nullptr, nullptr, &handle, &host.record, directory.c_str(), &blob,
                                 &offline),
            0u);
  ASSERT_EQ(handle->context, context.get());
  ASSERT_TRUE(server.WaitForRequests(2));
  EXPECT_EQ(server.Requests()[0], "GET /updates?ts=3 HTTP/1.1");
  // The second request asks from 12, the timestamp of the operation just received, although its
  // one item was refused. A refused item does not hold the polling back.
  EXPECT_EQ(server.Requests()[1], "GET /updates?ts=12 HTTP/1.1");
  EXPECT_TRUE(LoadedLogHas(u"Item with index=0 won't be added"));
  ASSERT_EQ(service->OstrelIsStarted(nullptr, &started), 0u);
  EXPECT_TRUE(started);
  // The start configuration names no engine version: the running engine differs.
  bool need = false;
  EXPECT_EQ(service->OstrelNeedRestart(handle, u"/nonexistent/base.fs", &need), 0u);
  EXPECT_TRUE(need);

  auto stopped = std::async(std::launch::async, [&] { return service->OstrelStop(handle); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 0u);
  ASSERT_EQ(service->OstrelIsStarted(nullptr, &started), 0u);
  EXPECT_FALSE(started);
}

// The loaded library over the real image library and the engine's AutoX compiler: what they
// compile (MD5 image signatures, AutoX features) reaches the engine's client as two bases.
TEST(OstrelLibraryLoad, TheLoadedServicePublishesBasesTheEnginesClientTakes) {
  TempDir dir;
  host::LoaderContextSettings settings;
  settings.libraries = AllLibraries();
  settings.named = {{ZAQ_SETTING_RUNTIME_FOLDER, dir.path()}};
  host::LoaderContextOwner context;
  context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  ASSERT_TRUE(context);
  ASSERT_TRUE(context.Load(kLibraryIdOstrel));

  const std::string md5a = "d41d8cd98f00b204e9800998ecf8427e";
  const std::string md5b = "0cc175b9c0f1b6a831c399e269772661";
  vqn::OstrelPacket white_packet = OperationPacket(1, 50);
  vqn::ServerBasesOperation& white = *white_packet.Getp_ServerBasesOperation();
  ostrel_test::AddImage(white.BaseItems, 1, md5a);
  ostrel_test::AddImage(white.BaseItems, 11, md5b);
  ostrel_test::AddAutoX(white.BaseItems, ostrel_test::AutoXBlob(91, md5b));
  vqn::OstrelPacket black_packet = OperationPacket(2, 51);
  vqn::ServerBasesOperation& black = *black_packet.Getp_ServerBasesOperation();
  ostrel_test::AddImage(black.BaseItems, 1, md5b);
  // Sits beside a usable signature in the same operation. The black base is still expected with
  // its MD5 section, so one bad item does not cost the others.
  ostrel_test::AddImage(black.BaseItems, 1, "not hex");
  LoadedService loaded;
  ASSERT_TRUE(loaded.Start(context.get(), dir,
                           vqn_test::Encoded(white_packet) + vqn_test::Encoded(black_packet)));
  ostrel::OnlineDb w{}, b{};
  ASSERT_TRUE(loaded.WaitForBases(dir.path(), &w, &b));
  EXPECT_EQ(w.timestamp, 50u);
  EXPECT_EQ(b.timestamp, 51u);
  EXPECT_NE(fstorage_get_section(w.storage, 0x800000), nullptr);  // the AutoX rule chunk
  EXPECT_NE(fstorage_get_section(w.storage, 0x5B0000), nullptr);  // MD5 signatures
  EXPECT_NE(fstorage_get_section(w.storage, 0x5B0011), nullptr);  // type 11
  EXPECT_NE(fstorage_get_section(b.storage, 0x5B0000), nullptr);
  vqn::VersionInfoWithBuild running;
  // The version comes from two places, the running engine through the context and the published
  // storage. They must agree, which ties a base to the engine that compiled it.
  ASSERT_EQ(database::VersionHelper::GetZAQEngineVersion(context.get(), &running), 0);
  vqn::VersionInfoWithBuild version;
  ASSERT_EQ(database::VersionHelper::GetZAQEngineVersion(w.storage, &version), 0);
  EXPECT_EQ(version, running);
  // Stops in the test body so that the bound and the answer are checked here. The destructor then
  // finds a null handle and does nothing.
  loaded.Stop();
}

// A titled term, an untitled one (both found anywhere in a text) and one without attributes.
void AddCloudTerms(vqn::SequenceOF<vqn::BaseItem>& items) {
  // Numeric attributes fill the second field; text ones leave it 0 and use the third. The titled
  // term ends up in the category "Spam/Cloud/Offers", and the untitled one is found under
  // "Spam/Recent Terms".
  ostrel_test::AddTerm(items, "cloudterm",
                       {{vqn::TermAttributeItem::kWhere, 1},
                        {vqn::TermAttributeItem::kWeight, 100},
                        {vqn::TermAttributeItem::kCategoryTextId, 0, "c"},
                        {vqn::TermAttributeItem::kCategoryTitle, 0, "Spam/Cloud/Offers"}});
  ostrel_test::AddTerm(items, "untitled",
                       {{vqn::TermAttributeItem::kWhere, 1}, {vqn::TermAttributeItem::kWeight, 100}});
  ostrel_test::AddTerm(items, "bare");
}

// A page's shape signatures (types 10, 12 and 13) as the image library writes them as text.
std::map<uint32_t, std::string> ShapeSignatureTexts(IMQLibraryInterface* imq, const std::string& file) {
  std::map<uint32_t, std::string> out;
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int status = 0;
  // A file that can't be read gives empty bytes, and null data gives an empty map. The caller
  // notices either by the missing texts, so no error is raised here.
  IMQData* data = imq->IMQDataCreate(ZAQDefaultAllocator(), bytes.data(), bytes.size(), nullptr,
                                     nullptr, &status);
  for (uint32_t i = 0; data != nullptr && i < data->count; ++i) {
    const IMQSignatureItem& item = data->signatures[i];
    // Keeps the first signature of each wanted type and passes over later ones.
    if ((item.type != 10 && item.type != 12 && item.type != 13) || out.count(item.type) != 0) continue;
    char* text = nullptr;
    if (imq->IMQSignature2TXT(ZAQDefaultAllocator(), &item, &text) == 0 && text != nullptr) {
      // Copies the text into the map, so the library's buffer can be freed right after. The item
      // itself refers into data, which is why data is freed after the loop.
      out[item.type] = text;
    }
    ZAQFree(ZAQDefaultAllocator(), text);
  }
  if (data != nullptr) imq->IMQDataFree(ZAQDefaultAllocator(), data);
  return out;
}

// The loaded library over the real filtration and image libraries: received terms become a
// filtration database the library opens and checks, and a real page's shape signature texts
// become the image sections of types 10, 12 and 13.
TEST(OstrelLibraryLoad, TheLoadedServiceCompilesTermsAndShapeSignatures) {
  TempDir dir;
  host::LoaderContextSettings settings;
  settings.log_level = 6;
  settings.log_callback = &CaptureLoadedLog;
  settings.libraries = AllLibraries();
  settings.named = {{ZAQ_SETTING_RUNTIME_FOLDER, dir.path()}};
  host::LoaderContextOwner context;
  context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  ASSERT_TRUE(context);
  ASSERT_TRUE(context.Load(kLibraryIdOstrel));
  auto* service = FindInterfaceAs<OstrelInterface>(context.get(), kInterfaceIdOstrel);
  auto* imq = FindInterfaceAs<IMQLibraryInterface>(context.get(), kInterfaceIdImq);
  auto* cf = FindInterfaceAs<CFLibraryInterface>(context.get(), kInterfaceIdFiltration);
  ASSERT_NE(service, nullptr);
  ASSERT_NE(imq, nullptr);
  ASSERT_NE(cf, nullptr);
  std::map<uint32_t, std::string> shapes = ShapeSignatureTexts(imq, IMQ_TEST_DATA_DIR "/page.png");
  // Indexing the map adds an empty string for a type that was not found, so this stops the test
  // both for a missing signature and for an empty one.
  for (uint32_t type : {10, 12, 13}) ASSERT_FALSE(shapes[type].empty()) << type;

  vqn::OstrelPacket white_packet = OperationPacket(1, 60);
  vqn::ServerBasesOperation& white = *white_packet.Getp_ServerBasesOperation();
  AddCloudTerms(white.BaseItems);
  for (uint32_t type : {10, 12, 13}) ostrel_test::AddImage(white.BaseItems, type, shapes[type]);
  vqn::OstrelPacket black_packet = OperationPacket(2, 61);
  vqn::ServerBasesOperation& black = *black_packet.Getp_ServerBasesOperation();
  ostrel_test::AddTerm(black.BaseItems, "blackterm");
  ostrel_test::AddImage(black.BaseItems, 13, "[SA90S,10]");  // a lexem no page has: refused
  LoadedService loaded;
  ASSERT_TRUE(loaded.Start(context.get(), dir,
                           vqn_test::Encoded(white_packet) + vqn_test::Encoded(black_packet)));
  ostrel::OnlineDb w{}, b{};
  ASSERT_TRUE(loaded.WaitForBases(dir.path(), &w, &b));
  EXPECT_EQ(w.timestamp, 60u);
  EXPECT_EQ(b.timestamp, 61u);
  // The refused image was added after "blackterm", hence index 1 of 2 items. The timestamp in the
  // line ties it to this test. The black base is still published with the term that remained.
  EXPECT_TRUE(LoadedLogHas(u"timestamp=61,operation type=2,flags=0,items size=2 corrupted. "
                           u"Item with index=1 won't be added"));

  // The image sections as the image library's compilers name them.
  for (uint32_t type : {10, 12, 13}) {
    // Created just to ask for its section id, which saves the test from repeating the number.
    // Nothing is compiled with it, and it is destroyed in the same round.
    IMQCompiler* compiler = imq->CreateIMQ13Compiler(ZAQDefaultAllocator(), type, nullptr);
    ASSERT_NE(compiler, nullptr);
    EXPECT_NE(fstorage_get_section(w.storage, compiler->GetSectionId()), nullptr) << type;
    imq->DestroyIMQCompiler(compiler);
  }
  EXPECT_NE(fstorage_get_section(w.storage, kImqSectionClassifier), nullptr);

  // Both bases hold a filtration database; the white one files its terms under their titles
  // and finds the titled term in a text.
  EXPECT_TRUE(cf->IsFilterDbStorage(w.storage));
  EXPECT_TRUE(cf->IsFilterDbStorage(b.storage));
  // The filter works on the white storage, so it is closed again at the end, before the service is
  // stopped.
  content_filter* filter = cf->filter_open_fs(ZAQDefaultAllocator(), context.get(), w.storage);
  ASSERT_NE(filter, nullptr);
  std::vector<std::string> texts;
  // Walks the category tree with an explicit stack. The next sibling and the first child are
  // pushed unchecked, and the null test after the pop drops the missing ones. A category with one
  // child and no sibling pushes a null and the child: the child is visited, then the null is
  // skipped.
  std::vector<cf_category*> walk = {cf->GetRootCategory(filter)};
  while (!walk.empty()) {
    cf_category* c = walk.back();
    walk.pop_back();
    if (c == nullptr) continue;
    const char* text = cf->GetCategoryText(c);
    // A category may have no text. An empty string takes its place, since a std::string can't be
    // built from a null pointer.
    texts.emplace_back(text != nullptr ? text : "");
    walk.push_back(cf->GetNextCategory(c));
    walk.push_back(cf->GetFirstChildCategory(c));
  }
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Spam/Recent Terms"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Spam/Cloud/Offers"), texts.end());
  // Contains the titled and the untitled term but not "bare", so two terms and their two
  // categories are expected below.
  const char* text = "Our cloudterm offer ends tonight, and so does the untitled one.";
  const cf_document body{text, std::strlen(text), nullptr, 0};
  cf_check_result* result = cf->filter_check(filter, nullptr, &body, nullptr, 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->status, 0);
  std::vector<std::string> hit;
  for (uint64_t i = 0; i < result->count; ++i) {
    // The result lists categories by id, so each is looked up in the same filter to compare it by
    // its text.
    const char* t = cf->GetCategoryText(cf->GetCategoryById(filter, result->items[i].category_id));
    hit.emplace_back(t != nullptr ? t : "");
  }
  EXPECT_NE(std::find(hit.begin(), hit.end(), "Spam/Cloud/Offers"), hit.end())
      << ::testing::PrintToString(hit);
  EXPECT_NE(std::find(hit.begin(), hit.end(), "Spam/Recent Terms"), hit.end())
      << ::testing::PrintToString(hit);
  // What the engine reads after a check of its own: the cloud terms the text holds.
  cf_matched_terms* matched = cf->GetMatchedTerms(CfFilterDbHead(CfFilterHead(filter)->database)->terms);
  ASSERT_NE(matched, nullptr);
  // The comparison below depends on order, so the terms are sorted first.
  cf->SortMatchedTerms(matched);
  std::vector<std::string> terms;
  // Copies the texts, which lets the matched terms be freed before the filter is closed.
  for (uint64_t i = 0; i < matched->count; ++i) terms.emplace_back(matched->items[i].text);
  EXPECT_EQ(terms, (std::vector<std::string>{"cloudterm", "untitled"}));
  cf->FreeMatchedTerms(matched);
  cf->FreeCheckResult(result);
  EXPECT_EQ(cf->filter_close(filter), 0);
  loaded.Stop();
}

}  // namespace
