// Windows around one editor: the text editor window (code editor, file and view menus, a choice of the display
// encoding) and the policy text dialog (policy text editor, files in UTF-8).
#pragma once

#include <widgetlib/edialog.h>
#include <widgetlib/export.h>

#include <QString>

class Bag;
class ECodeEditor;
class ELSPTextEdit;
class QAction;
class QActionGroup;
class QCloseEvent;
class QMenu;
class QMenuBar;

class WIDGETLIB_API ETextEditor : public EStateDialog {
  Q_OBJECT

public:
  enum Flag { OpenMenu = 1, SaveMenu = 2, ViewMenu = 4, EncodingMenu = 8 };

  ETextEditor(QWidget* parent, const QString& title, const QString& folder, int flags);

  void setPlainText(const char* data, unsigned size);
  bool openFile(const QString& path);
  bool saveFile(const QString& path);
  bool saveFile() { return doSave(); }
  ECodeEditor* getEditor() const { return editor; }
  QString getFilePath() const { return filePath; }
  QMenuBar* getMenuBar() const { return menuBar; }
  QMenu* getFileMenu() const { return fileMenu; }
  QMenu* getViewMenu() const { return viewMenu; }
  QMenu* getEncodingMenu() const { return encodingMenu; }

public slots:
  bool doOpen();
  bool doSave();
  bool doSaveAs();
  void modified();
  void encodingChanged(QAction* act);

protected:
  virtual ECodeEditor* makeEditor();
  virtual bool openData();
  virtual bool saveData();
  void closeEvent(QCloseEvent* event) override;
  void updateTitle();

private:
  QString filePath;
  QString title;
  QString folder;
  QMenuBar* menuBar;
  QMenu* fileMenu = nullptr;
  QMenu* viewMenu = nullptr;
  QMenu* encodingMenu = nullptr;
  QActionGroup* encodings = nullptr;
  ECodeEditor* editor;
};

class WIDGETLIB_API ELSPDialog : public EStateDialog {
  Q_OBJECT

public:
  // editor may be null: the dialog makes one.
  ELSPDialog(QWidget* parent, const QString& title, const QString& folder, ELSPTextEdit* editor);

  ELSPTextEdit* getEditor() const { return editor; }
  QString getFilePath() const { return filePath; }
  void setReadOnly(bool readOnly);
  void setText(const Bag& data, const QString& encoding);
  void setText(const char* data, unsigned int length, const QString& encoding);
  void setText(const QString& text);
  bool openFile(const QString& path);
  bool saveFile(const QString& path);
  // True when the text may be discarded (saved, or the user agreed).
  bool canClose();
  QMenuBar* getMenuBar() const { return menuBar; }

public slots:
  virtual bool doOpen();
  virtual bool doSave();
  virtual bool doSaveAs();
  void modified();

protected:
  void closeEvent(QCloseEvent* event) override;
  void updateTitle();

private:
  ELSPTextEdit* editor;
  QString filePath;
  QString title;
  QString folder;
  QMenuBar* menuBar;
  QMenu* fileMenu;
  QMenu* viewMenu;
};
