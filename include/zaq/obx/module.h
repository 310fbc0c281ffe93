// The exports of a component module of the host framework: its class factories, whether it
// may be unloaded, and the parent link the host sets on its objects.
#pragma once

#include <cstdint>

#include "zaq/obx/interfaces.h"

#define ZAQ_OBX_MODULE_API extern "C" __attribute__((visibility("default")))

// The factory of the class with one reference for the caller; 0x80000043 and null for an
// unknown class.
ZAQ_OBX_MODULE_API obx::result_t obxGetObjectFactory(obx::IServiceLocator* locator,
                                                     uint32_t class_id, obx::IObjectFactory** out);
// 0 when no factory or component of the module lives, else 1.
ZAQ_OBX_MODULE_API obx::result_t obxCanUnloadModule();
ZAQ_OBX_MODULE_API obx::result_t setParentObject(obx::IObject* object, obx::IObject* parent);

extern "C" {
typedef obx::result_t (*ObxGetObjectFactoryFn)(obx::IServiceLocator*, uint32_t, obx::IObjectFactory**);
typedef obx::result_t (*ObxCanUnloadModuleFn)();
typedef obx::result_t (*ObxSetParentObjectFn)(obx::IObject*, obx::IObject*);
}
