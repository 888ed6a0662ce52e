// Help pages in the user's language: by F1 on a widget, by a Help button, or directly.
#pragma once

#include <widgetlib/edialog.h>
#include <widgetlib/export.h>

#include <QObject>
#include <QString>

class QWidget;

// A help folder holds one subfolder per language. A topic is a file there ("index.html"), or a help book and a
// page, "book.chm::/page.htm": the book is the subfolder "book" of HTML pages, and "book.chm" alone opens its
// "index.html". Pages open as file URLs with the desktop's handler.
class WIDGETLIB_API EBrowser : public QObject {
  Q_OBJECT

public:
  // An empty folder means the product's help folder.
  static void help(const QString& folder, const QString& topic);
  // F1 on the widget shows the topic ("index.html" when null); folder is UTF-8, null for the product's.
  static void setHelp(QWidget* widget, const char* folder, const char* topic);
};

class WIDGETLIB_API EHelpLink : public QObject {
  Q_OBJECT

public:
  EHelpLink(const QString& folder, const QString& topic, QWidget* widget);

public slots:
  void help();

private:
  QString folder;
  QString topic;
  QWidget* widget;
};

// The texts are kept as given: the caller keeps them alive (literals and folders that live for the process).
class WIDGETLIB_API EHelpButton : public EButton {
  Q_OBJECT

public:
  EHelpButton(QWidget* parent, const char* folder, const char* topic);

public slots:
  void showContextHelp();

private:
  const char* folder;
  const char* topic;
};
