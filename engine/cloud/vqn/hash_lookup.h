// The structured hash lookups of version 2 of the hash-lookup protocol: requests of hash sets
// and responses of per-hash results. The engine itself sends the same lookups as blobs.
#pragma once

#include <cstdint>
#include <tuple>

#include "engine/cloud/vqn/record.h"
#include "engine/cloud/vqn/sequence.h"

namespace vqn {

class CC_KWY2HashesHDR : public Record<CC_KWY2HashesHDR> {
 public:
  explicit CC_KWY2HashesHDR(const ZAQAllocator* allocator = nullptr) { (void)allocator; }

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("nh", self.nh), MakeField("flags", self.flags),
                           MakeField("nh_real", self.nh_real));
  }

  uint64_t nh = 0;
  uint64_t flags = 0;
  uint64_t nh_real = 0;
};

class CC_KWY2HashesSet : public Record<CC_KWY2HashesSet> {
 public:
  explicit CC_KWY2HashesSet(const ZAQAllocator* allocator = nullptr)
      : hashes(allocator), hashes_hdr(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("hashes", self.hashes),
                           MakeField("hashes_hdr", self.hashes_hdr),
                           MakeField("sh_ver", self.sh_ver));
  }

  SequenceOF<uint64_t> hashes;
  CC_KWY2HashesHDR hashes_hdr;
  uint64_t sh_ver = 0;
};

class CC_KWY2HashesRes : public Record<CC_KWY2HashesRes> {
 public:
  explicit CC_KWY2HashesRes(const ZAQAllocator* allocator = nullptr) { (void)allocator; }

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("clid", self.clid), MakeField("w", self.w),
                           MakeField("flags", self.flags), MakeField("clnum", self.clnum));
  }

  uint64_t clid = 0;
  uint64_t w = 0;
  uint64_t flags = 0;
  uint64_t clnum = 0;
};

extern template class SequenceOF<CC_KWY2HashesSet>;
extern template class SequenceOF<CC_KWY2HashesRes>;

class CC_KWY2Request : public Record<CC_KWY2Request> {
 public:
  explicit CC_KWY2Request(const ZAQAllocator* allocator = nullptr) : kwy2hashes_set(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("kwy2hashes_set", self.kwy2hashes_set));
  }

  SequenceOF<CC_KWY2HashesSet> kwy2hashes_set;
};

class CC_KWY2Response : public Record<CC_KWY2Response> {
 public:
  explicit CC_KWY2Response(const ZAQAllocator* allocator = nullptr)
      : hashes_res(allocator), hashes_set(allocator) {}

  const char* GetTypeName() const override;

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(MakeField("hashes_res", self.hashes_res),
                           MakeField("hashes_set", self.hashes_set),
                           MakeField("status", self.status), MakeField("sh_ver", self.sh_ver));
  }

  SequenceOF<CC_KWY2HashesRes> hashes_res;
  SequenceOF<CC_KWY2HashesSet> hashes_set;
  int64_t status = 0;
  uint64_t sh_ver = 0;
};

extern template class SequenceOF<CC_KWY2Request>;
extern template class SequenceOF<CC_KWY2Response>;

}  // namespace vqn
