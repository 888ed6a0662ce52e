// The text catalogue and its language files: a file made for it translates every text it carries, a file of another
// catalogue version is refused whole.
#include "catalogue.h"
#include "entry.h"

#include <basecore/lng.h>
#include <monitor/mon_lang.h>
#include <vt_test/tree.h>
#include <widgetlib/qtloc.h>

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Works on copies of the language files in a private folder, so a test may damage them. The texts
// themselves are global to the process, which is why TearDown loads English again.
class CatalogueFiles : public testing::Test {
protected:
  void SetUp() override {
    char t[] = "/tmp/trayapp_lng_XXXXXX";
    folder = mkdtemp(t);
    folder += "/";
    for (const char* language : {"eng", "rus"}) {
      const std::string name = std::string("trayapp.") + language + ".lng";
      fs::copy_file(std::string(vt_build_path(TRAYAPP_LNG_FOLDER)) + name, folder + name);
    }
  }
  void TearDown() override {
    // Back to English for the other tests of the process.
    Loc::QTModule module("trayapp", tt::localization());
    std::string error;
    EXPECT_TRUE(module.load(folder.c_str(), "eng", &error)) << error;
    fs::remove_all(folder);
  }
  // The module lives only for this call. The loaded texts stay, because they are written into the
  // global catalogue record and not into the module.
  bool load(const char* language, std::string& error) {
    Loc::QTModule module("trayapp", tt::localization());
    return module.load(folder.c_str(), language, &error);
  }
  std::string folder;
};

TEST_F(CatalogueFiles, RussianReplacesTheTextsItCarries) {
  EXPECT_EQ(tt::P1ControlPanel, "%1 - Control Panel");
  // The two numbers a language file has to repeat in its header; the test on refused files changes
  // one at a time.
  EXPECT_EQ(tt::localization().count, tt::kCount);
  EXPECT_EQ(tt::localization().stamp, tt::kStamp);
  std::string error;
  ASSERT_TRUE(load("rus", error)) << error;
  EXPECT_EQ(tt::P1ControlPanel, QString::fromUtf8("%1 - Панель управления"));
  EXPECT_EQ(tt::AdminLogin, QString::fromUtf8("Вход администратора"));
  EXPECT_EQ(tt::DownloadAndInstall, QString::fromUtf8("Загрузить и установить"));
}

// The start-up's loading: the catalogue and the monitor window's texts take the chosen language together.
TEST_F(CatalogueFiles, TheStartUpLoadingSetsTheMonitorsLanguageToo) {
  // The order matters: the languages alternate, and the last case starts from Russian, so a null
  // language has to bring English back actively.
  const struct {
    const char* language;
    const char* title;
    uint32_t monitor;
  } cases[] = {
      {"rus", "%1 - Панель управления", kMonLangRussian},
      {"eng", "%1 - Control Panel", kMonLangEnglish},
      {"rus", "%1 - Панель управления", kMonLangRussian},
      {nullptr, "%1 - Control Panel", kMonLangEnglish},  // none chosen: English
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language ? c.language : "none");
    Loc::Loader loader;
    std::string error;
    EXPECT_TRUE(trayapp::loadLanguages(loader, folder.c_str(), c.language, &error)) << error;
    EXPECT_EQ(tt::P1ControlPanel, QString::fromUtf8(c.title));
    EXPECT_EQ(mon_get_lang(), c.monitor);
  }
  // The loop ended in English, so the first of the two texts is chosen.
  EXPECT_STREQ(mon_lang_str("Statistics", "Статистика"), "Statistics");
}

