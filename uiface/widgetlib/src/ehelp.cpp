// Help pages: the topic's file in the language subfolder of the help folder, opened as a file URL.
#include <widgetlib/edirs.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/emessage.h>
#include <widgetlib/texts.h>

#include <dirmap/dirmap.h>

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QShortcut>
#include <QUrl>
#include <QWidget>

namespace {

const QString kBookSeparator = QStringLiteral("::");
const QString kBookSuffix = QStringLiteral(".chm");
const QString kIndexPage = QStringLiteral("index.html");

// True when path names something inside folder (both clean, absolute).
bool inside(const QString& folder, const QString& path) {
  return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

void notFound(const QString& path) {
  EMessage::erro(nullptr, wltext::text(wltext::HelpFileNotFound) + QDir::toNativeSeparators(path) + QLatin1Char('.'));
}

// A widget's help with no topic (null or empty: the About box gives "") opens the folder's index.
QString topicOrIndex(const char* topic) { return topic && *topic ? QString::fromUtf8(topic) : kIndexPage; }

}  // namespace

void EBrowser::help(const QString& folder, const QString& topic) {
  const int separator = topic.indexOf(kBookSeparator);
  const QString fileName = separator >= 0 ? topic.left(separator) : topic;

  const QString base = QDir(folder.isEmpty() ? QString::fromUtf8(agentHelpDir()) : folder).canonicalPath();
  QString languageFolder = base + QLatin1Char('/') + QString::fromLatin1(EDirs::getLanguage());
  if (!QFileInfo::exists(languageFolder)) languageFolder = base + QStringLiteral("/rus");

  // A help book is a folder of pages named like the book without its suffix.
  const bool book = separator >= 0 || fileName.endsWith(kBookSuffix, Qt::CaseInsensitive);
  QString file = fileName;
  if (book && fileName.endsWith(kBookSuffix, Qt::CaseInsensitive)) file.chop(kBookSuffix.size());
  const QString path = QDir::cleanPath(languageFolder + QLatin1Char('/') + file);
  // Topics name files of the help folder only: "..", absolute names and empty names lead nowhere else.
  if (base.isEmpty() || file.isEmpty() || !inside(languageFolder, path) || path == languageFolder ||
      !QFileInfo::exists(path)) {
    notFound(path);
    return;
  }
  QString page = path;
  if (book) {
    QString inBook = separator >= 0 ? topic.mid(separator + kBookSeparator.size()) : QString();
    while (inBook.startsWith(QLatin1Char('/'))) inBook.remove(0, 1);
    if (inBook.isEmpty()) inBook = kIndexPage;
    page = QDir::cleanPath(path + QLatin1Char('/') + inBook);
    if (!inside(path, page) || page == path) {
      notFound(page);
      return;
    }
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(page));
}

void EBrowser::setHelp(QWidget* widget, const char* folder, const char* topic) {
  if (!widget) return;
  auto* link = new EHelpLink(QString::fromUtf8(folder ? folder : ""), topicOrIndex(topic), widget);
  auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), widget);
  connect(f1, &QShortcut::activated, link, &EHelpLink::help);
  connect(widget, &QObject::destroyed, link, &QObject::deleteLater);
}

EHelpLink::EHelpLink(const QString& folder_, const QString& topic_, QWidget* widget_)
    : folder(folder_), topic(topic_), widget(widget_) {}

void EHelpLink::help() { EBrowser::help(folder, topic); }

EHelpButton::EHelpButton(QWidget* parent, const char* folder_, const char* topic_)
    : EButton(wltext::text(wltext::Help), parent, false), folder(folder_), topic(topic_) {
  connect(this, &QPushButton::clicked, this, &EHelpButton::showContextHelp);
}

void EHelpButton::showContextHelp() { EBrowser::help(QString::fromUtf8(folder ? folder : ""), topicOrIndex(topic)); }
