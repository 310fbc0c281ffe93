// One document parser of the text extractor over arbitrary bytes, run the way the library's
// RunExtractor runs it: created for one kind (EXTRACT_FUZZ_KINDS), the first byte choosing the
// flags, run over the rest (twice, so that a kept parser sees further data), then destroyed.
// With TXMORPH_LIBRARY_PATH the code-page library is loaded, so that conversions run; plain
// text that the parser takes as ASCII without asking the library is checked against what the
// library makes of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/charset/ascii_text.h"
#include "foundation/core/memory.h"
#include "plugins/filtration/extract/extractor.h"
#include "plugins/filtration/extract/plain_text_parser.h"

#ifdef TXMORPH_LIBRARY_PATH
#include "plugins/filtration/tests/txmorph_context.h"
#endif

namespace {

LoaderContext* Context() {
#ifdef TXMORPH_LIBRARY_PATH
  return filtration_test::TxMorph::Context();
#else
  return nullptr;
#endif
}

int16_t KeepText(cf_text_extractor* e, const char* text, uint64_t length) {
  if (text[length] != '\0') return -12;
  reinterpret_cast<std::string*>(static_cast<uintptr_t>(e->user_value))->append(text, length);
  return 0;
}

// The plain parser's conversion asked of the library as the parser would ask it.
void CheckAscii(uint32_t flags, const char* text, size_t size, const std::string& got) {
#if defined(TXMORPH_LIBRARY_PATH)
  if (EXTRACT_FUZZ_KINDS != filtration::kKindText || (flags & filtration::CF_TE_CONVERT) == 0) {
    return;
  }
  const size_t n = size < filtration::kPlainTextLimit ? size : filtration::kPlainTextLimit;
  const auto given = static_cast<int32_t>(flags & 0xFFFF);
  const int32_t source = given != 0 ? given : TXM_CHARSET_WINDOWS_1251;
  if (n == 0 || !IsAsciiThatStays(text, n) || !CharsetKeepsAscii(source)) return;
  txmorph_interface* txmorph = filtration_test::TxMorph::Interface();
  if (txmorph == nullptr) return;
  txmorph_convert_request r;
  txmorph->init_request(&r);
  if ((flags & filtration::CF_TE_DETECT_CHARSET) != 0 &&
      ((flags & filtration::CF_TE_TRUST_CHARSET) == 0 || given == 0)) {
    r.flags |= TXM_DETECT;
  }
  uint64_t written = 0;
  r.src = text;
  r.src_len = n;
  r.allocator = ZAQDefaultAllocator();
  r.src_charset_id = source;
  r.dst_charset_id = (flags & filtration::CF_TE_TXT_TO_UTF8) != 0 ? TXM_CHARSET_UTF_8
                                                                  : TXM_CHARSET_WINDOWS_1251;
  r.written_out = &written;
  txmorph->convert(&r);
  const std::string expected =
      r.error == TXM_OK && r.dst != nullptr ? std::string(r.dst, written) : std::string(text, n);
  if (r.dst != nullptr) ZAQFree(r.allocator, r.dst);
  txmorph->free_request(&r);
  if (expected != got) std::abort();
#else
  (void)flags, (void)text, (void)size, (void)got;
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t flags = (static_cast<uint32_t>(data[0]) << 16) & 0xEF0000;
  cf_text_extractor* e = nullptr;
  std::string got;
  try {
    e = filtration::CreateTextExtractor(nullptr, Context(), flags, EXTRACT_FUZZ_KINDS,
                                        reinterpret_cast<uintptr_t>(&got), nullptr);
    e->sink = KeepText;
    const char* text = reinterpret_cast<const char*>(data + 1);
    filtration::RunTextExtractor(e, text, size - 1);
    CheckAscii(flags, text, size - 1, got);
    filtration::RunTextExtractor(e, text, (size - 1) / 2);
  } catch (...) {
  }
  filtration::DestroyTextExtractor(e);
  return 0;
}
