// Session-wide objects that the rules reach as globals. Virtual operations in slot order: the
// destructor first, as the framework's non-copyable base has it, then the operation.
#pragma once

namespace engine {

// The host environment; the rules see it as "ObxEnvironment".
class IEnvironment {
 public:
  IEnvironment() = default;
  IEnvironment(const IEnvironment&) = delete;
  IEnvironment& operator=(const IEnvironment&) = delete;
  virtual ~IEnvironment() = default;
  // The expanded text, owned by the object until its next call, or null.
  virtual const char* GetEnvironmentVar(const char* name) = 0;
};

// The SURBL host parser; the rules see it as "SurblParser".
class ISurblParser {
 public:
  ISurblParser() = default;
  ISurblParser(const ISurblParser&) = delete;
  ISurblParser& operator=(const ISurblParser&) = delete;
  virtual ~ISurblParser() = default;
  // A text owned by the parser until its next call, or null.
  virtual const char* Parse(const char* text, bool second) = 0;
};

}  // namespace engine

// The rule database's facet for the rules, the global "Database".
class IDatabaseToLua {
 public:
  IDatabaseToLua() = default;
  IDatabaseToLua(const IDatabaseToLua&) = delete;
  IDatabaseToLua& operator=(const IDatabaseToLua&) = delete;
  virtual ~IDatabaseToLua() = default;
  // The bases' timestamp, 0 when it cannot be read.
  virtual unsigned long long GetTimestamp() = 0;
  // 1 when the address is in the white (kind 0) or black (kind 1) reputation list, else 0.
  virtual int CheckReputation(const char* address, int kind) = 0;
};
