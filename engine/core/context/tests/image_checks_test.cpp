// Image checks of whole messages with the image library loaded: images made at test time and
// attached to messages, signatures looked up in bases compiled by the library's MD5 compiler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/cloud/session_bases/ostrel_session_context.h"
#include "engine/content/html_features.h"
#include "engine/core/context/msg_check_context.h"
#include "engine/core/session/engine_session.h"
#include "engine/mime/mime_entity.h"
#include "engine/mime/mime_keywords.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "foundation/storage/fstorage.h"
#include "foundation/tests/log_capture.h"
#include "host/loader/loader_context.h"
#include "image_makers.h"
#include "rendered_text.h"
#include "tests/doubles/filtration_double.h"
#include "tests/doubles/mock_interpreter_api.h"
#include "zaq/errors.h"

namespace {

using imq::testing::Bytes;

// Drives the image checks of whole mail messages from end to end. The helpers draw small images
// and wrap them in MIME text; the fixture loads the real libraries, compiles signature bases into
// temporary files, reopens them and builds a check context over the parsed message. The tests then
// compare answers, attributes, log lines and service results with what the images and the base
// contents imply. The fixture holds one interpreter and one context at a time, so building another
// message ends the previous one. Bases and files stay until TearDown, which releases them after
// the contexts that use them.
std::string Base64(const Bytes& in) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t line = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = in[i] << 16;
    if (i + 1 < in.size()) v |= in[i + 1] << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    // Padding for a tail of one or two bytes. The single byte 0x4D gives v = 0x4D0000, whose first
    // two groups are 19 and 16, so the output is "TQ==".
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
    // Nineteen groups of four fill the 76 characters MIME allows on an encoded line.
    if ((line += 4) >= 76) {
      out += "\n";
      line = 0;
    }
  }
  return out + "\n";
}

struct Attachment {
  std::string type;
  Bytes bytes;
};

// With an empty list the message still has its text part "hello", so a test can have a message
// without images. The boundary XX must match the delimiter lines written below.
std::string Message(const std::vector<Attachment>& images) {
  std::string m =
      "From: a@example.org\nTo: b@example.org\nSubject: pictures\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nContent-Type: text/plain\n\nhello\n";
  for (const Attachment& a : images) {
    // The empty line ends the part's headers. Base64 ends its output with a newline, which puts
    // the next delimiter at the start of a line, where a MIME parser looks for it.
    m += "--XX\nContent-Type: " + a.type + "\nContent-Transfer-Encoding: base64\n\n" +
         Base64(a.bytes);
  }
  return m + "--XX--\n";
}

// A checkerboard of 8-pixel squares in black and white. Only the parity of the seed counts: the
// top left pixel is 0 for seed 0 and 255 for seed 1, so these two are inverses of each other,
// while seed 2 would repeat seed 0.
Bytes Stripes(uint32_t size, int seed) {
  return imq::testing::MakePngGray(size, size, [seed](uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(((x / 8 + y / 8 + seed) % 2) * 255);
  });
}

// Random grey pixels hardly compress, so the PNG stays about as large as its pixel count. The
// fixed seed gives the same image on each run, and drawing the pixels beforehand makes the result
// independent of the order in which the encoder asks for them.
Bytes Noise(uint32_t width, uint32_t height, int seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> pixels(width * height);
  for (auto& p : pixels) p = static_cast<uint8_t>(random());
  return imq::testing::MakePngGray(width, height, [&](uint32_t x, uint32_t y) {
    return pixels[y * width + x];
  });
}

// Counts lines, not occurrences: a line that holds the part twice adds one.
size_t CountLogged(LogCapture& log, const std::string& part) {
  auto lines = log.lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) {
    return ZAQToUtf8(l.text).find(part) != std::string::npos;
  }));
}

// The image context alone, with the cloud refresh scripted.
class ImqUnderTest final : public MockInterpreterAPI, public IMQCheckContext {
 public:
  ImqUnderTest(IMQBase* base, ContentInterpreter* ci, LoaderContext* context,
               OstrelSessionContext* ostrel)
      : IMQCheckContext(base, ci, context, ZAQDefaultAllocator(), true, ostrel, nullptr) {}
  // The mock interface and the image context meet in this class, so the virtual call is sent to
  // the image context by its qualified name. An unqualified call would come back here without end.
  bool IMQCheck(int32_t type, bool* found) override { return IMQCheckContext::IMQCheck(type, found); }
  bool ImqCheckCustomSignature(const char* s, int32_t type, bool* found) override {
    return IMQCheckContext::ImqCheckCustomSignature(s, type, found);
  }
  int32_t UpdateOstrelBases() override { return update_answer; }
  // What the refresh of the cloud bases answers. With 0 the white and black bases take part in the
  // check; the cloud test uses 31 for a refresh that failed, after which a white hit is not
  // expected to count.
  int32_t update_answer = 0;
};

