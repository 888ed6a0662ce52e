// The password panel, its strength rule and the show-password countdown.
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emessage.h>
#include <widgetlib/epair.h>
#include <widgetlib/epassword.h>
#include <widgetlib/texts.h>

#include "secret.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {

// One countdown pace for every panel of the process (the GUI thread only); tests shorten it.
int countdownStepMs = 1000;

// The text slot and colour the indicator shows for one strength.
struct Level {
  int slot;
  Qt::GlobalColor colour;
};

// Indexed directly by Strength, so the order and number of entries must match Zero, Low, Medium,
// High.
constexpr Level kLevels[] = {
    {wltext::Zero, Qt::red},
    {wltext::Low, Qt::red},
    {wltext::Medium, Qt::darkYellow},
    {wltext::High, Qt::darkGreen},
};

}  // namespace

// Empty text is Zero and anything under 6 characters is Low, whatever it contains. Longer texts
// score one point each for having 9 or more characters, a digit, a letter, a lower case letter, an
// upper case letter and punctuation.
EPasswordPanel::Strength EPasswordPanel::strength(const QString& text) {
  if (text.isEmpty()) return Zero;
  if (text.size() < 6) return Low;
  bool digit = false, letter = false, lower = false, upper = false, punct = false;
  for (QChar c : text) {
    digit = digit || c.isDigit();
    letter = letter || c.isLetter();
    lower = lower || c.isLower();
    upper = upper || c.isUpper();
    punct = punct || c.isPunct();
  }
  // "abcdef" scores 2 and is Low, "Abcde1" scores 4 and is Medium, and "Abcdefg1!" gets all 6
  // points and is High.
  const int score = int(text.size() >= 9) + int(digit) + int(letter) + int(lower) + int(upper) + int(punct);
  if (score < 4) return Low;
  return score == 6 ? High : Medium;
}

// Values below 1 become 1, so each step of the countdown still goes through a timer.
void EPasswordPanel::setCountdownStepMs(int ms) { countdownStepMs = std::max(ms, 1); }

EPasswordPowerValidator::EPasswordPowerValidator(EPasswordPanel* parent, QLabel* label, QWidget* enable,
                                                 EPasswordPanel::Strength level)
    : QValidator(parent), indicator(label), enableWidget(enable), required(level) {}

// Used as a hook and not as a filter: the line edit calls it as the text changes, and it updates
// the indicator and the enabled state. It returns Acceptable for any text, so weak passwords can
// be typed and are refused only in EPasswordPanel::accept.
QValidator::State EPasswordPowerValidator::validate(QString& text, int&) const {
  const EPasswordPanel::Strength s = EPasswordPanel::strength(text);
  const Level& level = kLevels[s];
  indicator->setText(wltext::text(level.slot));
  QPalette palette = indicator->palette();
  palette.setColor(QPalette::WindowText, level.colour);
  indicator->setPalette(palette);
  if (enableWidget) enableWidget->setEnabled(s >= required);
  return Acceptable;
}

EPasswordPanel::EPasswordPanel(QWidget* parent, QString* target, Strength level, QWidget* enableWidget)
    : QWidget(parent), password(target), showCaption(wltext::text(wltext::ShowPassword)), required(level) {
  auto* root = new EVBoxLayout(this, 8, 0);
  passwordPair = new EEditPair(wltext::text(wltext::Password), this);
  passwordPair->setPasswordMode();
  confirmPair = new EEditPair(wltext::text(wltext::ConfirmPassword), this);
  confirmPair->setPasswordMode();
  indicator = new QLabel(this);
  strengthPair = new EPair(this);
  strengthPair->setWidget(indicator, true);
  strengthPair->setLabelText(wltext::text(wltext::PasswordStrength));
  showBox = new ECheckBox(showCaption, this);
  // Binding both rows to the first one puts all three labels in one group of equal size.
  confirmPair->bind(passwordPair);
  strengthPair->bind(passwordPair);
  root->addWidget(passwordPair);
  root->addWidget(confirmPair);
  auto* row = new EHBoxLayout(nullptr, 8, 0);
  row->addWidget(strengthPair);
  row->addWidget(showBox);
  root->addLayout(row);

  if (password) setPassword(*password);
  const QFontMetrics metrics(font());
  int widest = 0;
  for (const Level& l : kLevels) widest = std::max(widest, metrics.horizontalAdvance(wltext::text(l.slot)));
  // Reserving the widest level text keeps the row from shifting as the strength changes.
  indicator->setMinimumWidth(widest);
  // Room for the longest countdown suffix is reserved for the same reason; the count shown starts
  // at 3.
  showBox->setMinimumWidth(showBox->sizeHint().width() + metrics.horizontalAdvance(QStringLiteral(" (3)")));

  auto* validator = new EPasswordPowerValidator(this, indicator, enableWidget, required);
  // The validator is not attached yet when the password is set above, so it is run once by hand to
  // give the indicator and enableWidget their first state.
  QString initial = passwordPair->getEditText();
  int position = 0;
  (void)validator->validate(initial, position);  // never refuses: only the indicator and the enabled state count
  widgetlib_detail::wipeText(initial);
  passwordPair->getWidget()->setValidator(validator);
  connect(showBox, &QCheckBox::stateChanged, this, &EPasswordPanel::showPassword);
}

