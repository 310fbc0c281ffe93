// Descriptions of messages through the loaded engine: the MIME information of the last check
// or of a given message, entity lists and part records with their ownership, and the
// hash-lookup checksums of a sample.
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "engine/mime/mime_keywords.h"
#include "engine_fixture.h"
#include "foundation/storage/fstorage.h"
#include "tests/doubles/filtration_double.h"
#include "zaq/filtration.h"

namespace {

using namespace engine_test;

const char kRules[] = R"(
function PreprocessDNS(ctx) end
function Interpret(ctx)
  ctx:SetRegister(16, 3)
  ctx:SetRegister(18, 42)
  ctx:SetRate(17)
  ctx:AddExecutedRule("DESCRIBED", 5)
  ctx:GetHeaders(0):AddHeader("X-Quorvane-Info", "checked")
end
)";

// What the content model makes of each bundled sample (its reviewed summary).
struct ModelSummary {
  uint64_t body = 0;
  std::string subject;
  uint64_t distinct_urls = 0;
  int main = -1;
};

std::map<std::string, ModelSummary> ReadModelSummaries() {
  std::map<std::string, ModelSummary> out;
  std::istringstream in(Slurp(fs::path(ZAQ_TEST_SAMPLES_DIR) / ".." / ".." / "engine" / "content" /
                              "model" / "tests" / "data" / "bundled_corpus.summary"));
  std::string line;
  ModelSummary* current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      current = &out[line.substr(3)];
    } else if (current == nullptr) {
      continue;
    } else if (line.rfind("main ", 0) == 0) {
      current->main = std::stoi(line.substr(5));
    } else if (line.rfind("sizes ", 0) == 0) {
      current->body = std::stoull(line.substr(line.find(" body ") + 6));
    } else if (line.rfind("subject \"", 0) == 0) {
      current->subject = line.substr(9, line.size() - 10);
    } else if (line.rfind("urls ", 0) == 0) {
      current->distinct_urls = std::stoull(line.substr(line.find(" distinct ") + 10));
    }
  }
  return out;
}

// A two-part message whose HTML part carries two images as data: URLs.
const char kDataUrlMessage[] =
    "From: a@example.test\r\nTo: b@example.test\r\nSubject: pictures\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain\r\n\r\nsee the pictures http://example.test/a\r\n"
    "--b1\r\nContent-Type: text/html\r\n\r\n"
    "<html><body><p>pictures</p>"
    "<img src=\"data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7\">"
    "<img src=\"data:image/png;base64,aGVsbG8gcG5n\">"
    "<a href=\"http://example.test/a\">a</a></body></html>\r\n"
    "--b1--\r\n";

std::string Base64Decoded(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

class EngineDescriptions : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    OpenSession(kRules);
  }

  ZAQSrvCheckResult* SrvResult() {
    ZAQSrvCheckResult* result = nullptr;
    EXPECT_EQ(0u, engine_->GetSrvResult(session_, &result));
    return result;
  }

  // A scriptable double in the filtration interface's place, for the answers the real plug-in
  // does not give on demand; the plug-in's own object is back before the session goes.
  doubles::FiltrationDouble& Filtration() {
    if (double_ == nullptr) {
      double_ = std::make_unique<doubles::FiltrationDouble>(ZAQDefaultAllocator(), context_.get());
      for (uint32_t i = 0; i < context_->item_count; ++i) {
        InterfaceItem* item = context_->items[i];
        if (item != nullptr && item->interface_id == kInterfaceIdFiltration) {
          swapped_ = item;
          real_ = item->object;
          item->object = double_.get();
        }
      }
    }
    return *double_;
  }

  void TearDown() override {
    if (swapped_ != nullptr) swapped_->object = real_;
    EngineFixture::TearDown();
  }

  std::unique_ptr<doubles::FiltrationDouble> double_;
  InterfaceItem* swapped_ = nullptr;
  PluginInterface* real_ = nullptr;
};

