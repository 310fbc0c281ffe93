// Decodes cloud packets, packet items, configuration commands and items and AutoX signatures
// from fuzzer bytes, whole and split at two chosen offsets, and checks that both agree, that
// a decoded value re-encodes to bytes that decode to the same value, that dry runs count what
// real runs write and that the XML readers take the bytes as text within their length.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/cloud/vqn/tests/test_support.h"
#include "engine/cloud/vqn/vqn.h"

namespace {

using namespace vqn_test;

constexpr unsigned kKinds = 8;

std::unique_ptr<vqn::Atom> Make(unsigned kind) {
  switch (kind % kKinds) {
    case 0: return std::make_unique<vqn::CC_Packet>();
    case 1: return std::make_unique<vqn::CC_Request2Item>();
    case 2: return std::make_unique<vqn::CC_Response2Item>();
    case 3: return std::make_unique<vqn::CC_Notify2Item>();
    case 4: return std::make_unique<vqn::ClientInternalItem>();
    case 5: return std::make_unique<vqn::ClientConfigItem>();
    case 6: return std::make_unique<vqn::AutoXSignature>();
    default: return std::make_unique<vqn::CC_Request>();
  }
}

template <typename T>
vqn::CodecResult ReadAs(vqn::Atom& atom, const char* text, size_t length, int level) {
  return static_cast<T&>(atom).ReadXml(text, length, level, nullptr);
}

vqn::CodecResult ReadXmlOf(vqn::Atom& atom, unsigned kind, const char* text, size_t length,
                           int level) {
  switch (kind % kKinds) {
    case 0: return ReadAs<vqn::CC_Packet>(atom, text, length, level);
    case 1: return ReadAs<vqn::CC_Request2Item>(atom, text, length, level);
    case 2: return ReadAs<vqn::CC_Response2Item>(atom, text, length, level);
    case 3: return ReadAs<vqn::CC_Notify2Item>(atom, text, length, level);
    case 4: return ReadAs<vqn::ClientInternalItem>(atom, text, length, level);
    case 5: return ReadAs<vqn::ClientConfigItem>(atom, text, length, level);
    case 6: return ReadAs<vqn::AutoXSignature>(atom, text, length, level);
    default: return ReadAs<vqn::CC_Request>(atom, text, length, level);
  }
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  unsigned kind = data[0];
  std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);

  auto whole = Make(kind);
  // An exact-size copy, so that a read past the end is caught.
  std::vector<uint8_t> exact(input.begin(), input.end());
  vqn::CodecResult r = whole->Decode(exact.data(), exact.size());
  Check(r.count <= input.size());
  Check(r.status >= -1 && r.status <= 1);
  size_t used = r.status == 0 ? r.count : input.size();
  size_t first = used == 0 ? 0 : data[1] % (used + 1);
  size_t second = used == 0 ? 0 : std::max<size_t>(first, data[2] % (used + 1));
  auto split = Make(kind);
  int split_status = DecodeInPieces(*split, input.substr(0, used), {first, second});
  Check(split_status == r.status);

  if (r.status == 0) {
    const std::string once = Encoded(*whole);
    Check(Encoded(*split) == once);
    auto again = Make(kind);
    Check(DecodeInPieces(*again, once, {}) == 0);
    Check(Encoded(*again) == once);
    Check(Xml(*again) == Xml(*whole));
    Check(CountsAgree(*whole));
    // Whatever the XML reader makes of the rendering, it stays inside it.
    std::string text = Xml(*whole, data[1] % 3);
    std::vector<char> exact_text(text.begin(), text.end());
    auto read = Make(kind);
    Check(ReadXmlOf(*read, kind, exact_text.data(), exact_text.size(), data[1] % 3).count <=
          text.size());
  }

  // The same bytes as XML text.
  if (!input.empty()) {
    auto reader = Make(kind);
    std::vector<char> text(input.begin(), input.end());
    vqn::CodecResult x = ReadXmlOf(*reader, kind, text.data(), text.size(), data[1] % 3);
    Check(x.count <= text.size());
  }
  return 0;
}
