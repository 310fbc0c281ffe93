// The engine's side of the feature records: the data-URL list of a part and the factory that
// makes both kinds of features object (the HTML records are declared in zaq/html_features.h).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/mime/data_url.h"
#include "foundation/core/memory.h"
#include "zaq/html_features.h"

namespace Features {

class IDataUrlReader : public INonCopyable {
 public:
  ~IDataUrlReader() override = default;
  // Null for an index not below the count.
  virtual wuq::DataURL_Record* GetDataUrl(uint64_t index) const = 0;
  virtual uint64_t GetDataUrlsCount() const = 0;
};

class IDataUrlWriter : public INonCopyable {
 public:
  ~IDataUrlWriter() override = default;
  // 0 appended, 1 empty pointer (nothing added), 3 a standard exception while appending.
  virtual int AddDataUrl(wuq::DataURL_RecordPtr record) = 0;
};

class IDataUrlFeatures : public IDataUrlReader, public IDataUrlWriter {
 public:
  ~IDataUrlFeatures() override = default;
};

class DataUrlFeatures final : public IDataUrlFeatures {
 public:
  explicit DataUrlFeatures(const ZAQAllocator* allocator);
  ~DataUrlFeatures() override = default;

  wuq::DataURL_Record* GetDataUrl(uint64_t index) const override;
  uint64_t GetDataUrlsCount() const override;
  int AddDataUrl(wuq::DataURL_RecordPtr record) override;

 private:
  [[maybe_unused]] const ZAQAllocator* allocator_;  // the records' vector allocates through it
  std::vector<wuq::DataURL_RecordPtr, StdAllocator<wuq::DataURL_RecordPtr>> records_;
};

// A new factory on the record; a null object when the allocation fails.
Held<IFormatFeaturesFactory> CreateFormatFeaturesFactory(const ZAQAllocator* allocator);

// Destroys the held object and clears the holder.
template <typename T>
void DestroyHeld(Held<T>& held) {
  ZAQDelete(held.allocator, held.object);
  held.object = nullptr;
}

}  // namespace Features
