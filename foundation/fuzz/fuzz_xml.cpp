// XML documents from bytes, parsed with and without a description, then copied.
#include <cstddef>
#include <cstdint>

#include "foundation/xml/xml_tag.h"

namespace {

const XMLTagSchemaAttribute kRuleAttributes[] = {{"id", 0}, {"name", 1}, {"", 0}};
const XMLTagSchema kAny = {"", 0, 1, nullptr, nullptr, nullptr, nullptr};
const XMLTagSchemaChild kRuleChildren[] = {{&kAny, 1}, {nullptr, 0}};
const XMLTagSchema kRule = {"rule", 4, 1, kRuleAttributes, kRuleChildren, nullptr, nullptr};
const XMLTagSchemaChild kRulesChildren[] = {{&kRule, 1}, {&kAny, 0}, {nullptr, 0}};
const XMLTagSchema kRules = {"rules", 5, 0, nullptr, kRulesChildren, nullptr, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  const char* text = reinterpret_cast<const char*>(data);
  try {
    TEStringA error(allocator);
    XMLTag plain(allocator);
    (void)ParseXMLBuffer(allocator, nullptr, text, size, &plain, &error);
    XMLTag copy(plain);
    XMLTag described(allocator);
    described.description = &kRules;
    (void)ParseXMLBuffer(allocator, nullptr, text, size, &described, &error);
    copy = described;
  } catch (const ZAQErrorException&) {
    // No memory.
  }
  return 0;
}
