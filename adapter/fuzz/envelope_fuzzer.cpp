// Parses a quarantine envelope from fuzzer bytes; what parses is formed again and must parse to
// the same texts.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "adapter/quarantine/quarantine_files.h"

namespace {

bool Same(const zaq_adapter::QuarantineMetaInfo& a, const zaq_adapter::QuarantineMetaInfo& b) {
  if (!(a.received_from == b.received_from) || !(a.middle_text == b.middle_text) ||
      !(a.mail_from == b.mail_from) || a.lines.size() != b.lines.size()) {
    return false;
  }
  for (size_t i = 0; i < a.lines.size(); ++i) {
    if (!(a.lines[i] == b.lines[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zaq_adapter::QuarantineMetaInfo meta;
  try {
    if (zaq_adapter::ParseEnvelope(text, meta) != zaq_adapter::kQuarantineOk) return 0;
  } catch (const std::runtime_error&) {
    return 0;
  }
  zaq_adapter::QuarantineMetaInfo again;
  if (zaq_adapter::ParseEnvelope(zaq_adapter::EnvelopeText(meta), again) != zaq_adapter::kQuarantineOk) std::abort();
  if (!Same(meta, again)) std::abort();
  return 0;
}
