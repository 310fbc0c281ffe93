// zaq-check run as a program over the bundled sample messages: every message gets a verdict,
// the JSON records parse, streaming in small chunks changes nothing, and bad arguments or a
// broken rule program give the documented exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

extern char** environ;

#include "plugins/imq/tests/image_makers.h"
#include "tests/doubles/plugins/double_paths.h"
#include "tests/support/dns/dns_test_server.h"

namespace {

namespace fs = std::filesystem;

const std::string kSamples = ZAQ_CHECK_SAMPLES_DIR;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ZaqCheck : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zaq_check_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs zaq-check with the arguments, stdout and stderr captured.
  Outcome Start(const std::vector<std::string>& args) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The resolver asks 127.0.0.1 only.
    // A runtime folder of its own: the default one is shared with the tests of the update
    // service, whose bases the engine would find there.
    std::vector<std::string> words = {ZAQ_CHECK_PROGRAM, "--setting",
                                      std::string("ResolverConfigFile=") + ZAQ_TEST_RESOLVER_CONFIG_FILE,
                                      "--setting", "RuntimeFolder=" + (dir_ / "runtime").string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Outcome run;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, ZAQ_CHECK_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(0, spawned);
    if (spawned != 0) return run;
    int status = 0;
    EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = Slurp(out);
    run.err = Slurp(err);
    return run;
  }

  // A rule program folder: the sample configuration chunk with the given rules.
  std::string RuleFolder(const std::string& rules) {
    const fs::path folder = dir_ / "rules";
    fs::create_directories(folder);
    fs::copy_file(fs::path(ZAQ_CHECK_RULES_DIR) / "config.lua", folder / "config.lua",
                  fs::copy_options::overwrite_existing);
    std::ofstream(folder / "rules.lua") << rules;
    return folder.string();
  }

  // A one-part 8-bit text message in the test folder; no label when charset is empty.
  std::string TextMessage(const char* name, const std::string& charset, const std::string& body) {
    std::ofstream(dir_ / name, std::ios::binary)
        << "From: a@example.org\r\nTo: b@example.org\r\nSubject: hello\r\nMIME-Version: 1.0\r\n"
        << "Content-Type: text/plain" << (charset.empty() ? "" : "; charset=") << charset
        << "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" << body << "\r\n";
    return (dir_ / name).string();
  }

  fs::path dir_;
};

// ---- a small JSON reader, enough for the records ----

struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> value;
  const JsonObject& object() const { return std::get<JsonObject>(value); }
  const JsonArray& array() const { return std::get<JsonArray>(value); }
  const std::string& text() const { return std::get<std::string>(value); }
  double number() const { return std::get<double>(value); }
  const Json& operator[](const std::string& key) const { return object().at(key); }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}
  // False when the text is not one JSON value.
  bool Read(Json* out) {
    if (!Value(out)) return false;
    Space();
    return at_ == s_.size();
  }

 private:
  void Space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  bool Word(const char* w) {
    const size_t n = std::char_traits<char>::length(w);
    if (s_.compare(at_, n, w) != 0) return false;
    at_ += n;
    return true;
  }
  bool Value(Json* out) {
    Space();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{') {
      ++at_;
      JsonObject object;
      Space();
      if (at_ < s_.size() && s_[at_] == '}') return ++at_, out->value = object, true;
      for (;;) {
        Json key, value;
        Space();
        if (!String(&key) || (Space(), at_ >= s_.size() || s_[at_++] != ':') || !Value(&value)) return false;
        object[key.text()] = value;
        Space();
        if (at_ < s_.size() && s_[at_] == ',') { ++at_; continue; }
        if (at_ < s_.size() && s_[at_] == '}') { ++at_; break; }
        return false;
      }
      out->value = std::move(object);
      return true;
    }
    if (c == '[') {
      ++at_;
      JsonArray array;
      Space();
      if (at_ < s_.size() && s_[at_] == ']') return ++at_, out->value = array, true;
      for (;;) {
        Json value;
        if (!Value(&value)) return false;
        array.push_back(std::move(value));
        Space();
        if (at_ < s_.size() && s_[at_] == ',') { ++at_; continue; }
        if (at_ < s_.size() && s_[at_] == ']') { ++at_; break; }
        return false;
      }
      out->value = std::move(array);
      return true;
    }
    if (c == '"') return String(out);
    if (Word("true")) return out->value = true, true;
    if (Word("false")) return out->value = false, true;
    if (Word("null")) return out->value = nullptr, true;
    const char* begin = s_.c_str() + at_;
    char* end = nullptr;
    const double n = std::strtod(begin, &end);
    if (end == begin) return false;
    at_ += static_cast<size_t>(end - begin);
    out->value = n;
    return true;
  }
  bool String(Json* out) {
    if (at_ >= s_.size() || s_[at_] != '"') return false;
    ++at_;
    std::string text;
    while (at_ < s_.size() && s_[at_] != '"') {
      const unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c < 0x20) return false;  // raw control characters are not JSON
      if (c != '\\') {
        text += static_cast<char>(c);
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      switch (e) {
        case '"': case '\\': case '/': text += e; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'u': {
          if (at_ + 4 > s_.size()) return false;
          const unsigned long code = std::strtoul(s_.substr(at_, 4).c_str(), nullptr, 16);
          at_ += 4;
          if (code >= 0x80) return false;  // the writer escapes only control characters
          text += static_cast<char>(code);
          break;
        }
        default: return false;
      }
    }
    if (at_ >= s_.size()) return false;
    ++at_;
    out->value = std::move(text);
    return true;
  }

  const std::string& s_;
  size_t at_ = 0;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> SampleFiles() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(kSamples)) {
    if (entry.path().extension() == ".eml") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(ZaqCheck, EverySampleMessageGetsAVerdictAsJson) {
  const std::vector<std::string> files = SampleFiles();
  ASSERT_GE(files.size(), 30u);
  const Outcome run = Start({"--json", kSamples});
  ASSERT_EQ(0, run.exit_code) << run.err;
  // A normal run says nothing is wrong, though no DNS server answers here.
  EXPECT_EQ(std::string::npos, run.err.find("error")) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(files.size(), lines.size()) << run.out;
  std::map<std::string, std::string> verdicts;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    Json record;
    ASSERT_TRUE(JsonReader(lines[i]).Read(&record));
    EXPECT_EQ(files[i], record["file"].text());
    const double status = record["status"].number();
    EXPECT_TRUE(status == 0 || status == 4 || status == 5) << "the sample rules set spam, probable spam or not spam";
    const std::string verdict = record["verdict"].text();
    EXPECT_EQ("sample rules", record["method"].text());
    const JsonArray& headers = record["headers"].array();
    EXPECT_TRUE(std::any_of(headers.begin(), headers.end(),
                            [&](const Json& h) { return h.text() == "Status: " + verdict; }));
    for (const Json& rule : record["rules"].array()) {
      EXPECT_FALSE(rule["id"].text().empty());
      EXPECT_NE(0.0, rule["weight"].number());
    }
    // The default configuration asks DNS questions; the resolver here names 127.0.0.1 with
    // nothing listening, so the DNS checks are reported as timed out.
    const Json& checks = record["checks"];
    std::vector<std::string> timed_out;
    for (const Json& check : checks["timed_out"].array()) timed_out.push_back(check.text());
    EXPECT_EQ((std::vector<std::string>{"spf", "dns", "dnsbl", "surbl"}), timed_out);
    verdicts[fs::path(files[i]).filename().string()] = verdict;
  }
  EXPECT_EQ("spam", verdicts["spamassassin-sample-spam.eml"]);
  EXPECT_EQ("spam", verdicts["own-html-only-prize.eml"]);
  EXPECT_EQ("not spam", verdicts["spamassassin-sample-nonspam.eml"]);
  EXPECT_EQ("not spam", verdicts["own-meeting-notes.eml"]);
}

