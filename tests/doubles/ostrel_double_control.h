// The recording stand-in of the update service library (library id 9): the test lends it a
// control record through the named setting below (its address in hexadecimal), so the
// stand-in itself can be loaded and unloaded by the code under test alone.
#pragma once

#include <cstdint>

#include "zaq/ostrel.h"

#define ZAQ_OSTREL_DOUBLE_CONTROL_SETTING "OstrelDoubleControl"

struct OstrelDoubleControl {
  // Set by the test.
  // InitLibrary calls are counted from 1: at the one numbered here it answers false, or
  // registers no interface object (0: never).
  uint32_t fail_init_at = 0;
  uint32_t no_interface_at = 0;
  uint32_t start_code = 0;
  uint32_t stop_code = 0;
  uint32_t need_restart_code = 0;
  bool need = false;
  uint32_t is_started_code = 0;
  bool started = false;
  // Recorded.
  uint32_t inits = 0;
  uint32_t starts = 0;
  uint32_t stops = 0;
  uint32_t need_restarts = 0;
  uint32_t is_started_calls = 0;
  obx::IServiceLocator* locator = nullptr;
  const void* factory = nullptr;
  const OstrelHostCallbacks* callbacks = nullptr;
  OstrelHostCallbacks callbacks_seen{};
  char16_t data_directory[256] = {};
  bool had_configuration = false;
  uint8_t configuration[256] = {};
  uint64_t configuration_size = 0;
  bool had_timestamp = false;
  uint64_t timestamp = 0;
  char16_t need_restart_path[256] = {};
  const OstrelContext* last_handle = nullptr;
};
