// Writers, byte helpers and sample atoms shared by the codec tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "engine/cloud/vqn/vqn.h"

namespace vqn_test {

using Bytes = std::vector<uint8_t>;

// Each value is cut down to its low byte.
inline Bytes B(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned matters: 0xAC as a negative char would shift to a negative index
  // into the digits. Here it gives 10 and 12, hence "AC".
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

inline std::string Hex(const Bytes& bytes) { return Hex(std::string(bytes.begin(), bytes.end())); }

// Collects everything written; counts the calls.
struct Sink {
  std::string text;
  // Lets a test check that a value went out in a single call, and not only that the bytes are
  // right.
  int calls = 0;
  // Has the form of the codec's write callback. user_data must point to a Sink, and the return
  // value is the number of bytes taken.
  static int64_t Write(const char* data, size_t length, void* user_data) {
    auto* self = static_cast<Sink*>(user_data);
    self->text.append(data, length);
    ++self->calls;
    return static_cast<int64_t>(length);
  }
};

// Accepts `accept` calls, then fails every call.
struct FailingSink {
  // Calls still to be accepted: with 0 the first one fails, with 1 the second.
  int accept;
  std::string text;
  static int64_t Write(const char* data, size_t length, void* user_data) {
    auto* self = static_cast<FailingSink*>(user_data);
    // The counter keeps falling below zero, so once a call has failed the later ones fail too.
    // Nothing is stored for a refused call.
    if (self->accept-- <= 0) return -1;
    self->text.append(data, length);
    return static_cast<int64_t>(length);
  }
};

// An allocator record that refuses every allocation after the first `budget` ones.
struct Budget {
  // The record carries this object's address as its context, so the Budget must stay in place for
  // as long as anything allocates or frees through the record.
  ZAQAllocator Record() { return {&Budget::Alloc, &Budget::Realloc, &Budget::Free, this}; }
  // Shared by allocations and reallocations, so growing a block costs as much as getting a new
  // one. A refusal takes it below zero: a test that wants memory again has to set it, not add to
  // it.
  int budget;
  static void* Alloc(void* ctx, size_t size) {
    auto* self = static_cast<Budget*>(ctx);
    return self->budget-- > 0 ? std::malloc(size) : nullptr;
  }
  static void* Realloc(void* ctx, void* block, size_t size) {
    auto* self = static_cast<Budget*>(ctx);
    // On refusal the old block is left as it was, as with std::realloc, so its owner still holds
    // valid data.
    return self->budget-- > 0 ? std::realloc(block, size) : nullptr;
  }
  static void Free(void*, void* block) { std::free(block); }
};

inline std::string Encoded(const vqn::Atom& atom) {
  Sink sink;
  vqn::CodecResult r = atom.Encode(&Sink::Write, &sink);
  // A failure or a wrong count ends the whole test program, which lets callers use the returned
  // text without checking it.
  if (r.status != 0 || r.count != sink.text.size()) std::abort();
  return sink.text;
}

// The defaults write at the outermost level, and a null name makes the atom use its type name.
inline std::string Xml(const vqn::Atom& atom, int level = 0, const char* name = nullptr) {
  Sink sink;
  vqn::CodecResult r = atom.WriteXml(&Sink::Write, &sink, level, name);
  if (r.status != 0 || r.count != sink.text.size()) std::abort();
  return sink.text;
}

inline std::string Json(const vqn::Atom& atom, int level = 0, const char* name = nullptr) {
  Sink sink;
  vqn::CodecResult r = atom.WriteJson(&Sink::Write, &sink, level, name);
  if (r.status != 0 || r.count != sink.text.size()) std::abort();
  return sink.text;
}

// Dry runs count what real runs write, in every rendering.
inline bool CountsAgree(const vqn::Atom& atom) {
  Sink binary, xml, json;
  return atom.Encode(&Sink::Write, &binary).count == binary.text.size() &&
         atom.Encode(nullptr, nullptr).count == binary.text.size() &&
         atom.WriteXml(&Sink::Write, &xml, 1, nullptr).count == xml.text.size() &&
         atom.WriteXml(nullptr, nullptr, 1, nullptr).count == xml.text.size() &&
         atom.WriteJson(&Sink::Write, &json, 1, "m").count == json.text.size() &&
         atom.WriteJson(nullptr, nullptr, 1, "m").count == json.text.size();
}

// Hands the input over in pieces as a network reader would: whatever a call leaves unconsumed
// is presented again in front of the next piece. Returns the last status.
inline int DecodeInPieces(vqn::Atom& atom, const std::string& input,
                          const std::vector<size_t>& cuts) {
  std::string pending;
  size_t from = 0;
  // Cuts are offsets into the input. They must not decrease or pass its end, because end - from is
  // unsigned. The input's own end is added, so an empty list of cuts hands everything over in one
  // piece.
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  int status = 1;
  for (size_t end : ends) {
    pending.append(input, from, end - from);
    from = end;
    vqn::CodecResult r = atom.Decode(pending.data(), pending.size());
    status = r.status;
    if (status != 1) {
      // 2 is not a codec status: it marks a value that was complete before the bytes handed over
      // were used up.
      if (status == 0 && r.count != pending.size()) return 2;  // bytes left over
      return status;
    }
    // Only what was consumed goes. With the list 02 01 AC 02 cut at 3, the first call takes two
    // bytes, AC stays, and the second call sees AC 02.
    pending.erase(0, r.count);
  }
  return status;
}

template <vqn::PayloadCheck kCheck>
class SampleChoiceT
    : public vqn::ChoiceOf<SampleChoiceT<kCheck>, kCheck, vqn::String, uint64_t,
                           vqn::VersionInfoWithBuild, uint32_t> {
  using Base = vqn::ChoiceOf<SampleChoiceT<kCheck>, kCheck, vqn::String, uint64_t,
                             vqn::VersionInfoWithBuild, uint32_t>;

 public:
  // Entry and type are matched by position: index 4 is the third entry and so a version, the third
  // type of the base. The types, this table and the accessors below must change together. The
  // indices have gaps, and 9, for instance, is unknown.
  static constexpr vqn::Alternative kAlternatives[] = {
      {1, "number2"}, {2, "number"}, {4, "version"}, {7, "small"}};

  explicit SampleChoiceT(const ZAQAllocator* allocator = nullptr) : Base(allocator) {}

  // Get takes the position and not the index, so the string with index 1 is Get<0>. The template
  // keyword is needed because the base depends on a template parameter.
  vqn::String* GetText() const { return this->template Get<0>(); }
  uint64_t* GetNumber() const { return this->template Get<1>(); }
  vqn::VersionInfoWithBuild* GetVersion() const { return this->template Get<2>(); }
  uint32_t* GetSmall() const { return this->template Get<3>(); }

  const char* GetTypeName() const override { return "SampleChoice"; }
};

// Like the packet choices: an alternative may run past its declared length.
using LenientChoice = SampleChoiceT<vqn::PayloadCheck::kNone>;
// Like the configuration choices: such an alternative is refused.
using StrictChoice = SampleChoiceT<vqn::PayloadCheck::kRejectOverrun>;

// A record of every field kind that XML can read back.
class ReadableRecord : public vqn::Record<ReadableRecord> {
 public:
  // The plain integers have no use for the allocator. Version accepts it and ignores it.
  explicit ReadableRecord(const ZAQAllocator* allocator = nullptr)
      : Name(allocator), Values(allocator), Pick(allocator), Version(allocator) {}

  const char* GetTypeName() const override { return "ReadableRecord"; }

  // Self is deduced as const or not, so one list serves both reading and changing the fields.
  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(vqn::MakeField("Name", self.Name), vqn::MakeField("Id", self.Id),
                           vqn::MakeField("Delta", self.Delta),
                           vqn::MakeField("Values", self.Values),
                           vqn::MakeField("Pick", self.Pick),
                           vqn::MakeField("Version", self.Version),
                           vqn::MakeField("Port", self.Port));
  }

  vqn::String Name;
  uint64_t Id = 0;
  int64_t Delta = 0;
  vqn::SequenceOF<vqn::String> Values;
  // The lenient kind here and the strict kind in FullRecord's list let one filled FullRecord cover
  // both payload checks.
  LenientChoice Pick;
  vqn::VersionInfoWithBuild Version;
  uint32_t Port = 0;
};

// Every field kind, the unreadable ones included.
class FullRecord : public vqn::Record<FullRecord> {
 public:
  explicit FullRecord(const ZAQAllocator* allocator = nullptr)
      : Inner(allocator), Blob(allocator), Digests(allocator), Strings(allocator),
        Versions(allocator) {}

