#include "engine/checks/dns/default_hostseek.h"

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "zaq/errors.h"

namespace {

ZAQHostSeekInterface* FindHostSeek(const LoaderContext* context) {
  return FindInterfaceAs<ZAQHostSeekInterface>(context, kInterfaceIdHostSeek);
}

}  // namespace

uint32_t CreateDefaultHostSeekWrapper(LoaderContext* context, const ZAQAllocator* allocator,
                                      ZAQHostSeek** out) {
  if (out == nullptr) return ZAQ_ERROR_HOSTSEEK;
  *out = nullptr;
  ZAQHostSeekInterface* hostseek = FindHostSeek(context);
  if (hostseek == nullptr) {
    ZAQLogError(u"InitDefaultHostSeek failed: QueryInterface<ZAQHostSeekInterface> returned NULL");
    return ZAQ_ERROR_HOSTSEEK;
  }
  ZAQHostSeek* record = hostseek->GetZAQHostSeek(allocator);
  if (record == nullptr) {
    ZAQLogError(u"InitDefaultHostSeek failed: GetZAQHostSeek returned NULL");
    return ZAQ_ERROR_HOSTSEEK;
  }
  const uint32_t code = hostseek->ZAQHostSeekCreate(allocator, &record->user_data);
  if (code != 0) {
    ZAQLogError(u"InitDefaultHostSeek failed: ZAQHostSeekCreate returned [%d]", code);
    ZAQFree(allocator, record);
    return ZAQ_ERROR_HOSTSEEK;
  }
  *out = record;
  return 0;
}

uint32_t DestroyDefaultHostSeekWrapper(LoaderContext* context, const ZAQAllocator* allocator,
                                       ZAQHostSeek* record) {
  ZAQHostSeekInterface* hostseek = FindHostSeek(context);
  if (hostseek == nullptr) {
    ZAQLogError(
        u"DestroyDefaultHostSeek failed: QueryInterface<ZAQHostSeekInterface> returned NULL");
    return ZAQ_ERROR_HOSTSEEK;
  }
  if (record == nullptr) return 0;
  const uint32_t code = hostseek->ZAQHostSeekDestroy(record->user_data);
  if (code != 0) {
    ZAQLogError(u"DestroyDefaultHostSeek failed: ZAQHostSeekDestroy returned [%d]", code);
    return ZAQ_ERROR_HOSTSEEK;
  }
  ZAQFree(allocator, record);
  return 0;
}
