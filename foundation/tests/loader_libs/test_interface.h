// The interface that the loader's test libraries register.
#pragma once

#include <cstdint>

#include "zaq/interface.h"

class TestLibraryInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
  // The id of the library that made the object.
  virtual int32_t OwnerLibraryId() const = 0;
  // How many times that library's InitLibrary has run.
  virtual int32_t InitCount() const = 0;
};

// Library ids of the test libraries; the interface of each is PluginInterfaceId(id).
enum TestLibraryId : int32_t {
  kTestLibraryMain = 1,       // loads kTestLibraryDependency from its InitLibrary
  kTestLibraryDependency = 2,
  kTestLibraryAnonymous = 3,  // no identity exports
  kTestLibraryWrongId = 4,    // reports kTestLibraryWrongIdReported
  kTestLibraryNoInit = 5,     // identity exports only
  kTestLibraryBadObject = 6,  // its interface cannot be made, so InitLibrary fails
  kTestLibraryWrongIdReported = 7,
  kTestLibraryCycleA = 8,  // loads kTestLibraryCycleB, which loads kTestLibraryCycleA
  kTestLibraryCycleB = 9,
};
