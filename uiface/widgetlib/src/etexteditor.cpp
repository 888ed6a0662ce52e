// The text editor window and the policy text dialog.
#include <widgetlib/ecodeeditor.h>
#include <widgetlib/efiledialog.h>
#include <widgetlib/elayouts.h>
#include <widgetlib/emessage.h>
#include <widgetlib/etexteditor.h>
#include <widgetlib/texts.h>

#include <basecore/bag.h>

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTextCodec>

#include <limits>

namespace {

// The filter chosen last in any text editor window, and the one of the policy dialogs: each preselected in the
// next file dialog of its kind for the rest of the process.
QString& textEditorFilter() {
  static QString filter;
  return filter;
}

QString& policyDialogFilter() {
  static QString filter;
  return filter;
}

constexpr Qt::WindowFlags kWindowButtons =
    Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;

// Go means that the text may be lost: it was unmodified, has just been saved, or the user gave it
// up.
enum class Discard { Go, Stop };

// Yes saves first (a failed save stops), No goes on, Cancel stops.
template <class Save>
Discard askBeforeDiscarding(QWidget* window, bool modified, Save save) {
  if (!modified) return Discard::Go;
  const int answer = EMessage::ync(window, wltext::text(wltext::FileModifiedSave));
  // The save callback also returns false when the user cancels its file dialog, so backing out
  // there keeps the text as well.
  if (answer == QMessageBox::Yes) return save() ? Discard::Go : Discard::Stop;
  if (answer == QMessageBox::No) return Discard::Go;
  return Discard::Stop;
}

// "View": find, find next and go to line in the editor.
QMenu* addViewMenu(QMenuBar* bar, EPlainTextEdit* editor) {
  // The actions call the editor directly, with no slot in the window, which lets both windows
  // share this menu. The editor must therefore exist before the menu is built.
  QMenu* menu = bar->addMenu(wltext::text(wltext::View));
  menu->addAction(wltext::text(wltext::FindEllipsis), editor, &EPlainTextEdit::findFirst,
                  QKeySequence(QStringLiteral("Ctrl+F")));
  menu->addAction(wltext::text(wltext::FindNextCaption), editor, &EPlainTextEdit::findNext, QKeySequence(Qt::Key_F3));
  menu->addAction(wltext::text(wltext::GoToLine), editor, &EPlainTextEdit::goToLine,
                  QKeySequence(QStringLiteral("Ctrl+G")));
  return menu;
}

// The editors take an int length. A size of 3000000000 becomes 2147483647 instead of turning
// negative in the cast, and the text beyond that is not passed on.
int clampLength(unsigned long long length) {
  return length > unsigned(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(length);
}

}  // namespace

ETextEditor::ETextEditor(QWidget* parent, const QString& baseTitle, const QString& startFolder, int flags)
    : EStateDialog(parent, "ETextEditor", kWindowButtons), title(baseTitle), folder(startFolder) {
  setWindowTitle(title);
  auto* layout = new EVBoxLayout(this, 0, 0);
  menuBar = new QMenuBar(this);
  layout->addWidget(menuBar, 0);
  // The qualified call always uses this class's makeEditor. During construction a subclass's
  // version could not be reached anyway.
  editor = ETextEditor::makeEditor();
  layout->addWidget(editor, 1);
  // Each menu exists just for its flags, so code that touches one later, such as updateTitle, must
  // check its pointer first.
  if (flags & (OpenMenu | SaveMenu)) {
    fileMenu = menuBar->addMenu(wltext::text(wltext::File));
    if (flags & OpenMenu) {
      fileMenu->addAction(wltext::text(wltext::OpenEllipsis), this, &ETextEditor::doOpen,
                          QKeySequence(QStringLiteral("Ctrl+O")));
    }
    if (flags & SaveMenu) {
      fileMenu->addAction(wltext::text(wltext::SaveCaption), this, &ETextEditor::doSave,
                          QKeySequence(QStringLiteral("Ctrl+S")));
      fileMenu->addAction(wltext::text(wltext::SaveAs), this, &ETextEditor::doSaveAs);
    }
  }
  if (flags & ViewMenu) {
    viewMenu = addViewMenu(menuBar, editor);
  }
  if (flags & EncodingMenu) {
    encodingMenu = menuBar->addMenu(wltext::text(wltext::Encoding));
    encodings = new QActionGroup(this);
    encodings->setExclusive(true);
    // The order and the names both matter. Auto must stay first, because saveFile and
    // encodingChanged find it by position, and the other captions are passed to the editor as
    // encoding names, so they must not be translated.
    for (const QString& name : {wltext::text(wltext::Auto), QStringLiteral("Windows-1251"), QStringLiteral("UTF-8")}) {
      QAction* act = encodingMenu->addAction(name);
      act->setCheckable(true);
      encodings->addAction(act);
    }
    encodings->actions().first()->setChecked(true);
    // The group emits triggered when the user picks an action, not on setChecked, so marking Auto
    // above does not set an encoding.
    connect(encodings, &QActionGroup::triggered, this, &ETextEditor::encodingChanged);
  }
  loadState();
  // Connected last, so that nothing done while building the window or restoring its state runs
  // updateTitle.
  connect(editor->document(), &QTextDocument::modificationChanged, this, &ETextEditor::modified);
  connect(editor, &ECodeEditor::saveWithEncodingChanged, this, &ETextEditor::modified);
}

// The editor is created without a parent; adding it to the layout makes it a child of the window,
// which then deletes it.
ECodeEditor* ETextEditor::makeEditor() { return new ECodeEditor(false); }

void ETextEditor::setPlainText(const char* raw, unsigned size) { editor->setText(raw, clampLength(size)); }

// The title is the base title, then " - " and the path if there is one, then a star. The star also
// appears on unmodified text that the editor reports as out of step with the database.
void ETextEditor::updateTitle() {
  QString text = title;
  if (!filePath.isEmpty()) text += QStringLiteral(" - ") + filePath;
  const bool changed = editor->isModified();
  if (changed || !editor->isSynchronizedWithDB()) text += QLatin1Char('*');
  // Another encoding can be chosen just while the text has no unsaved edits.
  if (encodingMenu) encodingMenu->setEnabled(!changed);
  setWindowTitle(text);
}

void ETextEditor::modified() { updateTitle(); }

bool ETextEditor::openFile(const QString& path) {
  setWindowTitle(title);
  if (!editor->loadFromFile(path)) return false;
  // The path changes after a successful load and not before, so after a failed one doSave still
  // goes to the earlier file.
  filePath = path;
  updateTitle();
  return true;
}

bool ETextEditor::saveFile(const QString& path) {
  setWindowTitle(title);
  const bool saved = editor->saveToFile(path);
  if (saved) {
    // The path is set before the modified mark is cleared, because clearing it emits
    // modificationChanged, which builds the title from the path. If the text was already
    // unmodified that signal stays silent, so updateTitle is also called directly.
    filePath = path;
    editor->document()->setModified(false);
    updateTitle();
  }
  if (encodings) {
    // This moves the check mark back to Auto and nothing else: with the group's signals blocked,
    // encodingChanged does not run.
    const QSignalBlocker quiet(encodings);
    encodings->actions().first()->setChecked(true);
  }
  return saved;
}

bool ETextEditor::openData() {
  // Unsaved changes are not dropped silently for another file.
  if (askBeforeDiscarding(this, editor->isModified(), [this] { return doSave(); }) == Discard::Stop) return false;
  // The dialog gets a pointer to this copy, so cancelling it leaves filePath untouched.
  QString suggested = filePath;
  const QString chosen =
      EFileDialog::open(this, wltext::text(wltext::LoadFromFile), wltext::text(wltext::TextFileFilters), folder,
                        &textEditorFilter(), &suggested, nullptr);
  if (chosen.isEmpty()) return false;
  return openFile(chosen);
}

bool ETextEditor::saveData() {
  QString caption = wltext::text(wltext::SaveToFile);
  // When the editor's encoding and the detected one differ, the caption names the detected one,
  // for example with " [UTF-8]" at the end. If Qt has no codec of that name, the caption says that
  // it is unknown and that UTF-8 will be used.
  if (editor->getEncoding() != editor->getDetectedEncoding()) {
    QString shown = editor->getDetectedEncoding();
    if (QTextCodec::codecForName(shown.toUtf8()) == nullptr) {
      shown = wltext::text(wltext::UnknownEncoding) + shown + wltext::text(wltext::Utf8WillBeUsed);
    }
    caption += QStringLiteral(" [") + shown + QLatin1Char(']');
  }
  QString suggested = filePath;
  const QString chosen = EFileDialog::save(this, caption, wltext::text(wltext::TextFileFilters), folder,
                                           &textEditorFilter(), &suggested, nullptr);
  if (chosen.isEmpty()) return false;
  return saveFile(chosen);
}

bool ETextEditor::doOpen() { return openData(); }

// With a known path this saves without a dialog. The result matters to askBeforeDiscarding: false,
// from a cancelled dialog or a failed write, stops the closing or opening that asked.
bool ETextEditor::doSave() { return filePath.isEmpty() ? saveData() : saveFile(filePath); }

bool ETextEditor::doSaveAs() { return saveData(); }

void ETextEditor::encodingChanged(QAction* act) {
  // Auto is recognised by its place in the group, since its caption is a display text and not an
  // encoding name.
  if (encodings && act == encodings->actions().first()) {
    editor->setEncoding(QString());
  } else if (act) {
    editor->setEncoding(act->text());
  }
}

void ETextEditor::closeEvent(QCloseEvent* event) {
  if (askBeforeDiscarding(this, editor->isModified(), [this] { return doSave(); }) == Discard::Stop) {
    // Ignoring the event keeps the window open. The base class sees the close just when it is
    // really going ahead.
    event->ignore();
    return;
  }
  EStateDialog::closeEvent(event);
}

ELSPDialog::ELSPDialog(QWidget* parent, const QString& baseTitle, const QString& startFolder, ELSPTextEdit* given)
    : EStateDialog(parent, "ELSPDialog", kWindowButtons), editor(given), title(baseTitle), folder(startFolder) {
  auto* layout = new EVBoxLayout(this, 0, 0);
  menuBar = new QMenuBar(this);
  layout->addWidget(menuBar, 0);
  // A caller may supply its own editor; otherwise a new one is made. Either way the layout makes
  // it a child of the dialog, which deletes it along with itself.
  if (editor == nullptr) editor = new ELSPTextEdit(false);
  layout->addWidget(editor, 1);
  setWindowTitle(title);
  fileMenu = menuBar->addMenu(wltext::text(wltext::File));
  fileMenu->addAction(wltext::text(wltext::OpenEllipsis), this, &ELSPDialog::doOpen,
                      QKeySequence(QStringLiteral("Ctrl+O")));
  fileMenu->addAction(wltext::text(wltext::SaveCaption), this, &ELSPDialog::doSave,
                      QKeySequence(QStringLiteral("Ctrl+S")));
  fileMenu->addAction(wltext::text(wltext::SaveAs), this, &ELSPDialog::doSaveAs);
  viewMenu = addViewMenu(menuBar, editor);
  loadState();
  connect(editor->document(), &QTextDocument::modificationChanged, this, &ELSPDialog::modified);
}

void ELSPDialog::setReadOnly(bool readOnly) { editor->setReadOnly(readOnly); }

void ELSPDialog::setText(const Bag& raw, const QString& encoding) {
  // An empty bag clears the editor through the plain text overload, so its data pointer is not
  // used.
  if (raw.getSize() > 0) {
    editor->setText(raw.getData(), raw.getSize(), encoding);
  } else {
    editor->setText(QString());
  }
}

void ELSPDialog::setText(const char* raw, unsigned int length, const QString& encoding) {
  editor->setText(raw, clampLength(length), encoding);
}

void ELSPDialog::setText(const QString& text) { editor->setText(text); }

void ELSPDialog::updateTitle() {
  QString text = title;
  if (!filePath.isEmpty()) text += QStringLiteral(" - ") + filePath;
  if (editor->isModified()) text += QLatin1Char('*');
  setWindowTitle(text);
}

void ELSPDialog::modified() { updateTitle(); }

bool ELSPDialog::openFile(const QString& path) {
  // Loading and saving pass the same defaultEncodingForFile, so a file is written with the default
  // it was read with.
  if (!editor->loadFromFile(path, ELSPTextEdit::defaultEncodingForFile)) return false;
  filePath = path;
  updateTitle();
  return true;
}

bool ELSPDialog::saveFile(const QString& path) {
  if (!editor->saveToFile(path, ELSPTextEdit::defaultEncodingForFile)) return false;
  // As in ETextEditor, the path comes before the cleared mark, whose signal rebuilds the title,
  // and the direct updateTitle covers saving unmodified text under a new name.
  filePath = path;
  editor->document()->setModified(false);
  updateTitle();
  return true;
}

// This can do more than answer: it may ask the user and save the file. Closing the window and
// opening another file both go through it, so unsaved text gets the same question in both cases.
bool ELSPDialog::canClose() {
  return askBeforeDiscarding(this, editor->isModified(), [this] { return doSave(); }) == Discard::Go;
}

void ELSPDialog::closeEvent(QCloseEvent* event) {
  if (!canClose()) {
    event->ignore();
    return;
  }
  EStateDialog::closeEvent(event);
}

bool ELSPDialog::doOpen() {
  if (!canClose()) return false;
  QString suggested = filePath;
  const QString chosen =
      EFileDialog::open(this, wltext::text(wltext::LoadFromFile), wltext::text(wltext::TextFileFilters), folder,
                        &policyDialogFilter(), &suggested, nullptr);
  if (chosen.isEmpty()) return false;
  return openFile(chosen);
}

// Text without a path goes through the save dialog, and saveFile then records the chosen path, so
// the next save is direct.
bool ELSPDialog::doSave() { return filePath.isEmpty() ? doSaveAs() : saveFile(filePath); }

bool ELSPDialog::doSaveAs() {
  QString suggested = filePath;
  const QString chosen =
      EFileDialog::save(this, wltext::text(wltext::SaveToFile), wltext::text(wltext::TextFileFilters), folder,
                        &policyDialogFilter(), &suggested, nullptr);
  // A cancelled dialog counts as not saved, which makes canClose return false and keeps the window
  // and its text.
  if (chosen.isEmpty()) return false;
  return saveFile(chosen);
}