  const char* GetTypeName() const override { return "FullRecord"; }

  template <typename Self>
  static auto FieldsOf(Self& self) {
    return std::make_tuple(vqn::MakeField("Inner", self.Inner), vqn::MakeField("Blob", self.Blob),
                           vqn::MakeField("Digest", self.Digest),
                           vqn::MakeField("Digests", self.Digests),
                           vqn::MakeField("Strings", self.Strings),
                           vqn::MakeField("Versions", self.Versions));
  }

  ReadableRecord Inner;
  vqn::OctetString Blob;
  // The braces zero the sixteen bytes, so a record that was never filled still has a definite
  // content.
  vqn::RAW_MD5Signature Digest{};
  // A list of digests can be read back from XML only while it is empty.
  vqn::SequenceOF<vqn::RAW_MD5Signature> Digests;
  vqn::MapOF<vqn::String, vqn::String> Strings;
  vqn::SequenceOF<StrictChoice> Versions;
};

// A FullRecord with something in every field.
inline void Fill(FullRecord& r) {
  // Expects a fresh record, since AppendNew adds to what is there and Versions[0] below has to be
  // the element appended here. The '<' in the name makes the XML rendering escape something.
  r.Inner.Name.Set("na<me", 5);
  // Needs a two-byte varint, while the negative Delta below takes the full ten bytes.
  r.Inner.Id = 300;
  r.Inner.Delta = -2;
  r.Inner.Values.AppendNew().Set("a", 1);
  r.Inner.Values.AppendNew().Set("", 0);
  // Index 4 is the version alternative. It has to be chosen before GetVersion is dereferenced.
  r.Inner.Pick.SetChoice(4);
  *r.Inner.Pick.GetVersion() = vqn::VersionInfoWithBuild(5, 8, 4, 1234);
  r.Inner.Version = vqn::VersionInfoWithBuild(1, 2, 3, 4);
  r.Inner.Port = 8080;
  // The length is explicit because the content starts with a zero byte.
  r.Blob.Set("\x00\x01\xFF", 3);
  // Multiples of 17 repeat one hex digit: 00, 11, 22 and so on up to 15 * 17 = 255, or FF.
  for (int i = 0; i < 16; ++i) r.Digest.bytes[i] = static_cast<uint8_t>(i * 17);
  r.Digests.Append(r.Digest);
  r.Strings.Set("k", "v");
  // An empty key is an ordinary entry.
  r.Strings.Set("", "empty");
  r.Versions.AppendNew().SetChoice(2);
  *r.Versions[0].GetNumber() = 1u << 20;
  r.Versions.AppendNew().SetChoice(9);  // unknown: the index alone
  r.Versions.AppendNew();               // empty
}

}  // namespace vqn_test