// Owns all that the contexts point to. Tests get plain pointers and references from it and must
// not free them.
class ImageChecks : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown. That is why the
  // members start as null or empty: with no bases made, TearDown does not touch imq_.
  void SetUp() override {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdImq, ZAQToUtf16(IMQ_LIBRARY_PATH)});
    context_.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ASSERT_TRUE(context_.Load(kLibraryIdTxMorph));
    ASSERT_TRUE(context_.Load(kLibraryIdKwy));
    ASSERT_TRUE(context_.Load(kLibraryIdImq));
    imq_ = FindInterfaceAs<IMQLibraryInterface>(context_.get(), kInterfaceIdImq);
    ASSERT_NE(imq_, nullptr);
    filtration_ = doubles::RegisterFiltrationDouble(context_.get());
    doubles::ScriptPassThrough(filtration_);
    config_.received_headers_limit = 10;
    // The image check's switch. With 0, CallIMQ gives ZAQ_ERROR_IMQ and sets no counts.
    config_.use_IMQ = 1;
  }
  void TearDown() override {
    // The context goes before the things it was given pointers to: the cloud session bases and the
    // image bases below.
    context_object_.reset();
    ostrel_.reset();
    for (auto& [base, storage] : bases_) {
      // A base reads from its storage, so the base is destroyed first and the storage after it.
      imq_->DestroyIMQBase(base);
      fstorage_destroy(storage);
    }
    for (const auto& path : paths_) std::remove(path.c_str());
  }

  // The signatures an image gives, copied out of the library's record.
  std::vector<std::pair<IMQSignatureItem, std::vector<uint8_t>>> Signatures(const Bytes& image) {
    // Starts at 0, and the EXPECT below does not stop the function: when the library gives no
    // record, the loop is skipped and the result is empty.
    int status = 0;
    IMQData* data = imq_->IMQDataCreate(ZAQDefaultAllocator(), image.data(), image.size(), nullptr,
                                        nullptr, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::pair<IMQSignatureItem, std::vector<uint8_t>>> out;
    for (uint32_t i = 0; data != nullptr && i < data->count; ++i) {
      const IMQSignatureItem& item = data->signatures[i];
      out.push_back({item, std::vector<uint8_t>(item.data, item.data + item.size)});
    }
    imq_->IMQDataFree(ZAQDefaultAllocator(), data);
    // The copied items still point into the record just freed, so they are turned to the bytes
    // kept beside them. Moving the vector keeps these pointers good, but a copied pair would still
    // point at the original's bytes, so callers keep the returned vector alive while they use an
    // item.
    for (auto& [item, bytes] : out) item.data = bytes.data();
    return out;
  }

  // High half of the byte first, two digits a byte: 0xAB becomes "ab", and a 16-byte MD5 gives 32
  // characters.
  static std::string Hex(const IMQSignatureItem& item) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint64_t i = 0; i < item.size; ++i) {
      text += kDigits[item.data[i] >> 4];
      text += kDigits[item.data[i] & 15];
    }
    return text;
  }

  // A read-only base holding the MD5 signatures of the images.
  IMQBase* Base(const std::string& name, const std::vector<Bytes>& images) {
    IMQCompiler* compiler = imq_->CreateIMQMD5Compiler(ZAQDefaultAllocator(), kImqSectionMd5);
    for (const Bytes& image : images) {
      for (auto& [item, bytes] : Signatures(image)) {
        // An image also gives signatures of other kinds, such as shape signatures. Only those
        // whose type belongs to the MD5 section are given to this compiler, as hexadecimal text.
        if (ImqSectionForType(item.type) == kImqSectionMd5) {
          EXPECT_EQ(compiler->InsertInformation(Hex(item).c_str()), 0);
        }
      }
    }
    return Compiled(name, compiler);
  }

  // A read-only base of what the compiler was given; the compiler is destroyed.
  IMQBase* Compiled(const std::string& name, IMQCompiler* compiler) {
    // The process id in the names: two builds may run these tests at once.
    const std::string dir = ::testing::TempDir() + "/k4_" + std::to_string(getpid()) + "_";
    const std::string update_path = dir + name + "_update.fs";
    const std::string target_path = dir + name + ".fs";
    // Removed first so that a file left by an earlier run is not reused. Names must also differ
    // within one test: the base returned earlier keeps its file open until TearDown, and a second
    // one of the same name would remove it.
    std::remove(update_path.c_str());
    std::remove(target_path.c_str());
    paths_.push_back(update_path);
    paths_.push_back(target_path);
    const ZAQAllocator* a = ZAQDefaultAllocator();
    fstorage* update = fstorage_create(a);
    EXPECT_EQ(fstorage_connect(update, ZAQToUtf16(update_path).c_str(), 770, 0644, nullptr), 0);
    // The compiler writes only an update. A searchable base comes from merging that update into a
    // target, which is what the steps below do.
    EXPECT_EQ(compiler->SaveToStorage(update), 0);
    imq_->DestroyIMQCompiler(compiler);
    fstorage* target = fstorage_create(a);
    EXPECT_EQ(fstorage_connect(target, ZAQToUtf16(target_path).c_str(), 770, 0644, nullptr), 0);
    IMQBase* target_base = imq_->CreateIMQBase(target, a, 3);
    IMQBase* update_base = imq_->CreateIMQBase(update, a, 3);
    // The target is still empty and is loaded with create set; the update already has its sections
    // from SaveToStorage and is loaded without it.
    EXPECT_EQ(target_base->Load(1, 1), 0);
    EXPECT_EQ(update_base->Load(0, 1), 0);
    IMQBase* updates[] = {update_base};
    // The last argument is the keep flag. With 0 the samples are not asked to be kept, which is
    // enough for searching; the test of signature texts passes 1.
    EXPECT_EQ(target_base->CompileUpdates(updates, 1, 0), 0);
    // Both bases go before their storages are closed, and the target is closed before it is opened
    // again by path for reading.
    imq_->DestroyIMQBase(update_base);
    imq_->DestroyIMQBase(target_base);
    fstorage_close(update);
    fstorage_destroy(update);
    fstorage_close(target);
    fstorage_destroy(target);
    fstorage* reopened = fstorage_create(a);
    EXPECT_EQ(fstorage_connect_with_mode(reopened, ZAQToUtf16(target_path).c_str(), 0, 1, nullptr), 0);
    IMQBase* base = imq_->CreateIMQBase(reopened, a, 1);
    EXPECT_EQ(base->Load(0, 1), 0);
    // From here TearDown owns the base and its storage; the caller only borrows the pointer.
    bases_.push_back({base, reopened});
    return base;
  }

  // Replaces the previous interpreter, so no living context may still use it. The message is given
  // in one piece, with the last argument marking its end.
  ContentInterpreter* Parse(const std::string& message) {
    interpreter_ = std::make_unique<ContentInterpreter>(nullptr, context_.get(), nullptr);
    EXPECT_EQ(0, interpreter_->put_data(reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), true));
    return interpreter_.get();
  }

  // The returned reference is good only until the next Build, which destroys the context behind
  // it. A null base is allowed and means that there is nothing to look up in.
  ZAQMsgCheckContext& Build(const std::string& message, IMQBase* base) {
    // Must come before Parse, which destroys the interpreter the old context points to.
    context_object_.reset();
    MsgCheckInputs in;
    in.interpreter = Parse(message);
    in.config = &config_;
    in.callbacks = &callbacks_;
    in.loader_context = context_.get();
    in.image_base = base;
    context_object_ = std::make_unique<ZAQMsgCheckContext>(in);
    return *context_object_;
  }

  // Declared first and so destroyed last, after the members that were built over this loader
  // context.
  host::LoaderContextOwner context_;
  IMQLibraryInterface* imq_ = nullptr;
  doubles::FiltrationDouble* filtration_ = nullptr;
  ZAQCheckConfig config_{};
  ZAQCheckCallbacks callbacks_{};
  std::unique_ptr<ContentInterpreter> interpreter_;
  std::unique_ptr<ZAQMsgCheckContext> context_object_;
  std::unique_ptr<OstrelSessionContext> ostrel_;
  std::vector<std::pair<IMQBase*, fstorage*>> bases_;
  // Files to delete in TearDown. They are listed as soon as their names are known, so a test that
  // stops early still leaves none behind.
  std::vector<std::string> paths_;
};

