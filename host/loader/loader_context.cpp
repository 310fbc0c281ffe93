/*
 * Builds a loader context from plain settings in one pass: it checks the library ids, creates the
 * context, copies the texts, fills a table indexed by library id and then applies the named
 * settings. One flag, ok, carries the first failure past the remaining steps to a single exit that
 * destroys the partly filled context. Load later hands that same table to the loader.
 */
#include "host/loader/loader_context.h"

#include <cstring>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"

namespace host {

namespace {

// A NUL-terminated copy through the allocator; an empty text is no copy. False on no memory.
bool CopyText(const ZAQAllocator* allocator, const std::u16string& text, char16_t** out) {
  *out = nullptr;
  if (text.empty()) return true;
  // One extra unit holds the NUL: nine characters take (9 + 1) * 2 = 20 bytes.
  auto* copy = static_cast<char16_t*>(ZAQMalloc(allocator, (text.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return false;
  std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  copy[text.size()] = 0;
  *out = copy;
  return true;
}

}  // namespace

LoaderContext* MakeLoaderContext(const ZAQAllocator* allocator,
                                 const LoaderContextSettings& settings) {
  int32_t rows = 0;
  for (const LibraryRow& row : settings.libraries) {
    // INT32_MAX is refused as well, because the row count is id + 1 and would overflow. Checking
    // before the context exists means there is nothing to undo.
    if (row.library_id < 0 || row.library_id >= INT32_MAX) {
      ZAQLogError(u"%hs: library id %d is not valid", "host::MakeLoaderContext", row.library_id);
      return nullptr;
    }
    if (row.library_id + 1 > rows) rows = row.library_id + 1;
  }
  LoaderContext* context = CreateLoaderContext(allocator);
  if (context == nullptr) return nullptr;
  context->log_level = settings.log_level;
  context->log_callback = settings.log_callback;
  // The chain stops at the first failed copy, which leaves its own field null.
  bool ok = CopyText(allocator, settings.database_path, &context->database_path) &&
            CopyText(allocator, settings.service_directory, &context->service_directory) &&
            CopyText(allocator, settings.kwy_map_file, &context->kwy_map_file) &&
            CopyText(allocator, settings.kwy2_map_file, &context->kwy2_map_file);
  if (ok && rows > 0) {
    context->table = static_cast<LibraryTableEntry*>(
        ZAQCalloc(allocator, static_cast<size_t>(rows) * sizeof(LibraryTableEntry)));
    ok = context->table != nullptr;
    // The row count is set only once the table exists, so the two agree when a failure leads to
    // destruction.
    if (ok) context->table_rows = rows;
  }
  for (size_t i = 0; ok && i < settings.libraries.size(); ++i) {
    const LibraryRow& row = settings.libraries[i];
    LibraryTableEntry& entry = context->table[row.library_id];
    char16_t* path = nullptr;
    // The new path is copied before the old one is freed, so a failed copy leaves an earlier row
    // of the same id whole.
    ok = CopyText(allocator, row.path, &path);
    if (!ok) break;
    if (entry.path != nullptr) ZAQFree(allocator, entry.path);  // a later row of an id wins
    entry = {row.library_id, path, row.major, row.minor, row.crfix};
  }
  for (size_t i = 0; ok && i < settings.named.size(); ++i) {
    ok = SetLoaderSetting(context, settings.named[i].first.c_str(), settings.named[i].second.c_str());
  }
  if (!ok) {
    ZAQLogError(u"%hs no memory", "host::MakeLoaderContext");
    ::DestroyLoaderContext(context);
    return nullptr;
  }
  return context;
}

bool LoaderContextOwner::Load(int32_t library_id) const {
  // An empty owner loads nothing and reports false, since the allocator and table both come from
  // the context.
  if (context_ == nullptr) return false;
  return LoadDependency(context_, context_->allocator, library_id, context_->table,
                        static_cast<uint32_t>(context_->table_rows));
}

}  // namespace host
