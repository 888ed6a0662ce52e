// Choosing files to open or a file to save, with the last folder and filter remembered per calling window in the
// group "EFileDialog" of "widgetlib.ini".
#pragma once

#include <widgetlib/export.h>

#include <QString>
#include <QStringList>

class QWidget;

// Every call takes, in this order: the parent, the caption (empty: the default one), the filters (";;" between
// entries), the start folder, the filter to preselect and the one chosen (may be null), the suggested file that
// receives the chosen one (may be null), and the key under which the folder is remembered (null: "Dir" and the
// parent's class name).
class WIDGETLIB_API EFileDialog {
public:
  enum Method { Open = 0, Multi = 1, Save = 2 };

  struct Result {
    QString file;
    QStringList files;
  };

  static QString open(QWidget* parent, const QString& caption, const QString& filters, const QString& folder,
                      QString* selectedFilter, QString* file, const char* key);
  static QString save(QWidget* parent, const QString& caption, const QString& filters, const QString& folder,
                      QString* selectedFilter, QString* file, const char* key);
  static QStringList multi(QWidget* parent, const QString& caption, const QString& filters, const QString& folder,
                           QString* selectedFilter, QString* file, const char* key);

  // The extension that a name saved with the filter gets ("txt" for "Text Files (*.txt)"); empty for none.
  static QString filterExtension(const QString& filter);

private:
  static Result run(QWidget* parent, const QString& caption, const QString& filters, const QString& folder,
                    QString* selectedFilter, QString* file, const char* key, Method method);
};
