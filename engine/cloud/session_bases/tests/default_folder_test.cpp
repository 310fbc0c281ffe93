// The loaded engine with no folder setting: its sessions find the cloud update service's
// command channel in the default per-user folder on /dev/shm.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "engine/cloud/vqn/config.h"
#include "engine/core/database/rule_database_writer.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "publisher_harness.h"
#include "session_bases_paths.h"
#include "tests/doubles/plugins/double_paths.h"
#include "zaq/engine_interface.h"

namespace {

namespace fs = std::filesystem;

TEST(DefaultFolder, ASessionOfTheLoadedEngineSendsItsStampThere) {
  const std::string folder = "/dev/shm/zaq-" + std::to_string(::geteuid());
  // Only what this test made is removed again.
  const bool existed = fs::exists(folder);
  const std::string base =
      (fs::temp_directory_path() / ("zaq_default_folder_" + std::to_string(::getpid()) + ".fs"))
          .string();
  database::RuleDatabaseSource source;
  source.chunks = {
      {"config", "OptionsDefault = { { id = 1, key = 'a', default = 3, min = 0, max = 9, "
                 "default_str = '' } }\nRBLS = {}\n"},
      {"rules", "function PreprocessDNS(ctx) end\nfunction Interpret(ctx) end\n"}};
  const uint64_t stamp = 0x1122334455667788ull;
  source.cloud_stamp = std::string(reinterpret_cast<const char*>(&stamp), 8);

  FakePublisher publisher;
  ASSERT_TRUE(publisher.Start(folder));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  host::LoaderContextSettings settings;
  for (const auto& row : doubles::kPluginLibraryPaths) {
    settings.libraries.push_back({row.library_id, ZAQToUtf16(row.path)});
  }
  settings.libraries.push_back({kLibraryIdEngine, ZAQToUtf16(ZAQ_TEST_ENGINE_PATH)});
  for (const auto& setting : doubles::kTestSettings) settings.named.push_back({setting.name, setting.value});
  host::LoaderContextOwner context(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  ASSERT_TRUE(context);
  ASSERT_TRUE(context.Load(kLibraryIdEngine));
  source.filtration_context = context.get();
  std::string error;
  ASSERT_EQ(database::WriteRuleDatabase(base, source, &error), 0u) << error;
  auto* loaded = FindInterfaceAs<EngineInterface>(context.get(), kInterfaceIdEngine);
  ASSERT_NE(loaded, nullptr);
  ZAQDataBaseImpl handle{};
  ZAQDataBaseImpl* out = &handle;
  ASSERT_EQ(loaded->DataBaseLoad(nullptr, ZAQToUtf16(base).c_str(), &out), 0u);
  ZAQSessionImpl* session = nullptr;
  ASSERT_EQ(loaded->SessionCreate(&handle, nullptr, &session), 0u);

  vqn::ClientInternalItem item;
  item.SetChoice(vqn::ClientInternalItem::kOfflineBasesTimestamp);
  *item.GetAlternative<vqn::ClientInternalItem::kOfflineBasesTimestamp>() = stamp;
  std::string pid;
  EXPECT_EQ(publisher.NextDatagram(3000, &pid), DatagramHex(item));
  EXPECT_EQ(pid, std::to_string(::getpid()));

  EXPECT_EQ(loaded->SessionDestroy(session), 0u);
  loaded->DataBaseFree(&handle);
  publisher.Stop();
  std::error_code ignored;
  fs::remove(base, ignored);
  if (!existed) fs::remove_all(folder, ignored);
}

}  // namespace
