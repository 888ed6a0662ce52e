// Loads a log file with the log viewer's table model on its loading thread, the batches handed to the model as the
// viewer takes them, and prints the row count: "logview_rows FILE" indexes every logical line, "logview_rows FILE
// LEVEL" keeps the lines of that level.
#include "log_panel_model.h"

#include <QCoreApplication>
#include <QString>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: logview_rows FILE [LEVEL]\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  ELogPanelModel model;
  if (!model.open(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  if (argc == 3) model.setFilter(new ELogFilterColumn(QString::fromLocal8Bit(argv[2]), 2, false, QString()));
  model.reset(ELogPanelModel::FullReload);
  ELogLoadingThread thread(&model);
  QObject::connect(&thread, &ELogLoadingThread::signalShowLoadingContent, &app, [&] { model.takeLoadedRows(); });
  QObject::connect(&thread, &ELogLoadingThread::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
  thread.start();
  app.exec();
  thread.wait();
  if (!thread.result()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  model.takeLoadedRows();
  std::printf("%d\n", model.rowCount());
  return 0;
}
