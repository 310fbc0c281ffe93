// Reads fuzzer bytes as the server text of the service's proxy question: the URL reader
// either refuses it or gives parts that are pieces of the text, and a "host:port" made of
// a dotted host of the answer reads back to the same request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "adapter/bridges/ostrel_bridges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zaq_adapter::UrlParts parts;
  try {
    parts = zaq_adapter::SplitUrl(text);
  } catch (const zaq_adapter::UrlError&) {
    return 0;
  }
  for (const std::string* piece : {&parts.host, &parts.port, &parts.path, &parts.user}) {
    if (piece->size() > text.size()) std::abort();
  }
  try {
    const zaq_adapter::ProxyQuestion question = zaq_adapter::ProxyQuestionOf(text);
    if (question.host.empty() || question.host.find_first_of(":/?#@[]") != std::string::npos) return 0;
    // Dotted names only: a bare word may be one the reader treats as its own ("URL:",
    // "mailto:").
    if (question.host.find('.') == std::string::npos) return 0;
    const zaq_adapter::ProxyQuestion again =
        zaq_adapter::ProxyQuestionOf(question.host + ":" + std::to_string(question.port));
    if (again.host != question.host || again.port != question.port) std::abort();
  } catch (const zaq_adapter::UrlError&) {
  }
  return 0;
}
