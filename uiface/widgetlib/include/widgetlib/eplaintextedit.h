// The plain-text editor with a line-number gutter, a highlighted current line, go-to-line and search; the find
// dialog, and the small interface through which the dialog drives whatever widget owns it.
#pragma once

#include <widgetlib/edialog.h>
#include <widgetlib/export.h>

#include <QPlainTextEdit>
#include <QSize>
#include <QString>

class ECheckBox;
class EComboState;
class EFind;
class ERadioGroup;
class ESettings;

// A widget that owns a find dialog and searches with its options. The name (kept by pointer: a literal) is the
// dialog's object name and the settings group of its state.
class WIDGETLIB_API EFindOwner {
public:
  explicit EFindOwner(const char* name);
  // A copy shares the name and makes a dialog of its own when asked for one.
  EFindOwner(const EFindOwner& other);
  EFindOwner& operator=(const EFindOwner& other);
  virtual ~EFindOwner();

  // One search with the options of the dialog; true when a match was found and selected.
  virtual bool find() = 0;

  // Makes the dialog unless there is one already.
  void makeFindDialog(QWidget* parent, int flags, const char* helpFolder, const char* helpTopic);
  EFind* getFindDialog() const { return findDialog; }
  const char* getFindName() const { return findName; }

private:
  friend class EFind;
  EFind* findDialog = nullptr;
  const char* findName;
};

#define EFindOwner_iid "EFindOwner"
Q_DECLARE_INTERFACE(EFindOwner, EFindOwner_iid)

class WIDGETLIB_API EFind : public EDialog {
  Q_OBJECT

public:
  enum Flag { MatchCase = 1, WholeWord = 2, AllColumns = 4, DirectionGroup = 8 };

  ~EFind() override;
  EFind(const EFind&) = delete;
  EFind& operator=(const EFind&) = delete;

  QString getText() const;
  int getDirection() const;  // -1 up, 1 down
  Qt::CaseSensitivity getCaseSensitive() const;
  bool getWholeWord() const;
  bool getAllColumns() const;

  EComboState* getCombo() const { return combo; }
  EButton* getFindButton() const { return findButton; }
  ECheckBox* getCaseBox() const { return caseBox; }
  ECheckBox* getWordBox() const { return wordBox; }
  ECheckBox* getColumnsBox() const { return columnsBox; }
  ERadioGroup* getDirectionGroup() const { return direction; }

  void setVisible(bool visible) override;

public slots:
  void findFirst();
  void findNext();
  void findClick();
  void loadState();
  void saveState();

protected slots:
  void textChanged(const QString& text);

private:
  friend class EFindOwner;
  EFind(EFindOwner* owner, QWidget* parent, int flags, const char* name, const char* helpFolder, const char* helpTopic);
  void loadState(ESettings& settings);
  void saveState(ESettings& settings);
  void setFindCaption(bool next);

  EFindOwner* owner;
  EComboState* combo = nullptr;
  ECheckBox* caseBox = nullptr;
  ECheckBox* wordBox = nullptr;
  ECheckBox* columnsBox = nullptr;
  ERadioGroup* direction = nullptr;
  EButton* findButton = nullptr;
};

class EPlainTextEdit;

// The gutter left of the text.
class WIDGETLIB_API LineNumberArea : public QWidget {
  Q_OBJECT

public:
  explicit LineNumberArea(EPlainTextEdit* editor);
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  EPlainTextEdit* editor;
};

class WIDGETLIB_API EPlainTextEdit : public QPlainTextEdit, public EFindOwner {
  Q_OBJECT
  Q_INTERFACES(EFindOwner)

public:
  // withShortcuts: F3 finds the next match, Ctrl+F opens the find dialog, Ctrl+G asks for a line.
  explicit EPlainTextEdit(bool withShortcuts);

  QString getText() const;
  // A trailing NUL character is dropped; the document is unmodified afterwards.
  void setText(const QString& text);
  bool isModified() const;
  QSize sizeHint() const override;
  void setSizeHint(QSize size);
  bool find() override;

  LineNumberArea* getLineNumberArea() const { return lineNumberArea; }
  int lineNumberAreaWidth() const;
  void lineNumberAreaPaintEvent(QPaintEvent* event);

private slots:
  void updateLineNumberAreaWidth(int newBlockCount);
  void highlightCurrentLine();
  void updateLineNumberArea(const QRect& rect, int dy);

public slots:
  void findFirst();
  void findNext();
  void goToLine();

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  LineNumberArea* lineNumberArea;
  QSize hint;
};
