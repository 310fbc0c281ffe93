// The URL finder in both modes and the data-URL parser from hostile bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/mime/data_url.h"
#include "engine/mime/url_finder.h"
#include "foundation/core/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  ZAQLogSetCallback(nullptr);
  const std::vector<char> text(data, data + size);
  for (int mode = 0; mode < 2; ++mode) {
    UrlFinder finder(nullptr, mode);
    finder.Find(text.data(), text.size());
    int last = 0;
    for (const UrlSpan& s : finder.spans()) {
      if (s.start < last || s.start >= s.end || static_cast<size_t>(s.end) > size) abort();
      last = s.end;
    }
  }
  if (size > 0) {
    wuq::DataURL_Parser parser(nullptr);
    const wuq::DataURL_RecordPtr r = parser.Parse(text.data(), text.data() + size);
    if (r) {
      const auto payload = r->get_data();
      if (payload.size() > size) abort();
      (void)r->get_type();
      (void)r->get_subtype();
    }
    (void)parser.FindDataUrl(text.data(), text.data() + size);
  }
  return 0;
}
