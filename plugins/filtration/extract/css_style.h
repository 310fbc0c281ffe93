// The style-sheet engine of HTML parts: colours, backgrounds, font sizes and the two "hide"
// properties for simple selectors (tag, .class, tag.class, #id, tag#id, *#id); the stack of
// open elements with the style each computes; and the reader that gathers text which a
// reader of the page cannot see into invisible-text records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/strings/testring.h"
#include "plugins/filtration/extract/colour.h"
#include "zaq/allocator.h"
#include "zaq/html_features.h"

namespace filtration {

constexpr uint32_t kStyleHidden = 0x1;
constexpr uint32_t kSizeMask = 0x30;
constexpr uint32_t kSizeTiny = 0x10;
constexpr uint32_t kSizeSmall = 0x20;
constexpr uint32_t kSizeNormal = 0x30;

struct css_style {
  int32_t color = kColourNotGiven;
  int32_t background = kColourNotGiven;
  int32_t reserved[2] = {0, 0};
  uint32_t flags = 0;
};

// Comments ("//" to the line's end, "/* */", "<!-- -->") overwritten with spaces, in place.
void CleanStyleText(char* text, size_t length);
// The font-size class of a value (kSizeTiny, kSizeSmall or kSizeNormal).
uint32_t FontSizeClass(const char* value, size_t length);
// Applies "name: value; ..." to style; stops at a name not followed by ":".
void ParseDeclarations(const char* text, size_t length, css_style* style);

// The rules of one document, sorted by selector (ASCII case ignored) for binary search.
class StyleRules {
 public:
  // Throws ZAQErrorException(3) when the first room cannot be had.
  explicit StyleRules(const ZAQAllocator* allocator);
  ~StyleRules();
  StyleRules(const StyleRules&) = delete;
  StyleRules& operator=(const StyleRules&) = delete;

  // The text of one style element (cleaned in a copy first).
  void Parse(const char* text, size_t length);
  // The style of an element; null values mean the attribute is absent.
  css_style Compute(const char* tag, const char* class_value, const char* style_value,
                    const char* id_value) const;
  const css_style* Find(const char* selector, size_t length) const;
  size_t size() const { return count_; }

 private:
  struct Rule {
    char* selector;
    uint64_t length;
    css_style style;
  };
  struct Slot {
    uint32_t hash;
    uint32_t index;  // + 1; 0 is an empty slot
  };

  void Store(const char* selectors, size_t length, const css_style& style);
  void StoreOne(const char* selector, size_t length, const css_style& style);
  void Sort();
  void Grow();
  void Rehash(size_t buckets);
  Rule* Lookup(const char* selector, size_t length, uint32_t hash);

  const ZAQAllocator* allocator_;
  Rule* rules_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
  // Open addressing over the rules, so that updating a rule while parsing stays linear.
  Slot* slots_ = nullptr;
  size_t buckets_ = 0;
};

struct StackFrame {
  int32_t background;
  int32_t color;
  int32_t base_color;
  int32_t size;  // 0 normal, 1 tiny, 2 small
  uint32_t flags;
  uint8_t hidden;
  uint64_t name;   // offset of the lowered name in the pool
  uint32_t id;     // of the name
  int32_t below;   // the next frame down with the same name (its index), 0 when none
};

struct StyleAttribute {
  const char* name;
  const char* value;
};

// The value of the first attribute with the name (ASCII case ignored), or null.
const char* FindAttribute(const StyleAttribute* attributes, size_t count, const char* name);

// The open elements: the root frame and up to kMaxDepth - 1 more. Pages that never close
// their elements are common, and what a deep element hides must stay hidden, so the depth is
// large; every lookup by name goes through an index, so depth costs nothing per tag.
class ElementStack {
 public:
  static constexpr int kMaxDepth = 65536;  // about 2 MiB of frames at most

  explicit ElementStack(const ZAQAllocator* allocator);
  ~ElementStack();
  ElementStack(const ElementStack&) = delete;
  ElementStack& operator=(const ElementStack&) = delete;

  // Throws ZAQErrorException(1) for an empty name or a full stack, (3) on no memory.
  void Push(const char* name, const StyleAttribute* attributes, size_t count,
            const css_style& style, bool hidden);
  void PopTo(const char* name);
  // The number of the topmost frame above the root with the name (the root is 1), or 0.
  int Find(const char* name) const;
  void CutBack(int number);

  int depth() const { return depth_; }
  bool full() const { return depth_ >= kMaxDepth; }
  const StackFrame& top() const { return frames_[depth_ - 1]; }
  const StackFrame& frame(int number) const { return frames_[number - 1]; }
  const char* name_of(const StackFrame& frame) const { return pool_ + frame.name; }

 private:
  struct Slot {
    uint64_t hash;
    uint32_t id;  // + 1; 0 is a free slot
  };
  // Frames from index depth up are dropped.
  void Drop(int depth);
  // The id + 1 of the name (lowered), 0 when it was never pushed.
  uint32_t IdOf(const char* lowered, size_t length, uint64_t hash) const;
  // The index of the topmost frame with the name, 0 when none.
  int TopOf(const char* name) const;
  // The id of a lowered name, added when new.
  uint32_t AddName(const char* lowered, size_t length, uint64_t hash);
  template <typename T>
  void GrowArray(T** array, size_t* capacity, size_t needed);

  const ZAQAllocator* allocator_;
  StackFrame* frames_ = nullptr;
  size_t frame_capacity_ = 0;
  int depth_ = 1;
  // Every distinct name once, with the topmost frame that holds it; a name keeps its id.
  char* pool_ = nullptr;
  uint64_t pool_used_ = 0;
  uint64_t pool_size_ = 0;
  uint64_t* name_offsets_ = nullptr;
  int32_t* tops_ = nullptr;
  size_t names_ = 0;
  size_t name_capacity_ = 0;
  Slot* slots_ = nullptr;
  size_t slot_count_ = 0;  // a power of two, more than twice the names
};

}  // namespace filtration

using cf_invisible_text_state = Features::InvisibleTextAttributes;

namespace wuq {

// Gathers the bytes of text that its frame hides and writes each hidden run as one
// invisible-text record.
class InvisibleTextReader {
 public:
  InvisibleTextReader(const ZAQAllocator* allocator, Features::IHtmlFeaturesWriter* writer);

  // true when the byte is invisible under the frame (it is then gathered).
  bool Check(char byte, const filtration::StackFrame& frame);
  // Check for a run of bytes under one frame: Enter once, then Gather what it hides.
  bool Enter(const filtration::StackFrame& frame);
  void Gather(const char* text, size_t length);
  void Flush();
  const cf_invisible_text_state& state() const { return state_; }

 private:
  bool Invisible() const;

  Features::IHtmlFeaturesWriter* writer_;
  int32_t background_ = filtration::kColourNotGiven;
  int32_t color_ = filtration::kColourNotGiven;
  int32_t base_color_ = filtration::kColourNotGiven;
  int32_t size_ = 0;
  uint32_t flags_ = 0;
  uint8_t hidden_ = 0;
  cf_invisible_text_state state_;
  TEStringA text_;
};

}  // namespace wuq
