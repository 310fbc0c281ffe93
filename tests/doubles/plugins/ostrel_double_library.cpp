// The update service stand-in's library: library id 9 with an OstrelInterface that records
// what it is given in the test's control record and answers the codes set there. Its
// handle is a real OstrelContext whose first field is the loader context, freed by the stop.
#include <cstdlib>
#include <cstring>

#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "tests/doubles/ostrel_double_control.h"

namespace {

// The setting holds the record's address as hexadecimal text, so "7f10" becomes the pointer
// 0x7f10. Text without hex digits parses to 0 and comes back as null, like a missing setting. The
// address means something only within the process that wrote it.
OstrelDoubleControl* Control(const LoaderContext* context) {
  const char* text = GetLoaderSetting(context, ZAQ_OSTREL_DOUBLE_CONTROL_SETTING);
  if (text == nullptr) return nullptr;
  return reinterpret_cast<OstrelDoubleControl*>(std::strtoull(text, nullptr, 16));
}

// The capacity counts char16_t units including the terminator: with 256, at most 255 are copied
// and the rest is cut off. A null source gives an empty string. The capacity must be at least 1,
// because the terminator is written in every case.
void CopyWide(char16_t* to, size_t capacity, const char16_t* from) {
  size_t i = 0;
  for (; from != nullptr && from[i] != 0 && i + 1 < capacity; ++i) to[i] = from[i];
  to[i] = 0;
}

class OstrelDouble final : public OstrelInterface {
 public:
  // The record is looked up once here; the methods use it unchecked, relying on InitLibrary having
  // refused a null one.
  OstrelDouble(const ZAQAllocator* allocator, LoaderContext* context)
      : OstrelInterface(allocator, context), control_(Control(context)) {}

  uint32_t OstrelStart(obx::IServiceLocator* locator, ostrel::IOstrelFactory* factory,
                       OstrelContext** out, const OstrelHostCallbacks* callbacks,
                       const char16_t* data_directory, const OstrelConfigBlob* configuration,
                       const uint64_t* offline_timestamp) override {
    if (out == nullptr) return 1;
    OstrelDoubleControl& c = *control_;
    // Counted before the handle is allocated, so a start that ends with code 3 is still recorded;
    // one with a null out is not.
    ++c.starts;
    c.locator = locator;
    c.factory = factory;
    c.callbacks = callbacks;
    c.callbacks_seen = callbacks != nullptr ? *callbacks : OstrelHostCallbacks{};
    CopyWide(c.data_directory, 256, data_directory);
    c.had_configuration = configuration != nullptr;
    // This is the full size, while the bytes copied below stop at the record's buffer.
    c.configuration_size = configuration != nullptr ? configuration->size : 0;
    if (configuration != nullptr) {
      std::memcpy(c.configuration, configuration->data,
                  configuration->size < sizeof c.configuration ? configuration->size
                                                               : sizeof c.configuration);
    }
    c.had_timestamp = offline_timestamp != nullptr;
    c.timestamp = offline_timestamp != nullptr ? *offline_timestamp : 0;
    auto* handle = static_cast<OstrelContext*>(ZAQCalloc(GetAllocator(), sizeof(OstrelContext)));
    if (handle == nullptr) return 3;
    handle->context = GetLoaderContext();
    handle->allocator = GetAllocator();
    *out = handle;
    c.last_handle = handle;
    // The handle is already handed out whatever this code is, so even a start told to fail leaves
    // one for OstrelStop to free.
    return c.start_code;
  }
  uint32_t OstrelStop(OstrelContext* context) override {
    ++control_->stops;
    if (context == nullptr) return 1;
    // The same allocator as in OstrelStart; the block is freed whatever stop_code says.
    ZAQFree(GetAllocator(), context);
    return control_->stop_code;
  }
  uint32_t OstrelNeedRestart(OstrelContext*, const char16_t* database_path, bool* need) override {
    ++control_->need_restarts;
    CopyWide(control_->need_restart_path, 256, database_path);
    if (need != nullptr) *need = control_->need;
    return control_->need_restart_code;
  }
  uint32_t OstrelIsStarted(const void*, bool* started) override {
    ++control_->is_started_calls;
    if (started != nullptr) *started = control_->started;
    return control_->is_started_code;
  }
  uint32_t OstrelVerifyData(const uint8_t*, uint64_t, bool* valid) override {
    if (valid != nullptr) *valid = false;
    return 1;
  }

 private:
  OstrelDoubleControl* control_;
};

}  // namespace

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdOstrel)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry*, uint32_t) {
  if (context == nullptr || context->allocator == nullptr) return false;
  OstrelDoubleControl* control = Control(context);
  if (control == nullptr) return false;
  ApplyLoaderContextSettings(context, allocator);
  // Counting starts at 1 and lives in the test's record: fail_init_at = 2 lets the first load pass
  // and fails the second.
  const uint32_t init = ++control->inits;
  if (init == control->fail_init_at) return false;
  if (GetOrAddLibraryRecord(context, kLibraryIdOstrel) == nullptr) return false;
  // The load succeeds with the library recorded but no interface registered.
  if (init == control->no_interface_at) return true;
  return RegisterInterface<OstrelDouble>(context, kLibraryIdOstrel, kInterfaceIdOstrel);
}
