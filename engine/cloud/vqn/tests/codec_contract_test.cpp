// Properties every atom keeps: decoding resumes at any cut, dry runs count what real runs
// write, writer failures and exceptions reach the caller, exhausted memory throws code 3.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/cloud/vqn/tests/protocol_samples.h"
#include "engine/cloud/vqn/tests/test_support.h"
#include "foundation/core/errors.h"

namespace {

using namespace vqn_test;

struct Sample {
  const char* name;
  std::function<std::unique_ptr<vqn::Atom>(const ZAQAllocator*)> make_empty;
  std::function<std::unique_ptr<vqn::Atom>()> make_filled;
};

template <typename T>
std::unique_ptr<vqn::Atom> MakeEmpty(const ZAQAllocator* allocator) {
  return std::make_unique<T>(allocator);
}

template <typename T, void (*kFill)(T&)>
Sample Protocol(const char* name) {
  return {name, MakeEmpty<T>, [] {
            auto atom = std::make_unique<T>();
            kFill(*atom);
            return atom;
          }};
}

std::vector<Sample> Samples() {
  return {
      Protocol<vqn::CC_Packet, FillRequest2All>("request2 packet"),
      Protocol<vqn::CC_Packet, FillResponse2All>("response2 packet"),
      Protocol<vqn::CC_Packet, FillNotify2All>("notify2 packet"),
      Protocol<vqn::CC_Packet, FillRequestRecord>("request packet"),
      Protocol<vqn::CC_Packet, FillResponseRecord>("response packet"),
      Protocol<vqn::CC_Packet, FillNotifyRecord>("notify packet"),
      Protocol<vqn::ClientInternalItem, FillConfigAll>("configuration command"),
      Protocol<vqn::AutoXSignature, FillAutoXAll>("AutoX signature"),
      {"FullRecord", MakeEmpty<FullRecord>,
       [] {
         auto r = std::make_unique<FullRecord>();
         Fill(*r);
         return r;
       }},
      {"VersionInfoWithBuild", MakeEmpty<vqn::VersionInfoWithBuild>,
       [] { return std::make_unique<vqn::VersionInfoWithBuild>(5, 8, 4, 1234); }},
      {"SequenceOF<uint32>", MakeEmpty<vqn::SequenceOF<uint32_t>>,
       [] {
         auto l = std::make_unique<vqn::SequenceOF<uint32_t>>();
         for (uint32_t v : {0u, 127u, 128u, 4294967295u}) l->Append(v);
         // More than the array's inline buffer holds, so that decoding must allocate.
         for (uint32_t v = 0; v < 70; ++v) l->Append(v * 1000);
         return l;
       }},
      {"SequenceOF<OctetString>", MakeEmpty<vqn::SequenceOF<vqn::OctetString>>,
       [] {
         auto l = std::make_unique<vqn::SequenceOF<vqn::OctetString>>();
         l->AppendNew().Set(std::string(200, 'q').data(), 200);
         l->AppendNew();
         return l;
       }},
      {"SequenceOF<LenientChoice>", MakeEmpty<vqn::SequenceOF<LenientChoice>>,
       [] {
         auto l = std::make_unique<vqn::SequenceOF<LenientChoice>>();
         l->AppendNew().SetChoice(1);
         (*l)[0].GetText()->Set("abc", 3);
         l->AppendNew().SetChoice(7);
         *(*l)[1].GetSmall() = 1000;
         l->AppendNew();
         return l;
       }},
  };
}

TEST(CodecContract, DecodeSplitAtEveryOffsetEqualsTheWholeDecode) {
  for (const Sample& sample : Samples()) {
    std::string bytes = Encoded(*sample.make_filled());
    auto whole = sample.make_empty(nullptr);
    ASSERT_EQ(DecodeInPieces(*whole, bytes, {}), 0) << sample.name;
    ASSERT_EQ(Hex(Encoded(*whole)), Hex(bytes)) << sample.name;
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      auto atom = sample.make_empty(nullptr);
      // Every proper prefix asks for more; nothing is taken as complete early.
      vqn::CodecResult first = atom->Decode(bytes.data(), cut);
      if (cut < bytes.size()) {
        ASSERT_EQ(first.status, 1) << sample.name << " cut " << cut;
      }
      atom->Reset();
      ASSERT_EQ(DecodeInPieces(*atom, bytes, {cut}), 0) << sample.name << " cut " << cut;
      EXPECT_EQ(Encoded(*atom), bytes) << sample.name << " cut " << cut;
      EXPECT_EQ(Xml(*atom), Xml(*whole)) << sample.name << " cut " << cut;
    }
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < bytes.size(); ++i) every_byte.push_back(i);
    auto atom = sample.make_empty(nullptr);
    ASSERT_EQ(DecodeInPieces(*atom, bytes, every_byte), 0) << sample.name;
    EXPECT_EQ(Encoded(*atom), bytes) << sample.name;
  }
}

