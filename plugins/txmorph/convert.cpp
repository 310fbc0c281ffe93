#include "plugins/txmorph/convert.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include "foundation/charset/ascii_text.h"
#include "foundation/core/memory.h"
#include "plugins/txmorph/charsets.h"

namespace txmorph {
namespace {

constexpr int32_t kPivotUnits = 1024;
constexpr int32_t kMaxReplacementUnits = 64;
constexpr size_t kScratchBytes = 1024;
// ICU refuses source and target ranges beyond this size.
constexpr uint64_t kMaxIcuRange = 0x3fffffff;

struct CallbackContext {
  uint32_t* result_flags = nullptr;
  const UChar* replacement = nullptr;
  int32_t replacement_length = 0;
  bool stop_on_bad_input = false;
  bool stopped = false;
};

// Bad source sequences: flagged, replaced when asked, then dropped or stopped at.
extern "C" void ToUnicodeCallback(const void* context, UConverterToUnicodeArgs* args,
                                  const char*, int32_t, UConverterCallbackReason reason,
                                  UErrorCode* status) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  auto* ctx = static_cast<CallbackContext*>(const_cast<void*>(context));
  *ctx->result_flags |= TXM_RESULT_BAD_INPUT;
  const UErrorCode original = *status;
  *status = U_ZERO_ERROR;
  if (ctx->replacement != nullptr && ctx->replacement_length > 0) {
    // Offset index 0 ties the replacement to the start of the bad sequence. What does not fit
    // the pivot waits in the converter and comes out with the next chunk.
    ucnv_cbToUWriteUChars(args, ctx->replacement, ctx->replacement_length, 0, status);
  }
  if (ctx->stop_on_bad_input) {
    *status = original;
    ctx->stopped = true;
  }
}

// A character the destination lacks: with the stop option the conversion ends before it, as
// at a bad source sequence; otherwise ICU's substitution stands.
extern "C" void FromUnicodeCallback(const void* context, UConverterFromUnicodeArgs*,
                                    const UChar*, int32_t, UChar32,
                                    UConverterCallbackReason reason, UErrorCode* status) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  auto* ctx = static_cast<CallbackContext*>(const_cast<void*>(context));
  *ctx->result_flags |= TXM_RESULT_BAD_INPUT;
  ctx->stopped = true;
  (void)status;  // the error stays: ICU stops before the character
}

class Clone {
 public:
  explicit Clone(const UConverter* source) {
    if (source == nullptr) return;
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_clone(source, &status);
    if (U_FAILURE(status) && converter_ != nullptr) {
      ucnv_close(converter_);
      converter_ = nullptr;
    }
  }
  ~Clone() {
    if (converter_ != nullptr) ucnv_close(converter_);
  }
  Clone(const Clone&) = delete;
  Clone& operator=(const Clone&) = delete;
  UConverter* get() const { return converter_; }

 private:
  UConverter* converter_ = nullptr;
};

void Fail(txmorph_convert_request* r, uint32_t error) {
  r->error = error;
  r->result_flags |= TXM_RESULT_FAILED;
}

// A failed request still leaves a terminated, empty output when it has a buffer of its own.
void TerminateEmpty(txmorph_convert_request* r) {
  if ((r->flags & TXM_NO_TERMINATOR) != 0) return;
  if ((r->flags & (TXM_IN_PLACE | TXM_IN_PLACE_OR_MOVE)) != 0) return;
  if (r->dst != nullptr && r->dst_size > 0) r->dst[0] = '\0';
}

void ResolveCharsets(txmorph_convert_request* r) {
  if (r->src_charset_id != 0) {
    r->src_charset = CharsetName(r->src_charset_id);
  } else if (r->src_charset != nullptr) {
    r->src_charset_id = CharsetId(r->src_charset);
  }
  if (r->dst_charset_id != 0) {
    r->dst_charset = CharsetName(r->dst_charset_id);
  } else if (r->dst_charset != nullptr) {
    r->dst_charset_id = CharsetId(r->dst_charset);
  }
}

uint64_t GrownSize(uint64_t size) { return size < 16 ? 16 : size + size / 2; }

