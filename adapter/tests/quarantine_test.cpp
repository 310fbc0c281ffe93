// The quarantine store through the module's factory, with the stand-in host's XOR encoder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter/module/module.h"
#include "adapter/quarantine/quarantine_files.h"
#include "foundation/platform/os_version.h"
#include "foundation/platform/utf.h"
#include "host/framework/host_services.h"
#include "host/framework/services.h"
#include "zaq/obx/module.h"
#include "zaq/obx/quarantine.h"

namespace {

namespace fs = std::filesystem;
using namespace zaq_engine::quarantine;
using obx::types::string_t;
using obx::types::wstring_t;

constexpr uint8_t kKey = 0x5A;  // the stand-in encoder's key

// Copies by pointer and size, as Text does the other way, so a NUL inside a text survives the
// conversion.
std::string Plain(const string_t& s) { return std::string(s.data(), s.size()); }
string_t Text(const std::string& s) { return string_t(s.data(), s.size()); }
wstring_t Wide(const std::string& s) {
  const std::u16string w = ZAQToUtf16(s);
  return wstring_t(w.data(), w.size());
}

// A file that cannot be opened reads as an empty string with no error, so callers need a further
// check to tell it from an empty file.
std::string ReadRaw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is closed at the end of the statement, so the bytes are written out before
// the next call opens the file. An existing file is overwritten.
void WriteRaw(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
// XOR with the same key undoes itself, so this one function both prepares encoded files and
// decodes stored ones.
std::string Xor(std::string s) {
  for (char& c : s) c = static_cast<char>(c ^ kKey);
  return s;
}
std::string HeldMessage() { return ReadRaw(ZAQ_ADAPTER_TEST_DATA "/held.eml"); }

// The default list has an empty text in the middle, to show that it is neither dropped nor taken
// for the end of the list.
QuarantineMetaInfo Meta(const std::string& from = "relay.example.org", const std::string& mail_from = "ann@example.org",
                        std::vector<std::string> lines = {"bob@example.net", "", "carl@example.net"}) {
  QuarantineMetaInfo meta;
  meta.received_from = Text(from);
  meta.middle_text = Text("middle");
  meta.mail_from = Text(mail_from);
  for (const std::string& l : lines) meta.lines.push_back(Text(l));
  return meta;
}

std::vector<std::string> Lines(const QuarantineMetaInfo& meta) {
  std::vector<std::string> out;
  for (const string_t& l : meta.lines) out.push_back(Plain(l));
  return out;
}

// Gives each test a temporary root with the folder "store" inside it and a locator that offers the
// encoder. Having the store one level down lets tests list the root and notice anything written
// beside the store.
class Quarantine : public testing::Test {
 protected:
  void SetUp() override {
    encoder_ = obx::Ptr<obx::Object<host::QuarantineEncoder>>::Adopt(obx::Object<host::QuarantineEncoder>::Create());
    encoder_->set_key(kKey);
    // The encoder has to be registered before a store is started: InitQ fails when the locator has
    // none.
    ASSERT_EQ(0u, services_.locator->Register(obx::IQuarantineEncoder::iid, encoder_.get()));
    char pattern[] = "/tmp/zaq-quarantine-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    root_ = pattern;
    folder_ = root_ / "store";
    fs::create_directory(folder_);
  }
  void TearDown() override {
    // The hook is set through a free function and not on one store, so it is cleared here to keep
    // it from reaching the next test.
    zaq_adapter::SetQuarantineFileStepHook(nullptr);
    fs::remove_all(root_);
  }

  obx::IServiceLocator* locator() { return services_.locator.get(); }

  // Obtains a store from the module's factory, as a host does. The returned pointer takes over the
  // reference made by CreateInstance, while the factory is released by hand. The store is not
  // started yet; its operations are refused until InitQ succeeds.
  obx::Ptr<IZAQQuarantine> Create() {
    obx::IObjectFactory* factory = nullptr;
    EXPECT_EQ(0u, obxGetObjectFactory(locator(), kQuarantineClassId, &factory));
    if (factory == nullptr) return {};
    IZAQQuarantine* store = nullptr;
    EXPECT_EQ(0u, factory->CreateInstance(locator(), IZAQQuarantine::iid, reinterpret_cast<void**>(&store)));
    factory->Release();
    return obx::Ptr<IZAQQuarantine>::Adopt(store);
  }

  // Creates and starts a store. A limit of 0 switches that limit off, but the two may not both be
  // 0. The store is returned even if the start failed, with the failure already reported.
  obx::Ptr<IZAQQuarantine> Started(uint32_t mimes, uint32_t size, bool header, const fs::path& folder) {
    obx::Ptr<IZAQQuarantine> store = Create();
    QuarantineSettings settings;
    settings.directory = Wide(folder.string());
    settings.mimes_limit = mimes;
    settings.size_limit = size;
    settings.add_received_header = header;
    // The store's own calls report success as 0x20000000, unlike the factory calls above, which
    // give 0.
    EXPECT_EQ(0x20000000u, store->InitQ(settings));
    return store;
  }
  obx::Ptr<IZAQQuarantine> Started(uint32_t mimes = 100, uint32_t size = 0, bool header = false) {
    return Started(mimes, size, header, folder_);
  }

  obx::result_t Put(IZAQQuarantine* store, const std::string& id, const std::string& mime,
                    const QuarantineMetaInfo& meta = Meta()) {
    QuarantineItem item;
    item.mime = Text(mime);
    item.mime_id = Text(id);
    item.meta = meta;
    return store->Put(item);
  }

  std::pair<uint32_t, uint32_t> Stats(IZAQQuarantine* store) {
    uint32_t count = 0;
    uint32_t size = 0;
    EXPECT_EQ(0x20000000u, store->GetASQuarantineStatistics(count, size));
    return {count, size};
  }

  // Every file of the folder, by name.
  std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
  // Adds up messages and envelopes alike, which is what the store's size statistic is compared
  // with.
  uint64_t FolderBytes() {
    uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(folder_)) total += fs::file_size(e.path());
    return total;
  }

  host::StandardServices services_;
  obx::Ptr<obx::Object<host::QuarantineEncoder>> encoder_;
  fs::path root_;
  fs::path folder_;
};

TEST_F(Quarantine, StoresTakesBackAndDeletesThroughTheModule) {
  obx::Ptr<IZAQQuarantine> store = Started(10, 0, true);
  const std::string first = "Subject: one\r\n\r\nfirst body\r\n";
  ASSERT_EQ(0x20000000u, Put(store.get(), "first", first));
  EXPECT_EQ(1u, Stats(store.get()).first);
  // The reported size is that of the files as they lie on disk, so it includes the envelope and
  // the added header line, not just the message text.
  EXPECT_EQ(FolderBytes(), Stats(store.get()).second);

  const std::string source = (root_ / "source.eml").string();
  WriteRaw(source, HeldMessage());
  ASSERT_EQ(0x20000000u, store->Put2(Wide(source), Meta("mx.example.com", "carl@example.net", {}), Text("second")));
  EXPECT_EQ(2u, Stats(store.get()).first);
  EXPECT_EQ(FolderBytes(), Stats(store.get()).second);

  // On disk: encoded; decoded, the header line and then the message unchanged.
  fs::path message_file;
  for (const std::string& name : Names(folder_)) {
    // A stored message is named by its store time, an underscore and its id. "_first.mime" is 11
    // characters long, so the size test demands at least one character before the underscore.
    if (name.size() > 11 && name.substr(name.size() - 11) == "_first.mime") message_file = folder_ / name;
  }
  ASSERT_FALSE(message_file.empty());
  const std::string raw = ReadRaw(message_file);
  EXPECT_EQ(std::string::npos, raw.find("Received: from")) << "stored encoded";
  const std::string plain = Xor(raw);
  ASSERT_EQ(0u, plain.rfind("Received: from relay.example.org by ZAQQuarantine crc=", 0)) << plain;
  // The added header is a single line, so the original message starts right after the first line
  // feed.
  EXPECT_EQ(first, plain.substr(plain.find('\n') + 1));

  char os[100];
  ASSERT_TRUE(ZAQOsVersionText(os, sizeof os));
  // The checksum covers the system version text followed directly by mail_from, with nothing
  // between them. The version text depends on the machine, so the expected value is computed and
  // not written down.
  const std::string crc_input = std::string(os) + "ann@example.org";
  const uLong expected = crc32(0, reinterpret_cast<const Bytef*>(crc_input.data()), static_cast<uInt>(crc_input.size()));
  EXPECT_NE(std::string::npos, plain.find("crc=" + std::to_string(expected) + "; ")) << plain;

  QuarantineItem second;
  ASSERT_EQ(0x20000000u, store->Get2(Text("second"), second));
  EXPECT_EQ(HeldMessage(), Plain(second.mime).substr(Plain(second.mime).find('\n') + 1));
  EXPECT_TRUE(Lines(second.meta).empty());

  QuarantineItem got;
  // The argument is the least age a message must have to be returned. Both were stored moments
  // ago, so neither has reached 3600.
  EXPECT_EQ(0xA0000001u, store->Get(3600, got)) << "not yet due";
  // The largest 64-bit value would put the due time before zero; it is refused as a bad argument
  // and not treated as "nothing due".
  EXPECT_EQ(0xA0000006u, store->Get(~uint64_t{0}, got)) << "a time-out past the current time";
  // With a time-out of 0 both messages are due, and the one stored first is returned.
  ASSERT_EQ(0x20000000u, store->Get(0, got));
  EXPECT_EQ("first", Plain(got.mime_id));
  EXPECT_EQ(plain, Plain(got.mime));
  EXPECT_EQ("relay.example.org", Plain(got.meta.received_from));
  EXPECT_EQ("middle", Plain(got.meta.middle_text));
  EXPECT_EQ("ann@example.org", Plain(got.meta.mail_from));
  EXPECT_EQ((std::vector<std::string>{"bob@example.net", "", "carl@example.net"}), Lines(got.meta));
  QuarantineItem again;
  ASSERT_EQ(0x20000000u, store->Get(0, again));
  EXPECT_EQ("first", Plain(again.mime_id)) << "Get removes nothing";

  const auto before = Stats(store.get());
  const uint64_t bytes_before = FolderBytes();
  ASSERT_EQ(0x20000000u, store->Delete(Text("first")));  // the entry the last Get found
  EXPECT_EQ(before.first - 1, Stats(store.get()).first);
  EXPECT_EQ(FolderBytes(), Stats(store.get()).second);
  EXPECT_LT(FolderBytes(), bytes_before);
  // Deleting an id that is no longer held gives the same code as a Get that finds nothing due.
  EXPECT_EQ(0xA0000001u, store->Delete(Text("first")));

  wstring_t path;
  string_t id;
  QuarantineMetaInfo meta;
  // Get3 hands out the path of the stored file in place of its content, so the file must still
  // exist when the caller opens it.
  ASSERT_EQ(0x20000000u, store->Get3(0, path, id, meta));
  EXPECT_EQ("second", Plain(id));
  EXPECT_TRUE(fs::exists(ZAQToUtf8(std::u16string_view(path.c_str(), path.size()))));
  EXPECT_EQ("carl@example.net", Plain(meta.mail_from));
  ASSERT_EQ(0x20000000u, store->Delete(Text("second")));
  EXPECT_EQ(std::make_pair(0u, 0u), Stats(store.get()));
  EXPECT_EQ(0xA0000001u, store->Get(0, got));
  // Delete has to remove the envelope together with the message; a leftover of either would show
  // up here.
  EXPECT_TRUE(Names(folder_).empty());
}

TEST_F(Quarantine, WithoutHeaderTheFileHoldsExactlyTheMessageAndIdsAreGenerated) {
  obx::Ptr<IZAQQuarantine> store = Started();
  const std::string message = HeldMessage();
  // An empty id asks the store to make one up; the checks below require it to be non-empty and
  // made of digits alone.
  ASSERT_EQ(0x20000000u, Put(store.get(), "", message, Meta("r", "", {})));
  QuarantineItem got;
  ASSERT_EQ(0x20000000u, store->Get(0, got));
  EXPECT_EQ(message, Plain(got.mime));
  const std::string id = Plain(got.mime_id);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789")) << id;
  EXPECT_EQ("", Plain(got.meta.mail_from));
  for (const std::string& name : Names(folder_)) {
    if (name.size() > 5 && name.substr(name.size() - 5) == ".mime") {
      // With the header switched off, decoding the file gives back the message byte for byte. The
      // suffix test above keeps envelopes out of the comparison.
      EXPECT_EQ(message, Xor(ReadRaw(folder_ / name)));
    }
  }
}

TEST_F(Quarantine, ANewObjectRestoresTheFolder) {
  {
    // This store is gone before the next one is created, so the second can know of these messages
    // only from the files.
    obx::Ptr<IZAQQuarantine> store = Started();
    ASSERT_EQ(0x20000000u, Put(store.get(), "a.b.c", "dotted\n"));
    ASSERT_EQ(0x20000000u, Put(store.get(), "abc", "plain\n"));
  }
  // The envelope format: received_from, middle_text and mail_from, each on a line starting with
  // '#', then one more '#' that opens the list. Nothing follows it here, so the list is empty.
  const std::string envelope = Xor("#r\n#m\n#f\n#");
  WriteRaw(folder_ / "x.mime", "no underscore");
  WriteRaw(folder_ / "a.b_c.mime", "point before underscore");
  // This name gets a valid envelope, so it can be left out only because of its form. The other odd
  // names have none: if one were accepted as a message, the start itself would fail.
  WriteRaw(folder_ / "a.b_c.envelope", envelope);
  WriteRaw(folder_ / "0012_lead.mime", "leading zero: not a store name");
  // The folder and the link have well-formed names; they are passed over because they are not
  // regular files.
  fs::create_directory(folder_ / "7_folder.mime");
  fs::create_symlink(folder_ / "x.mime", folder_ / "8_link.mime");
  WriteRaw(folder_ / "42_old.mime", Xor("old\n"));
  WriteRaw(folder_ / "42_old.envelope", envelope);

  obx::Ptr<IZAQQuarantine> store = Started();
  // The three are the two messages stored above and 42_old; none of the odd names is counted.
  EXPECT_EQ(3u, Stats(store.get()).first);
  QuarantineItem got;
  ASSERT_EQ(0x20000000u, store->Get(0, got));  // the listing's order: by name
  const std::set<std::string> expected = {"a.b.c", "abc", "old"};
  for (const std::string& id : expected) {
    QuarantineItem item;
    ASSERT_EQ(0x20000000u, store->Get2(Text(id), item)) << id;
  }
  QuarantineItem old;
  ASSERT_EQ(0x20000000u, store->Get2(Text("old"), old));
  EXPECT_EQ("old\n", Plain(old.mime));
  EXPECT_EQ("f", Plain(old.meta.mail_from));
  QuarantineItem dotted;
  ASSERT_EQ(0x20000000u, store->Get2(Text("a.b.c"), dotted));
  EXPECT_EQ("dotted\n", Plain(dotted.mime));
  // An id runs from the underscore to the final extension, points included. "a.b" would be found
  // if the id were cut at an earlier point, and "c" if a.b_c.mime had been accepted.
  EXPECT_EQ(0xA0000001u, store->Get2(Text("a.b"), dotted));
  EXPECT_EQ(0xA0000001u, store->Get2(Text("c"), dotted));
  // The old message's store time came back from its name: due after any time-out up to now.
  ASSERT_EQ(0x20000000u, store->Delete(Text("a.b.c")));
  ASSERT_EQ(0x20000000u, store->Delete(Text("abc")));
  // The age of a message stored at time 42. If the clock read 1000, the age would be 958: a
  // time-out of 953 finds the message and 963 does not. The margin of 5 allows for the clock
  // moving on between the calls.
  const uint64_t since_42 = static_cast<uint64_t>(zaq_adapter::QuarantineTime() - 42);
  ASSERT_EQ(0x20000000u, store->Get(since_42 - 5, got));
  EXPECT_EQ("old", Plain(got.mime_id));
  EXPECT_EQ(0xA0000001u, store->Get(since_42 + 5, got));
}

TEST_F(Quarantine, AMessageWithoutEnvelopeFailsTheStart) {
  // The name is well formed, so the file counts as a message. One message without its envelope
  // fails the whole start; it is not skipped.
  WriteRaw(folder_ / "5_lonely.mime", Xor("alone\n"));
  obx::Ptr<IZAQQuarantine> store = Create();
  QuarantineSettings settings;
  settings.directory = Wide(folder_.string());
  settings.mimes_limit = 5;
  EXPECT_EQ(0xA0000004u, store->InitQ(settings));
}

TEST_F(Quarantine, LimitsRefuseWithoutWriting) {
  {
    obx::Ptr<IZAQQuarantine> store = Create();
    QuarantineSettings settings;
    settings.directory = Wide(folder_.string());
    // At least one limit must be in force. For the same reason neither setter accepts 0 while the
    // other limit is still 0.
    EXPECT_EQ(0xA0000006u, store->InitQ(settings)) << "both limits 0";
    EXPECT_EQ(0xA0000006u, store->SetMimesLimit(0));
    EXPECT_EQ(0xA0000006u, store->SetSizeLimit(0));
  }
  obx::Ptr<IZAQQuarantine> counted = Started(3, 0, false);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0x20000000u, Put(counted.get(), "m" + std::to_string(i), "x"));
  EXPECT_EQ(0xA0000003u, Put(counted.get(), "m3", "x")) << "the fourth of three";
  // Three messages with one envelope each make six files; the refused fourth added none.
  EXPECT_EQ(6u, Names(folder_).size());
  // The order matters: the size limit has to be in place before the count limit may be set to 0.
  // After that the message refused above is accepted.
  EXPECT_EQ(0x20000000u, counted->SetSizeLimit(1000));
  EXPECT_EQ(0x20000000u, counted->SetMimesLimit(0));
  EXPECT_EQ(0x20000000u, Put(counted.get(), "m3", "x"));

