// The interface language and helpers that cut paths into folder, file name and extension.
#pragma once

#include <widgetlib/export.h>

#include <QString>

class WIDGETLIB_API EDirs {
public:
  // The language code ("eng", "rus", ...): "lang.ini" in the settings folder, else the user's locale.
  // Valid until the next setLanguage.
  static const char* getLanguage();
  // Stores the code in "lang.ini"; the next getLanguage reads it back. Loaded texts stay as they are.
  static void setLanguage(const char* code);

  // Keeps what stands before the last separator (the folder).
  static void stripFileFromPath(QString& path);
  // Keeps what stands after the last separator (the file name).
  static void stripFolderFromPath(QString& path);
  // Cuts the path at its last ".".
  static void stripExtFromPath(QString& path);
};
