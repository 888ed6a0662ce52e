// The plain-text editor, its line-number gutter, and the find dialog with its remembered state.
#include <widgetlib/ecombo.h>
#include <widgetlib/ehelp.h>
#include <widgetlib/einputdialogs.h>
#include <widgetlib/einputs.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emessage.h>
#include <widgetlib/epair.h>
#include <widgetlib/eplaintextedit.h>
#include <widgetlib/esettings.h>
#include <widgetlib/texts.h>

#include <QCompleter>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>

namespace {

// Lets the user search and navigate a plain-text editor through a find dialog that remembers its
// options. The editor is itself the owner of its dialog: F3, Ctrl+F and the dialog's button all
// end in the owner's find(), which reads the text and options back from the dialog's getters.
// Showing the dialog loads the options from the settings and hiding it saves them, both for this
// dialog and in a group shared by the find dialogs. The line-number gutter is a child widget that
// leaves its width and painting to the editor, which keeps a left margin free for it.
const QString kCommonGroup = QStringLiteral("EFindOwner");

}  // namespace

EFindOwner::EFindOwner(const char* name) : findName(name) {}

// Only the name is copied. The destructor deletes findDialog, so two owners holding the same
// dialog would delete it twice.
EFindOwner::EFindOwner(const EFindOwner& other) : findName(other.findName) {}

// This owner keeps the dialog it has; the new name matters only for a dialog made later, since the
// name is read on construction.
EFindOwner& EFindOwner::operator=(const EFindOwner& other) {
  findName = other.findName;
  return *this;
}

// The dialog may also be deleted by its Qt parent. In that case ~EFind has already cleared
// findDialog, and this delete gets a null pointer.
EFindOwner::~EFindOwner() { delete findDialog; }

// Works once: while a dialog exists, a later call with other flags or another parent changes
// nothing.
void EFindOwner::makeFindDialog(QWidget* parent, int flags, const char* helpFolder, const char* helpTopic) {
  if (findDialog == nullptr) findDialog = new EFind(this, parent, flags, findName, helpFolder, helpTopic);
}

EFind::EFind(EFindOwner* findOwner, QWidget* parent, int flags, const char* name, const char* helpFolder,
             const char* helpTopic)
    : EDialog(parent), owner(findOwner) {
  setWindowTitle(wltext::text(wltext::FindCaption));
  // The object name is also the settings group in which loadState and saveState keep this dialog's
  // options.
  setObjectName(QString::fromUtf8(name ? name : ""));
  // F1 opens the owner's help page; an owner without one gets no F1 at all.
  if (helpFolder != nullptr || helpTopic != nullptr) EBrowser::setHelp(this, helpFolder, helpTopic);
  auto* root = new EVRootBoxLayout(this);

  // The pair's box keeps its history under the dialog's class.
  auto* what = new EComboStatePair(wltext::text(wltext::FindWhat), QStringLiteral("Find_what"), this);
  // The cast is unchecked and relies on the pair having made an EComboState.
  combo = static_cast<EComboState*>(what->getWidget());
  // The search puts the text into the history itself; Return must neither add it a second way nor swap it for a
  // history entry that differs in case only, and completion keeps the case that is typed.
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setDuplicatesEnabled(true);
  if (QCompleter* completer = combo->completer()) completer->setCaseSensitivity(Qt::CaseSensitive);
  root->addWidget(what);
  connect(combo, &QComboBox::editTextChanged, this, &EFind::textChanged);
  connect(combo, &EComboState::activateText, this, &EFind::findClick);

  auto* row = new EHBoxLayout(nullptr, 8, 0);
  auto* boxes = new EVBoxLayout(nullptr, 8, 0);
  // A control whose flag is missing is never made and its pointer stays null; the getters then
  // answer with a fixed value, and loading skips it.
  if (flags & WholeWord) {
    wordBox = new ECheckBox(wltext::text(wltext::MatchWholeWord), this);
    boxes->addWidget(wordBox);
  }
  if (flags & MatchCase) {
    caseBox = new ECheckBox(wltext::text(wltext::MatchCase), this);
    boxes->addWidget(caseBox);
  }
  if (flags & AllColumns) {
    columnsBox = new ECheckBox(wltext::text(wltext::FindInAllColumns), this);
    columnsBox->setChecked(true);
    boxes->addWidget(columnsBox);
  }
  row->addLayout(boxes);
  if (flags & DirectionGroup) {
    direction = new ERadioGroup(wltext::text(wltext::Direction), nullptr, this);
    // The ids count: getDirection asks button 0 for "up", and loadState selects 0 or 1.
    direction->addButton(wltext::text(wltext::Up), 0);
    direction->addButton(wltext::text(wltext::Down), 1);
    (void)direction->setId(1);  // both buttons were just made
    row->addWidget(direction);
  }
  auto* buttons = new EVBoxLayout(nullptr, 8, 0);
  buttons->addStretch(1);
  findButton = new EButton(wltext::text(wltext::FindButton), this, true);
  connect(findButton, &QPushButton::clicked, this, &EFind::findClick);
  buttons->addWidget(findButton);
  auto* cancel = new EButton(wltext::text(wltext::Cancel), this);
  // Hiding instead of closing keeps the dialog and its text for the next search, and passes
  // through setVisible, which saves the options.
  connect(cancel, &QPushButton::clicked, this, &QWidget::hide);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  row->addLayout(buttons);
  root->addLayout(row);
  // textChanged runs only on later edits, so the button's first state is set here.
  findButton->setEnabled(!combo->currentText().isEmpty());
}