  fs::path sized_folder = root_ / "sized";
  fs::create_directory(sized_folder);
  const QuarantineMetaInfo meta = Meta("r", "f", {"l"});
  const uint64_t estimate = 1 + 6 + 1 + 7 + 1;  // the three texts, 7, the list text
  const std::string message(100, 'm');
  // The limit is 100 + 16 = 116. A message of 100 bytes comes to exactly 116 and is refused, while
  // 99 bytes come to 115 and fit, so the total must stay below the limit.
  obx::Ptr<IZAQQuarantine> sized = Started(0, static_cast<uint32_t>(message.size() + estimate), false, sized_folder);
  QuarantineItem item;
  item.mime = Text(message);
  item.mime_id = Text("big");
  item.meta = meta;
  EXPECT_EQ(0xA0000003u, sized->Put(item)) << "exactly at the limit";
  EXPECT_TRUE(Names(sized_folder).empty());
  item.mime = Text(message.substr(1));
  EXPECT_EQ(0x20000000u, sized->Put(item));
}

// Eight threads make 32 attempts for five places. Testing the limit and claiming a place must act
// as one step; otherwise two threads could both take the last place.
TEST_F(Quarantine, ConcurrentPutsStopAtTheLimit) {
  obx::Ptr<IZAQQuarantine> store = Started(5, 0, false);
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // Every attempt has its own id, so the limit is the only reason for a refusal.
        if (Put(store.get(), "t" + std::to_string(t) + "_" + std::to_string(i), "body") == 0x20000000u) ++stored;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(5, stored.load());
  EXPECT_EQ(5u, Stats(store.get()).first);
  // Five messages with their envelopes make ten files, so the 27 refused attempts left nothing
  // behind.
  EXPECT_EQ(10u, Names(folder_).size());
}

