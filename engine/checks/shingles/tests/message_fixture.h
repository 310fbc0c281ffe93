// What the shingle tests share: a loader context with the real code-page plug-in and the
// filtration stand-in passing texts through, real messages read from their Debian paths, and
// made-up ones.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/content/model/content_interpreter.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"

namespace shingles_test {

inline constexpr const char* kPythonMessages = "/usr/lib/python3.11/test/test_email/data/";
inline constexpr const char* kSpamAssassin = "/usr/share/doc/spamassassin/examples/";

// A name of Python's e-mail test messages, or a full path.
inline std::string ReadMessage(const std::string& name) {
  const std::string path = name[0] == '/' ? name : std::string(kPythonMessages) + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A multipart/mixed message of the given parts, each "Content-Type: ...\r\n\r\nbody".
inline std::string Multipart(const std::vector<std::string>& parts, const std::string& epilogue = "") {
  std::string m = "From: a@example.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  for (const std::string& p : parts) m += "--b\r\n" + p + "\r\n";
  m += "--b--\r\n" + epilogue;
  return m;
}

// A text of distinct words, enough for many shingles.
inline std::string Words(int count, int seed = 0) {
  static const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                       "golf", "hotel", "india", "juliet", "kilo", "lima",
                                       "mike", "november", "oscar", "papa", "quebec", "romeo",
                                       "sierra", "tango", "uniform", "victor", "whiskey", "xray",
                                       "yankee", "zulu"};
  std::string text;
  uint32_t state = 2166136261u ^ static_cast<uint32_t>(seed);
  for (int i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    text += kWords[(state >> 16) % 26];
    text += std::to_string((state >> 8) % 97);
    text += (i % 12 == 11) ? ".\r\n" : " ";
  }
  return text;
}

class MessageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
#ifdef KWY_LIBRARY_PATH
    // A whole message check context needs the hash-lookup plug-in too.
    settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)});
#endif
    context_.reset(host::MakeLoaderContext(context_allocator_.record(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
#ifdef KWY_LIBRARY_PATH
    ASSERT_TRUE(context_.Load(kLibraryIdKwy));
#endif
    filtration_ = doubles::RegisterFiltrationDouble(context_.get());
    ASSERT_NE(nullptr, filtration_);
    doubles::ScriptPassThrough(filtration_);
  }
  void TearDown() override {
    interpreter_.reset();
    context_.reset();
    EXPECT_EQ(0u, allocator_.live());
  }

  ContentInterpreter* Parse(const std::string& message) {
    interpreter_ = std::make_unique<ContentInterpreter>(allocator_.record(), context_.get(), nullptr);
    interpreter_->put_data(reinterpret_cast<const unsigned char*>(message.data()), message.size(), true);
    return interpreter_.get();
  }

  TrackingAllocator context_allocator_;
  TrackingAllocator allocator_;
  host::LoaderContextOwner context_;
  doubles::FiltrationDouble* filtration_ = nullptr;
  std::unique_ptr<ContentInterpreter> interpreter_;
};

}  // namespace shingles_test
