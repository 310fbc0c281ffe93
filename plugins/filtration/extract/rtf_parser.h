// Rich Text Format: the readable text of the document body, headings set off by line feeds,
// converted to UTF-8. The reader is a loop over bytes with a group counter (no recursion), so
// hostile nesting costs nothing; the text never outgrows the input.
#pragma once

#include "plugins/filtration/extract/extractor.h"
#include "plugins/filtration/extract/sfile.h"

namespace filtration {

constexpr int kRtfMaxGroups = 40;
constexpr uint64_t kRtfDetectRange = 1024;

class RtfParser final : public TExtractorProc {
 public:
  explicit RtfParser(const ZAQAllocator* allocator);
  // The most fallback characters a Unicode character may carry; more is taken as this many.
  static constexpr int kMaxFallback = 16;
  uint32_t GetKind() const override { return kKindRtf; }
  bool Detect() override;
  int16_t Parse() override;

  // The reader over [text, text + length) into out (room for length bytes); bytes written.
  uint64_t Read(const char* text, uint64_t length, char* out);

 private:
  static constexpr int kWordLetters = 38;
  static constexpr int kParamDigits = 39;
  static constexpr int kNameBytes = 39;
  static constexpr int kNumberBytes = 40;

  struct Heading {
    char number[kNumberBytes + 1];
  };

  void ResetState();
  int NextByte();
  void ReadControl(char*& out);
  void ActOnWord(const char* word, const char* param, char*& out);
  void Skip(bool keep_lower);
  void CloseGroup();
  void StyleNameByte(int c);

  // A Unicode character: a NUL in the byte text stands for it, its UTF-16 unit kept here.
  void Unicode(int64_t value, char*& out);
  // Writes a byte of the text; an 8-bit byte under a known code page starts a run of it.
  void Write(int c, char*& out);
  // The charset number of a Windows code page, 0 when the converter lacks it.
  int32_t CodePageCharset(int64_t code_page) const;
  // The charset of a font of the font table (its \fcharset), 0 when the font has none.
  int32_t FontCharset(int64_t font) const;
  // The byte text converted to UTF-8 with the Unicode characters put back in.
  bool ConvertWithUnicode(TEStringA& text);

  // A stretch of the byte text from offset on whose 8-bit bytes are in charset (0: detected).
  struct CharsetRun {
    uint64_t offset;
    int32_t charset;
  };
  struct Font {
    int64_t number;
    int32_t charset;
  };
  static constexpr int kMaxFonts = 64;

  SFILE file_;
  const char* out_start_ = nullptr;
  // The document's \ansicpg, the charset of the font of each open group (0: the document's).
  int32_t ansi_charset_ = 0;
  int32_t font_charset_[kRtfMaxGroups + 1];
  int64_t default_font_ = 0;
  jusk::array<CharsetRun> runs_;
  // Whether an 8-bit byte was written under no known code page: only then is there a charset
  // to detect.
  bool undeclared_high_ = false;
  // The font table: its group depth (0 when not in it), the font being defined, the fonts.
  int16_t font_table_depth_ = 0;
  int64_t defining_font_ = -1;
  Font fonts_[kMaxFonts];
  int font_count_ = 0;
  jusk::array<char16_t> units_;
  // The fallback characters still to skip after a Unicode character, and per group how many
  // follow each one (1 unless the group says otherwise).
  int64_t fallback_left_ = 0;
  uint8_t fallback_[kRtfMaxGroups + 1];
  int16_t depth_ = 0;
  int16_t skip_level_ = -1;
  bool skipping_ = false;
  Heading headings_[7];
  int active_heading_ = 0;
  // The style sheet being read: the depth of its group, 0 when none.
  int16_t style_sheet_depth_ = 0;
  char name_[kNameBytes + 1];
  int name_length_ = 0;
  char style_number_[kNumberBytes + 1];
  bool style_number_seen_ = false;
};

}  // namespace filtration
