// The content interpreter over real messages of Python's e-mail test suite and small made-up
// ones, with the code-page plug-in loaded and the filtration stand-in scripted to extract
// text as it is and mark each "http://" address.
#include "engine/content/model/content_interpreter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/mime/mime_entity.h"
#include "foundation/core/errors.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"

namespace {

// Tests that name a file such as "msg_02.txt" need this directory to be installed.
const char kPythonMessages[] = "/usr/lib/python3.11/test/test_email/data/";

// A name of Python's e-mail test messages, or a full path.
std::string ReadMessage(const std::string& name) {
  // Binary mode keeps the line ends as they are, which the size tests depend on. A file that
  // cannot be opened records a failure and yields an empty string, so the caller goes on.
  std::ifstream in(name[0] == '/' ? name : std::string(kPythonMessages) + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Text(const char* data, uint64_t length) {
  // Building a std::string from a null pointer is undefined, so null becomes an empty string. A
  // test that has to tell null from empty must look at the pointer itself.
  return data == nullptr ? std::string() : std::string(data, length);
}

// One text of an entity, its length read after the call.
template <typename Result>
std::string Get(ContentEntity* e, Result (ContentEntity::*get)(uint64_t*)) {
  uint64_t length = 0;
  // The call stands in a statement of its own. Inside the argument list of Text, length could be
  // copied before the getter had filled it in. The cast lets getters of char and unsigned char
  // share this helper.
  const auto* data = reinterpret_cast<const char*>((e->*get)(&length));
  return Text(data, length);
}

// An extractor that hands its input on unchanged and marks every "http://" address up to
// the next blank, angle bracket or line end.
struct FakeExtractor {
  // Stays first, so that the extractor's address is also the address of its head, where the marks
  // are published.
  cf_text_extractor_head head;
  cf_text_sink sink = nullptr;
  // Backs head.marks, which points into this vector, so the marks last as long as the extractor
  // does.
  std::vector<cf_extractor_mark> marks;
  uint32_t flags = 0;
  uint32_t kinds = 0;
};

// Installs the four callbacks of an extractor's life: create, set the sink, run, destroy. The
// casts between FakeExtractor and cf_text_extractor hold because these callbacks are the ones that
// make and delete the object. A flags_seen vector must outlive the creation callback, which keeps
// its address.
void ScriptExtractor(doubles::FiltrationDouble* cf, std::vector<uint32_t>* flags_seen = nullptr) {
  cf->on_create_extractor = [flags_seen](const ZAQAllocator*, LoaderContext*, uint32_t flags,
                                         uint32_t kinds, uint64_t user_value,
                                         cf_html_features_slot*) {
    // Comes from the ordinary heap, so it does not show in the fixture's live count. The destroy
    // callback below deletes it.
    auto* x = new FakeExtractor;
    x->head = cf_text_extractor_head{user_value, nullptr, 0};
    x->flags = flags;
    x->kinds = kinds;
    if (flags_seen != nullptr) flags_seen->push_back(flags);
    return reinterpret_cast<cf_text_extractor*>(x);
  };
  cf->on_set_extractor_option = [](cf_text_extractor* e, cf_text_sink sink) {
    reinterpret_cast<FakeExtractor*>(e)->sink = sink;
  };
  cf->on_run_extractor = [](cf_text_extractor* e, const char* data, uint64_t length) -> int16_t {
    auto* x = reinterpret_cast<FakeExtractor*>(e);
    const std::string text(data, length);
    for (size_t at = text.find("http://"); at != std::string::npos; at = text.find("http://", at + 1)) {
      size_t end = text.find_first_of(" \t\r\n<>\"", at);
      if (end == std::string::npos) end = text.size();
      // Marks go in as pairs, start then end. Both have the same low bits and the end has 0x8000
      // added. The end offset is that of the first byte after the address.
      x->marks.push_back({0x9, 0, at});
      x->marks.push_back({0x9 | 0x8000, 0, end});
    }
    if (!x->marks.empty()) x->marks.back().flags |= 0x8000;
    // Taken after the last push_back, since growth would move the array. With no marks the head
    // gets null, because data() of an empty vector need not be null.
    x->head.marks = x->marks.empty() ? nullptr : x->marks.data();
    x->head.mark_count = x->marks.size();
    // The sink runs last, so it finds the marks already in the head. Its return value becomes the
    // result of the run, and without a sink the run reports 0.
    return x->sink != nullptr ? x->sink(e, data, length) : 0;
  };
  // Passes nothing to the sink and frees the extractor together with its marks, so whoever needs
  // the marks has to copy them before this.
  cf->on_run_and_destroy = [](cf_text_extractor* e, const char*, uint64_t) -> int16_t {
    delete reinterpret_cast<FakeExtractor*>(e);
    return 0;
  };
}

class ContentInterpreterTest : public ::testing::Test {
 protected:
  // The code-page library must be loaded before a message is read, as the subject, header and body
  // tests expect text converted to UTF-8. The extractor script is installed here too, so that the
  // URL tests find it in place.
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(allocator_.record(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    filtration_ = doubles::RegisterFiltrationDouble(context_.get());
    ASSERT_NE(nullptr, filtration_);
    ScriptExtractor(filtration_);
  }
  void TearDown() override {
    // The interpreter was given the context and the allocator, so it goes first, then the context,
    // and the live count is read at the end.
    interpreter_.reset();
    context_.reset();
    EXPECT_EQ(0u, allocator_.live());
  }

  ContentInterpreter& Load(const std::string& message) {
    // Each Load makes a new interpreter and drops the previous one, so entity pointers from an
    // earlier message are invalid afterwards. Tests that load twice fetch their root again.
    interpreter_ = std::make_unique<ContentInterpreter>(allocator_.record(), context_.get(), nullptr);
    // The whole message goes in with one call whose last argument is true. A failing code is
    // recorded, but the interpreter is still returned.
    EXPECT_EQ(0, interpreter_->put_data(reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), true));
    return *interpreter_;
  }

  // The walk as "type/subtype" codes with kind letters: p preamble, e epilogue, u decoded.
  std::vector<std::string> Walk(uint32_t steps_each = 0) {
    std::vector<std::string> out;
    // Entities are told apart by address, which exposes a walk that comes back to one it has
    // already given.
    std::set<ContentEntity*> seen;
    for (ContentEntity* e = interpreter_->get_root_entity(); e != nullptr;
         e = interpreter_->get_next_entity(e)) {
      EXPECT_TRUE(seen.insert(e).second) << "entity visited twice";
      // The steps run before the next entity is asked for, so children that a step adds are met in
      // the same walk. With 0 the tree is walked without interpreting anything.
      if (steps_each != 0) {
        EXPECT_EQ(0, interpreter_->interpret_entity(e, steps_each));
      }
      // Read after the step because the step can change the codes: a text/plain root that holds a
      // uuencoded block turns from 2/2 into 10/2. A preamble of plain text comes out as "2/2p".
      std::string item = std::to_string(*e->get_type_code()) + "/" + std::to_string(*e->get_subtype_code());
      if (e->get_kind_flags() & kEntityPreamble) item += "p";
      if (e->get_kind_flags() & kEntityEpilogue) item += "e";
      if (e->get_kind_flags() & kEntityUudecoded) item += "u";
      out.push_back(item);
    }
    return out;
  }

  // Declared first and so destroyed last, after the context and the interpreter that use it.
  TrackingAllocator allocator_;
  host::LoaderContextOwner context_;
  doubles::FiltrationDouble* filtration_ = nullptr;
  std::unique_ptr<ContentInterpreter> interpreter_;
};

TEST_F(ContentInterpreterTest, WalkVisitsEachEntityOnceInDocumentOrder) {
  Load(ReadMessage("msg_05.txt"));
  // The structure step adds the preamble while the walk goes on; it still comes first.
  EXPECT_EQ((std::vector<std::string>{"3/28", "2/2p", "2/2", "2/2", "4/10", "2/2"}),
            Walk(kStepStructure));
  // A second walk meets the same entities in the same order.
  EXPECT_EQ((std::vector<std::string>{"3/28", "2/2p", "2/2", "2/2", "4/10", "2/2"}), Walk());
}

TEST_F(ContentInterpreterTest, PreambleAndEpilogueAroundThePartsWhicheverWrapsFirst) {
  const std::string message =
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\nBefore the parts.\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\nContent-Type: text/html\r\n\r\n"
      "<p>two</p>\r\n--b--\r\nAfter the parts.\r\n";
  // The root, the preamble, the plain part, the HTML part and the epilogue, in the order of the
  // message's text.
  const std::vector<std::string> expected = {"3/6", "2/2p", "2/2", "2/5", "2/2e"};
  Load(message);
  EXPECT_EQ(expected, Walk(kStepStructure));  // structure before the children are wrapped
  Load(message);
  EXPECT_EQ((std::vector<std::string>{"3/6", "2/2", "2/5"}), Walk());  // wrapped first
  // The two parts are already wrapped here. The step has to put the preamble before the existing
  // first child and the epilogue behind the last, giving the same order as above.
  ContentEntity* root = interpreter_->get_root_entity();
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepStructure));
  EXPECT_EQ(expected, Walk());
  uint64_t length = 0;
  const unsigned char* preamble = root->first_child()->get_original_body(&length);
  // "Before the parts." has 17 characters. Cutting there leaves open whether the piece also holds
  // the line end.
  EXPECT_EQ("Before the parts.", Text(reinterpret_cast<const char*>(preamble), length).substr(0, 17));
}

TEST_F(ContentInterpreterTest, UuencodedBlockSplitsAPlainPartIntoThreePieces) {
  // The comma that opens the data line gives its length: code 44 minus 32 is 12, the size of
  // "hello world\n". The line with a single backquote has length 0 and ends the data.
  const std::string block = "begin 644 hello.txt\n,:&5L;&\\@=V]R;&0*\n`\nend\n";
  const std::string body = "First line of text.\n" + block + "Last line of text.\n";
  Load("Content-Type: text/plain\nContent-Transfer-Encoding: 7bit\n\n" + body);
  // The root becomes 10/2 and gets three children: the text before, the decoded file and the text
  // after. The text pieces keep their line ends, and the begin and end lines belong to neither.
  EXPECT_EQ((std::vector<std::string>{"10/2", "2/2", "2/2u", "2/2"}), Walk(kStepStructure));
  ContentEntity* root = interpreter_->get_root_entity();
  ContentEntity* first = root->first_child();
  EXPECT_EQ("First line of text.\n",
            Get(first, &ContentEntity::get_original_body));
  ContentEntity* decoded = first->next_sibling();
  EXPECT_EQ("hello world\n",
            Get(decoded, &ContentEntity::get_original_body));
  ContentEntity* last = decoded->next_sibling();
  EXPECT_EQ("Last line of text.\n",
            Get(last, &ContentEntity::get_original_body));
  // Asking again adds nothing.
  EXPECT_EQ(0, interpreter_->interpret_entity(root, kStepStructure));
  // The root and its three pieces. A second run that split the text again would raise this count.
  EXPECT_EQ(4u, Walk().size());
}

TEST_F(ContentInterpreterTest, FailedStructureStepLeavesNoPiecesAndRunsAgain) {
  const std::string body =
      "Text before.\nbegin 644 hello.txt\n,:&5L;&\\@=V]R;&0*\n`\nend\nText after.\n";
  const std::string preamble_message =
      "Content-Type: multipart/mixed; boundary=b\n\nPreamble.\n--b\n\nx\n--b--\nEpilogue.\n";
  for (const std::string& message :
       {"Content-Type: text/plain\n\n" + body, preamble_message}) {
    bool failed_once = false;
    // Each round loads the message afresh and moves the failure on by one, so that different
    // allocations of the step are hit. The limit of 200 bounds the search.
    for (int countdown = 0; countdown < 200; ++countdown) {
      ContentEntity* root = Load(message).get_root_entity();
      ASSERT_NE(nullptr, root);
      // Armed around the one call under test, so that loading the message and the second attempt
      // have memory.
      allocator_.FailAfter(countdown);
      const int code = interpreter_->interpret_entity(root, kStepStructure);
      allocator_.FailAfter(-1);
      // A failed shrink of a decoded body is no failure: the countdown goes on past it.
      if (code == 0 && failed_once) break;
      if (code == 0) continue;
      failed_once = true;
      EXPECT_EQ(3, code);
      // A failed step must leave no child behind and no done bit set. With a half-built list or a
      // set bit, the repeated call could not build the pieces properly.
      EXPECT_EQ(nullptr, root->first_child());
      EXPECT_EQ(0u, root->get_done_steps() & kStepStructure);
      ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepStructure));
      EXPECT_NE(nullptr, root->first_child());
    }
    // Without this the test would pass even if no round had made the step fail.
    EXPECT_TRUE(failed_once);
  }
}

