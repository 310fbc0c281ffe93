// The update compiler over recording fakes of its tools: the memory file, the term entries
// and categories, the arrival check of items, the queues and the bases they compile into.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compiler_items.h"
#include "compiler_support.h"
#include "foundation/storage/fstorage.h"
#include "host/framework/services.h"
#include "log_capture.h"
#include "ostrel/compiler/ostrel_buffer.h"
#include "ostrel/compiler/ostrel_compiler.h"
#include "ostrel/compiler/parser.h"
#include "temp_dir.h"

namespace {

using ostrel_test::AddAutoX;
using ostrel_test::AddImage;
using ostrel_test::AddLimit;
using ostrel_test::AddTerm;
using ostrel_test::Attribute;
using ostrel_test::Operation;
using Kind = vqn::TermAttributeItem;

// ---- OstrelBuffer ----

TEST(OstrelBuffer, TheCasesOfTheMemoryFile) {
  ostrel::OstrelBuffer buffer;
  const char abc[] = "abc";
  EXPECT_EQ(buffer.Seek(10, 0), 10);
  EXPECT_EQ(buffer.Write(abc, 3), 3);
  ASSERT_EQ(buffer.size(), 13u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer.data()[i], 0);
  EXPECT_EQ(std::memcmp(buffer.data() + 10, "abc", 3), 0);
  EXPECT_EQ(buffer.Truncate(10), 1);
  EXPECT_EQ(buffer.Seek(-2, 2), 8);
  EXPECT_EQ(buffer.Seek(1, 1), 9);
  EXPECT_EQ(buffer.Seek(0, 3), -1);
  EXPECT_EQ(buffer.position(), 9u);
  char out[8] = {};
  EXPECT_EQ(buffer.Read(out, 8), 1);
  EXPECT_EQ(buffer.Read(out, 8), 0);
  EXPECT_EQ(buffer.ReadAt(12, out, 1), 0);
  EXPECT_EQ(buffer.Truncate(4), 1);
  EXPECT_EQ(buffer.size(), 4u);
  EXPECT_EQ(buffer.position(), 4u);

  ostrel::OstrelBuffer two;
  two.Write("xy", 2);
  EXPECT_EQ(two.WriteAt(0, "ab", 2), 2);
  ASSERT_EQ(two.size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(two.data()), 4), "abxy");
  EXPECT_EQ(two.ReadAt(1, out, 2), 2);
  EXPECT_EQ(std::string(out, 2), "bx");
  void* at = nullptr;
  EXPECT_EQ(two.SeekDirect(3, 0, &at), 3);
  EXPECT_EQ(static_cast<char*>(at)[0], 'y');
  EXPECT_EQ(two.IsEmpty(), 0);
  EXPECT_EQ(ostrel::OstrelBuffer().IsEmpty(), 1);

  // Beyond the inline room.
  std::string big(5000, 'q');
  ostrel::OstrelBuffer grown;
  EXPECT_EQ(grown.Write(big.data(), 5000), 5000);
  EXPECT_EQ(grown.WriteAt(1, "Z", 1), 1);
  EXPECT_EQ(grown.size(), 5001u);
  EXPECT_EQ(grown.data()[1], 'Z');
}

// Counts the operations a storage uses on its file.
class CountingBuffer : public ostrel::OstrelBuffer {
 public:
  int64_t WriteAt(int64_t offset, const void* buffer, uint32_t count) override {
    ++write_at;
    return OstrelBuffer::WriteAt(offset, buffer, count);
  }
  int32_t Truncate(int64_t size) override {
    ++truncates;
    return OstrelBuffer::Truncate(size);
  }
  int write_at = 0;
  int truncates = 0;
};

