// Arbitrary bytes through detection, normalisation and the spoof check: the first byte
// chooses the charset, the rest is the text. Aborts when a chunk points outside its texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/core/memory.h"
#include "plugins/txmorph/convert.h"
#include "plugins/txmorph/cyrillic_detect.h"
#include "plugins/txmorph/normalize_words.h"
#include "plugins/txmorph/spoof_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* charsets[] = {nullptr, "koi8-r", "windows-1251", "utf-16le", "gb18030"};
  // The modulo keeps the index inside the five entries: a first byte of 7 picks entry 2,
  // windows-1251. Entry 0 passes no charset at all.
  const char* charset = charsets[data[0] % (sizeof(charsets) / sizeof(charsets[0]))];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  txmorph::DetectSourceCharset(text.data(), text.size(), 0);

  // Zeroed first, so the frees below see null for a buffer the call never set.
  normalized_text r{};
  const ZAQAllocator* a = ZAQDefaultAllocator();
  const int count = txmorph::TextNormalize(a, text.data(), static_cast<int>(text.size()),
                                           charset, &r);
  if (count > 0) {
    if (count != r.chunks_used || r.len <= 0 || r.ntxt[r.len] != '\0') std::abort();
    for (int k = 0; k < r.chunks_used; ++k) {
      const chunk_ref& c = r.chunks_pool[k];
      // e_pos is the offset just past the word, where a space must stand before the end of ntxt.
      // opos is an index into utxt, hence the separate bound ulen.
      if (c.s_pos < 0 || c.e_pos <= c.s_pos || c.e_pos >= r.len || r.ntxt[c.e_pos] != ' ' ||
          c.opos < 0 || c.opos >= r.ulen) {
        std::abort();
      }
    }
  }
  // Freed whatever the count was, with the allocator that was handed to TextNormalize.
  ZAQFree(a, r.ntxt);
  ZAQFree(a, r.utxt);
  ZAQFree(a, r.chunks_pool);

  zaq_spoof_check_job_t job;
  txmorph::SpoofCheckInit(&job);
  job.text = text.data();
  job.text_len = static_cast<int>(text.size());
  txmorph::SpoofCheck(&job);
  txmorph::SpoofCheckFree(&job);
  return 0;
}
