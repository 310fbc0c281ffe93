// Test helpers of the XML compiler and the builds: source documents in the format's namespace,
// texts long enough for a sample of their own, and the one-line text of a build message.
#pragma once

#include <cstring>
#include <string>

#include "foundation/platform/utf.h"
#include "plugins/filtration/compiler/compile_texts.h"
#include "plugins/filtration/compiler/xml_compiler.h"

namespace filtration_test {

inline const std::string kNs = filtration::kCompileNamespace;

// A CFDoc holding the elements given, from its third line on.
inline std::string Doc(const std::string& inner, const std::string& encoding = "utf-8") {
  return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<CFDoc xmlns=\"" + kNs +
         "\">\n" + inner + "</CFDoc>\n";
}

inline std::string Format(const cf_compile_message& m, bool with_name = true) {
  char16_t buffer[1024];
  return ZAQToUtf8(cf_format_compile_error(&m, buffer, 1024, with_name));
}

// n words after the lead, in an order the lead picks.
inline std::string Words(const char* lead, int n) {
  std::string out = lead;
  static const char* const kWords[] = {"morning", "garden",  "yellow", "window", "river",
                                       "silver",  "thunder", "orange", "pencil", "button",
                                       "castle",  "forest",  "candle", "marble", "bridge"};
  for (int i = 0; i < n; ++i) {
    out += ' ';
    out += kWords[(i * 7 + static_cast<int>(std::strlen(lead))) % 15];
  }
  return out;
}

}  // namespace filtration_test
