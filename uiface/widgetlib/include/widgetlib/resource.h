// The image table: image numbers mapped to Qt resource paths, loaded into pixmaps on first use.
#pragma once

#include <widgetlib/export.h>

#include <QPixmap>
#include <QString>

class WIDGETLIB_API Resource {
public:
  // The pixmap of an image number, owned by the table and kept for the life of the process; null outside the
  // table. A name that does not load gives a null pixmap, cached like any other.
  static QPixmap* getPixmap(int index);
  // Registers a compiled resource file.
  static bool load(const QString& file);
  // Replaces the image table by the caller's count names (copied).
  static bool load(const char** names, int count);
};
