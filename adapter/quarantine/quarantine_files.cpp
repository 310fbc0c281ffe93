/*
 * Stores a held message as two encoded files, one with a generated header line followed by the
 * mail and one with the envelope fields, and reads them back. A write builds the whole text in
 * memory, encodes it in place, puts it in a temporary file, syncs that and only then links it to
 * the final name. A read runs the other way: load the whole file, decode it in place, then parse
 * it. The inner functions return detailed codes and trace the cause, while the mime and envelope
 * wrappers reduce these to kQuarantineOk or kQuarantineFileError. The only state kept between
 * calls is an atomic step hook.
 */
#include "adapter/quarantine/quarantine_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "adapter/module/module.h"
#include "adapter/quarantine/rw_lock.h"
#include "foundation/obx/convert.h"
#include "foundation/obx/result.h"
#include "foundation/obx/trace.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/dirent.h"
#include "foundation/platform/fs.h"
#include "foundation/platform/sync.h"
#include "foundation/platform/timeofday.h"
#include "foundation/platform/utf.h"
#include "foundation/sqz/sqz.h"

namespace zaq_adapter {
namespace {

std::atomic<QuarantineFileStepHook> g_step_hook{nullptr};

// Runs just before the step it names. The hook is loaded once into a local, so clearing it from
// another thread between the test and the call cannot lead to a call through null.
void Step(QuarantineFileStep step) {
  if (QuarantineFileStepHook hook = g_step_hook.load()) hook(step);
}

// "text(0x0000abcd)" of a framework code.
std::u16string CodeText(obx::result_t code) {
  const obx::types::wstring_t text = obx::FormatResultCode(code);
  // The text takes 12 characters, "(0x", eight digits and ")", plus the terminator, so 16 bytes
  // are enough.
  char hex[16];
  std::snprintf(hex, sizeof hex, "(0x%08" PRIx32 ")", code);
  return std::u16string(text.c_str(), text.size()) + ZAQToUtf16(hex);
}

std::u16string Decimal(uint64_t value) { return ZAQToUtf16(std::to_string(value)); }

// The folder part of a path, with its separator.
std::u16string FolderOf(const std::u16string& path) {
  // Both separators count, and the cut keeps the one it found: "/q/17_abc.mime" gives "/q/". A
  // bare file name gives an empty folder, which makes the temporary's path relative as well.
  const size_t cut = path.find_last_of(u"/\\");
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut + 1);
}

// Closes the descriptor and removes the temporary unless it was handed on.
class Temporary {
 public:
  // Covers every early return of WriteQuarantineFile. A name that is still set means the write did
  // not finish, so the partial file goes; after success the name has been cleared and only the
  // descriptor is closed.
  ~Temporary() {
    CloseFileHandle(&fd);
    if (!name.empty()) zaq::os::RemoveFile(name.c_str());
  }
  int fd = kInvalidFile;
  std::u16string name;
};

}  // namespace

void SetQuarantineFileStepHook(QuarantineFileStepHook hook) { g_step_hook.store(hook); }

// The text is dropped when the module has no tracer, so callers still have to return their error
// code.
void TraceFileError(std::u16string_view text) {
  const obx::Ptr<obx::ITracer> tracer = ModuleTracer();
  if (tracer) obx::TraceText(tracer.get(), 300, text.data(), text.size());
}

