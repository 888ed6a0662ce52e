// Help topics open as file URLs in the language subfolder of the help folder; the product's own pages (docs/help)
// answer every topic the front end opens, in the source tree and once installed.
#include <widgetlib/edirs.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/emessage.h>
#include <widgetlib/esettings.h>

#include "qt_app.h"

#include <dirmap/dirmap.h>
#include <vt_test/tree.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QShortcut>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

namespace {

using widgetlib_test::TempDir;

// Every topic the front end opens: the help literals of its sources ("agent.chm", "agent.chm::/13.htm"), and the
// folder's index, which F1 opens on a window given no topic.
std::set<std::string> frontEndTopics() {
  std::set<std::string> topics = {"index.html"};
  const std::regex literal(R"re("([A-Za-z0-9_]+\.chm(::/[A-Za-z0-9_./-]*)?)")re");
  const std::filesystem::path sources = vt_source_path("uiface/trayapp");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
    const std::filesystem::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
    if (path.lexically_relative(sources).begin()->string() == "tests") continue;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it)
      topics.insert((*it)[1].str());
  }
  return topics;
}

// The cmake program that configured this build, from its cache.
QString cmakeProgram() {
  std::ifstream cache(std::string(vt_binary_dir()) + "/CMakeCache.txt");
  const std::string key = "CMAKE_COMMAND:INTERNAL=";
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(key, 0) == 0) return QString::fromStdString(line.substr(key.size()));
  return QStringLiteral("cmake");
}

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

  // Every topic of the front end opens, in each language of the product's help, a page of that language's folder.
  void expectEveryTopicOpensAPage() {
    const std::set<std::string> topics = frontEndTopics();
    // The scan itself is checked: the certificates window's topic and the book alone are among what it finds.
    EXPECT_TRUE(topics.count("agent.chm::/13.htm") && topics.count("agent.chm")) << topics.size();
    for (const char* language : {"eng", "rus"}) {
      EDirs::setLanguage(language);
      const QString languageFolder =
          QDir(folder).canonicalPath() + QLatin1Char('/') + QLatin1String(language) + QLatin1Char('/');
      for (const std::string& topic : topics) {
        SCOPED_TRACE(std::string(language) + " " + topic);
        const QString error = open(QString::fromStdString(topic));
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        ASSERT_EQ(catcher.urls.size(), 1u);
        const QFileInfo page(catcher.urls[0].toLocalFile());
        EXPECT_TRUE(page.filePath().startsWith(languageFolder)) << page.filePath().toStdString();
        EXPECT_TRUE(page.isFile() && page.size() > 0) << page.filePath().toStdString();
      }
    }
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

TEST_F(WidgetHelp, EveryTopicOfTheFrontEndHasItsPageInEachLanguage) {
  folder = QString::fromUtf8(vt_source_path("docs/help"));
  expectEveryTopicOpensAPage();

  // The pages stand alone: links lead to pages of the folder, and nothing runs or loads from elsewhere.
  const std::regex link(R"re((?:href|src)\s*=\s*"([^"]*)")re", std::regex::icase);
  const std::filesystem::path root = folder.toStdString();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1].str();
      const std::filesystem::path resolved = (entry.path().parent_path() / target).lexically_normal();
      EXPECT_TRUE(target.find(':') == std::string::npos && std::filesystem::is_regular_file(resolved) &&
                  resolved.lexically_relative(root).begin()->string() != "..")
          << target;
    }
  }
}

// The installed pages are where the paths library says the help folder is: the install prefix is <root>/usr, as
// in a private tree, and the folder below the root is the one of a real installation.
TEST_F(WidgetHelp, InstalledHelpIsInThePathsLibrarysHelpFolder) {
  std::string root = std::getenv("VELTRAN_ROOT") ? std::getenv("VELTRAN_ROOT") : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  const std::string helpFolder = agentHelpDir();
  ASSERT_EQ(helpFolder.compare(0, root.size(), root), 0) << helpFolder;
  const std::string belowRoot = helpFolder.substr(root.size());

  TempDir target;
  QProcess cmake;
  cmake.setProcessChannelMode(QProcess::MergedChannels);
  cmake.start(cmakeProgram(),
              {QStringLiteral("--install"), QString::fromUtf8(vt_binary_dir()), QStringLiteral("--component"),
               QStringLiteral("help"), QStringLiteral("--prefix"), QString::fromStdString(target.path + "/usr")});
  const bool finished = cmake.waitForFinished(60000);
  if (!finished) {
    cmake.kill();
    (void)cmake.waitForFinished(5000);  // reaped; the test fails below either way
  }
  ASSERT_TRUE(finished) << "cmake --install took longer than a minute";
  ASSERT_TRUE(cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0) << cmake.readAll().toStdString();

  folder = QString::fromStdString(target.path + belowRoot);
  expectEveryTopicOpensAPage();
}

}  // namespace

#include "help_test.moc"
