// The engine double (library id 16): an engine interface that records every call by slot,
// answers the codes a test sets, and registers as many further plug-in interfaces as asked.
// A test opens the double's library itself (the loader then gets the same instance) and
// steers it through these functions. It fills the authentication records' result numbers.
#pragma once

#include <cstdint>

#include "zaq/cloud_transport.h"
#include "zaq/engine_interface.h"

// What the last Check or Recheck received, and the record its session was made with.
struct EngineDoubleCheckRecord {
  uint32_t checks;  // Check and Recheck calls recorded
  bool had_envelope;
  ZAQEnvelope envelope;
  ZAQCheckConfig config;
  bool had_options;
  uint32_t option_count;
  ZAQFilterCheckOption options[16];
  bool had_lists;
  ZAQBWLists lists;
  bool mass_mail;  // the last UseMassMail argument
  bool had_callbacks;
  ZAQCheckCallbacks callbacks;  // the record SessionCreate received
  ZAQCloudTransportCallbacks cloud;  // a copy of its cloud record, zero without one
};

extern "C" {
// Forgets calls, codes and extra interfaces.
typedef void (*EngineDoubleResetFn)();
// The code the slot answers from now on (0 at first).
typedef void (*EngineDoubleSetCodeFn)(int slot, uint32_t code);
typedef uint32_t (*EngineDoubleCallsFn)(int slot);
// Further plug-in interfaces InitLibrary registers after the engine interface.
typedef void (*EngineDoubleSetExtraInterfacesFn)(uint32_t count);
// Whether InitLibrary registers the engine interface at all.
typedef void (*EngineDoubleSetRegisterEngineFn)(bool on);
// SetLogLevel calls each registered interface received (in registration order), and the
// last level.
typedef uint32_t (*EngineDoubleLogLevelCallsFn)(uint32_t index, int32_t* last_level);
typedef void (*EngineDoubleLastCheckFn)(EngineDoubleCheckRecord* out);
// Whether the list create operations make list cells (off: they answer null).
typedef void (*EngineDoubleSetMakeListsFn)(bool on);
typedef uint32_t (*EngineDoubleLiveListsFn)();
}
