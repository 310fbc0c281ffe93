// IPv4 and IPv6 address texts: parsers, formatters, the two forms in which the check context
// hands addresses to the rules, and a host-name syntax test.
#pragma once

#include <cstddef>

#include "foundation/core/memory.h"

// At most 15 characters that sscanf("%u.%u.%u.%u") reads as four numbers, each <= 255.
bool IsDottedQuadIPv4(const char* text);

// Letters, digits, "-" and "."; 5 to 255 characters (length 0 means strlen).
bool IsValidHostName(const char* text, size_t length);

// "IPv4 1.2.3.4" and "IPv6 " followed by sixteen decimal bytes joined by ".".
EngineString FormatIPv4Address(const unsigned char address[4], const ZAQAllocator* allocator);
EngineString FormatIPv6Address(const unsigned char address[16], const ZAQAllocator* allocator);

// 1 on success (output written), 0 otherwise (output untouched).
int inet_pton4(const char* text, unsigned char output[4]);
int inet_pton6(const char* text, unsigned char output[16]);

// The output, or null when the text and its NUL do not fit in size bytes.
char* inet_ntop6(const unsigned char address[16], char* output, size_t size);
