#include "plugins/filtration/compiler/build_drivers.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/log.h"
#include "foundation/platform/fs.h"
#include "plugins/filtration/compiler/xml_compiler.h"
#include "plugins/filtration/database/filterdb_config.h"
#include "plugins/filtration/database/filterdb_update.h"

using namespace filtration;

namespace {

constexpr uint32_t kOpenCreateReadWrite = 0x302;
constexpr uint32_t kNewFileMode = 0644;
constexpr double kDefaultDuplicateThreshold = 1000.0;
constexpr uint32_t kDbFlagOption02 = 0x10000;
constexpr uint32_t kDbFlagOwnThreshold = 0x20000;

void SetCode(cf_compile_error* e, uint32_t code, uint32_t kind, int32_t detail = 0) {
  if (e == nullptr || e->message.code != 0) return;
  e->message.code = code;
  e->message.kind = kind;
  e->message.detail = detail;
}

void SetName(cf_compile_error* e, const char16_t* path) {
  if (e == nullptr || path == nullptr) return;
  size_t n = 0;
  while (n < 511 && path[n] != 0) ++n;
  std::memcpy(e->message.file_name, path, n * sizeof(char16_t));
  e->message.file_name[n] = 0;
}

// A failure that also names the file: the name goes in with the code, into an empty record.
uint32_t Fail(cf_compile_error* e, uint32_t code, uint32_t kind, const char16_t* path,
              int32_t detail = 0) {
  if (e != nullptr && e->message.code == 0) {
    SetCode(e, code, kind, detail);
    SetName(e, path);
  }
  return code;
}

cf_build_options Resolve(const cf_build_options* options) {
  return options != nullptr ? *options : cf_build_options{0, 10000.0};
}

cf_filterdb_options NewDatabaseOptions(const cf_build_options& o) {
  cf_filterdb_options options;
  GetDefaultFilterDbOptions(&options);
  options.linguistic.flags = (o.flags & kCfBuildUtf8) != 0 ? 0x7900 : 0x3900;
  if ((o.flags & kCfBuildLinguisticFlag10000) != 0) options.linguistic.flags |= 0x10000;
  return options;
}

cf_compile_target TargetOf(filterdb* db) {
  return cf_compile_target{db->allocator, db->context,  db->linguistic,
                           db->signatures, db->catalogue, db->terms,
                           db->samples,   db->flags,     db->duplicate_threshold,
                           db->document_size_limit};
}

// Every category below a hidden one becomes hidden; an explicit stack keeps deep trees safe.
void PropagateHidden(cf_catalogue* catalogue) {
  std::vector<std::pair<cf_category*, bool>> chains;
  chains.push_back({cf_catalogue_root(catalogue), false});
  uint64_t steps = 0;
  while (!chains.empty()) {
    auto [c, hidden] = chains.back();
    chains.pop_back();
    for (; c != nullptr && steps <= catalogue->count; c = cf_category_next(c), ++steps) {
      if (hidden) c->flags |= 0x1;
      if (cf_category* child = cf_category_first_child(c)) {
        chains.push_back({child, (c->flags & 0x1) != 0});
      }
    }
  }
}

struct MergeTerms {
  wuq_terms_base* target;
  const cf_category_id_map* map;
  cf_compile_error* record;
};

int MergeTerm(const cf_term_attributes* attributes, const char* text, void* user) {
  auto* m = static_cast<MergeTerms*>(user);
  if (m->target == nullptr || m->target->status != terms::kBaseWritable) return 1;
  cf_term_attributes a = *attributes;
  a.category_id = cf_id_map_lookup(m->map, attributes->category_id);
  if (wuq_terms_base_add(m->target, &a, text) < 0) return 1;
  if (m->record != nullptr && m->record->on_cancel != nullptr &&
      m->record->on_cancel(m->record) != 0) {
    return 1;
  }
  return 0;
}

// The build's common steps over an open database; sources(i) runs source i.
template <typename Source>
uint32_t CommonSteps(filterdb* db, const cf_build_options& o, bool apply_texts,
                     cf_compile_error* e, int count, const char16_t* file_name, Source&& source) {
  if ((o.flags & kCfBuildFlag10000) != 0) db->flags |= kDbFlagOption02;
  if ((o.flags & kCfBuildOwnThreshold) != 0) {
    db->flags |= kDbFlagOwnThreshold;
    db->duplicate_threshold = o.duplicate_threshold;
  } else {
    db->duplicate_threshold = kDefaultDuplicateThreshold;
  }
  if (apply_texts && (o.flags & kCfBuildKeepSampleTexts) != 0) {
    db->flags |= kFilterDbKeepSampleTexts;
  }
  cf_compile_install_hooks(db->catalogue);
  for (int i = 0; i < count; ++i) {
    if (e != nullptr) e->source_index = static_cast<uint64_t>(i);
    if (const uint32_t r = source(i); r != 0) return r;
  }
  PropagateHidden(db->catalogue);
  if (filterdb_save(db, (o.flags & kCfBuildEditable) != 0 ? kWorkModeEditable : kWorkModeFinal) !=
      0) {
    return Fail(e, kBuildCannotSave, kKindNone, file_name);
  }
  return 0;
}

uint32_t CompileBuffer(filterdb* db, const cf_build_options& o, const cf_source_buffer& s,
                       cf_compile_error* e) {
  if (s.kind == kCfSourceCompiled) return cf_merge_compiled(db, nullptr, s.data, s.length, e);
  if (s.kind != kCfSourceXml) {
    SetCode(e, kBuildBadArgument, kKindNone);
    return kBuildBadArgument;
  }
  const cf_compile_target target = TargetOf(db);
  return cf_compile_xml_text(&target, &s, e, (o.flags & kCfBuildUtf8) != 0);
}

uint32_t CompileSourceFile(filterdb* db, const cf_build_options& o, const cf_source_file& s,
                           cf_compile_error* e) {
  if (s.kind == kCfSourceCompiled) return cf_merge_compiled(db, s.path, nullptr, 0, e);
  if (s.kind != kCfSourceXml) {
    SetCode(e, kBuildBadArgument, kKindNone);
    return kBuildBadArgument;
  }
  const cf_compile_target target = TargetOf(db);
  return cf_compile_xml_file(&target, s.path, e, (o.flags & kCfBuildUtf8) != 0);
}

// Removes a file the build made: a missing file is fine, another failure goes to the record.
void RemoveBuilt(const char16_t* path, cf_compile_error* e) {
  if (zaq::os::RemoveFile(path) != 0 && errno != ENOENT) {
    Fail(e, kBuildCannotCreate, kKindSystem, path, errno);
  }
}

// Operations 4 and 5: a new file or an update of the existing one.
template <typename Source>
uint32_t BuildFile(const ZAQAllocator* allocator, LoaderContext* context, const char16_t* path,
                   const cf_build_options* options, cf_compile_error* e, int count,
                   bool apply_texts, Source&& source) {
  const cf_build_options o = Resolve(options);
  if ((o.flags & kCfBuildAddToFile) != 0) {
    filterdb_update update;
    filterdb* db = filterdb_open_update(allocator, context, path, &update);
    if (db == nullptr) return Fail(e, kBuildCannotOpen, kKindNone, path);
    uint32_t r = CommonSteps(db, o, apply_texts, e, count, path,
                             [&](int i) { return source(db, o, i); });
    if (filterdb_close_update(db, &update, r == 0) != 0 && r == 0) {
      r = Fail(e, kBuildCannotSave, kKindSystem, path, errno);
    }
    return r;
  }
  if (zaq::os::RemoveFile(path) != 0 && errno != ENOENT) {
    return Fail(e, kBuildCannotCreate, kKindSystem, path, errno);
  }
  fstorage* storage = fstorage_create(allocator);
  const uint32_t project = kFilterDbProjectId;
  if (storage == nullptr ||
      fstorage_connect(storage, path, kOpenCreateReadWrite, kNewFileMode, &project) !=
          FSTORAGE_OK) {
    if (storage != nullptr) fstorage_destroy(storage);
    RemoveBuilt(path, e);
    return Fail(e, kBuildCannotCreate, kKindNone, path);
  }
  const cf_filterdb_options db_options = NewDatabaseOptions(o);
  filterdb* db = filterdb_create(allocator, context, &db_options, storage);
  if (db == nullptr) {
    fstorage_close(storage);
    fstorage_destroy(storage);
    RemoveBuilt(path, e);
    return Fail(e, kBuildCannotCreate, kKindNone, path);
  }
  db->flags |= kFilterDbOwnsStorage;
  uint32_t r = CommonSteps(db, o, apply_texts, e, count, path,
                           [&](int i) { return source(db, o, i); });
  if (filterdb_close(db) != 0 && r == 0) r = Fail(e, kBuildCannotSave, kKindNone, path);
  if (r != 0) RemoveBuilt(path, e);
  return r;
}

}  // namespace

