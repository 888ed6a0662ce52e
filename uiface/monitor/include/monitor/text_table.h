// The console monitor's text table: columns of fixed width separated by "|" under a header row and a rule of
// "-". A cell too wide for its column wraps over several lines, each cut piece ending in "~"; line breaks in a
// cell start new lines. Widths count display columns and pieces are cut between characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct MonTextCell {
  std::string text;              // in the console's codeset
  std::vector<uint32_t> pieces;  // byte offsets where the printed pieces start
};
using MonTextRow = std::vector<MonTextCell>;

class MonTextTable {
public:
  static constexpr uint32_t kMinWidth = 4;

  // A column of the given width (at least 4) titled `title`.
  void addColumn(std::string_view title, uint32_t width);
  // Grows the row to hold the cell and stores the UTF-8 text, up to a NUL, converted to the console's codeset
  // (unchanged when it does not convert).
  static void setCell(MonTextRow& row, size_t index, std::string_view text);
  // Prints the row's cells in the table's columns; nothing when every cell is empty.
  void printRow(MonTextRow& row) const;
  void printHeader();
  void printRule() const;
  // Fills the cell's piece offsets for a column of `width`; the number of pieces.
  static size_t wrapCell(MonTextRow& row, size_t column, uint32_t width);
  // The most pieces over the row's cells, as last wrapped.
  static size_t rowLines(const MonTextRow& row);
  size_t columnCount() const { return widths_.size(); }
  // The two columns "param" (20) and "value" (60) in the monitor's language, header and rule printed.
  static MonTextTable paramValueTable();

private:
  std::vector<uint32_t> widths_;
  MonTextRow header_;
  std::vector<std::string> pads_;
  std::vector<std::string> rules_;
};

// The display columns of text in the console's codeset: UTF-8 (or ASCII) text is measured by character widths,
// a byte that does not decode counts as one column, line feeds as none.
size_t mon_text_columns(std::string_view text);
// The width of the terminal on standard output; false when it is not a terminal or reports no width.
bool mon_console_columns(unsigned* columns);