TEST_F(ContentInterpreterTest, UuencodeScanSkipsEncodedPartsAndFalseStarts) {
  const std::string block = "begin 644 hello.txt\n,:&5L;&\\@=V]R;&0*\n`\nend\n";
  // A part with base64 transfer encoding stays one entity: the scan leaves it alone.
  Load("Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
       "YmVnaW4gNjQ0IGhlbGxvLnR4dAosOiY1TDsmXEA9Vl1SOyYwKgpgCmVuZAo=\n");
  EXPECT_EQ((std::vector<std::string>{"2/2"}), Walk(kStepStructure));
  // Many starts that never decode, before and after one block that does.
  std::string hostile;
  for (int i = 0; i < 2000; ++i) hostile += "begin 644 x\n";
  // The block opens the body, so no text piece comes before it and the decoded file is the first
  // child. How many pieces follow is left open, hence the lower bound on the size.
  Load("Content-Type: text/plain\n\n" + block + hostile + "`\nend\n");
  const std::vector<std::string> walk = Walk(kStepStructure);
  ASSERT_GE(walk.size(), 2u);
  EXPECT_EQ("10/2", walk[0]);
  EXPECT_EQ("2/2u", walk[1]);
  // Bogus starts before a real block never hide it, however many and whatever follows them.
  auto repeat = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  // At 65,536 characters without a line break, this sets long stretches between the false starts
  // and the real block.
  const std::string filler(64 * 1024, 'x');
  // "begin 644 a\n" has 12 bytes, so 20,000 of them make 240,000. In the third case the letter M
  // announces 77 - 32 = 45 bytes, which take 60 characters: the first line is complete and "M!" is
  // far too short. One repeat has 12 + 62 + 3 = 77 bytes, 385,000 in all.
  const struct {
    const char* name;
    std::string before;
  } bogus[] = {
      {"six begin lines before long text", repeat("begin 644 a\n", 6) + filler + "\n"},
      {"many begin lines", repeat("begin 644 a\n", 20000)},
      {"begin lines with data-like lines",
       repeat("begin 644 a\nM" + std::string(60, 'A') + "\nM!\n", 5000)},
      {"begin lines between long texts", repeat("begin 644 a\n" + filler + "\n", 6)},
  };
  for (const auto& c : bogus) {
    const std::string& before = c.before;
    // The line break after the false starts makes sure that the real begin line opens a line of
    // its own.
    Load("Content-Type: text/plain\n\nSome text.\n" + before + "\n" + block + "after\n");
    const std::vector<std::string> pieces = Walk(kStepStructure);
    EXPECT_NE(pieces.end(), std::find(pieces.begin(), pieces.end(), "2/2u")) << c.name;
    ContentEntity* root = interpreter_->get_root_entity();
    // The false starts may leave other pieces in front, so the decoded one is found by its flag
    // and not by its position.
    ContentEntity* decoded = root->first_child();
    while (decoded != nullptr && (decoded->get_kind_flags() & kEntityUudecoded) == 0)
      decoded = decoded->next_sibling();
    ASSERT_NE(nullptr, decoded) << c.name;
    EXPECT_EQ("hello world\n", Get(decoded, &ContentEntity::get_original_body)) << c.name;
  }
}

