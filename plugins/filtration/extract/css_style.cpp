#include "plugins/filtration/extract/css_style.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/core/errors.h"
#include "foundation/core/memory.h"

namespace filtration {
namespace {

constexpr size_t kFirstRules = 128;
constexpr size_t kRuleGrowth = 32;
constexpr uint64_t kFirstPool = 16384;

unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

bool EqualIgnoringCase(const char* a, size_t a_length, const char* b, size_t b_length) {
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i) {
    if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool EqualIgnoringCase(const char* a, size_t length, const char* word) {
  return EqualIgnoringCase(a, length, word, std::strlen(word));
}

int CompareIgnoringCase(const char* a, size_t a_length, const char* b, size_t b_length) {
  const size_t common = std::min(a_length, b_length);
  for (size_t i = 0; i < common; ++i) {
    const int d = Lower(static_cast<unsigned char>(a[i])) - Lower(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  return a_length < b_length ? -1 : (a_length > b_length ? 1 : 0);
}

uint32_t HashIgnoringCase(const char* text, size_t length) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    hash = (hash ^ Lower(static_cast<unsigned char>(text[i]))) * 16777619u;
  }
  return hash;
}

void Blank(char* text, size_t from, size_t to) { std::memset(text + from, ' ', to - from); }

// Every opener up to and including its closer becomes spaces; without a closer, to the end.
void BlankComments(char* text, size_t length, const char* opener, const char* closer) {
  const size_t open_length = std::strlen(opener);
  const size_t close_length = std::strlen(closer);
  size_t i = 0;
  while (i + open_length <= length) {
    if (std::memcmp(text + i, opener, open_length) != 0) {
      ++i;
      continue;
    }
    size_t j = i + open_length;
    while (j + close_length <= length && std::memcmp(text + j, closer, close_length) != 0) ++j;
    const size_t end = j + close_length <= length ? j + close_length : length;
    Blank(text, i, end);
    i = end;
  }
}

void Trim(const char*& text, size_t& length) {
  while (length > 0 && IsSpace(*text)) {
    ++text;
    --length;
  }
  while (length > 0 && IsSpace(text[length - 1])) --length;
}

int32_t BackgroundValue(const char* value, size_t length) {
  if (length >= 4 && EqualIgnoringCase(value, 4, "none")) return 0xFFFFFF;
  return ColourValue(value, length);
}

void ApplyProperty(const char* name, size_t name_length, const char* value, size_t length,
                   css_style* style) {
  if (EqualIgnoringCase(name, name_length, "color")) {
    style->color = ColourValue(value, length);
  } else if (EqualIgnoringCase(name, name_length, "background-color") ||
             EqualIgnoringCase(name, name_length, "background")) {
    style->background = BackgroundValue(value, length);
  } else if (EqualIgnoringCase(name, name_length, "visibility")) {
    if (EqualIgnoringCase(value, length, "hidden") || EqualIgnoringCase(value, length, "collapse")) {
      style->flags |= kStyleHidden;
    }
  } else if (EqualIgnoringCase(name, name_length, "display")) {
    if (EqualIgnoringCase(value, length, "none")) style->flags |= kStyleHidden;
  } else if (EqualIgnoringCase(name, name_length, "font-size")) {
    style->flags = (style->flags & ~kSizeMask) | FontSizeClass(value, length);
  }
}

bool StyleGiven(const css_style& style) {
  return style.color != kColourNotGiven || style.background != kColourNotGiven ||
         style.flags != 0;
}

void Merge(css_style* into, const css_style& from) {
  if (from.color != kColourNotGiven) into->color = from.color;
  if (from.background != kColourNotGiven) into->background = from.background;
  into->flags |= from.flags;
}

}  // namespace

void CleanStyleText(char* text, size_t length) {
  BlankComments(text, length, "//", "\n");
  BlankComments(text, length, "/*", "*/");
  BlankComments(text, length, "<!--", "-->");
}

uint32_t FontSizeClass(const char* value, size_t length) {
  if (EqualIgnoringCase(value, length, "xx-small") || EqualIgnoringCase(value, length, "x-small")) {
    return kSizeSmall;
  }
  size_t i = 0;
  if (i >= length || value[i] < '0' || value[i] > '9') return kSizeNormal;
  double number = 0;
  while (i < length && value[i] >= '0' && value[i] <= '9') number = number * 10 + (value[i++] - '0');
  if (i < length && value[i] == '.') {
    double scale = 0.1;
    for (++i; i < length && value[i] >= '0' && value[i] <= '9'; ++i, scale /= 10) {
      number += (value[i] - '0') * scale;
    }
  }
  if (number <= 0.001) return kSizeTiny;
  const size_t rest = length - i;
  double tiny = 5;
  double small = 10;
  if (rest == 0 || EqualIgnoringCase(value + i, 2, "pt", 2) ||
      EqualIgnoringCase(value + i, 2, "px", 2)) {
    if (rest == 1) return kSizeNormal;
  } else if (rest >= 2 && EqualIgnoringCase(value + i, 2, "mm", 2)) {
    tiny = 2;
    small = 4;
  } else if (rest >= 2 && EqualIgnoringCase(value + i, 2, "cm", 2)) {
    tiny = 0.2;
    small = 0.4;
  } else {
    return kSizeNormal;
  }
  if (number <= tiny) return kSizeTiny;
  if (number <= small) return kSizeSmall;
  return kSizeNormal;
}

void ParseDeclarations(const char* text, size_t length, css_style* style) {
  size_t i = 0;
  while (i < length) {
    while (i < length && (IsSpace(text[i]) || text[i] == ';')) ++i;
    if (i >= length) return;
    const size_t name_start = i;
    while (i < length && !IsSpace(text[i]) && text[i] != ':' && text[i] != ';') ++i;
    const size_t name_length = i - name_start;
    while (i < length && IsSpace(text[i])) ++i;
    if (i >= length || text[i] != ':') return;
    ++i;
    const size_t value_start = i;
    while (i < length && text[i] != ';') ++i;
    const char* value = text + value_start;
    size_t value_length = i - value_start;
    Trim(value, value_length);
    ApplyProperty(text + name_start, name_length, value, value_length, style);
  }
}

StyleRules::StyleRules(const ZAQAllocator* allocator) : allocator_(ZAQResolveAllocator(allocator)) {
  rules_ = static_cast<Rule*>(ZAQMalloc(allocator_, kFirstRules * sizeof(Rule)));
  if (rules_ == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  capacity_ = kFirstRules;
}

StyleRules::~StyleRules() {
  for (size_t i = 0; i < count_; ++i) ZAQFree(allocator_, rules_[i].selector);
  ZAQFree(allocator_, rules_);
  ZAQFree(allocator_, slots_);
}

// Grows by half (at least 32): growing by a fixed step would copy quadratically.
void StyleRules::Grow() {
  const size_t capacity = capacity_ + std::max(kRuleGrowth, capacity_ / 2);
  auto* rules = static_cast<Rule*>(ZAQRealloc(allocator_, rules_, capacity * sizeof(Rule)));
  if (rules == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  rules_ = rules;
  capacity_ = capacity;
}

void StyleRules::Rehash(size_t buckets) {
  auto* slots = static_cast<Slot*>(ZAQCalloc(allocator_, buckets * sizeof(Slot)));
  if (slots == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  ZAQFree(allocator_, slots_);
  slots_ = slots;
  buckets_ = buckets;
  for (size_t i = 0; i < count_; ++i) {
    const uint32_t hash = HashIgnoringCase(rules_[i].selector, rules_[i].length);
    size_t b = hash & (buckets_ - 1);
    while (slots_[b].index != 0) b = (b + 1) & (buckets_ - 1);
    slots_[b] = {hash, static_cast<uint32_t>(i + 1)};
  }
}

StyleRules::Rule* StyleRules::Lookup(const char* selector, size_t length, uint32_t hash) {
  if (buckets_ == 0) return nullptr;
  for (size_t b = hash & (buckets_ - 1); slots_[b].index != 0; b = (b + 1) & (buckets_ - 1)) {
    Rule& rule = rules_[slots_[b].index - 1];
    if (slots_[b].hash == hash && EqualIgnoringCase(rule.selector, rule.length, selector, length)) {
      return &rule;
    }
  }
  return nullptr;
}

void StyleRules::StoreOne(const char* selector, size_t length, const css_style& style) {
  const uint32_t hash = HashIgnoringCase(selector, length);
  if (Rule* rule = Lookup(selector, length, hash)) {
    Merge(&rule->style, style);
    return;
  }
  if (count_ == capacity_) Grow();
  if ((count_ + 1) * 2 > buckets_) Rehash(buckets_ == 0 ? 256 : buckets_ * 2);
  char* copy = static_cast<char*>(ZAQMalloc(allocator_, length + 1));
  if (copy == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  std::memcpy(copy, selector, length);
  copy[length] = '\0';
  rules_[count_] = {copy, length, style};
  size_t b = hash & (buckets_ - 1);
  while (slots_[b].index != 0) b = (b + 1) & (buckets_ - 1);
  slots_[b] = {hash, static_cast<uint32_t>(++count_)};
}

void StyleRules::Store(const char* selectors, size_t length, const css_style& style) {
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && selectors[i] != ',') continue;
    const char* selector = selectors + start;
    size_t selector_length = i - start;
    Trim(selector, selector_length);
    start = i + 1;
    if (selector_length == 0 || std::memchr(selector, ':', selector_length) != nullptr) continue;
    StoreOne(selector, selector_length, style);
  }
}

void StyleRules::Sort() {
  std::sort(rules_, rules_ + count_, [](const Rule& a, const Rule& b) {
    return CompareIgnoringCase(a.selector, a.length, b.selector, b.length) < 0;
  });
  if (buckets_ != 0) Rehash(buckets_);
}

void StyleRules::Parse(const char* source, size_t length) {
  if (source == nullptr || length == 0) return;
  char* text = static_cast<char*>(ZAQMalloc(allocator_, length));
  if (text == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  std::memcpy(text, source, length);
  try {
    CleanStyleText(text, length);
    size_t i = 0;
    while (i < length) {
      while (i < length && IsSpace(text[i])) ++i;
      const size_t selectors = i;
      while (i < length && text[i] != '{') ++i;
      if (i >= length) break;
      size_t selectors_length = i - selectors;
      while (selectors_length > 0 && IsSpace(text[selectors + selectors_length - 1])) {
        --selectors_length;
      }
      const size_t block = ++i;
      while (i < length && text[i] != '}') ++i;
      css_style style;
      ParseDeclarations(text + block, i - block, &style);
      if (StyleGiven(style)) Store(text + selectors, selectors_length, style);
      if (i < length) ++i;
    }
    Sort();
  } catch (...) {
    ZAQFree(allocator_, text);
    throw;
  }
  ZAQFree(allocator_, text);
}

const css_style* StyleRules::Find(const char* selector, size_t length) const {
  size_t low = 0;
  size_t high = count_;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const int c = CompareIgnoringCase(selector, length, rules_[middle].selector,
                                      rules_[middle].length);
    if (c == 0) return &rules_[middle].style;
    if (c < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return nullptr;
}

css_style StyleRules::Compute(const char* tag, const char* class_value, const char* style_value,
                              const char* id_value) const {
  css_style result;
  if (tag == nullptr) tag = "";
  TEStringA selector(allocator_);
  auto find = [&](const char* a, const char* b, const char* c) -> const css_style* {
    selector.Clear();
    if (selector.Append(a) != ZAQ_OK || selector.Append(b) != ZAQ_OK ||
        selector.Append(c) != ZAQ_OK) {
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
    return Find(selector.c_str(), static_cast<size_t>(selector.size()));
  };
  const css_style* found = nullptr;
  if (class_value != nullptr) {
    found = find(tag, ".", class_value);
    if (found == nullptr) found = find("", ".", class_value);
  } else {
    found = Find(tag, std::strlen(tag));
  }
  if (found != nullptr) result = *found;
  if (style_value != nullptr) {
    css_style inline_style;
    ParseDeclarations(style_value, std::strlen(style_value), &inline_style);
    Merge(&result, inline_style);
  }
  if (id_value != nullptr) {
    found = find(tag, "#", id_value);
    if (found == nullptr) found = find("", "#", id_value);
    if (found == nullptr) found = find("*", "#", id_value);
    if (found != nullptr) result = *found;
  }
  return result;
}

const char* FindAttribute(const StyleAttribute* attributes, size_t count, const char* name) {
  const size_t length = std::strlen(name);
  for (size_t i = 0; i < count; ++i) {
    const char* n = attributes[i].name;
    if (n != nullptr && EqualIgnoringCase(n, std::strlen(n), name, length)) {
      return attributes[i].value;
    }
  }
  return nullptr;
}

static bool IsName(const char* name, const char* word) {
  return name[0] == word[0] && std::strcmp(name, word) == 0;
}

static uint64_t NameHash(const char* lowered, size_t length) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<unsigned char>(lowered[i])) * 1099511628211ull;
  return h;
}

// The name lowered into a buffer of its own (names reach the stack as the page wrote them).
template <typename Use>
static auto WithLowered(const char* name, Use use) {
  char small[64];
  const size_t length = std::strlen(name);
  char* lowered = length < sizeof small ? small : new (std::nothrow) char[length + 1];
  if (lowered == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  for (size_t i = 0; i < length; ++i) lowered[i] = static_cast<char>(Lower(static_cast<unsigned char>(name[i])));
  lowered[length] = '\0';
  struct Free {
    char* p;
    char* small;
    ~Free() {
      if (p != small) delete[] p;
    }
  } owner{lowered, small};
  return use(static_cast<const char*>(lowered), length);
}

template <typename T>
void ElementStack::GrowArray(T** array, size_t* capacity, size_t needed) {
  if (needed <= *capacity) return;
  const size_t size = std::max(needed, *capacity == 0 ? size_t{64} : 2 * *capacity);
  auto* grown = static_cast<T*>(ZAQRealloc(allocator_, *array, size * sizeof(T)));
  if (grown == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  *array = grown;
  *capacity = size;
}

ElementStack::ElementStack(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {
  pool_ = static_cast<char*>(ZAQMalloc(allocator_, kFirstPool));
  if (pool_ == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  pool_size_ = kFirstPool;
  pool_[0] = '\0';
  pool_used_ = 1;  // the root's empty name
  try {
    GrowArray(&frames_, &frame_capacity_, 257);
  } catch (...) {
    ZAQFree(allocator_, pool_);
    throw;
  }
  frames_[0] = {0xFFFFFF, kColourNotGiven, 0, 0, 0, 0, 0, 0, 0};
}

ElementStack::~ElementStack() {
  ZAQFree(allocator_, pool_);
  ZAQFree(allocator_, frames_);
  ZAQFree(allocator_, name_offsets_);
  ZAQFree(allocator_, tops_);
  ZAQFree(allocator_, slots_);
}

uint32_t ElementStack::IdOf(const char* lowered, size_t length, uint64_t hash) const {
  if (slot_count_ == 0) return 0;
  const size_t mask = slot_count_ - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.id == 0) return 0;
    if (slot.hash != hash) continue;
    const char* own = pool_ + name_offsets_[slot.id - 1];
    if (std::strncmp(own, lowered, length) == 0 && own[length] == '\0') return slot.id;
  }
}

uint32_t ElementStack::AddName(const char* lowered, size_t length, uint64_t hash) {
  if (const uint32_t id = IdOf(lowered, length, hash); id != 0) return id - 1;
  if (pool_used_ + length + 1 > pool_size_) {
    const uint64_t size = std::max<uint64_t>(2 * pool_size_, pool_used_ + length + 1);
    auto* pool = static_cast<char*>(ZAQRealloc(allocator_, pool_, size));
    if (pool == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    pool_ = pool;
    pool_size_ = size;
  }
  if (names_ + 1 > name_capacity_) {
    size_t offsets_capacity = name_capacity_, tops_capacity = name_capacity_;
    GrowArray(&name_offsets_, &offsets_capacity, names_ + 1);
    GrowArray(&tops_, &tops_capacity, offsets_capacity);
    name_capacity_ = offsets_capacity;
  }
  if (2 * (names_ + 1) >= slot_count_) {
    const size_t count = slot_count_ == 0 ? 64 : 2 * slot_count_;
    auto* slots = static_cast<Slot*>(ZAQCalloc(allocator_, count * sizeof(Slot)));
    if (slots == nullptr) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    for (size_t i = 0; i < slot_count_; ++i) {
      if (slots_[i].id == 0) continue;
      for (size_t at = slots_[i].hash & (count - 1);; at = (at + 1) & (count - 1)) {
        if (slots[at].id == 0) {
          slots[at] = slots_[i];
          break;
        }
      }
    }
    ZAQFree(allocator_, slots_);
    slots_ = slots;
    slot_count_ = count;
  }
  std::memcpy(pool_ + pool_used_, lowered, length);
  pool_[pool_used_ + length] = '\0';
  name_offsets_[names_] = pool_used_;
  pool_used_ += length + 1;
  tops_[names_] = 0;
  for (size_t at = hash & (slot_count_ - 1);; at = (at + 1) & (slot_count_ - 1)) {
    if (slots_[at].id == 0) {
      slots_[at] = {hash, static_cast<uint32_t>(names_ + 1)};
      break;
    }
  }
  return static_cast<uint32_t>(names_++);
}

void ElementStack::Push(const char* name, const StyleAttribute* attributes, size_t count,
                        const css_style& style, bool hidden) {
  const size_t length = name == nullptr ? 0 : std::strlen(name);
  if (length == 0 || depth_ >= kMaxDepth) throw ZAQErrorException(1);
  GrowArray(&frames_, &frame_capacity_, static_cast<size_t>(depth_) + 1);
  const uint32_t id = WithLowered(name, [&](const char* lowered, size_t n) {
    return AddName(lowered, n, NameHash(lowered, n));
  });
  const char* lowered = pool_ + name_offsets_[id];

  const StackFrame& parent = frames_[depth_ - 1];
  StackFrame frame{};
  frame.background = parent.background;
  if (style.background != kColourNotGiven) frame.background = style.background;
  const int32_t bgcolor = ColourValue(FindAttribute(attributes, count, "bgcolor"));
  if (bgcolor != kColourNotGiven) frame.background = bgcolor;

  frame.color = parent.color;
  frame.base_color = parent.base_color;
  if (style.color != kColourNotGiven) frame.color = frame.base_color = style.color;
  if (IsName(lowered, "body")) {
    const int32_t text = ColourValue(FindAttribute(attributes, count, "text"));
    if (text != kColourNotGiven) frame.color = frame.base_color = text;
  } else if (IsName(lowered, "font")) {
    const int32_t color = ColourValue(FindAttribute(attributes, count, "color"));
    if (color != kColourNotGiven) frame.color = color;
  } else if (IsName(lowered, "table")) {
    frame.color = frame.base_color;
  }

  frame.size = parent.size;
  if (IsName(lowered, "table")) frame.size = 0;
  switch (style.flags & kSizeMask) {
    case kSizeTiny: frame.size = 1; break;
    case kSizeSmall: frame.size = 2; break;
    case kSizeNormal: frame.size = 0; break;
    default: break;
  }
  if (IsName(lowered, "font")) {
    const char* size = FindAttribute(attributes, count, "size");
    int value = 0;
    if (size != nullptr && std::sscanf(size, "%i", &value) == 1 && value >= -2 && value <= 2) {
      frame.size = 2;
    }
  }
  frame.flags = parent.flags | style.flags;
  frame.hidden = hidden ? 1 : 0;
  frame.name = name_offsets_[id];
  frame.id = id;
  frame.below = tops_[id];
  tops_[id] = depth_;
  frames_[depth_++] = frame;
}

void ElementStack::Drop(int depth) {
  for (int i = depth_ - 1; i >= depth; --i) tops_[frames_[i].id] = frames_[i].below;
  depth_ = depth;
}

int ElementStack::TopOf(const char* name) const {
  if (name == nullptr || names_ == 0) return 0;
  return WithLowered(name, [&](const char* lowered, size_t length) {
    const uint32_t id = IdOf(lowered, length, NameHash(lowered, length));
    return id == 0 ? 0 : tops_[id - 1];
  });
}

void ElementStack::PopTo(const char* name) {
  const int top = TopOf(name);
  if (top < 1) return;
  // A closing table closes only a table on top.
  if (IsName(pool_ + frames_[top].name, "table") && top != depth_ - 1) return;
  Drop(top);
}

int ElementStack::Find(const char* name) const {
  const int top = TopOf(name);
  return top < 1 ? 0 : top + 1;
}

void ElementStack::CutBack(int number) {
  if (number <= 1 || number >= depth_) return;
  Drop(number);
}

}  // namespace filtration

namespace wuq {

InvisibleTextReader::InvisibleTextReader(const ZAQAllocator* allocator,
                                         Features::IHtmlFeaturesWriter* writer)
    : writer_(writer), state_{0, 0, FLT_MAX, 0}, text_(allocator) {}

bool InvisibleTextReader::Invisible() const {
  return state_.color_difference < filtration::visible_color_difference ||
         state_.css_invisible != 0 || state_.text_size_tiny != 0 || state_.tag_hidden != 0;
}

bool InvisibleTextReader::Check(char byte, const filtration::StackFrame& frame) {
  if (!Enter(frame)) return false;
  if (byte != '\0') Gather(&byte, 1);
  return true;
}

void InvisibleTextReader::Gather(const char* text, size_t length) {
  if (text_.Append(text, static_cast<int64_t>(length)) != ZAQ_OK) {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}

bool InvisibleTextReader::Enter(const filtration::StackFrame& frame) {
  if (frame.background != background_ || frame.color != color_ ||
      frame.base_color != base_color_ || frame.flags != flags_ || frame.hidden != hidden_) {
    if (Invisible()) Flush();
    double d = filtration::ColourDifference(frame.background, frame.color, 0);
    if (d <= filtration::cie76_trust_limit) {
      d = filtration::ColourDifference(frame.background, frame.color, 1);
    }
    state_.css_invisible = (frame.flags & filtration::kStyleHidden) != 0 ? 1 : 0;
    state_.text_size_tiny = frame.size == 1 ? 1 : 0;
    state_.color_difference = static_cast<float>(d);
    state_.tag_hidden = frame.hidden;
    background_ = frame.background;
    color_ = frame.color;
    base_color_ = frame.base_color;
    size_ = frame.size;
    flags_ = frame.flags;
    hidden_ = frame.hidden;
  }
  return Invisible();
}

void InvisibleTextReader::Flush() {
  const char* text = text_.c_str();
  const int64_t length = text_.size();
  TEStringA clean(text_.allocator());
  bool pending_space = false;
  for (int64_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      pending_space = !clean.empty();
      continue;
    }
    if (pending_space && clean.Append(" ", 1) != ZAQ_OK) {
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
    pending_space = false;
    if (clean.Append(&c, 1) != ZAQ_OK) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  text_.Clear();
  if (!clean.empty() && writer_ != nullptr) writer_->AddInvisibleText(clean.c_str(), &state_);
}

}  // namespace wuq
