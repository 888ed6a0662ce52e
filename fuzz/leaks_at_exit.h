// For targets whose inputs leave memory that something frees later (a server's sessions and workers, records queued
// for a writer thread, SAs an engine releases on its next pass): libFuzzer takes an input that ends with more
// allocations than frees for a possible leak, runs it again and scans the whole heap, which made such targets run
// a few inputs a second. Their leaks are looked for when the process ends instead (LeakSanitizer at exit, as in the
// test runs), unless the command line names -detect_leaks itself.
#pragma once

#include <cstring>
#include <vector>

namespace fuzz_leaks {

// From LLVMFuzzerInitialize: libFuzzer reads its flags after that call. The replay driver skips flags.
inline void atExitOnly(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-detect_leaks=", 14) == 0) return;
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  static char flag[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, flag);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
}

}  // namespace fuzz_leaks
