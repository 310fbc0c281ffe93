// Real messages (Python's e-mail test suite and SpamAssassin's samples) parsed and compared
// with reviewed dumps in data/golden, whole and in every kind of chunking.
//
// Regenerate the dumps after a reviewed change of behaviour:
//   ZAQ_MIME_UPDATE_GOLDEN=1 build/asan/engine/mime/tests/mime_tests --gtest_filter='MimeCorpus.*'
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mime_tree_dump.h"

namespace {

constexpr const char* kPythonMessages = "/usr/lib/python3.11/test/test_email/data";
constexpr const char* kSpamAssassinSamples = "/usr/share/doc/spamassassin/examples";
// Even rounds cut pieces of 1 to 8 bytes and odd ones pieces of 1 to 300, so six rounds give three
// of each kind.
constexpr int kRandomChunkings = 6;
constexpr int kBoundarySlack = 2;  // offsets tried before and after each boundary line

struct Sample {
  std::string golden;  // file name under data/golden
  std::string path;
};

// A file that cannot be opened reads as an empty string, which is why the golden and tree shape
// tests assert that their text is not empty before they compare it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lists Python's messages and the two SpamAssassin ones. A missing directory adds nothing, while
// the two fixed names are added without looking, so a short list shows no error here.
std::vector<Sample> Samples() {
  std::vector<Sample> out;
  if (DIR* d = opendir(kPythonMessages)) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // Takes the names of the form msg_*.txt: "msg_02.txt" gets the golden name
      // "python_msg_02.dump".
      if (name.rfind("msg_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".txt")
        out.push_back({"python_" + name.substr(0, name.size() - 4) + ".dump",
                       std::string(kPythonMessages) + "/" + name});
    }
    closedir(d);
  }
  for (const char* name : {"sample-spam", "sample-nonspam"})
    out.push_back({std::string("spamassassin_") + name + ".dump",
                   std::string(kSpamAssassinSamples) + "/" + name + ".txt"});
  // readdir gives names in no fixed order; sorting keeps the order of the tests, and of the random
  // cuts drawn for them, the same on each run.
  std::sort(out.begin(), out.end(),
            [](const Sample& a, const Sample& b) { return a.golden < b.golden; });
  return out;
}

std::string GoldenPath(const Sample& s) {
  return std::string(ZAQ_MIME_TEST_DATA) + "/golden/" + s.golden;
}

// Puts a CR before an LF that has none and leaves an existing CR LF alone: "a\nb\r\n" becomes
// "a\r\nb\r\n".
std::string WithCrLf(const std::string& m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\n' && (i == 0 || m[i - 1] != '\r')) out += '\r';
    out += m[i];
  }
  return out;
}

// Offsets in and around the lines that start with "--" and the first blank line.
std::vector<size_t> InterestingOffsets(const std::string& m) {
  std::vector<size_t> out;
  auto around = [&](size_t begin, size_t end) {
    // size_t cannot go below zero, so near the start the range begins at 0. For a line from 10 to
    // its LF at 13 the offsets are 8 to 15, which puts cuts into the line end before it, the line
    // itself and the start of the next one.
    const size_t from = begin >= kBoundarySlack ? begin - kBoundarySlack : 0;
    for (size_t i = from; i <= end + kBoundarySlack && i < m.size(); ++i) out.push_back(i);
  };
  size_t line = 0;
  bool blank_seen = false;
  while (line < m.size()) {
    size_t eol = m.find('\n', line);
    if (eol == std::string::npos) eol = m.size();
    // compare stops at the end of the message, so a last line of one byte does not match and
    // nothing is read past the end.
    if (m.compare(line, 2, "--") == 0) around(line, eol);
    if (!blank_seen && (eol == line || (eol == line + 1 && m[line] == '\r'))) {
      blank_seen = true;
      around(line, eol);
    }
    line = eol + 1;
  }
  std::sort(out.begin(), out.end());
  // Ranges of neighbouring lines overlap. unique removes equal neighbours only, so the sort has to
  // come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The other tests loop over whatever Samples finds and would pass on a nearly empty list. This one
// fails instead and says what is missing.
TEST(MimeCorpus, PublicMaterialIsInstalled) {
  DIR* d = opendir(kPythonMessages);
  ASSERT_NE(nullptr, d) << kPythonMessages << " is missing: run scripts/setup";
  closedir(d);
  for (const char* name : {"sample-spam.txt", "sample-nonspam.txt"}) {
    std::ifstream in(std::string(kSpamAssassinSamples) + "/" + name);
    ASSERT_TRUE(in.good()) << kSpamAssassinSamples << "/" << name
                           << " is missing: run scripts/setup";
  }
  // The two SpamAssassin names are always in the list, so at least 38 have to be messages of
  // Python's.
  EXPECT_GE(Samples().size(), 40u);
}

TEST(MimeCorpus, WholeMessagesMatchGoldenDumps) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  // Setting the variable is enough, whatever its value. The dumps are then written and not
  // compared, so such a run finds no difference.
  const bool update = std::getenv("ZAQ_MIME_UPDATE_GOLDEN") != nullptr;
  for (const Sample& s : Samples()) {
    const std::string message = ReadAll(s.path);
    ASSERT_FALSE(message.empty()) << s.path;
    const std::string dump = ParseAndDump(message, {});
    if (update) {
      std::ofstream(GoldenPath(s), std::ios::binary) << dump;
      continue;
    }
    const std::string golden = ReadAll(GoldenPath(s));
    // A missing dump reads as empty, and this names its path before the comparison would print the
    // whole dump as a difference.
    ASSERT_FALSE(golden.empty()) << "no golden dump " << GoldenPath(s);
    EXPECT_EQ(golden, dump) << s.path;
  }
}

