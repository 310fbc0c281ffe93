// The call frame of every flat function that reaches one EngineInterface operation through a
// handle: the handle's cell gives the engine object, its loader context the engine
// interface. The frame hands the process log level to the context's interfaces when it has
// changed, and turns every failure into a code with a log line naming the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "zaq/engine_api.h"
#include "zaq/engine_interface.h"

namespace zaq_adapter {

// Fills the argument positions of the frame's name beyond the real ones.
struct EmptyStruct {};

// The spelling of a type in the frame's name, the same with every compiler.
template <typename T>
struct TypeName;

#define ZAQ_ADAPTER_TYPE_NAME(type, text)                     \
  template <>                                                 \
  struct TypeName<type> {                                     \
    static void Put(std::string& out) { out += text; }        \
  };

ZAQ_ADAPTER_TYPE_NAME(EmptyStruct, "EmptyStruct")
ZAQ_ADAPTER_TYPE_NAME(char, "char")
ZAQ_ADAPTER_TYPE_NAME(unsigned char, "unsigned char")
ZAQ_ADAPTER_TYPE_NAME(bool, "bool")
ZAQ_ADAPTER_TYPE_NAME(int, "int")
ZAQ_ADAPTER_TYPE_NAME(unsigned int, "unsigned int")
ZAQ_ADAPTER_TYPE_NAME(unsigned long, "unsigned __int64")
ZAQ_ADAPTER_TYPE_NAME(ZAQAllocator, "ZAQAllocator")
ZAQ_ADAPTER_TYPE_NAME(ZAQDataBaseImpl, "ZAQDataBaseImpl")
ZAQ_ADAPTER_TYPE_NAME(ZAQSessionImpl, "ZAQSessionImpl")
ZAQ_ADAPTER_TYPE_NAME(ZAQCheckCallbacks, "ZAQCheckCallbacks")
ZAQ_ADAPTER_TYPE_NAME(ZAQEnvelope, "ZAQEnvelope")
ZAQ_ADAPTER_TYPE_NAME(ZAQCheckConfig, "ZAQCheckConfig")
ZAQ_ADAPTER_TYPE_NAME(ZAQFilterCheckOptions, "ZAQFilterCheckOptions")
ZAQ_ADAPTER_TYPE_NAME(ZAQBWLists, "ZAQBWLists")
ZAQ_ADAPTER_TYPE_NAME(ZAQCheckResult, "ZAQCheckResult")
ZAQ_ADAPTER_TYPE_NAME(ZAQSrvCheckResult, "ZAQSrvCheckResult")
ZAQ_ADAPTER_TYPE_NAME(ZAQSrvMIMEInfo, "ZAQSrvMIMEInfo")
ZAQ_ADAPTER_TYPE_NAME(ZAQSrvMIMEPartInfo, "ZAQSrvMIMEPartInfo")
ZAQ_ADAPTER_TYPE_NAME(ContentEntity, "ContentEntity")
ZAQ_ADAPTER_TYPE_NAME(ZAQDataBaseInfo, "ZAQDataBaseInfo")
ZAQ_ADAPTER_TYPE_NAME(ZAQFilterOptions, "ZAQFilterOptions")
ZAQ_ADAPTER_TYPE_NAME(ZAQDNSBLListImpl_, "ZAQDNSBLListImpl_")
ZAQ_ADAPTER_TYPE_NAME(ZAQPhraseListImpl_, "ZAQPhraseListImpl_")
ZAQ_ADAPTER_TYPE_NAME(ZAQIPListImpl_, "ZAQIPListImpl_")
ZAQ_ADAPTER_TYPE_NAME(ZAQEMailListImpl_, "ZAQEMailListImpl_")
ZAQ_ADAPTER_TYPE_NAME(zaq_engine::DmarcResult, "zaq_engine::DmarcResult")
ZAQ_ADAPTER_TYPE_NAME(zaq_engine::SpfResult, "zaq_engine::SpfResult")
ZAQ_ADAPTER_TYPE_NAME(zaq_engine::DkimResult, "zaq_engine::DkimResult")
ZAQ_ADAPTER_TYPE_NAME(zaq_engine::ParsedDomains, "zaq_engine::ParsedDomains")
ZAQ_ADAPTER_TYPE_NAME(obx::types::string_t, "obx::types::basic_string_t<char>")
#undef ZAQ_ADAPTER_TYPE_NAME

template <typename T>
struct TypeName<const T> {
  static void Put(std::string& out) {
    out += "const ";
    TypeName<T>::Put(out);
  }
};
template <typename T>
struct TypeName<T*> {
  static void Put(std::string& out) {
    TypeName<T>::Put(out);
    out += '*';
  }
};
template <typename T>
struct TypeName<T&> {
  static void Put(std::string& out) {
    TypeName<T>::Put(out);
    out += '&';
  }
};
template <typename T>
struct TypeName<obx::types::vector_t<T>> {
  static void Put(std::string& out) {
    out += "obx::types::vector_t<";
    TypeName<T>::Put(out);
    out += '>';
  }
};

constexpr size_t kFrameArguments = 10;

// "InterfaceFuncCaller<N, EngineInterface, A1, ..., A10>::InterfaceFuncCaller".
template <typename... P>
const char* FrameName() {
  static_assert(sizeof...(P) <= kFrameArguments);
  static const std::string name = [] {
    std::string out = "InterfaceFuncCaller<" + std::to_string(sizeof...(P)) + ", EngineInterface";
    ((out += ", ", TypeName<P>::Put(out)), ...);
    for (size_t i = sizeof...(P); i < kFrameArguments; ++i) out += ", EmptyStruct";
    out += ">::InterfaceFuncCaller";
    return out;
  }();
  return name.c_str();
}

// The engine object of a handle's cell (every handle points to one pointer).
inline AbstractInterfaceImpl* CellObject(const void* handle) {
  return handle != nullptr ? *static_cast<AbstractInterfaceImpl* const*>(handle) : nullptr;
}

// Hands a changed process log level to every interface of the context, once.
void PropagateLogLevel(LoaderContext* context);

// The engine interface of the context: the first item with its id decides.
inline EngineInterface* FindEngine(const LoaderContext* context) {
  return FindInterfaceAs<EngineInterface>(context, kInterfaceIdEngine);
}

template <typename... P, typename... A>
uint32_t CallEngine(const void* source, uint32_t (EngineInterface::*operation)(P...),
                    A&&... args) noexcept {
  uint32_t result = 0;
  try {
    if (source == nullptr) throw ZAQErrorException(ZAQ_ERROR_INVALID_ARGUMENT);
    AbstractInterfaceImpl* object = CellObject(source);
    if (object == nullptr) {
      ZAQLogError(u"Engine is not initialized correctly");
      throw ZAQErrorException(ZAQ_ERROR_ENGINE_INIT);
    }
    LoaderContext* context = object->GetLoaderContext();
    PropagateLogLevel(context);
    EngineInterface* engine = FindEngine(context);
    if (engine == nullptr) {
      ZAQLogError(u"Can't query Engine interface");
      throw ZAQErrorException(ZAQ_ERROR_ENGINE_INIT);
    }
    result = (engine->*operation)(std::forward<A>(args)...);
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", FrameName<P...>(), e.name());
    result = static_cast<uint32_t>(e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: std::exception: %hs", FrameName<P...>(), e.what());
    result = ZAQ_ERROR_INTERNAL;
  } catch (...) {
    ZAQLogError(u"%hs: unknown exception caught", FrameName<P...>());
    result = ZAQ_ERROR_INTERNAL;
  }
  return result;
}

// The flat function's line about its result.
enum class SuccessLog { kInfo, kNone };
inline uint32_t Logged(const char* function, uint32_t result,
                       SuccessLog success = SuccessLog::kInfo) {
  if (result != 0) {
    ZAQLogError(u"%hs: error %d", function, static_cast<int>(result));
  } else if (success == SuccessLog::kInfo) {
    ZAQLogInfo(u"%hs: error %d", function, 0);
  }
  return result;
}

}  // namespace zaq_adapter
