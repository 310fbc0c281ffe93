// The hash-lookup part of the message check context with the hash-lookup plug-in loaded: the
// checksum records, the version-2 requests made from the message's shingles, the answers kept
// for the rules, and the engine's own checksum queries against the fake version-1 server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/content/shingles.h"
#include "engine/core/context/msg_check_context.h"
#include "foundation/codec/md5.h"
#include "foundation/core/errors.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "host/loader/loader_context.h"
#include "kwy_test_support.h"
#include "tests/doubles/filtration_double.h"
#include "tests/support/kwy/fake_kwy2_server.h"
#include "tests/support/kwy/fake_kwy_server.h"
#include "zaq/errors.h"
#include "zaq/obx/search.h"

namespace {

namespace fs = std::filesystem;

// Works on the lines captured up to the call and compares them as UTF-8. A line that holds the
// text twice still counts once, so the result is a number of log records, not of occurrences.
size_t CountLogged(LogCapture& log, const std::string& part) {
  auto lines = log.lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) {
    return ZAQToUtf8(l.text).find(part) != std::string::npos;
  }));
}

// Writes two lowercase digits a byte, high half first, so byte 0xC6 gives "c6". The expected
// strings in the address test rely on that case and order.
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[bytes[i] >> 4];
    s += k[bytes[i] & 15];
  }
  return s;
}

// The shifts pick the bytes by value, so the text is big-endian whatever the host's byte order:
// 300 gives "0000012c".
std::string Be32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return Hex(b, 4);
}

// A word of seven letters of its own for each seed: the normaliser drops digits.
std::string Word(uint32_t seed) {
  // The arithmetic is unsigned and wraps modulo 2^32, so a seed gives the same word on each run.
  // Letters come from bit 16 upward because the low bits of such a generator repeat after short
  // periods.
  uint32_t state = seed * 2654435761u + 12345u;
  std::string s;
  for (int i = 0; i < 7; ++i) {
    state = state * 1103515245u + 12345u;
    s += static_cast<char>('a' + (state >> 16) % 26);
  }
  return s;
}

// A message of n text parts, each of its own words.
std::string Parts(int n, int words) {
  std::string m =
      "From: a@example.org\nTo: b@example.org\nSubject: parts\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"XX\"\n\n";
  for (int i = 0; i < n; ++i) {
    m += "--XX\nContent-Type: text/plain\n\n";
    // Part i takes its seeds from i * 1000 on, so parts share no seed while words stays at 1000 or
    // below. With 8 words, part 10 uses seeds 10000 to 10007.
    for (int w = 0; w < words; ++w) m += Word(i * 1000 + w) + " ";
    m += "\n";
  }
  return m + "--XX--\n";
}

// One text part and no Received header: the address test needs a message that offers no sender
// address of its own, and the two-version test needs one that gives exactly one shingle item.
const char kPlain[] =
    "From: a@example.org\nTo: b@example.org\nSubject: offer\nContent-Type: text/plain\n\n"
    "The quarterly report is attached below with every number the board asked for and the "
    "notes from the meeting on Tuesday about the new offices in the harbour district.\n";

// A searcher that answers from a fixed list.
class ListSearcher final : public autox::ISearcher {
 public:
  obx::result_t Search(const uint64_t*, size_t count, autox::SearchResultRange* out) override {
    // The call and its size are recorded before the failure switch is looked at, so refused
    // searches count too. The range handed out points into results, which must not be changed
    // while the caller still reads it.
    ++calls;
    asked.push_back(count);
    if (fail) return obx::errors::kUnexpected;
    *out = {results.data(), results.data() + results.size()};
    return obx::errors::kOk;
  }
  obx::result_t SearchNearest(const uint64_t*, size_t, uint32_t,
                              autox::SearchResultRange*) override {
    return obx::errors::kNotImplemented;
  }
  obx::result_t QueryInterface(obx::iid_t, void**) override { return obx::errors::kNoInterface; }
  // The tests keep this object on the stack, so the reference counts are constants and Release
  // frees nothing.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  std::vector<autox::SearchResult> results;
  std::vector<size_t> asked;
  bool fail = false;
  int calls = 0;
};

