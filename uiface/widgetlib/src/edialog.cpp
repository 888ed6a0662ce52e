// The dialog base, buttons and the standard button row.
#include <widgetlib/edialog.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/texts.h>

#include <QHBoxLayout>
#include <QShortcut>

#include "slot_text.h"

using widgetlib_detail::slotSignature;

// Provides modal dialogs that close on Escape, a variant that stores its layout, and a button row
// that reports clicks as signals. EButtonPanel builds its buttons from a table of roles; a click
// goes to the panel's handler for that role, which emits ok, cancel, back or help. The ok and
// cancel signals are in turn connected by name to slots of the panel's parent, and replaceSlot
// keeps at most one stored slot for each.
EDialog::EDialog(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags | Qt::WindowTitleHint) {
  setModal(true);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // For a visible dialog close() ends in reject() and so in done(), which is how EStateDialog also
  // saves its layout on Escape.
  connect(escape, &QShortcut::activated, this, &QWidget::close);
}

EStateDialog::EStateDialog(QWidget* parent, const char* stateId, Qt::WindowFlags flags)
    : EDialog(parent, flags), EState(stateId) {}

void EStateDialog::saveState(QSettings& settings) { EState::saveLayout(settings, this); }

void EStateDialog::loadState(QSettings& settings) { EState::loadLayout(settings, this); }

// accept() and reject() both arrive here. The state is saved first, while the dialog is still on
// screen, because QDialog::done hides it and may delete it.
void EStateDialog::done(int result) {
  EState::saveState();
  QDialog::done(result);
}

EButton::EButton(const QString& text, QWidget* parent, bool isDefault)
    : QPushButton(QLatin1Char(' ') + text + QLatin1Char(' '), parent) {
  if (isDefault) setDefault(true);
}

void EButton::setSlotForClick(QObject* receiver, const char* slot) {
  // Slots are named in plain form, such as "accept()", and slotSignature converts them for the
  // string-based connect. Its temporary result lives until the call has returned, so the raw
  // pointer stays valid.
  connect(this, SIGNAL(clicked()), receiver, slotSignature(slot).constData());
}

EIconButton::EIconButton(const QIcon& icon, QWidget* parent) : QPushButton(icon, QString(), parent) {
  // Taking the width from the hinted height makes the button square at its natural size.
  setFixedWidth(sizeHint().height());
}

void EIconButton::setSlotForClick(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(clicked()), receiver, slotSignature(slot).constData());
}

EButtonPanel::EButtonPanel(QWidget* parent, Buttons flags, const char* helpFolder, const char* helpTopic,
                           const char* okSlot_, const char* cancelSlot_)
    : QWidget(parent), row(new QHBoxLayout(this)) {
  row->setSpacing(8);
  row->setContentsMargins(0, 0, 0, 0);
  row->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
  addButtons(flags, helpFolder, helpTopic, okSlot_, cancelSlot_);
}

namespace {

// Decides which panel signal a button raises; several buttons can share one role, as Save, Next
// and Finish share OK.
enum class Role { OK, Cancel, Back };

struct StandardButton {
  EButtonPanel::Button flag;
  int caption;  // text slot
  Role role;
};

// Left to right.
const StandardButton kStandardButtons[] = {
    {EButtonPanel::Back, wltext::Back, Role::Back},     {EButtonPanel::Save, wltext::SaveButton, Role::OK},
    {EButtonPanel::OK, wltext::OK, Role::OK},           {EButtonPanel::Next, wltext::Next, Role::OK},
    {EButtonPanel::Finish, wltext::Finish, Role::OK},   {EButtonPanel::Cancel, wltext::Cancel, Role::Cancel},
    {EButtonPanel::Close, wltext::Close, Role::Cancel},
};

}  // namespace