TEST_F(ZaqCheck, ChunkSizeDoesNotChangeWhatIsPrinted) {
  const Outcome whole = Start({"--json", kSamples});
  const Outcome small = Start({"--json", "--chunk", "3", kSamples});
  ASSERT_EQ(0, whole.exit_code) << whole.err;
  ASSERT_EQ(0, small.exit_code) << small.err;
  EXPECT_EQ(whole.out, small.out);
}

TEST_F(ZaqCheck, TextRecordsCarryTheResultHeaderLines) {
  const Outcome run = Start({kSamples + "/own-invoice-exe.eml", kSamples + "/own-meeting-notes.eml"});
  ASSERT_EQ(0, run.exit_code) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(kSamples + "/own-invoice-exe.eml: status 5 (spam), rate 210, category 3 "
                       "(Malware/Executable), method \"sample rules\", quarantine recommended",
            lines[0]);
  EXPECT_NE(std::string::npos, run.out.find("\n    Status: spam\n"));
  EXPECT_NE(std::string::npos, run.out.find("\n    Status: not spam\n"));
  EXPECT_NE(std::string::npos,
            run.out.find(kSamples + "/own-meeting-notes.eml: status 0 (not spam), rate 0"));
}

TEST_F(ZaqCheck, UsageErrorsAndUncheckedMessages) {
  std::ofstream(dir_ / "notes.txt") << "not a message folder\n";
  const std::string message = kSamples + "/own-meeting-notes.eml";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* said;  // in stderr
  };
  const std::vector<Case> cases = {
      {{}, 2, "no message files"},
      {{"--chunk", "0", message}, 2, "--chunk takes"},
      {{"--chunk", "12k", message}, 2, "--chunk takes"},
      {{"--chunk", "-5", message}, 2, "--chunk takes"},
      {{message, "--chunk"}, 2, "--chunk needs a value"},
      {{"--frobnicate", message}, 2, "unknown option --frobnicate"},
      {{"--setting", "DnsPort", message}, 2, "--setting takes NAME=VALUE"},
      {{"--setting", "=53", message}, 2, "--setting takes NAME=VALUE"},
      {{"--check", "use_SPF", message}, 2, "--check takes FIELD=VALUE"},
      {{"--check", "use_spam=1", message}, 2, "no field use_spam"},
      {{"--check", "use_SPF=yes", message}, 2, "use_SPF takes a number"},
      {{"--check", "DNS_timeout_in_ms=4294967296", message}, 2, "takes a number"},
      {{"--check", "cloud_transport_type=-1", "--check", "use_DNS=0", message}, 0, ""},
      {{"--client-ip", "mx.example", message}, 2, "--client-ip takes an IPv4 or IPv6 address"},
      {{"--client-ip", "[192.0.2.1]", message}, 2, "--client-ip takes"},
      {{"--helo", "", message}, 2, "--helo needs a value"},
      {{"--rcpt", "", message}, 2, "--rcpt needs a value"},
      {{message, "--mail-from"}, 2, "--mail-from needs a value"},
      {{"--rules", dir_.string(), "--database", "x.fs", message}, 2, "exclude each other"},
      {{"--update", dir_.string(), "--rules", dir_.string(), message}, 2, "exclude each other"},
      // Not an update folder: no checksum list.
      {{"--update", dir_.string(), message}, 1, "cannot compile the update"},
      {{(dir_ / "missing.eml").string()}, 1, "no such file"},
      {{dir_.string()}, 1, "no .eml files"},
      {{"--database", (dir_ / "missing.fs").string(), message}, 1, "cannot load the rule database"},
      // A base compiled without a plug-in description names no libraries to load.
      {{"--database", std::string(ZAQ_CHECK_TEST_DATA_DIR) + "/no_plugin_description.fs", message}, 1,
       "holds no readable plug-in description (code 7)"},
      {{"--rules", (dir_ / "nowhere").string(), message}, 1, "cannot read"},
      {{"--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const Outcome run = Start(c.args);
    EXPECT_EQ(c.exit_code, run.exit_code) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.said)) << run.err;
  }
  // A missing file among good ones: the good ones are still checked.
  const Outcome mixed = Start({message, (dir_ / "missing.eml").string()});
  EXPECT_EQ(1, mixed.exit_code);
  EXPECT_NE(std::string::npos, mixed.out.find("status 0 (not spam)"));
}

