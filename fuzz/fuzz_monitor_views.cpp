// Daemon text through the monitor's output views and text table: every view prints it (to /dev/null) and the
// table's pieces of a cell stay inside the text, start on character boundaries, move forward and fit their column.
#include <monitor/text_table.h>
#include <monitor/xfmt_view.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "utf8_decode.h"

namespace {

int g_stdout = -1;
int g_null = -1;

// Offsets where the table may start a piece: after every character, a byte that is not UTF-8 counting as one.
std::vector<bool> characterStarts(const std::string& text) {
  std::vector<bool> starts(text.size() + 1, false);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i <= text.size();) {
    starts[i] = true;
    if (i == text.size()) break;
    uint32_t cp = 0;
    const size_t n = mon_utf8_decode(bytes + i, text.size() - i, &cp);
    i += n == 0 ? 1 : n;
  }
  return starts;
}

void checkPieces(const std::string& value, uint32_t width, bool lastCell) {
  MonTextRow row;
  MonTextTable::setCell(row, 0, "title");
  MonTextTable::setCell(row, 1, value);
  if (!lastCell) MonTextTable::setCell(row, 2, "x");
  const size_t count = MonTextTable::wrapCell(row, 1, width);
  const MonTextCell& cell = row[1];
  // A UTF-8 console keeps the bytes; the cell is a C text and ends at a NUL.
  const std::string text = value.substr(0, value.find('\0'));
  if (cell.text != text) std::abort();
  if (count != cell.pieces.size() || text.empty() != (count == 0)) std::abort();
  const std::vector<bool> starts = characterStarts(text);
  const size_t usable = lastCell ? width : width - 1;
  for (size_t i = 0; i < count; ++i) {
    const size_t start = cell.pieces[i];
    size_t stop = i + 1 < count ? cell.pieces[i + 1] : text.size();
    if (start > text.size() || stop < start || !starts[start]) std::abort();
    if (i > 0 && start <= cell.pieces[i - 1]) std::abort();
    if (stop > start && text[stop - 1] == '\n') --stop;
    const std::string_view piece(text.data() + start, stop - start);
    // A cut piece leaves room for its "~", unless it is a single character wider than the room.
    const bool cut = stop < text.size() && text[stop] != '\n';
    size_t next = start + 1;
    while (next < starts.size() && !starts[next]) ++next;
    const bool single = next >= stop;
    const size_t columns = mon_text_columns(piece);
    if (columns + (cut ? 1 : 0) > usable && !single) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The views print to standard output, which each run points at /dev/null: only their memory safety and the
  // table's layout matter here.
  setenv("LC_ALL", "C.UTF-8", 1);
  g_stdout = dup(STDOUT_FILENO);
  g_null = open("/dev/null", O_WRONLY);
  if (g_stdout < 0 || g_null < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint32_t width = data[0] % 40;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::fflush(stdout);
  dup2(g_null, STDOUT_FILENO);
  checkPieces(text, width < MonTextTable::kMinWidth ? MonTextTable::kMinWidth : width, (data[0] & 0x80) != 0);
  for (uint32_t format = 0; format <= 5; ++format) {
    auto view = ConsoleXfmtView::create(format);
    view->setShowEmpty((data[0] & 1) != 0);
    view->beginRow();
    view->cell(text.c_str(), width);
    view->cell("value", width + 3);
    view->endRow();
    view->beginList();
    view->beginItem();
    view->field("name", "Name", text);
    view->key("nested");
    view->fieldWithRate("rate", text.c_str(), text, std::string_view(text).substr(text.size() / 2));
    view->endItem();
    view->endList();
  }
  std::fflush(stdout);
  dup2(g_stdout, STDOUT_FILENO);
  return 0;
}
