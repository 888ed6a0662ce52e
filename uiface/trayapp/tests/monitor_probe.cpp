// Opens the monitor window against the daemon of the root in the environment, on Qt's offscreen platform, and prints
// its Statistics tab as JSON once every page is filled: a list of {"group": title, "rows": [[name, value], ...]}
// with the rows the window shows. "clear" or "restore" first sends that command from the tab's menu, as the user
// would, and prints the pages of the tick after it. "filters" shows the "Filters list" page instead and prints its
// rows twice, {"first": [...], "last": [...]}, once they came and again three ticks later: each row as
// [depth, column 0, ..., column 18].
//   monitor_probe [clear|restore|filters]
// Exit status 0, 1 when the pages are not filled within 20 s.
#include "monitor/filters_list.h"
#include "monitor/total_stats_ctrl.h"
#include "monitor/tree_monitor_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidgetItem>
#include <QTreeWidgetItemIterator>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kGroups = 7;
constexpr int kLimitMs = 20000;

std::string jsonText(const QString& text) {
  std::string out = "\"";
  for (const char c : text.toStdString()) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool filled(const TotalStatsCtrl& view) {
  if (view.topLevelItemCount() < kGroups) return false;
  for (int i = 0; i < kGroups; ++i)
    if (view.topLevelItem(i)->childCount() == 0) return false;
  return true;
}

// Runs the event loop (the window's own one-second tick) until `done` or the limit.
template <class F>
bool spin(F done, int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

void print(const TotalStatsCtrl& view) {
  std::string out = "[";
  for (int i = 0; i < view.topLevelItemCount(); ++i) {
    const QTreeWidgetItem* group = view.topLevelItem(i);
    if (group->isHidden()) continue;
    if (out.size() > 1) out += ",";
    out += "\n {\"group\": " + jsonText(group->text(0)) + ", \"rows\": [";
    bool first = true;
    for (int r = 0; r < group->childCount(); ++r) {
      const QTreeWidgetItem* row = group->child(r);
      if (row->isHidden()) continue;
      out += first ? "" : ", ";
      first = false;
      out += "[" + jsonText(row->text(0)) + ", " + jsonText(row->text(1)) + "]";
    }
    out += "]}";
  }
  out += "\n]\n";
  std::fputs(out.c_str(), stdout);
}

std::string filterRows(const ExtListView& list) {
  std::string out = "[";
  for (QTreeWidgetItemIterator it(const_cast<ExtListView*>(&list)); *it; ++it) {
    int depth = 0;
    for (const QTreeWidgetItem* up = (*it)->parent(); up; up = up->parent()) ++depth;
    if (out.size() > 1) out += ",";
    out += "\n  [" + std::to_string(depth);
    for (int c = 0; c < list.columnCount(); ++c) out += ", " + jsonText((*it)->text(c));
    out += "]";
  }
  return out + "]";
}

int countTicks(TreeMonitorDialog* window, int wanted) {
  int ticks = 0;
  QMetaObject::Connection counting = QObject::connect(window->timer(), &QTimer::timeout, [&] { ++ticks; });
  spin([&] { return ticks >= wanted; }, kLimitMs);
  QObject::disconnect(counting);
  return ticks;
}

int printFilters(TreeMonitorDialog* window) {
  window->ShowPage(window->pageStack()->indexOf(window->filters()));
  ExtListView* list = window->filters()->list();
  if (!spin([&] { return list->topLevelItemCount() > 0; }, kLimitMs)) {
    std::fprintf(stderr, "monitor_probe: no filter came within %d ms\n", kLimitMs);
    return 1;
  }
  // Rows come as their first records are applied: two more ticks let the rest come.
  countTicks(window, 2);
  const std::string first = filterRows(*list);
  countTicks(window, 3);
  std::printf("{\"first\": %s,\n \"last\": %s}\n", first.c_str(), filterRows(*list).c_str());
  return 0;
}

}  // namespace

// Fontconfig keeps its configuration until FcFini, which Qt never calls.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Kept to the end of the process: the offscreen platform leaves its screen behind when the object goes.
  static QApplication* const app = new QApplication(argc, argv);
  (void)app;
  const char* action = argc > 1 ? argv[1] : "";
  auto* window = new TreeMonitorDialog;
  window->show();
  if (std::strcmp(action, "filters") == 0) {
    const int status = printFilters(window);
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
  }
  TotalStatsCtrl* stats = window->statistics();
  if (!spin([&] { return filled(*stats); }, kLimitMs)) {
    std::fprintf(stderr, "monitor_probe: the statistics pages were not filled within %d ms\n", kLimitMs);
    print(*stats);
    return 1;
  }
  if (std::strcmp(action, "clear") == 0 || std::strcmp(action, "restore") == 0) {
    if (std::strcmp(action, "clear") == 0)
      stats->OnClearStatistics();
    else
      stats->OnRestoreStatistics();
    // The replies asked before the command may still come in: two more ticks give those asked after it.
    countTicks(window, 2);
  }
  print(*stats);
  window->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return 0;
}