TEST(OstrelBuffer, TheStoragesAppendOnlySeeksAndWrites) {
  CountingBuffer buffer;
  fstorage* storage = nullptr;
  ASSERT_EQ(ostrel::CreateFStorageFromBuf(nullptr, &buffer, &storage), 0u);
  ostrel_test::WriteSection(storage, 0x10, std::string(3000, 'a'));
  ostrel_test::WriteSection(storage, 0x11, "second");
  ostrel::BaseDescriptor record{};
  ASSERT_EQ(ostrel::ToCompilerBase(storage, buffer, 7, &record), 0u);
  // WriteAt inserts here: an append through it would shift what was written.
  EXPECT_EQ(buffer.write_at, 0);
  EXPECT_EQ(record.timestamp, 7u);
  EXPECT_EQ(record.data, buffer.data());
  EXPECT_EQ(record.length, buffer.size());
  fstorage_destroy(storage);

  fstorage* reader = fstorage_create(nullptr);
  ASSERT_EQ(fstorage_connect_memory(reader, buffer.data(), buffer.size(), nullptr), 0);
  fstorage_section* section = fstorage_get_section(reader, 0x11);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fstorage_section_data(section)),
                        fstorage_section_size(section)),
            "second");
  fstorage_destroy(reader);
}

// ---- terms ----

class TermsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.reset(ostrel_test::MakeToolsContext(&tools_));
    ASSERT_TRUE(context_);
    filtration_ = FindInterfaceAs<CFLibraryInterface>(context_.get(), kInterfaceIdFiltration);
    parser_.Init(filtration_, FindInterfaceAs<txmorph_interface>(context_.get(), kInterfaceIdTxMorph));
  }
  ostrel::TermEntry Entry(const std::vector<Attribute>& attributes) {
    vqn::SequenceOF<vqn::BaseItem> items;
    AddTerm(items, "term", attributes);
    std::shared_ptr<ostrel::TermEntry> entry;
    EXPECT_EQ(parser_.ParseTerm(*items[0].GetPlainTerm(), &entry), 0u);
    return entry != nullptr ? *entry : ostrel::TermEntry{};
  }

  ostrel_test::Tools tools_;
  host::LoaderContextOwner context_;
  CFLibraryInterface* filtration_ = nullptr;
  ostrel::ServerBasesParser parser_;
};

TEST_F(TermsTest, AttributesBecomeTheEntry) {
  struct Case {
    const char* name;
    std::vector<Attribute> attributes;
    uint16_t flags;
    uint16_t lcid;
    uint8_t weight;
  } cases[] = {
      {"morph 4", {{Kind::kMorph, 4}}, 0x0020, 0, 0},
      {"where 1, caps 3", {{Kind::kWhere, 1}, {Kind::kCaps, 3}}, 0x0F05, 0, 0},
      {"strict 2 then 1", {{Kind::kStrict, 2}, {Kind::kStrict, 1}}, 0x0000, 0, 0},
      {"strict and suppl", {{Kind::kStrict, 2}, {Kind::kSuppl, 2}}, 0x3000, 0, 0},
      {"morph 1 then 3", {{Kind::kMorph, 1}, {Kind::kMorph, 3}}, 0x0010, 0, 0},
      {"caps 9 leaves", {{Kind::kCaps, 2}, {Kind::kCaps, 9}}, 0x0004, 0, 0},
      {"where 4", {{Kind::kWhere, 4}}, 0x0400, 0, 0},
      {"language and weight",
       {{Kind::kLang, 0, "en"}, {Kind::kWeight, 0x1FF}, {Kind::kEncoding, 0, "utf-8"}},
       0,
       1033,
       0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel::TermEntry entry = Entry(c.attributes);
    EXPECT_EQ(entry.flags, c.flags);
    EXPECT_EQ(entry.lcid, c.lcid);
    EXPECT_EQ(entry.weight, c.weight);
    EXPECT_EQ(entry.category_id, 0);
  }
}

TEST_F(TermsTest, ATermWithoutAttributesOrWithANulIsSeen) {
  LogCapture log(7);
  ostrel::TermEntry entry = Entry({});
  EXPECT_EQ(std::memcmp(&entry, "\0\0\0\0\0\0\0\0", 8), 0);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().text, u"Ostrel Termin not have attributes - (term)");
  EXPECT_EQ(log.lines().back().level, 3u);

  vqn::SequenceOF<vqn::BaseItem> items;
  AddTerm(items, std::string("spam\0other", 10));
  std::shared_ptr<ostrel::TermEntry> refused;
  EXPECT_EQ(parser_.ParseTerm(*items[0].GetPlainTerm(), &refused), 1u);
}