// Gives each test a real loader context with both plug-ins, a filtration double and a private
// directory for the map files. A test sets config_, map_ and searcher_ first and then calls Build,
// which hands them to a new message context.
class KwyChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the map files of tests running side by side apart, so
    // no test finds servers or state that another one stored.
    dir_ = fs::temp_directory_path() /
           ("zaq_kwy_checks_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    map_ = ZAQToUtf16((dir_ / "kwy.map").string());
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    ASSERT_TRUE(context_.Load(kLibraryIdKwy));
    filtration_ = doubles::RegisterFiltrationDouble(context_.get());
    doubles::ScriptPassThrough(filtration_);
    kwy_ = FindInterfaceAs<KwyLibraryInterface>(context_.get(), kInterfaceIdKwy);
    ASSERT_NE(kwy_, nullptr);
    config_.received_headers_limit = 10;
    // With type 2 the context sends its hash queries itself. The two-version test switches to 1
    // later and expects CallKWY to send nothing.
    config_.cloud_transport_type = 2;
    config_.use_cloud_verdict = 1;
    config_.use_cloud_notification = 1;
    // A null map_view tells TearDown that no version-2 map was opened, and the zeroed map_path is
    // what makes that client fail to start until a test fills it in.
    std::memset(&kwy2_, 0, sizeof kwy2_);
  }
  void TearDown() override {
    // The message context was given raw pointers to the interpreter and the session record, so it
    // has to go before either of them. The loader context is a member and outlives all three.
    object_.reset();
    // The session's record outlives its messages' contexts; the session closes it.
    if (kwy2_.map_view != nullptr) kwy_->Kwy2Close(&kwy2_);
    interpreter_.reset();
    std::error_code ec;
    // The overload with an error code does not throw, so a leftover file cannot turn a passed test
    // into a failed one.
    fs::remove_all(dir_, ec);
  }

  ZAQMsgCheckContext& Build(const std::string& message, const ZAQEnvelope* envelope = nullptr) {
    // The old context goes before its interpreter is replaced, because it was built on a raw
    // pointer to it. A reference returned by an earlier Build is dead from here on.
    object_.reset();
    interpreter_ = std::make_unique<ContentInterpreter>(nullptr, context_.get(), nullptr);
    EXPECT_EQ(0, interpreter_->put_data(reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), true));
    MsgCheckInputs in;
    in.interpreter = interpreter_.get();
    in.envelope = envelope;
    in.config = &config_;
    in.callbacks = &callbacks_;
    in.loader_context = context_.get();
    // The pointer is into map_ itself, so a test that wants another path must assign map_ before
    // Build and leave it alone while the context lives.
    in.first_map_path = map_.c_str();
    in.kwy2_session = &kwy2_;
    in.shingles_searcher = searcher_;
    object_ = std::make_unique<ZAQMsgCheckContext>(in);
    EXPECT_EQ(0u, object_->status());
    return *object_;
  }

  void ConfigureServer(uint16_t port) {
    const std::string text = "KwyThoroughness MEDIUM\nKwyServers 127.0.0.1:" + std::to_string(port) + "\n";
    // The settings are stored under the path in map_, the same one Build passes on, which is how
    // the context learns the fake server's port. The server must have been started, or there is no
    // port to write.
    ASSERT_EQ(1, kwy_->ConfigureKwy1FromText(resolver_.callbacks(), text.data(), text.size(),
                                             map_.c_str()));
  }

  fs::path dir_;
  std::u16string map_;
  host::LoaderContextOwner context_;
  doubles::FiltrationDouble* filtration_ = nullptr;
  KwyLibraryInterface* kwy_ = nullptr;
  kwy_test::TestResolver resolver_;
  ZAQCheckConfig config_{};
  ZAQCheckCallbacks callbacks_{};
  Kwy2Client kwy2_;
  autox::ISearcher* searcher_ = nullptr;
  std::unique_ptr<ContentInterpreter> interpreter_;
  std::unique_ptr<ZAQMsgCheckContext> object_;
};