// What a translation must carry over from the English text: the windows fill placeholders in, join pieces at their
// blanks and quote marks, split file filters at ";;" and show accelerators and line breaks.
QString formOf(const QString& text) {
  // The form is a single string of labelled parts, so two texts have the same form when the
  // strings are equal, and a failed comparison prints the part that differs.
  QStringList parts;
  const auto all = [&](const char* pattern, const char* kind) {
    QStringList found;
    auto it = QRegularExpression(QString::fromLatin1(pattern)).globalMatch(text);
    while (it.hasNext()) found << it.next().captured(0);
    // Sorting lets a translation change the word order: '%2' before '%1' gives the same list as
    // '%1' before '%2'.
    std::sort(found.begin(), found.end());
    parts << QString::fromLatin1(kind) + found.join(QLatin1Char(' '));
  };
  all("%(\\d+|s)", "args:");
  all("\\{[A-Z]+\\}", "variables:");
  all("(?i)</?(a|b|i|u|p|br|hr|font|span|nobr|img|table|tr|td)\\b[^>]*>", "tags:");
  all("\\(\\*[^)]*\\)", "patterns:");
  // An ampersand counts only before a non-blank: "&Open" has one accelerator, "Date & Time" has
  // none.
  all("&(?=\\S)", "accelerators:");
  const QString trimmed = text.trimmed();
  // For "  (sec.)" the lead is 2 and nothing trails. A text of blanks alone trims to nothing; it
  // is then searched for itself, which gives 0, and all its blanks count as trailing.
  const int lead = static_cast<int>(text.indexOf(trimmed.isEmpty() ? text : trimmed));
  parts << "leading:" + text.left(lead) << "trailing:" + text.mid(lead + trimmed.size());
  // Only quote marks at the very ends are recorded, since pieces are joined there: "Any column
  // contains: '" gives edges:01.
  parts << QStringLiteral("edges:%1%2")
               .arg(int{trimmed.startsWith(QLatin1Char('\''))})
               .arg(int{trimmed.endsWith(QLatin1Char('\''))});
  // Plain counts, labelled with the character's code, so '%' appears as 37. They catch what the
  // patterns above do not, such as a lost line break.
  for (const QChar c : {QChar('%'), QChar('$'), QChar('\n'), QChar('\t'), QChar('<'), QChar('>'), QChar('"')})
    parts << QStringLiteral("%1:%2").arg(c.unicode()).arg(text.count(c));
  parts << QStringLiteral(";;:%1").arg(text.count(QStringLiteral(";;")));
  return parts.join(QLatin1Char('|'));
}

TEST_F(CatalogueFiles, RussianTranslatesEveryTextKeepingItsForm) {
  // Texts that read the same in Russian: protocol and field names.
  const QStringList sameInRussian = {QStringLiteral("&OK"), QStringLiteral("CRL"), QStringLiteral("SSL/TLS"),
                                     QStringLiteral("DNS:"), QStringLiteral("UPN:")};
  const QTLocLoader::Localization& record = tt::localization();
  // Copied before the loading, because the record points at the live strings that the Russian file
  // replaces.
  QStringList english;
  for (int32_t i = 0; i < record.count; ++i) english << *record.texts[i];
  std::string error;
  ASSERT_TRUE(load("rus", error)) << error;
  for (int32_t i = 0; i < record.count; ++i) {
    const QString& russian = *record.texts[i];
    SCOPED_TRACE(english[i].toStdString() + " -> " + russian.toStdString());
    EXPECT_FALSE(russian.trimmed().isEmpty());
    EXPECT_EQ(formOf(russian).toStdString(), formOf(english[i]).toStdString());
    // Works in both directions: a text left in English fails unless it is listed, and a listed
    // text fails once it is translated.
    if (sameInRussian.contains(english[i]))
      EXPECT_EQ(russian, english[i]);
    else
      EXPECT_NE(russian, english[i]);
  }
}