TEST_F(TermsTest, CategoryPathsOnAnEmptyCatalogue) {
  ostrel::OstrelBuffer buffer;
  fstorage* storage = nullptr;
  ASSERT_EQ(ostrel::CreateFStorageFromBuf(nullptr, &buffer, &storage), 0u);
  {
    ostrel::CFCompiler compiler(nullptr, context_.get(), filtration_, storage);
    vqn::SequenceOF<vqn::BaseItem> items;
    AddTerm(items, "untitled");
    AddTerm(items, "titled", {{Kind::kCategoryTextId, 0, "x"}, {Kind::kCategoryTitle, 0, "A/B/C"}});
    AddTerm(items, "again", {{Kind::kCategoryTextId, 0, "y"}, {Kind::kCategoryTitle, 0, "/A//B/C/"}});
    AddTerm(items, "title alone", {{Kind::kCategoryTitle, 0, "D/E"}});
    AddTerm(items, "empty title", {{Kind::kCategoryTextId, 0, "z"}, {Kind::kCategoryTitle, 0, "//"}});
    AddTerm(items, "sibling", {{Kind::kCategoryTextId, 0, "w"}, {Kind::kCategoryTitle, 0, "A/F"}});
    for (size_t i = 0; i < items.size(); ++i) {
      ostrel::QueuedItem queued;
      ASSERT_EQ(parser_.ParseSignature(1, items[i], &queued), 0u);
      EXPECT_EQ(compiler.InsertTerm(queued), 0u) << i;
    }
    EXPECT_EQ(tools_.linguistic_flags, 0x7900u | 0x4000u);
  }
  // Spam, Recent Terms under it; A, B under A, C under B; F beside B.
  EXPECT_EQ(tools_.Names(tools_.first_top), (std::vector<std::string>{"Spam", "A"}));
  const ostrel_test::Tools::Category* recent = tools_.Find("Spam/Recent Terms");
  ASSERT_NE(recent, nullptr);
  EXPECT_EQ(recent->name, "Recent Terms");
  EXPECT_EQ(recent->parent->name, "Spam");
  const ostrel_test::Tools::Category* c = tools_.Find("A/B/C");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->parent->name, "B");
  EXPECT_EQ(c->parent->parent->name, "A");
  EXPECT_EQ(tools_.Names(c->parent->parent->first_child), (std::vector<std::string>{"B", "F"}));
  EXPECT_EQ(tools_.categories.size(), 6u);
  ASSERT_EQ(tools_.terms.size(), 6u);
  EXPECT_EQ(tools_.terms[0].category, recent->id);
  EXPECT_EQ(tools_.terms[1].category, c->id);
  EXPECT_EQ(tools_.terms[2].category, c->id);  // the same path adds no category
  EXPECT_EQ(tools_.terms[3].category, recent->id);
  EXPECT_EQ(tools_.terms[4].category, recent->id);
  EXPECT_EQ(tools_.databases_closed, 1);
  fstorage_destroy(storage);
}

// ---- the compiler ----

