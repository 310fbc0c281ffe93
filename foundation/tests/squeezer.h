// Test fixture: makes squeezed containers, since none exist here. PackedWriter emits the
// packed stream step by step (for hand-made streams); Pack compresses greedily with every
// kind of step; Squeeze builds records, scrambles, packs and adds the header.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/sqz/sqz.h"

namespace sqz_test {

using Bytes = std::vector<uint8_t>;

inline void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class PackedWriter {
 public:
  PackedWriter() { NewWord(); }

  void Bit(unsigned bit) {
    if (bit) out_[word_at_ + bits_ / 8] |= static_cast<uint8_t>(1u << (bits_ % 8));
    // The reader takes the next word right after the 16th bit, before any byte.
    if (++bits_ == 16) NewWord();
  }
  void Byte(uint8_t b) { out_.push_back(b); }

  void Literal(uint8_t b) {
    Bit(1);
    Byte(b);
  }
  // offset -256 .. -1, length 2 .. 5
  void ShortMatch(int offset, unsigned length) {
    Bit(0);
    Bit(0);
    Bit(((length - 2) >> 1) & 1);
    Bit((length - 2) & 1);
    Byte(static_cast<uint8_t>(offset + 256));
  }
  // offset -8192 .. -1, length 3 .. 256
  void LongMatch(int offset, unsigned length) {
    unsigned v = static_cast<unsigned>(offset + 8192);
    Bit(0);
    Bit(1);
    Byte(static_cast<uint8_t>(v & 0xFF));
    if (length <= 9) {
      Byte(static_cast<uint8_t>(((v >> 8) << 3) | (length - 2)));
    } else {
      Byte(static_cast<uint8_t>((v >> 8) << 3));
      Byte(static_cast<uint8_t>(length - 1));
    }
  }
  void Nop() { LongWithExtra(1); }
  void End() { LongWithExtra(0); }

  const Bytes& bytes() const { return out_; }

 private:
  void LongWithExtra(uint8_t f) {
    Bit(0);
    Bit(1);
    Byte(0);
    Byte(0);
    Byte(f);
  }
  void NewWord() {
    word_at_ = out_.size();
    out_.push_back(0);
    out_.push_back(0);
    bits_ = 0;
  }

  Bytes out_;
  size_t word_at_ = 0;
  unsigned bits_ = 0;
};

// Greedy LZ over a hash of three bytes; good enough for fixtures.
inline Bytes Pack(const Bytes& data) {
  PackedWriter w;
  std::unordered_map<uint32_t, std::vector<size_t>> seen;
  auto key = [&](size_t i) {
    return static_cast<uint32_t>(data[i]) | data[i + 1] << 8 | data[i + 2] << 16;
  };
  size_t i = 0;
  while (i < data.size()) {
    size_t best_len = 0, best_pos = 0;
    if (i + 3 <= data.size()) {
      auto& list = seen[key(i)];
      size_t tried = 0;
      for (auto it = list.rbegin(); it != list.rend() && tried < 64; ++it, ++tried) {
        if (i - *it > 8192) break;
        size_t n = 0;
        while (n < 256 && i + n < data.size() && data[*it + n] == data[i + n]) ++n;
        if (n > best_len) best_len = n, best_pos = *it;
      }
    }
    // Two-byte repeats close by fit a short match.
    if (best_len < 2 && i >= 1 && i + 2 <= data.size()) {
      for (size_t back = 1; back <= 256 && back <= i; ++back) {
        if (data[i - back] == data[i] && data[i - back + 1] == data[i + 1]) {
          best_len = 2, best_pos = i - back;
          break;
        }
      }
    }
    size_t step = 1;
    if (best_len >= 2) {
      int offset = -static_cast<int>(i - best_pos);
      if (best_len <= 5 && offset >= -256) {
        w.ShortMatch(offset, static_cast<unsigned>(best_len));
      } else if (best_len >= 3) {
        w.LongMatch(offset, static_cast<unsigned>(best_len));
      } else {
        best_len = 0;
      }
      step = best_len == 0 ? 1 : best_len;
    }
    if (best_len < 2) w.Literal(data[i]);
    for (size_t k = i; k < i + step; ++k) {
      if (k + 3 <= data.size()) seen[key(k)].push_back(k);
    }
    i += step;
  }
  w.End();
  return w.bytes();
}

inline Bytes Records(const std::vector<std::pair<std::string, std::string>>& files) {
  Bytes out;
  for (const auto& [name, data] : files) {
    out.insert(out.end(), {'F', 'I', 'L', 'E'});
    PutU32(out, static_cast<uint32_t>(data.size()));
    PutU32(out, static_cast<uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// A container around an already packed stream.
inline Bytes Container(const Bytes& packed, uint32_t unpacked_size) {
  Bytes out = {'S', 'Q', 'Z', 'E'};
  PutU32(out, zaq_sqz::kContainerVersion);
  PutU32(out, 0);
  PutU32(out, unpacked_size);
  PutU32(out, static_cast<uint32_t>(packed.size()));
  PutU32(out, zaq_sqz::Crc32(packed.data(), packed.size()));
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

inline Bytes Scramble(Bytes plain) {
  for (uint8_t& b : plain) b ^= zaq_sqz::kScrambleKey;
  return plain;
}

inline Bytes SqueezeRecords(const Bytes& records) {
  return Container(Pack(Scramble(records)), static_cast<uint32_t>(records.size()));
}

inline Bytes Squeeze(const std::vector<std::pair<std::string, std::string>>& files) {
  return SqueezeRecords(Records(files));
}

// The same with every byte a literal: no search, so fit for large files (libraries).
inline Bytes SqueezeStored(const std::vector<std::pair<std::string, std::string>>& files) {
  const Bytes records = Records(files);
  PackedWriter w;
  for (uint8_t b : records) w.Literal(static_cast<uint8_t>(b ^ zaq_sqz::kScrambleKey));
  w.End();
  return Container(w.bytes(), static_cast<uint32_t>(records.size()));
}

}  // namespace sqz_test