TEST_F(ZaqCheck, BrokenRuleProgramsAreReportedNotCounted) {
  // Does not compile: the base cannot be written.
  const Outcome syntax = Start({"--rules", RuleFolder("function Interpret(api"), kSamples});
  EXPECT_EQ(1, syntax.exit_code);
  EXPECT_NE(std::string::npos, syntax.err.find("cannot write a rule database")) << syntax.err;
  EXPECT_EQ("", syntax.out);

  // Fails on every message: each is reported with the engine's code, none as checked.
  const Outcome failing = Start({"--json", "--rules", RuleFolder("function IsDkimEnabled() return false end\n"
                                                        "function Interpret(api) error('no') end"),
                             kSamples + "/own-meeting-notes.eml", kSamples + "/python-msg_01.eml"});
  EXPECT_EQ(1, failing.exit_code);
  const std::vector<std::string> lines = Lines(failing.out);
  ASSERT_EQ(2u, lines.size()) << failing.out;
  for (const std::string& line : lines) {
    Json record;
    ASSERT_TRUE(JsonReader(line).Read(&record)) << line;
    EXPECT_EQ(29.0, record["engine_code"].number()) << line;
    EXPECT_FALSE(record.object().count("status")) << line;
  }
}

TEST_F(ZaqCheck, TermsMatchInEveryLanguageAndCharset) {
  const std::string folder = RuleFolder(
      "function IsDkimEnabled() return false end\n"
      "function Interpret(api)\n"
      "  local found = {}\n"
      "  for _, c in ipairs({'Prize/English', 'Prize/Russian', 'Prize/German'}) do\n"
      "    if api:CheckTermsByCategory(c) then found[#found + 1] = c end\n"
      "  end\n"
      "  api:SetRegister(16, 6)\n"
      "  api:GetHeaders(0):AddHeader('X-Quorvane-Terms', #found > 0 and table.concat(found, ',') or 'none')\n"
      "end\n");
  std::ofstream(fs::path(folder) / "filtration.xml")
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<CFDoc xmlns=\"http://zaq.example.org/cfx/1.0/\">\n"
         "<Category ID=\"Prize\" title=\"Prize\">\n"
         "  <Category ID=\"English\" title=\"Prize/English\">\n"
         "    <Terms lang=\"en\" strict=\"true\"><Term text=\"jackpot\"/></Terms></Category>\n"
         "  <Category ID=\"Russian\" title=\"Prize/Russian\">\n"
         "    <Terms lang=\"ru\" strict=\"true\"><Term text=\"\xD0\xB2\xD1\x8B\xD0\xB8\xD0\xB3\xD1\x80\xD1\x8B\xD1\x88\"/></Terms></Category>\n"
         "  <Category ID=\"German\" title=\"Prize/German\">\n"
         "    <Terms lang=\"de\" strict=\"true\"><Term text=\"Gl\xC3\xBC" "ckwunsch\"/></Terms></Category>\n"
         "</Category>\n"
         "</CFDoc>\n";
  struct Case {
    const char* name;
    const char* charset;
    std::string body;
    const char* found;
  } const cases[] = {
      {"en.eml", "us-ascii", "You won the jackpot today.", "Prize/English"},
      {"ru-utf8.eml", "utf-8", "\xD0\x92\xD0\xB0\xD1\x88 \xD0\xB2\xD1\x8B\xD0\xB8\xD0\xB3\xD1\x80\xD1\x8B\xD1\x88 \xD0\xB6\xD0\xB4\xD0\xB5\xD1\x82.", "Prize/Russian"},
      {"ru-1251.eml", "windows-1251", "\xC2\xE0\xF8 \xE2\xFB\xE8\xE3\xF0\xFB\xF8 \xE6\xE4\xE5\xF2.", "Prize/Russian"},
      {"de-utf8.eml", "utf-8", "Herzlichen Gl\xC3\xBC" "ckwunsch zum Gewinn.", "Prize/German"},
      {"none.eml", "utf-8", "Nothing to see here.", "none"},
  };
  std::vector<std::string> args = {"--json", "--rules", folder};
  for (const Case& c : cases) args.push_back(TextMessage(c.name, c.charset, c.body));
  const Outcome run = Start(args);
  ASSERT_EQ(0, run.exit_code) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(std::size(cases), lines.size()) << run.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Json record;
    ASSERT_TRUE(JsonReader(lines[i]).Read(&record)) << lines[i];
    const JsonArray& headers = record["headers"].array();
    EXPECT_TRUE(std::any_of(headers.begin(), headers.end(), [&](const Json& h) {
      return h.text() == std::string("Terms: ") + cases[i].found;
    })) << lines[i];
  }
}