// Copies each hand-over of the bases.
class RecordingProvider : public ostrel::IDbHandler {
 public:
  struct Posted {
    std::string white;
    uint64_t white_timestamp;
    std::string black;
    uint64_t black_timestamp;
  };
  uint32_t OnCompileComplete(const ostrel::BaseDescriptor& white,
                             const ostrel::BaseDescriptor& black) override {
    std::lock_guard<std::mutex> lock(mutex);
    posted.push_back({Bytes(white), white.timestamp, Bytes(black), black.timestamp});
    return answer;
  }
  uint32_t SetConfig(const ostrel::ConfigBlob&) override { return 0; }
  uint32_t Init(ostrel::IServiceLocator*, const LoaderContext*, const char16_t*, ostrel::IChannel*,
                ostrel::IServerBasesHandler*, ostrel::IHeartBeat*) override {
    return 0;
  }
  uint32_t GetCommandProcessor(ostrel::IRunnable**) override { return 1; }
  vqn::VersionInfoWithBuild GetEngineVersion() override { return vqn::VersionInfoWithBuild(); }
  std::vector<Posted> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return posted;
  }
  bool WaitFor(size_t count, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
      if (Get().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static std::string Bytes(const ostrel::BaseDescriptor& d) {
    return d.data != nullptr ? std::string(reinterpret_cast<const char*>(d.data), d.length) : "";
  }
  std::mutex mutex;
  std::vector<Posted> posted;
  uint32_t answer = 0;
};

// The sections of a base image, by id.
std::map<uint32_t, std::string> Sections(const std::string& image) {
  std::map<uint32_t, std::string> sections;
  fstorage* reader = fstorage_create(nullptr);
  if (fstorage_connect_memory(reader, image.data(), image.size(), nullptr) == 0) {
    for (uint32_t id : {ostrel_test::ImageSection(1), ostrel_test::ImageSection(10),
                        ostrel_test::ImageSection(11), ostrel_test::ImageSection(12),
                        ostrel_test::ImageSection(13), ostrel_test::kTermsSection,
                        ostrel_test::kAutoXSection, 0x400041u}) {
      fstorage_section* s = fstorage_get_section(reader, id);
      if (s != nullptr) {
        sections[id] = std::string(reinterpret_cast<const char*>(fstorage_section_data(s)),
                                   fstorage_section_size(s));
      }
    }
  }
  fstorage_destroy(reader);
  return sections;
}

class CompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.reset(ostrel_test::MakeToolsContext(&tools_));
    ASSERT_TRUE(context_);
    compiler_ = std::make_unique<ostrel::OstrelCompiler>(nullptr, dir_.path().c_str());
    ASSERT_EQ(compiler_->Init(nullptr, context_.get(), &provider_, nullptr), 0u);
  }
  void TearDown() override {
    if (compiler_ != nullptr) {
      compiler_->Stop();
      compiler_->Join();
    }
    log_.reset();
  }
  // The capture outlives the compiler's thread, which logs until it is stopped.
  LogCapture& Capture(int32_t level = ZAQ_LOG_WARNING) {
    log_.reset();
    log_ = std::make_unique<LogCapture>(level);
    return *log_;
  }
  void Send(const vqn::ServerBasesOperation& operation) {
    EXPECT_EQ(compiler_->OnServerBasesOperation(operation), 0u);
  }
  static bool Has(LogCapture& log, const std::u16string& part) {
    for (const auto& line : log.lines()) {
      if (line.text.find(part) != std::u16string::npos) return true;
    }
    return false;
  }
  // Sets the pause between passes to `ms` and starts the thread.
  void Run(uint32_t ms) {
    vqn::ServerBasesOperation config = Operation(2, 0);
    AddLimit(config.BaseItems, vqn::ClientConfigItem::kCompiler_CompileMinInterval, ms);
    Send(config);
    ASSERT_EQ(compiler_->Start(), 0u);
  }

  std::unique_ptr<LogCapture> log_;
  TempDir dir_;
  ostrel_test::Tools tools_;
  host::LoaderContextOwner context_;
  RecordingProvider provider_;
  std::unique_ptr<ostrel::OstrelCompiler> compiler_;
};

TEST_F(CompilerTest, ArrivalQueuesCheckedItemsOnly) {
  LogCapture& log = Capture(7);
  vqn::ServerBasesOperation operation = Operation(2, 5);
  AddImage(operation.BaseItems, 1, "image-one");
  AddImage(operation.BaseItems, 1, "image-one");
  AddImage(operation.BaseItems, 9, "image-nine");
  AddAutoX(operation.BaseItems, "%%% not base64 %%%");
  AddAutoX(operation.BaseItems, ostrel_test::Base64("not an autox signature"));
  AddAutoX(operation.BaseItems, "");
  AddImage(operation.BaseItems, 10, "bad");
  AddTerm(operation.BaseItems, "queued term");
  AddAutoX(operation.BaseItems, ostrel_test::AutoXBlob(77));
  Send(operation);
  EXPECT_EQ(compiler_->black_size(), 3u);
  EXPECT_EQ(compiler_->white_size(), 0u);
  EXPECT_TRUE(Has(log, u"Ostrel compiler has received a duplicate item with type 2"));
  for (int index : {2, 3, 4, 5, 6}) {
    EXPECT_TRUE(Has(log, u"corrupted. Item with index=" + ZAQToUtf16(std::to_string(index)) +
                             u" won't be added"))
        << index;
  }
  EXPECT_TRUE(Has(log, u"Ostrel: Error processing incoming IMQ item -- ignored sig type=9"));
  EXPECT_TRUE(Has(log, u"Can't parse autox item. Parse result = "));
  EXPECT_TRUE(Has(log, u"Can't parse empty autox item."));
  EXPECT_TRUE(compiler_->new_data());
  // Every trial released what it made.
  EXPECT_EQ(tools_.image_compilers_live, 0);
  EXPECT_EQ(tools_.autox_live, 0);
  EXPECT_EQ(tools_.databases_created, tools_.databases_closed);
}

