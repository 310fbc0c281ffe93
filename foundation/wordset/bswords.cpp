#include "foundation/wordset/bswords.h"

#include <stdexcept>
#include <utility>

#include "foundation/codec/byte_order.h"

namespace wuq {

namespace {

[[noreturn]] void OutOfRange() { throw std::out_of_range("out-of-range error"); }
[[noreturn]] void Corrupted() { throw std::runtime_error("data corrupted"); }

}  // namespace

BSWords::BSWords(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)),
      words_(StdAllocator<const char*>(allocator_)),
      ids_(WordMap::allocator_type(allocator_)) {}

BSWords::~BSWords() = default;

void BSWords::Load(const void* buffer, uint64_t size) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  if (bytes == nullptr || size < sizeof kBSWordsMagic) OutOfRange();
  if (std::memcmp(bytes, kBSWordsMagic, sizeof kBSWordsMagic) != 0) {
    throw std::runtime_error("unsupported format");
  }
  if (size < kBSWordsHeaderSize) OutOfRange();
  const uint64_t count = zaq::ReadLE64(bytes + 4);
  // The count is checked against the bytes before the vector is sized from it, so a forged
  // count cannot ask for more memory than the data could describe.
  if (count > (size - kBSWordsHeaderSize) / kBSWordsMinEntrySize) OutOfRange();

  WordVector words(static_cast<size_t>(count), nullptr, StdAllocator<const char*>(allocator_));
  WordMap ids{WordMap::allocator_type(allocator_)};
  uint64_t pos = kBSWordsHeaderSize;
  for (uint64_t i = 0; i < count; ++i) {
    const auto* word = bytes + pos;
    const void* nul = std::memchr(word, 0, static_cast<size_t>(size - pos));
    if (nul == nullptr) OutOfRange();
    pos += static_cast<uint64_t>(static_cast<const unsigned char*>(nul) - word) + 1;
    if (size - pos < 8) OutOfRange();
    const uint64_t id = zaq::ReadLE64(bytes + pos);
    pos += 8;
    if (id == 0 || id > count) Corrupted();
    const char* text = reinterpret_cast<const char*>(word);
    auto [it, inserted] = ids.emplace(text, id);
    if (!inserted && it->second != id) Corrupted();
    // Two words under one id would make Find and Word disagree.
    const char*& slot = words[static_cast<size_t>(id - 1)];
    if (slot != nullptr && std::strcmp(slot, text) != 0) Corrupted();
    slot = text;
  }
  words_.swap(words);
  ids_.swap(ids);
}

uint64_t BSWords::Count() const { return words_.size(); }

uint64_t BSWords::Find(const char* word) const {
  if (word == nullptr) return 0;
  auto it = ids_.find(word);
  return it == ids_.end() ? 0 : it->second;
}

const char* BSWords::Word(uint64_t id) const {
  if (id == 0 || id > words_.size()) return nullptr;
  return words_[static_cast<size_t>(id - 1)];
}

BSWordsBuilder::~BSWordsBuilder() {
  for (const char* word : words_) ZAQFree(allocator_, const_cast<char*>(word));
}

void BSWordsBuilder::Load(const void*, uint64_t) {
  throw std::runtime_error("unsupported method");
}

uint64_t BSWordsBuilder::Add(const char* word) {
  if (word == nullptr) throw std::invalid_argument("invalid argument");
  if (uint64_t id = Find(word)) return id;
  const size_t length = std::strlen(word);
  auto* copy = static_cast<char*>(ZAQMalloc(allocator_, length + 1));
  if (copy == nullptr) throw ZAQBadAllocation();
  std::memcpy(copy, word, length + 1);
  try {
    words_.push_back(copy);
  } catch (...) {
    ZAQFree(allocator_, copy);
    throw;
  }
  try {
    ids_.emplace(copy, words_.size());
  } catch (...) {
    words_.pop_back();
    ZAQFree(allocator_, copy);
    throw;
  }
  return words_.size();
}

uint64_t BSWordsBuilder::DataSize() const {
  uint64_t total = kBSWordsHeaderSize;
  for (const char* word : words_) total += std::strlen(word) + 1 + 8;
  return total;
}

void BSWordsBuilder::Save(void* buffer, uint64_t size) const {
  auto* out = static_cast<unsigned char*>(buffer);
  if (out == nullptr && size != 0) throw std::invalid_argument("invalid argument");
  uint64_t pos = 0;
  auto put = [&](const void* piece, uint64_t n) {
    if (size - pos < n) OutOfRange();
    std::memcpy(out + pos, piece, static_cast<size_t>(n));
    pos += n;
  };
  put(kBSWordsMagic, sizeof kBSWordsMagic);
  unsigned char number[8];
  zaq::WriteLE64(number, Count());
  put(number, 8);
  for (const auto& [word, id] : ids_) {
    put(word, std::strlen(word) + 1);
    zaq::WriteLE64(number, id);
    put(number, 8);
  }
}

}  // namespace wuq
