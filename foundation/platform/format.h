// The in-house printf with the Windows conventions that every log and message text uses.
//
// In a wide (char16_t) format "%s" is wide and "%hs" narrow; in a narrow format "%s" is narrow.
// "%S" is the other width, "%ls"/"%ws" always wide. Integer sizes are those of 64-bit
// Windows: "%d", "%u", "%x" and "%lu", "%li" are 32-bit; "%I64u", "%llu" 64-bit; "%Iu",
// "%zu" pointer-size. Narrow text is UTF-8 and is converted to UTF-16 when it meets wide text.
// "%n" writes nothing. A null string argument prints "(null)".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Writes at most count units (no NUL is added when the text fills all count units) and
// returns the text's length, or -1 when the whole text does not fit in count units.
int ZAQFormatBoundedV(char16_t* buffer, size_t count, const char16_t* format, va_list args);
int ZAQFormatBoundedV(char* buffer, size_t count, const char* format, va_list args);
int ZAQFormatBounded(char16_t* buffer, size_t count, const char16_t* format, ...);
int ZAQFormatBounded(char* buffer, size_t count, const char* format, ...);

// Unbounded forms; these allocate from the process heap and may throw std::bad_alloc.
std::u16string ZAQFormatV(const char16_t* format, va_list args);
std::string ZAQFormatV(const char* format, va_list args);
std::u16string ZAQFormat(const char16_t* format, ...);
std::string ZAQFormat(const char* format, ...);