// Python's messages with digests, padded boundary lines and RFC 2231 boundaries: the tree
// (depth and type of each entity, in order) is the one Python's email (policy default) gives;
// a part without a Content-Type counts as Python's default, text/plain.
TEST(MimeCorpus, TreeShapesAgreeWithPython) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  const struct {
    const char* file;
    const char* shape;
  } cases[] = {
      {"msg_02.txt", "0 multipart/mixed, 1 text/plain, 1 text/plain, 1 multipart/digest, "
                     "2 message/rfc822, 3 text/plain, 2 message/rfc822, 3 text/plain, "
                     "2 message/rfc822, 3 text/plain, 2 message/rfc822, 3 text/plain, "
                     "2 message/rfc822, 3 text/plain, 1 text/plain"},
      {"msg_30.txt", "0 multipart/digest, 1 message/rfc822, 2 text/plain, 1 message/rfc822, "
                     "2 text/plain"},
      {"msg_33.txt", "0 multipart/signed, 1 text/plain, 1 text/plain"},
      {"msg_34.txt", "0 multipart/digest, 1 text/plain, 1 message/rfc822, 2 text/plain"},
      {"msg_38.txt", "0 multipart/mixed, 1 multipart/mixed, 2 multipart/alternative, "
                     "3 text/plain, 2 text/plain, 1 text/plain, 1 text/plain"},
  };
  for (const auto& c : cases) {
    const std::string message = ReadAll(std::string(kPythonMessages) + "/" + c.file);
    ASSERT_FALSE(message.empty()) << c.file;
    MimeParser parser(nullptr);
    parser.put_data(reinterpret_cast<const unsigned char*>(message.data()),
                    static_cast<int>(message.size()), 1);
    std::string shape;
    WalkMimeTree(parser.get_root_entity(), [&](MimeEntity* e, int level) {
      // type_code 0 means that the part has no Content-Type, and its type_text is then not used.
      const MimeContentType* ct = e->get_content_type();
      std::string type = ct->type_code == 0 ? "text/plain"
                                            : std::string(ct->type_text) + "/" + ct->subtype_text;
      // Type names may be written in any case, so they are lowered before the comparison. The
      // unsigned char parameter matters, as std::tolower is undefined for the negative values a
      // plain char may hold.
      std::transform(type.begin(), type.end(), type.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      shape += (shape.empty() ? "" : ", ") + std::to_string(level) + " " + type;
    });
    EXPECT_EQ(c.shape, shape) << c.file;
  }
}

// Each message is parsed in single bytes, with one cut at each interesting offset, and in random
// pieces, and each dump must equal that of the whole read. ASSERT ends the test at the first
// difference, which would otherwise repeat for many cuts.
TEST(MimeCorpus, ChunkingNeverChangesTheTree) {
  LogCapture quiet(ZAQ_LOG_QUIET);
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing round
  // comes back on the next run.
  std::mt19937 random(20261221);
  for (const Sample& s : Samples()) {
    // The samples end their lines in LF; the CR LF form puts cuts between CR and LF too.
    for (const std::string& message : {ReadAll(s.path), WithCrLf(ReadAll(s.path))}) {
      const std::string whole = ParseAndDump(message, {});

      std::vector<size_t> bytes;
      for (size_t i = 1; i < message.size(); ++i) bytes.push_back(i);
      ASSERT_EQ(whole, ParseAndDump(message, bytes)) << s.path << " in 1-byte chunks";

      for (size_t cut : InterestingOffsets(message))
        ASSERT_EQ(whole, ParseAndDump(message, {cut})) << s.path << " cut at " << cut;

      for (int round = 0; round < kRandomChunkings; ++round) {
        std::vector<size_t> cuts;
        const size_t most = round % 2 == 0 ? 8 : 300;
        // The loop ends once a cut reaches the end, so the last cut lies at or past the size of
        // the message, and ParseAndDump has to accept that.
        for (size_t at = 0; at < message.size();) {
          at += 1 + random() % most;
          cuts.push_back(at);
        }
        ASSERT_EQ(whole, ParseAndDump(message, cuts)) << s.path << " random round " << round;
      }
    }
  }
}

}  // namespace