TEST_F(ContentInterpreterTest, MainTextEntity) {
  Load(ReadMessage("msg_01.txt"));
  // A message with a single part is its own main text.
  EXPECT_EQ(interpreter_->get_root_entity(), interpreter_->get_main_text_entity());
  Load("Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
       "plain\n--b\nContent-Type: text/html\n\n<b>html</b>\n--b--\n");
  ContentEntity* main = interpreter_->get_main_text_entity();
  ASSERT_NE(nullptr, main);
  // Among alternatives the HTML part is chosen although the plain one comes first.
  EXPECT_EQ(MIME_SUBTYPE_HTML, *main->get_subtype_code());
  Load("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
       "plain\n--b\nContent-Type: image/gif\nContent-Transfer-Encoding: base64\n\nR0lGODlh\n--b--\n");
  main = interpreter_->get_main_text_entity();
  ASSERT_NE(nullptr, main);
  // With an image beside it, the plain part is the main text. The image is not a candidate.
  EXPECT_EQ(MIME_TYPE_TEXT, *main->get_type_code());
  EXPECT_EQ(MIME_SUBTYPE_PLAIN, *main->get_subtype_code());
}

TEST_F(ContentInterpreterTest, SubjectsInUtf8) {
  Load(ReadMessage("msg_02.txt"));
  ContentEntity* root = interpreter_->get_root_entity();
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepSubject));
  EXPECT_EQ("Ppp digest, Vol 1 #2 - 5 msgs", Get(root, &ContentEntity::get_subject_text));
  // An encoded word in koi8-r and a plain word behind it. "привет" in koi8-r, base64.
  Load("Subject: =?koi8-r?B?0NLJ18XU?= world\nContent-Type: text/plain\n\nbody\n");
  root = interpreter_->get_root_entity();
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepSubject));
  // The encoded word is converted and the blank before "world" stays, since it does not stand
  // between two encoded words.
  EXPECT_EQ("\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 world",
            Get(root, &ContentEntity::get_subject_text));
  // The done bit records that the step has run for this entity.
  EXPECT_NE(0u, root->get_done_steps() & kStepSubject);
}