// The text the term bases see: a part's charset label is read as the label says, Latin
// labels stay Latin, a Cyrillic text under a Latin label is still found Cyrillic, and a
// double-byte text without a label is read in the code page its bytes pair up as.
TEST_F(ZaqCheck, PartTextsAsTheirCharsetsSay) {
  const std::string folder = RuleFolder(
      "function IsDkimEnabled() return false end\n"
      "function Interpret(api)\n"
      "  api:SetRegister(16, 6)\n"
      "  api:MsgPartsIteratorStart(3)\n"
      "  local t = api:GetMsgPartData(0)\n"
      "  api:GetHeaders(0):AddHeader('X-Quorvane-Text', (string.gsub(t or '', '%s+$', '')))\n"
      "end\n");
  struct Case {
    const char* name;
    const char* charset;
    std::string body;
    std::string text;  // UTF-8
  } const cases[] = {
      {"fr.eml", "iso-8859-1", "Caf\xE9 cr\xE8me, \xE0 bient\xF4t.", "Caf\xC3\xA9 cr\xC3\xA8me, \xC3\xA0 bient\xC3\xB4t."},
      {"de.eml", "latin1", "Gr\xFC\xDF" "e aus M\xFCnchen, Stra\xDF" "e.", "Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen, Stra\xC3\x9F" "e."},
      {"es.eml", "ISO-8859-15", "Se\xF1or, \xBFqu\xE9 tal? 5 \xA4", "Se\xC3\xB1or, \xC2\xBFqu\xC3\xA9 tal? 5 \xE2\x82\xAC"},
      // No label: Western text stays Western, a short Cyrillic text Cyrillic.
      {"fr-unlabelled.eml", "", "Caf\xE9 cr\xE8me, \xE0 bient\xF4t.", "Caf\xC3\xA9 cr\xC3\xA8me, \xC3\xA0 bient\xC3\xB4t."},
      {"en-unlabelled.eml", "", "The \xA3" "130 million Airbus, built in D\xFCsseldorf,\xA0Germany.",
       "The \xC2\xA3" "130 million Airbus, built in D\xC3\xBCsseldorf,\xC2\xA0Germany."},
      {"ru-unlabelled.eml", "", "\xC2\xE0\xF8 \xE2\xFB\xE8\xE3\xF0\xFB\xF8.", "\xD0\x92\xD0\xB0\xD1\x88 \xD0\xB2\xD1\x8B\xD0\xB8\xD0\xB3\xD1\x80\xD1\x8B\xD1\x88."},
      // Words of even length only: their bytes pair up, yet they stay Cyrillic.
      {"ru-even-unlabelled.eml", "", "\xCC\xE0\xEC\xE0 \xEC\xFB\xEB\xE0 \xF0\xE0\xEC\xF3, \xEE\xEA\xED\xEE \xED\xE0\xF8\xE5, \xF1\xE5\xEB\xEE \xEF\xEE\xEB\xE5, \xF2\xE8\xF5\xEE \xEB\xE5\xF2\xEE, \xF0\xE5\xEA\xE0 \xE2\xEE\xE4\xE0 \xF0\xFB\xE1\xE0.",
       "\xD0\x9C\xD0\xB0\xD0\xBC\xD0\xB0 \xD0\xBC\xD1\x8B\xD0\xBB\xD0\xB0 \xD1\x80\xD0\xB0\xD0\xBC\xD1\x83, \xD0\xBE\xD0\xBA\xD0\xBD\xD0\xBE \xD0\xBD\xD0\xB0\xD1\x88\xD0\xB5, \xD1\x81\xD0\xB5\xD0\xBB\xD0\xBE \xD0\xBF\xD0\xBE\xD0\xBB\xD0\xB5, \xD1\x82\xD0\xB8\xD1\x85\xD0\xBE \xD0\xBB\xD0\xB5\xD1\x82\xD0\xBE, \xD1\x80\xD0\xB5\xD0\xBA\xD0\xB0 \xD0\xB2\xD0\xBE\xD0\xB4\xD0\xB0 \xD1\x80\xD1\x8B\xD0\xB1\xD0\xB0."},
      {"ru-mislabelled.eml", "iso-8859-1", "\xD3\xE2\xE0\xE6\xE0\xE5\xEC\xFB\xE9 \xEA\xEB\xE8\xE5\xED\xF2, \xE2\xE0\xF8 \xF1\xF7\xB8\xF2 \xE1\xFB\xEB \xE2\xF0\xE5\xEC\xE5\xED\xED\xEE \xE7\xE0\xE1\xEB\xEE\xEA\xE8\xF0\xEE\xE2\xE0\xED. \xD7\xF2\xEE\xE1\xFB \xE2\xEE\xF1\xF1\xF2\xE0\xED\xEE\xE2\xE8\xF2\xFC \xE4\xEE\xF1\xF2\xF3\xEF, \xEF\xEE\xE6\xE0\xEB\xF3\xE9\xF1\xF2\xE0, \xEF\xEE\xE4\xF2\xE2\xE5\xF0\xE4\xE8\xF2\xE5 \xF1\xE2\xEE\xE8 \xE4\xE0\xED\xED\xFB\xE5 \xE2 \xF2\xE5\xF7\xE5\xED\xE8\xE5 \xE4\xE2\xE0\xE4\xF6\xE0\xF2\xE8 \xF7\xE5\xF2\xFB\xF0\xB8\xF5 \xF7\xE0\xF1\xEE\xE2.", "\xD0\xA3\xD0\xB2\xD0\xB0\xD0\xB6\xD0\xB0\xD0\xB5\xD0\xBC\xD1\x8B\xD0\xB9 \xD0\xBA\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82, \xD0\xB2\xD0\xB0\xD1\x88 \xD1\x81\xD1\x87\xD1\x91\xD1\x82 \xD0\xB1\xD1\x8B\xD0\xBB \xD0\xB2\xD1\x80\xD0\xB5\xD0\xBC\xD0\xB5\xD0\xBD\xD0\xBD\xD0\xBE \xD0\xB7\xD0\xB0\xD0\xB1\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xB8\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB0\xD0\xBD. \xD0\xA7\xD1\x82\xD0\xBE\xD0\xB1\xD1\x8B \xD0\xB2\xD0\xBE\xD1\x81\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xB8\xD1\x82\xD1\x8C \xD0\xB4\xD0\xBE\xD1\x81\xD1\x82\xD1\x83\xD0\xBF, \xD0\xBF\xD0\xBE\xD0\xB6\xD0\xB0\xD0\xBB\xD1\x83\xD0\xB9\xD1\x81\xD1\x82\xD0\xB0, \xD0\xBF\xD0\xBE\xD0\xB4\xD1\x82\xD0\xB2\xD0\xB5\xD1\x80\xD0\xB4\xD0\xB8\xD1\x82\xD0\xB5 \xD1\x81\xD0\xB2\xD0\xBE\xD0\xB8 \xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5 \xD0\xB2 \xD1\x82\xD0\xB5\xD1\x87\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5 \xD0\xB4\xD0\xB2\xD0\xB0\xD0\xB4\xD1\x86\xD0\xB0\xD1\x82\xD0\xB8 \xD1\x87\xD0\xB5\xD1\x82\xD1\x8B\xD1\x80\xD1\x91\xD1\x85 \xD1\x87\xD0\xB0\xD1\x81\xD0\xBE\xD0\xB2."},
      // Chinese and Japanese double-byte text, named and unnamed.
      {"zh-gb2312.eml", "gb2312", "\xC4\xFA\xBA\xC3\xA3\xAC\xBB\xB6\xD3\xAD\xB9\xE2\xC1\xD9\xA3\xA1\xB1\xBE\xB5\xEA\xBD\xF1\xCC\xEC\xCC\xD8\xBC\xDB\xD3\xC5\xBB\xDD\xA3\xAC\xBB\xFA\xBB\xE1\xC4\xD1\xB5\xC3\xA3\xAC\xC7\xEB\xBE\xA1\xBF\xEC\xC1\xAA\xCF\xB5\xCE\xD2\xC3\xC7\xA1\xA3",
       "\xE6\x82\xA8\xE5\xA5\xBD\xEF\xBC\x8C\xE6\xAC\xA2\xE8\xBF\x8E\xE5\x85\x89\xE4\xB8\xB4\xEF\xBC\x81\xE6\x9C\xAC\xE5\xBA\x97\xE4\xBB\x8A\xE5\xA4\xA9\xE7\x89\xB9\xE4\xBB\xB7\xE4\xBC\x98\xE6\x83\xA0\xEF\xBC\x8C\xE6\x9C\xBA\xE4\xBC\x9A\xE9\x9A\xBE\xE5\xBE\x97\xEF\xBC\x8C\xE8\xAF\xB7\xE5\xB0\xBD\xE5\xBF\xAB\xE8\x81\x94\xE7\xB3\xBB\xE6\x88\x91\xE4\xBB\xAC\xE3\x80\x82"},
      {"zh-gb2312-unlabelled.eml", "", "\xC4\xFA\xBA\xC3\xA3\xAC\xBB\xB6\xD3\xAD\xB9\xE2\xC1\xD9\xA3\xA1\xB1\xBE\xB5\xEA\xBD\xF1\xCC\xEC\xCC\xD8\xBC\xDB\xD3\xC5\xBB\xDD\xA3\xAC\xBB\xFA\xBB\xE1\xC4\xD1\xB5\xC3\xA3\xAC\xC7\xEB\xBE\xA1\xBF\xEC\xC1\xAA\xCF\xB5\xCE\xD2\xC3\xC7\xA1\xA3",
       "\xE6\x82\xA8\xE5\xA5\xBD\xEF\xBC\x8C\xE6\xAC\xA2\xE8\xBF\x8E\xE5\x85\x89\xE4\xB8\xB4\xEF\xBC\x81\xE6\x9C\xAC\xE5\xBA\x97\xE4\xBB\x8A\xE5\xA4\xA9\xE7\x89\xB9\xE4\xBB\xB7\xE4\xBC\x98\xE6\x83\xA0\xEF\xBC\x8C\xE6\x9C\xBA\xE4\xBC\x9A\xE9\x9A\xBE\xE5\xBE\x97\xEF\xBC\x8C\xE8\xAF\xB7\xE5\xB0\xBD\xE5\xBF\xAB\xE8\x81\x94\xE7\xB3\xBB\xE6\x88\x91\xE4\xBB\xAC\xE3\x80\x82"},
      {"zh-big5.eml", "big5", "\xB1z\xA6n\xA1" "A\xC5w\xAA\xEF\xA5\xFA\xC1{\xA1I\xA5\xBB\xA9\xB1\xA4\xB5\xA4\xD1\xAFS\xBB\xF9\xC0u\xB4" "f\xA1" "A\xBE\xF7\xB7|\xC3\xF8\xB1o\xA1" "A\xBD\xD0\xBE\xA8\xA7\xD6\xC1p\xC3\xB4\xA7\xDA\xAD\xCC\xA1" "C",
       "\xE6\x82\xA8\xE5\xA5\xBD\xEF\xBC\x8C\xE6\xAD\xA1\xE8\xBF\x8E\xE5\x85\x89\xE8\x87\xA8\xEF\xBC\x81\xE6\x9C\xAC\xE5\xBA\x97\xE4\xBB\x8A\xE5\xA4\xA9\xE7\x89\xB9\xE5\x83\xB9\xE5\x84\xAA\xE6\x83\xA0\xEF\xBC\x8C\xE6\xA9\x9F\xE6\x9C\x83\xE9\x9B\xA3\xE5\xBE\x97\xEF\xBC\x8C\xE8\xAB\x8B\xE5\x84\x98\xE5\xBF\xAB\xE8\x81\xAF\xE7\xB9\xAB\xE6\x88\x91\xE5\x80\x91\xE3\x80\x82"},
      {"zh-big5-unlabelled.eml", "", "\xB1z\xA6n\xA1" "A\xC5w\xAA\xEF\xA5\xFA\xC1{\xA1I\xA5\xBB\xA9\xB1\xA4\xB5\xA4\xD1\xAFS\xBB\xF9\xC0u\xB4" "f\xA1" "A\xBE\xF7\xB7|\xC3\xF8\xB1o\xA1" "A\xBD\xD0\xBE\xA8\xA7\xD6\xC1p\xC3\xB4\xA7\xDA\xAD\xCC\xA1" "C",
       "\xE6\x82\xA8\xE5\xA5\xBD\xEF\xBC\x8C\xE6\xAD\xA1\xE8\xBF\x8E\xE5\x85\x89\xE8\x87\xA8\xEF\xBC\x81\xE6\x9C\xAC\xE5\xBA\x97\xE4\xBB\x8A\xE5\xA4\xA9\xE7\x89\xB9\xE5\x83\xB9\xE5\x84\xAA\xE6\x83\xA0\xEF\xBC\x8C\xE6\xA9\x9F\xE6\x9C\x83\xE9\x9B\xA3\xE5\xBE\x97\xEF\xBC\x8C\xE8\xAB\x8B\xE5\x84\x98\xE5\xBF\xAB\xE8\x81\xAF\xE7\xB9\xAB\xE6\x88\x91\xE5\x80\x91\xE3\x80\x82"},
      {"ja-sjis.eml", "shift_jis", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD\x81" "A\x96{\x93\xFA\x8C\xC0\x82\xE8\x82\xCC\x93\xC1\x95\xCA\x89\xBF\x8Ai\x82\xC5\x82\xB7\x81" "B\x8D\xA1\x82\xB7\x82\xAE\x82\xB2\x98" "A\x97\x8D\x82\xAD\x82\xBE\x82\xB3\x82\xA2\x81" "B",
       "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x81\xE6\x9C\xAC\xE6\x97\xA5\xE9\x99\x90\xE3\x82\x8A\xE3\x81\xAE\xE7\x89\xB9\xE5\x88\xA5\xE4\xBE\xA1\xE6\xA0\xBC\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82\xE4\xBB\x8A\xE3\x81\x99\xE3\x81\x90\xE3\x81\x94\xE9\x80\xA3\xE7\xB5\xA1\xE3\x81\x8F\xE3\x81\xA0\xE3\x81\x95\xE3\x81\x84\xE3\x80\x82"},
      {"ja-sjis-unlabelled.eml", "", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD\x81" "A\x96{\x93\xFA\x8C\xC0\x82\xE8\x82\xCC\x93\xC1\x95\xCA\x89\xBF\x8Ai\x82\xC5\x82\xB7\x81" "B\x8D\xA1\x82\xB7\x82\xAE\x82\xB2\x98" "A\x97\x8D\x82\xAD\x82\xBE\x82\xB3\x82\xA2\x81" "B",
       "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x81\xE6\x9C\xAC\xE6\x97\xA5\xE9\x99\x90\xE3\x82\x8A\xE3\x81\xAE\xE7\x89\xB9\xE5\x88\xA5\xE4\xBE\xA1\xE6\xA0\xBC\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82\xE4\xBB\x8A\xE3\x81\x99\xE3\x81\x90\xE3\x81\x94\xE9\x80\xA3\xE7\xB5\xA1\xE3\x81\x8F\xE3\x81\xA0\xE3\x81\x95\xE3\x81\x84\xE3\x80\x82"},
  };
  std::vector<std::string> args = {"--json", "--rules", folder};
  for (const Case& c : cases) args.push_back(TextMessage(c.name, c.charset, c.body));
  const Outcome run = Start(args);
  ASSERT_EQ(0, run.exit_code) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(std::size(cases), lines.size()) << run.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Json record;
    ASSERT_TRUE(JsonReader(lines[i]).Read(&record)) << lines[i];
    const JsonArray& headers = record["headers"].array();
    ASSERT_EQ(1u, headers.size()) << lines[i];
    EXPECT_EQ("Text: " + cases[i].text, headers[0].text());
  }
}

TEST_F(ZaqCheck, TheCompiledSampleUpdateChecksLikeItsRuleProgram) {
  // By default the engine compiles the sample update; --rules writes the same rules without it.
  const Outcome compiled = Start({"--json", kSamples});
  const Outcome written = Start({"--json", "--rules", ZAQ_CHECK_RULES_DIR, kSamples});
  ASSERT_EQ(0, compiled.exit_code) << compiled.err;
  ASSERT_EQ(0, written.exit_code) << written.err;
  EXPECT_EQ(written.out, compiled.out);
  // The compiler's own messages stay quiet when it succeeds.
  EXPECT_EQ(written.err, compiled.err);
}

std::string Base64Lines(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
    if (i % 57 == 54) out += "\r\n";
  }
  return out + "\r\n";
}

