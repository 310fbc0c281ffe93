#include "foundation/core/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

TEST(ErrorNames, EveryCodeOfTheTable) {
  const std::vector<std::pair<int32_t, std::string>> table = {
      {0, "ZAQ_OK"},
      {1, "ZAQ_ERROR_INVALID_ARGUMENT"},
      {2, "ZAQ_ERROR_INVALID_DATA"},
      {3, "ZAQ_ERROR_NO_MEMORY"},
      {4, "ZAQ_ERROR_READ"},
      {5, "ZAQ_ERROR_WRITE"},
      {6, "ZAQ_ERROR_BASE_CREATE"},
      {7, "ZAQ_ERROR_BASE_READ"},
      {8, "ZAQ_ERROR_BASE_WRITE"},
      {9, "ZAQ_ERROR_BASE_SAVE"},
      {10, "ZAQ_ERROR_HOSTSEEK"},
      {12, "ZAQ_ERROR_CF"},
      {13, "ZAQ_ERROR_IMQ"},
      {14, "ZAQ_ERROR_PDB_COMPILER"},
      {15, "ZAQ_ERROR_PDB_INTERPRETER"},
      {16, "ZAQ_ERROR_INTERNAL"},
      {17, "ZAQ_ERROR_DB_COMPILER"},
      {18, "ZAQ_ERROR_LIB_ARCHIVE"},
      {19, "ZAQ_ERROR_IMQ_INIT"},
      {20, "ZAQ_ERROR_KWY_INIT"},
      {21, "ZAQ_ERROR_CF_INIT"},
      {22, "ZAQ_ERROR_KWY"},
      {23, "ZAQ_ERROR_DNS_INIT"},
      {24, "ZAQ_ERROR_FILE_DELETE"},
      {25, "ZAQ_ERROR_SHARED_LOADER"},
      {26, "ZAQ_ERROR_PROFILES_INIT"},
      {27, "ZAQ_ERROR_MESSAGE_FORMAT"},
      {28, "ZAQ_ERROR_ENGINE_INIT"},
      {29, "ZAQ_ERROR_LUA"},
      {30, "ZAQ_ERROR_CLOUD"},
      {39, "ZAQ_ERROR_OPEN"},
      {255, "ZAQ_ERROR_UNSPECIFIED"},
  };
  for (const auto& [code, name] : table) {
    EXPECT_EQ(name, ZAQErrorException(code).name()) << "code " << code;
  }
}

TEST(ErrorNames, CodesWithoutANameGiveTheUnknownText) {
  std::vector<int32_t> unnamed = {11, 256, 1000, -1, INT32_MIN, INT32_MAX};
  for (int32_t c = 31; c <= 38; ++c) unnamed.push_back(c);
  for (int32_t c = 40; c <= 254; ++c) unnamed.push_back(c);
  for (int32_t code : unnamed) {
    EXPECT_STREQ("ZAQ_ERROR_???", ZAQErrorException(code).name()) << "code " << code;
  }
}

TEST(ErrorException, CopiesItsCodeAndIsNotAStandardException) {
  ZAQErrorException original(29);
  ZAQErrorException copy = original;
  EXPECT_EQ(29, copy.code());
  bool caught_as_std = false;
  bool caught_as_zaq = false;
  try {
    try {
      throw ZAQErrorException(3);
    } catch (const std::exception&) {
      caught_as_std = true;
    }
  } catch (const ZAQErrorException& e) {
    caught_as_zaq = e.code() == 3;
  }
  EXPECT_FALSE(caught_as_std);
  EXPECT_TRUE(caught_as_zaq);
}

struct GuardCase {
  const char* why;
  std::function<uint32_t()> body;
  uint32_t std_code;
  uint32_t expected;
  std::u16string log;
};