// How a request is served: by the converters; by a copy (ASCII between rows that keep it,
// well-formed UTF-8 to UTF-8); by the source row's byte table (single-byte text to UTF-8).
enum class Road { kThroughIcu, kCopyAscii, kCopyUtf8, kByteTable };

// The bytes of a UTF-8 sequence by its lead byte (RFC 3629 leads only; 0 otherwise).
int Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// One conversion proper, on the stack of its call.
class Conversion {
 public:
  // A road other than kThroughIcu writes what the converters would write without them (see
  // ChooseRoad): no converter is cloned then. bytes: the source row's UTF-8 table.
  Conversion(const ConverterPool& pool, txmorph_convert_request* r, Road road,
             const Utf8Sequence* bytes)
      : r_(r),
        road_(road),
        bytes_(bytes),
        source_(road != Road::kThroughIcu ? nullptr : pool.Source(r->src_charset_id)),
        destination_(road != Road::kThroughIcu ? nullptr : pool.Destination(r->dst_charset_id)),
        terminator_((r->flags & TXM_NO_TERMINATOR) == 0),
        in_place_((r->flags & (TXM_IN_PLACE | TXM_IN_PLACE_OR_MOVE)) != 0),
        want_map_(r->offset_map_out != nullptr) {}

  ~Conversion() {
    if (work_ != nullptr) ZAQFree(r_->allocator, work_);
  }
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  void Run();

 private:
  // Run for the other roads: the same outcome, sizes, growth steps and counts.
  void WriteWithoutIcu();
  // The source bytes of the next pivot; *held: the bytes of its last character when only
  // the first of its two units fits (its output comes with the next pivot).
  uint64_t NextChunk(int32_t* carried, uint64_t* held) const;
  // One chunk's output, growing as needed; false when the output stopped.
  bool CopyChunk(const char* from, uint64_t length);
  bool TableChunk(const char* from, uint64_t length);
  char* Limit() const;
  char* UncappedLimit() const;
  bool Grow();
  bool Move();
  bool ResizeWork(uint64_t entries);
  // Reads the next chunk of source into the pivot; false when the loop must stop.
  int32_t ReadChunk(bool* more, bool with_offsets);
  // Converts pivot[0, units) into the output; false when the output stopped.
  bool WriteChunk(int32_t units, bool flush);
  void MapChunk(uint64_t out_from, uint64_t out_to, int32_t units, uint64_t chunk_start,
                uint64_t chunk_consumed);
  void Fill(uint64_t from, uint64_t to, uint64_t value);
  uint64_t CountRest(bool more);
  void AddWritten(uint64_t n) {
    if (r_->written_out != nullptr) *r_->written_out += n;
    if (r_->needed_out != nullptr) *r_->needed_out += n;
  }

  txmorph_convert_request* r_;
  const Road road_;
  const Utf8Sequence* bytes_;
  // The whole output's length on the other roads.
  uint64_t OutputLength() const;
  Clone source_;
  Clone destination_;
  const bool terminator_;
  bool in_place_;
  const bool want_map_;

  const char* read_ = nullptr;
  const char* src_end_ = nullptr;
  char* out_base_ = nullptr;
  char* w_ = nullptr;
  uint64_t capacity_ = 0;

  UChar pivot_[kPivotUnits];
  int32_t pivot_offsets_[kPivotUnits];
  // Per output byte, the pivot unit it came from.
  int32_t* work_ = nullptr;
  uint64_t work_entries_ = 0;
  uint64_t* map_ = nullptr;
  uint64_t map_current_ = 0;

  UChar replacement_[kMaxReplacementUnits];
  CallbackContext callback_;

  // Pivot units still waiting when the output stopped.
  const UChar* pending_ = nullptr;
  const UChar* pending_end_ = nullptr;
  bool output_full_ = false;
};

char* Conversion::UncappedLimit() const {
  if (in_place_) return const_cast<char*>(read_);
  uint64_t usable = capacity_;
  if (terminator_) usable = usable > 0 ? usable - 1 : 0;
  return out_base_ + usable;
}

