#include "foundation/platform/os_version.h"

#include <sys/utsname.h>

#include <cstdio>

bool ZAQGetOsVersion(int* major, int* minor, int* build, int* platform_id) {
  utsname name{};
  if (uname(&name) != 0) return false;
  int numbers[3] = {0, 0, 0};
  // A release may stop after two numbers ("6.1-rc1"); the missing ones are 0.
  if (std::sscanf(name.release, "%d.%d.%d", &numbers[0], &numbers[1], &numbers[2]) < 1) {
    return false;
  }
  if (major != nullptr) *major = numbers[0];
  if (minor != nullptr) *minor = numbers[1];
  if (build != nullptr) *build = numbers[2];
  if (platform_id != nullptr) *platform_id = 0;
  return true;
}

bool ZAQOsVersionText(char* text, size_t size) {
  if (text == nullptr || size == 0) return false;
  text[0] = '\0';
  int major = 0, minor = 0, build = 0, platform = 0;
  if (!ZAQGetOsVersion(&major, &minor, &build, &platform)) return false;
  std::snprintf(text, size, "Linux %i.%i.%i (%i)", major, minor, build, platform);
  return true;
}
