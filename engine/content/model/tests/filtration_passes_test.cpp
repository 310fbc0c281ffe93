// The filtration passes of the content interpreter against the scripted filtration stand-in:
// what the extractors are asked for, how their results and marks are taken, the check of a
// part, and the state kept across runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/content/html_features.h"
#include "engine/content/model/content_interpreter.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"

namespace {

// What one extractor of a test does: its output and marks are set by the test.
struct ScriptedExtractor {
  // Has to stay the first member: the struct is handed out cast to cf_text_extractor*, so the same
  // address must also be that of the head, where the marks and their count are published after a
  // run.
  cf_text_extractor_head head;
  cf_text_sink sink = nullptr;
  // Owns the records that head.marks points into, so they last until the extractor is deleted.
  std::vector<cf_extractor_mark> marks;
  uint32_t flags;
  uint32_t kinds;
  cf_html_features_slot* slot;
};

struct Script {
  // Per run: status, the text handed to the sink (null: the input), marks as
  // {code, position} with the end bit set on the last.
  struct Run {
    int16_t status = 0;
    const char* output = nullptr;
    std::vector<std::pair<uint16_t, uint64_t>> marks;
    bool html_features = false;
    uint32_t kind = 0;
    bool end_bit = true;  // false: an extractor that never marks its last record
  };
  // Used up in run order across all extractors, not per extractor: an HTML body with its two
  // extractors takes two entries before a subject pass takes the third.
  std::vector<Run> runs;
  // Keeps counting past the end of runs; a run with no entry gets the default Run, which succeeds,
  // echoes its input and sets no marks.
  size_t next = 0;
  std::vector<std::pair<uint32_t, uint32_t>> created;  // flags, kinds
  bool fail_create = false;
};

class FiltrationPassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(allocator_.record(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    cf_ = doubles::RegisterFiltrationDouble(context_.get());
    ASSERT_NE(nullptr, cf_);
    cf_->on_create_extractor = [this](const ZAQAllocator*, LoaderContext*, uint32_t flags,
                                      uint32_t kinds, uint64_t user_value,
                                      cf_html_features_slot* slot) -> cf_text_extractor* {
      // Recorded before the failure check, so a refused request still shows up in created.
      script_.created.emplace_back(flags, kinds);
      if (script_.fail_create) return nullptr;
      // Plain new, outside the tracked allocator: TearDown's live count does not see extractors,
      // and on_run_and_destroy is what deletes them.
      auto* x = new ScriptedExtractor{{user_value, nullptr, 0}, nullptr, {}, flags, kinds, slot};
      return reinterpret_cast<cf_text_extractor*>(x);
    };
    cf_->on_set_extractor_option = [](cf_text_extractor* e, cf_text_sink sink) {
      reinterpret_cast<ScriptedExtractor*>(e)->sink = sink;
    };
    cf_->on_run_extractor = [this](cf_text_extractor* e, const char* data,
                                   uint64_t length) -> int16_t {
      auto* x = reinterpret_cast<ScriptedExtractor*>(e);
      Script::Run run;
      if (script_.next < script_.runs.size()) run = script_.runs[script_.next];
      ++script_.next;
      // Remembered for on_get_extractor_kind, which ignores its argument and answers for whichever
      // extractor ran last.
      last_kind_ = run.kind;
      // Null and "" differ: null echoes the input, while "" hands an empty text to the sink.
      const std::string out = run.output != nullptr ? run.output : std::string(data, length);
      if (x->sink != nullptr) x->sink(e, out.data(), out.size());
      for (const auto& [code, position] : run.marks) x->marks.push_back({code, 0, position});
      // This bit goes into the flags field of the last record. It is separate from the 0x8000 that
      // tests put into a code to close a span.
      if (!x->marks.empty() && run.end_bit) x->marks.back().flags |= 0x8000;
      x->marks.shrink_to_fit();  // a read past the records is one past the block
      // Read after shrink_to_fit, which may move the records; a pointer taken earlier could
      // dangle.
      x->head.marks = x->marks.empty() ? nullptr : x->marks.data();
      x->head.mark_count = x->marks.size();
      // Features are made just when the run asks for them and the interpreter passed a slot at
      // creation. The factory in that slot builds the object, so it is the interpreter's own kind.
      if (run.html_features && x->slot != nullptr) {
        Features::Held<Features::IHtmlFeatures> made =
            x->slot->factory->CreateHtmlFeatures(x->slot->argument);
        Features::ITagInfoWriter* tag = made.object->AddTag("img", false);
        tag->AddAttribute("src", "data:text/plain;base64,SGVsbG8=");
        // An attribute that is no data URL, so a count of one data URL shows that values are told
        // apart.
        tag->AddAttribute("alt", "no data here");
        x->slot->features = made.object;
      }
      return run.status;
    };
    cf_->on_get_extractor_kind = [this](cf_text_extractor*) { return last_kind_; };
    cf_->on_run_and_destroy = [](cf_text_extractor* e, const char*, uint64_t) -> int16_t {
      delete reinterpret_cast<ScriptedExtractor*>(e);
      return 0;
    };
  }
  void TearDown() override {
    // The interpreter works on the context and both use the allocator, so it goes first, then the
    // context, and the live count is read last.
    interpreter_.reset();
    context_.reset();
    EXPECT_EQ(0u, allocator_.live());
  }

  // Replaces the interpreter, so entities from an earlier Load must not be used afterwards.
  // Callbacks set on cf_ stay in place.
  ContentEntity* Load(const std::string& message) {
    interpreter_ = std::make_unique<ContentInterpreter>(
        allocator_.record(), context_.get(), reinterpret_cast<content_filter*>(&filter_));
    EXPECT_EQ(0, interpreter_->put_data(reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), true));
    // Cleared after the message is parsed, so created and next start from zero for the passes a
    // test asks for. It also means that a test must fill script_ after Load, not before.
    script_ = Script{};
    return interpreter_->get_root_entity();
  }

