// The deliverable as its callers see it: loaded through the loader, found by its interface id,
// its operations called through the shared interface class.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/module.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/tracking_allocator.h"
#include "host/loader/loader_context.h"
#include "zaq/txmorph.h"

namespace {

// Each context a test makes draws on allocator_ and logs into capture_, so block counts and log
// lines can be checked from outside the library. The contexts are locals of the test bodies and
// end before the fixture's members do.
class TxMorphLibraryTest : public ::testing::Test {
 protected:
  // Names the library in the settings but does not load it; tests call Load themselves. The raw
  // pointer goes straight to a LoaderContextOwner. EXPECT_NE is used because gtest's ASSERT macros
  // need a function that returns void.
  LoaderContext* MakeContext() {
    host::LoaderContextSettings settings;
    settings.log_level = ZAQ_LOG_FLOOD;
    settings.log_callback = ZAQLogGetCallback();  // the capture's sink
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    LoaderContext* context = host::MakeLoaderContext(allocator_.record(), settings);
    EXPECT_NE(nullptr, context);
    return context;
  }

  // Counts only lines whose whole text is equal, so a longer line that contains the text does not
  // match. The cast lets callers compare with plain int literals.
  int CountLines(const std::u16string& text) {
    const auto lines = capture_.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const CapturedLine& l) { return l.text == text; }));
  }

  TrackingAllocator allocator_;
  LogCapture capture_{ZAQ_LOG_FLOOD};
};

TEST_F(TxMorphLibraryTest, LoadsAndRegistersItsInterface) {
  {
    // The inner block ends the context before the live count is read below it.
    host::LoaderContextOwner context{MakeContext()};
    ASSERT_TRUE(context.Load(kLibraryIdTxMorph));
    EXPECT_EQ(1, CountLines(u"Internal variables inited"));
    // This must be fatal, as items[0] is read next.
    ASSERT_EQ(1u, context->item_count);
    // The id is written as a number here, where other tests use kInterfaceIdTxMorph, so a change
    // of the constant's value cannot pass unseen.
    EXPECT_EQ(805020000u, context->items[0]->interface_id);
    auto* txm = FindInterfaceAs<txmorph_interface>(context.get(), 805020000u);
    ASSERT_NE(nullptr, txm);
    EXPECT_EQ(allocator_.record(), txm->GetAllocator());
    EXPECT_EQ(context.get(), txm->GetLoaderContext());
    EXPECT_EQ(5, txm->GetMajor());
    EXPECT_EQ(8, txm->GetMinor());
    EXPECT_EQ(4, txm->GetCrFix());
    EXPECT_EQ(0, txm->GetBuild());
    EXPECT_STREQ("5.8.4.0", txm->GetVersionText());
    // The search covers all the library records, so this check does not depend on the record's
    // position.
    bool has_record = false;
    for (uint32_t i = 0; i < context->library_count; ++i) {
      has_record |= context->libraries[i]->library_id == kLibraryIdTxMorph;
    }
    EXPECT_TRUE(has_record);

    // A second InitLibrary in the same context finds the item and makes no second object.
    ASSERT_TRUE(context.Load(kLibraryIdTxMorph));
    EXPECT_EQ(1u, context->item_count);
    EXPECT_EQ(1, CountLines(u"Interface already created"));
  }
  // With the context gone, a block still counted here would be one that the load or the two
  // InitLibrary calls did not give back.
  EXPECT_EQ(0u, allocator_.live());
}

TEST_F(TxMorphLibraryTest, IdentityExports) {
  host::LoaderContextOwner context{MakeContext()};
  ASSERT_TRUE(context.Load(kLibraryIdTxMorph));
  // Zeroed first, so the non-zero values checked below must come from the module's exports.
  LibraryTableEntry entry{};
  ASSERT_EQ(0, ResolveLoaderExports(context->libraries[0]->module, &entry));
  EXPECT_EQ(8, entry.library_id);
  EXPECT_EQ(5, entry.major);
  EXPECT_EQ(8, entry.minor);
  EXPECT_EQ(4, entry.crfix);
}