TEST_F(CompilerTest, AWhiteTermBuildsABaseNamedForTheBlackRules) {
  vqn::ServerBasesOperation white = Operation(1, 30);
  AddTerm(white.BaseItems, "cloud term", {{Kind::kCategoryTextId, 0, "t"}, {Kind::kCategoryTitle, 0, "Spam/Cloud"}});
  AddTerm(white.BaseItems, "plain term");
  AddImage(white.BaseItems, 12, "twelve");
  AddImage(white.BaseItems, 5, "five");
  AddAutoX(white.BaseItems, ostrel_test::AutoXBlob(77));
  Send(white);
  tools_.autox_inits.clear();
  tools_.image_order.clear();
  Run(20);
  ASSERT_TRUE(provider_.WaitFor(1));
  RecordingProvider::Posted posted = provider_.Get()[0];
  EXPECT_EQ(posted.white_timestamp, 30u);
  EXPECT_EQ(posted.black, "");
  EXPECT_EQ(posted.black_timestamp, 0u);
  ASSERT_FALSE(tools_.autox_inits.empty());
  EXPECT_EQ(tools_.autox_inits[0], "OstrelVondrelBlackRules 1");
  EXPECT_EQ(tools_.image_order, (std::vector<uint32_t>{1, 10, 11, 12, 13}));
  EXPECT_NE(tools_.classifier_given_to_13, nullptr);
  std::map<uint32_t, std::string> sections = Sections(posted.white);
  EXPECT_EQ(sections[ostrel_test::ImageSection(1)], "five;");
  EXPECT_EQ(sections[ostrel_test::ImageSection(12)], "twelve;");
  EXPECT_EQ(sections.count(ostrel_test::ImageSection(13)), 1u);
  const ostrel_test::Tools::Category* cloud = tools_.Find("Spam/Cloud");
  const ostrel_test::Tools::Category* recent = tools_.Find("Spam/Recent Terms");
  ASSERT_NE(cloud, nullptr);
  ASSERT_NE(recent, nullptr);
  EXPECT_EQ(sections[ostrel_test::kTermsSection],
            "cloud term@" + std::to_string(cloud->id) + ";plain term@" +
                std::to_string(recent->id) + ";");
  EXPECT_EQ(sections[ostrel_test::kAutoXSection], "rules 77");
  EXPECT_EQ(sections.count(0x400041u), 1u);
}

