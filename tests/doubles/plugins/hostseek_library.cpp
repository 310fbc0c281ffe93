// The DNS resolver stand-in as a loadable library (id 4): a resolver that knows no names.
// The synchronous record answers every request "no such name"; the asynchronous resolver
// queues its requests and reports each one "host not found" to the handler. Nothing goes to
// the network.
//
// Ownership, as with the real library: a GetZAQHostSeek record is freed by its owner through
// the allocator it gave; ZAQHostSeekCreate's resolver is released by ZAQHostSeekDestroy; a
// CreateResolver resolver is the caller's, released with ZAQDelete(allocator, resolver)
// (virtual destructor, then the block freed through the same allocator).
#include <cstring>
#include <deque>
#include <new>
#include <strings.h>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "zaq/errors.h"
#include "zaq/hostseek.h"

namespace {

constexpr int32_t kStatusNoSuchName = 1;  // ZAQDnsRequest status
constexpr int kAnswerHostNotFound = 1;    // IAnswerExtractor status
constexpr int kHandlerStop = 1;

uint32_t AnswerNoSuchName(void*, ZAQDnsRequest* requests, uint32_t count, uint32_t) {
  if (requests == nullptr && count != 0) return ZAQ_ERROR_DNS_INIT;
  for (uint32_t i = 0; i < count; ++i) requests[i].status = kStatusNoSuchName;
  return 0;
}

// The synchronous resolver: only the allocator it was made with.
struct NoNameResolver {
  const ZAQAllocator* allocator;
};

// The request types the real resolver accepts, in their canonical spelling.
const char* CanonicalType(const char* type) {
  static const char* const kTypes[] = {"A", "PTR", "MX", "TXT"};
  for (const char* known : kTypes) {
    if (strcasecmp(type, known) == 0) return known;
  }
  return nullptr;
}

class NotFoundAnswer final : public Hostseek::IAnswerExtractor {
 public:
  NotFoundAnswer(const char* domain, const char* type) : domain_(domain), type_(type) {}
  const char* GetQueryName() override { return domain_; }
  const char* GetType() override { return type_; }
  int GetStatus() override { return kAnswerHostNotFound; }
  uint32_t GetRecordCount() override { return 0; }
  Hostseek::IResourceRecord* GetRecord(uint32_t) override { return nullptr; }

 private:
  const char* domain_;
  const char* type_;
};

class NotFoundResolver final : public Hostseek::IResolver {
 public:
  explicit NotFoundResolver(const ZAQAllocator* allocator)
      : allocator_(allocator), queue_{StdAllocator<Query>(allocator)} {}
  ~NotFoundResolver() override = default;

  int AddRequest(const char* domain, const char* type, void*) override {
    if (domain == nullptr || type == nullptr) return 2;
    const char* canonical = CanonicalType(type);
    if (canonical == nullptr) return 2;
    try {
      queue_.push_back(Query{EngineString(domain, StdAllocator<char>(allocator_)), canonical});
    } catch (...) {
      return 1;
    }
    return 0;
  }

  int Resolve(uint32_t timeout_ms, Hostseek::IResolverHandler* handler) override {
    if (queue_.empty() || timeout_ms == 0) return 0;
    if (handler == nullptr) return 1;
    try {
      // A handler may queue the next round's requests: answer only those queued before.
      std::deque<Query, StdAllocator<Query>> round{StdAllocator<Query>(allocator_)};
      round.swap(queue_);
      for (Query& query : round) {
        NotFoundAnswer answer(query.domain.c_str(), query.type);
        if (handler->OnResponse(&answer) == kHandlerStop) break;
      }
    } catch (...) {
      return 1;
    }
    return 0;
  }

 private:
  struct Query {
    EngineString domain;
    const char* type;
  };
  const ZAQAllocator* allocator_;
  std::deque<Query, StdAllocator<Query>> queue_;
};

class NoNameHostSeek final : public ZAQHostSeekInterface {
 public:
  using ZAQHostSeekInterface::ZAQHostSeekInterface;

  ZAQHostSeek* GetZAQHostSeek(const ZAQAllocator* allocator) override {
    auto* record = static_cast<ZAQHostSeek*>(ZAQCalloc(allocator, sizeof(ZAQHostSeek)));
    if (record != nullptr) record->run = &AnswerNoSuchName;
    return record;
  }
  uint32_t ZAQHostSeekCreate(const ZAQAllocator* allocator, void** out) override {
    if (allocator == nullptr || out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    auto* resolver = static_cast<NoNameResolver*>(ZAQCalloc(allocator, sizeof(NoNameResolver)));
    *out = resolver;
    if (resolver == nullptr) return ZAQ_ERROR_NO_MEMORY;
    resolver->allocator = allocator;
    return 0;
  }
  uint32_t ZAQDefaultResolverRun(void* resolver, ZAQDnsRequest* requests, uint32_t count,
                                 uint32_t timeout_ms) override {
    if (resolver == nullptr || requests == nullptr) return ZAQ_ERROR_DNS_INIT;
    return AnswerNoSuchName(resolver, requests, count, timeout_ms);
  }
  uint32_t ZAQHostSeekDestroy(void* resolver) override {
    if (resolver == nullptr) return 0;
    auto* own = static_cast<NoNameResolver*>(resolver);
    ZAQFree(own->allocator, own);
    return 0;
  }
};

class NotFoundResolverFactory final : public ZAQHostSeekAsyncFactory {
 public:
  using ZAQHostSeekAsyncFactory::ZAQHostSeekAsyncFactory;

  uint32_t CreateResolver(const ZAQAllocator* allocator, Hostseek::IResolver** out) override {
    if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    *out = nullptr;
    allocator = ZAQResolveAllocator(allocator);
    try {
      *out = new (allocator) NotFoundResolver(allocator);
    } catch (...) {
      return ZAQ_ERROR_NO_MEMORY;
    }
    return 0;
  }
};

}  // namespace

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdHostSeek)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry*, uint32_t) {
  if (context == nullptr || context->allocator == nullptr) return false;
  ApplyLoaderContextSettings(context, allocator);
  ZAQLogFlood(u"Internal variables inited");
  if (GetOrAddLibraryRecord(context, kLibraryIdHostSeek) == nullptr) return false;
  return RegisterInterface<NoNameHostSeek>(context, kLibraryIdHostSeek, kInterfaceIdHostSeek) &&
         RegisterInterface<NotFoundResolverFactory>(context, kLibraryIdHostSeek,
                                                    kInterfaceIdHostSeekAsyncFactory);
}
