// Localization of Qt programs: ".lng" files read into tables of QString text slots, the library's own module,
// and the module that installs Qt's own Russian translation.
#pragma once

#include <widgetlib/export.h>

#include <basecore/lng.h>

#include <QString>

#include <cstdint>
#include <cstdio>
#include <string>

// Reads a ".lng" file into a table of QString slots. Slots change only when the whole file is valid.
class WIDGETLIB_API QTLocLoader {
public:
  struct Localization {
    int32_t count;     // number of text slots
    int32_t encoding;  // 8: UTF-8
    uint32_t stamp;    // the build stamp a file must carry
    QString** texts;   // count slots, each holding its English text until a language is loaded
  };

  enum ErrorCode : int {
    LOADED = 0,
    INVALID_DATA = 2,
    UNSUPPORTED_VERSION = 3,
    WRONG_ENCODING = 4,
    STAMP_MISMATCH = 5,
    READ_ERROR = 6,
    OUT_OF_MEMORY = 7,
  };

  ErrorCode load(FILE* file, Localization& table);
};

namespace Loc {

// A module over a program's own table of QString texts: "<folder><name>.<language>.lng".
class WIDGETLIB_API QTModule : public Module {
public:
  QTModule(const char* name, QTLocLoader::Localization& table);
  int loadFile(FILE* file) override;

protected:
  QTLocLoader::Localization* table;  // not owned
  QTLocLoader loader;
};

// The widget library's own texts: "widgetlib.<language>.lng".
class WIDGETLIB_API GUIModule : public QTModule {
public:
  GUIModule();
};

// Qt's own texts in Russian ("qt_ru"); other languages keep Qt's English.
class WIDGETLIB_API QTLibModule : public Module {
public:
  QTLibModule();
  bool load(const char* folder, const char* language, std::string* error) override;
};

}  // namespace Loc
