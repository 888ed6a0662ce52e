// The "Processing" page: the daemon's event-log settings (the LOG group of its settings store), read and written
// over the command bridge. It changes the configuration for every user. The log settings dialog shows it, and the
// settings window can embed it as it is.
#pragma once

#include <QWidget>

class ECheckBox;
class EComboPair;
class EEditPair;
class ESpinPair;
class QGroupBox;

class LogProTab : public QWidget {
  Q_OBJECT
public:
  // Loads the daemon's values; when they cannot be read the page is disabled (and neither shows nor saves them).
  explicit LogProTab(QWidget* parent);

  // Fills the widgets from the daemon; false (after an error box) when the daemon does not answer.
  bool load();
  // Writes the shown values back; the group's keys the page does not show keep the daemon's current values. False
  // (after an error box) when the daemon refuses. The caller asks the daemon to write its settings file.
  bool save();

  // For tests and the embedding window.
  EComboPair* languagePair() const { return language_; }
  EComboPair* levelPair() const { return level_; }
  ECheckBox* verboseBox() const { return verbose_; }
  EComboPair* kernelLevelPair() const { return kernelLevel_; }
  ECheckBox* kernelVerboseBox() const { return kernelVerbose_; }
  QGroupBox* fileGroup() const { return fileLog_; }
  ESpinPair* sizePair() const { return size_; }
  ESpinPair* backupsPair() const { return backups_; }
  QGroupBox* syslogGroup() const { return syslog_; }
  EEditPair* serverPair() const { return server_; }
  EComboPair* protocolPair() const { return protocol_; }
  EComboPair* encodingPair() const { return encoding_; }
  EComboPair* facilityPair() const { return facility_; }
  ECheckBox* singleLineBox() const { return singleLine_; }

public slots:
  void updateLogControls();
  void setLogLevel(int index);
  void verboseModeCheckClicked();
  void verboseModeKernelCheckClicked();

private:
  void verboseClicked(ECheckBox* box, EComboPair* levels);

  EComboPair* language_;
  EComboPair* level_;
  ECheckBox* verbose_;
  EComboPair* kernelLevel_;
  ECheckBox* kernelVerbose_;
  QGroupBox* fileLog_;
  ESpinPair* size_;
  ESpinPair* backups_;
  QGroupBox* syslog_;
  EEditPair* server_;
  EComboPair* protocol_;
  EComboPair* encoding_;
  EComboPair* facility_;
  ECheckBox* singleLine_;
};
