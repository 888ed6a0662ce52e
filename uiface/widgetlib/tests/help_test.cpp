// Help topics open as file URLs in the language subfolder of the help folder.
#include <widgetlib/edirs.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/emessage.h>
#include <widgetlib/esettings.h>

#include "qt_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QShortcut>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using widgetlib_test::TempDir;

// Catches what would go to the desktop's handler.
class UrlCatcher : public QObject {
  Q_OBJECT

public:
  UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  std::vector<QUrl> urls;

public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

class WidgetHelp : public testing::Test {
protected:
  void SetUp() override {
    ESettings::setDefaultSettingsDir(settings.path.c_str());
    EDirs::setLanguage("eng");
    for (const char* file : {"rus/index.html", "rus/agent/13.htm", "rus/agent/index.html", "eng/index.html"}) {
      std::filesystem::create_directories(std::filesystem::path(help.path + "/" + file).parent_path());
      std::ofstream(help.path + "/" + file) << "<html></html>";
    }
    folder = QString::fromStdString(help.path);
  }
  void TearDown() override {
    EDirs::setLanguage("");
    ESettings::setDefaultSettingsDir("");
  }

  QUrl fileUrl(const char* relative) const {
    return QUrl::fromLocalFile(QDir(folder).canonicalPath() + QLatin1Char('/') + QLatin1String(relative));
  }

  // Opens the topic; what was opened, and the error collected instead of shown.
  QString open(const QString& topic) {
    catcher.urls.clear();
    EMessage::setCumulativeErrorMode();
    EBrowser::help(folder, topic);
    return EMessage::getCumulativeError();
  }

  TempDir settings;
  TempDir help;
  QString folder;
  UrlCatcher catcher;
};

TEST_F(WidgetHelp, TopicsOpenFileUrls) {
  struct Case {
    const char* language;
    const char* topic;
    const char* opened;  // under the help folder; null: not found
  };
  const Case cases[] = {
      {"eng", "index.html", "eng/index.html"},
      {"deu", "index.html", "rus/index.html"},  // no such language folder
      {"eng", "agent.chm::/13.htm", nullptr},   // the English folder has no such book
      {"deu", "agent.chm::/13.htm", "rus/agent/13.htm"},
      {"rus", "agent.chm", "rus/agent/index.html"},
      {"rus", "agent.chm::/../../eng/index.html", nullptr},
      {"rus", "../eng/index.html", nullptr},
      {"rus", "missing.html", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.topic);
    EDirs::setLanguage(c.language);
    const QString error = open(QString::fromLatin1(c.topic));
    if (c.opened) {
      EXPECT_TRUE(error.isEmpty()) << error.toStdString();
      ASSERT_EQ(catcher.urls.size(), 1u);
      EXPECT_EQ(catcher.urls[0], fileUrl(c.opened));
    } else {
      EXPECT_TRUE(catcher.urls.empty());
      EXPECT_TRUE(error.startsWith(QStringLiteral("Help file not found: "))) << error.toStdString();
      EXPECT_TRUE(error.endsWith(QLatin1Char('.')));
    }
  }
  EDirs::setLanguage("rus");
  EXPECT_EQ(open(QStringLiteral("gone.html")),
            QStringLiteral("Help file not found: ") + QDir(folder).canonicalPath() + QStringLiteral("/rus/gone.html."));
}

TEST_F(WidgetHelp, HelpButtonAndF1Link) {
  EDirs::setLanguage("rus");
  const QByteArray folderUtf8 = folder.toUtf8();
  EHelpButton button(nullptr, folderUtf8.constData(), "agent.chm::/13.htm");
  EXPECT_EQ(button.text(), QStringLiteral(" Help "));
  catcher.urls.clear();
  button.click();
  ASSERT_EQ(catcher.urls.size(), 1u);
  EXPECT_EQ(catcher.urls[0], fileUrl("rus/agent/13.htm"));

  // F1 on a widget without a topic (null, or empty as the About box gives it) opens the folder's index; the link
  // goes with the widget (a leak check would find it otherwise).
  for (const char* topic : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(topic ? "empty topic" : "null topic");
    auto* widget = new QWidget;
    EBrowser::setHelp(widget, folderUtf8.constData(), topic);
    auto* f1 = widget->findChild<QShortcut*>();
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(f1->key(), QKeySequence(Qt::Key_F1));
    catcher.urls.clear();
    EMessage::setCumulativeErrorMode();
    emit f1->activated();
    EXPECT_TRUE(EMessage::getCumulativeError().isEmpty());
    ASSERT_EQ(catcher.urls.size(), 1u);
    EXPECT_EQ(catcher.urls[0], fileUrl("rus/index.html"));
    delete widget;
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

#include "help_test.moc"
