#pragma once
// The command-line conventions of the product's programs. A lone "--help" (and "-h" where the program takes it)
// prints the usage on standard output and ends with 0, "--version" prints the product version and ends with 0, and
// a wrong argument prints the reason and the usage on standard error and ends with the program's usage status.
#include <cstdio>

namespace progcli {

// Writes the usage text to `out`; `program` is the program's path as typed.
using UsagePrinter = void (*)(std::FILE* out, const char* program);

struct Program {
  const char* name;  // used when the command line has no program path
  UsagePrinter usage;
  int usageStatus = 2;    // the exit status after a wrong argument
  bool shortHelp = true;  // "-h" asks for the usage too
};

// The program path as typed, or the program's name when there is none.
const char* program_path(const Program& p, int argc, char** argv);

// "<name> (<product>) <version>" on standard output.
void print_version(const char* name);

// The usage on standard output; 0.
int help(const Program& p, int argc, char** argv);

// "<name>: <reason>" (when a reason is given) and the usage on standard error; the program's usage status.
int usage_error(const Program& p, int argc, char** argv, const char* reason = nullptr);

// Answers a command line of one "--help", "--version" (or "-h" when the program takes it): true with the exit status
// in `status`. Any other command line is left to the program.
bool answer_standard(const Program& p, int argc, char** argv, int& status);

}  // namespace progcli