char* Conversion::Limit() const {
  char* limit = UncappedLimit();
  if (limit < w_) return w_;
  if (static_cast<uint64_t>(limit - w_) > kMaxIcuRange) limit = w_ + kMaxIcuRange;
  return limit;
}

bool Conversion::ResizeWork(uint64_t entries) {
  if (!want_map_ || entries <= work_entries_) return true;
  if (entries > std::numeric_limits<size_t>::max() / sizeof(int32_t)) {
    r_->error = TXM_ERR_NO_MEMORY;
    return false;
  }
  void* grown = ZAQRealloc(r_->allocator, work_, entries * sizeof(int32_t));
  if (grown == nullptr) {
    r_->error = TXM_ERR_NO_MEMORY;
    return false;
  }
  work_ = static_cast<int32_t*>(grown);
  work_entries_ = entries;
  return true;
}

bool Conversion::Grow() {
  if (r_->allocator == nullptr) {
    r_->error = TXM_ERR_OUTPUT_FULL;
    r_->result_flags |= TXM_RESULT_OUTPUT_FULL;
    output_full_ = true;
    return false;
  }
  const uint64_t size = GrownSize(r_->dst_size);
  if (size <= r_->dst_size || size > std::numeric_limits<size_t>::max() / sizeof(int32_t)) {
    r_->error = TXM_ERR_NO_MEMORY;
    return false;
  }
  const size_t written = static_cast<size_t>(w_ - out_base_);
  void* grown = ZAQRealloc(r_->allocator, r_->dst, size);
  if (grown == nullptr) {
    r_->error = TXM_ERR_NO_MEMORY;
    return false;
  }
  r_->dst = static_cast<char*>(grown);
  r_->dst_size = size;
  out_base_ = r_->dst;
  w_ = out_base_ + written;
  capacity_ = size;
  return ResizeWork(size);
}

// The output would overtake the reading position: it moves out of the source into dst.
bool Conversion::Move() {
  const uint64_t n = static_cast<uint64_t>(w_ - out_base_);
  const uint64_t need = n + (terminator_ ? 1 : 0);
  if (r_->dst == nullptr || r_->dst_size < need) {
    if (r_->allocator == nullptr) {
      r_->error = TXM_ERR_OUTPUT_FULL;
      r_->result_flags |= TXM_RESULT_MOVE_FAILED;
      output_full_ = true;
      return false;
    }
    // Room to go on writing, not just for what is there already.
    const uint64_t size = GrownSize(need);
    if (size > std::numeric_limits<size_t>::max() / sizeof(int32_t)) {
      r_->error = TXM_ERR_NO_MEMORY;
      return false;
    }
    if (r_->dst != nullptr) ZAQFree(r_->allocator, r_->dst);
    r_->dst = nullptr;
    r_->dst_size = 0;
    void* block = ZAQMalloc(r_->allocator, size);
    if (block == nullptr) {
      r_->error = TXM_ERR_NO_MEMORY;
      return false;
    }
    r_->dst = static_cast<char*>(block);
    r_->dst_size = size;
  }
  std::memcpy(r_->dst, out_base_, n);
  out_base_ = r_->dst;
  w_ = out_base_ + n;
  capacity_ = r_->dst_size;
  in_place_ = false;
  return ResizeWork(capacity_);
}

int32_t Conversion::ReadChunk(bool* more, bool with_offsets) {
  UChar* t = pivot_;
  const char* limit = src_end_;
  if (static_cast<uint64_t>(src_end_ - read_) > kMaxIcuRange) limit = read_ + kMaxIcuRange;
  const bool at_end = limit == src_end_;
  UErrorCode status = U_ZERO_ERROR;
  ucnv_toUnicode(source_.get(), &t, pivot_ + kPivotUnits, &read_, limit,
                 with_offsets ? pivot_offsets_ : nullptr, at_end, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    *more = true;
  } else if (U_FAILURE(status)) {
    *more = false;
    if (!callback_.stopped) Fail(r_, TXM_ERR_NO_CONVERTER);
  } else {
    *more = !at_end;
  }
  return static_cast<int32_t>(t - pivot_);
}

