#include "plugins/imq/text/signature_text.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "plugins/imq/compilers/md5_compiler.h"
#include "plugins/imq/compilers/trie_compilers.h"
#include "plugins/imq/config/imq_config.h"
#include "plugins/imq/osr/segment.h"
#include "foundation/codec/byte_order.h"
#include "plugins/imq/search/serializable.h"
#include "plugins/imq/search/trie.h"

namespace imq {
namespace {

constexpr uint32_t kNotSupported = 37;

char* CopyText(const ZAQAllocator* allocator, const char* text, size_t length) {
  auto* out = static_cast<char*>(ZAQMalloc(allocator, length + 1));
  if (out == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  if (length > 0) std::memcpy(out, text, length);
  out[length] = '\0';
  return out;
}

std::string ListText(const OSR::SegmentList& list, const ZAQAllocator* allocator, const char* operation) {
  TEString<char> text(allocator);
  const int code = valToString(list, &text);
  if (code != 0) {
    ZAQLogError(u"%hs. OSR error:%d", operation, code);
    throw ZAQErrorException(code);
  }
  return std::string(text.c_str(), static_cast<size_t>(text.size()));
}

std::string Type12Text(const ZAQAllocator* allocator, const IMQSignatureItem& item) {
  OSR::SegmentListArray lists(allocator);
  const int read = valFromBuf(allocator, item.data, item.size, &lists);
  if (read != 0) throw ZAQErrorException(read);
  std::string out;
  for (uint64_t i = 0; i < lists.size(); ++i) out += ListText(lists[i], allocator, "IMQSignature2TXT") + ";";
  return out;
}

bool IsDigestType(int type) {
  switch (type) {
    case 1: case 2: case 3: case 4: case 7: case 8: case 9: case 11: return true;
    default: return false;
  }
}

std::vector<int32_t> LexemIds(OSRBuildTrieTreeClassifier& classifier, const OSR::SegmentListArray& lists) {
  std::vector<int32_t> ids;
  for (uint64_t i = 0; i < lists.size(); ++i) {
    int32_t id = -1;
    classifier.LearnSegments(lists[i], &id);
    ids.push_back(id);
  }
  return ids;
}

int CompareInside(const ZAQAllocator* allocator, const char* a, const char* b, int type, int* result) {
  IMQConfig defaults;
  SetConfigDefaults(&defaults);
  if (type == 10) {
    IMQTrieTree<char> trie(allocator, kImqSection10, false);
    trie.DistancePercent = defaults.field(kImq10DistancePercent);
    trie.LengthPercent = defaults.field(kImq10LengthPercent);
    const IMQSequence first{a, static_cast<uint32_t>(std::strlen(a))};
    const IMQSequence second{b, static_cast<uint32_t>(std::strlen(b))};
    trie.Insert(&first);
    const int32_t found = trie.Search(&second);
    if (trie.last_code() != 0) throw ZAQErrorException(trie.last_code());
    *result = found != -1 ? 0 : -1;
    return 0;
  }
  OSR::SegmentListArray first(allocator), second(allocator);
  if (const int code = valFromString(allocator, a, &first); code != 0) throw ZAQErrorException(code);
  if (const int code = valFromString(allocator, b, &second); code != 0) throw ZAQErrorException(code);
  IMQTrieTree<OSR::segment_info> lexems(allocator, kImqSectionClassifier, false);
  OSRBuildTrieTreeClassifier classifier(&lexems, allocator);
  const std::vector<int32_t> ids1 = LexemIds(classifier, first);
  const std::vector<int32_t> ids2 = LexemIds(classifier, second);
  IMQTrieTree<int> trie(allocator, kImqSection12, false);
  trie.LengthPercent = defaults.field(kImq12LengthPercent);
  trie.DistancePercent = defaults.field(kImq12DistancePercent);
  const IMQSequence stored{ids1.data(), static_cast<uint32_t>(ids1.size() * 4)};
  const IMQSequence query{ids2.data(), static_cast<uint32_t>(ids2.size() * 4)};
  trie.Insert(&stored);
  const int32_t found = trie.Search(&query);
  if (trie.last_code() != 0) throw ZAQErrorException(trie.last_code());
  *result = found;
  return 0;
}

}  // namespace

void ConvertIMQ13TXT(const ZAQAllocator* allocator, const uint8_t* data, uint64_t size, std::string* out) {
  out->clear();
  for (uint64_t at = 0; at < size;) {
    if (size - at < 4 || size - at - 4 < zaq::ReadLE32(data + at) || size - at - 4 - zaq::ReadLE32(data + at) < 8) {
      throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
    }
    const uint32_t n = zaq::ReadLE32(data + at);
    OSR::SegmentList list(allocator);
    OSR::segment_info segment;
    for (uint32_t i = 0; i < n; ++i) {
      segment.FromByte(data[at + 4 + i]);
      if (list.push_back(segment) != ZAQ_OK) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
    const uint32_t x = zaq::ReadLE32(data + at + 4 + n), y = zaq::ReadLE32(data + at + 8 + n);
    at += uint64_t{n} + 12;
    const std::string text = ListText(list, allocator, "ConvertIMQ13TXT");
    // The record's room: its list's text and 13 characters.
    std::vector<char> record(text.size() + 13);
    const int written = std::snprintf(record.data(), record.size(), "[%s,%u,%u]", text.c_str(), x, y);
    if (written < 0 || static_cast<size_t>(written) >= record.size()) throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
    out->append(record.data(), static_cast<size_t>(written));
  }
}

int SignatureToText(const ZAQAllocator* allocator, const IMQSignatureItem* item, char** text) {
  static constexpr char kOperation[] = "IMQSignature2TXT";
  if (text != nullptr) *text = nullptr;
  if (allocator == nullptr || item == nullptr || text == nullptr || (item->data == nullptr && item->size != 0)) {
    return kImqInvalidArgument;
  }
  try {
    const uint8_t* data = item->data;
    if (item->type == 10) {
      const void* nul = item->size > 0 ? std::memchr(data, '\0', static_cast<size_t>(item->size)) : nullptr;
      const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data)
                                           : static_cast<size_t>(item->size);
      *text = CopyText(allocator, reinterpret_cast<const char*>(data), length);
    } else if (item->type == 12) {
      const std::string out = Type12Text(allocator, *item);
      *text = CopyText(allocator, out.data(), out.size());
    } else if (item->type == 13) {
      std::string out;
      ConvertIMQ13TXT(allocator, data, item->size, &out);
      *text = CopyText(allocator, out.data(), out.size());
    } else {
      *text = BytesToHexText(allocator, data, item->size);
    }
    return 0;
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs. Exception caught:%hs(%d)", kOperation, e.name(), e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs. Exception caught:%hs", kOperation, e.what());
  }
  return kImqUnavailable;
}

int CompareSignatureTexts(const ZAQAllocator* allocator, const char* a, const char* b, int type, int* result) {
  static constexpr char kOperation[] = "CompareIMQSignatures";
  if (allocator == nullptr || a == nullptr || b == nullptr || result == nullptr) return kImqInvalidArgument;
  if (IsDigestType(type)) {
    *result = std::strncmp(a, b, 32) == 0 ? 0 : -1;
    return 0;
  }
  if (type != 10 && type != 12) {
    ZAQLogInfo(u"Comparison signatures of this type is not supported");
    return 0;
  }
  try {
    return CompareInside(allocator, a, b, type, result);
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs. Exception caught:%hs(%d)", kOperation, e.name(), e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs. Exception caught:%hs", kOperation, e.what());
  }
  return kImqUnavailable;
}