EFind::~EFind() {
  if (owner && owner->findDialog == this) owner->findDialog = nullptr;
}

QString EFind::getText() const { return combo->currentText(); }

// Gives -1 for up and 1 for down; a dialog without the direction group searches down.
int EFind::getDirection() const { return direction && direction->getButton(0)->isChecked() ? -1 : 1; }

// Without the box the search is case-sensitive, whereas a missing whole-word box means no.
Qt::CaseSensitivity EFind::getCaseSensitive() const {
  return caseBox == nullptr || caseBox->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
}

bool EFind::getWholeWord() const { return wordBox != nullptr && wordBox->isChecked(); }

bool EFind::getAllColumns() const { return columnsBox == nullptr || columnsBox->isChecked(); }

void EFind::setFindCaption(bool next) {
  const QString caption = wltext::text(next ? wltext::FindNextButton : wltext::FindButton);
  findButton->setText(QLatin1Char(' ') + caption + QLatin1Char(' '));
}

// Options are loaded before the dialog appears. They are saved only if it was visible, so hiding a
// hidden dialog does not overwrite what is stored; isVisible() must therefore be asked before the
// base class changes it.
void EFind::setVisible(bool visible) {
  if (visible) {
    loadState();
  } else if (isVisible()) {
    saveState();
  }
  EDialog::setVisible(visible);
}

void EFind::findFirst() {
  setFindCaption(false);
  show();
  combo->setFocus();
}

// Repeats the search without showing the dialog: the options come from the settings, the text from
// the box.
void EFind::findNext() {
  loadState();
  if (owner && owner->find()) setFindCaption(true);
}

void EFind::findClick() {
  combo->setEditText(combo->currentText());
  // The caption turns to "next" only after a hit; a miss leaves it as it was.
  if (owner && owner->find()) setFindCaption(true);
}

// An edited text has not been searched yet, so the caption goes back to the first-search form.
void EFind::textChanged(const QString& text) {
  findButton->setEnabled(!text.isEmpty());
  setFindCaption(false);
}

void EFind::loadState() {
  // saveState writes -1 or 1 here, so 0 means that this dialog has never stored anything. It then
  // starts with the options in the common group, which the last saved find dialog left there.
  const bool own = ESettings(objectName()).value(QStringLiteral("Direction"), 0).toInt() != 0;
  ESettings settings(own ? objectName() : kCommonGroup);
  loadState(settings);
}

// Writes the same values twice: to the own group for this dialog, and to the common group for
// dialogs that have no state yet. The inner block closes the first group before the second is
// opened.
void EFind::saveState() {
  {
    ESettings own(objectName());
    saveState(own);
  }
  ESettings common(kCommonGroup);
  saveState(common);
}

void EFind::loadState(ESettings& settings) {
  if (direction) {
    // Only a negative number means up; a missing value reads as 1, down.
    const bool up = settings.value(QStringLiteral("Direction"), 1).toInt() < 0;
    (void)direction->setId(up ? 0 : 1);  // both buttons exist
  }
  if (caseBox) caseBox->setChecked(settings.value(QStringLiteral("Case"), 0).toInt() != 0);
  if (wordBox) wordBox->setChecked(settings.value(QStringLiteral("Word"), 0).toInt() != 0);
  if (columnsBox) columnsBox->setChecked(settings.value(QStringLiteral("Column"), 0).toInt() != 0);
  // With the old text selected, typing replaces it.
  if (combo->lineEdit()) combo->lineEdit()->selectAll();
}

void EFind::saveState(ESettings& settings) {
  // Must never be 0, which loadState takes as the sign of an empty group.
  settings.setValue(QStringLiteral("Direction"), getDirection());
  settings.setValue(QStringLiteral("Case"), caseBox && caseBox->isChecked() ? 1 : 0);
  settings.setValue(QStringLiteral("Word"), wordBox && wordBox->isChecked() ? 1 : 0);
  settings.setValue(QStringLiteral("Column"), columnsBox && columnsBox->isChecked() ? 1 : 0);
  settings.setValue(QStringLiteral("Text"), getText());
}

