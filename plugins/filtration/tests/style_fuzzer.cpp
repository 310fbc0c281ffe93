// Style text over arbitrary bytes: the bytes up to the first NUL are a style sheet, the rest
// name elements with class, style and id values, which are computed, pushed and read as text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "plugins/filtration/extract/css_style.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = static_cast<const char*>(std::memchr(text, '\0', size));
  const size_t sheet = end == nullptr ? size : static_cast<size_t>(end - text);
  try {
    filtration::StyleRules rules(nullptr);
    rules.Parse(text, sheet);
    filtration::ElementStack stack(nullptr);
    wuq::InvisibleTextReader reader(nullptr, nullptr);
    // Each further line: tag, class, style, id, separated by '|'.
    std::string rest(text + sheet, size - sheet);
    size_t start = 0;
    while (start < rest.size()) {
      size_t line_end = rest.find('\n', start);
      if (line_end == std::string::npos) line_end = rest.size();
      std::string fields[4];
      size_t f = 0;
      for (size_t i = start; i < line_end; ++i) {
        if (rest[i] == '|' && f < 3) {
          ++f;
        } else if (rest[i] != '\0') {
          fields[f] += rest[i];
        }
      }
      const filtration::StyleAttribute attributes[] = {
          {"class", fields[1].c_str()}, {"style", fields[2].c_str()}, {"id", fields[3].c_str()},
          {"color", fields[2].c_str()}, {"size", fields[3].c_str()}, {"bgcolor", fields[1].c_str()}};
      const filtration::css_style style =
          rules.Compute(fields[0].c_str(), f >= 1 ? fields[1].c_str() : nullptr,
                        f >= 2 ? fields[2].c_str() : nullptr, f >= 3 ? fields[3].c_str() : nullptr);
      if (!fields[0].empty() && !stack.full()) {
        stack.Push(fields[0].c_str(), attributes, 6, style, f == 3);
      } else if (!fields[0].empty()) {
        stack.PopTo(fields[0].c_str());
      }
      for (char c : fields[2]) reader.Check(c, stack.top());
      stack.CutBack(stack.Find(fields[1].c_str()));
      start = line_end + 1;
    }
    reader.Flush();
  } catch (...) {
  }
  return 0;
}
