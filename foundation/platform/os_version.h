// The version of the running operating system, in the form the version attributes and logs
// use: "Linux %i.%i.%i (%i)" from the kernel release (the platform id is 0 here).
#pragma once

#include <cstddef>

// Major, minor and patch numbers of the kernel release ("6.1.0-18-amd64" gives 6, 1, 0);
// false when the release cannot be read.
bool ZAQGetOsVersion(int* major, int* minor, int* build, int* platform_id);
// The text, cut to size - 1 characters; false (text empty) when the version cannot be read.
bool ZAQOsVersionText(char* text, size_t size);
