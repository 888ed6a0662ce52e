// Forwarding to the owned tray icon; every call is harmless once the icon's parent deleted it.
#include <widgetlib/etray.h>

#include <QMenu>

ESystemTrayIcon::ESystemTrayIcon(QObject* parent) : trayIcon(new QSystemTrayIcon(parent)) {}

ESystemTrayIcon::~ESystemTrayIcon() { delete trayIcon.data(); }

void ESystemTrayIcon::setIcon(const QIcon& icon) {
  if (trayIcon) trayIcon->setIcon(icon);
}

void ESystemTrayIcon::show() {
  if (trayIcon) trayIcon->show();
}

void ESystemTrayIcon::hide() {
  if (trayIcon) trayIcon->hide();
}

bool ESystemTrayIcon::isVisible() const { return trayIcon && trayIcon->isVisible(); }

void ESystemTrayIcon::setToolTip(const QString& tip) {
  if (trayIcon) trayIcon->setToolTip(tip);
}

QString ESystemTrayIcon::toolTip() const { return trayIcon ? trayIcon->toolTip() : QString(); }

void ESystemTrayIcon::setContextMenu(QMenu* menu) {
  if (trayIcon) trayIcon->setContextMenu(menu);
}

QMenu* ESystemTrayIcon::contextMenu() const { return trayIcon ? trayIcon->contextMenu() : nullptr; }

void ESystemTrayIcon::showMessage(const QString& title, const QString& message, QSystemTrayIcon::MessageIcon icon,
                                  int millisecondsTimeoutHint) {
  if (trayIcon) trayIcon->showMessage(title, message, icon, millisecondsTimeoutHint);
}
