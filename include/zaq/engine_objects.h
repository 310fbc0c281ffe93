// Session-wide objects that the rules reach as globals. Virtual operations in slot order: the
// destructor of the non-copyable base first, then the operation.
#pragma once

#include "zaq/interface.h"

namespace engine {

// The host environment; the rules see it as "ObxEnvironment".
class IEnvironment : public INonCopyable {
 public:
  // The expanded text, owned by the object until its next call, or null.
  virtual const char* GetEnvironmentVar(const char* name) = 0;
};

// The SURBL host parser; the rules see it as "SurblParser".
class ISurblParser : public INonCopyable {
 public:
  // A text owned by the parser until its next call, or null.
  virtual const char* Parse(const char* text, bool second) = 0;
};

}  // namespace engine

// The rule database's facet for the rules, the global "Database".
class IDatabaseToLua : public INonCopyable {
 public:
  // The bases' timestamp as decimal text, kept by the object; null when it cannot be read.
  virtual const char* GetTimestamp() = 0;
  // Whether the address is in the white (kind 0) or black (kind 1) reputation list.
  virtual bool CheckReputation(const char* address, int kind) = 0;
};
