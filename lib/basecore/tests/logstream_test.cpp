// LogCharStream: window reads across boundaries, the field splitter, indexing a generated 10 MiB
// log against an independent splitter, and a line completed after the file grew.
#include <basecore/logstream.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

struct TempFile {
  std::string path;
  TempFile() {
    char t[] = "/tmp/logstream-XXXXXX";
    close(mkstemp(t));
    path = t;
  }
  ~TempFile() { unlink(path.c_str()); }
};

TEST(LogCharStream, SmallWindowAndFirstLine) {
  TempFile f;
  UTF8File::save(f.path.c_str(), std::string("abc\ndef\n"));
  LogCharStream s;
  ASSERT_TRUE(s.open(f.path.c_str(), 4, UTF8File::READ));
  char line[16];
  int count;
  int64_t end;
  ASSERT_TRUE(s.readLineStream(line, sizeof line, count, end));
  EXPECT_STREQ("abc\n", line);
  EXPECT_EQ(4, end);
  ASSERT_TRUE(s.readLineStream(line, sizeof line, count, end));
  EXPECT_EQ(8, end);
  EXPECT_FALSE(s.readLineStream(line, sizeof line, count, end));
  EXPECT_TRUE(s.setStreamPosition(4));
  ASSERT_TRUE(s.readLineStream(line, 3, count, end));
  EXPECT_STREQ("de", line);

  UTF8File::save(f.path.c_str(), std::string(2000, 'x') + "\nz");
  LogCharStream first;
  ASSERT_TRUE(first.open(f.path.c_str(), 0, UTF8File::READ));
  std::string text;
  first.readFirstLine(text);
  EXPECT_EQ(std::string(1023, 'x'), text);
  EXPECT_FALSE(first.readLineStream(line, sizeof line, count, end));
}

TEST(LogCharStream, ParseLineTable) {
  struct Case {
    const char* line;
    int n;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"x\ty\tz\r\n", 3, {"x", "y", "z"}},
      {"x\ty\tz\r\n", 2, {"x", "y\tz"}},
      {"x\ty\tz\r\n", 5, {"x", "y", "z", "", ""}},
      {"a\\\nb\n", 1, {"a\nb"}},
      {"a\\\n\tb\tc\n", 2, {"a\n", "b\tc"}},
      {"", 2, {"", ""}},
      {"p\nq\tr", 2, {"p", ""}},
  };
  for (const Case& c : cases) {
    std::string buffer(c.line);
    std::vector<char*> fields(size_t(c.n));
    ASSERT_TRUE(LogCharStream::parseLine(c.n, nullptr, fields.data(), buffer.data()));
    for (int i = 0; i < c.n; ++i) EXPECT_EQ(c.fields[size_t(i)], fields[size_t(i)]) << c.line << " field " << i;
  }
  std::string buffer = "a\tb\tc";
  const bool keep[] = {false, true, true};
  char* fields[2];
  LogCharStream::parseLine(3, keep, fields, buffer.data());
  EXPECT_STREQ("b", fields[0]);
  EXPECT_STREQ("c", fields[1]);
}

TEST(LogCharStream, IndexesTenMiBLikeAnIndependentSplitter) {
  std::mt19937 random(7);
  std::string log;
  while (log.size() < (10u << 20)) {
    log += "2024.01.01 00:00:00.000001\tctx\t\tINFO\tIKE\tmessage " + std::to_string(random());
    const unsigned r = random() % 10;
    if (r == 0) log += "\\\n\tcontinued";
    if (r == 1) log += "\\\r\n\tcontinued crlf";
    log += r == 2 ? "\r\n" : "\n";
  }
  log += "tail without newline";
  // Independent splitter: a line ends at an LF whose previous non-CR byte is no backslash.
  std::vector<int64_t> expected;
  char prev = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\r') continue;
    if (log[i] == '\n' && prev != '\\') expected.push_back(int64_t(i + 1));
    prev = log[i];
  }
  TempFile f;
  UTF8File::save(f.path.c_str(), log);
  LogCharStream s;
  ASSERT_TRUE(s.open(f.path.c_str(), 65536, UTF8File::READ));
  EXPECT_EQ(int64_t(log.size()), s.getLastKnownStreamSize());
  std::vector<int64_t> scanned;
  int64_t end;
  while (s.scanLineStream(end)) scanned.push_back(end);
  EXPECT_EQ(expected, scanned);

  // Read back a few lines by offset.
  std::vector<char> line(8192);
  for (size_t k : {size_t(0), expected.size() / 2, expected.size() - 1}) {
    const int64_t begin = k ? expected[k - 1] : 0;
    ASSERT_TRUE(s.setStreamPosition(begin));
    int count;
    ASSERT_TRUE(s.readLineStream(line.data(), int(line.size()), count, end));
    EXPECT_EQ(expected[k], end);
    EXPECT_EQ(log.substr(size_t(begin), size_t(end - begin)), std::string(line.data(), size_t(count)));
  }
}

TEST(LogCharStream, LineCompletedAfterGrowth) {
  TempFile f;
  UTF8File::save(f.path.c_str(), std::string("one\ntw"));
  LogCharStream s;
  ASSERT_TRUE(s.open(f.path.c_str(), 8, UTF8File::READ));
  char line[32];
  int count;
  int64_t end;
  ASSERT_TRUE(s.readLineStream(line, sizeof line, count, end));
  EXPECT_FALSE(s.readLineStream(line, sizeof line, count, end));
  EXPECT_EQ(2, count);

  UTF8File writer(f.path, true);
  ASSERT_TRUE(writer.open(UTF8File::UPDATE));
  ASSERT_TRUE(writer.seek(0, 2));
  ASSERT_TRUE(writer.write("o\\\n more\n"));
  ASSERT_TRUE(writer.close());

  EXPECT_EQ(15, s.getStreamSize());
  ASSERT_TRUE(s.setStreamPosition(4));
  ASSERT_TRUE(s.readLineStream(line, sizeof line, count, end));
  EXPECT_STREQ("two\\\n more\n", line);
  EXPECT_EQ(15, end);
}

}  // namespace