uint32_t cf_merge_compiled(filterdb* target, const char16_t* path, const void* data,
                           uint64_t length, cf_compile_error* e) {
  if (path != nullptr && e != nullptr && e->on_file_start != nullptr) {
    e->on_file_start(e, path);
  }
  const uint32_t saved = lp_flags(target->linguistic);
  lp_set_flags(target->linguistic, saved & ~0x3000u);
  filterdb* source = path != nullptr
                         ? filterdb_open_merge(target->allocator, target->context, path)
                         : filterdb_open_merge_memory(target->allocator, target->context, data,
                                                      length);
  if (source == nullptr) {
    lp_set_flags(target->linguistic, saved);
    return Fail(e, kBuildCannotOpen, kKindNone, path);
  }
  cf_category_id_map map;
  cf_id_map_init(&map, target->allocator);
  uint32_t kind = kKindNone;
  if (cf_catalogue_merge(target->catalogue, source->catalogue, &map, e) != 0) {
    kind = kKindCatalogue;
  } else {
    cf_id_map_sort(&map);
    if (sigdb_merge(target->signatures, source->signatures, &map) != 0) {
      kind = kKindSignatures;
    } else if (source->terms == nullptr || source->terms->status != terms::kBaseReadOnly) {
      kind = kKindTerms;
    } else {
      MergeTerms merge{target->terms, &map, e};
      const terms::terms_merge_context context{MergeTerm, &merge};
      if (wuq_terms_base_enumerate(source->terms, &context) != 0) kind = kKindTerms;
    }
  }
  lp_set_flags(target->linguistic, saved);
  filterdb_close(source);
  cf_id_map_free(&map);
  if (kind != kKindNone) return Fail(e, kBuildFailed, kind, path);
  return 0;
}

