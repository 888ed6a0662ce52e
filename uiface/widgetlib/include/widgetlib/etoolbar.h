// Tool bars filled from constant arrays of button descriptions and addressed by button id, with the user's
// icon-size and button-style options.
#pragma once

#include <widgetlib/export.h>

#include <QIcon>
#include <QKeySequence>
#include <QString>
#include <QToolBar>

#include <vector>

class QAction;

// One button of a tool bar; a negative iconId makes a separator.
struct EToolBarItemData {
  int id;
  int iconId;
  const QString* text;
  const char* slot;              // as SLOT() writes it, connected to the button's triggered()
  const QString* toolTip;        // null for none
  const QKeySequence* shortcut;  // null for none
};

// The user's tool-bar options, group "EToolBar" of "widgetlib.ini".
struct WIDGETLIB_API EToolBarOptions {
  static constexpr int BIG_ICON_SIZE = 25;
  static constexpr int SMALL_ICON_SIZE = 16;

  int iconSize = BIG_ICON_SIZE;                   // pixels, square icons
  int buttonStyle = Qt::ToolButtonTextUnderIcon;  // a Qt::ToolButtonStyle

  void load();  // missing keys and unusable values give the defaults
  void save() const;
};

class WIDGETLIB_API EToolBar : public QToolBar {
public:
  // The main style follows the user's options; any other shows 24-pixel icons only.
  enum Style { MainStyle = 0, IconStyle = 1 };

  EToolBar(QWidget* parent, Style style);
  // followOptions false: the main style keeps its built-in look (25-pixel icons, text under them).
  EToolBar(QWidget* parent, Style style, bool followOptions);
  ~EToolBar() override;

  // Creates the buttons, once; slots are looked up on receiver.
  void fill(QObject* receiver, const EToolBarItemData* items, int count);

  QAction* find(int id) const;  // null when no button has the id
  void enableButton(int id, bool on);
  bool isButtonEnabled(int id) const;
  void checkButton(int id, bool on);  // makes the button checkable

  // Turns picture numbers into icons for tool bars filled afterwards; null restores the image table.
  static void setIconLoader(QIcon (*loader)(int));

protected:
  // Fixes the size after filling and lets the parent's layout take it into account.
  virtual void adjustGeometry();

private:
  struct Button {
    QAction* action = nullptr;  // null for a separator
    int id = -1;
  };
  std::vector<Button> buttons;
};