bool Conversion::WriteChunk(int32_t units, bool flush) {
  const UChar* ps = pivot_;
  const UChar* pe = pivot_ + units;
  for (;;) {
    char* limit = Limit();
    char* w0 = w_;
    const UChar* ps0 = ps;
    int32_t* offsets = want_map_ ? work_ + (w_ - out_base_) : nullptr;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(destination_.get(), &w_, limit, &ps, pe, offsets, flush, &status);
    if (offsets != nullptr) {
      // ICU counts from this call's first unit; bytes it held back from before have -1.
      const int32_t base = static_cast<int32_t>(ps0 - pivot_);
      int32_t previous = base - 1;
      for (char* p = w0; p < w_; ++p) {
        int32_t& unit = work_[p - out_base_];
        unit = unit >= 0 ? unit + base : previous;
        previous = unit;
      }
    }
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      if (limit < UncappedLimit()) continue;
      bool room = false;
      if (!in_place_) {
        room = Grow();
      } else if ((r_->flags & TXM_IN_PLACE) != 0) {
        r_->error = TXM_ERR_OUTPUT_FULL;
        r_->result_flags |= TXM_RESULT_OUTPUT_FULL;
        output_full_ = true;
      } else {
        room = Move();
      }
      if (room) continue;
      pending_ = ps;
      pending_end_ = pe;
      return false;
    }
    if (U_FAILURE(status)) {
      if (!callback_.stopped) Fail(r_, TXM_ERR_NO_CONVERTER);
      return false;
    }
    return true;
  }
}

void Conversion::Fill(uint64_t from, uint64_t to, uint64_t value) {
  to = std::min(to, r_->src_len);
  for (uint64_t i = from; i < to; ++i) map_[i] = value;
}

void Conversion::MapChunk(uint64_t out_from, uint64_t out_to, int32_t units,
                          uint64_t chunk_start, uint64_t chunk_consumed) {
  int64_t last = -1;
  uint64_t mapped = 0;
  for (uint64_t o = out_from; o < out_to; ++o) {
    const int32_t unit = work_[o];
    if (unit < 0 || unit >= units) continue;
    const int32_t s = pivot_offsets_[unit];
    // -1: a unit held over from the chunk before.
    if (s < 0 || s <= last) continue;
    Fill(chunk_start + mapped, chunk_start + static_cast<uint64_t>(s), map_current_);
    mapped = std::max<uint64_t>(mapped, static_cast<uint64_t>(s));
    map_current_ = o;
    last = s;
  }
  Fill(chunk_start + mapped, chunk_start + chunk_consumed, map_current_);
}

uint64_t Conversion::CountRest(bool more) {
  char scratch[kScratchBytes];
  uint64_t total = 0;
  auto drain = [&](const UChar* ps, const UChar* pe, bool flush) {
    for (;;) {
      char* t = scratch;
      UErrorCode status = U_ZERO_ERROR;
      ucnv_fromUnicode(destination_.get(), &t, scratch + kScratchBytes, &ps, pe, nullptr, flush,
                       &status);
      total += static_cast<uint64_t>(t - scratch);
      if (status != U_BUFFER_OVERFLOW_ERROR) return;
    }
  };
  if (pending_ != nullptr) drain(pending_, pending_end_, !more);
  while (more) {
    const int32_t units = ReadChunk(&more, false);
    drain(pivot_, pivot_ + units, !more);
  }
  return total;
}

