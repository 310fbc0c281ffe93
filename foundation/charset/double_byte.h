// Double-byte Chinese, Japanese and Korean text that no label names: whether its high bytes
// pair up as a double-byte code page's characters, and which code page they pair up as.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes examined, as many as the single-byte Cyrillic statistic examines.
constexpr size_t kDoubleByteScanLimit = 102400;

// Whether the high bytes of text[0, length) up to the first NUL pair up as the characters of
// a double-byte code page do: at least 16 pairs and at most one lone high byte in 20 pairs.
// Cyrillic letters pair up too, but a word of odd length leaves its last letter before a space
// or a stop, which no double-byte character has as its second byte: about every other word does.
bool PairsUpAsDoubleByte(const char* text, size_t length);

// The code page (txmorph charset number) of a text that pairs up, 0 for any other text: among
// GB18030, Big5, Shift-JIS, EUC-JP, EUC-KR and windows-949, the one under which the fewest
// bytes are left that form no character; a tie goes to the narrowest code page, and the three
// with the same byte ranges (GB2312 as part of GB18030, EUC-JP, EUC-KR) are told apart by
// their kana rows, by words set apart by blanks (Korean) and by the rows Chinese text uses.
// Text whose pairs are nearly all Cyrillic letters (bytes C0 to FF) gets 0.
// Examines at most kDoubleByteScanLimit bytes.
int32_t DoubleByteCharset(const char* text, size_t length);
