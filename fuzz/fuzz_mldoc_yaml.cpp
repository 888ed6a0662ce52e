// MLDoc on YAML documents (the input gets the syntax's opening when it lacks it).
#include "mldoc_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_mldoc::check(data, size, "---\n");
  return 0;
}