  // Turns a missing body into an empty string, so it cannot tell the two apart.
  static std::string CfBody(ContentEntity* e) {
    uint64_t length = 0;
    const char* text = e->get_cf_body(&length);
    return text == nullptr ? std::string() : std::string(text, length);
  }

  TrackingAllocator allocator_;
  host::LoaderContextOwner context_;
  doubles::FiltrationDouble* cf_ = nullptr;
  std::unique_ptr<ContentInterpreter> interpreter_;
  Script script_;
  uint32_t last_kind_ = 0;
  // A content filter as the engine reads it after a check.
  int work_list_ = 0, terms_ = 0, hits_ = 0;
  // Declared after terms_ and before filter_, which stores its address. Just addresses are taken
  // here; the ints behind them serve as distinct handles that callbacks can compare.
  cf_filterdb_head database_ = [this] {
    cf_filterdb_head head{};
    head.terms = reinterpret_cast<cf_terms_base*>(&terms_);
    return head;
  }();
  cf_content_filter_head filter_{nullptr, nullptr, 0xFE1215EC,
                                 reinterpret_cast<filterdb*>(&database_), 0,
                                 reinterpret_cast<cf_work_list*>(&work_list_),
                                 reinterpret_cast<cf_signature_hits*>(&hits_)};
};

TEST_F(FiltrationPassesTest, ExtractorRequestOfTheBodyPass) {
  // Flags are written as separate bits to show what varies: 0x2A0000 is in all four rows, the low
  // number changes with the charset, and the PDF row, which names no charset, has none.
  const struct {
    const char* header;
    uint32_t flags;
    uint32_t kinds;
    size_t extractors;
  } cases[] = {
      {"Content-Type: text/plain; charset=koi8-r", 13 | 0x10000 | 0x2A0000, 0x1, 1},
      {"Content-Type: text/plain; charset=utf-8", 22 | 0x40000 | 0x2A0000, 0x1, 1},
      {"Content-Type: text/html; charset=big5", 33 | 0x40000 | 0x800000 | 0x2A0000, 0x4, 2},
      {"Content-Type: application/pdf", 0x10000 | 0x2A0000, 0x40, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    ContentEntity* root = Load(std::string(c.header) + "\n\nbody text\n");
    ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText));
    // Plain text makes do with one extractor; HTML and PDF ask for a second, whose request is the
    // same whatever the first one was.
    ASSERT_EQ(c.extractors, script_.created.size());
    EXPECT_EQ(c.flags, script_.created[0].first);
    EXPECT_EQ(c.kinds, script_.created[0].second);
    if (c.extractors == 2) {
      EXPECT_EQ(0x80000u, script_.created[1].first);
      EXPECT_EQ(1u, script_.created[1].second);
    }
    // With no runs scripted the extractors echo their input, so the body must come through
    // unchanged, final newline included.
    EXPECT_EQ("body text\n", CfBody(root));
  }
}

