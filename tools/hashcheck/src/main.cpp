// hashcheck: verifies the files of a hash list, or prints the hash-list line of one file.
#include <cipherutil/hash_file_checker.h>
#include <progcli/progcli.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

void printUsage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "Checks hash of files\n"
               "Usage:\n"
               "%s <filelist.hash> [-v]\n"
               "Where\n"
               " filelist.hash file format is: \n"
               "    filename1(full path)=<hash value (64 chars)>\n"
               "    ...\n"
               "    filenameN(full path)=<hash value (64 chars)>\n"
               " -v - verbose output.\n"
               "\n"
               "%s -f<file>\n"
               "Where <file> is full file path to calculate hash.\n"
               "\n"
               "Return codes:\n"
               "    0 - OK.\n"
               "    1 - Invalid command line argument.\n"
               "   -1 - Hash summ of file is invalid.\n"
               "   -2 - Other error occured during execution.\n"
               "All abnormal events are logged to cerr.\n",
               program, program);
  std::fflush(out);
}

// "-h" keeps its usage on the error stream with status 1; "--help" and "--version" are answered as by every program.
const progcli::Program kProgram{"hashcheck", printUsage, 1, false};

struct Options {
  bool hashMode = false;
  bool verbose = false;
  const char* file = nullptr;
};

// False when the usage has to be shown.
bool parseArguments(int argc, char** argv, Options& opt) {
  if (argc == 2) {
    const char* arg = argv[1];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "/?") == 0) {
      return false;
    }
    if (std::strncmp(arg, "-f", 2) == 0) {
      opt.hashMode = true;
      opt.file = arg + 2;
      return true;
    }
    if (arg[0] == '-') {
      return false;
    }
    opt.file = arg;
    return true;
  }
  if (argc == 3) {
    opt.verbose = true;
    if (std::strcmp(argv[1], "-v") == 0) {
      opt.file = argv[2];
      return true;
    }
    if (std::strcmp(argv[2], "-v") == 0) {
      opt.file = argv[1];
      return true;
    }
  }
  return false;
}

void printStatistics(const HashFileChecker::Statistics& s) {
  const int processed = int(s.processed), changed = int(s.changed), notFound = int(s.notFound),
            notAccessed = int(s.notAccessed);
  // Entries without a usable algorithm count as changed but not as processed, so the
  // difference can fall below zero; no file is intact then.
  int intact = processed - notAccessed - notFound - changed;
  if (intact < 0) {
    intact = 0;
  }
  std::cout << std::endl
            << "Files processed:     " << processed << std::endl
            << "   Intact      Files: " << intact << std::endl
            << "   Changed     Files: " << changed << std::endl
            << "   NotFound    Files: " << notFound << std::endl
            << "   NotAccessed Files: " << notAccessed << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = 0; progcli::answer_standard(kProgram, argc, argv, status)) return status;
  Options opt;
  if (!parseArguments(argc, argv, opt)) return progcli::usage_error(kProgram, argc, argv);
  int status = -2;
  HashFileChecker::Statistics stats;
  try {
    std::ostringstream report;
    report << std::endl;
    if (opt.hashMode) {
      HashFileChecker::ProcessFiles(nullptr, opt.file, false, report);
    } else {
      HashFileChecker::CheckFiles(opt.file, opt.verbose, report, &stats);
    }
    std::cerr << report.str() << std::flush;
    if (stats.changed != 0) {
      status = -1;
    } else if (stats.notFound != 0 || stats.notAccessed != 0) {
      status = -2;
    } else {
      status = 0;
    }
  } catch (const HashFileChecker::FileIOException& e) {
    std::cerr << "FileIO Error: " << e.what() << std::endl;
    std::cerr << "File-[" << e.GetFileName() << "]"
              << " ErrCode-" << e.GetErrCode() << std::endl;
  } catch (...) {
    std::cerr << "Unhandled exception: ???" << std::endl;
  }
  if (!opt.hashMode) {
    printStatistics(stats);
  }
  return status;
}
