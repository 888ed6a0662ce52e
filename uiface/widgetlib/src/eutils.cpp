// Centring and raising windows, and the counted busy cursor.
#include <widgetlib/eutils.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace {

int waitRequests = 0;
int waitSuspensions = 0;
bool waitApplied = false;

void updateWaitCursor() {
  const bool wanted = waitRequests > 0 && waitSuspensions == 0;
  if (wanted == waitApplied) return;
  waitApplied = wanted;
  if (wanted)
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  else
    QApplication::restoreOverrideCursor();
}

}  // namespace

void EUtils::center(QWidget* widget, bool fitToHint) {
  if (!widget) return;
  if (fitToHint) widget->resize(widget->sizeHint());
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->geometry();
  widget->move((area.left() + area.right()) / 2 - (widget->width() - 1) / 2,
               (area.top() + area.bottom()) / 2 - (widget->height() - 1) / 2);
}

void EUtils::show(QWidget* window, bool recenter) {
  if (!window) return;
  if (window->isHidden()) window->show();
  if (window->isMinimized()) window->showNormal();
  window->raise();
  window->activateWindow();
  if (recenter && !QGuiApplication::screenAt(window->frameGeometry().center())) center(window);
}

void EUtils::waitCursor(bool on) {
  waitRequests += on ? 1 : -1;
  updateWaitCursor();
}

void EUtils::suspendWaitCursor(bool on) {
  waitSuspensions += on ? 1 : -1;
  updateWaitCursor();
}

bool EUtils::waitCursorApplied() { return waitApplied; }
