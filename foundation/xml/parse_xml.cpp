// ParseXMLBuffer: expat's handlers build the XMLTag tree, check it against the descriptions
// and convert texts between code pages.
#include <expat.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/charset/convert.h"
#include "foundation/charset/cp_tables.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/xml/xml_tag.h"

ZAQ_SOURCE_VERSION("lib/ExpatUtils/ParsXMLFile.cpp", 1);

namespace {

// Source charset until a declaration names one; its value without a conversion context.
constexpr uint32_t kDefaultSourceCharset = TXM_CHARSET_KOI8_R;
constexpr uint32_t kNoContextCharset = 65535;
constexpr size_t kErrorEntrySize = 1024;

struct SavedTag {
  XMLTag* tag;
  SavedTag* next;
};

struct XMLParseData {
  XMLTag* pTag = nullptr;
  uint8_t failed = 0;
  const char* error_text = nullptr;
  int error_line = 0;
  uint32_t alloc_code = 0;
  uint8_t first = 1;
  XML_Parser parser = nullptr;
  SavedTag* stack = nullptr;
  uint32_t source_charset = kDefaultSourceCharset;
  uint32_t target_charset = 0;
  const ZAQAllocator* allocator = nullptr;
  LoaderContext* dctx = nullptr;
  XMLTag* root = nullptr;
  int depth = 0;
  bool element_seen = false;
};

int CurrentLine(const XMLParseData* pd) {
  return static_cast<int>(XML_GetCurrentLineNumber(pd->parser));
}

void Fail(XMLParseData* pd, const char* text, uint32_t code = 0) {
  if (pd->failed) return;
  pd->failed = 1;
  pd->error_text = text;
  pd->error_line = CurrentLine(pd);
  pd->alloc_code = code;
}

bool Push(XMLParseData* pd) {
  auto* saved = static_cast<SavedTag*>(ZAQMalloc(pd->allocator, sizeof(SavedTag)));
  if (saved == nullptr) return false;
  saved->tag = pd->pTag;
  saved->next = pd->stack;
  pd->stack = saved;
  return true;
}

void Pop(XMLParseData* pd) {
  SavedTag* saved = pd->stack;
  pd->pTag = saved->tag;
  pd->stack = saved->next;
  ZAQFree(pd->allocator, saved);
}

void Skip(XMLParseData* pd) {
  if (!Push(pd)) {
    Fail(pd, "Not enough memory [1]", ZAQ_ERROR_NO_MEMORY);
    return;
  }
  pd->pTag = XMLTag::SKIP;
}

bool NameIs(const XMLTagSchema* d, const char* name) {
  size_t n = d->name != nullptr ? d->name_length : 0;
  return std::strlen(name) == n && (n == 0 || std::memcmp(d->name, name, n) == 0);
}
bool AcceptsAnyName(const XMLTagSchema* d) { return d->name == nullptr || d->name_length == 0; }

bool HasAttribute(const XMLTagSchema* d, const char* name) {
  for (const XMLTagSchemaAttribute* a = d->attributes; a != nullptr && a->name && *a->name; ++a) {
    if (std::strcmp(a->name, name) == 0) return true;
  }
  return false;
}

// Without a declaration there is no target: expat's texts are kept as they come.
bool NeedsConversion(const XMLParseData* pd, uint32_t to) {
  return to != 0 && pd->source_charset != to;
}

// Converts a non-empty text from the source charset; false on a failed conversion.
bool ConvertText(XMLParseData* pd, TEStringA& text, uint32_t to, const char16_t* unavailable) {
  if (text.empty() || !NeedsConversion(pd, to)) return true;
  if (pd->dctx == nullptr) {
    ZAQLogError(unavailable);
    return true;
  }
  return ConvertCharsetInPlace(pd->dctx, text, static_cast<int32_t>(pd->source_charset),
                               static_cast<int32_t>(to));
}

int32_t LocalCharsetId(const char* name) {
  // Used only without a conversion context, so the single-byte pages still parse.
  static const struct {
    const char* name;
    int32_t id;
  } kNames[] = {{"windows-1251", 4}, {"cp1251", 4},      {"windows-1252", 5},
                {"cp1252", 5},       {"x-mac-cyrillic", 11}, {"ibm866", 12},
                {"cp866", 12},       {"koi8-r", 13},     {"iso-8859-5", 16}};
  for (const auto& n : kNames) {
    if (strcasecmp(n.name, name) == 0) return n.id;
  }
  return 0;
}

extern "C" int XMLCALL UnknownEncoding(void* data, const XML_Char* name, XML_Encoding* info) {
  auto* pd = static_cast<XMLParseData*>(data);
  if (name == nullptr) return XML_STATUS_ERROR;
  int32_t id = pd->dctx != nullptr ? CPname2i(pd->dctx, name) : LocalCharsetId(name);
  const int* map = CharsetExpatMap(id);
  if (map == nullptr) return XML_STATUS_ERROR;
  std::memcpy(info->map, map, sizeof info->map);
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

extern "C" void XMLCALL XmlDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
  auto* pd = static_cast<XMLParseData*>(data);
  if (pd->failed) return;
  uint32_t source = pd->dctx != nullptr
                        ? static_cast<uint32_t>(CPname2i(pd->dctx, encoding))
                        : kNoContextCharset;
  if (source == 0) {
    Fail(pd, "unknown XML charset");
    return;
  }
  pd->source_charset = source;
  if (pd->target_charset == 0) pd->target_charset = source;
}

void StartElementUnsafe(XMLParseData* pd, const XML_Char* name, const XML_Char** atts) {
  if (pd->pTag == nullptr) {
    ZAQ_FALSE_CONDITION_INDICATION(pd->pTag);
    return;
  }
  if (++pd->depth > kXMLMaxDepth) {
    Fail(pd, "XML nesting too deep");
    return;
  }
  if (pd->pTag == XMLTag::SKIP) {
    Skip(pd);
    return;
  }
  if (!pd->first && pd->pTag->parsed) ZAQ_FALSE_CONDITION_INDICATION(!pd->pTag->parsed);

  const XMLTagSchema* description = nullptr;
  bool single = false;
  if (pd->first) {
    description = pd->root->description;
    if (description != nullptr && !NameIs(description, name)) {
      Fail(pd, "tag name validation failed");
      return;
    }
  } else if (const XMLTagSchema* parent = pd->pTag->description) {
    const XMLTagSchemaChild* found = nullptr;
    for (const XMLTagSchemaChild* c = parent->children; c != nullptr && c->description; ++c) {
      if (AcceptsAnyName(c->description) || NameIs(c->description, name)) {
        found = c;
        break;
      }
    }
    if (found == nullptr) {
      ZAQLogError(u"Unknown XML tag: \"%hs\", line: %d, skipped.", name, CurrentLine(pd));
      Skip(pd);
      return;
    }
    description = found->description;
    single = found->multiple == 0;
  }

  XMLTag tag(pd->allocator);
  tag.description = description;
  if (tag.name.Set(name) != ZAQ_OK) {
    Fail(pd, "not enough memory [2]", ZAQ_ERROR_NO_MEMORY);
    return;
  }
  tag.charset = pd->target_charset;

  for (const XML_Char** a = atts; a != nullptr && a[0] != nullptr; a += 2) {
    TEStringA attribute_name(pd->allocator);
    TEStringA value(pd->allocator);
    if (attribute_name.Set(a[0]) != ZAQ_OK) {
      Fail(pd, "Not enough memory [3]", ZAQ_ERROR_NO_MEMORY);
      return;
    }
    if (value.Set(a[1]) != ZAQ_OK) {
      Fail(pd, "Not enough memory [4]", ZAQ_ERROR_NO_MEMORY);
      return;
    }
    if (!ConvertText(pd, value, tag.charset,
                     u"XML StartElement: conversion needed but not available (dctx=NULL)")) {
      Fail(pd, "attribure charset conversion failed");
      return;
    }
    if (description != nullptr && !HasAttribute(description, a[0])) {
      ZAQLogWarning(u"Unknown XML attribute: \"%hs\", line: %d, skipped.", a[0], CurrentLine(pd));
      continue;
    }
    if (tag.attributes.insert_or_replace(std::move(attribute_name), std::move(value)) !=
        ZAQ_OK) {
      Fail(pd, "Not enough memory [5]", ZAQ_ERROR_NO_MEMORY);
      return;
    }
  }

  if (description != nullptr) {
    for (const XMLTagSchemaAttribute* a = description->attributes;
         a != nullptr && a->name && *a->name; ++a) {
      TEStringA key(pd->allocator);
      key.Borrow(a->name);
      if (a->optional == 0 && tag.attributes.find(key) == nullptr) {
        Fail(pd, "attrs validation failed");
        return;
      }
    }
    if (description->on_start != nullptr && !description->on_start(&tag)) {
      ZAQLogWarning(u"Invalid XML tag: \"%hs\", line: %d, skipped.", name, CurrentLine(pd));
      Skip(pd);
      return;
    }
  }

  if (pd->first) {
    *pd->root = tag;
    pd->first = 0;
    return;
  }
  XMLTag* parent = pd->pTag;
  XMLTag* stored = nullptr;
  if (single) {
    if (parent->single_children.insert_or_replace(tag.name, tag) == ZAQ_OK) {
      stored = parent->single_children.find(tag.name);
    }
  } else {
    XMLTag* copy = new (pd->allocator) XMLTag(tag);
    if (parent->children.Add(copy) == ZAQ_OK) {
      stored = copy;
    } else {
      ZAQDelete(pd->allocator, copy);
    }
  }
  if (stored == nullptr) {
    Fail(pd, "subtag creation failed (not enough memory)", ZAQ_ERROR_NO_MEMORY);
    return;
  }
  stored->charset = parent->charset;
  if (!Push(pd)) {
    Fail(pd, "Not enough memory [6]", ZAQ_ERROR_NO_MEMORY);
    return;
  }
  pd->pTag = stored;
}

// No exception may cross expat's C frames.
extern "C" void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* pd = static_cast<XMLParseData*>(data);
  if (pd->failed) return;
  pd->element_seen = true;
  try {
    StartElementUnsafe(pd, name, atts);
  } catch (...) {
    Fail(pd, "subtag creation failed (not enough memory)", ZAQ_ERROR_NO_MEMORY);
  }
}