TEST(CodecContract, DryRunCountsWhatTheRealRunWrites) {
  for (const Sample& sample : Samples()) {
    auto atom = sample.make_filled();
    for (int level : {0, 3}) {
      Sink xml, json, binary;
      vqn::CodecResult real = atom->WriteXml(&Sink::Write, &xml, level, nullptr);
      vqn::CodecResult dry = atom->WriteXml(nullptr, nullptr, level, nullptr);
      EXPECT_EQ(real.status, 0);
      EXPECT_EQ(dry.status, 0);
      EXPECT_EQ(real.count, xml.text.size()) << sample.name;
      EXPECT_EQ(dry.count, real.count) << sample.name;
      real = atom->WriteJson(&Sink::Write, &json, level, "m");
      dry = atom->WriteJson(nullptr, nullptr, level, "m");
      EXPECT_EQ(real.count, json.text.size()) << sample.name;
      EXPECT_EQ(dry.count, real.count) << sample.name;
      real = atom->Encode(&Sink::Write, &binary);
      dry = atom->Encode(nullptr, nullptr);
      EXPECT_EQ(real.count, binary.text.size()) << sample.name;
      EXPECT_EQ(dry.count, real.count) << sample.name;
    }
  }
}

// Whatever call fails, every rendering reports -1 and counts exactly what the writer took.
TEST(CodecContract, FailingWriterEndsEveryRenderingWithMinusOne) {
  using Render = std::function<vqn::CodecResult(const vqn::Atom&, FailingSink&)>;
  const Render renders[] = {
      [](const vqn::Atom& a, FailingSink& s) { return a.Encode(&FailingSink::Write, &s); },
      [](const vqn::Atom& a, FailingSink& s) {
        return a.WriteXml(&FailingSink::Write, &s, 1, nullptr);
      },
      [](const vqn::Atom& a, FailingSink& s) {
        return a.WriteJson(&FailingSink::Write, &s, 1, nullptr);
      },
  };
  for (const Sample& sample : Samples()) {
    auto atom = sample.make_filled();
    for (const Render& render : renders) {
      Sink all;
      int calls = 0;
      for (int accept = 0;; ++accept) {
        FailingSink sink{accept, {}};
        vqn::CodecResult r = render(*atom, sink);
        EXPECT_EQ(r.count, sink.text.size()) << sample.name << " accept " << accept;
        if (r.status == 0) {
          calls = accept;
          break;
        }
        ASSERT_EQ(r.status, -1) << sample.name;
        ASSERT_LT(accept, 100000);
      }
      EXPECT_GT(calls, 0);
    }
  }
}

TEST(CodecContract, WriterExceptionPassesThrough) {
  FullRecord record;
  Fill(record);
  auto throwing = [](const char*, size_t, void*) -> int64_t {
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  };
  EXPECT_THROW(record.Encode(throwing, nullptr), ZAQErrorException);
  EXPECT_THROW(record.WriteXml(throwing, nullptr, 0, nullptr), ZAQErrorException);
}

TEST(CodecContract, ExhaustedMemoryThrowsCodeThreeAndLeaksNothing) {
  for (const Sample& sample : Samples()) {
    std::string bytes = Encoded(*sample.make_filled());
    bool completed = false;
    int failures = 0;
    for (int budget = 0; !completed; ++budget) {
      ASSERT_LT(budget, 10000);
      Budget state{budget};
      ZAQAllocator allocator{&Budget::Alloc, &Budget::Realloc, &Budget::Free, &state};
      auto atom = sample.make_empty(&allocator);
      try {
        completed = DecodeInPieces(*atom, bytes, {bytes.size() / 2}) == 0;
        EXPECT_TRUE(completed) << sample.name;
      } catch (const ZAQErrorException& e) {
        EXPECT_EQ(e.code(), 3) << sample.name << " budget " << budget;
        atom->Reset();
        ++failures;
      }
    }
    // Only the record of plain integers decodes without allocating.
    EXPECT_EQ(failures > 0, std::string(sample.name) != "VersionInfoWithBuild") << sample.name;
  }
}

}  // namespace
