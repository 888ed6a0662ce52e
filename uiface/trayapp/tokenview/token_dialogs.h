// The small dialogs of the tokens window: the module to load, a PIN change, a token initialisation and the choice
// of one token out of a list. None talks to the daemon: each gathers and checks input, and the caller reads it
// through the accessors after exec() accepted.
#pragma once

#include <widgetlib/edialog.h>

#include <tokenhub/types.h>

#include <QString>

#include <vector>

class ECheckBox;
class EComboPair;
class EEditPair;
class EPasswordPanel;
class ERadioGroup;

// A PKCS#11 module: its name, its file and whether it is loaded for the users' sessions.
class TokenLoadDialog : public EDialog {
  Q_OBJECT

public:
  explicit TokenLoadDialog(QWidget* parent);
  QString moduleName() const;
  QString fileName() const;
  bool isUserProvider() const;
  // This process's user when the module is loaded for the current user only; else empty.
  QString userName() const;

  // The radio button ids of the user-provider group.
  enum : int { kCurrentUserOnly = 0, kAllUsers = 1 };
  ERadioGroup* userGroup() const { return group; }

public slots:
  void browse();
  void ok();

private:
  EEditPair* namePair;
  EEditPair* filePair;
  ERadioGroup* group;
};

// A new PIN for the user or the security officer.
class TokenPasswordDialog : public EDialog {
  Q_OBJECT

public:
  TokenPasswordDialog(QWidget* parent, bool soPinAllowed, bool userPinAllowed);
  QString currentPin() const;
  QString newPin() const;
  bool savePin() const;
  bool isSoPin() const;

  enum : int { kUserPin = 0, kSoPin = 1 };
  ERadioGroup* typeGroup() const { return group; }
  EPasswordPanel* newPinPanel() const { return panel; }

public slots:
  void ok();

private:
  EEditPair* currentPair;
  EPasswordPanel* panel;
  ECheckBox* saveBox;
  ERadioGroup* group;
};

// A token initialisation: the label it gets, the security officer's PIN and, optionally, a new user PIN.
class ResetTokenDialog : public EDialog {
  Q_OBJECT

public:
  ResetTokenDialog(QWidget* parent, const std::string& label);
  QString label() const;
  QString soPin() const;
  QString userPin() const;
  bool savePin() const;

  EPasswordPanel* userPinPanel() const { return panel; }

public slots:
  void ok();

private:
  EEditPair* labelPair;
  EEditPair* soPair;
  ECheckBox* saveBox;
  EPasswordPanel* panel;
};

// One token out of a list, by its label.
class SelectTokenDialog : public EDialog {
  Q_OBJECT

public:
  SelectTokenDialog(QWidget* parent, const std::vector<PKCS11::TokenInfo>& tokens, int initial);
  // The index chosen, -1 when cancelled.
  static int select(QWidget* parent, const std::vector<PKCS11::TokenInfo>& tokens, int initial);
  EComboPair* chooser() const { return tokenPair; }
  int chosen() const { return index; }

public slots:
  void accept() override;

private:
  EComboPair* tokenPair;
  int index = -1;
};
