// The database compiler over fuzzed update folders: the input up to its first zero byte is the
// update file list (and the checksum list, so that every name passes the consistency check);
// the rest is the file every listed name "f" stands for, squeezed as one contained file
// unless it starts with "SQZE" itself. Lua files run under the rules' time limit, so a fuzzed
// endless loop costs its seconds and no more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/database/db_compiler.h"
#include "engine/core/database/tests/recording_plugins.h"
#include "foundation/core/log.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/squeezer.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/engine_interface_stub.h"
#include "tests/doubles/filtration_double.h"

namespace {

struct Workspace {
  Workspace() {
    char pattern[] = "/tmp/zaq-update-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    directory = made;
    host::LoaderContextSettings settings;
    settings.service_directory = ZAQToUtf16(directory + "/");
    context = host::MakeLoaderContext(ZAQDefaultAllocator(), settings);
    if (context == nullptr ||
        !RegisterInterfaceObject(context, kLibraryIdImq, kInterfaceIdImq, database_test::MakeRecordingImageLibrary,
                                 &record) ||
        !RegisterInterface<doubles::FiltrationDouble>(context, kLibraryIdFiltration, kInterfaceIdFiltration) ||
        !RegisterInterfaceObject(context, kLibraryIdEngine, kInterfaceIdEngine,
                                 &doubles::VersionedEngineStub<0>::Make, nullptr)) {
      std::abort();
    }
    ZAQLogSetThreshold(-1);
  }
  std::string directory;
  database_test::ImageRecord record;
  LoaderContext* context = nullptr;
};

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace workspace;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string list = input.substr(0, split);
  std::string file = split == std::string::npos ? std::string() : input.substr(split + 1);
  if (file.compare(0, 4, "SQZE") != 0) {
    const sqz_test::Bytes squeezed = sqz_test::Squeeze({{"x", file}});
    file.assign(squeezed.begin(), squeezed.end());
  }
  const std::string update = workspace.directory + "/update/";
  ::mkdir(update.c_str(), 0700);
  Write(update + "data.set.wqb", list);
  Write(update + "data.check.wqb", list);
  Write(update + "f", file);
  const sqz_test::Bytes info = sqz_test::Squeeze({{"i", "a b c d e f 01.02.20 10:11:12 x 1580551872"}});
  Write(update + "data.set.idn.wqb", std::string(info.begin(), info.end()));

  const std::u16string update_dir = ZAQToUtf16(update), bases = ZAQToUtf16(workspace.directory + "/bases"),
                       target = ZAQToUtf16(workspace.directory + "/bases/new.fs");
  ZAQCheckCallbacks callbacks{};
  callbacks.allocator = ZAQDefaultAllocator();
  try {
    database::DBCompiler compiler(nullptr, workspace.context, callbacks);
    if (compiler.init({update_dir.c_str(), bases.c_str(), nullptr, target.c_str()}) == 0) {
      compiler.update(false, false, 0);
    }
  } catch (...) {
    std::abort();  // construction succeeds with every plug-in present
  }
  return 0;
}
