// hashcheck end to end: a generated tree, the program's texts on both streams and its status.
#include <cipherutil/gost34_11_2012.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>

using namespace cipherutil_test;

namespace {

const std::string kProgram = HASHCHECK_PROGRAM;

// Exit statuses -1 and -2 reach the shell in 8 bits.
constexpr int kChanged = 255;
constexpr int kOtherError = 254;

std::string statistics(int processed, int intact, int changed, int notFound, int notAccessed) {
  return "\nFiles processed:     " + std::to_string(processed) + "\n   Intact      Files: " + std::to_string(intact) +
         "\n   Changed     Files: " + std::to_string(changed) + "\n   NotFound    Files: " + std::to_string(notFound) +
         "\n   NotAccessed Files: " + std::to_string(notAccessed) + "\n";
}

class HashcheckTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      writeFile(dir.file("f" + std::to_string(i)), std::string(size_t(1000 * i + 7), char('a' + i)));
    }
  }

  CommandResult run(const std::string& args) { return runCommand(shellQuote(kProgram) + " " + args); }

  // The hash-list line of one file, made by the program's hash mode.
  std::string lineFor(const std::string& path) {
    const CommandResult r = run(shellQuote("-f" + path));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, 1), "\n");
    return r.err.substr(1);
  }

  std::string makeList() {
    std::string list = "[files]\n";
    for (int i = 0; i < 4; ++i) list += lineFor(dir.file("f" + std::to_string(i)));
    writeFile(dir.file("filelist.hash"), list);
    return dir.file("filelist.hash");
  }

  TempDir dir;
};

TEST_F(HashcheckTest, HashModeLine) {
  const std::string content = readFile(dir.file("f1"));
  uint8_t digest[32];
  gost_34_11_2012(content.data(), content.size(), digest, 256);
  EXPECT_EQ(lineFor(dir.file("f1")), dir.file("f1") + "=#GOST3411_256_2012:" + toHex(digest, 32) + "\n");
}