// The pivot loop of Run without ICU. Each source byte is one pivot unit on both roads, so
// chunks of the pivot's size are read whole; their output goes in while there is room and
// the output grows where the converter's overflow would grow it. ICU fills the output to
// its limit even inside a character (the rest waits in the converter), so the bytes are
// written to the limit here too.
void Conversion::WriteWithoutIcu() {
  txmorph_convert_request* r = r_;
  read_ = r->src;
  src_end_ = r->src + r->src_len;
  out_base_ = r->dst;
  capacity_ = r->dst != nullptr ? r->dst_size : 0;
  w_ = out_base_;
  bool more = true;
  bool stop = false;
  if (out_base_ == nullptr || (terminator_ && capacity_ == 0)) {
    if (!Grow()) stop = true;
  }
  uint64_t written = 0;
  int32_t carried = 0;
  const char* emitted = read_;  // the source whose output went in (or could not)
  while (more && !stop) {
    uint64_t held = 0;
    const uint64_t chunk = NextChunk(&carried, &held);
    read_ += chunk;
    const char* from = emitted;
    emitted = read_ - held;
    more = read_ < src_end_;
    const uint64_t before = static_cast<uint64_t>(w_ - out_base_);
    const auto length = static_cast<uint64_t>(emitted - from);
    bool ok = road_ == Road::kByteTable ? TableChunk(from, length) : CopyChunk(from, length);
    // The held character's first unit still waits in the pivot: a full output overflows on
    // it although it writes nothing yet.
    if (ok && held != 0 && w_ >= UncappedLimit()) ok = Grow();
    const uint64_t n = static_cast<uint64_t>(w_ - out_base_) - before;
    written += n;
    if (r->consumed_out != nullptr) *r->consumed_out += chunk;
    AddWritten(n);
    if (!ok) stop = true;
  }
  if (output_full_ && r->needed_out != nullptr && (more || stop)) {
    // What the rest would take: the whole output less what went in.
    *r->needed_out += OutputLength() - written;
  }
  if (terminator_ && out_base_ != nullptr && w_ < out_base_ + capacity_) *w_ = '\0';
}

// The source bytes the converter reads into one pivot: a byte is a unit on the single-byte
// roads; UTF-8 characters take one unit, or two past U+FFFF, and one of those two that does
// not fit waits in the converter and opens the next pivot (carried).
uint64_t Conversion::NextChunk(int32_t* carried, uint64_t* held) const {
  const uint64_t rest = static_cast<uint64_t>(src_end_ - read_);
  *held = 0;
  if (road_ != Road::kCopyUtf8) return std::min<uint64_t>(kPivotUnits, rest);
  const auto* b = reinterpret_cast<const unsigned char*>(read_);
  int32_t units = *carried;
  uint64_t i = 0;
  while (i < rest && units < kPivotUnits) {
    const int n = Utf8Length(b[i]);
    units += n == 4 ? 2 : 1;
    i += static_cast<uint64_t>(n);
  }
  *carried = units > kPivotUnits ? units - kPivotUnits : 0;
  if (*carried != 0) *held = 4;
  return i;
}

bool Conversion::CopyChunk(const char* from, uint64_t length) {
  uint64_t copied = 0;
  while (copied < length) {
    const char* limit = UncappedLimit();
    const uint64_t room = limit > w_ ? static_cast<uint64_t>(limit - w_) : 0;
    const uint64_t n = std::min(room, length - copied);
    if (n > 0) std::memcpy(w_, from + copied, static_cast<size_t>(n));
    w_ += n;
    copied += n;
    if (copied < length && !Grow()) return false;
  }
  return true;
}

bool Conversion::TableChunk(const char* from, uint64_t length) {
  const auto* b = reinterpret_cast<const unsigned char*>(from);
  const unsigned char* end = b + length;
  const auto* last = reinterpret_cast<const unsigned char*>(src_end_);
  char* limit = UncappedLimit();
  while (b < end) {
    // Whole records stored while four bytes fit, up to three characters before the text's
    // end: what a store puts past its character is overwritten by the three after it, and
    // all of it lies before the limit, so nothing is left past the output.
    const unsigned char* fast_end = last - b > 3 ? std::min(end, last - 3) : b;
    const uint64_t room = static_cast<uint64_t>(limit - w_);
    const uint64_t fits = room >= 4 ? (room - 1) / 3 : 0;
    const unsigned char* stop = b + std::min<uint64_t>(fits, static_cast<uint64_t>(fast_end - b));
    while (b < stop) {
      const Utf8Sequence& s = bytes_[*b++];
      std::memcpy(w_, &s, 4);
      w_ += s.length;
    }
    if (b == end) break;
    if (b < fast_end && static_cast<uint64_t>(limit - w_) >= 4) continue;
    // Near the limit or the end: byte by byte, growing when the limit is reached.
    const Utf8Sequence& s = bytes_[*b++];
    for (uint8_t k = 0; k < s.length; ++k) {
      if (w_ >= limit) {
        if (!Grow()) return false;
        limit = UncappedLimit();
      }
      *w_++ = s.bytes[k];
    }
  }
  return true;
}

