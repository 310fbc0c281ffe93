#include "plugins/imq/osr/segment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"

namespace OSR {

uint8_t segment_info::ToByte() const {
  switch (type) {
    case kSegmentStraight: return 0x01;
    case kSegmentCorner: return static_cast<uint8_t>(0x80 | ((angle + 180) / 15));
    case kSegmentArcNegative: return 0x02;
    case kSegmentArcPositive: return 0x03;
    default: return 0x00;
  }
}

void segment_info::FromByte(uint8_t byte) {
  if (byte & 0x80) {
    type = kSegmentCorner;
    angle = (byte & 0x7F) * 15 - 180;
  } else if (byte == 0x01) {
    type = kSegmentStraight;
  } else if (byte == 0x02) {
    type = kSegmentArcNegative;
  } else if (byte == 0x03) {
    type = kSegmentArcPositive;
  } else {
    type = kSegmentOther;
  }
}

int64_t segment_info::Serialize(void* buffer) {
  *static_cast<uint8_t*>(buffer) = ToByte();
  return 1;
}

int64_t segment_info::Deserialize(const void* buffer) {
  FromByte(*static_cast<const uint8_t*>(buffer));
  return 1;
}

}  // namespace OSR

namespace {

// The longest angle text that a stored corner has ("-180").
constexpr size_t kAngleField = 4;

void Store(uint32_t code) {
  if (code != ZAQ_OK) throw ZAQErrorException(static_cast<int32_t>(code));
}

// Parses one piece (no ";") into list.
void ParsePiece(const char* piece, size_t size, OSR::SegmentList& list) {
  for (size_t i = 0; i < size;) {
    OSR::segment_info segment;
    const char letter = piece[i++];
    switch (letter) {
      case 'A': {
        char field[kAngleField + 1] = {};
        size_t used = 0;
        while (i < size && ((piece[i] >= '0' && piece[i] <= '9') || piece[i] == '-')) {
          if (used == kAngleField) throw std::length_error("angle longer than its field");
          field[used++] = piece[i++];
        }
        segment.type = OSR::kSegmentCorner;
        segment.angle = std::atoi(field);
        break;
      }
      case 'S': segment.type = OSR::kSegmentStraight; break;
      case 'E': segment.type = OSR::kSegmentArcNegative; break;
      case 'C': segment.type = OSR::kSegmentArcPositive; break;
      default: segment.type = OSR::kSegmentOther; break;
    }
    Store(list.push_back(segment));
  }
}

}  // namespace

int valFromString(const ZAQAllocator* allocator, const char* text, OSR::SegmentListArray* lists) {
  const uint64_t before = lists != nullptr ? lists->size() : 0;
  try {
    if (lists == nullptr || text == nullptr || *text == '\0') throw std::invalid_argument("no text");
    const size_t size = std::strlen(text);
    for (size_t begin = 0; begin <= size;) {
      const char* stop = static_cast<const char*>(std::memchr(text + begin, ';', size - begin));
      const size_t piece_end = stop != nullptr ? static_cast<size_t>(stop - text) : size;
      if (piece_end > begin) {
        Store(lists->push_back(OSR::SegmentList(allocator)));
        ParsePiece(text + begin, piece_end - begin, (*lists)[lists->size() - 1]);
      }
      begin = piece_end + 1;
    }
    return 0;
  } catch (...) {
    if (lists != nullptr) lists->shrink(before);
    ZAQLogError(u"%hs exception caught", "valFromString");
    return 4;
  }
}

int valFromBuf(const ZAQAllocator* allocator, const uint8_t* buffer, uint64_t length,
               OSR::SegmentListArray* lists) {
  try {
    if (lists == nullptr) throw std::invalid_argument("no array");
    lists->clear();
    if (length != 0 && buffer == nullptr) throw std::invalid_argument("no buffer");
    // One segment carries over: a corner's angle stays in the segments after it.
    OSR::segment_info segment;
    for (uint64_t used = 0; used < length;) {
      if (length - used < 4) throw std::out_of_range("count past the end");
      const int32_t count = static_cast<int32_t>(zaq::ReadLE32(buffer + used));
      used += 4;
      if (count < 0 || static_cast<uint64_t>(count) > length - used) {
        throw std::out_of_range("segments past the end");
      }
      OSR::SegmentList list(allocator);
      Store(list.reserve(static_cast<uint64_t>(count)));
      for (int32_t k = 0; k < count; ++k) {
        segment.FromByte(buffer[used++]);
        Store(list.push_back(segment));
      }
      Store(lists->push_back(std::move(list)));
    }
    return 0;
  } catch (...) {
    // Half a buffer is no signature: nothing read is kept.
    if (lists != nullptr) lists->clear();
    ZAQLogError(u"%hs exception caught", "valFromBuf");
    return 4;
  }
}

int valToString(const OSR::SegmentList& list, TEString<char>* text) {
  if (text == nullptr) return 4;
  // Measured first, so that the text holds exactly what is written.
  int64_t size = 0;
  char number[16];
  for (const OSR::segment_info& segment : list) {
    if (segment.type == OSR::kSegmentCorner) {
      if (segment.angle < -999 || segment.angle > 999) {
        size += 5;
        break;
      }
      size += 1 + std::snprintf(number, sizeof(number), "%d", segment.angle);
    } else if (segment.type != OSR::kSegmentOther) {
      size += 1;
    }
  }
  if (text->Resize(size) != ZAQ_OK) return 4;
  char* out = text->data();
  for (const OSR::segment_info& segment : list) {
    switch (segment.type) {
      case OSR::kSegmentStraight: *out++ = 'S'; break;
      case OSR::kSegmentArcNegative: *out++ = 'E'; break;
      case OSR::kSegmentArcPositive: *out++ = 'C'; break;
      case OSR::kSegmentCorner:
        if (segment.angle < -999 || segment.angle > 999) {
          std::memcpy(out, "ERROR", 5);
          return 2;
        }
        {
          *out++ = 'A';
          const int digits = std::snprintf(number, sizeof(number), "%d", segment.angle);
          std::memcpy(out, number, static_cast<size_t>(digits));
          out += digits;
        }
        break;
      default: break;
    }
  }
  return 0;
}
