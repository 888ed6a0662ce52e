// What the log viewer's tests share: the output of a shell command (awk, grep, sed over the test's log files) and
// an answerer of the message boxes a window shows.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

namespace logview_test {

// Everything the command writes to its standard output; empty when it cannot be run.
inline std::string run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::string();
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  pclose(p);
  return out;
}

// Accepts every message box shown while it lives and keeps their texts.
class BoxCatcher {
public:
  BoxCatcher() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts.push_back(box->text());
        box->accept();
      }
    });
    timer_.start(10);
  }
  std::vector<QString> texts;

private:
  QTimer timer_;
};

}  // namespace logview_test