TEST_F(FiltrationPassesTest, ExtractorResultsAndFailures) {
  // Three of the negative statuses are tolerated and the step counts as done. The other two turn
  // into error 12, and an extractor that cannot be created gives 16.
  const struct {
    int16_t status;
    bool fail_create;
    int code;
  } cases[] = {
      {-4, false, 0}, {-6, false, 0}, {-35, false, 0}, {-5, false, 12}, {-14, false, 12},
      {0, true, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ContentEntity* root = Load("Content-Type: text/plain\n\nsome text\n");
    script_.runs = {{c.status, nullptr, {}, false, 0}};
    script_.fail_create = c.fail_create;
    EXPECT_EQ(c.code, interpreter_->interpret_entity(root, kStepFilterText));
    // The done bit must agree with the return code in both directions: set on 0, clear on an
    // error.
    EXPECT_EQ(c.code == 0, (root->get_done_steps() & kStepFilterText) != 0);
    if (c.code != 0) {
      // The bit stays clear, so a later request runs the pass again.
      script_ = Script{};
      EXPECT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText));
      EXPECT_EQ("some text\n", CfBody(root));
    }
  }
}

TEST_F(FiltrationPassesTest, UrlsFromBothExtractorsAndTheirMarks) {
  // The first extractor marks the link it wrote; the second finds the visible address.
  ContentEntity* root = Load("Content-Type: text/html\n\n<a href=\"http://a.example/\">x</a> www.b.example\n");
  // The link is 17 characters long, so it spans 0 to 17, and the visible address starts at 20 and
  // ends at 33. The repeated opening mark at 0 must not yield a second URL, and the 0x2 mark at 21
  // must not break the span around it. The second run has no output of its own, and its positions
  // count in the text the first one wrote.
  script_.runs = {
      {0, "http://a.example/ x www.b.example", {{0x9, 0}, {0x9, 0}, {0x9 | 0x8000, 17}}, false, 4},
      {0, nullptr, {{0x9, 20}, {0x2, 21}, {0x9 | 0x8000, 33}}, false, 0},
  };
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText));
  EXPECT_EQ(2u, root->url_count());
  uint64_t length = 0;
  // Built from the pointer without the length, so this also relies on each stored URL being
  // terminated.
  EXPECT_EQ("http://a.example/", std::string(root->get_url(0, &length)));
  EXPECT_EQ("www.b.example", std::string(root->get_url(1, &length)));
  EXPECT_EQ(nullptr, root->get_url(2, &length));
  uint64_t count = 0;
  const cf_span* marks = root->get_cf_body_marks(&count);
  ASSERT_EQ(2u, count);
  const uint64_t second_start = marks[1].offset;
  const uint64_t second_length = marks[1].length;
  EXPECT_EQ(20u, second_start);
  EXPECT_EQ(13u, second_length);
  EXPECT_EQ(MIME_SUBTYPE_HTML, *root->get_subtype_code());
}

// Spans in start order, whichever extractor gave them; of two with one start the first given
// (the first extractor's) is kept.
TEST_F(FiltrationPassesTest, SpansOfBothExtractorsInStartOrderTheFirstOfAStartKept) {
  ContentEntity* root = Load("Content-Type: text/html\n\n<p>x</p>\n");
  script_.runs = {
      {0, "www.q.ex http://a.example/long tail", {{0x9, 9}, {0x9 | 0x8000, 30}}, false, 4},
      {0, nullptr, {{0x9, 0}, {0x9 | 0x8000, 8}, {0x9, 9}, {0x9 | 0x8000, 16}}, false, 0},
  };
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText));
  ASSERT_EQ(2u, root->url_count());
  uint64_t length = 0;
  EXPECT_EQ("www.q.ex", std::string(root->get_url(0, &length)));
  EXPECT_EQ("http://a.example/long", std::string(root->get_url(1, &length)));
  uint64_t count = 0;
  const cf_span* marks = root->get_cf_body_marks(&count);
  ASSERT_EQ(2u, count);
  const uint64_t start = marks[1].offset;
  const uint64_t span = marks[1].length;
  EXPECT_EQ(9u, start);
  // 30 - 9 = 21, the first extractor's length; the rival would have given 7.
  EXPECT_EQ(21u, span);
}

// The records the extractor reports bound the walk, with or without the last-record bit.
TEST_F(FiltrationPassesTest, MarksWithoutTheLastBitEndAtTheirCount) {
  ContentEntity* root = Load("Content-Type: text/plain\n\nhttp://a.example/ x\n");
  script_.runs = {{0, nullptr, {{0x9, 0}, {0x9 | 0x8000, 17}}, false, 0, false}};
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText));
  EXPECT_EQ(1u, root->url_count());
}