// ASCII words are taken as they are unless their label reads ASCII otherwise.
TEST_F(ContentInterpreterTest, AsciiSubjectsByTheirLabels) {
  // Blanks between neighbouring encoded words vanish, giving "plaintextword", while those around
  // plain text stay. An unknown label does no harm to ASCII bytes. Under ibm866 three control
  // codes change places: 1A becomes 1C, 1C becomes 7F and 7F becomes 1A. The last subject has no
  // encoded word, so its UTF-7 look is ignored.
  const struct {
    const char* subject;
    const char* expected;
  } cases[] = {
      {"=?us-ascii?Q?plain?= =?iso-8859-1?Q?text?= =?x-bogus?Q?word?=", "plaintextword"},
      {"=?utf-7?Q?+AEE-?= and =?unicode-1-1-utf-7?B?K0FFRS0=?=", "A and A"},
      {"=?ibm866?Q?ctl=1A=1C=7Fz?=", "ctl\x1C\x7F\x1Az"},
      {"+/v8-+AEE- stays", "+/v8-+AEE- stays"},
  };
  for (const auto& c : cases) {
    Load(std::string("Subject: ") + c.subject + "\nContent-Type: text/plain\n\nbody\n");
    ContentEntity* root = interpreter_->get_root_entity();
    ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepSubject)) << c.subject;
    EXPECT_EQ(c.expected, Get(root, &ContentEntity::get_subject_text)) << c.subject;
  }
}

