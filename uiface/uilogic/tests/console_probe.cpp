// The console helpers as a program calls them, for the tests that drive it from a terminal or a pipe:
//   pass           "Password: ", then the line read by passgets as "[text]", or "null"
//   pass-small     passgets with a buffer of 1 byte: "null" without reading
//   progress F     cli_print_progress(F)
//   print TEXT     cli_printf of the UTF-8 text
//   sprint TEXT    cli_sprintf of the UTF-8 text, its result written as it is
//   arg TEXT       the argument in the locale's codeset as UTF-8
//   key            read_one_char, then its code
#include <uilogic/console.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// glibc's setlocale under LOCPATH drops the search list it builds without freeing it (a few bytes, once per
// process); the leak checker would otherwise end the probe with an abort before its output is flushed.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string what = argv[1];
  if (what == "pass" || what == "pass-small") {
    char buffer[64];
    std::printf("Password: ");
    std::fflush(stdout);
    const char* line = passgets(buffer, what == "pass" ? sizeof buffer : 1);
    std::printf(line ? "[%s]\n" : "null\n", line);
    return 0;
  }
  if (what == "progress" && argc == 3) {
    cli_print_progress(std::strtod(argv[2], nullptr));
    return 0;
  }
  if (what == "print" && argc == 3) return cli_printf("%s", argv[2]) > 0 ? 0 : 1;
  if (what == "sprint" && argc == 3) {
    std::string out;
    const int n = cli_sprintf(&out, "%s", argv[2]);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return n == static_cast<int>(out.size()) && n > 0 ? 0 : 1;
  }
  if (what == "arg" && argc == 3) {
    std::string out;
    convert_argv_to_utf8(argv[2], out);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (what == "key") {
    std::printf("Key: ");
    const char c = read_one_char();
    std::printf("%d\n", c);
    return 0;
  }
  return 2;
}
