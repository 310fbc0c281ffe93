#include "plugins/filtration/database/filterdb_config.h"

#include <cstring>

#include "foundation/codec/byte_order.h"
#include "foundation/core/log.h"

using namespace filtration;

namespace {

constexpr const char* kLoad = "filterdb_config_load";

}  // namespace

int filterdb_config_load(fstorage_section* section, filterdb_config* config) {
  if (config == nullptr || section == nullptr) {
    ZAQLogError(u"%hs error: invalid arguments.", kLoad);
    return -1;
  }
  const uint8_t* data = fstorage_section_data(section);
  const uint64_t size = fstorage_section_size(section);
  if (data == nullptr && size != 0) {
    const int code = section->storage != nullptr ? section->storage->last_error.load() : -1;
    ZAQLogError(u"%hs error: fstorage_section_load error. Section id=%X error code=%d(%hs).",
                kLoad, section->id, code, fstorage_error_code_text(code));
    return -1;
  }
  if (size < kFilterDbConfigSize) {
    ZAQLogError(u"%hs error: fstorage section incorrect size. Section id=%X. Expected at least "
                u"%u bytes.",
                kLoad, section->id, static_cast<uint32_t>(kFilterDbConfigSize));
    return -1;
  }
  *config = filterdb_config{};
  if (data == nullptr) {
    ZAQLogError(u"%hs error: wrong section data. Section id=%X", kLoad, section->id);
    return -1;
  }
  if (data[0] != 1 && data[0] != 2) {
    ZAQLogError(u"%hs error: wrong work mode. %d ", kLoad, static_cast<int>(config->work_mode));
    return -1;
  }
  config->work_mode = data[0] == 1 ? kWorkModeEditable : kWorkModeFinal;
  config->format = zaq::ReadBE16(data + 2);
  config->flags = zaq::ReadBE32(data + 4);
  config->duplicate_threshold = zaq::ReadBE16(data + 8) / 1000.0;
  config->document_size_limit = zaq::ReadBE32(data + 10);
  return 0;
}

int filterdb_config_save(fstorage_section* section, const filterdb_config* config) {
  if (section == nullptr || config == nullptr) return -1;
  uint8_t data[kFilterDbConfigSize] = {};
  data[0] = config->work_mode == kWorkModeEditable ? 1 : config->work_mode == kWorkModeFinal ? 2 : 0;
  zaq::WriteBE16(data + 2, config->format);
  zaq::WriteBE32(data + 4, config->flags);
  double threshold = config->duplicate_threshold;
  if (threshold > 10.0) threshold = 10.0;
  if (!(threshold > 0.0)) threshold = 0.0;
  zaq::WriteBE16(data + 8, static_cast<uint16_t>(threshold * 1000.0));
  zaq::WriteBE32(data + 10, static_cast<uint32_t>(config->document_size_limit));
  return fstorage_section_set_data(section, data, sizeof data) == FSTORAGE_OK ? 0 : -1;
}

bool IsFilterDbStorage(fstorage* storage) {
  if (storage == nullptr) return false;
  const fstorage* primary = storage->owner != nullptr ? storage->owner : storage;
  if (primary->mode == FSTORAGE_MODE_NONE) {
    storage->last_error = FSTORAGE_ERROR_INVALID_MODE;
    return false;
  }
  if (fstorage_get_section(storage, kFilterDbConfigSection) == nullptr) {
    storage->last_error = FSTORAGE_ERROR_NOSECTION;
    return false;
  }
  return true;
}

void GetDefaultFilterDbOptions(cf_filterdb_options* options) {
  if (options == nullptr) return;
  *options = cf_filterdb_options{};
  options->document_size_limit = 0x8000;
  options->duplicate_threshold = 10.0;
  options->linguistic = lp_settings{2, 1, 5000, 0x7900};
  options->signatures = sigdb_config{0, 7, 50, 0.2, 1.0, 1.0, 0.2, 0.2, 0};
  options->catalogue_name = "CF Catalogue";
  options->catalogue_id_tag = "CFCTID";
}