TEST_F(CompilerTest, QueuesAreTrimmedToTheirLimitsOnArrival) {
  vqn::ServerBasesOperation operation = Operation(2, 1);
  AddLimit(operation.BaseItems, vqn::ClientConfigItem::kCompiler_MaxTermsCount, 2);
  AddTerm(operation.BaseItems, "oldest");
  AddTerm(operation.BaseItems, "middle");
  AddTerm(operation.BaseItems, "newest");
  AddImage(operation.BaseItems, 2, "not counted");
  Send(operation);
  EXPECT_EQ(compiler_->limits().max_terms, 2u);
  EXPECT_EQ(compiler_->black_size(), 3u);
  // A term database per trial compile: the oldest term was dropped before its own.
  EXPECT_EQ(tools_.databases_created, 2);
  Run(20);
  ASSERT_TRUE(provider_.WaitFor(1));
  EXPECT_EQ(compiler_->black_size(), 3u);
  EXPECT_EQ(Sections(provider_.Get()[0].black)[ostrel_test::kTermsSection].find("oldest"),
            std::string::npos);

  // Fifty items and the default limits: nothing dropped.
  ostrel::ItemQueue queue{StdAllocator<ostrel::QueuedItem>(nullptr)};
  vqn::SequenceOF<vqn::BaseItem> items;
  for (int i = 0; i < 50; ++i) AddTerm(items, "t" + std::to_string(i));
  for (size_t i = 0; i < items.size(); ++i) {
    ostrel::QueuedItem q;
    q.item = items[i];
    queue.push_back(q);
  }
  ostrel::TrimQueue(queue, ostrel::CompilerLimits{});
  EXPECT_EQ(queue.size(), 50u);
  ostrel::CompilerLimits three;
  three.max_terms = 3;
  ostrel::TrimQueue(queue, three);
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(std::string(queue[0].item.GetPlainTerm()->TermValue.view()), "t47");
}

// An operation far above the limits: only the newest items the limits keep are tried, and
// duplicates of queued items or of earlier items are skipped however many there are.
TEST_F(CompilerTest, AnOperationAboveTheLimitsTriesOnlyWhatIsKept) {
  vqn::ServerBasesOperation first = Operation(2, 1);
  AddLimit(first.BaseItems, vqn::ClientConfigItem::kCompiler_MaxIMQ1SigsCount, 5);
  AddImage(first.BaseItems, 1, "queued");
  Send(first);
  vqn::ServerBasesOperation second = Operation(2, 2);
  for (int i = 0; i < 40; ++i) AddImage(second.BaseItems, 1, "image " + std::to_string(i));
  for (int i = 0; i < 40; ++i) AddImage(second.BaseItems, 1, "queued");
  AddImage(second.BaseItems, 1, "image 39");
  AddImage(second.BaseItems, 2, "not counted");
  tools_.images.clear();
  Send(second);
  EXPECT_EQ(compiler_->black_size(), 6u);
  EXPECT_EQ(tools_.images[1],
            (std::vector<std::string>{"image 35", "image 36", "image 37", "image 38", "image 39",
                                      "not counted"}));
}

TEST_F(CompilerTest, AnOfflineBaseDropsItemsUpToItsTimestamp) {
  for (uint64_t ts : {99, 100, 101}) {
    vqn::ServerBasesOperation operation = Operation(ts == 100 ? 1 : 2, ts);
    AddImage(operation.BaseItems, 1, "image " + std::to_string(ts));
    Send(operation);
  }
  EXPECT_EQ(compiler_->black_size() + compiler_->white_size(), 3u);
  EXPECT_EQ(compiler_->RegisterOfflineDb(100), 0u);
  EXPECT_EQ(compiler_->black_size(), 1u);
  EXPECT_EQ(compiler_->white_size(), 0u);
  EXPECT_TRUE(compiler_->new_data());
}

