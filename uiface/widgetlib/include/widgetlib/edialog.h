// The dialog base, the state-keeping dialog, push buttons and the row of standard buttons.
#pragma once

#include <widgetlib/estate.h>
#include <widgetlib/export.h>

#include <QByteArray>
#include <QDialog>
#include <QFlags>
#include <QIcon>
#include <QPushButton>
#include <QWidget>

class QHBoxLayout;

// Modal, with a title bar, closed by Escape.
class WIDGETLIB_API EDialog : public QDialog {
  Q_OBJECT

public:
  explicit EDialog(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
};

// Saves its layout in "widgetlib.ini" whenever it ends; the caller restores it with loadState() once built.
class WIDGETLIB_API EStateDialog : public EDialog, public EState {
  Q_OBJECT

public:
  EStateDialog(QWidget* parent, const char* stateId, Qt::WindowFlags flags = Qt::WindowFlags());

  using EState::loadState;
  using EState::saveState;
  void saveState(QSettings& settings) override;
  void loadState(QSettings& settings) override;
  void done(int result) override;
};

// A push button whose caption stands between two blanks.
class WIDGETLIB_API EButton : public QPushButton {
  Q_OBJECT

public:
  EButton(const QString& text, QWidget* parent, bool isDefault = false);
  // slot: Qt's slot notation, with or without the SLOT() mark.
  void setSlotForClick(QObject* receiver, const char* slot);
};

// A square button with an icon and no text.
class WIDGETLIB_API EIconButton : public QPushButton {
  Q_OBJECT

public:
  EIconButton(const QIcon& icon, QWidget* parent);
  void setSlotForClick(QObject* receiver, const char* slot);
};

// The row of standard buttons at the bottom of a dialog. Its ok() and cancel() signals reach slots of the
// panel's parent by name.
class WIDGETLIB_API EButtonPanel : public QWidget {
  Q_OBJECT

public:
  enum Button {
    OK = 0x01,
    Cancel = 0x02,
    Help = 0x04,
    Back = 0x08,
    Save = 0x10,
    Next = 0x20,
    Finish = 0x40,
    Close = 0x80,
  };
  Q_DECLARE_FLAGS(Buttons, Button)

  // A help topic given alone (as the first text, the second null) is taken as the topic of the product's help.
  EButtonPanel(QWidget* parent, Buttons flags, const char* helpFolder = nullptr, const char* helpTopic = nullptr,
               const char* okSlot = nullptr, const char* cancelSlot = nullptr);

  void addButtons(Buttons flags, const char* helpFolder, const char* helpTopic, const char* okSlot,
                  const char* cancelSlot);
  EButton* addButton(const QString& text, bool isOK);
  void enableOK(bool enable);
  void setSlotForOK(const char* slot);
  void setSlotForCancel(const char* slot);
  // Empties the row (the buttons stay children of the panel, hidden) and drops both slot connections.
  void clear();

signals:
  void cancel();
  void help();
  void ok();
  void back();

public slots:
  void buttonCancelPressed();
  void buttonHelpPressed();
  void buttonOKPressed();
  void buttonBackPressed();

private:
  void replaceSlot(QByteArray& stored, const char* slot, const char* signal);

  QHBoxLayout* row;
  QPushButton* okButton = nullptr;
  QByteArray okSlot;
  QByteArray cancelSlot;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(EButtonPanel::Buttons)

// OK accepts and Cancel rejects the parent dialog.
class WIDGETLIB_API EButtonPanelOKCancel : public EButtonPanel {
  Q_OBJECT

public:
  explicit EButtonPanelOKCancel(QWidget* parent);
};