TEST_F(Quarantine, BadInputGetsItsCodeAndWritesNothingOutside) {
  struct Case {
    const char* what;
    std::string id;
    QuarantineMetaInfo meta;
    obx::result_t code;
  };
  std::vector<Case> cases;
  cases.push_back({"parent", "../x", Meta(), 0xA0000006});
  cases.push_back({"separator", "a/b", Meta(), 0xA0000006});
  cases.push_back({"backslash", "a\\b", Meta(), 0xA0000006});
  cases.push_back({"point", ".", Meta(), 0xA0000006});
  cases.push_back({"two points", "..", Meta(), 0xA0000006});
  // The length is given explicitly; without it the string would end at the NUL and become the
  // valid id "a".
  cases.push_back({"nul", std::string("a\0b", 3), Meta(), 0xA0000006});
  cases.push_back({"too long", std::string(70000, 'i'), Meta(), 0xA0000006});
  QuarantineMetaInfo feed = Meta();
  // The envelope keeps one text per line, so a line feed inside a text would shift every field
  // after it.
  feed.middle_text = Text("one\ntwo");
  cases.push_back({"line feed in middle_text", "ok", feed, 0xA0000006});
  // With the header switched on, received_from becomes part of the Received line, where a line
  // break would start a header of its own.
  cases.push_back({"carriage return in received_from", "ok", Meta("relay\r\nX-Injected: 1"), 0xA0000006});
  cases.push_back({"line feed in a list text", "ok", Meta("r", "f", {"a\nb"}), 0xA0000006});
  obx::Ptr<IZAQQuarantine> store = Started();
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, Put(store.get(), c.id, "body", c.meta)) << c.what;
    // The source file does not exist, yet the code is the one for bad input: id and texts are
    // checked before the source is opened. With valid input the same path gives 0x80010102, as the
    // last check shows.
    EXPECT_EQ(c.code, store->Put2(Wide((root_ / "none").string()), c.meta, Text(c.id))) << c.what;
  }
  EXPECT_TRUE(Names(folder_).empty());
  // The root must still hold only the store folder; an id such as "../x" taken literally would
  // have put a file here.
  EXPECT_EQ(std::set<std::string>{"store"}, Names(root_));
  EXPECT_EQ(0xA0000006u, Put(store.get(), "ok", ""));
  EXPECT_EQ(0xA0000006u, store->Put2(wstring_t(), Meta(), Text("ok")));
  EXPECT_EQ(0x80010102u, store->Put2(Wide((root_ / "none").string()), Meta(), Text("ok")));
}