// The identifier becomes part of a file name, so it may not be empty, a dot entry or contain a
// separator.
bool IsSafeMimeId(std::string_view mime_id) {
  if (mime_id.empty() || mime_id == "." || mime_id == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end before the NUL
  // and an embedded one would pass.
  return mime_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Envelope fields are ended by line feeds, so a feed inside one would shift all the fields after
// it when the envelope is parsed. With carriage_return set, a '\r' is refused too.
bool IsSingleLine(std::string_view text, bool carriage_return) {
  return text.find('\n') == std::string_view::npos &&
         (!carriage_return || text.find('\r') == std::string_view::npos);
}

// The directory must already end with a separator, because the name is appended directly. With
// "/q/", time 17 and "abc" the pair is "/q/17_abc.mime" and "/q/17_abc.envelope". Both share one
// stem, so either file can be found from the other. Throws when the identifier cannot be
// converted.
QuarantinePaths BuildQuarantinePaths(const std::u16string& directory, int64_t time,
                                     std::string_view mime_id) {
  obx::types::wstring_t wide;
  if (obx::Failed(obx::MultiByteToWide(mime_id.data(), mime_id.size(), wide))) {
    throw std::runtime_error("the identifier is no multibyte text");
  }
  const std::u16string stem = directory + Decimal(static_cast<uint64_t>(time)) + u"_" +
                              std::u16string(wide.c_str(), wide.size());
  return {stem + u".mime", stem + u".envelope"};
}

// The checksum covers the version text directly followed by the sender, so changing the order or
// adding a separator would change the number for the same mail.
uint32_t QuarantineHeaderCrc(std::string_view os_version, std::string_view mail_from) {
  std::string joined(os_version);
  joined.append(mail_from);
  return zaq_sqz::Crc32(joined.data(), joined.size());
}

std::string GenMimeHeader(const QuarantineMetaInfo& meta, std::string_view os_version, int64_t time) {
  const std::string_view mail_from(meta.mail_from.data(), meta.mail_from.size());
  const time_t when = static_cast<time_t>(time);
  struct tm local {};
  // Stays an empty string when the local time cannot be worked out; the header is then still
  // written, with nothing after "; ".
  char date[64] = "";
  if (localtime_r(&when, &local) != nullptr) {
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &local);
  }
  std::string line = "Received: from ";
  line.append(meta.received_from.data(), meta.received_from.size());
  line += " by ZAQQuarantine crc=";
  line += std::to_string(static_cast<unsigned long long>(QuarantineHeaderCrc(os_version, mail_from)));
  line += "; ";
  line += date;
  // The feed ends the header line, since WriteMimeFile puts the message straight after it.
  line += "\n";
  return line;
}

// Every field starts with "#", so even an empty one gives a non-empty line, which ParseEnvelope
// insists on. Fields "a", "b", "c" and one line "x" give "#a\n#b\n#c\n#x\n". Only the first of the
// free lines has a "#" before it. The layout must change together with ParseEnvelope.
std::string EnvelopeText(const QuarantineMetaInfo& meta) {
  std::string text = "#";
  text.append(meta.received_from.data(), meta.received_from.size());
  text += "\n#";
  text.append(meta.middle_text.data(), meta.middle_text.size());
  text += "\n#";
  text.append(meta.mail_from.data(), meta.mail_from.size());
  text += "\n#";
  for (const obx::types::string_t& line : meta.lines) {
    text.append(line.data(), line.size());
    text += "\n";
  }
  return text;
}

// Reverses EnvelopeText. Failure comes in two forms: an error code when one of the three head
// lines is missing or empty, and an exception when the third has no feed. In both cases out is
// still untouched, as it is filled only after these checks.
obx::result_t ParseEnvelope(std::string_view text, QuarantineMetaInfo& out) {
  // Three non-empty lines, the first two ended by a line feed.
  std::string_view heads[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (at >= text.size()) return kQuarantineFileError;
    // A missing feed gives npos, which min turns into the end of the text; the next round then
    // starts past the end and fails.
    const size_t end = std::min(text.find('\n', at), text.size());
    if (end == at) return kQuarantineFileError;
    heads[i] = text.substr(at, end - at);
    at = end + 1;
  }
  // Past the third line's feed and the fourth "#".
  const size_t rest = heads[0].size() + heads[1].size() + heads[2].size() + 3;
  if (rest > text.size()) throw std::runtime_error("the envelope's third line has no line feed");
  // Skips the leading mark. The length cannot wrap, because empty heads were refused above.
  out.received_from.assign(heads[0].data() + 1, heads[0].size() - 1);
  out.middle_text.assign(heads[1].data() + 1, heads[1].size() - 1);
  out.mail_from.assign(heads[2].data() + 1, heads[2].size() - 1);
  out.lines.clear();
  std::string_view tail = text.substr(rest);
  if (!tail.empty()) tail.remove_prefix(1);
  // A feed ends a line rather than separating two, so "x\ny\n" and "x\ny" both give x and y, while
  // an empty line in between is kept as an empty entry.
  while (!tail.empty()) {
    const size_t feed = tail.find('\n');
    if (feed == std::string_view::npos) {
      out.lines.emplace_back(tail.data(), tail.size());
      break;
    }
    out.lines.emplace_back(tail.data(), feed);
    tail.remove_prefix(feed + 1);
  }
  return kQuarantineOk;
}

// Joins the two parts, encodes them and gives the file its final name only once its content is
// written and synced. Returns 0 on success; any failure up to the link removes the temporary
// through its destructor.
obx::result_t WriteQuarantineFile(obx::IQuarantineEncoder* encoder, const std::u16string& path,
                                  std::string_view first, std::string_view second) {
  std::string plain;
  try {
    plain.reserve(first.size() + second.size());
    plain.append(first);
    plain.append(second);
  } catch (const std::exception& e) {
    TraceFileError(u"QuarantineFile append error:" + ZAQToUtf16(e.what()));
    return obx::errors::kOutOfMemory;
  }
  // The encoder takes a 32-bit length, so the joined size is checked before it is narrowed.
  if (plain.size() > std::numeric_limits<uint32_t>::max()) {
    TraceFileError(u"QuarantineFile Encode error:" + CodeText(Win32ErrorToResult(223)) +
                   u",size=" + Decimal(plain.size()));
    return Win32ErrorToResult(223);
  }
  const uint32_t size = static_cast<uint32_t>(plain.size());
  // Encoding happens in place and keeps the length, and it comes before any file is created, so a
  // refusal leaves nothing on disk. A missing encoder is an error, not a reason to write plain
  // text.
  if (encoder == nullptr || encoder->Encode(plain.data(), size) < 0) {
    const obx::result_t code = Win32ErrorToResult(87);
    TraceFileError(u"QuarantineFile Encode error:" + CodeText(code) + u",size=" + Decimal(size));
    return code;
  }
  Temporary temporary;
  Step(QuarantineFileStep::kCreateTemporary);
  // The temporary goes in the target's own folder because a hard link cannot cross file systems,
  // and its prefix is what RemoveStaleTemporaries looks for.
  temporary.fd = zaq::os::CreateUniqueFile((FolderOf(path) + kQuarantineTemporaryPrefix).c_str(),
                                           &temporary.name);
  if (temporary.fd == kInvalidFile) {
    const obx::result_t code = LastErrorResult();
    TraceFileError(u"QuarantineFile Create error:" + CodeText(code) + u",file:" + path);
    return code;
  }
  // Held while the file is written, so that another store's start leaves it alone.
  zaq::os::TryLockFirstByte(temporary.fd, true);
  uint64_t written = 0;
  while (written < size) {
    Step(QuarantineFileStep::kWrite);
    const int64_t n = zaq::os::WriteSome(temporary.fd, plain.data() + written, size - written);
    // A write may take only part of the data, hence the loop. Zero progress counts as failure, as
    // it would otherwise loop forever, and it needs a fixed code because no system error was
    // reported.
    if (n <= 0) {
      const obx::result_t code = n < 0 ? LastErrorResult() : Win32ErrorToResult(112);
      TraceFileError(u"QuarantineFile Write error:" + CodeText(code) + u",bytesToWrite=" +
                     Decimal(size) + u",written=" + Decimal(written));
      return code;
    }
    written += static_cast<uint64_t>(n);
  }
  // The data must reach the disk before the link, or a crash could leave the final name on
  // incomplete content.
  Step(QuarantineFileStep::kSync);
  if (zaq::os::SyncFile(temporary.fd) != 0) {
    const obx::result_t code = LastErrorResult();
    TraceFileError(u"QuarantineFile Write error:" + CodeText(code) + u",bytesToWrite=" +
                   Decimal(size) + u",written=" + Decimal(written));
    return code;
  }
  Step(QuarantineFileStep::kLink);
  if (zaq::os::LinkNewName(temporary.name.c_str(), path.c_str()) != 0) {
    const obx::result_t code = LastErrorResult();
    TraceFileError(u"QuarantineFile Create error:" + CodeText(code) + u",file:" + path);
    return code;
  }
  Step(QuarantineFileStep::kRemoveTemporary);
  zaq::os::RemoveFile(temporary.name.c_str());
  // Stops the destructor from removing the same name a second time.
  temporary.name.clear();
  Step(QuarantineFileStep::kSyncFolder);
  // Comes last so that it covers both the new name and the removal of the temporary.
  zaq::os::SyncParentDirectory(path.c_str());
  return 0;
}

// Loads the raw, still encoded bytes. Each exit after the open has to close the descriptor by
// hand, as no guard object is used here.
obx::result_t ReadObxFile(const std::u16string& path, std::string& out) {
  int fd = kInvalidFile;
  obx::result_t code = OpenFileHandle(&fd, path.c_str(), zaq::os::Access::kRead,
                                      zaq::os::Creation::kOpenExisting);
  if (code != 0) {
    TraceFileError(u"ReadObxFile Open error:" + CodeText(code) + u",file:" + path);
    return code;
  }
  const int64_t size = zaq::os::FileSize(fd);
  // The upper bound lets ReadQuarantineFile narrow the size to the decoder's 32-bit length without
  // loss.
  if (size < 0 || static_cast<uint64_t>(size) > std::numeric_limits<uint32_t>::max()) {
    code = size < 0 ? LastErrorResult() : Win32ErrorToResult(223);
    TraceFileError(u"ReadObxFile GetSize error:" + CodeText(code));
    CloseFileHandle(&fd);
    return code;
  }
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::exception&) {
    CloseFileHandle(&fd);
    return obx::errors::kOutOfMemory;
  }
  uint64_t got = 0;
  while (got < static_cast<uint64_t>(size)) {
    const int64_t n = zaq::os::ReadSome(fd, out.data() + got, static_cast<size_t>(size) - got);
    if (n <= 0) {
      // A file that shrank under us is as bad as a failed read.
      code = n < 0 ? LastErrorResult() : Win32ErrorToResult(38);
      TraceFileError(u"ReadObxFile Read error:" + CodeText(code) + u",bytesToRead=" +
                     Decimal(static_cast<uint64_t>(size)) + u",read=" + Decimal(got));
      CloseFileHandle(&fd);
      out.clear();
      return code;
    }
    got += static_cast<uint64_t>(n);
  }
  CloseFileHandle(&fd);
  return 0;
}

