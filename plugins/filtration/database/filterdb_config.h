// The filtration database's configuration section and the defaults of a new database.
#pragma once

#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "zaq/filtration.h"

namespace filtration {

constexpr uint32_t kFilterDbConfigSection = 0x1400030;
constexpr uint64_t kFilterDbConfigSize = 14;
constexpr uint16_t kFilterDbFormat = 2;
// Work modes in memory; stored as 1 and 2.
constexpr uint32_t kWorkModeEditable = 0;
constexpr uint32_t kWorkModeFinal = 1;

// Database flags.
constexpr uint32_t kFilterDbCheckNewSamples = 0x4;
constexpr uint32_t kFilterDbKeepSampleTexts = 0x40000;
constexpr uint32_t kFilterDbOwnsStorage = 0x80000;

}  // namespace filtration

struct filterdb_config {
  uint32_t work_mode;
  uint16_t format;
  uint32_t flags;
  double duplicate_threshold;
  uint64_t document_size_limit;
};

// 0, or -1 (logged) when the section is missing, short, unreadable or of an unknown mode.
int filterdb_config_load(fstorage_section* section, filterdb_config* config);
// 0, or -1 when the section cannot take the 14 bytes.
int filterdb_config_save(fstorage_section* section, const filterdb_config* config);
// True when the storage is open and holds the configuration section; else false with the
// storage's last error -2 (not open) or -3 (no such section).
bool IsFilterDbStorage(fstorage* storage);
void GetDefaultFilterDbOptions(cf_filterdb_options* options);