TEST_F(ImageChecks, SignaturesOfAttachedImagesAreFoundInTheLocalBase) {
  const Bytes known = Stripes(64, 0);
  const Bytes gif = imq::testing::MakeGif(40, 30, {{0, 0, 40, 30, -1, 0, -1, false, false,
                                                    [](uint32_t x, uint32_t) { return x * 6; }}});
  const Bytes jpeg = imq::testing::MakeJpegGray(48, 48, [](uint32_t x, uint32_t y) { return (x ^ y) * 5; });
  IMQBase* base = Base("local", {known});
  ZAQMsgCheckContext& c = Build(Message({{"image/png", known}, {"image/gif", gif},
                                         {"image/jpeg", jpeg}}), base);
  InterpreterAPI& api = c;
  // Starts with the opposite of the expected value, so the EXPECT_FALSE below proves that the
  // check wrote it.
  bool from_cloud = true;
  EXPECT_TRUE(api.IMQCheck(1, &from_cloud));
  EXPECT_FALSE(from_cloud);
  EXPECT_EQ(c.found_signature().type, 1u);
  EXPECT_EQ(c.found_signature().size, 16u);
  // The text part gives data too: of no image kind.
  EXPECT_EQ(c.image_data().size(), 4u);

  // The attributes and the statistics of CallIMQ.
  EXPECT_EQ(api.CallIMQ(), 0);
  EXPECT_STREQ(c.GetAttribute("png_count"), "1");
  EXPECT_STREQ(c.GetAttribute("gif_count"), "1");
  EXPECT_STREQ(c.GetAttribute("jpg_count"), "1");
  EXPECT_STREQ(c.GetAttribute("corrupted_image_count"), "0");
  // The widest of the three images, 64 against 40 and 48 pixels, is the PNG.
  EXPECT_STREQ(c.GetAttribute("most_wide_img_width"), "64");
  EXPECT_STREQ(c.GetAttribute("most_wide_img_height"), "64");
  for (const char* name : {"frame_count", "text_frame_count", "processed_frames_count",
                           "all_frames_symbols_count", "all_frames_words_count",
                           "all_frames_lines_count", "best_frame_symbols_count",
                           "best_frame_words_count", "best_frame_lines_count", "best_frame_width",
                           "best_frame_text_percentage", "best_frame_height"}) {
    // Only the presence of these attributes is checked, with no claim about their values.
    EXPECT_NE(c.GetAttribute(name), nullptr) << name;
  }
  EXPECT_EQ(c.image_statistics().png_count, 1u);

  // The notification's image-count record: PNG, JPEG and GIF in its first three bytes.
  ASSERT_EQ(c.KWYPrepareChecksums2(), 0);
  ASSERT_GE(c.added_checksum_count(), 2u);
  // Added checksums lie after the message's own ones, and the image counts are the last of them.
  // With 3 own and 2 added records the index is 3 + 2 - 1 = 4.
  const KwyChecksum& counts = c.checksums()[c.checksum_count() + c.added_checksum_count() - 1];
  EXPECT_EQ(counts.type, 16);
  // The 13 bytes not listed are zero, so the comparison below also checks that the rest of the
  // record is empty.
  const uint8_t expected[16] = {1, 1, 1};
  EXPECT_EQ(0, std::memcmp(counts.hash, expected, 16));

  // Another message's images are not in the base.
  ZAQMsgCheckContext& other = Build(Message({{"image/png", Stripes(64, 1)}}), base);
  // The inverse checkerboard has other bytes and so another MD5. The context c is already gone at
  // this point, because Build has replaced it.
  EXPECT_FALSE(static_cast<InterpreterAPI&>(other).IMQCheck(1, nullptr));
}

// A base whose every search ends at one of the search's bounds: what it found still counts.
class CutSection : public IMQAbstractSection {
 public:
  explicit CutSection(IMQAbstractSection* inner) : inner_(inner) {}
  int Load(int open) override { return inner_->Load(open); }
  int UpdateHeader() override { return inner_->UpdateHeader(); }
  int CreateEmpty() override { return inner_->CreateEmpty(); }
  int Search(const IMQSignatureItem* q, bool* found, IMQSignatureItem* r, bool sorted) override {
    const int code = inner_->Search(q, found, r, sorted);
    // Only a success is turned into the cut code; a real error keeps its own. The inner search has
    // already filled found and r, so a hit reaches the caller along with the cut.
    return code == 0 ? kImqSearchCut : code;
  }
  int Compile(IMQAbstractSection* u) override { return inner_->Compile(u); }
  bool IsLoaded() override { return inner_->IsLoaded(); }
  int GetId(uint32_t* out) override { return inner_->GetId(out); }
  int SetConfig(const IMQConfig* c) override { return inner_->SetConfig(c); }

 private:
  IMQAbstractSection* inner_;
};
// Passes calls on to a real base, except that sections come back wrapped, so that searches through
// this base report a cut.
class CutBase : public IMQBase {
 public:
  explicit CutBase(IMQBase* inner) : inner_(inner) {}
  int Load(int create, int open) override { return inner_->Load(create, open); }
  int GetConfig(IMQConfig* out) override { return inner_->GetConfig(out); }
  int SetConfig(const IMQConfig* c) override { return inner_->SetConfig(c); }
  bool HasConfig() override { return inner_->HasConfig(); }
  int Refused() override { return inner_->Refused(); }
  int CompileUpdates(IMQBase** u, uint32_t n, int keep) override { return inner_->CompileUpdates(u, n, keep); }
  int GetSection(uint32_t id, IMQAbstractSection** out) override {
    IMQAbstractSection* inner = nullptr;
    const int code = inner_->GetSection(id, &inner);
    // On an error or a missing section nothing is wrapped, and *out stays as the caller set it.
    if (code != 0 || inner == nullptr) return code;
    // A call makes a new wrapper and keeps it until this base ends. The wrappers live on the heap,
    // so pointers given out earlier stay good when the vector grows.
    sections_.push_back(std::make_unique<CutSection>(inner));
    *out = sections_.back().get();
    return 0;
  }
  const ZAQAllocator* GetAllocator() override { return inner_->GetAllocator(); }
  fstorage* GetStorage() override { return inner_->GetStorage(); }

