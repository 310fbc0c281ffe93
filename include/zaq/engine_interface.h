// The engine library's interface object, registered in the loader context under
// kInterfaceIdEngine. Only the operations other libraries call so far are declared; the
// engine's remaining operations follow them in slot order when the engine is built.
#pragma once

#include <cstdint>

#include "zaq/interface.h"

class EngineInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
  ~EngineInterface() override = default;

  // Slot 3: the running engine's version; build_date may be null. 0 on success.
  virtual uint32_t GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build,
                              const char** build_date) = 0;
};