TEST_F(ContentInterpreterTest, FileNameAfterTheSubjectStep) {
  Load("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Disposition: attachment; "
       "filename=Report.PDF\n\n%PDF-1.4\n--b--\n");
  ContentEntity* part = interpreter_->get_next_entity(interpreter_->get_root_entity());
  ASSERT_NE(nullptr, part);
  // Besides the subject, this step makes the file name available, and the lines below read it.
  ASSERT_EQ(0, interpreter_->interpret_entity(part, kStepSubject));
  EXPECT_EQ("Report.PDF", Text(part->file_name().data, part->file_name().length));
  EXPECT_EQ(kClassPdf, part->get_file_class());
  EXPECT_EQ(2, *part->get_type_code());
  // The part has both a MIME entity and a file name, the two things an attachment needs.
  mime::Attachment* attachment = part->get_attachment();
  ASSERT_NE(nullptr, attachment);
  EXPECT_EQ("Report.PDF", attachment->GetName());
}

TEST_F(ContentInterpreterTest, HeaderAndBodyTextsInUtf8) {
  // 0xF0 0xD2 in koi8-r are "Пр".
  Load("Subject: x\nX-Note: \xf0\xd2\nContent-Type: text/plain; charset=utf-8\n\n\xff not utf-8\n");
  ContentEntity* root = interpreter_->get_root_entity();
  // Steps are bits, so one call can run several of them.
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepHeaders | kStepBodyText));
  EXPECT_NE(0u, root->get_kind_flags() & kEntityHeader8Bit);
  // The two header bytes are converted from koi8-r although the part's label says utf-8, and
  // become four bytes of UTF-8.
  EXPECT_NE(std::string::npos,
            Get(root, &ContentEntity::get_original_headers).find("X-Note: \xd0\x9f\xd1\x80"));
  // 0xFF cannot occur in valid UTF-8, yet a body labelled utf-8 passes through byte for byte.
  EXPECT_EQ("\xff not utf-8\n", Get(root, &ContentEntity::get_body_text));
  Load("Content-Type: text/plain; charset=windows-1251\n\n\xcf\xf0\xe8\xe2\xe5\xf2\n");
  root = interpreter_->get_root_entity();
  ASSERT_EQ(0, interpreter_->interpret_entity(root, kStepHeaders | kStepBodyText));
  // The flag concerns the header alone: the eight-bit body leaves it unset. Converting the body
  // turns six windows-1251 letters into twelve bytes.
  EXPECT_EQ(0u, root->get_kind_flags() & kEntityHeader8Bit);
  EXPECT_EQ("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\n", Get(root, &ContentEntity::get_body_text));
}

