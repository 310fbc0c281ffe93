// A deliverable carries its own copy of the foundation: its log threshold, callback and
// default allocator are not the host's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "foundation/core/memory.h"
#include "log_capture.h"

namespace {

TEST(DeliverableIsolation, KeepsItsOwnLogState) {
  LogCapture capture(ZAQ_LOG_FLOOD);
  void* module = dlopen(ZAQ_PROBE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module) << dlerror();
  using Describe = int (*)(char*, unsigned);
  auto describe = reinterpret_cast<Describe>(dlsym(module, "ProbeDescribe"));
  ASSERT_NE(nullptr, describe);
  EXPECT_EQ(nullptr, dlsym(module, "ZAQLogDebug")) << "foundation symbols stay hidden";
  EXPECT_EQ(nullptr, dlsym(module, "_Z11ZAQLogDebugPKDsz"));
  char out[8];
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, describe(out, sizeof out));
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_STREQ("probe", out);
  // The probe's warning goes to its own sink, the console, not to our capture.
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ("[warning] ProbeDescribe: probe\r\n", console);
  dlclose(module);
}

}  // namespace
