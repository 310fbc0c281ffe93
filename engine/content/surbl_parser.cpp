#include "engine/content/surbl_parser.h"

#include <cstring>
#include <new>

#include "engine/content/url_domain.h"
#include "foundation/core/memory.h"

namespace {

uint64_t ExtractWithContext(const ZAQAllocator* allocator, const LoaderContext* context,
                            const char* url, uint64_t url_length, char* domain,
                            uint64_t domain_capacity, char* host, uint64_t host_capacity) {
  return ExtractDomainFromUrl(allocator, context, url, url_length, domain, domain_capacity, host,
                              host_capacity);
}

}  // namespace

SurblParser::SurblParser(const LoaderContext* context, const ZAQAllocator* allocator,
                         ExtractFunction extract)
    : m_context(context),
      m_allocator(ZAQResolveAllocator(allocator)),
      m_host{},
      m_second{},
      m_extract(extract != nullptr ? extract : &ExtractWithContext) {}

SurblParser::Created SurblParser::Create(const LoaderContext* context,
                                         const ZAQAllocator* allocator, ExtractFunction extract) {
  const ZAQAllocator* record = ZAQResolveAllocator(allocator);
  void* block = ZAQMalloc(record, sizeof(SurblParser));
  if (block == nullptr) return {nullptr, record};
  return {new (block) SurblParser(context, record, extract), record};
}

void SurblParser::Destroy(Created created) { ZAQDelete(created.allocator, created.parser); }

const char* SurblParser::Parse(const char* text, bool second) {
  std::memset(m_host, 0, sizeof(m_host));
  std::memset(m_second, 0, sizeof(m_second));
  if (text == nullptr) return nullptr;
  // 1024 characters and the NUL in each buffer.
  const uint64_t found = m_extract(m_allocator, m_context, text, std::strlen(text), m_second,
                                   kBufferSize - 1, m_host, kBufferSize - 1);
  m_host[kBufferSize - 1] = '\0';
  m_second[kBufferSize - 1] = '\0';
  if (found == 0) return nullptr;
  return second ? m_second : m_host;
}
