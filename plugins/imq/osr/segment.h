// One segment of an outline's description (straight piece, corner, arc), its one-byte form
// that the lexem structures and shape signatures store, and the text and buffer forms of
// segment lists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/containers/array.h"
#include "foundation/strings/testring.h"
#include "zaq/allocator.h"
#include "zaq/imq.h"

namespace OSR {

enum SegmentType : int32_t {
  kSegmentStraight = 0,  // "S"
  kSegmentCorner = 1,    // "A" and the angle
  kSegmentArcNegative = 2,  // "E"
  kSegmentArcPositive = 3,  // "C"
  kSegmentOther = 4,
};

class segment_info : public ISerialize {
 public:
  segment_info() = default;
  segment_info(const segment_info&) = default;
  segment_info& operator=(const segment_info&) = default;
  ~segment_info() override = default;

  // One byte; 1 is the size written and read.
  int64_t Serialize(void* buffer) override;
  int64_t Deserialize(const void* buffer) override;
  int64_t SerializedSize() override { return 1; }
  bool IsValid() override { return true; }

  uint8_t ToByte() const;
  // Sets only the type and, for a corner, the angle.
  void FromByte(uint8_t byte);
  // What every search structure compares: the type, and a corner's angle.
  bool SameAs(const segment_info& other) const {
    return type == other.type && (type != kSegmentCorner || angle == other.angle);
  }

  int32_t length = 0;  // outline points covered; 0 for a corner
  int32_t angle = 0;   // corners: degrees, a multiple of 15
  int32_t type = kSegmentStraight;
  uint32_t reserved0 = 0;
  uint64_t start = 0;  // first point in the smoothed outline
  uint32_t reserved1 = 0;
  uint32_t reserved2 = 0;
  uint64_t end = 0;  // one past the last point, cyclic
  uint32_t reserved3 = 0;
  uint32_t reserved4 = 0;
  uint32_t reserved5 = 0;
  double exact_angle = 0;  // the unrounded corner angle
};

// The vtable pointer, then the fields at 8 (length) ... 64 (exact angle).
static_assert(sizeof(segment_info) == 72);

using SegmentList = jusk::array<segment_info>;
using SegmentListArray = jusk::array<SegmentList>;

}  // namespace OSR

// Appends one list per ";"-separated piece of text; 0, or 4 for a null or empty text, an
// angle longer than four characters or no memory (the array then keeps only what it had).
int valFromString(const ZAQAllocator* allocator, const char* text, OSR::SegmentListArray* lists);
// Replaces the lists by the records of the buffer (a little-endian 32-bit count and that
// many one-byte segments each); 0, or 4 for a record that runs past the end or no memory.
int valFromBuf(const ZAQAllocator* allocator, const uint8_t* buffer, uint64_t length,
               OSR::SegmentListArray* lists);
// The text form of one list: 0; 2 when a corner lies outside -999 ... 999 ("ERROR" is
// written there); 4 no memory.
int valToString(const OSR::SegmentList& list, TEString<char>* text);