TEST_F(Quarantine, OperationsBeforeTheStartOrWithoutEncoder) {
  obx::Ptr<IZAQQuarantine> store = Create();
  QuarantineItem item;
  wstring_t path;
  string_t id;
  uint32_t a = 0;
  uint32_t b = 0;
  EXPECT_EQ(0xA0000007u, Put(store.get(), "x", "y"));
  EXPECT_EQ(0xA0000007u, store->Put2(Wide("/etc/hostname"), Meta(), Text("x")));
  EXPECT_EQ(0xA0000007u, store->Get(0, item));
  EXPECT_EQ(0xA0000007u, store->Get2(Text("x"), item));
  EXPECT_EQ(0xA0000007u, store->Get3(0, path, id, item.meta));
  EXPECT_EQ(0xA0000007u, store->Delete(Text("x")));
  EXPECT_EQ(0xA0000007u, store->GetASQuarantineStatistics(a, b));
  // Unlike the operations above, a limit may be set before the start.
  EXPECT_EQ(0x20000000u, store->SetMimesLimit(4));

  struct Start {
    const char* what;
    std::string directory;
    obx::result_t code;
  } starts[] = {{"an empty folder name", "", 0xA0000002}, {"a missing folder", (root_ / "missing").string(), 0xA0000004}};
  for (const Start& start : starts) {
    obx::Ptr<IZAQQuarantine> other = Create();
    QuarantineSettings settings;
    settings.directory = Wide(start.directory);
    settings.mimes_limit = 4;
    EXPECT_EQ(start.code, other->InitQ(settings)) << start.what;
    // A failed start leaves the store unusable. Only the lack of success is required here, not a
    // particular code.
    EXPECT_NE(0x20000000u, Put(other.get(), "x", "y")) << start.what;
  }
  // The missing folder was not created by the attempt to start in it.
  EXPECT_EQ(std::set<std::string>{"store"}, Names(root_));

  // The store was created while the encoder was still registered, so the failure below shows that
  // the encoder is looked up in InitQ and not at creation.
  services_.locator->Unregister(obx::IQuarantineEncoder::iid);
  QuarantineSettings settings;
  settings.directory = Wide(folder_.string());
  settings.mimes_limit = 4;
  EXPECT_EQ(0xA0000008u, store->InitQ(settings));
  const std::vector<host::TraceLine> lines = services_.tracer->lines();
  bool logged = false;
  for (const host::TraceLine& l : lines) logged |= l.text == u"CZAQQuarantine InitQ failed: no Encoder";
  EXPECT_TRUE(logged);
}

