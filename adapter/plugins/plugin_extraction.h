// Plug-in libraries out of an update's squeezed files: a container's records written to the
// temporary "usqeezed.file.tmp" of a folder, and a library put in place from it by one
// rename, so that a library file is always the old or the new one, whole.
#pragma once

#include <cstdarg>
#include <string>

#include "foundation/sqz/sqz.h"
#include "zaq/allocator.h"

namespace zaq_sqz {

// The temporary file every record is written to.
inline constexpr char16_t kUnsqueezeTemporaryName[] = u"usqeezed.file.tmp";

// Writes "Error: ", the message and a line feed to standard output.
class PrintfTracer : public TTracer {
 public:
  void Trace(const char16_t* format, ...) override;
};

// Reads the container and writes each record with a name to <directory>/usqeezed.file.tmp
// (the current folder without a directory; a missing directory is made with its parents):
// each time a new file (an old one, or a link, is removed first, never followed), written,
// flushed to disk; with several records the last one stays. 0, 1 after a message to the
// tracer (PrintfTracer when null), or the reader's code. *error_number is the errno of a
// failed file call (0 otherwise) when given.
int UnsqueezeToDirectory(const ZAQAllocator* allocator, const char16_t* squeezed_path,
                         const char16_t* output_directory, TTracer* tracer, int* error_number = nullptr);

// Puts the library of the squeezed file into the directory under library_name: unsqueezed to
// the temporary, then renamed over the library (the old one stays until the rename, and its
// users keep their mapping) and the directory flushed. Throws ZAQErrorException: 1 for a null
// argument, 5 when the extraction or the rename fails (the installed library untouched).
void unsqueeze_via_remove_rename(const ZAQAllocator* allocator, const char16_t* squeezed_path,
                                 const char16_t* directory, const char16_t* library_name, TTracer* tracer);

}  // namespace zaq_sqz

namespace zaq_adapter {

// Moves a file over another one so that the target is the old or the new file, whole:
// rename; across file systems a copy beside the target, flushed, renamed over it, then the
// source removed. The target's folder is flushed. 0, or the errno of the failing call.
int MoveFileReplacing(const std::u16string& from, const std::u16string& to);

// Flushes a folder's entries to disk: 0 or an errno.
int SyncDirectory(const std::u16string& directory);

}  // namespace zaq_adapter
