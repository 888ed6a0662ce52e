// Every installed program on its command-line conventions: "--help" prints the usage on standard output and ends
// with 0, a wrong argument ends with the program's usage status and the usage (on standard error unless the
// program's own command line says otherwise), "--version" prints the product version.
#include <dirmap/dirmap.h>

#include <vt_test/private_root.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the program with the arguments (already quoted for the shell) and captures both streams.
Result run(const std::string& program, const std::string& args) {
  const std::string out = vt_test::privateRoot() + "/cli.out", err = vt_test::privateRoot() + "/cli.err";
  const std::string command = "'" + program + "' " + args + " </dev/null >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  Result r;
  if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  r.out = readFile(out);
  r.err = readFile(err);
  return r;
}

struct Row {
  const char* name;
  std::string path;
  const char* usageMark;  // a text every form of the usage holds
  const char* badArgs;    // a command line the program refuses
  int badStatus;          // its exit status
  bool badUsageOnStdout;  // the program's own command line prints that usage on standard output
  int shortHelpStatus;    // the exit status of "-h"
};

std::vector<Row> rows() {
  return {
      {"tunneld", TUNNELD_PROGRAM, "--write-default-settings", "--bogus", 2, false, 0},
      {"khost", KHOST_PROGRAM, "--services FILE", "--bogus", 2, false, 0},
      {"provtool", PROVTOOL_PROGRAM, "supported actions:", "--bogus", 0, true, 0},
      // "-h" and every other option keep hashcheck's usage on the error stream with status 1.
      {"hashcheck", HASHCHECK_PROGRAM, "<filelist.hash> [-v]", "--bogus", 1, false, 1},
      {"lpcfg_check", LPCFG_CHECK_PROGRAM, "[--dump] FILE", "--bogus x.lsp", 2, false, 0},
      {"zpminstall", ZPMINSTALL_PROGRAM, "DESCRIPTION MODULE", "--bogus x", 2, false, 0},
      {"admintool", ADMINTOOL_PROGRAM, "activate [system]", "--bogus", 2, false, 0},
  };
}

}  // namespace

TEST(ProgramCommandLines, HelpWrongArgumentAndVersion) {
  const std::string version = std::string(" (") + productName() + ") " + productVersion() + "\n";
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const Result help = run(row.path, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(row.usageMark), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const Result shortHelp = run(row.path, "-h");
    EXPECT_EQ(shortHelp.status, row.shortHelpStatus);
    EXPECT_NE((shortHelp.status == 0 ? shortHelp.out : shortHelp.err).find(row.usageMark), std::string::npos);

    const Result bad = run(row.path, row.badArgs);
    EXPECT_EQ(bad.status, row.badStatus);
    const std::string& usageStream = row.badUsageOnStdout ? bad.out : bad.err;
    EXPECT_NE(usageStream.find(row.usageMark), std::string::npos) << bad.out << bad.err;
    if (!row.badUsageOnStdout) {
      EXPECT_EQ(bad.out, "");
    }

    const Result v = run(row.path, "--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, row.name + version);
    EXPECT_EQ(v.err, "");
  }
}

// The daemon refuses what it does not know before anything starts, in service and in console mode alike, and a
// lone --write-default-settings is the only form of that command.
TEST(ProgramCommandLines, DaemonRefusesUnknownArguments) {
  for (const char* args : {"--bogus", "-x", "help", "-d --bogus", "-D", "/d", "--write-default-settings -d"}) {
    SCOPED_TRACE(args);
    const Result r = run(TUNNELD_PROGRAM, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
  }
}
