// The console text table.
#include <monitor/mon_lang.h>
#include <monitor/text_table.h>

#include <uilogic/console.h>

#include "utf8_decode.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// How the console's bytes make characters. The cells hold the locale's codeset; text that did not convert (and
// every text under the C locale) stays UTF-8, so those are decoded as UTF-8 and measured with the widths of
// C.UTF-8. Other codesets are decoded by the locale itself.
class CharMeasure {
public:
  CharMeasure() {
    const char* codeset = nl_langinfo(CODESET);
    const bool utf8 = strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
    const bool ascii = strcasecmp(codeset, "ANSI_X3.4-1968") == 0 || strcasecmp(codeset, "ASCII") == 0;
    utf8_ = utf8 || ascii;
    if (utf8_ && !utf8) {
      widthLocale_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
      if (widthLocale_ != static_cast<locale_t>(nullptr)) previous_ = uselocale(widthLocale_);
    }
  }
  ~CharMeasure() {
    if (widthLocale_ != static_cast<locale_t>(nullptr)) {
      uselocale(previous_);
      freelocale(widthLocale_);
    }
  }
  CharMeasure(const CharMeasure&) = delete;
  CharMeasure& operator=(const CharMeasure&) = delete;

  struct Char {
    size_t bytes;
    size_t columns;
  };

  // The character at p (p < end).
  Char next(const char* p, const char* end) {
    if (*p == '\n') return {1, 0};
    wchar_t wc = 0;
    size_t n = 0;
    if (utf8_) {
      uint32_t cp = 0;
      n = mon_utf8_decode(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(end - p), &cp);
      wc = static_cast<wchar_t>(cp);
    } else {
      mbstate_t state{};
      n = std::mbrtowc(&wc, p, static_cast<size_t>(end - p), &state);
      if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) n = 0;
      if (n == 0 && *p == '\0') n = 1;
    }
    if (n == 0) return {1, 1};  // not a character: one byte, one column
    const int w = wcwidth(wc);
    return {n, w < 0 ? 1u : static_cast<size_t>(w)};
  }

private:
  bool utf8_ = true;
  locale_t widthLocale_ = static_cast<locale_t>(nullptr);
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

void writeText(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

size_t mon_text_columns(std::string_view text) {
  CharMeasure measure;
  size_t columns = 0;
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p < end;) {
    const CharMeasure::Char c = measure.next(p, end);
    columns += c.columns;
    p += c.bytes;
  }
  return columns;
}

bool mon_console_columns(unsigned* columns) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return false;
  *columns = size.ws_col;
  return true;
}

void MonTextTable::addColumn(std::string_view title, uint32_t width) {
  width = std::max(width, kMinWidth);
  if (!widths_.empty()) {
    pads_.back().back() = '|';
    rules_.back() += '|';
  }
  widths_.push_back(width);
  setCell(header_, widths_.size() - 1, title);
  pads_.emplace_back(width, ' ');
  rules_.emplace_back(width - 1, '-');
}

void MonTextTable::setCell(MonTextRow& row, size_t index, std::string_view text) {
  if (row.size() < index + 1) row.resize(index + 1);
  MonTextCell& cell = row[index];
  cell.pieces.clear();
  // A cell is a C text, as every printf-based view prints it: it ends at a NUL.
  text = text.substr(0, text.find('\0'));
  if (text.empty()) {
    cell.text.clear();
    return;
  }
  if (cli_sprintf(&cell.text, "%.*s", static_cast<int>(text.size()), text.data()) <= 0) cell.text.assign(text);
}

size_t MonTextTable::wrapCell(MonTextRow& row, size_t column, uint32_t width) {
  MonTextCell& cell = row[column];
  cell.pieces.clear();
  if (cell.text.empty()) return 0;
  const size_t usable = column + 1 == row.size() ? width : width - 1;
  CharMeasure measure;
  const char* begin = cell.text.data();
  const char* end = begin + cell.text.size();
  const char* s = begin;
  for (;;) {
    const char* lineEnd = static_cast<const char*>(std::memchr(s, '\n', static_cast<size_t>(end - s)));
    if (lineEnd == nullptr) lineEnd = end;
    // Cut pieces of at most usable - 1 columns (the "~" takes the last) while the rest does not fit.
    for (;;) {
      size_t columns = 0;
      const char* fitEnd = nullptr;  // end of the longest prefix of at most usable - 1 columns
      const char* p = s;
      while (p < lineEnd) {
        const CharMeasure::Char c = measure.next(p, lineEnd);
        if (columns + c.columns > usable - 1 && fitEnd == nullptr) fitEnd = p;
        columns += c.columns;
        p += c.bytes;
        if (columns > usable) break;
      }
      cell.pieces.push_back(static_cast<uint32_t>(s - begin));
      if (columns <= usable) break;
      // At least one character per piece, so that a character wider than the room still moves on.
      if (fitEnd == s || fitEnd == nullptr) fitEnd = s + measure.next(s, lineEnd).bytes;
      s = fitEnd;
    }
    if (lineEnd == end) break;
    s = lineEnd + 1;
  }
  return cell.pieces.size();
}

size_t MonTextTable::rowLines(const MonTextRow& row) {
  size_t lines = 0;
  for (const MonTextCell& cell : row) lines = std::max(lines, cell.pieces.size());
  return lines;
}

void MonTextTable::printRow(MonTextRow& row) const {
  const size_t m = std::min(row.size(), widths_.size());
  size_t lines = 0;
  for (size_t c = 0; c < m; ++c) lines = std::max(lines, wrapCell(row, c, widths_[c]));
  if (lines == 0) return;
  CharMeasure measure;
  for (size_t i = 0; i < lines; ++i) {
    for (size_t c = 0; c < m; ++c) {
      const MonTextCell& cell = row[c];
      const bool last = c + 1 == m;
      if (i >= cell.pieces.size()) {
        if (!last) writeText(pads_[c]);
        continue;
      }
      const size_t start = cell.pieces[i];
      size_t stop = i + 1 < cell.pieces.size() ? cell.pieces[i + 1] : cell.text.size();
      if (stop > start && cell.text[stop - 1] == '\n') --stop;
      const std::string_view piece(cell.text.data() + start, stop - start);
      writeText(piece);
      size_t printed = mon_text_columns(piece);
      if (stop < cell.text.size() && cell.text[stop] != '\n') {
        std::fputc('~', stdout);
        ++printed;
      }
      if (!last && printed < pads_[c].size()) writeText(std::string_view(pads_[c]).substr(printed));
    }
    std::fputc('\n', stdout);
  }
}

void MonTextTable::printHeader() {
  printRow(header_);
  printRule();
}

void MonTextTable::printRule() const {
  for (const std::string& rule : rules_) writeText(rule);
  std::fputc('\n', stdout);
}

MonTextTable MonTextTable::paramValueTable() {
  MonTextTable table;
  table.addColumn(mon_lang_str("param", "параметр"), 20);
  table.addColumn(mon_lang_str("value", "значение"), 60);
  table.printHeader();
  return table;
}