TEST_F(EngineDescriptions, LastCheckDescriptionLeavesTheVerdictAndAgreesWithTheContentModel) {
  const auto summaries = ReadModelSummaries();
  const auto samples = SampleMessages();
  ASSERT_GT(samples.size(), 30u);
  size_t with_main_text = 0;
  size_t filtered_parts = 0;
  size_t with_urls = 0;
  size_t with_parts = 0;
  for (const fs::path& path : samples) {
    SCOPED_TRACE(path.filename().string());
    const std::string message = Slurp(path);
    // The check has every parse and image switch off.
    ASSERT_EQ(0u, Stream(message, 4096));
    const auto lines = Lines();
    const int32_t status = Result()->status;
    ZAQSrvMIMEInfo* info = nullptr;
    ASSERT_EQ(0u, engine_->GetMIMEInfoFromLastCheck(session_, &info));
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(status, Result()->status);
    EXPECT_EQ(17, Result()->rate);
    EXPECT_EQ(lines, Lines());
    EXPECT_EQ(42, SrvResult()->category);
    ASSERT_EQ(1u, SrvResult()->executed_rule_count);
    EXPECT_STREQ("DESCRIBED", SrvResult()->executed_rules[0].rule_id);

    const auto found = summaries.find(path.filename().string());
    ASSERT_NE(summaries.end(), found);
    const ModelSummary& model = found->second;
    EXPECT_EQ(model.body, info->body_size);
    EXPECT_EQ(model.subject, std::string(info->subject != nullptr ? info->subject : "",
                                         info->subject_length));
    // The URLs are those the filtration plug-in marks in the extracted texts (the model's
    // summary was made without marks): each as the message writes it, once.
    std::set<std::string> urls;
    for (uint64_t i = 0; i < info->url_count; ++i) {
      urls.insert(info->urls[i]);
      EXPECT_NE(std::string::npos, message.find(info->urls[i])) << info->urls[i];
    }
    if (info->url_count != 0) ++with_urls;
    EXPECT_EQ(info->url_count, urls.size());
    // Parts without a body, preambles and epilogues are not described.
    if (info->part_count != 0) ++with_parts;
    if (info->main_text_part != nullptr) {
      EXPECT_GE(info->main_text_part, info->parts);
      EXPECT_LT(info->main_text_part, info->parts + info->part_count);
      EXPECT_GE(model.main, 0);
      ++with_main_text;
    }
    // The filtration ran over the text parts although the check had it off: they have the
    // values of its result, the other parts have none.
    for (uint64_t i = 0; i < info->part_count; ++i) {
      const ZAQSrvMIMEPartInfo& part = info->parts[i];
      EXPECT_EQ(part.body != nullptr, part.body_length != 0);
      // A filtered part has the languages the filtration plug-in's processor detected in its
      // extracted text (1033, 1049, ...: the stand-in's empty result had language 0).
      if (part.cf_values[0] != 65535) {
        ++filtered_parts;
        EXPECT_GT(part.cf_values[0], 0);
      } else {
        EXPECT_EQ(65535, part.cf_values[1]);
      }
    }

    // The same message given to the description: the same parts, whatever the check's
    // switches were; the check it replaces is gone from the service result.
    const uint64_t parts = info->part_count;
    const uint64_t body = info->body_size;
    ASSERT_EQ(0u, engine_->GetMIMEInfoFromMIME(session_, message.data(),
                                               static_cast<uint32_t>(message.size()), &info));
    EXPECT_EQ(parts, info->part_count);
    EXPECT_EQ(body, info->body_size);
    EXPECT_EQ(0, SrvResult()->category);
    EXPECT_EQ(0u, SrvResult()->executed_rule_count);
    EXPECT_EQ(-1, Result()->status);
  }
  EXPECT_GT(with_main_text, samples.size() / 2);
  EXPECT_GT(filtered_parts, samples.size() / 2);
  EXPECT_GT(with_urls, 5u);
  EXPECT_GT(with_parts, samples.size() * 3 / 4);
}

