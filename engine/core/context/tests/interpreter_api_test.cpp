// The shared header is complete enough to mock, and its operations keep their fixed slots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "mock_interpreter_api.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrEq;

namespace {

// Itanium ABI: a pointer to a virtual member holds 1 + the byte offset of its vtable entry.
template <typename F>
ptrdiff_t SlotOf(F member) {
  static_assert(sizeof(F) == 2 * sizeof(ptrdiff_t));
  ptrdiff_t words[2];
  std::memcpy(words, &member, sizeof(words));
  return (words[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

TEST(InterpreterApiTest, OperationsSitInTheirSlots) {
  EXPECT_EQ(0, SlotOf(&InterpreterAPI::SetAttribute));
  EXPECT_EQ(9, SlotOf(&InterpreterAPI::AddRate));
  EXPECT_EQ(19, SlotOf(&InterpreterAPI::GetMsgUrl));
  EXPECT_EQ(20, SlotOf(&InterpreterAPI::MsgPartsIteratorStart));
  EXPECT_EQ(33, SlotOf(&InterpreterAPI::GetReceivedIterator));
  EXPECT_EQ(39, SlotOf(&InterpreterAPI::IsIPLocalOrZero));
  EXPECT_EQ(47, SlotOf(&InterpreterAPI::GetEnvelope));
  EXPECT_EQ(54, SlotOf(&InterpreterAPI::CheckQuarantineCRC));
  EXPECT_EQ(62, SlotOf(&InterpreterAPI::DNSChecker_SPFResult));
  EXPECT_EQ(79, SlotOf(&InterpreterAPI::Logger));
  EXPECT_EQ(85, SlotOf(&InterpreterAPI::CheckLocalBase));
  EXPECT_EQ(89, SlotOf(&InterpreterAPI::GetSpoofChecker));
}

TEST(InterpreterApiTest, ConstantsReadAsTheRulesExpect) {
  EXPECT_EQ(1, InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_RAW);
  EXPECT_EQ(4, InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_CF_RESULT);
  EXPECT_EQ(5, InterpreterAPI::MSG_PARTS_ITERATOR_TYPE_ATTACHMENT);
  EXPECT_EQ(4u, SPF_RESULT_SOFTFAIL);
  EXPECT_EQ(7u, SPF_RESULT_PERMERROR);
}

// Code written against the interface, as a binding is.
int32_t ScoreThroughInterface(InterpreterAPI& api) {
  size_t length = 0;
  const char* url = api.GetMsgUrl(&length);
  if (url != nullptr && length > 0) api.AddRate(50);
  bool found = false;
  if (api.CheckTermsByCategory("Recent Terms", &found) && found) api.SetRegister(16, 1);
  return api.GetRate();
}

TEST(InterpreterApiTest, MockStandsInForTheContext) {
  MockInterpreterAPI api;
  EXPECT_CALL(api, GetMsgUrl(_))
      .WillOnce(DoAll(SetArgPointee<0>(size_t{18}), Return("http://example.org")));
  EXPECT_CALL(api, AddRate(50)).WillOnce(Return(true));
  EXPECT_CALL(api, CheckTermsByCategory(StrEq("Recent Terms"), _))
      .WillOnce(DoAll(SetArgPointee<1>(true), Return(true)));
  EXPECT_CALL(api, SetRegister(16u, 1)).WillOnce(Return(true));
  EXPECT_CALL(api, GetRate()).WillOnce(Return(50));
  EXPECT_EQ(50, ScoreThroughInterface(api));

  // Records returned by value come back whole.
  query_res_t query{};
  query.status = 3;
  query.hres[9].clid = 77;
  EXPECT_CALL(api, KWY2GetQuery(2u)).WillOnce(Return(query));
  const query_res_t copy = api.KWY2GetQuery(2);
  EXPECT_EQ(3, copy.status);
  EXPECT_EQ(77u, copy.hres[9].clid);

  // The time limit lives in the extended face.
  api.check_timeout().Arm(0, nullptr);
  EXPECT_FALSE(api.check_timeout().IsExpired());
}

TEST(InterpreterApiTest, ReceivedIteratorStopsAtTheEndOfTheTable) {
  MimeReceivedField* slots[kReceivedFieldSlots] = {};
  auto* first = reinterpret_cast<MimeReceivedField*>(&slots[10]);
  slots[0] = first;
  slots[1] = first;
  ReceivedIterator it{slots, 0};
  EXPECT_EQ(first, it.next());
  EXPECT_EQ(first, it.next());
  EXPECT_EQ(nullptr, it.next());
  EXPECT_EQ(2, it.index);  // unchanged past the last field
  it.reset();
  EXPECT_EQ(first, it.get());

  ReceivedIterator none{nullptr, 0};
  EXPECT_EQ(nullptr, none.next());
  // A full table ends at its 256th slot.
  for (auto& slot : slots) slot = first;
  ReceivedIterator full{slots, kReceivedFieldSlots - 1};
  EXPECT_EQ(first, full.next());
  EXPECT_EQ(nullptr, full.next());
  EXPECT_EQ(kReceivedFieldSlots, full.index);
}

}  // namespace