 private:
  // Borrowed: the fixture destroys the real base in TearDown.
  IMQBase* inner_;
  std::vector<std::unique_ptr<CutSection>> sections_;
};

// A search that a bound ended is told to the rules (image_cut) and to the verdict; its hits count.
TEST_F(ImageChecks, ASearchEndedAtItsBoundMarksTheImagesCut) {
  const Bytes known = Stripes(64, 0);
  IMQBase* base = Base("cut", {known});
  CutBase cut(base);
  // The cut must be reported whether or not the image is in the base, while the answer still
  // follows the hit.
  for (const bool hit : {true, false}) {
    SCOPED_TRACE(hit);
    ZAQMsgCheckContext& c = Build(Message({{"image/png", hit ? known : Stripes(64, 1)}}), &cut);
    InterpreterAPI& api = c;
    EXPECT_EQ(api.IMQCheck(1, nullptr), hit);
    EXPECT_TRUE(c.image_cut());
    EXPECT_STREQ(c.GetAttribute("image_cut"), "1");
  }
  // A new context, so that the mark checked below comes from the custom signature's search and not
  // from the loop above.
  ZAQMsgCheckContext& c = Build(Message({{"image/png", known}}), &cut);
  // A signature the rules give is searched the same way.
  EXPECT_FALSE(static_cast<InterpreterAPI&>(c).ImqCheckCustomSignature("0123456789abcdef0123456789abcdef", 1, nullptr));
  EXPECT_TRUE(c.image_cut());
  // The same base without the bound: nothing is cut.
  ZAQMsgCheckContext& whole = Build(Message({{"image/png", known}}), base);
  // The Build above also ended the last context that points to cut. This matters because cut is a
  // local and is gone before TearDown resets the fixture's context.
  EXPECT_TRUE(static_cast<InterpreterAPI&>(whole).IMQCheck(1, nullptr));
  EXPECT_FALSE(whole.image_cut());
  EXPECT_EQ(whole.GetAttribute("image_cut"), nullptr);
}

// A page of hundreds of alike glyphs against runs of them: the outline search stops at its
// path bound, and the images are marked cut only then.
TEST_F(ImageChecks, AnOutlineSearchPastItsBoundMarksTheImagesCut) {
  imq::testing::Canvas canvas(420, 360, 255);
  imq::testing::Font font;
  // Six rows of four words of eight letters make 192 glyphs, comfortably more than the 150 entries
  // asked for below.
  for (int r = 0; r < 6; ++r) {
    int x = 12;
    for (int w = 0; w < 4; ++w) {
      imq::testing::DrawWord(canvas, font, "oooooooo", 16, &x, 40 + r * 50);
      x += 16;
    }
  }
  canvas.Rect(12, canvas.height - 12, 6, 6, 0);
  const Bytes page = imq::testing::MakePngGray(uint32_t(canvas.width), uint32_t(canvas.height),
                                               [&](uint32_t x, uint32_t y) { return canvas.pixels[y * uint32_t(canvas.width) + x]; });
  std::string text;
  for (auto& [item, bytes] : Signatures(page)) {
    if (item.type != 13) continue;
    char* printed = nullptr;
    ASSERT_EQ(imq_->IMQSignature2TXT(ZAQDefaultAllocator(), &item, &printed), 0);
    text = printed;
    ZAQFree(ZAQDefaultAllocator(), printed);
  }
  // An opening bracket starts one entry of the text. The count also protects the loop below, which
  // needs at least 80 entries: past the last bracket, find would give npos and the prefix would
  // become empty.
  ASSERT_GT(std::count(text.begin(), text.end(), '['), 150);
  // The page, and runs of its first entries.
  IMQCompiler* c13 = imq_->CreateIMQ13Compiler(ZAQDefaultAllocator(), 13, nullptr);
  EXPECT_EQ(c13->InsertInformation(text.c_str()), 0);
  // First set just past the first entry. The loop moves it one entry further each time before
  // cutting, so the texts inserted hold 2, 3 and so on up to 80 entries, all beginning like the
  // page itself.
  size_t end = text.find(']') + 1;
  for (int entries = 2; entries <= 80; ++entries) {
    end = text.find(']', end) + 1;
    EXPECT_EQ(c13->InsertInformation(text.substr(0, end).c_str()), 0);
  }
  IMQBase* base = Compiled("alike", c13);

  ZAQMsgCheckContext& c = Build(Message({{"image/png", page}}), base);
  InterpreterAPI& api = c;
  // The base was compiled from type-13 texts only, so the MD5 check finds nothing and meets no
  // bound. It has to run before the type-13 check, which leaves the mark set.
  EXPECT_FALSE(api.IMQCheck(1, nullptr));
  EXPECT_FALSE(c.image_cut());
  EXPECT_EQ(c.GetAttribute("image_cut"), nullptr);
  // The answer is deliberately not compared: what matters is the mark, since a search that stops
  // at its bound may or may not have met a hit.
  api.IMQCheck(13, nullptr);
  EXPECT_TRUE(c.image_cut());
  EXPECT_STREQ(c.GetAttribute("image_cut"), "1");
}

