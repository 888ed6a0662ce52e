#include <trayapp/gui_controllers.h>

#include <widgetlib/eutils.h>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

namespace {

// How often the wait looks whether the command has ended.
constexpr int kCommandCheckMs = 10;

}  // namespace

CloseEventFilter::CloseEventFilter(QWidget* ownerWidget) : owner(ownerWidget) {
  if (owner) {
    owner->setEnabled(false);
    owner->installEventFilter(this);
  }
  if (qApp) qApp->installEventFilter(this);
}

CloseEventFilter::~CloseEventFilter() {
  if (owner) {
    owner->removeEventFilter(this);
    owner->setEnabled(true);
  }
  if (qApp) qApp->removeEventFilter(this);
  if (ownerCloseRequested && owner) owner->close();
  if (applicationExitRequested) QCoreApplication::exit(0);
}

bool CloseEventFilter::eventFilter(QObject* watched, QEvent* event) {
  // An application-wide filter sees every object's events: only the two Close requests are held back.
  if (event->type() == QEvent::Close && watched && (watched == qApp || watched == owner)) {
    event->ignore();
    if (watched == qApp)
      applicationExitRequested = true;
    else
      ownerCloseRequested = true;
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void runGuiCommandWait(QWidget* owner, const SendCommandProgress& progress) {
  EUtils::waitCursor(true);
  {
    CloseEventFilter filter(owner);
    // The event loop sleeps until an event or the next look at the command: no busy waiting while it runs.
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
      if (!progress.running) loop.quit();
    });
    check.start(kCommandCheckMs);
    if (progress.running) loop.exec();
  }
  EUtils::waitCursor(false);
}
