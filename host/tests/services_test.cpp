/*
 * Tests the locator, allocator and tracer together as StandardServices wires them. The literal
 * codes are the numeric results callers see: 0 for success, 0x80000001 for an interface that is
 * not there and 0x80000046 for an invalid argument.
 */
#include "host/framework/services.h"

#include <gtest/gtest.h>

namespace {

TEST(HostServices, LocatorHandsOutItsServicesWithAReference) {
  host::StandardServices services;
  void* out = nullptr;
  ASSERT_EQ(0u, services.locator->GetService(obx::IAllocator::iid, &out));
  EXPECT_EQ(static_cast<obx::IAllocator*>(services.allocator.get()), out);
  // GetService added a reference for the caller, which has to be given back.
  static_cast<obx::IAllocator*>(out)->Release();
  ASSERT_EQ(0u, services.locator->GetService(obx::ITracer::iid, &out));
  static_cast<obx::ITracer*>(out)->Release();

  EXPECT_EQ(0x80000001u, services.locator->GetService(0x0BADF00D, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0x80000046u, services.locator->GetService(obx::ITracer::iid, nullptr));
  // A service must answer to the id it is registered under.
  EXPECT_EQ(0x80000001u, services.locator->Register(obx::ITracer::iid, services.allocator.get()));
  services.locator->Unregister(obx::ITracer::iid);
  EXPECT_EQ(0x80000001u, services.locator->GetService(obx::ITracer::iid, &out));
}

TEST(HostServices, AllocatorCountsItsBlocksAndTracerItsBuffers) {
  host::StandardServices services;
  void* block = nullptr;
  ASSERT_EQ(0u, services.allocator->Allocate(32, &block));
  // Passing the same variable in and out works because the old pointer is passed by value before
  // out is cleared.
  ASSERT_EQ(0u, services.allocator->Reallocate(block, 64, &block));
  EXPECT_EQ(1, services.allocator->live_blocks());
  EXPECT_EQ(0u, services.allocator->Free(block));
  EXPECT_EQ(0, services.allocator->live_blocks());

  char16_t* buffer = nullptr;
  // Eight bytes hold four char16_t units, leaving no room for a NUL once all four are filled.
  ASSERT_EQ(0u, services.tracer->GetBuffer(8, &buffer));
  buffer[0] = u'a';
  buffer[1] = u'b';
  buffer[2] = u'c';
  buffer[3] = u'd';  // fills the buffer: the text ends at its end
  EXPECT_EQ(0u, services.tracer->Trace(300, buffer));
  EXPECT_EQ(0x80000046u, services.tracer->Trace(300, buffer));  // already handed back
  ASSERT_EQ(0u, services.tracer->GetBuffer(8, &buffer));
  EXPECT_EQ(0u, services.tracer->ReleaseBuffer(buffer));
  // The released buffer adds no line; only the traced one is recorded.
  ASSERT_EQ(1u, services.tracer->lines().size());
  EXPECT_EQ(u"abcd", services.tracer->lines()[0].text);
  EXPECT_EQ(0u, services.tracer->outstanding_buffers());
}

}  // namespace