// The service result's image sample of the message's image hit, for the image categories
// only; another category, or a message without a hit or without an image check, clears it.
TEST_F(ImageChecks, ServiceResultImageSampleByCategory) {
  const Bytes known = Stripes(64, 0);
  IMQBase* base = Base("sample", {known});
  engine::Session s{};
  // The session is shared by all the cases, and a case that gives a sample is always followed by
  // one that must not. A sample left over from the case before would therefore show up as a
  // failure.
  const struct {
    int32_t category;
    bool hit;
    bool sample;
  } cases[] = {{61, true, true},  {42, true, false}, {85, true, true}, {60, true, false},
               {61, false, false}, {63, true, true}, {67, true, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.category) + (k.hit ? " hit" : " no hit"));
    ZAQMsgCheckContext& c =
        Build(Message({{"image/png", k.hit ? known : Stripes(64, 1)}}), base);
    InterpreterAPI& api = c;
    // The check has to run before the result is built, because the sample is made from the hit it
    // records.
    EXPECT_EQ(api.IMQCheck(1, nullptr), k.hit);
    // Register 18 carries the message's category to BuildServiceResult.
    api.SetRegister(18, k.category);
    // Set anew for each case, since Build has destroyed the context of the case before.
    s.context = &c;
    LogCapture log(ZAQ_LOG_ERROR);
    const uint32_t code = engine::BuildServiceResult(s, nullptr, nullptr);
    const ZAQImageSample* sample = s.srv_result.image_sample;
    if (!k.sample) {
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(sample, nullptr);
      continue;
    }
    EXPECT_EQ(code, 0u);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->type, 1);
    ASSERT_NE(sample->text, nullptr);
    EXPECT_EQ(sample->length, 32u);  // the found MD5 signature in hexadecimal
    EXPECT_EQ(std::strspn(sample->text, "0123456789abcdef"), 32u);
  }
  // No image check on the message: no sample.
  ZAQMsgCheckContext& unchecked = Build(Message({{"image/png", known}}), base);
  static_cast<InterpreterAPI&>(unchecked).SetRegister(18, 61);
  s.context = &unchecked;
  ASSERT_EQ(engine::BuildServiceResult(s, nullptr, nullptr), 0u);
  EXPECT_EQ(s.srv_result.image_sample, nullptr);
  engine::FreeServiceResult(s.srv_result, nullptr);
}

TEST_F(ImageChecks, CallIMQSwitchedOffGivesItsCodeAndNoAttribute) {
  config_.use_IMQ = 0;
  ZAQMsgCheckContext& c = Build(Message({{"image/png", Stripes(32, 0)}}), nullptr);
  InterpreterAPI& api = c;
  EXPECT_EQ(api.CallIMQ(), ZAQ_ERROR_IMQ);
  EXPECT_EQ(c.GetAttribute("png_count"), nullptr);
  // Null and not "0": a check that did run sets this count to "0" even when no image is damaged,
  // as the first test shows.
  EXPECT_EQ(c.GetAttribute("corrupted_image_count"), nullptr);
  EXPECT_FALSE(api.IMQCheck(1, nullptr));
}

TEST_F(ImageChecks, TypesWithoutASectionAreUnknownToEveryBase) {
  const Bytes known = Stripes(64, 0);
  IMQBase* base = Base("local", {known});
  ZAQMsgCheckContext& c = Build(Message({{"image/png", known}}), base);
  // Called directly because no check runs on this context, and the signatures would not exist yet.
  ASSERT_EQ(c.MakeSignatures(), 0);
  // Opened after the signatures are made, so that only the lines of the lookups below are counted.
  LogCapture log(ZAQ_LOG_DEBUG);
  // The message's own signature, asked as a type without a section.
  IMQChecker checker(context_.get(), base, 5, kImqLocalBase);
  // A copy of the item, but its data still points into the context's record, so c must outlive the
  // loop. Only the type is changed.
  IMQSignatureItem item = c.image_data()[0].data->signatures[0];
  for (uint32_t type : {0u, 5u, 6u, 14u, 20u, 30u}) {
    item.type = type;
    EXPECT_FALSE(checker.FindSignature(item, ZAQDefaultAllocator(), nullptr)) << type;
  }
  EXPECT_EQ(CountLogged(log, "Unknown imq type specified"), 6u);
  // Types 1 and 7 share one section. A type without a section gives -1, and so does a negative
  // one.
  const struct {
    int32_t type;
    int32_t id;
  } ids[] = {{1, 0x5B0000}, {7, 0x5B0000}, {8, 0x5B0004}, {9, 0x5B0007}, {10, 0x5B0019},
             {11, 0x5B0011}, {12, 0x5B0020}, {13, 0x5B0017}, {21, 0x5B0030}, {29, 0x5B0038},
             {5, -1}, {14, -1}, {30, -1}, {-3, -1}};
  for (const auto& k : ids) EXPECT_EQ(GetIMQSectionId(k.type), k.id) << k.type;
}