obx::result_t ReadQuarantineFile(obx::IQuarantineEncoder* encoder, const std::u16string& path,
                                 std::string& out) {
  obx::result_t code = ReadObxFile(path, out);
  if (code != 0) return code;
  if (encoder == nullptr || encoder->Decode(out.data(), static_cast<uint32_t>(out.size())) < 0) {
    code = Win32ErrorToResult(13);
    TraceFileError(u"QuarantineFile Decode error:" + CodeText(code) + u",size=" + Decimal(out.size()));
    // Drops the bytes so that a caller cannot take half-decoded data for a message.
    out.clear();
    return code;
  }
  return 0;
}

obx::result_t WriteMimeFile(obx::IQuarantineEncoder* encoder, const std::u16string& path,
                            std::string_view message, std::string_view header) {
  // The header is passed as the first part, so it stands at the top of the stored mail; the
  // detailed code survives only in the trace.
  return WriteQuarantineFile(encoder, path, header, message) == 0 ? kQuarantineOk : kQuarantineFileError;
}

obx::result_t WriteEnvelopeFile(obx::IQuarantineEncoder* encoder, const std::u16string& path,
                                const QuarantineMetaInfo& meta) {
  return WriteQuarantineFile(encoder, path, EnvelopeText(meta), {}) == 0 ? kQuarantineOk
                                                                          : kQuarantineFileError;
}

