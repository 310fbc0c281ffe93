#include "plugins/filtration/extract/html_parser.h"

#include <cstring>
#include <new>

#include "foundation/charset/convert.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/filtration/extract/visible_text.h"

namespace filtration {
namespace {

constexpr int64_t kPendingFirst = 16384;
constexpr int64_t kPendingKept = 1048576;

Features::IHtmlFeaturesWriter* WriterOf(const cf_text_extractor* e) {
  if (e->html_features == nullptr) return nullptr;
  return e->html_features->features;
}

}  // namespace

HtmlParser::HtmlParser(const ZAQAllocator* allocator, txmorph_interface* txmorph)
    : TExtractorProc(allocator), txmorph_(txmorph), entities_(EntityTable::Shared()) {
  if (txmorph_ == nullptr) throw ZAQErrorException(1);
}

bool HtmlParser::Detect() {
  cf_text_extractor* e = extractor_;
  if (!ExtractorReady(e)) return false;
  if (!DetectHtml(e->data_begin, e->position, e->data_end)) return false;
  e->position = e->data_begin;
  return true;
}

int16_t HtmlParser::Parse() {
  cf_text_extractor* e = extractor_;
  if (!ExtractorReady(e)) return kTeNotReady;
  if (Status(e) == kTeFinished || Status(e) == kTeAllRead) return Status(e);
  if (e->position >= e->data_end) return kTeOk;
  Features::IHtmlFeaturesWriter* writer = WriterOf(e);
  const int16_t given = static_cast<int16_t>(CharsetOf(e));
  const uint64_t length = static_cast<uint64_t>(e->data_end - e->position);
  const int16_t charset =
      given != 0 ? given : static_cast<int16_t>(UndeclaredCharset(e->position, length));
  const uint32_t mode = HasFlag(e, CF_TE_NO_URL_BRACES) ? 3 : 1;
  if (given == TXM_CHARSET_UTF_8) {
    ByteOrderMarks(e->position, length, writer, charset, mode);
    return Status(e);
  }
  txmorph_convert_request request;
  txmorph_->init_request(&request);
  ConvertRequestGuard guard(txmorph_, &request);
  uint64_t written = 0;
  request.src = e->position;
  request.src_len = length;
  request.allocator = allocator_;
  request.src_charset_id = charset;
  request.dst_charset_id = TXM_CHARSET_UTF_8;
  request.written_out = &written;
  if (HasFlag(e, CF_TE_DETECT_CHARSET) && (!HasFlag(e, CF_TE_TRUST_CHARSET) || given == 0)) {
    request.flags |= TXM_DETECT;
  }
  txmorph_->convert(&request);
  char* out = request.dst;
  request.dst = nullptr;
  struct Freed {
    const ZAQAllocator* allocator;
    char* text;
    ~Freed() {
      if (text != nullptr) ZAQFree(allocator, text);
    }
  } freed{allocator_, out};
  if (request.error == TXM_OK) {
    e->flags = (e->flags & 0xFFFF0000u & ~CF_TE_DETECT_CHARSET) | CF_TE_CONVERT |
               CF_TE_TRUST_CHARSET | TXM_CHARSET_UTF_8;
    ByteOrderMarks(out != nullptr ? out : "", out != nullptr ? written : 0, writer, charset, mode);
    return Status(e);
  }
  if (request.error == TXM_ERR_NOT_DETECTED) {
    ZAQLogWarning(u"TE_HTML::Parse() charset wasn't detected");
    return Status(e);
  }
  ZAQLogError(u"TE_HTML::Parse() error during charset conversion occured");
  int16_t status = kTeException;
  if (request.error == TXM_ERR_NO_MEMORY) status = kTeSinkFailed;
  if (request.error == TXM_ERR_NO_CONVERTER) status = kTeNoExtractor;
  e->status = static_cast<uint16_t>(status);
  return status;
}

// The first mark at or after from.
static const char* FindByteOrderMark(const char* text, uint64_t from, uint64_t length) {
  while (from + 3 <= length) {
    const char* at = static_cast<const char*>(std::memchr(text + from, 0xEF, length - 2 - from));
    if (at == nullptr) return nullptr;
    if (at[1] == '\xBB' && at[2] == '\xBF') return at;
    from = static_cast<uint64_t>(at - text) + 1;
  }
  return nullptr;
}

void HtmlParser::ByteOrderMarks(const char* text, uint64_t length,
                                Features::IHtmlFeaturesWriter* writer, int16_t charset,
                                uint32_t mode) {
  wuq::ErrorsReader errors(writer, allocator_);
  const char* found = FindByteOrderMark(text, 0, length);
  if (found == nullptr) {
    DelegateParse(text, length, writer, &errors, charset, mode);
    return;
  }
  TEStringA copy(allocator_);
  try {
    errors.OnError(kHtmlByteOrderMark);
    if (!copy.Reserve(static_cast<int64_t>(length))) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    uint64_t from = 0;
    const char* at = found;
    while (at != nullptr) {
      const uint64_t offset = static_cast<uint64_t>(at - text);
      copy.Append(text + from, static_cast<int64_t>(offset - from));
      from = offset + 3;
      at = FindByteOrderMark(text, from, length);
    }
    copy.Append(text + from, static_cast<int64_t>(length - from));
  } catch (const ZAQErrorException& x) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", "TE_HTML::DelegateParse", x.name());
    return;
  } catch (const std::bad_alloc& x) {
    ZAQLogError(u"%hs: std::bad_alloc: %hs", "TE_HTML::DelegateParse", x.what());
    return;
  }
  DelegateParse(copy.c_str(), static_cast<uint64_t>(copy.size()), writer, &errors, charset, mode);
}

void HtmlParser::DelegateParse(const char* text, uint64_t length,
                               Features::IHtmlFeaturesWriter* writer, wuq::ErrorsReader* errors,
                               int16_t charset, uint32_t mode) {
  cf_text_extractor* e = extractor_;
  try {
    // Emptied, not freed: the buffer of the last parse serves this one unless it grew large.
    e->pending.Truncate(0);
    if (e->pending.capacity() > kPendingKept) e->pending = TEStringA(allocator_);
    if (!e->pending.Reserve(kPendingFirst)) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    wuq::VisibleTextReader visible(allocator_, e, charset, writer, errors, mode);
    wuq::TagsReader tags(writer);
    wuq::CompositeReader readers(allocator_);
    readers.Add(&visible);
    readers.Add(&tags);
    wuq::HtmlScanner scanner(allocator_, entities_, txmorph_, &readers, errors);
    scanner.Run(text, length < kHtmlScanLimit ? length : kHtmlScanLimit);
    visible.Finish();
    FlushPending(e);
    visible.Close();
  } catch (const ZAQErrorException& x) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", "TE_HTML::DelegateParse", x.name());
  } catch (const std::bad_alloc& x) {
    // The engine's feature writer throws when it runs out of memory.
    ZAQLogError(u"%hs: std::bad_alloc: %hs", "TE_HTML::DelegateParse", x.what());
  }
}

}  // namespace filtration
