// Answers the next modal box that a test opens, from the event loop that the box runs.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <functional>

namespace widgetlib_test {

// Calls act with the box once it is the active modal widget; polls every 10 ms, and gives up after ~30 s by
// closing whatever is modal, so that a test never hangs.
inline void whenModal(std::function<void(QMessageBox*)> act, int triesLeft = 3000) {
  QTimer::singleShot(10, [act, triesLeft] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box) {
      act(box);
    } else if (triesLeft > 0) {
      whenModal(act, triesLeft - 1);
    } else if (QWidget* modal = QApplication::activeModalWidget()) {
      modal->close();
    }
  });
}

// The same for any kind of modal widget (a file dialog, an entry dialog): act runs once one of type T is the active
// modal widget.
template <class T>
void whenModalOf(std::function<void(T*)> act, int triesLeft = 3000) {
  QTimer::singleShot(10, [act, triesLeft] {
    auto* widget = qobject_cast<T*>(QApplication::activeModalWidget());
    if (widget) {
      act(widget);
    } else if (triesLeft > 0) {
      whenModalOf<T>(act, triesLeft - 1);
    } else if (QWidget* modal = QApplication::activeModalWidget()) {
      modal->close();
    }
  });
}

}  // namespace widgetlib_test