// Read and decode failures come back as a code, but the exception ParseEnvelope can throw passes
// through to the caller.
obx::result_t ReadEnvelopeFile(obx::IQuarantineEncoder* encoder, const std::u16string& path,
                               QuarantineMetaInfo& out) {
  std::string text;
  if (ReadQuarantineFile(encoder, path, text) != 0) return kQuarantineFileError;
  return ParseEnvelope(text, out);
}

// When the open fails, *size is left as it was, so callers should set it first, as ListDirectory
// does. A failed measurement stores 0.
obx::result_t MeasureFile(const std::u16string& path, uint64_t* size) {
  int fd = kInvalidFile;
  const obx::result_t code = OpenFileHandle(&fd, path.c_str(), zaq::os::Access::kNone,
                                            zaq::os::Creation::kOpenExisting);
  if (code != 0) return code;
  const int64_t measured = zaq::os::FileSize(fd);
  const obx::result_t result = measured < 0 ? LastErrorResult() : 0;
  CloseFileHandle(&fd);
  *size = measured < 0 ? 0 : static_cast<uint64_t>(measured);
  return result;
}

int RemoveQuarantineFile(const std::u16string& path) {
  Step(QuarantineFileStep::kRemove);
  // The folder is synced only after a successful removal, to make the removal itself last.
  if (zaq::os::RemoveFile(path.c_str()) != 0) return -1;
  zaq::os::SyncParentDirectory(path.c_str());
  return 0;
}

