// Settings files in the settings folder and their array helpers.
#include <widgetlib/esettings.h>

#include <dirmap/dirmap.h>

#include <QStringList>
#include <QWidget>

#include <algorithm>

namespace {

const QString kItem = QStringLiteral("Item");
const QString kGeometry = QStringLiteral("Geometry");

// Empty until set: then the user's data folder of the product, made on first use.
QString& settingsFolder() {
  static QString folder;
  return folder;
}

// The element count of the array just begun: the count the file gives, but never more than the elements it holds.
// Anyone with the user's rights can edit "widgetlib.ini"; a damaged "size" (2147483647) would have every reader loop
// and allocate for elements that are not there. QSettings writes elements 1 to size, so a well-formed array reads as
// before; an index beyond the number of stored elements is a hole only a damaged file has.
int storedArraySize(const QSettings& settings, int announced) {
  if (announced <= 0) return 0;
  const QStringList groups = settings.childGroups();
  int largest = 0;
  for (const QString& group : groups) {
    bool number = false;
    const int index = group.toInt(&number);
    if (number && index > largest) largest = index;
  }
  return std::min({announced, largest, static_cast<int>(groups.size())});
}

}  // namespace

void ESettings::setDefaultSettingsDir(const char* folder) {
  settingsFolder() = QString::fromUtf8(folder ? folder : "");
}

QDir ESettings::defaultSettingsDir() {
  if (!settingsFolder().isEmpty()) return QDir(settingsFolder());
  // The empty text is no folder: QDir would make it the working folder. The data folder's path stays the answer.
  const char* made = userDataDirForWrite_utf8();
  return QDir(QString::fromUtf8(made[0] != '\0' ? made : userDataDir_utf8()));
}

ESettings::ESettings(const QString& group_) : ESettings(defaultSettingsDir(), kFileName, group_) {}

ESettings::ESettings(const char* fileName, const QString& group_) : ESettings(defaultSettingsDir(), fileName, group_) {}

ESettings::ESettings(const QDir& folder, const char* fileName, const QString& group_)
    : QSettings(folder.filePath(QString::fromUtf8(fileName ? fileName : kFileName)), QSettings::IniFormat),
      group(group_) {
  if (!group.isEmpty()) beginGroup(group);
}

ESettings::~ESettings() {
  if (!group.isEmpty()) endGroup();
}

void ESettings::getList(const char* name, QList<int>& list, QSettings& settings) {
  list.clear();
  ESettingsReadArray array(settings, QString::fromUtf8(name));
  while (!array.end()) list.append(array.read().toInt());  // a missing "Item" reads as 0
}

void ESettings::setList(const char* name, const QList<int>& list, QSettings& settings) {
  const QString key = QString::fromUtf8(name);
  settings.remove(key);
  settings.beginWriteArray(key);
  for (int i = 0; i < list.size(); ++i) {
    settings.setArrayIndex(i);
    settings.setValue(kItem, list.at(i));
  }
  settings.endArray();
}

void ESettings::saveGeometry(QWidget* widget) { setValue(kGeometry, widget->saveGeometry()); }

bool ESettings::loadGeometry(QWidget* widget) {
  const QByteArray geometry = value(kGeometry).toByteArray();
  return !geometry.isEmpty() && widget->restoreGeometry(geometry);
}

ESettingsReadArray::ESettingsReadArray(QSettings& settings_, const QString& name) : settings(settings_) {
  size = storedArraySize(settings, settings.beginReadArray(name));
}

ESettingsReadArray::~ESettingsReadArray() { settings.endArray(); }

QVariant ESettingsReadArray::read() {
  settings.setArrayIndex(index++);
  return settings.value(kItem);
}

ESettingsWriteArray::ESettingsWriteArray(QSettings& settings_, const QString& name) : settings(settings_) {
  settings.remove(name);
  settings.beginWriteArray(name);
}

ESettingsWriteArray::~ESettingsWriteArray() { settings.endArray(); }

void ESettingsWriteArray::write(const QVariant& value) {
  settings.setArrayIndex(index++);
  settings.setValue(kItem, value);
}