TEST_F(EngineDescriptions, RecordsOfEntitiesRoundTripThroughTheirFreeOperations) {
  const std::string message = kDataUrlMessage;
  ASSERT_EQ(0u, Stream(message, 7));
  ContentEntity** entities = nullptr;
  uint64_t count = 0;
  ASSERT_EQ(0u, engine_->GetMimeEntitiesFromLastCheck(session_, &entities, &count));
  ASSERT_EQ(2u, count);
  const ZAQAllocator* allocator = session_->object->GetAllocator();

  // The plain part: one record, no data: URLs.
  ZAQSrvMIMEPartInfo* parts = nullptr;
  uint64_t part_count = 0;
  ASSERT_EQ(0u, engine_->GetMIMEInfoFromMimeEntity(session_, entities[0], &parts, &part_count));
  ASSERT_EQ(1u, part_count);
  EXPECT_EQ(MIME_TYPE_TEXT, parts[0].content_type);
  EXPECT_EQ(MIME_SUBTYPE_PLAIN, parts[0].content_subtype);
  EXPECT_STREQ("text", parts[0].content_type_text);
  EXPECT_STREQ("plain", parts[0].content_subtype_text);
  EXPECT_EQ("see the pictures http://example.test/a",
            std::string(parts[0].body, parts[0].body_length).substr(0, 38));
  EXPECT_EQ(0u, engine_->FreeMimePartsInfo(allocator, parts, part_count));
  parts = reinterpret_cast<ZAQSrvMIMEPartInfo*>(1);
  part_count = 5;
  EXPECT_EQ(0u, engine_->GetDataUrlInfoFromMimeEntity(session_, entities[0], &parts, &part_count));
  EXPECT_EQ(nullptr, parts);
  EXPECT_EQ(0u, part_count);

  // The HTML part: its two data: URLs, each with its payload and media type.
  ASSERT_EQ(0u,
            engine_->GetDataUrlInfoFromMimeEntity(session_, entities[1], &parts, &part_count));
  ASSERT_EQ(2u, part_count);
  EXPECT_EQ(MIME_TYPE_IMAGE, parts[0].content_type);
  EXPECT_EQ(MIME_SUBTYPE_GIF, parts[0].content_subtype);
  EXPECT_EQ(Base64Decoded("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"),
            std::string(parts[0].body, parts[0].body_length));
  EXPECT_EQ(MIME_TYPE_IMAGE, parts[1].content_type);
  EXPECT_EQ("hello png", std::string(parts[1].body, parts[1].body_length));
  EXPECT_EQ(nullptr, parts[1].saved_cf_body);
  EXPECT_EQ(nullptr, parts[1].text);
  // Nothing is freed for a count of 0.
  EXPECT_EQ(1u, engine_->FreeMimePartsInfo(allocator, parts, 0));
  EXPECT_EQ(0u, engine_->FreeMimePartsInfo(allocator, parts, part_count));

  EXPECT_EQ(0u, engine_->GetKwy2InfoFromMimeEntity(session_, entities[1], &parts, &part_count));
  EXPECT_EQ(1u, part_count);
  EXPECT_EQ(0u, engine_->FreeMimePartsInfo(allocator, parts, part_count));
  EXPECT_EQ(1u, engine_->FreeMimeEntities(session_, entities, 0));
  EXPECT_EQ(0u, engine_->FreeMimeEntities(session_, entities, count));

  // The same message given to slot 27 gives the same two entities.
  ASSERT_EQ(0u, engine_->GetMimeEntitiesFromMIME(session_, message.data(), message.size(),
                                                 &entities, &count));
  EXPECT_EQ(2u, count);
  EXPECT_EQ(0u, engine_->FreeMimeEntities(session_, entities, count));

  ZAQSrvMIMEInfo* info = nullptr;
  ASSERT_EQ(0u, engine_->GetMIMEInfoFromLastCheck(session_, &info));
  ASSERT_EQ(2u, info->part_count);
  EXPECT_EQ("pictures", std::string(info->subject, info->subject_length));
}