obx::result_t ListDirectory(const std::u16string& directory, std::u16string_view suffix,
                            std::vector<ListedFile>* out) {
  out->clear();
  zaq::DIR* stream = zaq::opendir(directory.c_str());
  if (stream == nullptr) return kQuarantineFileError;
  while (zaq::dirent* entry = zaq::readdir(stream)) {
    const std::u16string_view name(entry->d_name, entry->d_namlen);
    // The length test must come before the substr, since the subtraction would wrap for names
    // shorter than the suffix.
    if (name == u"." || name == u".." || name.size() < suffix.size() ||
        name.substr(name.size() - suffix.size()) != suffix) {
      continue;
    }
    const std::u16string path = directory + std::u16string(name);
    if (!zaq::os::IsPlainFile(path.c_str())) continue;
    uint64_t size = 0;
    // A file that cannot be measured is still listed, with size 0.
    MeasureFile(path, &size);
    out->push_back({std::u16string(name), size});
  }
  zaq::closedir(stream);
  return kQuarantineOk;
}

void RemoveStaleTemporaries(const std::u16string& directory) {
  zaq::DIR* stream = zaq::opendir(directory.c_str());
  if (stream == nullptr) return;
  const std::u16string_view prefix(kQuarantineTemporaryPrefix);
  // Names are gathered first and removed after the stream is closed, so the folder does not change
  // while it is being read.
  std::vector<std::u16string> stale;
  while (zaq::dirent* entry = zaq::readdir(stream)) {
    const std::u16string_view name(entry->d_name, entry->d_namlen);
    if (name.substr(0, prefix.size()) == prefix) stale.push_back(directory + std::u16string(name));
  }
  zaq::closedir(stream);
  // Pairs with the first-byte lock taken in WriteQuarantineFile, which marks a temporary as in
  // use.
  for (const std::u16string& path : stale) zaq::os::RemoveUnusedFile(path.c_str());
}

// Joins thread id, microseconds and counter as plain digits: 12, 345 and 6 give "123456". Digits
// alone also pass IsSafeMimeId, so the result can go into a file name.
std::string MakeUniqueMimeId(uint64_t operation_counter) {
  int32_t seconds = 0;
  int32_t microseconds = 0;
  zaq::gettimeofday(&seconds, &microseconds);
  std::string id = std::to_string(zaq::os::CurrentThreadId());
  id += std::to_string(static_cast<long long>(microseconds));
  id += std::to_string(static_cast<long long>(operation_counter));
  return id;
}

// Whole Unix seconds, the unit GenMimeHeader expects when it turns the time into a date.
int64_t QuarantineTime() {
  return ZAQFileTimeToUnixSeconds(ZAQGetSystemTimeAsFileTime());
}

}  // namespace zaq_adapter
