// Prints the tree dump of each message file named on the command line (as the golden files
// hold it), for reviewing a message by hand.
#include <fstream>
#include <iostream>
#include <sstream>

#include "mime_tree_dump.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::cout << "=== " << argv[i] << "\n" << ParseAndDump(s.str(), {});
  }
  return 0;
}
