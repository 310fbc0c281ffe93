// Prints the tree dump of each message file named on the command line (as the golden files
// hold it), for comparing a message with other readers by hand. --chunk N feeds each message
// to the parser in chunks of N bytes, as a mail server would, instead of whole.
//
//   mime_dump [--chunk N] FILE...
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "mime_tree_dump.h"

int main(int argc, char** argv) {
  size_t chunk = 0;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--chunk") == 0) {
    char* end = nullptr;
    const long n = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || n <= 0) {
      std::cerr << "usage: mime_dump [--chunk N] FILE...  (N > 0)\n";
      return 2;
    }
    chunk = static_cast<size_t>(n);
    first = 3;
  }
  if (first >= argc) {
    std::cerr << "usage: mime_dump [--chunk N] FILE...\n";
    return 2;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << argv[i] << ": cannot be read\n";
      status = 1;
      continue;
    }
    std::stringstream s;
    s << in.rdbuf();
    const std::string message = s.str();
    std::vector<size_t> cuts;
    if (chunk > 0) {
      for (size_t at = chunk; at < message.size(); at += chunk) cuts.push_back(at);
    }
    std::cout << "=== " << argv[i] << "\n" << ParseAndDump(message, cuts);
  }
  return status;
}