TEST_F(FiltrationPassesTest, SpansWithoutAUrlOrOutsideTheTextAddNothing) {
  ContentEntity* root = Load("Content-Type: text/plain\n\nplain words here\n");
  // The first span covers "plain", which is no URL. The second opens inside the 17-character text
  // but closes at 4000, far beyond it, so it must be dropped without reading that far.
  script_.runs = {{0, nullptr, {{0x9, 0}, {0x9 | 0x8000, 5}, {0x9, 6}, {0x9 | 0x8000, 4000}}, false, 0}};
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText));
  EXPECT_EQ(0u, root->url_count());
  uint64_t count = 0;
  root->get_cf_body_marks(&count);
  EXPECT_EQ(1u, count);  // the span inside the text is still a mark
}

TEST_F(FiltrationPassesTest, HtmlFeaturesAndTheirDataUrls) {
  ContentEntity* root = Load("Content-Type: text/html\n\n<img src=\"data:text/plain;base64,SGVsbG8=\">\n");
  // The output is empty but features are requested, so whatever is found below comes from the tag
  // and not from the text.
  script_.runs = {{0, "", {}, true, 4}};
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText));
  ASSERT_NE(nullptr, root->html_features());
  EXPECT_EQ(1u, root->html_features()->GetTagsCount());
  ASSERT_NE(nullptr, root->data_url_features());
  // The scripted tag has two attributes, and just src holds a data URL.
  EXPECT_EQ(1u, root->data_url_features()->GetDataUrlsCount());
  // Plain text has no tags, so no data-URL features.
  root = Load("Content-Type: text/plain\n\nsee data:text/plain;base64,SGVsbG8=\n");
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText));
  EXPECT_EQ(nullptr, root->data_url_features());
}

TEST_F(FiltrationPassesTest, ANewFilterReplacesTheBodyUrlsAndKeepsTheSubjects) {
  ContentEntity* root = Load("Subject: http://s.example/\nContent-Type: text/html\n\n"
                             "<p>http://a.example/ http://b.example/</p>\n");
  // Positions count in the echoed markup: "<p>" takes 0 to 3, the first URL 3 to 20, a space
  // follows, and the second runs from 21 to 38.
  const Script::Run body = {0, nullptr, {{0x9, 3}, {0x9 | 0x8000, 20}, {0x9, 21}, {0x9 | 0x8000, 38}},
                            false, 0};
  const Script::Run none = {0, nullptr, {}, false, 0};
  const Script::Run subject = {0, nullptr, {{0x9, 0}, {0x9 | 0x8000, 17}}, false, 0};
  // Body pass (two extractors), subject pass, then twice a body pass after a new filter.
  script_.runs = {body, none, subject, body, none, body, none};
  const auto urls = [&] {
    std::vector<std::string> out;
    uint64_t length = 0;
    for (uint64_t i = 0; i < root->url_count(); ++i) {
      const char* url = root->get_url(i, &length);
      out.emplace_back(url, length);
    }
    // Sorted, so the comparison is about which URLs are held and how often, not their order. A
    // body URL left over from an earlier pass would show as a duplicate.
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> expected = {"http://a.example/", "http://b.example/",
                                             "http://s.example/"};
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepSubject | kStepFilterText));
  EXPECT_EQ(expected, urls());
  for (int i = 0; i < 2; ++i) {
    // Makes the body pass due again even though the filter passed is null. The subject step is not
    // requested again, so its URL has to survive from the first run.
    interpreter_->set_content_filter(nullptr);
    ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText));
    EXPECT_EQ(expected, urls());
  }
}

