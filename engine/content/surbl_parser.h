// The SURBL host parser offered to the rules ("engine::ISurblParser", method "Parse"): the host
// and the registered domain of a URL text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaq/engine_objects.h"
#include "zaq/allocator.h"
#include "zaq/loader.h"

class SurblParser : public engine::ISurblParser {
 public:
  static constexpr size_t kBufferSize = 1025;

  // The URL host extraction: registered domain into domain, host into host; returns the
  // domain length, 0 when the URL gives none.
  using ExtractFunction = uint64_t (*)(const ZAQAllocator* allocator, const LoaderContext* context,
                                       const char* url, uint64_t url_length, char* domain,
                                       uint64_t domain_capacity, char* host,
                                       uint64_t host_capacity);

  struct Created {
    SurblParser* parser;
    const ZAQAllocator* allocator;
  };

  // {parser, allocator}; the parser is null without memory. Free it with Destroy.
  static Created Create(const LoaderContext* context, const ZAQAllocator* allocator,
                        ExtractFunction extract = nullptr);
  static void Destroy(Created created);

  SurblParser(const LoaderContext* context, const ZAQAllocator* allocator, ExtractFunction extract);
  SurblParser(const SurblParser&) = delete;
  SurblParser& operator=(const SurblParser&) = delete;
  ~SurblParser() override = default;

  // The host (second false) or the registered domain (second true) of text; null for a null
  // text or a URL that gives none. The text stays valid until the next Parse.
  const char* Parse(const char* text, bool second) override;

  const char* host_buffer() const { return m_host; }
  const char* second_buffer() const { return m_second; }

 private:
  const LoaderContext* m_context;
  const ZAQAllocator* m_allocator;
  char m_host[kBufferSize];
  char m_second[kBufferSize];
  ExtractFunction m_extract;
};