uint64_t Conversion::OutputLength() const {
  if (road_ != Road::kByteTable) return r_->src_len;
  uint64_t length = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(r_->src);
  for (uint64_t i = 0; i < r_->src_len; ++i) length += bytes_[b[i]].length;
  return length;
}

void Conversion::Run() {
  txmorph_convert_request* r = r_;
  if (road_ != Road::kThroughIcu) {
    WriteWithoutIcu();
    return;
  }
  if (source_.get() == nullptr || destination_.get() == nullptr) {
    Fail(r, TXM_ERR_NO_CONVERTER);
    TerminateEmpty(r);
    return;
  }

  read_ = r->src;
  src_end_ = r->src + r->src_len;
  if (in_place_) {
    out_base_ = const_cast<char*>(r->src);
    capacity_ = r->src_len;
  } else {
    out_base_ = r->dst;
    capacity_ = r->dst != nullptr ? r->dst_size : 0;
  }
  w_ = out_base_;

  if (want_map_) {
    const uint64_t entries = std::max<uint64_t>(capacity_, 1);
    if (r->src_len > std::numeric_limits<size_t>::max() / sizeof(uint64_t) ||
        entries > std::numeric_limits<size_t>::max() / sizeof(int32_t)) {
      r->error = TXM_ERR_NO_MEMORY;
      return;
    }
    work_ = static_cast<int32_t*>(ZAQCalloc(r->allocator, entries * sizeof(int32_t)));
    map_ = static_cast<uint64_t*>(
        ZAQCalloc(r->allocator, std::max<uint64_t>(r->src_len, 1) * sizeof(uint64_t)));
    if (work_ == nullptr || map_ == nullptr) {
      if (map_ != nullptr) ZAQFree(r->allocator, map_);
      map_ = nullptr;
      r->error = TXM_ERR_NO_MEMORY;
      TerminateEmpty(r);
      return;
    }
    work_entries_ = entries;
    *r->offset_map_out = map_;
  }

  callback_.result_flags = &r->result_flags;
  callback_.stop_on_bad_input = (r->flags & TXM_STOP_ON_BAD_INPUT) != 0;
  if (r->replacement != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t units = ucnv_toUChars(destination_.get(), replacement_, kMaxReplacementUnits,
                                        r->replacement, -1, &status);
    if (U_FAILURE(status)) {
      // A replacement that cannot be used is a bad request, not a success.
      Fail(r, TXM_ERR_ARGUMENT);
      TerminateEmpty(r);
      return;
    }
    callback_.replacement = replacement_;
    callback_.replacement_length = units;
  }

  UConverterToUCallback old_callback = nullptr;
  const void* old_context = nullptr;
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(source_.get(), ToUnicodeCallback, &callback_, &old_callback, &old_context,
                      &status);
  UConverterFromUCallback old_from_callback = nullptr;
  const void* old_from_context = nullptr;
  if (callback_.stop_on_bad_input) {
    status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(destination_.get(), FromUnicodeCallback, &callback_, &old_from_callback,
                          &old_from_context, &status);
  }

  bool more = true;
  bool stop = false;
  if (!in_place_ && (out_base_ == nullptr || (terminator_ && capacity_ == 0))) {
    // Not even room for the terminator.
    if (!Grow()) stop = true;
  }

  // Converts one pivot chunk into the output and accounts for it.
  auto write_and_account = [&](int32_t units, uint64_t chunk_start, uint64_t consumed,
                               bool flush) {
    const uint64_t out_from = static_cast<uint64_t>(w_ - out_base_);
    const bool ok = WriteChunk(units, flush);
    const uint64_t out_to = static_cast<uint64_t>(w_ - out_base_);
    if (r->consumed_out != nullptr) *r->consumed_out += consumed;
    AddWritten(out_to - out_from);
    if (want_map_) MapChunk(out_from, out_to, units, chunk_start, consumed);
    return ok;
  };

  while (more && !stop) {
    const uint64_t chunk_start = static_cast<uint64_t>(read_ - r->src);
    const int32_t units = ReadChunk(&more, want_map_);
    if ((r->result_flags & TXM_RESULT_FAILED) != 0) break;
    const uint64_t consumed = static_cast<uint64_t>(read_ - r->src) - chunk_start;
    if (callback_.stopped) more = false;
    bool ok = write_and_account(units, chunk_start, consumed, !more);
    if (ok && callback_.stopped && callback_.replacement != nullptr) {
      // A replacement that did not fit the pivot is still held by the source converter.
      bool ignored = false;
      const char* saved_end = src_end_;
      src_end_ = read_;
      const int32_t held = ReadChunk(&ignored, want_map_);
      src_end_ = saved_end;
      ok = write_and_account(held, static_cast<uint64_t>(read_ - r->src), 0, true);
    }
    if (!ok || callback_.stopped) stop = true;
  }

  // Source bytes never reached (a stop, a full output) map like dropped ones: to the offset of
  // the character before them, not to the zero of a fresh map.
  if (map_ != nullptr) Fill(static_cast<uint64_t>(read_ - r->src), r->src_len, map_current_);

  // Counted before the terminator goes in: in place it lands on the first unread source byte.
  if (output_full_ && r->needed_out != nullptr && (more || pending_ != nullptr)) {
    *r->needed_out += CountRest(more);
  }

  if (terminator_ && out_base_ != nullptr) {
    if (in_place_ || w_ < out_base_ + capacity_) *w_ = '\0';
  }

  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(source_.get(), old_callback, old_context, nullptr, nullptr, &status);
  if (callback_.stop_on_bad_input) {
    status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(destination_.get(), old_from_callback, old_from_context, nullptr,
                          nullptr, &status);
  }
}

}  // namespace

