// The quarantine store's interface as the host reaches it, and the records it reads and fills.
#pragma once

#include <cstdint>

#include "zaq/obx/interfaces.h"
#include "zaq/obx/types.h"

namespace zaq_engine::quarantine {

struct QuarantineSettings {
  obx::types::wstring_t directory;  // must exist
  uint32_t mimes_limit = 0;         // 0: no limit
  uint32_t size_limit = 0;          // bytes; 0: no limit
  bool add_received_header = false;
};

// None of the texts may hold a line feed.
struct QuarantineMetaInfo {
  obx::types::string_t received_from;
  obx::types::string_t middle_text;
  obx::types::string_t mail_from;
  obx::types::vector_t<obx::types::string_t> lines;
};

struct QuarantineItem {
  obx::types::string_t mime;     // any bytes
  obx::types::string_t mime_id;  // empty on Put: one is generated
  QuarantineMetaInfo meta;
};

class IZAQQuarantine : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0x6B4F6566;
  virtual obx::result_t InitQ(const QuarantineSettings& settings) = 0;  // 3
  virtual obx::result_t Put(const QuarantineItem& item) = 0;            // 4
  virtual obx::result_t Put2(const obx::types::wstring_t& path, const QuarantineMetaInfo& meta,
                             const obx::types::string_t& mime_id) = 0;  // 5
  virtual obx::result_t Get(const uint64_t& timeout, QuarantineItem& out) = 0;  // 6
  virtual obx::result_t Get2(const obx::types::string_t& mime_id, QuarantineItem& out) = 0;  // 7
  virtual obx::result_t Get3(const uint64_t& timeout, obx::types::wstring_t& path,
                             obx::types::string_t& mime_id, QuarantineMetaInfo& meta) = 0;  // 8
  virtual obx::result_t Delete(const obx::types::string_t& mime_id) = 0;  // 9
  virtual obx::result_t GetASQuarantineStatistics(uint32_t& mimes_number, uint32_t& size) = 0;  // 10
  virtual obx::result_t SetMimesLimit(uint32_t limit) = 0;  // 11
  virtual obx::result_t SetSizeLimit(uint32_t limit) = 0;   // 12

 protected:
  ~IZAQQuarantine() = default;
};

constexpr uint32_t kQuarantineClassId = 0xB978BFFD;

}  // namespace zaq_engine::quarantine
