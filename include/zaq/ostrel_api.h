// The flat functions of zaq_engine_obx that start, stop and question the cloud update
// service: one service per machine, loaded into a loader context of its own that the
// service's handle keeps until the stop. Each returns a code of the error table.
#pragma once

#include <cstdint>

#include "zaq/engine_api.h"
#include "zaq/ostrel.h"

extern "C" {

// The start's paths; the plug-in directory may be null (the base's working directory).
struct OstrelStartParams {
  const char16_t* base_path;
  const char16_t* data_directory;
  const char16_t* plugin_directory;
};

}  // extern "C"

static_assert(sizeof(OstrelStartParams) == 24);

// 38: a service runs already on this machine. *out may hold a handle also after a failure;
// ZAQOstrelStop releases it.
ZAQ_FLAT_API uint32_t ZAQOstrelStartEx(obx::IServiceLocator* locator,
                                       const OstrelStartParams* params,
                                       const OstrelHostCallbacks* callbacks, OstrelContext** out);
// Stops the service and unloads it with its libraries; the handle is gone afterwards.
ZAQ_FLAT_API uint32_t ZAQOstrelStop(OstrelContext* context);
ZAQ_FLAT_API uint32_t ZAQOstrelNeedRestart(OstrelContext* context, const char16_t* base_path,
                                           bool* need);

// The result of a start that found the service running elsewhere.
constexpr uint32_t kZAQOstrelAlreadyStarted = 38;