// The reset before a filtration run, under the same filter, asks for the body pass again:
// it takes the last pass's text, marks and features and gathers the same URLs in the same
// order, without running the extractors over the body again.
TEST_F(FiltrationPassesTest, AResetUnderTheSameFilterTakesTheLastBodyPass) {
  ContentEntity* root = Load("Subject: http://s.example/\nContent-Type: text/html\n\n"
                             "<p>http://a.example/ http://b.example/</p>\n");
  // Here the output is given without the markup, so the spans start at 0 and 18 and end at 17 and
  // 35.
  const Script::Run body = {0, "http://a.example/ http://b.example/",
                            {{0x9, 0}, {0x9 | 0x8000, 17}, {0x9, 18}, {0x9 | 0x8000, 35}}, true, 0};
  const Script::Run none = {0, nullptr, {}, false, 0};
  const Script::Run subject = {0, nullptr, {{0x9, 0}, {0x9 | 0x8000, 17}}, false, 0};
  // The first pass takes three entries. The last two are there for a repeated subject pass, which
  // the closing count of created extractors shows does not happen.
  script_.runs = {body, none, subject, subject, subject};
  const auto urls = [&] {
    std::vector<std::string> out;
    uint64_t length = 0;
    for (uint64_t i = 0; i < root->url_count(); ++i) {
      const char* url = root->get_url(i, &length);
      out.emplace_back(url, length);
    }
    // Left unsorted, unlike in the test above, because the order of the URLs must also come back
    // the same.
    return out;
  };
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText | kStepSubject));
  const std::vector<std::string> first = urls();
  ASSERT_EQ(3u, first.size());
  const std::string text = CfBody(root);
  // Kept as a pointer: after each reset the very same object must be returned, not an equal one
  // built anew.
  const Features::IHtmlFeatures* features = root->html_features();
  ASSERT_NE(nullptr, features);
  // Taken after the first run, so that one more extractor created in the loop changes the count.
  const size_t created = script_.created.size();
  const auto subject_text = [&] {
    uint64_t length = 0;
    const char* text = root->get_subject_text(&length);
    return text != nullptr ? std::string(text, length) : std::string("(none)");
  };
  ASSERT_EQ("http://s.example/", subject_text());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(0, interpreter_->reset_cf_state());
    // The reset really drops the URLs, so the equal list below was gathered again and is not just
    // left over.
    EXPECT_EQ(0u, root->url_count());
    ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText | kStepSubject));
    EXPECT_EQ("http://s.example/", subject_text());
    EXPECT_EQ(first, urls());
    EXPECT_EQ(text, CfBody(root));
    EXPECT_EQ(features, root->html_features());
    uint64_t count = 0;
    root->get_cf_body_marks(&count);
    // Two body marks and one subject mark on each round: taking the kept marks again must not
    // append them to the earlier ones.
    EXPECT_EQ(2u, count);
    root->get_subject_marks(&count);
    EXPECT_EQ(1u, count);
  }
  // No pass ran again: the subject's URL is the one its first pass collected.
  EXPECT_EQ(created, script_.created.size());
}

TEST_F(FiltrationPassesTest, SavedTextSurvivesANewFilter) {
  ContentEntity* root = Load("Content-Type: text/plain\n\noriginal\n");
  script_.runs = {{0, "first run", {}, false, 0}, {0, "second run", {}, false, 0}};
  // Just the saved text is requested, yet a single run fills the current body as well.
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepSavedFilterText));
  EXPECT_EQ("first run", CfBody(root));
  // The new filter clears the body step, so the next request uses the second scripted run. The
  // saved copy must not follow it.
  interpreter_->set_content_filter(nullptr);
  EXPECT_EQ(0u, root->get_done_steps() & kStepFilterText);
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText));
  EXPECT_EQ("second run", CfBody(root));
  uint64_t length = 0;
  const char* saved = root->get_saved_cf_body(&length);
  EXPECT_EQ("first run", std::string(saved, length));
}