TEST_F(Quarantine, DamagedFilesAndAFailingEncoder) {
  obx::Ptr<IZAQQuarantine> store = Started();
  // The encoder now fails while a message is being stored. Put must then remove what it has
  // written and count nothing.
  encoder_->set_failure(0x80000001);
  EXPECT_EQ(0xA0000004u, Put(store.get(), "enc", "body"));
  EXPECT_TRUE(Names(folder_).empty()) << "nothing left of a failed store";
  EXPECT_EQ(0u, Stats(store.get()).first);
  encoder_->set_failure(0);

  // Envelopes as they look before encoding. Three complete lines are needed before the list, and
  // the code depends on where the text breaks off. In the list only the first text has a '#'
  // before it: "#a", an empty line and "b" give three texts, and the last needs no line feed.
  struct Case {
    const char* what;
    std::string envelope;
    obx::result_t code;
    std::vector<std::string> lines;
  } cases[] = {
      {"two lines", "#r\n#m\n", 0xA0000004, {}},
      {"two lines, the second without feed", "#m\n#f", 0xA0000004, {}},
      {"an empty first line", "\n#m\n#f\n#", 0xA0000004, {}},
      {"third line without feed", "#r\n#m\n#f", 0xA0000002, {}},
      {"no list texts", "#r\n#m\n#f\n#", 0x20000000, {}},
      {"last text without feed", "#r\n#m\n#f\n#a\n\nb", 0x20000000, {"a", "", "b"}},
      {"empty file", "", 0xA0000004, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "d" + std::to_string(n++);
    ASSERT_EQ(0x20000000u, Put(store.get(), id, "body"));
    for (const std::string& name : Names(folder_)) {
      if (name.find("_" + id + ".envelope") != std::string::npos) {
        // The envelope is swapped while the store already holds the entry, so the codes below show
        // that Get2 reads the envelope from disk on each call.
        fs::remove(folder_ / name);
        WriteRaw(folder_ / name, Xor(c.envelope));
      }
    }
    QuarantineItem item;
    EXPECT_EQ(c.code, store->Get2(Text(id), item)) << c.what;
    if (c.code == 0x20000000u) {
      EXPECT_EQ(c.lines, Lines(item.meta)) << c.what;
    }
    // An entry can be deleted even when its envelope cannot be read.
    ASSERT_EQ(0x20000000u, store->Delete(Text(id)));
  }

  // A message file that vanished: Get3 drops its entry.
  ASSERT_EQ(0x20000000u, Put(store.get(), "gone", "body"));
  for (const std::string& name : Names(folder_)) {
    if (name.find("_gone.mime") != std::string::npos) fs::remove(folder_ / name);
  }
  // The outputs start with old values so that the test can see them cleared when nothing is found.
  wstring_t path = Wide("stale");
  string_t id = Text("stale");
  QuarantineMetaInfo meta;
  EXPECT_EQ(0xA0000001u, store->Get3(0, path, id, meta));
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(id.empty());
  // The envelope is still on disk, but the entry no longer counts once its message file is gone.
  EXPECT_EQ(0u, Stats(store.get()).first);
  QuarantineItem item;
  EXPECT_EQ(0xA0000001u, store->Get2(Text("gone"), item));
}

std::atomic<int> g_steps_left{0};
// Called at each file step of the store. SIGKILL ends the process at once, with no destructors or
// cleanup, so the folder stays as it was at that step. Starting from 3, the third call kills.
void KillAtStep(zaq_adapter::QuarantineFileStep) {
  if (--g_steps_left == 0) std::raise(SIGKILL);
}

// Repeats the same work in a child process that is killed one file step later each time, until a
// child gets through. After every run a new store opens the folder, and each message must be
// either complete or absent. The bound of 100 keeps the loop from running on if no child ever
// finishes.
TEST_F(Quarantine, AStoreKilledAtAnyFileStepLeavesMessagesWholeOrAbsent) {
  const std::string source = (root_ / "source.eml").string();
  WriteRaw(source, HeldMessage());
  const std::string first = "first message\r\n";
  bool finished = false;
  int kills = 0;
  for (int step = 1; step < 100 && !finished; ++step) {
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    // The hook and counter are set after the fork, so they affect the child alone. The child
    // leaves through _exit, so it does not run the fixture's TearDown and delete the folder the
    // parent is about to inspect.
    if (child == 0) {
      g_steps_left = step;
      zaq_adapter::SetQuarantineFileStepHook(KillAtStep);
      obx::Ptr<IZAQQuarantine> store = Started(10, 0, true);
      Put(store.get(), "p1", first);
      store->Put2(Wide(source), Meta(), Text("p2"));
      store->Delete(Text("p1"));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!finished) {
      // Only the deliberate kill is accepted as an early end; a crash or another exit code fails
      // the test.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step;
      ++kills;
    }
    // The start is itself a check: a message left without its envelope would make InitQ fail.
    obx::Ptr<IZAQQuarantine> store = Started(10, 0, true);
    // The listing is taken after the start, so temporaries of the killed process must be gone by
    // then.
    for (const std::string& name : Names(folder_)) {
      EXPECT_NE(0u, name.rfind("~quarantine-", 0)) << "a temporary remains after step " << step;
    }
    struct Expected {
      const char* id;
      std::string body;
    } expected[] = {{"p1", first}, {"p2", HeldMessage()}};
    for (const Expected& e : expected) {
      QuarantineItem item;
      const obx::result_t r = store->Get2(Text(e.id), item);
      // Absence is allowed at any step, since the kill may come before the store or after the
      // delete. A message that is found has to match in both body and envelope.
      if (r == 0xA0000001u) continue;
      ASSERT_EQ(0x20000000u, r) << e.id << " after step " << step;
      const std::string mime = Plain(item.mime);
      EXPECT_EQ(e.body, mime.substr(mime.find('\n') + 1)) << e.id << " after step " << step;
      EXPECT_EQ("ann@example.org", Plain(item.meta.mail_from)) << e.id << " after step " << step;
    }
    // In the run that was not killed the outcome is fixed: p1 was deleted and p2 remains.
    if (finished) {
      QuarantineItem item;
      EXPECT_EQ(0xA0000001u, store->Get2(Text("p1"), item));
      EXPECT_EQ(0x20000000u, store->Get2(Text("p2"), item));
    }
  }
  EXPECT_TRUE(finished);
  // Guards against a hook that is never called: the first child would then finish at once and the
  // loop would have tested nothing.
  EXPECT_GT(kills, 10);
}

}  // namespace
