// The "GUI" page of the options window: the interface language, the tool-bar style and the tray icon's behaviour.
// Nothing here reaches the daemon.
#pragma once

#include <QWidget>

class EComboPair;
class QButtonGroup;
class QCheckBox;

class GUIOptionsTab : public QWidget {
  Q_OBJECT

public:
  explicit GUIOptionsTab(QWidget* parent);

  // Fills the widgets from the stored options; always succeeds.
  bool load();
  // Stores everything; true when the tool-bar options changed (the windows must be rebuilt to show them). A new
  // language is announced in an information box and takes effect at the next start.
  bool save();

  // For tests: the widgets in declaration order.
  QButtonGroup* styleGroup() const { return style; }
  QCheckBox* bigIconsBox() const { return bigIcons; }
  EComboPair* languagePair() const { return language; }
  QCheckBox* flagBox(int index) const {
    return flags[index];
  }  // TrayAnimation, NotifySuccess, NotifyError,
     // NotifyProgress, NotifyDown

private:
  QButtonGroup* style;
  QCheckBox* bigIcons;
  EComboPair* language;
  QCheckBox* flags[5];
};
