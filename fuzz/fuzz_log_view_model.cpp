// The log viewer's table model over any log file: the first byte picks the code page of the text, the rest is the
// file. Indexing must find no more rows than the file has line ends, and every row must read back into five cells
// whose display text holds no control characters. The same bytes as a prefix list in its text form give the
// session-link prefixes; a filtered load (a text filter, then the sessions linked with the first row's session)
// finds no more rows than the unfiltered one, in ascending source lines.
#include "log_panel_model.h"
#include "log_view_settings.h"

#include <sys/mman.h>
#include <unistd.h>

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr int kPages[] = {65001, 1251, 866, 20866};
constexpr int kMaxRows = 2000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  const int fd = memfd_create("log", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 1;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  size_t lineEnds = 0;
  for (size_t i = 1; i < size; ++i) lineEnds += data[i] == '\n';
  {
    ELogPanelModel model;
    model.codec().setCodePage(kPages[data[0] % 4]);
    // Any file below 4 GiB opens.
    check(model.open(QString::fromStdString("/proc/self/fd/" + std::to_string(fd))));
    {
      model.reset(ELogPanelModel::FullReload);
      check(model.loadLines(nullptr));
      model.takeLoadedRows();
      check(size_t(model.rowCount()) <= lineEnds);
      for (int r = 0; r < model.rowCount() && r < kMaxRows; ++r) {
        for (int c = 0; c < ELogPanelModel::kColumns; ++c) {
          const QString text = model.data(model.index(r, c), Qt::DisplayRole).toString();
          for (const QChar ch : text) check(ch.unicode() >= 0x20 && ch.unicode() != 0x7f);
          (void)model.data(model.index(r, c), Qt::ToolTipRole);
        }
      }
      (void)model.checkSource();
    }
    const int all = model.rowCount();
    QList<QByteArray> next;
    QList<QByteArray> previous;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    (void)LogViewSettings::parsePrefixes(text, next);  // what was read before a fault stays
    (void)LogViewSettings::parsePrefixes(text.mid(text.size() / 2), previous);
    next.append(QByteArray("Successor:"));
    previous.append(QByteArray("Rekey of"));
    model.setSessionPrefixes(next, previous);
    QString session;
    for (int r = 0; r < all && r < kMaxRows; ++r) {
      (void)model.data(model.index(r, 4), Qt::DisplayRole);  // learns the links its message names
      if (r == 0) session = model.data(model.index(0, 1), Qt::DisplayRole).toString().section('.', 0, 0);
    }
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 0)
        model.setFilter(new ELogFilterText(text.left(3), Qt::CaseInsensitive));
      else
        model.setFilter(new ELogFilterSessionList(session, &model.sessionLinks()));
      model.reset(ELogPanelModel::FullReload);
      check(model.loadLines(nullptr));
      model.takeLoadedRows();
      check(model.rowCount() <= all);
      for (int r = 1; r < model.rowCount(); ++r) check(model.sourceLine(r) > model.sourceLine(r - 1));
      for (int r = 0; r < model.rowCount() && r < kMaxRows; ++r) (void)model.data(model.index(r, 4), Qt::DisplayRole);
    }
    model.setFilter(nullptr);
  }
  close(fd);
  return 0;
}