// An image whose outlines pass the bound of one raster (a checkerboard of single pixels) is
// judged on the outlines that were read, and the verdict and the rules' headers say so; an
// ordinary image is not.
TEST_F(ZaqCheck, ImageWorkPastABoundIsReportedAsCut) {
  const auto board = imq::testing::MakePngGray(1500, 1500, [](uint32_t x, uint32_t y) -> uint8_t {
    return ((x ^ y) & 1) != 0 ? 255 : 0;
  });
  const auto blocks = imq::testing::MakePngGray(300, 200, [](uint32_t x, uint32_t y) -> uint8_t {
    return (x / 40 + y / 40) % 2 != 0 ? 255 : 0;
  });
  const struct {
    const char* name;
    std::vector<uint8_t> png;
    bool cut;
  } cases[] = {{"board.eml", board, true}, {"blocks.eml", blocks, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / c.name, std::ios::binary)
        << "From: a@example.org\r\nTo: b@example.org\r\nSubject: picture\r\nMIME-Version: 1.0\r\n"
        << "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
        << "see the picture\r\n--b\r\nContent-Type: image/png; name=\"p.png\"\r\n"
        << "Content-Transfer-Encoding: base64\r\n\r\n" << Base64Lines(c.png) << "--b--\r\n";
    const Outcome run = Start({"--check", "use_IMQ=1", (dir_ / c.name).string()});
    ASSERT_EQ(0, run.exit_code) << run.err;
    EXPECT_EQ(c.cut, run.out.find("\n    Cut: image work past a limit, judged on what was read\n") != std::string::npos)
        << run.out;
    EXPECT_EQ(c.cut, run.out.find("\n    Cut: image_cut\n") != std::string::npos) << run.out;
  }
}

