// The engine's AutoX compiler as the service drives it: what the engine interface's
// CreateAutoXCompiler makes (slots: destructor, Init, AddFeature, CompileTo).
#pragma once

#include <cstdint>

#include "engine/cloud/vqn/autox.h"
#include "zaq/obx/search.h"

struct fstorage;

namespace ostrel {

// The shingles writer and what a feature does with its shingles: 1 add, 2 remove.
struct ShinglesWriterRecord {
  autox::ISearchWriter* writer;
  int32_t operation;
};

class IAutoXCompiler {
 public:
  virtual ~IAutoXCompiler() = default;
  virtual uint32_t Init(const char* name, const ShinglesWriterRecord& writer) = 0;
  virtual uint32_t AddFeature(const vqn::AutoXSignature& signature) = 0;
  virtual uint32_t CompileTo(fstorage* storage) = 0;
};

}  // namespace ostrel