TEST_F(CompilerTest, AConfigurationOnlyOperationCompilesAgain) {
  vqn::ServerBasesOperation operation = Operation(2, 8);
  AddImage(operation.BaseItems, 1, "image");
  Send(operation);
  Run(20);
  ASSERT_TRUE(provider_.WaitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t before = provider_.Get().size();
  EXPECT_EQ(before, 1u);  // no new data: no new base
  vqn::ServerBasesOperation config = Operation(2, 9);
  AddLimit(config.BaseItems, vqn::ClientConfigItem::kCompiler_MaxIMQ1SigsCount, 5);
  Send(config);
  ASSERT_TRUE(provider_.WaitFor(before + 1));
  EXPECT_EQ(provider_.Get().back().black, provider_.Get()[0].black);
  EXPECT_EQ(compiler_->limits().max_imq1, 5u);
}

TEST_F(CompilerTest, AFailingItemIsErasedAndTheRestCompiledAtOnce) {
  LogCapture& log = Capture();
  vqn::ServerBasesOperation operation = Operation(2, 3);
  AddImage(operation.BaseItems, 1, "first");
  AddImage(operation.BaseItems, 1, "second");
  Send(operation);
  // The filtration database now refuses terms: a term queued earlier fails the full compile.
  vqn::ServerBasesOperation terms = Operation(2, 4);
  AddTerm(terms.BaseItems, "will fail");
  Send(terms);
  ASSERT_EQ(compiler_->black_size(), 3u);
  tools_.fail_add_term = true;
  Run(60000);  // a retry that waited for the interval would never come in time
  ASSERT_TRUE(provider_.WaitFor(1, 5000));
  EXPECT_EQ(compiler_->black_size(), 2u);
  EXPECT_TRUE(Has(log, u"Error during update compilation, error code:1"));
  EXPECT_TRUE(Has(log, u"Error while adding term to new base"));
}

TEST_F(CompilerTest, AFailingImageSectionIsRetriedAfterTheInterval) {
  LogCapture& log = Capture();
  vqn::ServerBasesOperation operation = Operation(2, 3);
  AddImage(operation.BaseItems, 10, "ten");
  Send(operation);
  tools_.failing_image_section = 11;
  Run(200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  size_t failures = 0;
  for (const auto& line : log.lines()) {
    failures += line.text.find(u"Error during IMQ11 section compilation. Error code:7") !=
                std::u16string::npos;
  }
  // About one a pause, never a loop; the item stays queued.
  EXPECT_GE(failures, 2u);
  EXPECT_LE(failures, 7u);
  EXPECT_EQ(compiler_->black_size(), 1u);
  EXPECT_TRUE(provider_.Get().empty());
  tools_.failing_image_section = 0;
  ASSERT_TRUE(provider_.WaitFor(1));
}

TEST_F(CompilerTest, APostingFailureKeepsTheNewDataForTheNextPass) {
  LogCapture& log = Capture();
  vqn::ServerBasesOperation operation = Operation(1, 3);
  AddImage(operation.BaseItems, 1, "one");
  Send(operation);
  provider_.answer = 5;
  Run(50);
  ASSERT_TRUE(provider_.WaitFor(2));
  EXPECT_TRUE(Has(log, u"Error during update posting, error code:5"));
  provider_.answer = 0;
}

// A queue of one image signature of type 1.
ostrel::ItemQueue OneImage() {
  ostrel::ItemQueue one{StdAllocator<ostrel::QueuedItem>(nullptr)};
  ostrel::QueuedItem item;
  vqn::SequenceOF<vqn::BaseItem> items;
  AddImage(items, 1, "x");
  item.item = items[0];
  one.push_back(item);
  return one;
}

TEST_F(CompilerTest, MissingToolsRefuseTheCompile) {
  LogCapture& log = Capture();
  ostrel::ItemQueue empty{StdAllocator<ostrel::QueuedItem>(nullptr)};
  ostrel::OstrelBuffer buffer;
  fstorage* storage = nullptr;
  ASSERT_EQ(ostrel::CreateFStorageFromBuf(nullptr, &buffer, &storage), 0u);
  EXPECT_EQ(ostrel::CompileZAQEngineUpdate(nullptr, context_.get(), nullptr, 1, empty, storage), 1u);
  EXPECT_TRUE(Has(log, u"Invalid arguments passed to CompileZAQEngineUpdate"));

  struct Case {
    const char* name;
    bool images, engine;
    const char16_t* line;
  } cases[] = {{"no image library", false, true, u"ZAQ_ERROR_INDICATION at ZAQ-Source-Version: $Id$:61"},
               {"no engine", true, false, u"ZAQ_ERROR_INDICATION at ZAQ-Source-Version: $Id$:61"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel_test::Tools tools;
    host::LoaderContextOwner context;
    context.reset(ostrel_test::MakeToolsContext(&tools, true, true, c.images, c.engine));
    ostrel::ItemQueue one = OneImage();
    EXPECT_EQ(ostrel::CompileZAQEngineUpdate(ZAQDefaultAllocator(), context.get(), nullptr, 2, one, storage), 1u);
    EXPECT_TRUE(Has(log, c.line));
  }
  // A compiler that cannot be made ends the compile with an exception, answered as 1.
  tools_.refused_image_compiler = 11;
  {
    ostrel::ItemQueue one = OneImage();
    EXPECT_EQ(ostrel::CompileZAQEngineUpdate(ZAQDefaultAllocator(), context_.get(), nullptr, 2, one, storage), 1u);
    EXPECT_TRUE(Has(log, u"ostrel::OstrelCompiler::CompileZAQEngineUpdate: exception, code 2"));
    EXPECT_EQ(tools_.image_compilers_live, 0);
    EXPECT_EQ(tools_.autox_live, 0);
  }
  tools_.refused_image_compiler = 0;
  tools_.no_autox = true;
  ostrel::ItemQueue one = OneImage();
  EXPECT_EQ(ostrel::CompileZAQEngineUpdate(ZAQDefaultAllocator(), context_.get(), nullptr, 2, one, storage), 1u);
  EXPECT_TRUE(Has(log, u"can't init autox compiler"));
  fstorage_destroy(storage);

  // Without the filtration or code-page library the compiler does not start.
  ostrel_test::Tools tools;
  host::LoaderContextOwner context;
  context.reset(ostrel_test::MakeToolsContext(&tools, true, false));
  ostrel::OstrelCompiler compiler(nullptr, dir_.path().c_str());
  EXPECT_EQ(compiler.Init(nullptr, context.get(), &provider_, nullptr), 1u);
  EXPECT_TRUE(Has(log, u"Error in ServerBasesParser::Init"));
  EXPECT_EQ(compiler.Init(nullptr, context.get(), nullptr, nullptr), 1u);
}

TEST_F(CompilerTest, TheVerifierChecksWithoutQueueing) {
  ostrel::MicroUpdateVerificator verifier(nullptr);
  vqn::ServerBasesOperation good = Operation(2, 1);
  AddTerm(good.BaseItems, "fine");
  AddImage(good.BaseItems, 13, "thirteen");
  AddLimit(good.BaseItems, vqn::ClientConfigItem::kCompiler_MaxTermsCount, 1);
  EXPECT_EQ(verifier.Verify(context_.get(), good), 0u);
  vqn::ServerBasesOperation bad = Operation(2, 1);
  AddTerm(bad.BaseItems, "fine");
  AddImage(bad.BaseItems, 9, "nine");
  EXPECT_EQ(verifier.Verify(context_.get(), bad), 1u);
  host::LoaderContextOwner bare;
  bare.reset(ostrel_test::MakeToolsContext(&tools_, false));
  EXPECT_EQ(verifier.Verify(bare.get(), good), 1u);
}

TEST(CompilerWithALocator, TheShinglesWriterComesThroughTheHostsLocator) {
  TempDir dir;
  ostrel_test::Tools tools;
  host::LoaderContextOwner context;
  context.reset(ostrel_test::MakeToolsContext(&tools));
  ASSERT_TRUE(context);
  const std::u16string service_directory = ZAQToUtf16(dir.path() + "/");
  context->service_directory = const_cast<char16_t*>(service_directory.c_str());
  host::StandardServices services;
  RecordingProvider provider;
  {
    ostrel::OstrelCompiler compiler(nullptr, dir.path().c_str());
    ASSERT_EQ(compiler.Init(services.locator.get(), context.get(), &provider, nullptr), 0u);
    vqn::ServerBasesOperation operation = Operation(2, 4);
    AddAutoX(operation.BaseItems, ostrel_test::AutoXBlob(5));
    AddLimit(operation.BaseItems, vqn::ClientConfigItem::kCompiler_CompileMinInterval, 20);
    ASSERT_EQ(compiler.OnServerBasesOperation(operation), 0u);
    ASSERT_EQ(compiler.Start(), 0u);
    ASSERT_TRUE(provider.WaitFor(1));
    compiler.Stop();
    compiler.Join();
  }
  context->service_directory = nullptr;
  // The trial had no writer; the full compile of the black queue removes its documents.
  ASSERT_GE(tools.with_writer.size(), 2u);
  EXPECT_FALSE(tools.with_writer[0]);
  EXPECT_TRUE(tools.with_writer.back());
  EXPECT_EQ(tools.autox_inits.back(), "OstrelVondrelWhiteRules 2");
}

}  // namespace
