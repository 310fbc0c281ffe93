// The main job's road as ./scripts/run takes it: the sample zone served on 127.0.0.1 by the
// zone server, zaq-check with the compiled sample update and every check on over the bundled
// and the build-made messages, each message's verdict and result lines read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t Spawn(const std::vector<std::string>& words, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> copy = words;
  // A runtime folder of its own: the default one is shared with the tests of the update
  // service, whose bases the engine would find there.
  if (!copy.empty() && copy[0] == ZAQ_CHECK_PROGRAM) {
    copy.insert(copy.begin() + 1, {"--setting", "RuntimeFolder=" + (out.parent_path() / "runtime").string()});
  }
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// What zaq-check printed for one message: its verdict line and its result lines.
struct Checked {
  std::string verdict;
  std::vector<std::string> lines;
  std::string Line(const std::string& name) const {
    for (const std::string& l : lines) {
      if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
    }
    return "<absent>";
  }
};

class SampleRoad : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/zaq_sample_road_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    dir_ = new fs::path(pattern);
    const fs::path port_file = *dir_ / "port";
    server_ = Spawn({ZAQ_ZONE_SERVER_PROGRAM, std::string(ZAQ_SAMPLE_GENERATED_DIR) + "/zone.txt", port_file},
                    *dir_ / "server.out", *dir_ / "server.err");
    ASSERT_GT(server_, 0);
    // The server writes the file whole (by a rename) once it serves.
    std::string port;
    for (int i = 0; i < 200 && port.empty(); ++i) {
      port = Slurp(port_file);
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(port.empty()) << Slurp(*dir_ / "server.err");
    while (!port.empty() && port.back() == '\n') port.pop_back();
    std::ofstream(*dir_ / "resolv.conf") << "nameserver 127.0.0.1\n";

    const pid_t check = Spawn(
        {ZAQ_CHECK_PROGRAM, "--setting", "ResolverConfigFile=" + (*dir_ / "resolv.conf").string(), "--setting",
         "DnsPort=" + port, "--check", "use_DNS=1", "--check", "use_SPF=1", "--check", "use_DNSBL=1", "--check",
         "use_DNSBL_default_list=1", "--check", "use_SURBL=1", "--check", "use_SURBL_default_list=1", "--check",
         "use_IMQ=1", ZAQ_SAMPLE_MESSAGES_DIR, std::string(ZAQ_SAMPLE_GENERATED_DIR) + "/messages"},
        *dir_ / "check.out", *dir_ / "check.err");
    ASSERT_GT(check, 0);
    int status = 0;
    ASSERT_EQ(check, ::waitpid(check, &status, 0));
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    errors_ = new std::string(Slurp(*dir_ / "check.err"));
    checked_ = new std::map<std::string, Checked>;
    std::istringstream out(Slurp(*dir_ / "check.out"));
    Checked* current = nullptr;
    for (std::string line; std::getline(out, line);) {
      if (line.rfind("    ", 0) == 0) {
        if (current != nullptr) current->lines.push_back(line.substr(4));
        continue;
      }
      const size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      current = &(*checked_)[fs::path(line.substr(0, colon)).filename().string()];
      current->verdict = line.substr(colon + 2);
    }
  }
  static void TearDownTestSuite() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    if (dir_ != nullptr) {
      std::error_code ec;
      fs::remove_all(*dir_, ec);
    }
    delete dir_;
    delete errors_;
    delete checked_;
  }

  static const Checked& Of(const std::string& file) {
    static const Checked kNone;
    auto it = checked_->find(file);
    EXPECT_NE(it, checked_->end()) << file << " was not checked";
    return it != checked_->end() ? it->second : kNone;
  }

  static fs::path* dir_;
  static pid_t server_;
  static int exit_code_;
  static std::string* errors_;
  static std::map<std::string, Checked>* checked_;
};

fs::path* SampleRoad::dir_ = nullptr;
pid_t SampleRoad::server_ = -1;
int SampleRoad::exit_code_ = -1;
std::string* SampleRoad::errors_ = nullptr;
std::map<std::string, Checked>* SampleRoad::checked_ = nullptr;

TEST_F(SampleRoad, EveryMessageGetsAVerdictAndNothingComplains) {
  EXPECT_EQ(0, exit_code_) << *errors_;
  std::istringstream errors(*errors_);
  for (std::string line; std::getline(errors, line);) {
    // zaq-check's compile of the update first looks for a base that does not exist yet.
    if (line.rfind("[trace 300] fstorage_connect: ", 0) == 0) continue;
    std::string lower;
    for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::string::npos, lower.find("error")) << line;
  }
  size_t bundled = 0;
  for (const auto& entry : fs::directory_iterator(ZAQ_SAMPLE_MESSAGES_DIR)) bundled += entry.is_regular_file();
  EXPECT_EQ(bundled + 4, checked_->size());
  for (const auto& [file, checked] : *checked_) {
    EXPECT_EQ(std::string::npos, checked.verdict.find("not checked")) << file << ": " << checked.verdict;
    EXPECT_NE("<absent>", checked.Line("Authentication-Results")) << file;
  }
}