LineNumberArea::LineNumberArea(EPlainTextEdit* owner) : QWidget(owner), editor(owner) {}

QSize LineNumberArea::sizeHint() const { return QSize(editor->lineNumberAreaWidth(), 0); }

// The geometry of the text blocks is open only to the editor class, so the editor does the
// painting.
void LineNumberArea::paintEvent(QPaintEvent* event) { editor->lineNumberAreaPaintEvent(event); }

EPlainTextEdit::EPlainTextEdit(bool withShortcuts) : EFindOwner("EPlainTextEdit") {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect geometry = screen->geometry();
    // Two thirds of the screen each way: 1920 x 1080 gives 1280 x 720. Without a screen the hint
    // stays as it was initialised.
    hint = QSize(2 * geometry.width() / 3, 2 * geometry.height() / 3);
  }
  lineNumberArea = new LineNumberArea(this);
  connect(this, &QPlainTextEdit::blockCountChanged, this, &EPlainTextEdit::updateLineNumberAreaWidth);
  connect(this, &QPlainTextEdit::updateRequest, this, &EPlainTextEdit::updateLineNumberArea);
  connect(this, &QPlainTextEdit::cursorPositionChanged, this, &EPlainTextEdit::highlightCurrentLine);
  // The signals above report changes only, so the margin and the highlight need one call each for
  // the starting state.
  updateLineNumberAreaWidth(0);
  highlightCurrentLine();
  if (withShortcuts) {
    auto* next = new QShortcut(QKeySequence(Qt::Key_F3), this);
    connect(next, &QShortcut::activated, this, &EPlainTextEdit::findNext);
    auto* first = new QShortcut(QKeySequence(QStringLiteral("Ctrl+F")), this);
    connect(first, &QShortcut::activated, this, &EPlainTextEdit::findFirst);
    // When another active shortcut has the same key, Qt sends activatedAmbiguously instead of
    // activated; connecting both keeps the key working.
    connect(first, &QShortcut::activatedAmbiguously, this, &EPlainTextEdit::findFirst);
    auto* line = new QShortcut(QKeySequence(QStringLiteral("Ctrl+G")), this);
    connect(line, &QShortcut::activated, this, &EPlainTextEdit::goToLine);
    connect(line, &QShortcut::activatedAmbiguously, this, &EPlainTextEdit::goToLine);
  }
  // Made with or without the shortcuts, so findFirst and findNext can also be called from
  // elsewhere. The null help arguments mean no F1 page.
  makeFindDialog(this, EFind::MatchCase | EFind::WholeWord | EFind::DirectionGroup, nullptr, nullptr);
}

QString EPlainTextEdit::getText() const { return toPlainText(); }

void EPlainTextEdit::setText(const QString& text) {
  // One trailing NUL is dropped, so "abc" plus NUL is shown as "abc". The test for empty comes
  // first because back() needs a character.
  if (!text.isEmpty() && text.back() == QChar(0)) {
    setPlainText(text.left(text.size() - 1));
  } else {
    setPlainText(text);
  }
  // Qt sends modificationChanged only when the flag changes; going through true makes the next
  // line send it for an empty text too.
  if (text.isEmpty()) document()->setModified(true);
  document()->setModified(false);
}

bool EPlainTextEdit::isModified() const { return document()->isModified(); }

QSize EPlainTextEdit::sizeHint() const { return hint; }

void EPlainTextEdit::setSizeHint(QSize size) {
  hint = size;
  updateGeometry();
}

// One digit, plus one for each division by ten: 1234 blocks go through 1234, 123 and 12, giving 4
// digits. Three pixels are added as a gap.
int EPlainTextEdit::lineNumberAreaWidth() const {
  int digits = 1;
  for (int count = blockCount(); count >= 10; count /= 10) ++digits;
  return digits * fontMetrics().horizontalAdvance(QLatin1Char('9')) + 3;
}

// The argument is the signal's block count and is not needed, as the width is computed from
// blockCount().
void EPlainTextEdit::updateLineNumberAreaWidth(int) { setViewportMargins(lineNumberAreaWidth(), 0, 0, 0); }

void EPlainTextEdit::updateLineNumberArea(const QRect& rect, int dy) {
  // A scrolled text moves the gutter's picture by the same dy; otherwise only the strip beside the
  // changed rectangle is repainted.
  if (dy != 0) {
    lineNumberArea->scroll(0, dy);
  } else {
    lineNumberArea->update(0, rect.y(), lineNumberAreaWidth(), rect.height());
  }
  // A repaint of the whole viewport may follow a change, of the font for one, that alters the
  // digits' width.
  if (rect.contains(viewport()->rect())) updateLineNumberAreaWidth(0);
}

