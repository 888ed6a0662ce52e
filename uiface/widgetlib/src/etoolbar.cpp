// Tool bars of button descriptions and their options.
#include <widgetlib/esettings.h>
#include <widgetlib/etoolbar.h>
#include <widgetlib/resource.h>

#include <QAction>
#include <QLayout>
#include <QPixmap>

namespace {

const QString kOptionsGroup = QStringLiteral("EToolBar");
const QString kIconSizeKey = QStringLiteral("IconSize");
const QString kButtonStyleKey = QStringLiteral("ButtonStyle");
constexpr int kPlainIconSize = 24;
constexpr int kLargestIconSize = 256;

QIcon imageTableIcon(int iconId) {
  const QPixmap* pixmap = Resource::getPixmap(iconId);
  return pixmap ? QIcon(*pixmap) : QIcon();
}

QIcon (*iconLoader)(int) = imageTableIcon;

}  // namespace

void EToolBarOptions::load() {
  ESettings settings(kOptionsGroup);
  iconSize = settings.value(kIconSizeKey, BIG_ICON_SIZE).toInt();
  buttonStyle = settings.value(kButtonStyleKey, int(Qt::ToolButtonTextUnderIcon)).toInt();
  // A hand-edited file may hold anything: values no tool bar can take give the defaults.
  if (iconSize <= 0 || iconSize > kLargestIconSize) iconSize = BIG_ICON_SIZE;
  if (buttonStyle < Qt::ToolButtonIconOnly || buttonStyle > Qt::ToolButtonFollowStyle) {
    buttonStyle = Qt::ToolButtonTextUnderIcon;
  }
}

void EToolBarOptions::save() const {
  ESettings settings(kOptionsGroup);
  settings.setValue(kIconSizeKey, iconSize);
  settings.setValue(kButtonStyleKey, buttonStyle);
}

EToolBar::EToolBar(QWidget* parent, Style style) : EToolBar(parent, style, true) {}

EToolBar::EToolBar(QWidget* parent, Style style, bool followOptions) : QToolBar(parent) {
  setMovable(false);
  setFloatable(false);
  if (style == MainStyle) {
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setIconSize(QSize(EToolBarOptions::BIG_ICON_SIZE, EToolBarOptions::BIG_ICON_SIZE));
    if (followOptions) {
      EToolBarOptions options;
      options.load();
      setIconSize(QSize(options.iconSize, options.iconSize));
      setToolButtonStyle(Qt::ToolButtonStyle(options.buttonStyle));
    }
  } else {
    setIconSize(QSize(kPlainIconSize, kPlainIconSize));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
  }
  setStyleSheet(QStringLiteral("QToolBar { border: 0px none black; }"));
}

EToolBar::~EToolBar() = default;  // the actions are children of the tool bar

void EToolBar::fill(QObject* receiver, const EToolBarItemData* items, int count) {
  buttons.assign(size_t(count > 0 ? count : 0), Button{});
  for (size_t i = 0; i < buttons.size(); ++i) {
    const EToolBarItemData& item = items[i];
    if (item.iconId < 0) {
      addSeparator();
      continue;
    }
    auto* action = new QAction(item.text ? *item.text : QString(), this);
    if (receiver && item.slot) QObject::connect(action, SIGNAL(triggered()), receiver, item.slot);
    addAction(action);
    action->setIcon(iconLoader(item.iconId));
    if (item.toolTip) action->setToolTip(*item.toolTip);
    if (item.shortcut) action->setShortcut(*item.shortcut);
    buttons[i] = Button{action, item.id};
  }
  adjustGeometry();
}

QAction* EToolBar::find(int id) const {
  for (const Button& button : buttons) {
    if (button.action && button.id == id) return button.action;
  }
  return nullptr;
}

void EToolBar::enableButton(int id, bool on) {
  if (QAction* action = find(id)) action->setEnabled(on);
}

bool EToolBar::isButtonEnabled(int id) const {
  const QAction* action = find(id);
  return action && action->isEnabled();
}

void EToolBar::checkButton(int id, bool on) {
  if (QAction* action = find(id)) {
    action->setCheckable(true);
    action->setChecked(on);
  }
}

void EToolBar::setIconLoader(QIcon (*loader)(int)) { iconLoader = loader ? loader : imageTableIcon; }

void EToolBar::adjustGeometry() {
  setFixedSize(sizeHint());
  QWidget* parent = parentWidget();
  if (parent && parent->layout()) parent->layout()->activate();
}
