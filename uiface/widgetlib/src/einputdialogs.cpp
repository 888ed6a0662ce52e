// The number, text and password entry dialogs.
#include <widgetlib/einputdialogs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/epair.h>

#include "secret.h"

#include <QLabel>

namespace {

// OK accepts and Cancel rejects the dialog (through its own accept, which stores the value).
EButtonPanel* okCancel(QDialog* dialog) {
  // Both slots are virtual in QDialog, so connecting through the base class still runs the derived
  // accept of the number and text dialogs.
  auto* buttons = new EButtonPanel(dialog, EButtonPanel::OK | EButtonPanel::Cancel);
  QObject::connect(buttons, &EButtonPanel::ok, dialog, &QDialog::accept);
  QObject::connect(buttons, &EButtonPanel::cancel, dialog, &QDialog::reject);
  return buttons;
}

}  // namespace

// The caller's target must outlive the dialog: it is read here for the starting value and written
// again only on accept.
EIntDialog::EIntDialog(QWidget* parent, const QString& title, const QString& label, int min, int max, int& target)
    : EDialog(parent), value(target) {
  setWindowTitle(title);
  auto* root = new EVRootBoxLayout(this);
  pair = new ESpinPair(label, min, max, 1, this);
  pair->setValue(target);  // a program change: the spin box clamps it into the range
  // With the old number selected, the first key typed replaces it; the pair's setFocus below hands
  // the focus on to the spin box.
  pair->getWidget()->selectAll();
  root->addWidget(pair);
  root->addWidget(okCancel(this));
  pair->setFocus();
}

void EIntDialog::accept() {
  // With a range of 1 to 100 and a target of 500, the box starts at 100; OK then writes 100, while
  // Cancel leaves 500.
  value = pair->getValue();
  EDialog::accept();
}

EStrDialog::EStrDialog(QWidget* parent, const QString& title, const QString& label, QString& target)
    : EDialog(parent), value(target) {
  setWindowTitle(title);
  auto* root = new EVRootBoxLayout(this);
  pair = new EEditPair(label, this);
  pair->setEditText(target);
  pair->getWidget()->selectAll();
  root->addWidget(pair);
  root->addWidget(okCancel(this));
  pair->setFocus();
}

void EStrDialog::accept() {
  EDialog::accept();
  value = pair->getEditText();
}

// There is no target here: the caller reads the result with getPassword while the dialog still
// exists, since the destructor wipes the field.
EPassDialog::EPassDialog(QWidget* parent, const QString& title, const QString& label, const QString& info)
    : EDialog(parent, Qt::WindowStaysOnTopHint) {
  setWindowTitle(title);
  auto* root = new EVRootBoxLayout(this);
  if (!info.isEmpty()) root->addWidget(new QLabel(info, this));
  pair = new EEditPair(label, this);
  pair->setPasswordMode();
  root->addWidget(pair);
  root->addWidget(okCancel(this));
  pair->setFocus();
}

// The destructor body runs before QWidget deletes the children, so the pair and its edit box are
// still there to be wiped.
EPassDialog::~EPassDialog() { widgetlib_detail::wipeField(pair->getWidget()); }

QString EPassDialog::getPassword() const { return pair->getEditText(); }

void EPassDialog::setPassword(const QString& password) { pair->setEditText(password); }