void EPlainTextEdit::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  const QRect contents = contentsRect();
  // No layout manages the gutter, so it is placed here, over the margin that
  // updateLineNumberAreaWidth keeps free.
  lineNumberArea->setGeometry(QRect(contents.left(), contents.top(), lineNumberAreaWidth(), contents.height()));
}

void EPlainTextEdit::lineNumberAreaPaintEvent(QPaintEvent* event) {
  QPainter painter(lineNumberArea);
  painter.fillRect(event->rect(), Qt::lightGray);
  QTextBlock block = firstVisibleBlock();
  int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
  int bottom = top + qRound(blockBoundingRect(block).height());
  const int width = lineNumberAreaWidth();
  const int height = fontMetrics().height();
  // Blocks above the damaged area are passed over but still move top and bottom on; the walk ends
  // below the area. A wrapped block is one tall block and gets a single number, at its first line.
  while (block.isValid() && top <= event->rect().bottom()) {
    if (block.isVisible() && bottom >= event->rect().top()) {
      painter.setPen(Qt::black);
      painter.drawText(-1, top, width, height, Qt::AlignRight, QString::number(block.blockNumber() + 1));
    }
    block = block.next();
    top = bottom;
    bottom = top + qRound(blockBoundingRect(block).height());
  }
}

// A read-only editor sets an empty list, which removes the highlight. Each call replaces all extra
// selections of the editor.
void EPlainTextEdit::highlightCurrentLine() {
  QList<QTextEdit::ExtraSelection> selections;
  if (!isReadOnly()) {
    QTextEdit::ExtraSelection line;
    line.format.setBackground(QColor(Qt::yellow).lighter(160));
    line.format.setProperty(QTextFormat::FullWidthSelection, true);
    line.cursor = textCursor();
    // The full-width format marks the cursor's line only when the cursor has no selection.
    line.cursor.clearSelection();
    selections.append(line);
  }
  setExtraSelections(selections);
}

bool EPlainTextEdit::find() {
  EFind* dialog = getFindDialog();
  if (dialog == nullptr) return false;
  QTextDocument::FindFlags options;
  const bool backward = dialog->getDirection() < 0;
  if (backward) options |= QTextDocument::FindBackward;
  if (dialog->getCaseSensitive() == Qt::CaseSensitive) options |= QTextDocument::FindCaseSensitively;
  if (dialog->getWholeWord()) options |= QTextDocument::FindWholeWords;
  const QString text = dialog->getText();
  const QTextCursor remembered = textCursor();
  if (QPlainTextEdit::find(text, options)) return true;
  // A search down from the start, or up from the end, has already covered the whole text, so there
  // is no point in offering to wrap around.
  const bool atLimit = backward ? remembered.atEnd() : remembered.atStart();
  if (!atLimit) {
    const QString question = wltext::text(backward ? wltext::NotFoundAbove : wltext::NotFoundBelow);
    // A refusal ends the search and hides the dialog; consent moves the cursor to the opposite end
    // for a second search.
    if (!EMessage::warn(this, question)) {
      if (dialog->isVisible()) dialog->hide();
      return false;
    }
    QTextCursor restart = textCursor();
    restart.movePosition(backward ? QTextCursor::End : QTextCursor::Start);
    setTextCursor(restart);
  }
  if (QPlainTextEdit::find(text, options)) return true;
  EMessage::erro(this, wltext::text(wltext::TextNotFound));
  return false;
}

void EPlainTextEdit::findFirst() {
  if (EFind* dialog = getFindDialog()) dialog->findFirst();
}

void EPlainTextEdit::findNext() {
  if (EFind* dialog = getFindDialog()) dialog->findNext();
}

// Lines are counted by newlines before the cursor: in "ab\ncd\nef" position 4 has one before it,
// so the current line is 2 of 3. The code after the dialog takes the chosen line from current.
void EPlainTextEdit::goToLine() {
  const QString text = toPlainText();
  const int position = textCursor().position();
  int current = int(text.left(position).count(QLatin1Char('\n'))) + 1;
  const int last = int(text.count(QLatin1Char('\n'))) + 1;
  EIntDialog dialog(this, wltext::text(wltext::GoToLine), wltext::text(wltext::SpecifyLineNumber), 1, last, current);
  if (dialog.exec() != QDialog::Accepted) return;
  int start = 0;
  for (int line = 1; line < current; ++line) start = int(text.indexOf(QLatin1Char('\n'), start)) + 1;
  QTextCursor cursor = textCursor();
  cursor.setPosition(start);
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  setTextCursor(cursor);
  ensureCursorVisible();
}
