// The interfaces of the host's component framework that cross library boundaries: the object
// base with its reference count and queries, factories, the service locator and the
// allocator and tracer services. The framework itself is the host's; these are the calls the
// libraries rely on. Operations are in slot order after IObject's three.
#pragma once

#include <cstddef>
#include <cstdint>

namespace obx {

using result_t = uint32_t;
using iid_t = uint32_t;

// A code with the top bit set is a failure.
constexpr bool Succeeded(result_t code) { return (code & 0x80000000u) == 0; }
constexpr bool Failed(result_t code) { return !Succeeded(code); }

namespace errors {
constexpr result_t kOk = 0x00000000;
constexpr result_t kFalse = 0x00000001;
constexpr result_t kDone = 0x20000000;  // a success that did nothing
constexpr result_t kNoInterface = 0x80000001;
constexpr result_t kUnexpected = 0x80000040;
constexpr result_t kOutOfMemory = 0x80000041;
constexpr result_t kNotSupported = 0x80000042;
constexpr result_t kNotImplemented = 0x80000043;
constexpr result_t kBufferTooSmall = 0x80000044;
constexpr result_t kAccessDenied = 0x80000045;
constexpr result_t kInvalidArgument = 0x80000046;
constexpr result_t kNotFound = 0x8000004C;
constexpr result_t kNotInitialized = 0x8000006B;
constexpr result_t kUnknownException = 0x80000072;
constexpr result_t kRequireViolation = 0x80000073;
constexpr result_t kInvariantViolation = 0x80000074;
constexpr result_t kEnsureViolation = 0x80000075;
}  // namespace errors

class IObject {
 public:
  static constexpr iid_t iid = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  // Id 0 and the object's own ids give that part with one more reference; others give null
  // and kNoInterface.
  virtual result_t QueryInterface(iid_t iid, void** out) = 0;

 protected:
  ~IObject() = default;
};

class IServiceLocator;

class IObjectFactory : public IObject {
 public:
  static constexpr iid_t iid = 0x80077A33;
  virtual result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) = 0;

 protected:
  ~IObjectFactory() = default;
};

class IServiceLocator : public IObject {
 public:
  static constexpr iid_t iid = 0x51C0A7E5;
  // The service with the interface id, with one reference for the caller.
  virtual result_t GetService(iid_t iid, void** out) = 0;

 protected:
  ~IServiceLocator() = default;
};

class IAllocator : public IObject {
 public:
  static constexpr iid_t iid = 0x9CCA5603;
  virtual result_t Allocate(size_t size, void** out) = 0;
  virtual result_t Reallocate(void* block, size_t size, void** out) = 0;
  virtual result_t Free(void* block) = 0;

 protected:
  ~IAllocator() = default;
};

// Trace levels the libraries use.
constexpr uint32_t kTraceLevelError = 300;
constexpr uint32_t kTraceLevelWarning = 400;
constexpr uint32_t kTraceLevelInfo = 600;
constexpr uint32_t kTraceLevelDebug = 700;

// A message is written into a buffer the tracer hands out and handed back when complete.
class ITracer : public IObject {
 public:
  static constexpr iid_t iid = 0x6EF3329B;
  // A buffer of at least `bytes` bytes for one message.
  virtual result_t GetBuffer(size_t bytes, char16_t** out) = 0;
  // Drops a buffer without writing it.
  virtual result_t ReleaseBuffer(char16_t* buffer) = 0;
  // Writes the NUL-terminated message in the buffer at the level and takes the buffer back.
  virtual result_t Trace(uint32_t level, char16_t* buffer) = 0;

 protected:
  ~ITracer() = default;
};

}  // namespace obx