TEST_F(EngineDescriptions, AnAttachmentPartIsDescribedWithItsTypes) {
  const std::string message =
      "Subject: three parts\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nthe first part\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nthe second part\r\n"
      "--b1\r\nContent-Type: application/octet-stream\r\n\r\nthird\r\n--b1--\r\n";
  ASSERT_EQ(0u, Stream(message, 4096));
  ZAQSrvMIMEInfo* info = nullptr;
  ASSERT_EQ(0u, engine_->GetMIMEInfoFromLastCheck(session_, &info));
  ASSERT_EQ(3u, info->part_count);
  EXPECT_STREQ("application", info->parts[2].content_type_text);
  EXPECT_STREQ("octet-stream", info->parts[2].content_subtype_text);
  EXPECT_EQ("third", std::string(info->parts[2].body, info->parts[2].body_length).substr(0, 5));
}

TEST_F(EngineDescriptions, RefusalsAnswerTheirCodes) {
  ZAQSrvMIMEInfo* info = nullptr;
  ContentEntity** entities = nullptr;
  uint64_t count = 0;
  ZAQSrvMIMEPartInfo* parts = nullptr;
  // Before any check or description.
  EXPECT_EQ(1u, engine_->GetMIMEInfoFromLastCheck(session_, &info));
  EXPECT_EQ(16u, engine_->GetMimeEntitiesFromLastCheck(session_, &entities, &count));
  auto* entity = reinterpret_cast<ContentEntity*>(&count);
  EXPECT_EQ(1u, engine_->GetMIMEInfoFromMimeEntity(session_, entity, &parts, &count));
  EXPECT_EQ(1u, engine_->GetMIMEInfoFromLastCheck(nullptr, &info));
  EXPECT_EQ(1u, engine_->GetMIMEInfoFromMIME(session_, "x", 0, &info));
  EXPECT_EQ(1u, engine_->GetMIMEInfoFromMIME(session_, nullptr, 3, &info));
  EXPECT_EQ(1u, engine_->GetMimeEntitiesFromMIME(session_, "x", 0, &entities, &count));
  EXPECT_EQ(1u, engine_->GetMIMEInfoFromMimeEntity(session_, nullptr, &parts, &count));
  EXPECT_EQ(1u, engine_->FreeMimePartsInfo(nullptr, parts, 1));
  EXPECT_EQ(1u, engine_->FreeMimeEntities(nullptr, entities, 1));
  ZAQSessionImpl empty{};
  EXPECT_EQ(28u, engine_->GetMIMEInfoFromMimeEntity(&empty, entity, &parts, &count));
}

