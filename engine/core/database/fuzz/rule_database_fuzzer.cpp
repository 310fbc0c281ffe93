// Whole rule databases from fuzzed storage images: the base (chunk index, configuration
// chunk, information text, version record, reputation sections) and the IP analyzer's store
// beside it, opened, asked everything a session asks, merged and freed.
//
// Input: a 4-byte little-endian length L, L bytes of the base's image, then the store's image
// (none when empty). Lua chunks that are compiled code are left out: the engine runs only
// the compiler's own output, and Lua 5.1 does not check loaded code; source text is parsed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <lua.hpp>
#include <unistd.h>

#include "engine/checks/ipanalyzer/ip_analyzer.h"
#include "engine/core/database/database.h"
#include "engine/core/database/tests/fake_image_library.h"
#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "zaq/settings.h"

namespace {

struct Workspace {
  Workspace() {
    char pattern[] = "/tmp/zaq-rule-db-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    directory = made;
    host::LoaderContextSettings settings;
    settings.service_directory = ZAQToUtf16(directory);
    settings.named = {{ZAQ_SETTING_STORAGE_LOCK_WAIT, "100"}};
    context = host::MakeLoaderContext(ZAQDefaultAllocator(), settings);
    if (context == nullptr ||
        !RegisterInterfaceObject(context, kLibraryIdImq, kInterfaceIdImq,
                                 database_test::MakeFakeImageLibrary, &calls)) {
      std::abort();
    }
  }
  std::string directory;
  database_test::ImageCalls calls;
  LoaderContext* context = nullptr;
};

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

// Whether a chunk section of the image holds compiled Lua code.
bool HasCompiledChunk(const uint8_t* data, size_t size) {
  fstorage* storage = fstorage_create(ZAQDefaultAllocator());
  const uint32_t any = 0;
  bool compiled = false;
  if (fstorage_connect_memory(storage, data, size, &any) == 0) {
    for (uint64_t i = 0; i < storage->sections.number && !compiled; ++i) {
      fstorage_section* section = storage->sections.items[i];
      const bool chunk = (section->id >= database::kFirstLuaChunkSectionId &&
                          section->id <= database::kLastLuaChunkSectionId) ||
                         section->id == database::kRulesChunkSectionId;
      if (!chunk) continue;
      const uint8_t* bytes = fstorage_section_data(section);
      compiled = bytes != nullptr && fstorage_section_size(section) > 0 &&
                 bytes[0] == static_cast<uint8_t>(LUA_SIGNATURE[0]);
    }
    fstorage_close(storage);
  }
  fstorage_destroy(storage);
  return compiled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace* workspace = [] {
    ZAQLogSetCallback(nullptr);
    ZAQLogSetThreshold(ZAQ_LOG_QUIET);
    return new Workspace();
  }();
  if (size < 4) return 0;
  const uint32_t base_size = zaq::ReadLE32(data);
  if (base_size > size - 4) return 0;
  const uint8_t* base = data + 4;
  const uint8_t* store = base + base_size;
  const size_t store_size = size - 4 - base_size;
  if (HasCompiledChunk(base, base_size)) return 0;

  const std::string base_path = workspace->directory + "/base.fs";
  const std::string store_path = workspace->directory + "/ipanalyzer.fs";
  std::remove(store_path.c_str());
  if (!WriteFile(base_path, base, base_size)) return 0;
  if (store_size != 0 && !WriteFile(store_path, store, store_size)) return 0;

  auto* db = new (ZAQDefaultAllocator()) database::Database(workspace->context, ZAQDefaultAllocator());
  const std::u16string path = ZAQToUtf16(base_path);
  if (db->OpenFile(path.c_str()) == 0) {
    ZAQFilterOptions options{};
    db->GetFilterOptionsList(&options);
    uint32_t count = 0;
    const char* zone = nullptr;
    int32_t weight = 0;
    if (db->GetDNSBLCount(&count) == 0 && count > 0) db->GetDNSBL(count - 1, &zone, &weight);
    if (db->GetSURBLCount(&count) == 0 && count > 0) db->GetSURBL(count - 1, &zone, &weight);
    db->GetTimestamp();
    vqn::VersionInfoWithBuild version;
    db->GetCompilerVersion(&version);
    for (const char* address : {"10.0.0.1", "192.168.0.0/16", "0.0.0.0/0", "255.255.255.255"}) {
      db->CheckReputation(address, 0);
      db->CheckReputation(address, 1);
    }
    uint64_t merged_size = 0;
    const void* merged = db->GetIpAnalyzerData(&merged_size);
    IpAnalyzer::IpAnalyzer analyzer(ZAQDefaultAllocator());
    try {
      if (merged != nullptr) analyzer.Deserialize(merged, merged_size);
    } catch (const ZAQErrorException&) {
      __builtin_trap();  // the store's counts were checked when they were read
    }
    analyzer.AddNewIp(ZAQIPAddress{10, 0, 0, 1, 0});
    db->QueueIpAnalyzerData(&analyzer);
  }
  db->Close();
  ZAQDelete(ZAQDefaultAllocator(), db);
  return 0;
}
