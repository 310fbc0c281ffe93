// The XML reader's tree: XMLTag elements with their texts, attributes and children, the
// caller's XMLTagSchema descriptions that admit them, and ParseXMLBuffer over expat.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/containers/collection.h"
#include "foundation/containers/map.h"
#include "foundation/strings/testring.h"
#include "zaq/loader.h"

class XMLTag;

// Deeper documents are refused, so neither the tree nor its copies recurse without bound.
constexpr int kXMLMaxDepth = 256;

struct XMLTagSchema;

struct XMLTagSchemaAttribute {
  const char* name;  // an empty (or null) name ends the list
  uint8_t optional;  // 0: required
};

struct XMLTagSchemaChild {
  const XMLTagSchema* description;  // null ends the list
  uint8_t multiple;                 // 0: single
};

struct XMLTagSchema {
  const char* name;  // empty: accepts an element of any name (as a child entry)
  size_t name_length;
  uint8_t text_allowed;
  const XMLTagSchemaAttribute* attributes;
  const XMLTagSchemaChild* children;
  // false fails the parse.
  bool (*on_end)(XMLTag* tag);
  // false skips the element and everything inside it.
  bool (*on_start)(XMLTag* tag);
};

class XMLTag {
 public:
  // Stands for the current element while inside a skipped one.
  static inline XMLTag* const SKIP = reinterpret_cast<XMLTag*>(~uintptr_t{0});

  explicit XMLTag(const ZAQAllocator* allocator = nullptr);
  // Deep copies; ZAQErrorException on no memory or a tree deeper than kXMLMaxDepth.
  XMLTag(const XMLTag& other);
  XMLTag& operator=(const XMLTag& other);
  virtual ~XMLTag();

  // Empties name, text, maps and children and zeroes parsed and charset; keeps description.
  void Clear();
  void Swap(XMLTag& other) noexcept;
  const ZAQAllocator* allocator() const { return allocator_; }

  TEStringA name;
  TEStringA text;
  jusk::map<TEStringA, TEStringA> attributes;
  jusk::map<TEStringA, XMLTag> single_children;
  jusk::collection<XMLTag> children;
  const XMLTagSchema* description = nullptr;
  uint8_t parsed = 0;
  uint32_t charset = 0;

 private:
  const ZAQAllocator* allocator_;
};

// Parses text into root (which may carry a description): 0, or 16 with the reasons in error
// as "<text> (line <n>)" entries separated by ", ". The tree built before a failure stays.
uint32_t ParseXMLBuffer(const ZAQAllocator* allocator, LoaderContext* conversion_context,
                        const char* text, size_t length, XMLTag* root, TEStringA* error);
