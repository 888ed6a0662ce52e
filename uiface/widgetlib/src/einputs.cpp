// The edit box, the check box and the Ctrl+C handler.
#include <widgetlib/einputs.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "slot_text.h"

using widgetlib_detail::slotSignature;

// Lets callers connect edit and check boxes to slots named by strings, and turns SIGINT and
// SIGTERM into an ordinary quit of the Qt application. The setSlot methods pass the name through
// slotSignature and use the string form of connect. For signals, the handler only writes a byte to
// a process-wide pipe; a QSocketNotifier on the read end then empties the pipe and calls quit from
// the event loop, where Qt calls are allowed.
EEditBox::EEditBox(QWidget* parent) : QLineEdit(parent) {}

void EEditBox::setPasswordMode() { setEchoMode(QLineEdit::Password); }

void EEditBox::setSlotForChangeText(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(textChanged(const QString&)), receiver, slotSignature(slot).constData());
}

// textEdited is not emitted by setText, so this slot hears the user's typing but not changes made
// by the program.
void EEditBox::setSlotForUserChangeText(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(textEdited(const QString&)), receiver, slotSignature(slot).constData());
}

ECheckBox::ECheckBox(QWidget* parent) : QCheckBox(parent) {}

ECheckBox::ECheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

void ECheckBox::setSlotForToggle(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(toggled(bool)), receiver, slotSignature(slot).constData());
}

// clicked, unlike toggled, is not emitted when the program calls setChecked.
void ECheckBox::setSlotForUserToggle(QObject* receiver, const char* slot) {
  connect(this, SIGNAL(clicked(bool)), receiver, slotSignature(slot).constData());
}

namespace {

// The self-pipe: made once, never closed, since a signal may arrive at any time.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where write is permitted but Qt calls are not. errno is restored because
// the interrupted code may be about to read it.
void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (signalPipe[1] >= 0) (void)!write(signalPipe[1], &byte, 1);
  errno = saved;
}

bool openPipe() {
  if (signalPipe[0] >= 0) return true;
  // Non-blocking matters at both ends: the handler cannot hang on a full pipe, and the draining
  // loop ends once the pipe is empty.
  return pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

constexpr int kSignals[] = {SIGINT, SIGTERM};

}  // namespace

struct ECtrlC::Watch {
  QSocketNotifier* notifier = nullptr;  // owned
  struct sigaction previous[2] = {};
  bool installed = false;
};

ECtrlC::ECtrlC() : watch(std::make_unique<Watch>()) {
  // Without a pipe no handler is installed, so the signals keep their earlier behaviour and the
  // destructor has nothing to restore.
  if (!openPipe()) return;
  watch->notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(watch->notifier, &QSocketNotifier::activated, [] {
    char drained[64];
    while (read(signalPipe[0], drained, sizeof drained) > 0) {}
    if (QCoreApplication::instance()) QCoreApplication::quit();
  });
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < 2; ++i) sigaction(kSignals[i], &action, &watch->previous[i]);
  watch->installed = true;
}

// The previous handlers come back first, so no new signal is sent to the pipe through this object
// once its notifier is gone.
ECtrlC::~ECtrlC() {
  if (watch->installed)
    for (size_t i = 0; i < 2; ++i) sigaction(kSignals[i], &watch->previous[i], nullptr);
  delete watch->notifier;
}
