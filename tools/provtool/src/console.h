#pragma once
// The console helpers: output formatted as UTF-8 and written in the console's code page, and command-line texts
// read in that page and turned into UTF-8. The page is the locale's (the identity under UTF-8).
#include <string>

namespace provtool {

int cli_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void convert_argv_to_utf8(const char* text, std::string& out);

}  // namespace provtool
