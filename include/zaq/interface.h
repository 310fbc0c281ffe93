// The bases of every interface object registered in a loader context. The context owns the
// objects: it destroys them through the virtual destructor and frees them through its
// allocator, so no base may be copied and none is reference-counted.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/loader.h"

// Sets the calling library's log threshold; each library's foundation copy defines it.
void ZAQLogSetThreshold(int32_t level);

class AllocatorHolder {
 public:
  explicit AllocatorHolder(const ZAQAllocator* allocator) : allocator_(allocator) {}
  AllocatorHolder(const AllocatorHolder&) = delete;
  AllocatorHolder& operator=(const AllocatorHolder&) = delete;
  virtual ~AllocatorHolder() = default;
  virtual const ZAQAllocator* GetAllocator() const { return allocator_; }

 protected:
  const ZAQAllocator* allocator_;
};

class ContextHolder {
 public:
  explicit ContextHolder(LoaderContext* context) : context_(context) {}
  ContextHolder(const ContextHolder&) = delete;
  ContextHolder& operator=(const ContextHolder&) = delete;
  virtual ~ContextHolder() = default;
  virtual LoaderContext* GetLoaderContext() const { return context_; }

 protected:
  LoaderContext* context_;
};

class AbstractInterfaceImpl : public AllocatorHolder, public ContextHolder {
 public:
  AbstractInterfaceImpl(const ZAQAllocator* allocator, LoaderContext* context)
      : AllocatorHolder(allocator), ContextHolder(context) {}
  ~AbstractInterfaceImpl() override = default;
  // Inline, so it sets the threshold of the library that made the object.
  virtual void SetLogLevel(int32_t level) { ZAQLogSetThreshold(level); }
};

class VersionInterface {
 public:
  VersionInterface() = default;
  VersionInterface(const VersionInterface&) = delete;
  VersionInterface& operator=(const VersionInterface&) = delete;
  virtual ~VersionInterface() = default;
  virtual int32_t GetMajor() const = 0;
  virtual int32_t GetMinor() const = 0;
  virtual int32_t GetCrFix() const = 0;
  virtual int32_t GetBuild() const = 0;
  virtual const char* GetVersionText() const = 0;
};

class INonCopyable {
 public:
  INonCopyable() = default;
  INonCopyable(const INonCopyable&) = delete;
  INonCopyable& operator=(const INonCopyable&) = delete;
  virtual ~INonCopyable() = default;
};

// Each library's interface class derives from this; its own operations follow SetLogLevel.
class PluginInterface : public AbstractInterfaceImpl, public VersionInterface, public INonCopyable {
 public:
  PluginInterface(const ZAQAllocator* allocator, LoaderContext* context)
      : AbstractInterfaceImpl(allocator, context) {}
  ~PluginInterface() override = default;

  int32_t GetMajor() const final { return kLoaderVersionMajor; }
  int32_t GetMinor() const final { return kLoaderVersionMinor; }
  int32_t GetCrFix() const final { return kLoaderVersionCrFix; }
  int32_t GetBuild() const final { return kLoaderVersionBuild; }
  const char* GetVersionText() const final { return ZAQ_LOADER_VERSION_TEXT; }
};
