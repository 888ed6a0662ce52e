// The log viewer's table model over any log file: the first byte picks the code page of the text, the rest is the
// file. Indexing must find no more rows than the file has line ends, and every row must read back into five cells
// whose display text holds no control characters.
#include "log_panel_model.h"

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
  }
  close(fd);
  return 0;
}