TEST_F(ContentInterpreterTest, CharsetIdFromThePartOrItsParents) {
  Load("Content-Type: multipart/mixed; charset=KOI8-R; boundary=b\n\n--b\nContent-Type: "
       "text/plain\n\nx\n--b\nContent-Type: text/plain; charset=x-unknown\n\ny\n--b--\n");
  ContentEntity* root = interpreter_->get_root_entity();
  ContentEntity* first = interpreter_->get_next_entity(root);
  ContentEntity* second = interpreter_->get_next_entity(first);
  ASSERT_NE(nullptr, second);
  // The first part has no charset and takes the parent's KOI8-R, which is 13. The second has a
  // label that is not known, and it falls back to the parent in the same way.
  EXPECT_EQ(13, interpreter_->get_charset_id(first));
  EXPECT_EQ(13, interpreter_->get_charset_id(second));
  EXPECT_EQ(0, interpreter_->get_charset_id(nullptr));
  EXPECT_EQ(22, InterpreterCharsetId("UTF-8", 5));
  EXPECT_EQ(5, InterpreterCharsetId("US-ASCII", 8));
  // The whole label has to match: "utf-88" begins like a known name but gives 0, the value for no
  // charset.
  EXPECT_EQ(0, InterpreterCharsetId("utf-88", 6));
}

TEST_F(ContentInterpreterTest, ProcessableKinds) {
  Load(ReadMessage("msg_08.txt"));
  std::vector<std::pair<bool, int>> seen;
  for (ContentEntity* e = interpreter_->get_root_entity(); e != nullptr;
       e = interpreter_->get_next_entity(e)) {
    const bool processable = interpreter_->is_entity_processable(e);
    // Both answers are kept as a pair for each entity, so one comparison checks the order of the
    // walk, the processable test and the parse class.
    seen.emplace_back(processable, e->get_parse_class());
  }
  EXPECT_EQ((std::vector<std::pair<bool, int>>{{true, -1}, {true, 1}, {true, 4}, {true, 1}, {true, 1}}),
            seen);
  // The mask takes effect at once, even for entities already asked about: the first child was
  // processable in the loop above and is refused now.
  interpreter_->set_type_mask(0x4);
  ContentEntity* plain = interpreter_->get_next_entity(interpreter_->get_root_entity());
  EXPECT_FALSE(interpreter_->is_entity_processable(plain));
}

// RFC 2045: a Content-Type that gives no type readers can parse is text/plain, so its body
// and links reach the filtration like any text.
TEST_F(ContentInterpreterTest, EmptyOrInvalidContentTypeIsPlainText) {
  for (const char* field : {"Content-Type:", "Content-Type: ", "Content-Type: ;charset=utf-8",
                            "Content-Type: /html", "Content-Type: \"text/html\"",
                            "Content-Type: garbage"}) {
    SCOPED_TRACE(field);
    Load(std::string(field) + "\n\nVisit http://hidden.example/ now\n");
    ContentEntity* root = interpreter_->get_root_entity();
    EXPECT_TRUE(interpreter_->is_entity_processable(root));
    EXPECT_EQ(MIME_TYPE_TEXT, *root->get_type_code());
    EXPECT_EQ(MIME_SUBTYPE_PLAIN, *root->get_subtype_code());
    // Counting the one address shows that the body really went through the extractor. The codes
    // alone would not prove it.
    EXPECT_EQ(1u, interpreter_->get_url_count());
  }
  // The same inside a multipart: the part is read, not passed over.
  Load("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type:\n\n"
       "http://hidden.example/\n--b--\n");
  EXPECT_EQ(1u, interpreter_->get_url_count());
}

