// Any bytes as a message streamed through the parser in two pieces (the first byte picks the
// cut and its top bits a hashing time limit of a few readings of a clock that ticks at each
// reading), each signature verified with the last line of the input as its key record; the
// same key record parsed alone. Odd first bytes verify through one key cache kept from input
// to input and go through one parser reset from input to input, as a session keeps both from
// message to message.
#include <cstdint>
#include <string>

#include "engine/auth/dkim/dkim.h"
#include "foundation/core/memory.h"

namespace {
uint64_t g_ticks = 0;
uint64_t Ticks() { return g_ticks++; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
  const size_t last = input.rfind('\n');
  const std::string record = last == std::string::npos ? input : input.substr(last + 1);
  const ZAQAllocator* a = ZAQDefaultAllocator();
  static Dkim::KeyCache* keys = new (a) Dkim::KeyCache(a);
  static Dkim::SignaturesParser* kept = new (a) Dkim::SignaturesParser(a, keys);
  const bool session = (data[0] & 1) != 0;
  Dkim::SignaturesParser* parser = session ? kept : new (a) Dkim::SignaturesParser(a, nullptr);
  if (session) parser->Reset();
  Dkim::SetTickClock(Ticks);
  parser->SetTimeLimit(data[0] >> 6);
  parser->Process(input.data(), cut);
  parser->Process(input.data() + cut, input.size() - cut);
  parser->GetResults();
  for (uint64_t i = 0; i < parser->GetSignaturesCount(); ++i) parser->GetSignature(i)->Verify(record.c_str());
  if (!session) ZAQDelete(a, parser);
  Dkim::SelectorInfo selector(a);
  selector.Parse(record.c_str());
  return 0;
}
