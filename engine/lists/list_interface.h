// The twenty flat operations through which the host creates, fills, exports, loads and
// destroys its user lists, five per kind. A handle is a cell holding one pointer to a handle
// object, which holds the allocator, the loader context and the list. No operation lets an
// exception out.
#pragma once

#include <cstdint>

#include "engine/lists/dnsbl_list.h"
#include "engine/lists/ip_list.h"
#include "engine/lists/regex_list.h"
#include "zaq/engine_interface.h"

namespace lists {

// The object behind a list handle; it does not own the list: Destroy frees both.
template <typename List>
class ListHandleObject final : public AbstractEngineType<List> {
 public:
  ListHandleObject(const ZAQAllocator* allocator, LoaderContext* context, List* list)
      : AbstractEngineType<List>(allocator, context), list_(list) {}
  ~ListHandleObject() override = default;
  List* Get() override { return list_; }

 private:
  List* list_;
};

// The lists behind handles, for the checks; null for a null handle, an empty cell, or a
// handle of another kind.
ZAQDNSBLListImpl* DNSBLListOf(const ZAQDNSBLListImpl_* handle);
ZAQPhraseListImpl* PhraseListOf(const ZAQPhraseListImpl_* handle);
ZAQIPListImpl* IPListOf(const ZAQIPListImpl_* handle);
ZAQEMailListImpl* EMailListOf(const ZAQEMailListImpl_* handle);

}  // namespace lists

using __ZAQDNSBLListImpl = lists::ListHandleObject<lists::ZAQDNSBLListImpl>;
using __ZAQPhraseListImpl = lists::ListHandleObject<lists::ZAQPhraseListImpl>;
using __ZAQIPListImpl = lists::ListHandleObject<lists::ZAQIPListImpl>;
using __ZAQEMailListImpl = lists::ListHandleObject<lists::ZAQEMailListImpl>;

// A null allocator record means the standard malloc, realloc and free.
ZAQDNSBLListImpl_* DNSBLListCreate(const ZAQAllocator* allocator, LoaderContext* context);
uint32_t DNSBLListAdd(ZAQDNSBLListImpl_* list, const char* zone, uint32_t weight);
uint32_t DNSBLGetData(ZAQDNSBLListImpl_* list, unsigned char** data, uint64_t* size);
uint32_t DNSBLSetData(ZAQDNSBLListImpl_* list, unsigned char* data, uint64_t size);
void DNSBLListDestroy(ZAQDNSBLListImpl_* list);

ZAQPhraseListImpl_* PhraseListCreate(const ZAQAllocator* allocator, LoaderContext* context);
uint32_t PhraseListAdd(ZAQPhraseListImpl_* list, const char* phrase, uint32_t weight);
uint32_t PhraseGetData(ZAQPhraseListImpl_* list, unsigned char** data, uint64_t* size);
uint32_t PhraseSetData(ZAQPhraseListImpl_* list, unsigned char* data, uint64_t size);
void PhraseListDestroy(ZAQPhraseListImpl_* list);

ZAQIPListImpl_* IPListCreate(const ZAQAllocator* allocator, LoaderContext* context);
uint32_t IPListAdd(ZAQIPListImpl_* list, const char* address);
uint32_t IPGetData(ZAQIPListImpl_* list, unsigned char** data, uint64_t* size);
uint32_t IPSetData(ZAQIPListImpl_* list, unsigned char* data, uint64_t size);
void IPListDestroy(ZAQIPListImpl_* list);

ZAQEMailListImpl_* EMailListCreate(const ZAQAllocator* allocator, LoaderContext* context);
uint32_t EMailListAdd(ZAQEMailListImpl_* list, const char* pattern);
uint32_t EMailGetData(ZAQEMailListImpl_* list, unsigned char** data, uint64_t* size);
uint32_t EMailSetData(ZAQEMailListImpl_* list, unsigned char* data, uint64_t size);
void EMailListDestroy(ZAQEMailListImpl_* list);