TEST(CallGuarded, TurnsWhatEscapesIntoACode) {
  const std::vector<GuardCase> cases = {
      {"a plain result passes", [] { return 7u; }, 16, 7, u""},
      {"the error exception gives its code",
       []() -> uint32_t { throw ZAQErrorException(27); }, 16, 27,
       u"Op::Run: ZAQErrorException: ZAQ_ERROR_MESSAGE_FORMAT"},
      {"a standard exception gives 16",
       []() -> uint32_t { throw std::runtime_error("boom"); }, 16, 16,
       u"Op::Run: std::exception: boom"},
      {"a standard exception gives 255 where the operation says so",
       []() -> uint32_t { throw std::runtime_error("boom"); }, 255, 255,
       u"Op::Run: std::exception: boom"},
      {"anything else gives 16", []() -> uint32_t { throw 42; }, 255, 16,
       u"Op::Run: unknown exception caught"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    EXPECT_EQ(c.expected, ZAQCallGuarded("Op::Run", c.body, c.std_code)) << c.why;
    if (c.log.empty()) {
      EXPECT_TRUE(capture.lines().empty()) << c.why;
    } else {
      ASSERT_EQ(1u, capture.lines().size()) << c.why;
      EXPECT_EQ(c.log, capture.lines()[0].text) << c.why;
      EXPECT_EQ(2u, capture.lines()[0].level) << c.why;
    }
  }
}

struct LinesCase {
  const char* why;
  std::function<int()> body;
  int expected;  // the answer: 100 + kind, or 1000 + the code of the kind
  std::u16string log;
};

// A guard with lines of its own: each kind logs its line, and a kind without one goes to the
// next broader kind.
TEST(Guard, LogsTheLineOfTheKindAndHandsAKindWithoutOneOn) {
  const ZAQGuardLines full{.error_exception = u"%hs zaq %hs %d", .no_memory = u"%hs memory %hs",
                           .std_exception = u"%hs std %hs", .other = u"%hs other"};
  const ZAQGuardLines code_only{.error_exception = u"%hs code %d", .error_code_only = true};
  const ZAQGuardLines bare{.other = u"%hs other"};
  auto answer = [](ZAQCaught kind, int32_t code) { return code != 0 ? 1000 + code : 100 + static_cast<int>(kind); };
  struct Row {
    const ZAQGuardLines* lines;
    LinesCase c;
  };
  const std::vector<Row> rows = {
      {&full, {"result passes", [] { return 7; }, 7, u""}},
      {&full, {"error exception", []() -> int { throw ZAQErrorException(27); }, 1027,
               u"Op zaq ZAQ_ERROR_MESSAGE_FORMAT 27"}},
      {&full, {"no memory", []() -> int { throw std::bad_alloc(); }, 1003, u"Op memory std::bad_alloc"}},
      {&full, {"standard", []() -> int { throw std::runtime_error("boom"); }, 102, u"Op std boom"}},
      {&full, {"other", []() -> int { throw 42; }, 103, u"Op other"}},
      {&code_only, {"the code alone", []() -> int { throw ZAQErrorException(29); }, 1029, u"Op code 29"}},
      {&bare, {"error exception as other", []() -> int { throw ZAQErrorException(27); }, 103, u"Op other"}},
      {&bare, {"no memory as other", []() -> int { throw std::bad_alloc(); }, 103, u"Op other"}},
  };
  for (const auto& [lines, c] : rows) {
    LogCapture capture;
    EXPECT_EQ(c.expected, ZAQGuard("Op", *lines, c.body, answer)) << c.why;
    if (c.log.empty()) {
      EXPECT_TRUE(capture.lines().empty()) << c.why;
    } else {
      ASSERT_EQ(1u, capture.lines().size()) << c.why;
      EXPECT_EQ(c.log, capture.lines()[0].text) << c.why;
    }
  }
}

// Without an other line, or when passes_on says so, what is not caught passes on unlogged.
TEST(Guard, LetsWhatItDoesNotCatchPassOn) {
  const ZAQGuardLines memory_only{.no_memory = u"%hs memory"};
  static bool pass = false;
  const ZAQGuardLines passing{.other = u"%hs other", .passes_on = []() noexcept { return pass; }};
  auto answer = [](ZAQCaught, int32_t) { return -1; };
  LogCapture capture;
  EXPECT_THROW(ZAQGuard("Op", memory_only, []() -> int { throw std::runtime_error("boom"); }, answer),
               std::runtime_error);
  EXPECT_EQ(-1, ZAQGuard("Op", memory_only, []() -> int { throw std::bad_alloc(); }, answer));
  pass = true;
  EXPECT_THROW(ZAQGuard("Op", passing, []() -> int { throw 42; }, answer), int);
  pass = false;
  EXPECT_EQ(-1, ZAQGuard("Op", passing, []() -> int { throw 42; }, answer));
  ASSERT_EQ(2u, capture.lines().size());
  EXPECT_EQ(u"Op memory", capture.lines()[0].text);
  EXPECT_EQ(u"Op other", capture.lines()[1].text);
}

ZAQ_SOURCE_VERSION("lib/jusk/array.h", 7);

TEST(Indications, NameTheSourceVersionAndLine) {
  LogCapture capture;
  ZAQ_ERROR_INDICATION();
  const int line = __LINE__ - 1;
  int nindex = 5, ncount = 3;
  EXPECT_FALSE(ZAQ_CHECK_CONDITION(nindex < ncount && nindex >= 0));
  const int line2 = __LINE__ - 1;
  ASSERT_EQ(2u, capture.lines().size());
  const std::u16string version = u"ZAQ-Source-Version: $Id: //depot/zaq/lib/jusk/array.h#7 $";
  std::string l1 = std::to_string(line), l2 = std::to_string(line2);
  EXPECT_EQ(u"ZAQ_ERROR_INDICATION at " + version + u":" + std::u16string(l1.begin(), l1.end()),
            capture.lines()[0].text);
  EXPECT_EQ(u"ZAQ_FALSE_CONDITION_INDICATION at " + version + u":" +
                std::u16string(l2.begin(), l2.end()) +
                u", condition: nindex < ncount && nindex >= 0",
            capture.lines()[1].text);
}

}  // namespace
