// The "Log Settings" dialog of the log viewer: the daemon's event-log settings ("Processing", for every user), the
// viewer's look ("Visualisation") and its search and session-link options ("Search/Fiters"), the last two for the
// current user. It works on a copy of the viewer's settings until OK.
#pragma once

#include "log_view_settings.h"

#include <QDialog>

class ECheckBox;
class EEditPair;
class LogProTab;
class QTabWidget;

// The search failure box and the session-ID prefixes.
class LogFindTab : public QWidget {
  Q_OBJECT
public:
  LogFindTab(QWidget* parent, LogViewSettings* record);
  // Copies the widgets into the record; false (after an error box) when a prefix text does not parse.
  bool save();

  ECheckBox* errorBox() const { return errorBox_; }
  EEditPair* nextPair() const { return next_; }
  EEditPair* previousPair() const { return previous_; }

private:
  ECheckBox* errorBox_;
  EEditPair* next_;
  EEditPair* previous_;
  LogViewSettings* record_;
};

class LogSettings : public QDialog {
  Q_OBJECT
public:
  // target: the viewer's settings, assigned the edited copy on OK.
  LogSettings(QWidget* parent, LogViewSettings* target);

  LogProTab* proTab() const { return pro_; }
  LogVisTab* visTab() const { return vis_; }
  LogFindTab* findTab() const { return find_; }
  QTabWidget* tabs() const { return tabs_; }

public slots:
  // Saves the enabled pages in order; the first that fails keeps the dialog open.
  void accept() override;

private:
  LogProTab* pro_;
  LogVisTab* vis_;
  LogFindTab* find_;
  LogViewSettings copy_;
  LogViewSettings* target_;
  QTabWidget* tabs_;
};
