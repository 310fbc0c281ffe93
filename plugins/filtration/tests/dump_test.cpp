#include "plugins/filtration/tests/extractor_fixture.h"
#include <cstdio>
using namespace extract_test;
TEST(Dump, Files) {
  const char* files[] = {"/usr/share/doc/librtf-writer-perl/examples/la_dame.rtf","/usr/share/clamav-testfiles/clam.exe.rtf","/usr/share/clamav-testfiles/clam.ole.doc",
  "/usr/share/doc/libspreadsheet-parseexcel-perl/examples/sample/Excel/Test97.xls"};
  for (const char* f : files) {
    Extraction x = Library::Get().Extract(ReadFile(f), kFirstPass);
    printf("== %s status %d final %d kind %u len %zu chunks %zu marks %zu\n", f, x.status, x.final_status, x.kind, x.text.size(), x.chunks.size(), x.marks.size());
    printf("%s\n==\n", x.text.substr(0, 1500).c_str());
  }
  for (const char* cp : {"koi8-r","ibm866","windows-1251","iso-8859-5"}) {
    Extraction x = Library::Get().Extract(ReadFile(std::string(FILTRATION_TEST_DATA_DIR "/fortune_ru.") + cp + ".txt"), kFirstPass);
    printf("%s: %d %s\n", cp, x.text == ReadFile(FILTRATION_TEST_DATA_DIR "/fortune_ru.utf8.txt"), x.text.substr(0,60).c_str());
  }
}
