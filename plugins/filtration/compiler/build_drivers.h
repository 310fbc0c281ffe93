// The three builds of a filtration database: into a storage the caller has open, into a file
// from sources in memory, and into a file from source files. Each source is an XML document
// or an already compiled database merged in; one error record tells the first failure.
#pragma once

#include <cstdint>

#include "foundation/storage/fstorage.h"
#include "plugins/filtration/database/filterdb.h"
#include "zaq/filtration.h"

uint32_t cfdata_compile(const ZAQAllocator* allocator, LoaderContext* context, fstorage* storage,
                        const cf_build_options* options, cf_compile_error* error,
                        const cf_source_buffer* sources, int count);
uint32_t CompileToFile(const ZAQAllocator* allocator, LoaderContext* context, const char16_t* path,
                       const cf_build_options* options, cf_compile_error* error,
                       const cf_source_buffer* sources, int count);
uint32_t CompileFilesToFile(const ZAQAllocator* allocator, LoaderContext* context,
                            const char16_t* path, const cf_build_options* options,
                            cf_compile_error* error, const cf_source_file* sources, int count);

// Merges a compiled database (a file, or an image with path null) into the database under
// construction: 0, 4 (the source cannot be opened) or 8 (the record's kind says which part).
uint32_t cf_merge_compiled(filterdb* target, const char16_t* path, const void* data,
                           uint64_t length, cf_compile_error* error);