TEST_F(FiltrationPassesTest, CheckOfAPartAndTheResultsKeptByReset) {
  ContentEntity* root = Load("Subject: hello\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                             "Content-Type: text/plain\n\nfirst part\n--b\n"
                             "Content-Type: text/plain\n\nsecond\n--b--\n");
  std::vector<std::string> seen;
  cf_->on_filter_check = [&](content_filter* filter, const cf_document* subject,
                             const cf_document* body, cf_check_result*, int) {
    EXPECT_EQ(reinterpret_cast<content_filter*>(&filter_), filter);
    // A part with neither subject nor file name passes a null text, from which a std::string must
    // not be built.
    seen.push_back(std::string(subject->text != nullptr ? subject->text : "", subject->length) +
                   "|" + std::string(body->text, body->length));
    // Allocated like the interpreter's own blocks, so a result that it fails to free is caught in
    // TearDown.
    cf_check_result* r = doubles::FiltrationDouble::MakeResult(allocator_.record());
    doubles::FiltrationDouble::AddHit(r, 3, 1.0);
    return r;
  };
  std::vector<int> modes;
  // Called once for each checked part. The hit added to the record on each call makes its count
  // equal the number of merges, and the modes are kept to compare against the kind of multipart.
  cf_->on_merge_check_result = [&](cf_work_list* list, cf_check_result* record, int mode) {
    EXPECT_EQ(reinterpret_cast<cf_work_list*>(&work_list_), list);
    modes.push_back(mode);
    doubles::FiltrationDouble::AddHit(record, 3, 1.0);
    return 0;
  };
  // Raised when a list is handed out and lowered when it is freed, so they show how many are held.
  // The lists are plain new ints that the tracked allocator does not see.
  int live_terms = 0, live_hits = 0;
  cf_->on_get_matched_terms = [&](cf_terms_base* terms) {
    EXPECT_EQ(reinterpret_cast<cf_terms_base*>(&terms_), terms);
    ++live_terms;
    return reinterpret_cast<cf_matched_terms*>(new int(0));
  };
  cf_->on_free_matched_terms = [&](cf_matched_terms* list) {
    --live_terms;
    delete reinterpret_cast<int*>(list);
  };
  cf_->on_copy_signature_hits = [&](cf_signature_hits* hits) {
    EXPECT_EQ(reinterpret_cast<cf_signature_hits*>(&hits_), hits);
    ++live_hits;
    return reinterpret_cast<cf_signature_hits*>(new int(0));
  };
  cf_->on_free_signature_hits = [&](cf_signature_hits* hits) {
    --live_hits;
    delete reinterpret_cast<int*>(hits);
  };
  ContentEntity* first = interpreter_->get_next_entity(root);
  ContentEntity* second = interpreter_->get_next_entity(first);
  ASSERT_NE(nullptr, second);
  // The check alone is asked for, but the callback receives the part's body, so the text pass is
  // run as a prerequisite.
  ASSERT_EQ(0, interpreter_->interpret_entity(first, kStepFilterCheck));
  ASSERT_EQ(0, interpreter_->interpret_entity(second, kStepFilterCheck));
  // The main text entity's check carries the message subject; another part its file name.
  EXPECT_EQ((std::vector<std::string>{"hello|first part", "|second"}), seen);
  ASSERT_NE(nullptr, first->get_cf_result());
  // The first part goes in with mode 0 and the next one, under multipart/mixed, with mode 1.
  EXPECT_EQ((std::vector<int>{0, 1}), modes);
  EXPECT_EQ(2u, interpreter_->get_cf_document()->count);
  EXPECT_NE(nullptr, first->get_matched_terms());
  EXPECT_NE(nullptr, second->get_category_hits());
  // Each checked part holds its own list of terms and its own copy of the hits, hence two of each.
  EXPECT_EQ(2, live_terms);
  EXPECT_EQ(2, live_hits);
  interpreter_->finish_cf_results();
  EXPECT_EQ(&filter_, first->get_cf_result()->items[0].stamp);
  // A part with a result keeps its state; one without starts over.
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepFilterText));
  EXPECT_EQ(0, interpreter_->reset_cf_state());
  EXPECT_NE(0u, first->get_done_steps() & kStepFilterCheck);
  EXPECT_EQ(0u, root->get_done_steps() & kStepFilterText);
  // The parts of an alternative merge by keeping the larger score.
  modes.clear();
  // Load destroys the previous interpreter, which has to free the lists of its two parts.
  root = Load("Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
              "one\n--b\nContent-Type: text/html\n\n<p>two</p>\n--b--\n");
  for (ContentEntity* e = interpreter_->get_next_entity(root); e != nullptr;
       e = interpreter_->get_next_entity(e)) {
    ASSERT_EQ(0, interpreter_->interpret_entity(e, kStepFilterCheck));
  }
  // Again mode 0 for the first part, but 2 for the second, since the parent is now an alternative.
  EXPECT_EQ((std::vector<int>{0, 2}), modes);
  // Done here and not left to TearDown, because the free callbacks count into locals of this test.
  // Reaching zero covers the parts of both messages.
  interpreter_.reset();
  EXPECT_EQ(0, live_terms);
  EXPECT_EQ(0, live_hits);
  // A failed check is error 12 and leaves the bit clear.
  cf_->on_filter_check = nullptr;
  ContentEntity* again = Load("Content-Type: text/plain\n\ntext\n");
  EXPECT_EQ(12, interpreter_->interpret_entity(again, kStepFilterCheck));
  EXPECT_EQ(0u, again->get_done_steps() & kStepFilterCheck);
}

}  // namespace
