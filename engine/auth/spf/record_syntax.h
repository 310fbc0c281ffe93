// The grammar of an SPF record (RFC 7208 sections 4.6, 5, 6, 7.1 and 12), checked before
// libspf2 compiles a record: libspf2 accepts some records and macros that the grammar refuses,
// and evaluates them to a verdict where the record is a permanent error.
#pragma once

#include <string>
#include <string_view>

namespace Spf {

// True when the text starts with the version section "v=spf1" (ended by a space or the end),
// i.e. when a TXT record is an SPF record at all.
bool IsSpfRecord(std::string_view text);

// True when the record matches the grammar: the version, terms of known mechanisms with their
// arguments, modifiers of the right form (redirect and exp at most once each), macros with
// their letters, transformers and delimiters, and domains that end in a valid top label or a
// macro.
bool IsValidSpfRecord(std::string_view record);

// A valid record as libspf2 can compile it, meaning the same for a client of the family:
// unknown modifiers, which are ignored, left out (libspf2 refuses some that the grammar
// allows), as is a redirect in a record with an "all", which ignores it, and lengths of 0, which libspf2 cannot hold, written as what they mean: an ip4 or
// ip6 network as its two halves, "a" with an IPv4 length of 0 for an IPv4 client as "exists",
// the other family's length of "a" and "mx" left out. Terms are joined by one space.
std::string LibspfForm(std::string_view record, bool ip6_client);

}  // namespace Spf
