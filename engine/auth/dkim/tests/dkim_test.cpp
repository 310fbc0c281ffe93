// DKIM verification over python3-dkim's vectors, the committed matrix of messages that
// dkimpy signed, the bundled samples signed by dkimpy at test time (stored with CRLF and with
// LF line ends), whole and streamed in pieces, and over tampered copies of them.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/auth/dkim/dkim.h"
#include "foundation/core/memory.h"
#include "foundation/tests/log_capture.h"

namespace {

using Dkim::SignaturesParser;

const std::string kPackage = "/usr/lib/python3/dist-packages/dkim/tests/data/";
const std::string kMatrix = DKIM_TEST_MATRIX_DIR;
const std::string kSamples = DKIM_TEST_SAMPLES_DIR;
const std::string kSignScript = DKIM_TEST_SIGN_SCRIPT;
const std::string kRepeatedScript = DKIM_TEST_REPEATED_SCRIPT;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path << " is missing (python3-dkim, installed by scripts/setup)";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Crlf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string Record(const std::string& file) {
  std::string text = Read(kPackage + file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

struct ParserDeleter {
  void operator()(SignaturesParser* p) const { ZAQDelete(ZAQDefaultAllocator(), p); }
};
using ParserPtr = std::unique_ptr<SignaturesParser, ParserDeleter>;

ParserPtr Parse(const std::string& message, size_t chunk = 0) {
  ParserPtr parser(new (ZAQDefaultAllocator()) SignaturesParser(ZAQDefaultAllocator()));
  if (chunk == 0) chunk = message.size() + 1;
  for (size_t at = 0; at < message.size(); at += chunk) {
    EXPECT_NE(parser->Process(message.data() + at, std::min(chunk, message.size() - at)), -1);
  }
  parser->GetResults();
  return parser;
}

// Every signature's Verify with one key record.
std::vector<int> Statuses(const std::string& message, const std::string& record, size_t chunk = 0) {
  ParserPtr parser = Parse(message, chunk);
  std::vector<int> out;
  for (uint64_t i = 0; i < parser->GetSignaturesCount(); ++i) out.push_back(parser->GetSignature(i)->Verify(record.c_str()));
  return out;
}

int Status(const std::string& message, const std::string& record) {
  const std::vector<int> all = Statuses(message, record);
  return all.size() == 1 ? all[0] : 1000 + static_cast<int>(all.size());
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::vector<std::pair<std::string, int>> MatrixIndex() {
  std::vector<std::pair<std::string, int>> out;
  std::istringstream in(Read(kMatrix + "/index.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    int status = 0;
    fields >> name >> status;
    out.push_back({name, status});
  }
  return out;
}

TEST(DkimPackageVectors, RfcMessagesAndKeyRecords) {
  const std::string rsa = Crlf(Read(kPackage + "rfc6376.signed.rsa.msg"));
  const std::string key = Record("test.txt");
  EXPECT_EQ(Status(rsa, key), Dkim::DKIM_SUCCESS);
  std::string changed = rsa;
  changed[changed.find("We lost")] = 'w';
  EXPECT_EQ(Status(changed, key), Dkim::DKIM_BODY_HASH_MISMATCH);
  EXPECT_EQ(Status(rsa, Record("badk.txt")), Dkim::DKIM_SELECTOR_INVALID);
  EXPECT_EQ(Status(rsa, Record("badversion.txt")), Dkim::DKIM_SELECTOR_INVALID);
  // A PKCS#1 key where the record needs a SubjectPublicKeyInfo.
  EXPECT_EQ(Status(rsa, Record("1024_testkey_wo_markers.pub.rsa.txt")),
            Dkim::DKIM_SELECTOR_PUBLIC_KEY_INVALID);
  // Two signatures: ed25519 (an algorithm this verifier lacks) and rsa, which still verifies.
  const std::string two = Read(kPackage + "rfc6376.signed.msg");
  for (const std::string& stored : {Crlf(two), two}) {
    ParserPtr parser = Parse(stored);
    ASSERT_EQ(parser->GetSignaturesCount(), 2u);
    EXPECT_EQ(parser->GetSignature(0)->GetParseStatus(), Dkim::DKIM_STAT_INCOMPAT);
    EXPECT_STREQ(parser->GetSignature(0)->GetDomain(), "football.example.com");
    EXPECT_EQ(parser->GetSignature(0)->Verify(key.c_str()), Dkim::DKIM_STAT_INCOMPAT);
    EXPECT_EQ(parser->GetSignature(1)->Verify(key.c_str()), Dkim::DKIM_SUCCESS);
  }
  // The package's ed25519 message: unsupported, not malformed.
  ParserPtr ed25519 = Parse(Read(kPackage + "ed25519test2.msg"));
  ASSERT_EQ(ed25519->GetSignaturesCount(), 1u);
  EXPECT_EQ(ed25519->GetSignature(0)->GetParseStatus(), Dkim::DKIM_STAT_INCOMPAT);
  EXPECT_STREQ(ed25519->GetSignature(0)->GetSelector(), "sed");
  // Algorithm texts that are not of the form key-type "-" hash stay syntax errors.
  for (const char* a : {"rsa", "-sha256", "rsa-", "rsa-sha 256", "1rsa-sha256", "rsa-sha256-x"}) {
    ParserPtr bad = Parse(std::string("From: x@y.z\r\nDKIM-Signature: v=1; a=") + a +
                          "; b=AAAA; bh=AAAA; d=y.z; h=from; s=s\r\n\r\nbody\r\n");
    ASSERT_EQ(bad->GetSignaturesCount(), 1u);
    EXPECT_EQ(bad->GetSignature(0)->GetParseStatus(), Dkim::DKIM_BAD_SYNTAX) << a;
  }
}

TEST(DkimMatrix, EverySignedMessageVerifiesWholeAndInPieces) {
  const std::string key = Record("test.txt");
  const auto index = MatrixIndex();
  ASSERT_GE(index.size(), 50u);
  for (const auto& [name, expected] : index) {
    SCOPED_TRACE(name);
    const std::string message = Read(kMatrix + "/" + name);
    EXPECT_EQ(Statuses(message, key), std::vector<int>{expected});
    EXPECT_EQ(Statuses(message, key, 1), std::vector<int>{expected});
    EXPECT_EQ(Statuses(message, key, 7), std::vector<int>{expected});
    // Cut at every offset around the end of the header.
    const size_t end = message.find("\r\n\r\n");
    for (size_t cut = end > 3 ? end - 3 : 0; cut < std::min(message.size(), end + 6); ++cut) {
      ParserPtr parser(new (ZAQDefaultAllocator()) SignaturesParser(ZAQDefaultAllocator()));
      parser->Process(message.data(), cut);
      parser->Process(message.data() + cut, message.size() - cut);
      parser->GetResults();
      ASSERT_EQ(parser->GetSignaturesCount(), 1u);
      EXPECT_EQ(parser->GetSignature(0)->Verify(key.c_str()), expected) << "cut at " << cut;
    }
  }
}

uint64_t FarFuture() { return 1900000000; }

TEST(DkimMatrix, TamperedCopiesGiveTheirStatus) {
  const std::string key = Record("test.txt");
  const std::string relaxed = Read(kMatrix + "/python-msg_01_relaxed_relaxed_sha256.eml");
  const std::string simple = Read(kMatrix + "/python-msg_01_simple_simple_sha256.eml");
  const std::string limited = Read(kMatrix + "/python-msg_01_relaxed_relaxed_sha256_l.eml");
  const std::string p = key.substr(key.find("p="));
  std::string body_byte = relaxed;
  body_byte[body_byte.size() - 4] ^= 1;
  struct Case {
    const char* name;
    std::string message;
    std::string record;
    int status;
  } cases[] = {
      {"a body byte", body_byte, key, Dkim::DKIM_BODY_HASH_MISMATCH},
      {"a signed header", Replace(relaxed, "Subject: ", "Subject: Re: "), key, Dkim::DKIM_SIGNATURE_BAD},
      {"a From added above", "From: intruder@example.net\r\n" + relaxed, key, Dkim::DKIM_UNSIGNED_FROM},
      {"h=sha1 in the key", relaxed, "v=DKIM1; h=sha1; k=rsa; " + p, Dkim::DKIM_SELECTOR_ALGORITHM_MISMATCH},
      {"a g= mismatch", relaxed, "v=DKIM1; g=sales; k=rsa; " + p, Dkim::DKIM_SELECTOR_GRANULARITY_MISMATCH},
      {"t=y with a bad signature", Replace(relaxed, "Subject: ", "Subject: Re: "), "v=DKIM1; t=y; k=rsa; " + p,
       Dkim::DKIM_SIGNATURE_BAD_BUT_TESTING},
      {"l= shorter than the body", limited + "one more line\r\n", key, Dkim::DKIM_SUCCESS_BUT_EXTRA},
      {"b= on the next line", Replace(simple, " b=", " b=\r\n "), key, Dkim::DKIM_SUCCESS},
      {"b= folded inside", Replace(relaxed, " b=", " b=\r\n\t"), key, Dkim::DKIM_SUCCESS},
      {"v=2", Replace(relaxed, "v=1;", "v=2;"), key, Dkim::DKIM_STAT_INCOMPAT},
      {"revoked key", relaxed, "v=DKIM1; k=rsa; p=", Dkim::DKIM_SELECTOR_KEY_REVOKED},
      {"another key type", relaxed, "v=DKIM1; k=dsa; " + p, Dkim::DKIM_SELECTOR_INVALID},
      {"v= not first", relaxed, "k=rsa; v=DKIM1; " + p, Dkim::DKIM_SELECTOR_INVALID},
      {"a key record over 1023 characters", relaxed, key + "; n=" + std::string(1100, 'x'), Dkim::DKIM_SELECTOR_INVALID},
      {"i= outside d=", Replace(relaxed, "i=@example.com", "i=@example.org"), key, Dkim::DKIM_BAD_SYNTAX},
      {"no From in h=", Replace(relaxed, "h=from :", "h=x-nothing :"), key, Dkim::DKIM_BAD_SYNTAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Status(c.message, c.record), c.status);
  }
  // x= in the past, by a clock the test sets.
  Dkim::SetClock(FarFuture);
  EXPECT_EQ(Status(Replace(relaxed, "v=1;", "v=1; x=1800000000;"), key), Dkim::DKIM_SIGNATURE_EXPIRED);
  Dkim::SetClock(nullptr);
  EXPECT_EQ(Status(Replace(relaxed, "v=1;", "v=1; x=1800000000;"), key), Dkim::DKIM_SIGNATURE_BAD);
  // A second Verify, whatever the record.
  ParserPtr parser = Parse(relaxed);
  EXPECT_EQ(parser->GetSignature(0)->Verify(key.c_str()), Dkim::DKIM_SUCCESS);
  EXPECT_EQ(parser->GetSignature(0)->Verify("garbage"), Dkim::DKIM_SIGNATURE_VERIFIED_ALREADY);
  EXPECT_EQ(parser->GetSignature(0)->GetParsedSelector()->GetStatus(), 0);
  EXPECT_EQ(parser->GetSignature(1), nullptr);
}

TEST(DkimParser, SignatureLimitsAndCanonicalizations) {
  const std::string key = Record("test.txt");
  const std::string relaxed = Read(kMatrix + "/python-msg_01_relaxed_relaxed_sha256.eml");
  const std::string field = relaxed.substr(0, relaxed.find("\r\nReturn-Path") + 2);
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += field;
  ParserPtr parser = Parse(eleven + relaxed.substr(field.size()));
  EXPECT_EQ(parser->GetSignaturesCount(), 10u);
  // Signatures without v=: nowsp on both sides.
  ParserPtr nowsp = Parse(Read(kMatrix + "/python-msg_01_nowsp.eml"));
  ASSERT_EQ(nowsp->GetSignaturesCount(), 1u);
  EXPECT_EQ(nowsp->GetSignature(0)->GetHeaderCanonicalization(), Dkim::DKIM_CANON_NOWSP);
  EXPECT_EQ(nowsp->GetSignature(0)->GetBodyCanonicalization(), Dkim::DKIM_CANON_NOWSP);
  // A message that never ends its header, and one that is nothing at all.
  ParserPtr headless = Parse("From: a@example.com\r\nDKIM-Signature: v=1; a=rsa-sha256; b=AAAA; bh=AAAA; d=x; h=from; s=s");
  ASSERT_EQ(headless->GetSignaturesCount(), 1u);
  EXPECT_EQ(headless->GetSignature(0)->GetParseStatus(), 0);
  ParserPtr empty = Parse("");
  EXPECT_EQ(empty->GetSignaturesCount(), 0u);
  // Tag lists that are not lists.
  for (const char* value : {"v=1; a=rsa-sha256; a=rsa-sha1", "v=1; 1a=x", "v=1; a", "v=1; a=\x01"}) {
    ParserPtr bad = Parse(std::string("From: x@y.z\r\nDKIM-Signature: ") + value + "\r\n\r\nbody\r\n");
    ASSERT_EQ(bad->GetSignaturesCount(), 1u);
    EXPECT_EQ(bad->GetSignature(0)->GetParseStatus(), Dkim::DKIM_BAD_SYNTAX) << value;
  }
}

// Which fields are signatures: the name in any case, blanks before the colon; nothing that
// only starts or ends like it. A folded line before the first field belongs to no field.
TEST(DkimParser, SignatureFieldsByTheirNameAlone) {
  const std::string key = Record("test.txt");
  const std::string relaxed = Read(kMatrix + "/python-msg_01_relaxed_relaxed_sha256.eml");
  const std::string tags = "v=1; a=rsa-sha256; b=AAAA; bh=AAAA; d=x; h=from; s=s\r\n";
  const struct {
    const char* field;
    uint64_t signatures;
  } cases[] = {
      {"DKIM-Signature: ", 1},  {"dkim-signature: ", 1}, {"DKIM-SIGNATURE:", 1},
      {"DKIM-Signature \t: ", 1}, {"DKIM-Signatures: ", 0}, {"XDKIM-Signature: ", 0},
      {"DKIM-Signatur: ", 0},   {"DKIM-Signature ", 0},  {" DKIM-Signature: ", 0},
      {"Date: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}}) {
      ParserPtr parser = Parse("From: a@x\r\n" + std::string(c.field) + tags + "\r\nbody\r\n", chunk);
      EXPECT_EQ(parser->GetSignaturesCount(), c.signatures) << "chunk " << chunk;
    }
  }
  for (const std::string& first : {std::string(" stray\r\n"), std::string("\tstray\n")}) {
    EXPECT_EQ(Statuses(first + relaxed, key), std::vector<int>{Dkim::DKIM_SUCCESS}) << first;
  }
}

// A clock the test drives: every reading takes a millisecond, and the host's time between
// chunks is added by hand.
uint64_t g_ticks = 0;
uint64_t TestTicks() { return g_ticks++; }

// The hashing keeps to its own time limit: a body too costly for it verifies as a temporary
// failure, the time between chunks is the host's and does not count, and without a limit
// (or within it) the same messages verify as they always did.
TEST(DkimParser, HashingStopsAtItsTimeLimit) {
  const std::string key = Record("test.txt");
  const std::string relaxed = Read(kMatrix + "/python-msg_01_relaxed_relaxed_sha256.eml");
  // Eight clock readings' worth of body lines after the signed body: the hash no longer matches.
  std::string padded = relaxed;
  const std::string line(1000, 'x');
  while (padded.size() < relaxed.size() + 8 * Dkim::kHashBytesPerClockRead) padded += line + "\r\n";
  Dkim::SetTickClock(TestTicks);
  struct Case {
    const char* name;
    const std::string* message;
    size_t chunk;
    uint32_t limit_ms;
    int status;
    bool timed_out;
  } cases[] = {
      {"no limit", &padded, 0, 0, Dkim::DKIM_BODY_HASH_MISMATCH, false},
      {"a limit the hashing keeps to", &padded, 0, 1000, Dkim::DKIM_BODY_HASH_MISMATCH, false},
      {"a limit the body passes", &padded, 0, 3, Dkim::DKIM_SELECTOR_DNS_TEMP_FAILURE, true},
      {"the same in chunks", &padded, 65536, 3, Dkim::DKIM_SELECTOR_DNS_TEMP_FAILURE, true},
      {"a small message within a short limit", &relaxed, 0, 3, Dkim::DKIM_SUCCESS, false},
      {"host time between chunks", &relaxed, 100, 40, Dkim::DKIM_SUCCESS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserPtr parser(new (ZAQDefaultAllocator()) SignaturesParser(ZAQDefaultAllocator()));
    parser->SetTimeLimit(c.limit_ms);
    const std::string& message = *c.message;
    const size_t chunk = c.chunk != 0 ? c.chunk : message.size();
    for (size_t at = 0; at < message.size(); at += chunk) {
      EXPECT_NE(parser->Process(message.data() + at, std::min(chunk, message.size() - at)), -1);
      g_ticks += 1000;
    }
    parser->GetResults();
    ASSERT_EQ(parser->GetSignaturesCount(), 1u);
    EXPECT_EQ(parser->TimedOut(), c.timed_out);
    EXPECT_EQ(parser->GetSignature(0)->GetParseStatus(), Dkim::DKIM_SUCCESS);
    EXPECT_EQ(parser->GetSignature(0)->Verify(key.c_str()), c.status);
    if (c.limit_ms != 0) {
      EXPECT_LE(parser->TimeSpent(), c.limit_ms + 1u);
    }
  }
  Dkim::SetTickClock(nullptr);
}

// A session keeps its parser and resets it per message: whatever the last message left
// behind (a header never ended, a line cut in the middle, signatures past the limit, a
// hashing that ran out of time), the next message verifies as it does on a new parser.
TEST(DkimParser, ResetParserVerifiesTheNextMessageAfresh) {
  const std::string key = Record("test.txt");
  const std::string relaxed = Read(kMatrix + "/python-msg_01_relaxed_relaxed_sha256.eml");
  const std::string field = relaxed.substr(0, relaxed.find("\r\nReturn-Path") + 2);
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += field;
  std::string padded = relaxed;
  while (padded.size() < relaxed.size() + 8 * Dkim::kHashBytesPerClockRead) padded += std::string(1000, 'x') + "\r\n";
  Dkim::SetTickClock(TestTicks);
  struct Case {
    const char* name;
    std::string before;
    uint32_t limit_ms;
  } cases[] = {
      {"a header never ended", "From: a@example.com\r\nDKIM-Signature: v=1; a=rsa-sha256; b=AAAA; d=x; s=s", 0},
      {"a body line cut short", relaxed.substr(0, relaxed.size() - 7), 0},
      {"signatures past the limit", eleven + relaxed.substr(field.size()), 0},
      {"hashing out of time", padded, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserPtr parser(new (ZAQDefaultAllocator()) SignaturesParser(ZAQDefaultAllocator()));
    parser->SetTimeLimit(c.limit_ms);
    EXPECT_NE(parser->Process(c.before.data(), c.before.size()), -1);
    g_ticks += 1000;
    parser->Reset();
    EXPECT_FALSE(parser->TimedOut());
    EXPECT_EQ(parser->TimeSpent(), 0u);
    EXPECT_EQ(parser->GetSignaturesCount(), 0u);
    EXPECT_NE(parser->Process(relaxed.data(), relaxed.size()), -1);
    parser->GetResults();
    ASSERT_EQ(parser->GetSignaturesCount(), 1u);
    EXPECT_EQ(parser->GetSignature(0)->GetParseStatus(), Dkim::DKIM_SUCCESS);
    EXPECT_EQ(parser->GetSignature(0)->Verify(key.c_str()), Dkim::DKIM_SUCCESS);
  }
  Dkim::SetTickClock(nullptr);
}

TEST(DkimParser, DisabledParserDoesNothing) {
  LogCapture capture(ZAQ_LOG_FLOOD);
  Dkim::DisabledParser parser;
  EXPECT_EQ(parser.Process("x", 1), 0);
  EXPECT_EQ(parser.GetSignaturesCount(), 0u);
  EXPECT_EQ(parser.GetSignature(0), nullptr);
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const CapturedLine& l) {
    return l.text == u"Dkim::DisabledParser::Process dkim is disabled or removed";
  }));
}

// A fresh RSA key: its PKCS#1 PEM for dkimpy and its key record.
struct TestKey {
  std::string pem;
  std::string record;
};

std::string Base64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TestKey MakeKey() {
  TestKey key;
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  if (pkey == nullptr) return key;
  auto der = [&](auto encode) {
    std::vector<unsigned char> bytes(static_cast<size_t>(encode(pkey, nullptr)));
    unsigned char* p = bytes.data();
    encode(pkey, &p);
    return bytes;
  };
  const std::string body = Base64(der([](EVP_PKEY* k, unsigned char** p) { return i2d_PrivateKey(k, p); }));
  key.pem = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (size_t at = 0; at < body.size(); at += 64) key.pem += body.substr(at, 64) + "\n";
  key.pem += "-----END RSA PRIVATE KEY-----\n";
  key.record = "v=DKIM1; k=rsa; p=" + Base64(der([](EVP_PKEY* k, unsigned char** p) { return i2d_PUBKEY(k, p); }));
  EVP_PKEY_free(pkey);
  return key;
}

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dkim_test.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The bundled samples, signed by dkimpy with a key made here over each canonicalization pair
// and stored with CRLF and with LF line ends, verify; copies with a changed From field or a
// changed body byte do not. dkimpy's own verdict on every file is the reference.
TEST(DkimSignedSamples, VerifyWithEitherLineEndAndFailWhenTampered) {
  const TestKey key = MakeKey();
  ASSERT_FALSE(key.record.empty());
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Write(dir.path() + "/key.pem", key.pem);
  Write(dir.path() + "/record.txt", key.record);
  std::filesystem::create_directory(dir.path() + "/out");
  const std::string command = "/usr/bin/python3 " + kSignScript + " " + dir.path() + "/key.pem " + dir.path() +
                              "/record.txt " + kSamples + " " + dir.path() + "/out";
  ASSERT_EQ(std::system(command.c_str()), 0) << command << " (python3-dkim, installed by scripts/setup)";
  const std::map<std::string, int> expected = {{"signed", Dkim::DKIM_SUCCESS},
                                               {"header", Dkim::DKIM_SIGNATURE_BAD},
                                               {"body", Dkim::DKIM_BODY_HASH_MISMATCH}};
  std::map<std::string, int> files, ours, reference;
  std::istringstream index(Read(dir.path() + "/out/index.txt"));
  std::string line;
  while (std::getline(index, line)) {
    std::istringstream fields(line);
    std::string name, kind;
    int dkimpy = 0;
    fields >> name >> kind >> dkimpy;
    if (kind == "unsigned") continue;  // dkimpy refused to sign it (no From field, say)
    ASSERT_EQ(expected.count(kind), 1u) << line;
    SCOPED_TRACE(name);
    const std::string message = Read(dir.path() + "/out/" + name);
    const std::vector<int> whole = Statuses(message, key.record);
    EXPECT_EQ(whole, std::vector<int>{expected.at(kind)});
    EXPECT_EQ(Statuses(message, key.record, 5), whole);
    ++files[kind];
    ours[kind] += whole == std::vector<int>{Dkim::DKIM_SUCCESS};
    reference[kind] += dkimpy;
  }
  // Every sample that dkimpy can sign, four pairs, two line ends.
  EXPECT_GE(files["signed"], 4 * 2 * 30);
  EXPECT_EQ(files["header"], files["signed"]);
  EXPECT_EQ(files["body"], files["signed"]);
  EXPECT_EQ(reference["signed"], files["signed"]) << "dkimpy failed to verify its own copies";
  EXPECT_EQ(reference["header"] + reference["body"], 0);
  std::printf("signed copies verified: %d of %d (dkimpy: %d); tampered copies verified: %d of %d (dkimpy: %d)\n",
              ours["signed"], files["signed"], reference["signed"], ours["header"] + ours["body"],
              files["header"] + files["body"], reference["header"] + reference["body"]);
}

// Names listed several times take the fields of that name from the last one up, a name
// listed more often than fields exist, or one no field has, signs their absence, and a message of thousands of
// fields signed over a long list verifies as dkimpy says; swapping two fields of one name
// breaks the signature for both.
TEST(DkimSignedSamples, RepeatedNamesTakeTheirFieldsFromTheBottom) {
  const TestKey key = MakeKey();
  ASSERT_FALSE(key.record.empty());
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Write(dir.path() + "/key.pem", key.pem);
  Write(dir.path() + "/record.txt", key.record);
  const std::string command = "/usr/bin/python3 " + kRepeatedScript + " " + dir.path() + "/key.pem " + dir.path() +
                              "/record.txt " + dir.path();
  ASSERT_EQ(std::system(command.c_str()), 0) << command << " (python3-dkim, installed by scripts/setup)";
  std::istringstream index(Read(dir.path() + "/index.txt"));
  std::string line;
  int files = 0;
  while (std::getline(index, line)) {
    std::istringstream fields(line);
    std::string name;
    int dkimpy = 0;
    fields >> name >> dkimpy;
    SCOPED_TRACE(name);
    ++files;
    const bool signed_copy = name.find("_signed") != std::string::npos;
    EXPECT_EQ(dkimpy, signed_copy ? 1 : 0) << "dkimpy's own verdict";
    const std::vector<int> status = Statuses(Read(dir.path() + "/" + name), key.record);
    EXPECT_EQ(status, std::vector<int>{signed_copy ? Dkim::DKIM_SUCCESS : Dkim::DKIM_SIGNATURE_BAD});
  }
  EXPECT_EQ(files, 6);
}

TEST(DkimBase64, SkipsWhatIsOutsideTheAlphabet) {
  const struct {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"QUJD", "ABC"},
      {" QU\r\n\tJD ", "ABC"},  // folded over lines
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"Q", ""},  // leftover bits are dropped
      {"QU*JD", "ABC"},
  };
  for (const auto& c : cases) {
    const auto out = Dkim::DecodeBase64(ZAQDefaultAllocator(), c.text, std::strlen(c.text));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
}

// A session's parsed keys: the next message signed with the same key takes it from the cache,
// a record with another p= for the same selector is parsed afresh, and only good keys stay.
TEST(DkimKeyCache, KeysAreReusedOnlyForTheSameRecordAndOnlyWhenGood) {
  const std::string key = Record("test.txt");
  const std::string message = Read(kMatrix + "/python-msg_01_simple_simple_sha256.eml");
  Dkim::KeyCache cache(ZAQDefaultAllocator());
  auto verify = [&](const std::string& record) {
    ParserPtr parser(new (ZAQDefaultAllocator()) SignaturesParser(ZAQDefaultAllocator(), &cache));
    EXPECT_NE(parser->Process(message.data(), message.size()), -1);
    parser->GetResults();
    EXPECT_EQ(parser->GetSignaturesCount(), 1u);
    return parser->GetSignaturesCount() == 1 ? parser->GetSignature(0)->Verify(record.c_str()) : 1000;
  };
  const std::string p = key.substr(key.find("p=") + 2);
  const std::string other = Replace(key, p, p.substr(0, 40) + "AAAA" + p.substr(44));
  const struct {
    std::string record;
    int status;
    size_t cached;
  } steps[] = {
      {key, Dkim::DKIM_SUCCESS, 1},
      {key, Dkim::DKIM_SUCCESS, 1},  // from the cache
      {other, Dkim::DKIM_SIGNATURE_BAD, 1},  // a rotated key replaces the entry
      {key, Dkim::DKIM_SUCCESS, 1},
      {Replace(key, p, "AAAA"), Dkim::DKIM_SELECTOR_PUBLIC_KEY_INVALID, 1},
      {Replace(key, p, ""), Dkim::DKIM_SELECTOR_KEY_REVOKED, 1},
      {Replace(key, "k=rsa", "k=ed25519"), Dkim::DKIM_SELECTOR_INVALID, 1},
      {key + ";", Dkim::DKIM_SUCCESS, 1},  // same p=: same key
  };
  for (const auto& step : steps) {
    EXPECT_EQ(verify(step.record), step.status) << step.record;
    EXPECT_EQ(cache.size(), step.cached) << step.record;
  }
}

TEST(DkimKeyCache, HoldsAtMostItsBoundDroppingTheOldestAndNoOverlongNames) {
  Dkim::SelectorInfo selector(ZAQDefaultAllocator());
  ASSERT_EQ(selector.Parse(Record("test.txt").c_str()), Dkim::DKIM_SUCCESS);
  const StdAllocator<char> a(ZAQDefaultAllocator());
  const Dkim::Text domain("example.com", a), p("key", a);
  Dkim::KeyCache cache(ZAQDefaultAllocator());
  auto name = [&](size_t i) { return Dkim::Text(("s" + std::to_string(i)).c_str(), a); };
  for (size_t i = 0; i < Dkim::kMaxCachedKeys + 5; ++i) cache.Store(domain, name(i), p, selector.key());
  EXPECT_EQ(cache.size(), Dkim::kMaxCachedKeys);
  EXPECT_EQ(cache.Find(domain, name(0), p), nullptr);
  EVP_PKEY* newest = cache.Find(domain, name(Dkim::kMaxCachedKeys + 4), p);
  EXPECT_EQ(newest, selector.key());
  EVP_PKEY_free(newest);
  // A name no DNS answer can have is never kept.
  const Dkim::Text long_name(Dkim::kMaxCachedNameLength + 1, 'a', a);
  cache.Store(long_name, name(0), p, selector.key());
  cache.Store(domain, long_name, p, selector.key());
  EXPECT_EQ(cache.Find(long_name, name(0), p), nullptr);
  EXPECT_EQ(cache.Find(domain, long_name, p), nullptr);
  EXPECT_EQ(cache.size(), Dkim::kMaxCachedKeys);
}

}  // namespace
