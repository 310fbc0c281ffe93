// The one decoding of a configuration blob that every module's SetConfig shares.
#pragma once

#include <cstdint>

#include "engine/cloud/vqn/config.h"
#include "ostrel/modules.h"

namespace ostrel {

class ClientConfigList {
 public:
  // The blob is a Config command or a ClientConfig base item; bytes after the atom are
  // ignored. 0, or 1 (logged).
  // refusal: the warning logged for a refused blob.
  static uint32_t FromBlob(
      const ZAQAllocator* allocator, const ConfigBlob& blob,
      vqn::SequenceOF<vqn::ClientConfigItem>& list,
      const char16_t* refusal = u"Incorrect input data for OstrelDataManager::SetConfig");
};

}  // namespace ostrel