TEST_F(EngineDescriptions, ChecksumsOfASampleAreRepackedIntoTwentyByteEntries) {
  ASSERT_EQ(0u, Stream(kDataUrlMessage, 4096));
  doubles::FiltrationDouble& cf = Filtration();
  std::string seen_sample;
  uint64_t seen_second = 0;
  int seen_flags = 0;
  uint64_t seen_capacity = 0;
  int answer = 3;
  cf.on_make_fuz_checksums = [&](content_filter*, const char* sample, uint64_t size,
                                 const char*, uint64_t second_length, int flags, void* output,
                                 uint64_t capacity) {
    seen_sample.assign(sample, size);
    seen_second = second_length;
    seen_flags = flags;
    seen_capacity = capacity;
    auto* records = static_cast<uint8_t*>(output);
    for (int i = 0; i < answer; ++i) {
      records[i * 17] = static_cast<uint8_t>(0xF0 + i);
      for (int j = 0; j < 16; ++j) records[i * 17 + 1 + j] = static_cast<uint8_t>(i * 16 + j);
    }
    return answer;
  };
  char* out = nullptr;
  uint64_t count = 0;
  ASSERT_EQ(0u, engine_->GetKWYChecksumsFromSample(session_, "sample text", 11, "more", 4, &out,
                                                   &count));
  EXPECT_EQ("sample text", seen_sample);
  EXPECT_EQ(4u, seen_second);
  EXPECT_EQ(6, seen_flags);
  EXPECT_EQ(32u, seen_capacity);
  ASSERT_EQ(3u, count);
  ASSERT_EQ(out, reinterpret_cast<char*>(SrvResult()->checksums));
  EXPECT_EQ(3u, SrvResult()->checksum_count);
  for (int i = 0; i < 3; ++i) {
    int32_t type = 0;
    std::memcpy(&type, out + i * 20, 4);
    EXPECT_EQ(0xF0 + i, type);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(i * 16 + j, static_cast<uint8_t>(out[i * 20 + 4 + j]));
  }

  // The entries go back to the hash-lookup send as the host has them: exactly as many as
  // given (the buffers are exact, so reading past them would be caught), at most 32.
  for (uint64_t given : {3u, 40u}) {
    SCOPED_TRACE(given);
    auto entries = std::make_unique<char[]>(given * 20);
    for (uint64_t i = 0; i < given * 20; ++i) entries[i] = static_cast<char>(i);
    uint16_t value = 7;
    EXPECT_EQ(22u, engine_->SendKWYChecksums(session_, entries.get(), given, 5, 2, &value));
  }
  uint16_t value = 0;
  const struct {
    uint64_t count;
    uint32_t timeout;
    int kind;
    uint16_t* value;
  } refused[] = {{1, 5, 1, &value}, {1, 5, 5, &value}, {1, 0, 3, &value}, {0, 5, 4, &value},
                 {1, 5, 2, nullptr}};
  for (const auto& c : refused) {
    EXPECT_EQ(1u, engine_->SendKWYChecksums(session_, out, c.count, c.timeout, c.kind, c.value));
  }

  answer = 0;
  EXPECT_EQ(0u, engine_->GetKWYChecksumsFromSample(session_, "x", 1, nullptr, 0, &out, &count));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0u, count);
  EXPECT_EQ(0u, SrvResult()->checksum_count);
  answer = -1;
  EXPECT_EQ(16u, engine_->GetKWYChecksumsFromSample(session_, "x", 1, nullptr, 0, &out, &count));
  EXPECT_TRUE(Logged("couldn't calculate FUZ content checksums"));
  cf.on_make_fuz_checksums = nullptr;
}

// With the real plug-in the entries are its own records of the sample, repacked: the same
// records a filter of the test's own over the base makes.
TEST_F(EngineDescriptions, ChecksumsOfTheLoadedPluginAreItsRecords) {
  const std::string sample =
      "the quarterly report is attached and the figures for the northern region look good "
      "again this year so the board meeting can go ahead as planned next week";
  char* out = nullptr;
  uint64_t count = 0;
  ASSERT_EQ(0u, engine_->GetKWYChecksumsFromSample(session_, sample.data(),
                                                   static_cast<uint32_t>(sample.size()), "more", 4,
                                                   &out, &count));
  auto* cf = FindInterfaceAs<CFLibraryInterface>(context_.get(), kInterfaceIdFiltration);
  ASSERT_NE(nullptr, cf);
  fstorage* storage = fstorage_create(ZAQDefaultAllocator());
  const uint32_t project = 2;
  ASSERT_EQ(0, fstorage_connect_shared(storage, ZAQToUtf16((dir_ / "base.fs").string()).c_str(),
                                       &project));
  content_filter* filter = cf->filter_open_fs(ZAQDefaultAllocator(), context_.get(), storage);
  ASSERT_NE(nullptr, filter);
  uint8_t records[32 * 17] = {};
  const int made = cf->MakeFUZChecksums(filter, sample.data(), sample.size(), "more", 4, 6,
                                        records, 32);
  EXPECT_EQ(0, cf->filter_close(filter));
  fstorage_destroy(storage);
  ASSERT_GT(made, 0);
  ASSERT_EQ(static_cast<uint64_t>(made), count);
  for (int i = 0; i < made; ++i) {
    int32_t type = 0;
    std::memcpy(&type, out + i * 20, 4);
    EXPECT_EQ(records[i * 17], type);
    EXPECT_EQ(0, std::memcmp(records + i * 17 + 1, out + i * 20 + 4, 16));
  }
}

}  // namespace