void InitRequest(txmorph_convert_request* request) {
  if (request != nullptr) std::memset(request, 0, sizeof(*request));
}

void FreeRequest(txmorph_convert_request* request) {
  if (request == nullptr || request->offset_map_out == nullptr) return;
  if (*request->offset_map_out != nullptr && request->allocator != nullptr) {
    ZAQFree(request->allocator, *request->offset_map_out);
    // Cleared so that a second call cannot free it again.
    *request->offset_map_out = nullptr;
  }
}

namespace {

// Well-formed UTF-8 throughout (RFC 3629, NUL included): ICU's UTF-8 converter calls back
// on nothing in it and takes it to UTF-16 and back into itself.
bool WellFormedUtf8(const char* text, uint64_t length) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  uint64_t i = 0;
  while (i < length) {
    if (length - i >= 8) {
      uint64_t w;
      std::memcpy(&w, b + i, 8);
      if ((w & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char lead = b[i];
    const int n = Utf8Length(lead);
    if (n == 0 || length - i < static_cast<uint64_t>(n)) return false;
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    for (int k = 1; k < n; ++k) {
      const unsigned char c = b[i + static_cast<uint64_t>(k)];
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return false;
    }
    i += static_cast<uint64_t>(n);
  }
  return true;
}

struct Choice {
  Road road = Road::kThroughIcu;
  const Utf8Sequence* bytes = nullptr;
};

// Where no byte makes a converter call back, the output is known byte by byte: ASCII between
// two rows that keep it is itself, so is well-formed UTF-8 to UTF-8, and a single-byte row's
// text to UTF-8 is its bytes' table entries. Only requests that are not in place, want no offset map and no replacement (to
// check) and lie within the one range ICU would be given take those roads.
Choice ChooseRoad(const ConverterPool& pool, const txmorph_convert_request* r) {
  Choice choice;
  if ((r->flags & (TXM_IN_PLACE | TXM_IN_PLACE_OR_MOVE)) != 0 ||
      r->offset_map_out != nullptr || r->replacement != nullptr || r->src_len > kMaxIcuRange) {
    return choice;
  }
  if (pool.AsciiSource(r->src_charset_id) && pool.AsciiDestination(r->dst_charset_id) &&
      IsAllAscii(r->src, static_cast<size_t>(r->src_len))) {
    choice.road = Road::kCopyAscii;
    return choice;
  }
  if (r->dst_charset_id != TXM_CHARSET_UTF_8 || pool.Destination(TXM_CHARSET_UTF_8) == nullptr) {
    return choice;
  }
  if (r->src_charset_id == TXM_CHARSET_UTF_8) {
    if (pool.Source(TXM_CHARSET_UTF_8) != nullptr && WellFormedUtf8(r->src, r->src_len)) {
      choice.road = Road::kCopyUtf8;
    }
    return choice;
  }
  const Utf8Table* table = pool.Utf8Bytes(r->src_charset_id);
  if (table == nullptr) return choice;
  if (!table->complete) {
    const auto* b = reinterpret_cast<const unsigned char*>(r->src);
    for (uint64_t i = 0; i < r->src_len; ++i) {
      if (table->bytes[b[i]].length == 0) return choice;
    }
  }
  choice.road = Road::kByteTable;
  choice.bytes = table->bytes;
  return choice;
}

void Perform(const ConverterPool& pool, txmorph_convert_request* r, bool may_copy) {
  if (r == nullptr) return;
  r->error = TXM_OK;
  r->result_flags = 0;
  const bool in_place = (r->flags & (TXM_IN_PLACE | TXM_IN_PLACE_OR_MOVE)) != 0;
  if (r->src == nullptr ||
      (r->dst == nullptr && r->allocator == nullptr && !in_place &&
       (r->flags & TXM_DETECT_ONLY) == 0) ||
      (r->offset_map_out != nullptr && r->allocator == nullptr)) {
    r->error = TXM_ERR_ARGUMENT;
    r->result_flags = TXM_RESULT_FAILED;
    TerminateEmpty(r);
    return;
  }
  if (r->consumed_out != nullptr) *r->consumed_out = 0;
  if (r->written_out != nullptr) *r->written_out = 0;
  if (r->needed_out != nullptr) *r->needed_out = 0;
  if (r->src_charset_out != nullptr) *r->src_charset_out = nullptr;
  if (r->src_charset_id_out != nullptr) *r->src_charset_id_out = 0;
  if (r->offset_map_out != nullptr) *r->offset_map_out = nullptr;

  if (r->src_len == 0) r->src_len = std::strlen(r->src);

  ResolveCharsets(r);
  const bool detect = (r->flags & TXM_DETECT) != 0;
  if (detect || (r->flags & TXM_DETECT_ONLY) != 0) {
    if ((r->flags & (TXM_DETECT_CYRILLIC | TXM_DETECT_BOM)) == 0) {
      r->flags |= TXM_DETECT_CYRILLIC | TXM_DETECT_BOM;
    }
    const txmorph_charset_id found = DetectSourceCharset(r->src, r->src_len, r->flags);
    if (found != 0) {
      r->result_flags |= TXM_RESULT_DETECTED;
      r->src_charset_id = found;
      r->src_charset = CharsetName(found);
      ResolveCharsets(r);
    }
  }
  if (r->src_charset_out != nullptr) *r->src_charset_out = r->src_charset;
  if (r->src_charset_id_out != nullptr) *r->src_charset_id_out = CharsetId(r->src_charset);
  if ((r->flags & TXM_DETECT_ONLY) != 0) return;

  // An unknown name resolves to id 0: that is no source charset either.
  if (r->src_charset == nullptr || r->src_charset_id == 0) {
    Fail(r, detect ? TXM_ERR_NOT_DETECTED : TXM_ERR_ARGUMENT);
    TerminateEmpty(r);
    return;
  }
  if (r->dst_charset == nullptr || r->dst_charset_id == 0) {
    Fail(r, TXM_ERR_ARGUMENT);
    TerminateEmpty(r);
    return;
  }
  const Choice choice = may_copy ? ChooseRoad(pool, r) : Choice{};
  Conversion conversion(pool, r, choice.road, choice.bytes);
  conversion.Run();
}

}  // namespace

void Convert(const ConverterPool& pool, txmorph_convert_request* r) { Perform(pool, r, true); }

void ConvertThroughIcu(const ConverterPool& pool, txmorph_convert_request* r) {
  Perform(pool, r, false);
}

}  // namespace txmorph