// RFC 6986 prints the standard's numbers most significant byte first. The library's result bytes
// are least significant first and its text lists them in that order, so the text of M1 is the
// printed number byte-reversed.
TEST_F(HashcheckTest, HashModeOfRfc6986Example) {
  const char* rfcPrintedM1 = "00557be5e584fd52a449b16b0251d05d27f94ab76cbaa6da890b59d8ef1e159d";
  writeFile(dir.file("m1"), "012345678901234567890123456789012345678901234567890123456789012");
  EXPECT_EQ(lineFor(dir.file("m1")), dir.file("m1") + "=#GOST3411_256_2012:" + reverseHex(rfcPrintedM1) + "\n");
  EXPECT_EQ(reverseHex(rfcPrintedM1), "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
}

// A list written from "openssl dgst" output verifies: the engine prints the result bytes in the
// same order (byte 0 first). The same list with the digits in the RFC's printed order (every
// digest byte-reversed) names other digests, so every file is reported as changed.
TEST_F(HashcheckTest, ListMadeWithOpensslDigests) {
  std::string files;
  for (int i = 0; i < 4; ++i) files += " " + shellQuote(dir.file("f" + std::to_string(i)));
  const CommandResult dgst = runCommand("openssl dgst -engine gost -md_gost12_256" + files + " 2>/dev/null");
  if (dgst.status != 0) GTEST_SKIP() << "the OpenSSL GOST engine is not available";
  // Lines: "md_gost12_256(<path>)= <hex>"
  std::string asPrinted = "[files]\n", reversed = "[files]\n";
  size_t lines = 0;
  for (size_t pos = 0; pos < dgst.out.size();) {
    size_t end = dgst.out.find('\n', pos);
    if (end == std::string::npos) end = dgst.out.size();
    const std::string line = dgst.out.substr(pos, end - pos);
    pos = end + 1;
    const size_t open = line.find('('), close = line.rfind(")= ");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << line;
    const std::string path = line.substr(open + 1, close - open - 1), hex = line.substr(close + 3);
    ASSERT_EQ(hex.size(), 64u) << line;
    asPrinted += path + "=#GOST3411_256_2012:" + hex + "\n";
    reversed += path + "=#GOST3411_256_2012:" + reverseHex(hex) + "\n";
    ++lines;
  }
  ASSERT_EQ(lines, 4u);

  writeFile(dir.file("openssl.hash"), asPrinted);
  CommandResult r = run(shellQuote(dir.file("openssl.hash")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, statistics(4, 4, 0, 0, 0));
  // The program's own list for the same files is the same text.
  EXPECT_EQ(readFile(makeList()), asPrinted);

  writeFile(dir.file("reversed.hash"), reversed);
  r = run(shellQuote(dir.file("reversed.hash")));
  EXPECT_EQ(r.status, kChanged);
  EXPECT_EQ(r.out, statistics(4, 0, 4, 0, 0));
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(r.err.find("File changed: " + dir.file("f" + std::to_string(i)) + " [#GOST3411_256_2012:"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(HashcheckTest, GoodList) {
  const std::string list = makeList();
  CommandResult r = run(shellQuote(list));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "\n");
  EXPECT_EQ(r.out, statistics(4, 4, 0, 0, 0));

  for (const std::string& args : {"-v " + shellQuote(list), shellQuote(list) + " -v"}) {
    r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, statistics(4, 4, 0, 0, 0));
    ASSERT_EQ(r.err.substr(0, 1), "\n");
    const std::string expectedFirst = "File " + dir.file("f0") + " [#GOST3411_256_2012:";
    EXPECT_EQ(r.err.substr(1, expectedFirst.size()), expectedFirst);
    size_t okLines = 0;
    for (size_t p = 0; (p = r.err.find("] OK.\n", p)) != std::string::npos; ++p) ++okLines;
    EXPECT_EQ(okLines, 4u);
  }
}

TEST_F(HashcheckTest, ChangedFile) {
  const std::string list = makeList();
  writeFile(dir.file("f2"), "tampered");
  const CommandResult r = run(shellQuote(list));
  EXPECT_EQ(r.status, kChanged);
  EXPECT_NE(r.err.find("\nFile changed: " + dir.file("f2") + " [#GOST3411_256_2012:"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, statistics(4, 3, 1, 0, 0));
}

TEST_F(HashcheckTest, MissingFile) {
  const std::string list = makeList();
  std::remove(dir.file("f3").c_str());
  const CommandResult r = run(shellQuote(list));
  EXPECT_EQ(r.status, kOtherError);
  EXPECT_EQ(r.err, "\nWarning: File not found: " + dir.file("f3") + ".\n");
  EXPECT_EQ(r.out, statistics(4, 3, 0, 1, 0));
}

TEST_F(HashcheckTest, MalformedList) {
  writeFile(dir.file("bad.hash"), lineFor(dir.file("f0")) + "; a comment\n");
  const CommandResult r = run(shellQuote(dir.file("bad.hash")));
  EXPECT_EQ(r.status, kOtherError);
  EXPECT_EQ(r.err, "FileIO Error: HashList format error\nFile-[" + dir.file("bad.hash") + "] ErrCode-0\n");
  EXPECT_EQ(r.out, statistics(0, 0, 0, 0, 0));
}

TEST_F(HashcheckTest, OverLongLineFailsTheList) {
  writeFile(dir.file("long.hash"),
            lineFor(dir.file("f0")) + std::string(8 << 20, 'n') + "=x\n" + lineFor(dir.file("f1")));
  writeFile(dir.file("f1"), "tampered");
  const CommandResult r = run("-v " + shellQuote(dir.file("long.hash")));
  EXPECT_EQ(r.status, kOtherError);
  EXPECT_EQ(r.err, "FileIO Error: HashList format error\nFile-[" + dir.file("long.hash") + "] ErrCode-0\n");
  EXPECT_EQ(r.out, statistics(0, 0, 0, 0, 0));
}

TEST_F(HashcheckTest, FifoEntryEndsTheCheckPromptly) {
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const std::string line = lineFor(dir.file("f0"));
  writeFile(dir.file("fifo.hash"), line + dir.file("fifo") + line.substr(line.find('=')));
  // Bounded: before the fix the program waited for a writer.
  const CommandResult r = runCommand("timeout 60 " + shellQuote(kProgram) + " " + shellQuote(dir.file("fifo.hash")));
  EXPECT_EQ(r.status, kOtherError);
  EXPECT_EQ(r.err, "FileIO Error: Can`t open File for reading.\nFile-[" + dir.file("fifo") + "] ErrCode-" +
                       std::to_string(EINVAL) + "\n");
  EXPECT_EQ(r.out, statistics(2, 2, 0, 0, 0));

  // The same for the list itself, and a folder as the list is one that cannot be opened either.
  const struct {
    std::string list;
    int err;
  } lists[] = {{dir.file("fifo"), EINVAL}, {dir.path(), EISDIR}};
  for (const auto& c : lists) {
    SCOPED_TRACE(c.list);
    const CommandResult l = runCommand("timeout 60 " + shellQuote(kProgram) + " " + shellQuote(c.list));
    EXPECT_EQ(l.status, kOtherError);
    EXPECT_EQ(l.err, "FileIO Error: Can`t open HashList file for reading.\nFile-[" + c.list + "] ErrCode-" +
                         std::to_string(c.err) + "\n");
    EXPECT_EQ(l.out, statistics(0, 0, 0, 0, 0));
  }
}

TEST_F(HashcheckTest, MissingListAndFileErrors) {
  CommandResult r = run(shellQuote(dir.file("none.hash")));
  EXPECT_EQ(r.status, kOtherError);
  EXPECT_EQ(r.err, "FileIO Error: Can`t open HashList file for reading.\nFile-[" + dir.file("none.hash") +
                       "] ErrCode-" + std::to_string(ENOENT) + "\n");
  EXPECT_EQ(r.out, statistics(0, 0, 0, 0, 0));

  // A path through a regular file ends the check; the lines before it are dropped.
  const std::string list = makeList();
  writeFile(list, readFile(list) + dir.file("f0/x") + "=#MD5:00\n");
  writeFile(dir.file("f1"), "tampered");
  r = run(shellQuote(list));
  EXPECT_EQ(r.status, kOtherError);
  EXPECT_EQ(r.err, "FileIO Error: Can`t open File for reading.\nFile-[" + dir.file("f0/x") + "] ErrCode-" +
                       std::to_string(ENOTDIR) + "\n");
  // The failing entry was counted as processed before its error.
  EXPECT_EQ(r.out, statistics(5, 4, 1, 0, 0));
}

TEST_F(HashcheckTest, UnknownAlgorithmKeepsIntactAtZeroOrMore) {
  writeFile(dir.file("odd.hash"), "a=#SHA1:00\nb=#SHA1:00\n" + lineFor(dir.file("f0")));
  const CommandResult r = run(shellQuote(dir.file("odd.hash")));
  EXPECT_EQ(r.status, kChanged);
  EXPECT_EQ(r.out, statistics(1, 0, 2, 0, 0));
}

TEST_F(HashcheckTest, UsageCases) {
  for (const char* args : {"", "-h", "/?", "-v", "-x", "a b", "a b c", "-v -v -v"}) {
    const CommandResult r = run(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err.substr(0, 21), "Checks hash of files\n") << args;
    EXPECT_NE(r.err.find(kProgram + " <filelist.hash> [-v]\n"), std::string::npos);
    EXPECT_NE(r.err.find("\n" + kProgram + " -f<file>\nWhere <file> is full file path to calculate hash.\n\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("   -2 - Other error occured during execution.\nAll abnormal events are logged to cerr.\n"),
              std::string::npos);
  }
}

TEST_F(HashcheckTest, EmptyHashModeArgument) {
  const CommandResult r = run("-f");
  EXPECT_EQ(r.status, kOtherError);
  EXPECT_EQ(r.err, "FileIO Error: File name is empty\nFile-[] ErrCode-0\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(HashcheckTest, MinusFNextToVerboseIsAListName) {
  const CommandResult r = run("-v " + shellQuote("-f" + dir.file("f0")));
  EXPECT_EQ(r.status, kOtherError);
  EXPECT_EQ(r.err.substr(0, 52), "FileIO Error: Can`t open HashList file for reading.\n");
}

}  // namespace