// Operations in their slots: each call reaches the operation of its name.
TEST_F(TxMorphLibraryTest, OperationsThroughTheInterface) {
  host::LoaderContextOwner context{MakeContext()};
  ASSERT_TRUE(context.Load(kLibraryIdTxMorph));
  auto* txm = FindInterfaceAs<txmorph_interface>(context.get(), kInterfaceIdTxMorph);
  ASSERT_NE(nullptr, txm);

  // The engine's way: init, fill, convert, free; the grown buffer becomes the caller's.
  txmorph_convert_request r;
  // Filling the record with 0xAB makes init_request prove that it writes the fields; a record
  // already zero would hide a skipped one.
  std::memset(&r, 0xAB, sizeof(r));
  txm->init_request(&r);
  EXPECT_EQ(0u, r.flags);
  EXPECT_EQ(nullptr, r.dst);
  uint64_t written = 0;
  uint64_t* map = nullptr;
  // src_len keeps the value from init_request, and the whole string is still converted, up to its
  // terminator.
  r.src = "\xCF\xF0\xE8\xE2\xE5\xF2";  // Привет in windows-1251
  r.src_charset_id = txm->charset_id("CP1251");
  r.dst_charset_id = TXM_CHARSET_UTF_8;
  // With dst null there is no caller's buffer, so the output is allocated from this allocator and
  // must be freed through it.
  r.allocator = allocator_.record();
  r.written_out = &written;
  r.offset_map_out = &map;
  txm->convert(&r);
  EXPECT_EQ(0u, r.error);
  EXPECT_STREQ("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", r.dst);
  // Six Cyrillic letters of two bytes each give 12; the terminator is not counted.
  EXPECT_EQ(12u, written);
  ASSERT_NE(nullptr, map);
  // The map goes from source byte to output byte: the sixth letter, at source index 5, starts at 5
  // * 2 = 10.
  EXPECT_EQ(10u, map[5]);
  // This frees the offset map and clears the caller's own pointer through offset_map_out. r.dst is
  // left alone, so the test frees it separately.
  txm->free_request(&r);
  EXPECT_EQ(nullptr, map);
  ZAQFree(allocator_.record(), r.dst);

  EXPECT_STREQ("koi8-r", txm->charset_name(13));
  EXPECT_EQ(nullptr, txm->charset_name(113));
  // The zero fill guarantees a terminator after the two bytes written, which the string
  // comparisons below rely on.
  char buffer[8] = {};
  // U+044F takes two bytes, D1 8F. The calls that follow all read this one character from the
  // buffer.
  EXPECT_EQ(2, txm->utf8_encode(buffer, u'\u044F'));
  EXPECT_EQ(0x044F, txm->utf8_decode(buffer));
  EXPECT_EQ(2, txm->utf8_char_length(buffer));
  EXPECT_EQ(1, txm->is_lower(buffer));
  EXPECT_EQ(0, txm->is_upper(buffer));
  EXPECT_EQ(1, txm->is_alpha(buffer));
  EXPECT_EQ(1, txm->is_alnum(buffer));
  EXPECT_EQ(1, txm->is_graph(buffer));
  EXPECT_EQ(1, txm->is_print(buffer));
  EXPECT_EQ(1, txm->is_cyrillic(buffer));
  EXPECT_EQ(1, txm->is_non_latin_letter(buffer));
  // Case changes happen in place: U+044F becomes U+042F, also two bytes long. to_lower then has to
  // bring back the first bytes.
  EXPECT_EQ(1, txm->to_upper(buffer));
  EXPECT_STREQ("\xD0\xAF", buffer);
  EXPECT_EQ(1, txm->to_lower(buffer));
  EXPECT_STREQ("\xD1\x8F", buffer);
  EXPECT_EQ(1, txm->is_digit("5"));
  EXPECT_EQ(1, txm->is_xdigit("f"));
  EXPECT_EQ(1, txm->is_punct_or_symbol("$"));
  EXPECT_EQ(1, txm->is_cntrl("\x01"));
  EXPECT_EQ(1, txm->is_space(" "));
  EXPECT_EQ(2u, txm->utf8_count_chars("\xD1\x8F\xD1\x8F", 4));
  // The literal is split because "a" is a hex digit and would otherwise join the escape before it.
  const char* two = "\xD1\x8F" "a";
  // Skipping one character passes the two-byte letter and lands on "a", at offset 2 of 3.
  EXPECT_EQ(two + 2, txm->utf8_skip_chars(two, 3, 1));
  EXPECT_EQ(1, txm->has_non_latin_letter(two, 3));
  char ascii[32];
  // The input is 10 bytes, as the u with its umlaut takes two. The result, "xn--bcher-kva.de", has
  // 16 characters, which is the value returned.
  EXPECT_EQ(16, txm->idn_to_ascii(allocator_.record(), "b\xC3\xBC" "cher.de", 10, ascii,
                                  sizeof(ascii)));
  EXPECT_EQ(0, txm->text_normalize(allocator_.record(), "text", 4, nullptr, nullptr));

  // The library's own log threshold: flood lines stop after slot 2 lowers it.
  txm->SetLogLevel(ZAQ_LOG_ERROR);
  // capture_ itself still accepts flood lines, so they can only be held back on the library's
  // side.
  const size_t before = capture_.lines().size();
  txm->text_normalize(allocator_.record(), "text", 4, nullptr, nullptr);
  EXPECT_EQ(before, capture_.lines().size());
}

