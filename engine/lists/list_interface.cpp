#include "engine/lists/list_interface.h"

#include <new>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

namespace lists {

namespace {

template <typename List>
using Handle = ListHandleObject<List>;

template <typename List, typename Cell>
List* ListOf(const Cell* cell) {
  if (cell == nullptr || cell->object == nullptr) return nullptr;
  auto* object = dynamic_cast<Handle<List>*>(cell->object);
  return object != nullptr ? object->Get() : nullptr;
}

template <typename List, typename Cell>
Cell* Create(const char* name, const ZAQAllocator* record, LoaderContext* context) {
  const ZAQAllocator* allocator = record != nullptr ? record : ZAQDefaultAllocator();
  Cell* cell = nullptr;
  List* list = nullptr;
  Handle<List>* object = nullptr;
  const uint32_t code = ZAQCallGuarded(name, [&]() -> uint32_t {
    cell = static_cast<Cell*>(ZAQMalloc(allocator, sizeof(Cell)));
    if (cell == nullptr) return ZAQ_ERROR_NO_MEMORY;
    cell->object = nullptr;
    list = new (allocator) List(allocator);
    object = new (allocator) Handle<List>(allocator, context, list);
    cell->object = object;
    return ZAQ_OK;
  });
  if (code == 0) return cell;
  if (list != nullptr) ZAQDelete(allocator, list);
  if (cell != nullptr) ZAQFree(allocator, cell);
  return nullptr;
}

template <typename List, typename Cell>
void Destroy(const char* name, Cell* cell) {
  if (cell == nullptr || cell->object == nullptr) return;
  ZAQCallGuarded(name, [&]() -> uint32_t {
    auto* object = dynamic_cast<Handle<List>*>(cell->object);
    if (object == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    const ZAQAllocator* allocator = object->GetAllocator();
    if (List* list = object->Get(); list != nullptr) ZAQDelete(allocator, list);
    ZAQDelete(allocator, object);
    ZAQFree(allocator, cell);
    return ZAQ_OK;
  });
}

// Checks the handle and runs the operation on its list, catching what it throws.
template <typename List, typename Cell, typename Body>
uint32_t WithList(const char* name, Cell* cell, Body&& body) {
  List* list = ListOf<List>(cell);
  if (list == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return ZAQCallGuarded(name, [&] { return body(*list); });
}

}  // namespace

ZAQDNSBLListImpl* DNSBLListOf(const ZAQDNSBLListImpl_* handle) {
  return ListOf<ZAQDNSBLListImpl>(handle);
}
ZAQPhraseListImpl* PhraseListOf(const ZAQPhraseListImpl_* handle) {
  return ListOf<ZAQPhraseListImpl>(handle);
}
ZAQIPListImpl* IPListOf(const ZAQIPListImpl_* handle) { return ListOf<ZAQIPListImpl>(handle); }
ZAQEMailListImpl* EMailListOf(const ZAQEMailListImpl_* handle) {
  return ListOf<ZAQEMailListImpl>(handle);
}

}  // namespace lists

using lists::WithList;

ZAQDNSBLListImpl_* DNSBLListCreate(const ZAQAllocator* allocator, LoaderContext* context) {
  return lists::Create<lists::ZAQDNSBLListImpl, ZAQDNSBLListImpl_>("DNSBLListCreate", allocator,
                                                                   context);
}
uint32_t DNSBLListAdd(ZAQDNSBLListImpl_* list, const char* zone, uint32_t weight) {
  return WithList<lists::ZAQDNSBLListImpl>("DNSBLListAdd", list,
                                           [&](auto& l) { return l.Add(zone, weight); });
}
uint32_t DNSBLGetData(ZAQDNSBLListImpl_* list, unsigned char** data, uint64_t* size) {
  if (data == nullptr || size == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return WithList<lists::ZAQDNSBLListImpl>("DNSBLGetData", list,
                                           [&](auto& l) { return l.GetData(data, size); });
}
uint32_t DNSBLSetData(ZAQDNSBLListImpl_* list, unsigned char* data, uint64_t size) {
  return WithList<lists::ZAQDNSBLListImpl>("DNSBLSetData", list,
                                           [&](auto& l) { return l.SetData(data, size); });
}
void DNSBLListDestroy(ZAQDNSBLListImpl_* list) {
  lists::Destroy<lists::ZAQDNSBLListImpl>("DNSBLListDestroy", list);
}

ZAQPhraseListImpl_* PhraseListCreate(const ZAQAllocator* allocator, LoaderContext* context) {
  return lists::Create<lists::ZAQPhraseListImpl, ZAQPhraseListImpl_>("PhraseListCreate", allocator,
                                                                     context);
}
uint32_t PhraseListAdd(ZAQPhraseListImpl_* list, const char* phrase, uint32_t weight) {
  if (phrase == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return WithList<lists::ZAQPhraseListImpl>("PhraseListAdd", list,
                                            [&](auto& l) { return l.Add(phrase, weight); });
}
uint32_t PhraseGetData(ZAQPhraseListImpl_* list, unsigned char** data, uint64_t* size) {
  if (data == nullptr || size == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return WithList<lists::ZAQPhraseListImpl>("PhraseGetData", list,
                                            [&](auto& l) { return l.GetData(data, size); });
}
uint32_t PhraseSetData(ZAQPhraseListImpl_* list, unsigned char* data, uint64_t size) {
  return WithList<lists::ZAQPhraseListImpl>("PhraseSetData", list,
                                            [&](auto& l) { return l.SetData(data, size); });
}
void PhraseListDestroy(ZAQPhraseListImpl_* list) {
  lists::Destroy<lists::ZAQPhraseListImpl>("PhraseListDestroy", list);
}

ZAQIPListImpl_* IPListCreate(const ZAQAllocator* allocator, LoaderContext* context) {
  return lists::Create<lists::ZAQIPListImpl, ZAQIPListImpl_>("IPListCreate", allocator, context);
}
uint32_t IPListAdd(ZAQIPListImpl_* list, const char* address) {
  return WithList<lists::ZAQIPListImpl>("IPListAdd", list, [&](auto& l) { return l.Add(address); });
}
uint32_t IPGetData(ZAQIPListImpl_* list, unsigned char** data, uint64_t* size) {
  if (data == nullptr || size == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return WithList<lists::ZAQIPListImpl>("IPGetData", list,
                                        [&](auto& l) { return l.GetData(data, size); });
}
uint32_t IPSetData(ZAQIPListImpl_* list, unsigned char* data, uint64_t size) {
  return WithList<lists::ZAQIPListImpl>("IPSetData", list,
                                        [&](auto& l) { return l.SetData(data, size); });
}
void IPListDestroy(ZAQIPListImpl_* list) {
  lists::Destroy<lists::ZAQIPListImpl>("IPListDestroy", list);
}

ZAQEMailListImpl_* EMailListCreate(const ZAQAllocator* allocator, LoaderContext* context) {
  return lists::Create<lists::ZAQEMailListImpl, ZAQEMailListImpl_>("EMailListCreate", allocator,
                                                                   context);
}
uint32_t EMailListAdd(ZAQEMailListImpl_* list, const char* pattern) {
  return WithList<lists::ZAQEMailListImpl>("EMailListAdd", list,
                                           [&](auto& l) { return l.Add(pattern); });
}
uint32_t EMailGetData(ZAQEMailListImpl_* list, unsigned char** data, uint64_t* size) {
  if (data == nullptr || size == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  return WithList<lists::ZAQEMailListImpl>("EMailGetData", list,
                                           [&](auto& l) { return l.GetData(data, size); });
}
uint32_t EMailSetData(ZAQEMailListImpl_* list, unsigned char* data, uint64_t size) {
  return WithList<lists::ZAQEMailListImpl>("EMailSetData", list,
                                           [&](auto& l) { return l.SetData(data, size); });
}
void EMailListDestroy(ZAQEMailListImpl_* list) {
  lists::Destroy<lists::ZAQEMailListImpl>("EMailListDestroy", list);
}
