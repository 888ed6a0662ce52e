// The interface language ("lang.ini" or the user's locale) and the path helpers.
#include <widgetlib/edirs.h>
#include <widgetlib/esettings.h>

#include <QDir>
#include <QSettings>

#include <algorithm>
#include <clocale>
#include <cstring>

namespace {

const char* const kLangFile = "lang.ini";
const char* const kLangGroup = "Language";
const char* const kLangKey = "Code";

// The cached code; empty until read.
char language[20];

QString langFilePath() { return ESettings::defaultSettingsDir().filePath(QString::fromLatin1(kLangFile)); }

// Russian when the user's character-type locale names it ("ru_RU.UTF-8"), English otherwise.
const char* localeLanguage() {
  const char* name = std::setlocale(LC_CTYPE, "");
  if (name && std::strlen(name) > 2 && (name[0] == 'r' || name[0] == 'R') && (name[1] == 'u' || name[1] == 'U'))
    return "rus";
  return "eng";
}

int separatorPosition(const QString& path) {
  if (QDir::separator() == QLatin1Char('\\'))
    return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return path.lastIndexOf(QDir::separator());
}

}  // namespace

const char* EDirs::getLanguage() {
  if (language[0] != '\0') return language;
  QSettings settings(langFilePath(), QSettings::IniFormat);
  settings.beginGroup(QString::fromLatin1(kLangGroup));
  const QByteArray code = settings.value(QString::fromLatin1(kLangKey), QString()).toString().toLatin1();
  settings.endGroup();
  // A code that does not fit the cache is no language of ours: the locale decides.
  if (!code.isEmpty() && size_t(code.size()) < sizeof language && !code.contains('\0')) {
    std::memcpy(language, code.constData(), size_t(code.size()));
    language[code.size()] = '\0';
  } else {
    std::strcpy(language, localeLanguage());
  }
  return language;
}

void EDirs::setLanguage(const char* code) {
  {
    QSettings settings(langFilePath(), QSettings::IniFormat);
    settings.beginGroup(QString::fromLatin1(kLangGroup));
    settings.setValue(QString::fromLatin1(kLangKey), QString::fromLatin1(code ? code : ""));
    settings.endGroup();
    settings.sync();
  }
  language[0] = '\0';
}

void EDirs::stripFileFromPath(QString& path) {
  const int at = separatorPosition(path);
  if (at >= 0) path.truncate(at);
}

void EDirs::stripFolderFromPath(QString& path) {
  const int at = separatorPosition(path);
  if (at >= 0) path.remove(0, at + 1);
}

void EDirs::stripExtFromPath(QString& path) {
  const int at = path.lastIndexOf(QLatin1Char('.'));
  if (at >= 0) path.truncate(at);
}
