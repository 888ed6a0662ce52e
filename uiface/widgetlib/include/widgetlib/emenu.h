// Context menus whose items carry integer ids, so that a window handles a whole menu in one switch.
#pragma once

#include <widgetlib/export.h>

#include <QAction>
#include <QMenu>
#include <QPoint>
#include <QString>

class QPixmap;

// A menu item; its id is the action's data, -1 when none was given. It belongs to the menu it was made for, but is
// only shown once inserted.
class WIDGETLIB_API EMenuItem : public QAction {
public:
  EMenuItem(QMenu* menu, int id, QPixmap* icon, const QString& text, const QString& toolTip);
  EMenuItem(QMenu* menu, QPixmap* icon, const QString& text, const QString& toolTip);

  // Sets id, icon (when given), text and tool tip (when not empty) of any action.
  static void initAction(QAction* action, int id, QPixmap* icon, const QString& text, const QString& toolTip);
};

// A menu whose own action carries an id, so that it can stand as a sub-menu of another.
class WIDGETLIB_API EPopupMenu : public QMenu {
  Q_OBJECT

public:
  EPopupMenu();
  EPopupMenu(int id, QPixmap* icon, const QString& text, const QString& toolTip);
  EPopupMenu(QPixmap* icon, const QString& text, const QString& toolTip);

  void insertItem(EMenuItem* item);
  void insertItem(EPopupMenu* subMenu);

  // Runs the menu modally; the chosen action's id (0 for an action without one), -1 when closed without a choice.
  int exec(const QPoint& position);

  // The first action with the id in menu order, looking into sub-menus; null when none.
  QAction* findItem(int id);
  void setItemEnabled(int id, bool on);
  void setItemChecked(int id, bool on);
};
