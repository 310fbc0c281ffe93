// Decodes a plug-in description from fuzzer bytes whole and split in two, checks that both
// agree and that a re-encoding decodes to the same bytes; then reads it as a compilation
// reads an update's plug-in list (file names, records, the working folder, the restart rule).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <vector>

#include "adapter/compile/database_compile.h"
#include "adapter/plugins/dll_info.h"
#include "foundation/core/errors.h"

namespace {

int64_t Collect(const char* data, size_t length, void* user_data) {
  static_cast<std::string*>(user_data)->append(data, length);
  return static_cast<int64_t>(length);
}

std::string Encoded(const zaq_adapter::PluginDescription& description) {
  std::string out;
  if (description.Encode(Collect, &out).status != vqn::kCodecDone) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    zaq_adapter::PluginDescription whole;
    const vqn::CodecResult r = whole.Decode(data, size);
    if (r.status != vqn::kCodecDone) return 0;
    const size_t cut = size / 2;
    zaq_adapter::PluginDescription split;
    vqn::CodecResult first = split.Decode(data, cut);
    if (first.status == vqn::kCodecMore) {
      std::string rest(reinterpret_cast<const char*>(data) + first.count, size - first.count);
      first = split.Decode(rest.data(), rest.size());
    }
    if (first.status != vqn::kCodecDone) std::abort();
    const std::string again = Encoded(whole);
    if (again != Encoded(split)) std::abort();
    zaq_adapter::PluginDescription reread;
    if (reread.Decode(again.data(), again.size()).status != vqn::kCodecDone) std::abort();
    if (Encoded(reread) != again) std::abort();
    std::vector<size_t> records;
    for (size_t i = 0; i < whole.size(); ++i) {
      if (const auto* items = whole[i].GetDllInfo()) {
        vqn::ZaqDllInfoItem item;
        zaq_adapter::FindLibraryIdItem(*items, item);
        records.push_back(i);
      }
    }
    zaq_adapter::IsOstrelRestartNeeded(whole, records);
    zaq_adapter::ReplaceWorkingDirInDllInfo(nullptr, whole, u"/plugins/");
    zaq_adapter::CheckPluginFileNames(whole);
    for (size_t i : records) {
      const auto& items = *whole[i].GetDllInfo();
      // The row's id is the record's one id; the library table is indexed by it.
      const int32_t id = zaq_adapter::RecordLibraryId("fuzz", items);
      if (id < 0 || id > 16) std::abort();
      zaq_adapter::DllInfoRow row;
      zaq_adapter::ReadDllInfoArray(nullptr, items, &row);
      if (row.library_id != id) std::abort();
    }
  } catch (const ZAQErrorException&) {
    // No memory for a forged count: refused, not a fault.
  }
  return 0;
}