// Tests formOf itself: a check that took every pair for equal would let any translation through.
TEST(CatalogueForm, TellsTheFormsApart) {
  // Each pair breaks the form in some way. "{DN}" against "{ND}" has the same characters, so only
  // the list of variables tells them apart.
  const struct {
    const char* english;
    const char* other;
  } changed[] = {
      {"Value must be between %1 and %2.", "Value between %1 and %3."},
      {"Version %s", "Version %1"},
      {" (User: ", "(User: "},
      {"Filter: ", "Filter:"},
      {"Any column contains: '", "Any column contains:"},
      {"&Open", "Open"},
      {"a\nb", "a b"},
      {"<b>%1</b>", "%1"},
      {"String \"$\" not found", "String not found"},
      {"{DN} - DN", "{ND} - DN"},
      {"Log Files (*.txt);;All Files (*)", "Log Files (*.log);;All Files (*)"},
  };
  for (const auto& c : changed)
    EXPECT_NE(formOf(QString::fromUtf8(c.english)).toStdString(), formOf(QString::fromUtf8(c.other)).toStdString());
  // Changes a translation may make: a lone ampersand may go, placeholders may swap places, and
  // "<All tokens>" is not taken for a tag because no tag name ends after its first letter.
  const struct {
    const char* english;
    const char* russian;
  } kept[] = {
      {"Date & Time", "Дата и время"},
      {"Column: '%1' equal to '%2'", "Столбец: '%2' равен '%1'"},
      {"<All tokens>", "<Все токены>"},
      {"  (sec.)", "  (сек.)"},
  };
  for (const auto& c : kept)
    EXPECT_EQ(formOf(QString::fromUtf8(c.english)).toStdString(), formOf(QString::fromUtf8(c.russian)).toStdString());
}

TEST_F(CatalogueFiles, AnotherStampOrCountIsRefusedWhole) {
  const std::string path = folder + "trayapp.rus.lng";
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Six fields of four bytes make a header of 24; the offsets changed below must lie inside the
  // file.
  ASSERT_GT(bytes.size(), 24u);
  // Header: u32 0, "LCLR", u32 layout version, u32 encoding, u32 stamp, u32 count.
  std::string otherStamp = bytes;
  // Offset 16 follows four fields of four bytes, so this is the first byte of the stamp. XOR with
  // a non-zero value is certain to change it.
  otherStamp[16] = static_cast<char>(otherStamp[16] ^ 0x5A);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before it is loaded.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << otherStamp;
  std::string error;
  EXPECT_FALSE(load("rus", error));
  EXPECT_NE(error.find("versions are different"), std::string::npos) << error;
  // The file's texts are intact, yet not one may be taken over.
  EXPECT_EQ(tt::P1ControlPanel, "%1 - Control Panel");

  // Starts from the untouched bytes, so the stamp is right again and the count at offset 20 is the
  // only difference.
  std::string otherCount = bytes;
  otherCount[20] = static_cast<char>(otherCount[20] + 1);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << otherCount;
  error.clear();
  EXPECT_FALSE(load("rus", error));
  EXPECT_EQ(tt::P1ControlPanel, "%1 - Control Panel");
}

TEST(StartUp, CommandLineAndUsage) {
  const struct {
    const char* first;
    trayapp::StartMode mode;
  } cases[] = {
      {"-tray", trayapp::StartMode::TrayOnly}, {"/TRAY", trayapp::StartMode::TrayOnly},
      {"-Bar", trayapp::StartMode::Bar},       {"/bar", trayapp::StartMode::Bar},
      {"--help", trayapp::StartMode::Help},    {"-help", trayapp::StartMode::Help},
      {"/HELP", trayapp::StartMode::Help},     {"-?", trayapp::StartMode::Help},
      {"/?", trayapp::StartMode::Help},        {"-other", trayapp::StartMode::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    char program[] = "trayapp";
    std::string first = c.first;
    // Stands second in every case, so "-other" giving Normal shows that the first argument alone
    // decides.
    char second[] = "-bar";
    char* argv[] = {program, first.data(), second, nullptr};
    EXPECT_EQ(trayapp::parseCommandLine(3, argv), c.mode);
  }
  char program[] = "trayapp";
  // Without an argument the list holds just the program name and the closing null.
  char* alone[] = {program, nullptr};
  EXPECT_EQ(trayapp::parseCommandLine(1, alone), trayapp::StartMode::Normal);
}

}  // namespace
