// Window state in "widgetlib.ini" and the state-keeping main window.
#include <widgetlib/esettings.h>
#include <widgetlib/estate.h>
#include <widgetlib/eutils.h>
#include <widgetlib/resource.h>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QShortcut>

#include <algorithm>

namespace {

const QString kSize = QStringLiteral("Size");
const QString kPos = QStringLiteral("Pos");
const QString kGeometry = QStringLiteral("Geometry");

}  // namespace

EState::EState(const char* id_) : id(QString::fromLatin1(id_ ? id_ : "")) {}

EState::~EState() = default;

void EState::saveState() {
  ESettings settings(id);
  saveState(settings);
}

void EState::loadState() {
  ESettings settings(id);
  loadState(settings);
}

void EState::saveLayout(QSettings& settings, QWidget* widget) {
  settings.setValue(kSize, widget->size());
  settings.setValue(kPos, widget->pos());
  settings.setValue(kGeometry, widget->saveGeometry());
}

void EState::loadLayout(QSettings& settings, QWidget* widget) {
  const QByteArray geometry = settings.value(kGeometry).toByteArray();
  if (!geometry.isEmpty() && widget->restoreGeometry(geometry)) return;
  if (settings.contains(kSize)) {
    // The stored size and position come from a file anyone with the user's rights can edit, or from a screen that is
    // gone: a placement no screen holds is centred on the primary screen, its size bounded by what that screen
    // offers (a 100000 x 100000 window would need a backing image of 40 GB).
    const QRect placement(settings.value(kPos, QPoint(0, 0)).toPoint(), settings.value(kSize).toSize());
    const QList<QScreen*> screens = QGuiApplication::screens();
    const QScreen* primary = QGuiApplication::primaryScreen();
    const bool held = std::any_of(screens.begin(), screens.end(),
                                  [&](const QScreen* screen) { return screen->geometry().contains(placement); });
    if (held || primary == nullptr) {
      widget->resize(placement.size());
      widget->move(placement.topLeft());
      return;
    }
    widget->resize(placement.size().boundedTo(primary->availableGeometry().size()));
    EUtils::center(widget, false);
    return;
  }
  EUtils::center(widget);
}

EStateWindow::EStateWindow(QWidget* parent, const char* stateId, const QString& title, int icon, int icon2,
                           Qt::WindowFlags flags)
    : QMainWindow(parent, flags), EState(stateId) {
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(title);
  if (icon >= 0 || icon2 >= 0) {
    QIcon windowIcon;
    for (int image : {icon, icon2}) {
      if (image < 0) continue;
      if (QPixmap* pixmap = Resource::getPixmap(image)) windowIcon.addPixmap(*pixmap, QIcon::Normal, QIcon::Off);
    }
    setWindowIcon(windowIcon);
  }
}

void EStateWindow::saveLayout(QSettings& settings) { EState::saveLayout(settings, this); }

void EStateWindow::loadLayout(QSettings& settings) { EState::loadLayout(settings, this); }

QMenu* EStateWindow::createPopupMenu() { return nullptr; }

void EStateWindow::saveState(QSettings&) {}

void EStateWindow::loadState(QSettings&) {}

void EStateWindow::closeEvent(QCloseEvent* event) {
  emit stateWindowClosed(this);
  EState::saveState();
  QMainWindow::closeEvent(event);
}
