// What the transport accepts as an update server's name and as an address the host reports:
// both end up in the URL and in libcurl's resolve entries.
#pragma once

namespace ostrel {

// Four groups of one to three digits, each below 256, and nothing else.
bool IsDottedQuad(const char* text);
// Hex digits, ":" and "." with at least one ":", at most 45 characters: the form of an IPv6
// address (libcurl checks the rest).
bool IsIPv6Text(const char* text);
// A dotted quad or an IPv6 address in its text form.
bool IsNumericAddress(const char* text);
// Letters, digits, "-" and ".", 1 to 253 characters; or a dotted quad.
bool IsServerName(const char* text);

}  // namespace ostrel