uint32_t SignatureFromString(const ZAQAllocator* allocator, const char* text, uint32_t type, IMQSignatureItem* out) {
  if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *out = IMQSignatureItem{nullptr, 0, 0, 0};
  if (allocator == nullptr || text == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  if (type == 12 || type == 13) {
    ZAQLogError(u"%hs: conversion of signature of this type(%d) is not supported yet",
                "IMQLibraryInterface::MakeIMQSignatureFromString", static_cast<int>(type));
    return kNotSupported;
  }
  const size_t length = std::strlen(text);
  if (length > UINT32_MAX) return ZAQ_ERROR_NO_MEMORY;
  // One byte at least, so that an empty text is no failure to allocate.
  auto* data = static_cast<unsigned char*>(ZAQMalloc(allocator, length + 1));
  if (data == nullptr) return ZAQ_ERROR_NO_MEMORY;
  if (type == 10) {
    // The IMQ10 section searches the digit characters themselves, as the compiler keeps them.
    for (size_t i = 0; i < length; ++i) {
      const char c = text[i];
      data[i] = static_cast<unsigned char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    data[length] = '\0';
    *out = IMQSignatureItem{data, length, type, 0};
    return 0;
  }
  HexTextToBytes(text, static_cast<uint32_t>(length), data);
  *out = IMQSignatureItem{data, (length + 1) / 2, type, 0};
  return 0;
}

}  // namespace imq
