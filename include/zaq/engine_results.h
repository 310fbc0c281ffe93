// The records the engine fills for the host from the rule program's answers: authentication
// results and the parsed domains. They are the host framework's strings and vectors, over
// the allocator the host gave them, so the host owns and frees what the engine put in.
#pragma once

#include <cstdint>

#include "zaq/obx/types.h"

namespace zaq_engine {

struct DmarcResult {
  int32_t result = 0;
  int32_t policy = 0;  // 1 reject, 2 quarantine, 0 anything else
  obx::types::string_t text;
};

struct SpfResult {
  int32_t result = 0;
  obx::types::string_t first;
  obx::types::string_t second;
};

struct DkimResult {
  int32_t result = 0;
  obx::types::string_t text;
};

struct ParsedDomains {
  obx::types::string_t norm_domain;
  obx::types::string_t raw_domain;
};

using DkimResultList = obx::types::vector_t<DkimResult>;
using ParsedDomainList = obx::types::vector_t<ParsedDomains>;

}  // namespace zaq_engine
