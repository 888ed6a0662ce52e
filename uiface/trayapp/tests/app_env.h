// The application object of the in-process tests, on Qt's offscreen platform, with its settings in a private folder.
#pragma once

#include <string>

namespace trayapp_test {

// The folder that holds this process's "widgetlib.ini".
const std::string& settingsFolder();
// Runs the event loop until `done` or the time is up; true when done.
template <class F>
bool spinUntil(F done, int milliseconds);

}  // namespace trayapp_test

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

template <class F>
bool trayapp_test::spinUntil(F done, int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}