extern "C" void XMLCALL EndElement(void* data, const XML_Char*) {
  auto* pd = static_cast<XMLParseData*>(data);
  if (pd->failed) return;
  --pd->depth;
  if (pd->pTag == nullptr) {
    ZAQ_FALSE_CONDITION_INDICATION(pd->pTag);
    return;
  }
  if (pd->pTag != XMLTag::SKIP) {
    pd->pTag->parsed = 1;
    const XMLTagSchema* d = pd->pTag->description;
    bool accepted = true;
    if (d != nullptr && d->on_end != nullptr) {
      try {
        accepted = d->on_end(pd->pTag);
      } catch (...) {
        accepted = false;
      }
    }
    if (!accepted) {
      Fail(pd, "element validation failed");
      return;
    }
  }
  if (pd->stack != nullptr) Pop(pd);
}

extern "C" void XMLCALL CharacterData(void* data, const XML_Char* s, int length) {
  auto* pd = static_cast<XMLParseData*>(data);
  if (pd->failed) return;
  XMLTag* tag = pd->pTag;
  if (tag == nullptr) {
    ZAQ_FALSE_CONDITION_INDICATION(pd->pTag);
    return;
  }
  if (tag == XMLTag::SKIP) return;
  if (tag->description != nullptr && !tag->description->text_allowed) return;
  TEStringA piece(pd->allocator);
  if (piece.Set(s, length) != ZAQ_OK) {
    Fail(pd, "not enough memory [8]", ZAQ_ERROR_NO_MEMORY);
    return;
  }
  if (!ConvertText(pd, piece, pd->target_charset,
                   u"XML DataHandler: conversion needed but not available (dctx=NULL)")) {
    Fail(pd, "data charset coversion failed");
    return;
  }
  if (tag->text.Append(piece) != ZAQ_OK) {
    Fail(pd, "not enough memory [8-2]", ZAQ_ERROR_NO_MEMORY);
  }
}

