#include <trayapp/gui_controllers.h>

#include <widgetlib/eutils.h>

#include <QApplication>
#include <QCloseEvent>
#include <QWidget>

#include <thread>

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
    while (progress.running) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      std::this_thread::yield();
    }
  }
  EUtils::waitCursor(false);
}