// Negatives first: a black hit vetoes; white counts as a cloud hit; local is asked first.
TEST_F(ImageChecks, CloudBasesAddAndVeto) {
  const Bytes local_only = Stripes(64, 0);
  const Bytes white_only = Stripes(64, 1);
  const Bytes black_only = Stripes(72, 0);
  const Bytes everywhere = Stripes(72, 1);
  IMQBase* local = Base("local", {local_only, everywhere});
  filtration_ = filtration_ != nullptr ? filtration_ : nullptr;
  ostrel_ = std::make_unique<OstrelSessionContext>(context_.get(), ZAQDefaultAllocator(), nullptr);
  ostrel_->base(OstrelSessionContext::kWhiteBase).image_base = Base("white", {white_only, everywhere});
  ostrel_->base(OstrelSessionContext::kBlackBase).image_base = Base("black", {black_only});
  // The veto works by image, not by message. In "black and local" the black hit on the first image
  // does not undo the local hit on the second, so the answer is true while from_cloud is still
  // set.
  struct Case {
    const char* name;
    std::vector<Bytes> images;
    int32_t update;
    bool answer;
    bool from_cloud;
  } cases[] = {
      {"local", {local_only}, 0, true, false},
      {"white", {white_only}, 0, true, true},
      {"black", {black_only}, 0, false, true},
      {"black and local", {black_only, local_only}, 0, true, true},
      {"both local and white", {everywhere}, 0, true, false},
      {"white without a refresh", {white_only}, 31, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<Attachment> parts;
    for (const Bytes& b : k.images) parts.push_back({"image/png", b});
    // Ends with its pass of the loop, before the next Parse destroys the interpreter it uses.
    ImqUnderTest c(local, Parse(Message(parts)), context_.get(), ostrel_.get());
    c.update_answer = k.update;
    bool from_cloud = false;
    EXPECT_EQ(c.IMQCheck(1, &from_cloud), k.answer);
    EXPECT_EQ(from_cloud, k.from_cloud);
  }
  // The session bases let go of what they hold; these are the test's.
  ostrel_->base(OstrelSessionContext::kWhiteBase).image_base = nullptr;
  ostrel_->base(OstrelSessionContext::kBlackBase).image_base = nullptr;
}

TEST_F(ImageChecks, BigImagesPastThePermittedNumberGetTheReducedConfiguration) {
  std::vector<Attachment> parts;
  for (int i = 0; i < 8; ++i) parts.push_back({"image/png", Noise(450, 450, i)});
  // 450 x 450 is 202500 one-byte pixels that hardly compress, so the file is far above the 102400
  // bytes from which an image counts as big.
  ASSERT_GE(parts[0].bytes.size(), 200000u);
  for (bool no_limit : {false, true}) {
    SCOPED_TRACE(no_limit);
    // Opened inside the loop so that the pass without a limit does not count the lines of the pass
    // before.
    LogCapture log(ZAQ_LOG_INFO);
    ZAQMsgCheckContext& c = Build(Message(parts), nullptr);
    ASSERT_EQ(c.MakeSignatures(no_limit), 0);
    EXPECT_EQ(c.image_data().size(), 9u);  // and the text part
    EXPECT_EQ(c.big_images(), no_limit ? 0u : 8u);
    // Eight big images against a limit of 5 are expected to log this twice, not three times. A
    // change in the moment the count is compared with the limit would show here.
    EXPECT_EQ(CountLogged(log, "Number of big images(size >= 102400) in mime exceeds permitted "
                               "limit of files(5)"),
              no_limit ? 0u : 2u);
  }
}

// A few kilobytes of PNG decode to the largest raster: past six such rasters in a message the
// images get the reduced configuration (digests, no shape signatures) whatever their size.
TEST_F(ImageChecks, DecodedPixelsOfTheMessageBoundTheShapeWork) {
  const Bytes board = imq::testing::MakePngGray(1500, 1500, [](uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(((x / 50 + y / 50) % 2) * 255);
  });
  // Keeps the byte-size limit out of the test: a smaller file is not counted as big, so only the
  // decoded pixels can reduce the work.
  ASSERT_LT(board.size(), 102400u);
  LogCapture log(ZAQ_LOG_INFO);
  ZAQMsgCheckContext& c = Build(Message(std::vector<Attachment>(8, {"image/png", board})), nullptr);
  ASSERT_EQ(c.MakeSignatures(false), 0);
  std::vector<int> shaped;
  for (const auto& item : c.image_data()) {
    // Leaves out the text part, which has an entry of its own among the image data.
    if (item.data->width != 1500) continue;
    int n = 0;
    // Types from 10 up are taken as shape signatures here; the digests have lower numbers.
    for (uint32_t i = 0; i < item.data->count; ++i) n += item.data->signatures[i].type >= 10 ? 1 : 0;
    shaped.push_back(n > 0 ? 1 : 0);
  }
  // One board is 1500 x 1500 = 2250000 pixels. Six of them make exactly 13500000, which is not yet
  // past the bound; the seventh and eighth are, so they lose their shapes and give the two log
  // lines below.
  EXPECT_EQ(shaped, (std::vector<int>{1, 1, 1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(c.big_images(), 0u);
  EXPECT_EQ(CountLogged(log, "Images in mime decoded to more than 13500000 pixels"), 2u);
}

// An image in a data: URL is signed over its decoded bytes, as an attached one is: the same
// image in the base is found either way.
TEST_F(ImageChecks, ImagesInDataUrlsAreSignedOverTheirDecodedBytes) {
  const Bytes known = Stripes(64, 0);
  IMQBase* base = Base("data-url", {known});
  std::string b64 = Base64(known);
  // Base64 breaks its lines for a mail body and ends with a newline, while the URL in the
  // attribute has to be one unbroken string.
  b64.erase(std::remove(b64.begin(), b64.end(), '\n'), b64.end());
  ZAQMsgCheckContext& c = Build(Message({}), base);
  ContentInterpreter* ci = interpreter_.get();
  ContentEntity* text = nullptr;
  // Keeps the last entity that is not a multipart container. This message has no attachments, so
  // that is its text part.
  for (ContentEntity* e = ci->get_root_entity(); e != nullptr; e = ci->get_next_entity(e)) {
    if (*e->get_type_code() != MIME_TYPE_MULTIPART) text = e;
  }
  ASSERT_NE(nullptr, text);
  // The HTML features the filtration plug-in would give for <img src="data:...">.
  Features::Held<Features::IFormatFeaturesFactory> factory =
      Features::CreateFormatFeaturesFactory(ZAQDefaultAllocator());
  ASSERT_NE(nullptr, factory.object);
  Features::Held<Features::IHtmlFeatures> features =
      factory.object->CreateHtmlFeatures(ZAQDefaultAllocator());
  ASSERT_NE(nullptr, features.object);
  const std::string src = "data:image/png;base64," + b64;
  features.object->AddTag("img", false)->AddAttribute("src", src.c_str());
  // Must run before IMQCheck, so that the decoded image belongs to the message by the time
  // signatures are looked up.
  ASSERT_EQ(0, ci->parse_data_urls(text, features.object));
  InterpreterAPI& api = c;
  bool from_cloud = true;
  EXPECT_TRUE(api.IMQCheck(1, &from_cloud));
  EXPECT_FALSE(from_cloud);
  // The features go before the factory that made them, each through the allocator returned with
  // it.
  ZAQDelete(features.allocator, features.object);
  ZAQDelete(factory.allocator, factory.object);
}

TEST_F(ImageChecks, ImageBodiesByTransferEncoding) {
  const std::string m =
      "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n"
      "--B\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: quoted-printable\n\n"
      "one\r\ntwo\r\n\r\nthree\n"
      "--B\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: 7bit\n\n"
      "one\r\ntwo\r\n\r\nthree\n"
      "--B\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n"
      "b25lDQp0d28NCg==\n"
      "--B--\n";
  ZAQMsgCheckContext& c = Build(m, nullptr);
  ContentInterpreter* ci = interpreter_.get();
  std::vector<std::string> bodies;
  for (ContentEntity* e = ci->get_root_entity(); e != nullptr; e = ci->get_next_entity(e)) {
    if (*e->get_type_code() == MIME_TYPE_MULTIPART) continue;
    MimeEntity* mime = e->get_mime_entity();
    // Lines are joined unless the part is quoted-printable or has no MIME entity. Of the three
    // parts here, the 7bit and the base64 one ask for joining.
    const bool join = mime != nullptr && mime->get_cte()->code != MIME_CTE_QUOTED_PRINTABLE;
    const unsigned char* out = nullptr;
    uint64_t length = 0;
    bool allocated = false;
    ASSERT_EQ(c.PrepareImageBody(e, join, &out, &length, &allocated), 0);
    bodies.emplace_back(reinterpret_cast<const char*>(out), length);
    // The body is the caller's to free only when allocated is set, and it has already been copied
    // into bodies.
    if (allocated) ZAQFree(ZAQDefaultAllocator(), const_cast<unsigned char*>(out));
  }
  ASSERT_EQ(bodies.size(), 3u);
  // Carriage returns kept, so the line of one is not empty.
  EXPECT_EQ(bodies[0], "one\r\ntwo\r\n\r\nthree");
  EXPECT_EQ(bodies[1], "onetwothree");
  // Joining was asked for here too, but it does not touch decoded content: "b25lDQp0d28NCg=="
  // decodes to the two lines with their line ends, and these stay.
  EXPECT_EQ(bodies[2], "one\r\ntwo\r\n");
}

TEST_F(ImageChecks, BadImagesAndSignatureTexts) {
  Bytes damaged = Stripes(64, 0);
  // Half of the file keeps the PNG signature, so the kind is still recognised while the picture
  // data is incomplete.
  damaged.resize(damaged.size() / 2);
  LogCapture log(ZAQ_LOG_DEBUG);
  ZAQMsgCheckContext& c = Build(Message({{"image/png", damaged}}), nullptr);
  InterpreterAPI& api = c;
  // A damaged image of a supported kind is data with its broken mark, not a failure.
  EXPECT_FALSE(api.IMQCheck(1, nullptr));
  EXPECT_EQ(api.CallIMQ(), 0);
  EXPECT_STREQ(c.GetAttribute("corrupted_image_count"), "1");
  // The library makes no type-13 signature from a text: false with the library's code.
  bool from_cloud = true;
  // These 32 digits would do for an MD5 signature, but a type-13 text is a list of bracketed
  // entries.
  EXPECT_FALSE(api.ImqCheckCustomSignature("00112233445566778899aabbccddeeff", 13, &from_cloud));
  EXPECT_FALSE(from_cloud);
  EXPECT_GE(CountLogged(log, "can't convert str to imq sig"), 1u);
  EXPECT_EQ(nullptr, c.IMQMakeData(nullptr, 0, false));
  EXPECT_EQ(CountLogged(log, "IMQCheckContext::IMQMakeData. Null or emtpy buf passed"), 1u);
}

}  // namespace

namespace {

// Record numbers of a stored signature come from a base another process publishes.
TEST_F(ImageChecks, FoundSignatureTextReadsOnlyInsideItsSection) {
  const ZAQAllocator* a = ZAQDefaultAllocator();
  const std::string path = ::testing::TempDir() + "/k4_" + std::to_string(getpid()) + "_text_sections.fs";
  std::remove(path.c_str());
  paths_.push_back(path);
  fstorage* storage = fstorage_create(a);
  ASSERT_EQ(fstorage_connect(storage, ZAQToUtf16(path).c_str(), 770, 0644, nullptr), 0);
  // A kept type-10 sample: the update's 24-byte section header, then two records of packed
  // digits: 3 units (2 bytes) and 4 units (2 bytes).
  std::vector<uint8_t> kept(24, 0);
  // A record is a four-byte count, low byte first, and then its digits two to a byte. Count 3 with
  // AB C0 reads "abc", the last half byte being filler; count 4 with 12 34 reads "1234". The
  // records begin at offsets 24 and 30, and the section ends at 36.
  for (uint8_t b : {3, 0, 0, 0, 0xAB, 0xC0, 4, 0, 0, 0, 0x12, 0x34}) kept.push_back(b);
  fstorage_section* section = fstorage_section_create(storage, 0x5B0022);
  ASSERT_NE(section, nullptr);
  ASSERT_EQ(fstorage_section_set_data(section, kept.data(), kept.size()), 0);
  IMQBase* base = imq_->CreateIMQBase(storage, a, 3);
  ASSERT_NE(base, nullptr);
  // Handed to the fixture at once, so that a later ASSERT cannot leave the base or its storage
  // open.
  bases_.push_back({base, storage});
  // Records are numbered from 1, so 0 is outside, and so is 3, which would begin exactly at the
  // section's end. The last case has a good number, but its size of 2 bytes is too short to hold a
  // four-byte record number.
  struct Case {
    uint32_t record;
    uint64_t size;
    const char* text;  // null: outside
  } cases[] = {{1, 4, "abc"}, {2, 4, "1234"}, {3, 4, nullptr}, {0, 4, nullptr},
               {0xFFFFFFFF, 4, nullptr}, {1, 2, nullptr}};
  // An ASSERT in here leaves only the lambda, so the remaining cases still run.
  auto check = [&](const Case& k) {
    SCOPED_TRACE(k.record);
    LogCapture log(ZAQ_LOG_DEBUG);
    uint8_t data[4];
    std::memcpy(data, &k.record, 4);
    ImqFoundSignature found{data, k.size, 10, 0};
    char* text = nullptr;
    const int32_t code = FoundSignatureText(a, context_.get(), base, found, &text);
    if (k.text == nullptr) {
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(code, ZAQ_ERROR_INVALID_DATA);
      EXPECT_EQ(CountLogged(log, "is outside section 0x5B0022"), 1u);
    } else {
      // The record's digits as the characters the section searches.
      EXPECT_EQ(code, 0);
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, k.text);
      ZAQFree(a, text);
      EXPECT_EQ(CountLogged(log, "is outside section"), 0u);
    }
  };
  for (const Case& k : cases) check(k);
  // A section too short for its header holds no record.
  ASSERT_EQ(fstorage_section_set_data(section, kept.data(), 20), 0);
  // With 20 bytes the section is shorter than its 24-byte header, so even record 1, found a moment
  // ago, is now outside.
  check({1, 4, nullptr});
}

// The IMQ entries "[list,x,y]" of a type-13 text, in order of their texts.
std::vector<std::string> Entries(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
    out.push_back(text.substr(at, text.find(']', at) - at + 1));
  }
  // Sorting makes two texts comparable when only the order of their entries differs. Repeated
  // entries are kept, so a lost or doubled one still shows.
  std::sort(out.begin(), out.end());
  return out;
}

// A base compiled by the library's own compilers with its samples kept: the text of every
// found shape signature is the printed text of the signature that was compiled, and a rule
// giving a printed type-10 text finds it.
TEST_F(ImageChecks, FoundSignatureTextsOfABaseThatKeepsSamples) {
  const ZAQAllocator* a = ZAQDefaultAllocator();
  const std::string dir = ::testing::TempDir() + "/k4_" + std::to_string(getpid()) + "_";
  const std::string update_path = dir + "samples_update.fs";
  const std::string target_path = dir + "samples.fs";
  for (const std::string& p : {update_path, target_path}) {
    std::remove(p.c_str());
    paths_.push_back(p);
  }
  // Two pages, so that the second one's records do not start the sections.
  auto page = Signatures(imq::testing::ReadFile(std::string(IMQ_TEST_DATA_DIR) + "/page.png"));
  auto other = Signatures(imq::testing::ReadFile(std::string(IMQ_TEST_DATA_DIR) + "/bw_text.png"));
  auto printed = [&](const IMQSignatureItem& item) {
    char* text = nullptr;
    EXPECT_EQ(imq_->IMQSignature2TXT(a, &item, &text), 0);
    std::string out = text != nullptr ? text : "";
    ZAQFree(a, text);
    return out;
  };
  IMQCompiler* c10 = imq_->CreateIMQ13Compiler(a, 10, nullptr);
  IMQCompiler* c12 = imq_->CreateIMQ13Compiler(a, 12, nullptr);
  // The type-13 compiler works with the classifier of the type-12 one, so c12 must stay alive as
  // long as c13.
  IMQCompiler* c13 = imq_->CreateIMQ13Compiler(a, 13, c12->GetClassifier());
  std::map<uint32_t, std::pair<IMQSignatureItem, std::string>> wanted;
  // The other page goes in first, which moves the records of the page that is looked up away from
  // the start of the sections.
  for (auto* set : {&other, &page}) {
    for (auto& [item, bytes] : *set) {
      IMQCompiler* c = item.type == 10 ? c10 : item.type == 12 ? c12 : item.type == 13 ? c13 : nullptr;
      if (c == nullptr) continue;
      const std::string text = printed(item);
      EXPECT_GE(c->InsertInformation(text.c_str()), 0) << item.type;
      // Only the page's signatures are looked up later. The stored item still points at the bytes
      // held in page, which therefore has to live to the end of the test.
      if (set == &page) wanted[item.type] = {item, text};
    }
  }
  ASSERT_EQ(wanted.size(), 3u);
  fstorage* update = fstorage_create(a);
  ASSERT_EQ(fstorage_connect(update, ZAQToUtf16(update_path).c_str(), 770, 0644, nullptr), 0);
  for (IMQCompiler* c : {c10, c12, c13}) EXPECT_EQ(c->SaveToStorage(update), 0);
  // The type-13 compiler goes first, because it uses the classifier that c12 owns.
  for (IMQCompiler* c : {c13, c12, c10}) imq_->DestroyIMQCompiler(c);
  fstorage* target = fstorage_create(a);
  ASSERT_EQ(fstorage_connect(target, ZAQToUtf16(target_path).c_str(), 770, 0644, nullptr), 0);
  IMQBase* target_base = imq_->CreateIMQBase(target, a, 3);
  IMQBase* update_base = imq_->CreateIMQBase(update, a, 3);
  EXPECT_EQ(target_base->Load(1, 1), 0);
  EXPECT_EQ(update_base->Load(0, 1), 0);
  IMQBase* updates[] = {update_base};
  // The keep flag is 1 here: the texts read back below come from the samples stored in the base.
  EXPECT_EQ(target_base->CompileUpdates(updates, 1, 1), 0);
  imq_->DestroyIMQBase(update_base);
  imq_->DestroyIMQBase(target_base);
  for (fstorage* s : {update, target}) {
    fstorage_close(s);
    fstorage_destroy(s);
  }
  fstorage* reopened = fstorage_create(a);
  ASSERT_EQ(fstorage_connect_with_mode(reopened, ZAQToUtf16(target_path).c_str(), 0, 1, nullptr), 0);
  IMQBase* base = imq_->CreateIMQBase(reopened, a, 1);
  ASSERT_EQ(base->Load(0, 1), 0);
  bases_.push_back({base, reopened});

  for (auto& [type, want] : wanted) {
    SCOPED_TRACE(type);
    IMQAbstractSection* section = nullptr;
    ASSERT_EQ(base->GetSection(ImqSectionForType(type), &section), 0);
    bool found = false;
    IMQSignatureItem stored{};
    ASSERT_EQ(section->Search(&want.first, &found, &stored, true), 0);
    ASSERT_TRUE(found);
    char* text = nullptr;
    const int32_t code = FoundSignatureText(a, context_.get(), base,
                                            ImqFoundSignature{stored.data, stored.size, stored.type, stored.frame}, &text);
    // The search allocated the found data with the base's allocator. It is freed once the text has
    // been made, and before the asserts below can leave the test.
    ZAQFree(base->GetAllocator(), stored.data);
    ASSERT_EQ(code, 0);
    ASSERT_NE(text, nullptr);
    const std::string got = text;
    ZAQFree(a, text);
    if (type == 13) {
      // The page's sequence, once complete; its entries in the automaton's term order.
      ASSERT_EQ(got.front(), '{');
      // The part after the last comma is the number of times the sequence was complete, so a text
      // ending in ",1}" means once.
      EXPECT_EQ(got.substr(got.rfind(',')), ",1}");
      EXPECT_EQ(Entries(got), Entries(want.second));
    } else {
      EXPECT_EQ(got, want.second);
    }
  }

  // The printed type-10 text of the stored signature, given by a rule.
  ZAQMsgCheckContext& c = Build(Message({}), base);
  // The message has no images, so a hit can only come from the text that the rule gives.
  InterpreterAPI& api = c;
  bool from_cloud = true;
  EXPECT_TRUE(api.ImqCheckCustomSignature(wanted[10].second.c_str(), 10, &from_cloud));
  EXPECT_FALSE(from_cloud);
  EXPECT_FALSE(api.ImqCheckCustomSignature("aa10", 10, &from_cloud));
}

}  // namespace
