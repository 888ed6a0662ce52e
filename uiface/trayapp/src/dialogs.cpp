#include <trayapp/dialogs.h>

#include "catalogue.h"
#include "images.h"

#include <dirmap/dirmap.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/resource.h>

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

namespace {

// A printf-style catalogue text filled with one text, in a buffer of 256 bytes as the About box always did.
QString formatOne(const QString& format, const char* value) {
  char buffer[256];
  const QByteArray f = format.toUtf8();
  // The format is the catalogue's (or its translation's); only its first %s is filled.
  const int at = f.indexOf("%s");
  if (at < 0) return format;
  std::snprintf(buffer, sizeof buffer, "%.*s%s%s", at, f.constData(), value ? value : "", f.constData() + at + 2);
  return QString::fromUtf8(buffer);
}

}  // namespace

QString AboutDialog::versionText() {
  return formatOne(tt::VersionS, productVersion()) + " " + formatOne(tt::BuildS, productBuild());
}

AboutDialog::AboutDialog(QWidget* parent, const QString& title) : EDialog(parent) {
  setWindowTitle(title);
  EBrowser::setHelp(this, agentHelpDir(), "");
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);
  auto* picture = new QLabel(this);
  if (const QPixmap* p = Resource::getPixmap(img::kAgent)) picture->setPixmap(*p);
  root->addWidget(picture, 0, Qt::AlignHCenter | Qt::AlignTop);
  root->addWidget(new QLabel(tt::BuildDateP1.arg(QString::fromUtf8(productBuildDate())), this), 0,
                  Qt::AlignHCenter | Qt::AlignTop);
  root->addWidget(new QLabel(versionText(), this), 0, Qt::AlignHCenter | Qt::AlignTop);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::Panel);
  line->setFrameShadow(QFrame::Sunken);
  line->setFixedHeight(2);
  root->addWidget(line);
  auto* ok = new EButton(tt::OK, this, true);
  ok->setFocus();
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  root->addWidget(ok, 0, Qt::AlignHCenter);
}

QString TimedMessageBox::label(int seconds) {
  return seconds > 0 ? tt::Install + QString(" (%1)").arg(seconds) : tt::Install;
}

TimedMessageBox::TimedMessageBox(int timeoutSeconds, QMessageBox::Icon icon, const QString& title, const QString& text,
                                 QMessageBox::StandardButtons buttons, QWidget* parent, Qt::WindowFlags flags)
    : box(icon, title, text, buttons, parent, flags), remaining(timeoutSeconds) {
  box.setTextFormat(Qt::PlainText);
  accept = box.addButton(label(timeoutSeconds), QMessageBox::AcceptRole);
  box.addButton(QMessageBox::Cancel);
  box.setDefaultButton(accept);
}

void TimedMessageBox::setInformativeText(const QString& text) {
  // The box shows the informative text in a label of its own whose format cannot be chosen: escaped, it shows as
  // written.
  box.setInformativeText(text.isEmpty() ? text : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
}

void TimedMessageBox::setAcceptButtonText(const QString& text) { accept->setText(text); }

bool TimedMessageBox::exec() {
  if (remaining > 0 && !timer) {
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &TimedMessageBox::tick);
    box.installEventFilter(this);
  }
  box.exec();
  return box.clickedButton() == accept;
}

bool TimedMessageBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &box && event->type() == QEvent::Show && timer && !counting) {
    counting = true;
    // After the whole show has been handled, from the event loop.
    QTimer::singleShot(0, timer, [t = timer] { t->start(1000); });
  }
  return QObject::eventFilter(watched, event);
}

void TimedMessageBox::tick() {
  --remaining;
  if (remaining < 1) {
    accept->click();
    return;
  }
  accept->setText(label(remaining));
}
