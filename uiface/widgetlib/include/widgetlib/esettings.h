// The per-user settings file "widgetlib.ini" (and its siblings) in the settings folder, with list helpers.
#pragma once

#include <widgetlib/export.h>

#include <QDir>
#include <QList>
#include <QSettings>
#include <QString>
#include <QVariant>

class QWidget;

// An INI file opened on a group: every key its user touches is relative to that group while the object lives.
class WIDGETLIB_API ESettings : public QSettings {
public:
  static constexpr const char* kFileName = "widgetlib.ini";

  // The folder of every settings file (UTF-8); null or empty: the user's data folder of the product.
  static void setDefaultSettingsDir(const char* folder);
  static QDir defaultSettingsDir();

  explicit ESettings(const QString& group);
  ESettings(const char* fileName, const QString& group);
  ESettings(const QDir& folder, const char* fileName, const QString& group);
  ~ESettings() override;

  // A list of integers as an array of "Item" keys; writing replaces the whole array.
  void getList(const char* name, QList<int>& list) { getList(name, list, *this); }
  void setList(const char* name, const QList<int>& list) { setList(name, list, *this); }
  static void getList(const char* name, QList<int>& list, QSettings& settings);
  static void setList(const char* name, const QList<int>& list, QSettings& settings);

  // The widget's geometry under "Geometry".
  void saveGeometry(QWidget* widget);
  bool loadGeometry(QWidget* widget);

private:
  QString group;  // begun while the object lives; empty for none
};

// Reads the "Item" values of an array one by one.
class WIDGETLIB_API ESettingsReadArray {
public:
  ESettingsReadArray(QSettings& settings, const QString& name);
  ~ESettingsReadArray();
  ESettingsReadArray(const ESettingsReadArray&) = delete;
  ESettingsReadArray& operator=(const ESettingsReadArray&) = delete;

  QVariant read();  // invalid when the element has no "Item"
  bool end() const { return index >= size; }
  int getIndex() const { return index; }
  int getSize() const { return size; }

private:
  QSettings& settings;
  int index = 0;
  int size = 0;
};

// Writes an array of "Item" values; the previous array under the name is removed first.
class WIDGETLIB_API ESettingsWriteArray {
public:
  ESettingsWriteArray(QSettings& settings, const QString& name);
  ~ESettingsWriteArray();
  ESettingsWriteArray(const ESettingsWriteArray&) = delete;
  ESettingsWriteArray& operator=(const ESettingsWriteArray&) = delete;

  void write(const QVariant& value);

private:
  QSettings& settings;
  int index = 0;
};
