#include "foundation/core/log.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "log_capture.h"

namespace {

TEST(Log, ThresholdFiltersByLevel) {
  LogCapture capture(ZAQ_LOG_WARNING);
  for (int32_t level = ZAQ_LOG_QUIET; level <= ZAQ_LOG_FLOOD; ++level) {
    ZAQLog(level, u"level %d", level);
  }
  ZAQLogError(u"e");
  ZAQLogWarning(u"w");
  ZAQLogInfo(u"i");
  ZAQLogDebug(u"d");
  ZAQLogFlood(u"f");
  auto lines = capture.lines();
  ASSERT_EQ(6u, lines.size());
  for (uint32_t level = 0; level <= 3; ++level) {
    EXPECT_EQ(level, lines[level].level);
    EXPECT_EQ(u"level " + std::u16string(1, char16_t(u'0' + level)), lines[level].text);
    EXPECT_EQ(lines[level].text.size(), lines[level].length);
  }
  EXPECT_EQ(u"e", lines[4].text);
  EXPECT_EQ(2u, lines[4].level);
  EXPECT_EQ(u"w", lines[5].text);
  EXPECT_EQ(3u, lines[5].level);
}

TEST(Log, RaisingTheThresholdLetsDebugThrough) {
  LogCapture capture(ZAQ_LOG_DEBUG);
  ZAQLogDebug(u"shown");
  ZAQLogFlood(u"hidden");
  auto lines = capture.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(6u, lines[0].level);
}

TEST(Log, MessageOf4095CharactersPassesWhole) {
  LogCapture capture(ZAQ_LOG_FLOOD);
  std::u16string text(4095, u'x');
  ZAQLog(ZAQ_LOG_ERROR, u"%s", text.c_str());
  auto lines = capture.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(4095u, lines[0].length);
  EXPECT_EQ(text, lines[0].text);
}

std::u16string ExpectedReplacement(int level, const std::u16string& start) {
  std::string head = "_vsntprintf cannot format message. Loglevel = " + std::to_string(level) +
                     ". MaxBufSize = 4096. Message length = -1. Message begins with: ";
  return std::u16string(head.begin(), head.end()) + start;
}

TEST(Log, OverlongMessageIsReplaced) {
  struct Case {
    int32_t level;
    uint32_t delivered;
  };
  const Case cases[] = {{ZAQ_LOG_DEBUG, 3}, {ZAQ_LOG_ERROR, 2}, {ZAQ_LOG_QUIET, 0}};
  for (const Case& c : cases) {
    LogCapture capture(ZAQ_LOG_FLOOD);
    std::u16string text(4096, u'y');
    ZAQLog(c.level, u"%s", text.c_str());
    auto lines = capture.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(c.delivered, lines[0].level) << "level " << c.level;
    EXPECT_EQ(4096u, lines[0].length) << "the buffer size, not the text's";
    // The replacement holds as much of the message as fits in 4095 characters.
    std::u16string expected = ExpectedReplacement(c.level, text).substr(0, 4095);
    EXPECT_EQ(expected, lines[0].text);
  }
}

TEST(Log, NullCallbackSilencesTheLibrary) {
  LogCapture capture(ZAQ_LOG_FLOOD);
  ZAQLogSetCallback(nullptr);
  ZAQLogError(u"nobody hears this");
  std::u16string text(5000, u'z');
  ZAQLogError(u"%s", text.c_str());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(Log, ConsoleSinkWritesPrefixAndCrLf) {
  struct Case {
    uint32_t level;
    std::string expected;
  };
  const Case cases[] = {{0, "[quiet] t\r\n"},   {1, "[crit] t\r\n"},  {2, "[error] t\r\n"},
                        {3, "[warning] t\r\n"}, {4, "[notice] t\r\n"}, {5, "[info] t\r\n"},
                        {6, "[debug] t\r\n"},   {7, "[flood] t\r\n"}, {8, "[log???] t\r\n"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    ZAQLogToConsole(c.level, u"t", 1);
    EXPECT_EQ(c.expected, testing::internal::GetCapturedStderr());
  }
}

// The console sink converts in place, without the heap: the full buffer, characters of every
// width, and an unpaired surrogate (written as U+FFFD).
TEST(Log, ConsoleSinkEncodesWholeMessagesOfEveryWidth) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii of the full buffer", std::u16string(4095, u'x'), std::string(4095, 'x')},
      {"three-byte characters", std::u16string(4095, u'\u20AC'), [] {
         std::string s;
         for (int i = 0; i < 4095; ++i) s += "\xE2\x82\xAC";
         return s;
       }()},
      {"surrogate pair", u"a\U0001F600b", "a\xF0\x9F\x98\x80" "b"},
      {"unpaired surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    ZAQLogToConsole(ZAQ_LOG_ERROR, c.text.c_str(), static_cast<uint32_t>(c.text.size()));
    EXPECT_EQ("[error] " + c.expected + "\r\n", testing::internal::GetCapturedStderr());
  }
}

// A sink that throws (as one out of memory would) loses the message, not the caller's work.
TEST(Log, ThrowingSinkDoesNotReachTheCaller) {
  LogCapture capture(ZAQ_LOG_WARNING);
  ZAQLogSetCallback([](uint32_t, const char16_t*, uint32_t) { throw std::bad_alloc(); });
  EXPECT_NO_THROW(ZAQLogError(u"lost %d", 1));
  EXPECT_NO_THROW(ZAQLog(ZAQ_LOG_ERROR, u"%s", std::u16string(5000, u'x').c_str()));
}

TEST(Log, BeforeInitialisationWarningsGoToStandardError) {
  // The library's initial state: threshold 3, the console sink.
  EXPECT_EQ(kZAQLogDefaultThreshold, ZAQLogGetThreshold());
  EXPECT_EQ(&ZAQLogToConsole, ZAQLogGetCallback());
  testing::internal::CaptureStderr();
  ZAQLogWarning(u"Init: %hs", "not yet");
  ZAQLogInfo(u"not shown");
  EXPECT_EQ("[warning] Init: not yet\r\n", testing::internal::GetCapturedStderr());
}

}  // namespace
