// Message boxes with fixed titles, icons and buttons, and the collecting mode for errors.
#include <widgetlib/emessage.h>
#include <widgetlib/texts.h>

#include <basecore/ttt.h>

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

namespace {

// Shows modal message boxes and can gather error texts instead of showing them. The public methods
// choose the icon, title and buttons and pass them to run, which builds the box over the current
// top window and returns the button pressed. Between setCumulativeErrorMode and
// getCumulativeError, erro appends to a process-wide string and opens nothing; information,
// warnings and questions still appear.
bool collecting = false;
QString collected;

// Returns the standard button pressed. With ticked given, a check box is added and its final state
// is written there, unless the box was destroyed while open.
int run(QMessageBox::Icon icon, int title, const QString& text, QMessageBox::StandardButtons buttons,
        QMessageBox::StandardButton defaultButton, bool* ticked = nullptr) {
  // A plain dialog: a message box keeps its own size, and the fixed-size hint is for Windows only. It lives on the
  // heap: its parent, the active window, may be one already closed and deleted from within the box's own loop,
  // taking the box with it.
  QPointer<QMessageBox> box =
      new QMessageBox(icon, wltext::text(title), text, buttons, EMessage::getTopWidget(nullptr), Qt::Dialog);
  box->setModal(true);
  box->setDefaultButton(defaultButton);
  QCheckBox* tick = nullptr;
  if (ticked) {
    tick = new QCheckBox(wltext::text(wltext::DontShowAgain), box);
    tick->blockSignals(true);  // ticking must not end the box
    box->addButton(tick, QMessageBox::ResetRole);
  }
  const int answer = box->exec();
  if (!box) return QMessageBox::Cancel;  // gone with its parent: nothing was chosen
  // The check box is a child of the box, so its state has to be read before the delete.
  if (ticked) *ticked = tick->isChecked();
  delete box;
  return answer;
}

}  // namespace

// The argument is ignored. An active modal dialog comes first, since a box placed over a window
// behind it would be hard to reach; the result is null when the application has no active window.
QWidget* EMessage::getTopWidget(QWidget*) {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return QApplication::activeWindow();
}

void EMessage::info(QWidget*, const QString& text) {
  run(QMessageBox::Information, wltext::Information, text, QMessageBox::Ok, QMessageBox::Ok);
}

void EMessage::erro(QWidget*, const QString& text) {
  if (collecting) {
    // A null string means nothing was collected yet, so the separator goes only between texts: "A"
    // and then "B" give "A\r\nB".
    if (!collected.isNull()) collected += QStringLiteral("\r\n");
    collected += text;
    return;
  }
  run(QMessageBox::Critical, wltext::Error, text, QMessageBox::Ok, QMessageBox::Ok);
}

void EMessage::erro(QWidget* widget, const std::string& utf8) {
  erro(widget, QString::fromUtf8(utf8.data(), int(utf8.size())));
}

void EMessage::erro(QWidget* widget, const std::bad_alloc&) { erro(widget, wltext::text(wltext::NotEnoughMemory)); }

// The other overloads end in the QString one, so translated texts are collected in the same way.
void EMessage::erro(QWidget* widget, const TTT& text) {
  std::string utf8;
  text.translate(utf8);
  erro(widget, utf8);
}

// Cancel is the default button, so pressing Enter without thought does not confirm; a box lost
// with its parent also counts as false.
bool EMessage::warn(QWidget*, const QString& text) {
  return run(QMessageBox::Warning, wltext::Warning, text, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel) ==
         QMessageBox::Ok;
}

// Once the flag is set, the answer is true with no box shown. Ticking and then pressing Cancel
// does not set it, otherwise a refusal would turn into silent consent next time.
bool EMessage::warn(QWidget*, const QString& text, bool& dontShowAgain) {
  if (dontShowAgain) return true;
  bool ticked = false;
  const bool ok = run(QMessageBox::Warning, wltext::Warning, text, QMessageBox::Ok | QMessageBox::Cancel,
                      QMessageBox::Cancel, &ticked) == QMessageBox::Ok;
  if (ok && ticked) dontShowAgain = true;
  return ok;
}

bool EMessage::ask(QWidget*, const QString& text) {
  return run(QMessageBox::Question, wltext::Question, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
         QMessageBox::Yes;
}

// The result is a QMessageBox::StandardButton value to compare with Yes, No or Cancel, not a truth
// value. The variants below can also return Cancel, when the box goes away with its parent.
int EMessage::ync(QWidget*, const QString& text) {
  return run(QMessageBox::Question, wltext::Question, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
             QMessageBox::Yes);
}

int EMessage::asknoall(QWidget*, const QString& text) {
  return run(QMessageBox::Question, wltext::Question, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::NoToAll,
             QMessageBox::Yes);
}

int EMessage::askyesall(QWidget*, const QString& text) {
  return run(QMessageBox::Question, wltext::Question, text, QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No,
             QMessageBox::Yes);
}

int EMessage::askall(QWidget*, const QString& text) {
  return run(QMessageBox::Question, wltext::Question, text,
             QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No | QMessageBox::NoToAll, QMessageBox::Yes);
}

// Starting again while already collecting drops the texts gathered so far.
void EMessage::setCumulativeErrorMode() {
  collecting = true;
  collected = QString();
}

// Ends the collecting mode as well as reading it, so later errors open boxes again. The result is
// empty but not null when there were no errors.
QString EMessage::getCumulativeError() {
  collecting = false;
  QString text = collected;
  collected = QString();
  return text.isNull() ? QStringLiteral("") : text;
}
