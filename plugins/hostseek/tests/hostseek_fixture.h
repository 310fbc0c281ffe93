// The resolver library loaded through a loader context whose settings point it at the
// in-tree DNS server, with the library's log captured.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "tests/support/dns/dns_test_server.h"
#include "zaq/hostseek.h"
#include "zaq/settings.h"

namespace hostseek_test {

struct LogLine {
  uint32_t level;
  std::string text;
};

inline std::mutex g_log_mutex;
inline std::vector<LogLine> g_log;

inline void CaptureLog(uint32_t level, const char16_t* text, uint32_t length) {
  std::string narrow;
  for (uint32_t i = 0; i < length; ++i) narrow.push_back(static_cast<char>(text[i]));
  while (!narrow.empty() && (narrow.back() == '\n' || narrow.back() == '\r')) narrow.pop_back();
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.push_back({level, narrow});
}

class LoadedHostSeek : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zaq_hostseek_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ClearLog();
  }
  void TearDown() override {
    context_.reset();
    server_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (HasFailure()) {
      for (const LogLine& line : Log()) std::fprintf(stderr, "log %u: %s\n", line.level, line.text.c_str());
    }
  }

  // Loads the library with a configuration file listing the servers (none: an empty file)
  // and the port; the server is started first unless port is given.
  void Load(const std::vector<std::string>& servers, int port = -1, int32_t log_level = 5) {
    if (port < 0) {
      ASSERT_TRUE(server_.Start());
      port = server_.port();
    }
    const std::string conf = (dir_ / "resolv.conf").string();
    {
      std::ofstream out(conf);
      out << "# the test's servers\n";
      for (const std::string& s : servers) out << "nameserver " << s << "\n";
    }
    host::LoaderContextSettings settings;
    settings.log_level = log_level;
    settings.log_callback = CaptureLog;
    settings.libraries.push_back({kLibraryIdHostSeek, ZAQToUtf16(HOSTSEEK_LIBRARY_PATH)});
    settings.named = {{ZAQ_SETTING_RESOLVER_CONFIG_FILE, conf},
                      {ZAQ_SETTING_DNS_PORT, std::to_string(port)}};
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_);
    ASSERT_TRUE(context_.Load(kLibraryIdHostSeek));
    sync_ = FindInterfaceAs<ZAQHostSeekInterface>(context_.get(), kInterfaceIdHostSeek);
    async_ = FindInterfaceAs<ZAQHostSeekAsyncFactory>(context_.get(), kInterfaceIdHostSeekAsyncFactory);
    ASSERT_NE(nullptr, sync_);
    ASSERT_NE(nullptr, async_);
  }

  static void ClearLog() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
  }
  static std::vector<LogLine> Log() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log;
  }
  static bool Logged(uint32_t level, const std::string& text) {
    for (const LogLine& line : Log()) {
      if (line.level == level && line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::filesystem::path dir_;
  dns_test::Server server_;
  host::LoaderContextOwner context_;
  ZAQHostSeekInterface* sync_ = nullptr;
  ZAQHostSeekAsyncFactory* async_ = nullptr;
};

}  // namespace hostseek_test