// The envelope the host hands to the engine, as a rule program reads it back: what the
// options give, and for what they leave out, the message's first hop.
TEST_F(ZaqCheck, EnvelopeFromOptionsOrTheFirstHop) {
  const std::string rules = RuleFolder(Slurp(fs::path(ZAQ_CHECK_TEST_DATA_DIR) / "check_lines.lua"));
  const std::string relayed =
      "Return-Path: <bounce@sender.example>\r\n"
      "Received: from helo.sender.example (rdns.sender.example [192.0.2.7])\r\n"
      "\tby mx.example (Postfix) with ESMTP id 1; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
      "Received: from forged.example (forged.example [203.0.113.66]) by helo.sender.example\r\n"
      "Subject: hello\r\n\r\nReceived: from body.example ([198.51.100.1]) by nowhere\r\n";
  const std::string bare = "From: a@example.org\r\nSubject: hello\r\n\r\nbody\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const std::string* message;
    std::vector<std::string> lines;  // the envelope lines of the result
  };
  const std::vector<Case> cases = {
      {"all from the message", {}, &relayed,
       {"Envelope-Client: 192.0.2.7", "Envelope-Client6: ", "Envelope-Helo: helo.sender.example",
        "Envelope-From: <bounce@sender.example>", "Envelope-Rcpt: 0 "}},
      {"options win field by field",
       {"--client-ip", "198.51.100.9", "--helo", "given.example", "--rcpt", "one@example.org", "--rcpt",
        "two@example.org"},
       &relayed,
       {"Envelope-Client: 198.51.100.9", "Envelope-Client6: ", "Envelope-Helo: given.example",
        "Envelope-From: <bounce@sender.example>", "Envelope-Rcpt: 2 one@example.org two@example.org"}},
      {"the null sender given", {"--mail-from", "<>"}, &relayed,
       {"Envelope-Client: 192.0.2.7", "Envelope-Client6: ", "Envelope-Helo: helo.sender.example",
        "Envelope-From: <>", "Envelope-Rcpt: 0 "}},
      {"an IPv6 client", {"--client-ip", "2001:db8::25", "--mail-from", "m@example.org"}, &bare,
       {"Envelope-Client: 0.0.0.0", "Envelope-Client6: 20010db8", "Envelope-Helo: (none)",
        "Envelope-From: <m@example.org>", "Envelope-Rcpt: 0 "}},
      {"nothing given nor found", {}, &bare, {"Envelope: none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "message.eml";
    std::ofstream(file, std::ios::binary) << *c.message;
    std::vector<std::string> args = {"--json", "--rules", rules};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(file.string());
    const Outcome run = Start(args);
    ASSERT_EQ(0, run.exit_code) << run.err;
    Json record;
    ASSERT_TRUE(JsonReader(Lines(run.out).at(0)).Read(&record)) << run.out;
    std::vector<std::string> lines;
    for (const Json& h : record["headers"].array()) {
      if (h.text().rfind("Envelope", 0) == 0) lines.push_back(h.text());
    }
    EXPECT_EQ(c.lines, lines);
  }
}

// What the rules report of each check, in both forms, with the checks the host left out
// because no DNS server answers.
TEST_F(ZaqCheck, ChecksOfTheRulesInTextAndJson) {
  const std::string rules = RuleFolder(Slurp(fs::path(ZAQ_CHECK_TEST_DATA_DIR) / "check_lines.lua"));
  const std::string message = kSamples + "/own-meeting-notes.eml";
  const Outcome json = Start({"--json", "--rules", rules, message});
  ASSERT_EQ(0, json.exit_code) << json.err;
  Json record;
  ASSERT_TRUE(JsonReader(Lines(json.out).at(0)).Read(&record)) << json.out;
  const Json& checks = record["checks"];
  // The host left out the DNS checks: no server answers here. What the rules say of them
  // does not count.
  EXPECT_FALSE(checks.object().count("spf")) << json.out;
  EXPECT_FALSE(checks.object().count("dnsbl")) << json.out;
  EXPECT_FALSE(checks.object().count("surbl")) << json.out;
  auto texts = [](const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list.array()) out.push_back(item.text());
    return out;
  };
  EXPECT_EQ((std::vector<std::string>{"spf", "dns", "dnsbl", "surbl"}), texts(checks["timed_out"]));
  ASSERT_EQ(2u, checks["dkim"].array().size());
  EXPECT_EQ("pass", checks["dkim"].array()[0]["result"].text());
  EXPECT_EQ("signer.example", checks["dkim"].array()[0]["domain"].text());
  EXPECT_EQ("sel", checks["dkim"].array()[0]["selector"].text());
  EXPECT_EQ("fail", checks["dkim"].array()[1]["result"].text());
  EXPECT_EQ("fail", checks["dmarc"].text());
  EXPECT_EQ((std::vector<std::string>{"Spam/Lottery", "Test"}), texts(checks["categories"]));
  EXPECT_EQ(std::vector<std::string>{"md5"}, texts(checks["image"]));
  EXPECT_EQ("external", checks["ip_reputation"].text());

  const Outcome text = Start({"--rules", rules, message});
  ASSERT_EQ(0, text.exit_code) << text.err;
  EXPECT_NE(std::string::npos,
            text.out.find("    check dkim: pass d=signer.example s=sel\n"
                          "    check dkim: fail d=other.example\n"
                          "    check dmarc: fail\n"
                          "    check categories: Spam/Lottery, Test\n"
                          "    check image: md5\n"
                          "    check ip reputation: external\n"
                          "    timed out: spf, dns, dnsbl, surbl\n"))
      << text.out;

  // A resolver that answers: the DNS checks stay on and the rules' answers count.
  // Every question is answered NXDOMAIN.
  dns_test::Server dns;
  ASSERT_TRUE(dns.Start());
  const fs::path resolver = dir_ / "resolv.conf";
  std::ofstream(resolver) << "nameserver 127.0.0.1\n";
  const Outcome answered = Start({"--json", "--rules", rules, "--setting", "ResolverConfigFile=" + resolver.string(),
                                  "--setting", "DnsPort=" + std::to_string(dns.port()), message});
  dns.Stop();
  EXPECT_FALSE(dns.questions().empty());
  ASSERT_EQ(0, answered.exit_code) << answered.err;
  ASSERT_TRUE(JsonReader(Lines(answered.out).at(0)).Read(&record)) << answered.out;
  const Json& on = record["checks"];
  EXPECT_FALSE(on.object().count("timed_out")) << answered.out;
  EXPECT_EQ("pass", on["spf"].text());
  EXPECT_EQ((std::vector<std::string>{"zen.example", "bl.example"}), texts(on["dnsbl"]));
  EXPECT_EQ(std::vector<std::string>{}, texts(on["surbl"]));

  // Checks switched off are not reported, whatever the rules write.
  const Outcome local = Start({"--json", "--rules", rules, "--check", "use_SPF=0", "--check", "use_IMQ=0",
                               "--check", "use_DNSBL=0", "--check", "use_DNSBL_default_list=0", message});
  ASSERT_EQ(0, local.exit_code) << local.err;
  ASSERT_TRUE(JsonReader(Lines(local.out).at(0)).Read(&record)) << local.out;
  EXPECT_FALSE(record["checks"].object().count("spf")) << local.out;
  EXPECT_FALSE(record["checks"].object().count("dnsbl")) << local.out;
  EXPECT_FALSE(record["checks"].object().count("image")) << local.out;
  EXPECT_TRUE(record["checks"].object().count("categories")) << local.out;
}

}  // namespace