void AppendError(TEStringA* error, const char* text, int line) {
  if (error == nullptr) return;
  char entry[kErrorEntrySize];
  int n = std::snprintf(entry, sizeof entry, "%s (line %d)", text, line);
  if (n < 0) return;
  if (!error->empty()) (void)error->Append(", ", 2);
  (void)error->Append(entry, n < static_cast<int>(sizeof entry) ? n : static_cast<int>(sizeof entry) - 1);
}

// Expat takes an int length; a longer text goes in pieces, the last one final.
XML_Status ParseAll(XML_Parser parser, const char* text, size_t length) {
  do {
    const size_t piece = length > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX)
                                                               : length;
    length -= piece;
    if (XML_Parse(parser, text, static_cast<int>(piece), length == 0) != XML_STATUS_OK) {
      return XML_STATUS_ERROR;
    }
    text += piece;
  } while (length != 0);
  return XML_STATUS_OK;
}

}  // namespace

uint32_t ParseXMLBuffer(const ZAQAllocator* allocator, LoaderContext* conversion_context,
                        const char* text, size_t length, XMLTag* root, TEStringA* error) {
  allocator = ZAQResolveAllocator(allocator);
  if (error != nullptr) error->Clear();
  if (root == nullptr) return ZAQ_ERROR_INTERNAL;
  root->Clear();
  if (text == nullptr) length = 0;

  void* block = ZAQMalloc(allocator, sizeof(XMLParseData));
  XML_Parser parser = block != nullptr ? XML_ParserCreate(nullptr) : nullptr;
  if (parser == nullptr) {
    if (block != nullptr) ZAQFree(allocator, block);
    if (error != nullptr) (void)error->Set("Can't init parser");
    return ZAQ_ERROR_INTERNAL;
  }
  auto* pd = new (block) XMLParseData;
  pd->pTag = root;
  pd->parser = parser;
  pd->allocator = allocator;
  pd->dctx = conversion_context;
  pd->root = root;
  XML_SetUserData(parser, pd);
  XML_SetXmlDeclHandler(parser, XmlDecl);
  XML_SetUnknownEncodingHandler(parser, UnknownEncoding, pd);
  XML_SetElementHandler(parser, StartElement, EndElement);
  XML_SetCharacterDataHandler(parser, CharacterData);

  bool ok = true;
  if (ParseAll(parser, text != nullptr ? text : "", length) != XML_STATUS_OK) {
    XML_Error code = XML_GetErrorCode(parser);
    // A text without any element is not a failure; one whose document element never closes
    // (expat reports both alike) is a cut document.
    if (code != XML_ERROR_NO_ELEMENTS || pd->element_seen) {
      AppendError(error, XML_ErrorString(code), static_cast<int>(XML_GetCurrentLineNumber(parser)));
      ok = false;
    }
  }
  if (pd->failed) {
    AppendError(error, pd->error_text, pd->error_line);
    ok = false;
  }
  XML_ParserFree(parser);
  while (pd->stack != nullptr) Pop(pd);
  pd->~XMLParseData();
  ZAQFree(allocator, block);
  return ok ? ZAQ_OK : ZAQ_ERROR_INTERNAL;
}