TEST_F(ContentInterpreterTest, SizesOfTheMessage) {
  const std::string message = ReadMessage("msg_02.txt");
  Load(message);
  EXPECT_EQ(static_cast<int64_t>(message.size()), interpreter_->get_parsed_size());
  const int64_t headers = interpreter_->get_root_entity()->get_mime_entity()->get_headers_size();
  EXPECT_GT(headers, 0);
  // The parsed size is the sum of the root's headers and the body, with nothing counted twice or
  // left out.
  EXPECT_EQ(static_cast<int64_t>(message.size()) - headers, interpreter_->get_body_size());
  Load("Subject: s\n\nabc d\xd0\xbf\n");
  // Five ASCII characters, one letter of two bytes and the line end make 8 bytes but 7 characters.
  EXPECT_EQ(7, interpreter_->get_total_text_size());  // characters, not bytes
  // Nothing but multiparts: the length of the last preamble.
  Load("Content-Type: multipart/mixed; boundary=b\n\npreamble!\n--b\nContent-Type: multipart/mixed; "
       "boundary=c\n\n--c--\n--b--\n");
  // "preamble!" has 9 characters. The inner multipart has no preamble of its own, so the outer one
  // counts.
  EXPECT_EQ(9, interpreter_->get_total_text_size());  // the line end belongs to the delimiter
}

TEST_F(ContentInterpreterTest, MessageUrlsAllAndDistinct) {
  Load("Subject: see http://a.example/x\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
       "Content-Type: text/plain\n\nhttp://a.example/x and http://A.example/x\n--b\n"
       "Content-Type: text/html\n\n<a href=\"http://b.example/\">b</a>\n--b--\n");
  // One address in the subject, two in the plain part and one in the HTML part. The subject's
  // address appears again in the plain part, which leaves three distinct ones. Upper and lower
  // case are told apart, so A.example counts beside a.example.
  EXPECT_EQ(4u, interpreter_->get_url_count());
  EXPECT_EQ(3u, interpreter_->get_unique_url_count());
  interpreter_->set_unique_urls_mode(true);
  std::vector<std::string> distinct;
  uint64_t length = 0;
  for (int i = 0; i < 3; ++i) {
    const char* url = interpreter_->get_next_url(&length);
    distinct.push_back(Text(url, length));
  }
  EXPECT_EQ((std::vector<std::string>{"http://a.example/x", "http://A.example/x", "http://b.example/"}),
            distinct);
  EXPECT_EQ(nullptr, interpreter_->get_next_url(&length));
  // Setting the mode again starts the list over, which is why an address comes back after the null
  // above.
  interpreter_->set_unique_urls_mode(true);
  EXPECT_NE(nullptr, interpreter_->get_next_url(&length));
  ContentEntity* root = interpreter_->get_root_entity();
  uint64_t marks = 0;
  const cf_span* subject_marks = root->get_subject_marks(&marks);
  // Asserted before the first element is read, as the pointer is of no use when there are no
  // marks.
  ASSERT_EQ(1u, marks);
  const cf_span mark = subject_marks[0];
  const uint16_t kind = mark.kind;
  const uint64_t offset = mark.offset;
  const uint64_t span = mark.length;
  EXPECT_EQ(kCfSpanUrl, kind);
  EXPECT_EQ(4u, offset);
  EXPECT_EQ(18u, span);
  // A reset drops the URLs of the parts without results; a rebuild collects them again,
  // as often as it is asked.
  for (int round = 0; round < 2; ++round) {
    // The reset comes first. Clearing the ready flag then makes the next count collect again. The
    // second round would show addresses or subject marks piling up.
    EXPECT_EQ(0, interpreter_->reset_cf_state());
    interpreter_->set_urls_ready(false);
    EXPECT_EQ(4u, interpreter_->get_url_count()) << round;
    EXPECT_EQ(3u, interpreter_->get_unique_url_count()) << round;
    // The comma makes the call run first and then yields marks, so the comparison sees the count
    // that was just filled in.
    EXPECT_EQ(1u, (root->get_subject_marks(&marks), marks)) << round;
  }
}

