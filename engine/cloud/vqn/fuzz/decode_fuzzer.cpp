// Decodes atoms from fuzzer bytes, whole and split at a chosen offset, and checks that both
// agree, that a re-encoding is stable, that dry runs count what real runs write and that the
// XML reader takes the bytes as text without reading past them.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/cloud/vqn/tests/test_support.h"
#include "foundation/core/errors.h"

namespace {

using namespace vqn_test;

std::unique_ptr<vqn::Atom> Make(unsigned kind) {
  switch (kind % 10) {
    case 0: return std::make_unique<vqn::String>();
    case 1: return std::make_unique<vqn::SequenceOF<uint64_t>>();
    case 2: return std::make_unique<vqn::SequenceOF<uint32_t>>();
    case 3: return std::make_unique<vqn::SequenceOF<vqn::OctetString>>();
    case 4: return std::make_unique<vqn::SequenceOF<vqn::RAW_MD5Signature>>();
    case 5: return std::make_unique<vqn::MapOF<vqn::String, vqn::String>>();
    case 6: return std::make_unique<vqn::VersionInfoWithBuild>();
    case 7: return std::make_unique<StrictChoice>();
    case 8: return std::make_unique<ReadableRecord>();
    default: return std::make_unique<FullRecord>();
  }
}

vqn::CodecResult ReadXmlOf(vqn::Atom& atom, unsigned kind, const char* text, size_t length,
                           int level) {
  switch (kind % 10) {
    case 0: return static_cast<vqn::String&>(atom).ReadXml(text, length, level, nullptr);
    case 1:
      return static_cast<vqn::SequenceOF<uint64_t>&>(atom).ReadXml(text, length, level, nullptr);
    case 2:
      return static_cast<vqn::SequenceOF<uint32_t>&>(atom).ReadXml(text, length, level, nullptr);
    case 3:
      return static_cast<vqn::SequenceOF<vqn::OctetString>&>(atom).ReadXml(text, length, level,
                                                                            nullptr);
    case 4:
      return static_cast<vqn::SequenceOF<vqn::RAW_MD5Signature>&>(atom).ReadXml(text, length,
                                                                                level, nullptr);
    case 5:
      return static_cast<vqn::MapOF<vqn::String, vqn::String>&>(atom).ReadXml(text, length,
                                                                              level, nullptr);
    case 6:
      return static_cast<vqn::VersionInfoWithBuild&>(atom).ReadXml(text, length, level, nullptr);
    case 7: return static_cast<StrictChoice&>(atom).ReadXml(text, length, level, nullptr);
    case 8: return static_cast<ReadableRecord&>(atom).ReadXml(text, length, level, nullptr);
    default: return static_cast<FullRecord&>(atom).ReadXml(text, length, level, nullptr);
  }
}

bool Readable(unsigned kind) {
  unsigned k = kind % 10;
  return k != 4 && k != 5 && k != 9;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  unsigned kind = data[0];
  std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t cut = input.empty() ? 0 : data[1] % (input.size() + 1);

  auto whole = Make(kind);
  auto split = Make(kind);
  // Exact-size copies so that a read past the end is caught.
  std::vector<uint8_t> exact(input.begin(), input.end());
  vqn::CodecResult r = whole->Decode(exact.data(), exact.size());
  int split_status = DecodeInPieces(*split, input.substr(0, r.status == 0 ? r.count : input.size()),
                                    {std::min(cut, r.status == 0 ? r.count : input.size())});
  if (r.status == 0) {
    Check(split_status == 0);
    std::string once = Encoded(*whole);
    Check(Encoded(*split) == once);
    auto again = Make(kind);
    Check(DecodeInPieces(*again, once, {}) == 0);
    Check(Encoded(*again) == once);
    Check(CountsAgree(*whole));
    if (Readable(kind)) {
      std::string text = Xml(*whole, static_cast<int>(data[1] % 3));
      std::vector<char> exact_text(text.begin(), text.end());
      auto read = Make(kind);
      Check(ReadXmlOf(*read, kind, exact_text.data(), exact_text.size(), data[1] % 3).status ==
            0);
    }
  } else if (r.status == 1) {
    Check(split_status == 1);
  } else {
    Check(split_status == -1);
  }

  // The same bytes as XML text.
  auto reader = Make(kind);
  std::vector<char> text(input.begin(), input.end());
  if (!text.empty()) {
    vqn::CodecResult x = ReadXmlOf(*reader, kind, text.data(), text.size(), data[1] % 3);
    Check(x.count <= text.size());
  }
  return 0;
}
