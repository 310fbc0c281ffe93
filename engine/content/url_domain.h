// Host and registered domain of a URL found in a message ("http://www.Example.co.uk:80/x"
// gives host "example.co.uk" and domain "example.co.uk"); texts whose host does not look like
// a public domain name give nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/loader.h"
#include "zaq/txmorph.h"

// The length of the registered domain written to domain (NUL-terminated), or 0 when the URL
// gives none; on success host holds the normalised host name. With a loader context the
// code-page plug-in (805020000) turns IDN hosts into their ASCII form; a context without it
// gives 0. Without a context the host bytes are taken as they are.
uint64_t ExtractDomainFromUrl(const ZAQAllocator* allocator, const LoaderContext* context,
                              const char* url, uint64_t url_length, char* domain,
                              uint64_t domain_capacity, char* host, uint64_t host_capacity);

// The same with the plug-in's interface given directly (null: none).
uint64_t ExtractDomainFromUrl(const ZAQAllocator* allocator, txmorph_interface* txmorph,
                              const char* url, uint64_t url_length, char* domain,
                              uint64_t domain_capacity, char* host, uint64_t host_capacity);

namespace url_domain {

constexpr size_t kTopLevelDomainCount = 292;
constexpr size_t kSecondLevelSuffixCount = 990;

// Some listed top-level name is shorter than the name and ends it.
bool is_known_tld(const char* name, size_t length);
// Dots of the first listed second-level suffix that ends the name, or 1 when none does.
int count_suffix_dots(const char* name);
// "%" and two hexadecimal digits become their byte; bytes beyond the capacity are counted,
// not written; a NUL follows when it fits. Returns the decoded length.
size_t percent_decode(const char* text, size_t length, char* out, size_t capacity);

}  // namespace url_domain
