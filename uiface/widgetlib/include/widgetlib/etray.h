// The base of the front end's notification-area icons: owns a system tray icon and forwards to it.
#pragma once

#include <widgetlib/export.h>

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

class QMenu;

class WIDGETLIB_API ESystemTrayIcon : public QObject {
public:
  // The icon is made with parent as its parent object and deleted with this object, unless the parent went first.
  explicit ESystemTrayIcon(QObject* parent = nullptr);
  ~ESystemTrayIcon() override;
  ESystemTrayIcon(const ESystemTrayIcon&) = delete;
  ESystemTrayIcon& operator=(const ESystemTrayIcon&) = delete;

  // For connecting the icon's signals, such as activated.
  QSystemTrayIcon* trayWidget() const { return trayIcon; }

  void setIcon(const QIcon& icon);
  void show();
  void hide();
  bool isVisible() const;
  void setToolTip(const QString& tip);
  QString toolTip() const;
  void setContextMenu(QMenu* menu);
  QMenu* contextMenu() const;
  void showMessage(const QString& title, const QString& message, QSystemTrayIcon::MessageIcon icon,
                   int millisecondsTimeoutHint);

protected:
  QPointer<QSystemTrayIcon> trayIcon;  // null once a parent deleted it
};
