// The interface language: "lang.ini" first, then the user's locale.
#include <widgetlib/edirs.h>
#include <widgetlib/esettings.h>

#include "qt_app.h"

#include <vt_test/skip.h>

#include <gtest/gtest.h>

#include <QSettings>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

using widgetlib_test::runCommand;
using widgetlib_test::TempDir;

// Points the settings folder at a fresh folder and restores the environment afterwards.
class WidgetLanguage : public testing::Test {
protected:
  void SetUp() override {
    ESettings::setDefaultSettingsDir(dir.path.c_str());
    saveEnv("LC_ALL");
    saveEnv("LOCPATH");
  }
  void TearDown() override {
    restoreEnv("LC_ALL", savedLcAll);
    restoreEnv("LOCPATH", savedLocPath);
    std::setlocale(LC_CTYPE, "C");
    forgetCached();
    ESettings::setDefaultSettingsDir("");
  }

  // setLanguage empties the cache; an empty code then reads as no code.
  void forgetCached() { EDirs::setLanguage(""); }

  std::string language() { return EDirs::getLanguage(); }

  void writeCode(const QString& code) {
    QSettings ini(QString::fromStdString(dir.path + "/lang.ini"), QSettings::IniFormat);
    ini.setValue(QStringLiteral("Language/Code"), code);
  }

  TempDir dir;

private:
  void saveEnv(const char* name) {
    const char* v = std::getenv(name);
    (std::string(name) == "LC_ALL" ? savedLcAll : savedLocPath) = v ? std::string(v) : std::string("\x01");
  }
  static void restoreEnv(const char* name, const std::string& value) {
    if (value == "\x01")
      unsetenv(name);
    else
      setenv(name, value.c_str(), 1);
  }
  std::string savedLcAll, savedLocPath;
};

TEST_F(WidgetLanguage, LocaleDecidesWithoutLangIni) {
  // Locales of our own, so that the test does not depend on what the system has compiled.
  TempDir locales;
  int status = 0;
  runCommand("command -v localedef >/dev/null && test -d /usr/share/i18n/locales", &status);
  if (status != 0) {
    if (vt_test::under_ci()) FAIL() << "localedef or the locale sources missing";
    GTEST_SKIP() << "localedef or the locale sources missing";
  }
  runCommand("localedef -i ru_RU -f UTF-8 " + locales.path + "/ru_RU.UTF-8 2>&1", &status);
  ASSERT_TRUE(status == 0 || status == 256);  // 1: warnings only
  // The same locale under the bare language name.
  runCommand("cp -r " + locales.path + "/ru_RU.UTF-8 " + locales.path + "/ru", &status);
  ASSERT_EQ(status, 0);
  setenv("LOCPATH", locales.path.c_str(), 1);

  struct Case {
    const char* locale;
    const char* code;
  };
  for (const Case c : {Case{"ru_RU.UTF-8", "rus"}, Case{"C.UTF-8", "eng"}, Case{"ru", "eng"}, Case{"C", "eng"}}) {
    SCOPED_TRACE(c.locale);
    setenv("LC_ALL", c.locale, 1);
    forgetCached();
    EXPECT_EQ(language(), c.code);
  }
}

TEST_F(WidgetLanguage, LangIniComesFirst) {
  setenv("LC_ALL", "C.UTF-8", 1);
  // The file is read once; later changes wait for setLanguage.
  writeCode(QStringLiteral("deu"));
  EXPECT_EQ(language(), "deu");
  writeCode(QStringLiteral("fra"));
  EXPECT_EQ(language(), "deu");

  // An empty code, and one longer than a language code can be, leave it to the locale.
  for (const QString& code : {QString(), QString(QStringLiteral("x")).repeated(25)}) {
    EDirs::setLanguage("");
    writeCode(code);
    EXPECT_EQ(language(), "eng");
  }

  EDirs::setLanguage("eng");
  QSettings ini(QString::fromStdString(dir.path + "/lang.ini"), QSettings::IniFormat);
  EXPECT_EQ(ini.value(QStringLiteral("Language/Code")).toString(), QStringLiteral("eng"));
  EXPECT_EQ(language(), "eng");
  EDirs::setLanguage("rus");
  EXPECT_EQ(language(), "rus");
}

}  // namespace
