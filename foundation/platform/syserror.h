// The system's text for an error number (FormatMessageW's role), and the last loader error.
#pragma once

#include <string>

std::u16string ZAQSystemErrorText(int error_number);
// The text of the last dlopen/dlsym failure of this thread, or empty.
std::u16string ZAQLastLoaderErrorText();
