// Signature texts from arbitrary items and items from arbitrary texts: IMQSignature2TXT of
// every kind of data, MakeIMQSignatureFromString, the IMQ13 entries read by the automaton
// compiler, and the comparison of two texts. Input: {type byte; bytes}.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "plugins/imq/compilers/automaton_compiler.h"
#include "plugins/imq/compilers/md5_compiler.h"
#include "plugins/imq/text/signature_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ZAQAllocator* a = ZAQDefaultAllocator();
  static constexpr uint32_t kTypes[8] = {1, 10, 12, 13, 13, 12, 5, 11};
  const uint32_t type = kTypes[data[0] & 7];
  std::vector<uint8_t> bytes(data + 1, data + size);
  IMQSignatureItem item{bytes.data(), bytes.size(), type, 0};
  char* text = nullptr;
  if (imq::SignatureToText(a, &item, &text) == 0) {
    if (type == 13) {
      IMQCompiler* compiler = imq::CreateCompilerForType(a, 13, nullptr);
      if (compiler != nullptr) compiler->InsertInformation(text);
      imq::DestroyCompiler(compiler);
    }
    ZAQFree(a, text);
  }

  const std::string chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<imq::TermEntry> entries;
  imq::ReadTermEntries(chars.data(), chars.size(), &entries);
  IMQCompiler* compiler = imq::CreateCompilerForType(a, 13, nullptr);
  if (compiler != nullptr) {
    const IMQSequence sequence{chars.data(), static_cast<uint32_t>(chars.size())};
    compiler->Insert(&sequence);
    std::vector<uint8_t> out(static_cast<size_t>(std::max<int64_t>(compiler->SerializedSize(), 0)));
    if (!out.empty()) compiler->Serialize(out.data());
  }
  imq::DestroyCompiler(compiler);

  const std::string c_text = chars.c_str();  // up to the first NUL
  IMQSignatureItem made{};
  if (imq::SignatureFromString(a, c_text.c_str(), type, &made) == 0) ZAQFree(a, made.data);
  const size_t half = c_text.size() / 2;
  const std::string first = c_text.substr(0, half), second = c_text.substr(half);
  int result = 0;
  imq::CompareSignatureTexts(a, first.c_str(), second.c_str(), static_cast<int>(type), &result);
  return 0;
}