// The child widgets are deleted after this body, so both fields can still be reached.
EPasswordPanel::~EPasswordPanel() {
  widgetlib_detail::wipeField(passwordPair->getWidget());
  widgetlib_detail::wipeField(confirmPair->getWidget());
}

// Runs on both ticking and unticking. The count is set to 4 because hidePassword lowers it before
// showing it, so the first caption ends in (3).
void EPasswordPanel::showPassword() {
  const QLineEdit::EchoMode mode = showBox->isChecked() ? QLineEdit::Normal : QLineEdit::Password;
  passwordPair->getWidget()->setEchoMode(mode);
  confirmPair->getWidget()->setEchoMode(mode);
  countdown = 4;
  hidePassword();
}

// One step of the countdown. From 4 the captions show 3, 2 and 1, one step apart, and the call
// that takes the 1 unticks the box. If the user unticks it earlier, the next call just restores
// the caption.
void EPasswordPanel::hidePassword() {
  const int taken = countdown--;
  if (taken != 1 && showBox->isChecked()) {
    showBox->setText(showCaption + QStringLiteral(" (%1)").arg(countdown));
    QPointer<EPasswordPanel> self(this);
    QTimer::singleShot(countdownStepMs, this, [self] {
      if (self) self->hidePassword();
    });
    return;
  }
  // Unticking emits stateChanged, which runs showPassword again and so switches both fields back
  // to password mode. That inner call finds the box unticked and ends here without starting a
  // timer.
  showBox->setChecked(false);
  showBox->setText(showCaption);
}

// Compares the two fields first and checks the strength second, so a mismatch is the error
// reported when both fail. The target is written only after both checks pass.
bool EPasswordPanel::accept() {
  QString first = passwordPair->getEditText();
  QString second = confirmPair->getEditText();
  const bool same = first == second;
  // The strength is taken before any of the copies is wiped.
  const Strength s = strength(first);
  widgetlib_detail::wipeText(second);
  if (!same) {
    widgetlib_detail::wipeText(first);
    EMessage::erro(this, wltext::text(wltext::PasswordsDoNotMatch));
    return false;
  }
  // Strength values are compared by order, so a required level of Zero lets even an empty password
  // through.
  if (s < required) {
    widgetlib_detail::wipeText(first);
    EMessage::erro(this, wltext::text(wltext::PasswordNotStrong));
    return false;
  }
  // Without a target the caller collects the result through getPassword.
  if (password) *password = first;
  return true;
}

QString EPasswordPanel::getPassword() const { return passwordPair->getEditText(); }

// Both fields get the text, so a preset password passes the comparison in accept unless the user
// edits one of them.
void EPasswordPanel::setPassword(const QString& text) {
  passwordPair->setEditText(text);
  confirmPair->setEditText(text);
}

// Wipes the fields as the destructor does, but leaves the panel in use.
void EPasswordPanel::clearPassword() {
  widgetlib_detail::wipeField(passwordPair->getWidget());
  widgetlib_detail::wipeField(confirmPair->getWidget());
}

void EPasswordPanel::setTexts(const QString& passwordLabel, const QString& confirmLabel, const QString& strengthLabel,
                              const QString& showLabel) {
  passwordPair->setLabelText(passwordLabel);
  confirmPair->setLabelText(confirmLabel);
  strengthPair->setLabelText(strengthLabel);
  // The stored caption must change along with the box, because hidePassword rebuilds the text from
  // it at each step.
  showCaption = showLabel;
  showBox->setText(showCaption);
}
