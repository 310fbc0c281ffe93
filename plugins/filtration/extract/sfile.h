// An input stream over memory with one byte of push-back, as the RTF and Word parsers read it.
#pragma once

#include <cstdint>
#include <cstring>

namespace filtration {

class SFILE {
 public:
  SFILE() = default;
  virtual ~SFILE() = default;
  SFILE(const SFILE&) = delete;
  SFILE& operator=(const SFILE&) = delete;

  virtual void reset() {
    data_ = nullptr;
    position_ = 0;
    size_ = 0;
    pushed_ = -1;
  }
  // length 0 with data: the data is NUL-terminated.
  virtual void open(const char* data, uint64_t length) {
    reset();
    if (data == nullptr) return;
    data_ = reinterpret_cast<const unsigned char*>(data);
    size_ = length != 0 ? length : std::strlen(data);
  }

  bool at_end() const { return position_ >= size_ && pushed_ < 0; }
  // The next byte, or -1 at the end.
  int get() {
    if (pushed_ >= 0) {
      const int c = pushed_;
      pushed_ = -1;
      return c;
    }
    if (position_ >= size_) return -1;
    return data_[position_++];
  }
  void unget(int c) { pushed_ = c; }
  // Reads up to count bytes into out; how many were read.
  uint64_t read(unsigned char* out, uint64_t count) {
    uint64_t done = 0;
    if (count != 0 && pushed_ >= 0) {
      out[done++] = static_cast<unsigned char>(pushed_);
      pushed_ = -1;
    }
    const uint64_t left = size_ - position_;
    const uint64_t take = count - done < left ? count - done : left;
    if (take != 0) std::memcpy(out + done, data_ + position_, take);
    position_ += take;
    return done + take;
  }
  // Skips count bytes; false when the data ends first (the stream is then at its end).
  bool skip(uint64_t count) {
    if (count != 0 && pushed_ >= 0) {
      pushed_ = -1;
      --count;
    }
    if (count > size_ - position_) {
      position_ = size_;
      return false;
    }
    position_ += count;
    return true;
  }
  // The bytes left behind the read position (without the pushed-back byte).
  const unsigned char* rest(uint64_t* count) const {
    *count = size_ - position_;
    return data_ + position_;
  }
  void advance(uint64_t count) { position_ += count; }
  uint64_t tell() const { return position_; }

 private:
  const unsigned char* data_ = nullptr;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
  int pushed_ = -1;
};

}  // namespace filtration