TEST_F(ContentInterpreterTest, UrlCountsOfRealMessages) {
  const struct {
    const char* name;
    uint64_t all;
    uint64_t distinct;
  } cases[] = {
      {"msg_01.txt", 0, 0},
      {"msg_02.txt", 2, 1},
      {"msg_16.txt", 1, 1},  // the inner message's header addresses are no body text
      {"msg_19.txt", 2, 1},
      // The newsletter's eighteen links are all different; the spam sample has none.
      {"/usr/share/doc/spamassassin/examples/sample-nonspam.txt", 18, 18},
      {"/usr/share/doc/spamassassin/examples/sample-spam.txt", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Load(ReadMessage(c.name));
    // The full count is asked for before the distinct one, which can at most equal it.
    const uint64_t all = interpreter_->get_url_count();
    const uint64_t distinct = interpreter_->get_unique_url_count();
    EXPECT_LE(distinct, all);
    EXPECT_EQ(c.all, all);
    EXPECT_EQ(c.distinct, distinct);
  }
}

// What the content model makes of every bundled sample: the walk with kinds, the main text
// entity, the sizes, the subject and the URL counts, compared with a reviewed summary.
// Regenerate after a reviewed change of behaviour:
//   ZAQ_CONTENT_UPDATE_GOLDEN=1 build/asan/engine/content/model/tests/content_model_tests
//     --gtest_filter='*BundledCorpus*'
TEST_F(ContentInterpreterTest, BundledCorpusMatchesItsReviewedSummary) {
  namespace fs = std::filesystem;
  std::vector<fs::path> samples;
  for (const auto& entry : fs::directory_iterator(ZAQ_CONTENT_SAMPLES_DIR)) {
    if (entry.path().extension() == ".eml") samples.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting is what makes the summary the same on each run.
  std::sort(samples.begin(), samples.end());
  // A wrong or nearly empty directory fails here and cannot pass as a short summary.
  ASSERT_GT(samples.size(), 30u);
  std::string summary;
  for (const fs::path& path : samples) {
    Load(ReadMessage(path.string()));
    summary += "== " + path.filename().string() + "\n";
    std::string walk;
    // The structure step leaves its pieces in the tree, so the index of the main text found below
    // counts preambles, epilogues and decoded files too.
    for (const std::string& item : Walk(kStepStructure)) walk += " " + item;
    summary += "walk" + walk + "\n";
    ContentEntity* main = interpreter_->get_main_text_entity();
    // Stays -1 when no entity of the walk is the main text.
    int index = -1;
    int at = 0;
    for (ContentEntity* e = interpreter_->get_root_entity(); e != nullptr;
         e = interpreter_->get_next_entity(e), ++at) {
      if (e == main) index = at;
    }
    summary += "main " + std::to_string(index) + "\n";
    summary += "sizes parsed " + std::to_string(interpreter_->get_parsed_size()) + " body " +
               std::to_string(interpreter_->get_body_size()) + " text " +
               std::to_string(interpreter_->get_total_text_size()) + "\n";
    ContentEntity* root = interpreter_->get_root_entity();
    // The subject text is filled in by this step, so it runs before the subject is read.
    EXPECT_EQ(0, interpreter_->interpret_entity(root, kStepSubject)) << path;
    summary += "subject \"" + Get(root, &ContentEntity::get_subject_text) + "\"\n";
    summary += "urls " + std::to_string(interpreter_->get_url_count()) + " distinct " +
               std::to_string(interpreter_->get_unique_url_count()) + "\n";
  }
  const std::string golden = std::string(ZAQ_CONTENT_TEST_DATA) + "/bundled_corpus.summary";
  if (std::getenv("ZAQ_CONTENT_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // test is skipped. The skip returns from the test, and nothing is compared in this run.
    std::ofstream(golden, std::ios::binary) << summary;
    GTEST_SKIP() << "summary written to " << golden;
  }
  // ReadMessage puts the Python directory before names that do not begin with a slash, so the test
  // data directory has to be an absolute path.
  const std::string expected = ReadMessage(golden);
  // An empty summary would end the loop below before it compared a line.
  ASSERT_FALSE(expected.empty()) << golden;
  // Message by message, so that a difference names its sample.
  std::istringstream want(expected);
  std::istringstream got(summary);
  std::string want_line;
  std::string got_line;
  std::string sample;
  while (std::getline(want, want_line)) {
    ASSERT_TRUE(static_cast<bool>(std::getline(got, got_line))) << "missing after " << sample;
    // A line that begins with "== " names a sample. It is remembered so that later differences can
    // be reported under it.
    if (want_line.rfind("== ", 0) == 0) sample = want_line;
    EXPECT_EQ(want_line, got_line) << sample;
  }
  // The loop ends with the expected lines, so anything left in the new summary shows up here.
  EXPECT_FALSE(static_cast<bool>(std::getline(got, got_line))) << "more samples than reviewed";
}

}  // namespace
