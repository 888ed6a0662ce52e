// Menus with integer ids on their actions.
#include <widgetlib/emenu.h>

#include <QIcon>
#include <QPixmap>
#include <QVariant>

// Builds menus whose entries are known by integer ids kept in the data of their QAction. EMenuItem
// is such an action, while a popup menu puts its id, icon and text on its own menuAction, which
// represents it inside a parent menu. exec returns the id of the chosen entry, and the setItem
// methods find an entry by id through the submenus as well.
void EMenuItem::initAction(QAction* action, int id, QPixmap* icon, const QString& text, const QString& toolTip) {
  action->setData(id);
  if (icon) action->setIcon(QIcon(*icon));
  action->setText(text);
  if (!toolTip.isEmpty()) action->setToolTip(toolTip);
}

// The menu becomes the parent only; the entry shows up after insertItem.
EMenuItem::EMenuItem(QMenu* menu, int id, QPixmap* icon, const QString& text, const QString& toolTip) : QAction(menu) {
  initAction(this, id, icon, text, toolTip);
}

EMenuItem::EMenuItem(QMenu* menu, QPixmap* icon, const QString& text, const QString& toolTip)
    : EMenuItem(menu, -1, icon, text, toolTip) {}

EPopupMenu::EPopupMenu() : EPopupMenu(-1, nullptr, QString(), QString()) {}

EPopupMenu::EPopupMenu(int id, QPixmap* icon, const QString& text, const QString& toolTip) {
  EMenuItem::initAction(menuAction(), id, icon, text, toolTip);
}

EPopupMenu::EPopupMenu(QPixmap* icon, const QString& text, const QString& toolTip)
    : EPopupMenu(-1, icon, text, toolTip) {}

void EPopupMenu::insertItem(EMenuItem* item) { addAction(item); }

// addMenu does not take ownership, so the submenu's lifetime stays with the caller.
void EPopupMenu::insertItem(EPopupMenu* subMenu) { addMenu(subMenu); }

// Blocks until the menu closes. -1 means it was dismissed, and is also what an entry created
// without an id returns.
int EPopupMenu::exec(const QPoint& position) {
  QAction* chosen = QMenu::exec(position);
  return chosen ? chosen->data().toInt() : -1;
}

namespace {

QAction* findIn(QMenu* menu, int id) {
  const QList<QAction*> actions = menu->actions();
  for (QAction* action : actions) {
    // An action that opens a submenu is searched through but not compared itself. The walk is
    // depth first, so the first match in menu order wins.
    if (QMenu* subMenu = action->menu()) {
      if (QAction* found = findIn(subMenu, id)) return found;
    } else if (action->data().toInt() == id) {
      return action;
    }
  }
  return nullptr;
}

}  // namespace

QAction* EPopupMenu::findItem(int id) { return findIn(this, id); }

void EPopupMenu::setItemEnabled(int id, bool on) {
  if (QAction* action = findItem(id)) action->setEnabled(on);
}

// An unknown id is ignored. The action has to be checkable for the tick to take effect.
void EPopupMenu::setItemChecked(int id, bool on) {
  if (QAction* action = findItem(id)) action->setChecked(on);
}
