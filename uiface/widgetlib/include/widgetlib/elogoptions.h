// The form that edits the options of a log file: level, packets, keeping the file on clear, limits and its path.
#pragma once

#include <widgetlib/export.h>

#include <QWidget>

#include <cstdint>

class ECheckBox;
class EComboPair;
class EEditPair;
class ESpinPair;

// Edited in place by the panel's accept().
struct TLogOptions {
  bool renameOnClear = false;  // a cleared log is kept under a new name instead of being deleted
  bool logPackets = false;
  int64_t sizeLimit = 0;   // bytes; edited in kB
  uint32_t timeLimit = 0;  // hours
  uint32_t keepTime = 0;   // hours that the copies made at clearing stay
};

class WIDGETLIB_API ELogOptionsPanel : public QWidget {
  Q_OBJECT

public:
  using FillLevels = void (*)(EComboPair* levels);

  // level and fill may be null (no level field); noTimeLimit leaves out the time limit, withPackets false the
  // packets box.
  ELogOptionsPanel(QWidget* parent, bool noTimeLimit, bool withPackets, TLogOptions* options, int* level,
                   const char* path, FillLevels fill);

  // Copies the shown fields back into the options and the level.
  void accept();

  EComboPair* getLevelPair() const { return levelPair; }
  ECheckBox* getPacketsBox() const { return packetsBox; }
  ECheckBox* getKeepBox() const { return keepBox; }
  ESpinPair* getKeepTimePair() const { return keepTimePair; }
  ESpinPair* getSizePair() const { return sizePair; }
  ESpinPair* getTimePair() const { return timePair; }
  EEditPair* getPathPair() const { return pathPair; }

private slots:
  void keepToggled(bool on);

private:
  TLogOptions* options;
  int* level;
  EComboPair* levelPair = nullptr;
  ECheckBox* packetsBox = nullptr;
  ECheckBox* keepBox;
  ESpinPair* keepTimePair;
  ESpinPair* sizePair;
  ESpinPair* timePair = nullptr;
  EEditPair* pathPair;
};