// Each check's answer on the message made for it, and on one that none of them concerns.
TEST_F(SampleRoad, EachCheckAnswersOnItsMessage) {
  struct Case {
    const char* file;
    const char* line;
    const char* expected;
  };
  const Case cases[] = {
      {"own-newsletter-signed.eml", "Authentication-Results",
       "zaq.sample; spf=pass smtp.mailfrom=goodnews.test; dkim=pass header.d=goodnews.test header.s=sample; "
       "dmarc=pass (p=none) header.from=goodnews.test"},
      {"own-newsletter-signed.eml", "Dnsbl", "none"},
      {"own-bank-forged.eml", "Authentication-Results",
       "zaq.sample; spf=fail smtp.mailfrom=securebank.test; dkim=fail header.d=securebank.test header.s=sample; "
       "dmarc=fail (p=reject) header.from=securebank.test"},
      {"own-bank-forged.eml", "Dnsbl", "dnsbl.zaq.test"},
      {"own-bank-forged.eml", "Surbl", "surbl.zaq.test"},
      {"own-bank-forged.eml", "Categories", "Spam/Phishing"},
      // A good signature of a domain that shares only the public suffix is not aligned.
      {"own-lookalike-signed.eml", "Authentication-Results",
       "zaq.sample; spf=none; dkim=pass header.d=spammer.co.uk header.s=sample; "
       "dmarc=fail (p=quarantine) header.from=bank.co.uk"},
      {"own-image-offer.eml", "Image", "md5"},
      {"own-image-offer.eml", "Surbl", "none"},
      {"own-lottery-en.eml", "Categories", "Spam/Lottery"},
      {"own-lottery-ru.eml", "Categories", "Spam/Prize-RU"},
      {"own-lottery-de.eml", "Categories", "Spam/Prize-DE"},
      {"own-meeting-notes.eml", "Authentication-Results",
       "zaq.sample; spf=none smtp.helo=mail.example.org; dkim=none; dmarc=none header.from=example.org"},
      {"own-meeting-notes.eml", "Dnsbl", "none"},
      // HELO an address literal, no Return-Path: no identity to check.
      {"own-html-only-prize.eml", "Authentication-Results",
       "zaq.sample; spf=none; dkim=none; dmarc=none header.from=prizes.example.com"},
      // Checked after the Russian message: none of its terms stay behind.
      {"own-meeting-notes.eml", "Categories", "none"},
      {"own-image-offer.eml", "Categories", "none"},
      {"own-meeting-notes.eml", "Image", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Of(c.file).Line(c.line)) << c.file << " " << c.line;
  }
}

// With the DNS checks off (zaq-check's defaults) the rules ask no DNS question: the signature
// stays unverified, and DMARC unevaluated.
TEST_F(SampleRoad, WithoutDnsNothingIsVerified) {
  const pid_t check = Spawn({ZAQ_CHECK_PROGRAM, "--setting", "ResolverConfigFile=" + (*dir_ / "resolv.conf").string(),
                             std::string(ZAQ_SAMPLE_GENERATED_DIR) + "/messages/own-newsletter-signed.eml"},
                            *dir_ / "off.out", *dir_ / "off.err");
  ASSERT_GT(check, 0);
  int status = 0;
  ASSERT_EQ(check, ::waitpid(check, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(*dir_ / "off.err");
  EXPECT_NE(std::string::npos,
            Slurp(*dir_ / "off.out")
                .find("    Authentication-Results: zaq.sample; spf=none (no DNS); dkim=neutral (no DNS) header.d=goodnews.test "
                      "header.s=sample; dmarc=none (no DNS) header.from=goodnews.test\n"))
      << Slurp(*dir_ / "off.out");
}

TEST_F(SampleRoad, VerdictsFollowTheChecks) {
  const std::pair<const char*, const char*> cases[] = {
      {"own-newsletter-signed.eml", "(not spam)"},
      {"own-bank-forged.eml", "(spam)"},
      {"own-image-offer.eml", "(spam)"},
      {"own-lottery-en.eml", "(spam)"},
      {"own-lottery-ru.eml", "(probable spam)"},
      {"own-lottery-de.eml", "(probable spam)"},
  };
  for (const auto& [file, word] : cases) {
    EXPECT_NE(std::string::npos, Of(file).verdict.find(word)) << file << ": " << Of(file).verdict;
  }
}

}  // namespace
