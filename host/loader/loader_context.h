// The host side of the loader: makes a loader context with its library table, as the adapter
// will for each rule database, and destroys it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zaq/loader.h"

// The loader's destruction, in the lifecycle order (foundation/loader/loader.h).
void DestroyLoaderContext(LoaderContext* context);

namespace host {

struct LibraryRow {
  int32_t library_id = 0;
  std::u16string path;
  int32_t major = kLoaderVersionMajor;
  int32_t minor = kLoaderVersionMinor;
  int32_t crfix = kLoaderVersionCrFix;
};

struct LoaderContextSettings {
  int32_t log_level = ZAQ_LOG_WARNING;
  ZAQLogCallback log_callback = nullptr;
  std::u16string database_path;      // empty: none
  std::u16string service_directory;  // empty: none
  std::u16string kwy_map_file;
  std::u16string kwy2_map_file;
  // One row per library id; the table has max id + 1 rows, rows of ids not named stay zero.
  std::vector<LibraryRow> libraries;
  // Named settings (zaq/settings.h) as {name, UTF-8 value}; a later one of a name wins.
  std::vector<std::pair<std::string, std::string>> named;
};

// A context filled from the settings (destroyed by DestroyLoaderContext), every block from the allocator; null (logged) when the
// allocator is null, a library id is negative, or memory runs out.
LoaderContext* MakeLoaderContext(const ZAQAllocator* allocator,
                                 const LoaderContextSettings& settings);

// Owns one context.
class LoaderContextOwner {
 public:
  LoaderContextOwner() = default;
  explicit LoaderContextOwner(LoaderContext* context) : context_(context) {}
  LoaderContextOwner(const LoaderContextOwner&) = delete;
  LoaderContextOwner& operator=(const LoaderContextOwner&) = delete;
  ~LoaderContextOwner() { reset(); }

  LoaderContext* get() const { return context_; }
  LoaderContext* operator->() const { return context_; }
  explicit operator bool() const { return context_ != nullptr; }
  void reset(LoaderContext* context = nullptr) {
    if (context_ != nullptr) ::DestroyLoaderContext(context_);
    context_ = context;
  }

  // Loads a library id from the context's own table.
  bool Load(int32_t library_id) const;

 private:
  LoaderContext* context_ = nullptr;
};

}  // namespace host
