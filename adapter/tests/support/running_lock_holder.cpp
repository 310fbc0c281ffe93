// Holds the update service's running lock in the default folder of named objects, as a
// running service does, until it is killed: writes "ready" once the lock is held.
#include <unistd.h>

#include <cstdio>

#include "foundation/platform/named_objects.h"
#include "zaq/named_objects.h"

int main() {
  const std::string folder = zaq::os::NamedObjectFolder(nullptr);
  const int fd = zaq::os::CreateNamedMutex(folder, zaq::named::kTimestampsLockName);
  if (fd < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