TEST_F(KwyChecks, MissingPluginInterfaceRefusesTheContext) {
  host::LoaderContextSettings settings;
  settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
  // This loader context knows only the morphology library, so the lookup of the hash-lookup
  // interface fails inside the constructor. The test expects the exception code and exactly one
  // log line for it.
  host::LoaderContextOwner bare(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
  ASSERT_TRUE(bare.Load(kLibraryIdTxMorph));
  interpreter_ = std::make_unique<ContentInterpreter>(nullptr, bare.get(), nullptr);
  MsgCheckInputs in;
  in.interpreter = interpreter_.get();
  in.config = &config_;
  in.callbacks = &callbacks_;
  in.loader_context = bare.get();
  LogCapture log(ZAQ_LOG_ERROR);
  try {
    ZAQMsgCheckContext c(in);
    ADD_FAILURE() << "built without the plug-in";
  } catch (const ZAQErrorException& e) {
    EXPECT_EQ(e.code(), ZAQ_ERROR_KWY_INIT);
  }
  EXPECT_EQ(1u, CountLogged(log, "KWYCheckContext::KWYCheckContext: cannot obtain KWY_library"));
}

TEST_F(KwyChecks, AddressRecordOfSenderAndSize) {
  const uint8_t* mask = KwyAddressMask();
  auto record = [&](const ZAQEnvelope* envelope, const std::string& message) {
    ZAQMsgCheckContext& c = Build(message, envelope);
    EXPECT_EQ(0, static_cast<InterpreterAPI&>(c).KWYPrepareChecksums());
    EXPECT_GE(c.checksum_count(), 1u);
    EXPECT_EQ(c.checksums()[0].type, 13);
    uint8_t plain[16];
    // The record is stored XORed with a fixed mask, and the same XOR undoes it. The 16 plain bytes
    // are 4 of address, 8 zero bytes and 4 of message size.
    for (int i = 0; i < 16; ++i) plain[i] = c.checksums()[0].hash[i] ^ mask[i];
    return Hex(plain, 16);
  };
  const std::string message = kPlain;
  const std::string size = Be32(static_cast<uint32_t>(message.size()));
  // No public sender: a zero address and the parsed size, big-endian.
  ZAQEnvelope local{};
  local.client_address = ZAQIPAddress{192, 168, 1, 1, 0};
  EXPECT_EQ(record(&local, message), "000000000000000000000000" + size);
  EXPECT_EQ(record(nullptr, message), "000000000000000000000000" + size);
  // A public envelope address goes first; else the first Received address.
  ZAQEnvelope outside{};
  outside.client_address = ZAQIPAddress{198, 51, 100, 7, 0};
  EXPECT_EQ(record(&outside, message), "c6336407" "0000000000000000" + size);
  const std::string received =
      "Received: from relay (relay [203.0.113.9]) by mx; Mon, 1 Jan 2024 00:00:00 +0000\n" + message;
  const std::string received_size = Be32(static_cast<uint32_t>(received.size()));
  // The envelope address here is a private one, which shows that such an address does not block
  // the fallback to the Received header. The size now includes the added header line.
  EXPECT_EQ(record(&local, received), "cb007109" "0000000000000000" + received_size);
  // The records are kept for the service result, made once per context.
  ZAQMsgCheckContext& c = *object_;
  EXPECT_TRUE(c.checksums_prepared());
  EXPECT_EQ(c.result_checksum_count(), c.checksum_count());
  EXPECT_EQ(0, std::memcmp(c.result_checksums(), c.checksums(), sizeof(KwyChecksum)));
}

TEST_F(KwyChecks, NotificationRecordsWithoutFiltrationNameNone) {
  ZAQMsgCheckContext& c = Build(kPlain);
  ASSERT_EQ(0, c.KWYPrepareChecksums2());
  ASSERT_EQ(c.added_checksum_count(), 1u);
  // Added records follow the ordinary ones in the same array, so the first of them sits at index
  // checksum_count().
  const KwyChecksum& none = c.checksums()[c.checksum_count()];
  EXPECT_EQ(none.type, 14);
  uint8_t digest[16];
  MD5Digest("NONE", 4, digest);
  EXPECT_EQ(0, std::memcmp(none.hash, digest, 16));
  // Made once: a second call adds nothing.
  ASSERT_EQ(0, c.KWYPrepareChecksums2());
  EXPECT_EQ(c.added_checksum_count(), 1u);
}

TEST_F(KwyChecks, ElevenItemsMakeRequestsOfTenAndOne) {
  ZAQMsgCheckContext& c = Build(Parts(11, 8));
  ASSERT_EQ(0, c.KWYMakeShinglesFromMIME(0));
  const ShinglesArr built = c.GetBuiltShingles();
  ASSERT_EQ(built.mShinglesCount, 11u);
  std::vector<KWYCheckContext::Kwy2Request> requests(8);
  ASSERT_EQ(2, c.KWYSendQuery_PrepareKWY2Requests(requests.data()));
  EXPECT_EQ(requests[0].count, 10);
  EXPECT_EQ(requests[1].count, 1);
  for (uint64_t i = 0; i < built.mShinglesCount; ++i) {
    const KWY2_shingles& item = built.mKwy2Shingles[i];
    // A request holds ten entries, so the position follows from the index: item 10 goes to request
    // 1, entry 0. Both numbers are kept on the item so that an answer can be led back to it.
    EXPECT_EQ(item.request_query_num, static_cast<int64_t>(i / 10));
    EXPECT_EQ(item.request_hash_num, static_cast<int64_t>(i % 10));
    const Kwy2QueryEntry& entry = requests[i / 10].entries[i % 10];
    ASSERT_EQ(entry.major.count, item.sh.num);
    // The entry carries the hash just as the item holds it, with no byte swap at this stage.
    EXPECT_EQ(entry.major.hashes[0], item.sh.sarr[0].hv);
    EXPECT_EQ(entry.major.flags, 0);
    EXPECT_EQ(entry.major.request_id, c.shingles_builder().level());
    EXPECT_EQ(entry.expanding.count, 0);
  }
  // The reverse way: request 1, position 0 is item 10. Position 1 of that request was never
  // filled, and -1 says so.
  EXPECT_EQ(c.KWYIndexInDBForResponse(1, 0), 10);
  EXPECT_EQ(c.KWYIndexInDBForResponse(1, 1), -1);

  // With ids given, only the items whose checksum is among them go.
  engine::SpamProbabilityRecord probability(ZAQDefaultAllocator());
  probability.ids = {built.mKwy2Shingles[4].sh.cks, 12345u};
  c.set_spam_probability(&probability);
  ASSERT_EQ(1, c.KWYSendQuery_PrepareKWY2Requests(requests.data()));
  EXPECT_EQ(requests[0].count, 1);
  EXPECT_EQ(requests[0].entries[0].major.hashes[0], built.mKwy2Shingles[4].sh.sarr[0].hv);
  // The selected item moves up to request 0, position 0, yet the lookup still gives its index
  // among all built items, 4. Code that took the position for the index would read item 0.
  EXPECT_EQ(c.KWYIndexInDBForResponse(0, 0), 4);
  // The record is a local of this test while the context lives until TearDown, so the pointer is
  // taken back before it dangles.
  c.set_spam_probability(nullptr);
}

TEST_F(KwyChecks, ItemTooLargeForOnePacketMakesNoRequest) {
  ZAQMsgCheckContext& c = Build(Parts(2, 8));
  ASSERT_EQ(0, c.KWYMakeShinglesFromMIME(0));
  // This is the builder's own item, not a copy, so the request code sees the enlarged sets. They
  // are allocated with the allocator the old ones were freed with, because the builder releases
  // them later.
  KWY2_shingles& item = c.shingles_builder().items()[0];
  // Both sets of the first item full: 64 + 408 + 408 bytes.
  for (shingles* set : {&item.sh, &item.shs}) {
    shingles_free(ZAQDefaultAllocator(), set);
    *set = shingles{};
    set->sarr = static_cast<shingle*>(ZAQCalloc(ZAQDefaultAllocator(), 100 * sizeof(shingle)));
    set->num = set->num_alloc = 100;
  }
  LogCapture log(ZAQ_LOG_ERROR);
  std::vector<KWYCheckContext::Kwy2Request> requests(8);
  // The result is 0 although the second item is of ordinary size: one oversized item leaves the
  // whole call without a request, with a single log line.
  EXPECT_EQ(0, c.KWYSendQuery_PrepareKWY2Requests(requests.data()));
  EXPECT_EQ(1u, CountLogged(log, "PrepareKWY2Requests: Too much shingles for send."));
}

TEST_F(KwyChecks, AnswersKeptPerBlockAndTheirDistances) {
  ZAQMsgCheckContext& c = Build(Parts(3, 30));
  ASSERT_EQ(0, c.KWYMakeShinglesFromMIME(0));
  std::vector<KWYCheckContext::Kwy2Request> requests(8);
  ASSERT_EQ(1, c.KWYSendQuery_PrepareKWY2Requests(requests.data()));
  // The short shingles the distance is measured with, as the test makes them.
  const KWY2_shingles& item = c.GetBuiltShingles().mKwy2Shingles[1];
  uint64_t length = 0;
  const char* text = item.entity->get_saved_cf_body(&length);
  ASSERT_NE(text, nullptr);
  shingles own{};
  own.num_max = 100;
  own.type = 2;
  ASSERT_GT(shingles_make(ZAQDefaultAllocator(), context_.get(), text, static_cast<int>(length), &own), 0);
  std::vector<uint32_t> same;
  for (int i = 0; i < own.num; ++i) same.push_back(own.sarr[i].hv);
  shingles_free(ZAQDefaultAllocator(), &own);

  auto reply_with = [](int k, const std::vector<uint32_t>& hashes, uint8_t claimed) {
    Kwy2Reply r{};
    // A reply carries its hashes in network byte order, unlike the items. The claimed count is set
    // apart from the hashes actually filled in, so that a count larger than the set can be tried.
    for (size_t i = 0; i < hashes.size() && i < 100; ++i) r.hashes[k].hashes[i] = htonl(hashes[i]);
    r.hashes[k].n = claimed;
    r.status = 1;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> hashes;
    uint8_t claimed;
    bool near;
  };
  std::vector<uint32_t> other;
  // Flipping the same bits in each hash keeps the set's size but changes each value, which gives a
  // set of equal length meant to share nothing with the item.
  for (uint32_t v : same) other.push_back(v ^ 0x5A5A5A5Au);
  const Case cases[] = {
      {"the item's own short set", same, static_cast<uint8_t>(same.size()), true},
      {"a disjoint set", other, static_cast<uint8_t>(other.size()), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.StoreKwy2Reply(0, reply_with(1, k.hashes, k.claimed)));
    // Block 0, position 1 is the second item, the one whose short set was made above. Equal sets
    // give 0; 100000 is the answer both for nothing in common and for a position that was not
    // sent.
    const size_t distance = c.KWYShortShinglesDistanceForResponse(0, 1);
    if (k.near) {
      EXPECT_EQ(distance, 0u);
    } else {
      EXPECT_EQ(distance, 100000u);
    }
  }
  // A count beyond the set is read as the 100 slots of the set, no further.
  ASSERT_TRUE(c.StoreKwy2Reply(0, reply_with(1, same, 100)));
  const size_t hundred = c.KWYShortShinglesDistanceForResponse(0, 1);
  // A claimed 255 has to give the same distance as 100, and the stored count reads back as 100.
  // Without that limit the comparison would run past the end of the set.
  ASSERT_TRUE(c.StoreKwy2Reply(0, reply_with(1, same, 255)));
  EXPECT_EQ(c.KWYShortShinglesDistanceForResponse(0, 1), hundred);
  EXPECT_EQ(c.KWY2GetQuery(0).hset[1].hh.nh, 100);
  // Positions no selected item was sent as.
  EXPECT_EQ(c.KWYShortShinglesDistanceForResponse(0, 5), 100000u);
  EXPECT_EQ(c.KWYShortShinglesDistanceForResponse(7, 1), 100000u);
  EXPECT_EQ(c.KWYShortShinglesDistanceForResponse(9, 0), 100000u);

  // Block 9 is block 0; blocks keep their own answers.
  Kwy2Reply third{};
  third.status = 3;
  ASSERT_TRUE(c.StoreKwy2Reply(3, third));
  EXPECT_FALSE(c.StoreKwy2Reply(8, third));
  // Storing to block 8 is refused, while reading block 8 or 9 falls back to block 0. That is why
  // both give status 1 here and not the 3 that was kept in block 3.
  EXPECT_EQ(c.KWY2GetQuery(9).status, 1);
  EXPECT_EQ(c.KWY2GetQuery(3).status, 3);
  EXPECT_EQ(c.KWY2GetQuery(8).status, 1);
}

TEST_F(KwyChecks, MatchAtLeastShinglesAsksTheSearcher) {
  ListSearcher searcher;
  // Build copies this pointer into the context's inputs, so it must be set first.
  searcher_ = &searcher;
  ZAQMsgCheckContext& c = Build(Parts(2, 20));
  bool found = true;
  searcher.results = {{7, 3}, {9, 10}};
  // The searcher's list shares 3 with id 7 and 10 with id 9. Asking for at least 5 with id 9
  // succeeds on the first of the two items, so the second is not searched for.
  EXPECT_EQ(0, c.MatchAtLeastShingles(5, 9, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(searcher.calls, 1);  // found with the first item
  // found still holds true from the call before, so the false expected below also proves that the
  // method writes its result when nothing matches.
  EXPECT_EQ(0, c.MatchAtLeastShingles(5, 7, &found));  // too few shared
  EXPECT_FALSE(found);
  EXPECT_EQ(0, c.MatchAtLeastShingles(1, 8, &found));
  EXPECT_FALSE(found);
  searcher.fail = true;
  LogCapture log(ZAQ_LOG_WARNING);
  const int before = searcher.calls;
  // A failing search is not an error of the call: it logs a warning, goes on to the next item and
  // returns 0 with found false. Two items give two calls and two warnings.
  EXPECT_EQ(0, c.MatchAtLeastShingles(1, 9, &found));
  EXPECT_FALSE(found);
  EXPECT_EQ(searcher.calls - before, 2);  // every item asked
  EXPECT_EQ(2u, CountLogged(log, "can't perform search request"));
}

TEST_F(KwyChecks, EngineChecksumQueriesOfEachKind) {
  kwy_test::FakeKwyServer server;
  ASSERT_TRUE(server.Start());
  ConfigureServer(server.port());
  server.SetVerdict(0x0350);
  ZAQMsgCheckContext& c = Build(kPlain);
  KwyChecksum records[2] = {};
  records[0].type = 1;
  records[1].type = 2;
  uint16_t word = 0;
  EXPECT_EQ(0, c.KWYSendChecksums(records, 2, &word, 2, 1000));
  EXPECT_EQ(word, 0x0350);
  // For kind 3 the word is input, the verdict being reported, while for kind 2 it received the
  // server's answer.
  word = 0x0332;
  EXPECT_EQ(0, c.KWYSendChecksums(records, 2, &word, 3, 1000));
  word = 0;
  EXPECT_EQ(0, c.KWYSendChecksums(records, 2, &word, 4, 1000));
  EXPECT_EQ(ZAQ_ERROR_KWY, c.KWYSendChecksums(records, 2, &word, 7, 1000));
  // A report of an invalid word fails in the client with its text.
  LogCapture log(ZAQ_LOG_ERROR);
  word = 0x0365;
  EXPECT_EQ(ZAQ_ERROR_KWY, c.KWYSendChecksums(records, 2, &word, 3, 1000));
  EXPECT_EQ(1u, CountLogged(log, "bad reported value"));
  // The server's own list shows what really left the client. Neither the unknown kind 7 nor the
  // report of 0x0365 is in it, so both were turned down before anything was sent.
  std::vector<uint8_t> operations;
  for (const auto& r : server.received()) operations.push_back(r.operation);
  // The fresh map makes the client probe the server first.
  EXPECT_EQ(operations, (std::vector<uint8_t>{1, 2, 3, 4}));
  server.Stop();
}

// The short shingles of an item's text as the distance makes them.
std::vector<uint32_t> ShortShingles(LoaderContext* context, const KWY2_shingles& item) {
  uint64_t length = 0;
  const char* text = item.entity->get_saved_cf_body(&length);
  shingles own{};
  // The limit of 100 and type 2 must match what the distance method uses; otherwise an answer
  // built from this list would not come out at distance 0. No text, or no shingles made, gives an
  // empty list.
  own.num_max = 100;
  own.type = 2;
  std::vector<uint32_t> out;
  if (text != nullptr && shingles_make(ZAQDefaultAllocator(), context, text, static_cast<int>(length), &own) > 0) {
    for (int i = 0; i < own.num; ++i) out.push_back(own.sarr[i].hv);
  }
  shingles_free(ZAQDefaultAllocator(), &own);
  return out;
}

TEST_F(KwyChecks, QueriesOfBothVersionsAndTheServersSets) {
  kwy_test::FakeKwyServer v1;
  kwy_test::FakeKwy2Server v2;
  ASSERT_TRUE(v1.Start());
  ASSERT_TRUE(v2.Start());
  ConfigureServer(v1.port());
  const std::u16string map2 = ZAQToUtf16((dir_ / "kwy2.map").string());
  const std::string text = "Kwy2Server 127.0.0.1:" + std::to_string(v2.port()) + "\n";
  // The configuration call takes the address of the allocator pointer, so the pointer needs a
  // variable of its own.
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  ASSERT_EQ(1, kwy_->ConfigureKwy2FromText(&allocator, text.data(), static_cast<int32_t>(text.size()),
                                           map2.c_str()));
  // The extra element copies the closing zero. The version-2 client finds its map through this
  // path in the session record, so it has to be there before the first query.
  std::memcpy(kwy2_.map_path, map2.c_str(), (map2.size() + 1) * sizeof(char16_t));
  v1.SetVerdict(0x0364);
  config_.cloud_verdict_timeout_in_ms = 1000;

  // First the server's answer for the item is its own short set.
  ZAQMsgCheckContext& probe = Build(kPlain);
  ASSERT_EQ(0, probe.KWYMakeShinglesFromMIME(0));
  ASSERT_EQ(probe.GetBuiltShingles().mShinglesCount, 1u);
  const std::vector<uint32_t> own = ShortShingles(context_.get(), probe.GetBuiltShingles().mKwy2Shingles[0]);
  ASSERT_FALSE(own.empty());
  kwy_test::ScriptedResult answer;
  answer.w1 = 77;
  answer.w3 = 2;
  answer.hashes = own;
  v2.SetResults({answer});

  ZAQMsgCheckContext& c = Build(kPlain);
  InterpreterAPI& api = c;
  ASSERT_EQ(0, api.CallKWY());
  EXPECT_TRUE(api.KWYMatch(0));
  EXPECT_EQ(c.kwy1_state(), 3u);
  EXPECT_EQ(c.kwy2_state(), 3u);
  // Both done: a second call asks nobody.
  const size_t asked = v1.count() + v2.count();
  EXPECT_EQ(0, api.CallKWY());
  EXPECT_EQ(v1.count() + v2.count(), asked);

  const KWY2_shingles& item = c.GetBuiltShingles().mKwy2Shingles[0];
  ASSERT_NE(item.reply, nullptr);
  EXPECT_EQ(item.reply->clid, 77u);
  // The item points into the context's stored reply block instead of owning a copy: block 0, entry
  // 0 belongs to the first item.
  EXPECT_EQ(item.reply, &c.reply_blocks()[0].hres[0]);
  auto packets = v2.received();
  ASSERT_EQ(packets.size(), 1u);
  ASSERT_EQ(packets[0].sets.size(), 1u);
  std::vector<uint32_t> sent;
  for (int i = 0; i < item.sh.num; ++i) sent.push_back(item.sh.sarr[i].hv);
  std::vector<uint32_t> got = packets[0].sets[0].hashes;
  // Both lists are sorted so that the test compares which hashes were sent and not their order.
  std::sort(sent.begin(), sent.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(api.KWYShortShinglesDistanceForResponse(0, 0), 0u);
  EXPECT_EQ(api.KWY2GetQuery(0).hset[0].hh.nh, own.size());

  // A recheck with the transport type 1 leaves the queries to the cloud transport.
  ZAQCheckConfig one = config_;
  one.cloud_transport_type = 1;
  // The reset clears the finished states. Without it the calls below would stay silent just
  // because both queries were already done, and the transport type would not be tested.
  c.ResetKwyState(one);
  const size_t before = v1.count() + v2.count();
  EXPECT_EQ(0, api.CallKWY());
  EXPECT_FALSE(api.KWYSendNotify(3, 100));
  EXPECT_EQ(v1.count() + v2.count(), before);
  v1.Stop();
  v2.Stop();
}

TEST_F(KwyChecks, ClientThatCannotStartGivesItsCode) {
  // The directory "missing" is never created, so the map file cannot be opened or made there. The
  // path is changed before Build because the context is handed a pointer to it.
  map_ = ZAQToUtf16((dir_ / "missing" / "kwy.map").string());
  ZAQMsgCheckContext& c = Build(kPlain);
  LogCapture log(ZAQ_LOG_ERROR);
  uint16_t word = 0;
  KwyChecksum record{};
  EXPECT_EQ(ZAQ_ERROR_KWY_INIT, c.KWYSendChecksums(&record, 1, &word, 2, 100));
  EXPECT_EQ(1u, CountLogged(log, "query failed to send (exception caught, code: 20)"));
  // Enabling starts the client at once and so meets the same error as a query. Disabling, at the
  // end of the test, needs no client and returns 0 even after a failed start.
  EXPECT_EQ(ZAQ_ERROR_KWY_INIT, c.SetKwy1Enabled(true));
  // The version-2 client without its map path.
  EXPECT_EQ(ZAQ_ERROR_KWY_INIT, c.SetKwy2Enabled(true));
  EXPECT_EQ(1u, CountLogged(log, "KWYCheckContext(KWYCheckContext::SmartKwy2Client::Get): mapfile error"));
  EXPECT_EQ(0, c.SetKwy2Enabled(false));
}

}  // namespace
