// The six output views over one small record set, byte for byte, and what each escapes in files and on a
// terminal; the JSON and XML texts are checked by jq and xmllint.
#include <monitor/xfmt_view.h>

#include <gtest/gtest.h>
#include <vt_test/skip.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "console_capture.h"

namespace {

struct Record {
  std::string name;
  std::string comment;
  std::string count;
  std::string rate;
};

// The first comment holds a character special to each of several formats: a semicolon for CSV,
// quotes for JSON, a tab for the tabbed views and markup for XML. The second comment is empty, to
// show which views leave it out.
const std::vector<Record> kRecords = {
    {"alpha", "a;b \"q\"\t<x>&", "1 234", "5.00"},
    {"beta", "", "0", "0.00"},
};

// Each format is driven by the same calls, and the view decides what to print of them. The header
// cells, for one, show only in the CSV and Table output.
void printRecords(ConsoleXfmtView& view, const std::vector<Record>& records) {
  view.beginRow();
  view.cell("Name", 10);
  view.cell("Comment", 12);
  view.cell("Count", 6);
  view.endRow();
  view.beginList();
  for (const Record& r : records) {
    view.beginItem();
    // The first name is the key that JSON and XML print, the second the title that List and Table
    // show.
    view.field("name", "Name", r.name);
    view.field("comment", "Comment", r.comment);
    // Views treat the rate differently: List and Table print it after the count, JSON prints the
    // count alone, and XML, CSV and Line leave out both.
    view.fieldWithRate("count", "Count", r.count, r.rate);
    view.endItem();
  }
  view.endList();
}

std::string render(ViewFormat format, const std::vector<Record>& records, bool showEmpty = false) {
  return mon_test::captureStdout([&] {
    auto view = ConsoleXfmtView::create(static_cast<uint32_t>(format));
    // ASSERT returns from the lambda only, so after a failure render still returns whatever was
    // captured.
    ASSERT_NE(view, nullptr);
    view->setShowEmpty(showEmpty);
    printRecords(*view, records);
  });
}

std::string renderOnTerminal(ViewFormat format, const std::vector<Record>& records) {
  return mon_test::captureOnTerminal([&] {
    // The view is created inside the capture so that the output it finds is the terminal.
    auto view = ConsoleXfmtView::create(static_cast<uint32_t>(format));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isTerminal());
    printRecords(*view, records);
  });
}