uint32_t cfdata_compile(const ZAQAllocator* allocator, LoaderContext* context, fstorage* storage,
                        const cf_build_options* options, cf_compile_error* e,
                        const cf_source_buffer* sources, int count) {
  if (storage == nullptr || sources == nullptr || count <= 0) {
    SetCode(e, kBuildBadArgument, kKindNone);
    return kBuildBadArgument;
  }
  const cf_build_options o = Resolve(options);
  const cf_filterdb_options db_options = NewDatabaseOptions(o);
  filterdb* db = filterdb_create(allocator, context, &db_options, storage);
  if (db == nullptr) {
    SetCode(e, kBuildCannotCreate, kKindNone);
    return kBuildCannotCreate;
  }
  const uint32_t r = CommonSteps(db, o, true, e, count, nullptr, [&](int i) {
    return CompileBuffer(db, o, sources[i], e);
  });
  filterdb_close(db);
  return r;
}

uint32_t CompileToFile(const ZAQAllocator* allocator, LoaderContext* context, const char16_t* path,
                       const cf_build_options* options, cf_compile_error* e,
                       const cf_source_buffer* sources, int count) {
  if (path == nullptr || sources == nullptr || count <= 0) {
    SetCode(e, kBuildBadArgument, kKindNone);
    return kBuildBadArgument;
  }
  return BuildFile(allocator, context, path, options, e, count, true,
                   [&](filterdb* db, const cf_build_options& o, int i) {
                     return CompileBuffer(db, o, sources[i], e);
                   });
}

uint32_t CompileFilesToFile(const ZAQAllocator* allocator, LoaderContext* context,
                            const char16_t* path, const cf_build_options* options,
                            cf_compile_error* e, const cf_source_file* sources, int count) {
  if (path == nullptr || sources == nullptr || count <= 0) {
    SetCode(e, kBuildBadArgument, kKindNone);
    return kBuildBadArgument;
  }
  return BuildFile(allocator, context, path, options, e, count, false,
                   [&](filterdb* db, const cf_build_options& o, int i) {
                     return CompileSourceFile(db, o, sources[i], e);
                   });
}