// Two contexts share the library and its converters; each has its own object.
TEST_F(TxMorphLibraryTest, TwoContextsTwoObjects) {
  host::LoaderContextOwner first{MakeContext()};
  host::LoaderContextOwner second{MakeContext()};
  ASSERT_TRUE(first.Load(kLibraryIdTxMorph));
  ASSERT_TRUE(second.Load(kLibraryIdTxMorph));
  auto* a = FindInterfaceAs<txmorph_interface>(first.get(), kInterfaceIdTxMorph);
  auto* b = FindInterfaceAs<txmorph_interface>(second.get(), kInterfaceIdTxMorph);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a, b);

  // The other way to call convert: charsets by name and a buffer of the caller's. init_request
  // must come first because r starts uninitialised. Byte C0 in windows-1251 is U+0410, D0 90 in
  // UTF-8.
  auto convert = [&](txmorph_interface* txm) {
    char out[16];
    txmorph_convert_request r;
    txm->init_request(&r);
    r.src = "\xC0";
    r.src_charset = "windows-1251";
    r.dst_charset = "utf-8";
    r.dst = out;
    r.dst_size = sizeof(out);
    txm->convert(&r);
    return r.error == 0 ? std::string(out) : std::string("error");
  };
  EXPECT_EQ("\xD0\x90", convert(a));
  first.reset();  // the other object still converts
  EXPECT_EQ("\xD0\x90", convert(b));
  // No earlier context is left now, so the third one has to bring the library up again by itself.
  second.reset();
  host::LoaderContextOwner third{MakeContext()};
  ASSERT_TRUE(third.Load(kLibraryIdTxMorph));
  EXPECT_EQ("\xD0\x90", convert(FindInterfaceAs<txmorph_interface>(third.get(), kInterfaceIdTxMorph)));
}

// Every allocation of the load failing in turn: a failed load leaves no object and no block.
TEST_F(TxMorphLibraryTest, NoMemoryDuringTheLoad) {
  bool loaded_once = false;
  // The bound must exceed the number of allocations in a load, or no round succeeds and
  // loaded_once stays false. Raise it if a load comes to need more.
  for (int n = 0; n < 12; ++n) {
    SCOPED_TRACE(n);
    {
      host::LoaderContextOwner context{MakeContext()};
      ASSERT_TRUE(context);
      // Armed only after the context exists, so the count covers the load alone.
      allocator_.FailAfter(n);
      const bool loaded = context.Load(kLibraryIdTxMorph);
      // Disarmed at once, so that the lookup and the use of the interface below run with a working
      // allocator.
      allocator_.FailAfter(-1);
      auto* txm = FindInterfaceAs<txmorph_interface>(context.get(), kInterfaceIdTxMorph);
      // The two must agree: a failed load may not leave an interface to be found, and a successful
      // one must.
      EXPECT_EQ(loaded, txm != nullptr);
      if (loaded) {
        loaded_once = true;
        EXPECT_STREQ("utf-8", txm->charset_name(22));
      }
    }
    // Checked in each round, so a leak is reported with the n that caused it.
    EXPECT_EQ(0u, allocator_.live());
  }
  EXPECT_TRUE(loaded_once);
}

TEST_F(TxMorphLibraryTest, InitLibraryWithoutContextFails) {
  host::LoaderContextOwner context{MakeContext()};
  ASSERT_TRUE(context.Load(kLibraryIdTxMorph));
  // Taking the export by name lets the test choose the context argument. The owner above stays in
  // scope during the calls, as the pointer leads into the module it loaded.
  auto init = reinterpret_cast<ZAQInitLibraryFn>(
      ZAQGetModuleSymbol(context->libraries[0]->module, "InitLibrary"));
  ASSERT_NE(nullptr, init);
  EXPECT_FALSE(init(nullptr, allocator_.record(), nullptr, 0));
  // A zeroed context is not null but has nothing set up in it, and must be refused as well.
  LoaderContext empty{};
  EXPECT_FALSE(init(&empty, allocator_.record(), nullptr, 0));
}

}  // namespace
