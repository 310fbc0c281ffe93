// An undeclared export planted on purpose: the exports check must refuse this library.
extern "C" __attribute__((visibility("default"))) int ProbePlanted() { return 1; }
