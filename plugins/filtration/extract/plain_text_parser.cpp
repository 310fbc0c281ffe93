#include "plugins/filtration/extract/plain_text_parser.h"

#include <cstring>

#include "foundation/charset/ascii_text.h"
#include "foundation/charset/convert.h"
#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

namespace filtration {

PlainTextParser::PlainTextParser(const ZAQAllocator* allocator)
    : TExtractorProc(allocator), urls_(allocator, 0) {}

// The bytes as the pending text, NUL-ended for the sink, in a block written whole (the
// string's own first growth zeroes its block before the copy).
void PlainTextParser::TakeCopy(const char* text, uint64_t length) {
  auto* block = static_cast<char*>(ZAQMalloc(allocator_, static_cast<size_t>(length) + 1));
  if (block == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  std::memcpy(block, text, static_cast<size_t>(length));
  block[length] = '\0';
  extractor_->pending.Attach(allocator_, block, static_cast<int64_t>(length),
                             static_cast<int64_t>(length) + 1);
}

// The text converted as the extractor's flags say; the bytes as they are when it fails.
void PlainTextParser::Convert(const char* text, uint64_t length) {
  cf_text_extractor* e = extractor_;
  txmorph_interface* txmorph = e->txmorph;
  const int32_t given = static_cast<int32_t>(CharsetOf(e));
  // ASCII in a charset that keeps it converts to itself in either target, and no detector
  // names another charset for it (an undeclared one is read as windows-1251).
  if (IsAsciiThatStays(text, static_cast<size_t>(length)) &&
      CharsetKeepsAscii(given != 0 ? given : TXM_CHARSET_WINDOWS_1251)) {
    TakeCopy(text, length);
    return;
  }
  const int32_t source = given != 0 ? given : UndeclaredCharset(text, length);
  const int32_t target =
      HasFlag(e, CF_TE_TXT_TO_UTF8) ? TXM_CHARSET_UTF_8 : TXM_CHARSET_WINDOWS_1251;
  if (txmorph == nullptr) {
    if (e->pending.Set(text, static_cast<int64_t>(length)) != ZAQ_OK) {
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
    return;
  }
  txmorph_convert_request request;
  txmorph->init_request(&request);
  ConvertRequestGuard guard(txmorph, &request);
  uint64_t written = 0;
  txmorph_charset_id detected = 0;
  if (HasFlag(e, CF_TE_DETECT_CHARSET) && (!HasFlag(e, CF_TE_TRUST_CHARSET) || given == 0)) {
    request.flags |= TXM_DETECT;
  }
  request.src = text;
  request.src_len = length;
  request.allocator = allocator_;
  request.src_charset_id = source;
  request.dst_charset_id = target;
  request.written_out = &written;
  request.src_charset_id_out = &detected;
  // Room for a text that keeps its length (ASCII, one byte to one byte): one block instead
  // of the growth from sixteen bytes. Without it the conversion grows its own.
  request.dst = static_cast<char*>(ZAQMalloc(allocator_, static_cast<size_t>(length) + 1));
  request.dst_size = request.dst != nullptr ? length + 1 : 0;
  txmorph->convert(&request);
  char* out = request.dst;
  const int32_t from = detected != 0 ? static_cast<int32_t>(detected) : source;
  if (request.error == TXM_OK && out != nullptr) {
    if (from == TXM_CHARSET_KOI8_R && target == TXM_CHARSET_WINDOWS_1251) {
      // Box-drawing bytes of koi8-r that windows-1251 lacks.
      const uint64_t limit = written < length ? written : length;
      for (uint64_t i = 0; i < limit; ++i) {
        const unsigned char in = static_cast<unsigned char>(text[i]);
        if (in == 0x81) out[i] = static_cast<char>(0xA6);
        if (in == 0x85) out[i] = '-';
      }
    }
    if (written < request.dst_size) {
      // The converted block becomes the pending text as it is, without a copy.
      out[written] = '\0';
      e->pending.Attach(allocator_, out, static_cast<int64_t>(written),
                        static_cast<int64_t>(request.dst_size));
      return;
    }
    const uint32_t code = e->pending.Set(out, static_cast<int64_t>(written));
    ZAQFree(allocator_, out);
    if (code != ZAQ_OK) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    return;
  }
  if (out != nullptr) ZAQFree(allocator_, out);
  if (request.error == TXM_OK && written == 0) {
    e->pending.Clear();
    return;
  }
  if (e->pending.Set(text, static_cast<int64_t>(length)) != ZAQ_OK) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}

int16_t PlainTextParser::Parse() {
  cf_text_extractor* e = extractor_;
  if (!ExtractorReady(e)) return kTeNotReady;
  if (e->position >= e->data_end) return kTeOk;
  uint64_t n = static_cast<uint64_t>(e->data_end - e->position);
  if (n > kPlainTextLimit) n = kPlainTextLimit;
  if (HasFlag(e, CF_TE_CONVERT)) {
    Convert(e->position, n);
  } else {
    TakeCopy(e->position, n);
  }
  if (HasFlag(e, CF_TE_MARK_URLS)) {
    urls_.Find(e->pending.c_str(), static_cast<size_t>(e->pending.size()));
    for (const UrlSpan& span : urls_.spans()) {
      AppendMark(e, kMarkUrl, static_cast<uint64_t>(span.start));
      AppendMark(e, kMarkUrl | kMarkEnd, static_cast<uint64_t>(span.end));
    }
  }
  const int16_t status = FlushPending(e);
  urls_.ClearSpans();
  return status;
}

}  // namespace filtration
