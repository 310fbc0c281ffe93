// The host's side of the cloud update service component: its interface and the paths of a
// start. Results: 0x20000000 success, 0x20000026 another instance runs, 0xA0000000 | code
// for an error code.
#pragma once

#include <cstdint>

#include "zaq/obx/interfaces.h"
#include "zaq/obx/types.h"

namespace zaq_engine {

struct OstrelStartParameters {
  obx::types::wstring_t base_path;
  obx::types::wstring_t data_directory;
  obx::types::wstring_t plugin_directory;  // empty: the base's working directory
};

class IZAQOstrel : public obx::IObject {
 public:
  static constexpr obx::iid_t iid = 0x96CEA61B;
  // resolver: the host's older resolver object, or null.
  virtual obx::result_t Start(const OstrelStartParameters* parameters,
                              obx::IObject** resolver) = 0;        // 3
  virtual obx::result_t Stop() = 0;                                // 4
  virtual obx::result_t NeedRestart(bool* need) = 0;               // 5
  virtual obx::result_t SetLogLevel(int level) = 0;                // 6

 protected:
  ~IZAQOstrel() = default;
};

namespace zaq_engine554 {
// The same interface under its versioned id.
constexpr obx::iid_t kIZAQOstrelIid = 0x6D5D54F9;
}  // namespace zaq_engine554

}  // namespace zaq_engine
