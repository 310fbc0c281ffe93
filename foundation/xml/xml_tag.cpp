#include "foundation/xml/xml_tag.h"

#include <utility>

namespace {

// Depth of the copy in progress on this thread.
thread_local int g_copy_depth = 0;

struct CopyDepth {
  CopyDepth() {
    if (++g_copy_depth > kXMLMaxDepth) {
      --g_copy_depth;
      throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
    }
  }
  ~CopyDepth() { --g_copy_depth; }
  CopyDepth(const CopyDepth&) = delete;
  CopyDepth& operator=(const CopyDepth&) = delete;
};

}  // namespace

XMLTag::XMLTag(const ZAQAllocator* allocator)
    : name(ZAQResolveAllocator(allocator)),
      text(ZAQResolveAllocator(allocator)),
      attributes(ZAQResolveAllocator(allocator)),
      single_children(ZAQResolveAllocator(allocator)),
      children(ZAQResolveAllocator(allocator), 16),
      allocator_(ZAQResolveAllocator(allocator)) {}

XMLTag::XMLTag(const XMLTag& other) : XMLTag(other.allocator_) {
  CopyDepth depth;
  name = other.name;
  text = other.text;
  attributes = other.attributes;
  single_children = other.single_children;
  for (int32_t i = 0; i < other.children.Count(); ++i) {
    const XMLTag* child = other.children.Get(i);
    if (child == nullptr) continue;
    XMLTag* copy = new (allocator_) XMLTag(*child);
    if (children.Add(copy) != ZAQ_OK) {
      ZAQDelete(allocator_, copy);
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
  }
  description = other.description;
  parsed = other.parsed;
  charset = other.charset;
}

XMLTag& XMLTag::operator=(const XMLTag& other) {
  if (this != &other) {
    XMLTag copy(other);
    Swap(copy);
  }
  return *this;
}

XMLTag::~XMLTag() = default;

void XMLTag::Swap(XMLTag& other) noexcept {
  name.Swap(other.name);
  text.Swap(other.text);
  std::swap(attributes, other.attributes);
  std::swap(single_children, other.single_children);
  children.Swap(other.children);
  std::swap(description, other.description);
  std::swap(parsed, other.parsed);
  std::swap(charset, other.charset);
  std::swap(allocator_, other.allocator_);
}

void XMLTag::Clear() {
  name.Clear();
  text.Clear();
  attributes = jusk::map<TEStringA, TEStringA>(allocator_);
  single_children = jusk::map<TEStringA, XMLTag>(allocator_);
  children.Clear();
  parsed = 0;
  charset = 0;
}