// Buttons appear in table order, whatever the order of the flags. With Save, OK and Cancel set,
// okButton is assigned twice and ends as the OK button, the one enableOK then controls.
void EButtonPanel::addButtons(Buttons flags, const char* helpFolder, const char* helpTopic, const char* okSlot_,
                              const char* cancelSlot_) {
  for (const StandardButton& standard : kStandardButtons) {
    if (!flags.testFlag(standard.flag)) continue;
    auto* button = new EButton(wltext::text(standard.caption), nullptr, standard.role == Role::OK);
    switch (standard.role) {
      case Role::OK:
        connect(button, &QPushButton::clicked, this, &EButtonPanel::buttonOKPressed);
        okButton = button;
        break;
      case Role::Cancel:
        connect(button, &QPushButton::clicked, this, &EButtonPanel::buttonCancelPressed);
        break;
      case Role::Back:
        connect(button, &QPushButton::clicked, this, &EButtonPanel::buttonBackPressed);
        break;
    }
    // The button was made without a parent; adding it to the row makes it a child of the panel,
    // which then owns it.
    row->addWidget(button);
  }
  if (flags.testFlag(Help)) {
    // A topic given alone belongs to the product's help.
    const char* folder = helpFolder;
    const char* topic = helpTopic;
    // With folder "intro" and no topic, "intro" becomes the topic and the folder becomes null.
    if (!topic && folder) {
      topic = folder;
      folder = nullptr;
    }
    auto* button = new EHelpButton(parentWidget(), folder, topic);
    connect(button, &QPushButton::clicked, this, &EButtonPanel::buttonHelpPressed);
    row->addWidget(button);
  }
  // A null slot here also drops a connection left by an earlier call.
  setSlotForOK(okSlot_);
  setSlotForCancel(cancelSlot_);
}

// Only an OK button is wired to a panel signal; for any other the caller connects the returned
// button itself.
EButton* EButtonPanel::addButton(const QString& text, bool isOK) {
  auto* button = new EButton(text, nullptr, isOK);
  if (isOK) {
    okButton = button;
    connect(button, &QPushButton::clicked, this, &EButtonPanel::buttonOKPressed);
  }
  row->addWidget(button);
  return button;
}

void EButtonPanel::enableOK(bool enable) {
  if (okButton) okButton->setEnabled(enable);
}

// Null and an empty name both mean no slot. An unchanged name returns early, which avoids a second
// connection and thus a double call per click.
void EButtonPanel::replaceSlot(QByteArray& stored, const char* slot, const char* signal) {
  const QByteArray wanted(slot ? slot : "");
  if (wanted == stored) return;
  QObject* receiver = parent();
  if (!stored.isEmpty() && receiver) disconnect(this, signal, receiver, slotSignature(stored.constData()).constData());
  stored = wanted;
  if (!stored.isEmpty() && receiver) connect(this, signal, receiver, slotSignature(stored.constData()).constData());
}

void EButtonPanel::setSlotForOK(const char* slot) { replaceSlot(okSlot, slot, SIGNAL(ok())); }

void EButtonPanel::setSlotForCancel(const char* slot) { replaceSlot(cancelSlot, slot, SIGNAL(cancel())); }

void EButtonPanel::clear() {
  while (QLayoutItem* item = row->takeAt(0)) {
    // Deleting the layout item does not delete its widget. The button is hidden and stays a child
    // of the panel, so clear() can run from the click of one of these buttons without destroying
    // it.
    if (QWidget* button = item->widget()) button->hide();
    delete item;
  }
  okButton = nullptr;
  setSlotForOK(nullptr);
  setSlotForCancel(nullptr);
}

void EButtonPanel::buttonCancelPressed() { emit cancel(); }
void EButtonPanel::buttonHelpPressed() { emit help(); }
void EButtonPanel::buttonOKPressed() { emit ok(); }
void EButtonPanel::buttonBackPressed() { emit back(); }

// The parent needs accept() and reject() slots, as a QDialog has; the names are resolved only at
// run time.
EButtonPanelOKCancel::EButtonPanelOKCancel(QWidget* parent)
    : EButtonPanel(parent, OK | Cancel, nullptr, nullptr, "accept()", "reject()") {}
