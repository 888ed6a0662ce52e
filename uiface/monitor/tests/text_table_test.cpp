// The console text table: header, rule, wrapping with "~", line breaks in cells, display columns.
#include <monitor/mon_lang.h>
#include <monitor/text_table.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_capture.h"

namespace {

struct Column {
  const char* title;
  uint32_t width;
};

// The table's header and rule, then one row per entry.
std::string printTable(const std::vector<Column>& columns, const std::vector<std::vector<std::string>>& rows) {
  return mon_test::captureStdout([&] {
    MonTextTable table;
    // Columns have to be in place before printHeader, which draws both the titles and the rule
    // from them.
    for (const Column& c : columns) table.addColumn(c.title, c.width);
    table.printHeader();
    MonTextRow row;
    for (const auto& cells : rows) {
      // setCell only grows the row, so without the clear a shorter row would print cells left over
      // from the one before.
      row.clear();
      for (size_t i = 0; i < cells.size(); ++i) MonTextTable::setCell(row, i, cells[i]);
      table.printRow(row);
    }
  });
}

TEST(MonTextTable, Layouts) {
  struct Case {
    const char* what;
    std::vector<Column> columns;
    std::vector<std::vector<std::string>> rows;
    std::string printed;
  };
  // A column prints one position less than its width, followed by the bar, and a cut piece gives
  // its last position to "~". Width 6 thus leaves five positions: "abcdefghijk" becomes "abcd~",
  // "efgh~" and "ijk". The last column has no bar, so text of exactly its width fits, "abcd" in 4,
  // while "abcde" splits into "abc~" and "de".
  const Case cases[] = {
      {"header and rule", {{"a", 10}, {"b", 5}}, {}, "a        |b\n---------|----\n"},
      {"narrow column wraps with ~",
       {{"x", 6}, {"y", 4}},
       {{"abcdefghijk", "z"}},
       "x    |y\n-----|---\nabcd~|z\nefgh~|\nijk  |\n"},
      {"line breaks in a cell", {{"x", 6}, {"y", 4}}, {{"x\ny", "1"}}, "x    |y\n-----|---\nx    |1\ny    |\n"},
      {"width 2 counts as 4", {{"a", 2}, {"b", 2}}, {{"abcdef", "q"}}, "a  |b\n---|---\nab~|q\ncd~|\nef |\n"},
      {"all cells empty print nothing", {{"a", 6}, {"b", 6}}, {{"", ""}}, "a    |b\n-----|-----\n"},
      {"last column of exactly its width is not cut",
       {{"a", 5}, {"b", 4}},
       {{"1", "abcd"}, {"2", "abcde"}},
       "a   |b\n----|---\n1   |abcd\n2   |abc~\n    |de\n"},
      {"Cyrillic counts characters",
       {{"имя", 6}, {"значение", 10}},
       {{"привет мир", "ёлка"}},
       "имя  |значение\n-----|---------\nприв~|ёлка\nет м~|\nир   |\n"},
      {"wide characters take two columns",
       {{"k", 6}, {"v", 5}},
       {{"日本語テキスト", "日本語"}},
       "k    |v\n-----|----\n日本~|日本~\n語テ~|語\nキス~|\nト   |\n"},
      {"a wide character does not fit the last column of a piece",
       {{"k", 5}, {"v", 4}},
       {{"日本語", "-"}},
       "k   |v\n----|---\n日~ |-\n本語|\n"},
      {"row shorter than the table", {{"a", 5}, {"b", 5}, {"c", 5}}, {{"1"}}, "a   |b   |c\n----|----|----\n1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(printTable(c.columns, c.rows), c.printed) << c.what;
}

TEST(MonTextTable, WrapCountsAndRule) {
  MonTextRow row;
  // Setting cell 2 of an empty row creates cells 0 and 1 as empty ones, and an empty cell wraps to
  // no lines at all.
  MonTextTable::setCell(row, 2, "abcdefghij");
  EXPECT_EQ(row.size(), 3u);
  EXPECT_EQ(MonTextTable::wrapCell(row, 0, 6), 0u);
  // The last cell of the row uses the whole width: 10 characters in 4 columns are 3 + 3 + 4.
  EXPECT_EQ(MonTextTable::wrapCell(row, 2, 4), 3u);
  // Each piece is kept as its starting offset in the text: "abc" at 0, "def" at 3, "ghij" at 6.
  EXPECT_EQ(row[2].pieces, (std::vector<uint32_t>{0, 3, 6}));
  EXPECT_EQ(MonTextTable::rowLines(row), 3u);
  MonTextTable::setCell(row, 0, "x\n\ny\n");
  // The lines are "x", an empty one, "y" and another empty one after the final line break.
  EXPECT_EQ(MonTextTable::wrapCell(row, 0, 6), 4u);

  // A cell's text ends at the first NUL, even when the string passed in is longer.
  MonTextTable::setCell(row, 1, std::string("ab\0cd", 5));
  EXPECT_EQ(row[1].text, "ab");
  MonTextTable::setCell(row, 1, std::string("\0cd", 3));
  EXPECT_EQ(row[1].text, "");

  EXPECT_EQ(mon_test::captureStdout([] { MonTextTable().printRule(); }), "\n");
  // Two wide characters take four columns, and the blank and "ok" three more.
  EXPECT_EQ(mon_text_columns("日本 ok"), 7u);
  EXPECT_EQ(mon_text_columns("привет"), 6u);
  // Bytes that form no valid UTF-8 character count one column each, here a stray byte and a lead
  // byte with nothing after it.
  EXPECT_EQ(mon_text_columns("a\xFF\xD0"), 3u);
}

TEST(MonTextTable, ParamValueTableInBothLanguages) {
  // By the rule of one less than the width, 19 and 59 dashes stand for columns of 20 and 60.
  const std::string rule = std::string(19, '-') + "|" + std::string(59, '-') + "\n";
  EXPECT_EQ(mon_test::captureStdout([] { (void)MonTextTable::paramValueTable(); }),
            "param" + std::string(14, ' ') + "|value\n" + rule);
  mon_set_lang(kMonLangRussian);
  EXPECT_EQ(mon_test::captureStdout([] { (void)MonTextTable::paramValueTable(); }),
            "параметр" + std::string(11, ' ') + "|значение\n" + rule);
  // The language outlives this test, so it is set back for the tests that follow. The checks above
  // are EXPECT, not ASSERT, so a failure still reaches this line.
  mon_set_lang(kMonLangEnglish);
}

TEST(MonTextTable, ConsoleWidth) {
  unsigned columns = 0;
  std::string reported;
  // The outcome is carried out in a string and checked after the capture, when standard output is
  // back in place.
  mon_test::captureOnTerminal([&] { reported = mon_console_columns(&columns) ? std::to_string(columns) : "none"; },
                              137);
  EXPECT_EQ(reported, "137");
  // A terminal that reports no size, and a file, give no width.
  mon_test::captureOnTerminal([&] { reported = mon_console_columns(&columns) ? "width" : "none"; }, 0);
  EXPECT_EQ(reported, "none");
  mon_test::captureStdout([&] { reported = mon_console_columns(&columns) ? "width" : "none"; });
  EXPECT_EQ(reported, "none");
}

}  // namespace
