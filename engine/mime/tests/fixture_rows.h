// Reads the decoder fixtures: one row per line, "<name> <hex input> <hex expected>", with
// "-" for an empty byte string.
#pragma once

#include <fstream>
#include <string>
#include <vector>

struct FixtureRow {
  std::string name;
  std::string input;
  std::string expected;
};

// Two digits make one byte: "0a41" gives 0A and 41. The loop needs a full pair, so a single last
// digit is left out, and std::stoi throws on a pair it cannot read.
inline std::string FromHex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A missing file gives no rows and no error, so a caller has to check for an empty result.
inline std::vector<FixtureRow> ReadFixtureRows(const std::string& file) {
  std::vector<FixtureRow> rows;
  std::ifstream in(std::string(ZAQ_MIME_TEST_DATA) + "/" + file);
  std::string name, input, expected;
  while (in >> name >> input >> expected) rows.push_back({name, FromHex(input), FromHex(expected)});
  return rows;
}

// Binary mode keeps line ends as they are in the file.
inline std::string ReadFixtureFile(const std::string& file) {
  std::ifstream in(std::string(ZAQ_MIME_TEST_DATA) + "/" + file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
