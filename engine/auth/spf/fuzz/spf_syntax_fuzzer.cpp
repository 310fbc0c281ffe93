// The record grammar on any text: the form handed to libspf2 of a valid record is itself a
// valid record and stays as it is when formed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/auth/spf/record_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool ip6_client = (data[0] & 1) != 0;
  const std::string record(reinterpret_cast<const char*>(data + 1), size - 1);
  Spf::IsSpfRecord(record);
  if (!Spf::IsValidSpfRecord(record)) return 0;
  const std::string form = Spf::LibspfForm(record, ip6_client);
  if (!Spf::IsValidSpfRecord(form)) std::abort();
  if (Spf::LibspfForm(form, ip6_client) != form) std::abort();
  return 0;
}
