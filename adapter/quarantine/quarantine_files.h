// The quarantine's files: names, the header line with its CRC, the envelope form and its
// parse, crash-safe writes through the host's encoder, bounded whole-file reads, the listing
// of the folder, generated identifiers and the store clock.
//
// A file is written under a temporary name the listing never takes, synced, then given its
// final name without replacing anything, and the folder is synced: a crash leaves either the
// whole file or none, plus at most a temporary that the next start removes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zaq/obx/interfaces.h"
#include "zaq/obx/quarantine.h"
#include "zaq/obx/services.h"

namespace zaq_adapter {

using zaq_engine::quarantine::QuarantineMetaInfo;

constexpr obx::result_t kQuarantineOk = 0x20000000;
constexpr obx::result_t kQuarantineNothing = 0xA0000001;
constexpr obx::result_t kQuarantineException = 0xA0000002;
constexpr obx::result_t kQuarantineLimit = 0xA0000003;
constexpr obx::result_t kQuarantineFileError = 0xA0000004;
constexpr obx::result_t kQuarantineBadValue = 0xA0000006;
constexpr obx::result_t kQuarantineNotInited = 0xA0000007;
constexpr obx::result_t kQuarantineNoEncoder = 0xA0000008;

// Names of temporaries start with this.
constexpr char16_t kQuarantineTemporaryPrefix[] = u"~quarantine-";

// Test seam: called before each step that changes the folder.
enum class QuarantineFileStep { kCreateTemporary, kWrite, kSync, kLink, kRemoveTemporary, kSyncFolder, kRemove };
using QuarantineFileStepHook = void (*)(QuarantineFileStep step);
void SetQuarantineFileStepHook(QuarantineFileStepHook hook);

struct QuarantinePaths {
  std::u16string message;
  std::u16string envelope;
};
// Throws when the identifier is no valid multibyte text.
QuarantinePaths BuildQuarantinePaths(const std::u16string& directory, int64_t time,
                                     std::string_view mime_id);

// An identifier that can name a file of the folder: not empty, no separator or NUL, not "."
// or "..".
bool IsSafeMimeId(std::string_view mime_id);
// No line feed (and, with carriage_return, no carriage return either).
bool IsSingleLine(std::string_view text, bool carriage_return);

uint32_t QuarantineHeaderCrc(std::string_view os_version, std::string_view mail_from);
std::string GenMimeHeader(const QuarantineMetaInfo& meta, std::string_view os_version, int64_t time);
std::string EnvelopeText(const QuarantineMetaInfo& meta);
// kQuarantineOk or kQuarantineFileError (fewer than three lines); throws std::runtime_error
// when the third line has no line feed.
obx::result_t ParseEnvelope(std::string_view text, QuarantineMetaInfo& out);

// Writes first + second, encoded, as a new file; a framework code (0 on success).
obx::result_t WriteQuarantineFile(obx::IQuarantineEncoder* encoder, const std::u16string& path,
                                  std::string_view first, std::string_view second);
// The whole file (no link followed, at most 4 GiB - 1); a framework code.
obx::result_t ReadObxFile(const std::u16string& path, std::string& out);
// Read and decode; a framework code.
obx::result_t ReadQuarantineFile(obx::IQuarantineEncoder* encoder, const std::u16string& path,
                                 std::string& out);

// kQuarantineOk or kQuarantineFileError.
obx::result_t WriteMimeFile(obx::IQuarantineEncoder* encoder, const std::u16string& path,
                            std::string_view message, std::string_view header);
obx::result_t WriteEnvelopeFile(obx::IQuarantineEncoder* encoder, const std::u16string& path,
                                const QuarantineMetaInfo& meta);
obx::result_t ReadEnvelopeFile(obx::IQuarantineEncoder* encoder, const std::u16string& path,
                               QuarantineMetaInfo& out);

// The size of an existing file (a link is not followed); a framework code.
obx::result_t MeasureFile(const std::u16string& path, uint64_t* size);
// 0 or -1 (errno), with the folder synced after a removal.
int RemoveQuarantineFile(const std::u16string& path);

struct ListedFile {
  std::u16string name;
  uint64_t size;
};
// The regular files (no links, no folders) whose names end in the suffix, with their sizes
// (0 when unmeasurable), in listing order; kQuarantineOk or kQuarantineFileError.
obx::result_t ListDirectory(const std::u16string& directory, std::u16string_view suffix,
                            std::vector<ListedFile>* out);
// Removes temporaries that no live writer holds.
void RemoveStaleTemporaries(const std::u16string& directory);

std::string MakeUniqueMimeId(uint64_t operation_counter);
// Seconds since 1970 (64-bit).
int64_t QuarantineTime();

// Messages of the file layer: the module-wide tracer at level 300.
void TraceFileError(std::u16string_view text);

}  // namespace zaq_adapter