TEST(MonViews, EachFormat) {
  struct Case {
    ViewFormat format;
    bool showEmpty;
    std::string printed;
  };
  // CSV keeps its columns apart by turning ";" into "," and a tab into a blank inside values,
  // without quoting. With showEmpty off, Line and List drop the empty comment, while the other
  // four views print it all the same.
  const Case cases[] = {
      {ViewFormat::Json, false,
       "[\n"
       "  {\n"
       "    \"name\": \"alpha\",\n"
       "    \"comment\": \"a;b \\\"q\\\"\\t<x>&\",\n"
       "    \"count\": \"1 234\"\n"
       "  },\n"
       "  {\n"
       "    \"name\": \"beta\",\n"
       "    \"comment\": \"\",\n"
       "    \"count\": \"0\"\n"
       "  }\n"
       "]\n"},
      {ViewFormat::Xml, false,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<items>\n"
       "  <item>\n"
       "    <name>alpha</name>\n"
       "    <comment>a;b \"q\"\t&lt;x&gt;&amp;</comment>\n"
       "  </item>\n"
       "  <item>\n"
       "    <name>beta</name>\n"
       "    <comment></comment>\n"
       "  </item>\n"
       "</items>\n"},
      {ViewFormat::Csv, false, "Name;Comment;Count\nalpha;a,b \"q\" <x>&\nbeta;\n"},
      {ViewFormat::Line, false, "alpha\ta;b \"q\"\t<x>&\nbeta\n"},
      {ViewFormat::Line, true, "alpha\ta;b \"q\"\t<x>&\nbeta\t\n"},
      {ViewFormat::List, false,
       "Name:\talpha\nComment:\ta;b \"q\"\t<x>&\nCount:\t1 234,\t5.00\n.\n\n"
       "Name:\tbeta\nCount:\t0,\t0.00\n.\n\n"},
      {ViewFormat::List, true,
       "Name:\talpha\nComment:\ta;b \"q\"\t<x>&\nCount:\t1 234,\t5.00\n.\n\n"
       "Name:\tbeta\nComment:\t\nCount:\t0,\t0.00\n.\n\n"},
      {ViewFormat::Table, false,
       "Name     |Comment    |Count\n"
       "---------|-----------|-----\n"
       "Name     |alpha\n"
       "Comment  |a;b \"q\"\t<x>&\n"
       "Count    |1 234      |5.00\n"
       "---------|-----------|-----\n"
       "Name     |beta\n"
       "Comment  |\n"
       "Count    |0          |0.00\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render(c.format, kRecords, c.showEmpty), c.printed) << static_cast<int>(c.format) << c.showEmpty;
  // The six formats are numbered from 0, so 6 is the first number without a view.
  EXPECT_EQ(ConsoleXfmtView::create(6), nullptr);
}

// A JSON view nesting a named list inside an item, deeper than five levels.
TEST(MonViews, JsonKeysAndDeepIndent) {
  const std::string printed = mon_test::captureStdout([] {
    auto view = ConsoleXfmtView::create(0);
    view->beginItem();
    view->field("a", "A", "1");
    // key prints only the name; the list opened next becomes its value.
    view->key("deep");
    // The item and six lists make depth 7. The indent grows by two blanks a level and stops at
    // ten, so the two innermost brackets and the field line up.
    for (int i = 0; i < 6; ++i) view->beginList();
    view->field("b", "B", "2");
    for (int i = 0; i < 6; ++i) view->endList();
    view->field("c", "C", "3");
    view->endItem();
  });
  EXPECT_EQ(printed,
            "{\n"
            "  \"a\": \"1\",\n"
            "  \"deep\":\n"
            "  [\n"
            "    [\n"
            "      [\n"
            "        [\n"
            "          [\n"
            "          [\n"
            "          \"b\": \"2\"\n"  // depth 7: ten blanks
            "          ]\n"
            "          ]\n"
            "        ]\n"
            "      ]\n"
            "    ]\n"
            "  ],\n"
            "  \"c\": \"3\"\n"
            "}\n");
}

// Controls, a C1 character, a byte that is not UTF-8 and U+FFFE in one value.
const std::string kHostile =
    "a\x01"
    "b\r"
    "c\x7F\xC2\x85"
    "d\xFF"
    "e\xEF\xBF\xBE"
    "f\x1B[31m";

// The whole output of the one-record set whose comment prints as `comment`.
std::string wholeOutput(ViewFormat format, const std::string& comment) {
  switch (format) {
    case ViewFormat::Json:
      return "[\n  {\n    \"name\": \"n\",\n    \"comment\": \"" + comment + "\",\n    \"count\": \"1\"\n  }\n]\n";
    case ViewFormat::Xml:
      return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<items>\n  <item>\n    <name>n</name>\n    <comment>" +
             comment + "</comment>\n  </item>\n</items>\n";
    case ViewFormat::Csv:
      return "Name;Comment;Count\nn;" + comment + "\n";
    case ViewFormat::Line:
      return "n\t" + comment + "\n";
    case ViewFormat::List:
      return "Name:\tn\nComment:\t" + comment + "\nCount:\t1,\t2\n.\n\n";
    case ViewFormat::Table:
      // A table wraps its cells, so no fixed frame around the comment would fit; its output is
      // spelled out in the test itself.
      break;
  }
  return {};
}

TEST(MonViews, EscapesInFilesAndOnTerminals) {
  const std::vector<Record> records = {{"n", kHostile, "1", "2"}};
  struct Case {
    ViewFormat format;
    bool terminal;
    std::string comment;  // the comment as the view prints it
  };
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string plainOnTerminal =
      "a\\x01b\\x0Dc\\x7F\\u0085d\\xFFe\xEF\xBF\xBE"
      "f\\x1B[31m";
  // Files keep more raw bytes than terminals: JSON leaves DEL and U+0085 alone in a file but
  // escapes them on a terminal, and List and Line change nothing in a file. XML replaces what XML
  // 1.0 cannot hold even as a reference, such as 0x01 and U+FFFE, and writes the carriage return
  // as a reference because a parser would otherwise turn it into a line feed.
  const Case cases[] = {
      {ViewFormat::Json, false,
       "a\\u0001b\\u000Dc\x7F\xC2\x85"
       "d" +
           fffd +
           "e\xEF\xBF\xBE"
           "f\\u001B[31m"},
      {ViewFormat::Json, true,
       "a\\u0001b\\u000Dc\\u007F\\u0085d" + fffd +
           "e\xEF\xBF\xBE"
           "f\\u001B[31m"},
      {ViewFormat::Xml, false,
       "a" + fffd +
           "b&#x0D;c\x7F\xC2\x85"
           "d" +
           fffd + "e" + fffd + "f" + fffd + "[31m"},
      {ViewFormat::Xml, true, "a" + fffd + "b&#x0D;c&#x7F;&#x85;d" + fffd + "e" + fffd + "f" + fffd + "[31m"},
      {ViewFormat::Csv, false,
       "a\x01"
       "b c\x7F\xC2\x85"
       "d\xFF"
       "e\xEF\xBF\xBE"
       "f\x1B[31m"},
      {ViewFormat::Csv, true,
       "a\\x01b c\\x7F\\u0085d\\xFFe\xEF\xBF\xBE"
       "f\\x1B[31m"},
      {ViewFormat::List, false, kHostile},
      {ViewFormat::List, true, plainOnTerminal},
      {ViewFormat::Line, false, kHostile},
      {ViewFormat::Line, true, plainOnTerminal},
  };
  for (const Case& c : cases) {
    const std::string printed = c.terminal ? renderOnTerminal(c.format, records) : render(c.format, records);
    EXPECT_EQ(printed, wholeOutput(c.format, c.comment)) << static_cast<int>(c.format) << " terminal " << c.terminal;
  }
  // The table on a terminal shows the escapes too, cut between characters.
  EXPECT_EQ(renderOnTerminal(ViewFormat::Table, records),
            "Name     |Comment    |Count\n"
            "---------|-----------|-----\n"
            "Name     |n\n"
            "Comment  |a\\x01b\\x0Dc~\n"
            "         |\\x7F\\u0085d~\n"
            "         |\\xFFe\xEF\xBF\xBE"
            "f\\x1B~\n"
            "         |[31m\n"
            "Count    |1          |2\n");
}

// The checker's status on a file holding text; -1 when the checker is not installed.
int runChecker(const std::string& program, const std::vector<std::string>& arguments, const std::string& text) {
  // mkstemp writes the final name into this buffer, so it has to be a writable array and not a
  // literal.
  char path[] = "/tmp/monviews-XXXXXX";
  const int fd = mkstemp(path);
  // -2 stands for a failed setup and fails the test, unlike -1, which may be passed over.
  if (fd < 0) return -2;
  const ssize_t written = write(fd, text.data(), text.size());
  close(fd);
  if (written != static_cast<ssize_t>(text.size())) return -2;
  // 127 is the shell's own status for a command not found, so a missing checker gives the same
  // status whether the lookup or the run reports it.
  std::string command = "command -v " + program + " >/dev/null 2>&1 || exit 127; " + program;
  // Arguments reach the shell unquoted, which is why the jq filter below brings its own single
  // quotes.
  for (const std::string& a : arguments) command += " " + a;
  command += std::string(" ") + path + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // Done before the status is judged, so neither return below leaves the file behind.
  unlink(path);
  // A run ended by a signal has no exit status to report.
  if (!WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

TEST(MonViews, JsonAndXmlParse) {
  std::vector<Record> records = kRecords;
  // The explicit length keeps the NUL, at which a plain literal would end. Only the JSON text
  // carries this count, since the XML view prints none.
  records.push_back({"x<y>&z", kHostile, std::string("\0\x1F", 2), ""});
  records.push_back({"Ёлка", "привет\nмир", "1 000", "1.00"});
  const std::string json = render(ViewFormat::Json, records);
  const std::string xml = render(ViewFormat::Xml, records);
  struct Check {
    const char* program;
    std::vector<std::string> arguments;
    // A reference is enough, as json and xml outlive the array.
    const std::string& text;
  };
  // With -e, jq exits non-zero when the filter gives false, so the content is checked along with
  // the syntax. The four items are the two of kRecords and the two added here, which puts the
  // hostile comment at index 2.
  const Check checks[] = {
      {"jq",
       {"-e", "'length == 4 and .[2].comment == \"a\\u0001b\\rc\\u007f\\u0085d\\ufffde\\ufffef\\u001b[31m\"'"},
       json},
      {"xmllint", {"--noout"}, xml},
  };
  for (const Check& c : checks) {
    const int status = runChecker(c.program, c.arguments, c.text);
    if (status == -1) {
      // A missing checker is a failure under CI; elsewhere its check is skipped and the loop goes
      // on to the next.
      if (vt_test::under_ci()) ADD_FAILURE() << c.program << " missing";
      continue;
    }
    EXPECT_EQ(status, 0) << c.program << "\n" << c.text;
  }
}

}  // namespace
